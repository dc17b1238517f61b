// A device's link to a platform that takes video, audio and instruction
// connections ("plsrcfg"; always channel 0).
#pragma once

#include "CCMDBase.h"

class NVS_API CCMDPoLemSaRind : public CCMDBase {
 public:
  explicit CCMDPoLemSaRind(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDPoLemSaRind(const CCMDPoLemSaRind& other);
  CCMDPoLemSaRind& operator=(const CCMDPoLemSaRind& other);
  ~CCMDPoLemSaRind() override;
  // Device id and server address 1..256 bytes; connectType at most 2; the
  // three ports 1..65535; maxConnect at most 5.
  int CMD_SetPoLemSaRindCfg(CString deviceId, CString serverAddress, unsigned int connectType,
                            unsigned int videoPort, unsigned int audioPort, unsigned int instrPort,
                            unsigned int maxConnect);
  // Stops at the first missing field.
  int CMD_GetPoLemSaRindCfg(CString& deviceId, CString& serverAddress, unsigned int& connectType,
                            unsigned int& videoPort, unsigned int& audioPort, unsigned int& instrPort,
                            unsigned int& maxConnect);

 protected:
  int CMD_ParsePoLemSaRindCfg(CString reply, CString& deviceId, CString& serverAddress, unsigned int& connectType,
                              unsigned int& videoPort, unsigned int& audioPort, unsigned int& instrPort,
                              unsigned int& maxConnect);
};
