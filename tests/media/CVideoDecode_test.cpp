// Decoder on real streams encoded here with libavcodec (libx264, mpeg4,
// mjpeg) and libjpeg, compared with what the ffmpeg tool decodes from the
// same bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "CVideoDecode.h"
#include "media/PicturePool.h"

extern "C" {
#include <jpeglib.h>
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace {

// libavcodec's own messages are of no use here.
const int kQuietLibav = (av_log_set_level(AV_LOG_FATAL), 0);

using Bytes = std::vector<uint8_t>;

// Settings for one synthetic stream. `gop` is the distance between key pictures and `bFrames` the
// number of B pictures allowed in a row; a value above 0 makes a decoder hold pictures back for
// reordering.
struct EncodeParams {
  const char* encoder;
  int width;
  int height;
  AVPixelFormat format;
  int frames;
  int gop = 12;
  int bFrames = 0;
};

// A moving picture: gradients that shift with the frame number.
void FillPicture(AVFrame* f, int index) {
  // Chroma sizes come from the format's own shifts, rounded up, so 4:2:2 and odd sizes are filled
  // to the last row and column. The loops assume 8-bit YUV in three planes.
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  int cw = AV_CEIL_RSHIFT(f->width, d->log2_chroma_w);
  int ch = AV_CEIL_RSHIFT(f->height, d->log2_chroma_h);
  for (int y = 0; y < f->height; ++y) {
    for (int x = 0; x < f->width; ++x) {
      // The cast wraps at 256. The index * 5 term makes neighbouring pictures differ, which the
      // held-picture test relies on.
      f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(x * 3 + y + index * 5);
    }
  }
  for (int y = 0; y < ch; ++y) {
    for (int x = 0; x < cw; ++x) {
      f->data[1][y * f->linesize[1] + x] = static_cast<uint8_t>(128 + ((x + index) % 64) - 32);
      f->data[2][y * f->linesize[2] + x] = static_cast<uint8_t>(128 + ((y * 2 + index) % 64) - 32);
    }
  }
}

// Encodes `frames` pictures; one packet per compressed frame, in stream order.
std::vector<Bytes> Encode(const EncodeParams& params) {
  std::vector<Bytes> packets;
  const AVCodec* codec = avcodec_find_encoder_by_name(params.encoder);
  // An encoder that is not built in, or that fails to open, gives an empty list, which callers
  // turn into a skip or a failure.
  if (!codec) return packets;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = params.width;
  ctx->height = params.height;
  ctx->pix_fmt = params.format;
  ctx->time_base = AVRational{1, 25};
  ctx->framerate = AVRational{25, 1};
  ctx->gop_size = params.gop;
  ctx->max_b_frames = params.bFrames;
  ctx->thread_count = 1;
  if (strcmp(params.encoder, "libx264") == 0) {
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    // Equal keyint and min-keyint with scene cuts off put key pictures at exact multiples of
    // `gop`. The key-flag test needs this: 10 pictures with a gop of 5 have keys at 0 and 5.
    std::string x264 = "keyint=" + std::to_string(params.gop) + ":min-keyint=" + std::to_string(params.gop) +
                       ":scenecut=0:bframes=" + std::to_string(params.bFrames);
    av_opt_set(ctx->priv_data, "x264-params", x264.c_str(), 0);
  }
  if (strcmp(params.encoder, "mjpeg") == 0) {
    ctx->color_range = AVCOL_RANGE_JPEG;
    ctx->flags |= AV_CODEC_FLAG_QSCALE;
    // With the fixed-quantiser flag set, libavcodec takes the quality in lambda units, hence the
    // factor on the 3.
    ctx->global_quality = FF_QP2LAMBDA * 3;
  }
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return packets;
  }
  AVFrame* frame = av_frame_alloc();
  frame->width = params.width;
  frame->height = params.height;
  frame->format = params.format;
  av_frame_get_buffer(frame, 0);
  AVPacket* pkt = av_packet_alloc();
  // Takes out the packets that are ready. The loop ends when the encoder wants more input or,
  // after the flush, has nothing left. The bytes are copied before the unref releases them.
  auto drain = [&]() {
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      packets.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  };
  for (int i = 0; i < params.frames; ++i) {
    // The encoder may still hold a reference to the buffer of the last picture. In that case the
    // frame gets its own copy here, so drawing does not change a picture that is still to be
    // encoded.
    av_frame_make_writable(frame);
    FillPicture(frame, i);
    frame->pts = i;
    avcodec_send_frame(ctx, frame);
    drain();
  }
  // A null frame starts the flush; without it, pictures delayed for B-picture reordering would be
  // missing at the end.
  avcodec_send_frame(ctx, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return packets;
}

// A baseline JPEG of the given size made with libjpeg (4:2:0 sampling).
Bytes EncodeJpeg(int width, int height) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  // libjpeg allocates `out` itself and has the final size ready once compression finishes. So the
  // copy comes after jpeg_finish_compress, and the buffer is released with free, as the destroy
  // call does not do it.
  jpeg_mem_dest(&cinfo, &out, &outSize);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    int y = static_cast<int>(cinfo.next_scanline);
    for (int x = 0; x < width; ++x) {
      row[x * 3 + 0] = static_cast<uint8_t>(x * 255 / width);
      row[x * 3 + 1] = static_cast<uint8_t>(y * 255 / height);
      row[x * 3 + 2] = static_cast<uint8_t>((x + y) & 0xFF);
    }
    JSAMPROW rp = row.data();
    jpeg_write_scanlines(&cinfo, &rp, 1);
  }
  jpeg_finish_compress(&cinfo);
  Bytes jpeg(out, out + outSize);
  jpeg_destroy_compress(&cinfo);
  free(out);
  return jpeg;
}

