// Cost per frame of the decode path (CVideoDecode) against plain libavcodec
// decoding of the same H.264 streams (D1 and 1080p), of decode plus draw on
// the software display, and of the pixel converters.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <vector>

#include "CDIRECTXDraw.h"
#include "CVideoDecode.h"
#include "platform/display.h"
#include "platform/window.h"
#include "platform/testhooks.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace {

using Bytes = std::vector<uint8_t>;
// Equal to the 25-frame GOP set in the encoder, so a pass over the stream covers one GOP length.
const int kFrames = 25;

// One second of H.264 at the size, made once.
const std::vector<Bytes>& Stream(int w, int h) {
  static std::map<int, std::vector<Bytes>> cache;
  // The key is unique while the height stays below 10000: 720x576 gives 7200576. Entries of a
  // std::map do not move, so references returned earlier stay valid when another size is added.
  std::vector<Bytes>& packets = cache[w * 10000 + h];
  if (!packets.empty()) return packets;
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  // An empty list tells the callers that the encoder is missing, and they skip with an error. It
  // is not remembered as a result, so the next call looks again.
  if (!codec) return packets;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = w;
  ctx->height = h;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = AVRational{1, 25};
  ctx->gop_size = 25;
  // Without B-frames the packets come out in display order, and the decoders under test need no
  // reordering.
  ctx->max_b_frames = 0;
  av_opt_set(ctx->priv_data, "preset", "veryfast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  avcodec_open2(ctx, codec, nullptr);
  AVFrame* f = av_frame_alloc();
  f->width = w;
  f->height = h;
  f->format = AV_PIX_FMT_YUV420P;
  av_frame_get_buffer(f, 0);
  AVPacket* pkt = av_packet_alloc();
  // One round more than there are frames: the last one sends a null frame, which makes the encoder
  // give out whatever it still holds.
  for (int i = 0; i <= kFrames; ++i) {
    if (i < kFrames) {
      // The encoder may still hold a reference to the previous picture; this gives the frame its
      // own buffer before the pixels are overwritten.
      av_frame_make_writable(f);
      // The pattern shifts with i, so successive frames differ and there is motion to code. For x
      // = 10, y = 3, i = 1 the luma is 12 ^ 4 = 8.
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>((x + 2 * i) ^ (y + i));
      for (int p = 1; p < 3; ++p)
        for (int y = 0; y < h / 2; ++y)
          for (int x = 0; x < w / 2; ++x) f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>(x * p + y + i);
      f->pts = i;
      avcodec_send_frame(ctx, f);
    } else {
      avcodec_send_frame(ctx, nullptr);
    }
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      packets.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  }
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&ctx);
  return packets;
}

