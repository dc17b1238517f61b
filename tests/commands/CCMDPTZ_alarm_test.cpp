// The PTZ class's alarm inputs and outputs, guard position and alarm hosts
// through the send seam: exact lines and limits, texts that would change a
// line, and the parsers on pre-filled outputs.
#include "CCMDPTZ.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "command_fixtures.h"

namespace {

using Ptz = Seam<CCMDPTZ>;
using Days = std::vector<DATA_TIME_S>;
using Hosts = std::vector<ALARM_HOST_S>;

// Starts from a zeroed record, so a shorter text ends in a NUL without one being copied. The copy
// is cut at the size of desc, and a text that fills the array or runs over it leaves no
// terminator. Expected records that are compared as C strings must therefore be built from texts
// shorter than the array.
ALARM_HOST_S Host(int32_t enable, const std::string& desc) {
  ALARM_HOST_S h{};
  h.enable = enable;
  std::memcpy(h.desc, desc.data(), std::min(desc.size(), sizeof(h.desc)));
  return h;
}

// The size check is an ASSERT because the loop indexes want by the length of got and would run
// past the end of a shorter want. It returns from this helper only, so the calling test carries on
// with its next check after a mismatch. The name goes into the messages because the helper's own
// line number can't tell which case failed.
void ExpectDays(const Days& want, const Days& got, const std::string& name) {
  ASSERT_EQ(want.size(), got.size()) << name;
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(want[k].nDay, got[k].nDay) << name << " " << k;
    EXPECT_EQ(want[k].nEnable, got[k].nEnable) << name << " " << k;
    EXPECT_EQ(want[k].nTime, got[k].nTime) << name << " " << k;
  }
}

// A row holds a label, a call and the exact line expected, with nullptr for a call that must be
// refused. Guard time runs from 1 to 300 and guard preset from 1 to 256, while enable values pass
// unchecked, as -1 and 7 show. A schedule entry carries its enable flag in the top bit of the
// time: {6, 1, 1} becomes 0x80000001, printed as the signed -2147483647, and {3, 1, 0} becomes
// -2147483648.
TEST(CCMDPTZAlarm, Lines) {
  // Blanks count, since whole lines are compared. The schedule keeps the comma after its last
  // entry, a blank follows even with no host, and a host part starts with another, hence two
  // blanks before -host-desc-0. A schedule list with no entry or with eight is refused. For
  // CMD_OpenSensorOut, 1 and -1 as first number address ao0, and 0 addresses ao1.
  ExpectLines<Ptz>({
      {"guard 300/256", [](Ptz& p) { return p.CMD_SetGuarderInfo("1", 1, 300u, 256u); },
       "guarder -act set -chn 1 -enable 1 -time 300 -preset 256"},
      {"guard 1/1, enable -1", [](Ptz& p) { return p.CMD_SetGuarderInfo("2", -1, 1u, 1u); },
       "guarder -act set -chn 2 -enable -1 -time 1 -preset 1"},
      {"guard time 0", [](Ptz& p) { return p.CMD_SetGuarderInfo("1", 1, 0u, 5u); }, nullptr},
      {"guard time 301", [](Ptz& p) { return p.CMD_SetGuarderInfo("1", 1, 301u, 5u); }, nullptr},
      {"guard time 2^32-1", [](Ptz& p) { return p.CMD_SetGuarderInfo("1", 1, 4294967295u, 5u); }, nullptr},
      {"guard preset 0", [](Ptz& p) { return p.CMD_SetGuarderInfo("1", 1, 5u, 0u); }, nullptr},
      {"guard preset 257", [](Ptz& p) { return p.CMD_SetGuarderInfo("1", 1, 5u, 257u); }, nullptr},
      {"hosts gate/door",
       [](Ptz& p) { return p.CMD_SetAlarmHost("1", Hosts{Host(1, "gate"), Host(0, "door")}, Days{{0, 0, 5}}); },
       "alarmhost -act set -chn 1 -hostnum 2 -timestrategy 0:5,  -host-desc-0 gate -host-en-0 1 -host-desc-1 door "
       "-host-en-1 0"},
      {"no hosts", [](Ptz& p) { return p.CMD_SetAlarmHost("1", Hosts{}, Days{{0, 0, 5}}); },
       "alarmhost -act set -chn 1 -hostnum 0 -timestrategy 0:5, "},
      {"host enable -1, empty desc", [](Ptz& p) { return p.CMD_SetAlarmHost("1", Hosts{Host(-1, "")}, Days{{6, 1, 1}}); },
       "alarmhost -act set -chn 1 -hostnum 1 -timestrategy 6:-2147483647,  -host-desc-0  -host-en-0 -1"},
      {"hosts, no schedule", [](Ptz& p) { return p.CMD_SetAlarmHost("1", Hosts{Host(1, "gate")}, Days{}); }, nullptr},
      {"hosts, 8 days", [](Ptz& p) { return p.CMD_SetAlarmHost("1", Hosts{Host(1, "gate")}, Days(8, {0, 0, 5})); },
       nullptr},
      {"inputs, list", [](Ptz& p) { return p.CMD_SetSensorIn("1", 1, 0, 1, 0, Days{{3, 1, 0}}); },
       "alarmincfg -act set -chn 1 -ai0en 1 -ai1en 0 -ai2en 1 -ai3en 0 -timestrategy 3:-2147483648,"},
      {"inputs, text", [](Ptz& p) { return p.CMD_SetSensorIn("1", -1, 2, 0, 7, CString("0:5,1:6,")); },
       "alarmincfg -act set -chn 1 -ai0en -1 -ai1en 2 -ai2en 0 -ai3en 7 -timestrategy 0:5,1:6,"},
      {"inputs, empty list", [](Ptz& p) { return p.CMD_SetSensorIn("1", 1, 1, 1, 1, Days{}); }, nullptr},
      {"output 1", [](Ptz& p) { return p.CMD_OpenSensorOut("1", 1, 5); }, "alarmoutcfg -act set -chn 1 -ao0 5"},
      {"output -1", [](Ptz& p) { return p.CMD_OpenSensorOut("1", -1, 0); }, "alarmoutcfg -act set -chn 1 -ao0 0"},
      {"output 0", [](Ptz& p) { return p.CMD_OpenSensorOut("1", 0, 5); }, "alarmoutcfg -act set -chn 1 -ao1 5"},
  });
}

