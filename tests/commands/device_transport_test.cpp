// Transparent serial data over a real session against the simulated
// device: the body's exact bytes and length, the limits, the run-state
// gate, and another thread's command in between.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CCMDBps.h"
#include "CCMDTransPort.h"
#include "command_fixtures.h"
#include "device_fixture.h"

using namespace cmdtest;

namespace {

// Sends raw serial bytes inside a text command and checks what the device received. This helper
// picks the CMD requests out of a record, in order, so that bodies can be compared byte for byte.
// It returns pointers into the record passed in, which must therefore be a named object that
// outlives the result. The tests cover accepted bodies, refusals that send nothing, the
// authentication gate, and a second thread sharing the session.
std::vector<const RecordedRequest*> CmdRequests(const Record& rec) {
  std::vector<const RecordedRequest*> out;
  for (const auto& r : rec.requests)
    if (r.request.method == "CMD") out.push_back(&r);
  return out;
}

TEST_F(OnDevice, TransparentDataBodies) {
  Authenticate();
  CCMDTransPort tp(session.get());
  // NUL bytes at both ends and a CR LF inside: the length must come from the argument, as a string
  // function would stop at byte 0.
  std::string data(2048, 'x');
  data[0] = '\0';
  data[100] = '\r';
  data[101] = '\n';
  data[2047] = '\0';
  EXPECT_EQ(1, tp.CMD_SetTPCMD("1", reinterpret_cast<unsigned char*>(&data[0]), 2048));
  // A valid pointer with length 0 is accepted and gives an empty value, whereas a null pointer
  // with length 1 is refused below.
  unsigned char none = 0;
  EXPECT_EQ(1, tp.CMD_SetTPCMD("1", &none, 0));
  const Record rec = dev->record();
  const auto cmds = CmdRequests(rec);
  ASSERT_EQ(2u, cmds.size());
  EXPECT_EQ("ptz -cmd 100 -chn 1 -len 2048 -value " + data + "\r\n", cmds[0]->request.body);
  // 37 characters up to and including "-value ", 2048 data bytes and CR LF: 37 + 2048 + 2 = 2087.
  // With length 0 the prefix is 34, giving 36.
  EXPECT_EQ("2087", *cmds[0]->request.header("Content-Length"));
  EXPECT_EQ("ptz -cmd 100 -chn 1 -len 0 -value \r\n", cmds[1]->request.body);
  EXPECT_EQ("36", *cmds[1]->request.header("Content-Length"));

  // A reply without the mark gives 0.
  dev->scriptCommand(Match::Prefix, "ptz -cmd 100", Body("no mark"));
  EXPECT_EQ(0, tp.CMD_SetTPCMD("1", &none, 0));
}

TEST_F(OnDevice, TransparentDataRefusals) {
  Authenticate();
  TraceCapture traces;
  CCMDTransPort tp(session.get());
  // One byte over the accepted maximum of 2048.
  std::string data(2049, 'x');
  unsigned char* p = reinterpret_cast<unsigned char*>(&data[0]);
  EXPECT_EQ(0, tp.CMD_SetTPCMD("1", p, 2049));
  EXPECT_EQ(0, tp.CMD_SetTPCMD("1", p, -1));
  EXPECT_EQ(0, tp.CMD_SetTPCMD("1", nullptr, 1));
  EXPECT_EQ(0, tp.CMD_SetTPCMD("1\r\n", p, 1));
  EXPECT_EQ(0, tp.CMD_SetTPCMD("1 -x", p, 1));
  // Text, data and line end: 4097 bytes refused here, 4096 by the session
  // (its request head makes the whole request too long).
  EXPECT_EQ(0, tp.CMD_SetTPCMD(std::string(2011, 'c').c_str(), p, 2048));
  // Without the channel the text is 36 characters: 36 + 2010 + 2048 + 2 = 4096, and one more
  // channel character gives 4097.
  EXPECT_EQ(0, tp.CMD_SetTPCMD(std::string(2010, 'c').c_str(), p, 2048));
  EXPECT_EQ(0u, dev->record().count("CMD"));
  // These refusals are silent, unlike the missing authentication, which is traced.
  for (const auto& l : traces.Lines()) EXPECT_EQ(std::string::npos, l.text.find("CMD_SetTPCMD")) << l.text;

  CCMDTransPort unbound(nullptr);
  EXPECT_EQ(0, unbound.CMD_SetTPCMD("1", p, 1));
}

TEST_F(OnDevice, TransparentDataNeedsAnAuthenticatedSession) {
  TraceCapture traces;
  CCMDTransPort tp(session.get());
  // The arguments are valid, so only the session's state can cause the refusal.
  unsigned char b = 0x55;
  EXPECT_EQ(0, tp.CMD_SetTPCMD("1", &b, 1));
  int ours = 0;
  for (const auto& l : traces.Lines())
    if (l.text == "CMD_SetTPCMD not Authrication" && l.level == 0x100) ++ours;
  EXPECT_EQ(1, ours);
  EXPECT_EQ(0u, dev->record().count("CMD"));
}

TEST_F(OnDevice, TransparentDataAndATextCommandOnTwoThreads) {
  Authenticate();
  Reply slow = Body("[Success] tp=1;");
  // Holds the serial replies back so that the other thread's commands fall in between.
  slow.delayMs = 2;
  dev->scriptCommand(Match::Prefix, "ptz -cmd 100", slow);
  dev->scriptCommand(Match::Exact, "enccfg -act list -chn 1",
                     Body("[Success] bps=111;maxbps=1;brmode=1;fps=1;preferfps=1;gop=11;"));
  std::atomic<int> wrong{0};
  std::thread text([&] {
    CCMDBps bps(session.get());
    for (int i = 0; i < 30; ++i) {
      int o[6] = {};
      if (!bps.CMD_GetBpsInfo("1", o[0], o[1], o[2], o[3], o[4], o[5]) || o[0] != 111) ++wrong;
    }
  });
  CCMDTransPort tp(session.get());
  unsigned char bytes[4] = {0x81, 0x01, 0x06, 0xFF};
  for (int i = 0; i < 30; ++i)
    if (tp.CMD_SetTPCMD("1", bytes, 4) != 1) ++wrong;
  text.join();
  EXPECT_EQ(0, wrong.load());
  // 30 text commands and 30 serial ones, each sent exactly once.
  EXPECT_EQ(60u, dev->record().count("CMD"));
}

}  // namespace
