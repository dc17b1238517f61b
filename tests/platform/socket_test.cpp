// Socket helpers against real loopback peers.
#include "platform/socket.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Drives the socket helpers over real loopback sockets, so the kernel supplies each refusal,
// timeout, reset and wake-up. Each test opens its own sockets, lets the kernel pick the ports and
// closes the sockets at the end. The file-local helpers supply a listening port, a port with no
// listener and elapsed milliseconds. Timing checks leave slack on both sides, since they run
// against the real clock. The address constant is in network byte order, as the address helpers
// expect.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Binds to port 0 so the kernel picks a free port, then reads that port back through getsockname.
// The caller owns the returned socket and must close it.
SOCKET Listener(uint16_t* port, int backlog = 16) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(s, 0);
  NvsSetSockOptInt(s, SOL_SOCKET, SO_REUSEADDR, 1);
  sockaddr_in a = NvsMakeAddr(kLoopback, 0);
  EXPECT_EQ(0, bind(s, (sockaddr*)&a, sizeof(a)));
  EXPECT_EQ(0, listen(s, backlog));
  socklen_t len = sizeof(a);
  getsockname(s, (sockaddr*)&a, &len);
  *port = ntohs(a.sin_port);
  return s;
}

// A port that nobody listens on: bind, read the port, close.
uint16_t ClosedPort() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = NvsMakeAddr(kLoopback, 0);
  bind(s, (sockaddr*)&a, sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(s, (sockaddr*)&a, &len);
  closesocket(s);
  return ntohs(a.sin_port);
}

// Uses the steady clock, so a change of the system time cannot disturb a measurement. The cast
// drops fractions of a millisecond.
long ElapsedMs(std::chrono::steady_clock::time_point t0) {
  return (long)std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now() - t0)
      .count();
}

}  // namespace

TEST(SocketStartup, RefCounted) {
  // The socket layer may already be in use in this process, so the counts are compared with this
  // starting value and not with zero.
  int before = NvsSocketLayerRefCount();
  WSADATA d;
  EXPECT_EQ(0, WSAStartup(MAKEWORD(2, 2), &d));
  EXPECT_EQ(MAKEWORD(2, 2), d.wVersion);
  EXPECT_TRUE(AfxSocketInit());
  // One reference comes from WSAStartup and one from AfxSocketInit, so two WSACleanup calls are
  // needed to get back.
  EXPECT_EQ(before + 2, NvsSocketLayerRefCount());
  WSACleanup();
  WSACleanup();
  EXPECT_EQ(before, NvsSocketLayerRefCount());
}

TEST(SocketConnect, RefusalIsSeenAtOnce) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  auto t0 = std::chrono::steady_clock::now();
  int r = NvsConnectTimeout(s, NvsMakeAddr(kLoopback, ClosedPort()), 5000);
  EXPECT_EQ(WSAECONNREFUSED, r);
  // The connect was allowed 5000 ms, so finishing below 2000 ms shows that the refusal itself
  // ended the wait.
  EXPECT_LT(ElapsedMs(t0), 2000);
  closesocket(s);
}

TEST(SocketConnect, SucceedsAndRestoresBlockingMode) {
  uint16_t port = 0;
  SOCKET l = Listener(&port);
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, NvsConnectTimeout(s, NvsMakeAddr(kLoopback, port), 2000));
  // A leftover O_NONBLOCK flag would make later reads and writes on this socket return early
  // instead of waiting.
  EXPECT_EQ(0, fcntl(s, F_GETFL, 0) & O_NONBLOCK);
  SOCKET a = accept(l, nullptr, nullptr);
  ASSERT_GE(a, 0);
  EXPECT_EQ(5, NvsSendAll(s, "hello", 5));
  // Eight zeroed bytes leave a terminator after the five received, which the string comparison
  // below relies on.
  char buf[8] = {0};
  EXPECT_EQ(1, NvsWaitSocket(a, 1000, 0));
  EXPECT_EQ(5, recv(a, buf, sizeof(buf), 0));
  EXPECT_STREQ("hello", buf);
  closesocket(a);
  closesocket(s);
  closesocket(l);
}

