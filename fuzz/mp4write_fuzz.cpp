// The MP4 writer's unit parsers (SPS, VOL, JPEG size, AMR payloads, Annex-B
// scans) fed through CMP4Write: a description's sprop text and a run of
// units, as a device's stream would bring them, into a file that is then
// finished.
//
// Input: byte 0 picks the video payload type and the audio one; then the
// sprop text up to the first '\n'; then units, each a flag byte (bit 0:
// video), a 16-bit big-endian length and the bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CMP4Write.h"

namespace {

std::string FilePath() {
  static const std::string path = "/tmp/nvs_fuzz_mp4write_" + std::to_string(getpid()) + ".mp4";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  static const DWORD kVideoTypes[] = {96, 26, 98, 33};
  static const DWORD kAudioTypes[] = {0, 8, 97, 14};
  const DWORD videoPt = kVideoTypes[data[0] & 3];
  const DWORD audioPt = kAudioTypes[(data[0] >> 2) & 3];
  size_t pos = 1;
  const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(data + pos, '\n', size - pos));
  const size_t spropEnd = nl ? static_cast<size_t>(nl - data) : size;
  const std::string sprop(reinterpret_cast<const char*>(data + pos), spropEnd - pos);
  pos = spropEnd + 1;

  CMP4Write w;
  if (w.Open(FilePath().c_str(), 0) != 0) return 0;
  w.InitVideo(videoPt, CSize((data[0] & 0x10) ? 352 : 0, (data[0] & 0x10) ? 288 : 0), sprop.c_str());
  if (data[0] & 0x20) w.InitAudio(audioPt);
  DWORD ts = 0;
  std::vector<BYTE> unit;
  while (pos + 3 <= size) {
    const uint8_t flags = data[pos];
    const size_t n = (static_cast<size_t>(data[pos + 1]) << 8) | data[pos + 2];
    pos += 3;
    const size_t take = n < size - pos ? n : size - pos;
    unit.assign(data + pos, data + pos + take);
    pos += take;
    ts += (flags & 0x80) ? 0 : 3600;
    w.WriteFrame(flags & 1, unit.empty() ? nullptr : unit.data(), static_cast<int>(unit.size()), ts);
  }
  __int64 bytes = 0;
  w.GetFileSize(&bytes);
  w.Close();
  return 0;
}
