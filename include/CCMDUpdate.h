// Starts a firmware update step on the device ("update"); the step numbers
// are the device's.
#pragma once

#include "CCMDBase.h"
#include "CommandTypes.h"

class NVS_API CCMDUpdate : public CCMDBase {
 public:
  explicit CCMDUpdate(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDUpdate(const CCMDUpdate& other);
  CCMDUpdate& operator=(const CCMDUpdate& other);
  ~CCMDUpdate() override;

  // Any step number.
  int CMD_UpdateFile(UpdateFile_Type type);
};
