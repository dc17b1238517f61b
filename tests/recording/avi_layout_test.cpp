// Byte layout of the files the container writes, checked against bytes
// built here field by field from the format's tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "CAVIFileContainer.h"
#include "support/avi_support.h"

using avitest::Bytes;
using avitest::Fcc;
using avitest::Le16;
using avitest::Le32;

namespace {

// Values that vary between the expected headers; ExpectedHeader fixes the rest. riffSize and
// moviSize come from the caller, since they depend on the chunks and index that follow the header.
struct HeaderParams {
  uint32_t usPerFrame;
  uint32_t flags;
  uint32_t frames;
  uint32_t streams;
  uint32_t width, height;
  const char* fcc;
  bool audioList;
  uint16_t aFormat, aChannels, aBits;
  uint32_t aRate, sampSize, audioBytes;
  uint32_t riffSize, moviSize;
};

// The 2048-byte header as the format tables give it.
std::vector<uint8_t> ExpectedHeader(const HeaderParams& p) {
  // The size checks along the way pin the offset at which each part ends, so a mistake in this
  // table shows up here and not as a puzzling byte difference later.
  Bytes h;
  h.fcc("RIFF").u32(p.riffSize).fcc("AVI ");
  // A LIST size counts from its type word on. That word is at offset 20, so the list ends at 220
  // without audio (220 - 20 = 200) and at 328 with it (308).
  h.fcc("LIST").u32(p.audioList ? 308 : 200).fcc("hdrl");
  h.fcc("avih").u32(56).u32(p.usPerFrame).u32(10000000).u32(0).u32(p.flags);
  h.u32(p.frames).u32(0).u32(p.streams).u32(0).u32(p.width).u32(p.height).zeros(16);
  EXPECT_EQ(h.size(), 88u);
  // 124 is the type word (4), the stream header with its id and length (72) and the format (48).
  h.fcc("LIST").u32(124).fcc("strl").fcc("strh").u32(64).fcc("vids").fcc(p.fcc);
  // Scale and rate give the frame rate as a fraction: 1000000 / 40000 is 25 frames a second.
  h.u32(0).u32(0).u32(0).u32(p.usPerFrame).u32(1000000).u32(0).u32(p.frames);
  h.u32(0).u32(0xFFFFFFFF).u32(0).zeros(16);
  EXPECT_EQ(h.size(), 172u);
  h.fcc("strf").u32(40).u32(40).u32(p.width).u32(p.height).u16(1).u16(24).fcc(p.fcc);
  // The product is taken in 32 bits and wraps for very large pictures.
  h.u32(p.width * p.height).zeros(16);
  EXPECT_EQ(h.size(), 220u);
  // The division by sampSize below is reached only with audioList set, so a caller that sets it
  // must also give a sampSize above 0.
  if (p.audioList) {
    h.fcc("LIST").u32(100).fcc("strl").fcc("strh").u32(64).fcc("auds").zeros(4).zeros(12);
    // For 16-bit mono at 8000 Hz the scale is 2, the rate 16000, and 320 bytes make a length of
    // 160 samples.
    h.u32(p.sampSize).u32(p.sampSize * p.aRate).u32(0).u32(p.audioBytes / p.sampSize);
    h.u32(0).u32(0xFFFFFFFF).u32(p.sampSize).zeros(16);
    EXPECT_EQ(h.size(), 304u);
    h.fcc("strf").u32(16).u16(p.aFormat).u16(p.aChannels).u32(p.aRate);
    h.u32(p.sampSize * p.aRate).u16(static_cast<uint16_t>(p.sampSize)).u16(p.aBits);
    EXPECT_EQ(h.size(), 328u);
  }
  uint32_t junk = p.audioList ? 1700 : 1808;
  // The filler takes up what the streams leave free: 328 + 8 + 1700 and 220 + 8 + 1808 both end at
  // 2036. The 12 bytes of the movi list header then bring the first chunk to 2048.
  h.fcc("JUNK").u32(junk).zeros(junk);
  EXPECT_EQ(h.size(), 2036u);
  h.fcc("LIST").u32(p.moviSize).fcc("movi");
  EXPECT_EQ(h.size(), 2048u);
  return h.b;
}

class AviLayoutTest : public ::testing::Test {
 protected:
  avitest::TempDir dir;
  CAVIFileContainer c;
};

TEST_F(AviLayoutTest, ThreeVideoFramesMatchTheWorkedExample) {
  std::string path = dir.File("three.avi");
  avi_t* avi = c.AVI_open_output_file(path.c_str());
  ASSERT_NE(avi, nullptr);
  ASSERT_EQ(c.AVI_set_video(avi, 352, 288, 25.0, "MP4S"), 0);
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < 3; ++i) {
    // A different seed per frame makes swapped or repeated data show up in the byte comparison.
    frames.push_back(avitest::Payload(1000, static_cast<uint8_t>(i * 7)));
    ASSERT_EQ(c.AVI_write_frame(avi, reinterpret_cast<const char*>(frames[i].data()), 1000), 0);
  }
  ASSERT_EQ(c.AVI_close(avi), 0);

