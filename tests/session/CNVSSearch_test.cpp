// Device discovery inside a private network namespace (lo alone, with the
// multicast and broadcast routes): the exact requests on the wire, replies
// delivered once each, upper-cased and in order, the size bound, and stops
// from outside and from inside the window's handler.
#include "CNVSSearch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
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
#include "platform/timer.h"

namespace {

// A device's view of the requests: a socket on INADDR_ANY:port that is a
// member of 230.230.230.230 on lo, so it hears both kinds of request.
struct Responder {
  int s = -1;
  explicit Responder(uint16_t port = 8002) {
    s = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ip_mreq m{};
    inet_pton(AF_INET, "230.230.230.230", &m.imr_multiaddr);
    inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
    EXPECT_EQ(0, setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m));
  }
  ~Responder() { close(s); }
  struct Got {
    std::string bytes;
    std::string to;  // destination address
  };
  // The requests that arrive within ms.
  std::vector<std::string> Read(int ms) {
    std::vector<std::string> out;
    for (;;) {
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) break;
      char buf[2048];
      ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n < 0) break;
      out.emplace_back(buf, size_t(n));
    }
    return out;
  }
};

// A reply to 127.0.0.1:port, as a device sends it.
void Reply(uint16_t port, const std::string& bytes) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(s);
}

