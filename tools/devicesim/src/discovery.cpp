/*
 * Answers search datagrams on a UDP port with scripted replies, and records both what came in and
 * what went out. One thread reads and judges datagrams and queues replies with due times; a second
 * thread takes the earliest due reply and sends it from a fresh socket. The script, the records,
 * the queue and the stop flag are shared under mu_, and one condition variable wakes both the
 * sender and callers waiting on the records. Records survive stop() and last until clear().
 */
#include "devicesim/discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "devicesim/netns.h"

namespace devicesim {
namespace {

const char kGroup[] = "230.230.230.230";
const char kBroadcast[] = "255.255.255.255";

std::string addressText(in_addr a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

bool inLoopbackNet(const std::string& address) {
  in_addr a{};
  return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Reads errno, so it must run before any call that may change it. That is why start() builds the
// exception first and closes the socket after.
std::runtime_error failure(const std::string& what) {
  return std::runtime_error("devicesim discovery: " + what + ": " + std::strerror(errno));
}

}  // namespace

DiscoveryResponder::DiscoveryResponder(DiscoveryConfig cfg) : cfg_(std::move(cfg)) {}

DiscoveryResponder::~DiscoveryResponder() { stop(); }

bool DiscoveryResponder::parseRequest(const std::string& text, std::string& key, std::string& address, int& port) {
  static const std::string head = "SEARCH * QXS/1.0 ";
  if (text.compare(0, head.size(), head) != 0) return false;
  size_t eq = text.find('=', head.size());
  if (eq == std::string::npos) return false;
  std::string k = text.substr(head.size(), eq - head.size());
  if (k != "LOCALIP" && k != "nLOCALIP") return false;
  size_t hash = text.find('#', eq + 1);
  if (hash == std::string::npos) return false;
  static const std::string portKey = "LOCALPORT=";
  if (text.compare(hash + 1, portKey.size(), portKey) != 0) return false;
  size_t p = hash + 1 + portKey.size();
  size_t end = text.find('#', p);
  // At most ten digits, so v stays at or below 9999999999 and cannot overflow.
  if (end == std::string::npos || end == p || end - p > 10) return false;
  long long v = 0;
  for (size_t i = p; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  key = k;
  address = text.substr(eq + 1, hash - eq - 1);
  // A number too large for int becomes -1: 3000000000 still counts as a parsed request, but the
  // port range check in receiveLoop leaves it unanswered.
  port = v > 0x7fffffff ? -1 : int(v);
  return true;
}

// Does nothing when already running. Each failure throws with the socket closed and running_ still
// false. The threads come last because they read sock_ and wake_ without a lock.
void DiscoveryResponder::start() {
  if (running_) return;
  if (!privateLoopbackOnly())
    throw std::runtime_error("devicesim discovery: runs only in a private namespace with lo alone");
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw failure("socket");
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Has the kernel attach the destination address to each datagram, which tells a record sent to
  // the group from one sent to broadcast or to a single address.
  setsockopt(s, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  // The kernel's receive time comes with each datagram (see receiveLoop).
  setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  // INADDR_ANY: a socket bound to 127.0.0.1 hears neither the group nor the
  // broadcast address.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(cfg_.port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    auto e = failure("bind port " + std::to_string(cfg_.port));
    close(s);
    throw e;
  }
  // Without a member on lo, a datagram to the group is dropped.
  ip_mreq m{};
  inet_pton(AF_INET, kGroup, &m.imr_multiaddr);
  inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
  if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    auto e = failure("IP_ADD_MEMBERSHIP");
    close(s);
    throw e;
  }
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    auto e = failure("pipe");
    close(s);
    throw e;
  }
  sock_ = s;
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = false;
  }
  running_ = true;
  receiver_ = std::thread([this] { receiveLoop(); });
  sender_ = std::thread([this] { sendLoop(); });
}

// The flag and notify_all end the sender; the byte in the pipe ends the receiver, whose poll has
// no timeout. Setting the flag under mu_ keeps the sender from missing it between its check and
// its wait. The descriptors are closed only after both joins, since the threads still use them
// until then. Replies not yet taken from the queue are not sent.
void DiscoveryResponder::stop() {
  if (!running_) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  char c = 1;
  ssize_t r = write(wake_[1], &c, 1);
  (void)r;
  receiver_.join();
  sender_.join();
  close(sock_);
  close(wake_[0]);
  close(wake_[1]);
  sock_ = wake_[0] = wake_[1] = -1;
  running_ = false;
}

// Takes effect with the next datagram judged; replies already queued keep the script they were
// made from.
void DiscoveryResponder::setScript(const DiscoveryScript& script) {
  std::lock_guard<std::mutex> g(mu_);
  cfg_.script = script;
}

std::vector<SearchRequestRecord> DiscoveryResponder::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

std::vector<SentReplyRecord> DiscoveryResponder::replies() const {
  std::lock_guard<std::mutex> g(mu_);
  return replies_;
}

// Counts all datagrams recorded since the last clear(), including ones that are not valid
// requests, so it returns at once if n are already there. False means the time ran out.
bool DiscoveryResponder::waitRequests(size_t n, int ms) const {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return requests_.size() >= n; });
}

