// Remote files against the simulated device's file-transfer service: the
// transfer client byte for byte, pieces, silences, late bytes, refusals and
// closes; the remote AVI container against the local one; the remote MP4
// byte source; the remote reader thread through the file player.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "../media/audio_trace_capture.h"
#include "CFilePlayer.h"
#include "CMP4Read.h"
#include "CNetAVIFileContainer.h"
#include "CReadNetAVIFileThread.h"
#include "CSocketFileEx.h"
#include "devicesim/transfer.h"
#include "platform/audio.h"
#include "player_fixtures.h"
#include "recording/CSocketReadFile.h"
#include "recording/SocketFileAbort.h"
#include "support/avi_support.h"

using namespace playertest;
using devicesim::TransferAction;
using devicesim::TransferBlock;
using devicesim::TransferService;
using Kind = devicesim::TransferAction::Kind;

namespace {

// Makes the folder on the first call and keeps its path in a function-local static, so StoreFile
// and the service's cfg.store name the same place for the whole process. Files written by one test
// are still there for the next, so a test writes the files it needs again itself.
std::string Store() {
  static std::string dir;
  if (dir.empty()) {
    dir = mp4test::TempPath("store");
    mkdir(dir.c_str(), 0700);
  }
  return dir;
}

std::string StoreFile(const std::string& name) { return Store() + "/" + name; }

// Builds the exact text of one request. An empty parameter leaves out its whole line: Req("POS")
// ends after the TCMD line, Req("SEEK", "12", "1") adds a TPARAM0 and a TPARAM1 line. The expected
// streams are these texts joined end to end, so one extra byte from the client fails the
// comparison.
std::string Req(const std::string& cmd, const std::string& p0 = "", const std::string& p1 = "") {
  std::string s = "CMD * TRANSFERS/1.0\r\nAccept:text\r\nTCMD=" + cmd + "\r\n";
  if (!p0.empty()) s += "TPARAM0=" + p0 + "\r\n";
  if (!p1.empty()) s += "TPARAM1=" + p1 + "\r\n";
  return s;
}

// A per-process loopback address for services that must sit on 8010.
std::string OwnAddress() {
  unsigned pid = static_cast<unsigned>(getpid());
  return "127." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(pid & 0xFF) + ".1";
}

// Gives each test a service of its own, with an empty record and no script, over the shared store
// folder. bytes keeps the content of data.bin for comparing what the client reads.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devicesim::TransferConfig cfg;
    cfg.store = Store();
    svc.reset(new TransferService(cfg));
    svc->start();
    // The config names no port, so the one to connect to is known after start().
    port = svc->port();
    std::vector<uint8_t> data(10000);
    // The step 7 is odd, so the pattern repeats after 256 bytes and not sooner. A read from the
    // wrong place therefore shows, unless it is off by a multiple of 256: offset 4096 holds 3,
    // offset 4108 holds 87.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    avitest::WriteFileBytes(StoreFile("data.bin"), data);
    bytes = data;
  }
  void TearDown() override {
    // Runs also after a failed ASSERT, so a test that speeds up the clock can't pass its speed on
    // to the next one.
    NvsClearTestClock();
    svc.reset();
  }
  std::unique_ptr<TransferService> svc;
  uint16_t port = 0;
  std::vector<uint8_t> bytes;
};

// ---- the transfer client ----------------------------------------------------------------

TEST_F(TransferTest, RequestsAreByteExact) {
  {
    // The client lives in a block that ends before the record is compared. The single STOP
    // expected below thus also covers its destruction after an explicit Close.
    CSocketFileEx f;
    ASSERT_EQ(1, f.Open("127.0.0.1", port, "START", "data.bin", ""));
    ASSERT_EQ(1, f.Request("SEEK", "4096", "0", 1));
    ASSERT_EQ(1, f.Request("SEEK", "12", "1", 1));
    std::vector<unsigned char> buf(1000);
    int got = 0;
    ASSERT_EQ(1, f.Read(buf.data(), 1000, got, 1));
    EXPECT_EQ(1000, got);
    // The second SEEK has "1" as its last parameter and counts from the current position: 4096 +
    // 12 = 4108. The 1000 bytes read then leave the position at 5108.
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), bytes.begin() + 4108));
    unsigned long len = 0, pos = 0;
    ASSERT_EQ(1, f.GetFileLength(len));
    EXPECT_EQ(10000u, len);
    ASSERT_EQ(1, f.GetFilePos(pos));
    EXPECT_EQ(5108u, pos);
    f.Close();
    EXPECT_EQ(0, f.GetFilePos(pos));  // every call after Close: 0, nothing sent
    EXPECT_EQ(0, f.Request("SEEK", "1", "0", 1));
    EXPECT_EQ(0, f.Read(buf.data(), 10, got, 1));
    EXPECT_EQ(0, f.EraseTCPBufferData());
  }
  // The device handles the connection beside the test, so its record is complete only once it has
  // seen the close.
  ASSERT_TRUE(svc->waitAllClosed(2000));
  auto rec = svc->record();
  EXPECT_EQ(Req("START", "data.bin") + Req("SEEK", "4096", "0") + Req("SEEK", "12", "1") + Req("READ", "1000") +
                Req("LENGTH") + Req("POS") + Req("STOP"),
            rec.received(1));
  ASSERT_EQ(1u, rec.connections.size());
  EXPECT_EQ(1, rec.connections[0].stops);
  EXPECT_TRUE(rec.errors.empty());
}

