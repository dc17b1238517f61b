#include "CSdpHelper.h"

#include <cstring>

#include "companion/SdpCore.h"

CSdpHelper::CSdpHelper(CString sdp) : m_strSdp(sdp) {}

CSdpHelper::~CSdpHelper() {}

int CSdpHelper::GetVideoInfo(tagSdpVideoInfo& info) {
  info = tagSdpVideoInfo();
  sdpcore::VideoFields f;
  if (sdpcore::ParseVideo(m_strSdp.GetString(), static_cast<size_t>(m_strSdp.GetLength()), &f) != sdpcore::kOk)
    return -1;
  sdpcore::FillVideo(f, info, info.szParameterSets);
  return 0;
}

int CSdpHelper::GetAudioInfo(tagSdpAudioInfo& info) {
  info = tagSdpAudioInfo();
  sdpcore::AudioFields f;
  if (sdpcore::ParseAudio(m_strSdp.GetString(), static_cast<size_t>(m_strSdp.GetLength()), &f) != sdpcore::kOk)
    return -1;
  // An AMR section with octet-align=0 is still described as AMR: every
  // caller then treats the stream alike and drops what it cannot split.
  sdpcore::FillAudio(f, info);
  return 0;
}
