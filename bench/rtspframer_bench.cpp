// Throughput of the connection framer on interleaved RTP (one core).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "session/RtspFramer.h"

namespace {

struct Sink : RtspFramer::Sink {
  size_t bytes = 0;
  bool OnFrame(uint8_t, const uint8_t*, size_t n) override {
    bytes += n;
    return true;
  }
  bool OnReply(const char*, size_t) override { return true; }
  void OnFramingError(const char*) override {}
};

// A stream of 1400-byte RTP frames on channels 0 and 2, received in chunks
// of the given size.
void BM_FramerInterleaved(benchmark::State& state) {
  const size_t chunk = (size_t)state.range(0);
  std::string stream;
  for (int i = 0; i < 2000; ++i) {
    size_t n = (i % 5 == 4) ? 172 : 1400;
    stream += '$';
    stream += (char)((i % 5 == 4) ? 2 : 0);
    stream += (char)(n >> 8);
    stream += (char)(n & 0xFF);
    stream += std::string(n, (char)i);
  }
  RtspFramer f(6 * 1024 * 1024);
  Sink s;
  for (auto _ : state) {
    for (size_t off = 0; off < stream.size(); off += chunk) {
      size_t n = stream.size() - off < chunk ? stream.size() - off : chunk;
      f.Feed(reinterpret_cast<const uint8_t*>(stream.data()) + off, n, s);
    }
  }
  benchmark::DoNotOptimize(s.bytes);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)stream.size());
}
BENCHMARK(BM_FramerInterleaved)->Arg(1460)->Arg(16384)->Arg(262144);

}  // namespace