TEST(SocketConnect, FullBacklogTimesOut) {
  // A listener with a backlog that is full and never accepts: loopback
  // SYNs are then dropped and a connect can only time out.
  uint16_t port = 0;
  SOCKET l = Listener(&port, 0);
  // Earlier connections stay open until the end, because they are what keeps the backlog full.
  std::vector<SOCKET> fillers;
  bool timedOut = false;
  // Even a backlog of 0 lets some connections in, so the loop connects until one times out, at
  // most 8 times. Those before it must succeed outright.
  for (int i = 0; i < 8 && !timedOut; ++i) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    auto t0 = std::chrono::steady_clock::now();
    int r = NvsConnectTimeout(s, NvsMakeAddr(kLoopback, port), 300);
    if (r == WSAETIMEDOUT) {
      timedOut = true;
      // The limit was 300 ms; 250 leaves room for timer granularity.
      EXPECT_GE(ElapsedMs(t0), 250);
      EXPECT_EQ(WSAETIMEDOUT, WSAGetLastError());
    } else {
      EXPECT_EQ(0, r);
    }
    fillers.push_back(s);
  }
  EXPECT_TRUE(timedOut);
  for (SOCKET s : fillers) closesocket(s);
  closesocket(l);
}

TEST(SocketSend, ResetPeerGivesErrorNotSignal) {
  uint16_t port = 0;
  SOCKET l = Listener(&port);
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, NvsConnectTimeout(s, NvsMakeAddr(kLoopback, port), 2000));
  SOCKET a = accept(l, nullptr, nullptr);
  NvsSetLinger(a, 1, 0);  // close with RST
  closesocket(a);
  std::vector<char> big(1 << 16, 'x');
  int r = 0;
  // The first sends can succeed because the kernel only buffers the data. Repeating with short
  // pauses gives the reset time to arrive.
  for (int i = 0; i < 50 && r != SOCKET_ERROR; ++i) {
    r = NvsSendAll(s, big.data(), (int)big.size(), 500);
    if (r != SOCKET_ERROR) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // By default, writing to a broken connection raises SIGPIPE, which would end the test process.
  // Reaching this line with an error shows that the signal was held back.
  EXPECT_EQ(SOCKET_ERROR, r);
  EXPECT_NE(0, WSAGetLastError());
  closesocket(s);
  closesocket(l);
}

TEST(SocketShutdown, WakesBlockedCalls) {
  uint16_t port = 0;
  SOCKET l = Listener(&port);
  SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, NvsConnectTimeout(c, NvsMakeAddr(kLoopback, port), 2000));
  SOCKET a = accept(l, nullptr, nullptr);
  SOCKET u = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in ua = NvsMakeAddr(kLoopback, 0);
  ASSERT_EQ(0, bind(u, (sockaddr*)&ua, sizeof(ua)));

  std::atomic<int> woke{0};
  std::thread tRecv([&] {
    char b[16];
    recv(a, b, sizeof(b), 0);
    woke++;
  });
  std::thread tAccept([&] {
    accept(l, nullptr, nullptr);
    woke++;
  });
  std::thread tRecvFrom([&] {
    char b[16];
    NvsRecvFrom(u, b, sizeof(b), nullptr);
    woke++;
  });
  std::thread tPoll([&] {
    // The 60-second limit is far longer than the test should take, so only the shutdown can end
    // this wait in time.
    NvsWaitSocket(c, 60000, 0);
    woke++;
  });
  // Gives all four threads time to enter their blocking calls, so that the shutdowns hit calls
  // already in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  NvsShutdownSocket(a);
  NvsShutdownSocket(l);
  NvsShutdownSocket(u);
  NvsShutdownSocket(c);
  // The joins come before closesocket, since closing a descriptor that another thread still uses
  // would let its number be reused under that thread.
  tRecv.join();
  tAccept.join();
  tRecvFrom.join();
  tPoll.join();
  EXPECT_EQ(4, woke.load());
  closesocket(a);
  closesocket(l);
  closesocket(u);
  closesocket(c);
}