// Every text that would change a line, and a host description that is not
// one word inside its array, gives 0 with nothing sent and outputs kept.
TEST(CCMDPTZAlarm, TextsThatWouldChangeTheLineAreRefused) {
  for (const char* chn : {"1 -act del", "1\r\n", "-chn 2"}) {
    Ptz p;
    EXPECT_EQ(0, p.CMD_SetGuarderInfo(chn, 1, 5u, 5u)) << chn;
    EXPECT_EQ(0, p.CMD_SetAlarmHost(chn, Hosts{Host(1, "gate")}, Days{{0, 0, 5}})) << chn;
    EXPECT_EQ(0, p.CMD_SetSensorIn(chn, 1, 1, 1, 1, CString("0:5,"))) << chn;
    EXPECT_EQ(0, p.CMD_SetSensorIn(chn, 1, 1, 1, 1, Days{{0, 0, 5}})) << chn;
    EXPECT_EQ(0, p.CMD_OpenSensorOut(chn, 1, 1)) << chn;
    // The outputs hold 9 and "kept" so that a write shows up, even one that merely clears. Since
    // the int reader sets its output to 0 before it finds a field, a 9 that survives proves the
    // channel was refused before any parsing began.
    int a[4] = {9, 9, 9, 9};
    unsigned int t = 9, pr = 9;
    CString text = "kept";
    Days days{{9, 9, 9}};
    Hosts hosts{Host(9, "kept")};
    EXPECT_EQ(0, p.CMD_GetGuarderInfo(chn, a[0], t, pr)) << chn;
    EXPECT_EQ(0, p.CMD_GetAlarmHost(chn, hosts, days)) << chn;
    EXPECT_EQ(0, p.CMD_GetSensorIn(chn, a[0], a[1], a[2], a[3], text)) << chn;
    EXPECT_EQ(0, p.CMD_GetSensorIn(chn, a[0], a[1], a[2], a[3], days)) << chn;
    EXPECT_EQ(0, p.CMD_GetSensorOut(chn, a[0], a[1])) << chn;
    // The streamed p.sent[0] is evaluated only when the check fails, and then there is a line to
    // show. Moved out of the message, it would index an empty vector each time the check passes.
    EXPECT_TRUE(p.sent.empty()) << chn << ": " << p.sent[0];
    EXPECT_EQ(9, a[0]);
    EXPECT_EQ(9, a[1]);
    EXPECT_EQ(9u, t);
    EXPECT_EQ("kept", text);
    ExpectDays(Days{{9, 9, 9}}, days, chn);
    ASSERT_EQ(1u, hosts.size());
    EXPECT_STREQ("kept", hosts[0].desc);
  }

  // A description that fills its array gives a C string function no end to find, so it would read
  // on past the field. The length check has to be bounded by the array size, and such a record is
  // refused, not shortened.
  ALARM_HOST_S full{};
  full.enable = 1;
  std::memset(full.desc, 'a', sizeof(full.desc));  // no NUL anywhere in the array
  for (const ALARM_HOST_S& bad : {Host(1, "front gate"), Host(1, "front\tgate"), Host(1, "-x"),
                                  Host(1, "gate\r\n-chn"), full}) {
    Ptz p;
    // The bad host stands behind a good one, so a check of the first host alone would let these
    // through. Channel and schedule are valid, which leaves the description as the only reason to
    // refuse.
    EXPECT_EQ(0, p.CMD_SetAlarmHost("1", Hosts{Host(1, "ok"), bad}, Days{{0, 0, 5}}));
    EXPECT_TRUE(p.sent.empty()) << p.sent[0];
  }
  // Ready schedule text is checked too, although it is otherwise sent as given: a blank before -x,
  // a line end or a leading dash refuses the call, while "0:5,1:6," in the Lines test passes.
  for (const char* schedule : {"0:5, -x", "0:5,\r\n", "-x"}) {
    Ptz p;
    EXPECT_EQ(0, p.CMD_SetSensorIn("1", 1, 1, 1, 1, CString(schedule))) << schedule;
    EXPECT_TRUE(p.sent.empty()) << p.sent[0];
  }
}

