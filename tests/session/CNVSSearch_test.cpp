// Device discovery against the simulated device's discovery responder, inside
// a private network namespace (lo alone, the multicast and broadcast routes):
// the exact requests on the wire, replies delivered once each, upper-cased
// and in order, the code-page conversion of broadcast replies, the size
// bound, the hold-back rule under a flood, and stops from outside and from
// inside the window's handler.
#include "CNVSSearch.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CTraceViewer.h"
#include "devicesim/discovery.h"
#include "devicesim/netns.h"
#include "platform/codepage.h"
#include "platform/testhooks.h"
#include "platform/timer.h"
#include "session/SearchReply.h"

using devicesim::DiscoveryResponder;
using devicesim::DiscoveryScript;
using Clock = std::chrono::steady_clock;

namespace {

const char kGroup[] = "230.230.230.230";
const char kBroadcast[] = "255.255.255.255";

// The window's copy of each reply, taken during the call, with its time.
struct SearchWindow {
  NvsRecordingWindow win;
  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<Clock::time_point> times;
  std::function<void()> onReply;
  SearchWindow() {
    win.SetHook([this](UINT msg, WPARAM w, LPARAM l) {
      if (msg != WM_NVSSEARCH || !w) return;
      EXPECT_EQ(0, l);
      const CString* t = reinterpret_cast<const CString*>(w);
      {
        std::lock_guard<std::mutex> g(mu);
        texts.emplace_back(t->GetString(), size_t(t->GetLength()));
        times.push_back(Clock::now());
      }
      if (onReply) onReply();
    });
  }
  HWND Hwnd() const { return win.GetHwnd(); }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> g(mu);
    return texts;
  }
  std::vector<Clock::time_point> Times() {
    std::lock_guard<std::mutex> g(mu);
    return times;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu);
    return texts.size();
  }
  bool WaitFor(size_t n, int ms = 8000) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Count() < n && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Count() >= n;
  }
  // Waits for n replies, then a while longer to see that no more come.
  std::vector<std::string> Exactly(size_t n, int settleMs = 300) {
    EXPECT_TRUE(WaitFor(n)) << "got " << Count() << " of " << n;
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    return Texts();
  }
};

DiscoveryScript Silent() {
  DiscoveryScript s;
  s.answer = DiscoveryScript::Answer::None;
  return s;
}

DiscoveryScript Texts(std::vector<std::string> texts, int spacingMs = 0) {
  DiscoveryScript s;
  s.answer = DiscoveryScript::Answer::FirstOfDuplicates;
  s.texts = std::move(texts);
  s.spacingMs = spacingMs;
  return s;
}

std::vector<std::string> Bytes(const std::vector<devicesim::SearchRequestRecord>& r) {
  std::vector<std::string> out;
  for (const auto& q : r) out.push_back(q.bytes);
  return out;
}

int OpenFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

int TakePort(uint16_t port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
  return s;
}

bool Captured(const CTraceViewer& v, const std::string& text) {
  for (const std::string& t : v.GetCaptured())
    if (t.find(text) != std::string::npos) return true;
  return false;
}

// Runs the body in a private namespace; a failed expectation inside fails
// the child, and so the test.
void InNetns(const devicesim::NetnsOptions& o, const std::function<void()>& body) {
  devicesim::NetnsResult r = devicesim::runInPrivateNetns(
      [&]() -> int {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      o);
  if (!r.ran) GTEST_SKIP() << r.reason;
  EXPECT_EQ(0, r.status) << "the checks inside the namespace failed (see above) " << r.reason;
}

devicesim::NetnsOptions Routes(bool secondAddress = false) {
  devicesim::NetnsOptions o;
  o.broadcastRoute = true;
  o.secondAddress = secondAddress;
  return o;
}

}  // namespace

