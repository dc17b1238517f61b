// The voice-broadcast receiver: one listener, one reader thread per
// accepted member, a storage-format AMR parser and the record.
#include "devicesim/broadcast.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

extern "C" {
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
}

namespace devicesim {

// Size of a stored frame with its leading table-of-contents byte: 13 for mode 0, 32 for mode 7.
// Types above 7 give 0, which the parser takes as an error and the decoder as the end.
int amrStorageFrameBytes(int frameType) {
  static const int speech[8] = {12, 13, 15, 17, 19, 20, 26, 31};
  if (frameType < 0 || frameType > 7) return 0;
  return 1 + speech[frameType];
}

// Accepts the stream in pieces of any size and appends the frames completed by this one. Given 40
// bytes of mode 7, it emits a frame at offset 0 and keeps 8 bytes; 24 more complete the frame at
// offset 32. A failure is final: later bytes are ignored, but frames found before the bad byte
// stay in out.
void AmrStreamParser::feed(const void* data, size_t n, std::vector<Frame>& out) {
  if (failed_ || n == 0) return;
  buf_.append(static_cast<const char*>(data), n);
  size_t at = 0;
  while (at < buf_.size()) {
    const uint8_t toc = static_cast<uint8_t>(buf_[at]);
    const int ft = (toc >> 3) & 0x0F;
    const bool p = (toc & 0x83) != 0;  // the padding bits
    const bool q = (toc & 0x04) != 0;
    int size = amrStorageFrameBytes(ft);
    // The first byte is judged before the rest of its frame has arrived, so an error shows as
    // early as possible. 0x3C passes as mode 7, while 0xBC fails on its top bit. A negative
    // expected_ lets any speech mode through, even mixed ones.
    if (p || !q || size == 0 || (expected_ >= 0 && ft != expected_)) {
      failed_ = true;
      errorOffset_ = offset_ + at;
      char text[96];
      std::snprintf(text, sizeof text, "bad table-of-contents byte 0x%02x at offset %zu (expected mode %d)", toc,
                    errorOffset_, expected_);
      error_ = text;
      buf_.clear();
      return;
    }
    if (buf_.size() - at < static_cast<size_t>(size)) break;
    Frame f;
    f.mode = ft;
    f.offset = offset_ + at;
    f.bytes = buf_.substr(at, static_cast<size_t>(size));
    out.push_back(std::move(f));
    at += static_cast<size_t>(size);
  }
  buf_.erase(0, at);
  // offset_ counts the bytes already removed from buf_, so offset_ + at is a position in the whole
  // stream.
  offset_ += at;
}

// Encodes with a fresh encoder, so no state carries over from an earlier call. Only whole blocks
// of 160 samples are used: 400 samples give two frames and the last 80 are dropped.
std::string amrReferenceEncode(int mode, const int16_t* pcm, size_t samples) {
  if (mode < 0 || mode > 7) throw std::runtime_error("devicesim: AMR mode must be 0..7");
  void* enc = Encoder_Interface_init(0);
  if (enc == nullptr) throw std::runtime_error("devicesim: AMR encoder did not start");
  std::string out;
  unsigned char frame[64];
  short block[160];
  for (size_t at = 0; at + 160 <= samples; at += 160) {
    std::memcpy(block, pcm + at, sizeof block);
    int n = Encoder_Interface_Encode(enc, static_cast<Mode>(mode), block, frame, 0);
    if (n < 1) break;
    out.append(reinterpret_cast<char*>(frame), static_cast<size_t>(n));
  }
  Encoder_Interface_exit(enc);
  return out;
}

// Decodes 160 samples per frame and stops quietly at an unknown frame type or a cut-off last
// frame, returning what it has so far. Unlike AmrStreamParser it does not look at the padding and
// quality bits.
std::vector<int16_t> amrDecodeStream(const std::string& stream) {
  std::vector<int16_t> pcm;
  void* dec = Decoder_Interface_init();
  if (dec == nullptr) return pcm;
  size_t at = 0;
  short block[160];
  while (at < stream.size()) {
    const uint8_t toc = static_cast<uint8_t>(stream[at]);
    int size = amrStorageFrameBytes((toc >> 3) & 0x0F);
    if (size == 0 || stream.size() - at < static_cast<size_t>(size)) break;
    Decoder_Interface_Decode(dec, reinterpret_cast<const unsigned char*>(stream.data() + at), block, 0);
    pcm.insert(pcm.end(), block, block + 160);
    at += static_cast<size_t>(size);
  }
  Decoder_Interface_exit(dec);
  return pcm;
}

const BroadcastMember* BroadcastRecord::member(int id) const {
  for (const BroadcastMember& m : members)
    if (m.id == id) return &m;
  return nullptr;
}

// ---- receiver -------------------------------------------------------------------

struct BroadcastReceiver::Impl {
  // One accepted connection. Its reader thread alone receives on fd and closes it; other threads
  // only change faults, reading and closeRequest under mu, and the reader picks the changes up on
  // its next pass.
  struct Conn {
    int id = 0;
    int fd = -1;
    BroadcastFaults faults;
    bool reading = true;
    int closeRequest = 0;  // 1 FIN, 2 RST
    AmrStreamParser parser;
    std::thread thread;
    explicit Conn(int expectedMode) : parser(expectedMode) {}
  };

