// Device-side recording and decoding over a real session against the
// simulated device: exact bytes (also a body far above 4096 bytes), replies
// read back, no password in any trace, and the shared value table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CCMDDevDecode.h"
#include "CCMDDevRecord.h"
#include "command_fixtures.h"
#include "device_fixture.h"
#include "value_table.h"

using namespace cmdtest;

namespace {

// The expected lines are built as literal text, and the same samba string serves as script key,
// echoed reply and expected command. The trace checks come last, when the commands and the echoed
// failure have been captured.
TEST_F(OnDevice, RecordingRoundTrip) {
  Authenticate();
  TraceCapture traces;
  CCMDDevRecord rec(session.get());
  EXPECT_EQ(1, rec.CMD_SetDevPreRecord("1", 1, 10u));
  // The reserve is written as a signed 32-bit number, so 4294967295 goes out as -1. The schedule
  // entry {0, 1, 5} becomes 0:-2147483643, the top bit for the flag plus 5.
  EXPECT_EQ(1, rec.CMD_SetDevDiskStrategy("1", 4294967295UL, static_cast<E_DevDiskStrategy>(1), 60,
                                          static_cast<E_DevFileStrategy>(0), {{0, 1, 5}}));
  // The password contains a blank, so masking that stopped at the first blank would leave Xw7 in
  // the trace. The two halves are therefore searched for separately below.
  const std::string samba = "sambarecordcfg -act set -chn 1 -path //nas/rec -user u -passwd Zq9 Xw7 -enable 1";
  dev->scriptCommand(Match::Exact, samba, Body(samba, 500));
  EXPECT_EQ(0, rec.CMD_SetSambaRecordCfg("1", "//nas/rec", "u", "Zq9 Xw7", 1));
  dev->scriptCommand(Match::Exact, "devrecordcfg -act list -chn 2/1",
                     Body("[Success] recordstatus1=7;recordstatus2=5;diskreserve=1;"));
  E_DevRecord_Status st{};
  // The number before the slash selects the status key: channel 2/1 yields recordstatus2, which is
  // 5, and not the 7 of recordstatus1.
  EXPECT_EQ(1, rec.CMD_GetDevRecordStatus("2/1", st));
  EXPECT_EQ(5, st);
  const std::vector<std::string> expected = {
      "devrecordcfg -act set -chn 1 -prerecorden 1 -prerecordlen 10",
      "devrecordcfg -act set -chn 1 -diskreserve -1 -diskstrategy 1 -filetime 60 -filestrategy 0 -schedule "
      "0:-2147483643,",
      samba, "devrecordcfg -act list -chn 2/1"};
  EXPECT_EQ(expected, Commands(*dev));
  const std::string all = traces.All();
  // The command's head must be present in the trace, so the missing password cannot be explained
  // by nothing having been traced.
  EXPECT_NE(std::string::npos, all.find("cmd=sambarecordcfg -act set")) << all;
  EXPECT_EQ(std::string::npos, all.find("Zq9")) << all;
  EXPECT_EQ(std::string::npos, all.find("Xw7")) << all;
}

// The large body is sent first, and two ordinary commands follow on the same session to show that
// it still works afterwards. Because the first body is huge, it is checked against a rebuilt
// string and its declared length.
TEST_F(OnDevice, DecodingRoundTripAndALargeStrategy) {
  Authenticate();
  TraceCapture traces;
  CCMDDevDecode dec(session.get());
  // 80 entries with 259-byte texts: one body of about 100 KB.
  std::vector<Dev_Decode_Strategy_S> list(80);
  for (auto& s : list) {
    // Zeroing comes before filling, so the byte after the 259 letters stays 0 and ends the text.
    std::memset(&s, 0, sizeof(s));
    for (char* f : {s.name, s.ip, s.chn, s.user, s.pwd}) std::memset(f, 'x', 259);
    s.port = 554;
    s.time = 30;
  }
  EXPECT_EQ(1, dec.CMD_SetDevDecodeStrategy("1", list));
  const std::string start = "devdecodeimm -act set -chn 1 -state 1 -nvsname cam -nvsip 10.0.0.2 -nvschn 0 "
                            "-nvsport 554 -nvsuser admin -nvspwd s3cret";
  // The echoed failure brings the password back in the reply, which the last check searches for in
  // the traces.
  dev->scriptCommand(Match::Exact, start, Body(start, 500));
  EXPECT_EQ(0, dec.CMD_StartImmediatelyDecodeNvs("1", "cam", "10.0.0.2", "0", 554, "admin", "s3cret"));
  dev->scriptCommand(Match::Exact, "devdecode -act list -chn 1 -state 0",
                     Body("[Success] devstate=1;strategy_number=3;"));
  int state = 0;
  unsigned int number = 0;
  EXPECT_EQ(1, dec.CMD_GetDevActiveDecodeState("1", state, number));
  EXPECT_EQ(1, state);
  EXPECT_EQ(3u, number);

  const Record record = dev->record();
  // The pointers refer to elements of record, so that copy must outlive them. Requests with
  // another method are skipped, which makes index 0 the large strategy and index 1 the immediate
  // decode.
  std::vector<const RecordedRequest*> cmds;
  for (const auto& r : record.requests)
    if (r.request.method == "CMD") cmds.push_back(&r);
  ASSERT_EQ(3u, cmds.size());
  std::string big = "devdecode -act set -chn 1 -strategy ";
  const std::string x(259, 'x');
  // The entry's index, counted from 0, stands in front of each key, so entry 0 begins with 0name=
  // and entry 79 with 79name=.
  for (int i = 0; i < 80; ++i) {
    const std::string n = std::to_string(i);
    big += n + "name=" + x + ";" + n + "ip=" + x + ";" + n + "chn=" + x + ";" + n + "port=554;" + n + "user=" + x +
           ";" + n + "pwd=" + x + ";" + n + "time=30;";
  }
  EXPECT_EQ(big + "\r\n", cmds[0]->request.body);
  // The header is checked for null before it is dereferenced. Its value counts the closing CR LF,
  // hence the 2 added to the command's size.
  ASSERT_NE(nullptr, cmds[0]->request.header("Content-Length"));
  EXPECT_EQ(std::to_string(big.size() + 2), *cmds[0]->request.header("Content-Length"));
  EXPECT_EQ(start, cmds[1]->command);
  const std::string all = traces.All();
  EXPECT_EQ(std::string::npos, all.find("s3cret")) << all;
}

TEST_F(OnDevice, ValueCheckThroughTheRecordingClasses) {
  Authenticate();
  // The get rows need replies with the keys they read, and the prefix leaves the channel free. The
  // set rows run on the default reply.
  dev->scriptCommand(Match::Prefix, "devrecordcfg -act list", Body("[Success] rcrdchn=1;"));
  dev->scriptCommand(Match::Prefix, "devdecode -act list", Body("[Success] devstate=0;"));
  CCMDDevRecord rec(session.get());
  CCMDDevDecode dec(session.get());
  RunValueTable(*dev, {
      {"CMD_SetDevRecordChn", [&](const CString& v) { return rec.CMD_SetDevRecordChn(v, 2); },
       [](const std::string& v) { return "devrecordcfg -act set -chn " + v + " -rcrdchn 2"; }},
      {"CMD_GetDevRecordChn",
       [&](const CString& v) {
         unsigned int c = 0;
         return rec.CMD_GetDevRecordChn(v, c);
       },
       [](const std::string& v) { return "devrecordcfg -act list -chn " + v; }},
      {"CMD_SetNfsRecordCfg passwd", [&](const CString& v) { return rec.CMD_SetNfsRecordCfg("1", "/r", "u", v, 1); },
       [](const std::string& v) { return "nfsrecordcfg -act set -chn 1 -path /r -user u -passwd " + v + " -enable 1"; }},
      {"CMD_SetDevDecodeState", [&](const CString& v) { return dec.CMD_SetDevDecodeState(v, 1, 2); },
       [](const std::string& v) { return "devdecode -act set -chn " + v + " -state 1 -strategy_number 2"; }},
      {"CMD_GetDevActiveDecodeState",
       [&](const CString& v) {
         int s = 0;
         unsigned int n = 0;
         return dec.CMD_GetDevActiveDecodeState(v, s, n);
       },
       [](const std::string& v) { return "devdecode -act list -chn " + v + " -state 0"; }},
      {"CMD_StartImmediatelyDecodeNvs user",
       [&](const CString& v) { return dec.CMD_StartImmediatelyDecodeNvs("1", "n", "ip", "0", 1, v, "p"); },
       [](const std::string& v) {
         // The value stands in the middle of the line, so this row also checks that the password
         // field follows it unchanged.
         return "devdecodeimm -act set -chn 1 -state 1 -nvsname n -nvsip ip -nvschn 0 -nvsport 1 -nvsuser " + v +
                " -nvspwd p";
       }},
  });
}

}  // namespace
