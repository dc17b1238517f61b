// The audio, OSD, video-loss, user, version, clock and update commands over
// a real session against the simulated device: the exact bytes the device
// receives, replies read back, and no password in any trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CCMDAudio.h"
#include "CCMDOsd.h"
#include "CCMDTime.h"
#include "CCMDUpdate.h"
#include "CCMDUser.h"
#include "CCMDVersion.h"
#include "CCMDVideoLoss.h"
#include "command_fixtures.h"
#include "device_fixture.h"
#include "value_table.h"

using namespace cmdtest;

namespace {

// The bodies of the device's CMD requests, as received.
std::vector<std::string> Bodies(const Device& d) {
  // The bodies keep their closing CR LF, unlike the lines from Commands, so expected texts
  // compared with them end in \r\n.
  std::vector<std::string> out;
  for (const auto& r : d.record().requests)
    if (r.request.method == "CMD") out.push_back(r.request.body);
  return out;
}

// The listing succeeds and the next three commands fail with their own text echoed, so secrets
// travel in both directions while the traces are captured. The device must still receive the real
// passwords, and the bodies are compared unmasked for that reason.
TEST_F(OnDevice, UsersAndPasswords) {
  Authenticate();
  TraceCapture traces;
  CCMDUser user(session.get());
  dev->scriptCommand(Match::Exact, "userpasswd -act list",
                     Body("[Success] user0=admin;passwd0=s3cret;group0=0;user1=bob;passwd1=hunter2;group1=1;"));
  std::vector<User_Dev_S> list;
  // Users are read by number until a key is missing. Here user0 and user1 are found, and the
  // search for user2 ends the list at two entries.
  ASSERT_EQ(1, user.CMD_GetAllUser(list));
  ASSERT_EQ(2u, list.size());
  EXPECT_STREQ("admin", list[0].name);
  EXPECT_STREQ("s3cret", list[0].password);
  EXPECT_EQ(0u, list[0].group);
  EXPECT_STREQ("bob", list[1].name);
  EXPECT_STREQ("hunter2", list[1].password);
  EXPECT_EQ(1u, list[1].group);

  // A device that fails and echoes the command back.
  const std::string add = "userpasswd -act add -user carol -passwd s3cret -group 1";
  const std::string set = "userpasswd -act set -user bob -passwd hunter2";
  const std::string auth = "authen -act set -enable 1";
  dev->scriptCommand(Match::Exact, add, Body(add, 500));
  dev->scriptCommand(Match::Exact, set, Body(set, 500));
  dev->scriptCommand(Match::Exact, auth, Body(auth, 500));
  EXPECT_EQ(0, user.CMD_AddUser("carol", "s3cret", static_cast<User_Power_E>(1)));
  EXPECT_EQ(0, user.CMD_SetUserPwd("bob", "hunter2"));
  EXPECT_EQ(0, user.CMD_SetAuthMode(1));
  EXPECT_EQ(1, user.CMD_DelUser("carol"));
  // Written into the line, this name would read as a name followed by a second field, -group 0.
  EXPECT_EQ(0, user.CMD_DelUser("carol -group 0"));  // refused: not sent

  const std::vector<std::string> expected = {"userpasswd -act list\r\n", add + "\r\n", set + "\r\n", auth + "\r\n",
                                             "userpasswd -act del -user carol\r\n"};
  EXPECT_EQ(expected, Bodies(*dev));
  const std::string all = traces.All();
  // The failed search for user2 leaves this trace, which also proves that the capture was active
  // during the listing.
  EXPECT_NE(std::string::npos, all.find("no find [user2=]")) << all;
  // The echoed failures are traced, masked; a text without secrets is kept.
  EXPECT_NE(std::string::npos, all.find("-user carol -passwd ******")) << all;
  // This command holds no secret, so its text must survive in full; masking too much would fail
  // here.
  EXPECT_NE(std::string::npos, all.find(auth)) << all;
  EXPECT_EQ(std::string::npos, all.find("s3cret")) << all;
  EXPECT_EQ(std::string::npos, all.find("hunter2")) << all;
}

// Names are converted between the active code page and UTF-8 on the way out and on the way in. The
// byte E9 in code page 1252 becomes C3 A9 on the wire, and the reply's C3 A9 becomes E9 again.
TEST_F(OnDevice, OsdNameRoundTripInAnotherCodePage) {
  Authenticate();
  // The scope object has to live through both the set and the get, since both convert with this
  // code page.
  CodePageScope page(1252);
  CCMDOsd osd(session.get());
  EXPECT_EQ(1, osd.CMD_SetOSDChannelName("1", "Caf\xE9"));
  // The 25 letters take one byte apiece in this code page but 50 bytes in UTF-8.
  EXPECT_EQ(0, osd.CMD_SetOSDChannelName("1", std::string(25, '\xE9').c_str()));  // refused: not sent
  dev->scriptCommand(Match::Exact, "osdcfg -act list -chn 1",
                     Body("[Success] name=Caf\xC3\xA9;nameen=1;timeen=0;bpsen=1;"));
  CString name;
  // Starting at 9 separates a parsed 0, as for timeen, from an output that was left alone.
  int nameen = 9, timeen = 9, bpsen = 9;
  ASSERT_EQ(1, osd.CMD_GetOSD("1", name, nameen, timeen, bpsen));
  EXPECT_EQ("Caf\xE9", name.str());
  EXPECT_EQ(1, nameen);
  EXPECT_EQ(0, timeen);
  EXPECT_EQ(1, bpsen);
  const std::vector<std::string> expected = {"osdcfg -act set -chn 1 -name Caf\xC3\xA9\r\n",
                                             "osdcfg -act list -chn 1\r\n"};
  EXPECT_EQ(expected, Bodies(*dev));
}

TEST_F(OnDevice, VersionAndClock) {
  Authenticate();
  dev->scriptCommand(Match::Exact, "version -act list",
                     Body("[Success] kernelver=2.6.18;serverver=3.1;webver=1.0;devname=Caf\xC3\xA9;devid=A1B2;"));
  CCMDVersion version(session.get());
  CString k, s, w, id, name;
  // The outputs take the device id before the name, while the reply has them the other way round.
  // Values are found by key, so the reply's order does not matter, but the argument order does.
  ASSERT_EQ(1, version.CMD_GetDevInfomation(k, s, w, id, name));
  EXPECT_EQ("2.6.18", k);
  EXPECT_EQ("3.1", s);
  EXPECT_EQ("1.0", w);
  EXPECT_EQ("A1B2", id);
  EXPECT_EQ("Caf\xC3\xA9", name.str());  // UTF-8 code page: unchanged

  dev->scriptCommand(Match::Exact, "timecfg -act list",
                     Body("[Success] time=2147483648;timezone=8;ntpen=0;ntphost=;"));
  {
    // A plain stack object on the live session, as other classes build them.
    CCMDTime clock(session.get());
    // The value is 2 to the power of 31, the first that does not fit a signed 32-bit number. It is
    // sent as -2147483648, yet the reply's unsigned 2147483648 is read back without loss.
    EXPECT_EQ(1, clock.CMD_SetTime(2147483648UL));
    unsigned long time = 0;
    unsigned int zone = 0;
    ASSERT_EQ(1, clock.CMD_GetTimeInfo(time, zone));
    EXPECT_EQ(2147483648UL, time);
    EXPECT_EQ(8u, zone);
  }
  const std::vector<std::string> expected = {"version -act list\r\n", "timecfg -act set -time -2147483648\r\n",
                                             "timecfg -act list\r\n"};
  EXPECT_EQ(expected, Bodies(*dev));
}

// Three classes send over one session, and the bodies confirm which calls reached the device. The
// refused volume has no entry among them, while the audio listing comes last because it is called
// last.
TEST_F(OnDevice, AudioVideoLossAndUpdateSets) {
  Authenticate();
  CCMDAudio audio(session.get());
  CCMDVideoLoss loss(session.get());
  CCMDUpdate update(session.get());
  // The second volume is tested at the edge: 100 is accepted here and 101 is refused in the next
  // call.
  EXPECT_EQ(1, audio.CMD_SetDevVolume("1/2", 80, 100));
  EXPECT_EQ(0, audio.CMD_SetDevVolume("1/2", 80, 101));  // refused: not sent
  // The first entry has its flag set, so 3600 is added to -2147483648 and gives 1:-2147480048. The
  // second has the flag clear and stays 5:7200.
  EXPECT_EQ(1, loss.CMD_SetVideoLoss("1", 1, 50u, std::vector<DATA_TIME_S>{{1, 1, 3600}, {5, 0, 7200}}));
  EXPECT_EQ(1, update.CMD_UpdateFile(static_cast<UpdateFile_Type>(3)));
  dev->scriptCommand(Match::Exact, "audiocfg -act list -chn 1/2",
                     Body("[Success] involume=80;outvolume=100;inenable=1;codetype=2;amrbps=7;"));
  unsigned int in = 0, out = 0;
  // The reply carries further keys, such as inenable and codetype, which do not disturb the
  // reading of the two volumes.
  EXPECT_EQ(1, audio.CMD_GetDevVolume("1/2", in, out));
  EXPECT_EQ(80u, in);
  EXPECT_EQ(100u, out);
  const std::vector<std::string> expected = {
      "audiocfg -act set -chn 1/2 -involume 80 -outvolume 100\r\n",
      "vlcfg -act set -chn 1 -enable 1 -thresh 50 -timestrategy 1:-2147480048,5:7200,\r\n",
      "update -cmd 3\r\n",
      "audiocfg -act list -chn 1/2\r\n",
  };
  EXPECT_EQ(expected, Bodies(*dev));
}

// The shared value table through one Set and one Get (where the class has
// one with a text) of each class. Audio channels carry a "/" (without one the
// channel is not sent); names and passwords with a length limit get a "0"
// appended, which changes no case's verdict.
TEST_F(OnDevice, ValueCheckThroughTheSettingsClasses) {
  Authenticate();
  // The get commands are scripted by prefix, because the table's value makes up the rest of the
  // line. The replies contain the keys that the rows' calls read.
  dev->scriptCommand(Match::Prefix, "audiocfg -act list",
                     Body("[Success] involume=1;outvolume=2;inenable=1;codetype=2;amrbps=7;"));
  dev->scriptCommand(Match::Prefix, "osdcfg -act list", Body("[Success] name=A;nameen=1;timeen=0;bpsen=1;"));
  dev->scriptCommand(Match::Prefix, "vlcfg -act list", Body("[Success] enable=1;thresh=5;timestrategy=0:1,;"));
  dev->scriptCommand(Match::Prefix, "userpasswd -act get", Body("[Success] passwd=p;group=1;"));
  CCMDAudio audio(session.get());
  CCMDOsd osd(session.get());
  CCMDVideoLoss loss(session.get());
  CCMDUser user(session.get());
  CCMDVersion version(session.get());
  CCMDTime clock(session.get());
  // The tail is added to the call's argument here and again in the expected line, so the two must
  // be changed together. Passing the size explicitly keeps a zero byte inside a value from cutting
  // the text short.
  auto plus = [](const CString& v, const char* tail) {
    std::string s = v.str() + tail;
    return CString(s.data(), static_cast<int>(s.size()));
  };
  // The rows capture the command objects by reference, so these must exist until the table has
  // run. A row's first function makes the call and its second builds the line the device should
  // receive for the same value.
  RunValueTable(*dev, {
      {"CMD_SetDevVolume", [&](const CString& v) { return audio.CMD_SetDevVolume(plus(v, "/1"), 5, 6); },
       [](const std::string& v) { return "audiocfg -act set -chn " + v + "/1 -involume 5 -outvolume 6"; }},
      {"CMD_GetDevVolume",
       [&](const CString& v) {
         // The outputs are local to the call because the row hands back the return value alone;
         // the parsed volumes are checked in the test above.
         unsigned int in = 0, out = 0;
         return audio.CMD_GetDevVolume(plus(v, "/1"), in, out);
       },
       [](const std::string& v) { return "audiocfg -act list -chn " + v + "/1"; }},
      {"CMD_SetOSDTimeShow", [&](const CString& v) { return osd.CMD_SetOSDTimeShow(v, 1); },
       [](const std::string& v) { return "osdcfg -act set -chn " + v + " -timeen 1"; }},
      {"CMD_GetOSD",
       [&](const CString& v) {
         CString name;
         int a = 0, b = 0, c = 0;
         return osd.CMD_GetOSD(v, name, a, b, c);
       },
       [](const std::string& v) { return "osdcfg -act list -chn " + v; }},
      {"CMD_SetVideoLoss", [&](const CString& v) { return loss.CMD_SetVideoLoss(v, 1, 5u, CString("0:1,")); },
       [](const std::string& v) { return "vlcfg -act set -chn " + v + " -enable 1 -thresh 5 -timestrategy 0:1,"; }},
      {"CMD_SetVideoLoss schedule", [&](const CString& v) { return loss.CMD_SetVideoLoss("1", 1, 5u, v); },
       [](const std::string& v) { return "vlcfg -act set -chn 1 -enable 1 -thresh 5 -timestrategy " + v; }},
      {"CMD_GetVideoLoss",
       [&](const CString& v) {
         int en = 0;
         unsigned int th = 0;
         // The schedule is taken as plain text here, the counterpart of the text form used by the
         // set rows.
         CString text;
         return loss.CMD_GetVideoLoss(v, en, th, text);
       },
       [](const std::string& v) { return "vlcfg -act list -chn " + v; }},
      {"CMD_SetUserPwd", [&](const CString& v) { return user.CMD_SetUserPwd("bob", plus(v, "0")); },
       [](const std::string& v) { return "userpasswd -act set -user bob -passwd " + v + "0"; }},
      {"CMD_SetUserPower", [&](const CString& v) { return user.CMD_SetUserPower(plus(v, "0"), User_Power_E{}); },
       [](const std::string& v) { return "userpasswd -act set -user " + v + "0 -group 0"; }},
      {"CMD_GetUserPwd",
       [&](const CString& v) {
         // The user name is passed without a tail, unlike in the two user set rows, so the
         // expected line ends with the bare value.
         CString pw;
         return user.CMD_GetUserPwd(v, pw);
       },
       [](const std::string& v) { return "userpasswd -act get -user " + v; }},
      {"CMD_SetDevName", [&](const CString& v) { return version.CMD_SetDevName(plus(v, "0")); },
       [](const std::string& v) { return "version -act set -devname " + v + "0"; }},
      {"CMD_SetNTPInfo", [&](const CString& v) { return clock.CMD_SetNTPInfo(1, v); },
       [](const std::string& v) { return "timecfg -act set -ntpen 1 -ntphost " + v; }},
  });
}

}  // namespace
