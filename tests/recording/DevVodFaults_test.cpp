// The stored-recording session and player against a misbehaving device:
// shaped writes, foreign channels, garbage and oversized replies in the
// stream, CSeq faults on the direct DESCRIBE read, key-frame statuses, a
// full accept queue, and a disconnect flag before the stop.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "CDevVodFile.h"
#include "NVSMessages.h"
#include "RTSPErrors.h"
#include "platform/socket.h"
#include "platform/timer.h"
#include "devicesim/device.h"
#include "vod_support.h"

using namespace vodtest;
using devicesim::AudioCodec;
using devicesim::StoredRecording;
using devicesim::VodConfig;
using devicesim::VodDevice;

namespace {

// Recording shared by the tests. With 5000 frames the stream should outlast an ordinary test, and
// the end-of-recording test cuts the count to 20 for itself.
StoredRecording Rec() {
  StoredRecording r;
  r.encoding = 2;
  r.audio = AudioCodec::PCMU;
  r.frames = 5000;
  return r;
}

// Counts pictures since the last Play, which zeroes it. Atomic because the decode callback may run
// on another thread while a test polls it.
std::atomic<int> g_pictures{0};

// Only frames with nType 5 are counted, so other frame types passing through the callback cannot
// satisfy PicturesGrow.
long CountPictures(long, BYTE*, long, FRAME_INFO* info, long) {
  if (info->nType == 5) ++g_pictures;
  return 0;
}

// Builds one RTSP interleaved unit: '$', a channel byte, then the payload length as 16 bits, high
// byte first. "rtcp" on channel 1 gives 24 01 00 04 and the four letters. A payload must stay
// below 65536 bytes, since higher length bits are dropped.
std::string Interleave(uint8_t ch, const std::string& payload) {
  std::string f = "$";
  f.push_back(char(ch));
  f.push_back(char(payload.size() >> 8));
  f.push_back(char(payload.size() & 0xFF));
  return f + payload;
}

// One simulated device and one player per test. TearDown destroys the player before it stops the
// device, so the player is never left running against a vanished peer.
struct Faults : ::testing::Test {
  // Replaces any earlier device, so a test may call this once per case. The port must be read
  // again afterwards, which Play does.
  void Start(VodConfig cfg) {
    dev.reset(new VodDevice(cfg));
    dev->start();
  }
  void TearDown() override {
    player.reset();
    if (dev) dev->stop();
  }
  // Zeroes the counter and registers the callback before StartVod, so pictures that arrive before
  // it returns are counted too. Returns StartVod's result, 0 on success.
  int Play(HWND msg = nullptr) {
    g_pictures = 0;
    player->SetDecodeCallBack(&CountPictures, 0, 0);
    VOD_FILE_CONNECT_S c = FileConn(dev->port(), "rec", nullptr, msg);
    return player->StartVod(&c);
  }
  // Measures growth from the moment of the call, not from the start of play: with 12 pictures
  // counted, PicturesGrow(5) waits for 17. Returns false if that takes longer than ms.
  bool PicturesGrow(int by, int ms = 4000) {
    int from = g_pictures;
    return WaitUntil([&] { return g_pictures >= from + by; }, ms);
  }
  std::unique_ptr<VodDevice> dev;
  std::unique_ptr<CDevVodFile> player{new CDevVodFile()};
};

TEST_F(Faults, ShapedWritesStillPlay) {
  struct Case {
    size_t piece;
    int coalesce;
  } cases[] = {{7, 0}, {0, 5}, {333, 3}};
  // The same player runs every case, each against a fresh device, so this also covers start after
  // stop. The player stops before its device does.
  for (const auto& k : cases) {
    VodConfig cfg;
    cfg.recording = Rec();
    cfg.pieceBytes = k.piece;
    cfg.coalesce = k.coalesce;
    Start(cfg);
    ASSERT_EQ(0, Play()) << k.piece << "/" << k.coalesce;
    EXPECT_TRUE(PicturesGrow(5)) << k.piece << "/" << k.coalesce;
    player->StopVod();
    dev->stop();
  }
}

// Each case injects bytes into a live stream and then makes two checks: growing pictures show that
// the reader found the next real unit, and a pause and resume show that replies are still matched
// to their requests.
TEST_F(Faults, ForeignUnitsInTheStreamArePassedOver) {
  VodConfig cfg;
  cfg.recording = Rec();
  Start(cfg);
  NvsRecordingWindow w("notice");
  ASSERT_EQ(0, Play(w.GetHwnd()));
  ASSERT_TRUE(PicturesGrow(3));
  // Read only once pictures flow, so the last connection in the record is the one that carries the
  // stream.
  const int conn = dev->record().connections.back().id;
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"other channels", Interleave(1, "rtcp") + Interleave(3, "rtcp") + Interleave('b', "data") +
                             Interleave('c', "TYPE=x") + Interleave(5, "five")},
      {"zero-length frames", Interleave(0, "") + Interleave(2, "")},
      {"garbage", "this is not a unit at all"},
      {"oversized reply", "RTSP/1.0 200 OK\r\nCSeq: 99\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x')},
      {"head without blank line", "RTSP/1.0 200 OK\r\n" + std::string(4200, 'h')},
      {"stale reply", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"},
  };
  // Pictures are checked before the pause because they need a running stream, and the resume
  // leaves it running for the next case. All cases share one connection, so damage from one would
  // show in those after it.
  for (const auto& k : cases) {
    dev->sendRaw(conn, k.bytes);
    EXPECT_TRUE(PicturesGrow(5)) << k.what;
    EXPECT_EQ(1, player->PauseVod(1)) << k.what;
    EXPECT_EQ(1, player->PauseVod(0)) << k.what;
  }
  // No injected bytes may pass for a lost connection: no notice reaches the window and the session
  // is still streaming.
  EXPECT_TRUE(w.Messages().empty());
  EXPECT_EQ(RTP_RUNSTATE_STREAMING, player->GetRTSPProtocolPointer()->RTSP_GetRTPRunState());
}

TEST_F(Faults, DirectDescribeReadSkipsStaleRepliesAndGathersPieces) {
  VodConfig cfg;
  cfg.recording = Rec();
  cfg.recording.describePiece = 9;  // the reply arrives in many small writes
  Start(cfg);
  // Selects the DESCRIBE answer: 1 puts a stale reply ahead of the good one, 2 sends a reply
  // without a properly spelled CSeq, 0 leaves the answer to the device.
  std::atomic<int> mode{1};
  // Returning true sends out in place of the device's own reply; returning false lets the device
  // answer as usual.
  dev->setHook([&](int, const devicesim::Request& q, std::string& out) {
    if (q.method != "DESCRIBE" || mode == 0) return false;
    std::string body = VodDevice::describeBody(Rec());
    std::string good = "RTSP/1.0 200 OK\r\nCSeq: " + q.cseq() + "\r\nContent-Type: application/sdp\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
    if (mode == 1) out = "RTSP/1.0 200 OK\r\nCSeq: 0\r\n\r\n" + good;            // stale first
    if (mode == 2) out = "RTSP/1.0 200 OK\r\ncseq: " + q.cseq() + "\r\n\r\n";  // wrong name only
    return true;
  });
  CDevVodProtocol s;
  s.RTSP_SetTimeOut(1);
  VOD_CONNECT_S c = Conn(dev->port(), "rec");
  ASSERT_EQ(0, s.RTSP_Connect(&c));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, s.RTSP_MakeAuthentication());
  // Below the one-second timeout, so the good reply must have been taken straight from behind the
  // stale one and not after a wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ(352, s.GetWidth());
  s.RTSP_DisConnect();
  // Lower-case "cseq" does not count as a match here, so the call must fail with the status error,
  // and within a bounded time.
  mode = 2;
  ASSERT_EQ(0, s.RTSP_Connect(&c));
  s.RTSP_SetTimeOut(1);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(RET_RTSPERR_STATUS, s.RTSP_MakeAuthentication());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3500));
  s.RTSP_DisConnect();
  // The pieced reply of the device itself.
  mode = 0;
  ASSERT_EQ(0, s.RTSP_Connect(&c));
  EXPECT_EQ(0, s.RTSP_MakeAuthentication());
  EXPECT_EQ(1, s.IsH264());
  EXPECT_GT(s.GetSPSLength(), 4);
  s.RTSP_DisConnect();
}