TEST_F(TransferTest, PortsAndHosts) {
  // Port 0 and -1 mean 8010, on this process's own loopback address.
  devicesim::TransferConfig cfg;
  cfg.store = Store();
  cfg.address = OwnAddress();
  cfg.port = 8010;
  TransferService on8010(cfg);
  try {
    on8010.start();
  } catch (const std::exception& e) {
    // Another program may hold 8010, which says nothing about the client. The skip leaves the test
    // here, so the host and port checks further down don't run either.
    GTEST_SKIP() << e.what();
  }
  for (int p : {0, -1}) {
    CSocketFileEx f;
    EXPECT_EQ(1, f.Open(OwnAddress().c_str(), p, "START", "data.bin", "")) << p;
  }
  // One START for each of the two port values shows that both connections really arrived at 8010.
  EXPECT_EQ(2u, on8010.record().count("START"));
  on8010.stop();
  AudioTraceCapture traces;
  // "localhost" and "127.1" would reach svc if they were resolved or expanded. Open takes neither,
  // so the service must see no connection at all.
  for (const char* host : {"localhost", "127.1", ""}) {
    CSocketFileEx f;
    EXPECT_EQ(0, f.Open(host, port, "START", "data.bin", "")) << host;
  }
  CSocketFileEx f;
  EXPECT_EQ(0, f.Open("127.0.0.1", 70000, "START", "data.bin", ""));
  EXPECT_EQ(0u, svc->record().connections.size());
  // Four Opens fail while the capture is active but three trace lines are expected, so the trace
  // isn't written once per failure. The capture starts after the two good Opens.
  EXPECT_EQ(3u, traces.Starting(0x1000, "ReConnect NVS ").size());
}

TEST_F(TransferTest, RefusedStartKeepsTheConnection) {
  CSocketFileEx f;
  // A path that leads out of the store and a name that isn't in it are refused alike.
  EXPECT_EQ(0, f.Open("127.0.0.1", port, "START", "../etc/passwd", ""));
  EXPECT_EQ(0, f.Open("127.0.0.1", port, "START", "missing.bin", ""));
  // Starts at 99 so that the 0 expected below must have been written by the call.
  unsigned long len = 99;
  EXPECT_EQ(1, f.GetFileLength(len));  // answered on the same connection
  EXPECT_EQ(0u, len);
  EXPECT_EQ(1u, svc->record().connections.size());
  // A second Open on the connection, whatever host it names.
  EXPECT_EQ(1, f.Open("127.0.0.9", 1, "START", "data.bin", ""));
  EXPECT_EQ(1u, svc->record().connections.size());
}

TEST_F(TransferTest, ReadAllCollectsPiecesInOrder) {
  svc->setScript([](const TransferBlock& b) {
    TransferAction a;
    if (b.command == "READ") {
      // The pieces add up to the 1000 bytes asked for, and the gap makes them arrive one by one. A
      // Read with its last argument 1 has to go on receiving until all three are in.
      a.pieces = {100, 200, 700};
      a.pieceGapMs = 30;
    }
    return a;
  });
  CSocketFileEx f;
  ASSERT_EQ(1, f.Open("127.0.0.1", port, "START", "data.bin", ""));
  std::vector<unsigned char> buf(1000);
  int got = 0;
  ASSERT_EQ(1, f.Read(buf.data(), 1000, got, 1));
  EXPECT_EQ(1000, got);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), bytes.begin()));
  // Without readAll one receive: the first piece only; the rest must be drained.
  ASSERT_EQ(1, f.Read(buf.data(), 1000, got, 0));
  EXPECT_EQ(100, got);
  // The comparison starts at 1000 because the first READ moved the device's position on by that
  // much. The other 900 bytes of this reply are still on their way when Read returns.
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 100, bytes.begin() + 1000));
}

