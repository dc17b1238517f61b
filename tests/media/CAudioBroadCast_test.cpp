// Voice broadcast against the simulated device's broadcast receivers on
// 127.0.0.1: the AMR streams per mode against a fresh reference encoder,
// member messages, device-side faults, stalled members, the stop paths and
// local capture on the virtual sound device.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CAudioBroadCast.h"
#include "audio_trace_capture.h"
#include "devicesim/broadcast.h"
#include "platform/socket.h"
#include "platform/testhooks.h"
#include "platform/timer.h"
#include "platform/window.h"

namespace {

using devicesim::BroadcastConfig;
using devicesim::BroadcastReceiver;
using devicesim::BroadcastRecord;
using std::chrono::milliseconds;

constexpr size_t kPassSamples = 800;  // 1600 bytes, 100 ms
constexpr int kFrameSize[8] = {13, 14, 16, 18, 20, 21, 27, 32};

// Speech-like test signal: three partials under a slow envelope plus a
// little noise, so every mode has detail to code.
std::vector<int16_t> Voice(size_t samples, uint32_t seed = 1) {
  std::vector<int16_t> v(samples);
  uint32_t lcg = seed;
  for (size_t i = 0; i < samples; ++i) {
    double t = static_cast<double>(i) / 8000.0;
    double env = 0.55 + 0.45 * std::sin(2 * M_PI * 3.0 * t);
    double s = 0.5 * std::sin(2 * M_PI * 310 * t) + 0.3 * std::sin(2 * M_PI * 1170 * t) +
               0.15 * std::sin(2 * M_PI * 2450 * t);
    lcg = lcg * 1664525u + 1013904223u;
    double noise = (static_cast<double>(lcg >> 8) / 16777216.0 - 0.5) * 0.1;
    v[i] = static_cast<int16_t>(std::lround((env * s + noise) * 12000));
  }
  return v;
}

std::vector<int16_t> Tone(double hz, size_t samples, double amplitude) {
  std::vector<int16_t> v(samples);
  for (size_t i = 0; i < samples; ++i)
    v[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / 8000.0)));
  return v;
}

