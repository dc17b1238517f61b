// End to end with the ffmpeg tools: files a host writes from frames encoded
// here (MPEG-4, H.264, Motion JPEG, G.711 mu-law) are checked with ffprobe
// and decoded with ffmpeg; files the ffmpeg tool writes are read by the
// container and compared packet by packet with libavformat's demuxer.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include "CAVIFileContainer.h"
#include "CWriteAVIFile.h"
#include "support/avi_support.h"

namespace {

// Both dimensions are even, so the half-size chroma planes filled in EncodeVideo are exactly 88 by
// 72. The 30 frames last 1.2 seconds at 25 fps.
constexpr int kWidth = 176, kHeight = 144, kFps = 25, kFrames = 30;

// The type values match what AVI_read_data returns, so ReadAll's vectors can be compared whole
// with Demux's, in kind as well as in bytes.
struct Packet {
  int type;  // 1 video, 2 audio
  std::vector<uint8_t> data;
  bool operator==(const Packet& o) const { return type == o.type && data == o.data; }
};

// Encodes kFrames frames of a moving picture with the named encoder.
// Empty when the encoder is not there.
std::vector<std::vector<uint8_t>> EncodeVideo(const char* encoder) {
  av_log_set_level(AV_LOG_ERROR);
  std::vector<std::vector<uint8_t>> out;
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder);
  if (codec == nullptr) return out;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = kWidth;
  ctx->height = kHeight;
  // One tick is one frame, which lets the loop below use the frame number itself as pts.
  ctx->time_base = AVRational{1, kFps};
  ctx->framerate = AVRational{kFps, 1};
  // Keyframes are at most 10 frames apart, so the MPEG-4 and H.264 streams mix key and predicted
  // frames.
  ctx->gop_size = 10;
  // Without B-frames packets leave the encoder in display order, so packet i belongs to picture i
  // and can be written as frame i.
  ctx->max_b_frames = 0;
  bool jpeg = std::string(encoder) == "mjpeg";
  ctx->pix_fmt = jpeg ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
  if (jpeg) ctx->color_range = AVCOL_RANGE_JPEG;
  AVDictionary* opts = nullptr;
  if (std::string(encoder) == "libx264") {
    av_dict_set(&opts, "preset", "ultrafast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
  }
  // avcodec_open2 leaves options it did not use in the dictionary, so opts is freed on the failure
  // path and on the normal one.
  if (avcodec_open2(ctx, codec, &opts) < 0) {
    av_dict_free(&opts);
    avcodec_free_context(&ctx);
    return out;
  }
  av_dict_free(&opts);
  AVFrame* frame = av_frame_alloc();
  frame->format = ctx->pix_fmt;
  frame->width = kWidth;
  frame->height = kHeight;
  // Format, width and height must be set first, because the plane sizes are worked out from them.
  av_frame_get_buffer(frame, 0);
  AVPacket* pkt = av_packet_alloc();
  // Stops on any nonzero result, which covers both "needs another frame" and "end of stream". The
  // bytes are copied before the unref, which drops the packet's hold on them.
  auto drain = [&]() {
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      out.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  };
  for (int i = 0; i < kFrames; ++i) {
    // The encoder may still hold a reference to the last picture's buffer. This call gives the
    // frame its own copy if so, and drawing then can't change a picture already sent.
    av_frame_make_writable(frame);
    // Rows are linesize bytes apart, which can be more than the width. The sum wraps at 256:
    // x=175, y=143, i=29 gives 405, stored as 149. The 3 * i term shifts the pattern with each
    // frame.
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) frame->data[0][y * frame->linesize[0] + x] = static_cast<uint8_t>(x + y + 3 * i);
    // Chroma values stay inside a byte without wrapping: the first plane runs from 99 to 199, the
    // second from 64 to 180.
    for (int y = 0; y < kHeight / 2; ++y)
      for (int x = 0; x < kWidth / 2; ++x) {
        frame->data[1][y * frame->linesize[1] + x] = static_cast<uint8_t>(128 + y - i);
        frame->data[2][y * frame->linesize[2] + x] = static_cast<uint8_t>(64 + x + i);
      }
    frame->pts = i;
    avcodec_send_frame(ctx, frame);
    drain();
  }
  // A null frame starts the flush, and the last drain collects packets the encoder was still
  // holding.
  avcodec_send_frame(ctx, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return out;
}

// One 320-byte G.711 mu-law block per video frame (40 ms at 8000 Hz).
std::vector<std::vector<uint8_t>> EncodeMulaw(int blocks) {
  std::vector<std::vector<uint8_t>> out;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PCM_MULAW);
  if (codec == nullptr) return out;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = 8000;
  ctx->sample_fmt = AV_SAMPLE_FMT_S16;
  av_channel_layout_default(&ctx->ch_layout, 1);
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return out;
  }
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_SAMPLE_FMT_S16;
  // 320 samples at 8000 Hz last 1/25 s, the length of one video frame. Mu-law stores a sample in
  // one byte, so a block is also 320 bytes.
  frame->nb_samples = 320;
  frame->sample_rate = 8000;
  av_channel_layout_default(&frame->ch_layout, 1);
  av_frame_get_buffer(frame, 0);
  AVPacket* pkt = av_packet_alloc();
  for (int b = 0; b < blocks; ++b) {
    av_frame_make_writable(frame);
    int16_t* s = reinterpret_cast<int16_t*>(frame->data[0]);
    // The phase counts samples from the start of the stream, not of the block, so the tone runs on
    // without a jump between blocks.
    for (int i = 0; i < 320; ++i) s[i] = static_cast<int16_t>(8000 * std::sin((b * 320 + i) * 2 * M_PI * 440 / 8000));
    frame->pts = b * 320;
    avcodec_send_frame(ctx, frame);
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      out.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  }
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return out;
}

