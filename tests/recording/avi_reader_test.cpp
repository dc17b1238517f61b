// The reader half: files written by the container read back, hand-made
// files of other writers and damaged files, and the reader under the
// remote policy over a memory byte source.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "CAVIFileContainer.h"
#include "recording/AVIByteSource.h"
#include "recording/CAVIFileContainerCore.h"
#include "support/avi_support.h"

using avitest::AviFixture;
using avitest::FixtureChunk;
using avitest::Payload;

namespace {

// The type numbers are the ones AVI_read_data returns, so a result can be stored as it is and
// compared with what was written.
struct Chunk {
  int type;  // 1 video, 2 audio
  std::vector<uint8_t> data;
  bool operator==(const Chunk& o) const { return type == o.type && data == o.data; }
};

// Writes nVideo frames of varied (odd and even) sizes, each followed by an
// audio block of varied size when withAudio. Gives the chunks in file order.
std::vector<Chunk> WriteSample(const std::string& path, int nVideo, bool withAudio) {
  CAVIFileContainer c;
  std::vector<Chunk> chunks;
  avi_t* avi = c.AVI_open_output_file(path.c_str());
  // EXPECT and an early return, because ASSERT can't be used in a function that returns a value.
  EXPECT_NE(avi, nullptr);
  if (avi == nullptr) return chunks;
  c.AVI_set_video(avi, 352, 288, 25, "MP4S");
  if (withAudio) c.AVI_set_audio(avi, 1, 8000, 8, 7);
  for (int i = 0; i < nVideo; ++i) {
    // Sizes run 100, 137, 174 and so on, odd every second time, so the pad byte is both present
    // and absent. The audio blocks cycle through 320, 321 and 322.
    chunks.push_back({1, Payload(100 + 37 * i, static_cast<uint8_t>(i))});
    EXPECT_EQ(c.AVI_write_frame(avi, reinterpret_cast<const char*>(chunks.back().data.data()),
                                static_cast<long>(chunks.back().data.size())),
              0);
    if (withAudio) {
      chunks.push_back({2, Payload(320 + (i % 3), static_cast<uint8_t>(200 + i))});
      EXPECT_EQ(c.AVI_write_audio(avi, reinterpret_cast<const char*>(chunks.back().data.data()),
                                  static_cast<long>(chunks.back().data.size())),
                0);
    }
  }
  EXPECT_EQ(c.AVI_close(avi), 0);
  return chunks;
}

// Keeps file order, so the position in the result is the frame number.
std::vector<Chunk> VideoOnly(const std::vector<Chunk>& all) {
  std::vector<Chunk> v;
  for (const Chunk& c : all)
    if (c.type == 1) v.push_back(c);
  return v;
}

// Reads with AVI_read_data until it gives something other than 1 or 2.
std::vector<Chunk> ReadSequential(CAVIFileContainer& c, avi_t* avi, int forward, int* last = nullptr,
                                  bool checkEven = false) {
  std::vector<Chunk> out;
  std::vector<char> v(1 << 16), a(8192);
  // The guard ends the loop if a faulty reader keeps delivering chunks. In that case last is not
  // set, and a caller that preset it to 99 notices.
  for (int guard = 0; guard < 100000; ++guard) {
    long len = -7;
    int r = c.AVI_read_data(avi, v.data(), static_cast<long>(v.size()), a.data(),
                            static_cast<long>(a.size()), &len, forward);
    if (r != 1 && r != 2) {
      if (last != nullptr) *last = r;
      break;
    }
    const char* p = r == 1 ? v.data() : a.data();
    out.push_back({r, std::vector<uint8_t>(p, p + len)});
    if (checkEven) {
      // After an odd chunk the reader must also have passed the pad byte, or the next chunk header
      // would be read one byte early.
      EXPECT_EQ(ftello(avi->file) % 2, 0) << "chunk " << out.size();
    }
  }
  return out;
}

class AviReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.File("sample.avi");
    // Twelve frames, each followed by an audio block: in chunks the even places are video and the
    // odd ones audio.
    chunks = WriteSample(path, 12, true);
  }
  avitest::TempDir dir;
  std::string path;
  std::vector<Chunk> chunks;
  CAVIFileContainer c;
};

TEST_F(AviReaderTest, AccessorsMatchWhatWasWritten) {
  // Both ways of opening must report the same stream values, since these come from the headers.
  // Only the audio chunk count needs the index arrays and stays 0 without them.
  for (int getIndex = 0; getIndex < 2; ++getIndex) {
    SCOPED_TRACE(getIndex);
    avi_t* avi = c.AVI_open_input_file(path.c_str(), getIndex);
    ASSERT_NE(avi, nullptr) << c.AVI_strerror();
    EXPECT_EQ(c.AVI_video_width(avi), 352);
    EXPECT_EQ(c.AVI_video_height(avi), 288);
    EXPECT_DOUBLE_EQ(c.AVI_video_frame_rate(avi), 25.0);
    EXPECT_EQ(c.AVI_video_frames(avi), 12);
    EXPECT_STREQ(c.AVI_video_compressor(avi), "MP4S");
    EXPECT_EQ(c.AVI_audio_channels(avi), 1);
    EXPECT_EQ(c.AVI_audio_format(avi), 7);
    EXPECT_EQ(c.AVI_audio_rate(avi), 8000);
    EXPECT_EQ(c.AVI_audio_bits(avi), 8);
    long total = 0;
    for (const Chunk& k : chunks)
      if (k.type == 2) total += static_cast<long>(k.data.size());
    EXPECT_EQ(c.AVI_audio_bytes(avi), total);
    EXPECT_EQ(c.AVI_audio_frames(avi), getIndex ? 12 : 0);
    EXPECT_EQ(std::string(avi->video_tag, 4), "00db");
    EXPECT_EQ(std::string(avi->audio_tag, 4), "01wb");
    EXPECT_EQ(avi->movi_start, 2048);
    // Opening leaves the file at the first chunk, even after the index at the end of the file has
    // been read. Sequential reading relies on this.
    EXPECT_EQ(ftello(avi->file), 2048);
    ASSERT_EQ(c.AVI_close(avi), 0);
  }
}

