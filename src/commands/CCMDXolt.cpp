/*
 * Sets and queries a server address and port through the xoltcfg command. The getter sends the
 * list form, and CMD_ParseCfg finds both fields in the reply by key.
 */
#include "CCMDXolt.h"

CCMDXolt::CCMDXolt(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

CCMDXolt::CCMDXolt(const CCMDXolt& other) : CCMDBase(other) {}

CCMDXolt& CCMDXolt::operator=(const CCMDXolt& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDXolt::~CCMDXolt() {}

int CCMDXolt::CMD_SetCfg(CString serverAddress, unsigned int serverPort) {
  if (!CMD_CheckTextValue(serverAddress)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "xoltcfg -act set -svraddr %s -svrport %d", (LPCTSTR)serverAddress, CMD_Arg(serverPort));
}

int CCMDXolt::CMD_GetCfg(CString& serverAddress, unsigned int& serverPort) {
  CString reply;
  if (!CMD_SendFormat(reply, "xoltcfg -act list")) return 0;
  return CMD_ParseCfg(reply, serverAddress, serverPort);
}

int CCMDXolt::CMD_ParseCfg(CString reply, CString& serverAddress, unsigned int& serverPort) {
  // A reply that has the address but no port returns 0 with serverAddress already replaced, so use
  // the outputs only on 1.
  if (!GetParam(reply, "svraddr=", ";", serverAddress)) return 0;
  if (!GetParam(reply, "svrport=", ";", serverPort)) return 0;
  return 1;
}
