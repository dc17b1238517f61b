// Privacy mask, motion detection and alarm linkage commands over a real
// session against the simulated device: exact bytes as received, replies
// read back, no password in any trace, and the shared value table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CCMDMask.h"
#include "command_fixtures.h"
#include "device_fixture.h"
#include "value_table.h"

using namespace cmdtest;

namespace {

TEST_F(OnDevice, MaskAddListsFirstAndDomeColourFollowsTheSize) {
  Authenticate();
  CCMDMask mask(session.get());
  dev->scriptCommand(Match::Exact, "ptzmask -act list -chn 1",
                     Body("[Success] color=2;mask1_id=1;mask1_name=gate;mask1_width=5;mask1_height=6;"));
  EXPECT_EQ(1, mask.CMD_AddMask_CAMERA("1", 3, "door", 10, 10));
  EXPECT_EQ(0, mask.CMD_AddMask_CAMERA("1", 1, "gate", 10, 10));  // already listed
  const std::string color = "ptzmask -act color  -chn 1 -maskcolor 15";
  dev->scriptCommand(Match::Exact, color, Body(color, 500));
  EXPECT_EQ(0, mask.CMD_Ball_SetVideoMask("1", 0, 100, 70, 20));
  EXPECT_EQ((std::vector<std::string>{"ptzmask -act list -chn 1",
                                      "ptzmask -act add -chn 1 -maskid 3 -maskname door -maskwidth 10 -maskheight 10",
                                      "ptzmask -act list -chn 1",
                                      "ptzmask -act set -chn 1 -maskid 1  -maskwidth 80 -maskheight 60 ", color}),
            Commands(*dev));
  unsigned int c = 0;
  std::vector<Mask_Config> masks;
  ASSERT_EQ(1, mask.CMD_GetMaskInfo_CAMERA("1", c, masks));
  ASSERT_EQ(1u, masks.size());
  EXPECT_EQ(2u, c);
  EXPECT_STREQ("gate", masks[0].name);
  EXPECT_EQ(6u, masks[0].height);
}

TEST_F(OnDevice, ValueCheckThroughTheAlarmClasses) {
  Authenticate();
  dev->scriptCommand(Match::Prefix, "vicfg -act list",
                     Body("[Success] masken=1;color=2;left=1;right=2;top=3;bottom=4;"));
  CCMDMask mask(session.get());
  RunValueTable(*dev, {
      {"CMD_SetMaskInfo_NVS", [&](const CString& v) { return mask.CMD_SetMaskInfo_NVS(v, 1, CRect(1, 2, 3, 4), 5); },
       [](const std::string& v) {
         return "vicfg -chn " + v + " -act set -masken 1 -color 5 -left 1 -top 2 -right 3 -bottom 4";
       }},
      {"CMD_GetMaskInfo_NVS",
       [&](const CString& v) {
         int en = 0;
         unsigned int c = 0;
         CRect r;
         return mask.CMD_GetMaskInfo_NVS(v, en, r, c);
       },
       [](const std::string& v) { return "vicfg -act list -chn " + v; }},
  });
}

}  // namespace