// The fields are read in the order enable, time, preset, and reading stops at the first one
// missing. Without enable the reply's time and preset stay unread. A missing enable leaves 0, but
// a missing time or preset leaves the caller's 99. Values read are not held to the setter's
// limits: time 4294967295 is accepted here, though CMD_SetGuarderInfo stops at 300.
TEST(CCMDPTZAlarm, GuardGet) {
  struct Case {
    const char* name;
    int sendResult;
    const char* reply;
    int result, enable;
    unsigned int time, preset;  // 99: untouched
  } cases[] = {
      {"all", 1, "[Success] enable=1;time=4294967295;preset=256;", 1, 1, 4294967295u, 256},
      {"no preset", 1, "[Success] enable=-1;time=30;", 0, -1, 30, 99},
      {"no time", 1, "[Success] enable=1;preset=3;", 0, 1, 99, 99},
      {"no enable", 1, "[Success] time=30;preset=3;", 0, 0, 99, 99},
      {"send fails", 0, "[Success] enable=1;time=30;preset=3;", 0, 99, 99, 99},
  };
  for (const Case& c : cases) {
    Ptz p;
    p.Answer(c.sendResult, c.reply);
    int enable = 99;
    unsigned int time = 99, preset = 99;
    EXPECT_EQ(c.result, p.CMD_GetGuarderInfo("3", enable, time, preset)) << c.name;
    EXPECT_EQ(c.enable, enable) << c.name;
    EXPECT_EQ(c.time, time) << c.name;
    EXPECT_EQ(c.preset, preset) << c.name;
    // The line is expected in the failing case as well: a failed exchange still went out, unlike a
    // refused call, which leaves sent empty.
    EXPECT_EQ((std::vector<std::string>{"guarder -act list -chn 3"}), p.sent) << c.name;
  }
}