TEST_F(Faults, KeyFrameStatuses) {
  VodConfig cfg;
  cfg.recording = Rec();
  Start(cfg);
  std::atomic<int> status{200};
  // Catches only SET_PARAMETER requests with the key-frame content type; the header pointer is
  // tested for null before it is read. Everything else gets the device's normal answer.
  dev->setHook([&](int, const devicesim::Request& q, std::string& out) {
    const std::string* ct = q.header("Content-Type");
    if (q.method != "SET_PARAMETER" || !ct || *ct != "application/RequestIFrame") return false;
    if (status == 0) return true;  // silence
    out = "RTSP/1.0 " + std::to_string(status.load()) + " " + devicesim::reasonText(status) + "\r\nCSeq: " + q.cseq() +
          "\r\n\r\n";
    return true;
  });
  CDevVodProtocol s;
  ASSERT_TRUE(Streaming(s, dev->port(), "rec"));
  // Statuses 450, 500 and 501 have codes of their own. Any other failure here, such as 404 or no
  // reply at all, is reported as RET_RTSPERR_500.
  struct Case {
    int status, code;
  } cases[] = {{200, 0},
               {450, RET_RTSPERR_450},
               {500, RET_RTSPERR_500},
               {501, RET_RTSPERR_501},
               {404, RET_RTSPERR_500},
               {0, RET_RTSPERR_500}};
  // All cases use one session without reconnecting, so a refused request must leave it fit for the
  // next one.
  for (const auto& k : cases) {
    status = k.status;
    EXPECT_EQ(k.code, s.RTSP_RequestIFrame()) << k.status;
  }
  s.RTSP_DisConnect();
}

