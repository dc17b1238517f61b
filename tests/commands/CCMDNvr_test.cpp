// The recorder commands through the send seam: paging of the managed-device
// list, interface and serial-port lines with their entry checks, the list
// readers' stop rules, and passwords kept out of the traces.
#include "CCMDNvr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_fixtures.h"

namespace {

// The using lines open the subnet comparison and the page parser to the tests, so both can be
// called without a send.
class Nvr : public Seam<CCMDNvr> {
 public:
  using CCMDNvr::CMD_IsSameNetSegment;
  using CCMDNvr::CMD_ParseNvsVector;
};

// The argument order is address, gateway, mask, unlike CMD_SetNetInfo of CCMDNet, which takes the
// mask before the gateway. snprintf cuts long text and terminates it, so an unterminated field has
// to be made by hand afterwards.
Nvr_Eth_S Eth(const char* ip, const char* gateway, const char* mask) {
  Nvr_Eth_S e{};
  std::snprintf(e.szIP, sizeof(e.szIP), "%s", ip);
  std::snprintf(e.szGateway, sizeof(e.szGateway), "%s", gateway);
  std::snprintf(e.szMask, sizeof(e.szMask), "%s", mask);
  return e;
}

// The numbers follow the order of the options in the comcfg line: type, baud, data, stop, check.
Nvr_ComSet_S Com(const char* name, int type, int baud, int data, int stop, int check) {
  Nvr_ComSet_S c{};
  std::snprintf(c.szComName, sizeof(c.szComName), "%s", name);
  c.nType = type;
  c.nBaud = baud;
  c.nData = data;
  c.nStop = stop;
  c.nCheck = check;
  return c;
}

std::string Device(int i, const char* name, const char* pwd) {
  char buf[512];
  std::snprintf(buf, sizeof(buf), "name%d=%s;addr%d=10.0.0.%d;user%d=u;pwd%d=%s;port%d=%d;chn%d=%d;online%d=1;", i,
                name, i, i + 1, i, i, pwd, i, 554 + i, i, i + 1, i);
  return buf;
}

// User names of 63 characters pass in the PPPoE case and 64 are refused in both the DDNS and PPPoE
// cases. The password "x -enable 0" is refused because it would add an option to the line. The
// interface number 4294967295 is printed as -1.
TEST(CCMDNvrSet, Lines) {
  using Eths = std::vector<Nvr_Eth_S>;
  // The expected PPPoE line comes from a temporary string. It lives until the whole ExpectLines
  // call ends, so moving the table into a variable would leave that pointer dangling.
  ExpectLines<Nvr>({
      {"eth two", [](Nvr& n) {
         // The shared options come first, then one numbered group for each address, counted from
         // 0. An empty address list is refused.
         return n.CMD_SetEthInfo(1, Eths{Eth("192.168.1.10", "192.168.1.1", "255.255.255.0"),
                                         Eth("10.0.0.2", "10.0.0.1", "255.0.0.0")},
                                 "8.8.8.8", 0);
       },
       "ethcfg -act set -ethno 1 -dns 8.8.8.8 -ethdhcp 0 -ip0 192.168.1.10 -gateway0 192.168.1.1 -mask0 255.255.255.0 "
       "-ip1 10.0.0.2 -gateway1 10.0.0.1 -mask1 255.0.0.0"},
      {"eth none", [](Nvr& n) { return n.CMD_SetEthInfo(1, Eths{}, "8.8.8.8", 0); }, nullptr},
      {"eth second outside", [](Nvr& n) {
         return n.CMD_SetEthInfo(1, Eths{Eth("192.168.1.10", "192.168.1.1", "255.255.255.0"),
                                         Eth("10.0.0.2", "11.0.0.1", "255.0.0.0")},
                                 "8.8.8.8", 0);
       },
       nullptr},
      {"eth host name", [](Nvr& n) {
         return n.CMD_SetEthInfo(1, Eths{Eth("nvr.example", "192.168.1.1", "255.255.255.0")}, "8.8.8.8", 0);
       },
       nullptr},
      {"eth unterminated", [](Nvr& n) {
         Nvr_Eth_S e = Eth("192.168.1.10", "192.168.1.1", "255.255.255.0");
         // Fills the mask to its last byte and leaves no terminator. The setter must find this
         // within the field's size instead of reading on into the memory behind it.
         std::memset(e.szMask, '2', sizeof(e.szMask));
         return n.CMD_SetEthInfo(1, Eths{e}, "8.8.8.8", 0);
       },
       nullptr},
      {"mac", [](Nvr& n) { return n.CMD_SetEthMac(4294967295u, "00:11"); }, "ethcfg -act set -ethno -1 -mac 00:11"},
      {"ddns", [](Nvr& n) { return n.CMD_SetDDNSInfo(0, 1, "p", "u", "pw", "h.example"); },
       "ddnscfg -act set -ethno 0 -enable 1 -provider p -user u -passwd pw -url h.example"},
      {"ddns empty url", [](Nvr& n) { return n.CMD_SetDDNSInfo(0, 1, "p", "u", "pw", ""); }, nullptr},
      {"ddns user 64", [](Nvr& n) { return n.CMD_SetDDNSInfo(0, 1, "p", std::string(64, 'u').c_str(), "pw", "h"); },
       nullptr},
      {"upnp", [](Nvr& n) { return n.CMD_SetUPNPState(2, 1); }, "upnpcfg -act set -ethno 2 -enable 1"},
      {"pppoe 63", [](Nvr& n) { return n.CMD_SetPPPOEInfo(1, 1, std::string(63, 'u').c_str(), "pw", 1, 30, 3); },
       ("pppoecfg -act set -ethno 1 -enable 1 -user " + std::string(63, 'u') +
        " -passwd pw -redial 1 -interval 30 -retrys 3")
           .c_str()},
      {"pppoe 64", [](Nvr& n) { return n.CMD_SetPPPOEInfo(1, 1, std::string(64, 'u').c_str(), "pw", 1, 30, 3); },
       nullptr},
      {"pppoe empty password", [](Nvr& n) { return n.CMD_SetPPPOEInfo(1, 1, "u", "", 1, 30, 3); }, nullptr},
      {"pppoe password option", [](Nvr& n) { return n.CMD_SetPPPOEInfo(1, 1, "u", "x -enable 0", 1, 30, 3); },
       nullptr},
  });
}

TEST(CCMDNvrSet, SubnetWarningComesFromTheRecorder) {
  TraceCapture traces;
  Nvr n;
  EXPECT_EQ(0, n.CMD_SetEthInfo(1, {Eth("192.168.1.10", "192.168.2.1", "255.255.255.0")}, "8.8.8.8", 0));
  EXPECT_TRUE(n.sent.empty());
  const auto lines = traces.Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("IP and GateWay is not same Network Segment", lines[0].text);
  EXPECT_EQ(0x100, lines[0].level);
  // These direct calls must agree with the CCMDNet results for the same inputs: an invalid mask
  // demands equal addresses, and two unreadable addresses count as equal. They run after the trace
  // lines were fetched and so can't change the count above.
  EXPECT_EQ(1, n.CMD_IsSameNetSegment("10.0.0.1", "10.0.0.1", "x"));
  EXPECT_EQ(0, n.CMD_IsSameNetSegment("10.0.0.1", "10.0.0.2", "x"));
  EXPECT_EQ(1, n.CMD_IsSameNetSegment("a", "", "255.255.255.0"));
}

TEST(CCMDNvrSet, ComSet) {
  {
    Nvr n;
    // Only the first send is made to fail. The second port is still sent, and the result stays 0
    // although a later send went through.
    n.Answer(0, "RTSP/1.0 500 x\r\n\r\n");
    EXPECT_EQ(0, n.CMD_SetComSet({Com("COM1", 0, 9600, 8, 1, 0), Com("COM2", 1, 115200, 7, 2, -1)}));
    EXPECT_EQ((std::vector<std::string>{"comcfg -act set -comname COM1 -type 0 -baud 9600 -data 8 -stop 1 -check 0",
                                        "comcfg -act set -comname COM2 -type 1 -baud 115200 -data 7 -stop 2 -check -1"}),
              n.sent);
  }
  {
    Nvr n;
    // An empty port list is a success with nothing to send, unlike the empty address list in
    // CMD_SetEthInfo.
    EXPECT_EQ(1, n.CMD_SetComSet({}));
    EXPECT_TRUE(n.sent.empty());
  }
  {
    // A bad second entry: nothing at all is sent.
    Nvr n;
    Nvr_ComSet_S bad = Com("", 0, 0, 0, 0, 0);
    std::memset(bad.szComName, 'c', sizeof(bad.szComName));
    // COM1 is valid and comes first, so an empty sent list proves that every entry is checked
    // before the first send. The next call does the same with a name that would smuggle in a
    // second -type option.
    EXPECT_EQ(0, n.CMD_SetComSet({Com("COM1", 0, 9600, 8, 1, 0), bad}));
    EXPECT_EQ(0, n.CMD_SetComSet({Com("COM1", 0, 9600, 8, 1, 0), Com("COM2 -type 9", 0, 0, 0, 0, 0)}));
    EXPECT_TRUE(n.sent.empty());
  }
}

// The count is divided by five and rounded up: 7 devices need pages 0 and 1, while 5 need only
// page 0. Counts of 257 and -1 are refused before any page request. In "failed send" the reply
// holds a usable count, but the send result decides.
TEST(CCMDNvrGet, NvsVectorPaging) {
  struct Case {
    const char* name;
    std::string count;
    int countResult;
    int result;
    std::vector<std::string> pages;  // page requests expected after the count
  } cases[] = {
      {"zero", "[Success] nvscount=0;", 1, 1, {}},
      {"seven", "[Success] nvscount=7;", 1, 1, {"0:5", "1:5"}},
      {"five", "[Success] nvscount=5;", 1, 1, {"0:5"}},
      {"257", "[Success] nvscount=257;", 1, 0, {}},
      {"-1", "[Success] nvscount=-1;", 1, 0, {}},
      {"missing", "[Success] count=3;", 1, 0, {}},
      {"failed send", "[Success] nvscount=3;", 0, 0, {}},
  };
  for (const Case& c : cases) {
    Nvr n;
    n.Answer(c.countResult, c.count);
    // Each page answers with two devices whatever the count says, so the list size shows that
    // records are taken from the pages and not from nvscount.
    for (size_t p = 0; p < c.pages.size(); ++p)
      n.Answer(1, "[Success] " + Device(0, ("p" + std::to_string(p)).c_str(), "x") + Device(1, "b", "y"));
    Nvr_Man_Nvs_S old{};
    // The two old entries must be gone even when the count is refused or its send fails.
    std::vector<Nvr_Man_Nvs_S> list{old, old};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.result, n.CMD_GetNvsVector(list)) << c.name;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // The reader has to spend at least 10 ms per page. Only the lower bound is checked, so a slow
    // machine can't break the test.
    EXPECT_GE(ms.count(), static_cast<long>(10 * c.pages.size())) << c.name;
    std::vector<std::string> expected = {"nvr -act list -nvscount"};
    for (const std::string& p : c.pages) expected.push_back("nvr -act list -nvspage " + p);
    EXPECT_EQ(expected, n.sent) << c.name;
    EXPECT_EQ(2 * c.pages.size(), list.size()) << c.name;  // emptied first, then two per page
    // Device indexes start again at 0 on each page. list[2] is therefore device 0 of page 1 with
    // port 554, and list[3] is device 1 with port 555.
    if (c.pages.size() == 2) {
      EXPECT_STREQ("p0", list[0].szName);
      EXPECT_STREQ("p1", list[2].szName);
      EXPECT_EQ(554u, list[2].nPort);
      EXPECT_EQ(1u, list[2].nChn);
      EXPECT_EQ(555u, list[3].nPort);
      EXPECT_STREQ("y", list[3].szPwd);
    }
  }
  {
    Nvr n;
    // The largest accepted count. 51 full pages cover 255 devices and the last one needs page 51.
    // No page replies are queued, and the call must still succeed.
    n.Answer(1, "[Success] nvscount=256;");
    std::vector<Nvr_Man_Nvs_S> list;
    EXPECT_EQ(1, n.CMD_GetNvsVector(list));
    EXPECT_EQ(53u, n.sent.size());  // the count and 52 pages
    EXPECT_EQ("nvr -act list -nvspage 51:5", n.sent.back());
  }
  {
    // Page 1 fails: page 0 is kept.
    Nvr n;
    n.Answer(1, "[Success] nvscount=7;");
    n.Answer(1, "[Success] " + Device(0, "a", "x"));
    // The reply of the failed send holds a complete device "b", which must not reach the list.
    n.Answer(0, "[Success] " + Device(0, "b", "x"));
    std::vector<Nvr_Man_Nvs_S> list;
    EXPECT_EQ(0, n.CMD_GetNvsVector(list));
    ASSERT_EQ(1u, list.size());
    EXPECT_STREQ("a", list[0].szName);
  }
  {
    // A page without name0= adds nothing; the next page is still read.
    Nvr n;
    n.Answer(1, "[Success] nvscount=7;");
    n.Answer(1, "[Success] addr0=x;");
    n.Answer(1, "[Success] " + Device(0, "c", "x"));
    std::vector<Nvr_Man_Nvs_S> list;
    EXPECT_EQ(1, n.CMD_GetNvsVector(list));
    ASSERT_EQ(1u, list.size());
    EXPECT_STREQ("c", list[0].szName);
  }
}