// Both overloads read ai0en to ai3en first, then the schedule, so without ai2en the outputs end as
// 1, 1, 0, 99. They part on an empty schedule: the text form gives 1 and an empty text, the list
// form gives 0 and keeps the old days. The top bit comes back as nEnable -1, not 1, so
// 0:-2147483648 is read as {0, -1, 0}.
TEST(CCMDPTZAlarm, InputsGet) {
  struct Case {
    const char* name;
    int sendResult;
    const char* reply;
    int textResult, listResult;
    int ai[4];          // 99: untouched
    const char* text;   // "kept": untouched
    Days days;          // {{9,9,9}}: untouched
  } cases[] = {
      {"all", 1, "[Success] ai0en=1;ai1en=0;ai2en=-1;ai3en=7;timestrategy=6:7,0:-2147483648,;", 1, 1,
       {1, 0, -1, 7}, "6:7,0:-2147483648,", {{0, -1, 0}, {6, 0, 7}}},
      {"no ai2en", 1, "[Success] ai0en=1;ai1en=1;ai3en=1;timestrategy=0:5,;", 0, 0, {1, 1, 0, 99}, "kept",
       {{9, 9, 9}}},
      {"empty schedule", 1, "[Success] ai0en=1;ai1en=2;ai2en=3;ai3en=4;timestrategy=;", 1, 0, {1, 2, 3, 4}, "",
       {{9, 9, 9}}},
      {"no schedule", 1, "[Success] ai0en=1;ai1en=2;ai2en=3;ai3en=4;", 0, 0, {1, 2, 3, 4}, "kept", {{9, 9, 9}}},
      {"send fails", 0, "[Success] ai0en=1;ai1en=2;ai2en=3;ai3en=4;timestrategy=0:5,;", 0, 0, {99, 99, 99, 99},
       "kept", {{9, 9, 9}}},
  };
  for (const Case& c : cases) {
    Ptz p;
    // One answer is queued for each of the two overloads called below, so both parse the same
    // reply.
    p.Answer(c.sendResult, c.reply);
    p.Answer(c.sendResult, c.reply);
    int ai[4] = {99, 99, 99, 99};
    CString text = "kept";
    EXPECT_EQ(c.textResult, p.CMD_GetSensorIn("1", ai[0], ai[1], ai[2], ai[3], text)) << c.name;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(c.ai[k], ai[k]) << c.name << " text ai" << k;
    EXPECT_EQ(c.text, text) << c.name;
    int li[4] = {99, 99, 99, 99};
    Days days{{9, 9, 9}};
    EXPECT_EQ(c.listResult, p.CMD_GetSensorIn("1", li[0], li[1], li[2], li[3], days)) << c.name;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(c.ai[k], li[k]) << c.name << " list ai" << k;
    ExpectDays(c.days, days, c.name);
    EXPECT_EQ((std::vector<std::string>(2, "alarmincfg -act list -chn 1")), p.sent) << c.name;
  }
}

TEST(CCMDPTZAlarm, OutputsGet) {
  struct Case {
    const char* name;
    int sendResult;
    const char* reply;
    int result, ao0, ao1;  // 99: untouched
  } cases[] = {
      {"both", 1, "[Success] ao0=1;ao1=-2;", 1, 1, -2},
      {"no ao0", 1, "[Success] ao1=1;", 0, 0, 99},
      {"no ao1", 1, "[Success] ao0=1;", 0, 1, 0},  // the int reader clears before it looks
      {"send fails", 0, "[Success] ao0=1;ao1=1;", 0, 99, 99},
  };
  for (const Case& c : cases) {
    Ptz p;
    p.Answer(c.sendResult, c.reply);
    int ao0 = 99, ao1 = 99;
    EXPECT_EQ(c.result, p.CMD_GetSensorOut("1", ao0, ao1)) << c.name;
    EXPECT_EQ(c.ao0, ao0) << c.name;
    EXPECT_EQ(c.ao1, ao1) << c.name;
    EXPECT_EQ((std::vector<std::string>{"alarmoutcfg -act list -chn 1"}), p.sent) << c.name;
  }
}

