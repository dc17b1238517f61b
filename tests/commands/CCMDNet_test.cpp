// The network-interface commands through the send seam: address checks and
// the subnet warning, argument orders, the Wi-Fi reader's access-point
// rules, the 3G schedule, and the subnet test itself.
#include "CCMDNet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_fixtures.h"

namespace {

// The using line makes CMD_IsSameNetSegment callable from outside the class, so SubnetTest can
// check it directly instead of through a setter.
class Net : public Seam<CCMDNet> {
 public:
  using CCMDNet::CMD_IsSameNetSegment;
};

using Days = std::vector<DATA_TIME_S>;
const char kWarn[] = "IP and GateWay is not same Network Segment";

TEST(CCMDNetSet, Lines) {
  ExpectLines<Net>({
      {"net 5", [](Net& n) { return n.CMD_SetNetInfo("192.168.1.10", "255.255.255.0", "192.168.1.1", "8.8.8.8", 0); },
       "ethcfg -act set -ethip 192.168.1.10 -ethmask 255.255.255.0 -ethgw 192.168.1.1 -dns 8.8.8.8 -ethdhcp 0"},
      {"net 6", [](Net& n) {
         // This overload takes the MAC as its second argument, but the line carries it after the
         // mask. The text arguments share one type, so a swapped pair would compile and only this
         // comparison would show it.
         return n.CMD_SetNetInfo("192.168.1.10", "00:11:22:33:44:55", "255.255.255.0", "192.168.1.1", "8.8.8.8", 0);
       },
       "ethcfg -act set -ethip 192.168.1.10 -ethmask 255.255.255.0 -ethmac 00:11:22:33:44:55 -ethgw 192.168.1.1 -dns "
       "8.8.8.8 -ethdhcp 0"},
      {"net dns host", [](Net& n) { return n.CMD_SetNetInfo("10.0.0.2", "255.0.0.0", "10.9.9.9", "dns.example", 1); },
       "ethcfg -act set -ethip 10.0.0.2 -ethmask 255.0.0.0 -ethgw 10.9.9.9 -dns dns.example -ethdhcp 1"},
      {"net 6 empty mac", [](Net& n) {
         return n.CMD_SetNetInfo("192.168.1.10", "", "255.255.255.0", "192.168.1.1", "8.8.8.8", 0);
       },
       nullptr},
      {"net empty dns", [](Net& n) { return n.CMD_SetNetInfo("192.168.1.10", "255.255.255.0", "192.168.1.1", "", 0); },
       nullptr},
      {"mac", [](Net& n) { return n.CMD_SetMacAddr("192.168.1.10", "00:11:22:33:44:55"); },
       "ethcfg -act set -ethip 192.168.1.10 -ethmac 00:11:22:33:44:55"},
      {"mac host", [](Net& n) { return n.CMD_SetMacAddr("cam.example", "00:11"); }, nullptr},
      {"mac empty", [](Net& n) { return n.CMD_SetMacAddr("192.168.1.10", ""); }, nullptr},
      {"wifi", [](Net& n) {
         // The unsigned 4294967295 goes out as -1 because it is printed as a signed 32-bit number.
         // The space in "Office net" is accepted and sent without quotes.
         return n.CMD_SetWifiInfo(1, "10.0.0.5", "255.255.255.0", "10.0.0.1", "Office net", 1, 2, 3, 4, 4294967295u,
                                  "k", -1);
       },
       "wificfg -act set -wifien 1 -wifiip 10.0.0.5 -wifimask 255.255.255.0 -wifigw 10.0.0.1 -wifissid Office net "
       "-wifisecen 1 -wifisectype 2 -wifiwepopt 3 -wifiwepindex 4 -wifiweptype -1 -wifiweppass k -wifidhcp -1"},
      {"wifi empty key", [](Net& n) {
         // The key is required even here, where the security and WEP arguments are all 0.
         return n.CMD_SetWifiInfo(1, "10.0.0.5", "255.255.255.0", "10.0.0.1", "s", 0, 0, 0, 0, 0, "", 0);
       },
       nullptr},
      {"wifi host gateway", [](Net& n) {
         return n.CMD_SetWifiInfo(1, "10.0.0.5", "255.255.255.0", "gw.example", "s", 0, 0, 0, 0, 0, "k", 0);
       },
       nullptr},
      {"wifi ssid 261", [](Net& n) {
         // The temporary string lives until the call has returned, so the pointer from c_str()
         // stays valid for the whole check.
         return n.CMD_SetWifiInfo(1, "10.0.0.5", "255.255.255.0", "10.0.0.1", std::string(261, 's').c_str(), 0, 0, 0,
                                  0, 0, "k", 0);
       },
       nullptr},
      {"3g", [](Net& n) { return n.CMD_Set3GNet(1, 0, Days{{6, 0, 7}}); },
       "net3gcfg -act set -rebooten 0 -ben 1 -timestrategy 6:7,"},
      {"3g empty", [](Net& n) { return n.CMD_Set3GNet(1, 0, Days{}); }, nullptr},
  });
}

TEST(CCMDNetSet, AddressChecksAndTheSubnetWarning) {
  struct Case {
    const char* ip;
    const char* mask;
    const char* gateway;
    bool warning;
  } cases[] = {
      {"192.168.1.10", "255.255.255.0", "192.168.2.1", true},
      {"1.2.3", "255.255.255.0", "1.2.3.1", false},
      {"a", "255.255.255.0", "b", false},
      {"192.168.1.10 x", "255.255.255.0", "192.168.1.1", false},
      {"192.168.1.10", "", "192.168.1.1", false},
      {"192.168.1.10", "255.255.255.0", "0x0a.0.0.1", false},
      {"192.168.1.10 -ethdhcp 1", "255.255.255.0", "192.168.1.1", false},
  };
  for (const Case& c : cases) {
    TraceCapture traces;
    Net n;
    EXPECT_EQ(0, n.CMD_SetNetInfo(c.ip, c.mask, c.gateway, "8.8.8.8", 0)) << c.ip;
    // The same row goes through the MAC overload, so both overloads must apply the same checks.
    EXPECT_EQ(0, n.CMD_SetNetInfo(c.ip, "00:11", c.mask, c.gateway, "8.8.8.8", 0)) << c.ip;
    EXPECT_TRUE(n.sent.empty()) << c.ip;
    const auto lines = traces.Lines();
    if (c.warning) {
      // One warning from each of the two overloads.
      ASSERT_EQ(2u, lines.size()) << c.ip;
      EXPECT_EQ(kWarn, lines[0].text);
      EXPECT_EQ(0x100, lines[0].level);
    } else {
      EXPECT_TRUE(lines.empty()) << c.ip << ": " << traces.All();
    }
  }
}

TEST(CCMDNetGet, SubnetTest) {
  struct Case {
    const char *ip, *gateway, *mask;
    int same;
  } cases[] = {
      {"192.168.1.10", "192.168.1.1", "255.255.255.0", 1},
      {"192.168.2.10", "192.168.1.1", "255.255.255.0", 0},
      {"10.1.2.3", "172.16.0.1", "0.0.0.0", 1},
      {"a", "", "255.255.255.0", 1},       // both all ones
      {"10.0.0.1", "10.0.0.1", "x", 1},    // an invalid mask demands equal addresses
      {"10.0.0.1", "10.0.0.2", "x", 0},
  };
  Net n;
  for (const Case& c : cases) EXPECT_EQ(c.same, n.CMD_IsSameNetSegment(c.ip, c.gateway, c.mask)) << c.ip;
}

// wifidhcp stands last so that the "no dhcp" row can cut it off with substr. Access-point entries
// are appended behind it by the tests.
const std::string kWifiFixed =
    "[Success] wifiexist=1;wifiname=wlan0;wifien=1;wifiip=10.0.0.5;wifimask=255.255.255.0;wifimac=00:11;"
    "wifigw=10.0.0.1;wifissid=Office;wifisecen=1;wifisectype=2;wifiwepopt=7;wifiwepindex=3;wifiweptype=1;"
    "wifiweppass=k3y;wifidhcp=0;";

// The start values 99 and "*" do not occur in the replies, so an output that the reader left alone
// can be told from one it wrote.
struct WifiOut {
  int exist = 99, en = 99, secen = 99, dhcp = 99;
  CString name = "*", ip = "*", mask = "*", mac = "*", gw = "*", ssid = "*", pass = "*";
  unsigned int sectype = 99, wepopt = 99, wepindex = 99, weptype = 99;
  std::vector<Wifi_AP_S> aps;
  int Get(Net& n) {
    return n.CMD_GetWifiInfo(exist, name, en, ip, mask, mac, gw, ssid, secen, sectype, wepopt, wepindex, weptype,
                             pass, dhcp, aps);
  }
};

// In "no dhcp" a missing fixed field gives 0 and keeps the old list, although ap0 is complete. An
// access point without enc is skipped without ending the list: ap1 is dropped and ap2 still read.
// An SSID ends at its first comma, so "Cafe,Bar" becomes "Cafe".
TEST(CCMDNetGet, Wifi) {
  Wifi_AP_S old{};
  old.szSSID[0] = '*';
  struct Case {
    const char* name;
    int sendResult;
    std::string reply;
    int result;
    std::vector<std::string> ssids;  // {"*"}: untouched
  } cases[] = {
      {"no ap", 1, kWifiFixed, 1, {}},
      {"no dhcp", 1, kWifiFixed.substr(0, kWifiFixed.find("wifidhcp")) + "ap0=ssid:A,enc:1,;", 0, {"*"}},
      {"ap1 without enc", 1, kWifiFixed + "ap0=ssid:A,enc:1,;ap1=ssid:B,;ap2=ssid:C,enc:2,;", 1, {"A", "C"}},
      {"ssid cut at comma", 1, kWifiFixed + "ap0=ssid:Cafe,Bar,enc:0,;", 1, {"Cafe"}},
      {"failed send", 0, kWifiFixed + "ap0=ssid:A,enc:1,;", 0, {"*"}},
  };
  for (const Case& c : cases) {
    Net n;
    n.Answer(c.sendResult, c.reply);
    WifiOut o;
    // The marked old entry shows whether the list was replaced or left alone; "no ap" must succeed
    // and empty it.
    o.aps = {old};
    EXPECT_EQ(c.result, o.Get(n)) << c.name;
    // The reply does carry wifiwepopt=7, yet the output keeps its start value.
    EXPECT_EQ(99u, o.wepopt) << c.name;  // never read
    if (c.ssids == std::vector<std::string>{"*"}) {
      ASSERT_EQ(1u, o.aps.size()) << c.name;
      EXPECT_STREQ("*", o.aps[0].szSSID);
    } else {
      ASSERT_EQ(c.ssids.size(), o.aps.size()) << c.name;
      for (size_t k = 0; k < o.aps.size(); ++k) EXPECT_EQ(c.ssids[k], o.aps[k].szSSID) << c.name;
    }
    EXPECT_EQ((std::vector<std::string>{"wificfg -act list"}), n.sent);
  }
  Net n;
  // An SSID of 300 characters is cut to 259 and still terminated, and enc is read as a signed
  // number.
  n.Answer(1, kWifiFixed + "ap0=ssid:" + std::string(300, 's') + ",enc:-1,;");
  WifiOut o;
  ASSERT_EQ(1, o.Get(n));
  EXPECT_EQ(1, o.exist);
  EXPECT_EQ("wlan0", o.name);
  EXPECT_EQ("k3y", o.pass);
  EXPECT_EQ(3u, o.wepindex);
  ASSERT_EQ(1u, o.aps.size());
  EXPECT_EQ(std::string(259, 's'), o.aps[0].szSSID);
  EXPECT_EQ(-1, o.aps[0].nEnc);
}

TEST(CCMDNetGet, WifiTraces) {
  TraceCapture traces;
  Net n;
  n.Answer(0, "");
  WifiOut o;
  EXPECT_EQ(0, o.Get(n));
  n.Answer(1, kWifiFixed);
  EXPECT_EQ(1, o.Get(n));
  std::vector<std::string> texts;
  for (const auto& l : traces.Lines())
    if (l.level == 0x1000) texts.push_back(l.text);
  // The end of the access-point list is the reader's warning, with the key
  // masked.
  EXPECT_NE(std::string::npos, traces.All().find("no find [ap0=]"));
  // The reply of the second call holds wifiweppass=k3y, so a warning that quoted it unmasked would
  // fail here.
  EXPECT_EQ(std::string::npos, traces.All().find("k3y"));
  EXPECT_EQ((std::vector<std::string>{"CCMDNet::CMD_GetWifiInfo begin", "CCMDNet::CMD_GetWifiInfo send failed",
                                      "CCMDNet::CMD_GetWifiInfo begin"}),
            texts);
}

TEST(CCMDNetGet, NetBaseAnd3G) {
  Net n;
  CString t[5] = {"*", "*", "*", "*", "*"};
  int dhcp = 99;
  // The gateway is missing from this reply. Reading stops there: the mask is already stored, while
  // dhcp keeps 99 although ethdhcp=1 is present.
  n.Answer(1, "[Success] ethip=1.2.3.4;ethmac=m;ethmask=255.0.0.0;dns=d;ethdhcp=1;");
  EXPECT_EQ(0, n.CMD_GetNetInfo(t[0], t[1], t[2], t[3], t[4], dhcp));
  EXPECT_EQ("255.0.0.0", t[2]);
  EXPECT_EQ("*", t[3]);
  EXPECT_EQ(99, dhcp);
  CString ip = "*", mask = "*", gw = "*";
  // The values are passed on as text; "1", "2" and "3" are not checked as addresses.
  n.Answer(1, "[Success] wifiip=1;wifimask=2;wifigw=3;");
  EXPECT_EQ(1, n.CMD_GetWifiBaseInfo(ip, mask, gw));
  EXPECT_EQ("3", gw);

  int ben = 99, reboot = 99;
  Days days{{9, 9, 9}};
  // An empty schedule ends the read before ben, and the old list entry stays.
  n.Answer(1, "[Success] timestrategy=;ben=1;rebooten=1;");
  EXPECT_EQ(0, n.CMD_Get3GNet(ben, reboot, days));
  EXPECT_EQ(1u, days.size());
  EXPECT_EQ(99, ben);
  // The schedule replaces the old entry and ben is stored before the missing rebooten makes the
  // result 0. That missing number sets its output to 0 instead of leaving 99.
  n.Answer(1, "[Success] timestrategy=2:5,;ben=1;");
  EXPECT_EQ(0, n.CMD_Get3GNet(ben, reboot, days));
  ASSERT_EQ(1u, days.size());
  EXPECT_EQ(2, days[0].nDay);
  EXPECT_EQ(1, ben);
  EXPECT_EQ(0, reboot);
  // The order of fields in the reply does not matter, and the two new entries replace the earlier
  // one instead of being added to it.
  n.Answer(1, "[Success] rebooten=-1;ben=1;timestrategy=0:1,3:-2147483647,;");
  EXPECT_EQ(1, n.CMD_Get3GNet(ben, reboot, days));
  EXPECT_EQ(-1, reboot);
  EXPECT_EQ(2u, days.size());
}

}  // namespace
