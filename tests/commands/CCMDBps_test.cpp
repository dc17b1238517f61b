// The encoder commands through the send seam: exact command lines, refused
// arguments, and the reply parser.
#include "CCMDBps.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "command_fixtures.h"

namespace {

// The tests queue a send result and a reply text with Answer and read the outgoing lines back from
// sent, so each case controls both ends of the exchange.
class Bps : public Seam<CCMDBps> {
 public:
  using CCMDBps::CMD_ParseBps;
};

// A nullptr line marks a call that must be refused. The pairs of cases on each side of a limit pin
// bps to 16 and up, with even the largest int accepted, gop to 10..50 and fps to 0..30. Negative
// brmode and preferfps values go out as given. CMD_SetBpsInfo keeps the same limits as the single
// setters, so a changed range needs its cases changed for both.
TEST(CCMDBpsSet, Lines) {
  ExpectLines<Bps>({
      {"bps 15", [](Bps& b) { return b.CMD_SetBps("1", 15); }, nullptr},
      {"bps 16", [](Bps& b) { return b.CMD_SetBps("1", 16); }, "enccfg -act set -chn 1 -bps 16"},
      {"bps -1", [](Bps& b) { return b.CMD_SetBps("1", -1); }, nullptr},
      {"bps max", [](Bps& b) { return b.CMD_SetBps("1", 2147483647); }, "enccfg -act set -chn 1 -bps 2147483647"},
      {"empty chn", [](Bps& b) { return b.CMD_SetBps("", 16); }, "enccfg -act set -chn  -bps 16"},
      {"gop 9", [](Bps& b) { return b.CMD_SetIFrameInterval("1", 9); }, nullptr},
      {"gop 10", [](Bps& b) { return b.CMD_SetIFrameInterval("1", 10); }, "enccfg -act set -chn 1 -gop 10"},
      {"gop 50", [](Bps& b) { return b.CMD_SetIFrameInterval("1", 50); }, "enccfg -act set -chn 1 -gop 50"},
      {"gop 51", [](Bps& b) { return b.CMD_SetIFrameInterval("1", 51); }, nullptr},
      {"prefer -5", [](Bps& b) { return b.CMD_SetFrameRatePrefer("1", -5); },
       "enccfg -act set -chn 1 -preferfps -5"},
      {"fps -1", [](Bps& b) { return b.CMD_SetFrameRate("1", -1); }, nullptr},
      {"fps 0", [](Bps& b) { return b.CMD_SetFrameRate("1", 0); }, "enccfg -act set -chn 1 -fps 0"},
      {"fps 30", [](Bps& b) { return b.CMD_SetFrameRate("1", 30); }, "enccfg -act set -chn 1 -fps 30"},
      {"fps 31", [](Bps& b) { return b.CMD_SetFrameRate("1", 31); }, nullptr},
      {"vbr -3", [](Bps& b) { return b.CMD_SetVBRMode("2", -3); }, "enccfg -act set -chn 2 -brmode -3"},
      // Arguments (chn, bps, brmode, preferfps, fps, gop); the line takes
      // bps, gop, fps, brmode, preferfps.
      {"info", [](Bps& b) { return b.CMD_SetBpsInfo("1", 16, -2, 3, 0, 10); },
       "enccfg -act set -chn 1 -bps 16 -gop 10 -fps 0 -brmode -2 -preferfps 3"},
      {"info distinct", [](Bps& b) { return b.CMD_SetBpsInfo("ch", 2048, 1, 2, 25, 50); },
       "enccfg -act set -chn ch -bps 2048 -gop 50 -fps 25 -brmode 1 -preferfps 2"},
      {"info fps 31", [](Bps& b) { return b.CMD_SetBpsInfo("1", 16, 0, 0, 31, 10); }, nullptr},
      {"info fps -1", [](Bps& b) { return b.CMD_SetBpsInfo("1", 16, 0, 0, -1, 10); }, nullptr},
      {"info gop 51", [](Bps& b) { return b.CMD_SetBpsInfo("1", 16, 0, 0, 0, 51); }, nullptr},
      {"info gop 9", [](Bps& b) { return b.CMD_SetBpsInfo("1", 16, 0, 0, 0, 9); }, nullptr},
      {"info bps 15", [](Bps& b) { return b.CMD_SetBpsInfo("1", 15, 0, 0, 0, 10); }, nullptr},
  });
}

TEST(CCMDBpsSet, ChannelsThatWouldChangeTheLineAreRefused) {
  // The explicit length 2 keeps the zero byte inside the string. Built from the plain literal, the
  // text would end at that byte and become the valid channel "1".
  const CString bad[] = {"1 -act del", "1\r\n", "1\n", CString("1\0", 2), "1\t-gop 99"};
  for (const CString& chn : bad) {
    Bps b;
    int v = 7;
    // The other arguments of these calls are within their limits (16 is the lowest bps, 10 the
    // lowest gop), so only the channel can cause the zeros.
    EXPECT_EQ(0, b.CMD_SetBps(chn, 16));
    EXPECT_EQ(0, b.CMD_SetIFrameInterval(chn, 25));
    EXPECT_EQ(0, b.CMD_SetFrameRatePrefer(chn, 1));
    EXPECT_EQ(0, b.CMD_SetFrameRate(chn, 25));
    EXPECT_EQ(0, b.CMD_SetVBRMode(chn, 1));
    EXPECT_EQ(0, b.CMD_SetBpsInfo(chn, 16, 0, 0, 0, 10));
    int o[6] = {7, 7, 7, 7, 7, 7};
    EXPECT_EQ(0, b.CMD_GetBpsInfo(chn, o[0], o[1], o[2], o[3], o[4], o[5]));
    EXPECT_EQ(0, b.CMD_GetMaxBps(chn, v));
    // The streamed sent[0] is evaluated only when the check fails, which is when sent has an
    // element to show.
    EXPECT_TRUE(b.sent.empty()) << b.sent[0];
    // A refused getter leaves its outputs at 7; it does not zero them as the parser does with a
    // missing brmode or gop.
    for (int x : o) EXPECT_EQ(7, x);
    EXPECT_EQ(7, v);
  }
}

TEST(CCMDBpsSet, SendResultIsPassedOn) {
  Bps b;
  b.Answer(0, "RTSP/1.0 200 OK\r\n\r\n");
  // The 0 comes from the send result and not from the reply, which reads "200 OK". The one line in
  // sent shows that the call was not refused beforehand.
  EXPECT_EQ(0, b.CMD_SetBps("1", 16));
  EXPECT_EQ(1u, b.sent.size());
}

// fps comes before preferfps here, so each key finds its own field.
const char kFull[] = "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n[Success] bps=512;maxbps=4096;brmode=1;fps=25;preferfps=2;gop=50;";

// Fields are read in the order bps, maxbps, brmode, preferfps, fps, gop, each at the first place
// its key text occurs. A missing brmode, or a gop without its ";", is set to 0 and ends the parse
// with result 0, leaving later outputs alone: without brmode the outputs are 512, 4096, 0, then 99
// three times. Because "fps=" is also the tail of "preferfps=", a reply with preferfps=2 ahead of
// fps=25 gives fps 2.
TEST(CCMDBpsGet, BpsInfo) {
  struct Case {
    const char* name;
    int sendResult;
    const char* reply;
    int result;
    int out[6];  // bps, maxbps, brmode, preferfps, fps, gop; 99 = untouched
  } cases[] = {
      {"full", 1, kFull, 1, {512, 4096, 1, 2, 25, 50}},
      {"failed send", 0, kFull, 0, {99, 99, 99, 99, 99, 99}},
      {"no gop", 1, "[Success] bps=512;maxbps=4096;brmode=1;fps=25;preferfps=2;", 0, {512, 4096, 1, 2, 25, 0}},
      {"no brmode", 1, "[Success] bps=512;maxbps=4096;preferfps=2;fps=25;gop=50;", 0, {512, 4096, 0, 99, 99, 99}},
      {"maxbps first", 1, "[Success] maxbps=4096;bps=512;brmode=1;fps=25;preferfps=2;gop=50;", 1,
       {4096, 4096, 1, 2, 25, 50}},
      {"preferfps first", 1, "[Success] bps=512;maxbps=4096;brmode=1;preferfps=2;fps=25;gop=50;", 1,
       {512, 4096, 1, 2, 2, 50}},
      {"fps first", 1, "[Success] fps=25;bps=512;maxbps=4096;brmode=1;preferfps=2;gop=50;", 1,
       {512, 4096, 1, 2, 25, 50}},
      {"wrap and junk", 1, "[Success] bps=4294967295;maxbps=-1;brmode=x;fps=25fps;preferfps=;gop= 10;", 1,
       {-1, -1, 0, 0, 25, 10}},
      {"last without end mark", 1, "[Success] bps=1;maxbps=2;brmode=3;preferfps=4;fps=5;gop=6", 0,
       {1, 2, 3, 4, 4, 0}},
  };
  for (const Case& c : cases) {
    Bps b;
    b.Answer(c.sendResult, c.reply);
    int o[6] = {99, 99, 99, 99, 99, 99};
    EXPECT_EQ(c.result, b.CMD_GetBpsInfo("3", o[0], o[1], o[2], o[3], o[4], o[5])) << c.name;
    for (int k = 0; k < 6; ++k) EXPECT_EQ(c.out[k], o[k]) << c.name << " output " << k;
    // ASSERT leaves the test here on a wrong count, because sent[0] below needs an element.
    ASSERT_EQ(1u, b.sent.size());
    EXPECT_EQ("enccfg -act list -chn 3", b.sent[0]);
  }
}

// CMD_GetMaxBps sends the same list command and its result depends on the whole reply: without gop
// it returns 0, though maxbps already holds 4096. When "bps=" is not found anywhere, the parse
// ends before maxbps is reached, and the output keeps 99 instead of turning 0.
TEST(CCMDBpsGet, MaxBps) {
  struct Case {
    const char* name;
    int sendResult;
    const char* reply;
    int result;
    int maxbps;
  } cases[] = {
      {"full", 1, kFull, 1, 4096},
      {"failed send", 0, kFull, 0, 99},
      {"no bps text at all", 1, "[Success] brmode=1;gop=50;", 0, 99},
      // "bps=" is found inside "maxbps=", so maxbps is read; then brmode is
      // missing.
      {"maxbps alone", 1, "[Success] maxbps=4096;", 0, 4096},
      {"maxbps first", 1, "[Success] maxbps=4096;bps=512;brmode=1;preferfps=2;fps=25;gop=50;", 1, 4096},
      {"no gop", 1, "[Success] bps=512;maxbps=4096;brmode=1;preferfps=2;fps=25;", 0, 4096},
  };
  for (const Case& c : cases) {
    Bps b;
    b.Answer(c.sendResult, c.reply);
    int maxbps = 99;
    EXPECT_EQ(c.result, b.CMD_GetMaxBps("1", maxbps)) << c.name;
    EXPECT_EQ(c.maxbps, maxbps) << c.name;
    ASSERT_EQ(1u, b.sent.size());
    EXPECT_EQ("enccfg -act list -chn 1", b.sent[0]);
  }
}

}  // namespace
