// The decoder-device commands through the send seam: the strategy command
// and its entry checks, the immediate source's state 0, the strategy list
// and its stop rules, and passwords kept out of the traces.
#include "CCMDDevDecode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "command_fixtures.h"

namespace {

using Dec = Seam<CCMDDevDecode>;
using List = std::vector<Dev_Decode_Strategy_S>;

// Checks the decoder-device commands: starting and stopping an immediate source, setting the
// state, and writing and reading the strategy list. Entry builds a zeroed strategy record with
// each text cut to its field and terminated, and Keys writes the same seven values as numbered
// key=value text. Keys serves both directions, as the expected command line in the set test and as
// the device's reply in the get tests. Replies are queued with Answer before the call, and sent
// holds the lines that went out.
Dev_Decode_Strategy_S Entry(const char* name, const char* ip, const char* chn, uint32_t port, const char* user,
                            const char* pwd, uint32_t time) {
  Dev_Decode_Strategy_S s{};
  std::snprintf(s.name, sizeof(s.name), "%s", name);
  std::snprintf(s.ip, sizeof(s.ip), "%s", ip);
  std::snprintf(s.chn, sizeof(s.chn), "%s", chn);
  s.port = port;
  std::snprintf(s.user, sizeof(s.user), "%s", user);
  std::snprintf(s.pwd, sizeof(s.pwd), "%s", pwd);
  s.time = time;
  return s;
}

// Keys(0, "a", "A", "0", 1, "u", "p", 5) gives
// "0name=a;0ip=A;0chn=0;0port=1;0user=u;0pwd=p;0time=5;". Text beyond the 2048-byte buffer would
// be cut, so the arguments have to stay short.
std::string Keys(int i, const char* name, const char* ip, const char* chn, int port, const char* user,
                 const char* pwd, int time) {
  char buf[2048];
  std::snprintf(buf, sizeof(buf), "%dname=%s;%dip=%s;%dchn=%s;%dport=%d;%duser=%s;%dpwd=%s;%dtime=%d;", i, name, i,
                ip, i, chn, i, port, i, user, i, pwd, i, time);
  return buf;
}

TEST(CCMDDevDecodeSet, Lines) {
  // Eighty entries is the largest list accepted and 81 is refused. The string is a named variable,
  // so the pointer handed to the table stays valid while the table is used.
  std::string eighty = "devdecode -act set -chn 1 -strategy ";
  for (int i = 0; i < 80; ++i) eighty += Keys(i, "n", "ip", "c", 80, "u", "p", 30);
  // The start command accepts empty texts and leaves gaps in the line, but refuses a password
  // containing a space and a dash. An empty strategy list is sent as a single "0". Port, time and
  // strategy number are printed as signed, so 4294967295 becomes -1.
  ExpectLines<Dec>({
      {"start", [](Dec& d) { return d.CMD_StartImmediatelyDecodeNvs("1", "cam", "10.0.0.2", "0", 554, "admin", "pw"); },
       "devdecodeimm -act set -chn 1 -state 1 -nvsname cam -nvsip 10.0.0.2 -nvschn 0 -nvsport 554 -nvsuser admin "
       "-nvspwd pw"},
      {"start empty", [](Dec& d) { return d.CMD_StartImmediatelyDecodeNvs("1", "", "", "", 4294967295u, "", ""); },
       "devdecodeimm -act set -chn 1 -state 1 -nvsname  -nvsip  -nvschn  -nvsport -1 -nvsuser  -nvspwd "},
      {"start pwd option",
       [](Dec& d) { return d.CMD_StartImmediatelyDecodeNvs("1", "cam", "ip", "0", 1, "u", "p -state 0"); }, nullptr},
      {"stop", [](Dec& d) { return d.CMD_StopImmediatelyDecodeNvs("2"); }, "devdecodeimm -act set -chn 2 -state 0"},
      {"state", [](Dec& d) { return d.CMD_SetDevDecodeState("1", -1, 2147483648u); },
       "devdecode -act set -chn 1 -state -1 -strategy_number -2147483648"},
      {"strategy empty", [](Dec& d) { return d.CMD_SetDevDecodeStrategy("1", List{}); },
       "devdecode -act set -chn 1 -strategy 0"},
      {"strategy one", [](Dec& d) { return d.CMD_SetDevDecodeStrategy("1", List{Entry("n", "ip", "c", 80, "u", "p", 30)}); },
       "devdecode -act set -chn 1 -strategy 0name=n;0ip=ip;0chn=c;0port=80;0user=u;0pwd=p;0time=30;"},
      {"strategy two", [](Dec& d) {
         // Spaces within a name or password are allowed when no dash follows them.
         return d.CMD_SetDevDecodeStrategy(
             "1", List{Entry("a", "1.1.1.1", "0", 1, "", "", 0), Entry("b b", "h.example", "1", 2, "x", "y z", 4294967295u)});
       },
       "devdecode -act set -chn 1 -strategy 0name=a;0ip=1.1.1.1;0chn=0;0port=1;0user=;0pwd=;0time=0;1name=b b;"
       "1ip=h.example;1chn=1;1port=2;1user=x;1pwd=y z;1time=-1;"},
      {"strategy 80", [](Dec& d) { return d.CMD_SetDevDecodeStrategy("1", List(80, Entry("n", "ip", "c", 80, "u", "p", 30))); },
       eighty.c_str()},
      {"strategy 81", [](Dec& d) { return d.CMD_SetDevDecodeStrategy("1", List(81, Entry("n", "ip", "c", 80, "u", "p", 30))); },
       nullptr},
      {"name forging a key", [](Dec& d) {
         // The semicolon would end the name and let the rest pass for a second 0ip key.
         return d.CMD_SetDevDecodeStrategy("1", List{Entry("a;0ip=1.2.3.4", "ip", "c", 1, "u", "p", 1)});
       },
       nullptr},
      {"name with =", [](Dec& d) {
         // No semicolon is needed to cause confusion: a plain text search for "0ip=" would hit
         // inside this name before reaching the real key.
         return d.CMD_SetDevDecodeStrategy("1", List{Entry("x0ip=1.2.3.4", "ip", "c", 1, "u", "p", 1)});
       },
       nullptr},
      {"second entry pwd option", [](Dec& d) {
         // The first entry is valid, so a refusal here shows that checking goes on past it.
         return d.CMD_SetDevDecodeStrategy(
             "1", List{Entry("a", "ip", "c", 1, "u", "p", 1), Entry("b", "ip", "c", 1, "u", "p -chn 2", 1)});
       },
       nullptr},
      {"unterminated field", [](Dec& d) {
         // Entry terminates its texts, so the terminator has to be overwritten by hand. With chn
         // filled to its last byte, reading it as a C string would run on past the field.
         Dev_Decode_Strategy_S s = Entry("a", "ip", "c", 1, "u", "p", 1);
         std::memset(s.chn, 'c', sizeof(s.chn));
         return d.CMD_SetDevDecodeStrategy("1", List{s});
       },
       nullptr},
  });
}

TEST(CCMDDevDecodeSet, ChannelsThatWouldChangeTheLineAreRefused) {
  Dec d;
  // The same list is passed to the setter and to the getter; it must still hold its one entry
  // afterwards, since a refused query does not clear it.
  List list{Entry("n", "ip", "c", 1, "u", "p", 1)};
  int state = 9;
  unsigned int number = 9;
  EXPECT_EQ(0, d.CMD_SetDevDecodeStrategy("1 -act del", list));
  EXPECT_EQ(0, d.CMD_StopImmediatelyDecodeNvs("1 -act del"));
  EXPECT_EQ(0, d.CMD_GetDevDecodeStrategy("1 -act del", list));
  EXPECT_EQ(0, d.CMD_GetDevActiveDecodeState("1\n", state, number));
  EXPECT_EQ(1u, list.size());
  EXPECT_EQ(9, state);
  EXPECT_EQ(9u, number);
  EXPECT_TRUE(d.sent.empty()) << d.sent[0];
}

TEST(CCMDDevDecodeGet, Immediate) {
  // State 0 ends the reading at once and gives the source fixed values: empty texts, channel "0"
  // and port 0, whatever else the reply contains. For state 1 the fields are read in order up to
  // the first missing one, so without nvsuser the password stays "*" although it was sent. A
  // missing state key returns 0 but still sets state to 0, whereas a failed send leaves it at 99.
  struct Case {
    const char* name;
    int sendResult;
    const char* reply;
    int result;
    int state;
    const char* texts[5];  // name, ip, chn, user, pwd; "*" untouched
    unsigned int port;     // 99 untouched
  } cases[] = {
      {"state 0", 1, "[Success] state=0;", 1, 0, {"", "", "0", "", ""}, 0},
      {"state 0 ignores fields", 1, "[Success] state=0;nvsname=x;nvsport=5;", 1, 0, {"", "", "0", "", ""}, 0},
      {"state 1", 1, "[Success] state=1;nvsname=cam;nvsip=10.0.0.2;nvschn=3;nvsport=554;nvsuser=u;nvspwd=p;", 1, 1,
       {"cam", "10.0.0.2", "3", "u", "p"}, 554},
      {"state 1 no user", 1, "[Success] state=1;nvsname=cam;nvsip=10.0.0.2;nvschn=3;nvsport=554;nvspwd=p;", 0, 1,
       {"cam", "10.0.0.2", "3", "*", "*"}, 554},
      {"no state", 1, "[Success] nvsname=cam;", 0, 0, {"*", "*", "*", "*", "*"}, 99},
      {"failed send", 0, "[Success] state=0;", 0, 99, {"*", "*", "*", "*", "*"}, 99},
  };
  for (const Case& c : cases) {
    Dec d;
    d.Answer(c.sendResult, c.reply);
    int state = 99;
    CString t[5] = {"*", "*", "*", "*", "*"};
    unsigned int port = 99;
    EXPECT_EQ(c.result, d.CMD_GetImmediatelyDecodeNvs("1", state, t[0], t[1], t[2], port, t[3], t[4])) << c.name;
    EXPECT_EQ(c.state, state) << c.name;
    for (int k = 0; k < 5; ++k) EXPECT_EQ(c.texts[k], t[k].str()) << c.name << " " << k;
    EXPECT_EQ(c.port, port) << c.name;
    EXPECT_EQ((std::vector<std::string>{"devdecodeimm -act list -chn 1 -state 0"}), d.sent);
  }
}

TEST(CCMDDevDecodeGet, StrategyList) {
  // Entries are read from index 0 until one lacks a key. Entry 2 has no 2time, so it is dropped
  // whole, and the call still returns 1 with the two before it. A reply without entries empties
  // the list, which differs from a failed send, where the old entry stays.
  struct Case {
    const char* name;
    int sendResult;
    std::string reply;
    std::vector<std::string> ips;  // {"*"}: untouched
  } cases[] = {
      {"two of three", 1,
       "[Success] " + Keys(0, "a", "A", "0", 1, "u", "p", 5) + Keys(1, "b", "B", "1", 2, "u", "p", 6) +
           "2name=c;2ip=C;2chn=2;2port=3;2user=u;2pwd=p;",
       {"A", "B"}},
      {"none", 1, "[Success] ", {}},
      {"failed send", 0, "[Success] " + Keys(0, "a", "A", "0", 1, "u", "p", 5), {"*"}},
      // "1ip=" is found inside "11ip=" when entry 11 comes first.
      {"index inside another", 1,
       "[Success] " + Keys(0, "a", "A", "0", 1, "u", "p", 5) + "11ip=X;" + Keys(1, "b", "B", "1", 2, "u", "p", 6),
       {"A", "X"}},
  };
  for (const Case& c : cases) {
    Dec d;
    d.Answer(c.sendResult, c.reply);
    List list{Entry("*", "*", "*", 0, "", "", 0)};
    // The return value follows the send result, not the number of entries found.
    EXPECT_EQ(c.sendResult, d.CMD_GetDevDecodeStrategy("2", list)) << c.name;
    if (c.ips == std::vector<std::string>{"*"}) {
      ASSERT_EQ(1u, list.size());
      EXPECT_STREQ("*", list[0].ip);
    } else {
      ASSERT_EQ(c.ips.size(), list.size()) << c.name;
      for (size_t k = 0; k < list.size(); ++k) EXPECT_EQ(c.ips[k], list[k].ip) << c.name;
    }
    EXPECT_EQ((std::vector<std::string>{"devdecode -act list -chn 2 -strategy 0"}), d.sent);
  }
  Dec d;
  // The name comes back cut to 259 characters. Port and time show that 4294967295 and -1 are read
  // as the same unsigned value.
  d.Answer(1, "[Success] 0name=" + std::string(300, 'n') + ";0ip=i;0chn=c;0port=4294967295;0user=u;0pwd=p;0time=-1;");
  List list;
  ASSERT_EQ(1, d.CMD_GetDevDecodeStrategy("2", list));
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(std::string(259, 'n'), list[0].name);
  EXPECT_EQ(4294967295u, list[0].port);
  EXPECT_EQ(4294967295u, list[0].time);
}

TEST(CCMDDevDecodeGet, ActiveState) {
  // With devstate 0 the number is set to 0 and the 5 in the reply is ignored; for state 2 a
  // strategy_number is required. A missing devstate returns 0 with state set to 0 and the number
  // left at 99.
  struct Case {
    int sendResult;
    const char* reply;
    int result, state;
    unsigned int number;
  } cases[] = {
      {1, "[Success] devstate=0;strategy_number=5;", 1, 0, 0},
      {1, "[Success] devstate=2;strategy_number=5;", 1, 2, 5},
      {1, "[Success] devstate=2;", 0, 2, 99},
      {1, "[Success] strategy_number=5;", 0, 0, 99},
      {0, "[Success] devstate=2;strategy_number=5;", 0, 99, 99},
  };
  for (const Case& c : cases) {
    Dec d;
    d.Answer(c.sendResult, c.reply);
    int state = 99;
    unsigned int number = 99;
    EXPECT_EQ(c.result, d.CMD_GetDevActiveDecodeState("1", state, number)) << c.reply;
    EXPECT_EQ(c.state, state) << c.reply;
    EXPECT_EQ(c.number, number) << c.reply;
    EXPECT_EQ((std::vector<std::string>{"devdecode -act list -chn 1 -state 0"}), d.sent);
  }
}

TEST(CCMDDevDecodeTrace, PasswordsNeverReachATrace) {
  TraceCapture traces;
  Dec d;
  // Entry 0 is complete and reaches the caller, while entry 1 breaks off after its name. The two
  // passwords therefore cover both an entry that is accepted and one that ends in a traced miss.
  d.Answer(1, "[Success] " + Keys(0, "a", "A", "0", 1, "u", "s3cret", 5) + "1name=b;1pwd=hunter2;");
  List list;
  ASSERT_EQ(1, d.CMD_GetDevDecodeStrategy("1", list));
  ASSERT_EQ(1u, list.size());
  EXPECT_STREQ("s3cret", list[0].pwd);
  const std::string all = traces.All();
  // The miss on 1ip must be there, or the two searches for passwords would prove nothing.
  EXPECT_NE(std::string::npos, all.find("no find [1ip=]")) << all;
  EXPECT_EQ(std::string::npos, all.find("s3cret")) << all;
  EXPECT_EQ(std::string::npos, all.find("hunter2")) << all;
}

}  // namespace