// The process id keeps test processes that run at the same time apart. Within one process the
// names repeat, so ReferenceDecode removes its files after use.
std::string TempPath(const std::string& name) {
  const char* dir = getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/nvs_video_" + std::to_string(getpid()) + "_" + name;
}

bool HaveFfmpegTool() { return system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0; }

// Pictures the ffmpeg tool decodes from the bytes, as yuv420p frames.
std::vector<Bytes> ReferenceDecode(const std::vector<Bytes>& packets, const char* demuxer, int width, int height) {
  std::string in = TempPath(std::string("in.") + demuxer);
  std::string out = TempPath("out.yuv");
  {
    // The inner scope closes the file, so all bytes are on disk before the tool opens it. Packets
    // are joined without a container, which is why the caller has to name the demuxer.
    std::ofstream f(in, std::ios::binary);
    for (const Bytes& p : packets) f.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
  }
  // Passthrough keeps the tool from repeating or dropping pictures to hold a frame rate, which
  // would break the comparison by index.
  std::string cmd = std::string("ffmpeg -hide_banner -loglevel error -y -threads 1 -f ") + demuxer + " -i " + in +
                    " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + out;
  std::vector<Bytes> frames;
  if (system(cmd.c_str()) == 0) {
    std::ifstream f(out, std::ios::binary);
    Bytes all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t size = static_cast<size_t>(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, 1));
    // The raw output has no headers, so it is cut by picture size, 352 * 288 * 3 / 2 = 152064
    // bytes for CIF, and an incomplete tail is dropped. If the command fails, the list stays
    // empty.
    for (size_t off = 0; off + size <= all.size(); off += size) frames.emplace_back(all.begin() + off, all.begin() + off + size);
  }
  remove(in.c_str());
  remove(out.c_str());
  return frames;
}

// Every picture our decoder gives for the packets, copied.
std::vector<Bytes> DecodeAll(CVideoDecode& dec, const std::vector<Bytes>& packets, std::vector<int>* keys = nullptr,
                             int* zeroResults = nullptr) {
  std::vector<Bytes> pictures;
  for (const Bytes& p : packets) {
    BYTE* pic = nullptr;
    int key = -1;
    // AVDecode takes a non-const pointer, so it gets a copy and the packets stay unchanged for a
    // second run.
    Bytes copy(p);
    if (dec.AVDecode(copy.data(), static_cast<int>(copy.size()), &pic, key)) {
      // The size is asked after the call, because a decoded picture can change the decoder's width
      // and height.
      size_t size = static_cast<size_t>(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, dec.GetWidth(), dec.GetHeight(), 1));
      pictures.emplace_back(pic, pic + size);
      if (keys) keys->push_back(key);
    } else if (zeroResults) {
      ++*zeroResults;
    }
  }
  return pictures;
}

