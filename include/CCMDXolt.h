// A device's link to a platform known by a server address and port
// ("xoltcfg").
#pragma once

#include "CCMDBase.h"

class NVS_API CCMDXolt : public CCMDBase {
 public:
  explicit CCMDXolt(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDXolt(const CCMDXolt& other);
  CCMDXolt& operator=(const CCMDXolt& other);
  ~CCMDXolt() override;
  // Address and port as given.
  int CMD_SetCfg(CString serverAddress, unsigned int serverPort);
  // Stops at the first missing field.
  int CMD_GetCfg(CString& serverAddress, unsigned int& serverPort);

 protected:
  int CMD_ParseCfg(CString reply, CString& serverAddress, unsigned int& serverPort);
};
