// The simulated device's file-transfer service (its own parser and server).

#include "../include/devicesim/transfer.h"  // relative: the fuzz target compiles this file alone

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace devicesim {

int TransferRecord::openConnections() const {
  int n = 0;
  for (const TransferConnection& c : connections) n += c.open ? 1 : 0;
  return n;
}

size_t TransferRecord::count(const std::string& command) const {
  size_t n = 0;
  for (const TransferBlock& b : blocks) n += b.command == command ? 1 : 0;
  return n;
}

// Joins one connection's chunks in arrival order, which restores its byte stream however the reads
// were split.
std::string TransferRecord::received(int connection) const {
  std::string out;
  for (const TransferChunk& c : inbound)
    if (c.connection == connection) out += c.bytes;
  return out;
}

// ---- parser ---------------------------------------------------------------------------

namespace {

// Tells how many parameters complete a block. An unknown command counts as 0 and so is complete at
// its TCMD line.
int ParamCount(const std::string& cmd) {
  if (cmd == "START" || cmd == "READ") return 1;
  if (cmd == "SEEK") return 2;
  return 0;
}

bool StartsWith(const std::string& s, const char* p) { return s.compare(0, std::strlen(p), p) == 0; }

}  // namespace

// Closes the open block: with a command it is handed out, without one it becomes an error. The
// state is reset in both cases, ready for the next request line.
void TransferService::Parser::finish(std::vector<TransferBlock>& out) {
  if (inBlock_ && haveCommand_) out.push_back(cur_);
  else if (inBlock_) errors_.push_back("block without TCMD");
  inBlock_ = haveCommand_ = false;
  cur_ = TransferBlock();
}

// Takes one line without its line ending. A block opens at a "CMD * " line and ends at the next
// such line or as soon as it has its parameters.
void TransferService::Parser::line(const std::string& l, std::vector<TransferBlock>& out) {
  if (StartsWith(l, "CMD * ")) {
    if (inBlock_) finish(out);
    // A wrong version is noted as an error but still opens a block, so the lines after it aren't
    // reported as garbage.
    if (l != "CMD * TRANSFERS/1.0") errors_.push_back("request line: " + l);
    inBlock_ = true;
    return;
  }
  if (!inBlock_) {
    errors_.push_back("garbage: " + l);
    return;
  }
  if (StartsWith(l, "Accept:")) return;
  if (StartsWith(l, "TCMD=")) {
    if (l.size() == 5) {
      errors_.push_back("empty TCMD");
      return;
    }
    cur_.command = l.substr(5);
    haveCommand_ = true;
  } else if (StartsWith(l, "TPARAM0=")) {
    cur_.param0 = l.substr(8);
    cur_.hasParam0 = true;
  } else if (StartsWith(l, "TPARAM1=")) {
    cur_.param1 = l.substr(8);
    cur_.hasParam1 = true;
  } else {
    errors_.push_back("unknown line: " + l);
    return;
  }
  // Blocks have no end mark, so they are counted complete: STOP ends at its TCMD line, while SEEK
  // waits for both parameters. Parameters that came before TCMD count as well.
  if (haveCommand_) {
    int have = (cur_.hasParam0 ? 1 : 0) + (cur_.hasParam1 ? 1 : 0);
    if (have >= ParamCount(cur_.command)) finish(out);
  }
}

// Keeps an unfinished line for the next call, since TCP may split anywhere: "TCM" followed by
// "D=STOP\n" still makes one line.
std::vector<TransferBlock> TransferService::Parser::feed(const std::string& bytes) {
  std::vector<TransferBlock> out;
  buf_ += bytes;
  size_t start = 0;
  for (;;) {
    size_t nl = buf_.find('\n', start);
    if (nl == std::string::npos) break;
    std::string l = buf_.substr(start, nl - start);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    start = nl + 1;
    line(l, out);
  }
  buf_.erase(0, start);
  // Only the tail without a newline is left here, so this bounds the memory a peer can take by
  // never ending a line.
  if (buf_.size() > 65536) {
    errors_.push_back("overlong line dropped");
    buf_.clear();
  }
  return out;
}

// Hands out a block whose missing parameters never came; serve calls this after the idle gap.
std::vector<TransferBlock> TransferService::Parser::flush() {
  std::vector<TransferBlock> out;
  if (inBlock_) finish(out);
  return out;
}

std::vector<std::string> TransferService::Parser::takeErrors() {
  // The swap empties the parser's list, so each error is recorded once.
  std::vector<std::string> e;
  e.swap(errors_);
  return e;
}

// ---- service --------------------------------------------------------------------------

struct TransferService::Impl {
  TransferConfig cfg;
  std::string root;  // real path of the store
  int listenFd = -1;
  // A byte written by stop() wakes the acceptor, which otherwise waits in poll without a timeout.
  int wakePipe[2] = {-1, -1};
  uint16_t boundPort = 0;
  // Atomic because the threads read it without holding mu.
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  // Guards rec, script, workers, liveFds and nextId, which the acceptor, the connection threads
  // and the public methods touch.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  TransferRecord rec;
  TransferScript script;
  // Threads of finished connections stay in the list until stop() joins them.
  std::list<std::thread> workers;
  // Descriptors that stop() may shut down; closeConn removes one before closing it.
  std::vector<int> liveFds;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  int nextId = 1;

  double now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  // Sleeps ms in small steps; false when the service stops meanwhile.
  bool pause(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (stopping) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stopping;
  }

  static bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end the
      // whole process. send may also take only part of the data, hence the loop.
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // One answer, in the pieces asked for.
  bool sendAnswer(int fd, const std::string& data, const TransferAction& a) {
    if (a.pieces.empty()) return sendAll(fd, data.data(), data.size());
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
      // Data beyond the listed pieces goes out as one last piece: 10 bytes with pieces 3 and 4 are
      // sent as 3, 4 and 3.
      size_t n = i < a.pieces.size() ? a.pieces[i] : data.size() - at;
      n = std::min(n, data.size() - at);
      if (i > 0 && !pause(a.pieceGapMs)) return false;
      if (!sendAll(fd, data.data() + at, n)) return false;
      at += n;
    }
    return true;
  }

  // Owns the descriptor and closes it on destruction. Pass it by reference, since a copy would
  // close the same descriptor twice.
  struct FileState {
    int fd = -1;
    int64_t pos = 0, length = 0;
    ~FileState() { closeFile(); }
    void closeFile() {
      if (fd >= 0) ::close(fd);
      fd = -1;
      // With no file open both values are 0, which is what LENGTH and POS then answer.
      pos = length = 0;
    }
  };

  bool resolve(const std::string& path, std::string& full) {
    if (root.empty() || path.empty()) return false;
    std::string rel = path;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    // ".." anywhere is refused before the file system is asked.
    size_t p = 0;
    while (p <= rel.size()) {
      size_t e = rel.find('/', p);
      if (e == std::string::npos) e = rel.size();
      // Whole segments are compared, so a name such as "a..b" is allowed.
      if (rel.compare(p, e - p, "..") == 0) return false;
      p = e + 1;
    }
    while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
    char real[PATH_MAX];
    if (::realpath((root + "/" + rel).c_str(), real) == nullptr) return false;
    full = real;
    // realpath has followed symbolic links, so a link leading out of the store fails here. The
    // added slash matters: with a root of /srv/store, the path /srv/store2/x must not match.
    if (full.compare(0, root.size() + 1, root + "/") != 0) return false;
    struct stat st;
    return ::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  // The default answer to a block; may change the file state.
  std::string answer(const TransferBlock& b, FileState& f, int64_t readLimit) {
    if (b.command == "START") {
      // The previous file is closed first, so a failed START leaves no file open.
      f.closeFile();
      std::string full;
      if (!resolve(b.param0, full)) return "FAIL\r\n";
      f.fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
      if (f.fd < 0) return "FAIL\r\n";
      struct stat st;
      ::fstat(f.fd, &st);
      f.length = st.st_size;
      f.pos = 0;
      return "SUCCESS\r\n";
    }
    if (b.command == "SEEK") {
      if (f.fd < 0) return "FAIL\r\n";
      char* end = nullptr;
      long long off = std::strtoll(b.param0.c_str(), &end, 10);
      // The whole parameter must be a number: "12x" stops at the x and fails.
      if (b.param0.empty() || *end != '\0') return "FAIL\r\n";
      // "1" seeks from the current position and "0" from the start: at position 100, an offset of
      // -30 gives 70 or a failure. The end of the file itself is a valid target.
      int64_t target = b.param1 == "1" ? f.pos + off : off;
      if ((b.param1 != "0" && b.param1 != "1") || target < 0 || target > f.length) return "FAIL\r\n";
      f.pos = target;
      return "SUCCESS\r\n";
    }
    if (b.command == "READ") {
      // READ has no status line: an error, a bad count and the end of the file all give an empty
      // string, and handle then sends nothing.
      if (f.fd < 0) return std::string();
      long long n = std::strtoll(b.param0.c_str(), nullptr, 10);
      if (n <= 0) return std::string();
      // Clipped to what is left, then to the script's limit: at 90 of 100, a READ of 64 takes 10,
      // or 4 with a limit of 4.
      int64_t take = std::min<int64_t>(n, f.length - f.pos);
      if (readLimit >= 0) take = std::min<int64_t>(take, readLimit);
      if (take <= 0) return std::string();
      std::string data(static_cast<size_t>(take), '\0');
      // pread leaves the descriptor's own offset alone, so f.pos is the only position, and it
      // advances by the bytes really read.
      ssize_t r = ::pread(f.fd, &data[0], data.size(), f.pos);
      if (r < 0) r = 0;
      data.resize(static_cast<size_t>(r));
      f.pos += r;
      return data;
    }
    if (b.command == "LENGTH") return std::to_string(f.length) + "\r\n";
    if (b.command == "POS") return std::to_string(f.pos) + "\r\n";
    if (b.command == "STOP") {
      f.closeFile();
      return "SUCCESS\r\n";
    }
    return "FAIL\r\n";
  }

  void closeConn(int id, int fd, bool reset) {
    if (reset) {
      // Lingering for zero seconds makes close send a reset instead of the normal end of the
      // connection.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    {
      // The descriptor leaves liveFds before it is closed. In the other order the system could
      // reuse its number, and stop() would shut down a stranger.
      std::lock_guard<std::mutex> g(mu);
      liveFds.erase(std::remove(liveFds.begin(), liveFds.end(), fd), liveFds.end());
      for (TransferConnection& c : rec.connections)
        if (c.id == id) c.open = false;
    }
    ::close(fd);
    changed.notify_all();
  }

  // Runs one block; false when the connection was closed.
  bool handle(int id, int fd, const TransferBlock& b, FileState& f) {
    TransferScript s;
    {
      std::lock_guard<std::mutex> g(mu);
      // Recorded before the script runs, so a block shows up in the record even when its answer is
      // delayed or dropped.
      rec.blocks.push_back(b);
      if (b.command == "STOP")
        for (TransferConnection& c : rec.connections)
          if (c.id == id) ++c.stops;
      // The script is copied and called without the lock, so it may use setScript() or record()
      // without a deadlock. Several connection threads can be running it at once.
      s = script;
    }
    TransferAction a = s ? s(b) : TransferAction();
    if (a.delayMs > 0 && !pause(a.delayMs)) return false;
    if (a.kind == TransferAction::Kind::Close || a.kind == TransferAction::Kind::Reset) {
      closeConn(id, fd, a.kind == TransferAction::Kind::Reset);
      return false;
    }
    // Kinds other than Default and Reply leave this empty, so the block gets no answer.
    std::string out;
    if (a.kind == TransferAction::Kind::Default) out = answer(b, f, a.readLimit);
    if (a.kind == TransferAction::Kind::Reply) out = a.text;
    if (!out.empty() && !sendAnswer(fd, out, a)) {
      closeConn(id, fd, false);
      return false;
    }
    if (!a.lateBytes.empty()) {
      if (!pause(a.lateMs)) return false;
      sendAll(fd, a.lateBytes.data(), a.lateBytes.size());
    }
    return true;
  }

  // Runs on its own thread for one connection, with its own parser and file state, so connections
  // share only what mu guards.
  void serve(int id, int fd) {
    Parser parser;
    FileState f;
    int index = 0;
    auto lastByte = std::chrono::steady_clock::now();
    char buf[65536];
    for (;;) {
      if (stopping) break;
      pollfd p{fd, POLLIN, 0};
      // The short timeout lets the loop notice stopping and the idle gap when no bytes arrive.
      int r = ::poll(&p, 1, 20);
      std::vector<TransferBlock> blocks;
      if (r > 0) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
          closeConn(id, fd, false);
          return;
        }
        lastByte = std::chrono::steady_clock::now();
        std::string bytes(buf, static_cast<size_t>(n));
        {
          std::lock_guard<std::mutex> g(mu);
          // Raw bytes are stored before parsing, so the record also holds input that the parser
          // rejects.
          rec.inbound.push_back({id, now(), bytes});
        }
        blocks = parser.feed(bytes);
      } else if (parser.pending() &&
                 std::chrono::steady_clock::now() - lastByte > std::chrono::milliseconds(cfg.idleGapMs)) {
        blocks = parser.flush();
      }
      std::vector<std::string> errs = parser.takeErrors();
      if (!errs.empty()) {
        std::lock_guard<std::mutex> g(mu);
        rec.errors.insert(rec.errors.end(), errs.begin(), errs.end());
      }
      for (TransferBlock& b : blocks) {
        b.connection = id;
        // Numbers the blocks of this connection from 0. These fields are set before handle, which
        // copies the block into the record.
        b.index = index++;
        b.time = now();
        if (!handle(id, fd, b, f)) return;
      }
    }
    closeConn(id, fd, false);
  }

  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (stopping || (p[1].revents & POLLIN)) return;
      if (!(p[0].revents & POLLIN)) continue;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Without TCP_NODELAY the kernel could merge small pieces that a script wants sent apart.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      // Held until the thread is created, so the worker can't reach closeConn's locked part before
      // its connection and descriptor are listed.
      std::lock_guard<std::mutex> g(mu);
      int id = nextId++;
      rec.connections.push_back({id, true, 0});
      liveFds.push_back(fd);
      workers.emplace_back([this, id, fd] { serve(id, fd); });
    }
  }
};