template <class Pred>
bool WaitUntil(Pred pred, int ms = 20000) {
  auto end = std::chrono::steady_clock::now() + milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

size_t Frames(const BroadcastReceiver& r, int id = 1) {
  BroadcastRecord rec = r.record();
  const devicesim::BroadcastMember* m = rec.member(id);
  return m == nullptr ? 0 : m->frames.size();
}

std::string Bytes(const BroadcastReceiver& r, int id = 1) {
  BroadcastRecord rec = r.record();
  const devicesim::BroadcastMember* m = rec.member(id);
  return m == nullptr ? std::string() : m->bytes;
}

std::unique_ptr<BroadcastReceiver> Receiver(int mode, int rcvBuf = 0) {
  BroadcastConfig cfg;
  cfg.mode = mode;
  cfg.listenerRcvBuf = rcvBuf;
  auto r = std::make_unique<BroadcastReceiver>(cfg);
  r->start();
  return r;
}

// Messages 0x468 / 0x46B as a window saw them.
struct Seen {
  UINT msg;
  LPARAM lParam;
  std::string text;
};

std::vector<Seen> Broadcast(const NvsRecordingWindow& w) {
  std::vector<Seen> out;
  for (const NvsRecordedMessage& m : w.Messages()) {
    if (m.msg == WM_BROADCASTMEMBER || m.msg == WM_BROADCASTEMPTY) out.push_back({m.msg, m.lParam, m.text});
  }
  return out;
}

void Feed(CAudioBroadCast& bc, const std::vector<int16_t>& pcm, size_t pass) {
  ASSERT_EQ(bc.InputData(reinterpret_cast<const BYTE*>(pcm.data() + pass * kPassSamples), kPassSamples * 2), 1);
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

class AudioBroadCastTest : public ::testing::Test {
 protected:
  void SetUp() override { NvsVirtualAudioReset(); }
  void TearDown() override {
    NvsClearTestClock();
    NvsSetResolveHook(nullptr);
    NvsVirtualAudioReset();
  }
};

// Every mode streams frames byte-equal to a fresh encoder over the same PCM,
// and members that share a mode get the same stream (one encoding per pass,
// one coder state per mode).
TEST_F(AudioBroadCastTest, StreamsEqualAFreshEncoderPerMode) {
  struct Case {
    const char* name;
    std::vector<int> modes;
  } cases[] = {{"every mode", {0, 1, 2, 3, 4, 5, 6, 7}}, {"two on 7, one on 0", {7, 7, 0}}};
  const size_t passes = 10;  // 1 s
  const std::vector<int16_t> pcm = Voice(passes * kPassSamples);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<BroadcastReceiver>> rx;
    CAudioBroadCast bc;
    for (size_t i = 0; i < c.modes.size(); ++i) {
      rx.push_back(Receiver(c.modes[i]));
      ASSERT_EQ(bc.AddAudioBroadCastMember("127.0.0.1", ("ch" + std::to_string(i)).c_str(), rx.back()->port(), 0,
                                           static_cast<eAmrMode>(c.modes[i])),
                1);
    }
    for (size_t p = 0; p < passes; ++p) Feed(bc, pcm, p);
    for (size_t i = 0; i < c.modes.size(); ++i) {
      const int mode = c.modes[i];
      SCOPED_TRACE("mode " + std::to_string(mode));
      ASSERT_TRUE(rx[i]->waitFrames(1, 50));
      BroadcastRecord rec = rx[i]->record();
      const devicesim::BroadcastMember& m = rec.members.at(0);
      EXPECT_FALSE(m.parseError) << m.error;
      ASSERT_EQ(m.frames.size(), 50u);
      EXPECT_EQ(m.frames[0].bytes.size(), static_cast<size_t>(kFrameSize[mode]));
      EXPECT_EQ(static_cast<uint8_t>(m.frames[0].bytes[0]), (mode << 3) | 4);
      EXPECT_TRUE(m.bytes == devicesim::amrReferenceEncode(mode, pcm.data(), pcm.size()));
    }
    bc.DeleteAudioBroadCastGroup();
    for (auto& r : rx) EXPECT_TRUE(r->waitEof(1));
  }
}

// A host name is stored resolved; Del compares that text exactly; removing
// the only member reports it, then posts the empty-list message once.
TEST_F(AudioBroadCastTest, NamesResolveAndDelOfTheOnlyMemberReportsIt) {
  auto rx = Receiver(7);
  NvsRecordingWindow w;
  CAudioBroadCast bc;
  ASSERT_EQ(bc.SetMsgWnd(w.GetHwnd()), 1);
  EXPECT_EQ(bc.SetMsgWnd(nullptr), 0);  // the old window stays
  ASSERT_EQ(bc.AddAudioBroadCastMember("localhost", "ch", rx->port(), 0, AMR_MR122), 1);
  ASSERT_TRUE(w.WaitFor(1, 5000));
  std::vector<Seen> seen = Broadcast(w);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].msg, WM_BROADCASTMEMBER);
  EXPECT_EQ(seen[0].lParam, 1);
  EXPECT_EQ(seen[0].text, "rtsp://127.0.0.1/ch");

  EXPECT_EQ(bc.DelAudioBroadCastMember("localhost", "ch"), 1);
  EXPECT_EQ(bc.IsAudioBroadCasting("127.0.0.1", "ch"), 1);
  EXPECT_EQ(bc.DelAudioBroadCastMember("127.0.0.1", "CH"), 1);
  EXPECT_EQ(bc.IsAudioBroadCasting("127.0.0.1", "ch"), 1);

  EXPECT_EQ(bc.DelAudioBroadCastMember("127.0.0.1", "ch"), 1);
  EXPECT_EQ(bc.IsAudioBroadCasting("127.0.0.1", "ch"), 0);
  EXPECT_TRUE(rx->waitEof(1));
  ASSERT_TRUE(w.WaitFor(3, 5000));
  seen = Broadcast(w);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].msg, WM_BROADCASTMEMBER);
  EXPECT_EQ(seen[1].lParam, 0);
  EXPECT_EQ(seen[1].text, "rtsp://127.0.0.1/ch");
  EXPECT_EQ(seen[2].msg, WM_BROADCASTEMPTY);
  EXPECT_EQ(seen[2].lParam, 0);
  // The thread goes on refreshing the empty list for a while (no second
  // empty message), then Delete joins it and has nothing open to report; a
  // marker posted after the join shows every earlier post was handled.
  std::this_thread::sleep_for(milliseconds(50));
  bc.DeleteAudioBroadCastGroup();
  const size_t before = w.Messages().size();
  ASSERT_TRUE(PostMessage(w.GetHwnd(), WM_USER + 1, 0, 0));
  ASSERT_TRUE(w.WaitFor(before + 1, 5000));
  EXPECT_EQ(Broadcast(w).size(), 3u);
}

int FailResolve(const char*, uint32_t*) { return EAI_NONAME; }

