/*
 * Sends the timecfg commands that set a device's clock, time zone and NTP host, and reads them
 * back. Each setter formats one command and returns the result of the send. Both getters ask for
 * the same list reply and hand it to CMD_ParseTimeInfo, discarding the half their caller did not
 * ask for.
 */
#include "CCMDTime.h"

#include <cstdint>

CCMDTime::CCMDTime(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

CCMDTime::CCMDTime(const CCMDTime& other) : CCMDBase(other) {}

CCMDTime& CCMDTime::operator=(const CCMDTime& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDTime::~CCMDTime() {}

int CCMDTime::CMD_SetTime(unsigned long time) {
  CString reply;
  return CMD_SendFormat(reply, "timecfg -act set -time %d", CMD_Arg(static_cast<uint32_t>(time)));
}

int CCMDTime::CMD_SetTimeZone(unsigned int zone) {
  // Zones run from 0 to 34; a value of 35 returns 0 before anything is sent.
  if (zone > 34) return 0;
  CString reply;
  return CMD_SendFormat(reply, "timecfg -act set -timezone %d", CMD_Arg(zone));
}

int CCMDTime::CMD_SetNTPInfo(int enable, CString host) {
  if (!CMD_CheckTextValue(host, 0, 260)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "timecfg -act set -ntpen %d -ntphost %s", CMD_Arg(enable), (LPCTSTR)host);
}

int CCMDTime::CMD_GetTimeInfo(unsigned long& time, unsigned int& zone) {
  CString reply;
  if (!CMD_SendFormat(reply, "timecfg -act list")) return 0;
  int ntpen = 0;
  CString ntphost;
  return CMD_ParseTimeInfo(reply, time, zone, ntpen, ntphost);
}

int CCMDTime::CMD_GetNTPInfo(int& ntpen, CString& ntphost) {
  CString reply;
  if (!CMD_SendFormat(reply, "timecfg -act list")) return 0;
  unsigned long time = 0;
  unsigned int zone = 0;
  return CMD_ParseTimeInfo(reply, time, zone, ntpen, ntphost);
}

int CCMDTime::CMD_ParseTimeInfo(CString reply, unsigned long& time, unsigned int& zone, int& ntpen,
                                CString& ntphost) {
  // Parsing stops at the first missing field. A reply without ntphost therefore fails a plain time
  // query too, with time and zone already written.
  if (!GetParam(reply, "time=", ";", time)) return 0;
  if (!GetParam(reply, "timezone=", ";", zone)) return 0;
  if (!GetParam(reply, "ntpen=", ";", ntpen)) return 0;
  if (!GetParam(reply, "ntphost=", ";", ntphost)) return 0;
  return 1;
}
