// A device's link to a platform with an enable switch, a server and two
// server channels ("qsolcfg").
#pragma once

#include "CCMDBase.h"

class NVS_API CCMDQSol : public CCMDBase {
 public:
  explicit CCMDQSol(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDQSol(const CCMDQSol& other);
  CCMDQSol& operator=(const CCMDQSol& other);
  ~CCMDQSol() override;
  // Everything as given.
  int CMD_SetCfg(int enable, CString serveraddr, unsigned int serverport, unsigned int serverchn1,
                 unsigned int serverchn2);
  // Stops at the first missing field (enable missing becomes 0).
  int CMD_GetCfg(int& enable, CString& serveraddr, unsigned int& serverport, unsigned int& serverchn1,
                 unsigned int& serverchn2);
  // The reader of CMD_GetCfg.
  int CMD_ParseCfg(CString reply, int& enable, CString& serveraddr, unsigned int& serverport,
                   unsigned int& serverchn1, unsigned int& serverchn2);
};
