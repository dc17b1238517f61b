// CMP4Read: cursors and seeks, the byte source contract, files written by
// the ffmpeg tool, and malformed input.
#include <gtest/gtest.h>

#include <functional>

#include "CMP4Read.h"
#include "CMP4Write.h"
#include "mp4_fixtures.h"

using namespace mp4test;

namespace {

// Builds one small H.264 and mu-law file with CMP4Write, then opens it with CMP4Read by path, from
// a memory source, and as damaged copies. The reader keeps a video and an audio cursor: a read
// hands out one sample and advances its cursor, a length of 0 marks the end, and a video seek
// carries the audio cursor along. The cursor tests take their numbers from CursorFile, whose keys
// are samples 0, 10, 20, 30 and 40. A second group reads files made by the ffmpeg command line and
// checks them against ffprobe and libavcodec.
const int kVideoCap = 622080;

// 50 H.264 pictures 3600 apart (key every 10) and 160-byte mu-law packets
// every 20 ms.
const std::string& CursorFile() {
  static std::string path;
  if (!path.empty()) return path;
  path = TempPath("cursor.mp4");
  std::vector<Packet> v = EncodeVideo(Vc::H264, 176, 144, 50, 10);
  CMP4Write w;
  w.Open(path.c_str(), 1);
  w.InitVideo(96, CSize(176, 144), "");
  w.InitAudio(0);
  for (size_t i = 0; i < v.size(); ++i) {
    // The units of one picture go in one by one with the same timestamp, and the writer joins them
    // into one sample. The base of 9000 must not show in the result: picture 12 is written at
    // 52200 and read back at 43200.
    for (const Bytes& n : SplitNals(v[i].data)) {
      Bytes u = WithStartCode(n);
      w.WriteFrame(1, u.data(), static_cast<int>(u.size()), 9000 + static_cast<DWORD>(i) * 3600);
    }
    // One picture lasts 3600 ticks of 90 kHz, which is 40 ms, or 320 ticks of the 8 kHz audio
    // clock. Two 160-sample packets fill it, so the audio for picture i starts at i * 320, the
    // relation the seek checks use.
    for (int k = 0; k < 2; ++k) {
      Bytes a = MulawTone(0, 160);
      w.WriteFrame(0, a.data(), 160, static_cast<DWORD>(i * 2 + k) * 160);
    }
  }
  w.Close();
  return path;
}

struct Reader {
  CMP4Read rd;
  std::vector<BYTE> buf = std::vector<BYTE>(kVideoCap);
  // Reads the next video sample: its number, or -1 at the end.
  long Video(unsigned long* ts = nullptr) {
    int len = 0;
    unsigned long t = 0;
    rd.ReadVideoFrame(buf.data(), kVideoCap, len, t);
    if (ts) *ts = t;
    // After a read the current frame is the sample just handed out; after a seek it is the sample
    // the next read will hand out. So a seek to 12 followed by a read reports 12 both times.
    return len > 0 ? rd.GetCurVideoFrame() : -1;
  }
  unsigned long AudioTime() {
    int len = 0;
    unsigned long t = 0;
    rd.ReadAudioFrame(buf.data(), 5120, len, t);
    return len > 0 ? t : ~0ul;
  }
};

TEST(Mp4ReadCursor, SeeksReadsAndCurrentPosition) {
  Reader r;
  ASSERT_EQ(0, r.rd.Open(CursorFile().c_str()));
  EXPECT_EQ(0, r.rd.GetCurVideoFrame());
  EXPECT_EQ(0u, r.rd.GetCurVideoDuration());

  // Seek(t): the last sample at or before t; audio follows to the video time.
  ASSERT_EQ(0, r.rd.Seek(12 * 3600 + 100));
  EXPECT_EQ(12, r.rd.GetCurVideoFrame());
  EXPECT_EQ(12u * 3600, r.rd.GetCurVideoDuration());
  EXPECT_EQ(12u * 320, r.rd.GetCurAudioDuration());
  unsigned long ts = 0;
  EXPECT_EQ(12, r.Video(&ts));
  EXPECT_EQ(12u * 3600, ts);
  EXPECT_EQ(12u * 320, r.AudioTime());
  EXPECT_EQ(12u * 320 + 160, r.AudioTime());
  EXPECT_EQ(12u * 320 + 160, r.rd.GetCurAudioDuration());

  // SeekToIFrame lands on the key at or before.
  ASSERT_EQ(0, r.rd.Seek(17 * 3600));
  // Works from the current position: 17 is not a key, so the cursor goes back to 10 and takes the
  // audio cursor to 3200.
  ASSERT_EQ(0, r.rd.SeekToIFrame());
  EXPECT_EQ(10, r.rd.GetCurVideoFrame());
  EXPECT_EQ(10u * 320, r.rd.GetCurAudioDuration());
  EXPECT_EQ(10, r.Video());
  EXPECT_EQ(11, r.Video());
  EXPECT_EQ(11u * 3600, r.rd.GetCurVideoDuration());

  // SeekToFrame: 0..count-1 only; a refused one changes nothing.
  EXPECT_EQ(-1, r.rd.SeekToFrame(50));
  EXPECT_EQ(-1, r.rd.SeekToFrame(-1));
  EXPECT_EQ(11, r.rd.GetCurVideoFrame());
  EXPECT_EQ(12, r.Video());
  ASSERT_EQ(0, r.rd.SeekToFrame(49));
  EXPECT_EQ(49, r.Video());
  EXPECT_EQ(-1, r.Video());
  EXPECT_EQ(49, r.rd.GetCurVideoFrame());

  // Seeks before the first sample and past the end.
  ASSERT_EQ(0, r.rd.Seek(0));
  EXPECT_EQ(0, r.Video());
  ASSERT_EQ(0, r.rd.Seek(0xFFFFFFFFu));
  EXPECT_EQ(49, r.rd.GetCurVideoFrame());
}

// Plays backward the way a caller would: step to the key before the current sample, read it,
// repeat. From 45 the first step lands on 40; once 40 has been read the next step must go on to
// 30, or the loop would show the same key again and again.
TEST(Mp4ReadCursor, BackwardPlaybackWalksKeyByKeyThenEnds) {
  Reader r;
  ASSERT_EQ(0, r.rd.Open(CursorFile().c_str()));
  ASSERT_EQ(0, r.rd.SeekToFrame(45));
  EXPECT_EQ(45, r.Video());
  std::vector<long> shown;
  for (int guard = 0; guard < 20; ++guard) {
    int rc = r.rd.SeekToPrevIFrame();
    // Read even when the step failed. After key 0 there is no earlier key, and this read must give
    // nothing; if it went on with sample 1, playback would turn forward instead of ending.
    long f = r.Video();
    if (f < 0) {
      EXPECT_EQ(-1, rc);
      break;
    }
    EXPECT_EQ(0, rc);
    EXPECT_EQ(static_cast<DWORD>(f) * 320, r.rd.GetCurAudioDuration());  // audio follows
    shown.push_back(f);
  }
  EXPECT_EQ(std::vector<long>({40, 30, 20, 10, 0}), shown);
}

// Reads with a capacity that the key samples exceed and the others fit. A sample too large for the
// buffer must be passed over within the same call, since a length of 0 would be taken for the end
// of the file.
TEST(Mp4ReadCursor, OversizedSamplesAreSkipped) {
  Reader r;
  ASSERT_EQ(0, r.rd.Open(CursorFile().c_str()));
  // Find a capacity between the key samples and the others.
  std::vector<int> sizes;
  for (;;) {
    int len = 0;
    unsigned long t = 0;
    r.rd.ReadVideoFrame(r.buf.data(), kVideoCap, len, t);
    if (len == 0) break;
    sizes.push_back(len);
  }
  ASSERT_EQ(50u, sizes.size());
  int maxP = 0;
  for (size_t i = 0; i < sizes.size(); ++i)
    if (i % 10) maxP = std::max(maxP, sizes[i]);
  ASSERT_LT(maxP, sizes[0]);
  r.rd.SeekToFrame(0);
  std::vector<long> got;
  for (;;) {
    int len = -1;
    unsigned long t = 0;
    std::fill(r.buf.begin(), r.buf.end(), 0xEE);
    r.rd.ReadVideoFrame(r.buf.data(), maxP, len, t);
    ASSERT_GE(len, 0);
    ASSERT_LE(len, maxP);
    EXPECT_EQ(0xEE, r.buf[maxP]);  // nothing past the capacity
    if (len == 0) break;
    got.push_back(r.rd.GetCurVideoFrame());
  }
  EXPECT_EQ(45u, got.size());
  EXPECT_EQ(1, got.front());
  // No buffer, no capacity: length 0 and no move.
  int len = -1;
  unsigned long t = 0;
  r.rd.SeekToFrame(3);
  r.rd.ReadVideoFrame(nullptr, kVideoCap, len, t);
  EXPECT_EQ(0, len);
  r.rd.ReadVideoFrame(r.buf.data(), 0, len, t);
  EXPECT_EQ(0, len);
  r.rd.ReadVideoFrame(r.buf.data(), -5, len, t);
  EXPECT_EQ(0, len);
  EXPECT_EQ(3, r.Video());
}

TEST(Mp4ReadCursor, NotOpen) {
  CMP4Read rd;
  tagMP4VideoInfo vi;
  std::memset(&vi, 0x5A, sizeof vi);
  tagMP4AudioInfo ai;
  std::memset(&ai, 0x5A, sizeof ai);
  EXPECT_FALSE(rd.IsOpen());
  EXPECT_NE(0, rd.Open("/nonexistent.mp4"));
  EXPECT_NE(0, rd.Open(TempPath("").c_str()));  // a folder
  EXPECT_NE(0, rd.GetVideoInfo(vi));
  EXPECT_NE(0, rd.GetAudioInfo(ai));
  EXPECT_EQ(0x5A5A5A5A, vi.nHasVideo);  // untouched
  EXPECT_EQ(0x5A5A5A5A, ai.nHasAudio);
  EXPECT_NE(0, rd.Seek(0));
  EXPECT_NE(0, rd.SeekToFrame(0));
  EXPECT_NE(0, rd.SeekToIFrame());
  EXPECT_NE(0, rd.SeekToPrevIFrame());
  BYTE b[16];
  int len = -1;
  unsigned long t = 0;
  rd.ReadVideoFrame(b, 16, len, t);
  EXPECT_EQ(0, len);
  rd.Close();
  rd.Close();
}

// ---- byte source ------------------------------------------------------------

TEST(Mp4ReadSource, AttachReadsWithinTheSourceAndOwnsIt) {
  Bytes file = ReadFileBytes(CursorFile());
  int deletes = 0;
  // The raw pointer stays with the test only to look at the counters. The reader owns the source
  // from Attach on, so src must not be used after rd.Close() below.
  MemReadFile* src = new MemReadFile(file, &deletes);
  {
    CMP4Read rd;
    ASSERT_EQ(0, rd.Attach(src));
    EXPECT_TRUE(rd.IsOpen());
    tagMP4VideoInfo vi;
    ASSERT_EQ(0, rd.GetVideoInfo(vi));
    EXPECT_EQ(50, vi.nFrames);
    std::vector<BYTE> buf(kVideoCap);
    int len = 0, n = 0;
    unsigned long t = 0;
    // Both cursors interleaved, as the player reads.
    for (;;) {
      rd.ReadVideoFrame(buf.data(), kVideoCap, len, t);
      if (len == 0) break;
      ++n;
      rd.ReadAudioFrame(buf.data(), 5120, len, t);
      rd.ReadAudioFrame(buf.data(), 5120, len, t);
    }
    EXPECT_EQ(50, n);
    rd.SeekToFrame(20);
    rd.SeekToPrevIFrame();
    rd.ReadVideoFrame(buf.data(), kVideoCap, len, t);
    EXPECT_GT(len, 0);
    EXPECT_EQ(0, src->badOrigins);
    EXPECT_EQ(0, src->pastEnd);
    EXPECT_LT(src->seeks, src->reads);  // contiguous reads need no seek
    EXPECT_EQ(0, deletes);
    rd.Close();
    EXPECT_EQ(1, deletes);
    EXPECT_FALSE(rd.IsOpen());
    rd.Close();
    EXPECT_EQ(1, deletes);

    // The next Attach or Open releases the source; so does the destructor.
    int d2 = 0, d3 = 0;
    ASSERT_EQ(0, rd.Attach(new MemReadFile(file, &d2)));
    ASSERT_EQ(0, rd.Attach(new MemReadFile(file, &d3)));
    EXPECT_EQ(1, d2);
    ASSERT_EQ(0, rd.Open(CursorFile().c_str()));
    EXPECT_EQ(1, d3);
    ASSERT_EQ(0, rd.Attach(new MemReadFile(file, &deletes)));
  }
  EXPECT_EQ(2, deletes);
}

// Ownership passes to the reader even when Attach fails, so a caller must not delete the source
// afterwards. The counter is shared and grows by one with each refused source: 1, 2, 3.
TEST(Mp4ReadSource, FailedAttachReleasesTheSource) {
  Bytes file = ReadFileBytes(CursorFile());
  CMP4Read rd;
  EXPECT_EQ(-1, rd.Attach(nullptr));
  int deletes = 0;
  MemReadFile* empty = new MemReadFile(file, &deletes);
  empty->lengthOverride = 0;  // the length query failed
  EXPECT_EQ(-1, rd.Attach(empty));
  EXPECT_EQ(1, deletes);
  EXPECT_FALSE(rd.IsOpen());
  MemReadFile* tiny = new MemReadFile(Bytes(file.begin(), file.begin() + 7), &deletes);
  EXPECT_EQ(-1, rd.Attach(tiny));
  EXPECT_EQ(2, deletes);
  EXPECT_EQ(-1, rd.Attach(new MemReadFile(Bytes(file.begin(), file.begin() + file.size() / 2), &deletes)));
  EXPECT_EQ(3, deletes);
}

// ---- files of the ffmpeg tool ------------------------------------------------

struct FfmpegCase {
  const char* name;
  const char* args;  // encoder arguments
  int codec;
  bool audio;
  // Second 1 is picture 25. With a key every 10 pictures that gives 20; in MJPEG each picture is a
  // key, so it stays 25.
  long keyAtOneSecond;  // SeekToIFrame after Seek(1 s)
};

// The test list names a case by its name, not by a dump of its bytes.
inline void PrintTo(const FfmpegCase& c, std::ostream* os) { *os << c.name; }

class FfmpegFiles : public ::testing::TestWithParam<FfmpegCase> {};

TEST_P(FfmpegFiles, ReadFrameByFrame) {
  FfmpegCase c = GetParam();
  std::string path = TempPath(c.name);
  std::string cmd = std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 ") +
                    (c.audio ? "-f lavfi -i sine=r=8000:f=440 " : "") + "-t 2 " + c.args + " '" + path + "' 2>&1";
  std::string out;
  ASSERT_EQ(0, mp4test::Run(cmd, &out)) << out;
  std::string flat = Probe(path);
  int vs = StreamOf(flat, "video");
  ASSERT_GE(vs, 0);
  int frames = atoi(Field(flat, "streams.stream." + std::to_string(vs) + ".nb_read_frames").c_str());

  CMP4Read rd;
  ASSERT_EQ(0, rd.Open(path.c_str()));
  tagMP4VideoInfo vi;
  tagMP4AudioInfo ai;
  ASSERT_EQ(0, rd.GetVideoInfo(vi));
  ASSERT_EQ(0, rd.GetAudioInfo(ai));
  EXPECT_EQ(c.codec, vi.nCodec);
  EXPECT_EQ(160, vi.nWidth);
  EXPECT_EQ(120, vi.nHeight);
  EXPECT_EQ(frames, vi.nFrames);
  EXPECT_EQ(50, vi.nFrames);
  EXPECT_NEAR(180000.0, vi.dwDuration, 3600);
  EXPECT_EQ(c.audio, ai.nHasAudio != 0);

  // Every picture decodes from the reader's bytes alone (no extra data),
  // as the player's decoder takes them.
  AVCodecID id = c.codec == 2 ? AV_CODEC_ID_H264 : c.codec == 1 ? AV_CODEC_ID_MPEG4 : AV_CODEC_ID_MJPEG;
  const AVCodec* dec = avcodec_find_decoder(id);
  AVCodecContext* ctx = avcodec_alloc_context3(dec);
  // The context gets no extradata, so H.264 decodes only if the reader puts the parameter sets,
  // which the container stores apart from the pictures, into the sample bytes.
  ASSERT_EQ(0, avcodec_open2(ctx, dec, nullptr));
  AVPacket* pkt = av_packet_alloc();
  AVFrame* pic = av_frame_alloc();
  // libavcodec may read past the end of a packet, so the buffer has padding that the capacity
  // given to the reader leaves out.
  std::vector<BYTE> buf(kVideoCap + AV_INPUT_BUFFER_PADDING_SIZE);
  int decoded = 0, n = 0;
  unsigned long prev = 0;
  for (;; ++n) {
    int len = 0;
    unsigned long ts = 0;
    rd.ReadVideoFrame(buf.data(), kVideoCap, len, ts);
    if (len == 0) break;
    if (n > 0) {
      EXPECT_GT(ts, prev);
    }
    prev = ts;
    // The packet only borrows the buffer and has no reference count; libavcodec copies such data
    // when it needs to keep it, so the next read may reuse the buffer.
    pkt->data = buf.data();
    pkt->size = len;
    ASSERT_EQ(0, avcodec_send_packet(ctx, pkt)) << "picture " << n;
    while (avcodec_receive_frame(ctx, pic) == 0) ++decoded;
  }
  // A null packet starts draining: pictures the decoder still holds back come out now, and without
  // them decoded could fall short of frames.
  avcodec_send_packet(ctx, nullptr);
  while (avcodec_receive_frame(ctx, pic) == 0) ++decoded;
  EXPECT_EQ(frames, n);
  EXPECT_EQ(frames, decoded);
  av_frame_free(&pic);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);

