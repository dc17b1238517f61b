// Video loops: the test picture encoded by libx264 (through libavcodec),
// libavcodec's MPEG-4 part 2 encoder, or libjpeg for Motion JPEG.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "devicesim/media.h"

extern "C" {
#include <jpeglib.h>
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace devicesim {

// Picks the chroma for a luma position: neutral grey in the top 16 rows, where the frame number
// blocks lie, and one fixed pair per quadrant below. In a 352x288 picture, (200, 150) is right of
// 176 and below 144, so q = 2 + 1 = 3 and U = V = 160.
void testPatternChroma(int x, int y, int width, int height, uint8_t& u, uint8_t& v) {
  if (y < 16) {
    u = v = 128;
    return;
  }
  static const uint8_t kU[4] = {96, 160, 104, 160};
  static const uint8_t kV[4] = {160, 96, 104, 160};
  int q = (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0);
  u = kU[q];
  v = kV[q];
}

// Converts full-range RGB to limited-range chroma. The 128.5 is the 128 offset plus a half, so
// that the truncating cast rounds to nearest. Pure red (255, 0, 0) gives u = 90.76, cut to 90, and
// v = 240.4, cut to 240; any grey gives 128 for both because each row of factors sums to zero.
void chromaFromRgb(int r, int g, int b, int& u, int& v) {
  u = static_cast<int>(-0.148 * r - 0.291 * g + 0.439 * b + 128.5);
  v = static_cast<int>(0.439 * r - 0.368 * g - 0.071 * b + 128.5);
}

// Draws picture n as planar 4:2:0 with a diagonal ramp that moves two samples per picture, then
// stamps n into the top rows as black and white blocks. readFrameNumber reads these blocks back,
// so block size, bit order and levels must change in both together.
void drawTestPicture(int n, int width, int height, std::vector<uint8_t>& y, std::vector<uint8_t>& u,
                     std::vector<uint8_t>& v, bool inverted, bool colour) {
  // Rounds up so that an odd width or height still has chroma for its last column or row.
  int cw = (width + 1) / 2, ch = (height + 1) / 2;
  y.assign(static_cast<size_t>(width) * height, 0);
  // The flat chroma also changes with inversion, so a scene change shows in all three planes. With
  // colour set, the quadrant chroma overwrites these values.
  u.assign(static_cast<size_t>(cw) * ch, inverted ? 80 : 128);
  v.assign(u.size(), inverted ? 176 : 128);
  if (colour)
    for (int r = 0; r < ch; ++r)
      for (int c = 0; c < cw; ++c)
        testPatternChroma(2 * c, 2 * r, width, height, u[static_cast<size_t>(r) * cw + c],
                          v[static_cast<size_t>(r) * cw + c]);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) {
      // The ramp covers 80..143 with colour and 60..187 without; inverting maps these to 112..175
      // and 68..195.
      int g = colour ? 80 + ((c + r + 2 * n) % 64) : 60 + ((c + r + 2 * n) % 128);
      y[static_cast<size_t>(r) * width + c] = static_cast<uint8_t>(inverted ? 255 - g : g);
    }
  // One 16-sample block per bit: width 352 has room for 22 but uses 16, while width 176 gives 11
  // bits, so numbers there wrap at 2048.
  int bits = std::min(16, width / 16);
  if (height < 16) return;
  for (int b = 0; b < bits; ++b) {
    // The leftmost block holds the highest bit. With 16 bits, n = 5 turns blocks 13 and 15 white.
    // The blocks are drawn after the ramp and are not inverted, so the number reads the same in
    // either scene.
    bool one = (n >> (bits - 1 - b)) & 1;
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) y[static_cast<size_t>(r) * width + b * 16 + c] = one ? 235 : 16;
  }
}