TEST_F(Faults, FullAcceptQueueTimesOut) {
  // A listener that never accepts, its queue filled.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = NvsMakeAddr(NvsInetAddr("127.0.0.1"), 0);
  ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(lfd, 0));
  // The bind asked for port 0, so the system chose the port; getsockname writes it back into a for
  // the connects below.
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fill;
  for (int i = 0; i < 16; ++i) {
    // Non-blocking, so connect returns at once and poll decides: writable within 200 ms means the
    // attempt was settled, a timeout means it is still pending and the queue is full.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fill.push_back(s);
    pollfd p{s, POLLOUT, 0};
    if (poll(&p, 1, 200) == 0) break;  // this one is not taken: the queue is full
  }
  CDevVodProtocol s;
  s.RTSP_SetTimeOut(1);
  VOD_CONNECT_S c = Conn(ntohs(a.sin_port), "rec");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(RET_RTSPERR_CONNECT, s.RTSP_Connect(&c));
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound tells a real timeout from an immediate refusal, which would give an error at
  // once; the upper bound shows that the one-second limit is kept.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  // The filling sockets stay open until the timed connect is over, so that they keep holding the
  // queue.
  for (int f : fill) close(f);
  close(lfd);
}

TEST_F(Faults, DisconnectFlagThenStop) {
  VodConfig cfg;
  cfg.recording = Rec();
  Start(cfg);
  NvsRecordingWindow w("notice");
  ASSERT_EQ(0, Play(w.GetHwnd()));
  ASSERT_TRUE(PicturesGrow(3));
  // The flag alone must turn the run state idle, before StopVod is called. The stop that follows
  // must still return promptly and post no notice.
  player->SetDisconnectFlag();
  EXPECT_EQ(RTP_RUNSTATE_IDLE, player->GetRTSPProtocolPointer()->RTSP_GetRTPRunState());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(1, player->StopVod());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  // Sampled after StopVod returned: a picture delivered during the next 150 ms would show that the
  // callback outlived the stop.
  int n = g_pictures;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(n, g_pictures.load());
  EXPECT_TRUE(w.Messages().empty());
  // And the player starts again on the same object.
  ASSERT_EQ(0, Play(w.GetHwnd()));
  EXPECT_TRUE(PicturesGrow(3));
}