// ffprobe's stream entries, one key=value map per stream.
std::vector<std::map<std::string, std::string>> Probe(const std::string& path) {
  int rc = 0;
  // The compact writer with p=0 prints a stream as one line, such as
  // codec_name=h264|codec_type=video. With -count_frames, nb_read_frames is counted by decoding,
  // while nb_frames is what the container states.
  std::string out = avitest::RunCommand(
      "ffprobe -v error -count_frames -show_entries "
      "stream=codec_type,codec_name,codec_tag_string,nb_frames,nb_read_frames,r_frame_rate,avg_frame_rate,"
      "sample_rate,channels -of compact=p=0 '" + path + "'",
      &rc);
  EXPECT_EQ(rc, 0) << out;
  std::vector<std::map<std::string, std::string>> streams;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::map<std::string, std::string> m;
    std::istringstream fields(line);
    std::string kv;
    while (std::getline(fields, kv, '|')) {
      // Splits at the first equals sign; a field without one is dropped, and a line that yields no
      // fields adds no stream.
      size_t eq = kv.find('=');
      if (eq != std::string::npos) m[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    if (!m.empty()) streams.push_back(m);
  }
  return streams;
}

// The packets of the first video and first audio stream, as libavformat
// demuxes them.
bool Demux(const std::string& path, std::vector<Packet>* video, std::vector<Packet>* audio) {
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return false;
  avformat_find_stream_info(fmt, nullptr);
  // A stream that isn't found gives a negative number, which matches no stream_index, so its
  // vector just stays empty and Demux still returns true.
  int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  int as = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(fmt, pkt) >= 0) {
    // Each vector keeps its own stream's order; how audio and video were interleaved is not
    // recorded.
    if (pkt->stream_index == vs) video->push_back({1, std::vector<uint8_t>(pkt->data, pkt->data + pkt->size)});
    if (pkt->stream_index == as) audio->push_back({2, std::vector<uint8_t>(pkt->data, pkt->data + pkt->size)});
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return true;
}

// One codec under the three names the tests need. The fourcc goes into the written file and is
// expected back as ffprobe's codec_tag_string.
struct Codec {
  const char* encoder;  // libavcodec / ffmpeg tool encoder
  const char* fourcc;   // what the host names
  const char* probed;   // ffprobe's codec name
};
const Codec kCodecs[] = {
    {"mpeg4", "MP4S", "mpeg4"},
    {"libx264", "H264", "h264"},
    {"mjpeg", "JPEG", "mjpeg"},
};

// GoogleTest builds a new fixture for each test and codec, so each run has its own TempDir object.
class AviFfmpegTest : public ::testing::TestWithParam<Codec> {
 protected:
  avitest::TempDir dir;
};

TEST_P(AviFfmpegTest, HostWrittenFileProbesAndDecodes) {
  const Codec& k = GetParam();
  std::vector<std::vector<uint8_t>> video = EncodeVideo(k.encoder);
  // EncodeVideo is also empty when the encoder exists but fails to open, so that case is skipped
  // too.
  if (video.empty()) GTEST_SKIP() << k.encoder << " is not available";
  // The write loop indexes both vectors up to kFrames, so one packet per frame has to hold before
  // it starts.
  ASSERT_EQ(video.size(), static_cast<size_t>(kFrames));
  std::vector<std::vector<uint8_t>> audio = EncodeMulaw(kFrames);
  ASSERT_EQ(audio.size(), static_cast<size_t>(kFrames));
  ASSERT_EQ(audio[0].size(), 320u);

  std::string path = dir.File(std::string("host_") + k.encoder + ".avi");
  {
    CWriteAVIFile w;
    ASSERT_EQ(w.InitWriter(path.c_str()), 1);
    ASSERT_EQ(w.InitVideoInfo(kWidth, kHeight, kFps, k.fourcc), 1);
    // Mono, 8000 Hz, 8 bits per sample; 7 is the WAVE format tag for mu-law.
    ASSERT_EQ(w.InitAudioInfo(1, 8000, 8, 7), 1);
    for (int i = 0; i < kFrames; ++i) {
      // Here 1 means video and 0 audio, unlike Packet, where audio is 2.
      ASSERT_EQ(w.WriteFrame(1, video[i].data(), static_cast<long>(video[i].size())), 1);
      ASSERT_EQ(w.WriteFrame(0, audio[i].data(), static_cast<long>(audio[i].size())), 1);
    }
    ASSERT_EQ(w.CloseFile(), 1);
  }

  std::vector<std::map<std::string, std::string>> s = Probe(path);
  // Guards the indexing below. A key ffprobe did not print reads as an empty string from the map,
  // so it fails its check.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0]["codec_type"], "video");
  EXPECT_EQ(s[0]["codec_name"], k.probed);
  EXPECT_EQ(s[0]["codec_tag_string"], k.fourcc);
  EXPECT_EQ(s[0]["r_frame_rate"], "25/1");
  EXPECT_EQ(s[0]["avg_frame_rate"], "25/1");
  EXPECT_EQ(s[0]["nb_frames"], std::to_string(kFrames));
  EXPECT_EQ(s[0]["nb_read_frames"], std::to_string(kFrames));
  EXPECT_EQ(s[1]["codec_type"], "audio");
  EXPECT_EQ(s[1]["codec_name"], "pcm_mulaw");
  EXPECT_EQ(s[1]["sample_rate"], "8000");
  EXPECT_EQ(s[1]["channels"], "1");

  int rc = 0;
  // The null muxer throws the decoded output away. The text is checked besides the exit code
  // because ffmpeg can report a decoding error and still exit with 0.
  std::string errors = avitest::RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -f null -", &rc, true);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(errors, "");

  // And libavformat gives back exactly what the host wrote.
  std::vector<Packet> dv, da;
  ASSERT_TRUE(Demux(path, &dv, &da));
  ASSERT_EQ(dv.size(), video.size());
  for (size_t i = 0; i < video.size(); ++i) EXPECT_EQ(dv[i].data, video[i]) << "frame " << i;
  ASSERT_EQ(da.size(), audio.size());
  for (size_t i = 0; i < audio.size(); ++i) EXPECT_EQ(da[i].data, audio[i]) << "block " << i;
}

// Reads with AVI_read_data until it gives something other than 1 or 2.
void ReadAll(CAVIFileContainer& c, avi_t* avi, int forward, std::vector<Packet>* video,
             std::vector<Packet>* audio) {
  std::vector<char> v(622080), a(5120);
  // The bound ends the loop even if the reader never reports an end.
  for (int guard = 0; guard < 100000; ++guard) {
    long len = 0;
    // The result tells which buffer was filled, and len applies to that one; bytes past len may be
    // left from earlier calls.
    int r = c.AVI_read_data(avi, v.data(), static_cast<long>(v.size()), a.data(), static_cast<long>(a.size()),
                            &len, forward);
    if (r == 1) video->push_back({1, std::vector<uint8_t>(v.begin(), v.begin() + len)});
    else if (r == 2) audio->push_back({2, std::vector<uint8_t>(a.begin(), a.begin() + len)});
    else break;
  }
}

// Offset of the top-level idx1 chunk header, 0 when there is none.
size_t FindIdx1(const std::vector<uint8_t>& b) {
  // Skips the RIFF tag, its size and the form type, 4 bytes each. A real match is therefore never
  // below 12, which leaves 0 free to mean none.
  size_t p = 12;
  while (p + 8 <= b.size()) {
    uint32_t size = avitest::Le32(b, p + 4);
    if (avitest::Fcc(b, p) == "idx1") return p;
    // Chunks are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
    p += 8 + size + (size & 1);
  }
  return 0;
}

TEST_P(AviFfmpegTest, FileWrittenByTheFfmpegToolReads) {
  const Codec& k = GetParam();
  if (avcodec_find_encoder_by_name(k.encoder) == nullptr) GTEST_SKIP() << k.encoder << " is not available";
  std::string path = dir.File(std::string("tool_") + k.encoder + ".avi");
  int rc = 0;
  // Both lavfi sources are endless, so -t 2 sets the length: 2 s at 25 fps gives the 50 frames
  // expected below.
  std::string log = avitest::RunCommand(
      std::string("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=176x144:rate=25 "
                  "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 2 -pix_fmt ") +
          (std::string(k.encoder) == "mjpeg" ? "yuvj420p" : "yuv420p") + " -c:v " + k.encoder +
          " -c:a pcm_mulaw -y '" + path + "'",
      &rc, true);
  ASSERT_EQ(rc, 0) << log;

  std::vector<Packet> dv, da;
  ASSERT_TRUE(Demux(path, &dv, &da));
  ASSERT_EQ(dv.size(), 50u);
  ASSERT_FALSE(da.empty());

  // A copy without its idx1 chunk: the index is built from the movi list.
  std::vector<uint8_t> bytes = avitest::ReadFileBytes(path);
  size_t idx1 = FindIdx1(bytes);
  // With no idx1 found the offset would be 0 and the stripped copy empty.
  ASSERT_GT(idx1, 0u);
  std::string stripped = dir.File("stripped.avi");
  // Drops everything from idx1 on. The headers are copied unchanged, so the RIFF size still states
  // the original length.
  avitest::WriteFileBytes(stripped, std::vector<uint8_t>(bytes.begin(), bytes.begin() + idx1));

  for (const std::string& file : {path, stripped}) {
    // Both files are opened with and without getIndex, four rounds in all, each with a new
    // container, and compared with the same demuxed packets.
    for (int getIndex = 0; getIndex < 2; ++getIndex) {
      SCOPED_TRACE(file + (getIndex ? " with index" : " without index"));
      CAVIFileContainer c;
      avi_t* avi = c.AVI_open_input_file(file.c_str(), getIndex);
      ASSERT_NE(avi, nullptr) << c.AVI_strerror();
      EXPECT_EQ(c.AVI_video_width(avi), 176);
      EXPECT_EQ(c.AVI_video_height(avi), 144);
      EXPECT_DOUBLE_EQ(c.AVI_video_frame_rate(avi), 25.0);
      EXPECT_EQ(c.AVI_video_frames(avi), 50);
      EXPECT_EQ(c.AVI_audio_format(avi), 7);
      EXPECT_EQ(c.AVI_audio_rate(avi), 8000);
      std::vector<Packet> v, a;
      ReadAll(c, avi, 1, &v, &a);
      EXPECT_EQ(v, dv);
      EXPECT_EQ(a, da);
      if (getIndex) {
        EXPECT_EQ(c.AVI_audio_frames(avi), static_cast<long>(da.size()));
        // Backward from the end: every frame but frame 0, in reverse.
        std::vector<Packet> back, none;
        // Depends on the forward pass having left the position at the end. Of 50 frames 49 come
        // back: back[0] is dv[49] and back[48] is dv[1]. No audio may turn up in this direction.
        ReadAll(c, avi, 0, &back, &none);
        ASSERT_EQ(back.size(), dv.size() - 1);
        for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i], dv[dv.size() - 1 - i]) << i;
        EXPECT_TRUE(none.empty());
        // By frame number.
        std::vector<char> buf(622080);
        long len = 0;
        // The backward pass moved the position, so it is set to the first frame again before
        // reading forward.
        avi->video_frame_pos = 0;
        for (size_t i = 0; i < dv.size(); ++i) {
          // The return value is the frame's byte count, and len must agree with it, since the copy
          // below is cut by len.
          ASSERT_EQ(c.AVI_read_video_frame_forward(avi, buf.data(), 622080, &len), static_cast<long>(dv[i].data.size()));
          EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), dv[i].data);
        }
      }
      ASSERT_EQ(c.AVI_close(avi), 0);
    }
  }
}

// The lambda names each case after its encoder, with libx264 shown as h264, so a failure names the
// codec and not an index.
INSTANTIATE_TEST_SUITE_P(Codecs, AviFfmpegTest, ::testing::ValuesIn(kCodecs),
                         [](const ::testing::TestParamInfo<Codec>& info) {
                           std::string n = info.param.encoder;
                           return n == "libx264" ? std::string("h264") : n;
                         });

}  // namespace