TEST_F(TransferTest, SilenceThenLateBytesPutTheClientOutOfStep) {
  NvsSetTestClock(1000, 10.0);  // the 3 s waits last 300 ms
  svc->setScript([](const TransferBlock& b) {
    TransferAction a;
    // Block 0 is START, so just the first READ is answered late and the requests after it are
    // served as usual.
    if (b.command == "READ" && b.index == 1) {
      a.delayMs = 700;  // real time: past the shortened wait
      a.lateBytes = "123SUCCESS";
    }
    return a;
  });
  CSocketFileEx f;
  ASSERT_EQ(1, f.Open("127.0.0.1", port, "START", "data.bin", ""));
  std::vector<unsigned char> buf(1000);
  int got = 0;
  EXPECT_EQ(0, f.Read(buf.data(), 1000, got, 1));
  unsigned long pos = 7;
  EXPECT_EQ(0, f.GetFilePos(pos));  // not sent: the late bytes are in flight
  EXPECT_EQ(0, f.Request("SEEK", "0", "0", 1));
  // START and READ. After the failed Read the position and seek calls have to return 0 without
  // sending, since the late bytes would be taken for their replies.
  EXPECT_EQ(2u, svc->record().blocks.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the data and the late bytes arrive
  EXPECT_EQ(1, f.EraseTCPBufferData());
  ASSERT_EQ(1, f.GetFilePos(pos));
  // The device did serve the READ although the client gave up on it, so its position is 1000. If
  // the drain had left "123SUCCESS" in the socket, the call would have read 123 from it.
  EXPECT_EQ(1000u, pos);
}

TEST_F(TransferTest, NumbersFromLengthReplies) {
  struct Case {
    const char* reply;
    // The value is the leading run of digits after any blanks: "  42abc" gives 42. No digits or a
    // minus sign give 0, and a number too large for 64 bits ends at the maximum. 3000000000 checks
    // that nothing is cut to a signed 32-bit value. The call itself returns 1 in each case, so a
    // caller can't tell an unreadable reply from a length of 0.
    unsigned long value;
  } cases[] = {{"123456\r\n", 123456}, {"SUCCESS\r\n", 0}, {"  42abc", 42}, {"-5", 0},
               {"3000000000\r\n", 3000000000ul}, {"99999999999999999999999", UINT64_MAX}};
  for (const Case& c : cases) {
    std::string text = c.reply;
    // The script keeps its own copy of the text because it stays installed after this pass of the
    // loop has ended.
    svc->setScript([text](const TransferBlock& b) {
      TransferAction a;
      if (b.command == "LENGTH") {
        a.kind = Kind::Reply;
        a.text = text;
      }
      return a;
    });
    CSocketFileEx f;
    ASSERT_EQ(1, f.Open("127.0.0.1", port, "START", "data.bin", ""));
    unsigned long v = 1;
    EXPECT_EQ(1, f.GetFileLength(v)) << c.reply;
    EXPECT_EQ(c.value, v) << c.reply;
  }
}

TEST_F(TransferTest, LineBreaksInParametersSendNothing) {
  CSocketFileEx f;
  // A request is made of lines, so a line break inside a parameter would start a line of its own,
  // here a second TCMD. Open has to turn such a value down before it connects.
  EXPECT_EQ(0, f.Open("127.0.0.1", port, "START", "data.bin\r\nTCMD=STOP", ""));
  EXPECT_EQ(0, f.Open("127.0.0.1", port, "START", "a\nb", ""));
  EXPECT_EQ(0u, svc->record().connections.size());
  ASSERT_EQ(1, f.Open("127.0.0.1", port, "START", "data.bin", ""));
  EXPECT_EQ(0, f.Request("SEEK", "1\r", "0", 1));
  // Only the START: the refused SEEK left no trace on the connection.
  EXPECT_EQ(1u, svc->record().blocks.size());
}

TEST_F(TransferTest, UnansweredStopAndAbortAreBounded) {
  NvsSetTestClock(1000, 10.0);
  svc->setScript([](const TransferBlock& b) {
    TransferAction a;
    // READ is silent too, for the abort in the second half of the test.
    if (b.command == "STOP" || b.command == "READ") a.kind = Kind::Silent;
    return a;
  });
  auto t0 = std::chrono::steady_clock::now();
  {
    CSocketFileEx f;
    // The client is destroyed at the end of this block and sends its STOP, which gets no answer.
    // At ten times the speed the 1500 ms below stand for 15 s of test clock.
    ASSERT_EQ(1, f.Open("127.0.0.1", port, "START", "data.bin", ""));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  // Back to real time, so the Read would wait about 3 s if it were left alone. Ending within 1 s
  // can then only come from the abort, which is sent after 200 ms.
  NvsClearTestClock();
  // An abort from another thread ends a stalled READ at once.
  CSocketFileEx f;
  ASSERT_EQ(1, f.Open("127.0.0.1", port, "START", "data.bin", ""));
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    NvsAbortSocketFile(&f);
  });
  std::vector<unsigned char> buf(100);
  int got = 0;
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, f.Read(buf.data(), 100, got, 1));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  // The thread holds a pointer to f, so it has to be finished before f goes out of scope.
  t.join();
}

TEST_F(TransferTest, ClosedOrRefusedDevice) {
  svc->setScript([](const TransferBlock& b) {
    TransferAction a;
    if (b.command == "READ") a.kind = Kind::Reset;
    return a;
  });
  CSocketFileEx f;
  ASSERT_EQ(1, f.Open("127.0.0.1", port, "START", "data.bin", ""));
  std::vector<unsigned char> buf(100);
  int got = 0;
  EXPECT_EQ(0, f.Read(buf.data(), 100, got, 1));
  unsigned long v;
  EXPECT_EQ(0, f.GetFilePos(v));
  EXPECT_EQ(0, f.EraseTCPBufferData());  // the drain ends on the close
  f.Close();
  // Nothing listening: 0 at once.
  uint16_t dead = port;
  // Destroying the service closes its listener, so the kernel refuses the connection at once and
  // no time-out is involved. TearDown resets the pointer again, which does nothing on an empty
  // one.
  svc.reset();
  auto t0 = std::chrono::steady_clock::now();
  CSocketFileEx g;
  EXPECT_EQ(0, g.Open("127.0.0.1", dead, "START", "data.bin", ""));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST_F(TransferTest, ConnectGivesUpAfterItsTimeOut) {
  // A listener that never accepts, its queue filled: SYNs go unanswered.
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
  // With a backlog of 0 the queue is full after very few connections. Linux then drops further
  // SYNs instead of refusing them, which is the silence this test needs.
  ASSERT_EQ(0, listen(l, 0));
  socklen_t len = sizeof(sa);
  getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because the fillers that find the queue full would otherwise hang in connect
    // just as the client is meant to.
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    fillers.push_back(c);
  }
  // Gives the fillers time to take their places in the queue before the client tries.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  NvsSetTestClock(1000, 10.0);  // the 5 s connect wait lasts 500 ms
  auto t0 = std::chrono::steady_clock::now();
  CSocketFileEx f;
  EXPECT_EQ(0, f.Open("127.0.0.1", ntohs(sa.sin_port), "START", "data.bin", ""));
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the client waited and wasn't refused; the upper one lies well under
  // the 5 s the wait would take without the faster clock.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  for (int c : fillers) close(c);
  close(l);
}

// ---- the remote AVI container ------------------------------------------------------------

struct Chunk {
  // The value AVI_read_data returned: 1 for a chunk in the video buffer, 2 for one in the audio
  // buffer.
  int type;
  long length;
  std::vector<char> data;
  bool operator==(const Chunk& o) const { return type == o.type && length == o.length && data == o.data; }
};

// Reads chunks in one direction until the container returns something other than 1 or 2. The end
// of the file and a failed read both end the list, so a remote failure shows up as a shorter list
// than the local one. As a template it takes the local and the remote container with their
// different handle types.
template <class C, class R>
std::vector<Chunk> ReadAll(C& c, R* r, int forward, int max = 100000) {
  std::vector<Chunk> out;
  std::vector<char> v(700000), a(5120);
  for (int i = 0; i < max; ++i) {
    long len = 0;
    int t = c.AVI_read_data(r, v.data(), long(v.size()), a.data(), long(a.size()), &len, forward);
    if (t != 1 && t != 2) break;
    const std::vector<char>& b = t == 1 ? v : a;
    // The two buffers are used again for the next chunk, so the bytes are copied out here.
    out.push_back({t, len, std::vector<char>(b.begin(), b.begin() + len)});
  }
  return out;
}