// Recovers the number stamped by drawTestPicture from a decoded luma plane, or returns -1 when the
// picture is too low or a block is neither clearly dark nor clearly bright. The stride is separate
// from the width because decoders pad their rows.
int readFrameNumber(const uint8_t* y, int stride, int width, int height) {
  if (height < 16) return -1;
  int bits = std::min(16, width / 16);
  int n = 0;
  for (int b = 0; b < bits; ++b) {
    int sum = 0;
    // Averages only the middle 4x4 samples of each block, away from edges that lossy coding and
    // the neighbouring blocks blur.
    for (int r = 6; r < 10; ++r)
      for (int c = 6; c < 10; ++c) sum += y[static_cast<size_t>(r) * stride + b * 16 + c];
    int mean = sum / 16;
    // Black is drawn as 16 and white as 235, so a mean of 91..159 means a damaged or foreign
    // picture and is refused instead of guessed.
    if (mean > 90 && mean < 160) return -1;
    n = (n << 1) | (mean >= 160 ? 1 : 0);
  }
  return n;
}

namespace {

// An unset loop length becomes two key intervals, for example 50 pictures at an interval of 25.
// With non-IDR keys that is one normal and one inverted half, so the wrap from the last picture to
// the first is a scene change as well.
int loopLength(const VideoSettings& s) {
  int k = std::max(1, s.keyInterval);
  return s.loopFrames > 0 ? s.loopFrames : 2 * k;
}

// At an interval of 25, pictures 0..24 are normal, 25..49 inverted, 50..74 normal again.
bool pictureInverted(const VideoSettings& s, int n) {
  // Non-IDR key pictures are made by a scene change at every key interval.
  return s.nonIdrKeys && ((n / std::max(1, s.keyInterval)) % 2 == 1);
}

// Annex B byte stream into NAL units without start codes.
std::vector<std::string> splitAnnexB(const uint8_t* d, size_t n) {
  std::vector<std::string> out;
  // npos means that no start code has been seen yet; bytes ahead of the first one are dropped.
  size_t i = 0, start = std::string::npos;
  while (i + 3 <= n) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      if (start != std::string::npos) {
        // Zeros before a start code are its own fourth byte or padding, as a NAL unit cannot end
        // in a zero byte. In 00 00 00 01 67 AA 00 00 00 01 68 the second match is at offset 7, and
        // end steps back to 6, leaving 67 AA.
        size_t end = i;
        while (end > start && d[end - 1] == 0) --end;
        out.emplace_back(reinterpret_cast<const char*>(d + start), end - start);
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  // The last unit has no start code after it and runs to the end of the buffer.
  if (start != std::string::npos && start < n) out.emplace_back(reinterpret_cast<const char*>(d + start), n - start);
  return out;
}

// Owns the libav objects of one encoder run, so that an exception on any path through runEncoder
// still frees them. The free functions accept members that are still null.
struct CodecCtx {
  AVCodecContext* c = nullptr;
  AVFrame* f = nullptr;
  AVPacket* p = nullptr;
  ~CodecCtx() {
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&c);
  }
};

void fillFrame(AVFrame* f, const VideoSettings& s, int n) {
  std::vector<uint8_t> y, u, v;
  drawTestPicture(n, s.width, s.height, y, u, v, pictureInverted(s, n), s.colourPattern);
  // The encoder may still hold a reference to the buffer of the previous picture; this gives the
  // frame its own copy before the samples are overwritten.
  if (av_frame_make_writable(f) < 0) throw std::runtime_error("devicesim: frame not writable");
  // Copies row by row because linesize may be larger than the picture width.
  for (int r = 0; r < s.height; ++r) std::memcpy(f->data[0] + r * f->linesize[0], &y[r * s.width], s.width);
  int cw = (s.width + 1) / 2, ch = (s.height + 1) / 2;
  for (int r = 0; r < ch; ++r) {
    std::memcpy(f->data[1] + r * f->linesize[1], &u[static_cast<size_t>(r) * cw], cw);
    std::memcpy(f->data[2] + r * f->linesize[2], &v[static_cast<size_t>(r) * cw], cw);
  }
  // Counts in units of time_base, which is 1/fps, so consecutive pictures are one tick apart.
  f->pts = n;
}

// Runs the encoder over the loop and hands every packet to sink.
template <class Sink>
void runEncoder(const char* name, const VideoSettings& s, bool globalHeader, Sink sink,
                std::string* extradata) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (!codec) throw std::runtime_error(std::string("devicesim: encoder \"") + name + "\" is not available in libavcodec");
  CodecCtx x;
  x.c = avcodec_alloc_context3(codec);
  x.c->width = s.width;
  x.c->height = s.height;
  x.c->time_base = AVRational{1, s.fps};
  x.c->framerate = AVRational{s.fps, 1};
  x.c->pix_fmt = AV_PIX_FMT_YUV420P;
  // Without B pictures, packets come out in display order, so the index in the loop is also the
  // picture number drawn into it.
  x.c->max_b_frames = 0;
  x.c->thread_count = 1;
  // Together with the single thread, this keeps the output repeatable from run to run.
  x.c->flags |= AV_CODEC_FLAG_BITEXACT;
  if (globalHeader) x.c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int k = std::max(1, s.keyInterval);
  x.c->gop_size = s.nonIdrKeys ? 1000 : k;
  if (s.bitrate > 0) x.c->bit_rate = s.bitrate;
  if (std::strcmp(name, "libx264") == 0) {
    av_opt_set(x.c->priv_data, "profile", "baseline", 0);
    av_opt_set(x.c->priv_data, "preset", "veryfast", 0);
    char params[256];
    if (s.nonIdrKeys)
      std::snprintf(params, sizeof params,
                    "keyint=1000:min-keyint=1000:scenecut=100:bframes=0:sliced-threads=0:aud=0:threads=1");
    else
      std::snprintf(params, sizeof params,
                    "keyint=%d:min-keyint=%d:scenecut=0:bframes=0:sliced-threads=0:aud=0:threads=1", k, k);
    if (s.slicesPerPicture > 1) {
      size_t used = std::strlen(params);
      std::snprintf(params + used, sizeof params - used, ":slices=%d", s.slicesPerPicture);
    }
    av_opt_set(x.c->priv_data, "x264-params", params, 0);
  } else {
    // Default of one bit per eight pixels: 352x288 at 25 fps gives 316800 bit/s. The cast widens
    // before multiplying, since large sizes would overflow an int.
    if (s.bitrate <= 0) x.c->bit_rate = static_cast<int64_t>(s.width) * s.height * s.fps / 8;
  }
  if (avcodec_open2(x.c, codec, nullptr) < 0)
    throw std::runtime_error(std::string("devicesim: cannot open encoder \"") + name + "\"");
  // The global header exists only once the encoder is open, so it cannot be fetched earlier.
  if (extradata && x.c->extradata) extradata->assign(reinterpret_cast<char*>(x.c->extradata), x.c->extradata_size);
  x.f = av_frame_alloc();
  x.f->format = AV_PIX_FMT_YUV420P;
  x.f->width = s.width;
  x.f->height = s.height;
  if (av_frame_get_buffer(x.f, 0) < 0) throw std::runtime_error("devicesim: no frame buffer");
  x.p = av_packet_alloc();
  int total = loopLength(s);
  // Takes packets until the encoder wants more input or is finished. The data belongs to the
  // packet and is released right after the call, so sink must copy what it keeps.
  auto drain = [&]() {
    while (avcodec_receive_packet(x.c, x.p) == 0) {
      sink(x.p->data, static_cast<size_t>(x.p->size), (x.p->flags & AV_PKT_FLAG_KEY) != 0);
      av_packet_unref(x.p);
    }
  };
  for (int n = 0; n < total; ++n) {
    fillFrame(x.f, s, n);
    // Key pictures exactly at the key interval, whatever the encoder would choose.
    x.f->pict_type = (!s.nonIdrKeys && n % k == 0) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // The same frame object is used for each picture, which is why pict_type is set again every
    // time, to NONE as well as to I.
    if (avcodec_send_frame(x.c, x.f) < 0) throw std::runtime_error("devicesim: encoder refused a frame");
    drain();
  }
  // A null frame starts the flush; the drain after it collects pictures the encoder still held
  // back.
  avcodec_send_frame(x.c, nullptr);
  drain();
}

