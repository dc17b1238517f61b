/*
 * Sends a text setting to the device over the connection object given to the constructor,
 * returning 0 without sending when the inherited text check rejects the value.
 */
#include "CCMDKuj.h"

#include "TraceSite.h"

CCMDKuj::CCMDKuj(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

CCMDKuj::CCMDKuj(const CCMDKuj& other) : CCMDBase(other) {}

CCMDKuj& CCMDKuj::operator=(const CCMDKuj& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDKuj::~CCMDKuj() {}

int CCMDKuj::CMD_SetType(CString type) {
  if (!CMD_CheckTextValue(type)) return 0;
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "CCMDKuj::CMD_SetType type=%s", (LPCTSTR)type);
  CString reply;
  return CMD_SendFormat(reply, "product -act set -type %s", (LPCTSTR)type);
}
