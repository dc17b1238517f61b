/*
 * Reads and writes one group of server settings (device id, server address, connection type, three
 * ports and a connection limit) through the text command plsrcfg. The setter checks its values and
 * sends them in a single command. The getter sends the list form and hands the reply to the
 * parser, which picks out "key=value;" fields by name. A result of 0 means that a check, the send
 * or a field lookup failed.
 */
#include "CCMDPoLemSaRind.h"

namespace {

bool IsPort(unsigned int v) { return v >= 1 && v <= 65535; }

}  // namespace

CCMDPoLemSaRind::CCMDPoLemSaRind(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

// This class copies nothing itself, so a field added to it must also be copied here and in
// operator=.
CCMDPoLemSaRind::CCMDPoLemSaRind(const CCMDPoLemSaRind& other) : CCMDBase(other) {}

CCMDPoLemSaRind& CCMDPoLemSaRind::operator=(const CCMDPoLemSaRind& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDPoLemSaRind::~CCMDPoLemSaRind() {}

int CCMDPoLemSaRind::CMD_SetPoLemSaRindCfg(CString deviceId, CString serverAddress, unsigned int connectType,
                                           unsigned int videoPort, unsigned int audioPort, unsigned int instrPort,
                                           unsigned int maxConnect) {
  if (!CMD_CheckTextValue(deviceId, 1, 256) || !CMD_CheckTextValue(serverAddress, 1, 256)) return 0;
  // Checked before anything is sent, so one bad value means no command at all. A connectType of 0
  // to 2 and a maxConnect of 0 to 5 pass.
  if (maxConnect > 5 || connectType > 2 || !IsPort(videoPort) || !IsPort(audioPort) || !IsPort(instrPort)) return 0;
  CString reply;
  return CMD_SendFormat(reply,
                        "plsrcfg -act set -chn 0 -hdevid %s -hserveraddress %s -hconnecttype %d -hvideoport %d "
                        "-haudioport %d -hinstrport %d -hmaxconnect %d",
                        (LPCTSTR)deviceId, (LPCTSTR)serverAddress, CMD_Arg(connectType), CMD_Arg(videoPort),
                        CMD_Arg(audioPort), CMD_Arg(instrPort), CMD_Arg(maxConnect));
}

int CCMDPoLemSaRind::CMD_GetPoLemSaRindCfg(CString& deviceId, CString& serverAddress, unsigned int& connectType,
                                           unsigned int& videoPort, unsigned int& audioPort, unsigned int& instrPort,
                                           unsigned int& maxConnect) {
  CString reply;
  if (!CMD_SendFormat(reply, "plsrcfg -act list -chn 0")) return 0;
  return CMD_ParsePoLemSaRindCfg(reply, deviceId, serverAddress, connectType, videoPort, audioPort, instrPort,
                                 maxConnect);
}

int CCMDPoLemSaRind::CMD_ParsePoLemSaRindCfg(CString reply, CString& deviceId, CString& serverAddress,
                                             unsigned int& connectType, unsigned int& videoPort,
                                             unsigned int& audioPort, unsigned int& instrPort,
                                             unsigned int& maxConnect) {
  // Outputs are filled in this order and the first missing field ends the parse, so after a 0 the
  // earlier outputs may already be overwritten.
  if (!GetParam(reply, "hdevid=", ";", deviceId)) return 0;
  if (!GetParam(reply, "hserveraddress=", ";", serverAddress)) return 0;
  if (!GetParam(reply, "hconnecttype=", ";", connectType)) return 0;
  if (!GetParam(reply, "hvideoport=", ";", videoPort)) return 0;
  if (!GetParam(reply, "haudioport=", ";", audioPort)) return 0;
  if (!GetParam(reply, "hinstrport=", ";", instrPort)) return 0;
  if (!GetParam(reply, "hmaxconnect=", ";", maxConnect)) return 0;
  return 1;
}
