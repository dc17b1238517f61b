// The alarm linkage commands through the send seam: exact lines with the
// inverted output selector and the two-blank e-mail text, every limit just
// inside and outside, texts that would change the line, the stop-at-first
// parsers (int outputs zeroed, later ones kept), the server list's reading
// order and key tails, and passwords kept out of the traces.
#include "CCMDCA.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TraceSite.h"
#include "command_fixtures.h"

namespace {

// The using declarations open the parsers to the tests, so a reply text can be parsed directly,
// without a send. Tests that go through a getter queue the reply with Answer first, which also
// lets them set the send result.
class CA : public Seam<CCMDCA> {
 public:
  using CCMDCA::CMD_ParseCAAlarmCenter;
  using CCMDCA::CMD_ParseCAEmail;
  using CCMDCA::CMD_ParseCAFTP;
  using CCMDCA::CMD_ParseCASensorIn;
  using CCMDCA::CMD_ParseCASound;
  using CCMDCA::CMD_ParseSVSvrList;
  using CCMDCA::CMD_ParseUploadFileFtp;
};

// Passes the length explicitly, so the CString gets the byte count of the std::string. Text(k260)
// is exactly 260 bytes long, which the limit cases depend on.
CString Text(const std::string& s) { return CString(s.data(), static_cast<int>(s.size())); }

// 260 bytes is the longest alarm centre host or e-mail text the setters accept; k261 is one byte
// over.
const std::string k260(260, 'h');
const std::string k261(261, 'h');

// A nullptr line marks a refused call. The cases pin the alarm centre port to 1..65535, the record
// time to 1..600, and the interval to 5..36000 for the alarm centre, SMS, ca2aicfg and ca2host
// setters. Other setters have no such interval limit: caftp and ca2mdcfg send 0, while casound,
// caalarmout, carecordcfg and ca2vlcfg take 4294967295 and write it as -1, since the unsigned
// value is printed as a signed one.
TEST(CCMDCASet, Lines) {
  const CString h260 = Text(k260), h261 = Text(k261);
  const CString s70 = Text(std::string(70, 's')), s71 = Text(std::string(71, 's'));
  std::string zh35, zh36;
  // Each turn adds one two-byte character, so zh35 is 70 bytes and zh36 is 72. The SMS limit
  // counts bytes: 36 such characters are refused, while 70 one-byte characters pass.
  for (int i = 0; i < 35; ++i) zh35 += "\xD6\xD0";
  zh36 = zh35 + "\xD6\xD0";
  const CString z35 = Text(zh35), z36 = Text(zh36);
  // Varies only the first text, the last text and the interval. The blank in the fixed "Door open"
  // shows that a blank alone is accepted, whereas "Door -x" is refused because " -x" would start
  // another option on the line.
  auto sms = [](CA& c, CString t0, CString t5, unsigned interval) {
    return c.CMD_SetCASMS("1", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, t0, "b", "c", "Door open", "e", t5, interval);
  };
  // Ends in the blank after -ai0str, since the first text is appended to it directly.
  const std::string smsHead =
      "casmscfg -act set -chn 1 -ai0en 1 -ai1en 2 -ai2en 3 -ai3en 4 -mden 5 -vlen 6 -ai0smsen 7 -ai1smsen 8 "
      "-ai2smsen 9 -ai3smsen 10 -mdsmsen 11 -vlsmsen 12 -ai0str ";
  // The table below holds raw c_str() pointers, so these strings must be complete before it is
  // built and must not change until ExpectLines returns.
  static std::string smsLines[4];
  smsLines[0] = smsHead + "a -ai1str b -ai2str c -ai3str Door open -mdstr e -vlstr f -interval 5";
  // Puts both varied texts at the byte limit at once, 70 one-byte characters first and 35 two-byte
  // characters last, together with the longest interval.
  smsLines[1] = smsHead + std::string(70, 's') + " -ai1str b -ai2str c -ai3str Door open -mdstr e -vlstr " + zh35 +
                " -interval 36000";
  // Host, port and interval are all at their upper limits, so this one accepted line covers the
  // three of them.
  static std::string centre260 =
      "cacentercfg -act set -chn 1 -ai0en 1 -ai1en 2 -ai2en 3 -ai3en 4 -mden 5 -vlen 6 -achost " + k260 +
      " -acport 65535 -interval 36000";
  // The short form gets the longest host together with the lowest port; its highest port has a
  // case of its own.
  static std::string accfg260 = "accfg -act set -chn 1 -achost " + k260 + " -acport 1";
  // Selector 0 gives -aosel 1, while 1, 2 and -1 all give -aosel 0. An empty host is accepted by
  // the two FTP setters and leaves two blanks after -host, while the alarm centre setters refuse
  // one. The two-argument CMD_SetCASMS appends its text as it stands, so options in it are allowed
  // and an empty text leaves a trailing blank, but a line feed is refused.
  ExpectLines<CA>({
      {"sound", [](CA& c) { return c.CMD_SetCASound("1", 1, 2, 3, 4, 5, 6, 4294967295u); },
       "casound -act set -chn 1 -ai0en 1 -ai1en 2 -ai2en 3 -ai3en 4 -mden 5 -vlen 6 -interval -1"},
      {"alarm out sel 0", [](CA& c) { return c.CMD_SetCASensorOut("1", 0, 7, 1, 2, 3, 4, 5, 6, 4294967295u); },
       "caalarmout -act set -chn 1 -aosel 1 -ao 7 -ai0en 1 -ai1en 2 -ai2en 3 -ai3en 4 -mden 5 -vlen 6 -interval -1"},
      {"alarm out sel 1", [](CA& c) { return c.CMD_SetCASensorOut("1", 1, 7, 1, 2, 3, 4, 5, 6, 9); },
       "caalarmout -act set -chn 1 -aosel 0 -ao 7 -ai0en 1 -ai1en 2 -ai2en 3 -ai3en 4 -mden 5 -vlen 6 -interval 9"},
      {"alarm out sel 2", [](CA& c) { return c.CMD_SetCASensorOut("1", 2, 7, 1, 2, 3, 4, 5, 6, 9); },
       "caalarmout -act set -chn 1 -aosel 0 -ao 7 -ai0en 1 -ai1en 2 -ai2en 3 -ai3en 4 -mden 5 -vlen 6 -interval 9"},
      {"alarm out sel -1", [](CA& c) { return c.CMD_SetCASensorOut("1", -1, -7, 1, 2, 3, 4, 5, 6, 9); },
       "caalarmout -act set -chn 1 -aosel 0 -ao -7 -ai0en 1 -ai1en 2 -ai2en 3 -ai3en 4 -mden 5 -vlen 6 -interval 9"},
      {"centre limits in", [&](CA& c) { return c.CMD_SetCAAlarmCenter("1", 1, 2, 3, 4, 5, 6, h260, 65535, 36000); },
       centre260.c_str()},
      {"centre interval 5", [](CA& c) { return c.CMD_SetCAAlarmCenter("1", 1, 2, 3, 4, 5, 6, "h", 1, 5); },
       "cacentercfg -act set -chn 1 -ai0en 1 -ai1en 2 -ai2en 3 -ai3en 4 -mden 5 -vlen 6 -achost h -acport 1 "
       "-interval 5"},
      {"centre host empty", [](CA& c) { return c.CMD_SetCAAlarmCenter("1", 1, 2, 3, 4, 5, 6, "", 1, 5); }, nullptr},
      {"centre host 261", [&](CA& c) { return c.CMD_SetCAAlarmCenter("1", 1, 2, 3, 4, 5, 6, h261, 1, 5); }, nullptr},
      {"centre port 0", [](CA& c) { return c.CMD_SetCAAlarmCenter("1", 1, 2, 3, 4, 5, 6, "h", 0, 5); }, nullptr},
      {"centre port 65536", [](CA& c) { return c.CMD_SetCAAlarmCenter("1", 1, 2, 3, 4, 5, 6, "h", 65536, 5); },
       nullptr},
      {"centre interval 4", [](CA& c) { return c.CMD_SetCAAlarmCenter("1", 1, 2, 3, 4, 5, 6, "h", 1, 4); }, nullptr},
      {"centre interval 36001", [](CA& c) { return c.CMD_SetCAAlarmCenter("1", 1, 2, 3, 4, 5, 6, "h", 1, 36001); },
       nullptr},
      {"centre host option", [](CA& c) { return c.CMD_SetCAAlarmCenter("1", 1, 2, 3, 4, 5, 6, "h -acport 1", 1, 5); },
       nullptr},
      {"accfg", [&](CA& c) { return c.CMD_SetCAAlarmCenter("1", h260, 1); }, accfg260.c_str()},
      {"accfg port 65535", [](CA& c) { return c.CMD_SetCAAlarmCenter("1", "a.example", 65535); },
       "accfg -act set -chn 1 -achost a.example -acport 65535"},
      {"accfg empty", [](CA& c) { return c.CMD_SetCAAlarmCenter("1", "", 1); }, nullptr},
      {"accfg 261", [&](CA& c) { return c.CMD_SetCAAlarmCenter("1", h261, 1); }, nullptr},
      {"accfg port 0", [](CA& c) { return c.CMD_SetCAAlarmCenter("1", "h", 0); }, nullptr},
      {"accfg port 65536", [](CA& c) { return c.CMD_SetCAAlarmCenter("1", "h", 65536); }, nullptr},
      {"record 1", [](CA& c) { return c.CMD_SetCARecord("1", 1, 2, 3, 4, 5, 6, 1, 0); },
       "carecordcfg -act set -chn 1 -ai0en 1 -ai1en 2 -ai2en 3 -ai3en 4 -mden 5 -vlen 6 -recordtime 1 -interval 0"},
      {"record 600", [](CA& c) { return c.CMD_SetCARecord("1", 1, 2, 3, 4, 5, 6, 600, 4294967295u); },
       "carecordcfg -act set -chn 1 -ai0en 1 -ai1en 2 -ai2en 3 -ai3en 4 -mden 5 -vlen 6 -recordtime 600 -interval -1"},
      {"record 0", [](CA& c) { return c.CMD_SetCARecord("1", 1, 2, 3, 4, 5, 6, 0, 10); }, nullptr},
      {"record 601", [](CA& c) { return c.CMD_SetCARecord("1", 1, 2, 3, 4, 5, 6, 601, 10); }, nullptr},
      {"email", [](CA& c) { return c.CMD_SetCAEmail("1", 1, 2, 3, 4, 5, 6, "s", "u", "p", "a@b", 60); },
       "caemailcfg -act set  -chn 1 -ai0en 1 -ai1en 2 -ai2en 3 -ai3en 4 -mden 5 -vlen 6 -smtpserver s -smtpuser u "
       "-smtppasswd p -toaddr a@b -interval 60"},
      {"email account", [](CA& c) { return c.CMD_SetCAEmail("1", "s", "u", "p", "a@b"); },
       "emailcfg -act set -chn 1 -smtpserver s -smtpuser u -smtppasswd p -toaddr a@b"},
      {"email password option", [](CA& c) { return c.CMD_SetCAEmail("1", "s", "u", "p -toaddr x", "a@b"); }, nullptr},
      {"sms limits in", [&](CA& c) { return sms(c, "a", "f", 5); }, smsLines[0].c_str()},
      {"sms 70 bytes", [&](CA& c) { return sms(c, s70, z35, 36000); }, smsLines[1].c_str()},
      {"sms 71 bytes", [&](CA& c) { return sms(c, s71, "f", 5); }, nullptr},
      {"sms 36 double-byte", [&](CA& c) { return sms(c, "a", z36, 5); }, nullptr},
      {"sms empty", [&](CA& c) { return sms(c, "a", "", 5); }, nullptr},
      {"sms interval 4", [&](CA& c) { return sms(c, "a", "f", 4); }, nullptr},
      {"sms interval 36001", [&](CA& c) { return sms(c, "a", "f", 36001); }, nullptr},
      {"sms option", [&](CA& c) { return sms(c, "Door -x", "f", 5); }, nullptr},
      {"sms raw empty", [](CA& c) { return c.CMD_SetCASMS("1", ""); }, "casmscfg -act set -chn 1 "},
      {"sms raw", [](CA& c) { return c.CMD_SetCASMS("1", "-ai0en 1 -interval 10"); },
       "casmscfg -act set -chn 1 -ai0en 1 -interval 10"},
      {"sms raw chn", [](CA& c) { return c.CMD_SetCASMS("1 -x", "-ai0en 1"); }, nullptr},
      {"sms raw LF", [](CA& c) { return c.CMD_SetCASMS("1", "-ai0en 1\n-x"); }, nullptr},
      {"caftp", [](CA& c) { return c.CMD_SetCAFTP("1", 1, 2, 3, 4, 5, 6, "", "u", "p", "/d", 3, 0); },
       "caftp -act set -chn 1 -ai0en 1 -ai1en 2 -ai2en 3 -ai3en 4 -mden 5 -vlen 6 -host  -user u -passwd p -path /d "
       "-type 3 -interval 0"},
      {"ftpcli", [](CA& c) { return c.CMD_SetCAFTP("1", "", "u", "p", "/d", 2); },
       "ftpclicfg -act set -chn 1 -host  -user u -passwd p -path /d -type 2"},
      {"ftpcli path CRLF", [](CA& c) { return c.CMD_SetCAFTP("1", "h", "u", "p", "a\r\nb", 2); }, nullptr},
      {"ai set 5", [](CA& c) { return c.CMD_SetCASensorIn("1", 2, 1, 2, 3, 4, 5, 6, 7, 8, 5); },
       "ca2aicfg -act set -chn 1 -aisel 2 -acen 1 -emailen 2 -ao0en 3 -ao1en 4 -recorden 5 -ftpen 6 -sounden 7 "
       "-captureen 8 -interval 5"},
      {"ai set 36000", [](CA& c) { return c.CMD_SetCASensorIn("1", 2, 1, 2, 3, 4, 5, 6, 7, 8, 36000); },
       "ca2aicfg -act set -chn 1 -aisel 2 -acen 1 -emailen 2 -ao0en 3 -ao1en 4 -recorden 5 -ftpen 6 -sounden 7 "
       "-captureen 8 -interval 36000"},
      {"ai set 4", [](CA& c) { return c.CMD_SetCASensorIn("1", 2, 1, 2, 3, 4, 5, 6, 7, 8, 4); }, nullptr},
      {"ai set 36001", [](CA& c) { return c.CMD_SetCASensorIn("1", 2, 1, 2, 3, 4, 5, 6, 7, 8, 36001); }, nullptr},
      {"host set", [](CA& c) { return c.CMD_SetCAHost("1", 3, 1, 2, 3, 4, 5, 6, 7, 8, 36000); },
       "ca2host -act set -chn 1 -selnum 3 -acen 1 -emailen 2 -ao0en 3 -ao1en 4 -recorden 5 -ftpen 6 -sounden 7 "
       "-captureen 8 -interval 36000"},
      {"host set 4", [](CA& c) { return c.CMD_SetCAHost("1", 3, 1, 2, 3, 4, 5, 6, 7, 8, 4); }, nullptr},
      {"host set 36001", [](CA& c) { return c.CMD_SetCAHost("1", 3, 1, 2, 3, 4, 5, 6, 7, 8, 36001); }, nullptr},
      {"md set", [](CA& c) { return c.CMD_SetCAMD("1", 1, 2, 3, 4, 5, 6, 7, 8, 0); },
       "ca2mdcfg -act set -chn 1 -acen 1 -emailen 2 -ao0en 3 -ao1en 4 -recorden 5 -ftpen 6 -sounden 7 -captureen 8 "
       "-interval 0"},
      {"vl set", [](CA& c) { return c.CMD_SetCAVL("1", 1, 2, 3, 4, 5, 4294967295u); },
       "ca2vlcfg -act set -chn 1 -acen 1 -emailen 2 -ao0en 3 -ao1en 4 -sounden 5 -interval -1"},
      {"alarmout cfg", [](CA& c) { return c.CMD_SetCASensorOut("1", -1, 1, 4294967295u); },
       "alarmoutcfg -act set -chn 1 -ao0alarm -1 -ao1alarm 1 -holdtime -1"},
      {"alarm test", [](CA& c) { return c.CMD_AlarmTest("1", -1, 2); },
       "alarmtest -act set -chn 1 -alarmtype -1 -filter 2"},
      {"upload", [](CA& c) {
         // The arguments come in the order of the options on the line. The bandwidth -1 is sent as
         // given, and the empty last text makes the line end in a blank that the expected string
         // has to keep.
         return c.CMD_SetUploadFileFtp("1", "srv", 21, "ftp", "u", "p", "/up", 7, 1, -1, "08:00", "18:00", "jpg",
                                       "2020-01-01", "");
       },
       "httpftpcfg -act set -chn 1 -server srv -port 21 -mode ftp -usrname u -passwd p -path /up -validday 7 "
       "-delfileafterupload 1 -uploadbrandwidth -1 -uploadstarttime 08:00 -uploadstoptime 18:00 -type jpg "
       "-filestarttime 2020-01-01 -filestoptime "},
      {"upload option", [](CA& c) {
         // The path is the text under test: put on the line unchanged, it would add an option -x
         // after -path /up.
         return c.CMD_SetUploadFileFtp("1", "srv", 21, "ftp", "u", "p", "/up -x", 7, 1, 1, "a", "b", "c", "d", "e");
       },
       nullptr},
      {"svr list", [](CA& c) {
         // A comma inside the server list is accepted. The last port is not held to 65535: the
         // largest unsigned value goes out as -1.
         return c.CMD_SetSVSvrList("1", 1, "a,b", 80, "act.example", 81, "v2", "agent", 0, 8080, "px.example", 5, 6,
                                   "apx.example", 4294967295u);
       },
       "svsvrcfg -act set -chn 1 -enable 1 -svrlist a,b -port 80 -actsvraddr act.example -actsvrport 81 -version v2 "
       "-usragent agent -proxyenable 0 -proxyport 8080 -proxyaddr px.example -mobilesize 5 -livesize 6 "
       "-actproxyaddr apx.example -actproxyport -1"},
      {"svr list option", [](CA& c) {
         return c.CMD_SetSVSvrList("1", 1, "a -x", 80, "", 81, "", "", 0, 0, "", 0, 0, "", 0);
       },
       nullptr},
      {"chn option set", [](CA& c) { return c.CMD_SetCAVL("1 -act del", 1, 2, 3, 4, 5, 6); }, nullptr},
  });
}

// Each bad text is tried in each of the four positions of both overloads, with good texts in the
// other three. A check missing for a single position therefore fails with that position's number.
TEST(CCMDCASet, EachEmailTextEmptyOrTooLongInEachPosition) {
  const CString bad[] = {"", Text(k261)};
  for (const CString& b : bad) {
    for (int pos = 0; pos < 4; ++pos) {
      CString t[4] = {"s", "u", "p", "a@b"};
      t[pos] = b;
      CA c;
      EXPECT_EQ(0, c.CMD_SetCAEmail("1", 1, 1, 1, 1, 1, 1, t[0], t[1], t[2], t[3], 60)) << pos;
      EXPECT_EQ(0, c.CMD_SetCAEmail("1", t[0], t[1], t[2], t[3])) << pos;
      EXPECT_TRUE(c.sent.empty()) << pos;
    }
  }
  CA c;
  const CString h = Text(k260);
  // Four texts of 260 bytes pass together, so the limit applies to each text and not to their sum.
  EXPECT_EQ(1, c.CMD_SetCAEmail("1", h, h, h, h));
  EXPECT_EQ(1u, c.sent.size());
}

// Only the sent lines matter here; the results and outputs of these calls are ignored. Overloads
// of one name stand for different commands, chosen by the argument list: the short CMD_GetCAFTP
// sends ftpclicfg and the long one caftp, and the alarm centre, e-mail and alarm output getters
// split the same way.
TEST(CCMDCAGet, Lines) {
  CA c;
  int i[12] = {};
  unsigned u[4] = {};
  CString s[6];
  FTP_CLIENT_STATUS_E st{};
  c.CMD_GetCASound("1", i[0], i[1], i[2], i[3], i[4], i[5], u[0]);
  // The getter inverts the selector as the setter does: 0 asks for -aosel 1, and the next two
  // calls, with 5 and -1, both ask for -aosel 0.
  c.CMD_GetCASensorOut("1", 0, i[0], i[1], i[2], i[3], i[4], i[5], i[6], u[0]);
  c.CMD_GetCASensorOut("1", 5, i[0], i[1], i[2], i[3], i[4], i[5], i[6], u[0]);
  c.CMD_GetCASensorOut("1", -1, i[0], i[1], i[2], i[3], i[4], i[5], i[6], u[0]);
  c.CMD_GetCASensorOut("1", i[0], i[1], u[0]);
  c.CMD_GetCAHost("1", 3, i[0], i[1], i[2], i[3], i[4], i[5], i[6], i[7], u[0]);
  c.CMD_GetCASensorIn("1", 2, i[0], i[1], i[2], i[3], i[4], i[5], i[6], i[7], u[0]);
  c.CMD_GetCAMD("1", i[0], i[1], i[2], i[3], i[4], i[5], i[6], i[7], u[0]);
  c.CMD_GetCAVL("1", i[0], i[1], i[2], i[3], i[4], u[0]);
  // Takes no channel, so its line has no -chn.
  c.CMD_GetHttpFtpTestStatus(st);
  c.CMD_GetCAAlarmCenter("1", s[0], u[0]);
  c.CMD_GetCAAlarmCenter("1", i[0], i[1], i[2], i[3], i[4], i[5], s[0], u[0], u[1]);
  c.CMD_GetCARecord("1", i[0], i[1], i[2], i[3], i[4], i[5], u[0], u[1]);
  c.CMD_GetCAFTP("1", i[0], i[1], i[2], i[3], i[4], i[5], s[0], s[1], s[2], s[3], u[0], u[1]);
  c.CMD_GetCAFTP("1", s[0], s[1], s[2], s[3], u[0]);
  c.CMD_GetCAEmail("1", i[0], i[1], i[2], i[3], i[4], i[5], s[0], s[1], s[2], s[3], u[0]);
  c.CMD_GetCAEmail("1", s[0], s[1], s[2], s[3]);
  c.CMD_GetCASMS("1", i[0], i[1], i[2], i[3], i[4], i[5], i[6], i[7], i[8], i[9], i[10], i[11], s[0], s[1], s[2],
                 s[3], s[4], s[5], u[0]);
  // Comparing the whole vector also checks order and count: the 18 calls above must produce 18
  // lines, one each, in call order.
  EXPECT_EQ((std::vector<std::string>{
                "casound -act list -chn 1", "caalarmout -act list -chn 1 -aosel 1",
                "caalarmout -act list -chn 1 -aosel 0", "caalarmout -act list -chn 1 -aosel 0",
                "alarmoutcfg -act list -chn 1", "ca2host -act list -chn 1 -selnum 3",
                "ca2aicfg -act list -chn 1 -aisel 2", "ca2mdcfg -act list -chn 1", "ca2vlcfg -act list -chn 1",
                "httpftptest -act list", "accfg -act list -chn 1", "cacentercfg -act list -chn 1",
                "carecordcfg -act list -chn 1", "caftp -act list -chn 1", "ftpclicfg -act list -chn 1",
                "caemailcfg -act list -chn 1", "emailcfg -act list -chn 1", "casmscfg -act list -chn 1"}),
            c.sent);
  // A refused channel sends nothing and touches nothing.
  CA r;
  // The calls above used these same outputs, so they get known values before the refused call.
  s[0] = "kept";
  u[0] = 9;
  EXPECT_EQ(0, r.CMD_GetCAAlarmCenter("1 -act del", s[0], u[0]));
  EXPECT_EQ("kept", s[0].str());
  EXPECT_EQ(9u, u[0]);
  EXPECT_TRUE(r.sent.empty());
}

// What happens to the output of the missing field depends on its type: an int or a status becomes
// 0, while a text keeps its old value, and so does the unsigned interval when its ";" is missing.
// A result of 0 therefore does not mean that the outputs are unchanged.
TEST(CCMDCAGet, StopAtTheFirstMissingField) {
  CA c;
  int i[8];
  unsigned u[2];
  // 42 and 99 differ from 0 and from the values in the replies, so each output shows whether it
  // was read, zeroed or never reached.
  auto reset = [&] {
    for (int& v : i) v = 42;
    u[0] = u[1] = 99;
  };
  // "casound" without "mden=": ai0..ai3 set, mden 0, vlen and interval kept.
  reset();
  // The text does contain vlen=6 and interval=7, but neither is read once mden is not found.
  EXPECT_EQ(0, c.CMD_ParseCASound("ai0en=1;ai1en=2;ai2en=3;ai3en=4;vlen=6;interval=7;", i[0], i[1], i[2], i[3], i[4],
                                  i[5], u[0]));
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 0, 42}), std::vector<int>(i, i + 6));
  EXPECT_EQ(99u, u[0]);
  // The last field without its ";".
  reset();
  // Without its ";" the interval counts as missing: the 5 is not stored and the result is 0,
  // although the six ints before it are set.
  EXPECT_EQ(0, c.CMD_ParseCASound("ai0en=1;ai1en=2;ai2en=3;ai3en=4;mden=5;vlen=6;interval=5", i[0], i[1], i[2], i[3],
                                  i[4], i[5], u[0]));
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6}), std::vector<int>(i, i + 6));
  EXPECT_EQ(99u, u[0]);
  // Fields in any order.
  reset();
  // Each key is looked up in the whole text and not from the previous hit onwards, so a fully
  // reversed reply still parses with result 1.
  EXPECT_EQ(1, c.CMD_ParseCASound("interval=7;vlen=6;mden=5;ai3en=4;ai2en=3;ai1en=2;ai0en=1;", i[0], i[1], i[2], i[3],
                                  i[4], i[5], u[0]));
  EXPECT_EQ(7u, u[0]);
  EXPECT_EQ(1, i[0]);

  // "caftp" without "path=".
  reset();
  CString host = "h0", user = "u0", pw = "p0", path = "kept";
  // The type and interval are read after path, so both stay at 99 although the text holds 7 and 8.
  // The host, user and password come before it and are already replaced when the call returns 0.
  EXPECT_EQ(0, c.CMD_ParseCAFTP("ai0en=1;ai1en=2;ai2en=3;ai3en=4;mden=5;vlen=6;host=h;user=u;passwd=p;type=7;"
                                "interval=8;",
                                i[0], i[1], i[2], i[3], i[4], i[5], host, user, pw, path, u[0], u[1]));
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6}), std::vector<int>(i, i + 6));
  EXPECT_EQ("h", host.str());
  EXPECT_EQ("u", user.str());
  EXPECT_EQ("p", pw.str());
  EXPECT_EQ("kept", path.str());
  EXPECT_EQ(99u, u[0]);
  EXPECT_EQ(99u, u[1]);

  // "ca2mdcfg" without "ftpen=", through GetCAMD and GetCAHost alike.
  const std::string md = "[Success] acen=1;emailen=2;ao0en=3;ao1en=4;recorden=5;sounden=7;captureen=8;interval=9;";
  // Pass 0 goes through CMD_GetCAMD and pass 1 through CMD_GetCAHost. In both, ftpen is the sixth
  // field and becomes 0, while sounden and captureen keep 42 although the reply has them.
  for (int pass = 0; pass < 2; ++pass) {
    CA g;
    g.Answer(1, md);
    reset();
    const int r = pass == 0 ? g.CMD_GetCAMD("1", i[0], i[1], i[2], i[3], i[4], i[5], i[6], i[7], u[0])
                            : g.CMD_GetCAHost("1", 0, i[0], i[1], i[2], i[3], i[4], i[5], i[6], i[7], u[0]);
    EXPECT_EQ(0, r);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 0, 42, 42}), std::vector<int>(i, i + 8)) << pass;
    EXPECT_EQ(99u, u[0]);
  }

  // Test status: 3; missing gives 0 and status 0.
  FTP_CLIENT_STATUS_E st = static_cast<FTP_CLIENT_STATUS_E>(9);
  // The queued replies are used up in order, one for each call. The second has only
  // "statusclient=", which does not satisfy the longer key "teststatusclient=", so that call
  // zeroes the status and returns 0.
  c.Answer(1, "[Success] teststatusclient=3;");
  c.Answer(1, "[Success] statusclient=4;");
  EXPECT_EQ(1, c.CMD_GetHttpFtpTestStatus(st));
  EXPECT_EQ(3, static_cast<int>(st));
  EXPECT_EQ(0, c.CMD_GetHttpFtpTestStatus(st));
  EXPECT_EQ(0, static_cast<int>(st));

  // An empty host and port 0 are values.
  CString achost = "kept";
  unsigned acport = 9;
  // The setters refuse an empty host and port 0, but the parser counts both as fields that were
  // found: the result is 1 and the old values are replaced.
  EXPECT_EQ(1, c.CMD_ParseCAAlarmCenter("[Success] achost=;acport=0;", achost, acport));
  EXPECT_EQ("", achost.str());
  EXPECT_EQ(0u, acport);

  // A failed send touches nothing, in each shape.
  CA f;
  // Queues one failed answer for each of the four getters below. The reply holds fields they would
  // read, so parsing it despite the failed send would overwrite a sentinel, for example i[0] with
  // 1.
  for (int k = 0; k < 4; ++k) f.Answer(0, "[Success] ai0en=1;acen=1;achost=x;acport=1;teststatusclient=1;");
  reset();
  achost = "kept";
  st = static_cast<FTP_CLIENT_STATUS_E>(9);
  EXPECT_EQ(0, f.CMD_GetCASound("1", i[0], i[1], i[2], i[3], i[4], i[5], u[0]));
  EXPECT_EQ(0, f.CMD_GetCASensorIn("1", 1, i[0], i[1], i[2], i[3], i[4], i[5], i[6], i[7], u[0]));
  EXPECT_EQ(0, f.CMD_GetCAAlarmCenter("1", achost, u[0]));
  EXPECT_EQ(0, f.CMD_GetHttpFtpTestStatus(st));
  EXPECT_EQ(std::vector<int>(8, 42), std::vector<int>(i, i + 8));
  EXPECT_EQ("kept", achost.str());
  EXPECT_EQ(9, static_cast<int>(st));
}