// Stores each picture as a list of NAL units without start codes. The parameter sets are taken
// from the global header once and then placed before each IDR picture.
void encodeH264(VideoLoop& L) {
  const VideoSettings& s = L.settings;
  std::string extra;
  runEncoder("libx264", s, true, [&](const uint8_t* d, size_t n, bool) {
    VideoFrame f;
    for (auto& nal : splitAnnexB(d, n)) {
      if (nal.empty()) continue;
      int t = nal[0] & 0x1F;
      if (t == 6 || t == 9) continue;  // SEI and delimiters are not sent
      if (t == 7 || t == 8) continue;  // parameter sets come from the global header
      // Type 5 is an IDR slice. In a type 1 slice, 0x88 is the bit 1 (first macroblock 0) followed
      // by 0001000 (slice type 7, all slices I), which marks a non-IDR key picture.
      if (t == 5 || (t == 1 && nal.size() > 1 && static_cast<uint8_t>(nal[1]) == 0x88)) f.key = true;
      f.units.push_back(nal);
    }
    L.frames.push_back(std::move(f));
  }, &extra);
  for (auto& nal : splitAnnexB(reinterpret_cast<const uint8_t*>(extra.data()), extra.size())) {
    if (nal.empty()) continue;
    int t = nal[0] & 0x1F;
    if (t == 7 && L.sps.empty()) L.sps = nal;
    if (t == 8 && L.pps.empty()) L.pps = nal;
  }
  if (L.sps.empty() || L.pps.empty()) throw std::runtime_error("devicesim: libx264 gave no SPS/PPS");
  // Insertions at the front run in reverse: PPS, then SPS, then the delimiter, which gives the
  // sending order delimiter, SPS, PPS, slices. A non-IDR key picture has key set but gets no
  // parameter sets.
  for (auto& f : L.frames) {
    bool idr = false;
    for (auto& u : f.units) idr = idr || (u[0] & 0x1F) == 5;
    if (idr) {
      f.units.insert(f.units.begin(), L.pps);
      f.units.insert(f.units.begin(), L.sps);
    }
    // primary_pic_type 0 (I slices) for key pictures, 1 (I or P) otherwise.
    if (s.accessUnitDelimiters) f.units.insert(f.units.begin(), std::string(f.key ? "\x09\x10" : "\x09\x30", 2));
  }
}

