/*
 * Writes and reads the veskcfg settings, which hold two address and port pairs plus sensor data.
 * The two directions are not symmetric: the setter sends one snsrcmd and snsraddr pair, while the
 * getter returns the snsrlist field as unparsed text.
 */
#include "CCMDVesk.h"

CCMDVesk::CCMDVesk(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

CCMDVesk::CCMDVesk(const CCMDVesk& other) : CCMDBase(other) {}

CCMDVesk& CCMDVesk::operator=(const CCMDVesk& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDVesk::~CCMDVesk() {}

int CCMDVesk::CMD_SetVeskCfg(CString eddnsaddr, unsigned int eddnsport, CString ealarmaddr, unsigned int ealarmport,
                             unsigned int snsrcmd, unsigned int snsraddr) {
  // Both sensor numbers must lie in 0 to 31; 32 in either one returns 0 before the texts are
  // checked or a command is sent.
  if (snsrcmd > 31 || snsraddr > 31) return 0;
  if (!CMD_CheckTextValue(eddnsaddr) || !CMD_CheckTextValue(ealarmaddr)) return 0;
  CString reply;
  return CMD_SendFormat(reply,
                        "veskcfg -act set -eddnsaddr %s -eddnsport %d -ealarmaddr %s -ealarmport %d -snsrcmd %d "
                        "-snsraddr %d",
                        (LPCTSTR)eddnsaddr, CMD_Arg(eddnsport), (LPCTSTR)ealarmaddr, CMD_Arg(ealarmport),
                        CMD_Arg(snsrcmd), CMD_Arg(snsraddr));
}

int CCMDVesk::CMD_GetVeskCfg(CString& eddnsaddr, unsigned int& eddnsport, CString& ealarmaddr,
                             unsigned int& ealarmport, CString& snsrlist) {
  CString reply;
  if (!CMD_SendFormat(reply, "veskcfg -act list")) return 0;
  return CMD_ParseVeskCfg(reply, eddnsaddr, eddnsport, ealarmaddr, ealarmport, snsrlist);
}

int CCMDVesk::CMD_ParseVeskCfg(CString reply, CString& eddnsaddr, unsigned int& eddnsport, CString& ealarmaddr,
                               unsigned int& ealarmport, CString& snsrlist) {
  // Fields are taken in this order and the first missing one returns 0, so a reply without
  // snsrlist fails after both addresses and ports were already written.
  if (!GetParam(reply, "eddnsaddr=", ";", eddnsaddr)) return 0;
  if (!GetParam(reply, "eddnsport=", ";", eddnsport)) return 0;
  if (!GetParam(reply, "ealarmaddr=", ";", ealarmaddr)) return 0;
  if (!GetParam(reply, "ealarmport=", ";", ealarmport)) return 0;
  if (!GetParam(reply, "snsrlist=", ";", snsrlist)) return 0;
  return 1;
}