// The values within a reply differ from each other, so two swapped outputs cannot pass unnoticed.
// All blocks share one CA, and each Answer must be followed by the getter it is meant for, because
// replies are handed out in order.
TEST(CCMDCAGet, FullRepliesFillEachOutputFromItsOwnKey) {
  CA c;
  {
    int i[12];
    CString s[6];
    unsigned u = 0;
    c.Answer(1, "[Success] ai0en=1;ai1en=2;ai2en=3;ai3en=4;mden=5;vlen=6;ai0smsen=7;ai1smsen=8;ai2smsen=9;"
                "ai3smsen=10;mdsmsen=11;vlsmsen=12;ai0str=a;ai1str=b;ai2str=c;ai3str=Door open;mdstr=e;vlstr=f;"
                "interval=60;");
    // ASSERT is needed because i has no initial values: going on after a parse that stopped early
    // would read uninitialised ints.
    ASSERT_EQ(1, c.CMD_GetCASMS("1", i[0], i[1], i[2], i[3], i[4], i[5], i[6], i[7], i[8], i[9], i[10], i[11], s[0],
                                s[1], s[2], s[3], s[4], s[5], u));
    // The reply numbers its twelve int fields 1 to 12 in output order, so i[0] is 1 and i[11] is
    // 12.
    for (int k = 0; k < 12; ++k) EXPECT_EQ(k + 1, i[k]);
    EXPECT_EQ("a", s[0].str());
    // A text value runs up to its ";", so the blank inside it is kept.
    EXPECT_EQ("Door open", s[3].str());
    EXPECT_EQ("f", s[5].str());
    EXPECT_EQ(60u, u);
  }
  {
    int i[6];
    CString s[4];
    unsigned u = 0;
    c.Answer(1, "[Success] ai0en=1;ai1en=2;ai2en=3;ai3en=4;mden=5;vlen=6;smtpserver=s;smtpuser=u;smtppasswd=p;"
                "toaddr=a@b;interval=60;");
    ASSERT_EQ(1, c.CMD_GetCAEmail("1", i[0], i[1], i[2], i[3], i[4], i[5], s[0], s[1], s[2], s[3], u));
    EXPECT_EQ(6, i[5]);
    EXPECT_EQ((std::vector<std::string>{"s", "u", "p", "a@b"}),
              (std::vector<std::string>{s[0].str(), s[1].str(), s[2].str(), s[3].str()}));
    EXPECT_EQ(60u, u);
    // The short form reuses s with new letters and reversed keys, so neither values left from the
    // long call nor a parser tied to the key order could pass.
    c.Answer(1, "[Success] toaddr=t;smtppasswd=w;smtpuser=v;smtpserver=r;");
    ASSERT_EQ(1, c.CMD_GetCAEmail("1", s[0], s[1], s[2], s[3]));
    EXPECT_EQ((std::vector<std::string>{"r", "v", "w", "t"}),
              (std::vector<std::string>{s[0].str(), s[1].str(), s[2].str(), s[3].str()}));
  }
  {
    int i[7];
    CString h;
    unsigned u[2];
    c.Answer(1, "[Success] ai0en=1;ai1en=2;ai2en=3;ai3en=4;mden=5;vlen=6;achost=c.example;acport=7000;interval=30;");
    ASSERT_EQ(1, c.CMD_GetCAAlarmCenter("1", i[0], i[1], i[2], i[3], i[4], i[5], h, u[0], u[1]));
    EXPECT_EQ("c.example", h.str());
    EXPECT_EQ(7000u, u[0]);
    EXPECT_EQ(30u, u[1]);
    c.Answer(1, "[Success] ao=-2;ai0en=1;ai1en=2;ai2en=3;ai3en=4;mden=5;vlen=6;interval=30;");
    // The first output after the selector takes "ao=", here i[6], and ai0en to vlen follow in i[0]
    // to i[5]. The -2 must come back with its sign.
    ASSERT_EQ(1, c.CMD_GetCASensorOut("1", 0, i[6], i[0], i[1], i[2], i[3], i[4], i[5], u[0]));
    EXPECT_EQ(-2, i[6]);
    EXPECT_EQ(6, i[5]);
    c.Answer(1, "[Success] ao0alarm=1;ao1alarm=-1;holdtime=300;");
    // Without a selector argument this is the overload for the ao0alarm, ao1alarm and holdtime
    // fields.
    ASSERT_EQ(1, c.CMD_GetCASensorOut("1", i[0], i[1], u[0]));
    EXPECT_EQ(1, i[0]);
    EXPECT_EQ(-1, i[1]);
    EXPECT_EQ(300u, u[0]);
    c.Answer(1, "[Success] acen=1;emailen=2;ao0en=3;ao1en=4;sounden=5;interval=6;");
    // This reply has no recorden, ftpen or captureen, unlike those of ca2mdcfg and ca2host, so
    // there are only five ints before the interval.
    ASSERT_EQ(1, c.CMD_GetCAVL("1", i[0], i[1], i[2], i[3], i[4], u[0]));
    EXPECT_EQ(5, i[4]);
    EXPECT_EQ(6u, u[0]);
    c.Answer(1, "[Success] ai0en=1;ai1en=2;ai2en=3;ai3en=4;mden=5;vlen=6;recordtime=10;interval=20;");
    // The last two outputs are both unsigned, so the compiler would accept them swapped; the
    // values 10 and 20 tell them apart.
    ASSERT_EQ(1, c.CMD_GetCARecord("1", i[0], i[1], i[2], i[3], i[4], i[5], u[0], u[1]));
    EXPECT_EQ(10u, u[0]);
    EXPECT_EQ(20u, u[1]);
  }
  {
    int i[6];
    CString s[4];
    unsigned u[2];
    c.Answer(1, "[Success] ai0en=1;ai1en=2;ai2en=3;ai3en=4;mden=5;vlen=6;host=h;user=u;passwd=p;path=/d;type=7;"
                "interval=8;");
    ASSERT_EQ(1, c.CMD_GetCAFTP("1", i[0], i[1], i[2], i[3], i[4], i[5], s[0], s[1], s[2], s[3], u[0], u[1]));
    EXPECT_EQ("/d", s[3].str());
    EXPECT_EQ(7u, u[0]);
    EXPECT_EQ(8u, u[1]);
    // The keys come in the reverse of the output order, with new values, so each output has to be
    // filled by its key and not by its position.
    c.Answer(1, "[Success] type=2;path=/q;passwd=w;user=v;host=g;");
    ASSERT_EQ(1, c.CMD_GetCAFTP("1", s[0], s[1], s[2], s[3], u[0]));
    EXPECT_EQ((std::vector<std::string>{"g", "v", "w", "/q"}),
              (std::vector<std::string>{s[0].str(), s[1].str(), s[2].str(), s[3].str()}));
    EXPECT_EQ(2u, u[0]);
  }
}

