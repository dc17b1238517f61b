// The PTZ class's alarm inputs and outputs, guard position and alarm hosts
// over a real session against the simulated device: the exact lines the
// device receives, the replies read back, and the shared value table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CCMDPTZ.h"
#include "command_fixtures.h"
#include "device_fixture.h"
#include "value_table.h"

using namespace cmdtest;

namespace {

// The zeroed struct leaves unset fields at 0, and snprintf cuts a long description to the array's
// size and ends it with a zero byte.
ALARM_HOST_S Host(int32_t enable, const char* desc) {
  ALARM_HOST_S h{};
  h.enable = enable;
  std::snprintf(h.desc, sizeof(h.desc), "%s", desc);
  return h;
}

// The set calls run first with no scripted reply and still return 1, so the device's default
// answer counts as success. The list replies are scripted afterwards, since the get calls need
// text to parse. The final comparison covers the complete command sequence, so an extra, missing
// or reordered line fails the test.
TEST_F(OnDevice, PtzAlarmSettingsRoundTrip) {
  Authenticate();
  CCMDPTZ ptz(session.get());
  // A schedule entry is day, enable flag, time and goes out as day:number. With the flag 0 the
  // number is the time itself, so {0, 0, 5} becomes 0:5 followed by a comma.
  EXPECT_EQ(1, ptz.CMD_SetAlarmHost("1", {Host(1, "gate"), Host(0, "door")}, {{0, 0, 5}}));
  // With no hosts the line still carries -hostnum 0 and the schedule. The enable flag is the top
  // bit of a signed 32-bit number, so {1, 1, 0} becomes 1:-2147483648.
  EXPECT_EQ(1, ptz.CMD_SetAlarmHost("2", {}, {{1, 1, 0}}));
  EXPECT_EQ(1, ptz.CMD_SetGuarderInfo("1", 1, 300u, 256u));
  // The vector type is spelled out because this call also accepts the schedule as ready-made text,
  // which the value table uses.
  EXPECT_EQ(1, ptz.CMD_SetSensorIn("1", 1, 0, 1, 0, std::vector<DATA_TIME_S>{{3, 1, 0}}));
  EXPECT_EQ(1, ptz.CMD_OpenSensorOut("1", 0, 5));

  // The days stand in the reply as 6 then 0 but are read back as 0 then 6, so the parsed order
  // does not follow the reply. The number -2147483643 is the top bit plus 5.
  dev->scriptCommand(Match::Exact, "alarmhost -act list -chn 1",
                     Body("[Success] hostnum=2;timestrategy=6:7,0:-2147483643,;host-en-0=1;host-desc-0=gate;"
                          "host-en-1=0;host-desc-1=door;"));
  dev->scriptCommand(Match::Exact, "guarder -act list -chn 1", Body("[Success] enable=1;time=300;preset=256;"));
  dev->scriptCommand(Match::Exact, "alarmincfg -act list -chn 1",
                     Body("[Success] ai0en=1;ai1en=0;ai2en=1;ai3en=0;timestrategy=3:-2147483648,;"));
  dev->scriptCommand(Match::Exact, "alarmoutcfg -act list -chn 1", Body("[Success] ao0=0;ao1=5;"));
  std::vector<ALARM_HOST_S> hosts;
  std::vector<DATA_TIME_S> days;
  ASSERT_EQ(1, ptz.CMD_GetAlarmHost("1", hosts, days));
  ASSERT_EQ(2u, hosts.size());
  EXPECT_EQ(1, hosts[0].enable);
  EXPECT_STREQ("gate", hosts[0].desc);
  EXPECT_EQ(0, hosts[1].enable);
  EXPECT_STREQ("door", hosts[1].desc);
  ASSERT_EQ(2u, days.size());
  EXPECT_EQ(0, days[0].nDay);
  // A set flag reads back as -1, although 1 was used to write it; code that compares it with 1
  // would miss it.
  EXPECT_EQ(-1, days[0].nEnable);
  EXPECT_EQ(5, days[0].nTime);
  EXPECT_EQ(6, days[1].nDay);
  EXPECT_EQ(7, days[1].nTime);
  int enable = 0;
  unsigned int time = 0, preset = 0;
  ASSERT_EQ(1, ptz.CMD_GetGuarderInfo("1", enable, time, preset));
  EXPECT_EQ(1, enable);
  EXPECT_EQ(300u, time);
  EXPECT_EQ(256u, preset);
  // The 9s appear in no reply, so an input that is left unwritten cannot pass for a parsed 0.
  int ai[4] = {9, 9, 9, 9};
  // The vector still holds the two alarm host days here. Finding one entry afterwards shows that
  // the call replaces the contents and does not append.
  ASSERT_EQ(1, ptz.CMD_GetSensorIn("1", ai[0], ai[1], ai[2], ai[3], days));
  EXPECT_EQ(1, ai[0]);
  EXPECT_EQ(0, ai[1]);
  EXPECT_EQ(1, ai[2]);
  EXPECT_EQ(0, ai[3]);
  ASSERT_EQ(1u, days.size());
  EXPECT_EQ(3, days[0].nDay);
  EXPECT_EQ(-1, days[0].nEnable);
  int ao0 = 9, ao1 = 9;
  ASSERT_EQ(1, ptz.CMD_GetSensorOut("1", ao0, ao1));
  EXPECT_EQ(0, ao0);
  EXPECT_EQ(5, ao1);

  EXPECT_EQ((std::vector<std::string>{
                "alarmhost -act set -chn 1 -hostnum 2 -timestrategy 0:5,  -host-desc-0 gate -host-en-0 1 "
                "-host-desc-1 door -host-en-1 0",
                "alarmhost -act set -chn 2 -hostnum 0 -timestrategy 1:-2147483648, ",
                "guarder -act set -chn 1 -enable 1 -time 300 -preset 256",
                "alarmincfg -act set -chn 1 -ai0en 1 -ai1en 0 -ai2en 1 -ai3en 0 -timestrategy 3:-2147483648,",
                "alarmoutcfg -act set -chn 1 -ao1 5", "alarmhost -act list -chn 1", "guarder -act list -chn 1",
                "alarmincfg -act list -chn 1", "alarmoutcfg -act list -chn 1"}),
            Commands(*dev));
  // The blanks reach the device as sent: the body is the line and CR LF.
  const Record rec = dev->record();
  // The pointer refers to an element of rec, so rec has to stay alive and unchanged until the last
  // check.
  const RecordedRequest* last = nullptr;
  for (const auto& r : rec.requests)
    if (r.command.rfind("alarmhost -act set -chn 2", 0) == 0) last = &r;
  ASSERT_NE(nullptr, last);
  EXPECT_NE(std::string::npos,
            last->request.raw.find("alarmhost -act set -chn 2 -hostnum 0 -timestrategy 1:-2147483648, \r\n"));
}

TEST_F(OnDevice, ValueCheckThroughThePtzAlarmCommands) {
  Authenticate();
  // A prefix match is needed because the channel at the end of the line changes with the table's
  // value. The two set rows need no script.
  dev->scriptCommand(Match::Prefix, "alarmoutcfg -act list", Body("[Success] ao0=1;ao1=0;"));
  CCMDPTZ ptz(session.get());
  RunValueTable(*dev, {
      {"CMD_SetGuarderInfo", [&](const CString& v) { return ptz.CMD_SetGuarderInfo(v, 1, 5u, 6u); },
       [](const std::string& v) { return "guarder -act set -chn " + v + " -enable 1 -time 5 -preset 6"; }},
      {"CMD_SetSensorIn schedule",
       [&](const CString& v) { return ptz.CMD_SetSensorIn("1", 1, 1, 0, 0, v); },
       [](const std::string& v) {
         // The schedule text goes into the line exactly as given, with no comma or blank added
         // after it.
         return "alarmincfg -act set -chn 1 -ai0en 1 -ai1en 1 -ai2en 0 -ai3en 0 -timestrategy " + v;
       }},
      {"CMD_GetSensorOut",
       [&](const CString& v) {
         int a = 0, b = 0;
         return ptz.CMD_GetSensorOut(v, a, b);
       },
       [](const std::string& v) { return "alarmoutcfg -act list -chn " + v; }},
  });
}

}  // namespace