TEST(CNVSSearch, RequestsOnTheWireForEachModeAndAddress) {
  InNetns(Routes(true), [] {
    DiscoveryResponder dev({8002, "a", Silent()});
    dev.start();
    SearchWindow w;
    CNVSSearch search;
    struct Case {
      int mode;
      size_t multicast, broadcast;
    } cases[] = {{0, 2, 0}, {1, 0, 4}, {2, 2, 4}, {7, 2, 4}};
    for (const Case& c : cases) {
      SCOPED_TRACE("mode " + std::to_string(c.mode));
      dev.clear();
      ASSERT_EQ(1, search.StartSearch(w.Hwnd(), c.mode));
      size_t n = c.multicast + c.broadcast;
      ASSERT_TRUE(dev.waitRequests(n, 3000));
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      auto req = dev.requests();
      ASSERT_EQ(n, req.size()) << ::testing::PrintToString(Bytes(req));
      // The multicast burst comes first: one request per address, 50 ms
      // after the one before.
      for (size_t i = 0; i < c.multicast; ++i) {
        EXPECT_EQ(std::string("SEARCH * QXS/1.0 LOCALIP=127.0.0.") + char('1' + i) + "#LOCALPORT=2010#", req[i].bytes);
        EXPECT_EQ(kGroup, req[i].destination);
      }
      if (c.multicast == 2) {
        EXPECT_GE(req[1].at - req[0].at, std::chrono::milliseconds(45));
      }
      // Broadcast: each text twice back to back, naming the reply socket's
      // port (the system's choice, never 2010).
      int port = c.broadcast ? req[c.multicast].port : 0;
      if (c.broadcast) {
        EXPECT_GT(port, 0);
        EXPECT_NE(2010, port);
      }
      for (size_t i = 0; i < c.broadcast; ++i) {
        const auto& q = req[c.multicast + i];
        EXPECT_EQ(std::string("SEARCH * QXS/1.0 nLOCALIP=127.0.0.") + char('1' + i / 2) +
                      "#LOCALPORT=" + std::to_string(port) + "#",
                  q.bytes);
        EXPECT_EQ(kBroadcast, q.destination);
      }
      if (c.broadcast == 4) {
        // Back to back: no 50 ms pause between the two (arrival times are
        // the kernel's, a loaded sender may still pause between its sends).
        EXPECT_LT(req[c.multicast + 1].at - req[c.multicast].at, std::chrono::milliseconds(45));
        EXPECT_GE(req[c.multicast + 2].at - req[c.multicast + 1].at, std::chrono::milliseconds(45));
      }
      EXPECT_EQ(1, search.StopSearch());
    }
  });
}

TEST(CNVSSearch, RepliesOfTwoDevicesArriveOnceEachUpperCasedInOrder) {
  InNetns(Routes(), [] {
    NvsSetTestClock(0, 10.0);  // delivery passes of 100 ms
    // Device a answers each distinct request by unicast; device b, later,
    // from 127.0.0.2 by broadcast to the named port.
    DiscoveryResponder a({8002, "a", {}});
    DiscoveryScript bs;
    bs.answer = DiscoveryScript::Answer::FirstOfDuplicates;
    bs.from = "127.0.0.2";
    bs.byBroadcast = true;
    bs.delayMs = 400;
    DiscoveryResponder b({8002, "b", bs});
    DiscoveryScript as;
    as.answer = DiscoveryScript::Answer::FirstOfDuplicates;
    a.setScript(as);
    a.start();
    b.start();
    SearchWindow w;
    CNVSSearch search;
    ASSERT_EQ(1, search.StartSearch(w.Hwnd(), 2));
    auto t = w.Exactly(4);
    // Each device heard all three requests and answered the two distinct ones.
    EXPECT_EQ(3u, a.requests().size());
    EXPECT_EQ(3u, b.requests().size());
    EXPECT_EQ((std::vector<std::string>{"SEARCH REPLY A SEQ=1", "SEARCH REPLY A SEQ=2", "SEARCH REPLY B SEQ=1",
                                        "SEARCH REPLY B SEQ=2"}),
              t);
    EXPECT_EQ(1, search.StopSearch());
    NvsClearTestClock();
  });
}

