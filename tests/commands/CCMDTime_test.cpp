// The clock and firmware-update commands through the send seam: 32-bit
// times, the zone and host limits, and the fields that the Gets need but do
// not return.
#include "CCMDTime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CCMDUpdate.h"
#include "command_fixtures.h"

namespace {

using Time = Seam<CCMDTime>;
using Update = Seam<CCMDUpdate>;

// Times are cut to their low 32 bits and printed signed, so 2^31 becomes -2147483648 and
// 0x100000005 becomes 5. Zones end at 34, and the value is unsigned, so 4294967295 is refused and
// not sent as -1. The NTP host may be empty or up to 260 characters long, but must not contain an
// option or a line break.
TEST(CCMDTimeSet, Lines) {
  ExpectLines<Time>({
      {"time 2^31", [](Time& t) { return t.CMD_SetTime(2147483648UL); }, "timecfg -act set -time -2147483648"},
      {"time wide", [](Time& t) { return t.CMD_SetTime(0x100000005UL); }, "timecfg -act set -time 5"},
      {"time 0", [](Time& t) { return t.CMD_SetTime(0); }, "timecfg -act set -time 0"},
      {"zone 34", [](Time& t) { return t.CMD_SetTimeZone(34); }, "timecfg -act set -timezone 34"},
      {"zone 35", [](Time& t) { return t.CMD_SetTimeZone(35); }, nullptr},
      {"zone 2^32-1", [](Time& t) { return t.CMD_SetTimeZone(4294967295u); }, nullptr},
      {"ntp 260", [](Time& t) { return t.CMD_SetNTPInfo(1, std::string(260, 'h').c_str()); },
       ("timecfg -act set -ntpen 1 -ntphost " + std::string(260, 'h')).c_str()},
      {"ntp 261", [](Time& t) { return t.CMD_SetNTPInfo(1, std::string(261, 'h').c_str()); }, nullptr},
      {"ntp empty", [](Time& t) { return t.CMD_SetNTPInfo(0, ""); }, "timecfg -act set -ntpen 0 -ntphost "},
      {"ntp name", [](Time& t) { return t.CMD_SetNTPInfo(-1, "pool.ntp.example"); },
       "timecfg -act set -ntpen -1 -ntphost pool.ntp.example"},
      {"ntp option", [](Time& t) { return t.CMD_SetNTPInfo(1, "pool -x"); }, nullptr},
      {"ntp line break", [](Time& t) { return t.CMD_SetNTPInfo(1, "pool\r\n"); }, nullptr},
  });
  // The update type is not checked against a range: -1 and 2 both go into the line as given.
  ExpectLines<Update>({
      {"update -1", [](Update& u) { return u.CMD_UpdateFile(static_cast<UpdateFile_Type>(-1)); }, "update -cmd -1"},
      {"update 2", [](Update& u) { return u.CMD_UpdateFile(static_cast<UpdateFile_Type>(2)); }, "update -cmd 2"},
  });
}

// All four labels must be present although only time and zone are returned. Outputs are stored
// along the way, so a missing ntphost gives result 0 with time 5 and zone 8 already written. An
// empty "ntphost=;" counts as present, and time -1 reads back as 4294967295.
TEST(CCMDTimeGet, TimeInfo) {
  struct Case {
    const char* name;
    int sendResult;
    const char* reply;
    int result;
    unsigned long time;
    unsigned int zone;  // 99 = untouched
  } cases[] = {
      {"full", 1, "[Success] time=4294967295;timezone=8;ntpen=1;ntphost=h;", 1, 4294967295UL, 8},
      {"failed send", 0, "[Success] time=1;timezone=8;ntpen=1;ntphost=h;", 0, 99, 99},
      {"no ntphost", 1, "[Success] time=5;timezone=8;ntpen=1;", 0, 5, 8},
      {"no ntpen", 1, "[Success] time=5;timezone=8;ntphost=h;", 0, 5, 8},
      {"no timezone", 1, "[Success] time=5;ntpen=1;ntphost=h;", 0, 5, 99},
      {"negative", 1, "[Success] time=-1;timezone=34;ntpen=0;ntphost=;", 1, 4294967295UL, 34},
  };
  for (const Case& c : cases) {
    // A fresh object for each row keeps sent down to the single line compared below.
    Time t;
    t.Answer(c.sendResult, c.reply);
    unsigned long time = 99;
    unsigned int zone = 99;
    EXPECT_EQ(c.result, t.CMD_GetTimeInfo(time, zone)) << c.name;
    EXPECT_EQ(c.time, time) << c.name;
    EXPECT_EQ(c.zone, zone) << c.name;
    EXPECT_EQ((std::vector<std::string>{"timecfg -act list"}), t.sent);
  }
}

// time and timezone are looked up first, so if either is missing both outputs stay untouched. A
// missing ntpen sets that output to 0 and leaves the host, while a missing ntphost leaves the
// ntpen value already stored.
TEST(CCMDTimeGet, NtpInfo) {
  struct Case {
    const char* name;
    int sendResult;
    const char* reply;
    int result;
    int ntpen;
    const char* host;  // 99 / "kept" = untouched
  } cases[] = {
      {"full", 1, "[Success] time=1;timezone=8;ntpen=1;ntphost=pool.example;", 1, 1, "pool.example"},
      {"failed send", 0, "[Success] time=1;timezone=8;ntpen=1;ntphost=h;", 0, 99, "kept"},
      {"no time", 1, "[Success] timezone=8;ntpen=1;ntphost=h;", 0, 99, "kept"},
      {"no timezone", 1, "[Success] time=1;ntpen=1;ntphost=h;", 0, 99, "kept"},
      {"no ntpen", 1, "[Success] time=1;timezone=8;ntphost=h;", 0, 0, "kept"},
      {"no ntphost", 1, "[Success] time=1;timezone=8;ntpen=1;", 0, 1, "kept"},
  };
  for (const Case& c : cases) {
    Time t;
    t.Answer(c.sendResult, c.reply);
    // 99 differs from both 0 and 1, which tells an untouched flag from one that was reset to 0 by
    // a missing label.
    int ntpen = 99;
    CString host = "kept";
    EXPECT_EQ(c.result, t.CMD_GetNTPInfo(ntpen, host)) << c.name;
    EXPECT_EQ(c.ntpen, ntpen) << c.name;
    EXPECT_EQ(c.host, host.str()) << c.name;
    // Both Gets send this same list command and differ only in which fields they return.
    EXPECT_EQ((std::vector<std::string>{"timecfg -act list"}), t.sent);
  }
}

}  // namespace
