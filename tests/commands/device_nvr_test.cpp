// The recorder class over a real session against the simulated device: the
// thirteen forwarded calls, the paged device list, combined serial-port
// sets, another thread's commands in between, and no password in any trace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "CCMDDevRecord.h"
#include "CCMDNvr.h"
#include "command_fixtures.h"
#include "device_fixture.h"
#include "value_table.h"

using namespace cmdtest;

namespace {

std::string Device(int i, const char* name) {
  char buf[512];
  std::snprintf(buf, sizeof(buf), "name%d=%s;addr%d=10.0.0.%d;user%d=u;pwd%d=hunter2;port%d=554;chn%d=1;online%d=1;",
                i, name, i, i + 1, i, i, i, i, i);
  return buf;
}

TEST_F(OnDevice, NvrForwardsOnItsSession) {
  Authenticate();
  dev->scriptCommand(Match::Exact, "sysctrl -act list",
                     Body("[Success] status=normal;arben=1;arbtm=3;arbweek=5;"));
  dev->scriptCommand(Match::Exact, "timecfg -act list",
                     Body("[Success] time=2147483648;timezone=8;ntpen=1;ntphost=pool.example;"));
  dev->scriptCommand(Match::Exact, "version -act list",
                     Body("[Success] kernelver=K;serverver=S;webver=W;devname=N;devid=I;"));
  CCMDNvr nvr(session.get());
  EXPECT_EQ(1, nvr.CMD_Reboot());
  EXPECT_EQ(1, nvr.CMD_Reset());
  EXPECT_EQ(1, nvr.CMD_LoadDefault());
  CString status;
  EXPECT_EQ(1, nvr.CMD_GetSystemStatus(status));
  EXPECT_EQ("normal", status);
  int arben = 0;
  unsigned int arbtm = 0, arbweek = 0;
  EXPECT_EQ(1, nvr.CMD_GetAutoRebootCfg(arben, arbtm, arbweek));
  EXPECT_EQ(5u, arbweek);
  EXPECT_EQ(1, nvr.CMD_SetAutoRebootCfg(1, 2, 3));
  EXPECT_EQ(1, nvr.CMD_SetTime(2147483648UL));
  EXPECT_EQ(0, nvr.CMD_SetTimeZone(35));  // refused: not sent
  EXPECT_EQ(1, nvr.CMD_SetTimeZone(34));
  unsigned long time = 0;
  unsigned int zone = 0;
  EXPECT_EQ(1, nvr.CMD_GetTimeInfo(time, zone));
  EXPECT_EQ(2147483648UL, time);
  EXPECT_EQ(8u, zone);
  EXPECT_EQ(1, nvr.CMD_SetNTPInfo(1, "pool.example"));
  int ntpen = 0;
  CString host;
  EXPECT_EQ(1, nvr.CMD_GetNTPInfo(ntpen, host));
  EXPECT_EQ("pool.example", host);
  EXPECT_EQ(0, nvr.CMD_SetDevName(std::string(37, 'n').c_str()));  // refused: not sent
  EXPECT_EQ(1, nvr.CMD_SetDevName("Recorder"));
  CString v[5];
  EXPECT_EQ(1, nvr.CMD_GetDevInfomation(v[0], v[1], v[2], v[3], v[4]));
  EXPECT_EQ("I", v[3]);
  EXPECT_EQ("N", v[4]);
  const std::vector<std::string> expected = {
      "sysctrl -act set -cmd 0",        "sysctrl -act set -cmd 1",
      "sysctrl -act set -cmd 2",        "sysctrl -act list",
      "sysctrl -act list",              "sysctrl -act set -arben 1 -arbtm 2 -arbweek 3",
      "timecfg -act set -time -2147483648", "timecfg -act set -timezone 34",
      "timecfg -act list",              "timecfg -act set -ntpen 1 -ntphost pool.example",
      "timecfg -act list",              "version -act set -devname Recorder",
      "version -act list"};
  EXPECT_EQ(expected, Commands(*dev));
}

TEST_F(OnDevice, NvrPagesComPortsAndSecrets) {
  Authenticate();
  TraceCapture traces;
  dev->scriptCommand(Match::Exact, "nvr -act list -nvscount", Body("[Success] nvscount=7;"));
  dev->scriptCommand(Match::Exact, "nvr -act list -nvspage 0:5",
                     Body("[Success] " + Device(0, "a") + Device(1, "b") + Device(2, "c") + Device(3, "d") +
                          Device(4, "e")));
  dev->scriptCommand(Match::Exact, "nvr -act list -nvspage 1:5", Body("[Success] " + Device(0, "f") + Device(1, "g")));
  CCMDNvr nvr(session.get());
  std::vector<Nvr_Man_Nvs_S> list;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(1, nvr.CMD_GetNvsVector(list));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
  ASSERT_EQ(7u, list.size());
  EXPECT_STREQ("e", list[4].szName);
  EXPECT_STREQ("f", list[5].szName);
  EXPECT_STREQ("10.0.0.2", list[6].szAddr);

  const std::string com1 = "comcfg -act set -comname COM1 -type 0 -baud 9600 -data 8 -stop 1 -check 0";
  dev->scriptCommand(Match::Exact, com1, Body(com1, 500));
  Nvr_ComSet_S a{}, b{};
  std::snprintf(a.szComName, sizeof(a.szComName), "COM1");
  a.nBaud = 9600;
  a.nData = 8;
  a.nStop = 1;
  std::snprintf(b.szComName, sizeof(b.szComName), "COM2");
  b.nBaud = 4800;
  EXPECT_EQ(0, nvr.CMD_SetComSet({a, b}));

  const std::string pppoe =
      "pppoecfg -act set -ethno 1 -enable 1 -user u -passwd s3cret -redial 1 -interval 30 -retrys 3";
  dev->scriptCommand(Match::Exact, pppoe, Body(pppoe, 500));
  EXPECT_EQ(0, nvr.CMD_SetPPPOEInfo(1, 1, "u", "s3cret", 1, 30, 3));
  EXPECT_EQ((std::vector<std::string>{"nvr -act list -nvscount", "nvr -act list -nvspage 0:5",
                                      "nvr -act list -nvspage 1:5", com1,
                                      "comcfg -act set -comname COM2 -type 0 -baud 4800 -data 0 -stop 0 -check 0",
                                      pppoe}),
            Commands(*dev));
  const std::string all = traces.All();
  EXPECT_NE(std::string::npos, all.find("no find [name2=]")) << all;
  EXPECT_EQ(std::string::npos, all.find("hunter2")) << all;
  EXPECT_EQ(std::string::npos, all.find("s3cret")) << all;
}

TEST_F(OnDevice, NvrPagesWhileAnotherThreadSends) {
  Authenticate();
  dev->scriptCommand(Match::Exact, "nvr -act list -nvscount", Body("[Success] nvscount=10;"));
  Reply page = Body("[Success] " + Device(0, "a") + Device(1, "b") + Device(2, "c") + Device(3, "d") + Device(4, "e"));
  page.delayMs = 3;
  dev->scriptCommand(Match::Prefix, "nvr -act list -nvspage", page);
  std::atomic<bool> done{false};
  std::atomic<int> setFailures{0}, sets{0};
  std::thread other([&] {
    CCMDDevRecord rec(session.get());
    while (!done) {
      if (rec.CMD_SetDevRecordChn("1", 2) != 1) ++setFailures;
      ++sets;
    }
  });
  CCMDNvr nvr(session.get());
  for (int round = 0; round < 3; ++round) {
    std::vector<Nvr_Man_Nvs_S> list;
    EXPECT_EQ(1, nvr.CMD_GetNvsVector(list));
    EXPECT_EQ(10u, list.size());
  }
  done = true;
  other.join();
  EXPECT_EQ(0, setFailures.load());
  EXPECT_GT(sets.load(), 0);
}

TEST_F(OnDevice, ValueCheckThroughTheNvrClass) {
  Authenticate();
  CCMDNvr nvr(session.get());
  auto plus0 = [](const CString& v) {
    std::string s = v.str() + "0";
    return CString(s.data(), static_cast<int>(s.size()));
  };
  RunValueTable(*dev, {
      {"CMD_SetEthMac", [&](const CString& v) { return nvr.CMD_SetEthMac(1, v); },
       [](const std::string& v) { return "ethcfg -act set -ethno 1 -mac " + v; }},
      {"CMD_SetPPPOEInfo", [&](const CString& v) { return nvr.CMD_SetPPPOEInfo(1, 1, "u", plus0(v), 1, 2, 3); },
       [](const std::string& v) {
         return "pppoecfg -act set -ethno 1 -enable 1 -user u -passwd " + v + "0 -redial 1 -interval 2 -retrys 3";
       }},
      {"CMD_SetEthInfo dns",
       [&](const CString& v) {
         Nvr_Eth_S e{};
         std::snprintf(e.szIP, sizeof(e.szIP), "10.0.0.2");
         std::snprintf(e.szGateway, sizeof(e.szGateway), "10.0.0.1");
         std::snprintf(e.szMask, sizeof(e.szMask), "255.0.0.0");
         return nvr.CMD_SetEthInfo(0, {e}, v, 1);
       },
       [](const std::string& v) {
         return "ethcfg -act set -ethno 0 -dns " + v + " -ethdhcp 1 -ip0 10.0.0.2 -gateway0 10.0.0.1 -mask0 255.0.0.0";
       }},
  });
}

}  // namespace
