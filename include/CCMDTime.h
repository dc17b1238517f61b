// The device's clock ("timecfg"): the time, the time zone and NTP
// synchronisation. The time's epoch and unit and the zone numbers are the
// device's; values travel as 32-bit numbers (a time of 2^31 or more goes out
// negative, and only the low 32 bits of a wider one are sent).
#pragma once

#include "CCMDBase.h"

class NVS_API CCMDTime : public CCMDBase {
 public:
  explicit CCMDTime(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDTime(const CCMDTime& other);
  CCMDTime& operator=(const CCMDTime& other);
  ~CCMDTime() override;

  int CMD_SetTime(unsigned long time);
  // zone 0..34.
  int CMD_SetTimeZone(unsigned int zone);
  // host at most 260 bytes; "" is sent as an empty option.
  int CMD_SetNTPInfo(int enable, CString host);

  // 1 only when the reply holds the time, zone, NTP switch and NTP host;
  // fields before a missing one are filled.
  int CMD_GetTimeInfo(unsigned long& time, unsigned int& zone);
  // The same four fields are needed; outputs before a missing one are filled.
  int CMD_GetNTPInfo(int& ntpen, CString& ntphost);

 protected:
  // "time=", "timezone=", "ntpen=", "ntphost=" in order; stops at the first
  // missing one (ntpen missing becomes 0).
  int CMD_ParseTimeInfo(CString reply, unsigned long& time, unsigned int& zone, int& ntpen, CString& ntphost);
};