TEST(CNVSSearch, SetPortMovesBothPortsAndTenQuickRepliesAreHeldBackThenDeliveredTogether) {
  InNetns(Routes(), [] {
    // Real time: a pass is 1 s.
    std::vector<std::string> ten;
    for (int i = 0; i < 10; ++i) ten.push_back("r" + std::to_string(i));
    DiscoveryResponder dev({9002, "a", Texts(ten, 10)});
    DiscoveryResponder old({8002, "old", Silent()});
    dev.start();
    old.start();
    SearchWindow w;
    CNVSSearch search;
    search.SetPort(9002, 3010);
    ASSERT_EQ(1, search.StartSearch(w.Hwnd(), 0));
    auto t = w.Exactly(10);
    ASSERT_EQ(1u, dev.requests().size());
    EXPECT_EQ("SEARCH * QXS/1.0 LOCALIP=127.0.0.1#LOCALPORT=3010#", dev.requests()[0].bytes);
    EXPECT_TRUE(old.requests().empty());
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ("R" + std::to_string(i), t[i]);
    auto sent = dev.replies();
    auto times = w.Times();
    ASSERT_EQ(10u, sent.size());
    ASSERT_EQ(10u, times.size());
    EXPECT_EQ(3010, sent[0].port);
    EXPECT_LT(sent[9].at - sent[0].at, std::chrono::milliseconds(300));
    // None before a pass found the queue stable, then all within a small part of one pass.
    EXPECT_GT(times[0], sent[9].at);
    EXPECT_LT(times[9] - times[0], std::chrono::milliseconds(500));
    EXPECT_EQ(1, search.StopSearch());
  });
}

TEST(CNVSSearch, BroadcastRepliesAreConvertedFromUtf8ToTheCodePage) {
  InNetns(Routes(), [] {
    NvsSetTestClock(0, 10.0);
    // "é中 x", invalid UTF-8, and a zero byte inside.
    DiscoveryResponder dev({8002, "a", Texts({"\xc3\xa9\xe4\xb8\xad x", "a\xff" "b", std::string("ab\0cd", 5)})});
    dev.start();
    SearchWindow w;
    CNVSSearch search;
    struct Case {
      const char* page;
      std::string broadcast, invalid;
    } cases[] = {
        {"UTF-8", "\xc3\xa9\xe4\xb8\xad X", "A\xef\xbf\xbd" "B"},
        {"CP1252", "\xe9? X", "A?B"},
        {"GBK", "\xa8\xa6\xd6\xd0 X", "A?B"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.page);
      ASSERT_TRUE(NvsSetACPName(c.page));
      w.win.Clear();
      {
        std::lock_guard<std::mutex> g(w.mu);
        w.texts.clear();
        w.times.clear();
      }
      ASSERT_EQ(1, search.StartSearch(w.Hwnd(), 2));
      auto t = w.Exactly(6);
      ASSERT_EQ(6u, t.size());
      // Multicast replies stay as received, every byte; only ASCII letters
      // change. Broadcast replies are converted, and the conversion stops at
      // the zero byte. The two sockets have a receive thread each, so the
      // order between the two groups is not fixed: compared as a whole.
      std::vector<std::string> want = {"\xc3\xa9\xe4\xb8\xad X", "A\xff" "B", std::string("AB\0CD", 5),
                                       c.broadcast, c.invalid, "AB"};
      std::sort(want.begin(), want.end());
      std::sort(t.begin(), t.end());
      EXPECT_EQ(want, t);
      EXPECT_EQ(1, search.StopSearch());
    }
    NvsResetACP();
    NvsClearTestClock();
  });
}