TEST_F(AudioBroadCastTest, RefusedArgumentsAndConnectsAddNothing) {
  AudioTraceCapture traces;
  auto rx = Receiver(-1);
  uint16_t closedPort;
  {
    BroadcastReceiver gone;
    gone.start();
    closedPort = gone.port();
  }
  NvsSetResolveHook(&FailResolve);
  struct Case {
    const char* name;
    const char* address;
    UINT port;
    int mode;
    const char* trace;  // expected trace prefix, or nullptr
    int captureRuns;    // a bad argument is refused before the capture starts
  } cases[] = {
      {"no listener", "127.0.0.1", closedPort, 7,
       "CAudioBroadCast::StartConnectABC() : connect Failed. 127.0.0.1 ", 1},
      {"mode 8", "127.0.0.1", rx->port(), 8, nullptr, 0},
      {"mode -1", "127.0.0.1", rx->port(), -1, nullptr, 0},
      {"port 0", "127.0.0.1", 0, 7, nullptr, 0},
      {"port 65536", "127.0.0.1", 65536, 7, nullptr, 0},
      {"unresolvable name", "no-such-device.invalid", rx->port(), 7, nullptr, 1},
      {"empty address", "", rx->port(), 7, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    traces.Clear();
    NvsRecordingWindow w;
    CAudioBroadCast bc;
    ASSERT_EQ(bc.SetMsgWnd(w.GetHwnd()), 1);
    EXPECT_EQ(bc.AddAudioBroadCastMember(c.address, "ch", c.port, 1, static_cast<eAmrMode>(c.mode)), 0);
    EXPECT_EQ(bc.IsAudioBroadCasting(c.address, "ch"), 0);
    EXPECT_EQ(bc.IsAudioBroadCasting("127.0.0.1", "ch"), 0);
    EXPECT_TRUE(Broadcast(w).empty());
    EXPECT_EQ(NvsVirtualAudioRunningBuffers(), c.captureRuns);  // a failed connect leaves it running
    if (c.trace != nullptr) {
      EXPECT_TRUE(WaitUntil([&] { return !traces.Starting(0x100, c.trace).empty(); }, 5000));
    }
  }
  EXPECT_TRUE(rx->record().members.empty());  // bad modes and ports never connected
  EXPECT_EQ(NvsVirtualAudioLiveBuffers(), 0);
}

// A device that accepts and closes at once: the connect succeeds, and the
// member is reported gone once its sends fail, then the list is empty.
TEST_F(AudioBroadCastTest, AcceptThenCloseIsRemovedAtItsFirstFailedSend) {
  BroadcastConfig cfg;
  cfg.accept = devicesim::BroadcastAccept::CloseAtOnce;
  BroadcastReceiver rx(cfg);
  rx.start();
  NvsRecordingWindow w;
  CAudioBroadCast bc;
  bc.SetMsgWnd(w.GetHwnd());
  ASSERT_EQ(bc.AddAudioBroadCastMember("127.0.0.1", "ch", rx.port(), 0, AMR_MR475), 1);
  ASSERT_TRUE(rx.waitConnections(1));
  const std::vector<int16_t> pcm = Voice(4 * kPassSamples);
  for (size_t p = 0; p < 4; ++p) Feed(bc, pcm, p);
  ASSERT_TRUE(WaitUntil([&] { return Broadcast(w).size() >= 3; }, 10000));
  std::vector<Seen> seen = Broadcast(w);
  EXPECT_EQ(seen[0].lParam, 1);
  EXPECT_EQ(seen[1].msg, WM_BROADCASTMEMBER);
  EXPECT_EQ(seen[1].lParam, 0);
  EXPECT_EQ(seen[1].text, "rtsp://127.0.0.1/ch");
  EXPECT_EQ(seen[2].msg, WM_BROADCASTEMPTY);
  EXPECT_EQ(bc.IsAudioBroadCasting("127.0.0.1", "ch"), 0);
}

TEST_F(AudioBroadCastTest, ConnectToAFullBacklogTimesOut) {
  BroadcastConfig cfg;
  cfg.accept = devicesim::BroadcastAccept::Never;
  BroadcastReceiver rx(cfg);
  rx.start();
  // Fill the accept queue with connections nobody accepts.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = NvsMakeAddr(NvsInetAddr("127.0.0.1"), rx.port());
    ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(s);
  }
  AudioTraceCapture traces;
  NvsSetTestClock(0, 100.0);  // the 20 s connect limit passes in 0.2 s
  CAudioBroadCast bc;
  EXPECT_EQ(bc.AddAudioBroadCastMember("127.0.0.1", "ch", rx.port(), 0, AMR_MR122), 0);
  NvsClearTestClock();
  EXPECT_TRUE(WaitUntil([&] {
    return !traces.Starting(0x100, "CAudioBroadCast::StartConnectABC() : connect Failed. 127.0.0.1 " +
                                       std::to_string(rx.port()) + " nErr = " + std::to_string(WSAETIMEDOUT))
                .empty();
  }, 5000));
  for (int s : fillers) ::close(s);
}