TEST_F(AviReaderTest, ForwardSequentialReadDeliversEveryChunkExactly) {
  for (int getIndex = 0; getIndex < 2; ++getIndex) {
    SCOPED_TRACE(getIndex);
    avi_t* avi = c.AVI_open_input_file(path.c_str(), getIndex);
    ASSERT_NE(avi, nullptr);
    int last = 99;
    EXPECT_EQ(ReadSequential(c, avi, 1, &last, true), chunks);
    EXPECT_EQ(last, 0);
    // The end stays the end.
    long len;
    char b[8];
    // The buffers of 8 bytes are smaller than any chunk, so a chunk delivered by mistake would
    // give -1 or -2 instead of 0.
    EXPECT_EQ(c.AVI_read_data(avi, b, 8, b, 8, &len, 1), 0);
    // From the start once more.
    EXPECT_EQ(c.AVI_seek_start(avi), 0);
    EXPECT_EQ(ReadSequential(c, avi, 1), chunks);
    ASSERT_EQ(c.AVI_close(avi), 0);
  }
}

TEST_F(AviReaderTest, BackwardAfterTenForwardGivesNineDownToOne) {
  avi_t* avi = c.AVI_open_input_file(path.c_str(), 1);
  ASSERT_NE(avi, nullptr);
  std::vector<Chunk> video = VideoOnly(chunks);
  std::vector<char> v(1 << 16), a(8192);
  long len = 0;
  int seen = 0;
  while (seen < 10) {
    int r = c.AVI_read_data(avi, v.data(), 1 << 16, a.data(), 8192, &len, 1);
    ASSERT_TRUE(r == 1 || r == 2);
    if (r == 1) ++seen;
  }
  // The position is the number of the next frame, so after frames 0 to 9 it is 10.
  EXPECT_EQ(avi->video_frame_pos, 10);
  for (int want = 9; want >= 1; --want) {
    SCOPED_TRACE(want);
    // Backward reading steps the position down and then reads: from 10 it gives frame 9. It skips
    // the audio between the frames.
    ASSERT_EQ(c.AVI_read_data(avi, v.data(), 1 << 16, a.data(), 8192, &len, 0), 1);
    EXPECT_EQ(std::vector<uint8_t>(v.begin(), v.begin() + len), video[want].data);
  }
  // Frame 0 is not delivered on the way back. The position comes to rest at 0, and further calls
  // leave it there.
  EXPECT_EQ(c.AVI_read_data(avi, v.data(), 1 << 16, a.data(), 8192, &len, 0), 0);
  EXPECT_EQ(c.AVI_read_data(avi, v.data(), 1 << 16, a.data(), 8192, &len, 0), 0);
  EXPECT_EQ(avi->video_frame_pos, 0);
  ASSERT_EQ(c.AVI_close(avi), 0);

  // Without the index arrays backward reading gives nothing.
  avi = c.AVI_open_input_file(path.c_str(), 0);
  ASSERT_NE(avi, nullptr);
  // A position in the middle, so that the 0 returned can't be taken for having reached the start.
  avi->video_frame_pos = 5;
  EXPECT_EQ(c.AVI_read_data(avi, v.data(), 1 << 16, a.data(), 8192, &len, 0), 0);
  EXPECT_EQ(avi->video_frame_pos, 5);
  ASSERT_EQ(c.AVI_close(avi), 0);
}

