// Network-interface commands over a real session against the simulated
// device: exact bytes, a Wi-Fi reply read back, no Wi-Fi key in any trace,
// and the shared value table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CCMDNet.h"
#include "command_fixtures.h"
#include "device_fixture.h"
#include "value_table.h"

using namespace cmdtest;

namespace {

TEST_F(OnDevice, NetRoundTripWithoutTheKeyInTraces) {
  Authenticate();
  TraceCapture traces;
  CCMDNet net(session.get());
  EXPECT_EQ(1, net.CMD_SetNetInfo("192.168.1.10", "00:11:22:33:44:55", "255.255.255.0", "192.168.1.1", "8.8.8.8", 0));
  EXPECT_EQ(0, net.CMD_SetNetInfo("192.168.1.10", "255.255.255.0", "192.168.2.1", "8.8.8.8", 0));  // not sent
  const std::string wifi =
      "wificfg -act set -wifien 1 -wifiip 10.0.0.5 -wifimask 255.255.255.0 -wifigw 10.0.0.1 -wifissid Office -wifisecen "
      "1 -wifisectype 2 -wifiwepopt 0 -wifiwepindex 1 -wifiweptype 0 -wifiweppass s3cret -wifidhcp 0";
  dev->scriptCommand(Match::Exact, wifi, Body(wifi, 500));
  EXPECT_EQ(0, net.CMD_SetWifiInfo(1, "10.0.0.5", "255.255.255.0", "10.0.0.1", "Office", 1, 2, 0, 1, 0, "s3cret", 0));
  dev->scriptCommand(Match::Exact, "wificfg -act list",
                     Body("[Success] wifiexist=1;wifiname=wlan0;wifien=1;wifiip=10.0.0.5;wifimask=255.255.255.0;"
                          "wifimac=m;wifigw=10.0.0.1;wifissid=Office;wifisecen=1;wifisectype=2;wifiwepindex=1;"
                          "wifiweptype=0;wifiweppass=s3cret;wifidhcp=0;ap0=ssid:Office,enc:2,;ap1=ssid:Lab,enc:0,;"));
  int i[4] = {};
  CString t[8];
  unsigned int u[4] = {};
  std::vector<Wifi_AP_S> aps;
  ASSERT_EQ(1, net.CMD_GetWifiInfo(i[0], t[0], i[1], t[1], t[2], t[3], t[4], t[5], i[2], u[0], u[1], u[2], u[3], t[6],
                                   i[3], aps));
  EXPECT_EQ("s3cret", t[6]);
  ASSERT_EQ(2u, aps.size());
  EXPECT_STREQ("Lab", aps[1].szSSID);
  EXPECT_EQ((std::vector<std::string>{"ethcfg -act set -ethip 192.168.1.10 -ethmask 255.255.255.0 -ethmac "
                                      "00:11:22:33:44:55 -ethgw 192.168.1.1 -dns 8.8.8.8 -ethdhcp 0",
                                      wifi, "wificfg -act list"}),
            Commands(*dev));
  const std::string all = traces.All();
  EXPECT_NE(std::string::npos, all.find("IP and GateWay is not same Network Segment")) << all;
  EXPECT_EQ(std::string::npos, all.find("s3cret")) << all;
}

TEST_F(OnDevice, ValueCheckThroughTheNetClass) {
  Authenticate();
  CCMDNet net(session.get());
  auto plus0 = [](const CString& v) {
    std::string s = v.str() + "0";
    return CString(s.data(), static_cast<int>(s.size()));
  };
  RunValueTable(*dev, {
      {"CMD_SetNetInfo dns",
       [&](const CString& v) { return net.CMD_SetNetInfo("10.0.0.2", "255.0.0.0", "10.0.0.1", plus0(v), 0); },
       [](const std::string& v) {
         return "ethcfg -act set -ethip 10.0.0.2 -ethmask 255.0.0.0 -ethgw 10.0.0.1 -dns " + v + "0 -ethdhcp 0";
       }},
      {"CMD_SetMacAddr", [&](const CString& v) { return net.CMD_SetMacAddr("10.0.0.2", plus0(v)); },
       [](const std::string& v) { return "ethcfg -act set -ethip 10.0.0.2 -ethmac " + v + "0"; }},
      {"CMD_SetWifiInfo key",
       [&](const CString& v) {
         return net.CMD_SetWifiInfo(1, "10.0.0.5", "255.0.0.0", "10.0.0.1", "s", 0, 0, 0, 0, 0, plus0(v), 0);
       },
       [](const std::string& v) {
         return "wificfg -act set -wifien 1 -wifiip 10.0.0.5 -wifimask 255.0.0.0 -wifigw 10.0.0.1 -wifissid s "
                "-wifisecen 0 -wifisectype 0 -wifiwepopt 0 -wifiwepindex 0 -wifiweptype 0 -wifiweppass " +
                v + "0 -wifidhcp 0";
       }},
  });
}

}  // namespace
