// Multicast runs only inside a private network namespace with lo alone;
// the helper that makes one, and the device's multicast transport in it.
#include <gtest/gtest.h>

#include <ifaddrs.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "devicesim/device.h"
#include "devicesim/netns.h"
#include "raw_client.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace devicesim;

namespace {

// Gives back a UDP socket bound to the port and joined to the group, or -1 when either step fails.
// The caller owns the socket.
int joinGroup(uint16_t port, const char* group) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  ip_mreq m{};
  inet_pton(AF_INET, group, &m.imr_multiaddr);
  // Names loopback as the interface, so the kernel doesn't choose one from the routes.
  inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
  if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    std::perror("IP_ADD_MEMBERSHIP");
    close(s);
    return -1;
  }
  return s;
}

}  // namespace

TEST(DevicesimNetns, HelperRunsTheBodyWithLoopbackAlone) {
  // 7 is neither success nor the body's own failure value, so an exit status that didn't come from
  // the body can't pass for it.
  NetnsResult r = runInPrivateNetns([] { return onlyLoopbackInterface() ? 7 : 1; });
  // Where no namespace can be made the test is skipped, not failed.
  if (!r.ran) GTEST_SKIP() << r.reason;
  EXPECT_EQ(r.status, 7) << "the body's result comes back as the exit status";
}

TEST(DevicesimNetns, MulticastSetupAndDelivery) {
  // The body runs in a forked process, where a failed expectation wouldn't reach this test's
  // result. Each step therefore returns its own number, and the parent checks the exit status.
  NetnsResult r = runInPrivateNetns([] {
    av_log_set_level(AV_LOG_ERROR);
    DeviceConfig cfg;
    cfg.profile.video.width = 176;
    cfg.profile.video.height = 144;
    Device d(cfg);
    d.start();
    // Both sockets join before PLAY, so the first datagrams aren't lost. The group and ports are
    // the ones the SETUP replies must name below.
    int rv = joinGroup(16000, "239.255.42.1");
    int ra = joinGroup(16002, "239.255.42.1");
    if (rv < 0 || ra < 0) return 10;
    RawClient c(d.port());
    std::string url = "rtsp://127.0.0.1:" + std::to_string(d.port()) + "/ch1";
    c.send("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\nUser-Agent: Morvel NVS\r\n\r\n");
    if (c.reply().find("200 OK") == std::string::npos) return 11;
    c.send("SETUP " + url + "/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;multicast;client_port=5000-5001\r\n"
           "User-Agent: Morvel NVS \r\n\r\n");
    std::string r1 = c.reply();
    // The client asks for ports 5000-5001, but the reply must carry the device's own group and
    // ports. The whole header is compared, so order and spelling count too.
    if (replyHeader(r1, "Transport") != "RTP/AVP;multicast;source=239.255.42.1;server_port=16000-16001;ttl=1") {
      std::fprintf(stderr, "video SETUP reply: %s\n", r1.c_str());
      return 12;
    }
    // Sent with the second SETUP and with PLAY, which puts both tracks in one session that a
    // single PLAY starts.
    std::string sess = replyHeader(r1, "Session");
    c.send("SETUP " + url + "/track2 RTSP/1.0\r\nCSeq: 3\r\nSession: " + sess +
           "\r\nTransport: RTP/AVP;multicast;client_port=5002-5003\r\nUser-Agent: Morvel NVS \r\n\r\n");
    std::string r2 = c.reply();
    if (replyHeader(r2, "Transport") != "RTP/AVP;multicast;source=239.255.42.1;server_port=16002-16003;ttl=1") {
      std::fprintf(stderr, "audio SETUP reply: %s\n", r2.c_str());
      return 13;
    }
    c.send("PLAY " + url + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + sess + "\r\nRange: npt=0-\r\n\r\n");
    if (c.reply().find("200 OK") == std::string::npos) return 14;
    // Each socket has two codes: 15 for no video datagram within 3 seconds and 16 for a wrong one,
    // then 17 and 18 for audio.
    int code = 15;
    for (int s : {rv, ra}) {
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, 3000) != 1) return code;
      char b[4096];
      ssize_t n = recv(s, b, sizeof b, 0);
      // A datagram must hold more than the 12-byte RTP header. The marker bit is masked off before
      // the payload type is compared: 96 for video, 0 for PCMU audio.
      if (n <= 12 || (static_cast<uint8_t>(b[1]) & 0x7F) != (s == rv ? 96 : 0)) return code + 1;
      code += 2;
    }
    return 0;
  });
  if (!r.ran) GTEST_SKIP() << r.reason;
  EXPECT_EQ(r.status, 0) << "10 join, 11 DESCRIBE, 12/13 SETUP replies, 14 PLAY, 15-18 datagrams";
}