TEST(CNVSSearch, A5121ByteReplyIsDroppedAnd5120IsWhole) {
  InNetns(Routes(), [] {
    NvsSetTestClock(0, 10.0);
    DiscoveryResponder dev({8002, "a", Texts({std::string(5120, 'a'), std::string(5121, 'b'), "short"})});
    dev.start();
    SearchWindow w;
    CNVSSearch search;
    ASSERT_EQ(1, search.StartSearch(w.Hwnd(), 0));
    auto t = w.Exactly(2);
    ASSERT_EQ(2u, t.size());
    EXPECT_TRUE(t[0] == std::string(5120, 'A')) << "size " << t[0].size();
    EXPECT_EQ("SHORT", t[1]);
    ASSERT_EQ(3u, dev.replies().size());
    EXPECT_TRUE(dev.replies()[1].ok) << "the device did send the 5121 bytes";
    NvsClearTestClock();
  });
}

TEST(CNVSSearch, ArgumentsPortsAndAHeldReplyPort) {
  InNetns(Routes(), [] {
    CTraceViewer traces;
    ASSERT_TRUE(traces.Create(CTraceViewer::SINK_CAPTURE));
    DiscoveryResponder dev({8002, "a", {}});
    dev.start();
    SearchWindow w;
    CNVSSearch search;
    EXPECT_EQ(1, search.StopSearch());  // never searched
    HWND dead;
    {
      NvsRecordingWindow gone;
      dead = gone.GetHwnd();
    }
    int threads = devicesim::processThreads(), fds = OpenFds();
    EXPECT_EQ(0, search.StartSearch(dead, 2));
    EXPECT_EQ(0, search.StartSearch(nullptr, 0));
    EXPECT_EQ(threads, devicesim::processThreads());
    EXPECT_EQ(fds, OpenFds());
    // Ports 0 and above 65535 send nothing.
    struct Case {
      UINT device, reply;
      int mode;
    } bad[] = {{0, 2010, 0}, {0, 2010, 1}, {8002, 0, 0}, {8002, 70000, 0}, {70000, 2010, 1}};
    for (const Case& c : bad) {
      search.SetPort(c.device, c.reply);
      EXPECT_EQ(0, search.StartSearch(w.Hwnd(), c.mode)) << c.device << " " << c.reply << " mode " << c.mode;
      EXPECT_EQ(1, search.StopSearch());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(dev.requests().empty());
    // Port 2010 held: multicast fails with its trace; both still gives 1,
    // the broadcast request goes out and its replies arrive.
    search.SetPort(8002, 2010);
    int taken = TakePort(2010);
    EXPECT_EQ(0, search.StartSearch(w.Hwnd(), 0));
    EXPECT_TRUE(Captured(traces, "AllocLocalSearchPort Failed. Start Search Failed."));
    EXPECT_TRUE(Captured(traces, "CNVSSearch::AllocLocalSearchPort bind Socket Failed. nErr = 98"));
    EXPECT_EQ(1, search.StartSearch(w.Hwnd(), 2));
    ASSERT_TRUE(dev.waitRequests(2, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    auto req = dev.requests();
    ASSERT_EQ(2u, req.size());
    for (const auto& q : req) EXPECT_EQ("nLOCALIP", q.key);
    ASSERT_TRUE(w.WaitFor(1));
    EXPECT_EQ("SEARCH REPLY A SEQ=1", w.Texts()[0]);
    close(taken);
    EXPECT_EQ(1, search.StopSearch());
    EXPECT_EQ(1, search.StopSearch());
  });
}

TEST(CNVSSearch, WithoutRoutesTheSendsFailAndStopLeavesNothing) {
  devicesim::NetnsOptions o;
  o.noRoutes = true;
  InNetns(o, [] {
    SearchWindow w;
    CNVSSearch search;
    int threads = devicesim::processThreads(), fds = OpenFds();
    EXPECT_EQ(0, search.StartSearch(w.Hwnd(), 0));
    EXPECT_EQ(1, search.StopSearch());
    EXPECT_EQ(0, search.StartSearch(w.Hwnd(), 1));
    EXPECT_EQ(1, search.StopSearch());
    EXPECT_EQ(1, search.StartSearch(w.Hwnd(), 2));
    EXPECT_EQ(1, search.StopSearch());
    EXPECT_EQ(threads, devicesim::processThreads());
    EXPECT_EQ(fds, OpenFds());
  });
}

TEST(CNVSSearch, AFloodIsDeliveredByTheHoldBackRuleAndTheQueueIsCapped) {
  InNetns(Routes(), [] {
    NvsSetTestClock(0, 10.0);  // passes of 100 ms, the 5 s rule after 500 ms
    CTraceViewer traces;
    ASSERT_TRUE(traces.Create(CTraceViewer::SINK_CAPTURE));
    SearchWindow w;
    {
      // One reply per 40 ms changes the queue's size in every pass: only
      // the 5 s rule lets the replies through while the trickle goes on.
      CNVSSearch search;
      ASSERT_EQ(1, search.StartSearch(w.Hwnd(), 0));
      auto start = Clock::now();
      int sent = 0;
      while (Clock::now() - start < std::chrono::milliseconds(1600)) {
        DiscoveryResponder::sendDatagram("127.0.0.1", 2010, "trickle " + std::to_string(sent++));
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
      auto end = Clock::now();
      auto times = w.Times();
      ASSERT_FALSE(times.empty()) << "nothing delivered during the trickle";
      EXPECT_GE(times[0] - start, std::chrono::milliseconds(400)) << "delivered before the 5 s rule";
      EXPECT_LT(times[0], end);
      auto texts = w.Texts();
      for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ("TRICKLE " + std::to_string(i), texts[i]);
      EXPECT_EQ(1, search.StopSearch());
    }
    {
      // The window holds the first delivery while 6000 replies arrive: at
      // most 4096 wait; the rest are dropped, traced once.
      std::mutex mu;
      std::condition_variable cv;
      bool release = false, holding = false;
      w.onReply = [&] {
        std::unique_lock<std::mutex> g(mu);
        if (holding || release) return;
        holding = true;
        cv.notify_all();
        cv.wait(g, [&] { return release; });
      };
      {
        std::lock_guard<std::mutex> g(w.mu);
        w.texts.clear();
        w.times.clear();
      }
      CNVSSearch search;
      ASSERT_EQ(1, search.StartSearch(w.Hwnd(), 0));
      DiscoveryResponder::sendDatagram("127.0.0.1", 2010, "first");
      {
        std::unique_lock<std::mutex> g(mu);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(5), [&] { return holding; }));
      }
      int sent = DiscoveryResponder::flood(2010, "flood", 6000, 20, 2000);
      EXPECT_GT(sent, 5000);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      {
        std::lock_guard<std::mutex> g(mu);
        release = true;
      }
      cv.notify_all();
      // The queue is stable now: it drains without waiting for passes.
      auto t0 = Clock::now();
      size_t last = 0;
      while (Clock::now() - t0 < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        size_t n = w.Count();
        if (n == last) break;
        last = n;
      }
      size_t delivered = w.Count();
      EXPECT_LE(delivered, 1u + 4096u);
      EXPECT_GE(delivered, 1u + 4000u) << "too few reached the queue to test the cap";
      EXPECT_TRUE(Captured(traces, "reply queue full"));
      auto texts = w.Texts();
      if (texts.size() > 2) {
        EXPECT_EQ("FLOOD#0", texts[1]);
        EXPECT_EQ("FLOOD#1", texts[2]);
      }
      EXPECT_EQ(1, search.StopSearch());
    }
    NvsClearTestClock();
  });
}

TEST(CNVSSearch, StopWithBothReceivesBlockedIsPromptAndLeavesNothing) {
  InNetns(Routes(), [] {
    DiscoveryResponder dev({8002, "a", Silent()});
    dev.start();
    SearchWindow w;
    CNVSSearch search;
    int threads = devicesim::processThreads(), fds = OpenFds();
    ASSERT_EQ(1, search.StartSearch(w.Hwnd(), 2));
    EXPECT_EQ(threads + 3, devicesim::processThreads()) << "a delivery and two receive threads";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t0 = Clock::now();
    EXPECT_EQ(1, search.StopSearch());
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2000));
    EXPECT_EQ(threads, devicesim::processThreads());
    EXPECT_EQ(fds, OpenFds());
    // Started twice in a row: the second search runs alone.
    EXPECT_EQ(1, search.StartSearch(w.Hwnd(), 0));
    EXPECT_EQ(1, search.StartSearch(w.Hwnd(), 0));
    EXPECT_EQ(threads + 2, devicesim::processThreads());
    DiscoveryResponder::sendDatagram("127.0.0.1", 2010, "x");
    EXPECT_EQ((std::vector<std::string>{"X"}), w.Exactly(1));
    // Destroyed just after a start.
    { CNVSSearch quick; EXPECT_EQ(1, quick.StartSearch(w.Hwnd(), 7)); }
    EXPECT_EQ(1, search.StopSearch());
    EXPECT_EQ(threads, devicesim::processThreads());
  });
}