TEST_F(AviReaderTest, VideoPositionsAndThePendingSeek) {
  avi_t* avi = c.AVI_open_input_file(path.c_str(), 1);
  ASSERT_NE(avi, nullptr);
  std::vector<Chunk> video = VideoOnly(chunks);
  std::vector<char> v(1 << 16), a(8192);
  // Reads on to the next video chunk, passing over audio. On failure it gives an empty vector,
  // which matches no frame.
  auto next = [&]() {
    long len = 0;
    int r;
    do {
      r = c.AVI_read_data(avi, v.data(), 1 << 16, a.data(), 8192, &len, 1);
    } while (r == 2);
    EXPECT_EQ(r, 1);
    return std::vector<uint8_t>(v.begin(), v.begin() + (r == 1 ? len : 0));
  };
  struct Case {
    // Positions are clamped to 0 to 11. LONG_MAX must be clamped before it is narrowed: where long
    // has 64 bits, cutting it to an int gives -1, which would end up as frame 0.
    long asked;
    int frame;
  } cases[] = {{0, 0}, {3, 3}, {-4, 0}, {11, 11}, {12, 11}, {1000000, 11}, {LONG_MAX, 11}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.asked);
    long skip = 0;  // somewhere else first
    c.AVI_read_data(avi, v.data(), 1 << 16, a.data(), 8192, &skip, 1);
    long len = -1;
    // The position call notes the frame in m_nSeekFrame, and the next AVI_read_data carries it out
    // and sets the field back to -1. The pending frame is kept in the container, not in the avi_t.
    ASSERT_EQ(c.AVI_set_video_position(avi, k.asked, &len), 0);
    EXPECT_EQ(len, static_cast<long>(video[k.frame].data.size()));
    EXPECT_EQ(c.m_nSeekFrame, k.frame);
    long f = -1, l = -1;
    ASSERT_EQ(c.AVI_get_video_position(avi, &f, &l), 0);
    EXPECT_EQ(f, k.frame);
    EXPECT_EQ(l, len);
    EXPECT_EQ(next(), video[k.frame].data);
    EXPECT_EQ(c.m_nSeekFrame, -1);
    // After the seek, reading goes on from the frame that follows.
    EXPECT_EQ(avi->video_frame_pos, k.frame + 1);
  }
  // The position after the last frame has no length.
  long f = -1, l = -1;
  ASSERT_EQ(c.AVI_get_video_position(avi, &f, &l), 0);
  EXPECT_EQ(f, 12);
  EXPECT_EQ(l, 0);

  // Seeking to the start keeps a pending seek pending.
  ASSERT_EQ(c.AVI_set_video_position(avi, 5, nullptr), 0);
  ASSERT_EQ(c.AVI_seek_start(avi), 0);
  // The position says 0 while frame 5 is still pending. The pending seek wins on the next read.
  EXPECT_EQ(avi->video_frame_pos, 0);
  EXPECT_EQ(next(), video[5].data);

  // Frame sizes.
  EXPECT_EQ(c.AVI_frame_size(avi, 0), 100);
  EXPECT_EQ(c.AVI_frame_size(avi, 11), 100 + 37 * 11);
  EXPECT_EQ(c.AVI_frame_size(avi, -1), 0);
  EXPECT_EQ(c.AVI_frame_size(avi, 12), 0);
  // Where long has 64 bits, the low half of LONG_MIN is zero, so a cut to int before the range
  // check would give the size of frame 0.
  EXPECT_EQ(c.AVI_frame_size(avi, LONG_MIN), 0);
  ASSERT_EQ(c.AVI_close(avi), 0);

  // Without the index arrays: error 13.
  avi = c.AVI_open_input_file(path.c_str(), 0);
  ASSERT_NE(avi, nullptr);
  // The error number is cleared before each checked call, so that a value left by the previous one
  // can't pass for this one's.
  c.m_nErrNo = 0;
  EXPECT_EQ(c.AVI_set_video_position(avi, 1, nullptr), -1);
  EXPECT_EQ(c.m_nErrNo, AVI_ERR_NO_IDX);
  c.m_nErrNo = 0;
  EXPECT_EQ(c.AVI_read_video_frame_forward(avi, v.data(), 10, nullptr), -1);
  EXPECT_EQ(c.m_nErrNo, AVI_ERR_NO_IDX);
  c.m_nErrNo = 0;
  EXPECT_EQ(c.AVI_set_audio_position(avi, 0), -1);
  EXPECT_EQ(c.m_nErrNo, AVI_ERR_NO_IDX);
  EXPECT_EQ(c.AVI_set_audio_frame(avi, 0, nullptr), -1);
  ASSERT_EQ(c.AVI_close(avi), 0);
}

TEST_F(AviReaderTest, FrameNumberReads) {
  avi_t* avi = c.AVI_open_input_file(path.c_str(), 1);
  ASSERT_NE(avi, nullptr);
  std::vector<Chunk> video = VideoOnly(chunks);
  std::vector<char> buf(1 << 16);
  long len = 0;
  for (int i = 0; i < 12; ++i) {
    // These reads find their data through the index and video_frame_pos, so no audio turns up
    // between the frames. The length comes back both as the result and in len.
    ASSERT_EQ(c.AVI_read_video_frame_forward(avi, buf.data(), 1 << 16, &len), static_cast<long>(video[i].data.size()));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), video[i].data);
  }
  EXPECT_EQ(c.AVI_read_video_frame_forward(avi, buf.data(), 1 << 16, &len), 0);
  // Back from the last frame, cut to a small buffer.
  avi->video_frame_pos = 11;
  for (int i = 11; i >= 0; --i) {
    // Unlike AVI_read_data going backward, this reads the frame at the current position first and
    // steps down afterwards. It therefore reaches frame 0 and ends at -1. A small buffer gets the
    // first 50 bytes of the frame instead of an error.
    ASSERT_EQ(c.AVI_read_video_frame_back(avi, buf.data(), 50, &len), 50);
    EXPECT_EQ(len, 50);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 50),
              std::vector<uint8_t>(video[i].data.begin(), video[i].data.begin() + 50));
  }
  EXPECT_EQ(avi->video_frame_pos, -1);
  EXPECT_EQ(c.AVI_read_video_frame_back(avi, buf.data(), 50, &len), 0);
  // A negative limit or no buffer reads nothing.
  avi->video_frame_pos = 0;
  // The position is set to a frame that exists, so the 0 is due to the arguments and not to the
  // end of the file.
  EXPECT_EQ(c.AVI_read_video_frame_forward(avi, buf.data(), -5, &len), 0);
  EXPECT_EQ(c.AVI_read_video_frame_forward(avi, nullptr, 100, &len), 0);
  ASSERT_EQ(c.AVI_close(avi), 0);
}