namespace {

// sendto's errno (0 when it went out) for one datagram to address:9.
int sendError(const char* address, bool broadcast) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  // Without this option the kernel refuses a broadcast address with EACCES, which would hide the
  // routing answer the test wants.
  if (broadcast) setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9);
  inet_pton(AF_INET, address, &a.sin_addr);
  // errno is read before close(), which could change it. Success means only that a route was found
  // and the datagram left; nobody has to listen.
  int err = sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == 1 ? 0 : errno;
  close(s);
  return err;
}

// Also false when the interface list can't be read.
bool hasAddress(const char* address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address is listed with a null ifa_addr.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    found = found || std::strcmp(buf, address) == 0;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

TEST(DevicesimNetns, OptionsGiveTheRoutesAndAddressesAsked) {
  // The first three flags are the options to set, and the two errno values are what a send to a
  // group and to the broadcast address must then give.
  struct Case {
    const char* name;
    bool broadcast, noRoutes, second;
    int groupErr, broadcastErr;
  } cases[] = {
      {"multicast route only", false, false, false, 0, ENETUNREACH},
      {"with the broadcast route and 127.0.0.2", true, false, true, 0, 0},
      {"no routes", true, true, false, ENETUNREACH, ENETUNREACH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetnsOptions o;
    o.broadcastRoute = c.broadcast;
    o.noRoutes = c.noRoutes;
    o.secondAddress = c.second;
    // The body may capture the case by reference, as the call returns only after it has ended.
    NetnsResult r = runInPrivateNetns(
        [&] {
          // Checked before anything is sent, so the test datagrams can't go out on a real network.
          if (!privateLoopbackOnly()) return 10;
          if (hasAddress("127.0.0.2") != c.second) return 11;
          if (sendError("230.230.230.230", false) != c.groupErr) return 12;
          if (sendError("255.255.255.255", true) != c.broadcastErr) return 13;
          return 0;
        },
        o);
    // Leaves the whole test, not just this case.
    if (!r.ran) GTEST_SKIP() << r.reason;
    EXPECT_EQ(0, r.status) << "10 guard, 11 second address, 12 group route, 13 broadcast route";
  }
}

TEST(DevicesimNetns, AHangingBodyIsKilledByTheWatchdog) {
  NetnsOptions o;
  o.watchdogSeconds = 1;
  NetnsResult r = runInPrivateNetns(
      [] {
        // pause() returns after a handled signal, so the loop keeps the body from ever finishing
        // by itself.
        for (;;) pause();
        return 0;
      },
      o);
  if (!r.ran) GTEST_SKIP() << r.reason;
  // 80 is the status for a body stopped by the watchdog. The run still counts as having taken
  // place, so this isn't skipped.
  EXPECT_EQ(80, r.status);
  EXPECT_NE(std::string::npos, r.reason.find("watchdog"));
}

// Last in this file: a thread once started may leave a sanitizer's helper
// thread behind.
TEST(DevicesimNetns, RefusesToForkBesideOtherThreads) {
  std::atomic<bool> go{false};
  // Alive until go is set, so the process has a second thread during the whole call below.
  std::thread t([&] {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  NetnsResult r = runInPrivateNetns([] { return 0; });
  // Must come before join(), which would otherwise wait forever. The checks come after the join,
  // so no early exit can destroy a running thread.
  go = true;
  t.join();
  // A refusal counts as a run with status 79, so tests that skip on !ran fail on it instead of
  // passing over it quietly.
  EXPECT_TRUE(r.ran);
  EXPECT_EQ(79, r.status) << r.reason;
}