TEST(CNVSSearch, AStopWhileTheWindowIsBusyWithdrawsTheUnbegunDelivery) {
  InNetns(Routes(), [] {
    NvsSetTestClock(0, 10.0);
    SearchWindow w;
    // A posted message whose handling holds the window's pump.
    const UINT kHold = WM_USER + 77;
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false, release = false;
    std::vector<std::string> handled;
    w.win.SetHook([&](UINT msg, WPARAM wp, LPARAM) {
      std::unique_lock<std::mutex> g(mu);
      if (msg == kHold) {
        holding = true;
        cv.notify_all();
        cv.wait(g, [&] { return release; });
      } else if (msg == WM_NVSSEARCH && wp) {
        handled.push_back(reinterpret_cast<const CString*>(wp)->GetString());
      }
    });
    CNVSSearch search;
    ASSERT_EQ(1, search.StartSearch(w.Hwnd(), 0));
    PostMessage(w.Hwnd(), kHold, 0, 0);
    {
      std::unique_lock<std::mutex> g(mu);
      ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(5), [&] { return holding; }));
    }
    DiscoveryResponder::sendDatagram("127.0.0.1", 2010, "withdrawn");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the delivery is now waiting for the pump
    auto t0 = Clock::now();
    EXPECT_EQ(1, search.StopSearch());
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2000));
    {
      std::lock_guard<std::mutex> g(mu);
      release = true;
    }
    cv.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> g(mu);
    EXPECT_TRUE(handled.empty()) << handled.front();
    NvsClearTestClock();
  });
}

