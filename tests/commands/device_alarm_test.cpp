// Privacy mask, motion detection and alarm linkage commands over a real
// session against the simulated device: exact bytes as received, replies
// read back, no password in any trace, and the shared value table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CCMDMD.h"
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

TEST_F(OnDevice, MotionAreasRoundTrip) {
  Authenticate();
  CCMDMD md(session.get());
  std::vector<MD_Area_Ex_S> areas(2);
  areas[0].enable = 1;
  areas[0].area = CRect(0, 0, 100, 100);
  areas[0].thresh = 50;
  areas[1].enable = 0;
  areas[1].area = CRect(300, 90, 200, 80);  // inverted: read back lowered
  areas[1].thresh = 7;
  const std::vector<DATA_TIME_S> days{{0, 1, 5}, {3, 0, 9}};
  ASSERT_EQ(1, md.CMD_SetMDInfoEx("1", areas, days));
  const std::string areaText = "area0=enable=1:left=0:top=0:right=100:bottom=100:thresh=50:;"
                               "area1=enable=0:left=300:top=90:right=200:bottom=80:thresh=7:;";
  const std::string set = "multimdcfg -act set -chn 1 -mdstring timestrategy=0:-2147483643,3:9,;" + areaText;
  dev->scriptCommand(Match::Exact, "multimdcfg -act list -chn 1",
                     Body("[Success] timestrategy=0:-2147483643,3:9,;" + areaText));
  std::vector<MD_Area_Ex_S> back;
  std::vector<DATA_TIME_S> backDays;
  ASSERT_EQ(1, md.CMD_GetMDInfoEx("1", back, backDays));
  ASSERT_EQ(2u, back.size());
  EXPECT_EQ(CRect(0, 0, 100, 100), back[0].area);
  EXPECT_EQ(50u, back[0].thresh);
  EXPECT_EQ(CRect(200, 80, 200, 80), back[1].area);
  EXPECT_EQ(0, back[1].enable);
  ASSERT_EQ(2u, backDays.size());
  EXPECT_EQ(-1, backDays[0].nEnable);
  EXPECT_EQ(5, backDays[0].nTime);
  EXPECT_EQ(3, backDays[1].nDay);
  EXPECT_EQ(0, backDays[1].nEnable);
  ASSERT_EQ(1, md.CMD_ClearMDInfoEx("2"));
  std::string clear = "multimdcfg -act set -chn 2 -mdstring timestrategy=0=0,1=0,2=0,3=0,4=0,5=0,6=0,;";
  for (int i = 0; i < 13; ++i)
    clear += "area" + std::to_string(i) + "=enable=0:left=0:top=0:right=0:bottom=0:thresh=0:;";
  EXPECT_EQ((std::vector<std::string>{set, "multimdcfg -act list -chn 1", clear}), Commands(*dev));
}

TEST_F(OnDevice, ValueCheckThroughTheAlarmClasses) {
  Authenticate();
  dev->scriptCommand(Match::Prefix, "vicfg -act list",
                     Body("[Success] masken=1;color=2;left=1;right=2;top=3;bottom=4;"));
  dev->scriptCommand(Match::Prefix, "mdcfg -act list",
                     Body("[Success] enable=1;left=1;top=2;right=3;bottom=4;thresh=5;timestrategy=0:5,;"));
  CCMDMask mask(session.get());
  CCMDMD md(session.get());
  RunValueTable(*dev, {
      {"CMD_SetMDInfo", [&](const CString& v) { return md.CMD_SetMDInfo(v, 1, CRect(1, 2, 3, 4), 5, CString("0:5,")); },
       [](const std::string& v) {
         return "mdcfg -act set -chn " + v + " -enable 1 -left 1 -top 2 -right 3 -bottom 4 -thresh 5 -timestrategy 0:5,";
       }},
      {"CMD_GetMDInfo",
       [&](const CString& v) {
         int en = 0;
         unsigned int th = 0;
         CRect r;
         CString s;
         return md.CMD_GetMDInfo(v, en, r, th, s);
       },
       [](const std::string& v) { return "mdcfg -act list -chn " + v; }},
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
