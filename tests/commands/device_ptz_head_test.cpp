// The PTZ head's moves, aiming, presets and tracks over a real session
// against the simulated device: the exact lines the device receives, the
// lists read back from its replies, copies sharing the session, and the
// shared value table through one Set and one Get.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CCMDPTZ.h"
#include "command_fixtures.h"
#include "device_fixture.h"
#include "value_table.h"

using namespace cmdtest;

namespace {

// The scripted replies are in place before the first call, and the test then walks through moves,
// presets, tracks and positioning in one session. Commands without a script get the default
// success, so the refused preset is the one call expected to return 0. The order of the calls
// matters, because the closing comparison lists the lines in that order.
TEST_F(OnDevice, PtzHeadRoundTrip) {
  Authenticate();
  CCMDPTZ ptz(session.get());
  // The entry 300:x is dropped while its neighbours are kept, so a rejected id does not end the
  // parsing: door and gate come back as two presets.
  dev->scriptCommand(Match::Exact, "ptz -cmd 34 -chn 1", Body("[Success] preset=1:door,300:x,2:gate,;"));
  // A track with an empty value still counts. The result is three tracks with two, zero and one
  // points.
  dev->scriptCommand(Match::Exact, "ptz -cmd 47 -chn 1",
                     Body("[Success] track1=1:10,2:30,;track2=;track3=2:1800,;"));
  // The command ends in a blank, and an exact match has to include it.
  dev->scriptCommand(Match::Exact, "showweb -act list ", Body("[Success] ptz=New_Pelco;"));
  dev->scriptCommand(Match::Exact, "ptz -cmd 32 -chn 1 -preset 9", Body("ptz -cmd 32 -chn 1 -preset 9", 500));

  // The third argument picks the command of a pair: type 4 sends cmd 9 with step 0 for 1, and cmd
  // 10 with step 1 for 0. Type 1 in the value table sends cmd 3, which fits the same rule of twice
  // the type plus one.
  EXPECT_EQ(1, ptz.CMD_DealPtz("1", static_cast<PTZ_Type>(4), 1, 20));
  EXPECT_EQ(1, ptz.CMD_DealPtz("1", static_cast<PTZ_Type>(4), 0, 20));
  // In this longer form the fourth argument starts or stops the move. A start puts the speed 8
  // into both speedh and speedv, while a stop sends ptzcmb -stop 1 without a speed. Neither line
  // names the channel.
  EXPECT_EQ(1, ptz.CMD_DealPtz("1", static_cast<PTZ_Type>(15), 0, 1, 8));
  EXPECT_EQ(1, ptz.CMD_DealPtz("1", static_cast<PTZ_Type>(15), 0, 0, 8));
  EXPECT_EQ(1, ptz.CMD_AddPreset("1", 2, "gate"));
  EXPECT_EQ(0, ptz.CMD_InvokePreset("1", 9));  // the device refuses with a 500
  std::vector<PRESET_CONFIG_S> presets;
  ASSERT_EQ(1, ptz.CMD_GetPresetInfo("1", presets));
  ASSERT_EQ(2u, presets.size());
  EXPECT_EQ(1u, presets[0].id);
  EXPECT_STREQ("door", presets[0].name);
  EXPECT_EQ(2u, presets[1].id);
  EXPECT_STREQ("gate", presets[1].name);
  EXPECT_EQ(1, ptz.CMD_BeginSetTrack("1", 1));
  EXPECT_EQ(1, ptz.CMD_SetTrack("1", 1, 2, 30));
  EXPECT_EQ(1, ptz.CMD_EndSetTrack("1", 1));
  EXPECT_EQ(1, ptz.CMD_RunTrack("1", 1));
  std::vector<CETrackConfig> tracks;
  ASSERT_EQ(1, ptz.CMD_GetTrackInfo("1", tracks));
  ASSERT_EQ(3u, tracks.size());
  EXPECT_EQ(1u, tracks[0].m_nTrackID);
  ASSERT_EQ(2, tracks[0].m_arrPoints.GetSize());
  EXPECT_EQ(2u, tracks[0].m_arrPoints[1].id);
  EXPECT_EQ(30u, tracks[0].m_arrPoints[1].time);
  EXPECT_EQ(0, tracks[1].m_arrPoints.GetSize());
  ASSERT_EQ(1, tracks[2].m_arrPoints.GetSize());
  EXPECT_EQ(1800u, tracks[2].m_arrPoints[0].time);
  // The answer comes from the showweb reply, where ptz=New_Pelco yields 1, so this query costs one
  // command on the wire.
  EXPECT_EQ(1, ptz.Is3DPositioningPELCOD20());
  EXPECT_EQ(1, ptz.CMD_3DPositioningPELCOD20(100, 200, 2, 1));
  // The channel text Main-D1 is sent as it stands, and the line also carries -vmode 720x576, which
  // is not among the arguments.
  EXPECT_EQ(1, ptz.CMD_3DPositioning("Main-D1", 100, 200, 2, 1));
  EXPECT_EQ(1, ptz.CMD_IRLightCfg(2, 1));
  // Copies send over the same borrowed session.
  CCMDPTZ copy(ptz);
  EXPECT_EQ(1, copy.CMD_DelPreset("1", 2));
  // This object starts without a session, so its successful command proves that assignment takes
  // over the session pointer.
  CCMDPTZ assigned(nullptr);
  assigned = ptz;
  EXPECT_EQ(1, assigned.CMD_DelPreset("1", 1));

  // The refused preset 9 is in the list, because the refusal came from the device after the line
  // had been sent.
  EXPECT_EQ((std::vector<std::string>{
                "ptz -cmd 9 -step 0 -speed 20 -chn 1",
                "ptz -cmd 10 -step 1 -speed 20 -chn 1",
                "ptzcmb -cmd1 u -cmd2 r -speedh 8 -speedv 8",
                "ptzcmb -stop 1",
                "ptz -cmd 31 -chn 1 -preset 2 -pname gate",
                "ptz -cmd 32 -chn 1 -preset 9",
                "ptz -cmd 34 -chn 1",
                "ptz -cmd 43 -chn 1 -tid 1",
                "ptz -cmd 44 -chn 1 -tid 1 -preset 2 -ttime 30",
                "ptz -cmd 45 -chn 1 -tid 1",
                "ptz -cmd 46 -chn 1 -tid 1",
                "ptz -cmd 47 -chn 1",
                "showweb -act list ",
                "pelcod20ctrl -type 14 -cmd 13 -packet 100-200-2-1;",
                "ptz -chn Main-D1 -cmd 52 -xpos 100 -ypos 200 -multiple 2 -zoom 1 -vmode 720x576",
                "vexo260ircfg -act set -irswitchmode 2 -irlightmode 1",
                "ptz -cmd 33 -chn 1 -preset 2",
                "ptz -cmd 33 -chn 1 -preset 1",
            }),
            Commands(*dev));
}

// Authenticate is left out on purpose: both calls must return 0 and the device must record no
// command.
TEST_F(OnDevice, PtzHeadBeforeAuthenticationSendsNothing) {
  CCMDPTZ ptz(session.get());
  std::vector<PRESET_CONFIG_S> presets(1);
  // The marker 42 shows that a failed get leaves the caller's list as it was, neither cleared nor
  // resized.
  presets[0].id = 42;
  EXPECT_EQ(0, ptz.CMD_DealPtz("1", static_cast<PTZ_Type>(0), 1, 10));
  EXPECT_EQ(0, ptz.CMD_GetPresetInfo("1", presets));
  ASSERT_EQ(1u, presets.size());
  EXPECT_EQ(42u, presets[0].id);
  EXPECT_TRUE(Commands(*dev).empty());
}

TEST_F(OnDevice, ValueCheckThroughThePtzHead) {
  Authenticate();
  // The reply is the same whatever channel the table puts at the end of the line.
  dev->scriptCommand(Match::Prefix, "ptz -cmd 34 -chn ", Body("[Success] preset=1:a,"));
  CCMDPTZ ptz(session.get());
  RunValueTable(*dev, {
      {"CMD_DelPreset", [&](const CString& v) { return ptz.CMD_DelPreset(v, 3); },
       [](const std::string& v) { return "ptz -cmd 33 -chn " + v + " -preset 3"; }},
      {"CMD_DealPtz", [&](const CString& v) { return ptz.CMD_DealPtz(v, static_cast<PTZ_Type>(1), 1, 5); },
       [](const std::string& v) { return "ptz -cmd 3 -step 0 -speed 5 -chn " + v; }},
      {"CMD_GetPresetInfo",
       [&](const CString& v) {
         std::vector<PRESET_CONFIG_S> list;
         return ptz.CMD_GetPresetInfo(v, list);
       },
       [](const std::string& v) { return "ptz -cmd 34 -chn " + v; }},
  });
}

}  // namespace