// A device that closes (FIN) or resets its member B: B is reported and
// removed, the failure is traced, C loses only the pass that failed, A
// loses nothing, and every stream parses.
TEST_F(AudioBroadCastTest, DeviceSideCloseRemovesOnlyThatMember) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "RST" : "FIN");
    AudioTraceCapture traces;
    auto a = Receiver(7), b = Receiver(7), c = Receiver(7);
    devicesim::BroadcastFaults f;
    f.closeAfterFrames = 10;  // after two passes
    f.resetOnClose = reset;
    b->setFaults(0, f);
    devicesim::BroadcastFaults junk;
    junk.junk = "RTSP/1.0 200 OK\r\n\r\n";  // nothing is read back from a member
    a->setFaults(0, junk);
    NvsRecordingWindow w;
    CAudioBroadCast bc;
    bc.SetMsgWnd(w.GetHwnd());
    ASSERT_EQ(bc.AddAudioBroadCastMember("127.0.0.1", "A", a->port(), 0, AMR_MR122), 1);
    ASSERT_EQ(bc.AddAudioBroadCastMember("127.0.0.1", "B", b->port(), 0, AMR_MR122), 1);
    ASSERT_EQ(bc.AddAudioBroadCastMember("127.0.0.1", "C", c->port(), 0, AMR_MR122), 1);
    const size_t passes = 8;
    const std::vector<int16_t> pcm = Voice(passes * kPassSamples, 7);
    for (size_t p = 0; p < passes; ++p) {
      Feed(bc, pcm, p);
      ASSERT_TRUE(a->waitFrames(1, 5 * (p + 1)));  // pace: one pass at a time
      if (p <= 1) {
        ASSERT_TRUE(b->waitFrames(1, 5 * (p + 1)));
      }
      if (p == 1) {  // B closes after reading its second pass, before the third is fed
        ASSERT_TRUE(b->waitFor([](const BroadcastRecord& r) { return !r.members.at(0).open; }));
      }
    }
    const std::string ref = devicesim::amrReferenceEncode(7, pcm.data(), pcm.size());
    EXPECT_TRUE(Bytes(*a) == ref);
    ASSERT_TRUE(WaitUntil([&] { return bc.IsAudioBroadCasting("127.0.0.1", "B") == 0; }, 5000));
    EXPECT_EQ(bc.IsAudioBroadCasting("127.0.0.1", "A"), 1);
    EXPECT_EQ(bc.IsAudioBroadCasting("127.0.0.1", "C"), 1);

    std::vector<std::string> failed =
        traces.Starting(0x100, "发送语音广播数据失败,结束当前连接IP= 127.0.0.1,Chn = B Error = ");
    EXPECT_EQ(failed.size(), 1u);
    ASSERT_TRUE(c->waitFrames(1, 5 * (passes - 1)));
    EXPECT_EQ(Frames(*c), 5 * (passes - 1));
    // C's stream is the reference with exactly one whole pass missing: the
    // pass whose send to B failed, the first (RST) or second (FIN) after
    // B's close (one later when the machine is slow to deliver the reset).
    std::string cBytes = Bytes(*c);
    size_t lost = std::string::npos;
    for (size_t p = 0; p < passes; ++p) {
      std::string without = ref.substr(0, p * 160) + ref.substr((p + 1) * 160);
      if (without == cBytes) lost = p;
    }
    ASSERT_NE(lost, std::string::npos);
    EXPECT_GE(lost, reset ? 2u : 3u);
    EXPECT_LE(lost, reset ? 3u : 4u);
    for (auto* r : {a.get(), b.get(), c.get()}) {
      BroadcastRecord rec = r->record();
      EXPECT_FALSE(rec.members.at(0).parseError) << rec.members.at(0).error;
    }
    ASSERT_TRUE(WaitUntil([&] {
      for (const Seen& s : Broadcast(w))
        if (s.lParam == 0 && s.text == "rtsp://127.0.0.1/B") return true;
      return false;
    }, 5000));
    bc.DeleteAudioBroadCastGroup();
  }
}