TEST_F(AviReaderTest, AudioChunksAndPositions) {
  avi_t* avi = c.AVI_open_input_file(path.c_str(), 1);
  ASSERT_NE(avi, nullptr);
  std::vector<Chunk> audio;
  for (const Chunk& k : chunks)
    if (k.type == 2) audio.push_back(k);
  ASSERT_EQ(audio.size(), 12u);
  std::vector<char> buf(4096);
  long len = 0;
  // Every chunk, the last one included.
  for (size_t i = 0; i < audio.size(); ++i) {
    ASSERT_EQ(c.AVI_read_audio_frame_forward(avi, buf.data(), 4096, &len), static_cast<long>(audio[i].data.size()));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), audio[i].data);
  }
  EXPECT_EQ(c.AVI_read_audio_frame_forward(avi, buf.data(), 4096, &len), 0);

  long last = -1;
  EXPECT_EQ(c.AVI_set_audio_frame(avi, 11, &last), 0);
  EXPECT_EQ(last, static_cast<long>(audio[11].data.size()));
  // The chunk at the current position is read first, here 11, and the position then drops to 10.
  EXPECT_EQ(c.AVI_read_audio_frame_back(avi, buf.data(), 4096, &len), last);
  EXPECT_EQ(avi->audio_chunk_pos, 10);
  // A chunk number out of range is refused and the position stays as it was. The byte positions
  // below are treated differently: they are clamped.
  EXPECT_EQ(c.AVI_set_audio_frame(avi, 12, &len), -1);
  EXPECT_EQ(c.AVI_set_audio_frame(avi, -1, &len), -1);
  EXPECT_EQ(avi->audio_chunk_pos, 10);

  // Byte positions at the chunk borders.
  std::vector<long> before(13, 0);
  // Running totals: before[i] is the first byte of chunk i, giving 0, 320, 641, 963, and
  // before[12] is the size of the whole track.
  for (size_t i = 0; i < audio.size(); ++i) before[i + 1] = before[i] + static_cast<long>(audio[i].data.size());
  struct Case {
    long byte;
    int chunk;
    long inChunk;
  };
  std::vector<Case> cases = {{-100, 0, 0}, {0, 0, 0}, {1, 0, 1}};
  // The last byte of one chunk and the first two of the next. Byte 319 is chunk 0 at 319, byte 320
  // is chunk 1 at 0, byte 321 is chunk 1 at 1.
  for (int i = 1; i < 12; ++i) {
    cases.push_back({before[i] - 1, i - 1, before[i] - 1 - before[i - 1]});
    cases.push_back({before[i], i, 0});
    cases.push_back({before[i] + 1, i, 1});
  }
  // Past the end the chunk stays at 11, but the offset in it is not cut: 5 bytes beyond a chunk of
  // 322 gives 327.
  cases.push_back({before[12] + 5, 11, before[12] + 5 - before[11]});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.byte);
    ASSERT_EQ(c.AVI_set_audio_position(avi, k.byte), 0);
    EXPECT_EQ(avi->audio_chunk_pos, k.chunk);
    EXPECT_EQ(avi->audio_byte_pos, k.inChunk);
  }
  ASSERT_EQ(c.AVI_close(avi), 0);
}

TEST_F(AviReaderTest, BufferTooSmallSkipsTheChunk) {
  avi_t* avi = c.AVI_open_input_file(path.c_str(), 0);
  ASSERT_NE(avi, nullptr);
  std::vector<char> v(1 << 16), a(8192);
  long len = 0;
  // Frame 0 is 100 bytes: too big for 99.
  EXPECT_EQ(c.AVI_read_data(avi, v.data(), 99, a.data(), 8192, &len, 1), -1);
  EXPECT_EQ(len, 100);
  // The audio block (320) that follows, for 319.
  EXPECT_EQ(c.AVI_read_data(avi, v.data(), 99, a.data(), 319, &len, 1), -2);
  EXPECT_EQ(len, 320);
  // Then frame 1.
  ASSERT_EQ(c.AVI_read_data(avi, v.data(), 1 << 16, a.data(), 8192, &len, 1), 1);
  // Frame 1 is at place 2 in chunks, after frame 0 and its audio block.
  EXPECT_EQ(std::vector<uint8_t>(v.begin(), v.begin() + len), chunks[2].data);
  // Negative limits and missing buffers are never large enough.
  EXPECT_EQ(c.AVI_read_data(avi, v.data(), 1 << 16, a.data(), -1, &len, 1), -2);
  EXPECT_EQ(c.AVI_read_data(avi, nullptr, 1 << 16, a.data(), 8192, &len, 1), -1);
  EXPECT_EQ(c.AVI_read_data(nullptr, v.data(), 1, a.data(), 1, &len, 1), 0);
  ASSERT_EQ(c.AVI_close(avi), 0);
}

TEST_F(AviReaderTest, RepeatedFrameIsCountedAndReadThroughTheIndex) {
  std::string p = dir.File("dup.avi");
  CAVIFileContainer w;
  avi_t* avi = w.AVI_open_output_file(p.c_str());
  ASSERT_NE(avi, nullptr);
  w.AVI_set_video(avi, 16, 16, 10, "MJPG");
  std::vector<uint8_t> f0 = Payload(33, 1), f1 = Payload(44, 2);
  ASSERT_EQ(w.AVI_write_frame(avi, reinterpret_cast<const char*>(f0.data()), 33), 0);
  ASSERT_EQ(w.AVI_write_frame(avi, reinterpret_cast<const char*>(f1.data()), 44), 0);
  // A repeat adds an index entry and no chunk, so the file holds two video chunks for four frames.
  // Reading by frame number is what makes the repeats visible.
  ASSERT_EQ(w.AVI_dup_frame(avi), 0);
  ASSERT_EQ(w.AVI_dup_frame(avi), 0);
  ASSERT_EQ(w.AVI_close(avi), 0);

  avi = c.AVI_open_input_file(p.c_str(), 1);
  ASSERT_NE(avi, nullptr);
  EXPECT_EQ(c.AVI_video_frames(avi), 4);
  std::vector<char> buf(256);
  long len;
  // Both repeats point at the last frame written, so f1 comes back three times.
  std::vector<std::vector<uint8_t>> want = {f0, f1, f1, f1};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(c.AVI_read_video_frame_forward(avi, buf.data(), 256, &len), static_cast<long>(want[i].size()));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), want[i]);
  }
  ASSERT_EQ(c.AVI_close(avi), 0);
}