TEST(SocketDatagram, OversizeIsDroppedAndNextArrives) {
  SOCKET r = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in ra = NvsMakeAddr(kLoopback, 0);
  ASSERT_EQ(0, bind(r, (sockaddr*)&ra, sizeof(ra)));
  socklen_t len = sizeof(ra);
  getsockname(r, (sockaddr*)&ra, &len);
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  // 3000 bytes do not fit the 2048-byte receive buffer below.
  std::vector<char> big(3000, 'b');
  ASSERT_EQ(3000, NvsSendTo(s, big.data(), (int)big.size(), ra));
  ASSERT_EQ(3, NvsSendTo(s, "abc", 3, ra));
  char buf[2048];
  sockaddr_in from;
  // The oversize datagram is reported as dropped instead of being handed over truncated, and it is
  // consumed, so the next call gets "abc".
  EXPECT_EQ(NVS_DATAGRAM_DROPPED, NvsRecvFrom(r, buf, sizeof(buf), &from));
  EXPECT_EQ(WSAEMSGSIZE, WSAGetLastError());
  EXPECT_EQ(3, NvsRecvFrom(r, buf, sizeof(buf), &from));
  EXPECT_EQ(kLoopback, from.sin_addr.s_addr);
  closesocket(s);
  closesocket(r);
}

TEST(SocketWait, TimesOutAndWorksAboveFdSetSize) {
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  SOCKET high = -1;
  if (rl.rlim_cur > 1100) {
    // F_DUPFD returns the lowest free descriptor at or above 1050. That is beyond the 1024
    // descriptors an fd_set can hold, so a wait built on select could not handle it.
    high = fcntl(s, F_DUPFD, 1050);
    ASSERT_GE(high, 1024);
    closesocket(s);
    s = high;
  }
  sockaddr_in a = NvsMakeAddr(kLoopback, 0);
  ASSERT_EQ(0, bind(s, (sockaddr*)&a, sizeof(a)));
  socklen_t len = sizeof(a);
  getsockname(s, (sockaddr*)&a, &len);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, NvsWaitSocket(s, 100, 0));
  EXPECT_GE(ElapsedMs(t0), 90);
  SOCKET t = socket(AF_INET, SOCK_DGRAM, 0);
  NvsSendTo(t, "x", 1, a);
  EXPECT_EQ(1, NvsWaitSocket(s, 1000, 0));
  // The last argument selects the direction: 0 waits for readable, 1 for writable. The wait before
  // this one left the datagram in the queue.
  EXPECT_EQ(1, NvsWaitSocket(s, 1000, 1));
  closesocket(t);
  closesocket(s);
  EXPECT_EQ(-1, NvsWaitSocket(-1, 10, 0));
  // Skipping comes last, so the checks above have already run on an ordinary descriptor.
  if (high < 0) GTEST_SKIP() << "descriptor limit too low for a descriptor above 1024";
}

// Accepts exactly four decimal parts of at most 255, with nothing before, between or after them.
// "1.2.3.0004" fails although its value would fit.
TEST(SocketAddress, StrictDottedCheck) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"1.2.3.4", true},         {"127.0.0.1", true},   {"255.255.255.255", true},
      {"0.0.0.0", true},         {"1.2.3.4 -x", false}, {"1.2.3", false},
      {"", false},               {"1.2.3.256", false},  {"1.2.3.4.", false},
      {"1..2.3", false},         {" 1.2.3.4", false},   {"1.2.3.4.5", false},
      {"0x1.2.3.4", false},      {"1.2.3.0004", false}, {"a.b.c.d", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ok, NvsIsDottedIPv4(c.text)) << c.text;
  EXPECT_FALSE(NvsIsDottedIPv4(nullptr));
}

