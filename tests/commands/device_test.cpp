// Command objects over a real session against the simulated device: the
// exchange of CMD_SendCMDRequest, and Sets and Gets of the encoder and
// picture settings with the device's record of the exact command lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CCMDBase.h"
#include "CCMDBps.h"
#include "CCMDColor.h"
#include "CRTSPProtocol.h"
#include "command_fixtures.h"
#include "value_table.h"
#include "devicesim/device.h"
#include "device_fixture.h"
#include "platform/timer.h"

using namespace devicesim;
using namespace cmdtest;

namespace {

// Drives command objects over one session to the simulated device, from the raw exchange up to the
// encoder and picture classes. A test usually authenticates, scripts replies by exact line or
// prefix, calls the command and compares its result and outputs with the device's record. Lines
// without a scripted rule get the device's own reply, which the Sets here count as success.
// Command objects borrow the fixture's session, so several of them, even on different threads, can
// share it.
class Bound : public CCMDBase {
 public:
  // Stores the session pointer in the base directly, which gives the plain base class something to
  // send through. The pointer is borrowed from the fixture and must outlive the object.
  explicit Bound(CRTSPProtocol* s) { m_pRTSPProtocol = s; }
};

// Accepts every reply, to show the success check is reached through the table.
class AcceptAll : public Bound {
 public:
  using Bound::Bound;
  // Overrides the base's virtual reply check, so even a body without "[Success]" counts as
  // success.
  int CMD_ParseCMDReply(CString) override { return 1; }
};

// Leaves out Authenticate on purpose: the call must give 0, write one trace line at level 0x100
// and put no CMD request on the wire.
TEST_F(OnDevice, NotAuthenticatedSendsNothing) {
  TraceCapture traces;
  Bound b(session.get());
  CString reply;
  EXPECT_EQ(0, b.CMD_SendCMDRequest("enccfg -act list -chn 1", reply));
  // The session's own threads may trace too; ours is the one line.
  int ours = 0;
  for (const auto& l : traces.Lines())
    if (l.text == "CCMDBase::CMD_SendCMDRequest RTSP_SendCMDRequest not Authrication" && l.level == 0x100) ++ours;
  EXPECT_EQ(1, ours);
  EXPECT_EQ(0u, dev->record().count("CMD"));
}

// Walks one base-class object through the whole exchange: texts refused before sending, the exact
// body of an accepted one, how status and mark decide the result, an overridden check, and a late
// reply to an older request.
TEST_F(OnDevice, SendAndReplyCases) {
  Authenticate();
  Bound b(session.get());

  // Line breaks and NUL: refused, nothing reaches the device.
  const CString refused[] = {"enccfg -act list\n-chn 1", "enccfg -act list\r", CString("enccfg\0 -x", 10),
                             "a\r\nCMD * RTSP/1.0"};
  // The reply is preset to "kept" to show that a refusal leaves the caller's string untouched,
  // unlike a failed exchange, which fills it.
  for (const CString& text : refused) {
    CString reply = "kept";
    EXPECT_EQ(0, b.CMD_SendCMDRequest(text, reply));
    EXPECT_EQ("kept", reply);
  }
  EXPECT_EQ(0u, dev->record().count("CMD"));

  // Accepted: the body is the text and CR LF, counted by Content-Length.
  CString reply;
  EXPECT_EQ(1, b.CMD_SendCMDRequest("enccfg -act list -chn 1", reply));
  EXPECT_NE(-1, reply.Find("[Success]"));
  const Record rec = dev->record();
  const RecordedRequest* last = rec.last("CMD");
  ASSERT_NE(nullptr, last);
  EXPECT_EQ("enccfg -act list -chn 1\r\n", last->request.body);
  ASSERT_NE(nullptr, last->request.header("Content-Length"));
  // The text has 23 characters and CR LF adds 2, so the header must say 25.
  EXPECT_EQ("25", *last->request.header("Content-Length"));

  // Success needs both status 200 and the exact mark "[Success]", which may stand anywhere in the
  // body but is case-sensitive. The caller's reply is filled on failure too: for 450, 500 and 501
  // it holds the status number.
  struct Case {
    const char* name;
    Reply reply;
    int result;
    const char* inReply;  // a text the caller's reply must hold
  } cases[] = {
      {"200 without the mark", Body("bps=1;"), 0, "bps=1;"},
      {"200 with the mark in lower case", Body("[success] bps=1;"), 0, "[success]"},
      {"200 with the mark after the fields", Body("bps=1; [Success]"), 1, "bps=1;"},
      {"450 with the mark", Body("[Success]", 450), 0, "450"},
      {"500", Body("[Success]", 500), 0, "500"},
      {"501", Body("", 501), 0, "501"},
  };
  // Taken before the loop, so that the comparison after it covers the failing statuses as well.
  const int lastError = session->RTSP_GetLastError();
  for (const Case& c : cases) {
    // Drops the previous case's rule, since all the cases script the same command text.
    dev->clearRules();
    dev->scriptCommand(Match::Exact, "x -act list", c.reply);
    CString got;
    EXPECT_EQ(c.result, b.CMD_SendCMDRequest("x -act list", got)) << c.name;
    EXPECT_NE(-1, got.Find(c.inReply)) << c.name << ": " << got.str();
  }
  // Command exchanges leave the session's last error alone.
  EXPECT_EQ(lastError, session->RTSP_GetLastError());

  // The success check is the table's: a class may replace it.
  dev->clearRules();
  dev->scriptCommand(Match::Exact, "y", Body("no mark"));
  // Both objects send "y" and get the same body without the mark, so the differing results can
  // come only from the overridden check.
  AcceptAll all(session.get());
  EXPECT_EQ(1, all.CMD_SendCMDRequest("y", reply));
  EXPECT_EQ(0, b.CMD_SendCMDRequest("y", reply));

  // An older reply first: skipped, the right one taken.
  dev->clearRules();
  Reply stale = Body("[Success] v=2;");
  stale.staleFirst = true;
  dev->scriptCommand(Match::Exact, "z", stale);
  EXPECT_EQ(1, b.CMD_SendCMDRequest("z", reply));
  int v = 0;
  // A result of 1 alone could also come from the older reply; reading v=2 ties the text to the
  // scripted one.
  EXPECT_EQ(1, b.GetParam(reply, "v=", ";", v));
  EXPECT_EQ(2, v);
}

// The device gets the command but never answers, and the call must give up with 0 instead of
// blocking.
TEST_F(OnDevice, SilenceGivesZero) {
  Authenticate();
  Reply omit;
  omit.omit = true;
  dev->scriptCommand(Match::Exact, "enccfg -act list -chn 1", omit);
  // Set only after Authenticate and cleared right after the call, so the replaced clock covers
  // just this exchange. The check in between is an EXPECT, which does not return on failure, so
  // the clock is always restored.
  NvsSetTestClock(0x30000, 20.0);
  Bound b(session.get());
  CString reply;
  // Real time from the standard library, independent of the test clock: the wait must end within 5
  // real seconds.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, b.CMD_SendCMDRequest("enccfg -act list -chn 1", reply));
  NvsClearTestClock();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// Two threads send different commands over one session at the same time. Channel 1 answers with
// bps 111 and gop 11, channel 2 with 222 and 22, so a reply handed to the wrong thread shows up in
// the values.
TEST_F(OnDevice, TwoThreadsEachGetTheirOwnReply) {
  Authenticate();
  dev->scriptCommand(Match::Exact, "enccfg -act list -chn 1",
                     Body("[Success] bps=111;maxbps=1;brmode=1;fps=1;preferfps=1;gop=11;"));
  Reply slow = Body("[Success] bps=222;maxbps=2;brmode=2;fps=2;preferfps=2;gop=22;");
  // Delays channel 2 so that its replies are still pending while the other thread sends, which
  // makes the exchanges overlap.
  slow.delayMs = 3;
  dev->scriptCommand(Match::Exact, "enccfg -act list -chn 2", slow);
  // Atomic because both workers add to them. Failed calls are counted apart from replies that
  // carry the other channel's values.
  std::atomic<int> wrong{0}, failed{0};
  auto worker = [&](const char* chn, int expectBps, int expectGop) {
    CCMDBps bps(session.get());
    for (int i = 0; i < 40; ++i) {
      int o[6] = {0, 0, 0, 0, 0, 0};
      if (!bps.CMD_GetBpsInfo(chn, o[0], o[1], o[2], o[3], o[4], o[5])) {
        ++failed;
        continue;
      }
      if (o[0] != expectBps || o[5] != expectGop) ++wrong;
    }
  };
  std::thread a(worker, "1", 111, 11);
  std::thread c(worker, "2", 222, 22);
  a.join();
  c.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_EQ(0, failed.load());
  // Two workers with 40 calls each, one command per call: 80, so nothing was dropped or sent
  // twice.
  EXPECT_EQ(80u, dev->record().count("CMD"));
}

TEST_F(OnDevice, EncoderSetAndGet) {
  Authenticate();
  CCMDBps bps(session.get());
  EXPECT_EQ(1, bps.CMD_SetBps("1", 2048));
  EXPECT_EQ(1, bps.CMD_SetFrameRate("1", 25));
  // The arguments after the channel are bps, brmode, preferfps, fps and gop, while the line puts
  // gop and fps before brmode. Thus 1024, 1, 0, 15, 30 gives -bps 1024 -gop 30 -fps 15 -brmode 1
  // -preferfps 0.
  EXPECT_EQ(1, bps.CMD_SetBpsInfo("2", 1024, 1, 0, 15, 30));
  EXPECT_EQ(0, bps.CMD_SetFrameRate("1", 31));  // refused: not sent
  dev->scriptCommand(Match::Exact, "enccfg -act list -chn 1",
                     Body("[Success] bps=2048;maxbps=8192;brmode=1;fps=25;preferfps=0;gop=50;"));
  int o[6] = {0, 0, 0, 0, 0, 0};
  // The outputs are not in the reply's order: preferfps comes out in o[3] and fps in o[4], though
  // the reply lists fps first.
  EXPECT_EQ(1, bps.CMD_GetBpsInfo("1", o[0], o[1], o[2], o[3], o[4], o[5]));
  EXPECT_EQ(2048, o[0]);
  EXPECT_EQ(8192, o[1]);
  EXPECT_EQ(1, o[2]);
  EXPECT_EQ(0, o[3]);
  EXPECT_EQ(25, o[4]);
  EXPECT_EQ(50, o[5]);
  int maxbps = 0;
  // Sends its own list command instead of reusing the previous reply, hence the second identical
  // list line in the expected log.
  EXPECT_EQ(1, bps.CMD_GetMaxBps("1", maxbps));
  EXPECT_EQ(8192, maxbps);
  const std::vector<std::string> expected = {
      "enccfg -act set -chn 1 -bps 2048",
      "enccfg -act set -chn 1 -fps 25",
      "enccfg -act set -chn 2 -bps 1024 -gop 30 -fps 15 -brmode 1 -preferfps 0",
      "enccfg -act list -chn 1",
      "enccfg -act list -chn 1",
  };
  EXPECT_EQ(expected, Commands(*dev));
}

// Sends picture settings and reads them back through both list commands, then compares the whole
// log. The refused hue of 256 must leave no line there.
TEST_F(OnDevice, PictureSetAndGet) {
  Authenticate();
  CCMDColor color(session.get());
  EXPECT_EQ(1, color.CMD_SetVideoColor("1", 128, 64, 32, 16, 300, 50));
  const Record rec = dev->record();
  const RecordedRequest* last = rec.last("CMD");
  ASSERT_NE(nullptr, last);
  const std::string line = "vicfg -act set -chn 1 -bright 128 -contrast 64 -saturation 32 -hue 16 -gain 300 "
                           "-lampfrequency 50 -save 1";
  EXPECT_EQ(line + "\r\n", last->request.body);
  // Computed from the text, plus 2 for CR LF, so the length check follows the expected line if
  // that changes.
  EXPECT_EQ(std::to_string(line.size() + 2), *last->request.header("Content-Length"));

  EXPECT_EQ(1, color.CMD_SetVideoBrightness("1", 200));
  // The unsigned value is written as a signed 32-bit number: 0x80000000 reaches the device as
  // -2147483648.
  EXPECT_EQ(1, color.CMD_SetShutterMode(0x80000000u));
  EXPECT_EQ(0, color.CMD_SetVideoHue("1", 256));  // refused: not sent
  dev->scriptCommand(Match::Exact, "vicfg -act list -chn 1",
                     Body("[Success] bright=200;contrast=64;saturation=32;hue=16;gain=300;lampfrequency=50;"
                          "defbright=128;defcontrast=128;defsaturation=128;defhue=128;defgain=0;deflampfrequency=60;"));
  unsigned int v[12] = {};
  // Six current values come first, then their six defaults. Each default's name contains the plain
  // name, as defbright contains bright, so every pair has different numbers (200 and 128, for
  // example) to expose a mix-up.
  EXPECT_EQ(1, color.CMD_GetVideoColor("1", v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11]));
  const unsigned int want[12] = {200, 64, 32, 16, 300, 50, 128, 128, 128, 128, 0, 60};
  for (int k = 0; k < 12; ++k) EXPECT_EQ(want[k], v[k]) << k;
  dev->scriptCommand(Match::Exact, "image_ctrl -act list",
                     Body("[Success] AGC=1;brightness=2;contrast=3;saturation=4;sharpness=5;shuttermode=6;"
                          "shutterspeed=7;"));
  unsigned int im[7] = {};
  EXPECT_EQ(1, color.CMD_GetImageParams(im[0], im[1], im[2], im[3], im[4], im[5], im[6]));
  // The reply numbers its fields 1 to 7 in output order, so a swapped pair fails at the index
  // printed.
  for (int k = 0; k < 7; ++k) EXPECT_EQ(static_cast<unsigned>(k + 1), im[k]) << k;
  const std::vector<std::string> expected = {
      line,
      "vicfg -act set -chn 1 -bright 200",
      "image_ctrl -act set -shuttermode -2147483648",
      "vicfg -act list -chn 1",
      "image_ctrl -act list",
  };
  EXPECT_EQ(expected, Commands(*dev));
}

// The value check's table through one Set and one Get of every command class,
// as the device logs the lines.
TEST_F(OnDevice, ValueCheckThroughEveryClass) {
  Authenticate();
  // A prefix rule, because the channel text changes with each table case. The Set lines start
  // differently and fall through to the device's own reply.
  dev->scriptCommand(Match::Prefix, "enccfg -act list",
                     Body("[Success] bps=2048;maxbps=8192;brmode=1;fps=25;preferfps=0;gop=50;"));
  dev->scriptCommand(Match::Prefix, "vicfg -act list",
                     Body("[Success] bright=1;contrast=2;saturation=3;hue=4;defbright=5;defcontrast=6;"
                          "defsaturation=7;defhue=8;"));
  CCMDBps bps(session.get());
  // The reply scripted above holds just the eight fields that the eight-output form of
  // CMD_GetVideoColor reads, without gain and lampfrequency.
  CCMDColor color(session.get());
  RunValueTable(*dev, {
      {"CMD_SetBps", [&](const CString& v) { return bps.CMD_SetBps(v, 2048); },
       [](const std::string& v) { return "enccfg -act set -chn " + v + " -bps 2048"; }},
      {"CMD_GetBpsInfo",
       [&](const CString& v) {
         int o[6] = {};
         return bps.CMD_GetBpsInfo(v, o[0], o[1], o[2], o[3], o[4], o[5]);
       },
       [](const std::string& v) { return "enccfg -act list -chn " + v; }},
      {"CMD_SetVideoHue", [&](const CString& v) { return color.CMD_SetVideoHue(v, 16); },
       [](const std::string& v) { return "vicfg -act set -chn " + v + " -hue 16"; }},
      {"CMD_GetVideoColor",
       [&](const CString& v) {
         unsigned int o[8] = {};
         return color.CMD_GetVideoColor(v, o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7]);
       },
       [](const std::string& v) { return "vicfg -act list -chn " + v; }},
  });
}

}  // namespace