// ---- hand-made files --------------------------------------------------------------

class AviFixtureTest : public ::testing::Test {
 protected:
  // A name used again is written afresh, so tests can reuse one name for a series of files.
  std::string Put(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string p = dir.File(name);
    avitest::WriteFileBytes(p, bytes);
    return p;
  }
  avitest::TempDir dir;
  CAVIFileContainer c;
};

// A movi list unlike the container's own: ids in mixed case, both 00dc and 00db as video, chunks
// that belong to no stream, and an inner list. Odd and even sizes are mixed.
AviFixture OtherWriterFixture() {
  AviFixture f;
  f.audio = true;
  f.movi = {
      {"00dc", Payload(301, 1)},
      {"JUNK", Payload(12, 0)},
      {"01WB", Payload(160, 2)},
      {"LIST", {'r', 'e', 'c', ' '}, 2},
      {"00DC", Payload(77, 3)},
      {"01wb", Payload(161, 4)},
      {"ix00", Payload(24, 0)},
      {"00db", Payload(90, 5)},
  };
  return f;
}

TEST_F(AviFixtureTest, WithoutIdx1TheIndexIsBuiltFromMovi) {
  AviFixture f = OtherWriterFixture();
  f.index = AviFixture::kNoIndex;
  std::string p = Put("noidx.avi", f.Build());
  avi_t* avi = c.AVI_open_input_file(p.c_str(), 1);
  ASSERT_NE(avi, nullptr) << c.AVI_strerror();
  // Three video and two audio chunks. Those inside the inner list count too, and the case of an id
  // makes no difference.
  EXPECT_EQ(avi->index_count, 5) << "JUNK, LIST and ix00 are not indexed";
  EXPECT_EQ(c.AVI_video_frames(avi), 3);
  EXPECT_EQ(c.AVI_audio_frames(avi), 2);
  EXPECT_EQ(c.AVI_audio_bytes(avi), 321);
  // The arrays hold the position of the data, 8 bytes behind the chunk's id, unlike the offsets in
  // the file's own index.
  EXPECT_EQ(avi->video_index[0].pos, f.chunkAt[0] + 8);
  EXPECT_EQ(avi->video_index[1].pos, f.chunkAt[4] + 8);
  // tot is the number of audio bytes before this chunk, here the 160 of the first one.
  EXPECT_EQ(avi->audio_index[1].tot, 160);
  // Sequential reading skips JUNK and ix00 and goes on to the end.
  int last = 99;
  std::vector<Chunk> got = ReadSequential(c, avi, 1, &last);
  std::vector<Chunk> want = {{1, Payload(301, 1)}, {2, Payload(160, 2)}, {1, Payload(77, 3)},
                             {2, Payload(161, 4)}, {1, Payload(90, 5)}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(last, 0);
  // Backward through the built index.
  EXPECT_EQ(ReadSequential(c, avi, 0), std::vector<Chunk>({{1, Payload(90, 5)}, {1, Payload(77, 3)}}));
  ASSERT_EQ(c.AVI_close(avi), 0);
}

TEST_F(AviFixtureTest, Idx1OffsetsFromTheFileStartOrFromMovi) {
  std::vector<std::vector<uint32_t>> positions;
  // The same chunks are found through three kinds of index: offsets from the file start, offsets
  // from movi, and none at all. The resulting positions must not differ.
  for (AviFixture::Index kind : {AviFixture::kAbsolute, AviFixture::kMoviRelative, AviFixture::kNoIndex}) {
    AviFixture f = OtherWriterFixture();
    f.index = kind;
    std::string p = Put("kind.avi", f.Build());
    avi_t* avi = c.AVI_open_input_file(p.c_str(), 1);
    ASSERT_NE(avi, nullptr) << c.AVI_strerror();
    std::vector<uint32_t> pos;
    for (int i = 0; i < avi->video_frames; ++i) pos.push_back(avi->video_index[i].pos);
    for (int i = 0; i < avi->audio_chunks; ++i) pos.push_back(avi->audio_index[i].pos);
    positions.push_back(pos);
    ASSERT_EQ(c.AVI_close(avi), 0);
  }
  // Guards the two comparisons below, which would also hold for three empty lists.
  EXPECT_EQ(positions[0].size(), 5u);
  EXPECT_EQ(positions[0], positions[1]);
  EXPECT_EQ(positions[0], positions[2]);
}

TEST_F(AviFixtureTest, DamagedFiles) {
  AviFixture base = OtherWriterFixture();
  const std::vector<uint8_t> good = base.Build();
  // The offsets are taken after Build, from the fixture that made these bytes. The edits below
  // depend on them.
  const size_t moviStart = base.moviStart, idx1At = base.idx1At;
  struct Case {
    // err applies to both ways of opening unless errNoIndex is set. In that field -1 means no
    // separate value, since 0 already means that the file opens.
    const char* name;
    std::vector<uint8_t> bytes;
    int err;         // 0: opens
    int frames = 0;  // when it opens
    int errNoIndex = -1;  // opened without the index arrays, when not err
  };
  std::vector<Case> cases;
  // Each edit works on its own copy of the good file, so no damage carries over to the next case.
  auto with = [&](std::function<void(std::vector<uint8_t>&)> edit) {
    std::vector<uint8_t> b = good;
    edit(b);
    return b;
  };
  auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    // Lowest byte first, as RIFF stores its numbers.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  // Truncations.
  cases.push_back({"empty", {}, AVI_ERR_READ});
  // One byte short of the 12 that the RIFF header takes, so the read itself fails. With 12 bytes
  // the header is whole, and what's missing is the header list.
  cases.push_back({"11 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 11), AVI_ERR_READ});
  cases.push_back({"header only", std::vector<uint8_t>(good.begin(), good.begin() + 12), AVI_ERR_NO_HDRL});
  // The list states more bytes than the file has left, which counts as a read error and not as a
  // missing list.
  cases.push_back({"cut in the header list", std::vector<uint8_t>(good.begin(), good.begin() + 100), AVI_ERR_READ});
  // The movi list header starts 12 bytes before moviStart, so the file ends right where it should
  // begin.
  cases.push_back({"cut before movi", std::vector<uint8_t>(good.begin(), good.begin() + moviStart - 12), AVI_ERR_NO_MOVI});
  // The cut is 40 bytes into the 77 of the second video chunk. The index at the end is gone as
  // well, so the chunks are collected from movi, and one that is not complete is left out.
  cases.push_back({"cut inside the third frame",
                   std::vector<uint8_t>(good.begin(), good.begin() + base.chunkAt[4] + 8 + 40), 0, 1});
  // The two earlier video chunks are whole and stay usable.
  cases.push_back({"cut inside the last frame's data",
                   std::vector<uint8_t>(good.begin(), good.begin() + base.chunkAt[7] + 8 + 10), 0, 2});
  // 30 bytes hold the 8 of the chunk header, one full entry and a piece of the next. The three
  // frames are still found, so they can't come from the cut index alone.
  cases.push_back({"cut inside idx1", std::vector<uint8_t>(good.begin(), good.begin() + idx1At + 30), 0, 3});
  // Sizes.
  cases.push_back({"idx1 larger than the file", with([&](std::vector<uint8_t>& b) { put32(b, idx1At + 4, 0x7FFFFFF0); }), 0, 3});
  // With the offsets in all entries useless, three frames can only come from going through movi.
  cases.push_back({"idx1 entries past the end", with([&](std::vector<uint8_t>& b) {
                     for (size_t e = idx1At + 8; e + 16 <= b.size(); e += 16) put32(b, e + 8, 0x10000000);
                   }),
                   0, 3});
  // The fifth entry's length field. Just that entry is dropped: going through movi instead would
  // have given 3 frames, not 2.
  cases.push_back({"one idx1 entry length past the end", with([&](std::vector<uint8_t>& b) { put32(b, idx1At + 8 + 64 + 12, 0xFFFFFFF0); }), 0, 2});
  // The chunks in movi are intact, but the index names no video. Opening with the index fails,
  // while opening without it doesn't look at the entries and succeeds.
  cases.push_back({"idx1 without a video entry", with([&](std::vector<uint8_t>& b) {
                     for (size_t e = idx1At + 8; e + 16 <= b.size(); e += 16) memcpy(&b[e], "01wb", 4);
                   }),
                   AVI_ERR_NO_VIDS, 0, 0});
  // The index is cut off so that movi must be gone through. A size near 4 GiB must end that at the
  // first frame and not wrap round to an earlier offset.
  cases.push_back({"movi chunk of size 0xFFFFFFF0", with([&](std::vector<uint8_t>& b) {
                     put32(b, base.chunkAt[4] + 4, 0xFFFFFFF0);
                     b.resize(idx1At);
                   }),
                   0, 1});
  // The junk chunk is 14 bytes long and sits directly before the movi list header. Its size now
  // leads past the end of the file, so movi isn't reached.
  cases.push_back({"top-level chunk of size 0xFFFFFFF0 before movi", with([&](std::vector<uint8_t>& b) {
                     put32(b, moviStart - 12 - 14 + 4, 0xFFFFFFF0);  // the JUNK chunk
                   }),
                   AVI_ERR_NO_MOVI});
  // A size the file can't back up must end in an error.
  cases.push_back({"header list of 3 GiB", with([&](std::vector<uint8_t>& b) { put32(b, 16, 0xC0000000u); }), AVI_ERR_READ});
  // A list smaller than 4 bytes has no room for its type word. Sizes 0 to 3 must be refused before
  // anything is subtracted from them.
  for (uint32_t s = 0; s < 4; ++s)
    cases.push_back({"header LIST size below 4", with([&](std::vector<uint8_t>& b) { put32(b, 16, s); }), AVI_ERR_NO_HDRL});
  cases.push_back({"movi LIST size 2", with([&](std::vector<uint8_t>& b) { put32(b, moviStart - 8, 2); }), AVI_ERR_NO_MOVI});
  // A writer that was stopped leaves size 0 and no index. The chunks are then read up to the end
  // of the file.
  cases.push_back({"movi LIST size 0 (never finished)", with([&](std::vector<uint8_t>& b) {
                     put32(b, moviStart - 8, 0);
                     b.resize(idx1At);
                   }),
                   0, 3});
  // Header list contents. Offsets: hdrl at 20, avih at 24 (64 bytes), the
  // video strl LIST at 88, its strh at 100, strf at 164.
  cases.push_back({"strh size running past the list", with([&](std::vector<uint8_t>& b) { put32(b, 104, 0x7FFFFFFF); }), AVI_ERR_NO_VIDS});
  // The video format's size may be wrong without harm to opening, whereas a wrong size of the
  // stream header before it costs the stream.
  cases.push_back({"video strf size running past the list", with([&](std::vector<uint8_t>& b) { put32(b, 168, 0xFFFFFFFF); }), 0, 3});
  // Everything after the main header is passed over, so no video stream is found.
  cases.push_back({"avih size running past the list", with([&](std::vector<uint8_t>& b) { put32(b, 28, 0xFFFFFFF0); }), AVI_ERR_NO_VIDS});
  cases.push_back({"header list cut inside strh", with([&](std::vector<uint8_t>& b) {
                     // The list ends 20 bytes into the video strh: its fields are not read.
                     std::vector<uint8_t> cut(b.begin(), b.begin() + 128);
                     // The list's contents start at offset 20, so 20 plus the stated size is where
                     // the rest of the file begins. The new size, 108, counts from the same place.
                     std::vector<uint8_t> rest(b.begin() + 20 + avitest::Le32(b, 16), b.end());
                     put32(cut, 16, 128 - 20);
                     cut.insert(cut.end(), rest.begin(), rest.end());
                     b = cut;
                   }),
                   AVI_ERR_NO_VIDS});
  // The chunk at 164 keeps its size but is no longer known as a format, and a video stream needs
  // one.
  cases.push_back({"no video format", with([&](std::vector<uint8_t>& b) { memcpy(&b[164], "strX", 4); }), AVI_ERR_NO_VIDS});
  // 100 is the stream header, 8 its id and size, and 32 the place of the frame count in it.
  cases.push_back({"no frames in the header", with([&](std::vector<uint8_t>& b) { put32(b, 100 + 8 + 32, 0); }), AVI_ERR_NO_VIDS});
  cases.push_back({"not RIFF", with([&](std::vector<uint8_t>& b) { memcpy(&b[0], "RIFX", 4); }), AVI_ERR_NO_AVI});
  cases.push_back({"lower-case ids", with([&](std::vector<uint8_t>& b) {
                     memcpy(&b[0], "riff", 4);
                     memcpy(&b[8], "avi ", 4);
                     memcpy(&b[12], "list", 4);
                   }),
                   0, 3});

  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string p = Put("damaged.avi", k.bytes);
    for (int getIndex = 1; getIndex >= 0; --getIndex) {
      // One container opens the whole series, so an error from the previous file has to be cleared
      // first.
      c.m_nErrNo = 0;
      avi_t* avi = c.AVI_open_input_file(p.c_str(), getIndex);
      const int err = (getIndex == 0 && k.errNoIndex >= 0) ? k.errNoIndex : k.err;
      if (err != 0) {
        EXPECT_EQ(avi, nullptr);
        EXPECT_EQ(c.m_nErrNo, err) << c.AVI_strerror();
        // A file that opens against expectation is closed here, so that the series can go on
        // without leaking it.
        if (avi != nullptr) c.AVI_close(avi);
        continue;
      }
      ASSERT_NE(avi, nullptr) << c.AVI_strerror();
      // Whatever opened reads to its end without trouble.
      std::vector<Chunk> seq = ReadSequential(c, avi, 1);
      int videoRead = 0;
      for (const Chunk& ch : seq) videoRead += ch.type == 1;
      if (getIndex) {
        ASSERT_EQ(k.err, 0);
        EXPECT_EQ(avi->video_frames, k.frames);
        std::vector<char> buf(1 << 16);
        long len;
        int n = 0;
        // The sequential read has moved the position, so counting through the index starts from
        // frame 0 again.
        avi->video_frame_pos = 0;
        while (c.AVI_read_video_frame_forward(avi, buf.data(), 1 << 16, &len) > 0) ++n;
        // The frames the index reports must also be readable, not merely counted.
        EXPECT_EQ(n, k.frames);
        // Sequential reading may find more than the index does: with one bad entry length the
        // index has 2 frames, while movi still holds 3.
        EXPECT_GE(videoRead, k.frames);
      }
      c.AVI_close(avi);
    }
  }
}

TEST_F(AviFixtureTest, FilesThatAreNoAviFiles) {
  // The start of an MP4 file: a box of 0x18 = 24 bytes, the whole vector. It is long enough for
  // the 12-byte header read, so it is refused for its contents.
  std::vector<uint8_t> mp4 = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0,
                              'i', 's', 'o', 'm', 'm', 'p', '4', '1'};
  std::string text = "just some text that is long enough\n";
  std::string fifo = dir.File("fifo");
  // Opening a FIFO for reading normally blocks until somebody writes to it. The reader has to
  // refuse it without waiting, or this test would hang.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string sub = dir.File("folder");
  // On Linux fopen can open a folder for reading and fail only at the first read. The expected
  // error is the one for opening, so the kind of file must be checked earlier.
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::string path;
    int err;
  } cases[] = {
      {"MP4 file", Put("clip.mp4", mp4), AVI_ERR_NO_AVI},
      {"text file", Put("notes.avi", std::vector<uint8_t>(text.begin(), text.end())), AVI_ERR_NO_AVI},
      {"empty file", Put("empty.avi", {}), AVI_ERR_READ},
      {"folder", sub, AVI_ERR_OPEN},
      {"FIFO", fifo, AVI_ERR_OPEN},
      {"missing", dir.File("none.avi"), AVI_ERR_OPEN},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c.m_nErrNo = 0;
    EXPECT_EQ(c.AVI_open_input_file(k.path.c_str(), 1), nullptr);
    EXPECT_EQ(c.m_nErrNo, k.err);
  }
  EXPECT_EQ(c.AVI_open_input_file(nullptr, 1), nullptr);
  EXPECT_EQ(c.m_nErrNo, AVI_ERR_OPEN);
}

