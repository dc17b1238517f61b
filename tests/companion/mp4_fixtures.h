// Test fixtures for the MP4 tests: encoded video frames made with
// libavcodec at test time, AMR payloads made with the AMR-NB encoder, a
// mu-law encoder, an in-memory byte source and ffprobe helpers.
#pragma once

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
}

#include "IReadFile.h"

namespace mp4test {

using Bytes = std::vector<uint8_t>;

struct Packet {
  Bytes data;
  bool key;
};

enum class Vc { H264, MPEG4, MJPEG };

inline const char* EncoderName(Vc c) { return c == Vc::H264 ? "libx264" : c == Vc::MPEG4 ? "mpeg4" : "mjpeg"; }

// Encodes frames pictures of a moving gradient (or what fill draws into
// picture i); a key picture every gop.
inline std::vector<Packet> EncodeVideo(Vc codec, int w, int h, int frames, int gop,
                                       const std::function<void(int, AVFrame*)>& fill = {}) {
  std::vector<Packet> out;
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec* enc = avcodec_find_encoder_by_name(EncoderName(codec));
  if (!enc) return out;
  AVCodecContext* ctx = avcodec_alloc_context3(enc);
  ctx->width = w;
  ctx->height = h;
  ctx->time_base = AVRational{1, 25};
  ctx->framerate = AVRational{25, 1};
  ctx->gop_size = gop;
  ctx->max_b_frames = 0;
  ctx->pix_fmt = codec == Vc::MJPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
  ctx->bit_rate = 400000;
  if (codec == Vc::H264) {
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx->priv_data, "x264-params", "scenecut=0", 0);
  }
  if (avcodec_open2(ctx, enc, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return out;
  }
  AVFrame* f = av_frame_alloc();
  f->format = ctx->pix_fmt;
  f->width = w;
  f->height = h;
  av_frame_get_buffer(f, 0);
  AVPacket* pkt = av_packet_alloc();
  auto drain = [&]() {
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      out.push_back({Bytes(pkt->data, pkt->data + pkt->size), (pkt->flags & AV_PKT_FLAG_KEY) != 0});
      av_packet_unref(pkt);
    }
  };
  for (int i = 0; i < frames; ++i) {
    av_frame_make_writable(f);
    if (fill) {
      fill(i, f);
    } else {
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(x + y + i * 3);
      for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
          f->data[1][y * f->linesize[1] + x] = static_cast<uint8_t>(128 + y + i);
          f->data[2][y * f->linesize[2] + x] = static_cast<uint8_t>(64 + x - i);
        }
    }
    f->pts = i;
    f->pict_type = (i % gop == 0) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    avcodec_send_frame(ctx, f);
    drain();
  }
  avcodec_send_frame(ctx, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&ctx);
  return out;
}

// NAL units of an Annex-B buffer, without their start codes.
inline std::vector<Bytes> SplitNals(const Bytes& b) {
  std::vector<Bytes> nals;
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) starts.push_back(i + 3);
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
    while (end > starts[k] && b[end - 1] == 0) --end;
    nals.push_back(Bytes(b.begin() + starts[k], b.begin() + end));
  }
  return nals;
}