int MaxDifference(const Bytes& a, const Bytes& b) {
  // 1000 lies above the largest byte difference, 255, so pictures of unequal size fail whatever
  // tolerance a test here uses.
  if (a.size() != b.size()) return 1000;
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

struct StreamCase {
  const char* name;
  EncodeParams stream;
  CodecID id;
  const char* demuxer;
  int tolerance;  // 0: byte-exact
};

// The test list names a case by its name, not by a dump of its bytes.
inline void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class DecoderMatchesReference : public ::testing::TestWithParam<StreamCase> {};

// Pictures are paired by index, so the decoder has to deliver them in display order, and pictures
// may be missing only at the end.
TEST_P(DecoderMatchesReference, PicturesEqualTheToolsInOrder) {
  const StreamCase& c = GetParam();
  if (!HaveFfmpegTool()) GTEST_SKIP() << "ffmpeg tool not installed";
  std::vector<Bytes> packets = Encode(c.stream);
  if (packets.empty()) GTEST_SKIP() << c.stream.encoder << " encoder not available";
  std::vector<Bytes> reference = ReferenceDecode(packets, c.demuxer, c.stream.width, c.stream.height);
  // The tool and the encoder are known to be present by now, so an empty result is a failure and
  // not a reason to skip.
  ASSERT_FALSE(reference.empty());

  CVideoDecode dec;
  if (c.id == NVS_CODEC_ID_MJPEG) dec.SetSupportIFrame(0);
  ASSERT_EQ(1, dec.InitDecode(c.stream.width, c.stream.height, c.id, 0));
  int zeros = 0;
  std::vector<Bytes> ours = DecodeAll(dec, packets, nullptr, &zeros);
  EXPECT_EQ(c.stream.width, dec.GetWidth());
  EXPECT_EQ(c.stream.height, dec.GetHeight());
  // Without a flush the pictures still held by the decoder's delay are missing.
  ASSERT_GE(reference.size(), ours.size());
  ASSERT_GE(ours.size() + 4, reference.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    int diff = MaxDifference(ours[i], reference[i]);
    EXPECT_LE(diff, c.tolerance) << "picture " << i;
  }
  // With B pictures, packets arrive in another order than pictures are shown, so some calls return
  // 0 without being an error.
  if (c.stream.bFrames > 0) {
    EXPECT_GT(zeros, 0) << "the decoder's delay gives 0 first";
  }
}

// The JPEG sources are full range and have to be converted to yuv420p, and 4:2:2 also loses half
// its chroma rows. Rounding there may differ from the tool's, so these cases allow 2 and 6 levels,
// while the other two must match exactly.
INSTANTIATE_TEST_SUITE_P(
    Streams, DecoderMatchesReference,
    ::testing::Values(StreamCase{"h264_cif", {"libx264", 352, 288, AV_PIX_FMT_YUV420P, 12}, NVS_CODEC_ID_H264, "h264", 0},
                      StreamCase{"mpeg4_bframes", {"mpeg4", 352, 288, AV_PIX_FMT_YUV420P, 12, 12, 2}, NVS_CODEC_ID_MPEG4,
                                 "m4v", 0},
                      StreamCase{"mjpeg420", {"mjpeg", 320, 240, AV_PIX_FMT_YUVJ420P, 4}, NVS_CODEC_ID_MJPEG, "mjpeg", 2},
                      StreamCase{"mjpeg422", {"mjpeg", 320, 240, AV_PIX_FMT_YUVJ422P, 4}, NVS_CODEC_ID_MJPEG, "mjpeg", 6}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// JPEG codes whole blocks, 176 x 144 here, but the reported size must stay 175 x 143. Chroma
// rounds up to 88 x 72, so the picture takes 25025 + 2 * 6336 = 37697 bytes.
TEST(CVideoDecode, OddSizeJpegIsSizedFromThePicture) {
  Bytes jpeg = EncodeJpeg(175, 143);
  CVideoDecode dec;
  dec.SetSupportIFrame(0);
  ASSERT_EQ(1, dec.InitDecode(175, 143, NVS_CODEC_ID_MJPEG, 0));
  BYTE* pic = nullptr;
  int key = 0;
  ASSERT_EQ(1, dec.AVDecode(jpeg.data(), static_cast<int>(jpeg.size()), &pic, key));
  EXPECT_EQ(1, key);
  EXPECT_EQ(175, dec.GetWidth());
  EXPECT_EQ(143, dec.GetHeight());
  size_t size = static_cast<size_t>(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, 175, 143, 1));
  Bytes ours(pic, pic + size);  // ASan checks that the whole picture is inside the buffer
  if (HaveFfmpegTool()) {
    std::vector<Bytes> reference = ReferenceDecode({jpeg}, "mjpeg", 175, 143);
    ASSERT_EQ(1u, reference.size());
    EXPECT_LE(MaxDifference(ours, reference[0]), 2);
  }
}

// RGB24 needs 175 * 143 * 3 = 75075 bytes, about twice the 37697 of 4:2:0, so a buffer sized for
// the wrong format would be too short for the full copy below.
TEST(CVideoDecode, OtherDestinationFormatsAreSizedForThatFormat) {
  Bytes jpeg = EncodeJpeg(175, 143);
  struct Case {
    int format;
    AVPixelFormat av;
  } cases[] = {{NVS_PIX_FMT_RGB24, AV_PIX_FMT_RGB24}, {NVS_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ420P}};
  for (const Case& c : cases) {
    CVideoDecode dec;
    dec.SetSupportIFrame(0);
    ASSERT_EQ(1, dec.InitDecode(175, 143, NVS_CODEC_ID_MJPEG, c.format));
    BYTE* pic = nullptr;
    int key = 0;
    ASSERT_EQ(1, dec.AVDecode(jpeg.data(), static_cast<int>(jpeg.size()), &pic, key));
    size_t size = static_cast<size_t>(av_image_get_buffer_size(c.av, 175, 143, 1));
    Bytes all(pic, pic + size);  // the whole picture lies in the buffer
    // At the right edge of the top row red is 174 * 255 / 175 = 253 and blue is 174, so the limit
    // of 220 also catches swapped channels.
    if (c.format == NVS_PIX_FMT_RGB24) {
      // Top-left of the test picture: red 0, green 0, blue 0 (x + y = 0).
      EXPECT_LT(all[0], 30);
      // Right edge: red near 255.
      EXPECT_GT(all[174 * 3], 220);
    }
  }
}

TEST(CVideoDecode, ResolutionChangeRemakesBuffersWithoutNewInit) {
  std::vector<Bytes> small = Encode({"libx264", 352, 288, AV_PIX_FMT_YUV420P, 4});
  std::vector<Bytes> large = Encode({"libx264", 704, 576, AV_PIX_FMT_YUV420P, 4});
  if (small.empty() || large.empty()) GTEST_SKIP() << "libx264 not available";
  CVideoDecode dec;
  ASSERT_EQ(1, dec.InitDecode(352, 288, NVS_CODEC_ID_H264, 0));
  std::vector<Bytes> first = DecodeAll(dec, small);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(352, dec.GetWidth());
  // The larger stream goes into the same decoder with no InitDecode in between. The comparison
  // below starts at index 0, so a picture left over from the small stream would show as well.
  std::vector<Bytes> second = DecodeAll(dec, large);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(704, dec.GetWidth());
  EXPECT_EQ(576, dec.GetHeight());
  BYTE* last = nullptr;
  int w = 0, h = 0;
  ASSERT_EQ(1, dec.GetLastDecodeInfo(last, w, h));
  EXPECT_EQ(704, w);
  EXPECT_EQ(576, h);
  if (HaveFfmpegTool()) {
    std::vector<Bytes> reference = ReferenceDecode(large, "h264", 704, 576);
    ASSERT_GE(reference.size(), second.size());
    for (size_t i = 0; i < second.size(); ++i) EXPECT_EQ(0, MaxDifference(second[i], reference[i])) << i;
  }
}

TEST(CVideoDecode, HeldPicturesAreNotWrittenByLaterDecodes) {
  std::vector<Bytes> packets = Encode({"libx264", 176, 144, AV_PIX_FMT_YUV420P, 8});
  if (packets.empty()) GTEST_SKIP() << "libx264 not available";
  // Copies through the picture's own method, since a shared frame has no single contiguous buffer
  // to read from.
  auto contiguous = [](const NvsPictureRef& p) {
    Bytes b(p->size);
    p->CopyTo(b.data());
    return b;
  };
  // Copied out into pooled pictures (every caller), or the decoder's own
  // frames held by reference (the live view).
  for (bool share : {false, true}) {
    SCOPED_TRACE(share ? "shared frames" : "copied pictures");
    CVideoDecode dec;
    ASSERT_EQ(1, dec.InitDecode(176, 144, NVS_CODEC_ID_H264, 0));
    dec.ShareDecodedFrames(share);
    EXPECT_FALSE(dec.GetLastPicture()) << "no picture yet";
    std::vector<NvsPictureRef> held;
    std::vector<Bytes> asDecoded;
    std::vector<BYTE*> unheldBuffers;
    for (size_t i = 0; i < packets.size(); ++i) {
      Bytes copy(packets[i]);
      BYTE* pic = nullptr;
      int key = 0;
      if (!dec.AVDecode(copy.data(), static_cast<int>(copy.size()), &pic, key)) continue;
      NvsPictureRef ref = dec.GetLastPicture();
      ASSERT_TRUE(ref);
      EXPECT_EQ(pic, ref->planes[0]) << "the reference is the picture given";
      // `data` is null for a shared frame, whose pixels are reached through `planes`; a pooled
      // picture has it set.
      EXPECT_EQ(share, ref->data == nullptr);
      ASSERT_EQ(176 * 144 * 3 / 2, static_cast<int>(ref->size));
      BYTE* last = nullptr;
      int w = 0, h = 0;
      EXPECT_EQ(share ? 0 : 1, dec.GetLastDecodeInfo(last, w, h)) << "a frame is not a contiguous picture";
      // Four held references force later decodes to use other memory. `ref` ends with each turn of
      // the loop, so from the fifth picture on the test keeps a bare address and no claim on the
      // buffer.
      if (held.size() < 4) {
        // The first pictures are kept, as a draw queue keeps them.
        asDecoded.push_back(contiguous(ref));
        held.push_back(ref);
      } else {
        unheldBuffers.push_back(pic);
      }
    }
    ASSERT_EQ(4u, held.size());
    for (size_t i = 0; i < held.size(); ++i) {
      // Each held picture is compared with a copy made when it was decoded, so a later write into
      // its buffer shows. The inequality check proves that such a write would be visible at all.
      EXPECT_EQ(0, MaxDifference(asDecoded[i], contiguous(held[i]))) << i;
      if (i > 0) {
        EXPECT_NE(0, MaxDifference(asDecoded[i], asDecoded[i - 1])) << "moving pictures differ";
      }
    }
    if (!share) {
      // Pictures nobody holds: the decoder goes on in one buffer.
      ASSERT_GE(unheldBuffers.size(), 3u);
      // The comparison starts from the second unheld picture, so the first one may still have used
      // a different buffer.
      for (size_t i = 2; i < unheldBuffers.size(); ++i) EXPECT_EQ(unheldBuffers[1], unheldBuffers[i]) << i;
    }
    // A held picture outlives the decoder.
    dec.UnInitDecode();
    // The decoder gives up its own reference, while the one in `held` keeps the pixels readable in
    // both modes.
    EXPECT_FALSE(dec.GetLastPicture());
    EXPECT_EQ(0, MaxDifference(asDecoded[3], contiguous(held[3])));
  }
}

// A view that starts again opens its decoder again for the same stream: the
// pictures the decoder still held from the first run (waiting for B-picture
// reordering) and its last picture must not come out of the second run, and
// another codec at the same size is not taken for the same stream.
TEST(CVideoDecode, OpeningAgainStartsAfreshAndAnotherCodecIsANewDecoder) {
  if (!HaveFfmpegTool()) GTEST_SKIP() << "ffmpeg tool not installed";
  std::vector<Bytes> h264 = Encode({"libx264", 176, 144, AV_PIX_FMT_YUV420P, 12, 12, 2});
  std::vector<Bytes> mpeg4 = Encode({"mpeg4", 176, 144, AV_PIX_FMT_YUV420P, 6});
  if (h264.empty()) GTEST_SKIP() << "libx264 not available";
  // libx264 is an optional external library, but the mpeg4 encoder belongs to libavcodec itself,
  // so its absence is a failure and not a skip.
  ASSERT_FALSE(mpeg4.empty());
  std::vector<Bytes> h264Reference = ReferenceDecode(h264, "h264", 176, 144);
  std::vector<Bytes> mpeg4Reference = ReferenceDecode(mpeg4, "m4v", 176, 144);
  ASSERT_EQ(h264.size(), h264Reference.size());
  ASSERT_EQ(mpeg4.size(), mpeg4Reference.size());

  CVideoDecode dec;
  ASSERT_EQ(1, dec.InitDecode(176, 144, NVS_CODEC_ID_H264, 0));
  // Stopped in the middle: B pictures are still waiting in the decoder.
  ASSERT_FALSE(DecodeAll(dec, std::vector<Bytes>(h264.begin(), h264.begin() + 7)).empty());
  // Size, codec and format equal those of the first call, and the decoder must still be emptied.
  ASSERT_EQ(1, dec.InitDecode(176, 144, NVS_CODEC_ID_H264, 0));
  BYTE* last = nullptr;
  int w = 1, h = 1;
  EXPECT_EQ(0, dec.GetLastDecodeInfo(last, w, h)) << "a picture of the first run";
  int zeros = 0;
  std::vector<Bytes> again = DecodeAll(dec, h264, nullptr, &zeros);
  EXPECT_GT(zeros, 0) << "the reordering delay starts empty";
  ASSERT_GE(again.size() + 4, h264Reference.size());
  ASSERT_LE(again.size(), h264Reference.size());
  // Index 0 has to be the first picture of the stream again; even one picture left from the first
  // run would shift all that follow.
  for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(0, MaxDifference(again[i], h264Reference[i])) << "picture " << i;

  // Only the codec differs from the open decoder. If it were kept because the size matches, the
  // mpeg4 packets would go to an H.264 decoder.
  ASSERT_EQ(1, dec.InitDecode(176, 144, NVS_CODEC_ID_MPEG4, 0));
  std::vector<Bytes> other = DecodeAll(dec, mpeg4);
  ASSERT_GE(other.size() + 1, mpeg4Reference.size());
  for (size_t i = 0; i < other.size(); ++i) EXPECT_EQ(0, MaxDifference(other[i], mpeg4Reference[i])) << "picture " << i;
}

TEST(CVideoDecode, KeyFlagsFollowTheStreamUnlessKeySupportIsOff) {
  std::vector<Bytes> gop = Encode({"libx264", 176, 144, AV_PIX_FMT_YUV420P, 10, 5});
  if (gop.empty()) GTEST_SKIP() << "libx264 not available";
  {
    CVideoDecode dec;
    ASSERT_EQ(1, dec.InitDecode(176, 144, NVS_CODEC_ID_H264, 0));
    std::vector<int> keys;
    DecodeAll(dec, gop, &keys);
    // The list has ten entries, so this also shows that each packet gave its picture within the
    // same call.
    EXPECT_EQ((std::vector<int>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0}), keys);
  }
  {
    CVideoDecode dec;
    dec.SetSupportIFrame(0);
    ASSERT_EQ(1, dec.InitDecode(176, 144, NVS_CODEC_ID_H264, 0));
    std::vector<int> keys;
    DecodeAll(dec, gop, &keys);
    // With key support off, the delta pictures are reported as key too.
    EXPECT_EQ(std::vector<int>(10, 1), keys);
  }
}

TEST(CVideoDecode, RefusesInputItCannotUseAndLeavesOutputsAlone) {
  CVideoDecode dec;
  // Start values that are neither null nor zero show what a failing call writes: GetLastDecodeInfo
  // clears its outputs, while AVDecode leaves `pic` and `key` as they were.
  BYTE* last = reinterpret_cast<BYTE*>(0x1);
  int w = 5, h = 6;
  EXPECT_EQ(0, dec.GetLastDecodeInfo(last, w, h));
  EXPECT_EQ(nullptr, last);
  EXPECT_EQ(0, w);
  EXPECT_EQ(0, h);
  EXPECT_EQ(0, dec.GetWidth());

  // The bytes begin with an H.264 start code, so the first refusal is due to the missing
  // InitDecode and not to the null or length checks tried later.
  BYTE data[16] = {0, 0, 0, 1, 0x67};
  BYTE* pic = reinterpret_cast<BYTE*>(0x2);
  int key = 7;
  EXPECT_EQ(0, dec.AVDecode(data, sizeof(data), &pic, key)) << "before InitDecode";
  ASSERT_EQ(1, dec.InitDecode(352, 288, NVS_CODEC_ID_H264, 0));
  EXPECT_EQ(0, dec.AVDecode(data, 0, &pic, key));
  EXPECT_EQ(0, dec.AVDecode(data, -3, &pic, key));
  EXPECT_EQ(0, dec.AVDecode(nullptr, 10, &pic, key));
  BYTE garbage[64];
  for (int i = 0; i < 64; ++i) garbage[i] = static_cast<BYTE>(i * 37);
  EXPECT_EQ(0, dec.AVDecode(garbage, sizeof(garbage), &pic, key));
  EXPECT_EQ(reinterpret_cast<BYTE*>(0x2), pic);
  EXPECT_EQ(7, key);
}

TEST(CVideoDecode, CodecAndFormatNumbers) {
  struct Case {
    CodecID id;
    int format;
    int expected;
  } cases[] = {{NVS_CODEC_ID_H264, 0, 1}, {NVS_CODEC_ID_MPEG4, 0, 1}, {NVS_CODEC_ID_MJPEG, 0, 1},
               {NVS_CODEC_ID_H264, 12, 1}, {27, 0, 0},                {0, 0, 0},
               {NVS_CODEC_ID_H264, 5, 0}};
  // A new decoder for each pair keeps results independent of the case before. The raw ids 27 and 0
  // fail with a format that is otherwise accepted, and format 5 fails with an accepted codec, so
  // both arguments are checked.
  for (const Case& c : cases) {
    CVideoDecode dec;
    EXPECT_EQ(c.expected, dec.InitDecode(352, 288, c.id, c.format)) << c.id << "/" << c.format;
  }
  // A failed set-up can be followed by a good one.
  CVideoDecode dec;
  EXPECT_EQ(0, dec.InitDecode(352, 288, 99, 0));
  EXPECT_EQ(1, dec.InitDecode(352, 288, NVS_CODEC_ID_H264, 0));
}

TEST(CVideoDecode, ZeroInitSizeGivesNoLastDecodeInfo) {
  std::vector<Bytes> packets = Encode({"mjpeg", 64, 48, AV_PIX_FMT_YUVJ420P, 1});
  ASSERT_FALSE(packets.empty());
  CVideoDecode dec;
  // A size of 0 x 0 is accepted and decoding works, yet GetLastDecodeInfo still refuses afterwards
  // and clears the sizes.
  ASSERT_EQ(1, dec.InitDecode(0, 0, NVS_CODEC_ID_MJPEG, 0));
  BYTE* pic = nullptr;
  int key = 0;
  ASSERT_EQ(1, dec.AVDecode(packets[0].data(), static_cast<int>(packets[0].size()), &pic, key));
  BYTE* last = nullptr;
  int w = 1, h = 1;
  EXPECT_EQ(0, dec.GetLastDecodeInfo(last, w, h));
  EXPECT_EQ(0, w);
}

struct RgbCapture {
  Bytes rgb;
  int calls = 0;
};

// The bytes are copied during the call, so the test does not depend on how long `rgb` stays valid.
// A later call replaces the earlier picture, and `calls` keeps the count.
void OnRgb(BYTE* rgb, int size, void* user) {
  auto* c = static_cast<RgbCapture*>(user);
  c->rgb.assign(rgb, rgb + size);
  c->calls++;
}

TEST(CVideoDecode, RgbCallbackGetsBottomUpBgrOfTheDecodedPlanes) {
  std::vector<Bytes> packets = Encode({"libx264", 176, 144, AV_PIX_FMT_YUV420P, 2});
  if (packets.empty()) GTEST_SKIP() << "libx264 not available";
  RgbCapture cap;
  CVideoDecode dec;
  dec.SetRGBDataCallback(OnRgb, &cap);
  ASSERT_EQ(1, dec.InitDecode(176, 144, NVS_CODEC_ID_H264, 0));
  std::vector<Bytes> pictures = DecodeAll(dec, packets);
  ASSERT_FALSE(pictures.empty());
  ASSERT_EQ(176u * 144 * 3, cap.rgb.size());
  EXPECT_EQ(static_cast<int>(pictures.size()), cap.calls);
  const Bytes& pic = pictures.back();
  Bytes expected(cap.rgb.size());
  // The capture holds the last picture, hence pictures.back(). Its planes follow one another: Y at
  // 0, U at 176 * 144 = 25344, V at 25344 * 5 / 4 = 31680. This proves agreement with YV12ToRGB24,
  // not the colours themselves; the next test looks at those.
  YV12ToRGB24(expected.data(), pic.data(), pic.data() + 176 * 144, pic.data() + 176 * 144 * 5 / 4, 176, 144, 176, 88, 176);
  EXPECT_EQ(expected, cap.rgb);
}

// A 4:2:2 JPEG whose top half is blue and bottom half yellow: the callback
// and the output picture must keep each half's colour.
TEST(CVideoDecode, FourTwoTwoPicturesAreConvertedBeforeCallbackAndGrid) {
  const int w = 64, h = 64;
  const AVCodec* codec = avcodec_find_encoder_by_name("mjpeg");
  ASSERT_NE(nullptr, codec);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = w;
  ctx->height = h;
  ctx->pix_fmt = AV_PIX_FMT_YUVJ422P;
  ctx->time_base = AVRational{1, 25};
  ctx->color_range = AVCOL_RANGE_JPEG;
  ctx->flags |= AV_CODEC_FLAG_QSCALE;
  ctx->global_quality = FF_QP2LAMBDA * 2;
  ASSERT_EQ(0, avcodec_open2(ctx, codec, nullptr));
  AVFrame* f = av_frame_alloc();
  f->width = w;
  f->height = h;
  f->format = AV_PIX_FMT_YUVJ422P;
  av_frame_get_buffer(f, 0);
  for (int y = 0; y < h; ++y) {
    bool top = y < h / 2;
    memset(f->data[0] + y * f->linesize[0], top ? 29 : 226, w);      // blue / yellow luma
    // 4:2:2 chroma is half as wide but full height, 32 x 64. If it were read as 4:2:0, just the
    // first 32 rows would be used, all of them blue, and the lower half would lose its yellow.
    memset(f->data[1] + y * f->linesize[1], top ? 255 : 0, w / 2);   // Cb
    memset(f->data[2] + y * f->linesize[2], top ? 107 : 149, w / 2); // Cr
  }
  f->pts = 0;
  avcodec_send_frame(ctx, f);
  // The flush makes the single packet available at once, even from an encoder that delays its
  // output.
  avcodec_send_frame(ctx, nullptr);
  AVPacket* pkt = av_packet_alloc();
  ASSERT_EQ(0, avcodec_receive_packet(ctx, pkt));
  Bytes jpeg(pkt->data, pkt->data + pkt->size);
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&ctx);

  RgbCapture cap;
  CVideoDecode dec;
  dec.SetSupportIFrame(0);
  dec.SetRGBDataCallback(OnRgb, &cap);
  ASSERT_EQ(1, dec.InitDecode(w, h, NVS_CODEC_ID_MJPEG, 0));
  BYTE* pic = nullptr;
  int key = 0;
  ASSERT_EQ(1, dec.AVDecode(jpeg.data(), static_cast<int>(jpeg.size()), &pic, key));
  ASSERT_EQ(size_t(w * h * 3), cap.rgb.size());
  // Bottom-up: the last row is the picture's top (blue), the first its bottom (yellow).
  const BYTE* topPixel = &cap.rgb[static_cast<size_t>(h - 4) * w * 3 + 10 * 3];
  // Buffer row 4 is picture row 59, and row h - 4 = 60 is picture row 3, both well away from the
  // colour edge at row 32. The bytes of a pixel are in the order blue, green, red.
  const BYTE* bottomPixel = &cap.rgb[static_cast<size_t>(4) * w * 3 + 10 * 3];
  EXPECT_GT(topPixel[0], 200);   // blue
  EXPECT_LT(topPixel[2], 60);
  EXPECT_LT(bottomPixel[0], 60); // yellow: little blue, much red and green
  EXPECT_GT(bottomPixel[1], 200);
  EXPECT_GT(bottomPixel[2], 200);
  // Output picture: 4:2:0 with the chroma of each half in its own rows.
  const BYTE* u = pic + w * h;
  // Chroma rows 8 and 24 of 32 lie in the middle of each half, at offsets 8 * 32 + 4 = 260 and 24
  // * 32 + 4 = 772.
  EXPECT_GT(u[(h / 8) * (w / 2) + 4], 200);
  EXPECT_LT(u[(h * 3 / 8) * (w / 2) + 4], 60);

  // The grid goes on the converted picture: outlines in every marked cell.
  std::string grid;
  // Builds twelve rows of 20 marked cells, separated by commas, with none after the last row.
  for (int r = 0; r < 12; ++r) grid += std::string(20, '1') + (r < 11 ? "," : "");
  dec.SetMotionDetectionGrid(true, grid.c_str());
  // Decoding the same JPEG again brings in the grid. Without it, the blue luma of 29 would give
  // about 29 * 219 / 255 + 16 = 41 at pixel (0, 0), far outside the tolerance below.
  ASSERT_EQ(1, dec.AVDecode(jpeg.data(), static_cast<int>(jpeg.size()), &pic, key));
  // Cells are 3 x 5 pixels at 64 x 64; pixel (0, 0) is on an outline (Y 128
  // in full range, about 126 after the range conversion).
  EXPECT_NEAR(126, pic[0], 3);
}

TEST(CVideoDecode, DecoderLockSerialisesSetUpAcrossThreads) {
  // Each turn makes its own decoder, so the two threads can meet only in state that set-up and
  // tear-down share. The codecs alternate, and a set-up disturbed by the other thread shows as a
  // result other than 1 or as a crash.
  auto loop = [] {
    for (int i = 0; i < 20; ++i) {
      CVideoDecode dec;
      EXPECT_EQ(1, dec.InitDecode(352, 288, i % 2 ? NVS_CODEC_ID_H264 : NVS_CODEC_ID_MPEG4, 0));
      dec.UnInitDecode();
    }
  };
  std::thread a(loop), b(loop);
  a.join();
  b.join();
}

}  // namespace