// ---- the remote policy over a memory source -----------------------------------------

class LoggingSource : public nvs_avi::CMemoryAVIByteSource {
 public:
  using CMemoryAVIByteSource::CMemoryAVIByteSource;
  // Records the requested distance before passing it on, so a skip that fails is logged too. The
  // test can then tell relative skips from calls to Seek.
  bool Skip(uint64_t n) override {
    skips.push_back(n);
    return CMemoryAVIByteSource::Skip(n);
  }
  std::vector<uint64_t> skips;
};

// A zeroed avi_t for calling the core functions without a container. The arrays that ParseInput
// attaches are freed before the record itself. It must not be copied, since both copies would free
// the same memory.
struct CoreRecord {
  avi_t* a = static_cast<avi_t*>(calloc(1, sizeof(avi_t)));
  CoreRecord() { a->mode = 1; }
  ~CoreRecord() {
    nvs_avi::FreeArrays(a);
    free(a);
  }
};

std::vector<Chunk> CoreSequential(avi_t* a, nvs_avi::IAVIByteSource& src, const nvs_avi::ReadPolicy& pol) {
  std::vector<Chunk> out;
  std::vector<char> v(1 << 16), au(8192);
  // -1 means that no seek is pending, the same value that m_nSeekFrame has after a read.
  int seek = -1;
  for (;;) {
    long len = 0;
    int r = nvs_avi::ReadData(a, src, pol, seek, v.data(), 1 << 16, au.data(), 8192, &len, 1);
    // Both the end and an error stop the loop. Callers notice the difference by comparing the
    // chunks they got.
    if (r != 1 && r != 2) break;
    const char* p = r == 1 ? v.data() : au.data();
    out.push_back({r, std::vector<uint8_t>(p, p + len)});
  }
  return out;
}