TEST(CNVSSearch, StopAndDeleteFromInsideTheHandler) {
  InNetns(Routes(), [] {
    NvsSetTestClock(0, 10.0);
    DiscoveryResponder dev({8002, "a", Texts({"one", "two"})});
    dev.start();
    SearchWindow w;
    CNVSSearch* search = new CNVSSearch;
    std::atomic<int> calls{0};
    w.onReply = [&] {
      if (calls++ == 0) {
        auto t0 = Clock::now();
        EXPECT_EQ(1, search->StopSearch());
        delete search;
        search = nullptr;
        EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
      }
    };
    ASSERT_EQ(1, search->StartSearch(w.Hwnd(), 0));
    EXPECT_EQ((std::vector<std::string>{"ONE"}), w.Exactly(1)) << "the second reply went with the stop";
    // A new search joins the stopped one's delivery thread and works.
    int threads = devicesim::processThreads();
    CNVSSearch again;
    EXPECT_EQ(1, again.StartSearch(w.Hwnd(), 0));
    EXPECT_EQ(threads + 2, devicesim::processThreads()) << "the deferred delivery thread was joined";
    EXPECT_TRUE(w.WaitFor(3));
    EXPECT_EQ(1, again.StopSearch());
    NvsClearTestClock();
  });
}

