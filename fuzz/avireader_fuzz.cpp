// Opens arbitrary bytes as an AVI file over a memory byte source, under the
// local and the remote read policy, with and without the index arrays, and
// drives every reader operation over what opened.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "CAVIFileContainer.h"
#include "recording/AVIByteSource.h"
#include "recording/CAVIFileContainerCore.h"

namespace {

// The trap ends the process, which makes the fuzzer keep the input as a failure.
void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Expects an avi_t that ParseInput accepted. The steps share its position fields, so each starts
// from wherever the one before left them.
void Drive(avi_t* a, nvs_avi::IAVIByteSource& src, const nvs_avi::ReadPolicy& pol, size_t size,
           const uint8_t* data) {
  // What the index arrays say must lie inside the file.
  for (int32_t i = 0; a->video_index != nullptr && i < a->video_frames; ++i)
    Check(a->video_index[i].len >= 0 && static_cast<uint64_t>(a->video_index[i].pos) + a->video_index[i].len <= size);
  // A negative length is ruled out first, and the position is widened to 64 bits so that the sum
  // cannot wrap at 32.
  for (int32_t i = 0; a->audio_index != nullptr && i < a->audio_chunks; ++i)
    Check(a->audio_index[i].len >= 0 && static_cast<uint64_t>(a->audio_index[i].pos) + a->audio_index[i].len <= size);
  Check(a->video_index == nullptr || a->video_frames > 0);

  static std::vector<char> vbuf(8192), abuf(2048);
  int err = 0, seek = -1;
  long len = 0;
  // Forward to the end (bounded: every call moves on by at least a header).
  for (int i = 0; i < 4096; ++i) {
    // A result of 1 stands for video and 2 for audio, and the length must fit the matching buffer.
    // After -1 or -2 the walk goes on; any other result ends it.
    int r = nvs_avi::ReadData(a, src, pol, seek, vbuf.data(), static_cast<long>(vbuf.size()), abuf.data(),
                              static_cast<long>(abuf.size()), &len, 1);
    if (r == 1) Check(len >= 0 && static_cast<size_t>(len) <= vbuf.size());
    if (r == 2) Check(len >= 0 && static_cast<size_t>(len) <= abuf.size());
    if (r != 1 && r != 2 && r != -1 && r != -2) break;
  }
  for (int i = 0; i < 8; ++i)
    nvs_avi::ReadData(a, src, pol, seek, vbuf.data(), 100, abuf.data(), 100, &len, 0);

  // Both sides of each boundary: with 10 frames the first five probes are -1, 0, 1, 9 and 10,
  // followed by a value from the input and the 32-bit extremes.
  const long probes[] = {-1, 0, 1, static_cast<long>(a->video_frames) - 1, a->video_frames,
                         static_cast<long>(size > 0 ? data[0] : 7), 0x7FFFFFFFL, -0x7FFFFFFFL};
  for (long f : probes) {
    if (nvs_avi::SetVideoPosition(a, err, seek, f, &len) == 0) Check(seek >= 0 && seek < a->video_frames);
    nvs_avi::ReadData(a, src, pol, seek, vbuf.data(), static_cast<long>(vbuf.size()), abuf.data(),
                      static_cast<long>(abuf.size()), &len, f & 1);
    long fr = 0;
    nvs_avi::GetVideoPosition(a, err, &fr, &len);
    nvs_avi::FrameSize(a, err, f);
    // Written directly, past the checks of the setters, so the frame reads must cope with a
    // position outside the index.
    a->video_frame_pos = static_cast<int32_t>(f);
    nvs_avi::ReadVideoFrame(a, src, err, vbuf.data(), 512, &len, 1);
    nvs_avi::ReadVideoFrame(a, src, err, vbuf.data(), 512, &len, -1);
    nvs_avi::SetAudioPosition(a, err, f * 97);
    nvs_avi::ReadAudioFrame(a, src, err, abuf.data(), 256, &len, 1);
    nvs_avi::SetAudioFrame(a, f, &len);
    nvs_avi::ReadAudioFrame(a, src, err, abuf.data(), 256, &len, -1);
    a->audio_chunk_pos = static_cast<int32_t>(f);
    nvs_avi::ReadAudioFrame(a, src, err, abuf.data(), 256, &len, 1);
  }
  nvs_avi::SeekStart(a, src, err);
  nvs_avi::ReadData(a, src, pol, seek, vbuf.data(), 16, abuf.data(), 16, &len, 1);
}

}  // namespace

// Each input is parsed four times, under two policies with and without index arrays, each time on
// a new avi_t and byte source.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const nvs_avi::ReadPolicy* policies[] = {&nvs_avi::kLocalReadPolicy, &nvs_avi::kRemoteReadPolicy};
  for (const nvs_avi::ReadPolicy* pol : policies) {
    for (int getIndex = 0; getIndex < 2; ++getIndex) {
      // Zeroed memory matters: FreeArrays also runs after a failed parse and must find null where
      // nothing was allocated.
      avi_t* a = static_cast<avi_t*>(calloc(1, sizeof(avi_t)));
      a->mode = 1;
      nvs_avi::CMemoryAVIByteSource src(data, size);
      if (nvs_avi::ParseInput(a, src, getIndex, *pol) == 0) {
        Check(a->movi_start > 0 && a->movi_end >= a->movi_start && static_cast<uint64_t>(a->movi_end) <= size);
        Drive(a, src, *pol, size, data);
      }
      // The arrays hang off the structure, so they go first.
      nvs_avi::FreeArrays(a);
      free(a);
    }
  }
  return 0;
}