  HeaderParams p{};
  p.usPerFrame = 40000;
  p.flags = 0x10010;
  p.frames = 3;
  p.streams = 1;
  p.width = 352;
  p.height = 288;
  p.fcc = "MP4S";
  // 5128 bytes in the file less the 8 of the RIFF id and size.
  p.riffSize = 5120;
  // The movi type word plus three chunks: 4 + 3 * 1008.
  p.moviSize = 3028;
  Bytes want;
  want.raw(ExpectedHeader(p).data(), 2048);
  uint32_t offsets[3] = {2048, 3056, 4064};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(want.size(), offsets[i]);
    want.fcc("00db").u32(1000).raw(frames[i].data(), 1000);
  }
  ASSERT_EQ(want.size(), 5072u);
  want.fcc("idx1").u32(48);
  // Index offsets count from the start of the file and point at the chunk's id, not at its data.
  for (uint32_t off : offsets) want.fcc("00db").u32(0x10).u32(off).u32(1000);
  ASSERT_EQ(want.size(), 5128u);

  std::vector<uint8_t> got = avitest::ReadFileBytes(path);
  ASSERT_EQ(got.size(), 5128u);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want.b[i]) << "first difference at offset " << i;
}

TEST_F(AviLayoutTest, AudioListAndStreamCount) {
  struct Case {
    const char* name;
    bool writeAudio;
  } cases[] = {{"audio set and written", true}, {"audio set, none written", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string path = dir.File("audio.avi");
    avi_t* avi = c.AVI_open_output_file(path.c_str());
    ASSERT_NE(avi, nullptr);
    ASSERT_EQ(c.AVI_set_video(avi, 320, 240, 30.0, "JPEG"), 0);
    ASSERT_EQ(c.AVI_set_audio(avi, 1, 8000, 16, 1), 0);
    std::vector<uint8_t> v = avitest::Payload(501, 1), a = avitest::Payload(320, 9);
    ASSERT_EQ(c.AVI_write_frame(avi, reinterpret_cast<const char*>(v.data()), 501), 0);
    if (k.writeAudio) {
      ASSERT_EQ(c.AVI_write_audio(avi, reinterpret_cast<const char*>(a.data()), 320), 0);
    }
    ASSERT_EQ(c.AVI_close(avi), 0);

    std::vector<uint8_t> got = avitest::ReadFileBytes(path);
    // 2048 + video chunk (8 + 501 + pad) + audio chunk + idx1
    uint32_t moviEnd = 2048 + 510 + (k.writeAudio ? 328 : 0);
    uint32_t entries = k.writeAudio ? 2 : 1;
    ASSERT_EQ(got.size(), moviEnd + 8 + 16 * entries);
    HeaderParams p{};
    p.usPerFrame = 33333;
    p.flags = 0x10010;
    p.frames = 1;
    // Setting audio is enough to get the audio list into the header, but the stream count rises to
    // 2 only once audio has been written.
    p.streams = k.writeAudio ? 2 : 1;
    p.width = 320;
    p.height = 240;
    p.fcc = "JPEG";
    p.audioList = true;
    p.aFormat = 1;
    p.aChannels = 1;
    p.aBits = 16;
    p.aRate = 8000;
    p.sampSize = 2;
    p.audioBytes = k.writeAudio ? 320 : 0;
    p.riffSize = static_cast<uint32_t>(got.size() - 8);
    // The movi size counts from its type word at 2044. With audio that is 2886 - 2044 = 842, or 4
    // + 510 + 328.
    p.moviSize = moviEnd - 2044;
    std::vector<uint8_t> want = ExpectedHeader(p);
    for (size_t i = 0; i < 2048; ++i) ASSERT_EQ(got[i], want[i]) << "first difference at offset " << i;
    // The odd video chunk: exact length in its header and entry, a zero pad.
    EXPECT_EQ(Le32(got, 2052), 501u);
    EXPECT_EQ(got[2048 + 8 + 501], 0);
    if (k.writeAudio) {
      EXPECT_EQ(Fcc(got, 2558), "01wb");
      EXPECT_EQ(Le32(got, moviEnd + 8 + 16 + 4), 0u);  // audio entry flags
    }
    // The length is the last of the four fields in an index entry, 12 bytes into it.
    EXPECT_EQ(Le32(got, moviEnd + 8 + 12), 501u);
  }
}

TEST_F(AviLayoutTest, MicrosecondsPerFrame) {
  struct Case {
    double fps;
    // The value is rounded to the nearest: 1000000 / 29.97 is 33366.7 and gives 33367. Rates that
    // are zero, negative, not finite or as small as 0.0005 give 0 instead of a division result.
    uint32_t us;
  } cases[] = {{25, 40000}, {30, 33333}, {29.97, 33367}, {0.0005, 0}, {0, 0}, {-5, 0}, {NAN, 0},
               {INFINITY, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fps);
    std::string path = dir.File("fps.avi");
    avi_t* avi = c.AVI_open_output_file(path.c_str());
    ASSERT_NE(avi, nullptr);
    ASSERT_EQ(c.AVI_set_video(avi, 16, 16, k.fps, "MJPG"), 0);
    ASSERT_EQ(c.AVI_close(avi), 0);
    std::vector<uint8_t> got = avitest::ReadFileBytes(path);
    ASSERT_GE(got.size(), 2048u);
    EXPECT_EQ(Le32(got, 32), k.us);
    // The stream header's scale must agree with the main header. A rate of 0 there still leaves
    // the 1000000 beside it.
    EXPECT_EQ(Le32(got, 128), k.us);
    EXPECT_EQ(Le32(got, 132), 1000000u);
  }
}

TEST_F(AviLayoutTest, RepeatedFrameAndCompressorText) {
  std::string path = dir.File("dup.avi");
  avi_t* avi = c.AVI_open_output_file(path.c_str());
  ASSERT_NE(avi, nullptr);
  // At most four characters up to the first NUL.
  ASSERT_EQ(c.AVI_set_video(avi, 70000, 70000, 25, "H2"), 0);
  // The eight bytes are compared with their NULs, so leftovers after a short name would be seen.
  EXPECT_EQ(std::string(avi->compressor, 8), std::string("H2\0\0\0\0\0\0", 8));
  ASSERT_EQ(c.AVI_set_video(avi, 70000, 70000, 25, nullptr), 0);
  EXPECT_EQ(std::string(avi->compressor, 8), std::string(8, '\0'));
  ASSERT_EQ(c.AVI_set_video(avi, 70000, 70000, 25, "H264extra"), 0);
  EXPECT_EQ(std::string(avi->compressor), "H264");

  // Before the first frame a repeat does nothing.
  EXPECT_EQ(c.AVI_dup_frame(avi), 0);
  EXPECT_EQ(avi->index_count, 0);
  EXPECT_EQ(avi->video_frames, 0);
  char data[7] = {1, 2, 3, 4, 5, 6, 7};
  // Odd lengths on purpose: the chunks take up 8 + 7 + 1 = 16 and 8 + 5 + 1 = 14 bytes, and the
  // offsets below rest on that.
  ASSERT_EQ(c.AVI_write_frame(avi, data, 7), 0);
  ASSERT_EQ(c.AVI_write_frame(avi, data, 5), 0);
  EXPECT_EQ(c.AVI_dup_frame(avi), 0);
  EXPECT_EQ(avi->video_frames, 3);
  ASSERT_EQ(c.AVI_close(avi), 0);

  std::vector<uint8_t> got = avitest::ReadFileBytes(path);
  // The repeat adds 0x20 to the 0x10010 that the other files carry.
  EXPECT_EQ(Le32(got, 44), 0x10030u);
  EXPECT_EQ(Le32(got, 48), 3u);
  // 70000 * 70000 is 4900000000, which wraps to 605032704 in the 32-bit image size field.
  EXPECT_EQ(Le32(got, 200), static_cast<uint32_t>(70000u * 70000u));
  // Chunks at 2048 (7 + pad) and 2064; the repeat points at the second.
  size_t idx = 2048 + 16 + 14;
  ASSERT_EQ(Fcc(got, idx), "idx1");
  // Three entries for two chunks: a repeat costs 16 bytes of index and adds nothing to movi.
  EXPECT_EQ(Le32(got, idx + 4), 48u);
  EXPECT_EQ(Le32(got, idx + 8 + 8), 2048u);
  EXPECT_EQ(Le32(got, idx + 8 + 12), 7u);
  EXPECT_EQ(Le32(got, idx + 8 + 16 + 8), 2064u);
  EXPECT_EQ(Fcc(got, idx + 8 + 32), "00db");
  EXPECT_EQ(Le32(got, idx + 8 + 32 + 4), 0x10u);
  EXPECT_EQ(Le32(got, idx + 8 + 32 + 8), 2064u);
  EXPECT_EQ(Le32(got, idx + 8 + 32 + 12), 5u);
}

TEST_F(AviLayoutTest, ClosedWithoutFramesIsAHeaderAndAnEmptyIndex) {
  std::string path = dir.File("empty.avi");
  avi_t* avi = c.AVI_open_output_file(path.c_str());
  ASSERT_NE(avi, nullptr);
  // Until closed the header area is the reserved zeros.
  std::vector<uint8_t> open = avitest::ReadFileBytes(path);
  ASSERT_EQ(open.size(), 2048u);
  EXPECT_EQ(open, std::vector<uint8_t>(2048, 0));
  ASSERT_EQ(c.AVI_close(avi), 0);
  std::vector<uint8_t> got = avitest::ReadFileBytes(path);
  ASSERT_EQ(got.size(), 2056u);
  // The same sums as for a file with frames: 2056 - 8 here, and below a movi size that covers just
  // its type word.
  EXPECT_EQ(Le32(got, 4), 2048u);
  EXPECT_EQ(Le32(got, 2040), 4u);
  EXPECT_EQ(Fcc(got, 2048), "idx1");
  EXPECT_EQ(Le32(got, 2052), 0u);
}

}  // namespace
