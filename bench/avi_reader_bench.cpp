// Opening an AVI file with its index, and reading it chunk by chunk.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "CAVIFileContainer.h"

namespace {

// 2000 video frames of 4 KiB with 320-byte audio blocks, written once.
const std::string& SampleFile() {
  // The lambda runs on the first call only, so later calls get the same path without writing the
  // file again.
  static std::string path = [] {
    char tmpl[] = "/tmp/avibench.XXXXXX";
    int fd = mkstemp(tmpl);
    // mkstemp only reserves a unique name here; the container reopens the file by path.
    if (fd >= 0) close(fd);
    CAVIFileContainer c;
    avi_t* avi = c.AVI_open_output_file(tmpl);
    c.AVI_set_video(avi, 352, 288, 25, "MP4S");
    c.AVI_set_audio(avi, 1, 8000, 8, 7);
    // At 8000 one-byte samples a second, 320 bytes last 40 ms, one frame period at 25 fps.
    std::vector<char> v(4096, 'v'), a(320, 'a');
    for (int i = 0; i < 2000; ++i) {
      // Sizes alternate between 4096 and 4095, so the file also holds odd-length chunks, which AVI
      // pads to an even offset.
      c.AVI_write_frame(avi, v.data(), static_cast<long>(v.size()) - (i & 1));
      c.AVI_write_audio(avi, a.data(), static_cast<long>(a.size()));
    }
    c.AVI_close(avi);
    std::string p = tmpl;
    atexit([] { unlink(SampleFile().c_str()); });
    return p;
  }();
  return path;
}

void BM_OpenWithIndex(benchmark::State& state) {
  CAVIFileContainer c;
  for (auto _ : state) {
    avi_t* avi = c.AVI_open_input_file(SampleFile().c_str(), 1);
    benchmark::DoNotOptimize(avi);
    c.AVI_close(avi);
  }
}
BENCHMARK(BM_OpenWithIndex);

void BM_ReadAllChunks(benchmark::State& state) {
  CAVIFileContainer c;
  avi_t* avi = c.AVI_open_input_file(SampleFile().c_str(), 1);
  std::vector<char> v(622080), a(5120);
  int64_t chunks = 0;
  for (auto _ : state) {
    // Without the rewind, passes after the first would start at the end and read nothing.
    c.AVI_seek_start(avi);
    long len = 0;
    while (c.AVI_read_data(avi, v.data(), 622080, a.data(), 5120, &len, 1) > 0) ++chunks;
  }
  // Counted over all passes, so the reported rate is chunks per second.
  state.SetItemsProcessed(chunks);
  c.AVI_close(avi);
}
BENCHMARK(BM_ReadAllChunks);

}  // namespace
