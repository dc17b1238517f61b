// The serial-port and PTZ-request commands over a real session against the
// simulated device: exact bytes, replies read back, no authentication text
// in any trace, and the shared value table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CCMDCom.h"
#include "CCMDPTZReq.h"
#include "CCMDPelcod20.h"
#include "command_fixtures.h"
#include "device_fixture.h"
#include "value_table.h"

using namespace cmdtest;

namespace {

// The capture starts after authentication, so it holds traces from the commands under test. The
// two classes share one session, and their lines therefore land in one recorded sequence.
TEST_F(OnDevice, SerialPortAndPtzRequestRoundTrip) {
  Authenticate();
  TraceCapture traces;
  CCMDCom com(session.get());
  CCMDPTZReq req(session.get());
  // The parity is shortened to its first letter with the case kept: none is sent as n, and the N
  // in the value table stays N.
  EXPECT_EQ(1, com.CMD_SetComSet("1", 0, 1, 8, "none", 9600, 1, "PELCO-D"));
  dev->scriptCommand(Match::Exact, "ptzcfg -act list -chn 1",
                     Body("[Success] type=0;stop=1;data=8;parity=N;baud=9600;addr=1;protocol=PELCO-D;ps0=PELCO-D;"
                          "ps1=PELCO-P;"));
  // The five numbers receive type, stop, data, baud and address in that order; parity comes
  // between data and baud in the argument list.
  unsigned int n[5] = {};
  CString parity, protocol;
  ASSERT_EQ(1, com.CMD_GetComSet("1", n[0], n[1], n[2], parity, n[3], n[4], protocol));
  EXPECT_EQ("PELCO-D", protocol);
  std::vector<CString> list;
  // The protocols are read from the numbered keys ps0 and ps1 of the same reply. The list command
  // appears twice in the expected lines, so this call asks the device again and does not reuse the
  // earlier answer.
  ASSERT_EQ(1, com.CMD_GetSupportPTZProtocol("1", list));
  EXPECT_EQ((std::vector<CString>{"PELCO-D", "PELCO-P"}), list);
  const std::string ask = "ptzreq -act req -chn 1 -ip 10.0.0.5 -auth s3cret -tout 30";
  // Echoing the command with a 500 puts the authentication text into the failure reply as well, so
  // masking has to cover what comes back and not just what is sent.
  dev->scriptCommand(Match::Exact, ask, Body(ask, 500));
  EXPECT_EQ(0, req.CMD_SendPTZReq(1, "1", "10.0.0.5", "s3cret", 30));
  EXPECT_EQ((std::vector<std::string>{
                "ptzcfg -act set -chn 1 -type 0 -stop 1 -data 8 -parity n -baud 9600 -addr 1 -protocol PELCO-D",
                "ptzcfg -act list -chn 1", "ptzcfg -act list -chn 1", ask}),
            Commands(*dev));
  const std::string all = traces.All();
  // Finding the masked field first proves that the request was traced; without this check an empty
  // capture would satisfy the next one.
  EXPECT_NE(std::string::npos, all.find("-auth ******")) << all;
  EXPECT_EQ(std::string::npos, all.find("s3cret")) << all;
}

TEST_F(OnDevice, ValueCheckThroughTheSerialAndRequestClasses) {
  Authenticate();
  // The script serves the get row, whose channel varies. The two set rows rely on the default
  // reply.
  dev->scriptCommand(Match::Prefix, "ptzreq -act list", Body("[Success] ip=1.2.3.4;auth=a;"));
  CCMDCom com(session.get());
  CCMDPTZReq req(session.get());
  RunValueTable(*dev, {
      {"CMD_SetComSet", [&](const CString& v) { return com.CMD_SetComSet(v, 0, 1, 8, "N", 9600, 1, "P"); },
       [](const std::string& v) {
         return "ptzcfg -act set -chn " + v + " -type 0 -stop 1 -data 8 -parity N -baud 9600 -addr 1 -protocol P";
       }},
      {"CMD_SendPTZReq auth", [&](const CString& v) { return req.CMD_SendPTZReq(1, "1", "1.2.3.4", v, 5); },
       [](const std::string& v) { return "ptzreq -act req -chn 1 -ip 1.2.3.4 -auth " + v + " -tout 5"; }},
      {"CMD_GetPTZReq",
       [&](const CString& v) {
         CString ip, auth;
         return req.CMD_GetPTZReq(v, ip, auth);
       },
       [](const std::string& v) { return "ptzreq -act list -chn " + v; }},
  });
}

// The same command line is scripted twice, first to fail and then to succeed, to follow a failed
// start and a complete serial number write.
TEST_F(OnDevice, DomeFactoryCommandsRoundTrip) {
  Authenticate();
  CCMDPelcod20 dome(session.get());
  dev->scriptCommand(Match::Exact, "pelcod20ctrl -type 9 -cmd 1", Body("[Failed]", 500), 1);
  // The 500 turns into 0, and the check after it shows that a single line was sent, with no retry.
  EXPECT_EQ(0, dome.TestAgingStart());
  EXPECT_EQ((std::vector<std::string>{"pelcod20ctrl -type 9 -cmd 1"}), Commands(*dev));
  // SerialNumSet sends this same line before the packet with the number, so it has to succeed from
  // here on.
  dev->scriptCommand(Match::Exact, "pelcod20ctrl -type 9 -cmd 1", Body("[Success]"));
  dev->scriptCommand(Match::Exact, "pelcod20ctrl -type 13 -cmd 6", Body("[Success] dev_sequence=SN7;"));
  EXPECT_EQ(1, dome.SerialNumSet("SN7"));
  CString serial;
  EXPECT_EQ(1, dome.SerialNumGet(serial));
  EXPECT_EQ("SN7", serial);
  // The recorded commands accumulate over the test, so the first entry is the failed start from
  // above and the second belongs to SerialNumSet.
  EXPECT_EQ((std::vector<std::string>{"pelcod20ctrl -type 9 -cmd 1", "pelcod20ctrl -type 9 -cmd 1",
                                      "pelcod20ctrl -type 14 -cmd 4 -packet SN7", "pelcod20ctrl -type 13 -cmd 6"}),
            Commands(*dev));
}

// The serial write alone: SerialNumSet sends the preparatory pair first.
class DomeWrite : public CCMDPelcod20 {
 public:
  using CCMDPelcod20::CCMDPelcod20;
  using CCMDPelcod20::Pelcod20Ctrl;
};

TEST_F(OnDevice, ValueCheckThroughTheDomeClass) {
  Authenticate();
  // The derived class makes Pelcod20Ctrl callable from here, which lets a table value map to one
  // command line. SerialNumSet would add a line of its own in front.
  DomeWrite dome(session.get());
  // The class has no Get taking a text.
  RunValueTable(*dev, {
      {"Pelcod20Ctrl packet",
       [&](const CString& v) {
         CString reply;
         return dome.Pelcod20Ctrl(14, 4, v, reply);
       },
       [](const std::string& v) { return "pelcod20ctrl -type 14 -cmd 4 -packet " + v; }},
  });
}

}  // namespace