// Adds nothing to the fixture; it groups the container tests under a name of their own.
class RemoteAviTest : public TransferTest {};

TEST_F(RemoteAviTest, RemoteEqualsLocal) {
  // Our writer's files, another writer's file, and hand-made layouts.
  std::vector<std::string> names;
  {
    AviSpec s;
    s.frames = 30;
    s.audio = true;
    s.audioBytes = 321;  // odd chunks: remote lengths come rounded up
    ASSERT_TRUE(MakeAvi(StoreFile("ours.avi"), s));
    names.push_back("ours.avi");
    s.codec = Vc::MJPEG;
    s.audio = false;
    ASSERT_TRUE(MakeAvi(StoreFile("mjpeg.avi"), s));
    names.push_back("mjpeg.avi");
  }
  std::string out;
  // The file joins the list only if ffmpeg ran without an error, so the test still works where the
  // tool or an encoder isn't installed.
  if (mp4test::Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i "
                   "sine=frequency=1000:sample_rate=8000 -t 1 -c:v mpeg4 -vtag XVID -c:a pcm_mulaw '" +
                       StoreFile("ffmpeg.avi") + "' 2>&1",
                   &out) == 0)
    names.push_back("ffmpeg.avi");
  for (auto idx : {avitest::AviFixture::kNoIndex, avitest::AviFixture::kMoviRelative}) {
    avitest::AviFixture fx;
    fx.index = idx;
    fx.audio = true;
    // The payloads of 1001, 333 and 77 bytes are odd and so need padding, and a JUNK chunk and a
    // "rec " list lie between the frames. With no index, or one relative to the movi list, both
    // readers must still find the same chunks.
    fx.movi = {{"00dc", avitest::Payload(1001, 1)}, {"JUNK", avitest::Payload(10, 9)},
               {"01wb", avitest::Payload(333, 2)},  {"LIST", {'r', 'e', 'c', ' '}, 2},
               {"00dc", avitest::Payload(40, 3)},   {"01wb", avitest::Payload(8, 4)},
               {"00dc", avitest::Payload(77, 5)}};
    std::string n = idx == avitest::AviFixture::kNoIndex ? "noidx.avi" : "relidx.avi";
    avitest::WriteFileBytes(StoreFile(n), fx.Build());
    names.push_back(n);
  }
  for (const std::string& n : names) {
    // The local container is the reference: each value and each chunk of the remote one is held
    // against it.
    CAVIFileContainer local;
    CNetAVIFileContainer remote;
    avi_t* l = local.AVI_open_input_file(StoreFile(n).c_str(), 1);
    net_avi_t* r = remote.AVI_open_input_file("127.0.0.1", port, n.c_str(), 1);
    ASSERT_NE(nullptr, l) << n;
    ASSERT_NE(nullptr, r) << n << " error " << remote.m_nErrNo;
    EXPECT_EQ(local.AVI_video_width(l), remote.AVI_video_width(r)) << n;
    EXPECT_EQ(local.AVI_video_height(l), remote.AVI_video_height(r)) << n;
    EXPECT_EQ(local.AVI_video_frame_rate(l), remote.AVI_video_frame_rate(r)) << n;
    EXPECT_EQ(local.AVI_video_frames(l), remote.AVI_video_frames(r)) << n;
    EXPECT_STREQ(local.AVI_video_compressor(l), remote.AVI_video_compressor(r)) << n;
    EXPECT_EQ(local.AVI_audio_channels(l), remote.AVI_audio_channels(r)) << n;
    EXPECT_EQ(local.AVI_audio_frames(l), remote.AVI_audio_frames(r)) << n;
    EXPECT_EQ(local.AVI_audio_format(l), remote.AVI_audio_format(r)) << n;
    std::vector<Chunk> lc = ReadAll(local, l, 1), rc = ReadAll(remote, r, 1);
    ASSERT_EQ(lc.size(), rc.size()) << n;
    ASSERT_FALSE(lc.empty()) << n;
    for (size_t i = 0; i < lc.size(); ++i) {
      EXPECT_EQ(lc[i].type, rc[i].type) << n << " " << i;
      // The remote length is the local one rounded up to even: 321 gives 322, 320 stays 320. The
      // bytes are compared over the local length, so the value of a pad byte doesn't matter.
      EXPECT_EQ((lc[i].length + 1) & ~1L, rc[i].length) << n << " " << i;
      EXPECT_TRUE(std::equal(lc[i].data.begin(), lc[i].data.end(), rc[i].data.begin())) << n << " " << i;
    }
    // Backward: frames n-1 .. 1, then 0, as for the local file.
    std::vector<Chunk> lb = ReadAll(local, l, 0), rb = ReadAll(remote, r, 0);
    ASSERT_EQ(lb.size(), rb.size()) << n;
    for (size_t i = 0; i < lb.size(); ++i)
      EXPECT_TRUE(std::equal(lb[i].data.begin(), lb[i].data.end(), rb[i].data.begin())) << n << " " << i;
    // Frame reads.
    std::vector<char> lbuf(700000), rbuf(700000);
    long ll = 0, rl = 0;
    // Puts both readers on frame 1, so the frame reads below don't depend on where the backward
    // pass ended.
    EXPECT_EQ(0, local.AVI_set_video_position(l, 1, &ll));
    EXPECT_EQ(0, remote.AVI_set_video_position(r, 1, &rl));
    EXPECT_EQ(ll, rl);
    long lr = local.AVI_read_video_frame_forward(l, lbuf.data(), long(lbuf.size()), &ll);
    long rr = remote.AVI_read_video_frame_forward(r, rbuf.data(), long(rbuf.size()), &rl);
    EXPECT_EQ(lr, rr) << n;
    // A failed read may give a negative count; the max turns it into an empty range, and the check
    // above has already compared the two results.
    EXPECT_TRUE(std::equal(lbuf.begin(), lbuf.begin() + std::max(0L, lr), rbuf.begin())) << n;
    EXPECT_EQ(0, remote.AVI_seek_start(r));
    local.AVI_close(l);
    EXPECT_EQ(0, remote.AVI_close(r));
  }
  EXPECT_EQ(-1, CNetAVIFileContainer().AVI_close(nullptr));
  ASSERT_TRUE(svc->waitAllClosed(2000));
  auto rec = svc->record();
  // Exactly one STOP per connection: closing the handle and then destroying the container must not
  // send a second one.
  for (const auto& c : rec.connections) EXPECT_EQ(1, c.stops);
}

