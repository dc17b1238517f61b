// Requests for the right to control a channel's PTZ head ("ptzreq"): ask
// for it or cancel it, naming the requester's address, an authentication
// text and a time-out, and read back the current requester. The
// authentication text never reaches a trace.
#pragma once

#include "CCMDBase.h"

class NVS_API CCMDPTZReq : public CCMDBase {
 public:
  explicit CCMDPTZReq(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDPTZReq(const CCMDPTZReq& other);
  CCMDPTZReq& operator=(const CCMDPTZReq& other);
  ~CCMDPTZReq() override;
  // act nonzero: "req", 0: "cancel". ip must be a dotted IPv4 address.
  int CMD_SendPTZReq(int act, CString chn, CString ip, CString auth, unsigned int tout);
  // 1 only when both values are there and neither is empty.
  int CMD_GetPTZReq(CString chn, CString& ip, CString& auth);

 protected:
  int CMD_ParseReqInfo(CString reply, CString& ip, CString& auth);
};