// The parser adds to the list it is given; emptying it is left to CMD_GetNvsVector, which would
// otherwise lose the earlier pages.
TEST(CCMDNvrGet, PageReader) {
  Nvr n;
  Nvr_Man_Nvs_S old{};
  std::snprintf(old.szName, sizeof(old.szName), "old");
  std::vector<Nvr_Man_Nvs_S> list{old};
  // The second record has only a name. It is dropped, but the result is still 1.
  EXPECT_EQ(1, n.CMD_ParseNvsVector(("[Success] " + Device(0, "a", "x") + "name1=b;").c_str(), list));
  ASSERT_EQ(2u, list.size());  // appends
  EXPECT_STREQ("old", list[0].szName);
  EXPECT_STREQ("a", list[1].szName);
  list.clear();
  // A name of 300 characters is cut to 259. The port keeps the full unsigned range, while online
  // is signed.
  EXPECT_EQ(1, n.CMD_ParseNvsVector(("name0=" + std::string(300, 'n') +
                                     ";addr0=a;user0=u;pwd0=p;port0=4294967295;chn0=2;online0=-1;")
                                        .c_str(),
                                    list));
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(std::string(259, 'n'), list[0].szName);
  EXPECT_EQ(4294967295u, list[0].nPort);
  EXPECT_EQ(-1, list[0].nOnline);
}

