// Reads the video and audio stream descriptions out of a session
// description (the text of a DESCRIBE reply).
#pragma once

#include "MP4Records.h"
#include "platform/cstring.h"

class NVS_API CSdpHelper {
 public:
  explicit CSdpHelper(CString sdp);
  virtual ~CSdpHelper();

  CSdpHelper(const CSdpHelper&) = delete;
  CSdpHelper& operator=(const CSdpHelper&) = delete;

  // Each zeroes its record and fills it; 0 when the stream is described,
  // -1 otherwise (the record then stays zero).
  int GetVideoInfo(tagSdpVideoInfo& info);
  int GetAudioInfo(tagSdpAudioInfo& info);

 private:
  CString m_strSdp;
};