TEST_F(RemoteAviTest, OpensAtFrameZeroAndNeverReadsPastTheLength) {
  AviSpec s;
  s.frames = 20;
  ASSERT_TRUE(MakeAvi(StoreFile("w.avi"), s));
  // The true size on disk, taken apart from what the device reports, is the limit for the replay
  // at the end.
  int64_t length = int64_t(avitest::ReadFileBytes(StoreFile("w.avi")).size());
  // Reads past the end would wait: the device says nothing to them.
  svc->setScript([](const TransferBlock&) { return TransferAction(); });
  CNetAVIFileContainer c;
  auto t0 = std::chrono::steady_clock::now();
  net_avi_t* r = c.AVI_open_input_file("127.0.0.1", port, "w.avi", 1);
  ASSERT_NE(nullptr, r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  auto blocks = svc->record().blocks;
  ASSERT_GE(blocks.size(), 2u);
  // Block 0 is the START. The length has to be known before the first READ, or the client couldn't
  // keep its reads inside the file.
  EXPECT_EQ("LENGTH", blocks[1].command);
  // The open ends with an absolute SEEK, so the first frame read starts from a known place
  // wherever the header and index reads left the position.
  EXPECT_EQ("SEEK", blocks.back().command);
  EXPECT_EQ("2048", blocks.back().param0);
  EXPECT_EQ("0", blocks.back().param1);
  std::vector<Chunk> all = ReadAll(c, r, 1);
  EXPECT_EQ(20u, all.size());
  c.AVI_close(r);
  // Replay the requests: no READ asks for bytes past the length.
  int64_t pos = 0;
  for (const TransferBlock& b : svc->record().blocks) {
    // Follows the device's position: a SEEK with "1" adds to it, any other one replaces it. SEEK
    // 4096 "0" then SEEK 12 "1" gives 4108. LENGTH and POS don't move it.
    if (b.command == "SEEK") pos = (b.param1 == "1" ? pos : 0) + std::atoll(b.param0.c_str());
    if (b.command == "READ") {
      int64_t n = std::atoll(b.param0.c_str());
      EXPECT_LE(pos + n, length) << "READ " << n << " at " << pos;
      pos += n;
    }
  }
}

TEST_F(RemoteAviTest, RefusalsAndLies) {
  AviSpec s;
  s.frames = 20;
  ASSERT_TRUE(MakeAvi(StoreFile("x.avi"), s));
  {
    AudioTraceCapture traces;
    CNetAVIFileContainer c;
    EXPECT_EQ(nullptr, c.AVI_open_input_file("127.0.0.1", port, "nothere.avi", 1));
    EXPECT_EQ(2, c.m_nErrNo);
    EXPECT_EQ(1, traces.Count(0x100, "Read MPEG4 NetFile:nothere.avi Fail"));
  }
  struct Case {
    const char* command;
    // Each case replaces the reply to one command and leaves the others true. A length of
    // 3000000000 is above the signed 32-bit maximum of 2147483647 and gives the same error 2 as a
    // file that isn't there. "SUCCESS" has no digits and reads as length 0, error 3; so do a
    // position the client didn't expect and a refused SEEK.
    const char* reply;
    int error;
  } cases[] = {{"LENGTH", "3000000000\r\n", 2}, {"LENGTH", "SUCCESS", 3}, {"POS", "7\r\n", 3},
               {"SEEK", "FAIL\r\n", 3}};
  for (const Case& k : cases) {
    std::string cmd = k.command, reply = k.reply;
    svc->setScript([cmd, reply](const TransferBlock& b) {
      TransferAction a;
      if (b.command == cmd) {
        a.kind = Kind::Reply;
        a.text = reply;
      }
      return a;
    });
    CNetAVIFileContainer c;
    EXPECT_EQ(nullptr, c.AVI_open_input_file("127.0.0.1", port, "x.avi", 1)) << cmd << " " << reply;
    EXPECT_EQ(k.error, c.m_nErrNo) << cmd << " " << reply;
  }
  ASSERT_TRUE(svc->waitAllClosed(3000));
}

TEST_F(RemoteAviTest, DeviceClosingAfterAnyRequestOfAnOpenFailsCleanly) {
  AviSpec s;
  s.frames = 5;
  ASSERT_TRUE(MakeAvi(StoreFile("k.avi"), s));
  // Drops what was recorded before, so the count below covers one undisturbed open and close.
  svc->clearRecord();
  {
    CNetAVIFileContainer c;
    net_avi_t* r = c.AVI_open_input_file("127.0.0.1", port, "k.avi", 1);
    ASSERT_NE(nullptr, r);
    c.AVI_close(r);
  }
  ASSERT_TRUE(svc->waitAllClosed(2000));
  const int requests = int(svc->record().blocks.size()) - 1;  // the last one is STOP
  // Ends the connection at each request of the open in turn, k = 0 being the START. This relies on
  // b.index starting again at 0 for each connection. Close and Reset are both tried because an
  // orderly end and a reset reach the client as different socket results.
  for (int k = 0; k < requests; ++k) {
    for (Kind kind : {Kind::Close, Kind::Reset}) {
      svc->setScript([k, kind](const TransferBlock& b) {
        TransferAction a;
        if (b.index == k) a.kind = kind;
        return a;
      });
      CNetAVIFileContainer c;
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(nullptr, c.AVI_open_input_file("127.0.0.1", port, "k.avi", 1)) << k;
      // Well under the 3 s reply wait, so the client has to act on the close itself and not on a
      // time-out.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000)) << k;
    }
  }
  EXPECT_TRUE(svc->waitAllClosed(3000));
}

// ---- the remote MP4 byte source -------------------------------------------------------------

TEST_F(TransferTest, SocketReadFile) {
  {
    CSocketReadFile f;
    ASSERT_EQ(0, f.Open("127.0.0.1", port, "data.bin"));
    // The origin 2 goes out as "0" in the request expected below, so the 1000 counts from the
    // start of the file and the next Read matches bytes from 1000 on.
    EXPECT_EQ(0, f.Seek(1000, 2));
    std::vector<unsigned char> buf(65536);
    EXPECT_EQ(4096, f.Read(buf.data(), 1, 4096));
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 4096, bytes.begin() + 1000));
    // The two factors multiply to 4294967296, which no longer fits in 32 bits. The expected
    // requests hold the one READ of 4096, so this call must end before anything is sent.
    EXPECT_EQ(0, f.Read(buf.data(), 65536, 65536));  // over the limit: nothing sent
    EXPECT_EQ(10000, f.GetLength());
    // 1000 from the Seek plus the 4096 bytes read.
    EXPECT_EQ(5096, f.GetPos());
  }
  {
    CSocketReadFile f;
    // A refused file leaves the object open but without a file: the calls below give 0 and send
    // nothing, as the record of the second connection shows. Seek returns 0 here as it does on
    // success, so the refusal can be seen from Open's result.
    EXPECT_EQ(-1, f.Open("127.0.0.1", port, "nothere.mp4"));
    EXPECT_TRUE(f.IsOpen());
    unsigned char b[16];
    EXPECT_EQ(0, f.GetLength());
    EXPECT_EQ(0, f.Read(b, 1, 16));
    EXPECT_EQ(0, f.Seek(4, 0));
  }
  ASSERT_TRUE(svc->waitAllClosed(2000));
  auto rec = svc->record();
  ASSERT_EQ(2u, rec.connections.size());
  EXPECT_EQ(Req("START", "data.bin") + Req("SEEK", "1000", "0") + Req("READ", "4096") + Req("LENGTH") + Req("POS") +
                Req("STOP"),
            rec.received(1));
  EXPECT_EQ(Req("START", "nothere.mp4") + Req("STOP"), rec.received(2));

  // Through CMP4Read: the same frames as the local file.
  Mp4Spec s;
  s.frames = 30;
  s.audio = Audio::G711;
  ASSERT_TRUE(MakeMp4(StoreFile("r.mp4"), s));
  CMP4Read local, remote;
  ASSERT_EQ(0, local.Open(StoreFile("r.mp4").c_str()));
  CSocketReadFile* src = new CSocketReadFile();
  src->Open("127.0.0.1", port, "r.mp4");
  ASSERT_EQ(0, remote.Attach(src));
  std::vector<BYTE> a(700000), b(700000);
  // One pass more than there are frames, so both readers are also compared on the read past the
  // last picture.
  for (int i = 0; i < 31; ++i) {
    int la = 0, lb = 0;
    unsigned long ta = 0, tb = 0;
    local.ReadVideoFrame(a.data(), int(a.size()), la, ta);
    remote.ReadVideoFrame(b.data(), int(b.size()), lb, tb);
    // An ASSERT, because the comparison of the bytes below takes la as the valid length of both
    // buffers.
    ASSERT_EQ(la, lb) << i;
    EXPECT_EQ(ta, tb);
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + la, b.begin()));
    local.ReadAudioFrame(a.data(), int(a.size()), la, ta);
    remote.ReadAudioFrame(b.data(), int(b.size()), lb, tb);
    ASSERT_EQ(la, lb) << i;
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + la, b.begin()));
  }
}