TransferService::TransferService(TransferConfig cfg) : impl_(new Impl) { impl_->cfg = std::move(cfg); }

TransferService::~TransferService() { stop(); }

void TransferService::start() {
  Impl& m = *impl_;
  in_addr a{};
  if (::inet_pton(AF_INET, m.cfg.address.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127)
    throw std::runtime_error("devicesim transfer: loopback addresses only");
  if (!m.cfg.store.empty()) {
    char real[PATH_MAX];
    if (::realpath(m.cfg.store.c_str(), real) == nullptr)
      throw std::runtime_error("devicesim transfer: store folder not found: " + m.cfg.store);
    // resolve compares real paths, so the root must be one as well. With no store configured it
    // stays empty and every START fails.
    m.root = real;
  }
  m.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Address reuse allows a new bind to the port while old connections still linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(m.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = a;
  sa.sin_port = htons(m.cfg.port);
  if (::bind(m.listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(m.listenFd, 16) != 0) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(m.listenFd);
    m.listenFd = -1;
    throw std::runtime_error(std::string("devicesim transfer: cannot listen: ") + std::strerror(e));
  }
  // With a configured port of 0 the system picks one, and getsockname tells which.
  socklen_t len = sizeof(sa);
  ::getsockname(m.listenFd, reinterpret_cast<sockaddr*>(&sa), &len);
  m.boundPort = ntohs(sa.sin_port);
  if (::pipe2(m.wakePipe, O_CLOEXEC) != 0) {
    ::close(m.listenFd);
    m.listenFd = -1;
    throw std::runtime_error("devicesim transfer: pipe");
  }
  // Set before the acceptor starts, since the connection threads read t0 without a lock.
  m.t0 = std::chrono::steady_clock::now();
  m.acceptor = std::thread([this] { impl_->acceptLoop(); });
}

// Stops in a fixed order: the acceptor first, then the connections, then the descriptors they
// used. Does nothing if the service isn't listening, so the destructor may call it again.
void TransferService::stop() {
  Impl& m = *impl_;
  if (m.listenFd < 0) return;
  m.stopping = true;
  char c = 1;
  if (::write(m.wakePipe[1], &c, 1) < 0) {
  }
  // Once the acceptor has been joined, no new worker or descriptor can appear.
  if (m.acceptor.joinable()) m.acceptor.join();
  {
    std::lock_guard<std::mutex> g(m.mu);
    // shutdown only wakes a thread blocked on the socket; the descriptor is still the worker's to
    // close.
    for (int fd : m.liveFds) ::shutdown(fd, SHUT_RDWR);
  }
  // The list is moved out and joined without the lock, because a worker needs mu in closeConn to
  // finish.
  std::list<std::thread> ws;
  {
    std::lock_guard<std::mutex> g(m.mu);
    ws.swap(m.workers);
  }
  for (std::thread& t : ws)
    if (t.joinable()) t.join();
  ::close(m.listenFd);
  ::close(m.wakePipe[0]);
  ::close(m.wakePipe[1]);
  m.listenFd = -1;
}

uint16_t TransferService::port() const { return impl_->boundPort; }

void TransferService::setScript(TransferScript script) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->script = std::move(script);
}

// Returns a copy taken under the lock, so the caller can read it while connections go on.
TransferRecord TransferService::record() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->rec;
}

// Open connections are kept with their ids and a stop count of zero, so that closeConn can still
// mark them closed and waitAllClosed still waits for them.
void TransferService::clearRecord() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->rec.inbound.clear();
  impl_->rec.blocks.clear();
  impl_->rec.errors.clear();
  std::vector<TransferConnection> open;
  for (const TransferConnection& c : impl_->rec.connections)
    if (c.open) open.push_back({c.id, true, 0});
  impl_->rec.connections = open;
}

// Returns true at once if nothing is open, including before the first connection, and false on
// timeout. closeConn wakes the wait.
bool TransferService::waitAllClosed(int ms) const {
  std::unique_lock<std::mutex> g(impl_->mu);
  return impl_->changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return impl_->rec.openConnections() == 0; });
}

}  // namespace devicesim
