// The partner-platform classes over a real session against the simulated
// device: exact bytes received, replies read back, and the shared value
// table through each class's text arguments.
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
#include "device_fixture.h"
#include "value_table.h"

using namespace cmdtest;

namespace {

TEST_F(OnDevice, PlatformRoundTrips) {
  Authenticate();
  TraceCapture traces;
  CCMDTorVix torvix(session.get());
  CCMDKelMaz kelmaz(session.get());
  CCMDKuj kuj(session.get());
  EXPECT_EQ(1, torvix.CMD_SetTorVixCfg("ID", "Lobby", "srv.example", 9000, "", 0, 1, 2, 1, 0, 1, 0));
  dev->scriptCommand(Match::Exact, "torvixcfg -act list",
                     Body("[Success] cameralens1id=ID;cameralens1name=Lobby;serveraddress=srv.example;instrport=9000;"
                          "alarmaddress=;alarmport=0;alarminnumber=1;alarmoutnumber=2;enablemdstart=1;"
                          "enablemdstop=0;enablevloststart=1;enablevlostresume=0;"));
  CString id, name, server, alarm;
  unsigned int n[4] = {};
  int e[4] = {};
  ASSERT_EQ(1, torvix.CMD_GetTorVixCfg(id, name, server, n[0], alarm, n[1], n[2], n[3], e[0], e[1], e[2], e[3]));
  EXPECT_EQ("ID", id);
  EXPECT_EQ("Lobby", name);
  EXPECT_EQ(9000u, n[0]);
  EXPECT_EQ("", alarm);
  EXPECT_EQ(2u, n[3]);
  EXPECT_EQ(1, e[2]);

  // A failing device that echoes the registration command: no password in
  // any trace.
  const std::string reg =
      "kelmazcfg -act set -regsequence seq -regpassword Zq9Xw7 -appserverip 10.0.0.1 -appserverport 1 -devrereg 1 "
      "-adslrereg 1 -rtvideoport 1 -pbvideoport 1 -audiocallport 1 -rtvideocount 1 -pbvideocount 1";
  dev->scriptCommand(Match::Exact, reg, Body(reg, 500));
  EXPECT_EQ(0, kelmaz.CMD_SetKelMazCfg("seq", "Zq9Xw7", "10.0.0.1", 1, 1, 1, 1, 1, 1, 1, 1));
  EXPECT_EQ(1, kuj.CMD_SetType("X1"));

  const std::vector<std::string> expected = {
      "torvixcfg -act set -cameralens1name Lobby -cameralens1id ID -serveraddress srv.example -instrport 9000 "
      "-alarmaddress  -alarmport 0 -alarminnumber 1 -alarmoutnumber 2 -enablemdstart 1 -enablemdstop 0 "
      "-enablevloststart 1 -enablevlostresume 0",
      "torvixcfg -act list", reg, "product -act set -type X1"};
  EXPECT_EQ(expected, Commands(*dev));
  const std::string all = traces.All();
  EXPECT_NE(std::string::npos, all.find("-regpassword ******")) << all;
  EXPECT_EQ(std::string::npos, all.find("Zq9Xw7")) << all;
  EXPECT_NE(std::string::npos, all.find("CCMDKuj::CMD_SetType type=X1")) << all;
}

TEST_F(OnDevice, ValueCheckThroughThePlatformClasses) {
  Authenticate();
  CCMDVesk vesk(session.get());
  CCMDKelMaz kelmaz(session.get());
  CCMDTorVix torvix(session.get());
  CCMDPoLemSaRind plsr(session.get());
  CCMDTizm tizm(session.get());
  CCMDXolt xolt(session.get());
  CCMDQSol qsol(session.get());
  CCMDKuj kuj(session.get());
  // Texts with a length limit get a "0" appended, which changes no case's
  // verdict.
  auto plus0 = [](const CString& v) {
    std::string s = v.str() + "0";
    return CString(s.data(), static_cast<int>(s.size()));
  };
  RunValueTable(*dev, {
      {"CMD_SetVeskCfg", [&](const CString& v) { return vesk.CMD_SetVeskCfg("d", 1, v, 2, 3, 4); },
       [](const std::string& v) {
         return "veskcfg -act set -eddnsaddr d -eddnsport 1 -ealarmaddr " + v + " -ealarmport 2 -snsrcmd 3 -snsraddr 4";
       }},
      {"CMD_SetKelMazCfg",
       [&](const CString& v) { return kelmaz.CMD_SetKelMazCfg("s", plus0(v), "i", 1, 1, 1, 1, 1, 1, 1, 1); },
       [](const std::string& v) {
         return "kelmazcfg -act set -regsequence s -regpassword " + v +
                "0 -appserverip i -appserverport 1 -devrereg 1 -adslrereg 1 -rtvideoport 1 -pbvideoport 1 "
                "-audiocallport 1 -rtvideocount 1 -pbvideocount 1";
       }},
      {"CMD_SetTorVixCfg",
       [&](const CString& v) { return torvix.CMD_SetTorVixCfg("i", "n", "s", 1, v, 0, 0, 0, 0, 0, 0, 0); },
       [](const std::string& v) {
         return "torvixcfg -act set -cameralens1name n -cameralens1id i -serveraddress s -instrport 1 -alarmaddress " +
                v +
                " -alarmport 0 -alarminnumber 0 -alarmoutnumber 0 -enablemdstart 0 -enablemdstop 0 "
                "-enablevloststart 0 -enablevlostresume 0";
       }},
      {"CMD_SetPoLemSaRindCfg", [&](const CString& v) { return plsr.CMD_SetPoLemSaRindCfg(plus0(v), "s", 0, 1, 1, 1, 0); },
       [](const std::string& v) {
         return "plsrcfg -act set -chn 0 -hdevid " + v +
                "0 -hserveraddress s -hconnecttype 0 -hvideoport 1 -haudioport 1 -hinstrport 1 -hmaxconnect 0";
       }},
      {"CCMDTizm::CMD_SetCfg", [&](const CString& v) { return tizm.CMD_SetCfg(v, 1); },
       [](const std::string& v) { return "tizmcfg -act set -addr " + v + " -port 1"; }},
      {"CCMDXolt::CMD_SetCfg", [&](const CString& v) { return xolt.CMD_SetCfg(v, 1); },
       [](const std::string& v) { return "xoltcfg -act set -svraddr " + v + " -svrport 1"; }},
      {"CCMDQSol::CMD_SetCfg", [&](const CString& v) { return qsol.CMD_SetCfg(1, v, 2, 3, 4); },
       [](const std::string& v) {
         return "qsolcfg -act set -enable 1 -serveraddr " + v + " -serverport 2 -serverchn1 3 -serverchn2 4";
       }},
      {"CMD_SetType", [&](const CString& v) { return kuj.CMD_SetType(v); },
       [](const std::string& v) { return "product -act set -type " + v; }},
  });
}

}  // namespace
