// Session behaviour under the simulated device's fault modes: silence,
// wrong and stale CSeq, shaped writes, replies behind frames, a device
// that closes, oversize datagrams, a reply missing its fields.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "CRTSPProtocol.h"
#include "devicesim/device.h"
#include "platform/timer.h"

using namespace devicesim;

// Reaches the session's protected server-style reply.
class CRTSPProtocolTestPeer {
 public:
  static int SendReply(CRTSPProtocol& s, int status) { return s.RTSP_SendReply(status); }
};

namespace {

// Both counters are atomic because tests poll them from their own thread while the session's
// callback increments them.
struct Count {
  std::atomic<int> video{0};
  std::atomic<int> audio{0};
};

// `user` must be the Count given as pUser. It is dereferenced without a null check, and a zero
// isVideo counts as audio.
unsigned OnRtp(unsigned char*, int, int isVideo, void* user) {
  Count* c = static_cast<Count*>(user);
  (isVideo ? c->video : c->audio)++;
  return 0;
}

// The zero fill matters: fields not assigned here, such as the user name and password, stay empty,
// so these sessions connect without credentials. A transport of 0 sends media over UDP, while 1
// puts it on the same connection as the replies.
RTSP_CONNECT_S Rec(uint16_t port, int transport, Count* c) {
  RTSP_CONNECT_S r;
  std::memset(&r, 0, sizeof(r));
  r.stPreview.nConnectType = transport;
  r.stPreview.nPort = port;
  std::snprintf(r.stPreview.szStreamName, 260, "%s", "ch0");
  std::snprintf(r.stPreview.szDevIP, 260, "%s", "127.0.0.1");
  r.pfnRTPData = &OnRtp;
  r.pUser = c;
  return r;
}

// Polls every 10 ms, so the default 5000 allows 500 sleeps. The condition is evaluated once more
// after the loop, which catches a change during the last sleep. It therefore has to stay true once
// reached, as a growing counter does. With ms below 10 it is checked without sleeping.
bool WaitUntil(const std::function<bool()>& f, int ms = 5000) {
  for (int i = 0; i < ms / 10 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return f();
}

// Runs the session's time-outs fast: 5 s of session time pass in 0.25 s.
struct FastClock {
  // Tied to scope so that the test clock is also cleared when a failing ASSERT returns early from
  // the test.
  FastClock() { NvsSetTestClock(0x20000, 20.0); }
  ~FastClock() { NvsClearTestClock(); }
};

Rule ReplyRule(const char* method, Reply r, int times = -1) {
  Rule rule;
  rule.method = method;
  rule.reply = r;
  rule.times = times;
  return rule;
}

}  // namespace

// Only DESCRIBE goes unanswered, so RTSP_Connect still succeeds and the failure surfaces in
// RTSP_MakeAuthentication. The session must then be idle, and a disconnect from that state still
// returns 0.
TEST(SessionFaults, SilentDescribeTimesOutWithAStatusFailure) {
  Device dev;
  dev.start();
  Reply omit;
  omit.omit = true;
  dev.addRule(ReplyRule("DESCRIBE", omit));
  FastClock fast;
  CRTSPProtocol s;
  Count c;
  RTSP_CONNECT_S r = Rec(dev.port(), 1, &c);
  ASSERT_EQ(0, s.RTSP_Connect(&r));
  // steady_clock measures real time and is not sped up by FastClock, so the bound below limits how
  // long the test itself may hang.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(RET_RTSPERR_STATUS, s.RTSP_MakeAuthentication());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(RTP_RUNSTATE_IDLE, s.RTSP_GetRTPRunState());
  EXPECT_EQ(0, s.RTSP_DisConnect());
}

// A SETUP reply counts only if its CSeq matches the request. The header name may be in lower case,
// and a stale reply ahead of the right one is skipped rather than treated as a failure.
TEST(SessionFaults, WrongAndStaleCSeq) {
  struct Case {
    const char* name;
    Reply::CSeq cseq;
    bool staleFirst;
    int setupResult;
  } cases[] = {
      {"wrong cseq on SETUP", Reply::CSeq::Wrong, false, -1},
      {"missing cseq on SETUP", Reply::CSeq::Missing, false, -1},
      {"lower-case header name", Reply::CSeq::LowerName, false, 0},
      {"a stale copy first", Reply::CSeq::Echo, true, 0},
  };
  for (const Case& k : cases) {
    Device dev;
    dev.start();
    Reply rep;
    rep.cseq = k.cseq;
    rep.staleFirst = k.staleFirst;
    dev.addRule(ReplyRule("SETUP", rep));
    FastClock fast;
    CRTSPProtocol s;
    Count c;
    RTSP_CONNECT_S r = Rec(dev.port(), 1, &c);
    ASSERT_EQ(0, s.RTSP_Connect(&r)) << k.name;
    ASSERT_EQ(0, s.RTSP_MakeAuthentication()) << k.name;
    int res = s.RTSP_MakeAVStream();
    // Only success or failure is compared, not the code: with setupResult -1, any nonzero res
    // gives false == false and passes.
    EXPECT_EQ(k.setupResult == 0, res == 0) << k.name << " gave " << res;
    if (res != 0) {
      EXPECT_EQ(RTP_RUNSTATE_IDLE, s.RTSP_GetRTPRunState()) << k.name;
    }
    EXPECT_EQ(0, s.RTSP_DisConnect()) << k.name;
  }
}

TEST(SessionFaults, ShapedAndCoalescedWritesDeliverEverything) {
  struct Case {
    const char* name;
    WriteShaping shaping;
  } cases[] = {
      // The first receive after authentication must begin a unit (the
      // 8 bytes "RTSP/1.0" of the SETUP reply): a smaller piece read alone
      // would be dropped, so no piece is smaller.
      {"tiny pieces", {8, 0, 0}},
      {"pieces with pauses", {300, 5, 0}},
      {"coalesced units", {0, 0, 4}},
  };
  for (const Case& k : cases) {
    Device dev;
    dev.start();
    Faults f;
    f.shaping = k.shaping;
    // Coalescing holds replies back until enough units are queued, so it is
    // switched on once media flow.
    if (k.shaping.coalesce == 0) dev.setFaults(f);
    CRTSPProtocol s;
    Count c;
    RTSP_CONNECT_S r = Rec(dev.port(), 1, &c);
    ASSERT_EQ(0, s.RTSP_Connect(&r)) << k.name;
    ASSERT_EQ(0, s.RTSP_MakeAuthentication()) << k.name;
    ASSERT_EQ(0, s.RTSP_MakeAVStream()) << k.name;
    if (k.shaping.coalesce != 0) dev.setFaults(f);
    // Both kinds must keep arriving, since losing the unit boundary in a split or merged read
    // would stall the stream for video and audio alike.
    EXPECT_TRUE(WaitUntil([&] { return c.video > 10 && c.audio > 2; })) << k.name;
    // A command reply behind media frames still reaches its reader.
    EXPECT_EQ(0, s.RTSP_RequestIFrame()) << k.name;
    EXPECT_EQ(0, s.RTSP_DisConnect()) << k.name;
  }
}

// Session is required even when media shares the connection, and Transport is required for UDP. A
// failed SETUP also discards the authentication, so the next RTSP_MakeAVStream is refused with
// RET_RTSPERR_AUTH instead of sending SETUP again.
TEST(SessionFaults, SetupReplyMissingItsFields) {
  struct Case {
    const char* name;
    int transport;
    const char* drop;
  } cases[] = {
      {"no session", 1, "Session"},
      {"no transport on udp", 0, "Transport"},
  };
  for (const Case& k : cases) {
    Device dev;
    dev.start();
    Reply rep;
    rep.dropHeaders = {k.drop};
    dev.addRule(ReplyRule("SETUP", rep));
    CRTSPProtocol s;
    Count c;
    RTSP_CONNECT_S r = Rec(dev.port(), k.transport, &c);
    ASSERT_EQ(0, s.RTSP_Connect(&r));
    ASSERT_EQ(0, s.RTSP_MakeAuthentication());
    EXPECT_EQ(-1, s.RTSP_MakeAVStream()) << k.name;
    EXPECT_EQ(RTP_RUNSTATE_IDLE, s.RTSP_GetRTPRunState()) << k.name;
    EXPECT_EQ(RTP_RUNSTATE_IDLE, s.RTSP_GetRTPRunState());
    EXPECT_EQ(RET_RTSPERR_AUTH, s.RTSP_MakeAVStream()) << "a second call finds the session idle";
    s.RTSP_DisConnect();
  }
}

// Covers the command path in order: refusal while idle, the mapping from reply status to result
// code, the exact bytes on the wire, and the size limit for raw commands.
TEST(SessionFaults, CommandStatusesAndSilence) {
  Device dev;
  dev.start();
  CRTSPProtocol s;
  Count c;
  RTSP_CONNECT_S r = Rec(dev.port(), 1, &c);
  ASSERT_EQ(0, s.RTSP_Connect(&r));
  // Idle: nothing is sent.
  EXPECT_EQ(RET_RTSPERR_AUTH, s.RTSP_SendCMDRequest(CString("devvecfg -act list")));
  EXPECT_EQ(RET_RTSPERR_AUTH, s.RTSP_RequestIFrame());
  ASSERT_EQ(0, s.RTSP_MakeAuthentication());
  struct Case {
    int status;
    bool omit;
    int result;
  } cases[] = {{200, false, 0}, {450, false, RET_RTSPERR_450}, {500, false, RET_RTSPERR_500},
               {501, false, RET_RTSPERR_501}, {404, false, RET_RTSPERR_500}, {0, true, RET_RTSPERR_500}};
  // Started only now, for the last row, where no reply comes and the read has to time out.
  FastClock fast;
  for (const Case& k : cases) {
    // Every row scripts the same "enccfg" prefix, so the previous row's answer is removed first.
    dev.clearRules();
    Reply rep;
    rep.status = k.status;
    rep.omit = k.omit;
    rep.body = "[Success]bps=512;";
    dev.scriptCommand(Match::Prefix, "enccfg", rep);
    // Sending reports 0 even in the error rows. The device's status shows up only when the reply
    // is read: 404 has no code of its own and gives RET_RTSPERR_500, as silence does.
    EXPECT_EQ(0, s.RTSP_SendCMDRequest(CString("enccfg -act list -chn 1")));
    CString reply;
    EXPECT_EQ(k.result, s.RTSP_RecevieCMDReply(reply)) << k.status;
    if (k.omit) {
      EXPECT_TRUE(reply.IsEmpty());
    }
  }
  ASSERT_TRUE(dev.waitFor([](const Record& rec) {
    for (const auto& q : rec.requests)
      if (q.request.method == "CMD") return true;
    return false;
  }));
  // The text form appends CR LF and counts it in Content-Length.
  const Record rec = dev.record();
  // Points into `rec`, so that snapshot must outlive it. All the recorded commands have the same
  // text, so it does not matter which one is last.
  const RecordedRequest* cmd = rec.last("CMD");
  ASSERT_NE(nullptr, cmd);
  EXPECT_EQ("enccfg -act list -chn 1", cmd->command);
  // The command has 23 characters, and CR LF makes 25.
  EXPECT_NE(std::string::npos, cmd->request.raw.find("Accept:TEXT/VQP\r\nContent-Length:25\r\n\r\nenccfg -act list -chn 1\r\n"));
  // Raw bytes: 4000 fit beside the head, 4050 do not.
  std::string bytes(4000, 'x');
  EXPECT_EQ(0, s.RTSP_SendCMDRequest((unsigned char*)bytes.data(), 4000));
  std::string big(4050, 'y');
  EXPECT_NE(0, s.RTSP_SendCMDRequest((unsigned char*)big.data(), 4050));
  s.RTSP_DisConnect();
}

// Both threads share one session and one connection, so a reply can be matched to its sender only
// by its text. Two workers of 40 rounds give the 80 expected below.
TEST(SessionFaults, TwoThreadsEachGetTheirOwnReply) {
  Device dev;
  dev.start();
  // Each command is answered with its own text, after a small delay.
  for (int t = 0; t < 2; ++t) {
    Reply rep;
    rep.body = "[Success]who=" + std::to_string(t) + ";";
    rep.delayMs = 3;
    dev.scriptCommand(Match::Exact, "who -act list -chn " + std::to_string(t), rep);
  }
  CRTSPProtocol s;
  Count c;
  RTSP_CONNECT_S r = Rec(dev.port(), 1, &c);
  ASSERT_EQ(0, s.RTSP_Connect(&r));
  ASSERT_EQ(0, s.RTSP_MakeAuthentication());
  std::atomic<int> wrong{0}, done{0};
  auto worker = [&](int id) {
    for (int i = 0; i < 40; ++i) {
      // Held across the send and the read. If it were released between them, the other thread
      // could read this command's reply. Nothing in between leaves the loop early, so the unlock
      // is always reached.
      s.RTSP_LockExchange();
      CString cmd;
      cmd.Format("who -act list -chn %d", id);
      int a = s.RTSP_SendCMDRequest(cmd);
      CString reply;
      int b = s.RTSP_RecevieCMDReply(reply);
      s.RTSP_UnlockExchange();
      CString want;
      want.Format("who=%d;", id);
      // Failures are counted here and checked after the joins. A result of -1 from Find means the
      // reply lacks this thread's own id.
      if (a != 0 || b != 0 || reply.Find(want) < 0) wrong++;
      done++;
    }
  };
  std::thread t0(worker, 0), t1(worker, 1);
  t0.join();
  t1.join();
  EXPECT_EQ(80, done.load());
  EXPECT_EQ(0, wrong.load());
  s.RTSP_DisConnect();
}

TEST(SessionFaults, OversizeDatagramsAreDroppedNotFatal) {
  DeviceConfig cfg;
  cfg.frameLimit = 0;
  cfg.profile.audio.codec = AudioCodec::None;
  Device dev(cfg);
  dev.start();
  CRTSPProtocol s;
  Count c;
  RTSP_CONNECT_S r = Rec(dev.port(), 0, &c);
  ASSERT_EQ(0, s.RTSP_Connect(&r));
  ASSERT_EQ(0, s.RTSP_MakeAuthentication());
  ASSERT_EQ(0, s.RTSP_MakeAVStream());
  int conn = dev.record().connections.back().id;
  // 60000 bytes is below the 65507 byte payload limit of UDP over IPv4, so it can travel as a
  // single datagram.
  dev.sendUdp(conn, 0, std::string(60000, 'z'));
  dev.sendUdp(conn, 0, std::string(32, '\x80'));
  EXPECT_TRUE(WaitUntil([&] { return c.video >= 1; }));
  EXPECT_EQ(RTP_RUNSTATE_STREAMING, s.RTSP_GetRTPRunState());
  s.RTSP_DisConnect();
}

TEST(SessionFaults, ReconnectStartsAtCSeqOneWithNewPorts) {
  Device dev;
  dev.start();
  CRTSPProtocol s;
  Count c;
  for (int round = 0; round < 2; ++round) {
    // Empties the record so that the DESCRIBE found below belongs to this round and not to the one
    // before.
    dev.clearRecord();
    RTSP_CONNECT_S r = Rec(dev.port(), 0, &c);
    ASSERT_EQ(0, s.RTSP_Connect(&r));
    ASSERT_EQ(0, s.RTSP_MakeAuthentication());
    ASSERT_EQ(0, s.RTSP_MakeAVStream());
    ASSERT_TRUE(dev.waitRequests("DESCRIBE", 1));
    const Record rec = dev.record();
    // DESCRIBE is the first request of a connection, so "1" in the second round shows that the
    // counter restarted on the same session object.
    EXPECT_EQ("1", rec.last("DESCRIBE")->request.cseq());
    EXPECT_EQ(0, s.RTSP_DisConnect());
    // The video socket handle is back to -1 after the disconnect, so the next round has to open a
    // new one.
    EXPECT_EQ(-1, s.m_emRTSPState.hSocketRTPV);
  }
}

TEST(SessionFaults, ServerStyleReplyGolden) {
  // A fixed local time on a one-digit day: the day is written with two digits.
  Device dev;
  dev.start();
  // At this rate a real second advances the clock by one microsecond, so both replies carry the
  // same Date.
  NvsSetTestClock(0x20000, 1e-6);  // the calendar stands still
  struct tm t = {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  // Lets mktime decide on daylight saving. The fields are read as local time, so the expected text
  // holds in any time zone.
  t.tm_isdst = -1;
  // Widened before the multiplication so that the milliseconds cannot overflow a 32-bit time_t.
  NvsSetTestCalendar(int64_t(mktime(&t)) * 1000);
  CRTSPProtocol s;
  Count c;
  RTSP_CONNECT_S r = Rec(dev.port(), 1, &c);
  ASSERT_EQ(0, s.RTSP_Connect(&r));
  ASSERT_EQ(0, CRTSPProtocolTestPeer::SendReply(s, 200));
  ASSERT_EQ(0, CRTSPProtocolTestPeer::SendReply(s, 404));
  // Compared byte for byte, including the extra line feeds after the date and the length. The two
  // replies take Cseq 1 and 2 because nothing was sent on this connection before them.
  const std::string want =
      "RTSP/1.0 200 OK \r\nDate: 05 Mar 2026 07:08:09\n \r\nCseq: 1\r\nPublic: SETUP, TEARDOWN, PLAY, PAUSE, "
      "CMD\r\nContent-Length:0\n\r\n\r\n"
      "RTSP/1.0 404 Not Found \r\nDate: 05 Mar 2026 07:08:09\n \r\nCseq: 2\r\nPublic: SETUP, TEARDOWN, PLAY, PAUSE, "
      "CMD\r\nContent-Length:0\n\r\n\r\n";
  // The stream may arrive in several pieces, so the wait is for the total size. The content is
  // compared afterwards, where a mismatch prints both texts.
  EXPECT_TRUE(dev.waitFor([&](const Record& rec) {
    std::string all;
    for (auto& in : rec.inbound) all += in.bytes;
    return all.size() >= want.size();
  }));
  std::string all;
  for (auto& in : dev.record().inbound) all += in.bytes;
  EXPECT_EQ(want, all);
  NvsClearTestClock();
  s.RTSP_DisConnect();
}