  EXPECT_EQ(0, rd.Seek(90000));
  EXPECT_EQ(0, rd.SeekToIFrame());
  EXPECT_EQ(c.keyAtOneSecond, rd.GetCurVideoFrame());

  if (c.audio) {
    size_t bytes = 0;
    unsigned long prevA = 0;
    // The seek to one second moved the audio cursor too; going back to frame 0 brings it to the
    // start, otherwise the byte count would miss the beginning.
    rd.SeekToFrame(0);
    for (int k = 0;; ++k) {
      int len = 0;
      unsigned long ts = 0;
      rd.ReadAudioFrame(buf.data(), 5120, len, ts);
      if (len == 0) break;
      if (k > 0) {
        EXPECT_GT(ts, prevA);
      }
      prevA = ts;
      bytes += static_cast<size_t>(len);
    }
    EXPECT_EQ(16000u, bytes);  // 2 s of 8 kHz mu-law
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tool, FfmpegFiles,
    ::testing::Values(FfmpegCase{"ff_h264.mp4", "-c:v libx264 -bf 0 -g 10 -pix_fmt yuv420p", 2, false, 20},
                      FfmpegCase{"ff_mpeg4.mp4", "-c:v mpeg4 -bf 0 -g 10", 1, false, 20},
                      FfmpegCase{"ff_h264_ulaw.mov", "-c:v libx264 -bf 0 -g 10 -pix_fmt yuv420p -c:a pcm_mulaw", 2, true, 20},
                      FfmpegCase{"ff_mjpeg_ulaw.mov", "-c:v mjpeg -g 10 -c:a pcm_mulaw", 3, true, 25}),
    [](const ::testing::TestParamInfo<FfmpegCase>& i) {
      std::string n = i.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// ---- malformed input ----------------------------------------------------------

void Put32(Bytes& b, size_t at, uint32_t v) {
  // Box fields are big-endian: 0x01000000 is stored as 01 00 00 00. The bytes are overwritten in
  // place, so no offset after them shifts.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Offset of the size field of the first box of type t (searched from from).
size_t BoxAt(const Bytes& b, const char* t, size_t from = 0) {
  // A plain byte scan, not a walk through the boxes. Starting at from + 4 leaves room for the size
  // field in front of the type. The mutations below pass the moov offset, so coded picture data
  // ahead of it cannot match by chance.
  for (size_t i = from + 4; i + 4 <= b.size(); ++i)
    if (std::memcmp(&b[i], t, 4) == 0) return i - 4;
  return std::string::npos;
}

// The cases damage a good file or replace its content, and Attach must refuse each one and release
// the source. Field offsets count from the box's size field: 8 bytes of header and 4 of version
// and flags put the first field at 12. In stsz that is the constant size, with the count at 16; in
// stco the count is at 12 and the first offset at 16.
TEST(Mp4ReadMalformed, RefusedCleanly) {
  const Bytes good = ReadFileBytes(CursorFile());
  ASSERT_GT(good.size(), 1000u);
  size_t moov = BoxAt(good, "moov");
  ASSERT_NE(std::string::npos, moov);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
  };
  std::vector<Case> cases = {
      {"ftyp size 0 (runs to the end, no moov)", [](Bytes& b) { Put32(b, 0, 0); }},
      {"ftyp size 1 with a huge 64-bit size", [](Bytes& b) { Put32(b, 0, 1); Put32(b, 8, 0x7FFFFFFF); Put32(b, 12, 0); }},
      {"ftyp size 7", [](Bytes& b) { Put32(b, 0, 7); }},
      {"ftyp larger than the file", [](Bytes& b) { Put32(b, 0, static_cast<uint32_t>(b.size() + 1)); }},
      {"moov larger than the file", [&](Bytes& b) { Put32(b, moov, static_cast<uint32_t>(b.size())); }},
      {"stbl size 0 inside moov", [&](Bytes& b) { Put32(b, BoxAt(b, "stbl", moov), 0); }},
      {"stbl size 7", [&](Bytes& b) { Put32(b, BoxAt(b, "stbl", moov), 7); }},
      {"trak larger than moov", [&](Bytes& b) { Put32(b, BoxAt(b, "trak", moov), 0x10000000); }},
      {"stsz count 2^31", [&](Bytes& b) { Put32(b, BoxAt(b, "stsz", moov) + 16, 0x80000000u); }},
      {"stsz constant size past the end", [&](Bytes& b) { Put32(b, BoxAt(b, "stsz", moov) + 12, 0x01000000u); }},
      {"stco offset past EOF", [&](Bytes& b) { Put32(b, BoxAt(b, "stco", moov) + 16, static_cast<uint32_t>(b.size())); }},
      {"stco count past its box", [&](Bytes& b) { Put32(b, BoxAt(b, "stco", moov) + 12, 0x40000000u); }},
      {"stsc pointing at missing chunks", [&](Bytes& b) { Put32(b, BoxAt(b, "stco", moov) + 12, 1); }},
      {"stsc zero samples per chunk", [&](Bytes& b) { Put32(b, BoxAt(b, "stsc", moov) + 20, 0); }},
      {"stts shorter than the samples", [&](Bytes& b) { Put32(b, BoxAt(b, "stts", moov) + 16, 3); }},
      {"stss sample out of range", [&](Bytes& b) { Put32(b, BoxAt(b, "stss", moov) + 16, 0x7FFFFFFF); }},
      {"avcC SPS length past the end", [&](Bytes& b) {
         // After the 8-byte header come six bytes of configuration, the last holding the SPS
         // count, so the 16-bit length of the first SPS sits at 14 and 15. Setting it to 65535
         // runs past the box.
         size_t a = BoxAt(b, "avcC", moov);
         b[a + 14] = 0xFF;
         b[a + 15] = 0xFF;
       }},
      {"mdhd timescale 0", [&](Bytes& b) {
         // Version 1 stores creation and modification time in 8 bytes each, version 0 in 4, so the
         // timescale sits at 28 or 20.
         size_t m = BoxAt(b, "mdhd", moov);
         Put32(b, m + 12 + (b[m + 8] == 1 ? 16 : 8), 0);
       }},
      {"no moov", [&](Bytes& b) { std::memcpy(&b[moov + 4], "free", 4); }},
      {"an AVI file", [](Bytes& b) {
         // As a box this has the size 0x52494646, the letters RIFF, far more than the 4096 bytes
         // present. The RIFF size itself is little-endian, so the bytes F8 0F 00 00 mean 4088, the
         // length less the first 8 bytes.
         b.assign(4096, 0);
         std::memcpy(&b[0], "RIFF", 4);
         Put32(b, 4, 0xF80F0000);
         std::memcpy(&b[8], "AVI LIST", 8);
       }},
      {"random bytes", [](Bytes& b) {
         uint32_t x = 12345;
         for (uint8_t& c : b) {
           // A linear congruential generator with a fixed seed, so each run sees the same bytes.
           // Bits 16 to 23 are taken because the low bits repeat quickly.
           x = x * 1103515245 + 12345;
           c = static_cast<uint8_t>(x >> 16);
         }
       }},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    c.mutate(b);
    int deletes = 0;
    MemReadFile* src = new MemReadFile(b, &deletes);
    CMP4Read rd;
    EXPECT_NE(0, rd.Attach(src)) << c.name;
    EXPECT_EQ(1, deletes) << c.name;
    tagMP4VideoInfo vi;
    std::memset(&vi, 0, sizeof vi);
    EXPECT_NE(0, rd.GetVideoInfo(vi)) << c.name;
    EXPECT_EQ(0, vi.nHasVideo);
  }
  // Truncated at many offsets: the index sits at the end, so each fails.
  for (size_t cut = 0; cut < good.size(); cut += good.size() / 97 + 1) {
    int deletes = 0;
    MemReadFile* src = new MemReadFile(Bytes(good.begin(), good.begin() + cut), &deletes);
    CMP4Read rd;
    EXPECT_NE(0, rd.Attach(src)) << "cut at " << cut;
    EXPECT_EQ(1, deletes);
  }
}

TEST(Mp4ReadMalformed, BrokenNalLengthsSkipTheSampleOnly) {
  // A sample whose length fields run past it is skipped; the rest reads.
  Bytes b = ReadFileBytes(CursorFile());
  CMP4Read probe;
  ASSERT_EQ(0, probe.Attach(new MemReadFile(b)));
  // Locate sample 1 in the file by its bytes.
  std::vector<BYTE> buf(kVideoCap);
  int len = 0;
  unsigned long t = 0;
  probe.ReadVideoFrame(buf.data(), kVideoCap, len, t);
  probe.ReadVideoFrame(buf.data(), kVideoCap, len, t);
  ASSERT_GT(len, 8);
  // The reader puts a start code where the file has the length field, so the first four bytes
  // cannot be searched for. The 16 bytes after them are the same in both.
  Bytes pattern(buf.begin() + 4, buf.begin() + 20);  // sample 1 after its first length field
  auto it = std::search(b.begin(), b.end(), pattern.begin(), pattern.end());
  ASSERT_NE(b.end(), it);
  size_t at = static_cast<size_t>(it - b.begin()) - 4;
  // 16777215 bytes, more than the sample holds. The sample tables stay intact, so Attach still
  // succeeds and only the read of sample 1 meets the damage.
  Put32(b, at, 0x00FFFFFF);
  CMP4Read rd;
  ASSERT_EQ(0, rd.Attach(new MemReadFile(b)));
  std::vector<long> got;
  for (;;) {
    rd.ReadVideoFrame(buf.data(), kVideoCap, len, t);
    if (len == 0) break;
    got.push_back(rd.GetCurVideoFrame());
  }
  ASSERT_EQ(49u, got.size());
  EXPECT_EQ(0, got[0]);
  EXPECT_EQ(2, got[1]);
}

}  // namespace
