// The simulated device: one listener, one reader thread per connection, a
// media thread per playing connection, and a record of everything.
#include "devicesim/device.h"
#include "devicesim/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <thread>

namespace devicesim {

using Clock = std::chrono::steady_clock;

// Looks the status up in a table built once on first use. The result points at a string literal,
// so callers may keep it for the life of the program; an unknown status gives "Invalid status
// code" and never null.
const char* reasonText(int status) {
  static const std::map<int, const char*> table = {
      {100, "Continue"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {250, "Low on Storage Space"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Moved Temporarily"}, {303, "See Other"}, {304, "Not Modified"},
      {305, "Use Proxy"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Time-out"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Request Entity Too Large"},
      {414, "Request-URI Too Large"}, {415, "Unsupported Media Type"}, {420, "Bad Extension"},
      {450, "Invalid Parameter"}, {451, "Parameter Not Understood"}, {452, "Conference Not Found"},
      {453, "Not Enough Bandwidth"}, {454, "Session Not Found"}, {455, "Method Not Valid In This State"},
      {456, "Header Field Not Valid for Resource"}, {457, "Invalid Range"}, {458, "Parameter Is Read-Only"},
      {459, "Aggregate operation not allowed"}, {460, "Only aggregate operation allowed"},
      {461, "Unsupported transport"}, {462, "Destination unreachable"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Time-out"}, {505, "RTSP Version Not Supported"}, {551, "Option not supported"},
      {911, "Extended Error:"}};
  auto it = table.find(status);
  return it == table.end() ? "Invalid status code" : it->second;
}

bool isLoopback(const std::string& address) {
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

// Down fallback tunnels (tunl0, sit0) may exist in a new namespace: what
// counts is that only loopback interfaces are up and every IPv4 address is
// in 127/8.
bool onlyLoopbackInterface() { return privateLoopbackOnly(); }

size_t Record::count(const std::string& method) const {
  return static_cast<size_t>(std::count_if(requests.begin(), requests.end(),
                                           [&](const RecordedRequest& r) { return r.request.method == method; }));
}

// Walks backwards so the newest request wins. The pointer leads into this record's own vector: it
// is null when nothing matched, and it dies with the record or when requests grows.
const RecordedRequest* Record::last(const std::string& method) const {
  for (auto it = requests.rbegin(); it != requests.rend(); ++it)
    if (it->request.method == method) return &*it;
  return nullptr;
}

// Null for an unknown id. As with last(), the pointer is good only while this Record stays
// unchanged.
const ConnectionInfo* Record::connection(int id) const {
  for (const auto& c : connections)
    if (c.id == id) return &c;
  return nullptr;
}

namespace {

// The media for one stream name, built from its profile. Connections share it through shared_ptr,
// and audio may be null, which callers check before they offer or play an audio track.
struct Loops {
  Profile profile;
  std::shared_ptr<const VideoLoop> video;
  std::shared_ptr<const AudioLoop> audio;
};

// Transport state for one direction of media. The Conn owns udpFd and closes it on a new SETUP or
// when the reader ends; copies taken under the lock for sending carry the same descriptor and must
// not close it.
struct Track {
  TrackState::Transport transport = TrackState::Transport::None;
  int rtpChannel = -1, rtcpChannel = -1;
  int clientPort = 0, serverPort = 0;
  int udpFd = -1;
  sockaddr_in dest{};
  RtpState rtp;
};

// Parses "a-b" as two values from 0 to 65535. "8000" fails for lack of a dash, and "5-" fails
// because stoi throws on the empty second half. On false, a and b may already have been changed.
bool parseRange(const std::string& v, int& a, int& b) {
  size_t dash = v.find('-');
  if (dash == std::string::npos) return false;
  try {
    a = std::stoi(v.substr(0, dash));
    b = std::stoi(v.substr(dash + 1));
  } catch (...) {
    return false;
  }
  return a >= 0 && a <= 65535 && b >= 0 && b <= 65535;
}

// Value of "key=" inside a ';'-separated header value (lower-case search).
std::string param(const std::string& lowerValue, const std::string& key) {
  // An absent key and a key with an empty value both give an empty string. From
  // "rtp/avp;unicast;client_port=5000-5001" the key "client_port=" yields "5000-5001".
  size_t p = lowerValue.find(key);
  if (p == std::string::npos) return {};
  p += key.size();
  size_t e = lowerValue.find(';', p);
  return lowerValue.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// Binds to port 0 so that the kernel picks a free port, then reads the choice back into port. The
// caller owns the descriptor; -1 means failure, with nothing left open.
int udpSocket(const std::string& address, int& port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  a.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

// One client connection. The reader thread parses and answers requests and starts or joins the
// media thread. Both threads hold or borrow the object through shared_ptr, so it outlives them.
struct Conn {
  int id = 0;
  int fd = -1;
  in_addr peer{};
  int peerPort = 0;
  // The reader is joined by Device::stop(), the media thread by stopMedia(), which the reader
  // calls on its way out.
  std::thread reader, media;
  std::mutex wmu;  // serialises writes; guards the coalescing buffer
  std::string pending;
  int pendingUnits = 0;
  // Touched by the reader thread alone, so it needs no lock.
  RequestParser parser;

  // Guarded by Impl::mu.
  Faults faults;
  std::shared_ptr<Loops> loops;
  // The device-wide override this connection last took up. Comparing it with Impl::videoOverride
  // shows a change exactly once, which is when the position goes back to zero.
  std::shared_ptr<const VideoLoop> videoOverride;
  bool described = false;
  // Set by the first request other than DESCRIBE that follows a successful DESCRIBE. Events wait
  // in held until then.
  bool spokeAfterDescribe = false;
  std::vector<std::string> held;  // events waiting for the client's next request
  std::string session;
  Track video, audio;
  bool playing = false;
  bool keyRequested = false;
  bool clickPending = false;
  size_t videoPos = 0, audioPos = 0;
  int framesSent = 0;
  bool searchActive = false;

  // Tells the media thread to leave its loop. stopMedia() clears it again after the join so that a
  // later PLAY can start a new thread.
  std::atomic<bool> mediaStop{false};
  std::condition_variable mediaCv;
  // 0 means no close was asked for. A nonzero value ends the reader loop, and the reader then does
  // the actual close.
  std::atomic<int> closeMode{0};  // 1 FIN, 2 RST
  std::atomic<bool> finished{false};
};

// State and threads behind Device. mu guards the record, the rules and the connection state, while
// each Conn::wmu guards that socket's output. The two are never held together: writeUnit() takes
// mu itself, so calling it with mu held would deadlock.
struct Device::Impl {
  // Refers to the Device's own cfg_, so the port that start() fills in is seen here too, and cfg_
  // must outlive this object.
  DeviceConfig& cfg;
  int listenFd = -1;
  std::thread acceptor;
  std::atomic<bool> stopping{false};
  Clock::time_point t0 = Clock::now();

  mutable std::mutex mu;
  // Shared by the test-side waits and the timer thread, so every wake-up has to recheck its own
  // condition.
  mutable std::condition_variable cv;
  Record rec;
  std::vector<Rule> rules;
  Faults defaults;
  // Entries stay after a connection ends, marked by finished. Ids come from nextId and are not
  // reused.
  std::map<int, std::shared_ptr<Conn>> conns;
  int nextId = 1;
  uint32_t sessionCounter = 0;
  std::vector<SearchRecord> searchResults;
  // 0 sends each search record in its own frame; a positive value cuts the joined records into
  // frames of that size.
  size_t searchFrameBytes = 0;
  std::shared_ptr<const VideoLoop> videoOverride;
  std::map<std::string, std::shared_ptr<Loops>> loopsByName;
  std::shared_ptr<Loops> defaultLoops;
  std::map<int, std::string> deferred_;  // replies held for after the next one, per connection
  std::thread timer;
  std::multimap<Clock::time_point, std::function<void(Device&)>> timed;  // guarded by mu

  explicit Impl(DeviceConfig& c) : cfg(c) {}

  // Seconds since t0, which start() resets, so recorded times count from the start of listening.
  double now() const { return std::chrono::duration<double>(Clock::now() - t0).count(); }

  void noteError(const std::string& e) {
    std::lock_guard<std::mutex> l(mu);
    rec.errors.push_back(e);
    cv.notify_all();
  }

  // The caller must hold mu and must not keep the pointer past the lock, because a new connection
  // can make the vector move its elements.
  ConnectionInfo* info(int id) {
    for (auto& c : rec.connections)
      if (c.id == id) return &c;
    return nullptr;
  }

  std::shared_ptr<Conn> find(int id) {
    std::lock_guard<std::mutex> l(mu);
    auto it = conns.find(id);
    return it == conns.end() ? nullptr : it->second;
  }

  // Collects live connections under the lock and returns shared pointers, so the caller can write
  // to them unlocked. A negative id selects all of them.
  std::vector<std::shared_ptr<Conn>> targets(int id) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::shared_ptr<Conn>> v;
    for (auto& [k, c] : conns)
      if ((id < 0 || k == id) && !c->finished) v.push_back(c);
    return v;
  }

  std::shared_ptr<Loops> makeLoops(const Profile& p) {
    auto L = std::make_shared<Loops>();
    L->profile = p;
    L->video = videoLoop(p.video);
    L->audio = audioLoop(p.audio);
    return L;
  }

  // Tries the exact name, then the longest name that starts the path, then the default. With
  // "live" and "live/sub" configured, "live/sub/track1" picks "live/sub". No lock is taken because
  // start() fills the map before it launches the threads.
  std::shared_ptr<Loops> loopsFor(const std::string& path) {
    auto it = loopsByName.find(path);
    if (it != loopsByName.end()) return it->second;
    std::shared_ptr<Loops> best;
    size_t bestLen = 0;
    for (auto& [name, L] : loopsByName)
      if (!name.empty() && path.compare(0, name.size(), name) == 0 && name.size() > bestLen) {
        best = L;
        bestLen = name.size();
      }
    return best ? best : defaultLoops;
  }

  // ---- writing ----

  bool rawSend(Conn& c, const std::string& bytes, const WriteShaping& sh) {
    // Cuts the bytes into pieces to imitate awkward TCP segmentation. Ten bytes with pieceBytes 4
    // go out as 4, 4 and 2; pieceBytes 0 means one piece. The caller holds wmu throughout, gaps
    // included, so no other unit can slip in between pieces.
    size_t piece = sh.pieceBytes > 0 ? sh.pieceBytes : bytes.size();
    size_t off = 0;
    while (off < bytes.size()) {
      size_t n = std::min(piece, bytes.size() - off);
      size_t done = 0;
      // send() may take only part of a piece, so this repeats until the piece is gone.
      // MSG_NOSIGNAL turns a vanished peer into an error return in place of a SIGPIPE that would
      // end the process.
      while (done < n) {
        ssize_t r = send(c.fd, bytes.data() + off + done, n - done, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
      }
      off += n;
      // The gap falls between pieces only, not after the last one.
      if (sh.gapMs > 0 && off < bytes.size()) std::this_thread::sleep_for(std::chrono::milliseconds(sh.gapMs));
    }
    return true;
  }

  // The path that replies, events, frames and interleaved media take to the TCP socket. It copies
  // the shaping under mu, writes under wmu, then records under mu, one lock at a time.
  bool writeUnit(Conn& c, OutKind kind, uint8_t channel, const std::string& bytes) {
    WriteShaping sh;
    {
      std::lock_guard<std::mutex> l(mu);
      sh = c.faults.shaping;
    }
    bool ok = true;
    {
      std::lock_guard<std::mutex> w(c.wmu);
      // With coalesce 3, two units wait in pending and the third sends all three with one
      // rawSend() call.
      if (sh.coalesce > 1) {
        c.pending += bytes;
        if (++c.pendingUnits >= sh.coalesce) {
          ok = rawSend(c, c.pending, sh);
          c.pending.clear();
          c.pendingUnits = 0;
        }
      } else {
        // Coalescing may have been switched off while units were waiting. They go out first, or
        // the client would see the stream out of order.
        if (!c.pending.empty()) {
          ok = rawSend(c, c.pending, sh);
          c.pending.clear();
          c.pendingUnits = 0;
        }
        ok = ok && rawSend(c, bytes, sh);
      }
    }
    // The unit is recorded even when it is still waiting in pending or the send failed. RTP keeps
    // its first 16 bytes only, to bound memory, while size holds the full length.
    RecordedOut o;
    o.connection = c.id;
    o.time = now();
    o.kind = kind;
    o.channel = channel;
    o.size = bytes.size();
    bool media = kind == OutKind::Rtp;
    o.bytes = media ? bytes.substr(0, 16) : bytes;
    std::lock_guard<std::mutex> l(mu);
    rec.out.push_back(std::move(o));
    cv.notify_all();
    return ok;
  }

  // Sends the held events once the client has spoken after DESCRIBE. The list is swapped out under
  // mu and written afterwards, since writeUnit() locks mu.
  void flushHeld(Conn& c) {
    std::vector<std::string> held;
    {
      std::lock_guard<std::mutex> l(mu);
      if (!c.described || !c.spokeAfterDescribe) return;
      held.swap(c.held);
    }
    for (auto& h : held) writeUnit(c, OutKind::Event, 0x63, h);
  }

  // ---- replies ----

  struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };

  // Builds the reply text from an answer, with the changes a rule asks for. The CSeq mode is a
  // separate argument because one rule can send the same answer twice, first stale and then in its
  // own mode.
  std::string format(const Answer& a, const Request& req, const Reply* mod, Reply::CSeq cseqMode) {
    std::string reason = (mod && !mod->reason.empty()) ? mod->reason : reasonText(a.status);
    std::string out = "RTSP/1.0 " + std::to_string(a.status) + " " + reason + "\r\n";
    std::string cseq = req.cseq();
    // A missing or non-numeric CSeq counts as 0 for the modes that calculate. A request with CSeq
    // 5 gets 1005 from Wrong and 4 from Stale; Echo copies the text untouched and writes no line
    // when there was none.
    long n = 0;
    try {
      n = cseq.empty() ? 0 : std::stol(cseq);
    } catch (...) {
      n = 0;
    }
    switch (cseqMode) {
      case Reply::CSeq::Echo: if (!cseq.empty()) out += "CSeq: " + cseq + "\r\n"; break;
      case Reply::CSeq::Wrong: out += "CSeq: " + std::to_string(n + 1000) + "\r\n"; break;
      case Reply::CSeq::Missing: break;
      case Reply::CSeq::LowerName: out += "cseq: " + cseq + "\r\n"; break;
      case Reply::CSeq::Stale: out += "CSeq: " + std::to_string(n - 1) + "\r\n"; break;
    }
    std::vector<std::pair<std::string, std::string>> headers = a.headers;
    if (mod) {
      // Names are dropped before new ones are added, so a rule can replace a header by listing it
      // in both.
      for (const auto& d : mod->dropHeaders)
        headers.erase(std::remove_if(headers.begin(), headers.end(),
                                     [&](const auto& h) { return equalsNoCase(h.first, d); }),
                      headers.end());
      for (const auto& h : mod->addHeaders) headers.push_back(h);
    }
    // Content-Length is not in the header list; it comes from the body size below, so dropping it
    // needs its own flag. A rule that drops it and adds its own value can announce a wrong length.
    bool dropLength = false;
    if (mod)
      for (const auto& d : mod->dropHeaders) dropLength = dropLength || equalsNoCase(d, "Content-Length");
    for (const auto& h : headers) out += h.first + ": " + h.second + "\r\n";
    if (!a.body.empty() && !dropLength) out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    out += "\r\n";
    out += a.body;
    return out;
  }

  // The first rule that fits wins, in the order they were added. A positive times is counted down
  // on each hit, 0 means used up and is skipped, and a negative value never runs out.
  const Rule* matchRule(int connId, const Request& req, const std::string& key) {
    std::lock_guard<std::mutex> l(mu);
    for (auto& r : rules) {
      if (r.times == 0) continue;
      if (!r.method.empty() && r.method != req.method) continue;
      if (r.connection >= 0 && r.connection != connId) continue;
      bool hit = false;
      switch (r.match) {
        case Match::Any: hit = true; break;
        case Match::Exact: hit = key == r.pattern; break;
        // A key shorter than the pattern compares unequal, and an empty pattern matches every key.
        case Match::Prefix: hit = key.compare(0, r.pattern.size(), r.pattern) == 0; break;
        case Match::Regex:
          try {
            // The search succeeds anywhere in the key, so a full match needs ^ and $ in the
            // pattern. A malformed expression counts as no match.
            hit = std::regex_search(key, std::regex(r.pattern));
          } catch (const std::regex_error&) {
            hit = false;
          }
          break;
      }
      if (!hit) continue;
      if (r.times > 0) --r.times;
      return &r;
    }
    return nullptr;
  }

  // ---- request handling ----

  std::string newSession() {
    // A configured id is given to every connection. Otherwise each call makes a new one: the first
    // is 5e55a000 + 1f3d = 5e55bf3d. The caller holds mu, which protects the counter.
    if (!cfg.sessionId.empty()) return cfg.sessionId;
    char b[16];
    std::snprintf(b, sizeof b, cfg.upperCaseSession ? "%08X" : "%08x", 0x5e55a000u + ++sessionCounter * 0x1f3du);
    return b;
  }

  // Lenient on purpose of flow: a request without a Session header, or one sent before any session
  // exists, passes. Otherwise the key is compared with the lower-case form of the connection's id.
  bool sessionMatches(const Conn& c, const Request& req) {
    const std::string* s = req.header("Session");
    if (!s || c.session.empty()) return true;
    std::string k = sessionKey(*s);
    return k.empty() || k == toLower(c.session);
  }

  // Checks the URL and credentials, then builds the SDP and binds the chosen stream to the
  // connection. With effect false a rule supplies the status, so the connection state stays as it
  // was.
  Answer handleDescribe(Conn& c, const Request& req, bool effect) {
    Answer a;
    UrlParts u = parseUrl(req.url);
    if (!u.ok) {
      a.status = 400;
      return a;
    }
    // Credentials are read from the URL itself, and only the Device persona asks for them, once a
    // user or a password is configured.
    bool check = cfg.persona == Persona::Device && (!cfg.user.empty() || !cfg.password.empty());
    if (check && (!u.hasCredentials || u.user != cfg.user || u.password != cfg.password)) {
      a.status = 401;
      return a;
    }
    if (!effect) return a;
    auto L = loopsFor(u.path);
    std::string sdp = buildSdp(*L->video, L->audio.get(), L->profile.sdp);
    a.headers.push_back({"Content-Type", "application/sdp"});
    if (L->profile.contentBaseEcho) a.headers.push_back({"Content-Base", req.url + "/"});
    a.body = sdp;
    std::lock_guard<std::mutex> l(mu);
    c.loops = L;
    c.described = true;
    // A new DESCRIBE holds events back again until the next request of another kind.
    c.spokeAfterDescribe = false;
    // Both tracks start at startFrame, with negative values taken as 0. The senders apply the
    // modulo, so a value past the end of the loop wraps.
    c.videoPos = c.audioPos = static_cast<size_t>(std::max(0, L->profile.startFrame));
    if (auto* i = info(c.id)) i->stream = u.path;
    return a;
  }

  // Settles stream, track, session and transport in that order and builds the new Track in a
  // local. The connection changes only at the end under mu, so a refused SETUP leaves an earlier
  // transport working.
  Answer handleSetup(Conn& c, const Request& req, bool effect) {
    Answer a;
    std::shared_ptr<Loops> L;
    {
      std::lock_guard<std::mutex> l(mu);
      L = c.loops;
    }
    UrlParts u = parseUrl(req.url);
    // A SETUP without a prior DESCRIBE finds its stream from the URL minus its last segment:
    // "live/track1" looks up "live".
    if (!L && u.ok) {
      std::string path = u.path;
      size_t slash = path.rfind('/');
      L = loopsFor(slash == std::string::npos ? path : path.substr(0, slash));
    }
    if (!L) {
      a.status = 400;
      return a;
    }
    // The control must be the whole URL or its last part after a slash, so "track1" matches
    // ".../track1" but not ".../xtrack1".
    auto ends = [&](const std::string& ctl) {
      const std::string& url = req.url;
      return url == ctl || (url.size() > ctl.size() && url.compare(url.size() - ctl.size(), ctl.size(), ctl) == 0 &&
                            url[url.size() - ctl.size() - 1] == '/');
    };
    // 0 is video, 1 is audio, -1 is neither; later code uses the number to choose the track and
    // its ports.
    int track = ends(L->profile.sdp.videoControl) ? 0 : (L->audio && ends(L->profile.sdp.audioControl)) ? 1 : -1;
    if (track < 0) {
      a.status = 404;
      return a;
    }
    {
      std::lock_guard<std::mutex> l(mu);
      if (!sessionMatches(c, req)) {
        a.status = 454;
        return a;
      }
    }
    const std::string* tr = req.header("Transport");
    if (!tr) {
      a.status = 461;
      return a;
    }
    std::string t = toLower(*tr);
    Track nt;
    std::string reply;
    int x = 0, y = 0;
    std::string inter = param(t, "interleaved=");
    std::string cport = param(t, "client_port=");
    // The order of the branches decides when a header names several transports: interleaved comes
    // first, then multicast, then client_port.
    if (!inter.empty()) {
      // An interleaved channel travels in one byte, so anything above 255 is refused.
      if (!cfg.allowTcp || !parseRange(inter, x, y) || x > 255 || y > 255) {
        a.status = 461;
        return a;
      }
      nt.transport = TrackState::Transport::Interleaved;
      nt.rtpChannel = x;
      nt.rtcpChannel = y;
      reply = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(x) + "-" + std::to_string(y);
    } else if (t.find("multicast") != std::string::npos) {
      in_addr g{};
      bool groupOk = inet_pton(AF_INET, cfg.multicastGroup.c_str(), &g) == 1 && (ntohl(g.s_addr) >> 28) == 14;
      if (!cfg.allowMulticast || !groupOk || !onlyLoopbackInterface()) {
        noteError("multicast refused: only inside a private network namespace with lo alone");
        a.status = 461;
        return a;
      }
      nt.transport = TrackState::Transport::Multicast;
      // Each track takes an RTP and RTCP port pair. With multicastPort 5000, video is announced as
      // 5000-5001 and audio as 5002-5003.
      nt.serverPort = cfg.multicastPort + (track == 1 ? 2 : 0);
      if (effect) {
        int dummy = 0;
        nt.udpFd = udpSocket(cfg.address, dummy);
        if (nt.udpFd < 0) {
          a.status = 500;
          return a;
        }
        in_addr ifa{};
        inet_pton(AF_INET, cfg.address.c_str(), &ifa);
        // TTL 1 keeps the datagrams from being routed onwards, and the loop option lets receivers
        // on this same host get them.
        unsigned char ttl = 1, loop = 1;
        setsockopt(nt.udpFd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
        setsockopt(nt.udpFd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        setsockopt(nt.udpFd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        nt.dest.sin_family = AF_INET;
        nt.dest.sin_addr = g;
        nt.dest.sin_port = htons(static_cast<uint16_t>(nt.serverPort));
      }
      reply = "RTP/AVP;multicast;source=" + cfg.multicastGroup + ";server_port=" + std::to_string(nt.serverPort) +
              "-" + std::to_string(nt.serverPort + 1) + ";ttl=1";
    } else if (!cport.empty()) {
      if (!cfg.allowUdp || !parseRange(cport, x, y) || x == 0) {
        a.status = 461;
        return a;
      }
      // Datagrams go to the TCP peer's address, so a peer outside 127/8 is refused.
      if (!isLoopback(inet_ntoa(c.peer))) {
        a.status = 461;
        return a;
      }
      nt.transport = TrackState::Transport::Udp;
      nt.clientPort = x;
      if (effect) {
        // udpSocket() writes the port the kernel chose into serverPort, which the reply then
        // announces.
        nt.udpFd = udpSocket(cfg.address, nt.serverPort);
        if (nt.udpFd < 0) {
          a.status = 500;
          return a;
        }
        nt.dest.sin_family = AF_INET;
        nt.dest.sin_addr = c.peer;
        nt.dest.sin_port = htons(static_cast<uint16_t>(x));
      }
      // The profile is echoed in the client's own spelling, taken from the original header and not
      // from the lower-case copy.
      std::string profile = trim(tr->substr(0, tr->find(';')));
      reply = profile + ";unicast;client_port=" + std::to_string(x) + "-" + std::to_string(y) +
              ";server_port=" + std::to_string(nt.serverPort) + "-" + std::to_string(nt.serverPort + 1);
    } else {
      a.status = 461;
      return a;
    }
    std::lock_guard<std::mutex> l(mu);
    // The session is created by the first SETUP; the second track joins it.
    if (c.session.empty()) c.session = newSession();
    a.headers.push_back({"Session", c.session + ";timeout=" + std::to_string(cfg.sessionTimeout)});
    a.headers.push_back({"Transport", reply});
    if (!effect) {
      if (nt.udpFd >= 0) close(nt.udpFd);
      return a;
    }
    if (!c.loops) c.loops = L;
    Track& dst = track == 0 ? c.video : c.audio;
    // A repeated SETUP replaces the transport, so the old socket is closed before its descriptor
    // is overwritten.
    if (dst.udpFd >= 0) close(dst.udpFd);
    // The RTP state survives the change of transport, so sequence numbers and timestamps carry on
    // where they were.
    RtpState keep = dst.rtp;
    dst = nt;
    dst.rtp = keep;
    // An ssrc of 0 marks a track not yet set up. Seeds depend on the connection and track so that
    // streams are easy to tell apart: connection 1 gets video ssrc 0x44530002, seq 1000, timestamp
    // 90000, and audio 0x44530003, 1100, 90007.
    if (dst.rtp.ssrc == 0) {
      dst.rtp.ssrc = 0x44530000u + static_cast<uint32_t>(c.id) * 2 + static_cast<uint32_t>(track);
      dst.rtp.seq = static_cast<uint16_t>(1000 * c.id + 100 * track);
      dst.rtp.timestamp = 90000u * static_cast<uint32_t>(c.id) + (track ? 7u : 0u);
      dst.rtp.payloadType = track == 0 ? L->video->payloadType : L->audio->payloadType;
    }
    // Mirrors the transport into the record, which is what Device's callers can look at.
    if (auto* i = info(c.id)) {
      i->session = c.session;
      TrackState& ts = track == 0 ? i->video : i->audio;
      ts.transport = dst.transport;
      ts.rtpChannel = dst.rtpChannel;
      ts.rtcpChannel = dst.rtcpChannel;
      ts.clientPort = dst.clientPort;
      ts.serverPort = dst.serverPort;
    }
    return a;
  }

  // Marks the connection as playing but only asks for the media thread through startMedia.
  // handle() starts it after writing the reply, so the first packet cannot overtake the answer to
  // PLAY.
  Answer handlePlay(Conn& c, const Request& req, bool effect, bool& startMedia) {
    Answer a;
    std::lock_guard<std::mutex> l(mu);
    if (!sessionMatches(c, req)) {
      a.status = 454;
      return a;
    }
    if (c.video.transport == TrackState::Transport::None && c.audio.transport == TrackState::Transport::None) {
      a.status = 455;
      return a;
    }
    a.headers.push_back({"Session", c.session});
    // -1 means no npt range was given. Only leading digits count: "npt=12.5-" gives 12 and
    // "npt=now-" gives 0.
    int npt = -1;
    if (const std::string* r = req.header("Range")) {
      std::string v = toLower(*r);
      size_t p = v.find("npt=");
      if (p != std::string::npos) {
        npt = 0;
        // The bound is tested before each digit, so the largest result is 999999999, which still
        // fits an int.
        for (size_t i = p + 4; i < v.size() && v[i] >= '0' && v[i] <= '9' && npt < 100000000; ++i)
          npt = npt * 10 + (v[i] - '0');
      }
      a.headers.push_back({"Range", *r});
    }
    if (!effect) return a;
    if (auto* i = info(c.id)) {
      i->nptStart = npt;
      i->playing = true;
    }
    c.playing = true;
    startMedia = true;
    return a;
  }

  // Raises the flag, wakes the thread, joins it and then lowers the flag. mu is released before
  // the join because the media thread takes it, and holding it here would deadlock.
  void stopMedia(Conn& c) {
    {
      std::lock_guard<std::mutex> l(mu);
      c.playing = false;
      if (auto* i = info(c.id)) i->playing = false;
    }
    c.mediaStop = true;
    c.mediaCv.notify_all();
    // The id check keeps a thread from joining itself.
    if (c.media.joinable() && c.media.get_id() != std::this_thread::get_id()) c.media.join();
    c.mediaStop = false;
  }

  void startMediaThread(const std::shared_ptr<Conn>& c) {
    // A second PLAY while the thread runs leaves it alone. The lambda holds the shared_ptr, so the
    // connection stays alive as long as the thread does.
    if (c->media.joinable()) return;
    c->mediaStop = false;
    c->media = std::thread([this, c] { mediaLoop(*c); });
  }

  // With frameBytes 0 each record is a frame. Otherwise the records are joined and cut regardless
  // of their borders: 100 bytes with frameBytes 40 give frames of 40, 40 and 20, and a record may
  // span two.
  void sendSearch(Conn& c, const std::vector<SearchRecord>& records, size_t frameBytes) {
    std::string all;
    for (const auto& r : records) {
      std::string b = searchRecordBytes(r);
      if (frameBytes == 0) writeUnit(c, OutKind::Search, 0x62, interleave(0x62, b));
      else all += b;
    }
    // With frameBytes 0 the string is empty and the loop does not run, so the zero step is
    // harmless.
    for (size_t off = 0; off < all.size(); off += frameBytes)
      writeUnit(c, OutKind::Search, 0x62, interleave(0x62, all.substr(off, frameBytes)));
  }

  // Returns false when the connection is to be closed.
  bool handle(const std::shared_ptr<Conn>& cp, const Request& req) {
    Conn& c = *cp;
    std::string command;
    if (req.method == "CMD") {
      command = req.body;
      // Removes one trailing CRLF so that rules and the record see the bare command.
      if (command.size() >= 2 && command.compare(command.size() - 2, 2, "\r\n") == 0) command.resize(command.size() - 2);
    }
    {
      // The request is recorded before it is answered, so a test waiting for it can wake before
      // the reply has gone out.
      std::lock_guard<std::mutex> l(mu);
      RecordedRequest r;
      r.connection = c.id;
      r.time = now();
      r.request = req;
      r.command = command;
      rec.requests.push_back(std::move(r));
      if (req.method == "ANNOUNCE") {
        if (auto* i = info(c.id)) i->announceTimes.push_back(now());
        if (cfg.persona == Persona::Recorder) rec.announceToRecorder = true;
      }
      if (c.described && req.method != "DESCRIBE") c.spokeAfterDescribe = true;
      cv.notify_all();
    }
    // The text that rules match against: the command for CMD, the content type for SET_PARAMETER,
    // and the URL for the rest.
    std::string key = req.method == "CMD" ? command
                      : req.method == "SET_PARAMETER" ? (req.header("Content-Type") ? trim(*req.header("Content-Type")) : "")
                                                      : req.url;
    Reply mod;
    bool hasRule = false;
    if (const Rule* r = matchRule(c.id, req, key)) {
      mod = r->reply;
      hasRule = true;
    }
    // A rule with a status replaces the normal outcome, so handlers must not change the playing
    // state. A rule with status 0 only decorates the real answer.
    bool effect = !hasRule || mod.status == 0;
    Answer a;
    bool startMedia = false, stopAfter = false, closeAfter = false;
    bool searchStart = false, searchStop = false;
    const std::string& m = req.method;
    if (m == "DESCRIBE") a = handleDescribe(c, req, effect);
    else if (m == "SETUP") a = handleSetup(c, req, effect);
    else if (m == "PLAY") a = handlePlay(c, req, effect, startMedia);
    else if (m == "PAUSE") stopAfter = effect;
    else if (m == "TEARDOWN") {
      stopAfter = effect;
      closeAfter = effect && cfg.closeOnTeardown;
    } else if (m == "ANNOUNCE" || m == "GET_PARAMETER") {
      std::lock_guard<std::mutex> l(mu);
      if (!c.session.empty()) a.headers.push_back({"Session", c.session});
    } else if (m == "OPTIONS") {
      a.headers.push_back({"Public", "OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, ANNOUNCE, CMD, GET_PARAMETER, SET_PARAMETER"});
    } else if (m == "CMD") {
      a.body = command == "devvecfg -act list" ? "[Success] capabiliby vi:0,enctype:2,vi:1,enctype:1," : "[Success]";
    } else if (m == "SET_PARAMETER") {
      if (key == "application/RequestIFrame") {
        if (effect) {
          std::lock_guard<std::mutex> l(mu);
          c.keyRequested = true;
        }
      } else if (key == "application/VODSearchStart") {
        searchStart = effect;
      } else if (key == "application/VODSearchStop") {
        searchStop = effect;
      }
    } else {
      a.status = 501;
    }
    if (hasRule) {
      // Headers and body from the handler are discarded along with its status, so a scripted error
      // carries only what the rule adds.
      if (mod.status != 0) {
        a = Answer{};
        a.status = mod.status;
      }
      if (!mod.body.empty()) a.body = mod.body;
    }
    // Media stops before the reply is written, so no packet from this thread follows the answer to
    // PAUSE or TEARDOWN.
    if (stopAfter) stopMedia(c);

    bool keepOpen = true;
    // The sleep is on the reader thread: later requests wait too, while a running media thread
    // keeps sending.
    if (hasRule && mod.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(mod.delayMs));
    if (!(hasRule && mod.omit)) {
      std::string bytes;
      if (hasRule && !mod.raw.empty()) bytes = mod.raw;
      else bytes = format(a, req, hasRule ? &mod : nullptr, hasRule ? mod.cseq : Reply::CSeq::Echo);
      std::string deferredNow;
      {
        std::lock_guard<std::mutex> l(mu);
        // The earlier deferred reply is taken out before a new one can be stored. If A is deferred
        // and B is normal, the client gets B and then A; if B is deferred as well, A goes out now
        // and B waits.
        deferredNow.swap(deferred_[c.id]);
      }
      if (hasRule && mod.deferToNext) {
        std::lock_guard<std::mutex> l(mu);
        deferred_[c.id] = bytes;
      } else {
        if (hasRule && mod.staleFirst) writeUnit(c, OutKind::Reply, 0, format(a, req, &mod, Reply::CSeq::Stale));
        writeUnit(c, OutKind::Reply, 0, bytes);
      }
      if (!deferredNow.empty()) writeUnit(c, OutKind::Reply, 0, deferredNow);
      int replies = 0, limit = -1;
      bool rst = false;
      {
        std::lock_guard<std::mutex> l(mu);
        // Counts deferred replies as well, but not omitted ones. A negative closeAfterReplies
        // means no limit.
        if (auto* i = info(c.id)) replies = ++i->replies;
        limit = c.faults.closeAfterReplies;
        rst = c.faults.resetOnClose;
      }
      if (limit >= 0 && replies >= limit) {
        c.closeMode = rst ? 2 : 1;
        keepOpen = false;
      }
    }
    // Records follow the reply, so the client learns that the search was accepted before any data
    // arrives.
    if (searchStart) {
      std::vector<SearchRecord> rs;
      size_t fb;
      {
        std::lock_guard<std::mutex> l(mu);
        c.searchActive = true;
        rs = searchResults;
        fb = searchFrameBytes;
      }
      sendSearch(c, rs, fb);
    }
    if (searchStop) {
      std::vector<SearchRecord> rs;
      size_t fb;
      bool again;
      {
        std::lock_guard<std::mutex> l(mu);
        c.searchActive = false;
        rs = searchResults;
        fb = searchFrameBytes;
        again = cfg.searchKeepsSending;
      }
      if (again) sendSearch(c, rs, fb);
    }
    // Held events go out behind the reply to the request that released them, not in front of it.
    if (m != "DESCRIBE") flushHeld(c);
    if (startMedia) startMediaThread(cp);
    if (hasRule && (mod.close || mod.reset)) {
      c.closeMode = mod.reset ? 2 : 1;
      keepOpen = false;
    }
    // Comes last, so a TEARDOWN that closes ends with an orderly FIN even if a rule asked for a
    // reset.
    if (closeAfter) {
      c.closeMode = 1;
      keepOpen = false;
    }
    return keepOpen;
  }


  // ---- media ----

  void sendPacket(Conn& c, int track, std::string pkt) {
    // Works on copies of the track and filter taken under mu, because writeUnit() locks mu and the
    // filter may call Device methods that do so too.
    Track tr;
    std::function<bool(int, std::string&)> filter;
    {
      std::lock_guard<std::mutex> l(mu);
      tr = track == 0 ? c.video : c.audio;
      filter = c.faults.rtpFilter;
    }
    // The filter may alter the packet in place or drop it by returning false. A dropped packet is
    // neither recorded nor counted, though its place in the RTP sequence was already used.
    if (filter && !filter(track, pkt)) return;
    if (tr.transport == TrackState::Transport::Interleaved) {
      writeUnit(c, OutKind::Rtp, static_cast<uint8_t>(tr.rtpChannel), interleave(static_cast<uint8_t>(tr.rtpChannel), pkt));
    } else if (tr.udpFd >= 0) {
      ssize_t r = sendto(tr.udpFd, pkt.data(), pkt.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&tr.dest),
                         sizeof tr.dest);
      (void)r;  // a client that has gone makes ECONNREFUSED: ignored
      RecordedOut o;
      o.connection = c.id;
      o.time = now();
      o.kind = OutKind::Rtp;
      // UDP has no interleaved channel, so the record uses 0 for video and 2 for audio.
      o.channel = static_cast<uint8_t>(track == 0 ? 0 : 2);
      o.bytes = pkt.substr(0, 16);
      o.size = pkt.size();
      std::lock_guard<std::mutex> l(mu);
      rec.out.push_back(std::move(o));
      cv.notify_all();
    }
    std::lock_guard<std::mutex> l(mu);
    if (auto* i = info(c.id)) ++(track == 0 ? i->video : i->audio).packets;
  }

  // Sends the next picture (MPEG-4 with vopsPerPacket > 1: that many in one
  // packet) and gives the number of pictures sent.
  int sendVideoFrame(Conn& c) {
    std::shared_ptr<const VideoLoop> loop;
    std::vector<VideoFrame> frames;
    RtpState st;
    int fps;
    {
      std::lock_guard<std::mutex> l(mu);
      // A new override is taken up at the next picture and starts from its first frame.
      if (videoOverride && c.videoOverride != videoOverride) {
        c.videoOverride = videoOverride;
        c.videoPos = 0;
      }
      loop = c.videoOverride ? c.videoOverride : c.loops->video;
      // A key frame request is met by rewinding the loop to its first frame.
      if (c.keyRequested) {
        c.videoPos = 0;
        c.keyRequested = false;
      }
      // Only MPEG-4 puts several pictures in one packet; other codecs send one at a time.
      int group = loop->settings.codec == VideoCodec::MPEG4 ? std::max(1, loop->settings.vopsPerPacket) : 1;
      for (int i = 0; i < group; ++i) {
        frames.push_back(loop->frames[c.videoPos % loop->frames.size()]);
        ++c.videoPos;
        if (frames.back().key && c.loops && c.loops->profile.clickOnKey) c.clickPending = true;
      }
      // Packets are built from a copy of the RTP state outside the lock, and the advanced copy is
      // stored back below. Only the media thread calls this while playing.
      st = c.video.rtp;
      st.payloadType = loop->payloadType;
      fps = loop->settings.fps;
    }
    auto pkts = frames.size() == 1 ? packetizeVideo(*loop, frames[0], st) : packetizeVideo(*loop, frames, st);
    int sent = static_cast<int>(frames.size());
    {
      std::lock_guard<std::mutex> l(mu);
      // The video clock runs at 90 kHz: at 25 pictures a second each adds 3600 ticks, so a group
      // of three adds 10800.
      st.timestamp += static_cast<uint32_t>(sent * (90000 / fps));
      c.video.rtp = st;
      c.framesSent += sent;
    }
    for (auto& p : pkts) sendPacket(c, 0, std::move(p));
    return sent;
  }

  void sendAudioPacket(Conn& c) {
    std::string pkt;
    {
      std::lock_guard<std::mutex> l(mu);
      const AudioLoop& a = *c.loops->audio;
      const std::string& payload = a.payloads[c.audioPos % a.payloads.size()];
      ++c.audioPos;
      // Marks a key picture with an audible click in the next audio packet, which ties sound to
      // picture. Only PCMU has the sample values for it here.
      if (c.clickPending && a.settings.codec == AudioCodec::PCMU) {
        // mu-law 0x80 / 0x00 are the largest positive and negative values, 0xFF is zero.
        std::string click(payload.size(), '\xFF');
        for (size_t i = 0; i < click.size() && i < 40; ++i) click[i] = (i & 1) ? '\x00' : '\x80';
        pkt = rtpPacket(c.audio.rtp, false, click);
      } else {
        pkt = rtpPacket(c.audio.rtp, false, payload);
      }
      // Cleared for other codecs too, so a click does not linger and sound at an unrelated moment.
      c.clickPending = false;
      c.audio.rtp.timestamp += a.samplesPerPacket;
    }
    sendPacket(c, 1, std::move(pkt));
  }

  // Reports go over the interleaved channel only; UDP and multicast tracks get none.
  void sendSr(Conn& c, int track) {
    Track tr;
    {
      std::lock_guard<std::mutex> l(mu);
      tr = track == 0 ? c.video : c.audio;
    }
    if (tr.transport != TrackState::Transport::Interleaved) return;
    uint8_t ch = static_cast<uint8_t>(tr.rtcpChannel);
    writeUnit(c, OutKind::Rtcp, ch, interleave(ch, senderReport(tr.rtp, ntpNow())));
  }

  void mediaLoop(Conn& c) {
    std::shared_ptr<Loops> L;
    bool hasVideo, hasAudio;
    {
      // The tracks are sampled once, so a track set up while this thread runs joins in only after
      // a stop and a new PLAY.
      std::lock_guard<std::mutex> l(mu);
      L = c.loops;
      hasVideo = c.video.transport != TrackState::Transport::None;
      hasAudio = c.audio.transport != TrackState::Transport::None && L && L->audio;
    }
    if (!L) return;
    // A negative setting takes the persona's default: one report a second for a Recorder, none for
    // the others.
    int srMs = cfg.senderReportMs >= 0 ? cfg.senderReportMs : (cfg.persona == Persona::Recorder ? 1000 : 0);
    auto t = Clock::now();
    auto nextV = t, nextA = t, nextSr = t;
    // At 25 pictures a second a step is 40000 microseconds. Audio takes 125 microseconds per
    // sample, the 8 kHz period, so 160 samples make 20000.
    auto vStep = std::chrono::microseconds(1000000 / std::max(1, L->video->settings.fps));
    auto aStep = std::chrono::microseconds(hasAudio ? 125 * L->audio->samplesPerPacket : 20000);
    bool burst = cfg.pacing == Pacing::Burst;
    std::mutex waitMu;
    while (!c.mediaStop && !stopping) {
      auto now = Clock::now();
      bool silV, silA, vDone;
      {
        std::lock_guard<std::mutex> l(mu);
        silV = c.faults.silenceVideo;
        silA = c.faults.silenceAudio;
        vDone = cfg.frameLimit >= 0 && c.framesSent >= cfg.frameLimit;
      }
      if (hasVideo && now >= nextV) {
        // A silenced or finished video track still uses up one step. Otherwise its schedule would
        // fall behind and the pictures would burst out when silence ends.
        int pictures = (!silV && !vDone) ? sendVideoFrame(c) : 1;
        // Steps add to the planned time and not to the current one, so small delays do not pile
        // up. Burst pacing sets it to now, which makes the track due on each pass.
        nextV += vStep * pictures;
        if (burst) nextV = now;
      }
      if (hasAudio && now >= nextA) {
        if (!silA && !(burst && vDone)) sendAudioPacket(c);
        nextA += aStep;
        if (burst) nextA = now;
      }
      if (srMs > 0 && now >= nextSr) {
        if (hasVideo) sendSr(c, 0);
        if (hasAudio) sendSr(c, 1);
        nextSr += std::chrono::milliseconds(srMs);
      }
      // Burst sends without waiting until the frame limit is reached, then idles in 20 ms steps so
      // the thread does not spin.
      if (burst) {
        if (vDone) {
          std::unique_lock<std::mutex> wl(waitMu);
          c.mediaCv.wait_for(wl, std::chrono::milliseconds(20), [&] { return c.mediaStop.load(); });
        }
        continue;
      }
      // Sleeps until the earliest due item. The deadline also bounds the wait if a notification
      // arrives just before it begins.
      auto wake = hasVideo ? nextV : nextA;
      if (hasAudio) wake = std::min(wake, nextA);
      if (srMs > 0) wake = std::min(wake, nextSr);
      std::unique_lock<std::mutex> wl(waitMu);
      c.mediaCv.wait_until(wl, wake, [&] { return c.mediaStop.load() || stopping.load(); });
    }
  }

  // ---- connection threads ----

  void readerLoop(const std::shared_ptr<Conn>& cp) {
    Conn& c = *cp;
    char buf[16384];
    bool open = true;
    while (open && !stopping && c.closeMode == 0) {
      bool stopRead;
      {
        std::lock_guard<std::mutex> l(mu);
        stopRead = c.faults.stopReading;
      }
      // Unread data stays in the kernel's buffer, so a client that keeps sending finds its window
      // filling up.
      if (stopRead) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      pollfd p{c.fd, POLLIN, 0};
      // The 100 ms timeout lets the loop notice stopping, closeMode and changed faults on a quiet
      // connection.
      int r = poll(&p, 1, 100);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // 0 means the client closed its side; other errors end the connection as well.
      if (n <= 0) break;
      {
        std::lock_guard<std::mutex> l(mu);
        rec.inbound.push_back({c.id, now(), std::string(buf, static_cast<size_t>(n))});
        cv.notify_all();
      }
      c.parser.feed(buf, static_cast<size_t>(n));
      RequestParser::Unit u;
      // One read may hold several requests, or only part of one. The parser keeps the rest for the
      // next feed.
      while (open && c.parser.next(u)) {
        if (u.kind == RequestParser::Kind::Frame) {
          std::lock_guard<std::mutex> l(mu);
          rec.frames.push_back({c.id, now(), u.frame.channel, u.frame.payload});
          cv.notify_all();
        } else if (u.kind == RequestParser::Kind::Error) {
          noteError("connection " + std::to_string(c.id) + ": " + u.error);
          Answer a;
          a.status = 400;
          writeUnit(c, OutKind::Reply, 0, format(a, u.request, nullptr, Reply::CSeq::Echo));
          // A malformed request is answered with 400, and the connection goes on unless the parser
          // reports that it cannot continue.
          if (u.fatal) open = false;
        } else {
          open = handle(cp, u.request);
        }
      }
    }
    // The media thread must be gone before the socket is closed, or it could write to a descriptor
    // that has been given to something else.
    stopMedia(c);
    int mode = c.closeMode;
    if (mode == 2) {
      // Linger on with a time of 0 makes close() send RST and throw away unsent data.
      linger lg{1, 0};
      setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    } else {
      // An orderly close first sends the units still waiting for coalescing, without shaping.
      std::lock_guard<std::mutex> w(c.wmu);
      if (!c.pending.empty()) {
        WriteShaping none;
        rawSend(c, c.pending, none);
        c.pending.clear();
      }
    }
    {
      std::lock_guard<std::mutex> w(c.wmu);
      if (mode != 2) shutdown(c.fd, SHUT_RDWR);  // a FIN first would hide the reset
      close(c.fd);
      // Set under wmu, so stop() and closeConnection() see -1 and leave the descriptor number
      // alone once it can be reused.
      c.fd = -1;
    }
    std::lock_guard<std::mutex> l(mu);
    if (c.video.udpFd >= 0) close(c.video.udpFd);
    if (c.audio.udpFd >= 0) close(c.audio.udpFd);
    c.video.udpFd = c.audio.udpFd = -1;
    // From here targets() skips this connection; the Conn itself stays in the map.
    c.finished = true;
    if (auto* i = info(c.id)) {
      i->open = false;
      i->playing = false;
    }
    cv.notify_all();
  }

  void acceptLoop() {
    while (!stopping) {
      pollfd p{listenFd, POLLIN, 0};
      int r = poll(&p, 1, 100);
      if (r <= 0) continue;
      // The connection stays in the listen queue: the client may see its connect succeed, but
      // nothing ever answers.
      if (cfg.accept == AcceptMode::Never) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Such a client gets no id and does not appear in the record.
      if (cfg.accept == AcceptMode::CloseAtOnce) {
        close(fd);
        continue;
      }
      int one = 1;
      // Without this, Nagle's algorithm could merge small writes and undo the piece sizes that
      // rawSend() produces.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_shared<Conn>();
      c->fd = fd;
      c->peer = peer.sin_addr;
      c->peerPort = ntohs(peer.sin_port);
      {
        // The connection is registered before its reader starts, since the reader looks up its
        // entry with info().
        std::lock_guard<std::mutex> l(mu);
        c->id = nextId++;
        c->faults = defaults;
        conns[c->id] = c;
        ConnectionInfo ci;
        ci.id = c->id;
        ci.peerPort = c->peerPort;
        rec.connections.push_back(ci);
        cv.notify_all();
      }
      c->reader = std::thread([this, c] { readerLoop(c); });
    }
  }
};

// Impl is given cfg_ and not the parameter, which dies when the constructor returns.
Device::Device(DeviceConfig cfg) : cfg_(std::move(cfg)), impl_(std::make_unique<Impl>(cfg_)) {}

Device::~Device() { stop(); }

// Builds the media, opens the listener and starts the acceptor and timer threads. A second call
// while listening does nothing. It throws for an address outside 127/8 or when the port cannot be
// opened.
void Device::start() {
  if (impl_->listenFd >= 0) return;
  if (!isLoopback(cfg_.address)) throw std::invalid_argument("devicesim: the device binds only in 127.0.0.0/8");
  impl_->defaultLoops = impl_->makeLoops(cfg_.profile);
  for (auto& [name, p] : cfg_.streams) impl_->loopsByName[name] = impl_->makeLoops(p);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("devicesim: socket failed");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen() so that accepted sockets inherit the size in time for the window
  // negotiation.
  if (cfg_.listenerRcvBuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &cfg_.listenerRcvBuf, sizeof cfg_.listenerRcvBuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, cfg_.address.c_str(), &a.sin_addr);
  a.sin_port = htons(cfg_.port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
      listen(fd, cfg_.accept == AcceptMode::Never ? 0 : cfg_.backlog) < 0) {
    // errno is saved first because close() may overwrite it.
    int e = errno;
    close(fd);
    throw std::runtime_error(std::string("devicesim: cannot listen on ") + cfg_.address + ": " + std::strerror(e));
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // With port 0 the kernel picks one; storing it makes port() and url() give the real number.
  cfg_.port = ntohs(a.sin_port);
  impl_->listenFd = fd;
  impl_->t0 = Clock::now();
  impl_->stopping = false;
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
  // Runs the actions queued by after(). It keeps mu while it looks at the queue, and its waits
  // last at most 100 ms.
  impl_->timer = std::thread([this] {
    std::unique_lock<std::mutex> l(impl_->mu);
    while (!impl_->stopping) {
      if (impl_->timed.empty()) {
        impl_->cv.wait_for(l, std::chrono::milliseconds(100));
        continue;
      }
      auto first = impl_->timed.begin();
      if (Clock::now() < first->first) {
        impl_->cv.wait_until(l, std::min(first->first, Clock::now() + std::chrono::milliseconds(100)));
        continue;
      }
      // The action is moved out and erased before mu is released, since it may call Device methods
      // that lock mu or queue more actions. It must not call stop(), which would join this very
      // thread.
      auto action = std::move(first->second);
      impl_->timed.erase(first);
      l.unlock();
      action(*this);
      l.lock();
    }
  });
}

// Ends the threads in order of who creates what: timer, acceptor, then readers, each of which
// joins its own media thread. Without a listener it does nothing, so the destructor may follow an
// explicit stop().
void Device::stop() {
  if (!impl_ || impl_->listenFd < 0) return;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    // Set under mu so that the timer cannot test the flag and then miss the notification.
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  if (impl_->timer.joinable()) impl_->timer.join();
  // Once the acceptor is joined no new connection can appear, so the list copied next is complete.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    for (auto& [k, c] : impl_->conns) all.push_back(c);
  }
  for (auto& c : all) {
    {
      std::lock_guard<std::mutex> w(c->wmu);
      // Shutdown wakes a reader blocked in poll(); the reader remains the one that closes the
      // descriptor.
      if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
    }
    c->mediaStop = true;
    c->mediaCv.notify_all();
  }
  for (auto& c : all)
    if (c->reader.joinable()) c->reader.join();
  close(impl_->listenFd);
  impl_->listenFd = -1;
}

uint16_t Device::port() const { return cfg_.port; }

std::string Device::url(const std::string& stream) const {
  return "rtsp://" + cfg_.address + ":" + std::to_string(cfg_.port) + "/" + stream;
}

// Rules are tried in the order added, so a special case must be added before a general one.
void Device::addRule(Rule r) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->rules.push_back(std::move(r));
}

void Device::clearRules() {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->rules.clear();
}

void Device::scriptCommand(Match m, const std::string& pattern, Reply r, int times) {
  Rule rule;
  rule.method = "CMD";
  rule.match = m;
  rule.pattern = pattern;
  rule.reply = std::move(r);
  rule.times = times;
  addRule(std::move(rule));
}

void Device::setSearchResults(std::vector<SearchRecord> records, size_t frameBytes) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->searchResults = std::move(records);
  impl_->searchFrameBytes = frameBytes;
}

// Applies to present connections and becomes the default for later ones. The form with an id
// changes one connection and ignores an unknown id.
void Device::setFaults(const Faults& f) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->defaults = f;
  for (auto& [k, c] : impl_->conns) c->faults = f;
}

void Device::setFaults(int connection, const Faults& f) {
  std::lock_guard<std::mutex> l(impl_->mu);
  auto it = impl_->conns.find(connection);
  if (it != impl_->conns.end()) it->second->faults = f;
}

void Device::setVideo(const VideoSettings& v) {
  // The loop is built before mu is taken, so the running threads are not held up meanwhile.
  auto loop = videoLoop(v);
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->videoOverride = loop;
}

// Actions with the same due time can coexist. One queued before start() runs once the timer thread
// exists and its time has come.
void Device::after(std::chrono::milliseconds delay, std::function<void(Device&)> action) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->timed.emplace(Clock::now() + delay, std::move(action));
  impl_->cv.notify_all();
}

void Device::sendEvent(const std::string& text, int connection) {
  for (auto& c : impl_->targets(connection)) {
    std::string frame = interleave(0x63, text);
    bool now;
    {
      // The test and the queueing share one lock, so an event cannot be added just after
      // flushHeld() has emptied the list for the same request.
      std::lock_guard<std::mutex> l(impl_->mu);
      now = c->described && c->spokeAfterDescribe;
      if (!now) c->held.push_back(frame);
    }
    if (now) impl_->writeUnit(*c, OutKind::Event, 0x63, frame);
  }
}

void Device::sendSearchRecords(int connection, const std::vector<SearchRecord>& records, size_t frameBytes) {
  for (auto& c : impl_->targets(connection)) impl_->sendSearch(*c, records, frameBytes);
}

void Device::sendFrame(int connection, uint8_t channel, const std::string& payload) {
  // The kind in the record follows from the channel: 0x63 and 0x62 are tested first, then odd
  // channels count as RTCP and even ones as RTP.
  OutKind k = channel == 0x63 ? OutKind::Event : channel == 0x62 ? OutKind::Search
              : (channel & 1) ? OutKind::Rtcp : OutKind::Rtp;
  for (auto& c : impl_->targets(connection)) impl_->writeUnit(*c, k, channel, interleave(channel, payload));
}

void Device::sendRaw(int connection, const std::string& bytes) {
  for (auto& c : impl_->targets(connection)) impl_->writeUnit(*c, OutKind::Raw, 0, bytes);
}

void Device::sendSenderReport(int connection, int track) {
  for (auto& c : impl_->targets(connection)) impl_->sendSr(*c, track);
}

// Sends raw bytes to a UDP or multicast track's destination; other tracks are skipped. A
// fromAddress makes the datagram come from another loopback address through a temporary socket,
// closed after use.
void Device::sendUdp(int connection, int track, const std::string& bytes, const std::string& fromAddress) {
  for (auto& c : impl_->targets(connection)) {
    Track tr;
    {
      std::lock_guard<std::mutex> l(impl_->mu);
      tr = track == 0 ? c->video : c->audio;
    }
    if (tr.transport != TrackState::Transport::Udp && tr.transport != TrackState::Transport::Multicast) continue;
    int fd = tr.udpFd;
    bool temp = false;
    if (!fromAddress.empty()) {
      if (!isLoopback(fromAddress)) throw std::invalid_argument("devicesim: datagrams come only from 127.0.0.0/8");
      int port = 0;
      fd = udpSocket(fromAddress, port);
      if (fd < 0) throw std::runtime_error("devicesim: cannot bind " + fromAddress);
      temp = true;
    }
    if (fd < 0) continue;
    ssize_t r = sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&tr.dest),
                       sizeof tr.dest);
    (void)r;
    if (temp) close(fd);
  }
}

// Asks the reader to finish, and wakes it. An unknown id, or one already closed, has no effect.
void Device::closeConnection(int connection, bool reset) {
  auto c = impl_->find(connection);
  if (!c) return;
  c->closeMode = reset ? 2 : 1;
  std::lock_guard<std::mutex> w(c->wmu);
  if (c->fd >= 0) {
    if (reset) {
      linger lg{1, 0};
      setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      // Only the receiving side is shut: that wakes the reader without sending a FIN, and the
      // reader's close() then sends the reset.
      shutdown(c->fd, SHUT_RD);
    } else {
      shutdown(c->fd, SHUT_RDWR);
    }
  }
}

// Returns a full copy, so the caller can examine it while the device goes on recording.
Record Device::record() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->rec;
}

// The predicate runs with mu held, on each change of the record, so it must be quick and must not
// call Device methods. The result is false if it still fails at the timeout.
bool Device::waitFor(const std::function<bool(const Record&)>& pred, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] { return pred(impl_->rec); });
}

bool Device::waitRequests(const std::string& method, size_t n, std::chrono::milliseconds timeout) const {
  return waitFor([&](const Record& r) { return r.count(method) >= n; }, timeout);
}

void Device::clearRecord() {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Connection entries are kept, since live threads go on updating them through info(). Their
  // counters therefore continue and do not restart.
  auto conns = impl_->rec.connections;
  impl_->rec = Record{};
  impl_->rec.connections = conns;
}

}  // namespace devicesim