  BroadcastConfig cfg;
  int listenFd = -1;
  // The byte written by stop() is never read, so the read end stays readable and one write wakes
  // the acceptor and every reader.
  int wakePipe[2] = {-1, -1};
  uint16_t boundPort = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  BroadcastRecord rec;
  // A list, because each reader thread holds a reference to its element, which must not move when
  // more connections are added.
  std::list<Conn> conns;
  int nextId = 1;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();

  double now() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); }

  // The caller holds mu. The pointer goes into a vector that grows with each new member, so it
  // must not be kept after the lock is released.
  BroadcastMember* memberLocked(int id) {
    for (BroadcastMember& m : rec.members)
      if (m.id == id) return &m;
    return nullptr;
  }

  static void closeFd(int fd, bool reset) {
    if (reset) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
  }

  // Ends a connection; serve() returns right after it. The socket is closed before the record says
  // so, so whoever sees open == false knows that the close has been made. It takes mu itself and
  // must be called without it.
  void finish(Conn& c, bool eof, bool reset) {
    closeFd(c.fd, reset);
    std::lock_guard<std::mutex> g(mu);
    BroadcastMember* m = memberLocked(c.id);
    if (m != nullptr) {
      m->open = false;
      if (eof) m->eof = true;
    }
    changed.notify_all();
  }

  void serve(Conn& c) {
    {
      std::string junk;
      {
        // The junk is copied so that a send that blocks does not hold mu. It goes out once, before
        // the first read, so setting it later has no effect on this member.
        std::lock_guard<std::mutex> g(mu);
        junk = c.faults.junk;
      }
      if (!junk.empty() && ::send(c.fd, junk.data(), junk.size(), MSG_NOSIGNAL) < 0) {
        // A member that is gone already shows in the next read.
      }
    }
    char buf[4096];
    for (;;) {
      bool reading;
      int closeReq;
      {
        std::lock_guard<std::mutex> g(mu);
        reading = c.reading && !c.faults.stopReading;
        closeReq = c.closeRequest;
      }
      if (closeReq != 0) return finish(c, false, closeReq == 2);
      // With reading off no input is asked for, so the data stays in the kernel's buffer and, once
      // that is full, TCP holds the sender back.
      pollfd p[2] = {{wakePipe[0], POLLIN, 0}, {c.fd, static_cast<short>(reading ? POLLIN : 0), 0}};
      int r = ::poll(p, 2, 20);  // flags and requests are looked at between polls
      if (stopping) return finish(c, false, false);
      if (r <= 0 || !reading || !(p[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Only an orderly end by the peer (n == 0) counts as eof; after a receive error the member
      // is closed with eof still false.
      if (n <= 0) return finish(c, n == 0, false);
      bool closeNow = false;
      bool reset = false;
      {
        std::lock_guard<std::mutex> g(mu);
        BroadcastMember* m = memberLocked(c.id);
        if (m != nullptr) {
          m->bytes.append(buf, static_cast<size_t>(n));
          m->chunks.push_back({now(), static_cast<size_t>(n)});
          // Bytes and chunks go on being recorded after a parse error; only the frames stop.
          c.parser.feed(buf, static_cast<size_t>(n), m->frames);
          if (c.parser.failed() && !m->parseError) {
            m->parseError = true;
            m->errorOffset = c.parser.errorOffset();
            m->error = c.parser.error();
          }
          // Checked after the whole read has been parsed, so more frames than the limit may be
          // recorded: one read of 4096 bytes can hold 128 frames of mode 7. A limit of 0 closes on
          // the first bytes, a negative one never.
          if (c.faults.closeAfterFrames >= 0 && m->frames.size() >= static_cast<size_t>(c.faults.closeAfterFrames)) {
            closeNow = true;
            reset = c.faults.resetOnClose;
          }
        }
        changed.notify_all();
      }
      // Done outside the block above because finish() locks mu again, which would deadlock there.
      if (closeNow) return finish(c, false, reset);
    }
  }

  void acceptLoop() {
    for (;;) {
      // With Never the listener is polled for no input, so clients stay in the kernel's queue and
      // only stop() ends the wait.
      pollfd p[2] = {{listenFd, static_cast<short>(cfg.accept == BroadcastAccept::Never ? 0 : POLLIN), 0},
                     {wakePipe[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (stopping || (p[1].revents & POLLIN)) return;
      if (!(p[0].revents & POLLIN)) continue;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Held until the end of this pass, so the new reader blocks at its first lock until its
      // member and its Conn are fully set up.
      std::lock_guard<std::mutex> g(mu);
      BroadcastMember m;
      // Ids start at 1, which leaves 0 free to mean all connections in setFaults and setReading.
      // They go on counting after a restart, as the record is kept too.
      m.id = nextId++;
      if (cfg.accept == BroadcastAccept::CloseAtOnce) {
        ::close(fd);
        m.open = false;
        rec.members.push_back(m);
        changed.notify_all();
        continue;
      }
      rec.members.push_back(m);
      conns.emplace_back(cfg.mode);
      Conn& c = conns.back();
      c.id = m.id;
      c.fd = fd;
      c.faults = cfg.faults;
      c.thread = std::thread([this, &c] { serve(c); });
      changed.notify_all();
    }
  }
};

BroadcastReceiver::BroadcastReceiver(BroadcastConfig cfg) : impl_(new Impl) { impl_->cfg = std::move(cfg); }

BroadcastReceiver::~BroadcastReceiver() { stop(); }

// Does nothing when already listening. The descriptor is stored only after every step that can
// fail before the thread starts, so after such a failure start() can be called again.
void BroadcastReceiver::start() {
  Impl& m = *impl_;
  if (m.listenFd >= 0) return;
  in_addr a{};
  if (::inet_pton(AF_INET, m.cfg.address.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127)
    throw std::runtime_error("devicesim broadcast: loopback addresses only");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("devicesim broadcast: socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen() because accepted sockets inherit the listener's buffer size.
  if (m.cfg.listenerRcvBuf > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &m.cfg.listenerRcvBuf, sizeof m.cfg.listenerRcvBuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = a;
  sa.sin_port = htons(m.cfg.port);
  int backlog = m.cfg.accept == BroadcastAccept::Never ? 0 : 16;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
    // Saved first, since close() may overwrite errno.
    int e = errno;
    ::close(fd);
    throw std::runtime_error(std::string("devicesim broadcast: cannot listen: ") + std::strerror(e));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (::pipe2(m.wakePipe, O_CLOEXEC) != 0) {
    ::close(fd);
    throw std::runtime_error("devicesim broadcast: pipe");
  }
  m.listenFd = fd;
  // getsockname has filled in the port really bound, which matters when the configured one is 0.
  m.boundPort = ntohs(sa.sin_port);
  m.stopping = false;
  m.t0 = std::chrono::steady_clock::now();
  m.acceptor = std::thread([this] { impl_->acceptLoop(); });
}

// The order matters: the flag is set before the wake-up, and the acceptor is joined first so that
// no connection can be added while the readers are joined. The descriptors are closed last because
// the threads poll them until they end. The record stays readable afterwards.
void BroadcastReceiver::stop() {
  Impl& m = *impl_;
  if (m.listenFd < 0) return;
  m.stopping = true;
  char c = 1;
  if (::write(m.wakePipe[1], &c, 1) < 0) {
    // The readers also look at the stop flag every 20 ms.
  }
  if (m.acceptor.joinable()) m.acceptor.join();
  // mu is not held here, because each reader needs it in finish() before it can end.
  for (Impl::Conn& conn : m.conns)
    if (conn.thread.joinable()) conn.thread.join();
  m.conns.clear();
  ::close(m.listenFd);
  ::close(m.wakePipe[0]);
  ::close(m.wakePipe[1]);
  m.listenFd = -1;
  m.wakePipe[0] = m.wakePipe[1] = -1;
}

uint16_t BroadcastReceiver::port() const { return impl_->boundPort; }

// Id 0 changes all current connections and also the faults that later ones start with.
void BroadcastReceiver::setFaults(int id, const BroadcastFaults& f) {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (id == 0) impl_->cfg.faults = f;
  for (Impl::Conn& c : impl_->conns)
    if (id == 0 || c.id == id) c.faults = f;
}

// Id 0 means all current connections; later ones still start with reading on.
void BroadcastReceiver::setReading(int id, bool reading) {
  std::lock_guard<std::mutex> g(impl_->mu);
  for (Impl::Conn& c : impl_->conns)
    if (id == 0 || c.id == id) c.reading = reading;
}

// Only leaves a request, since the reader owns the socket; it acts on it at its next pass, about
// 20 ms later at most while it is polling. Here 0 matches no connection.
void BroadcastReceiver::closeMember(int id, bool reset) {
  std::lock_guard<std::mutex> g(impl_->mu);
  for (Impl::Conn& c : impl_->conns)
    if (c.id == id) c.closeRequest = reset ? 2 : 1;
}

BroadcastRecord BroadcastReceiver::record() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->rec;
}

// The condition is tested at once and after each change, and its last result is returned when the
// time is up. It runs with mu held, so it must not call methods of this receiver that lock mu,
// such as record().
bool BroadcastReceiver::waitFor(const std::function<bool(const BroadcastRecord&)>& pred,
                                std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> g(impl_->mu);
  return impl_->changed.wait_for(g, limit, [&] { return pred(impl_->rec); });
}

// Counts every member accepted so far, including those already closed.
bool BroadcastReceiver::waitConnections(size_t k, std::chrono::milliseconds limit) const {
  return waitFor([k](const BroadcastRecord& r) { return r.members.size() >= k; }, limit);
}

// An id not accepted yet is no error: the wait goes on until it appears with enough frames or the
// limit passes.
bool BroadcastReceiver::waitFrames(int id, size_t n, std::chrono::milliseconds limit) const {
  return waitFor(
      [id, n](const BroadcastRecord& r) {
        const BroadcastMember* m = r.member(id);
        return m != nullptr && m->frames.size() >= n;
      },
      limit);
}

// Stays false for a member that was reset or that the receiver closed itself, so such a wait runs
// to its limit.
bool BroadcastReceiver::waitEof(int id, std::chrono::milliseconds limit) const {
  return waitFor(
      [id](const BroadcastRecord& r) {
        const BroadcastMember* m = r.member(id);
        return m != nullptr && m->eof;
      },
      limit);
}

}  // namespace devicesim