// The window's copy of each reply, taken during the call.
struct SearchWindow {
  NvsRecordingWindow win;
  std::mutex mu;
  std::vector<std::string> texts;
  std::function<void()> onReply;
  SearchWindow() {
    win.SetHook([this](UINT msg, WPARAM w, LPARAM l) {
      if (msg != WM_NVSSEARCH || !w) return;
      EXPECT_EQ(0, l);
      const CString* t = reinterpret_cast<const CString*>(w);
      {
        std::lock_guard<std::mutex> g(mu);
        texts.emplace_back(t->GetString(), size_t(t->GetLength()));
      }
      if (onReply) onReply();
    });
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> g(mu);
    return texts;
  }
  bool WaitFor(size_t n, int ms = 8000) {
    for (int i = 0; i < ms / 10; ++i) {
      if (Texts().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Texts().size() >= n;
  }
};

uint16_t PortOf(const std::string& request) {
  size_t at = request.find("LOCALPORT=");
  return at == std::string::npos ? 0 : uint16_t(std::atoi(request.c_str() + at + 10));
}

void LeakCheck() {
#if defined(__SANITIZE_ADDRESS__)
  if (__lsan_do_recoverable_leak_check() != 0) ADD_FAILURE() << "leaks in the namespace's child";
#endif
}

#define IN_NETNS(...)                                                                \
  do {                                                                               \
    devicesim::NetnsResult r = devicesim::runInPrivateNetns(                         \
        [&]() -> int {                                                               \
          [&]() { __VA_ARGS__; }();                                                  \
          LeakCheck();                                                               \
          return ::testing::Test::HasFailure() ? 1 : 0;                              \
        },                                                                           \
        true);                                                                       \
    if (!r.ran) GTEST_SKIP() << r.reason;                                            \
    EXPECT_EQ(0, r.status) << "the checks inside the namespace failed (see above)";  \
  } while (0)

}  // namespace

TEST(CNVSSearch, RequestsOnTheWireAndRepliesDeliveredUpperCasedInOrder) {
  IN_NETNS({
    NvsSetTestClock(0, 10.0);  // delivery passes of 100 ms
    Responder dev;
    SearchWindow w;
    CNVSSearch search;
    ASSERT_EQ(1, search.StartSearch(w.win.GetHwnd(), 2));
    std::vector<std::string> got = dev.Read(500);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ("SEARCH * QXS/1.0 LOCALIP=127.0.0.1#LOCALPORT=2010#", got[0]);
    uint16_t bport = PortOf(got[1]);
    EXPECT_NE(0, bport);
    EXPECT_NE(2010, bport);
    EXPECT_EQ("SEARCH * QXS/1.0 nLOCALIP=127.0.0.1#LOCALPORT=" + std::to_string(bport) + "#", got[1]);
    EXPECT_EQ(got[1], got[2]);  // sent twice in a row
    // Replies by both methods: multicast ones unchanged, broadcast ones
    // from UTF-8 to the code page (UTF-8 here); only ASCII is upper-cased.
    Reply(bport, "search reply 2 \xc3\xa9");
    ASSERT_TRUE(w.WaitFor(1));
    Reply(2010, "search reply 1 \xc3\xa9");
    Reply(2010, std::string(5120, 'a'));
    Reply(2010, std::string(5121, 'b'));  // dropped whole
    Reply(2010, "short");
    ASSERT_TRUE(w.WaitFor(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::string> t = w.Texts();
    ASSERT_EQ(4u, t.size());
    EXPECT_EQ("SEARCH REPLY 2 \xc3\xa9", t[0]);
    EXPECT_EQ("SEARCH REPLY 1 \xc3\xa9", t[1]);
    EXPECT_TRUE(t[2] == std::string(5120, 'A')) << "size " << t[2].size();
    EXPECT_EQ("SHORT", t[3]);
    EXPECT_EQ(1, search.StopSearch());
    NvsClearTestClock();
  });
}

TEST(CNVSSearch, TenQuickRepliesAreHeldBackThenDeliveredTogether) {
  IN_NETNS({
    NvsSetTestClock(0, 10.0);
    SearchWindow w;
    CNVSSearch search;
    search.SetPort(9002, 3010);
    Responder dev(9002);
    ASSERT_EQ(1, search.StartSearch(w.win.GetHwnd(), 0));
    std::vector<std::string> got = dev.Read(300);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("SEARCH * QXS/1.0 LOCALIP=127.0.0.1#LOCALPORT=3010#", got[0]);
    for (int i = 0; i < 10; ++i) Reply(3010, "r" + std::to_string(i));
    ASSERT_TRUE(w.WaitFor(10));
    std::vector<std::string> t = w.Texts();
    for (int i = 0; i < 10; ++i) EXPECT_EQ("R" + std::to_string(i), t[size_t(i)]);
    NvsClearTestClock();
  });
}

TEST(CNVSSearch, BadArgumentsAndPorts) {
  IN_NETNS({
    SearchWindow w;
    CNVSSearch search;
    EXPECT_EQ(1, search.StopSearch());  // never searched
    HWND dead;
    {
      NvsRecordingWindow gone;
      dead = gone.GetHwnd();
    }
    EXPECT_EQ(0, search.StartSearch(dead, 2));
    EXPECT_EQ(0, search.StartSearch(nullptr, 0));
    Responder dev;
    search.SetPort(0, 2010);
    EXPECT_EQ(0, search.StartSearch(w.win.GetHwnd(), 0));
    EXPECT_EQ(0, search.StartSearch(w.win.GetHwnd(), 1));
    search.SetPort(8002, 70000);
    EXPECT_EQ(0, search.StartSearch(w.win.GetHwnd(), 0));
    EXPECT_TRUE(dev.Read(200).empty());
    // Port 2010 taken: multicast fails, both still gives 1 and broadcast
    // replies arrive.
    search.SetPort(8002, 2010);
    int taken = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(2010);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(0, bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a));
    EXPECT_EQ(0, search.StartSearch(w.win.GetHwnd(), 0));
    EXPECT_EQ(1, search.StartSearch(w.win.GetHwnd(), 2));
    std::vector<std::string> got = dev.Read(300);
    ASSERT_EQ(2u, got.size());
    EXPECT_NE(std::string::npos, got[0].find("nLOCALIP="));
    close(taken);
    EXPECT_EQ(1, search.StopSearch());
    EXPECT_EQ(1, search.StopSearch());
  });
}

TEST(CNVSSearch, StopAndDeleteFromInsideTheHandler) {
  IN_NETNS({
    NvsSetTestClock(0, 10.0);
    SearchWindow w;
    CNVSSearch* search = new CNVSSearch;
    std::atomic<int> stops{0};
    w.onReply = [&] {
      if (stops++ == 0) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(1, search->StopSearch());
        delete search;
        search = nullptr;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
      }
    };
    ASSERT_EQ(1, search->StartSearch(w.win.GetHwnd(), 0));
    Reply(2010, "one");
    Reply(2010, "two");
    ASSERT_TRUE(w.WaitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1u, w.Texts().size());  // the second reply was dropped with the stop
    // A new search joins the stopped one's delivery thread.
    CNVSSearch again;
    EXPECT_EQ(1, again.StartSearch(w.win.GetHwnd(), 0));
    Reply(2010, "three");
    EXPECT_TRUE(w.WaitFor(2));
    NvsClearTestClock();
  });
}

TEST(CNVSSearch, StopWithBothReceivesBlockedIsPrompt) {
  IN_NETNS({
    SearchWindow w;
    CNVSSearch search;
    ASSERT_EQ(1, search.StartSearch(w.win.GetHwnd(), 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(1, search.StopSearch());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    // Started twice in a row: the second search runs alone.
    EXPECT_EQ(1, search.StartSearch(w.win.GetHwnd(), 0));
    EXPECT_EQ(1, search.StartSearch(w.win.GetHwnd(), 0));
    Reply(2010, "x");
    EXPECT_TRUE(w.WaitFor(1));
  });
}
