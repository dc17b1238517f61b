// Whole-device commands over a real session against the simulated device:
// exact bytes, a reply read back, no account password in any trace, and the
// shared value table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CCMDSystem.h"
#include "command_fixtures.h"
#include "device_fixture.h"
#include "value_table.h"

using namespace cmdtest;

namespace {

// Runs the whole-device command class against the simulated device: replies are scripted, methods
// called, and results compared with the device's command log and, in the first test, with the
// captured traces. Authenticate must come first, because an unauthenticated session sends nothing.
// The dedicated DDNS hosts are set by a static call, so they outlive the command object. The
// second test feeds the shared text table through five methods.
TEST_F(OnDevice, SystemRoundTripWithoutSecretsInTraces) {
  Authenticate();
  TraceCapture traces;
  CCMDSystem sys(session.get());
  ASSERT_EQ(1, CCMDSystem::CMD_SetDedicatedDDNSHosts("hb.example", "dm.example"));
  const std::string pppoe = "pppoecfg -act set -nicsel 0 -pppoeen 1 -pppoeuser u -pppoepasswd hunter2";
  const std::string ddns = "ddnsorvek -act set -heartbeat hb.example -user u -password s3cret -maindomain dm.example "
                           "-mode 2";
  // Status 500 makes both Sets give 0, yet the lines still reach the device with the real
  // passwords; only the traces must mask them.
  dev->scriptCommand(Match::Exact, pppoe, Body(pppoe, 500));
  dev->scriptCommand(Match::Exact, ddns, Body(ddns, 500));
  EXPECT_EQ(0, sys.CMD_SetPPPOEInfo(Nic_Type{}, 1, "u", "hunter2"));
  // Neither "p" nor "h.example" is in the expected line: heartbeat and maindomain come from the
  // dedicated hosts set above.
  EXPECT_EQ(0, sys.CMD_SetDDNSInfo(1, 1, "p", "u", "s3cret", "h.example"));
  // Replaces the hosts, which would otherwise stay set for later tests in this process.
  CCMDSystem::CMD_SetDedicatedDDNSHosts("", "");
  EXPECT_EQ(1, sys.CMD_Reboot());
  dev->scriptCommand(Match::Exact, "portcfg -act list", Body("[Success] rtsp=554;web=80;audio=8001;update=8000;ftp=21;"));
  unsigned int p[5] = {};
  EXPECT_EQ(1, sys.CMD_GetCommunicationPort(p[0], p[1], p[2], p[3], p[4]));
  EXPECT_EQ(554u, p[0]);
  EXPECT_EQ(21u, p[4]);
  EXPECT_EQ((std::vector<std::string>{pppoe, ddns, "sysctrl -act set -cmd 0", "portcfg -act list"}), Commands(*dev));
  const std::string all = traces.All();
  // Finding the masked option proves the line was traced at all; without it the two searches below
  // could pass on empty traces.
  EXPECT_NE(std::string::npos, all.find("-pppoepasswd ******")) << all;
  EXPECT_EQ(std::string::npos, all.find("hunter2")) << all;
  EXPECT_EQ(std::string::npos, all.find("s3cret")) << all;
}

TEST_F(OnDevice, ValueCheckThroughTheSystemClass) {
  Authenticate();
  dev->scriptCommand(Match::Prefix, "modecfg -act list", Body("[Success] video_width=1;video_height=2;"));
  CCMDSystem sys(session.get());
  // Appends "0" so that the empty table text still gives a non-empty field. The explicit length
  // keeps the bytes after an embedded NUL: the 3-byte case becomes 4 bytes.
  auto plus0 = [](const CString& v) {
    std::string s = v.str() + "0";
    return CString(s.data(), static_cast<int>(s.size()));
  };
  RunValueTable(*dev, {
      {"CMD_SetChnEncoder",
       [&](const CString& v) { return sys.CMD_SetChnEncoder(v, VENCODE_FORMAT_H264, VENCODE_TYPE_D1, VI_STANDARD_PAL, 0); },
       [](const std::string& v) { return "modecfg -act set -chn " + v + " -format 2 -enctype 2 -standard 0 -vi 0"; }},
      {"CMD_GetChnVideoSize",
       [&](const CString& v) {
         unsigned int w = 0, h = 0;
         return sys.CMD_GetChnVideoSize(v, w, h);
       },
       [](const std::string& v) { return "modecfg -act list -chn " + v; }},
      {"CMD_SetPPPOEInfo", [&](const CString& v) { return sys.CMD_SetPPPOEInfo(Nic_Type{}, 1, "u", plus0(v)); },
       [](const std::string& v) { return "pppoecfg -act set -nicsel 0 -pppoeen 1 -pppoeuser u -pppoepasswd " + v + "0"; }},
      {"CMD_SetMorvelRegister", [&](const CString& v) { return sys.CMD_SetMorvelRegister(1, v, 2); },
       [](const std::string& v) { return "regcfg -act set -regen 1 -regaddr " + v + " -regport 2"; }},
      {"CMD_FormatDisk", [&](const CString& v) { return sys.CMD_FormatDisk(plus0(v), 1); },
       [](const std::string& v) { return "format -name " + v + "0 -enable 1"; }},
  });
}

}  // namespace