TEST_F(Faults, KeepAliveAndHostRequestsEachGetTheirOwnReply) {
  // 20x faster clock: the keep-alive is due 1.5 s (real) after the start.
  struct ClockGuard {
    ClockGuard() { NvsSetTestClock(1000, 20.0); }
    ~ClockGuard() { NvsClearTestClock(); }
  } clock;
  VodConfig cfg;
  cfg.recording = Rec();
  Start(cfg);
  std::atomic<int> delayPause{0}, delayAnnounce{0};
  // The hook only delays and returns false, so the device still writes the reply itself. At 20x
  // the 800 ms count as 16 s, within the 30 s timeout set below.
  dev->setHook([&](int, const devicesim::Request& q, std::string&) {
    // A slow answer: the device reads nothing meanwhile.
    if ((q.method == "PAUSE" && delayPause) || (q.method == "ANNOUNCE" && delayAnnounce))
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
    return false;
  });
  NvsRecordingWindow w("notice");
  CDevVodProtocol s;
  s.RTSP_SetTimeOut(30);
  VOD_CONNECT_S c = Conn(dev->port(), "rec", "", "", w.GetHwnd());
  ASSERT_EQ(0, s.RTSP_Connect(&c));
  s.RTSP_SetTimeOut(30);
  ASSERT_EQ(0, s.RTSP_MakeAuthentication());
  ASSERT_EQ(0, s.RTSP_MakeAVStream());
  // The keep-alive falls due while the pause waits for its reply.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  delayPause = 1;
  EXPECT_EQ(0, s.RTSP_SendPauseRequest());
  EXPECT_EQ(0, s.RTSP_HandlePauseReply());
  delayPause = 0;
  ASSERT_TRUE(dev->waitRequests("ANNOUNCE", 1, std::chrono::milliseconds(4000)));
  // A host request while the keep-alive waits for its slow reply.
  delayAnnounce = 1;
  ASSERT_TRUE(dev->waitRequests("ANNOUNCE", 2, std::chrono::milliseconds(6000)));
  int speed = 0;
  // Asked while the ANNOUNCE reply is held back. A speed of 1 shows that the call got its own
  // answer and not the keep-alive's.
  EXPECT_EQ(0, s.RTSP_GetSpeed(speed));
  EXPECT_EQ(1, speed);
  delayAnnounce = 0;
  auto r = dev->record();
  // The pause went out before the first keep-alive, which waited for it.
  double pauseAt = 0, firstAnnounce = 0;
  for (const auto& q : r.requests) {
    if (q.request.method == "PAUSE") pauseAt = q.time;
    // Zero marks "not seen yet", so later keep-alives do not overwrite the first one's time.
    if (q.request.method == "ANNOUNCE" && firstAnnounce == 0) firstAnnounce = q.time;
  }
  // The pause reply is held for 0.8 s, so a keep-alive that waited for it comes at least about
  // that much later; 0.7 leaves some slack.
  EXPECT_GT(firstAnnounce, pauseAt + 0.7);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(w.Messages().empty());
  // The session was paused and not resumed, so the check rules out only idle and does not ask for
  // streaming.
  EXPECT_NE(RTP_RUNSTATE_IDLE, s.RTSP_GetRTPRunState());
  s.RTSP_DisConnect();
}

// Runs the same 20-frame recording twice. If the device merely stops sending, the session stays in
// the streaming state without a notice; if it closes the connection, the session goes idle with
// exactly one.
TEST_F(Faults, EndOfRecordingStopsOrCloses) {
  for (bool close : {false, true}) {
    VodConfig cfg;
    cfg.recording = Rec();
    cfg.recording.frames = 20;
    cfg.closeAtEnd = close;
    Start(cfg);
    NvsRecordingWindow w("notice");
    ASSERT_EQ(0, Play(w.GetHwnd()));
    // Waits until the device has sent all 20 frames and stopped playing, so the checks below look
    // at the state after the end.
    ASSERT_TRUE(dev->waitFor([](const devicesim::VodRecord& r) {
      return !r.connections.empty() && r.connections.back().framesSent == 20 && !r.connections.back().playing;
    }));
    if (close) {
      // The device's close is a lost connection: one notice.
      EXPECT_TRUE(w.WaitFor(1, 3000));
      // Gives a wrongly repeated notice time to arrive before the count is checked.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(1u, w.Messages().size());
      EXPECT_EQ(RTP_RUNSTATE_IDLE, player->GetRTSPProtocolPointer()->RTSP_GetRTPRunState());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_TRUE(w.Messages().empty());
      EXPECT_EQ(RTP_RUNSTATE_STREAMING, player->GetRTSPProtocolPointer()->RTSP_GetRTPRunState());
    }
    // No frame may be counted twice, hence at most 20; up to five may be missing from the
    // callback.
    EXPECT_LE(g_pictures.load(), 20);
    EXPECT_GE(g_pictures.load(), 15);
    player->StopVod();
    dev->stop();
  }
}

}  // namespace
