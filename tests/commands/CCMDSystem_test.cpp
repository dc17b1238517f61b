// The whole-device commands through the send seam: exact lines and port
// limits, the encoder-list texts, the capability split and list stop rules,
// the dedicated DDNS form, and the traces.
#include "CCMDSystem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_fixtures.h"

namespace {

// Makes the parser callable, so a test can feed it reply text without sending a command.
class Sys : public Seam<CCMDSystem> {
 public:
  using CCMDSystem::CMD_ParseDevVEInfo;
};

using Full = std::vector<VEncode_Chn_Full_S>;
using Short = std::vector<VEncode_Chn_S>;

// Resets the process-wide dedicated DDNS hosts around a test.
struct DdnsHosts {
  // The hosts are static state shared by all CCMDSystem objects, so a value left behind would
  // change what later tests send.
  DdnsHosts(const char* a, const char* b) { CCMDSystem::CMD_SetDedicatedDDNSHosts(a, b); }
  // Runs on each way out of the scope, including the early return of a failed ASSERT.
  ~DdnsHosts() { CCMDSystem::CMD_SetDedicatedDDNSHosts("", ""); }
};

// Each row holds a name, a call and the exact line expected, with nullptr where the call must send
// nothing. Ports are accepted from 1 to 65535, and one bad port stops the whole multi-port
// command. Values above the signed range are printed as signed 32-bit numbers, so 0x80000000
// becomes -2147483648 and 4294967295 becomes -1.
TEST(CCMDSystemSet, Lines) {
  // Every encoder value is followed by a comma and every channel by a semicolon, so {2, 2, 0, 0}
  // gives "2,2,0,0,;". An empty channel vector still sends the line with nothing after -chns,
  // while an empty text sends nothing. Rows that call c_str() on a temporary string work because
  // the temporary lives until the whole ExpectLines statement ends.
  ExpectLines<Sys>({
      {"ve full", [](Sys& s) { return s.CMD_SetDevVEInfo(Full{{4, 2, 0, 0, 25, 2048, 50, 0, 25}, {4, 1, 0, 1, 15, 512, 30, 1, 0}}); },
       "devvecfg -act set -chns 4,2,0,0,25,2048,50,0,25,;4,1,0,1,15,512,30,1,0,;"},
      {"ve full empty", [](Sys& s) { return s.CMD_SetDevVEInfo(Full{}); }, "devvecfg -act set -chns "},
      {"ve short", [](Sys& s) { return s.CMD_SetDevVEInfo(Short{{2, 2, 0, 0}, {2, 0, 0, 1}}); },
       "devvecfg -act set -chns 2,2,0,0,;2,0,0,1,;"},
      {"ve short big", [](Sys& s) { return s.CMD_SetDevVEInfo(Short{{0x80000000u, 0, 0, 0xFFFFFFFFu}}); },
       "devvecfg -act set -chns -2147483648,0,0,-1,;"},
      {"ve text", [](Sys& s) { return s.CMD_SetDevVEInfo(CString("2,2,0,0,;")); }, "devvecfg -act set -chns 2,2,0,0,;"},
      {"ve text empty", [](Sys& s) { return s.CMD_SetDevVEInfo(CString("")); }, nullptr},
      {"enable channel", [](Sys& s) { return s.CMD_EnableChannel(static_cast<VENC_SIZE_E>(0)); },
       "devvecfg -act set -chns 2,2,0,0,;2,0,0,0,;"},
      {"chn encoder", [](Sys& s) {
         // Enum arguments go into the line as plain numbers, so this row also fixes MJPEG as 5, no
         // encoder type as -1 and NTSC as 1. Renumbering the enums would change what the device is
         // sent.
         return s.CMD_SetChnEncoder("1", VENCODE_FORMAT_MJPEG, VENCODE_TYPE_NONE, VI_STANDARD_NTSC, 3);
       },
       "modecfg -act set -chn 1 -format 5 -enctype -1 -standard 1 -vi 3"},
      {"abc 0", [](Sys& s) { return s.CMD_SetABCPort(0); }, nullptr},
      {"abc 1", [](Sys& s) { return s.CMD_SetABCPort(1); }, "portcfg -act set -audio 1"},
      {"abc 65535", [](Sys& s) { return s.CMD_SetABCPort(65535); }, "portcfg -act set -audio 65535"},
      {"abc 65536", [](Sys& s) { return s.CMD_SetABCPort(65536); }, nullptr},
      {"rtsp", [](Sys& s) { return s.CMD_SetRTSPPort(554); }, "portcfg -act set -rtsp 554"},
      {"web 65535", [](Sys& s) { return s.CMD_SetWebPort(65535); }, "portcfg -act set -web 65535"},
      {"web 0", [](Sys& s) { return s.CMD_SetWebPort(0); }, nullptr},
      {"web 65536", [](Sys& s) { return s.CMD_SetWebPort(65536); }, nullptr},
      {"update", [](Sys& s) { return s.CMD_SetUpdatePort(8000); }, "portcfg -act set -update 8000"},
      {"ftp 0", [](Sys& s) { return s.CMD_SetFtpPort(0); }, nullptr},
      {"ports 4", [](Sys& s) { return s.CMD_SetCommunicationPort(554, 80, 8001, 8000); },
       "portcfg -act set -rtsp 554 -web 80 -audio 8001 -update 8000"},
      {"ports 4 bad", [](Sys& s) { return s.CMD_SetCommunicationPort(554, 80, 65536, 8000); }, nullptr},
      {"ports 5", [](Sys& s) { return s.CMD_SetCommunicationPort(1, 2, 3, 4, 65535); },
       "portcfg -act set -rtsp 1 -web 2 -audio 3 -update 4 -ftp 65535"},
      {"ports 5 ftp 0", [](Sys& s) { return s.CMD_SetCommunicationPort(1, 2, 3, 4, 0); }, nullptr},
      {"upnp", [](Sys& s) { return s.CMD_SetUPNPState(1); }, "upnpcfg -act set -enable 1"},
      {"upnp ports", [](Sys& s) { return s.CMD_SetUpnpPortEnable(1, 0, 1, 0, -1); },
       "upnpcfg -act set -rtspen 1 -httpen 0 -voiceen 1 -updateen 0 -ftpen -1"},
      {"pppoe 63", [](Sys& s) { return s.CMD_SetPPPOEInfo(static_cast<Nic_Type>(1), 1, std::string(63, 'u').c_str(), "pw"); },
       ("pppoecfg -act set -nicsel 1 -pppoeen 1 -pppoeuser " + std::string(63, 'u') + " -pppoepasswd pw").c_str()},
      {"pppoe 64", [](Sys& s) { return s.CMD_SetPPPOEInfo(Nic_Type{}, 1, std::string(64, 'u').c_str(), "pw"); }, nullptr},
      {"pppoe empty pw", [](Sys& s) { return s.CMD_SetPPPOEInfo(Nic_Type{}, 1, "u", ""); }, nullptr},
      {"ddns", [](Sys& s) { return s.CMD_SetDDNSInfo(1, "p", "u", "pw", "h.example"); },
       "ddnscfg -act set -ddnsen 1 -ddnsprovider p -ddnsuser u -ddnspasswd pw -ddnsurl h.example"},
      {"ddns kind 0", [](Sys& s) { return s.CMD_SetDDNSInfo(0, 0, "p", "u", "pw", "h"); },
       "ddnscfg -act set -ddnsen 0 -ddnsprovider p -ddnsuser u -ddnspasswd pw -ddnsurl h"},
      {"ddns empty url", [](Sys& s) { return s.CMD_SetDDNSInfo(1, "p", "u", "pw", ""); }, nullptr},
      {"ddns provider 261", [](Sys& s) { return s.CMD_SetDDNSInfo(1, std::string(261, 'p').c_str(), "u", "pw", "h"); },
       nullptr},
      {"register", [](Sys& s) { return s.CMD_SetMorvelRegister(1, "", 4294967295u); },
       "regcfg -act set -regen 1 -regaddr  -regport -1"},
      {"affifun", [](Sys& s) { return s.CMD_SetDevAffiFun("a,b"); }, "version -act set -config a,b"},
      {"mobile", [](Sys& s) { return s.CMD_SetZafMobileList("1", 1, "a;b", 80, "", 81); },
       "zafmblist -act set -chn 1 -enable 1 -svrlist a;b -port 80 -actsvraddr  -actsvrport 81"},
      {"reboot", [](Sys& s) { return s.CMD_Reboot(); }, "sysctrl -act set -cmd 0"},
      {"reset", [](Sys& s) { return s.CMD_Reset(); }, "sysctrl -act set -cmd 1"},
      {"defaults", [](Sys& s) { return s.CMD_LoadDefault(); }, "sysctrl -act set -cmd 2"},
      {"auto reboot", [](Sys& s) { return s.CMD_SetAutoRebootCfg(1, 3, 4294967295u); },
       "sysctrl -act set -arben 1 -arbtm 3 -arbweek -1"},
      {"format", [](Sys& s) { return s.CMD_FormatDisk("sda1", 1); }, "format -name sda1 -enable 1"},
      {"format empty", [](Sys& s) { return s.CMD_FormatDisk("", 1); }, nullptr},
      {"format option", [](Sys& s) { return s.CMD_FormatDisk("sda1 -enable 0", 1); }, nullptr},
  });
}

// The dedicated form is chosen by a nonzero first argument in the six-argument overload. It needs
// both hosts to be set beforehand, so the order of the steps here matters.
TEST(CCMDSystemSet, DedicatedDdns) {
  {
    // No hosts set: the dedicated form sends nothing.
    Sys s;
    // This has to run before the hosts are set further down, and it relies on no earlier test
    // having left hosts behind.
    EXPECT_EQ(0, s.CMD_SetDDNSInfo(1, 1, "p", "u", "pw", "h"));
    EXPECT_TRUE(s.sent.empty());
  }
  // The setter applies the same kind of text check as the commands, because both hosts later
  // become part of a command line. A blank with more text or a line break in either one gives 0.
  EXPECT_EQ(0, CCMDSystem::CMD_SetDedicatedDDNSHosts("hb x", "dm"));
  EXPECT_EQ(0, CCMDSystem::CMD_SetDedicatedDDNSHosts("hb", "dm\n"));
  // The guard lives to the end of the test, so the hosts are still set while the rows below run.
  DdnsHosts hosts("hb", "dm");
  // The heartbeat and main domain come from the static hosts, not from the arguments. Provider and
  // URL never appear in the line, yet an empty one still stops the command, and so does an enable
  // argument of 0.
  ExpectLines<Sys>({
      {"dedicated", [](Sys& s) { return s.CMD_SetDDNSInfo(1, 1, "p", "u", "pw", "h"); },
       "ddnsorvek -act set -heartbeat hb -user u -password pw -maindomain dm -mode 2"},
      {"dedicated empty url", [](Sys& s) { return s.CMD_SetDDNSInfo(1, 1, "p", "u", "pw", ""); }, nullptr},
      {"dedicated empty provider", [](Sys& s) { return s.CMD_SetDDNSInfo(2, 1, "", "u", "pw", "h"); }, nullptr},
      {"dedicated enable 0", [](Sys& s) { return s.CMD_SetDDNSInfo(1, 0, "p", "u", "pw", "h"); }, nullptr},
  });
}

// One reply with several deliberate gaps: enctype2 is absent between enctype1 and enctype3, and
// chn1 has no gop field. The capability text mixes cases and has stray blanks around an item.
const char kVE[] =
    "[Success] validvinum=4;validvenum=8;capabiliby=h264, mjpeg ,Audio;enctype0=2;enctype1=3;enctype3=4;format0=2;"
    "standard0=0;standard1=1;"
    "chn0=format:4,enctype:2,standard:0,vi:0,fps:25,bps:2048,gop:50,brmode:-1,preferfps:25,;"
    "chn1=format:4,enctype:1,standard:0,vi:1,fps:15,bps:512,brmode:1,preferfps:0,;"
    "chn2=format:4,enctype:1,standard:0,vi:2,fps:15,bps:512,gop:30,brmode:1,preferfps:0,;";

// Both overloads read the same reply but need different channel fields, so they return channel
// lists of different lengths. All vectors start with old content to show that the results replace
// it and are not appended.
TEST(CCMDSystemGet, DevVEInfoBothForms) {
  Sys s;
  unsigned int venum = 99, vinum = 99;
  std::vector<VEncode_Type_E> types{VENCODE_TYPE_CIF};
  std::vector<VEncode_Format_E> formats{VENCODE_FORMAT_H264};
  std::vector<VI_Standard_E> standards{VI_STANDARD_PAL};
  std::vector<CString> caps{"x"};
  Full full(3);
  s.Answer(1, kVE);
  ASSERT_EQ(1, s.CMD_GetDevVEInfo(venum, vinum, types, formats, standards, full, caps));
  EXPECT_EQ(8u, venum);
  EXPECT_EQ(4u, vinum);
  // Numbered entries are read from 0 until the first missing index. Entries 0 and 1 hold 2 and 3,
  // which are D1 and 720P, and enctype3=4 is never reached because enctype2 is missing.
  EXPECT_EQ((std::vector<VEncode_Type_E>{VENCODE_TYPE_D1, VENCODE_TYPE_720P}), types);
  EXPECT_EQ(1u, formats.size());
  EXPECT_EQ(2u, standards.size());
  // Items are trimmed and turned to upper case, so " mjpeg " comes back as "MJPEG".
  EXPECT_EQ((std::vector<CString>{"H264", "MJPEG", "AUDIO"}), caps);
  // chn1 lacks "gop:" and ends the list, although chn2 is complete.
  ASSERT_EQ(1u, full.size());
  EXPECT_EQ(2048u, full[0].nBps);
  // Here -1 is an ordinary value taken from the reply, not a sign of a missing field.
  EXPECT_EQ(-1, full[0].nBrMode);
  EXPECT_EQ(25, full[0].nPreferFps);
  // The short form needs only the first four labels.
  Short chans(5);
  // The same reply again for the other overload. chn1 has format, enctype, standard and vi, so the
  // missing gop no longer ends the list and all three channels are returned.
  s.Answer(1, kVE);
  ASSERT_EQ(1, s.CMD_GetDevVEInfo(venum, vinum, types, formats, standards, chans, caps));
  ASSERT_EQ(3u, chans.size());
  EXPECT_EQ(2u, chans[2].nVI);

  // validvinum is read before validvenum, and each value is stored as soon as it is found. With
  // only validvinum=4 the call fails but vinum is already 4, while with only validvenum=8 it fails
  // at once and both stay 99.
  struct Case {
    const char* reply;
    int result;
    unsigned int venum, vinum;
    size_t caps;
  } cases[] = {
      {"[Success] validvinum=4;validvenum=8;", 1, 8, 4, 0},
      {"[Success] validvinum=4;", 0, 99, 4, 0},
      {"[Success] validvenum=8;", 0, 99, 99, 0},
  };
  for (const Case& c : cases) {
    Sys t;
    t.Answer(1, c.reply);
    unsigned int ve = 99, vi = 99;
    Short ch(2);
    std::vector<CString> cp{"x"};
    std::vector<VEncode_Type_E> ty(2);
    EXPECT_EQ(c.result, t.CMD_GetDevVEInfo(ve, vi, ty, formats, standards, ch, cp)) << c.reply;
    EXPECT_EQ(c.venum, ve) << c.reply;
    EXPECT_EQ(c.vinum, vi) << c.reply;
    // The lists are emptied even when a required count is missing, so a parse failure does not
    // preserve the caller's old entries.
    EXPECT_TRUE(ch.empty() && ty.empty() && cp.empty()) << c.reply;
  }
  Sys f;
  f.Answer(0, kVE);
  Short ch(2);
  EXPECT_EQ(0, f.CMD_GetDevVEInfo(venum, vinum, types, formats, standards, ch, caps));
  // A failed send is different from a failed parse: the reply is not read at all, even though it
  // is complete here, and the two old entries stay.
  EXPECT_EQ(2u, ch.size());
}

// A comma ends an item only after the item's first position. In "H264,,CIF" the first comma closes
// H264, and the next item starts with the second comma, giving ",CIF". A blank item such as the
// middle of "a, ,b" is kept as empty text, but a trailing comma adds no item.
TEST(CCMDSystemGet, CapabilitySplit) {
  struct Case {
    const char* text;
    std::vector<CString> items;
  } cases[] = {
      {"h264, mjpeg ,Audio", {"H264", "MJPEG", "AUDIO"}},
      {"H264,,CIF", {"H264", ",CIF"}},
      {"a, ,b", {"A", "", "B"}},
      {"a,b,", {"A", "B"}},
      {",x", {",X"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    Sys s;
    unsigned int ve = 0, vi = 0;
    std::vector<VEncode_Type_E> ty;
    std::vector<VEncode_Format_E> fo;
    std::vector<VI_Standard_E> st;
    Short ch;
    std::vector<CString> caps;
    const std::string reply = std::string("validvinum=1;validvenum=1;capabiliby=") + c.text + ";";
    // The parser gets the text directly and needs no "[Success]" tag. Both counts are in the text
    // because parsing fails without them.
    ASSERT_EQ(1, s.CMD_ParseDevVEInfo(reply.c_str(), ve, vi, ty, fo, st, ch, caps));
    EXPECT_EQ(c.items, caps) << c.text;
  }
}

// A device name must match as a whole, so DM3655 is not taken for DM365. An unknown or empty name
// still gives result 1, with type 0.
TEST(CCMDSystemGet, ModeAndEncoder) {
  struct Case {
    const char* device;
    int type;
  } cases[] = {{"dm365", 3}, {"DM355", 1}, {"amb_a2", 2}, {"x", 0}, {"", 0}, {"DM3655", 0}};
  for (const Case& c : cases) {
    Sys s;
    s.Answer(1, std::string("[Success] device=") + c.device +
                    ";video_width=704;video_height=576;video_fps=25;audio_channels=1;audio_rate=8000;audio_bits=16;");
    // 99 is not among the expected types, so a type left unset would fail the comparison.
    NVSDEV_Type type = static_cast<NVSDEV_Type>(99);
    unsigned int v[6] = {};
    EXPECT_EQ(1, s.CMD_GetChnModeInfo("1", type, v[0], v[1], v[2], v[3], v[4], v[5])) << c.device;
    EXPECT_EQ(c.type, type) << c.device;
    EXPECT_EQ(704u, v[0]);
    EXPECT_EQ(16u, v[5]);
    EXPECT_EQ((std::vector<std::string>{"modecfg -act list -chn 1"}), s.sent);
  }
  Sys s;
  VEncode_Format_E f{};
  VEncode_Type_E t{};
  VI_Standard_E st{};
  unsigned int vi = 99;
  s.Answer(1, "[Success] format=4;enctype=2;standard=1;vi=0;");
  EXPECT_EQ(1, s.CMD_GetChnEncoder("1", f, t, st, vi));
  EXPECT_EQ(VENCODE_FORMAT_MPEG4, f);
  EXPECT_EQ(VENCODE_TYPE_D1, t);
  EXPECT_EQ(VI_STANDARD_NTSC, st);
  EXPECT_EQ(0u, vi);
  unsigned int w = 99, h = 99;
  // The width is stored before the height is looked up. With the height missing the call returns
  // 0, yet w already holds 352 and only h is untouched.
  s.Answer(1, "[Success] video_width=352;");
  EXPECT_EQ(0, s.CMD_GetChnVideoSize("1", w, h));
  EXPECT_EQ(352u, w);
  EXPECT_EQ(99u, h);
}

// These Gets fill their outputs one by one as labels are found, so a result of 0 can leave some of
// them changed. The 99, 9 and "*" start values show which ones were reached.
TEST(CCMDSystemGet, Services) {
  Sys s;
  unsigned int p[5] = {99, 99, 99, 99, 99};
  s.Answer(1, "[Success] rtsp=554;web=80;audio=8001;update=8000;");
  // The five-port form needs ftp and fails here, although the four ports before it are already
  // stored. The four-port form accepts the same reply below.
  EXPECT_EQ(0, s.CMD_GetCommunicationPort(p[0], p[1], p[2], p[3], p[4]));
  EXPECT_EQ(8000u, p[3]);
  EXPECT_EQ(99u, p[4]);
  s.Answer(1, "[Success] rtsp=554;web=80;audio=8001;update=8000;");
  EXPECT_EQ(1, s.CMD_GetCommunicationPort(p[0], p[1], p[2], p[3]));
  s.Answer(1, "[Success] ftp=21;");
  EXPECT_EQ(1, s.CMD_GetFtpPort(p[4]));
  EXPECT_EQ(21u, p[4]);

  int f[5] = {9, 9, 9, 9, 9};
  // voiceen is missing. The flags before it are stored, the missing flag itself becomes 0, and the
  // later ones keep 9 although the reply holds them. A missing port, in contrast, leaves its
  // output alone.
  s.Answer(1, "[Success] rtspen=1;httpen=1;updateen=1;ftpen=1;");
  EXPECT_EQ(0, s.CMD_GetUpnpPortEnable(f[0], f[1], f[2], f[3], f[4]));
  EXPECT_EQ(1, f[1]);
  EXPECT_EQ(0, f[2]);
  EXPECT_EQ(9, f[3]);
  int en = 9;
  s.Answer(1, "[Success] rtspen=1;");
  EXPECT_EQ(0, s.CMD_GetUPNPState(en));
  // The same rule for a single flag: a missing label gives result 0 and also sets the output to 0,
  // so 0 alone does not prove that the device reported it as off.
  EXPECT_EQ(0, en);

  Nic_Type nic{};
  CString user = "*", pw = "*";
  s.Answer(1, "[Success] nicsel=4294967295;pppoeen=1;pppoeuser=u;");
  EXPECT_EQ(0, s.CMD_GetPPPOEInfo(nic, en, user, pw));
  // The reply's unsigned 4294967295 is read as a 32-bit value and becomes -1 in the enum.
  EXPECT_EQ(-1, nic);
  EXPECT_EQ("u", user);
  EXPECT_EQ("*", pw);

  std::vector<CString> providers{"keep"};
  CString prov = "*", url = "*";
  s.Answer(1, "[Success] ddnsen=1;ddnsuser=u;ddnspasswd=p;ddnsurl=h;ddnssupport0=a;");
  EXPECT_EQ(0, s.CMD_GetDDNSInfo(en, providers, prov, user, pw, url));
  // ddnsprovider is missing, so the call fails before the supported-provider list is touched,
  // though the URL has been stored by then.
  EXPECT_EQ((std::vector<CString>{"keep"}), providers);
  EXPECT_EQ("h", url);
  s.Answer(1, "[Success] ddnsen=1;ddnsuser=u;ddnspasswd=p;ddnsurl=h;ddnsprovider=b;ddnssupport0=a;ddnssupport1=b;");
  EXPECT_EQ(1, s.CMD_GetDDNSInfo(en, providers, prov, user, pw, url));
  // On success the list is replaced, so "keep" is gone and the entries follow their index order.
  EXPECT_EQ((std::vector<CString>{"a", "b"}), providers);
  EXPECT_EQ("b", prov);

  CString list = "*", link = "*", act = "*";
  unsigned int port = 0, lport = 0, aport = 0;
  int lstat = 9;
  s.Answer(1, "[Success] enable=1;svrlist=s;actsvrport=81;port=80;actsvraddr=a;linkserver=l;linkport=82;"
              "linkstatus=1;");
  EXPECT_EQ(1, s.CMD_GetZafMobileList("1", en, list, port, link, lport, lstat, act, aport));
  EXPECT_EQ(81u, port);  // "port=" is found inside "actsvrport=" first
  EXPECT_EQ(81u, aport);
  EXPECT_EQ(82u, lport);

  CString status = "*";
  s.Answer(1, "[Success] status=normal;");
  EXPECT_EQ(1, s.CMD_GetSystemStatus(status));
  EXPECT_EQ("normal", status);
  unsigned int tm = 99, week = 99;
  s.Answer(1, "[Success] arben=1;arbtm=3;");
  EXPECT_EQ(0, s.CMD_GetAutoRebootCfg(en, tm, week));
  EXPECT_EQ(1, en);
  EXPECT_EQ(3u, tm);
  // arbweek is the last label and is missing, so the first two outputs are already new while this
  // one keeps its start value.
  EXPECT_EQ(99u, week);
  CString addr = "*";
  s.Answer(1, "[Success] regen=1;regaddr=r;regport=7;");
  EXPECT_EQ(1, s.CMD_GetMorvelRegister(en, addr, port));
  EXPECT_EQ("r", addr);
  EXPECT_EQ(7u, port);
}

// Traces may show replies, but password values must be masked in them. The test gathers the traces
// of several commands and searches the whole text at the end.
TEST(CCMDSystemTrace, RepliesAreTracedMasked) {
  TraceCapture traces;
  Sys s;
  unsigned int ve = 0, vi = 0;
  std::vector<VEncode_Type_E> ty;
  std::vector<VEncode_Format_E> fo;
  std::vector<VI_Standard_E> st;
  std::vector<CString> caps;
  Short ch;
  Full full;
  // The %n checks that the reply is traced as data. Used as a format string, it would make a
  // printf-style function write through an argument that was never passed.
  s.Answer(1, "[Success] validvinum=1;validvenum=1;wifiweppass=s3cret;note=%n;");
  EXPECT_EQ(1, s.CMD_GetDevVEInfo(ve, vi, ty, fo, st, ch, caps));
  s.Answer(1, "[Success] validvinum=1;validvenum=1;");
  EXPECT_EQ(1, s.CMD_GetDevVEInfo(ve, vi, ty, fo, st, full, caps));  // no trace of its own
  s.Answer(0, "RTSP/1.0 500 x\r\n\r\n");
  EXPECT_EQ(0, s.CMD_SetDevAffiFun("x"));
  // nicsel is missing, so the Get fails, and its trace must not show the password either.
  s.Answer(1, "[Success] pppoepasswd=hunter2;");
  Nic_Type nic{};
  int en = 0;
  CString u, p;
  EXPECT_EQ(0, s.CMD_GetPPPOEInfo(nic, en, u, p));
  const std::string all = traces.All();
  size_t replies = 0;
  for (const auto& l : traces.Lines())
    if (l.text.rfind("strCMDReply=", 0) == 0) {
      ++replies;
      EXPECT_EQ(0x1000, l.level);
      EXPECT_NE(std::string::npos, l.text.find("note=%n;"));
    }
  // Just one, because of the two encoder Gets only the short form traces its reply.
  EXPECT_EQ(1u, replies);
  EXPECT_NE(std::string::npos, all.find("CMD_SetDevAffiFun.strCMDReply=RTSP/1.0 500")) << all;
  // The masking is checked over every captured line, not only the reply traces.
  EXPECT_EQ(std::string::npos, all.find("s3cret")) << all;
  EXPECT_EQ(std::string::npos, all.find("hunter2")) << all;
}

}  // namespace