TEST(CNVSSearch, AHandlerStopRacingAnotherThreadsDestructorDoesNotDeadlock) {
  InNetns(Routes(), [] {
    NvsSetTestClock(0, 10.0);
    SearchWindow w;
    CNVSSearch* search = new CNVSSearch;
    std::atomic<bool> inHandler{false}, destroying{false};
    w.onReply = [&] {
      inHandler = true;
      while (!destroying) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the destructor is in its stop
      EXPECT_EQ(1, search->StopSearch());
    };
    ASSERT_EQ(1, search->StartSearch(w.Hwnd(), 0));
    DiscoveryResponder::sendDatagram("127.0.0.1", 2010, "x");
    auto t0 = Clock::now();
    while (!inHandler && Clock::now() - t0 < std::chrono::seconds(5)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(inHandler);
    std::thread killer([&] {
      destroying = true;
      delete search;
    });
    killer.join();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
    NvsClearTestClock();
  });
}

TEST(CNVSSearch, AWindowThatDiesEndsTheDeliveries) {
  InNetns(Routes(), [] {
    NvsSetTestClock(0, 10.0);
    CNVSSearch search;
    int running;  // the window's pump and the search's two threads among them
    {
      NvsRecordingWindow win;
      int withWindow = devicesim::processThreads();
      ASSERT_EQ(1, search.StartSearch(win.GetHwnd(), 0));
      running = devicesim::processThreads();
      EXPECT_EQ(withWindow + 2, running) << "the search's two threads";
    }
    DiscoveryResponder::sendDatagram("127.0.0.1", 2010, "nobody reads this");
    // The delivery thread ends by itself with the pump; the receive thread runs on.
    auto t0 = Clock::now();
    while (devicesim::processThreads() > running - 2 && Clock::now() - t0 < std::chrono::seconds(3))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(running - 2, devicesim::processThreads());
    EXPECT_EQ(1, search.StopSearch());
    EXPECT_EQ(running - 3, devicesim::processThreads());
    NvsClearTestClock();
  });
}

TEST(CNVSSearch, StopsFromAnotherThreadDuringStartsLeaveNothingBehind) {
  InNetns(Routes(), [] {
    NvsSetTestClock(0, 50.0);  // the 50 ms pauses between requests pass in 1 ms
    SearchWindow w;
    CNVSSearch search;
    int threads = devicesim::processThreads(), fds = OpenFds();
    std::atomic<bool> done{false};
    std::thread stopper([&] {
      while (!done) {
        EXPECT_EQ(1, search.StopSearch());
        std::this_thread::yield();
      }
    });
    for (int i = 0; i < 300; ++i) {
      int r = search.StartSearch(w.Hwnd(), i % 3);
      EXPECT_TRUE(r == 0 || r == 1) << r;
    }
    done = true;
    stopper.join();
    EXPECT_EQ(1, search.StopSearch());
    EXPECT_EQ(threads, devicesim::processThreads());
    EXPECT_EQ(fds, OpenFds());
    NvsClearTestClock();
  });
}

TEST(CNVSSearch, TheNamespacesAddressesAreTheOnesNamed) {
  // lo with 127.0.0.2 on lo:1: both addresses, in order.
  InNetns(Routes(true), [] {
    ifaddrs* list = nullptr;
    ASSERT_EQ(0, getifaddrs(&list));
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "127.0.0.2"}), NvsSearchLocalAddresses(list));
    freeifaddrs(list);
  });
}

