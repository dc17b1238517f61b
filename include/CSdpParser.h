// Reads the video and audio descriptions out of the text of a DESCRIBE
// reply. It knows the device dialect's description lines only; it is not a
// general session-description parser.
#pragma once

#include "SDP_AUDIO_INFO_S.h"
#include "SDP_VIDEO_INFO_S.h"
#include "platform/cstring.h"

class NVS_API CSdpParser {
 public:
  explicit CSdpParser(const CString& text);
  virtual ~CSdpParser();
  CSdpParser(const CSdpParser&) = default;
  CSdpParser& operator=(const CSdpParser&) = default;

  // 0 when filled; -1 when there is no "m=video" line or it carries no
  // payload type (the record then stays zero).
  int GetVideoInfo(SDP_VIDEO_INFO_S& info);
  // 0 when filled; -1 without an "m=audio" line with a payload type, or for
  // AMR (payload type 97) with "octet-align=0", which is not supported.
  int GetAudioInfo(SDP_AUDIO_INFO_S& info);

 private:
  CString m_strText;
};