// ---- the remote reader thread ----------------------------------------------------------------

class RemotePlayTest : public TransferTest {
 protected:
  void SetUp() override {
    // The base comes first, so the service is running. The display and the virtual audio device
    // are shared by the whole program and are reset so that pictures and sound of an earlier test
    // don't count in this one.
    TransferTest::SetUp();
    NvsDisplayReset();
    NvsVirtualAudioReset();
  }
  void TearDown() override {
    // The player goes first because it holds the connection. The service must still be there for
    // the check that the device saw the connection close.
    player.reset();
    EXPECT_TRUE(svc->waitAllClosed(3000)) << "connections left open";
    TransferTest::TearDown();
  }
  int Play(const std::string& path) {
    // The new player is constructed before the old one is destroyed, so for a moment both exist on
    // the same windows. Tests that need the first one gone reset player themselves.
    player.reset(new CFilePlayer(win.Draw(), win.Msg()));
    int r = player->PlayFile("127.0.0.1", port, path.c_str());
    return r;
  }
  bool WaitStop(int ms = 10000) {
    // Any stop code ends the wait, even one from an earlier play, so a test that plays more than
    // once clears the message window first.
    return WaitUntil([&] { return !win.StopCodes().empty(); }, ms);
  }
  // Declared before player, so the windows outlive it.
  Windows win;
  std::unique_ptr<CFilePlayer> player;
};

