// Transparent serial data: the host's raw bytes go unchanged to a
// channel's serial port through the device ("ptz -cmd 100").
#pragma once

#include "CCMDBase.h"

class NVS_API CCMDTransPort : public CCMDBase {
 public:
  explicit CCMDTransPort(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDTransPort(const CCMDTransPort& other);
  CCMDTransPort& operator=(const CCMDTransPort& other);
  ~CCMDTransPort() override;
  // len 0..2048 bytes of data (any bytes, NUL and CR LF included). 1 when
  // the device answers "[Success]". The whole request must fit in 4096
  // bytes. A session that has not authenticated gives 0 and a warning trace.
  int CMD_SetTPCMD(CString chn, unsigned char* data, int len);
};
