// The device's product type ("product").
#pragma once

#include "CCMDBase.h"

class NVS_API CCMDKuj : public CCMDBase {
 public:
  explicit CCMDKuj(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDKuj(const CCMDKuj& other);
  CCMDKuj& operator=(const CCMDKuj& other);
  ~CCMDKuj() override;
  // Traces the type, then sends it.
  int CMD_SetType(CString type);
};