TEST_F(RemotePlayTest, AviAndMp4PlayEndToEnd) {
  AviSpec as;
  as.frames = 25;
  as.audio = true;
  ASSERT_TRUE(MakeAvi(StoreFile("p.avi"), as));
  Mp4Spec ms;
  ms.frames = 25;
  ms.codec = Vc::MPEG4;
  ms.audio = Audio::AMR;
  // The upper-case extension checks that the choice between the AVI and the MP4 reader doesn't
  // depend on case.
  ASSERT_TRUE(MakeMp4(StoreFile("p.MP4"), ms));
  for (const char* name : {"p.avi", "p.MP4"}) {
    win.msg.Clear();
    NvsVirtualAudioReset();
    ASSERT_EQ(1, Play(name)) << name;
    player->StartAudioOut(1, "");
    ASSERT_TRUE(WaitStop()) << name;
    EXPECT_EQ(std::vector<int>{0}, win.StopCodes()) << name;
    // The renderer holds the last picture; the window shows the barcode of the
    // last frame.
    EXPECT_EQ(1, player->RefreshVideo()) << name;
    // Leaves the device time to play sound that was still queued when the stop code came.
    Sleep(200);
    EXPECT_FALSE(PlayedWithoutSilence(NvsVirtualAudioPlayedBytes()).empty()) << name;
    player.reset();
  }
}

TEST_F(RemotePlayTest, StartFailuresGiveTheirCodes) {
  AviSpec bad;
  bad.frames = 5;
  // The pictures are ordinary H.264, but the header declares a code other than the usual "H264".
  // The file opens, so the failure is code 4 and not the 5 of a file that can't be opened.
  bad.fourCC = "avc1";
  ASSERT_TRUE(MakeAvi(StoreFile("avc1.avi"), bad));
  Mp4Spec slow;
  slow.frames = 100;
  // 180000 ticks of the 90 kHz clock are 2 s per picture, half a picture a second.
  slow.frameTicks = 180000;
  ASSERT_TRUE(MakeMp4(StoreFile("slow.mp4"), slow));
  struct Case {
    std::string path;
    // The last name has a line break, which the transfer client turns down before sending; the
    // player reports it with the same 5 as a name the device doesn't know.
    int code;
  } cases[] = {{"nothere.avi", 5}, {"nothere.mp4", 5}, {"avc1.avi", 4}, {"slow.mp4", 4}, {"x\r\ny.avi", 5}};
  for (const Case& c : cases) {
    win.msg.Clear();
    EXPECT_EQ(0, Play(c.path)) << c.path;
    EXPECT_EQ(PLAYER_STOPPED, player->GetStatus());
    // PlayFile returns 0 at once, but the code comes as a window message and has to be waited for.
    ASSERT_TRUE(WaitStop(3000)) << c.path;
    EXPECT_EQ(std::vector<int>{c.code}, win.StopCodes()) << c.path;
  }
  // Nothing listening.
  win.msg.Clear();
  player.reset(new CFilePlayer(win.Draw(), win.Msg()));
  EXPECT_EQ(0, player->PlayFile("127.0.0.1", 1, "a.avi"));
  ASSERT_TRUE(WaitStop(3000));
  EXPECT_EQ(std::vector<int>{5}, win.StopCodes());
}

TEST_F(RemotePlayTest, Mp4WithShorterAudioEndsWithTheAudio) {
  Mp4Spec s;
  s.frames = 100;
  s.audio = Audio::G711;
  s.audioMs = 1000;
  ASSERT_TRUE(MakeMp4(StoreFile("short.mp4"), s));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(1, Play("short.mp4"));
  ASSERT_TRUE(WaitStop());
  EXPECT_EQ(std::vector<int>{0}, win.StopCodes());
  // The video lasts 100 * 3600 / 90 = 4000 ms and the sound 1000 ms. Ending within 2.5 s shows
  // that the player didn't go on to the last picture.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
}

TEST_F(RemotePlayTest, TransportOverTheNetwork) {
  AviSpec as;
  as.frames = 100;
  // The name holds both extensions; the last one has to decide which reader is used.
  ASSERT_TRUE(MakeAvi(StoreFile("t.mp4.avi"), as));
  ASSERT_EQ(1, Play("t.mp4.avi"));
  // 100 pictures at 25 a second last 4 s, so second 4 is the last one accepted and 5 is refused.
  EXPECT_EQ(1, player->SeekToDuration(4));
  EXPECT_EQ(0, player->SeekToDuration(5));
  EXPECT_EQ(1, player->SeekToDuration(2));
  EXPECT_EQ(1, player->SetSpeed(2));
  // PauseFile works as a switch: this call pauses, the single steps follow, and the second call
  // lets play go on. Without the second one the stop code awaited below wouldn't come.
  ASSERT_EQ(1, player->PauseFile());
  EXPECT_EQ(1, player->SetPlayerFrame(1));
  EXPECT_EQ(1, player->SetPlayerFrame(1));
  ASSERT_EQ(1, player->PauseFile());
  // Playing backward ends at the start of the file, with the same code 0 as a forward play that
  // reaches the end.
  player->SetPlayerForward(0);
  ASSERT_TRUE(WaitStop());
  EXPECT_EQ(std::vector<int>{0}, win.StopCodes());
}

