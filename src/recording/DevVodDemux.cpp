// Demultiplexer of a stored-recording connection, on the shared framer.
#include "recording/DevVodDemux.h"

#include <cstring>

#include "TraceSite.h"
#include "session/RtspFramer.h"

// Adapter between the framer and the caller's Handler, made anew for each Feed. Channels 0 and 2
// go to OnRtp, told apart by its last argument, and replies pass through unchanged. Framing errors
// are only traced; the handler does not hear of them.
class DevVodDemux::Sink : public RtspFramer::Sink {
 public:
  explicit Sink(Handler& h) : m_h(h) {}
  bool OnFrame(uint8_t channel, const uint8_t* payload, size_t length) override {
    // 1, 3 ('b', 'c'): reports and other device data the player does not use.
    if (channel != 0 && channel != 2) return true;
    return m_h.OnRtp(const_cast<uint8_t*>(payload), int(length), channel == 0 ? 1 : 0);
  }
  bool OnReply(const char* text, size_t length) override { return m_h.OnReply(text, length); }
  void OnFramingError(const char* what) override {
    if (std::strcmp(what, "channel") == 0) {
      NVS_TRACE(TRACE_LEVEL_ERROR, "CDevVodProtocol::_ThreadRTSP Unkown Packet...");
    } else if (std::strcmp(what, "length") == 0) {
      NVS_TRACE(TRACE_LEVEL_WARN, "CDevVodProtocol::_ThreadRTSP Judge RTSP Length Failed... ");
    } else if (std::strcmp(what, "content-length") == 0) {
      NVS_TRACE(TRACE_LEVEL_WARN, "CDevVodProtocol::_ThreadRTSP2 Judge RTSP Content Length Failed... ");
    } else {
      NVS_TRACE(TRACE_LEVEL_WARN, "CDevVodProtocol::_ThreadRTSP Process Interleave Wrong Data ... ");
    }
  }

 private:
  Handler& m_h;
};

DevVodDemux::DevVodDemux(size_t capacity) {
  RtspFramer::Options o;
  o.acceptSearchChannel = true;
  o.skipUnknownChannels = true;
  o.resyncOnChunk = false;
  m_pFramer.reset(new RtspFramer(capacity, o));
}

DevVodDemux::~DevVodDemux() = default;

bool DevVodDemux::Feed(const uint8_t* data, size_t length, Handler& handler) {
  Sink sink(handler);
  return m_pFramer->Feed(data, length, sink);
}

size_t DevVodDemux::Room() const { return m_pFramer->Capacity() - m_pFramer->Fill(); }
size_t DevVodDemux::Buffered() const { return m_pFramer->Fill(); }
void DevVodDemux::Reset() { m_pFramer->Reset(); }

// Looks for one whole RTSP reply at the start of b. Gives 1 with its length in unit, 0 when more
// bytes are needed, and -1 when it is no such reply or exceeds 4096 bytes; unit is written only
// with 1.
int DevVodReplyUnit(const uint8_t* b, size_t n, size_t* unit) {
  static const char kVersion[] = "RTSP/1.0";
  const size_t kMax = 4096;
  // Fewer than 8 bytes are compared as far as they go: "RTS" gives 0, "RTX" gives -1 at once.
  size_t k = n < 8 ? n : 8;
  if (std::memcmp(b, kVersion, k) != 0) return -1;
  if (n < 8) return 0;
  size_t limit = n < kMax ? n : kMax;
  // The value limit means that no blank line was found; a match always lies at least 4 bytes
  // lower.
  size_t h = limit;
  for (size_t i = 0; i + 4 <= limit; ++i) {
    if (b[i] == '\r' && std::memcmp(b + i, "\r\n\r\n", 4) == 0) {
      h = i;
      break;
    }
  }
  if (h == limit) return n >= kMax ? -1 : 0;
  if (h + 4 >= kMax) return -1;
  const char kKey[] = "Content-Length:";
  const size_t kl = sizeof(kKey) - 1;
  uint64_t body = 0;
  // The first match decides, in this exact spelling; without one the body length is 0.
  for (size_t i = 0; i + kl <= h; ++i) {
    if (std::memcmp(b + i, kKey, kl) != 0) continue;
    size_t j = i + kl;
    while (j < h && (b[j] == ' ' || b[j] == '\t')) ++j;
    while (j < h && b[j] >= '0' && b[j] <= '9') {
      body = body * 10 + uint64_t(b[j] - '0');
      // Held at 4097, so a long run of digits cannot overflow and still fails the size check
      // below.
      if (body > kMax) body = kMax + 1;
      ++j;
    }
    break;
  }
  // Headers of 60 bytes with a body of 100 make 60 + 4 + 100 = 164; with 120 bytes present the
  // answer is 0.
  uint64_t total = uint64_t(h) + 4 + body;
  if (total > kMax) return -1;
  if (total > n) return 0;
  *unit = size_t(total);
  return 1;
}
