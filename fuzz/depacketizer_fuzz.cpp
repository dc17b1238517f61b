// Feeds a stream of RTP packets to the depacketizer: the first byte picks the
// encoding and the buffer size, then each packet is a 2-byte length, a kind
// byte (video or audio) and the packet bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "CAmrDecoder.h"
#include "media/RtpDepacketizer.h"

namespace {

struct Owner {
  int encoding = NVS_VENC_H264;
  uint32_t capacity = 0;
  uint64_t sum = 0;
};

int Sink(void* owner, BYTE* data, int length, int isVideo, int, DWORD) {
  Owner* o = static_cast<Owner*>(owner);
  // Touch every byte so a unit that points outside the buffer is found.
  for (int i = 0; i < length; ++i) o->sum += data[i];
  if (length < 0 || uint32_t(length) >= o->capacity + (isVideo ? 0u : 0x10000u)) __builtin_trap();
  if (!isVideo) {
    static CAmrDecoder amr;
    BYTE pcm[4096];
    int pcmLength = 0;
    NvsDecodeAmrPayload(data, length, amr, pcm, sizeof(pcm), pcmLength);
  } else {
    IsH264KeyUnit(data, length);
    IsMpeg4IFrame(data, length);
  }
  return 1;
}

int Encoding(void* owner) { return static_cast<Owner*>(owner)->encoding; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int kEncodings[4] = {NVS_VENC_H264, NVS_VENC_MPEG4, NVS_VENC_MJPEG, 3};
  static const uint32_t kCapacities[4] = {1024, 4096, 65536, 0x200000};
  Owner owner;
  owner.encoding = kEncodings[data[0] & 3];
  owner.capacity = kCapacities[(data[0] >> 2) & 3];
  // Exactly the capacity, not zeroed: a write past it is caught.
  std::unique_ptr<BYTE[]> buffer(new BYTE[owner.capacity]);
  RtpDepacketizer::Settings s;
  s.owner = &owner;
  s.sink = &Sink;
  s.encoding = &Encoding;
  s.invalidFormat = "invalid %d %d";
  RtpDepacketizer d(s);
  d.SetBuffer(buffer.get(), owner.capacity);
  size_t pos = 1;
  while (pos + 3 <= size) {
    size_t n = (size_t(data[pos]) << 8) | data[pos + 1];
    const int isVideo = (data[pos + 2] & 1) ? 0 : 1;
    pos += 3;
    if (n > size - pos) n = size - pos;
    // An exact-size copy, so any read past the packet is caught.
    std::vector<BYTE> packet(data + pos, data + pos + n);
    d.Feed(packet.empty() ? data : packet.data(), int(n), isVideo);
    if (d.Length() >= owner.capacity) __builtin_trap();
    pos += n;
  }
  return 0;
}