// MSB-first bit writer for the device's own VOL.
struct BitWriter {
  std::string out;
  int used = 0;
  uint8_t cur = 0;
  // Bits collect in cur and reach out only as full bytes, so a writer must end on a byte boundary
  // or lose its last bits. nextStartCode ensures that; when already aligned it adds a whole byte,
  // 0x7F.
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      cur = static_cast<uint8_t>((cur << 1) | ((v >> i) & 1));
      if (++used == 8) {
        out.push_back(static_cast<char>(cur));
        used = 0;
        cur = 0;
      }
    }
  }
  void nextStartCode() {  // a zero bit, then ones up to the byte boundary
    put(0, 1);
    while (used != 0) put(1, 1);
  }
};

// Builds a second configuration for the same picture size that differs in its bits from the
// encoder's own. The profile byte is passed in so that both declare the same level.
std::string ownMpeg4Config(int width, int height, uint8_t profileLevel) {
  BitWriter w;
  auto startCode = [&](uint8_t c) { w.put(0x000001, 24); w.put(c, 8); };
  startCode(0xB0);
  w.put(profileLevel, 8);
  startCode(0xB5);
  w.put(0, 1);      // is_visual_object_identifier
  w.put(1, 4);      // visual_object_type: video
  w.put(0, 1);      // video_signal_type
  // The six bits 0, 0001, 0 are padded with 01 to the byte 0x09, so the next start code begins on
  // a byte boundary.
  w.nextStartCode();
  startCode(0x00);  // video_object
  startCode(0x20);  // video_object_layer
  w.put(0, 1);      // random_accessible_vol
  w.put(1, 8);      // video_object_type_indication: simple
  w.put(0, 1);      // is_object_layer_identifier
  w.put(1, 4);      // aspect_ratio_info: square
  w.put(0, 1);      // vol_control_parameters
  w.put(0, 2);      // shape: rectangular
  w.put(1, 1);      // marker
  w.put(25, 16);    // vop_time_increment_resolution
  w.put(1, 1);      // marker
  w.put(0, 1);      // fixed_vop_rate
  w.put(1, 1);      // marker
  // Sizes are 13-bit fields with a marker bit on either side; the 4096 limit in videoLoop fits
  // them.
  w.put(static_cast<uint32_t>(width), 13);
  w.put(1, 1);
  w.put(static_cast<uint32_t>(height), 13);
  w.put(1, 1);
  w.put(0, 1);      // interlaced
  w.put(1, 1);      // obmc_disable
  w.put(0, 1);      // sprite_enable
  w.put(0, 1);      // not_8_bit
  w.put(0, 1);      // quant_type
  w.put(1, 1);      // complexity_estimation_disable
  w.put(1, 1);      // resync_marker_disable
  w.put(0, 1);      // data_partitioned
  w.put(0, 1);      // scalability
  w.nextStartCode();
  return w.out;
}