TEST(SocketAddress, InetAddrCompatibleAndNames) {
  EXPECT_EQ(htonl(0x01020304), NvsInetAddr("1.2.3.4"));
  // The broadcast address has the same all-ones value as INADDR_NONE, so this result cannot be
  // told apart from a parse failure.
  EXPECT_EQ(INADDR_NONE, NvsInetAddr("255.255.255.255"));
  EXPECT_EQ(INADDR_NONE, NvsInetAddr("not an address"));
  EXPECT_EQ(INADDR_NONE, NvsInetAddr(nullptr));
  EXPECT_EQ("10.1.2.3", NvsInetNtoa(htonl(0x0A010203)));
  uint32_t a = 0;
  EXPECT_EQ(0, NvsResolveIPv4("127.0.0.1", &a));
  EXPECT_EQ(kLoopback, a);
  EXPECT_EQ(0, NvsResolveIPv4("localhost", &a));
  // Only the top byte is compared, because the whole 127.x.x.x block is loopback.
  EXPECT_EQ(127u, ntohl(a) >> 24);
  EXPECT_NE(0, NvsResolveIPv4("", &a));
  std::vector<NVS_IPADDR_ROW> rows;
  EXPECT_EQ(0, NvsGetIpAddrTable(rows));
  bool loop = false;
  for (auto& r : rows) loop = loop || r.dwAddr == kLoopback;
  EXPECT_TRUE(loop);
}

TEST(SocketAddress, DatagramDestinationOverride) {
  uint32_t bcast = htonl(INADDR_BROADCAST);
  EXPECT_EQ(bcast, NvsDatagramDestination(bcast));
  // The override replaces one destination with another until it is cleared, which the last check
  // confirms. Leaving it set would affect later tests.
  NvsSetDatagramDestinationOverride(bcast, kLoopback);
  EXPECT_EQ(kLoopback, NvsDatagramDestination(bcast));
  NvsClearDatagramDestinationOverrides();
  EXPECT_EQ(bcast, NvsDatagramDestination(bcast));
}

TEST(SocketMisc, ErrorMappingAndArguments) {
  EXPECT_EQ(WSAEWOULDBLOCK, NvsMapSocketErrno(EAGAIN));
  EXPECT_EQ(WSAEWOULDBLOCK, NvsMapSocketErrno(EINPROGRESS));
  EXPECT_EQ(WSAENOBUFS, NvsMapSocketErrno(ENOBUFS));
  EXPECT_EQ(WSAEMSGSIZE, NvsMapSocketErrno(EMSGSIZE));
  // EPIPE has no mapping of its own and comes back unchanged.
  EXPECT_EQ(EPIPE, NvsMapSocketErrno(EPIPE));
  unsigned long on = 1;
  EXPECT_EQ(SOCKET_ERROR, ioctlsocket(-1, FIONBIO, &on));
  EXPECT_EQ(SOCKET_ERROR, closesocket(-1));
  EXPECT_EQ(SOCKET_ERROR, NvsSend(-1, nullptr, 4));
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(0, ioctlsocket(s, FIONBIO, &on));
  char b[4];
  // Nothing was sent to this socket, so in non-blocking mode recv fails at once instead of hanging
  // the test.
  EXPECT_EQ(SOCKET_ERROR, recv(s, b, 4, 0));
  EXPECT_EQ(WSAEWOULDBLOCK, NvsMapSocketErrno(errno));
  EXPECT_EQ(0, NvsSetSockOptInt(s, SOL_SOCKET, SO_RCVBUF, 0x800000));
  EXPECT_EQ(0, NvsSetLinger(s, 0, 0));
  closesocket(s);
  auto t0 = std::chrono::steady_clock::now();
  SleepUsecond(20000);
  EXPECT_GE(ElapsedMs(t0), 19);
}