TEST_F(RemotePlayTest, DeviceGoingAwayMidPlayAndDeletesWhileStalled) {
  AviSpec as;
  as.frames = 100;
  ASSERT_TRUE(MakeAvi(StoreFile("m.avi"), as));
  Mp4Spec ms;
  ASSERT_TRUE(MakeMp4(StoreFile("m.mp4"), ms));
  for (const char* name : {"m.avi", "m.mp4"}) {
    // The device closes during play: code 0.
    std::atomic<int> reads{0};
    svc->setScript([&](const TransferBlock& b) {
      TransferAction a;
      // The 60th READ comes after the open, since Play must still succeed, and before the 100
      // pictures are through.
      if (b.command == "READ" && ++reads == 60) a.kind = Kind::Close;
      return a;
    });
    win.msg.Clear();
    ASSERT_EQ(1, Play(name));
    ASSERT_TRUE(WaitStop()) << name;
    EXPECT_EQ(std::vector<int>{0}, win.StopCodes()) << name;
    // The first player must be gone before the count starts again, so that none of its reads are
    // counted for the second one.
    player.reset();
    // The device stalls: deleting the player is prompt and leaves nothing open.
    reads = 0;
    svc->setScript([&](const TransferBlock& b) {
      TransferAction a;
      if (b.command == "READ" && ++reads == 60) a.kind = Kind::Silent;
      return a;
    });
    win.msg.Clear();
    ASSERT_EQ(1, Play(name));
    // Waits for the READ that gets no answer; the pause after it lets the reader settle into its
    // wait.
    ASSERT_TRUE(WaitUntil([&] { return reads >= 60; }));
    Sleep(100);
    auto t0 = std::chrono::steady_clock::now();
    player.reset();
    // The stalled READ would last about 3 s, so a prompt delete has to break it off. No stop code
    // is posted either, as the file didn't end by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500)) << name;
    EXPECT_TRUE(win.StopCodes().empty()) << name;
    EXPECT_TRUE(svc->waitAllClosed(3000)) << name;
    svc->setScript(nullptr);
  }
}

// The remote reader on its own: pictures through the renderer's draw
// callback (reached through the shared core), audio on the virtual device.
class RemoteReaderTest : public RemotePlayTest {
 protected:
  CReadNetAVIFileThread* Open(const std::string& name) {
    reader.reset(new CReadNetAVIFileThread(win.Msg(), win.Draw(), "127.0.0.1", port, name.c_str(), 0));
    // The observer's address travels through the callback's long argument and is turned back into
    // a pointer for each picture. It is set before ResumeThread, so the first picture is seen too.
    static_cast<CFileReaderThread*>(reader.get())->SetDrawCallBack(&DrawObserver::Callback, obs.Value(), 0);
    return reader.get();
  }
  void TearDown() override {
    // The reader has to go before the base looks for connections left open.
    reader.reset();
    RemotePlayTest::TearDown();
  }
  // Declared before reader and so destroyed after it: the reader thread may call into the observer
  // until it has ended.
  DrawObserver obs;
  std::unique_ptr<CReadNetAVIFileThread> reader;
};

TEST_F(RemoteReaderTest, PicturesInOrderAndTheToneReachesTheDevice) {
  AviSpec as;
  as.frames = 50;
  as.audio = true;
  ASSERT_TRUE(MakeAvi(StoreFile("r.avi"), as));
  Mp4Spec ms;
  ms.frames = 50;
  ms.codec = Vc::MJPEG;
  ms.audio = Audio::G711;
  ASSERT_TRUE(MakeMp4(StoreFile("r.mp4"), ms));
  for (const char* name : {"r.avi", "r.mp4"}) {
    obs.Clear();
    win.msg.Clear();
    NvsVirtualAudioReset();
    Open(name);
    ASSERT_EQ(1, reader->IsInitSuccess()) << name;
    reader->StartAudioOut(1, "");
    reader->ResumeThread();
    ASSERT_TRUE(WaitStop()) << name;
    EXPECT_EQ(std::vector<int>{0}, win.StopCodes()) << name;
    std::vector<int> ids = obs.Ids();
    ASSERT_EQ(50u, ids.size()) << name;
    for (int i = 0; i < 50; ++i) EXPECT_EQ(i, ids[i]) << name;
    Sleep(300);
    reader.reset();
    Bytes expected;
    if (std::string(name) == "r.avi") {
      // The AVI carries one 320-byte chunk per picture; each mu-law byte becomes two PCM bytes, so
      // 50 chunks give 32000 bytes.
      for (int i = 0; i < 50; ++i) {
        Bytes pcm = MulawToPcm(AviAudioChunk(as, i));
        expected.insert(expected.end(), pcm.begin(), pcm.end());
      }
    } else {
      // 50 * 3600 / 90 = 2000 ms make 100 blocks of 160 bytes, again 32000 bytes of PCM.
      expected = MulawToPcm(mp4test::MulawTone(0, Mp4AudioBlocks(ms) * 160));
    }
    Bytes played = PlayedWithoutSilence(NvsVirtualAudioPlayedBytes());
    // Up to 4000 bytes, 250 ms at 8000 samples a second, may be absent at the end. The sum is on
    // the left because sizes are unsigned and a subtraction could wrap. What was played must then
    // match the tone from its first byte.
    ASSERT_GE(played.size() + 4000, expected.size()) << name;
    EXPECT_TRUE(std::equal(played.begin(), played.end(), expected.begin())) << name;
  }
}

TEST_F(RemoteReaderTest, BackwardAviDrawsEveryPicture) {
  AviSpec as;
  as.frames = 40;
  // In MJPEG each picture decodes on its own, so playing backward can show all of them; with a gop
  // of 10 an H.264 picture would need the ones before it.
  as.codec = Vc::MJPEG;
  ASSERT_TRUE(MakeAvi(StoreFile("b.avi"), as));
  Open("b.avi");
  // Frame 30 is the next to be read, so going backward the first picture drawn is 29.
  ASSERT_EQ(1, reader->SeekToFrame(30));
  reader->SetPlayerForward(0);
  // The 29 pictures take about 0.3 s at four times 25 a second. The list below shows that the
  // speed is reached without skipping any.
  reader->SetFastForward(4.0);
  reader->ResumeThread();
  ASSERT_TRUE(WaitStop());
  // Every picture is drawn, descending, down to frame 1.
  std::vector<int> ids = obs.Ids();
  std::vector<int> want;
  for (int i = 29; i >= 1; --i) want.push_back(i);
  EXPECT_EQ(want, ids);
  EXPECT_EQ(1, reader->SetMessage(1, 5, 6, 7));
}

}  // namespace