size_t findStartCode(const std::string& s, uint8_t code, size_t from = 0) {
  for (size_t i = from; i + 4 <= s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && static_cast<uint8_t>(s[i + 3]) == code) return i;
  return std::string::npos;
}

// Keeps each packet as one unit. Without a global header the encoder writes its configuration in
// front of key pictures, from where it is copied and, if not wanted in band, cut off.
void encodeMpeg4(VideoLoop& L) {
  runEncoder("mpeg4", L.settings, false, [&](const uint8_t* d, size_t n, bool) {
    VideoFrame f;
    f.units.emplace_back(reinterpret_cast<const char*>(d), n);
    const std::string& u = f.units[0];
    // A key packet opens with 00 00 01 B0, so the fourth byte identifies it.
    f.key = u.size() > 4 && static_cast<uint8_t>(u[3]) == 0xB0;
    if (f.key) {
      size_t gov = findStartCode(u, 0xB3);
      size_t vop = findStartCode(u, 0xB6);
      // The configuration ends at the first GOV or VOP start code. npos is the largest size_t, so
      // min picks whichever of the two was found.
      size_t end = std::min(gov, vop);
      if (end != std::string::npos && L.mpeg4Config.empty()) L.mpeg4Config = u.substr(0, end);
      if (end != std::string::npos && !L.settings.mpeg4InBandConfig) f.units[0].erase(0, end);
    }
    L.frames.push_back(std::move(f));
  }, nullptr);
  // Byte 4, right after the B0 start code, is the profile and level used below; five bytes are the
  // least that holds it.
  if (L.mpeg4Config.size() < 5) throw std::runtime_error("devicesim: MPEG-4 encoder gave no in-band VOL");
  L.mpeg4OwnConfig = ownMpeg4Config(L.settings.width, L.settings.height, static_cast<uint8_t>(L.mpeg4Config[4]));
}

struct JpegError {
  jpeg_error_mgr mgr;
};

// libjpeg requires that error_exit does not return, and its default ends the process. Throwing
// instead leads to the catch block of encodeJpegPicture.
void jpegErrorExit(j_common_ptr cinfo) {
  char msg[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, msg);
  throw std::runtime_error(std::string("devicesim: libjpeg: ") + msg);
}