TEST(AviRemotePolicyTest, EvenSizesFirstFrameAndRelativeSkips) {
  AviFixture f;
  f.movi = {
      {"00dc", Payload(1001, 1)},
      {"LIST", {'r', 'e', 'c', ' '}, 1},
      {"JUNK", Payload(10, 0)},
      {"00dc", Payload(20, 2)},
  };
  std::vector<uint8_t> bytes = f.Build();
  CoreRecord r;
  LoggingSource src(bytes.data(), bytes.size());
  ASSERT_EQ(nvs_avi::ParseInput(r.a, src, 1, nvs_avi::kRemoteReadPolicy), 0);
  // The source is left at the first chunk's id, so reading can begin without another seek.
  EXPECT_EQ(src.Tell(), static_cast<int64_t>(f.chunkAt[0])) << "at frame 0's chunk header";

  // Skips made while parsing are dropped, so the list below holds those of reading alone.
  src.skips.clear();
  std::vector<Chunk> got = CoreSequential(r.a, src, nvs_avi::kRemoteReadPolicy);
  std::vector<uint8_t> first = Payload(1001, 1);
  first.push_back(0);  // the pad byte comes with the data
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, first);
  EXPECT_EQ(got[1].data, Payload(20, 2));
  // 4 is the inner list's type word: skipping just that enters the list. 10 is the junk chunk's
  // data. Both are even, so no pad byte is involved.
  EXPECT_EQ(src.skips, std::vector<uint64_t>({4, 10}));

  // A buffer of 1001 is too small for the even size.
  src.Seek(f.chunkAt[0]);
  std::vector<char> v(2000);
  long len = 0;
  int seek = -1;
  EXPECT_EQ(nvs_avi::ReadData(r.a, src, nvs_avi::kRemoteReadPolicy, seek, v.data(), 1001, v.data(), 0, &len, 1), -1);
  // The size reported is the one the buffer must have under this policy, pad byte included, not
  // the 1001 in the chunk header.
  EXPECT_EQ(len, 1002);
}

