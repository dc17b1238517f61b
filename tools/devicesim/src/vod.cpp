// The stored-recording persona of the simulated device.
#include "devicesim/vod.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "devicesim/device.h"

namespace devicesim {

using Clock = std::chrono::steady_clock;

// Counts over the whole record since the device was created; the method name must match in case.
size_t VodRecord::count(const std::string& method) const {
  return size_t(std::count_if(requests.begin(), requests.end(),
                              [&](const RecordedRequestVod& r) { return r.request.method == method; }));
}

namespace {

// Maps encoding 4 to MPEG-4, 5 to Motion JPEG and anything else to H.264. The encoder takes whole
// frame rates, so 12.5 becomes 13 and 0.3 is raised to 1; the timestamps still use the exact rate.
VideoSettings videoSettingsOf(const StoredRecording& r) {
  VideoSettings v;
  v.codec = r.encoding == 4 ? VideoCodec::MPEG4 : r.encoding == 5 ? VideoCodec::MJPEG : VideoCodec::H264;
  v.width = r.width;
  v.height = r.height;
  v.fps = std::max(1, int(std::lround(r.fps > 0 ? r.fps : 25)));
  v.keyInterval = std::max(1, r.keyInterval);
  return v;
}

AudioSettings audioSettingsOf(const StoredRecording& r) {
  AudioSettings a;
  a.codec = r.audio;
  a.pcmuBytes = r.pcmuBytes;
  a.amrMode = 7;
  a.amrFrames = r.amrFrames;
  return a;
}

std::string upper(std::string s) {
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Computes the time from the frame number instead of adding up steps, so rounding errors do not
// pile up and a seek lands on the right time. At 29.97 fps frame 1 is 3003 ticks after the base
// and frame 1000 is 3003003, where repeated steps of 3003 would give 3003000.
uint32_t VodDevice::frameTimestamp(const StoredRecording& r, uint32_t n) {
  double fps = r.fps > 0 ? r.fps : 25.0;
  return kTimestampBase + uint32_t(std::llround(double(n) * 90000.0 / fps));
}

std::string VodDevice::describeBody(const StoredRecording& r) {
  // Built for valid sizes only: the described size may be a fault value.
  StoredRecording enc = r;
  // The replacement size affects only the encoded media. The size lines below are written from r,
  // so a faulty size still reaches the client.
  if (enc.width < 16 || enc.width > 1920) enc.width = 352;
  if (enc.height < 16 || enc.height > 1088) enc.height = 288;
  auto v = videoLoop(videoSettingsOf(enc));
  std::shared_ptr<const AudioLoop> a;
  if (r.audio != AudioCodec::None) a = audioLoop(audioSettingsOf(r));
  SdpOptions o;
  o.framerate = false;
  o.framesize = false;
  std::string sdp = buildSdp(*v, a.get(), o);
  if (!r.spropOverride.empty()) {
    size_t k = sdp.find("sprop-parameter-sets=");
    // 21 is the length of "sprop-parameter-sets=". The replacement runs to the end of the line and
    // so also removes any parameter that follows.
    if (k != std::string::npos) {
      size_t e = sdp.find("\r\n", k);
      sdp.replace(k + 21, e - (k + 21), r.spropOverride);
    }
  }
  // Appends one line to the end of the SDP unless it is listed in dropKeys, which must hold the
  // name exactly as passed here in lower case, such as "a=videowidth:".
  auto key = [&](const std::string& name, const std::string& value) {
    for (const auto& d : r.dropKeys)
      if (d == name) return;
    sdp += (r.upperCase ? upper(name) : name) + value + "\r\n";
  };
  char rate[64];
  std::snprintf(rate, sizeof rate, "%g", r.fps);
  key("a=videoframes:", std::to_string(r.frames));
  key("a=videoformat:", std::to_string(r.encoding));
  // A text override goes out as it stands, which allows values that are not numbers.
  key("a=videowidth:", r.widthText.empty() ? std::to_string(r.width) : r.widthText);
  key("a=videoheight:", r.heightText.empty() ? std::to_string(r.height) : r.heightText);
  key("a=videoframerate:", r.frameRateText.empty() ? std::string(rate) : r.frameRateText);
  if (r.audio != AudioCodec::None && !r.noAudioFrames) key("a=audioframes:", std::to_string(r.audioFrames));
  if (r.upperCase) {
    size_t k = sdp.find("m=audio");
    if (k != std::string::npos) sdp.replace(k, 7, "M=AUDIO");
  }
  return sdp;
}

// Runs one accept thread, one reader thread per connection and one media thread per playing
// connection. mu guards the record, the hook and the playback state; each connection's wmu guards
// its socket writes. Where both are needed, mu is taken first, so code holding wmu must not take
// mu.
struct VodDevice::Impl {
  // Connections stay in conns after they close, so their ids remain valid for lookups. The threads
  // hold their own shared pointers, and stop() joins them before the object goes away.
  struct Conn {
    int id = 0;
    int fd = -1;
    std::thread reader, media;
    std::mutex wmu;
    std::string pending;
    int pendingUnits = 0;
    RequestParser parser;
    // Guarded by Impl::mu.
    StoredRecording rec;
    std::shared_ptr<const VideoLoop> video, video2;  // video2: the second size
    std::shared_ptr<const AudioLoop> audio;
    bool described = false, videoSet = false, audioSet = false;
    bool playing = false, keyRequested = false;
    uint32_t position = 0;    // next frame number
    uint32_t audioPos = 0;
    int speed = 1;
    RtpState vrtp, artp;
    std::atomic<bool> mediaStop{false};
    std::condition_variable mediaCv;
    std::atomic<bool> closeNow{false};
    std::string heldForPause;  // frames held to share the PAUSE reply's write
  };

  VodConfig cfg;
  int listenFd = -1;
  std::thread acceptor;
  std::atomic<bool> stopping{false};
  // Times in the record are seconds from this moment, the creation of the device.
  Clock::time_point t0 = Clock::now();
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  VodRecord rec;
  Hook hook;
  std::map<int, std::shared_ptr<Conn>> conns;
  int nextId = 1;

  explicit Impl(VodConfig c) : cfg(std::move(c)) {}
  double now() const { return std::chrono::duration<double>(Clock::now() - t0).count(); }

  // The caller must hold mu and must not keep the pointer past it: a newly accepted connection can
  // make the vector move its elements.
  VodConnection* info(int id) {
    for (auto& c : rec.connections)
      if (c.id == id) return &c;
    return nullptr;
  }

  // An unknown name is answered with the default recording, not refused.
  const StoredRecording& lookup(const std::string& name) const {
    auto it = cfg.store.find(name);
    return it == cfg.store.end() ? cfg.recording : it->second;
  }

  // ---- writing ----
  bool rawSend(Conn& c, const std::string& bytes, size_t piece) {
    // Zero means all in one piece. With piece = 4, ten bytes go out as 4, 4 and 2.
    if (piece == 0) piece = bytes.size();
    size_t off = 0;
    while (off < bytes.size()) {
      size_t n = std::min(piece, bytes.size() - off);
      size_t done = 0;
      // send may take fewer bytes than offered, so the rest of the piece is sent before any pause.
      // MSG_NOSIGNAL turns a closed peer into an error return in place of SIGPIPE.
      while (done < n) {
        ssize_t r = ::send(c.fd, bytes.data() + off + done, n - done, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += size_t(r);
      }
      off += n;
      // The pause keeps the pieces apart on their way to the client; none follows the last piece.
      if (piece < bytes.size() && off < bytes.size()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Media units may be held to go out several in one write; a reply takes
  // what is held along with it.
  bool write(Conn& c, const std::string& bytes, size_t piece = 0, bool media = false) {
    // Held for the whole send, because the media and reader threads both write here and an RTSP
    // reply must not land inside an interleaved packet.
    std::lock_guard<std::mutex> w(c.wmu);
    if (c.fd < 0) return false;
    if (piece == 0) piece = cfg.pieceBytes;
    if (cfg.coalesce > 1) {
      c.pending += bytes;
      // With coalesce = 3 the first two media units are only stored and report success; the third
      // sends all of them. Anything that is not media flushes at once, behind the units already
      // held, so the order is kept.
      if (media && ++c.pendingUnits < cfg.coalesce) return true;
      std::string all;
      all.swap(c.pending);
      c.pendingUnits = 0;
      return rawSend(c, all, piece);
    }
    return rawSend(c, bytes, piece);
  }

  // Echoes the request's CSeq so that the client can match the reply, and leaves out
  // Content-Length when there is no body.
  std::string reply(const Request& req, int status, const std::vector<std::string>& headers,
                    const std::string& body = "") {
    std::string out = "RTSP/1.0 " + std::to_string(status) + " " + reasonText(status) + "\r\n";
    std::string cseq = req.cseq();
    if (!cseq.empty()) out += "CSeq: " + cseq + "\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n" + body;
    return out;
  }

  // ---- media ----
  void sendFrame(Conn& c) {
    std::shared_ptr<const VideoLoop> loop;
    VideoFrame frame;
    RtpState st;
    uint32_t n;
    {
      std::lock_guard<std::mutex> l(mu);
      n = c.position++;
      loop = c.video;
      uint32_t index = n;
      // Frame numbers run on across the size change, but the second loop starts at its own index
      // 0. With switchAtFrame = 100, frame 100 is the first picture of the second loop, so the new
      // size begins with a key picture.
      if (c.video2 && n >= c.rec.switchAtFrame) {
        loop = c.video2;
        index = n - c.rec.switchAtFrame;
      }
      if (c.keyRequested) {
        // The next frame goes out as a key picture (the loop's first).
        c.keyRequested = false;
        // Only the picture is replaced: position and timestamp advance as for any other frame, and
        // the following frame is again taken by its number.
        frame = loop->frames[0];
      } else {
        frame = loop->frames[index % loop->frames.size()];
      }
      c.vrtp.timestamp = frameTimestamp(c.rec, n);
      st = c.vrtp;
      st.payloadType = loop->payloadType;
    }
    auto pkts = packetizeVideo(*loop, frame, st);
    {
      std::lock_guard<std::mutex> l(mu);
      // Carries the sequence number and the sender's totals over to the next frame, so they
      // continue without a gap.
      c.vrtp.seq = st.seq;
      c.vrtp.packets = st.packets;
      c.vrtp.octets = st.octets;
      if (auto* i = info(c.id)) {
        ++i->framesSent;
        i->position = c.position;
      }
      // Wakes waitFor before the packets are written, so a test may see the frame counted slightly
      // before its bytes arrive.
      cv.notify_all();
    }
    for (auto& p : pkts) write(c, interleave(0, p), 0, true);
  }

  void sendAudio(Conn& c) {
    std::string pkt;
    {
      std::lock_guard<std::mutex> l(mu);
      const AudioLoop& a = *c.audio;
      // The packet carries the timestamp of its first sample; only afterwards is the clock moved
      // on for the next one. The payloads repeat from the start when the loop is used up.
      pkt = rtpPacket(c.artp, false, a.payloads[c.audioPos % a.payloads.size()]);
      ++c.audioPos;
      c.artp.timestamp += a.samplesPerPacket;
      if (auto* i = info(c.id)) ++i->audioPackets;
    }
    write(c, interleave(2, pkt), 0, true);
  }

  // Sends video and audio on two separate deadlines until it is stopped or the recording ends.
  // Rate, speed and position are read again on each turn, so a change of speed or a seek takes
  // effect without restarting the thread.
  void mediaLoop(Conn& c) {
    auto next = Clock::now();
    auto nextA = next;
    for (;;) {
      double fps, pace;
      bool hasAudio, ended;
      int speed;
      {
        std::lock_guard<std::mutex> l(mu);
        fps = c.rec.fps > 0 ? c.rec.fps : 25.0;
        pace = cfg.paceFactor > 0 ? cfg.paceFactor : 1.0;
        speed = std::max(1, c.speed);
        hasAudio = c.audioSet && c.audio;
        // Checked before sending, so a recording of 100 frames sends numbers 0 to 99.
        ended = c.position >= c.rec.frames;
      }
      if (c.mediaStop || stopping) return;
      if (ended) {
        {
          std::lock_guard<std::mutex> l(mu);
          c.playing = false;
          if (auto* i = info(c.id)) i->playing = false;
          cv.notify_all();
        }
        // The reader thread does the closing, as it also joins this thread; here the wish is only
        // flagged.
        if (cfg.closeAtEnd) c.closeNow = true;
        return;
      }
      auto now = Clock::now();
      // At 25 fps, pace 1 and speed 2 the step is 20000 microseconds.
      auto vStep = std::chrono::microseconds(int64_t(1e6 / (fps * pace * speed)));
      if (now >= next) {
        if (c.videoSet) sendFrame(c);
        // Added to the previous deadline and not to the current time, so small delays do not add
        // up; after a longer one the loop catches up.
        next += vStep;
      }
      if (hasAudio && now >= nextA) {
        sendAudio(c);
        std::lock_guard<std::mutex> l(mu);
        // 125 microseconds is one sample at 8 kHz, so a packet of 160 samples lasts 20 ms at
        // normal speed. mu is taken only after sendAudio, which locks it itself.
        nextA += std::chrono::microseconds(int64_t(125.0 * c.audio->samplesPerPacket / (pace * speed)));
      }
      auto wake = hasAudio ? std::min(next, nextA) : next;
      std::mutex wm;
      std::unique_lock<std::mutex> wl(wm);
      // Sleeps until the nearer deadline, or until a stop flag is set and notified. The predicate
      // sends accidental wakeups back to sleep.
      c.mediaCv.wait_until(wl, wake, [&] { return c.mediaStop.load() || stopping.load(); });
    }
  }

  // Returns once the media thread has finished, so nothing more is sent by it afterwards. Must not
  // be called with mu held: the media thread needs mu to reach its exit, and the join would wait
  // for ever.
  void stopMedia(Conn& c) {
    c.mediaStop = true;
    c.mediaCv.notify_all();
    if (c.media.joinable() && c.media.get_id() != std::this_thread::get_id()) c.media.join();
    c.mediaStop = false;
    std::lock_guard<std::mutex> l(mu);
    c.playing = false;
    if (auto* i = info(c.id)) i->playing = false;
  }

  void startMedia(const std::shared_ptr<Conn>& c) {
    // A thread that ended by itself at the end of the recording is still joinable, and assigning
    // over it would end the process.
    if (c->media.joinable()) c->media.join();
    c->mediaStop = false;
    c->media = std::thread([this, c] { mediaLoop(*c); });
  }

  // ---- requests ----
  std::string body(const Request& req) { return req.body; }

  // Returns false when the connection is to be closed.
  bool handle(const std::shared_ptr<Conn>& cp, const Request& req) {
    Conn& c = *cp;
    Hook h;
    {
      std::lock_guard<std::mutex> l(mu);
      // Recorded before any answer, so requests taken over or left unanswered by the hook are in
      // the record too.
      rec.requests.push_back({c.id, now(), req});
      if (req.method == "ANNOUNCE")
        if (auto* i = info(c.id)) i->announceTimes.push_back(now());
      // The hook is copied here and called without the lock, so it may itself use device methods
      // that take mu.
      h = hook;
      cv.notify_all();
    }
    std::string scripted;
    // A hook that returns true has dealt with the request. Leaving scripted empty then means that
    // the client gets no reply at all.
    if (h && h(c.id, req, scripted)) {
      if (!scripted.empty()) write(c, scripted);
      return true;
    }
    const std::string& m = req.method;
    std::string session = "Session: " + cfg.sessionHeader;
    if (m == "DESCRIBE") {
      UrlParts u = parseUrl(req.url);
      // The comma discards the result of write and returns true, so an error reply leaves the
      // connection open.
      if (!u.ok) return write(c, reply(req, 400, {})), true;
      bool check = !cfg.user.empty() || !cfg.password.empty();
      // Credentials are taken from the URL, not from an Authorization header. Setting either user
      // or password turns the check on.
      if (check && (!u.hasCredentials || u.user != cfg.user || u.password != cfg.password))
        return write(c, reply(req, 401, {})), true;
      StoredRecording r = lookup(u.path);
      std::string sdp = describeBody(r);
      std::vector<std::string> hs = {std::string("Content-Type: ") + (r.noSdpType ? "text/plain" : "application/sdp")};
      if (r.contentBaseEcho) hs.push_back("Content-Base: " + req.url + "/");
      // Must replace sizes exactly as describeBody does; then videoLoop returns the same cached
      // loop whose parameters were put into the SDP.
      StoredRecording enc = r;
      if (enc.width < 16 || enc.width > 1920) enc.width = 352;
      if (enc.height < 16 || enc.height > 1088) enc.height = 288;
      {
        std::lock_guard<std::mutex> l(mu);
        c.rec = r;
        c.video = videoLoop(videoSettingsOf(enc));
        c.audio = r.audio != AudioCodec::None ? audioLoop(audioSettingsOf(r)) : nullptr;
        c.video2 = nullptr;
        // The second size is not prepared by start(), so it is encoded on the first DESCRIBE that
        // needs it and comes from the cache later.
        if (r.switchWidth > 0 && r.switchHeight > 0) {
          StoredRecording second = enc;
          second.width = r.switchWidth;
          second.height = r.switchHeight;
          c.video2 = videoLoop(videoSettingsOf(second));
        }
        c.described = true;
        // A new DESCRIBE rewinds playback to frame 0, while PAUSE and PLAY leave the position
        // alone.
        c.position = 0;
        c.vrtp.payloadType = c.video->payloadType;
        c.vrtp.ssrc = 0x1234;
        c.artp.payloadType = c.audio ? c.audio->payloadType : 0;
        c.artp.ssrc = 0x5678;
        if (auto* i = info(c.id)) i->name = u.path;
      }
      write(c, reply(req, 200, hs, sdp), r.describePiece);
      return true;
    }
    if (m == "SETUP") {
      // The track is recognised by the last seven characters of the URL alone.
      bool video = req.url.size() >= 7 && req.url.compare(req.url.size() - 7, 7, "/track1") == 0;
      bool audio = req.url.size() >= 7 && req.url.compare(req.url.size() - 7, 7, "/track2") == 0;
      const std::string* t = req.header("Transport");
      bool ok = t && t->find("interleaved=") != std::string::npos && (video || audio);
      {
        std::lock_guard<std::mutex> l(mu);
        // SETUP needs an earlier DESCRIBE, an interleaved transport and, for track 2, a recording
        // with audio; otherwise the answer is 455.
        ok = ok && c.described && (video || c.audio);
        if (ok && video) c.videoSet = true;
        if (ok && audio) c.audioSet = true;
      }
      if (!ok) return write(c, reply(req, 455, {})), true;
      write(c, reply(req, 200, {session, "Transport: " + *t}));
      return true;
    }
    if (m == "PLAY") {
      bool start;
      {
        std::lock_guard<std::mutex> l(mu);
        // One track set up is enough to play; with none the state is wrong and the answer is 455.
        start = c.videoSet || c.audioSet;
        if (start) c.playing = true;
        if (auto* i = info(c.id)) i->playing = start;
      }
      if (!start) return write(c, reply(req, 455, {})), true;
      // Written before the media thread starts, so the reply comes ahead of the first frame.
      write(c, reply(req, 200, {session}));
      startMedia(cp);
      return true;
    }
    if (m == "PAUSE") {
      // Stopped before the reply is written, so the media thread sends nothing after it.
      stopMedia(c);
      std::string r = reply(req, 200, {session});
      if (cfg.pauseReplyWithFrames) {
        // The last frames and the reply in one write.
        std::string last;
        // Adds two more frames at the current position and advances it, so a later PLAY goes on
        // after them. They stand in front of the reply, and a client must read through them to
        // find it.
        for (int k = 0; k < 2; ++k) {
          std::shared_ptr<const VideoLoop> loop;
          VideoFrame f;
          RtpState st;
          {
            std::lock_guard<std::mutex> l(mu);
            loop = c.video;
            f = loop->frames[c.position % loop->frames.size()];
            c.vrtp.timestamp = frameTimestamp(c.rec, c.position++);
            st = c.vrtp;
          }
          for (auto& p : packetizeVideo(*loop, f, st)) last += interleave(0, p);
          std::lock_guard<std::mutex> l(mu);
          c.vrtp.seq = st.seq;
        }
        write(c, last + r);
      } else {
        write(c, r);
      }
      return true;
    }
    if (m == "TEARDOWN") {
      stopMedia(c);
      write(c, reply(req, 200, {session}));
      // False makes the reader loop close the connection; the reply has been written by then.
      return !cfg.closeOnTeardown;
    }
    if (m == "ANNOUNCE") {
      write(c, reply(req, 200, {session}));
      return true;
    }
    const std::string* ct = req.header("Content-Type");
    std::string type = ct ? trim(*ct) : "";
    if (m == "GET_PARAMETER") {
      std::string b;
      if (cfg.reportFrameNo) {
        std::lock_guard<std::mutex> l(mu);
        // Reports the next frame to be sent. The frame number is looked for first, so a body that
        // asks for both gets that one alone; other bodies get an empty reply, which serves as a
        // keep-alive.
        if (req.body.find("videoframeno") != std::string::npos) b = "videoframeno:" + std::to_string(c.position) + "\r\n";
        else if (req.body.find("speed") != std::string::npos) b = "speed:" + std::to_string(c.speed) + "\r\n";
      }
      write(c, reply(req, 200, {session, "Content-Type: application/param"}, b));
      return true;
    }
    if (m == "SET_PARAMETER") {
      if (type == "application/RequestIFrame") {
        // The reply goes first and the flag is set after it. The key picture is sent whatever
        // status iframeStatus configures.
        write(c, reply(req, cfg.iframeStatus, {session}));
        std::lock_guard<std::mutex> l(mu);
        c.keyRequested = true;
        return true;
      }
      const std::string& b = req.body;
      size_t k = b.find("videoframeno:");
      size_t s = b.find("speed:");
      std::lock_guard<std::mutex> l(mu);
      if (k != std::string::npos) {
        // 13 is the length of "videoframeno:"; text without digits reads as 0.
        uint32_t f = uint32_t(std::strtoul(b.c_str() + k + 13, nullptr, 10));
        uint32_t K = uint32_t(std::max(1, c.rec.keyInterval));
        // Without seekExact the position falls back to the key picture at or before the target: at
        // an interval of 25, frame 60 becomes 60 - 10 = 50.
        c.position = cfg.seekExact ? f : f - f % K;
      } else if (s != std::string::npos) {
        // Stored and reported as received; mediaLoop raises values below 1 to 1 when it works out
        // its steps.
        c.speed = std::atoi(b.c_str() + s + 6);
        if (auto* i = info(c.id)) i->speed = c.speed;
      }
      std::string r = reply(req, 200, {session});
      // Written outside the record lock.
      mu.unlock();
      write(c, r);
      // The guard still unlocks mu when it leaves scope, so mu has to be held again by then.
      mu.lock();
      return true;
    }
    // Any method without a branch above ends here, OPTIONS included, unless the hook has answered
    // it.
    write(c, reply(req, 501, {}));
    return true;
  }

  // Reads and answers requests one after another for one connection, and is the sole place where
  // its socket is closed.
  void readerLoop(const std::shared_ptr<Conn>& cp) {
    Conn& c = *cp;
    char buf[16384];
    bool open = true;
    while (open && !stopping && !c.closeNow) {
      pollfd p{c.fd, POLLIN, 0};
      // The 50 ms limit lets the loop notice stopping and closeNow while the client is silent.
      int r = poll(&p, 1, 50);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      c.parser.feed(buf, size_t(n));
      RequestParser::Unit u;
      // One read can hold several requests or only part of one. The parser keeps the remainder for
      // the next read, and a parse error ends the connection only when it is fatal.
      while (open && c.parser.next(u)) {
        if (u.kind == RequestParser::Kind::Request) open = handle(cp, u.request);
        else if (u.kind == RequestParser::Kind::Error && u.fatal) open = false;
      }
    }
    // The media thread must be gone before the descriptor is closed, as the system may give its
    // number to another connection.
    stopMedia(c);
    {
      std::lock_guard<std::mutex> w(c.wmu);
      // Media units still held for coalescing are sent now, since no later write will take them
      // along.
      if (!c.pending.empty()) rawSend(c, c.pending, 0);
      c.pending.clear();
      ::shutdown(c.fd, SHUT_RDWR);
      ::close(c.fd);
      // Tells write, which checks this under the same lock, that later calls from other threads
      // have nowhere to go.
      c.fd = -1;
    }
    std::lock_guard<std::mutex> l(mu);
    if (auto* i = info(c.id)) {
      i->open = false;
      i->playing = false;
    }
    cv.notify_all();
  }

  void acceptLoop() {
    while (!stopping) {
      pollfd p{listenFd, POLLIN, 0};
      int r = poll(&p, 1, 50);
      if (r <= 0) continue;
      sockaddr_in a{};
      socklen_t len = sizeof a;
      int fd = ::accept(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
      if (fd < 0) continue;
      int one = 1;
      // Turns off the merging of small writes, so that the pieces and pauses of rawSend show up at
      // the client.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_shared<Conn>();
      c->fd = fd;
      {
        std::lock_guard<std::mutex> l(mu);
        // Id and record entry exist before the reader starts, so info() finds the connection from
        // its first request on.
        c->id = nextId++;
        conns[c->id] = c;
        VodConnection i;
        i.id = c->id;
        rec.connections.push_back(i);
        cv.notify_all();
      }
      c->reader = std::thread([this, c] { readerLoop(c); });
    }
  }
};

VodDevice::VodDevice(VodConfig cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}
// Joins all threads before the Impl they use is destroyed.
VodDevice::~VodDevice() { stop(); }

void VodDevice::start() {
  auto& I = *impl_;
  if (!isLoopback(I.cfg.address)) throw std::runtime_error("devicesim: loopback addresses only");
  // Encode the store's media before the first client comes.
  describeBody(I.cfg.recording);
  // The returned text is dropped; what counts is that the encoded loops are now cached. Settings
  // that cannot be encoded also make start() throw here, before a socket exists.
  for (auto& kv : I.cfg.store) describeBody(kv.second);
  I.listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(I.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(I.cfg.port);
  inet_pton(AF_INET, I.cfg.address.c_str(), &a.sin_addr);
  if (::bind(I.listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(I.listenFd, 16) != 0) {
    ::close(I.listenFd);
    I.listenFd = -1;
    throw std::runtime_error("devicesim: bind/listen failed");
  }
  socklen_t len = sizeof a;
  // With port 0 the system chooses a free port; it is read back so that port() returns the real
  // one.
  getsockname(I.listenFd, reinterpret_cast<sockaddr*>(&a), &len);
  I.cfg.port = ntohs(a.sin_port);
  I.acceptor = std::thread([&I] { I.acceptLoop(); });
}

void VodDevice::stop() {
  auto& I = *impl_;
  // A second call, such as the one from the destructor, returns at once. The flag is not cleared
  // again, so a stopped device cannot be restarted.
  if (I.stopping.exchange(true)) return;
  // Joined first, so that no connection can be added after the list is copied.
  if (I.acceptor.joinable()) I.acceptor.join();
  std::vector<std::shared_ptr<Impl::Conn>> all;
  {
    std::lock_guard<std::mutex> l(I.mu);
    for (auto& kv : I.conns) all.push_back(kv.second);
  }
  // Joins without holding mu, which the ending threads still need. Each reader stops its own media
  // thread on the way out.
  for (auto& c : all) {
    c->mediaCv.notify_all();
    if (c->reader.joinable()) c->reader.join();
    if (c->media.joinable()) c->media.join();
  }
  if (I.listenFd >= 0) ::close(I.listenFd);
  I.listenFd = -1;
}

uint16_t VodDevice::port() const { return impl_->cfg.port; }

void VodDevice::setHook(Hook h) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->hook = std::move(h);
}

// Sends the bytes unchanged to one connection, or to all when the number is negative. They are not
// counted as media, so with coalescing they also flush the units held back.
void VodDevice::sendRaw(int connection, const std::string& bytes) {
  std::vector<std::shared_ptr<Impl::Conn>> targets;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    for (auto& kv : impl_->conns)
      if (connection < 0 || kv.first == connection) targets.push_back(kv.second);
  }
  for (auto& c : targets) impl_->write(*c, bytes);
}

void VodDevice::closeConnection(int connection) {
  std::lock_guard<std::mutex> l(impl_->mu);
  auto it = impl_->conns.find(connection);
  if (it == impl_->conns.end()) return;
  it->second->closeNow = true;
  std::lock_guard<std::mutex> w(it->second->wmu);
  // Only shuts the socket down, which wakes the reader; the reader then closes the descriptor
  // itself, so it is not closed twice.
  if (it->second->fd >= 0) ::shutdown(it->second->fd, SHUT_RDWR);
}

// Returns a copy, which stays as it is while the device runs on.
VodRecord VodDevice::record() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->rec;
}

// The predicate runs with mu held, so it must look only at the record it is given; calling
// record() or another locking method from it would deadlock. On timeout the result is the
// predicate's last value.
bool VodDevice::waitFor(const std::function<bool(const VodRecord&)>& pred, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] { return pred(impl_->rec); });
}

// Counts from the creation of the device, so to wait for one more request a caller passes the
// present count plus one.
bool VodDevice::waitRequests(const std::string& method, size_t n, std::chrono::milliseconds timeout) const {
  return waitFor([&](const VodRecord& r) { return r.count(method) >= n; }, timeout);
}

}  // namespace devicesim