std::string encodeJpegPicture(const VideoSettings& s, int n) {
  std::vector<uint8_t> y, u, v;
  drawTestPicture(n, s.width, s.height, y, u, v, false, s.colourPattern);
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // The error manager must be in place before jpeg_create_compress, which can already report
  // errors through it.
  c.err = jpeg_std_error(&err);
  err.error_exit = jpegErrorExit;
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long memSize = 0;
  std::string out;
  try {
    jpeg_mem_dest(&c, &mem, &memSize);
    c.image_width = static_cast<JDIMENSION>(s.width);
    c.image_height = static_cast<JDIMENSION>(s.height);
    c.input_components = 3;
    c.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&c);
    // This call resets the sampling factors, so they are set after it.
    jpeg_set_colorspace(&c, JCS_YCbCr);
    // TRUE limits table entries to 255, which keeps them 8 bits wide as splitJpeg demands.
    jpeg_set_quality(&c, s.jpegQuality, TRUE);
    // RFC 2435 does not send Huffman tables; the receiver assumes the standard ones, so the
    // encoder must not make its own.
    c.optimize_coding = FALSE;
    c.write_JFIF_header = FALSE;
    // Types 0 and 64 are 4:2:2, types 1 and 65 are 4:2:0; the 64 adds restart markers.
    bool is422 = (s.jpegType & 1) == 0;
    c.comp_info[0].h_samp_factor = 2;
    c.comp_info[0].v_samp_factor = is422 ? 1 : 2;
    for (int i = 1; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    if (s.jpegType >= 64) c.restart_interval = static_cast<unsigned>(s.jpegRestartInterval);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(static_cast<size_t>(s.width) * 3);
    while (c.next_scanline < c.image_height) {
      int r = static_cast<int>(c.next_scanline);
      for (int x = 0; x < s.width; ++x) {
        row[x * 3] = y[static_cast<size_t>(r) * s.width + x];
        // Repeats each chroma sample over its 2x2 luma samples to give libjpeg full-size rows,
        // which it then subsamples again. Halving the width is exact because encodeJpeg admits
        // only multiples of 8.
        row[x * 3 + 1] = u[static_cast<size_t>(r / 2) * (s.width / 2) + x / 2];
        row[x * 3 + 2] = v[static_cast<size_t>(r / 2) * (s.width / 2) + x / 2];
      }
      JSAMPROW rp = row.data();
      jpeg_write_scanlines(&c, &rp, 1);
    }
    jpeg_finish_compress(&c);
    out.assign(reinterpret_cast<char*>(mem), memSize);
  } catch (...) {
    jpeg_destroy_compress(&c);
    // libjpeg allocates the output with malloc and leaves freeing it to the caller, on success as
    // on failure.
    free(mem);
    throw;
  }
  jpeg_destroy_compress(&c);
  free(mem);
  return out;
}

// Splits a baseline JPEG file into its quantisation tables (file order) and
// the entropy-coded data between SOS and EOI.
void splitJpeg(const std::string& j, std::string& tables, std::string& scan) {
  tables.clear();
  // Starts behind the two bytes of SOI. A segment length counts its own two bytes but not the
  // marker, so the next marker is at p + 2 + len.
  size_t p = 2;
  while (p + 4 <= j.size()) {
    if (static_cast<uint8_t>(j[p]) != 0xFF) throw std::runtime_error("devicesim: JPEG marker expected");
    uint8_t m = static_cast<uint8_t>(j[p + 1]);
    size_t len = (static_cast<uint8_t>(j[p + 2]) << 8) | static_cast<uint8_t>(j[p + 3]);
    if (m == 0xDB) {
      size_t q = p + 4;
      // One segment may hold several tables of 65 bytes, an id byte and 64 values. A length of 67
      // fits one table and 132 fits two.
      while (q + 65 <= p + 2 + len) {
        if ((static_cast<uint8_t>(j[q]) >> 4) != 0) throw std::runtime_error("devicesim: 16-bit JPEG tables");
        tables.append(j, q + 1, 64);
        q += 65;
      }
    }
    if (m == 0xDA) {
      size_t begin = p + 2 + len;
      size_t end = j.size() >= 2 ? j.size() - 2 : begin;
      if (end < begin || static_cast<uint8_t>(j[end]) != 0xFF || static_cast<uint8_t>(j[end + 1]) != 0xD9)
        throw std::runtime_error("devicesim: JPEG without EOI");
      scan = j.substr(begin, end - begin);
      break;
    }
    p += 2 + len;
  }
  if (tables.size() != 128) throw std::runtime_error("devicesim: JPEG needs exactly two quantisation tables");
}

