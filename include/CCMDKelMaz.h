// A device's registration with an application server that takes real-time
// video, playback and audio-call connections ("kelmazcfg"). The
// registration sequence and password are the host's credentials for that
// server and travel in clear, as the device's protocol has them.
#pragma once

#include "CCMDBase.h"

class NVS_API CCMDKelMaz : public CCMDBase {
 public:
  explicit CCMDKelMaz(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDKelMaz(const CCMDKelMaz& other);
  CCMDKelMaz& operator=(const CCMDKelMaz& other);
  ~CCMDKelMaz() override;
  // The three texts 1..63 bytes; the eight numbers 1..65535.
  int CMD_SetKelMazCfg(CString regsequence, CString regpassword, CString appserverip, unsigned int appserverport,
                       unsigned int devrereg, unsigned int adslrereg, unsigned int rtvideoport,
                       unsigned int pbvideoport, unsigned int audiocallport, unsigned int rtvideocount,
                       unsigned int pbvideocount);
  // Stops at the first missing field.
  int CMD_GetKelMazCfg(CString& regsequence, CString& regpassword, CString& appserverip, unsigned int& appserverport,
                       unsigned int& devrereg, unsigned int& adslrereg, unsigned int& rtvideoport,
                       unsigned int& pbvideoport, unsigned int& audiocallport, unsigned int& rtvideocount,
                       unsigned int& pbvideocount);

 protected:
  int CMD_ParseKelMazCfg(CString reply, CString& regsequence, CString& regpassword, CString& appserverip,
                         unsigned int& appserverport, unsigned int& devrereg, unsigned int& adslrereg,
                         unsigned int& rtvideoport, unsigned int& pbvideoport, unsigned int& audiocallport,
                         unsigned int& rtvideocount, unsigned int& pbvideocount);
};
