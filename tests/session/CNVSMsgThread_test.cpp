// The alarm-message listener, inside a private network namespace (it listens
// on every local address): each text a device sends on a connection of its
// own becomes one message to the host window.
#include "CNVSMsgThread.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "devicesim/netns.h"
#include "platform/testhooks.h"

namespace {

const UINT kPort = 7200;

// A device sending one alarm text: connects to 127.0.0.1 (from `from` when
// given), sends the pieces with gaps between them, and reports whether the
// listener closed the connection within `waitCloseMs`.
struct Sent {
  bool connected = false;
  bool closedByListener = false;
};
Sent SendAlarm(const std::vector<std::string>& pieces, int gapMs = 0, const char* from = nullptr,
               int waitCloseMs = 5000, UINT port = kPort) {
  Sent r;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (from) {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    inet_pton(AF_INET, from, &b.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
      close(s);
      return r;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return r;
  }
  r.connected = true;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && gapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    send(s, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
  }
  timeval tv{waitCloseMs / 1000, (waitCloseMs % 1000) * 1000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  r.closedByListener = recv(s, &c, 1, 0) == 0;
  close(s);
  return r;
}

std::string ReadHeapText(WPARAM w, LPARAM) { return reinterpret_cast<CString*>(w)->GetString(); }
void FreeHeapText(WPARAM w, LPARAM) { delete reinterpret_cast<CString*>(w); }

// Records each message with the text its CString* shows during the call.
struct AlarmWindow {
  NvsRecordingWindow win;
  std::mutex mu;
  struct Got {
    UINT msg;
    LPARAM lParam;
    std::string text;
    const CString* ptr;
  };
  std::vector<Got> got;
  AlarmWindow() {
    win.SetOwnedTextAdapter({&ReadHeapText, &FreeHeapText});
    win.SetHook([this](UINT msg, WPARAM w, LPARAM l) {
      std::string t;
      if ((msg == WM_VIDEOLOSS || msg == WM_MOTIONDETECT || msg == WM_ALARMIN || msg == WM_PTZREQ) && w)
        t = reinterpret_cast<const CString*>(w)->GetString();
      std::lock_guard<std::mutex> g(mu);
      got.push_back({msg, l, t, reinterpret_cast<const CString*>(w)});
    });
  }
  std::vector<Got> Got_() {
    std::lock_guard<std::mutex> g(mu);
    return got;
  }
  // Waits until n messages were handled to the end (the window's own copy
  // of each text included): the listener's text pointers are valid only
  // while it lives, so a test destroys it only after this.
  bool WaitFor(size_t n) { return win.WaitFor(n, 20000) && Got_().size() >= n; }
};

// The namespace's child ends with _exit, which skips the leak check.
void LeakCheck() {
#if defined(__SANITIZE_ADDRESS__)
  if (__lsan_do_recoverable_leak_check() != 0) ADD_FAILURE() << "leaks in the namespace's child";
#endif
}

// Runs body in the namespace; a failed expectation inside fails the child.
#define IN_NETNS(...)                                                                       \
  do {                                                                                      \
    devicesim::NetnsResult r = devicesim::runInPrivateNetns([&]() -> int {                  \
      [&]() { __VA_ARGS__; }();                                                             \
      LeakCheck();                                                                          \
      return ::testing::Test::HasFailure() ? 1 : 0;                                         \
    });                                                                                     \
    if (!r.ran) GTEST_SKIP() << r.reason;                                                   \
    EXPECT_EQ(0, r.status) << "the checks inside the namespace failed (see above)";         \
  } while (0)

}  // namespace

TEST(CNVSMsgThread, EachKindPostsItsMessageWithTheWholeText) {
  IN_NETNS({
    AlarmWindow w;
    CNVSMsgThread l(w.win.GetHwnd(), kPort);
    EXPECT_EQ(1, l.IsInitSuccess());
    l.ResumeThread();
    const char* texts[] = {"TYPE=VIDEOLOSS;",      "TYPE=MOTIONDETECT;CH=1;", "TYPE=ALARMIN0;", "TYPE=ALARMIN1;",
                           "TYPE=ALARMIN2;",       "TYPE=ALARMIN3;",          "TYPE=PTZREQ;ip=127.0.0.9;auth=x;"};
    for (const char* t : texts) EXPECT_TRUE(SendAlarm({t}).closedByListener) << t;
    ASSERT_TRUE(w.WaitFor(7));
    auto got = w.Got_();
    const UINT want[] = {WM_VIDEOLOSS, WM_MOTIONDETECT, WM_ALARMIN, WM_ALARMIN, WM_ALARMIN, WM_ALARMIN, WM_PTZREQ};
    const LPARAM lp[] = {0, 0, 0, 1, 2, 3, 0};
    for (size_t i = 0; i < 7; ++i) {
      EXPECT_EQ(want[i], got[i].msg) << i;
      EXPECT_EQ(lp[i], got[i].lParam) << i;
      EXPECT_EQ(texts[i], got[i].text) << i;
    }
    // An earlier message's pointer still reads its own text.
    EXPECT_EQ("TYPE=VIDEOLOSS;", std::string(got[0].ptr->GetString()));
  });
}

TEST(CNVSMsgThread, APtzRequestToADeadWindowIsFreed) {
  IN_NETNS({
    AlarmWindow live;
    HWND dead;
    {
      NvsRecordingWindow gone;
      dead = gone.GetHwnd();
    }
    CNVSMsgThread l(dead, kPort);
    l.ResumeThread();
    EXPECT_TRUE(SendAlarm({"TYPE=PTZREQ;ip=127.0.0.9;auth=x;"}).closedByListener);
    EXPECT_TRUE(SendAlarm({"TYPE=VIDEOLOSS;"}).closedByListener);
  });
}

TEST(CNVSMsgThread, TextsThatAreNotAlarmsPostNothingAndTheListenerGoesOn) {
  IN_NETNS({
    NvsSetTestClock(0, 10.0);  // texts without a kind wait out the 3 s deadline in 0.3 s
    AlarmWindow w;
    CNVSMsgThread l(w.win.GetHwnd(), kPort);
    l.ResumeThread();
    const char* ignored[] = {"TYPE=VIDEOLOSS", "type=videoloss;", "TYPE=ALARMIN4;", "TYPE=TP;LEN=1;VALUE=a",
                             "XTYPE=A;TYPE=VIDEOLOSS;"};
    for (const char* t : ignored) EXPECT_TRUE(SendAlarm({t}).closedByListener) << t;
    EXPECT_TRUE(SendAlarm({}).closedByListener);  // connect and close
    // A text in pieces with a gap is read whole; one cut by a zero byte
    // ends there; a longer text before a shorter one leaves nothing behind.
    EXPECT_TRUE(SendAlarm({"TYPE=VIDEO", "LOSS;"}, 100).closedByListener);
    EXPECT_TRUE(SendAlarm({std::string("TYPE=ALARMIN2;\0tail", 19)}).closedByListener);
    EXPECT_TRUE(SendAlarm({"TYPE=MOTIONDETECT;" + std::string(200, 'x')}).closedByListener);
    EXPECT_TRUE(SendAlarm({"TYPE=VIDEOLOSS;"}).closedByListener);
    ASSERT_TRUE(w.WaitFor(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto got = w.Got_();
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ(WM_VIDEOLOSS, got[0].msg);
    EXPECT_EQ("TYPE=VIDEOLOSS;", got[0].text);
    EXPECT_EQ(WM_ALARMIN, got[1].msg);
    EXPECT_EQ(2, got[1].lParam);
    EXPECT_EQ("TYPE=ALARMIN2;", got[1].text);
    EXPECT_EQ(WM_MOTIONDETECT, got[2].msg);
    EXPECT_EQ("TYPE=VIDEOLOSS;", got[3].text);
    NvsClearTestClock();
  });
}

TEST(CNVSMsgThread, TextsAreBoundedTo260Bytes) {
  IN_NETNS({
    AlarmWindow w;
    CNVSMsgThread l(w.win.GetHwnd(), kPort);
    l.ResumeThread();
    std::string t260 = "TYPE=VIDEOLOSS;" + std::string(245, 'a');
    std::string t261 = "TYPE=ALARMIN1;" + std::string(246, 'b') + "Z";
    ASSERT_EQ(260u, t260.size());
    ASSERT_EQ(261u, t261.size());
    SendAlarm({t260});
    SendAlarm({t261});
    ASSERT_TRUE(w.WaitFor(2));
    auto got = w.Got_();
    EXPECT_EQ(t260, got[0].text);
    EXPECT_EQ(t261.substr(0, 260), got[1].text);  // the 261st byte is not read
  });
}

TEST(CNVSMsgThread, ASilentPeerIsClosedAtTheDeadlineAndDoesNotHoldOthers) {
  IN_NETNS({
    NvsSetTestClock(0, 10.0);  // the 3 s deadline passes in 0.3 s
    AlarmWindow w;
    CNVSMsgThread l(w.win.GetHwnd(), kPort);
    l.ResumeThread();
    auto t0 = std::chrono::steady_clock::now();
    int s = socket(AF_INET, SOCK_STREAM, 0);  // connected, never sends
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(kPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
    EXPECT_TRUE(SendAlarm({"TYPE=VIDEOLOSS;"}).closedByListener);
    ASSERT_TRUE(w.WaitFor(1));
    auto posted = std::chrono::steady_clock::now() - t0;
    char c;
    EXPECT_EQ(0, recv(s, &c, 1, 0));  // closed by the listener
    close(s);
    // The silent peer was held for its deadline (3 s at ten times speed),
    // then the valid text was read.
    EXPECT_GE(posted, std::chrono::milliseconds(250));
    EXPECT_LT(posted, std::chrono::seconds(2));
    NvsClearTestClock();
  });
}

TEST(CNVSMsgThread, AllowListRefusesOtherPeers) {
  IN_NETNS({
    AlarmWindow w;
    CNVSMsgThread l(w.win.GetHwnd(), kPort);
    EXPECT_EQ(0, l.SetAllowedPeers({CString("127.0.0.1"), CString("localhost")}));
    EXPECT_EQ(1, l.SetAllowedPeers({CString("127.0.0.1")}));
    l.ResumeThread();
    // 127.0.0.2 is a loopback address too (127/8 is on lo).
    Sent refused = SendAlarm({"TYPE=VIDEOLOSS;"}, 0, "127.0.0.2");
    EXPECT_TRUE(refused.connected);
    EXPECT_TRUE(refused.closedByListener);
    EXPECT_TRUE(SendAlarm({"TYPE=ALARMIN3;"}, 0, "127.0.0.1").closedByListener);
    ASSERT_TRUE(w.WaitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto got = w.Got_();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(WM_ALARMIN, got[0].msg);
  });
}

TEST(CNVSMsgThread, LifeCycle) {
  IN_NETNS({
    AlarmWindow w;
    {
      // Never resumed: destroyed at once.
      CNVSMsgThread l(w.win.GetHwnd(), kPort);
      EXPECT_EQ(1, l.IsInitSuccess());
    }
    {
      // Destroyed while waiting for a connection, and during a silent peer.
      CNVSMsgThread l(w.win.GetHwnd(), kPort);
      l.ResumeThread();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto t0 = std::chrono::steady_clock::now();
    {
      CNVSMsgThread l(w.win.GetHwnd(), kPort);
      l.ResumeThread();
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(kPort));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      close(s);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    {
      // A direct KillThread returns.
      CNVSMsgThread l(w.win.GetHwnd(), kPort);
      l.ResumeThread();
      EXPECT_EQ(1, l.KillThread());
    }
    // A null window, a port in use, and a port above 65535 (its low bits).
    CNVSMsgThread none(nullptr, kPort);
    EXPECT_EQ(0, none.IsInitSuccess());
    CNVSMsgThread first(w.win.GetHwnd(), kPort);
    CNVSMsgThread second(w.win.GetHwnd(), kPort);
    EXPECT_EQ(1, first.IsInitSuccess());
    EXPECT_EQ(0, second.IsInitSuccess());
    CNVSMsgThread high(w.win.GetHwnd(), 65536 + kPort + 1);
    high.ResumeThread();
    EXPECT_TRUE(SendAlarm({"TYPE=VIDEOLOSS;"}, 0, nullptr, 5000, kPort + 1).closedByListener);
    EXPECT_TRUE(w.WaitFor(1));
    EXPECT_TRUE(w.Got_().empty() ? false : w.Got_().back().msg == WM_VIDEOLOSS);
  });
}

TEST(CNVSMsgThreadParam, FirstKeysAndTheEndAfterTheBegin) {
  struct Peer : CNVSMsgThread {
    Peer() : CNVSMsgThread(nullptr, 0) {}
    using CNVSMsgThread::GetParam;
  } p;
  CString out("untouched");
  EXPECT_EQ(0, p.GetParam("TYPE=VIDEOLOSS", "TYPE=", ";", out));
  EXPECT_EQ("untouched", out);
  EXPECT_EQ(0, p.GetParam("VIDEOLOSS;", "TYPE=", ";", out));
  EXPECT_EQ("untouched", out);
  EXPECT_EQ(1, p.GetParam("XTYPE=A;TYPE=VIDEOLOSS;", "TYPE=", ";", out));
  EXPECT_EQ("A", out);
  EXPECT_EQ(1, p.GetParam("a;TYPE=;", "TYPE=", ";", out));  // end only before the key: the one after
  EXPECT_EQ("", out);
  EXPECT_EQ(0, p.GetParam("x TYPE=", "TYPE=", ";", out));   // the begin key at the end
  // An end key inside the begin key is not taken.
  EXPECT_EQ(1, p.GetParam("ab=cd=", "ab=", "=", out));
  EXPECT_EQ("cd", out);
}