// The upload client's outputs, sentinel-filled.
struct Upload {
  // The sentinel "k" is not a value in kUpload, so a text output that still holds it was not
  // written.
  CString server = "k", mode = "k", usr = "k", pw = "k", path = "k", t0 = "k", t1 = "k", type = "k", f0 = "k",
          f1 = "k", file = "k";
  unsigned port = 99;
  int valid = 42, del = 42, bw = 42;
  // Three outcomes can be told apart: 2 when the status was read, 0 when its key was missing and
  // 42 when the parse ended before it.
  FTP_CLIENT_STATUS_E status = static_cast<FTP_CLIENT_STATUS_E>(42);
};

const std::string kUpload =
    "server=srv;port=21;mode=ftp;usrname=u;passwd=p;path=/up;validday=7;delfileafterupload=1;uploadbrandwidth=-1;"
    "uploadstarttime=08:00;uploadstoptime=18:00;type=jpg;filestarttime=a;filestoptime=b;statusclient=2;filename=f.jpg;";

// Works on a copy, so the shared reply constants stay whole. It removes the first match of the key
// text, which may also be the tail of a longer key: "port=" would hit whichever key ending in it
// comes first. The key has to be present, since erase throws std::out_of_range when find returns
// npos.
std::string Without(std::string s, const std::string& key) {
  const size_t at = s.find(key);
  // The count covers the key, its value and the ";": for "a=1;b=2;" and "a=", at is 0 and the ";"
  // is at 3, so 3 + 1 - 0 = 4 characters go and "b=2;" remains.
  s.erase(at, s.find(';', at) + 1 - at);
  return s;
}