void encodeJpeg(VideoLoop& L) {
  const VideoSettings& s = L.settings;
  // The RFC 2435 header carries width and height in one byte each, in units of 8 pixels, hence 255
  // * 8 = 2040.
  if (s.width % 8 || s.height % 8 || s.width > 2040 || s.height > 2040)
    throw std::runtime_error("devicesim: Motion JPEG sizes must be multiples of 8 up to 2040");
  if (!(s.jpegType == 0 || s.jpegType == 1 || s.jpegType == 64 || s.jpegType == 65))
    throw std::runtime_error("devicesim: RFC 2435 type must be 0, 1, 64 or 65");
  L.payloadType = 26;
  int total = loopLength(s);
  for (int n = 0; n < total; ++n) {
    std::string tables, scan;
    splitJpeg(encodeJpegPicture(s, n), tables, scan);
    // Quality is the same for the whole loop, so the tables of the first picture serve all of
    // them.
    if (L.jpegTables.empty()) L.jpegTables = tables;
    VideoFrame f;
    f.key = true;
    if (s.jpegAppendEoi) scan += "\xFF\xD9";
    f.units.push_back(std::move(scan));
    L.frames.push_back(std::move(f));
  }
}

// Names a loop in the cache. A setting that changes the loop must appear here, or two different
// settings would share one result. Settings that affect only sending count too, as the loop
// carries its own copy of them. Eighteen ints of up to 11 characters and 17 slashes take at most
// 215 bytes.
std::string keyOf(const VideoSettings& s) {
  char b[256];
  std::snprintf(b, sizeof b, "%d/%d/%d/%d/%d/%d/%d/%d/%d/%d/%d/%d/%d/%d/%d/%d/%d/%d", static_cast<int>(s.codec), s.width,
                s.height, s.fps, s.keyInterval, s.loopFrames, s.nonIdrKeys, s.jpegType, s.jpegQuality,
                s.jpegInBandTables, s.jpegAppendEoi, s.jpegRestartInterval, s.bitrate, s.accessUnitDelimiters,
                s.markerOnLastPacket, s.slicesPerPicture, s.vopsPerPacket, s.colourPattern);
  if (!s.mpeg4InBandConfig) std::strncat(b, "/nocfg", sizeof b - std::strlen(b) - 1);
  return b;
}

}  // namespace

std::shared_ptr<const VideoLoop> videoLoop(const VideoSettings& s) {
  // Odd sizes: MPEG-4 only (libx264 and the RFC 2435 header need even or 8-pixel sizes).
  bool oddOk = s.codec == VideoCodec::MPEG4;
  // At least 16x16, so that the picture has room for one number block.
  if (s.width < 16 || s.height < 16 || s.width > 4096 || s.height > 4096 ||
      (!oddOk && (s.width % 2 || s.height % 2)))
    throw std::runtime_error("devicesim: unsupported picture size");
  if (s.fps < 1 || s.fps > 120) throw std::runtime_error("devicesim: frame rate must be 1..120");
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const VideoLoop>> cache;
  // Held while encoding too, so that a second caller with the same settings waits for the result
  // instead of encoding it again.
  std::lock_guard<std::mutex> lock(mu);
  auto key = keyOf(s);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  auto L = std::make_shared<VideoLoop>();
  L->settings = s;
  switch (s.codec) {
    case VideoCodec::H264: encodeH264(*L); break;
    case VideoCodec::MPEG4: encodeMpeg4(*L); break;
    case VideoCodec::MJPEG: encodeJpeg(*L); break;
  }
  if (L->frames.empty()) throw std::runtime_error("devicesim: encoder gave no pictures");
  // Reached only after success; a failed encoding throws earlier and is tried anew on the next
  // call. Callers share the cached loop and see it as const.
  cache[key] = L;
  return L;
}

}  // namespace devicesim
