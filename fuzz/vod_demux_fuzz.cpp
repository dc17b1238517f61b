// Feeds arbitrary bytes, cut into chunks by the input itself, to the
// stored-recording demultiplexer and checks what it delivers: RTP only from
// channels 0 and 2, replies that begin "RTSP/1.0" and fit 4096 bytes, and a
// buffer that never overfills. The reply-unit reader gets the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "recording/DevVodDemux.h"

namespace {

struct Handler : DevVodDemux::Handler {
  size_t sum = 0;
  bool OnRtp(uint8_t* p, int n, int isVideo) override {
    if (n <= 0 || n > 65535 || (isVideo != 0 && isVideo != 1)) __builtin_trap();
    for (int i = 0; i < n; ++i) sum += p[i];
    return true;
  }
  bool OnReply(const char* t, size_t n) override {
    if (n > 4096 || n < 8 || std::memcmp(t, "RTSP/1.0", 8) != 0) __builtin_trap();
    for (size_t i = 0; i < n; ++i) sum += (unsigned char)t[i];
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t chunk = 1 + (data[0] % 61);
  // A small buffer as well as the session's own, so the room limit is met.
  size_t capacity = (data[0] & 0x80) ? 3 * 0x80000 : 8192;
  DevVodDemux d(capacity);
  Handler h;
  for (size_t off = 1; off < size; off += chunk) {
    size_t n = size - off < chunk ? size - off : chunk;
    if (n > d.Room()) n = d.Room();
    if (n == 0) {
      d.Reset();
      continue;
    }
    d.Feed(data + off, n, h);
    if (d.Buffered() > capacity) __builtin_trap();
  }
  size_t unit = 0;
  if (DevVodReplyUnit(data + 1, size - 1, &unit) == 1 && (unit > size - 1 || unit > 4096)) __builtin_trap();
  return 0;
}