TEST(CCMDCAGet, UploadClient) {
  CA c;
  // Queues the reply and makes the call in one step, so each Upload is filled from exactly the
  // reply passed with it.
  auto get = [&](const std::string& reply, Upload& u) {
    c.Answer(1, "[Success] " + reply);
    return c.CMD_GetUploadFileFtp("1", u.server, u.port, u.mode, u.usr, u.pw, u.path, u.valid, u.del, u.bw, u.t0,
                                  u.t1, u.type, u.f0, u.f1, u.status, u.file);
  };
  Upload full;
  ASSERT_EQ(1, get(kUpload, full));
  EXPECT_EQ("srv", full.server.str());
  EXPECT_EQ(21u, full.port);
  EXPECT_EQ("u", full.usr.str());
  EXPECT_EQ(-1, full.bw);
  EXPECT_EQ("18:00", full.t1.str());
  EXPECT_EQ("b", full.f1.str());
  EXPECT_EQ(2, static_cast<int>(full.status));
  EXPECT_EQ("f.jpg", full.file.str());
  // sent grows with every call on c, so back() is the line of the call just made.
  EXPECT_EQ("httpftpcfg -act list -chn 1", c.sent.back());

  Upload noStart;
  // The bandwidth is read just before the cut and is set to -1. The stop time still stands in the
  // reply but comes after the missing key, so it keeps its sentinel, as does the status.
  EXPECT_EQ(0, get(Without(kUpload, "uploadstarttime="), noStart));
  EXPECT_EQ("/up", noStart.path.str());
  EXPECT_EQ(-1, noStart.bw);
  EXPECT_EQ("k", noStart.t0.str());
  EXPECT_EQ("k", noStart.t1.str());
  EXPECT_EQ(42, static_cast<int>(noStart.status));

  Upload noFile;
  // The file name is read last, so a result of 0 can come with every other output already filled,
  // the status included.
  EXPECT_EQ(0, get(Without(kUpload, "filename="), noFile));
  EXPECT_EQ("b", noFile.f1.str());
  EXPECT_EQ(2, static_cast<int>(noFile.status));
  EXPECT_EQ("k", noFile.file.str());

  Upload noStatus;
  // The status is zeroed when its key is missing, as the int outputs are, and the file name after
  // it is not read although the reply has it.
  EXPECT_EQ(0, get(Without(kUpload, "statusclient="), noStatus));
  EXPECT_EQ(0, static_cast<int>(noStatus.status));
  EXPECT_EQ("k", noStatus.file.str());
}