TEST(AviRemotePolicyTest, SameFramesAsTheLocalReader) {
  avitest::TempDir dir;
  std::string p = dir.File("s.avi");
  std::vector<Chunk> chunks = WriteSample(p, 9, true);
  std::vector<uint8_t> bytes = avitest::ReadFileBytes(p);
  for (int getIndex = 0; getIndex < 2; ++getIndex) {
    SCOPED_TRACE(getIndex);
    CoreRecord local, remote;
    // Each record reads through its own source, because the source keeps the reading position and
    // sharing it would mix up the two readers.
    nvs_avi::CMemoryAVIByteSource s1(bytes.data(), bytes.size()), s2(bytes.data(), bytes.size());
    ASSERT_EQ(nvs_avi::ParseInput(local.a, s1, getIndex, nvs_avi::kLocalReadPolicy), 0);
    ASSERT_EQ(nvs_avi::ParseInput(remote.a, s2, getIndex, nvs_avi::kRemoteReadPolicy), 0);
    EXPECT_EQ(s2.Tell(), 2048);
    std::vector<Chunk> a = CoreSequential(local.a, s1, nvs_avi::kLocalReadPolicy);
    std::vector<Chunk> b = CoreSequential(remote.a, s2, nvs_avi::kRemoteReadPolicy);
    // The local policy must give back exactly what was written. That makes it the yardstick for
    // the remote one below.
    EXPECT_EQ(a, chunks);
    // An ASSERT, because the loop uses the same index in both lists.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].type, b[i].type);
      std::vector<uint8_t> even = a[i].data;
      // Under the remote policy an odd chunk comes with its zero pad byte: the second frame, 137
      // bytes as written, arrives as 138.
      if (even.size() & 1) even.push_back(0);
      EXPECT_EQ(b[i].data, even) << "chunk " << i;
    }
  }
}

}  // namespace
