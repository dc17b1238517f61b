// Privacy mask, motion detection and alarm linkage commands over a real
// session against the simulated device: exact bytes as received, replies
// read back, no password in any trace, and the shared value table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CCMDCA.h"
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

TEST_F(OnDevice, AlarmLinkageBytesAndNoPasswordInTraces) {
  Authenticate();
  TraceCapture traces;
  CCMDCA ca(session.get());
  const std::string email =
      "caemailcfg -act set  -chn 1 -ai0en 1 -ai1en 2 -ai2en 3 -ai3en 4 -mden 5 -vlen 6 -smtpserver s -smtpuser u "
      "-smtppasswd s3cret -toaddr a@b -interval 60";
  const std::string account = "emailcfg -act set -chn 1 -smtpserver s -smtpuser u -smtppasswd s3cret -toaddr a@b";
  const std::string caftp = "caftp -act set -chn 1 -ai0en 1 -ai1en 1 -ai2en 1 -ai3en 1 -mden 1 -vlen 1 -host h "
                            "-user u -passwd s3cret -path /d -type 1 -interval 5";
  const std::string ftpcli = "ftpclicfg -act set -chn 1 -host h -user u -passwd s3cret -path /d -type 1";
  const std::string upload = "httpftpcfg -act set -chn 1 -server h -port 21 -mode ftp -usrname u -passwd s3cret "
                             "-path /d -validday 1 -delfileafterupload 0 -uploadbrandwidth 0 -uploadstarttime a "
                             "-uploadstoptime b -type c -filestarttime d -filestoptime e";
  for (const std::string& line : {email, account, caftp, ftpcli, upload})
    dev->scriptCommand(Match::Exact, line, Body(line, 500));
  EXPECT_EQ(0, ca.CMD_SetCAEmail("1", 1, 2, 3, 4, 5, 6, "s", "u", "s3cret", "a@b", 60));
  EXPECT_EQ(0, ca.CMD_SetCAEmail("1", "s", "u", "s3cret", "a@b"));
  EXPECT_EQ(0, ca.CMD_SetCAFTP("1", 1, 1, 1, 1, 1, 1, "h", "u", "s3cret", "/d", 1, 5));
  EXPECT_EQ(0, ca.CMD_SetCAFTP("1", "h", "u", "s3cret", "/d", 1));
  EXPECT_EQ(0, ca.CMD_SetUploadFileFtp("1", "h", 21, "ftp", "u", "s3cret", "/d", 1, 0, 0, "a", "b", "c", "d", "e"));
  // The server list in the device's key order fills all 21 outputs.
  dev->scriptCommand(Match::Exact, "svsvrcfg -act list -chn 1",
                     Body("[Success] enable=1;svrlist=a,b;port=80;actsvraddr=act.example;actsvrport=81;version=v2;"
                          "usragent=agent;linkserver=l.example;linkport=82;linkstatus=3;serial=SN1;proxyenable=4;"
                          "proxyport=83;proxyaddr=px.example;proxylinkaddr=pl.example;proxylinkport=84;"
                          "proxylinkstatus=5;mobilesize=6;livesize=7;actproxyaddr=apx.example;actproxyport=85;"));
  int en = 0, ls = 0, pe = 0, pls = 0, ms = 0, lv = 0;
  CString sl, lsrv, serial, asa, ver, ua, pa, pla, apa;
  unsigned p = 0, lp = 0, asp = 0, pp = 0, plp = 0, app = 0;
  ASSERT_EQ(1, ca.CMD_GetSVSvrList("1", en, sl, p, lsrv, lp, ls, serial, asa, asp, ver, ua, pe, pp, pa, pla, plp, pls,
                                   ms, lv, apa, app));
  EXPECT_EQ((std::vector<std::string>{"a,b", "l.example", "SN1", "act.example", "v2", "agent", "px.example",
                                      "pl.example", "apx.example"}),
            (std::vector<std::string>{sl.str(), lsrv.str(), serial.str(), asa.str(), ver.str(), ua.str(), pa.str(),
                                      pla.str(), apa.str()}));
  EXPECT_EQ((std::vector<unsigned>{80, 82, 81, 83, 84, 85}), (std::vector<unsigned>{p, lp, asp, pp, plp, app}));
  EXPECT_EQ((std::vector<int>{1, 3, 4, 5, 6, 7}), (std::vector<int>{en, ls, pe, pls, ms, lv}));
  EXPECT_EQ((std::vector<std::string>{email, account, caftp, ftpcli, upload, "svsvrcfg -act list -chn 1"}),
            Commands(*dev));
  // The e-mail line arrives with its two blanks and one CRLF at its end.
  bool raw = false;
  for (const auto& r : dev->record().requests)
    if (r.command == email) raw = r.request.raw.size() >= email.size() + 2 &&
                                   r.request.raw.compare(r.request.raw.size() - email.size() - 2, email.size() + 2,
                                                         email + "\r\n") == 0;
  EXPECT_TRUE(raw);
  const std::string all = traces.All();
  EXPECT_EQ(std::string::npos, all.find("s3cret")) << all;
}

TEST_F(OnDevice, ValueCheckThroughTheAlarmClasses) {
  Authenticate();
  dev->scriptCommand(Match::Prefix, "vicfg -act list",
                     Body("[Success] masken=1;color=2;left=1;right=2;top=3;bottom=4;"));
  dev->scriptCommand(Match::Prefix, "mdcfg -act list",
                     Body("[Success] enable=1;left=1;top=2;right=3;bottom=4;thresh=5;timestrategy=0:5,;"));
  CCMDMask mask(session.get());
  CCMDMD md(session.get());
  CCMDCA ca(session.get());
  dev->scriptCommand(Match::Prefix, "accfg -act list", Body("[Success] achost=h;acport=1;"));
  RunValueTable(*dev, {
      {"CMD_SetCAFTP", [&](const CString& v) { return ca.CMD_SetCAFTP("1", "h", "u", "p", v, 2); },
       [](const std::string& v) { return "ftpclicfg -act set -chn 1 -host h -user u -passwd p -path " + v + " -type 2"; }},
      {"CMD_GetCAAlarmCenter",
       [&](const CString& v) {
         CString h;
         unsigned int port = 0;
         return ca.CMD_GetCAAlarmCenter(v, h, port);
       },
       [](const std::string& v) { return "accfg -act list -chn " + v; }},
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