// Feeds one pass at a time, paced by member A, until `until` holds.
template <class Pred>
size_t FeedUntil(CAudioBroadCast& bc, BroadcastReceiver& a, const std::vector<int16_t>& pcm, size_t& pass,
                 Pred until, size_t limit) {
  size_t fed = 0;
  while (!until() && fed < limit) {
    Feed(bc, pcm, pass % (pcm.size() / kPassSamples));
    ++pass;
    ++fed;
    if (!a.waitFrames(1, 5 * pass, milliseconds(10000))) break;
  }
  return fed;
}

// A member that stops reading is skipped pass after pass once its send
// buffer is full, the others keep streaming, and once it reads again its
// stream goes on without a cut frame.
TEST_F(AudioBroadCastTest, StalledMemberIsSkippedAndKept) {
  AudioTraceCapture traces;
  auto a = Receiver(7), b = Receiver(7, 2048), c = Receiver(7);
  NvsSetTestClock(0, 100.0);  // the 3 s write wait passes in 30 ms
  CAudioBroadCast bc;
  ASSERT_EQ(bc.AddAudioBroadCastMember("127.0.0.1", "A", a->port(), 0, AMR_MR122), 1);
  ASSERT_EQ(bc.AddAudioBroadCastMember("127.0.0.1", "B", b->port(), 0, AMR_MR122), 1);
  ASSERT_EQ(bc.AddAudioBroadCastMember("127.0.0.1", "C", c->port(), 0, AMR_MR122), 1);
  ASSERT_TRUE(b->waitConnections(1));
  b->setReading(1, false);
  const std::vector<int16_t> pcm = Voice(50 * kPassSamples, 3);
  size_t pass = 0;
  auto timeouts = [&] { return traces.Starting(0x100, "CAudioBroadCast::Socket_Select time out").size(); };
  FeedUntil(bc, *a, pcm, pass, [&] { return timeouts() >= 1; }, 2000);
  ASSERT_GE(timeouts(), 1u) << "B's buffers never filled";
  const size_t stalledAt = pass;
  // Each further pass waits on B and times out; A and C keep growing.
  size_t before = timeouts();
  FeedUntil(bc, *a, pcm, pass, [] { return false; }, 5);
  EXPECT_TRUE(WaitUntil([&] { return timeouts() >= before + 5; }, 5000));
  EXPECT_TRUE(c->waitFrames(1, 5 * pass));
  EXPECT_EQ(Frames(*a), 5 * pass);
  EXPECT_EQ(bc.IsAudioBroadCasting("127.0.0.1", "B"), 1);

  b->setReading(1, true);
  FeedUntil(bc, *a, pcm, pass, [] { return false; }, 3);
  // B catches up with A's last three passes ...
  const std::string aBytes = Bytes(*a);
  ASSERT_EQ(aBytes.size(), 160 * pass);
  const std::string tail = aBytes.substr(aBytes.size() - 480);
  ASSERT_TRUE(WaitUntil([&] {
    std::string bb = Bytes(*b);
    return bb.size() >= 480 && bb.compare(bb.size() - 480, 480, tail) == 0;
  }, 10000));
  // ... and its stream is A's with whole passes left out: no cut frame.
  BroadcastRecord rec = b->record();
  EXPECT_FALSE(rec.members.at(0).parseError) << rec.members.at(0).error;
  const std::string& bBytes = rec.members.at(0).bytes;
  ASSERT_EQ(bBytes.size() % 160, 0u);
  size_t at = 0, skipped = 0;
  for (size_t p = 0; p < pass && at < bBytes.size(); ++p) {
    if (aBytes.compare(p * 160, 160, bBytes, at, 160) == 0) {
      at += 160;
    } else {
      ++skipped;
    }
  }
  EXPECT_EQ(at, bBytes.size()) << "B's pass at byte " << at << " is not one of A's";
  EXPECT_GE(skipped, 5u);
  EXPECT_GT(stalledAt, 5u);
  EXPECT_TRUE(traces.Starting(0x100, "发送语音广播数据失败").empty());
  bc.DeleteAudioBroadCastGroup();
  for (auto* r : {a.get(), b.get(), c.get()}) EXPECT_TRUE(r->waitEof(1));
}

