/*
 * Sends, cancels and lists ptzreq requests for a channel and reads the ip and auth fields of a
 * listing.
 */
#include "CCMDPTZReq.h"

#include "platform/socket.h"

CCMDPTZReq::CCMDPTZReq(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

CCMDPTZReq::CCMDPTZReq(const CCMDPTZReq& other) : CCMDBase(other) {}

CCMDPTZReq& CCMDPTZReq::operator=(const CCMDPTZReq& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDPTZReq::~CCMDPTZReq() {}

// The address must be dotted IPv4, so a host name is refused. This holds for a cancel (act 0) as
// well as for a request.
int CCMDPTZReq::CMD_SendPTZReq(int act, CString chn, CString ip, CString auth, unsigned int tout) {
  if (!CMD_CheckTextValue(chn) || !CMD_CheckTextValue(auth) || !NvsIsDottedIPv4(ip)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "ptzreq -act %s -chn %s -ip %s -auth %s -tout %d", act != 0 ? "req" : "cancel",
                        (LPCTSTR)chn, (LPCTSTR)ip, (LPCTSTR)auth, CMD_Arg(tout));
}

int CCMDPTZReq::CMD_GetPTZReq(CString chn, CString& ip, CString& auth) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "ptzreq -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseReqInfo(reply, ip, auth);
}

// Both values must be present and non-empty, so a bare "ip=;" gives 0. The outputs keep whatever
// was read by then.
int CCMDPTZReq::CMD_ParseReqInfo(CString reply, CString& ip, CString& auth) {
  if (!GetParam(reply, "ip=", ";", ip)) return 0;
  if (!GetParam(reply, "auth=", ";", auth)) return 0;
  return ip.IsEmpty() || auth.IsEmpty() ? 0 : 1;
}
