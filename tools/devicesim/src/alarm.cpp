/*
 * Plays a script over TCP connections to a 127/8 address and reports how the listener ended each
 * one. The single-connection calls go through sendMany, which opens the sockets one after another,
 * closes those of the ConnectClose and Reset modes at once, then writes to the others in turn and
 * waits for all of them together. Each outcome gathers in its own element of the result vector,
 * which the later steps reach through pointers, so that vector must not be resized before the wait
 * is over.
 */
#include "devicesim/alarm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace devicesim {
namespace {

// inet_pton takes dotted IPv4 text only, so a host name such as "localhost" is refused.
bool inLoopbackNet(const std::string& address, in_addr& a) {
  return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

AlarmSender::AlarmSender(uint16_t port, std::string address) : port_(port), address_(std::move(address)) {
  in_addr a{};
  if (!inLoopbackNet(address_, a)) throw std::invalid_argument("devicesim alarm: not a 127/8 address: " + address_);
}

AlarmScript AlarmSender::text(const std::string& text) {
  AlarmScript s;
  s.pieces = {text};
  return s;
}

AlarmScript AlarmSender::pieces(std::vector<std::string> pieces, int gapMs) {
  AlarmScript s;
  s.pieces = std::move(pieces);
  s.gapMs = gapMs;
  return s;
}

AlarmScript AlarmSender::mode(AlarmScript::Mode mode, int waitCloseMs) {
  AlarmScript s;
  s.mode = mode;
  s.waitCloseMs = waitCloseMs;
  return s;
}

std::string AlarmSender::sized(const std::string& head, size_t total, char fill) {
  // Cutting the head first keeps the subtraction below from wrapping: "abc" with total 2 gives
  // "ab", with total 5 it gets two fill bytes.
  std::string s = head.substr(0, total);
  s.append(total - s.size(), fill);
  return s;
}

int AlarmSender::open(const AlarmScript& script, AlarmResult& r) const {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    r.error = errno;
    return -1;
  }
  int one = 1;
  // Without this the kernel may hold back a small piece and join it to the next, losing the
  // script's split.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!script.from.empty()) {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    if (!inLoopbackNet(script.from, b.sin_addr) || bind(s, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
      r.error = errno ? errno : EINVAL;
      close(s);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  // The constructor has already refused an address that does not parse, so the result is not
  // tested.
  inLoopbackNet(address_, a.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    r.error = errno;
    close(s);
    return -1;
  }
  r.connected = true;
  return s;
}

void AlarmSender::write(int fd, const AlarmScript& script, AlarmResult& r) const {
  if (script.mode != AlarmScript::Mode::Send) return;
  for (size_t i = 0; i < script.pieces.size(); ++i) {
    if (i > 0 && script.gapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script.gapMs));
    const std::string& p = script.pieces[i];
    ssize_t n = ::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
    if (n > 0) r.bytesSent += size_t(n);
  }
}

void AlarmSender::awaitClose(const std::vector<int>& fds, std::vector<AlarmResult*>& results, int waitCloseMs,
                             std::chrono::steady_clock::time_point since) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitCloseMs);
  std::vector<bool> done(fds.size(), false);
  size_t left = fds.size();
  while (left > 0) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::vector<pollfd> p;
    std::vector<size_t> index;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!done[i]) {
        p.push_back({fds[i], POLLIN, 0});
        index.push_back(i);
      }
    }
    // The cast rounds down, so 0.4 ms left would become 0 and the loop would spin until the
    // deadline; the added 1 makes poll sleep.
    int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    if (poll(p.data(), p.size(), ms) <= 0) continue;
    for (size_t k = 0; k < p.size(); ++k) {
      if (!p[k].revents) continue;
      size_t i = index[k];
      char buf[64];
      ssize_t n = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;  // the listener does not answer; ignore stray bytes
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      results[i]->closedByListener = true;
      // An orderly close gives n == 0 and counts as closed but not reset.
      results[i]->resetByListener = n < 0 && errno == ECONNRESET;
      results[i]->closedAfter =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
      done[i] = true;
      --left;
    }
  }
}

AlarmResult AlarmSender::send(const AlarmScript& script) const { return sendMany(script, 1).front(); }

AlarmResult AlarmSender::send(const std::string& t) const { return send(text(t)); }

std::vector<AlarmResult> AlarmSender::sendMany(const AlarmScript& script, int connections) const {
  std::vector<AlarmResult> results(size_t(connections > 0 ? connections : 0));
  std::vector<int> fds;
  std::vector<AlarmResult*> open_;
  auto since = std::chrono::steady_clock::now();
  for (AlarmResult& r : results) {
    int fd = open(script, r);
    if (fd < 0) continue;
    if (script.mode == AlarmScript::Mode::ConnectClose || script.mode == AlarmScript::Mode::Reset) {
      if (script.mode == AlarmScript::Mode::Reset) {
        // Linger with a zero timeout makes close() send RST instead of FIN.
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      close(fd);
      continue;
    }
    fds.push_back(fd);
    open_.push_back(&r);
  }
  // The connections are written one by one: with three pieces and a gap of 50 ms, the second
  // starts at least 100 ms after the first.
  for (size_t i = 0; i < fds.size(); ++i) write(fds[i], script, *open_[i]);
  awaitClose(fds, open_, script.waitCloseMs, since);
  for (int fd : fds) close(fd);
  return results;
}

}  // namespace devicesim