// Del while the pass waits on that stalled member: it is skipped without
// a failure trace, its descriptor is not written after the close, so
// descriptors opened right after never receive a byte.
TEST_F(AudioBroadCastTest, DelDuringAWaitNeverWritesAReusedDescriptor) {
  AudioTraceCapture traces;
  auto a = Receiver(7), b = Receiver(7, 2048);
  NvsSetTestClock(0, 10.0);  // the 3 s write wait is 300 ms
  CAudioBroadCast bc;
  ASSERT_EQ(bc.AddAudioBroadCastMember("127.0.0.1", "A", a->port(), 0, AMR_MR122), 1);
  ASSERT_EQ(bc.AddAudioBroadCastMember("127.0.0.1", "B", b->port(), 0, AMR_MR122), 1);
  ASSERT_TRUE(b->waitConnections(1));
  b->setReading(1, false);
  const std::vector<int16_t> pcm = Voice(50 * kPassSamples, 5);
  size_t pass = 0;
  auto timeouts = [&] { return traces.Starting(0x100, "CAudioBroadCast::Socket_Select time out").size(); };
  FeedUntil(bc, *a, pcm, pass, [&] { return timeouts() >= 1; }, 2000);
  ASSERT_GE(timeouts(), 1u);
  // One more pass: A is served first, then the pass waits on B.
  FeedUntil(bc, *a, pcm, pass, [] { return false; }, 1);
  EXPECT_EQ(bc.DelAudioBroadCastMember("127.0.0.1", "B"), 1);
  int pipes[16][2];
  for (auto& p : pipes) ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  FeedUntil(bc, *a, pcm, pass, [] { return false; }, 5);
  ASSERT_TRUE(a->waitFrames(1, 5 * pass));
  for (auto& p : pipes) {
    char byte;
    EXPECT_EQ(::read(p[0], &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(p[0]);
    ::close(p[1]);
  }
  EXPECT_TRUE(traces.Starting(0x100, "发送语音广播数据失败").empty());
  bc.DeleteAudioBroadCastGroup();
}

// A window owned by the test thread: its messages are handled only while
// this thread pumps (or by direct calls from this thread).
struct OwnWindow {
  std::vector<Seen> seen;
  std::function<void(UINT)> onMessage;
  HWND hwnd = nullptr;
  OwnWindow() {
    hwnd = NvsCreateWindow("broadcast test", [this](HWND, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
      Seen s{msg, lp, ""};
      if (msg == WM_BROADCASTMEMBER && wp != 0) s.text = reinterpret_cast<const CString*>(wp)->GetString();
      seen.push_back(s);
      if (onMessage) onMessage(msg);
      return 0;
    });
  }
  ~OwnWindow() { DestroyWindow(hwnd); }
};

TEST_F(AudioBroadCastTest, DeleteReportsOpenMembersOnlyAndJoins) {
  auto a = Receiver(7), b = Receiver(7), c = Receiver(7);
  OwnWindow w;
  CAudioBroadCast bc;
  ASSERT_EQ(bc.SetMsgWnd(w.hwnd), 1);
  ASSERT_EQ(bc.AddAudioBroadCastMember("127.0.0.1", "A", a->port(), 0, AMR_MR122), 1);
  ASSERT_EQ(bc.AddAudioBroadCastMember("127.0.0.1", "B", b->port(), 0, AMR_MR122), 1);
  ASSERT_EQ(bc.AddAudioBroadCastMember("127.0.0.1", "C", c->port(), 0, AMR_MR122), 1);
  ASSERT_EQ(w.seen.size(), 3u);  // sent on this thread: direct calls
  w.seen.clear();
  // C closed by the host: the thread's report of it waits for this thread,
  // which does not pump before Delete.
  bc.DelAudioBroadCastMember("127.0.0.1", "C");
  ASSERT_TRUE(c->waitEof(1));
  EXPECT_EQ(bc.DeleteAudioBroadCastGroup(), 1);
  // Delete reports A and B; C only its thread may have reported (a send in
  // flight at the stop may still be served by the wait), never twice.
  std::map<std::string, int> reports;
  for (const Seen& s : w.seen) {
    EXPECT_EQ(s.msg, WM_BROADCASTMEMBER);
    EXPECT_EQ(s.lParam, 0);
    ++reports[s.text];
  }
  EXPECT_EQ(reports["rtsp://127.0.0.1/A"], 1);
  EXPECT_EQ(reports["rtsp://127.0.0.1/B"], 1);
  EXPECT_LE(reports["rtsp://127.0.0.1/C"], 1);
  EXPECT_TRUE(a->waitEof(1));
  EXPECT_TRUE(b->waitEof(1));
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) EXPECT_NE(m.message, WM_BROADCASTEMPTY);
}

// Messages arriving during Delete's wait: keyboard and mouse input dropped,
// others handled, and a Delete nested in a handler returns while the outer
// one completes.
TEST_F(AudioBroadCastTest, DeleteWaitServesMessagesAndNestedDelete) {
  auto a = Receiver(7);
  OwnWindow w;
  CAudioBroadCast bc;
  ASSERT_EQ(bc.AddAudioBroadCastMember("127.0.0.1", "A", a->port(), 0, AMR_MR122), 1);
  int nested = -1;
  w.onMessage = [&](UINT msg) {
    if (msg == WM_USER + 500) nested = bc.DeleteAudioBroadCastGroup();
  };
  PostMessage(w.hwnd, 0x100, 0, 0);  // key down
  PostMessage(w.hwnd, 0x109, 0, 0);
  PostMessage(w.hwnd, 0x200, 0, 0);  // mouse move
  PostMessage(w.hwnd, 0x20E, 0, 0);
  PostMessage(w.hwnd, WM_USER + 500, 0, 0);
  EXPECT_EQ(bc.DeleteAudioBroadCastGroup(), 1);
  EXPECT_EQ(nested, 1);
  ASSERT_EQ(w.seen.size(), 1u);
  EXPECT_EQ(w.seen[0].msg, WM_USER + 500);
  MSG m;
  EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));  // dropped, not left queued
  EXPECT_TRUE(a->waitEof(1));
}

