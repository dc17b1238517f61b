/*
 * Writes and reads the torvixcfg settings: a camera's id and name, a server, an alarm endpoint and
 * four event switches. The setter checks its texts and numbers before it formats one command. The
 * getter requests the list form and leaves it to CMD_ParseTorVixCfg to pull the twelve fields out
 * of the reply.
 */
#include "CCMDTorVix.h"

CCMDTorVix::CCMDTorVix(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

CCMDTorVix::CCMDTorVix(const CCMDTorVix& other) : CCMDBase(other) {}

CCMDTorVix& CCMDTorVix::operator=(const CCMDTorVix& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDTorVix::~CCMDTorVix() {}

int CCMDTorVix::CMD_SetTorVixCfg(CString cameraId, CString cameraName, CString serverAddress, unsigned int instrPort,
                                 CString alarmAddress, unsigned int alarmPort, unsigned int alarmInNumber,
                                 unsigned int alarmOutNumber, int enableMdStart, int enableMdStop,
                                 int enableVLostStart, int enableVLostResume) {
  if (!CMD_CheckTextValue(cameraId, 1, 260) || !CMD_CheckTextValue(cameraName, 1, 260) ||
      !CMD_CheckTextValue(serverAddress, 1, 260) || !CMD_CheckTextValue(alarmAddress, 0, 260))
    return 0;
  // Only instrPort must be non-zero: 0 is refused for it but passes for alarmPort and the two
  // alarm numbers. All four stop at 65535, so 65536 returns 0 without a command being sent.
  if (instrPort < 1 || instrPort > 65535 || alarmInNumber > 65535 || alarmOutNumber > 65535 || alarmPort > 65535)
    return 0;
  CString reply;
  // The command text puts the lens name before the id, the reverse of the parameter list, so the
  // arguments are swapped to match. Both are strings, so a mix-up would compile and store each in
  // the other's place.
  return CMD_SendFormat(reply,
                        "torvixcfg -act set -cameralens1name %s -cameralens1id %s -serveraddress %s -instrport %d "
                        "-alarmaddress %s -alarmport %d -alarminnumber %d -alarmoutnumber %d -enablemdstart %d "
                        "-enablemdstop %d -enablevloststart %d -enablevlostresume %d",
                        (LPCTSTR)cameraName, (LPCTSTR)cameraId, (LPCTSTR)serverAddress, CMD_Arg(instrPort),
                        (LPCTSTR)alarmAddress, CMD_Arg(alarmPort), CMD_Arg(alarmInNumber), CMD_Arg(alarmOutNumber),
                        CMD_Arg(enableMdStart), CMD_Arg(enableMdStop), CMD_Arg(enableVLostStart),
                        CMD_Arg(enableVLostResume));
}

int CCMDTorVix::CMD_GetTorVixCfg(CString& cameraId, CString& cameraName, CString& serverAddress,
                                 unsigned int& instrPort, CString& alarmAddress, unsigned int& alarmPort,
                                 unsigned int& alarmInNumber, unsigned int& alarmOutNumber, int& enableMdStart,
                                 int& enableMdStop, int& enableVLostStart, int& enableVLostResume) {
  CString reply;
  if (!CMD_SendFormat(reply, "torvixcfg -act list")) return 0;
  return CMD_ParseTorVixCfg(reply, cameraId, cameraName, serverAddress, instrPort, alarmAddress, alarmPort,
                            alarmInNumber, alarmOutNumber, enableMdStart, enableMdStop, enableVLostStart,
                            enableVLostResume);
}

int CCMDTorVix::CMD_ParseTorVixCfg(CString reply, CString& lensId, CString& lensName, CString& serverAddress,
                                   unsigned int& instrPort, CString& alarmAddress, unsigned int& alarmPort,
                                   unsigned int& alarmInNumber, unsigned int& alarmOutNumber, int& mdStart,
                                   int& mdStop, int& vlostStart, int& vlostResume) {
  // Each lookup searches the whole reply for its own key, and the first one missing ends the
  // parse. A reply that lacks alarmport returns 0 with the id, name, server address, instrport and
  // alarm address already written; callers should use the outputs only when the result is 1.
  if (!GetParam(reply, "cameralens1id=", ";", lensId)) return 0;
  if (!GetParam(reply, "cameralens1name=", ";", lensName)) return 0;
  if (!GetParam(reply, "serveraddress=", ";", serverAddress)) return 0;
  if (!GetParam(reply, "instrport=", ";", instrPort)) return 0;
  if (!GetParam(reply, "alarmaddress=", ";", alarmAddress)) return 0;
  if (!GetParam(reply, "alarmport=", ";", alarmPort)) return 0;
  if (!GetParam(reply, "alarminnumber=", ";", alarmInNumber)) return 0;
  if (!GetParam(reply, "alarmoutnumber=", ";", alarmOutNumber)) return 0;
  if (!GetParam(reply, "enablemdstart=", ";", mdStart)) return 0;
  if (!GetParam(reply, "enablemdstop=", ";", mdStop)) return 0;
  if (!GetParam(reply, "enablevloststart=", ";", vlostStart)) return 0;
  if (!GetParam(reply, "enablevlostresume=", ";", vlostResume)) return 0;
  return 1;
}
