// Session-description parser on the shared description scanner.
#include "CSdpParser.h"

#include <cstring>

#include "TraceSite.h"
#include "companion/SdpCore.h"

// Fills the caller's video and audio records from one session description: the text goes through
// an sdpcore parser, and the parsed fields are then copied across. Each getter clears its record
// first, so a -1 result leaves defaults behind. The two getters can run in either order.
CSdpParser::CSdpParser(const CString& text) : m_strText(text) {}

CSdpParser::~CSdpParser() {}

int CSdpParser::GetVideoInfo(SDP_VIDEO_INFO_S& info) {
  info = SDP_VIDEO_INFO_S();
  sdpcore::VideoFields f;
  int r = sdpcore::ParseVideo(m_strText, (size_t)m_strText.GetLength(), &f);
  if (r == sdpcore::kNoSection) {
    NVS_TRACE(TRACE_LEVEL_WARN, "Fail to find m=video");
    return -1;
  }
  if (r != sdpcore::kOk) {
    NVS_TRACE(TRACE_LEVEL_WARN, "Fail to get video payload type,ret=%d", 0);
    return -1;
  }
  sdpcore::FillVideo(f, info, info.szSpropParameterSets);
  info.nVideoFrames = (int)f.videoFrames;
  return 0;
}

int CSdpParser::GetAudioInfo(SDP_AUDIO_INFO_S& info) {
  info = SDP_AUDIO_INFO_S();
  sdpcore::AudioFields f;
  int r = sdpcore::ParseAudio(m_strText, (size_t)m_strText.GetLength(), &f);
  if (r != sdpcore::kOk) return -1;
  // Refused before FillAudio runs, so info keeps its cleared values.
  if (f.amrOctetAlignZero) {
    NVS_TRACE(TRACE_LEVEL_WARN, "invalid amr fmt,only support octet-align=1");
    return -1;
  }
  sdpcore::FillAudio(f, info);
  return 0;
}