// Delete or the destructor from inside the sending thread's own 0x468/0:
// no deadlock, and the thread ends without touching freed memory.
TEST_F(AudioBroadCastTest, DeleteOrDestroyInsideTheThreadsOwnMessage) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destructor" : "Delete");
    auto a = Receiver(7), b = Receiver(7);
    NvsRecordingWindow w;
    auto* bc = new CAudioBroadCast;
    std::atomic<int> handled{0};
    std::atomic<int> threadsInHandler{0};
    w.SetHook([&](UINT msg, WPARAM, LPARAM lp) {
      if (msg != WM_BROADCASTMEMBER || lp != 0 || handled.load() != 0) return;
      handled = 2;  // the nested Delete's own reports come back here
      threadsInHandler = ThreadCount();
      if (destroy) {
        delete bc;
        bc = nullptr;
      } else {
        bc->DeleteAudioBroadCastGroup();
      }
      handled = 1;
    });
    ASSERT_EQ(bc->SetMsgWnd(w.GetHwnd()), 1);
    ASSERT_EQ(bc->AddAudioBroadCastMember("127.0.0.1", "A", a->port(), 0, AMR_MR122), 1);
    ASSERT_EQ(bc->AddAudioBroadCastMember("127.0.0.1", "B", b->port(), 0, AMR_MR122), 1);
    bc->DelAudioBroadCastMember("127.0.0.1", "A");
    ASSERT_TRUE(WaitUntil([&] { return handled.load() == 1; }, 10000));
    EXPECT_TRUE(b->waitEof(1));  // closed by the nested Delete
    if (!destroy) {
      EXPECT_EQ(bc->IsAudioBroadCasting("127.0.0.1", "B"), 0);
      delete bc;  // joins the thread whose join was put off
    }
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() < threadsInHandler.load(); }, 10000));
  }
}

TEST_F(AudioBroadCastTest, SetAudioInDevRestartsTheCaptureOnlyWithMembers) {
  NvsVirtualAudioSetDevices(NVS_AUDIO_CAPTURE, {"Mic A", "Mic B", "Mic C"});
  auto rx = Receiver(7);
  CAudioBroadCast bc;
  // Without members: stored, 1, nothing opened.
  EXPECT_EQ(bc.SetAudioInDev("Mic B"), 1);
  EXPECT_EQ(NvsVirtualAudioLastOpenedDevice(NVS_AUDIO_CAPTURE), -1);
  // The first member with local capture opens the stored device.
  ASSERT_EQ(bc.AddAudioBroadCastMember("127.0.0.1", "ch", rx->port(), 1, AMR_MR122), 1);
  EXPECT_EQ(NvsVirtualAudioLastOpenedDevice(NVS_AUDIO_CAPTURE), 1);
  EXPECT_EQ(NvsVirtualAudioRunningBuffers(), 1);
  // A new name with members: the capture restarts on that device.
  EXPECT_EQ(bc.SetAudioInDev("Mic C"), 1);
  EXPECT_EQ(NvsVirtualAudioLastOpenedDevice(NVS_AUDIO_CAPTURE), 2);
  EXPECT_EQ(NvsVirtualAudioRunningBuffers(), 1);
  // The same name again: nothing done.
  NvsVirtualAudioSetFault(NVS_AUDIO_FAULT_CREATE, E_FAIL);
  EXPECT_EQ(bc.SetAudioInDev("Mic C"), 1);
  // A capture fault on a restart gives 0.
  EXPECT_EQ(bc.SetAudioInDev("Mic A"), 0);
  NvsVirtualAudioSetFault(NVS_AUDIO_FAULT_CREATE, DS_OK);
  bc.DeleteAudioBroadCastGroup();
  EXPECT_EQ(NvsVirtualAudioLiveBuffers(), 0);
}

