// A device's link to a dynamic-DNS and alarm service with a sensor link
// ("veskcfg"). The values are the service's; the reply carries the sensor
// settings as one text.
#pragma once

#include "CCMDBase.h"

class NVS_API CCMDVesk : public CCMDBase {
 public:
  explicit CCMDVesk(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDVesk(const CCMDVesk& other);
  CCMDVesk& operator=(const CCMDVesk& other);
  ~CCMDVesk() override;
  // snsrcmd and snsraddr at most 31; the addresses are not limited.
  int CMD_SetVeskCfg(CString eddnsaddr, unsigned int eddnsport, CString ealarmaddr, unsigned int ealarmport,
                     unsigned int snsrcmd, unsigned int snsraddr);
  // Stops at the first missing field.
  int CMD_GetVeskCfg(CString& eddnsaddr, unsigned int& eddnsport, CString& ealarmaddr, unsigned int& ealarmport,
                     CString& snsrlist);

 protected:
  int CMD_ParseVeskCfg(CString reply, CString& eddnsaddr, unsigned int& eddnsport, CString& ealarmaddr,
                       unsigned int& ealarmport, CString& snsrlist);
};
