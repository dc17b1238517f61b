// The partner-platform classes through the send seam: exact lines and
// limits, the argument swap of the camera platform, and the readers' stop
// rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CCMDKelMaz.h"
#include "CCMDKuj.h"
#include "CCMDPoLemSaRind.h"
#include "CCMDQSol.h"
#include "CCMDTizm.h"
#include "CCMDTorVix.h"
#include "CCMDVesk.h"
#include "CCMDXolt.h"
#include "command_fixtures.h"

namespace {

using Vesk = Seam<CCMDVesk>;
using KelMaz = Seam<CCMDKelMaz>;
using TorVix = Seam<CCMDTorVix>;
using Plsr = Seam<CCMDPoLemSaRind>;
using Tizm = Seam<CCMDTizm>;
using Xolt = Seam<CCMDXolt>;
using QSol = Seam<CCMDQSol>;
using Kuj = Seam<CCMDKuj>;

// Builds the long texts for the limit rows. As a namespace-scope function it can be called from
// lambdas without a capture, and the temporary string lives until the setter called with its
// c_str() has returned.
std::string S(size_t n, char c = 'a') { return std::string(n, c); }

// Both sensor numbers may go up to 31. The alarm address may be empty, which leaves two blanks in
// the line, and the ports are printed as signed numbers, so 4294967295 appears as -1.
TEST(PlatformClassesSet, Vesk) {
  ExpectLines<Vesk>({
      {"31", [](Vesk& v) { return v.CMD_SetVeskCfg("d.example", 80, "", 4294967295u, 31, 31); },
       "veskcfg -act set -eddnsaddr d.example -eddnsport 80 -ealarmaddr  -ealarmport -1 -snsrcmd 31 -snsraddr 31"},
      {"snsrcmd 32", [](Vesk& v) { return v.CMD_SetVeskCfg("d", 80, "a", 1, 32, 0); }, nullptr},
      {"snsraddr 32", [](Vesk& v) { return v.CMD_SetVeskCfg("d", 80, "a", 1, 0, 32); }, nullptr},
      {"address option", [](Vesk& v) { return v.CMD_SetVeskCfg("d -x", 80, "a", 1, 0, 0); }, nullptr},
  });
}

// The server address may have 63 characters, and an empty sequence or password is refused. The
// numbers are limited as well: 0 is refused for the server port and for devrereg, and 65536 for
// the last count, where 65535 still passes.
TEST(PlatformClassesSet, KelMaz) {
  // The numbers differ from one another, so two swapped arguments would show in the line. The rows
  // keep pointers into this string and line63, so both are built before the table and outlive the
  // call.
  const std::string line =
      "kelmazcfg -act set -regsequence seq -regpassword pw -appserverip 10.0.0.1 -appserverport 1 -devrereg 2 "
      "-adslrereg 3 -rtvideoport 4 -pbvideoport 5 -audiocallport 6 -rtvideocount 7 -pbvideocount 65535";
  const std::string line63 = "kelmazcfg -act set -regsequence seq -regpassword pw -appserverip " + S(63) +
                             " -appserverport 1 -devrereg 1 -adslrereg 1 -rtvideoport 1 -pbvideoport 1 "
                             "-audiocallport 1 -rtvideocount 1 -pbvideocount 1";
  ExpectLines<KelMaz>({
      {"all", [](KelMaz& k) { return k.CMD_SetKelMazCfg("seq", "pw", "10.0.0.1", 1, 2, 3, 4, 5, 6, 7, 65535); },
       line.c_str()},
      {"ip 63", [](KelMaz& k) { return k.CMD_SetKelMazCfg("seq", "pw", S(63).c_str(), 1, 1, 1, 1, 1, 1, 1, 1); },
       line63.c_str()},
      {"ip 64", [](KelMaz& k) { return k.CMD_SetKelMazCfg("seq", "pw", S(64).c_str(), 1, 1, 1, 1, 1, 1, 1, 1); },
       nullptr},
      {"empty password", [](KelMaz& k) { return k.CMD_SetKelMazCfg("seq", "", "ip", 1, 1, 1, 1, 1, 1, 1, 1); },
       nullptr},
      {"empty sequence", [](KelMaz& k) { return k.CMD_SetKelMazCfg("", "pw", "ip", 1, 1, 1, 1, 1, 1, 1, 1); },
       nullptr},
      {"port 0", [](KelMaz& k) { return k.CMD_SetKelMazCfg("s", "p", "ip", 0, 1, 1, 1, 1, 1, 1, 1); }, nullptr},
      {"count 65536", [](KelMaz& k) { return k.CMD_SetKelMazCfg("s", "p", "ip", 1, 1, 1, 1, 1, 1, 1, 65536); },
       nullptr},
      {"devrereg 0", [](KelMaz& k) { return k.CMD_SetKelMazCfg("s", "p", "ip", 1, 0, 1, 1, 1, 1, 1, 1); }, nullptr},
      {"password option", [](KelMaz& k) { return k.CMD_SetKelMazCfg("s", "p -x", "ip", 1, 1, 1, 1, 1, 1, 1, 1); },
       nullptr},
  });
}

// The setter takes the id before the name, but the line carries the name first. The instruction
// port must be 1 to 65535, while the alarm port and the in and out numbers may also be 0. The id
// and server must not be empty, whereas the alarm address may be.
TEST(PlatformClassesSet, TorVix) {
  ExpectLines<TorVix>({
      {"name first", [](TorVix& t) { return t.CMD_SetTorVixCfg("ID", "NAME", "srv", 1, "", 0, 0, 0, 1, 0, 1, 0); },
       "torvixcfg -act set -cameralens1name NAME -cameralens1id ID -serveraddress srv -instrport 1 -alarmaddress  "
       "-alarmport 0 -alarminnumber 0 -alarmoutnumber 0 -enablemdstart 1 -enablemdstop 0 -enablevloststart 1 "
       "-enablevlostresume 0"},
      {"limits inside",
       [](TorVix& t) {
         // Puts the id, the alarm address and the four numbers at their upper limits in one call.
         // One character more in either text, or 65536 in a number, is refused in the rows below.
         // The start flag -1 passes unchanged.
         return t.CMD_SetTorVixCfg(S(260).c_str(), "n", "s", 65535, S(260).c_str(), 65535, 65535, 65535, -1, 0, 0, 0);
       },
       ("torvixcfg -act set -cameralens1name n -cameralens1id " + S(260) + " -serveraddress s -instrport 65535 " +
        "-alarmaddress " + S(260) +
        " -alarmport 65535 -alarminnumber 65535 -alarmoutnumber 65535 -enablemdstart -1 -enablemdstop 0 "
        "-enablevloststart 0 -enablevlostresume 0")
           .c_str()},
      {"instrport 0", [](TorVix& t) { return t.CMD_SetTorVixCfg("i", "n", "s", 0, "", 0, 0, 0, 0, 0, 0, 0); }, nullptr},
      {"instrport 65536", [](TorVix& t) { return t.CMD_SetTorVixCfg("i", "n", "s", 65536, "", 0, 0, 0, 0, 0, 0, 0); },
       nullptr},
      {"alarmport 65536", [](TorVix& t) { return t.CMD_SetTorVixCfg("i", "n", "s", 1, "", 65536, 0, 0, 0, 0, 0, 0); },
       nullptr},
      {"in 65536", [](TorVix& t) { return t.CMD_SetTorVixCfg("i", "n", "s", 1, "", 0, 65536, 0, 0, 0, 0, 0); },
       nullptr},
      {"out 65536", [](TorVix& t) { return t.CMD_SetTorVixCfg("i", "n", "s", 1, "", 0, 0, 65536, 0, 0, 0, 0); },
       nullptr},
      {"empty id", [](TorVix& t) { return t.CMD_SetTorVixCfg("", "n", "s", 1, "", 0, 0, 0, 0, 0, 0, 0); }, nullptr},
      {"empty server", [](TorVix& t) { return t.CMD_SetTorVixCfg("i", "n", "", 1, "", 0, 0, 0, 0, 0, 0, 0); },
       nullptr},
      {"id 261", [](TorVix& t) { return t.CMD_SetTorVixCfg(S(261).c_str(), "n", "s", 1, "", 0, 0, 0, 0, 0, 0, 0); },
       nullptr},
      {"alarm address 261",
       [](TorVix& t) { return t.CMD_SetTorVixCfg("i", "n", "s", 1, S(261).c_str(), 0, 0, 0, 0, 0, 0, 0); }, nullptr},
  });
}

// The line names channel 0, although the setter has no channel argument. The id may have 256
// characters, connect type 2 passes and 3 does not, and the maximum connection count ends at 5.
// Ports follow the range 1 to 65535: the rows try 0 for video and instruction and 65536 for audio.
TEST(PlatformClassesSet, PoLemSaRind) {
  ExpectLines<Plsr>({
      {"inside", [](Plsr& p) { return p.CMD_SetPoLemSaRindCfg(S(256).c_str(), "srv", 2, 1, 65535, 1, 5); },
       ("plsrcfg -act set -chn 0 -hdevid " + S(256) +
        " -hserveraddress srv -hconnecttype 2 -hvideoport 1 -haudioport 65535 -hinstrport 1 -hmaxconnect 5")
           .c_str()},
      {"id 257", [](Plsr& p) { return p.CMD_SetPoLemSaRindCfg(S(257).c_str(), "srv", 0, 1, 1, 1, 0); }, nullptr},
      {"server 257", [](Plsr& p) { return p.CMD_SetPoLemSaRindCfg("d", S(257).c_str(), 0, 1, 1, 1, 0); }, nullptr},
      {"empty id", [](Plsr& p) { return p.CMD_SetPoLemSaRindCfg("", "srv", 0, 1, 1, 1, 0); }, nullptr},
      {"type 3", [](Plsr& p) { return p.CMD_SetPoLemSaRindCfg("d", "s", 3, 1, 1, 1, 0); }, nullptr},
      {"video 0", [](Plsr& p) { return p.CMD_SetPoLemSaRindCfg("d", "s", 0, 0, 1, 1, 0); }, nullptr},
      {"audio 65536", [](Plsr& p) { return p.CMD_SetPoLemSaRindCfg("d", "s", 0, 1, 65536, 1, 0); }, nullptr},
      {"instr 0", [](Plsr& p) { return p.CMD_SetPoLemSaRindCfg("d", "s", 0, 1, 1, 0, 0); }, nullptr},
      {"max 6", [](Plsr& p) { return p.CMD_SetPoLemSaRindCfg("d", "s", 0, 1, 1, 1, 6); }, nullptr},
  });
}

// These setters check their texts for line breaks or added options and leave the numbers alone. An
// empty address is accepted, leaving two blanks in the line.
TEST(PlatformClassesSet, SmallOnes) {
  // The port has no range check, and being printed as signed it turns 4294967295 into -1.
  ExpectLines<Tizm>({
      {"tizm", [](Tizm& t) { return t.CMD_SetCfg("", 4294967295u); }, "tizmcfg -act set -addr  -port -1"},
      {"tizm option", [](Tizm& t) { return t.CMD_SetCfg("a -port 1", 1); }, nullptr},
  });
  // Port 0 is sent too, unlike the KelMaz server port.
  ExpectLines<Xolt>({
      {"xolt", [](Xolt& x) { return x.CMD_SetCfg("", 0); }, "xoltcfg -act set -svraddr  -svrport 0"},
      {"xolt host", [](Xolt& x) { return x.CMD_SetCfg("x.example", 9000); },
       "xoltcfg -act set -svraddr x.example -svrport 9000"},
  });
  ExpectLines<QSol>({
      {"qsol", [](QSol& q) { return q.CMD_SetCfg(1, "", 80, 1, 2); },
       "qsolcfg -act set -enable 1 -serveraddr  -serverport 80 -serverchn1 1 -serverchn2 2"},
      {"qsol line break", [](QSol& q) { return q.CMD_SetCfg(1, "a\n", 80, 1, 2); }, nullptr},
  });
  ExpectLines<Kuj>({
      {"kuj", [](Kuj& k) { return k.CMD_SetType("X1"); }, "product -act set -type X1"},
      {"kuj line break", [](Kuj& k) { return k.CMD_SetType("A\r\n"); }, nullptr},
  });
}

// The percent signs must arrive in the trace as plain text. If the type were used as a format
// string, %n and %s would read arguments that do not exist.
TEST(PlatformClassesSet, KujTracesTheTypeBeforeSending) {
  TraceCapture traces;
  Kuj k;
  EXPECT_EQ(1, k.CMD_SetType("X1 %n%s"));
  const auto lines = traces.Lines();
  // Guards the access to lines[0] below.
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(0x1000, lines[0].level);
  EXPECT_EQ("CCMDKuj::CMD_SetType type=X1 %n%s", lines[0].text);
  // Without this the first call's trace would still be counted. A count of 0 then shows that the
  // type is checked before it is traced, so a refused type leaves no line.
  traces.Clear();
  EXPECT_EQ(0, k.CMD_SetType("A\r\n"));
  EXPECT_EQ(0u, traces.Count());
}

// The blocks share one pattern: a complete reply gives 1, while a missing field gives 0 and ends
// the reading. Outputs before the gap have their new values and those after it keep their old
// ones, so callers must not use the outputs as a set when the result is 0. This differs from the
// device-info reader, which goes on past a gap.
TEST(PlatformClassesGet, Readers) {
  {
    Vesk v;
    CString a = "*", b = "*", list = "*";
    unsigned int p1 = 99, p2 = 99;
    v.Answer(1, "[Success] eddnsaddr=d;eddnsport=80;ealarmaddr=a;ealarmport=81;snsrlist=1,2;");
    EXPECT_EQ(1, v.CMD_GetVeskCfg(a, p1, b, p2, list));
    EXPECT_EQ("d", a);
    EXPECT_EQ(81u, p2);
    EXPECT_EQ("1,2", list);
    list = "*";
    p2 = 99;
    // The reply ends before ealarmport. The second address is already replaced by b, while the
    // port and the list keep the markers set just above.
    v.Answer(1, "[Success] eddnsaddr=e;eddnsport=82;ealarmaddr=b;");
    EXPECT_EQ(0, v.CMD_GetVeskCfg(a, p1, b, p2, list));
    EXPECT_EQ("b", b);
    EXPECT_EQ(99u, p2);
    EXPECT_EQ("*", list);
    // The reply offers f, but after a failed send the address keeps the e from the call before.
    v.Answer(0, "[Success] eddnsaddr=f;");
    EXPECT_EQ(0, v.CMD_GetVeskCfg(a, p1, b, p2, list));
    EXPECT_EQ("e", a);
    EXPECT_EQ((std::vector<std::string>(3, "veskcfg -act list")), v.sent);
  }
  {
    KelMaz k;
    CString t[3] = {"*", "*", "*"};
    unsigned int n[8] = {99, 99, 99, 99, 99, 99, 99, 99};
    k.Answer(1,
             "[Success] regsequence=s;regpassword=p;appserverip=i;appserverport=1;devrereg=2;adslrereg=3;"
             "rtvideoport=4;pbvideoport=5;audiocallport=6;rtvideocount=7;pbvideocount=8;");
    EXPECT_EQ(1, k.CMD_GetKelMazCfg(t[0], t[1], t[2], n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]));
    EXPECT_EQ("p", t[1]);
    // The reply numbers its fields 1 to 8 in argument order, so a value stored in the wrong slot
    // would show.
    for (unsigned int i = 0; i < 8; ++i) EXPECT_EQ(i + 1, n[i]);
    // Reading ends after devrereg=9. The next number, n[2], still holds the 3 from the first
    // reply, so a partial reply leaves old and new values mixed.
    k.Answer(1, "[Success] regsequence=s2;regpassword=p2;appserverip=i2;appserverport=9;devrereg=9;");
    EXPECT_EQ(0, k.CMD_GetKelMazCfg(t[0], t[1], t[2], n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]));
    EXPECT_EQ(9u, n[1]);
    EXPECT_EQ(3u, n[2]);
    EXPECT_EQ((std::vector<std::string>(2, "kelmazcfg -act list")), k.sent);
  }
  {
    TorVix t;
    CString s[4] = {"*", "*", "*", "*"};
    unsigned int n[4] = {99, 99, 99, 99};
    int e[4] = {99, 99, 99, 99};
    // The reply lacks just the last flag, enablevlostresume. It lists the id before the name, in
    // the order of the outputs and not in that of the setter's line.
    t.Answer(1,
             "[Success] cameralens1id=ID;cameralens1name=NAME;serveraddress=srv;instrport=1;alarmaddress=al;"
             "alarmport=2;alarminnumber=3;alarmoutnumber=4;enablemdstart=1;enablemdstop=-1;enablevloststart=1;");
    EXPECT_EQ(0, t.CMD_GetTorVixCfg(s[0], s[1], s[2], n[0], s[3], n[1], n[2], n[3], e[0], e[1], e[2], e[3]));
    EXPECT_EQ("ID", s[0]);
    EXPECT_EQ("NAME", s[1]);
    EXPECT_EQ("al", s[3]);
    EXPECT_EQ(4u, n[3]);
    EXPECT_EQ(-1, e[1]);
    EXPECT_EQ(1, e[2]);
    // A missing signed flag is written as 0, not left at 99. The unsigned fields in the other
    // blocks keep their marker instead.
    EXPECT_EQ(0, e[3]);
    EXPECT_EQ((std::vector<std::string>{"torvixcfg -act list"}), t.sent);
  }
  {
    Plsr p;
    CString a = "*", b = "*";
    unsigned int n[5] = {99, 99, 99, 99, 99};
    p.Answer(1, "[Success] hdevid=D;hserveraddress=S;hconnecttype=2;hvideoport=1;haudioport=2;hinstrport=3;"
                "hmaxconnect=5;");
    EXPECT_EQ(1, p.CMD_GetPoLemSaRindCfg(a, b, n[0], n[1], n[2], n[3], n[4]));
    EXPECT_EQ("S", b);
    EXPECT_EQ(5u, n[4]);
    // Put back to the marker, since the 5 from the first reply would hide whether the second call
    // wrote anything.
    n[4] = 99;
    p.Answer(1, "[Success] hdevid=D;hserveraddress=S;hconnecttype=2;hvideoport=1;haudioport=2;hinstrport=3;");
    EXPECT_EQ(0, p.CMD_GetPoLemSaRindCfg(a, b, n[0], n[1], n[2], n[3], n[4]));
    EXPECT_EQ(99u, n[4]);
    // The query names channel 0 as well, matching the setter's line.
    EXPECT_EQ((std::vector<std::string>(2, "plsrcfg -act list -chn 0")), p.sent);
  }
  {
    Tizm t;
    CString a = "*";
    unsigned int port = 99;
    t.Answer(1, "[Success] addr=h;port=7;");
    EXPECT_EQ(1, t.CMD_GetCfg(a, port));
    EXPECT_EQ("h", a);
    EXPECT_EQ(7u, port);
    port = 99;
    t.Answer(1, "[Success] addr=g;");
    EXPECT_EQ(0, t.CMD_GetCfg(a, port));
    EXPECT_EQ("g", a);
    EXPECT_EQ(99u, port);
    EXPECT_EQ((std::vector<std::string>(2, "tizmcfg -act list")), t.sent);
    Xolt x;
    // The address and port variables still hold g and 99 from the Tizm calls, so the new values
    // must come from this reply.
    x.Answer(1, "[Success] svraddr=x;svrport=8;");
    EXPECT_EQ(1, x.CMD_GetCfg(a, port));
    EXPECT_EQ("x", a);
    EXPECT_EQ(8u, port);
    x.Answer(0, "[Success] svraddr=y;svrport=9;");
    EXPECT_EQ(0, x.CMD_GetCfg(a, port));
    EXPECT_EQ("x", a);
    EXPECT_EQ((std::vector<std::string>(2, "xoltcfg -act list")), x.sent);
  }
  {
    QSol q;
    int en = 99;
    CString a = "*";
    unsigned int n[3] = {99, 99, 99};
    // The port is missing, but both channels after it are present. Their output n[1] still stays
    // at 99, which proves that reading stops at the gap and does not skip it.
    q.Answer(1, "[Success] enable=1;serveraddr=q;serverchn1=1;serverchn2=2;");
    EXPECT_EQ(0, q.CMD_GetCfg(en, a, n[0], n[1], n[2]));
    EXPECT_EQ(1, en);
    EXPECT_EQ("q", a);
    EXPECT_EQ(99u, n[0]);
    EXPECT_EQ(99u, n[1]);
    // The parser can be called directly on a reply without its success prefix. It sends nothing,
    // so the check below still finds one line.
    EXPECT_EQ(1, q.CMD_ParseCfg("enable=0;serveraddr=r;serverport=5;serverchn1=6;serverchn2=7;", en, a, n[0], n[1],
                                n[2]));
    EXPECT_EQ(7u, n[2]);
    EXPECT_EQ((std::vector<std::string>{"qsolcfg -act list"}), q.sent);
  }
}

}  // namespace