double Goertzel(const std::vector<int16_t>& x, size_t from, size_t n, double hz) {
  double k = 2 * std::cos(2 * M_PI * hz / 8000.0), s1 = 0, s2 = 0;
  for (size_t i = from; i < from + n; ++i) {
    double s = x[i] + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

double Rms(const std::vector<int16_t>& x, size_t from, size_t n) {
  double e = 0;
  for (size_t i = from; i < from + n; ++i) e += static_cast<double>(x[i]) * x[i];
  return std::sqrt(e / static_cast<double>(n));
}

// A 1 kHz tone captured from the virtual sound source comes out of the
// mode 7 stream at 1 kHz and about the same level.
TEST_F(AudioBroadCastTest, LocalCaptureToneDecodesBackToOneKilohertz) {
  NvsVirtualAudioSetClock(NVS_AUDIO_CLOCK_MANUAL);
  NvsVirtualAudioSetLockstep(TRUE, 2000);
  const std::vector<int16_t> tone = Tone(1000, 16000, 8000);
  NvsVirtualAudioFeedCapture(reinterpret_cast<const BYTE*>(tone.data()), tone.size() * 2);
  auto rx = Receiver(7);
  CAudioBroadCast bc;
  ASSERT_EQ(bc.AddAudioBroadCastMember("127.0.0.1", "ch", rx->port(), 1, AMR_MR122), 1);
  for (int i = 0; i < 16; ++i) NvsVirtualAudioAdvance(125);  // 2 s of capture
  ASSERT_TRUE(rx->waitFrames(1, 90));
  std::vector<int16_t> out = devicesim::amrDecodeStream(Bytes(*rx));
  ASSERT_GE(out.size(), 14400u);
  const size_t from = 4000, n = 8000;  // past the coder's start-up
  double at1k = Goertzel(out, from, n, 1000);
  for (double hz : {250.0, 500.0, 750.0, 1250.0, 1500.0, 2000.0, 3000.0}) {
    SCOPED_TRACE(hz);
    EXPECT_GT(at1k, 50 * Goertzel(out, from, n, hz));
  }
  double inRms = 8000 / std::sqrt(2.0);
  EXPECT_NEAR(Rms(out, from, n), inRms, 0.25 * inRms);
  bc.DeleteAudioBroadCastGroup();
}

// Host threads adding, removing and asking while the sending thread streams.
TEST_F(AudioBroadCastTest, HostThreadsRaceTheSendingThread) {
  auto a = Receiver(-1);
  CAudioBroadCast bc;
  NvsRecordingWindow w;
  bc.SetMsgWnd(w.GetHwnd());
  ASSERT_EQ(bc.AddAudioBroadCastMember("127.0.0.1", "keep", a->port(), 0, AMR_MR122), 1);
  const std::vector<int16_t> pcm = Voice(20 * kPassSamples, 9);
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    for (int round = 0; round < 6 && !done; ++round)
      for (size_t p = 0; p < 20; ++p) {
        bc.InputData(reinterpret_cast<const BYTE*>(pcm.data() + p * kPassSamples), kPassSamples * 2);
        std::this_thread::sleep_for(milliseconds(2));
      }
  });
  auto churn = [&](const char* chn, eAmrMode mode) {
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(bc.AddAudioBroadCastMember("127.0.0.1", chn, a->port(), 0, mode), 1);
      bc.IsAudioBroadCasting("127.0.0.1", chn);
      bc.DelAudioBroadCastMember("127.0.0.1", chn);
    }
  };
  std::thread t1(churn, "x", AMR_MR475), t2(churn, "y", AMR_MR102);
  t1.join();
  t2.join();
  done = true;
  feeder.join();
  EXPECT_EQ(bc.IsAudioBroadCasting("127.0.0.1", "keep"), 1);
  bc.DeleteAudioBroadCastGroup();
  // Every member connection was closed and every stream parses.
  ASSERT_TRUE(a->waitFor([](const BroadcastRecord& r) {
    for (const auto& m : r.members)
      if (m.open) return false;
    return r.members.size() == 17;
  }));
  for (const auto& m : a->record().members) EXPECT_FALSE(m.parseError) << m.error;
}

}  // namespace
