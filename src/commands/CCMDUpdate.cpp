/*
 * Sends a single update command whose number is the requested file type, and returns the result of
 * that send without reading anything from the reply.
 */
#include "CCMDUpdate.h"

CCMDUpdate::CCMDUpdate(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

CCMDUpdate::CCMDUpdate(const CCMDUpdate& other) : CCMDBase(other) {}

CCMDUpdate& CCMDUpdate::operator=(const CCMDUpdate& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDUpdate::~CCMDUpdate() {}

int CCMDUpdate::CMD_UpdateFile(UpdateFile_Type type) {
  CString reply;
  return CMD_SendFormat(reply, "update -cmd %d", CMD_Arg(type));
}
