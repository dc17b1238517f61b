// Arbitrary bytes into the video decoder wrapper: H.264, MPEG-4 and Motion
// JPEG, with the grid, the RGB callback, the destination formats and
// re-initialisation between packets. Pictures change size when the stream
// does (the seeds hold streams of several sizes).
//
// Input: byte 0 chooses the codec (bits 0-1), the grid (bit 2), the RGB
// callback (bit 3), key-frame support (bit 4) and the destination format
// (bits 5-6); then packets, each a 2-byte little-endian length and its bytes
// (0xFFFF re-initialises the decoder instead).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "CVideoDecode.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
}

namespace {

volatile uint8_t g_sink;

void OnRgb(BYTE* rgb, int size, void*) {
  if (size > 0) g_sink = static_cast<uint8_t>(rgb[0] ^ rgb[size - 1]);
}

const char* kGrid =
    "10000000000000000001,01000000000000000010,00100000000000000100,00010000000000001000,"
    "00001000000000010000,00000100000000100000,00000010000001000000,00000001000010000000,"
    "00000000100100000000,00000000011000000000,11111111111111111111,00000000000000000000";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const CodecID codecs[] = {NVS_CODEC_ID_H264, NVS_CODEC_ID_MPEG4, NVS_CODEC_ID_MJPEG, NVS_CODEC_ID_H264};
  static const int formats[] = {NVS_PIX_FMT_YUV420P, NVS_PIX_FMT_YUVJ420P, NVS_PIX_FMT_RGB24, NVS_PIX_FMT_YUV420P};
  uint8_t mode = data[0];
  CodecID codec = codecs[mode & 3];
  int format = formats[(mode >> 5) & 3];
  CVideoDecode dec;
  if (mode & 0x10) dec.SetSupportIFrame(0);
  if (mode & 0x08) dec.SetRGBDataCallback(OnRgb, nullptr);
  if (dec.InitDecode(352, 288, codec, format) != 1) return 0;
  if (mode & 0x04) dec.SetMotionDetectionGrid(true, kGrid);

  size_t pos = 1;
  int packets = 0;
  while (pos + 2 <= size && packets < 64) {
    size_t length = data[pos] | (static_cast<size_t>(data[pos + 1]) << 8);
    pos += 2;
    if (length == 0xFFFF) {
      dec.InitDecode(176, 144, codec, format);
      if (mode & 0x04) dec.SetMotionDetectionGrid(true, kGrid);
      continue;
    }
    if (length > size - pos) length = size - pos;
    // The decoder gets exactly the packet's bytes: ASan sees any over-read.
    std::vector<BYTE> packet(data + pos, data + pos + length);
    pos += length;
    ++packets;
    BYTE* picture = nullptr;
    int key = 0;
    if (dec.AVDecode(packet.empty() ? nullptr : packet.data(), static_cast<int>(packet.size()), &picture, key) == 1) {
      AVPixelFormat fmt = format == NVS_PIX_FMT_RGB24 ? AV_PIX_FMT_RGB24
                          : format == NVS_PIX_FMT_YUVJ420P ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
      int bytes = av_image_get_buffer_size(fmt, dec.GetWidth(), dec.GetHeight(), 1);
      if (bytes > 0) g_sink = static_cast<uint8_t>(picture[0] ^ picture[bytes - 1]);
      BYTE* last = nullptr;
      int w = 0, h = 0;
      if (dec.GetLastDecodeInfo(last, w, h) == 1 && (last != picture || w != dec.GetWidth() || h != dec.GetHeight())) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