// The server list's outputs in the output order, sentinel-filled.
struct SvrList {
  int enable = 42, linkstatus = 42, proxyenable = 42, proxylinkstatus = 42, mobilesize = 42, livesize = 42;
  CString svrlist = "k", linkserver = "k", serial = "k", actsvraddr = "k", version = "k", usragent = "k",
          proxyaddr = "k", proxylinkaddr = "k", actproxyaddr = "k";
  unsigned port = 99, linkport = 99, actsvrport = 99, proxyport = 99, proxylinkport = 99, actproxyport = 99;
};

// The device's key order.
const std::string kSvr =
    "enable=1;svrlist=a,b;port=80;actsvraddr=act.example;actsvrport=81;version=v2;usragent=agent;linkserver=l.example;"
    "linkport=82;linkstatus=3;serial=SN1;proxyenable=4;proxyport=83;proxyaddr=px.example;proxylinkaddr=pl.example;"
    "proxylinkport=84;proxylinkstatus=5;mobilesize=6;livesize=7;actproxyaddr=apx.example;actproxyport=85;";

// Calls the parser directly and keeps its long argument list in one place. That list does not
// follow the key order of kSvr: linkserver is the fourth output but the eighth key, so new fields
// need care in both orders.
int ParseSvr(CA& c, const std::string& reply, SvrList& o) {
  return c.CMD_ParseSVSvrList(Text(reply), o.enable, o.svrlist, o.port, o.linkserver, o.linkport, o.linkstatus,
                              o.serial, o.actsvraddr, o.actsvrport, o.version, o.usragent, o.proxyenable, o.proxyport,
                              o.proxyaddr, o.proxylinkaddr, o.proxylinkport, o.proxylinkstatus, o.mobilesize,
                              o.livesize, o.actproxyaddr, o.actproxyport);
}

