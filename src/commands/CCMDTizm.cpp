/*
 * Sets and queries an address and port pair through the tizmcfg command. The getter sends the list
 * form and CMD_ParseCfg picks the two fields out of the reply by key.
 */
#include "CCMDTizm.h"

CCMDTizm::CCMDTizm(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

CCMDTizm::CCMDTizm(const CCMDTizm& other) : CCMDBase(other) {}

CCMDTizm& CCMDTizm::operator=(const CCMDTizm& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDTizm::~CCMDTizm() {}

int CCMDTizm::CMD_SetCfg(CString address, unsigned int port) {
  if (!CMD_CheckTextValue(address)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "tizmcfg -act set -addr %s -port %d", (LPCTSTR)address, CMD_Arg(port));
}

int CCMDTizm::CMD_GetCfg(CString& address, unsigned int& port) {
  CString reply;
  if (!CMD_SendFormat(reply, "tizmcfg -act list")) return 0;
  return CMD_ParseCfg(reply, address, port);
}

int CCMDTizm::CMD_ParseCfg(CString reply, CString& address, unsigned int& port) {
  // The address is read first, so a reply without a port returns 0 after address was already
  // written.
  if (!GetParam(reply, "addr=", ";", address)) return 0;
  if (!GetParam(reply, "port=", ";", port)) return 0;
  return 1;
}
