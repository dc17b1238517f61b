// Feeds arbitrary bytes, cut into chunks by the input itself, to the
// connection framer and checks every delivered unit stays within bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "session/RtspFramer.h"

namespace {

struct Sink : RtspFramer::Sink {
  size_t bytes = 0;
  bool OnFrame(uint8_t ch, const uint8_t* p, size_t n) override {
    if (n > 65535 || (ch > 3 && ch != 'b' && ch != 'c')) __builtin_trap();
    for (size_t i = 0; i < n; ++i) bytes += p[i];
    return true;
  }
  bool OnReply(const char* t, size_t n) override {
    if (n > RtspFramer::kMaxReply || std::memcmp(t, "RTSP/1.0", 8) != 0) __builtin_trap();
    for (size_t i = 0; i < n; ++i) bytes += (unsigned char)t[i];
    return true;
  }
  void OnFramingError(const char*) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the capacity and the chunk size.
  size_t capacity = 64 + (size_t)data[0] * 64;
  size_t chunk = 1 + (data[0] % 97);
  RtspFramer f(capacity, (data[0] & 1) != 0);
  Sink s;
  for (size_t off = 1; off < size; off += chunk) {
    size_t n = size - off < chunk ? size - off : chunk;
    f.Feed(data + off, n, s);
    if (f.Fill() > f.Capacity()) __builtin_trap();
  }
  return 0;
}