TEST(CCMDCAGet, ServerList) {
  CA c;
  SvrList full;
  // This relies on the key order in kSvr. "port=" is also the tail of "actsvrport=", and
  // "linkport=" the tail of "proxylinkport=", but the plain keys stand earlier in the text and are
  // found first.
  ASSERT_EQ(1, ParseSvr(c, kSvr, full));
  EXPECT_EQ(1, full.enable);
  EXPECT_EQ("a,b", full.svrlist.str());
  EXPECT_EQ(80u, full.port);
  EXPECT_EQ("l.example", full.linkserver.str());
  EXPECT_EQ(82u, full.linkport);
  EXPECT_EQ(3, full.linkstatus);
  EXPECT_EQ("SN1", full.serial.str());
  EXPECT_EQ("act.example", full.actsvraddr.str());
  EXPECT_EQ(81u, full.actsvrport);
  EXPECT_EQ("v2", full.version.str());
  EXPECT_EQ("agent", full.usragent.str());
  EXPECT_EQ(4, full.proxyenable);
  EXPECT_EQ(83u, full.proxyport);
  EXPECT_EQ("px.example", full.proxyaddr.str());
  EXPECT_EQ("pl.example", full.proxylinkaddr.str());
  EXPECT_EQ(84u, full.proxylinkport);
  EXPECT_EQ(5, full.proxylinkstatus);
  EXPECT_EQ(6, full.mobilesize);
  EXPECT_EQ(7, full.livesize);
  EXPECT_EQ("apx.example", full.actproxyaddr.str());
  EXPECT_EQ(85u, full.actproxyport);

  // Without "serial=": the ten keys read before it are set, the proxy
  // fields untouched.
  SvrList noSerial;
  EXPECT_EQ(0, ParseSvr(c, Without(kSvr, "serial="), noSerial));
  EXPECT_EQ(3, noSerial.linkstatus);
  EXPECT_EQ("agent", noSerial.usragent.str());
  // The missing field is a text, so its output keeps the sentinel and only the result 0 reports
  // the failure.
  EXPECT_EQ("k", noSerial.serial.str());
  EXPECT_EQ(42, noSerial.proxyenable);
  EXPECT_EQ(99u, noSerial.proxyport);
  EXPECT_EQ("k", noSerial.actproxyaddr.str());

  // Without "linkserver=": the seven before it (in reading order) are set.
  SvrList noLink;
  EXPECT_EQ(0, ParseSvr(c, Without(kSvr, "linkserver="), noLink));
  // These outputs come after linkserver in the argument list but are read before it, so they are
  // set even though the parse ends there.
  EXPECT_EQ("act.example", noLink.actsvraddr.str());
  EXPECT_EQ(81u, noLink.actsvrport);
  EXPECT_EQ("agent", noLink.usragent.str());
  EXPECT_EQ("k", noLink.linkserver.str());
  EXPECT_EQ(99u, noLink.linkport);
  // The reply still has linkstatus=3, but reading ended at linkserver. The int keeps 42, because
  // only the field at which the parse stops is zeroed.
  EXPECT_EQ(42, noLink.linkstatus);

  // Key tails: an earlier "proxyenable=" answers "enable=", an earlier
  // "actsvrport=" answers "port=".
  SvrList tails;
  // Port is 9 and not the 80 further on in the reply, because "port=" first occurs inside
  // "actsvrport=9". The result is still 1, as every key is found somewhere.
  EXPECT_EQ(1, ParseSvr(c, "proxyenable=1;actsvrport=9;" + kSvr, tails));
  EXPECT_EQ(1, tails.enable);
  EXPECT_EQ(9u, tails.port);
  SvrList tails2;
  // The reply starts with "proxyenable=0;" and has its real "enable=1;" at the very end. The
  // search for "enable=" hits five characters into the first key, so enable becomes 0 and the 1 is
  // not looked at.
  EXPECT_EQ(1, ParseSvr(c, "proxyenable=0;" + Without(Without(kSvr, "enable="), "proxyenable=") + "enable=1;", tails2));
  EXPECT_EQ(0, tails2.enable);
}