// Failed sends count too, as sendLoop records them with their result.
bool DiscoveryResponder::waitReplies(size_t n, int ms) const {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return replies_.size() >= n; });
}

// Queued replies and sequence_ are left alone, so numbering goes on. The next datagram has no
// predecessor and cannot be a duplicate.
void DiscoveryResponder::clear() {
  std::lock_guard<std::mutex> g(mu_);
  requests_.clear();
  replies_.clear();
}

void DiscoveryResponder::receiveLoop() {
  std::vector<char> buf(65536);
  for (;;) {
    pollfd p[2] = {{sock_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so a stop wins over datagrams still waiting.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_in src{};
    iovec iov{buf.data(), buf.size()};
    char control[256];
    msghdr mh{};
    mh.msg_name = &src;
    mh.msg_namelen = sizeof src;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    // Poll can report a datagram that the kernel then drops, for example on a bad checksum. A
    // blocking read would then hang and miss the wake-up pipe.
    ssize_t n = recvmsg(sock_, &mh, MSG_DONTWAIT);
    if (n < 0) continue;
    SearchRequestRecord rec;
    // Both clocks are read together, so an age measured on the wall clock can be taken off the
    // steady one.
    rec.at = std::chrono::steady_clock::now();
    timespec realNow{};
    clock_gettime(CLOCK_REALTIME, &realNow);
    rec.source = addressText(src.sin_addr);
    rec.sourcePort = ntohs(src.sin_port);
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        rec.destination = addressText(info.ipi_addr);
      }
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        // Arrival is when the kernel took the datagram, not when this thread
        // woke up to read it: the time it waited is taken off.
        timespec stamp;
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        // With a stamp of 10 s 900000000 ns and now at 11 s 100000000 ns, this is 1000000000 -
        // 800000000, or 200 ms waited.
        const int64_t waited = (int64_t(realNow.tv_sec) - stamp.tv_sec) * 1000000000 + (realNow.tv_nsec - stamp.tv_nsec);
        // A wall clock set in between can make the age negative or huge; such values are ignored
        // and the read time stands.
        if (waited > 0 && waited < int64_t(10) * 1000000000) rec.at -= std::chrono::nanoseconds(waited);
      }
    }
    rec.bytes.assign(buf.data(), size_t(n));
    bool isRequest = parseRequest(rec.bytes, rec.key, rec.address, rec.port);
    DiscoveryScript script;
    {
      std::lock_guard<std::mutex> g(mu_);
      script = cfg_.script;
      bool duplicate = false;
      // Compares with the last record only, so A, B, A holds no duplicate. Duplicates are recorded
      // as well, so each repeat is timed from the one before it.
      if (!requests_.empty()) {
        const SearchRequestRecord& prev = requests_.back();
        duplicate = prev.bytes == rec.bytes && prev.source == rec.source && prev.sourcePort == rec.sourcePort &&
                    rec.at - prev.at < std::chrono::seconds(1);
      }
      // The address must be in 127/8 even when the reply goes by broadcast. The port range makes
      // the cast to uint16_t in answer() lossless.
      rec.answered = isRequest && script.answer != DiscoveryScript::Answer::None &&
                     !(duplicate && script.answer == DiscoveryScript::Answer::FirstOfDuplicates) &&
                     inLoopbackNet(rec.address) && rec.port > 0 && rec.port <= 65535;
      requests_.push_back(rec);
    }
    cv_.notify_all();
    // Called after the lock is released, because answer() takes mu_ itself.
    if (rec.answered) answer(rec, script);
  }
}