// The queue helpers and the subnet helper the class keeps for callers of
// its own: the oldest reply upper-cased when it holds "SEARCH", else "".
TEST(CNVSSearch, QueueAndSubnetHelpers) {
  InNetns(Routes(), [] {
    struct Peer : CNVSSearch {
      using CNVSSearch::GetSubnetMask;
      using CNVSSearch::PopSearchVector;
      using CNVSSearch::PushSearchVector;
    };
    SearchWindow w;
    Peer search;
    EXPECT_EQ("", std::string(search.PopSearchVector().GetString()));
    ASSERT_EQ(1, search.StartSearch(w.Hwnd(), 0));  // a pass of 1 s: nothing is delivered meanwhile
    search.PushSearchVector("device search reply");
    search.PushSearchVector("no key here");
    search.PushSearchVector("Search again");
    EXPECT_EQ("DEVICE SEARCH REPLY", std::string(search.PopSearchVector().GetString()));
    EXPECT_EQ("", std::string(search.PopSearchVector().GetString())) << "taken, but without the key";
    EXPECT_EQ("SEARCH AGAIN", std::string(search.PopSearchVector().GetString()));
    EXPECT_EQ("", std::string(search.PopSearchVector().GetString()));
    EXPECT_EQ(1, search.StopSearch());
    EXPECT_TRUE(w.Texts().empty());
    // lo's 127.0.0.1/8: (address AND mask) OR NOT mask, network order.
    in_addr want{};
    inet_pton(AF_INET, "127.255.255.255", &want);
    EXPECT_EQ(want.s_addr, search.GetSubnetMask());
  });
}

// The address picker on made-up interface lists.
TEST(CNVSSearchAddresses, UpIPv4InOrderAtMost16LoopbackOnlyWhenAlone) {
  struct If {
    const char* name;
    const char* addr;  // nullptr: an IPv6 entry
    unsigned flags;
  };
  auto pick = [](const std::vector<If>& ifs, size_t max = 16) {
    std::vector<ifaddrs> nodes(ifs.size());
    std::vector<sockaddr_in> v4(ifs.size());
    std::vector<sockaddr_in6> v6(ifs.size());
    for (size_t i = 0; i < ifs.size(); ++i) {
      nodes[i] = ifaddrs{};
      nodes[i].ifa_name = const_cast<char*>(ifs[i].name);
      nodes[i].ifa_flags = ifs[i].flags;
      if (ifs[i].addr) {
        v4[i].sin_family = AF_INET;
        inet_pton(AF_INET, ifs[i].addr, &v4[i].sin_addr);
        nodes[i].ifa_addr = reinterpret_cast<sockaddr*>(&v4[i]);
      } else {
        v6[i] = sockaddr_in6{};
        v6[i].sin6_family = AF_INET6;
        nodes[i].ifa_addr = reinterpret_cast<sockaddr*>(&v6[i]);
      }
      nodes[i].ifa_next = i + 1 < ifs.size() ? &nodes[i + 1] : nullptr;
    }
    return NvsSearchLocalAddresses(ifs.empty() ? nullptr : nodes.data(), max);
  };
  const unsigned up = IFF_UP, lo = IFF_UP | IFF_LOOPBACK;
  using V = std::vector<std::string>;
  EXPECT_EQ(V{"127.0.0.1"}, pick({{"lo", "127.0.0.1", lo}}));
  EXPECT_EQ(V{"10.1.2.3"}, pick({{"lo", "127.0.0.1", lo}, {"eth0", "10.1.2.3", up}}));
  EXPECT_EQ((V{"192.168.7.9", "10.1.2.3"}),
            pick({{"eth1", "192.168.7.9", up}, {"lo", "127.0.0.1", lo}, {"eth0", nullptr, up}, {"eth0", "10.1.2.3", up}}));
  EXPECT_EQ(V{"127.0.0.1"}, pick({{"lo", "127.0.0.1", lo}, {"eth0", "10.1.2.3", 0}})) << "a down interface";
  EXPECT_EQ(V{}, pick({}));
  std::vector<If> many;
  std::vector<std::string> names;
  for (int i = 0; i < 17; ++i) names.push_back("10.0.0." + std::to_string(i + 1));
  for (int i = 0; i < 17; ++i) many.push_back({"eth", names[size_t(i)].c_str(), up});
  V got = pick(many);
  ASSERT_EQ(16u, got.size());
  EXPECT_EQ("10.0.0.1", got.front());
  EXPECT_EQ("10.0.0.16", got.back());
}