// The packet as the reader gives it back: every NAL behind 00 00 00 01.
inline Bytes NormalizedAnnexB(const Bytes& b) {
  Bytes out;
  for (const Bytes& n : SplitNals(b)) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

inline Bytes WithStartCode(const Bytes& nal) {
  Bytes out = {0, 0, 0, 1};
  out.insert(out.end(), nal.begin(), nal.end());
  return out;
}

// AMR-NB storage frames (TOC + speech) of a 400 Hz tone, one per 20 ms.
inline std::vector<Bytes> EncodeAmrFrames(int count, int mode) {
  std::vector<Bytes> out;
  void* st = Encoder_Interface_init(0);
  short pcm[160];
  unsigned char buf[64];
  for (int i = 0; i < count; ++i) {
    for (int k = 0; k < 160; ++k) pcm[k] = static_cast<short>(8000 * std::sin((i * 160 + k) * 2 * M_PI * 400 / 8000));
    int n = Encoder_Interface_Encode(st, static_cast<Mode>(mode), pcm, buf, 0);
    out.push_back(Bytes(buf, buf + n));
  }
  Encoder_Interface_exit(st);
  return out;
}

// An octet-aligned RTP payload: CMR, then the TOCs (F bit on all but the
// last), then the speech bytes of each frame.
inline Bytes AmrPayload(const std::vector<Bytes>& frames, uint8_t cmr = 0xF0) {
  Bytes p = {cmr};
  for (size_t i = 0; i < frames.size(); ++i)
    p.push_back(static_cast<uint8_t>((frames[i][0] & 0x7F) | (i + 1 < frames.size() ? 0x80 : 0)));
  for (const Bytes& f : frames) p.insert(p.end(), f.begin() + 1, f.end());
  return p;
}

inline uint8_t MulawEncode(int16_t s) {
  const int kBias = 0x84;
  int sign = (s >> 8) & 0x80;
  int v = sign ? -static_cast<int>(s) : s;
  if (v > 32635) v = 32635;
  v += kBias;
  int exp = 7;
  for (int mask = 0x4000; (v & mask) == 0 && exp > 0; mask >>= 1) --exp;
  int mant = (v >> (exp + 3)) & 0x0F;
  return static_cast<uint8_t>(~(sign | (exp << 4) | mant));
}

// n bytes of a mu-law 1 kHz tone starting at sample index first.
inline Bytes MulawTone(int first, int n) {
  Bytes out(n);
  for (int i = 0; i < n; ++i) out[i] = MulawEncode(static_cast<int16_t>(6000 * std::sin((first + i) * 2 * M_PI / 8)));
  return out;
}

// Runs a shell command; returns its exit status and stdout (+stderr when asked).
inline int Run(const std::string& cmd, std::string* output) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  if (output) output->clear();
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
    if (output) output->append(buf, n);
  int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// ffprobe -count_frames -show_streams in "flat" form.
inline std::string Probe(const std::string& path) {
  std::string out;
  Run("ffprobe -v error -count_frames -show_streams -show_format -of flat '" + path + "' 2>&1", &out);
  return out;
}

// The value of key (e.g. "streams.stream.0.codec_name") in flat output.
inline std::string Field(const std::string& flat, const std::string& key) {
  std::string k = key + "=";
  size_t p = 0;
  while ((p = flat.find(k, p)) != std::string::npos) {
    if (p == 0 || flat[p - 1] == '\n') {
      size_t v = p + k.size();
      size_t e = flat.find('\n', v);
      std::string val = flat.substr(v, e == std::string::npos ? std::string::npos : e - v);
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      return val;
    }
    p += k.size();
  }
  return std::string();
}

// Index of the stream of a media type ("video"/"audio") in flat output, -1 if none.
inline int StreamOf(const std::string& flat, const std::string& type) {
  for (int i = 0; i < 4; ++i)
    if (Field(flat, "streams.stream." + std::to_string(i) + ".codec_type") == type) return i;
  return -1;
}

// ffmpeg decode of the whole file; returns what it printed at level error.
inline std::string DecodeErrors(const std::string& path) {
  std::string out;
  int rc = Run("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1", &out);
  if (rc != 0) out += "\n(exit " + std::to_string(rc) + ")";
  return out;
}

inline Bytes ReadFileBytes(const std::string& path) {
  Bytes b;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return b;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) b.insert(b.end(), buf, buf + n);
  fclose(f);
  return b;
}

// A folder of this process for the test files, removed at exit.
inline std::string TempPath(const std::string& name) {
  struct Dir {
    std::string path;
    Dir() {
      char tmpl[] = "/tmp/nvs_mp4_XXXXXX";
      if (mkdtemp(tmpl)) path = tmpl;
    }
    ~Dir() {
      if (!path.empty()) Run("rm -rf '" + path + "'", nullptr);
    }
  };
  static Dir dir;
  return dir.path + "/" + name;
}

// In-memory byte source that behaves like the remote one: Seek takes every
// offset as absolute, Read is all-or-nothing. It records what it was asked.
class MemReadFile : public IReadFile {
 public:
  explicit MemReadFile(Bytes data, int* deletes = nullptr) : m_data(std::move(data)), m_deletes(deletes) {}
  ~MemReadFile() override {
    if (m_deletes) ++*m_deletes;
  }
  int Seek(long offset, int origin) override {
    ++seeks;
    if (origin != 0) ++badOrigins;
    m_pos = offset;
    return 0;
  }
  long GetLength() override { return lengthOverride >= 0 ? lengthOverride : static_cast<long>(m_data.size()); }
  long GetPos() override { return m_pos; }
  int Read(void* buffer, int size, int count) override {
    ++reads;
    long want = static_cast<long>(size) * count;
    if (m_pos < 0 || want <= 0 || m_pos + want > static_cast<long>(m_data.size())) {
      ++pastEnd;
      return 0;
    }
    std::memcpy(buffer, m_data.data() + m_pos, static_cast<size_t>(want));
    m_pos += want;
    return count;
  }
  BOOL IsOpen() override { return TRUE; }

  int seeks = 0, reads = 0, badOrigins = 0, pastEnd = 0;
  long lengthOverride = -1;

 private:
  Bytes m_data;
  long m_pos = 0;
  int* m_deletes;
};

}  // namespace mp4test