// The baseline for DecodePath: same packets, with opening and freeing the codec kept outside the
// timed part.
void PlainLibavcodec(benchmark::State& state) {
  int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const std::vector<Bytes>& packets = Stream(w, h);
  if (packets.empty()) {
    state.SkipWithError("libx264 not available");
    return;
  }
  std::vector<Bytes> padded;
  for (const Bytes& p : packets) {
    Bytes b(p);
    // libavcodec may read past the end of a packet, so its input needs this many zero bytes behind
    // it. The packet size passed later is still the unpadded one.
    b.resize(p.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    padded.push_back(b);
  }
  int64_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // One thread keeps the figure a per-frame cost on one core and avoids the output delay that
    // frame threading adds.
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    state.ResumeTiming();
    for (size_t i = 0; i < packets.size(); ++i) {
      pkt->data = padded[i].data();
      pkt->size = static_cast<int>(packets[i].size());
      avcodec_send_packet(ctx, pkt);
      // A packet need not give exactly one frame, so frames are counted as they come out, not
      // taken from the number of packets.
      while (avcodec_receive_frame(ctx, frame) == 0) {
        benchmark::DoNotOptimize(frame->data[0][0]);
        ++frames;
      }
    }
    state.PauseTiming();
    // The packet only borrowed the memory of padded, so the pointer is cleared before the packet
    // is freed.
    pkt->data = nullptr;
    pkt->size = 0;
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(frames);
  // kIsRate divides the frames by the measured time and kInvert turns the result over: 50 frames
  // in 0.1 s are 500 per second, so 0.002 s per frame. OneK affects only how the number is
  // printed.
  state.counters["us_per_frame"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                         benchmark::Counter::OneK::kIs1000);
}

void DecodePath(benchmark::State& state) {
  int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const std::vector<Bytes>& packets = Stream(w, h);
  if (packets.empty()) {
    state.SkipWithError("libx264 not available");
    return;
  }
  // AVDecode takes a non-const pointer, so it gets private copies and the cached stream shared by
  // the benchmarks stays as encoded.
  std::vector<Bytes> copies(packets);
  int64_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each pass starts with a new decoder, because the stream starts again from its first frame
    // and no reference pictures should carry over from the pass before.
    CVideoDecode dec;
    dec.InitDecode(w, h, NVS_CODEC_ID_H264, 0);
    state.ResumeTiming();
    for (Bytes& p : copies) {
      BYTE* pic = nullptr;
      int key = 0;
      // The picture pointer is read only after a non-zero return; a call without a picture is not
      // counted as a frame.
      if (dec.AVDecode(p.data(), static_cast<int>(p.size()), &pic, key)) {
        benchmark::DoNotOptimize(pic[0]);
        ++frames;
      }
    }
    state.PauseTiming();
    // Closing explicitly while the timer is paused leaves only the destructor itself to run in
    // timed code at the end of the loop body.
    dec.UnInitDecode();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(frames);
  state.counters["us_per_frame"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                         benchmark::Counter::OneK::kIs1000);
}

void DecodeAndDraw(benchmark::State& state) {
  int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const std::vector<Bytes>& packets = Stream(w, h);
  if (packets.empty()) {
    state.SkipWithError("libx264 not available");
    return;
  }
  NvsDisplayReset();
  HWND hwnd = NvsCreateWindow("bench", [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
  // The window is 1280x720 while the registered case decodes 1920x1080, so picture and window
  // differ in size.
  NvsTestSetWindowGeometry(hwnd, RECT{0, 0, 1280, 720}, POINT{0, 0}, 0);
  std::vector<Bytes> copies(packets);
  int64_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CVideoDecode dec;
    dec.InitDecode(w, h, NVS_CODEC_ID_H264, 0);
    CDIRECTXDraw renderer;
    renderer.InitDirectDraw(hwnd, w, h, 1);
    state.ResumeTiming();
    for (Bytes& p : copies) {
      BYTE* pic = nullptr;
      int key = 0;
      if (dec.AVDecode(p.data(), static_cast<int>(p.size()), &pic, key)) {
        // The picture is one contiguous 4:2:0 buffer. For 1920x1080 the luma takes 2073600 bytes,
        // the first chroma plane starts there and the second at 2592000, a quarter of the luma
        // size later.
        renderer.DrawImageFromYUVBuf(nullptr, pic, pic + w * h, pic + w * h * 5 / 4);
        ++frames;
      }
    }
    state.PauseTiming();
    dec.UnInitDecode();
    state.ResumeTiming();
  }
  // The renderers are local to the loop body, so the last one is gone before its window is
  // destroyed.
  DestroyWindow(hwnd);
  state.SetItemsProcessed(frames);
  state.counters["us_per_frame"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                         benchmark::Counter::OneK::kIs1000);
}

// Brings the base class converters into public scope, so the benchmarks can call them directly
// without a window or a decoded picture.
class Converters : public CDIRECTXDraw {
 public:
  using CDIRECTXDraw::YUVToRGB24;
  using CDIRECTXDraw::YUVToRGB32;
  using CDIRECTXDraw::YUVToRGB565;
};

// Converts one flat 1080p picture per iteration, with every input byte 100. The output has four
// bytes per pixel, hence the row stride of w * 4 = 7680.
void ConvertRgb32(benchmark::State& state) {
  const int w = 1920, h = 1080;
  std::vector<BYTE> yuv(w * h * 3 / 2, 100), out(w * h * 4);
  Converters c;
  for (auto _ : state) {
    c.YUVToRGB32(yuv.data(), w, yuv.data() + w * h, yuv.data() + w * h * 5 / 4, w / 2, out.data(), w, h, w * 4);
    benchmark::DoNotOptimize(out[0]);
  }
  state.SetItemsProcessed(state.iterations());
}

// As ConvertRgb32, but with two bytes per pixel, so a row takes 3840 bytes.
void ConvertRgb565(benchmark::State& state) {
  const int w = 1920, h = 1080;
  std::vector<BYTE> yuv(w * h * 3 / 2, 100), out(w * h * 2);
  Converters c;
  for (auto _ : state) {
    c.YUVToRGB565(yuv.data(), w, yuv.data() + w * h, yuv.data() + w * h * 5 / 4, w / 2, out.data(), w, h, w * 2);
    benchmark::DoNotOptimize(out[0]);
  }
  state.SetItemsProcessed(state.iterations());
}

// YV12ToRGB24 is a free function, so no renderer object is needed; the output holds three bytes
// per pixel, 6220800 in all.
void CallbackRgb24(benchmark::State& state) {
  const int w = 1920, h = 1080;
  std::vector<BYTE> yuv(w * h * 3 / 2, 100), out(w * h * 3);
  for (auto _ : state) {
    YV12ToRGB24(out.data(), yuv.data(), yuv.data() + w * h, yuv.data() + w * h * 5 / 4, w, h, w, w / 2, w);
    benchmark::DoNotOptimize(out[0]);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(PlainLibavcodec)->Args({720, 576})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
// The sizes match those of PlainLibavcodec, so the difference between paired results is what the
// decode path adds.
BENCHMARK(DecodePath)->Args({720, 576})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeAndDraw)->Args({1920, 1080})->Unit(benchmark::kMillisecond);
// Here an iteration is a single picture, while in the decode benchmarks above it is the whole
// stream.
BENCHMARK(ConvertRgb32)->Unit(benchmark::kMillisecond);
BENCHMARK(ConvertRgb565)->Unit(benchmark::kMillisecond);
BENCHMARK(CallbackRgb24)->Unit(benchmark::kMillisecond);
