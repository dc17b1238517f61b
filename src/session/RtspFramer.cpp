// Interleaved-frame and reply framing of an RTSP connection.
#include "session/RtspFramer.h"

#include <cstring>
#include <new>

namespace {

// Cuts received chunks into "$" frames and RTSP replies and hands each complete one to a Sink.
// Feed appends a chunk behind the bytes still held and Drain takes units off the front until one
// is incomplete, so a unit may span chunks and a chunk may hold several. m_start and m_fill are
// the shared state that Consume, Compact and Resync keep in step. An error that cannot be passed
// over drops everything held, and how reading starts again then depends on m_resyncOnChunk.
const char kRtspVersion[] = "RTSP/1.0";

// First occurrence of needle in hay[0..n), or n.
size_t FindBytes(const uint8_t* hay, size_t n, const char* needle) {
  size_t k = std::strlen(needle);
  if (k == 0 || n < k) return n;
  for (size_t i = 0; i + k <= n; ++i) {
    if (hay[i] == (uint8_t)needle[0] && std::memcmp(hay + i, needle, k) == 0) return i;
  }
  return n;
}

// The value after "Content-Length:" in header[0..n): leading blanks, then
// digits; anything else counts as 0. Large values saturate (they are
// refused as too long anyway).
size_t ContentLength(const uint8_t* header, size_t n, bool* present) {
  // The match is case-sensitive, and the first occurrence in the header decides.
  size_t k = FindBytes(header, n, "Content-Length:");
  *present = k < n;
  if (!*present) return 0;
  size_t i = k + std::strlen("Content-Length:");
  while (i < n && (header[i] == ' ' || header[i] == '\t')) ++i;
  size_t v = 0;
  while (i < n && header[i] >= '0' && header[i] <= '9') {
    v = v * 10 + (size_t)(header[i] - '0');
    if (v > (size_t)1 << 32) v = (size_t)1 << 32;
    ++i;
  }
  return v;
}

}  // namespace

RtspFramer::RtspFramer(size_t capacity, bool acceptSearchChannel)
    : m_capacity(capacity), m_acceptSearch(acceptSearchChannel) {
  if (!m_buf.Resize(capacity)) throw std::bad_alloc();
}

RtspFramer::RtspFramer(size_t capacity, const Options& options)
    : m_capacity(capacity),
      m_resync(options.resyncOnChunk),
      m_acceptSearch(options.acceptSearchChannel),
      m_skipUnknown(options.skipUnknownChannels),
      m_resyncOnChunk(options.resyncOnChunk) {
  if (!m_buf.Resize(capacity)) throw std::bad_alloc();
}

void RtspFramer::SetCapacity(size_t capacity) {
  Compact();
  // Never shrinks below the bytes held, so a partly received unit survives the change.
  if (capacity < m_fill) capacity = m_fill;
  if (!m_buf.Resize(capacity, m_fill)) throw std::bad_alloc();
  m_capacity = capacity;
}

void RtspFramer::Resync() {
  m_resync = m_resyncOnChunk;
  m_fill = 0;
  m_start = 0;
}

void RtspFramer::Reset() { Resync(); }

bool RtspFramer::KnownChannel(uint8_t ch) const {
  return ch <= 3 || ch == 'c' || (ch == 'b' && m_acceptSearch);
}

void RtspFramer::Consume(size_t n) {
  // Also covers a handler that called Resync during delivery: m_fill is then 0, and the offsets
  // simply stay at 0.
  if (n >= m_fill) {
    m_fill = 0;
    m_start = 0;
    return;
  }
  m_start += n;
  m_fill -= n;
}

void RtspFramer::Compact() {
  if (m_start == 0) return;
  if (m_fill) std::memmove(m_buf.data(), m_buf.data() + m_start, m_fill);
  m_start = 0;
}

bool RtspFramer::Feed(const uint8_t* data, size_t length, Sink& sink) {
  if (length == 0 || !data) return true;
  if (m_resync) {
    // The chunk alone is looked at: it must begin a unit.
    m_fill = 0;
    m_start = 0;
    bool begins = false;
    if (length >= 4 && data[0] == '$') begins = true;
    if (length >= 8 && data[0] != '$' && std::memcmp(data, kRtspVersion, 8) == 0) begins = true;
    if (!begins) return true;
    if (length > m_capacity) {
      sink.OnFramingError("overflow");
      return true;
    }
    std::memcpy(m_buf.data(), data, length);
    m_fill = length;
    m_resync = false;
    return Drain(sink);
  }
  // m_start need not be counted, because Compact sets it to 0 before the copy. The sum against
  // m_capacity is what keeps the memcpy inside the buffer.
  if (m_fill + length > m_capacity) {
    sink.OnFramingError("overflow");
    Resync();
    return true;
  }
  Compact();
  std::memcpy(m_buf.data() + m_fill, data, length);
  m_fill += length;
  return Drain(sink);
}

bool RtspFramer::Drain(Sink& sink) {
  while (!m_resync && m_fill >= 4) {
    const uint8_t* b = m_buf.data() + m_start;
    if (b[0] == '$') {
      uint8_t ch = b[1];
      // The length is big-endian and excludes the 4 header bytes: 0x01 0x02 gives a payload of 258
      // and a total of 262.
      size_t payload = ((size_t)b[2] << 8) | b[3];
      size_t total = payload + 4;
      if (!KnownChannel(ch)) {
        if (m_skipUnknown) {
          if (m_fill < total) return true;  // its bytes are passed over once all are here
          sink.OnFramingError("channel");
          Consume(total);
          continue;
        }
        sink.OnFramingError("channel");
        Resync();
        return true;
      }
      if (m_fill < total) return true;  // wait for the rest of the frame
      bool go = true;
      if (payload > 0) go = sink.OnFrame(ch, b + 4, payload);
      // A stop leaves the unit unconsumed, so it stays at the front of the buffer.
      if (!go) return false;
      Consume(total);
      continue;
    }
    if (m_fill < 8) return true;
    if (std::memcmp(b, kRtspVersion, 8) != 0) {
      sink.OnFramingError("data");
      Resync();
      return true;
    }
    // The search ends at kMaxReply even if more is buffered, so a late blank line cannot make an
    // oversized header pass.
    size_t limit = m_fill < kMaxReply ? m_fill : kMaxReply;
    size_t h = FindBytes(b, limit, "\r\n\r\n");
    if (h == limit) {
      // No blank line yet: wait, unless a whole reply's room holds none.
      if (m_fill >= kMaxReply) {
        sink.OnFramingError("length");
        Resync();
      }
      return true;
    }
    if (h + 4 >= kMaxReply) {
      sink.OnFramingError("length");
      Resync();
      return true;
    }
    bool present = false;
    size_t body = ContentLength(b, h, &present);
    size_t total = h + 4 + body;
    if (present && (total < 1 || total > kMaxReply)) {
      sink.OnFramingError("content-length");
      Resync();
      return true;
    }
    if (total > m_fill) return true;  // wait for the rest of the body
    size_t textLen = 0;
    while (textLen < total && b[textLen] != 0) ++textLen;
    // Only the text handed over ends at a NUL; Consume still takes the full total, which keeps the
    // next unit aligned.
    bool go = sink.OnReply(reinterpret_cast<const char*>(b), textLen);
    if (!go) return false;
    Consume(total);
  }
  return true;
}
