// The simulated device's discovery responder and alarm sender keep to
// loopback: they run only in a private namespace, answer only 127/8
// addresses, and record what they do not answer.
#include "devicesim/discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "devicesim/alarm.h"
#include "devicesim/netns.h"

using namespace devicesim;

namespace {

// Port 0 lets the kernel pick a free port, and getsockname reads it back into port. Returns -1 if
// the bind fails, leaving port unchanged; otherwise the caller closes the socket.
int BoundUdp(uint16_t& port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

// Waits at most ms milliseconds for one datagram. A timeout, an error and an empty datagram all
// give "", and bytes past 256 are cut off.
std::string Receive(int s, int ms) {
  pollfd p{s, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return "";
  char buf[256];
  ssize_t n = recv(s, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

}  // namespace

TEST(DevicesimDiscovery, AnswersOnlyLoopbackAddressesAndRecordsTheRest) {
  // Each failed check returns its own number, which comes back as r.status and tells which one it
  // was.
  NetnsResult r = runInPrivateNetns([] {
    DiscoveryResponder dev;
    dev.start();
    uint16_t port = 0;
    int s = BoundUdp(port);
    if (s < 0) return 10;
    std::string p = std::to_string(port);
    DiscoveryResponder::sendDatagram("127.0.0.1", 8002, "SEARCH * QXS/1.0 LOCALIP=10.1.2.3#LOCALPORT=" + p + "#");
    DiscoveryResponder::sendDatagram("127.0.0.1", 8002, "SEARCH * QXS/1.0 LOCALIP=127.0.0.1#LOCALPORT=x#");
    DiscoveryResponder::sendDatagram("127.0.0.1", 8002, "SEARCH * QXS/1.0 nLOCALIP=127.0.0.1#LOCALPORT=" + p + "#");
    // Only the third datagram earns a reply, so seq=1 also shows that the first two used up no
    // number.
    if (Receive(s, 2000) != "search reply nvs-sim seq=1") return 11;
    if (!Receive(s, 200).empty()) return 12;
    // Read after the last datagram's reply has come, when the earlier two should be on record too.
    auto req = dev.requests();
    if (req.size() != 3) return 13;
    if (req[0].key != "LOCALIP" || req[0].address != "10.1.2.3" || req[0].answered) return 14;
    if (!req[1].key.empty() || req[1].answered) return 15;  // not a request
    if (req[2].key != "nLOCALIP" || req[2].port != port || !req[2].answered) return 16;
    if (req[2].destination != "127.0.0.1") return 17;
    if (dev.replies().size() != 1) return 18;
    // Its senders refuse anything but loopback.
    if (DiscoveryResponder::sendDatagram("10.1.2.3", port, "x")) return 19;
    // The destination is loopback here, so the refusal must come from the fourth argument.
    if (DiscoveryResponder::sendDatagram("127.0.0.1", port, "x", "10.1.2.3")) return 20;
    close(s);
    return 0;
  });
  if (!r.ran) GTEST_SKIP() << r.reason;
  EXPECT_EQ(0, r.status) << "10 socket, 11/12 the one reply, 13-17 the record, 18 replies, 19/20 refusals";
}

TEST(DevicesimDiscovery, RefusesToRunOutsideAPrivateNamespace) {
  // Stands before the skip because it needs no particular namespace.
  EXPECT_THROW(AlarmSender(7200, "10.0.0.1"), std::invalid_argument);
  if (privateLoopbackOnly()) GTEST_SKIP() << "this process already sits in a namespace with lo alone";
  DiscoveryResponder dev;
  EXPECT_THROW(dev.start(), std::runtime_error);
  EXPECT_FALSE(DiscoveryResponder::sendDatagram("255.255.255.255", 8002, "x", "", true));
}
