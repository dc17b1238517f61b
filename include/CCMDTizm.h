// A device's link to a platform known by a server address and port
// ("tizmcfg").
#pragma once

#include "CCMDBase.h"

class NVS_API CCMDTizm : public CCMDBase {
 public:
  explicit CCMDTizm(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDTizm(const CCMDTizm& other);
  CCMDTizm& operator=(const CCMDTizm& other);
  ~CCMDTizm() override;
  // Address and port as given.
  int CMD_SetCfg(CString address, unsigned int port);
  // Stops at the first missing field.
  int CMD_GetCfg(CString& address, unsigned int& port);

 protected:
  int CMD_ParseCfg(CString reply, CString& address, unsigned int& port);
};