TEST(CCMDNvrGet, InterfaceDdnsPppoeAndPorts) {
  Nvr n;
  CString name = "*", dns = "*", mac = "*";
  int dhcp = 99;
  std::vector<Nvr_Eth_S> addrs{Eth("old", "", "")};
  // ip1 has no gateway or mask, so that entry is dropped, and the one complete address replaces
  // "old".
  n.Answer(1, "[Success] name=eth0;dns=8.8.8.8;dhcp=0;mac=00:11;ip0=10.0.0.2;gateway0=10.0.0.1;mask0=255.0.0.0;"
              "ip1=10.0.0.3;");
  EXPECT_EQ(1, n.CMD_GetEthInfo(5, name, addrs, dns, dhcp, mac));
  ASSERT_EQ(1u, addrs.size());
  EXPECT_STREQ("10.0.0.1", addrs[0].szGateway);
  EXPECT_STREQ("255.0.0.0", addrs[0].szMask);
  n.Answer(1, "[Success] name=eth0;dns=8.8.8.8;dhcp=1;ip0=1.1.1.1;gateway0=1.1.1.1;mask0=0.0.0.0;");
  EXPECT_EQ(0, n.CMD_GetEthInfo(5, name, addrs, dns, dhcp, mac));
  EXPECT_EQ(1u, addrs.size());
  EXPECT_STREQ("10.0.0.2", addrs[0].szIP);
  EXPECT_EQ(1, dhcp);

  int en = 99;
  std::vector<CString> providers{"keep"};
  CString prov = "*", user = "*", pw = "*", url = "*";
  // The same rule for DDNS: without url the provider list is kept, although support0 is present.
  n.Answer(1, "[Success] enable=1;provider=p;user=u;passwd=pw;support0=a;");
  EXPECT_EQ(0, n.CMD_GetDDNSInfo(2, en, providers, prov, user, pw, url));
  EXPECT_EQ((std::vector<CString>{"keep"}), providers);
  n.Answer(1, "[Success] enable=1;provider=p;user=u;passwd=pw;url=h;support0=a;support1=b;");
  EXPECT_EQ(1, n.CMD_GetDDNSInfo(2, en, providers, prov, user, pw, url));
  EXPECT_EQ((std::vector<CString>{"a", "b"}), providers);

  int r[3] = {99, 99, 99};
  // Without retrys the result is 0, and that output becomes 0 instead of keeping 99; the interval
  // read before it stays.
  n.Answer(1, "[Success] enable=1;user=u;passwd=p;redial=1;interval=30;");
  EXPECT_EQ(0, n.CMD_GetPPPOEInfo(3, en, user, pw, r[0], r[1], r[2]));
  EXPECT_EQ(30, r[1]);
  EXPECT_EQ(0, r[2]);
  n.Answer(1, "[Success] enable=0;");
  EXPECT_EQ(1, n.CMD_GetUPNPState(4, en));
  EXPECT_EQ(0, en);

  std::vector<Nvr_ComSet_S> ports{Com("old", 0, 0, 0, 0, 0)};
  // The second port lacks stop1 and is dropped without failing the call.
  n.Answer(1, "[Success] comname0=COM1;type0=0;baud0=9600;data0=8;stop0=1;check0=0;comname1=COM2;type1=1;baud1=4800;"
              "data1=7;check1=2;");
  EXPECT_EQ(1, n.CMD_GetComSet(ports));
  ASSERT_EQ(1u, ports.size());
  EXPECT_STREQ("COM1", ports[0].szComName);
  EXPECT_EQ(9600, ports[0].nBaud);
  ports = {Com("old", 0, 0, 0, 0, 0)};
  // A failed send leaves the port list alone, whereas CMD_GetNvsVector empties its list first.
  n.Answer(0, "[Success] comname0=COM1;");
  EXPECT_EQ(0, n.CMD_GetComSet(ports));
  EXPECT_STREQ("old", ports[0].szComName);
  // The requests of all calls above, in order. The interface number 5 given to CMD_GetEthInfo does
  // not appear in its request, while the DDNS, PPPoE and UPnP requests carry theirs.
  const std::vector<std::string> expected = {
      "ethcfg -act list",          "ethcfg -act list",          "ddnscfg -act list -ethno 2",
      "ddnscfg -act list -ethno 2", "pppoecfg -act list -ethno 3", "upnpcfg -act list -ethno 4",
      "comcfg -act list",          "comcfg -act list"};
  EXPECT_EQ(expected, n.sent);
}

TEST(CCMDNvrTrace, PasswordsNeverReachATrace) {
  TraceCapture traces;
  Nvr n;
  n.Answer(1, "[Success] nvscount=2;");
  n.Answer(1, "[Success] " + Device(0, "a", "hunter2") + Device(1, "b", "s3cret"));
  std::vector<Nvr_Man_Nvs_S> list;
  ASSERT_EQ(1, n.CMD_GetNvsVector(list));
  ASSERT_EQ(2u, list.size());
  EXPECT_STREQ("hunter2", list[0].szPwd);
  const std::string all = traces.All();
  // Finding the end-of-list warning proves that traces were captured; without it the two password
  // checks below would also pass on an empty trace.
  EXPECT_NE(std::string::npos, all.find("no find [name2=]")) << all;
  EXPECT_EQ(std::string::npos, all.find("hunter2")) << all;
  EXPECT_EQ(std::string::npos, all.find("s3cret")) << all;
}

}  // namespace
