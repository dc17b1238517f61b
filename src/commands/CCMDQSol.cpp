/*
 * Stores and fetches an enable flag, a server address, a port and two channel numbers with the
 * text command qsolcfg. Setting sends the five values in one command once the address has passed
 * its check. Getting sends the list form and lets CMD_ParseCfg extract the same five fields from
 * the reply.
 */
#include "CCMDQSol.h"

CCMDQSol::CCMDQSol(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

CCMDQSol::CCMDQSol(const CCMDQSol& other) : CCMDBase(other) {}

CCMDQSol& CCMDQSol::operator=(const CCMDQSol& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDQSol::~CCMDQSol() {}

int CCMDQSol::CMD_SetCfg(int enable, CString serveraddr, unsigned int serverport, unsigned int serverchn1,
                         unsigned int serverchn2) {
  if (!CMD_CheckTextValue(serveraddr)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "qsolcfg -act set -enable %d -serveraddr %s -serverport %d -serverchn1 %d -serverchn2 %d",
                        CMD_Arg(enable), (LPCTSTR)serveraddr, CMD_Arg(serverport), CMD_Arg(serverchn1),
                        CMD_Arg(serverchn2));
}

int CCMDQSol::CMD_GetCfg(int& enable, CString& serveraddr, unsigned int& serverport, unsigned int& serverchn1,
                         unsigned int& serverchn2) {
  CString reply;
  if (!CMD_SendFormat(reply, "qsolcfg -act list")) return 0;
  return CMD_ParseCfg(reply, enable, serveraddr, serverport, serverchn1, serverchn2);
}

int CCMDQSol::CMD_ParseCfg(CString reply, int& enable, CString& serveraddr, unsigned int& serverport,
                           unsigned int& serverchn1, unsigned int& serverchn2) {
  // Fields are found by key, up to the next ";". All five are required, and a failure leaves the
  // fields read before it in the caller's variables.
  if (!GetParam(reply, "enable=", ";", enable)) return 0;
  if (!GetParam(reply, "serveraddr=", ";", serveraddr)) return 0;
  if (!GetParam(reply, "serverport=", ";", serverport)) return 0;
  if (!GetParam(reply, "serverchn1=", ";", serverchn1)) return 0;
  if (!GetParam(reply, "serverchn2=", ";", serverchn2)) return 0;
  return 1;
}