// The capture is created before the first call so that no trace is missed. The first half uses
// replies that fail to parse and so cause a warning, the second half failed sends, whose reply is
// traced as well.
TEST(CCMDCASecrets, PasswordsNeverReachATrace) {
  TraceCapture traces;
  CA c;
  int i[6];
  CString s[4];
  unsigned u[2];
  // The reply ends before path, so the password has already been read when the parse fails and the
  // warning is traced.
  c.Answer(1, "[Success] ai0en=1;ai1en=2;ai2en=3;ai3en=4;mden=5;vlen=6;host=h;user=u;passwd=s3cret;");
  EXPECT_EQ(0, c.CMD_GetCAFTP("1", i[0], i[1], i[2], i[3], i[4], i[5], s[0], s[1], s[2], s[3], u[0], u[1]));
  EXPECT_EQ("s3cret", s[2].str());  // handed back to the host in clear
  // Here toaddr is missing, which covers the other password key, "smtppasswd=".
  c.Answer(1, "[Success] smtpserver=s;smtpuser=u;smtppasswd=s3cret;");
  EXPECT_EQ(0, c.CMD_GetCAEmail("1", s[0], s[1], s[2], s[3]));
  Upload up;
  // Removing the file name makes the parse fail, and the appended field gives the reply a second
  // "passwd=". The parser finds the first one, so this checks that a later password is kept out of
  // the trace too.
  c.Answer(1, "[Success] " + Without(kUpload, "filename=") + "passwd=s3cret;");
  c.CMD_GetUploadFileFtp("1", up.server, up.port, up.mode, up.usr, up.pw, up.path, up.valid, up.del, up.bw, up.t0,
                         up.t1, up.type, up.f0, up.f1, up.status, up.file);
  ASSERT_GE(traces.Count(), 3u);  // the three warnings of the missing fields
  // Searches the text of all captured lines together, not just the warnings.
  EXPECT_EQ(std::string::npos, traces.All().find("s3cret")) << traces.All();
  // Drops the earlier traces, so that the count below covers only the failed CMD_SetCAHost.
  traces.Clear();
  c.Answer(0, "[Fail] ca2host passwd=s3cret;");
  EXPECT_EQ(0, c.CMD_SetCAHost("1", 1, 1, 1, 1, 1, 1, 1, 1, 1, 10));
  int host = 0;
  // The reply must be traced exactly once, at verbose level and with its leading text still
  // readable. Leaving the whole reply out would also hide the password, but it would fail this
  // count.
  for (const auto& l : traces.Lines())
    if (l.level == TRACE_LEVEL_VERBOSE && l.text.find("[Fail] ca2host") != std::string::npos) ++host;
  EXPECT_EQ(1, host) << traces.All();
  EXPECT_EQ(std::string::npos, traces.All().find("s3cret")) << traces.All();
  c.Answer(0, "");
  traces.Clear();
  EXPECT_EQ(0, c.CMD_SetCAHost("1", 1, 1, 1, 1, 1, 1, 1, 1, 1, 10));
  // ASSERT guards the access to Lines()[0] below, which needs an element.
  ASSERT_EQ(1u, traces.Count());  // the empty reply is traced too
  EXPECT_EQ("", traces.Lines()[0].text);
  // A refused interval: nothing sent, nothing traced.
  traces.Clear();
  // sent still holds the lines of the earlier calls, so the refused call is checked by an
  // unchanged size and not by an empty list.
  const size_t before = c.sent.size();
  // The interval 4 is one below the lowest accepted value. The refusal comes before the send, so
  // there is no reply to trace either.
  EXPECT_EQ(0, c.CMD_SetCAHost("1", 1, 1, 1, 1, 1, 1, 1, 1, 1, 4));
  EXPECT_EQ(before, c.sent.size());
  EXPECT_EQ(0u, traces.Count());
}

}  // namespace