// The order is schedule, host count, then hosts, and a failure keeps what was stored before it.
// Without a schedule both lists stay as they were; an empty one clears the days but not the hosts;
// without hostnum the days are new and the hosts old. Once the count is read the old hosts go, and
// a host joins the list only when complete, so "host 1 incomplete" gives 0 with host 0 in the
// list. A count of 0 or -3 succeeds with no hosts.
TEST(CCMDPTZAlarm, AlarmHostGet) {
  const std::string longDesc(300, 'd');
  struct Case {
    const char* name;
    int sendResult;
    std::string reply;
    int result;
    Hosts hosts;  // {{9,"kept"}}: untouched
    Days days;    // {{9,9,9}}: untouched
  } cases[] = {
      {"two hosts", 1,
       "[Success] timestrategy=2:-2147483643,;hostnum=2;host-en-0=1;host-desc-0=gate;host-en-1=0;host-desc-1=door;",
       1, {Host(1, "gate"), Host(0, "door")}, {{2, -1, 5}}},
      {"host 1 incomplete", 1, "[Success] timestrategy=0:5,;hostnum=2;host-en-0=1;host-desc-0=gate;host-en-1=1;", 0,
       {Host(1, "gate")}, {{0, 0, 5}}},
      {"host 0 without enable", 1, "[Success] timestrategy=0:5,;hostnum=1;host-desc-0=gate;", 0, {}, {{0, 0, 5}}},
      {"hostnum 0", 1, "[Success] timestrategy=0:5,;hostnum=0;host-en-0=1;host-desc-0=gate;", 1, {}, {{0, 0, 5}}},
      {"hostnum -3", 1, "[Success] timestrategy=0:5,;hostnum=-3;", 1, {}, {{0, 0, 5}}},
      {"no hostnum", 1, "[Success] timestrategy=0:5,;host-en-0=1;host-desc-0=gate;", 0, {Host(9, "kept")},
       {{0, 0, 5}}},
      {"no schedule", 1, "[Success] hostnum=1;host-en-0=1;host-desc-0=gate;", 0, {Host(9, "kept")}, {{9, 9, 9}}},
      {"empty schedule", 1, "[Success] timestrategy=;hostnum=1;host-en-0=1;host-desc-0=gate;", 0,
       {Host(9, "kept")}, {}},
      {"300-byte desc", 1, "[Success] timestrategy=0:5,;hostnum=1;host-en-0=1;host-desc-0=" + longDesc + ";", 1,
       {Host(1, longDesc.substr(0, 259))}, {{0, 0, 5}}},
      {"send fails", 0, "[Success] timestrategy=0:5,;hostnum=0;", 0, {Host(9, "kept")}, {{9, 9, 9}}},
  };
  for (const Case& c : cases) {
    Ptz p;
    p.Answer(c.sendResult, c.reply);
    Hosts hosts{Host(9, "kept")};
    Days days{{9, 9, 9}};
    EXPECT_EQ(c.result, p.CMD_GetAlarmHost("1", hosts, days)) << c.name;
    ASSERT_EQ(c.hosts.size(), hosts.size()) << c.name;
    for (size_t k = 0; k < hosts.size(); ++k) {
      EXPECT_EQ(c.hosts[k].enable, hosts[k].enable) << c.name << " " << k;
      // Checks the expected record, not the result: its last byte must be NUL, or the string
      // comparison below would not stop inside the array. The 300-byte case keeps 259 bytes for
      // this reason.
      ASSERT_EQ(c.hosts[k].desc[259], '\0');
      EXPECT_STREQ(c.hosts[k].desc, hosts[k].desc) << c.name << " " << k;
      // The record is zeroed before the text goes in: nothing after the NUL.
      const size_t n = std::strlen(hosts[k].desc);
      for (size_t b = n; b < sizeof(hosts[k].desc); ++b) ASSERT_EQ('\0', hosts[k].desc[b]) << c.name << " " << b;
    }
    ExpectDays(c.days, days, c.name);
    EXPECT_EQ((std::vector<std::string>{"alarmhost -act list -chn 1"}), p.sent) << c.name;
  }
}

}  // namespace