void DiscoveryResponder::answer(const SearchRequestRecord& req, const DiscoveryScript& script) {
  std::lock_guard<std::mutex> g(mu_);
  // Times count from arrival, not from now. A delay of 100 ms, spacing of 20 ms and two texts with
  // count 2 are due at 100, 120, 140 and 160 ms.
  auto due = req.at + std::chrono::milliseconds(script.delayMs);
  std::vector<std::string> texts = script.texts;
  bool numbered = texts.empty();
  // A placeholder that lets the loop run once; its text is replaced by a numbered one below.
  if (numbered) texts.emplace_back();
  for (const std::string& t : texts) {
    for (int k = 0; k < script.count; ++k) {
      Pending p;
      p.due = due;
      p.to = script.byBroadcast ? kBroadcast : req.address;
      p.port = uint16_t(req.port);
      p.from = script.from;
      p.broadcast = script.byBroadcast;
      p.bytes = numbered ? "search reply " + cfg_.name + " seq=" + std::to_string(++sequence_) : t;
      pending_.push_back(std::move(p));
      due += std::chrono::milliseconds(script.spacingMs);
    }
  }
  cv_.notify_all();
}

void DiscoveryResponder::sendLoop() {
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    if (stopping_) return;
    if (pending_.empty()) {
      cv_.wait(g);
      continue;
    }
    // The earliest due first; among equal times, the order they were made.
    auto it = std::min_element(pending_.begin(), pending_.end(),
                               [](const Pending& a, const Pending& b) { return a.due < b.due; });
    if (std::chrono::steady_clock::now() < it->due) {
      auto due = it->due;  // the vector may grow while this waits
      // A new reply or a stop can end this wait early, so the loop starts over and picks the
      // earliest again.
      cv_.wait_until(g, due);
      continue;
    }
    // Moved out and erased before unlocking, since answer() may grow the vector during the send
    // and invalidate the iterator.
    Pending p = std::move(*it);
    pending_.erase(it);
    g.unlock();
    bool ok = sendDatagram(p.to, p.port, p.bytes, p.from, p.broadcast);
    g.lock();
    replies_.push_back({std::chrono::steady_clock::now(), p.to, p.port, p.from, p.bytes, ok});
    cv_.notify_all();
  }
}

bool DiscoveryResponder::sendDatagram(const std::string& address, uint16_t port, const std::string& bytes,
                                      const std::string& from, bool broadcast) {
  // Broadcasts only where lo is the only interface up; unicast only to 127/8.
  if (broadcast ? (address != kBroadcast || !privateLoopbackOnly()) : !inLoopbackNet(address)) return false;
  if (!from.empty() && !inLoopbackNet(from)) return false;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  bool ok = true;
  if (broadcast) {
    int one = 1;
    // Without SO_BROADCAST the kernel refuses to send to the broadcast address.
    ok = setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) == 0;
  }
  if (ok && !from.empty()) {
    // sin_port stays 0, so only the source address is fixed and the kernel picks the port.
    sockaddr_in b{};
    b.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &b.sin_addr);
    ok = bind(s, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
  }
  if (ok) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    ok = sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         ssize_t(bytes.size());
  }
  close(s);
  return ok;
}

int DiscoveryResponder::flood(uint16_t port, const std::string& bytes, int count, int burst, int pauseUs) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    std::string b = bytes + "#" + std::to_string(i);
    if (sendto(s, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == ssize_t(b.size())) ++sent;
    if (burst > 0 && (i + 1) % burst == 0 && pauseUs > 0) usleep(useconds_t(pauseUs));
  }
  close(s);
  return sent;
}

}  // namespace devicesim
