// Failure paths of the writer half: size limit, refused host lengths, short
// writes, index growth, failed close, error texts and wrong-mode calls.
#include <gtest/gtest.h>

#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>

#include "CAVIFileContainer.h"
#include "recording/AVIByteSource.h"
#include "support/avi_support.h"

using avitest::Fcc;
using avitest::Le32;

namespace {

// The writer's byte sink, steered by the test.
enum class Sink { kReal, kFakeOk, kShortOnCall, kFailAtOffsetZero, kFailFromCall, kFailOnceAwayFromZero };
// The mode can change in the middle of a test without the test touching it: kShortOnCall turns
// into kFailFromCall after its short write, and kFailOnceAwayFromZero turns into kReal after its
// one failure.
Sink g_sink = Sink::kReal;
int g_calls = 0;
// Call number, in the counting of g_calls, at which kShortOnCall or kFailFromCall acts. The count
// goes up before the comparison, so a trigger of 4 hits the fourth call counted from zero.
int g_trigger = 0;

// Stands in for pwritev while a test runs, keeping its contract: the byte count on success, or -1
// with errno set. Calls are counted in each mode, also when they fail, so a test can check how
// many writes an operation made or aim a failure at one of them.
ssize_t TestPwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  ++g_calls;
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  switch (g_sink) {
    case Sink::kReal:
      return pwritev(fd, iov, count, offset);
    case Sink::kFakeOk:
      // Claims the full length without touching the file, so a test can pretend to write close to
      // 2 GB.
      return static_cast<ssize_t>(total);
    case Sink::kShortOnCall:
      if (g_calls == g_trigger) {
        // Only the chunk header and part of the data reach the file.
        size_t part = iov[0].iov_len + (count > 1 ? iov[1].iov_len / 2 : 0);
        // The cut may fall inside any of the buffers, so they are joined first and one plain
        // pwrite stores the leading bytes.
        std::vector<char> flat;
        for (int i = 0; i < count; ++i)
          flat.insert(flat.end(), static_cast<char*>(iov[i].iov_base),
                      static_cast<char*>(iov[i].iov_base) + iov[i].iov_len);
        ssize_t r = pwrite(fd, flat.data(), part, offset);
        g_sink = Sink::kFailFromCall;  // the retry of the rest fails too
        // The short write itself succeeds from the writer's view, and a writer may go on with the
        // rest. Arming the very next call makes that attempt fail with ENOSPC. With a trigger of
        // 4, call 4 is short and calls from 5 on fail.
        g_trigger = g_calls + 1;
        return r;
      }
      return pwritev(fd, iov, count, offset);
    case Sink::kFailAtOffsetZero:
      if (offset == 0) {
        errno = EIO;
        return -1;
      }
      return pwritev(fd, iov, count, offset);
    case Sink::kFailFromCall:
      if (g_calls >= g_trigger) {
        errno = ENOSPC;
        return -1;
      }
      return pwritev(fd, iov, count, offset);
    case Sink::kFailOnceAwayFromZero:
      if (offset != 0) {
        // Switching back before failing limits the error to one write, so whatever the writer
        // stores next, such as the header, reaches the file.
        g_sink = Sink::kReal;
        errno = ENOSPC;
        return -1;
      }
      return pwritev(fd, iov, count, offset);
  }
  return -1;
}

// Installs the sink around each test. Writes of the container go through TestPwritev, while the
// tests set the globals and inspect the fields of avi_t directly.
class AviWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sink = Sink::kReal;
    g_calls = 0;
    g_trigger = 0;
    nvs_avi::AVISetPwritevForTest(TestPwritev);
  }
  // The hook is process-wide, so it is taken out again and does not leak into other tests of the
  // same binary.
  void TearDown() override { nvs_avi::AVISetPwritevForTest(nullptr); }

  // Opens a record in the temporary folder and gives it a video format. A failed open is only an
  // EXPECT here because the function returns a value, so callers must check for null themselves
  // before going on.
  avi_t* Open(const std::string& name) {
    avi_t* avi = c.AVI_open_output_file(dir.File(name).c_str());
    EXPECT_NE(avi, nullptr);
    if (avi != nullptr) c.AVI_set_video(avi, 32, 32, 25, "MJPG");
    return avi;
  }

  // Declared before the container, so the folder is destroyed after it.
  avitest::TempDir dir;
  CAVIFileContainer c;
};

// Checks the last length that fits and the first that does not, for video and audio. The limit
// covers the chunk and also the index entry it will need at close.
TEST_F(AviWriterTest, SizeLimitBoundary) {
  for (int audio = 0; audio < 2; ++audio) {
    SCOPED_TRACE(audio ? "audio" : "video");
    avi_t* avi = Open("limit.avi");
    ASSERT_NE(avi, nullptr);
    // A chunk of 100 bytes fits exactly: pos + 100 + 8 + 16 * 1 + 8 = 2e9.
    const int32_t pos = 2000000000 - 132;
    // Moving the position by hand avoids writing 2 GB. What remains is 2000000000 - 8 - pos = 124
    // bytes, which is 8 for the chunk header, 100 of data and 16 for the index entry.
    avi->file_pos = pos;
    EXPECT_EQ(c.AVI_bytes_remain(avi), 124);
    g_sink = Sink::kFakeOk;
    g_calls = 0;
    std::vector<char> data(101, 'x');
    auto write = [&](long n) {
      return audio ? c.AVI_write_audio(avi, data.data(), n) : c.AVI_write_frame(avi, data.data(), n);
    };
    EXPECT_EQ(write(101), -1);
    EXPECT_EQ(c.m_nErrNo, AVI_ERR_SIZELIM);
    // The refusal must come before any output, otherwise a rejected chunk would leave bytes behind
    // in the file.
    EXPECT_EQ(g_calls, 0) << "nothing may be written";
    EXPECT_EQ(avi->index_count, 0);
    EXPECT_EQ(avi->file_pos, pos);

    c.m_nErrNo = 0;
    EXPECT_EQ(write(100), 0);
    // Header and data go out in one gathered write. The count is still 1 because the refused chunk
    // made no call.
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(avi->file_pos, pos + 108);
    EXPECT_EQ(avi->index_count, 1);
    if (!audio) {
      // A repeat needs its 16 index bytes too.
      EXPECT_EQ(c.AVI_dup_frame(avi), -1);
      EXPECT_EQ(c.m_nErrNo, AVI_ERR_SIZELIM);
      EXPECT_EQ(avi->index_count, 1);
    }
    // Put the record back to its freshly opened state before closing. The close writes for real
    // again, and with the pretended position it would work far beyond the data that exists.
    g_sink = Sink::kReal;
    avi->file_pos = 2048;  // the test only pretended to write up there
    avi->index_count = 0;
    avi->video_frames = 0;
    avi->audio_bytes = 0;
    ASSERT_EQ(c.AVI_close(avi), 0);
  }
}

// Lengths come in as long but the record keeps 32-bit positions, so each bad value must be turned
// down before it is narrowed. A refusal leaves position, index and counters as they were.
TEST_F(AviWriterTest, HostLengthsThatAreRefused) {
  avi_t* avi = Open("lengths.avi");
  ASSERT_NE(avi, nullptr);
  char data[8] = {0};
  // The value above int32 is 2147483648, which needs a 64-bit long. Missing data with a positive
  // length is reported as a write error, unlike the bad lengths, which count as exceeding the size
  // limit.
  struct Case {
    const char* name;
    const char* data;
    long length;
    int err;
  } cases[] = {
      {"negative", data, -1, AVI_ERR_SIZELIM},
      {"most negative", data, LONG_MIN, AVI_ERR_SIZELIM},
      {"above int32", data, static_cast<long>(INT32_MAX) + 1, AVI_ERR_SIZELIM},
      {"huge", data, LONG_MAX, AVI_ERR_SIZELIM},
      {"no data", nullptr, 5, AVI_ERR_WRITE},
  };
  for (const Case& k : cases) {
    for (int audio = 0; audio < 2; ++audio) {
      SCOPED_TRACE(std::string(k.name) + (audio ? " audio" : " video"));
      c.m_nErrNo = 0;
      int r = audio ? c.AVI_write_audio(avi, k.data, k.length) : c.AVI_write_frame(avi, k.data, k.length);
      EXPECT_EQ(r, -1);
      EXPECT_EQ(c.m_nErrNo, k.err);
      EXPECT_EQ(avi->file_pos, 2048);
      EXPECT_EQ(avi->index_count, 0);
      EXPECT_EQ(avi->video_frames, 0);
      EXPECT_EQ(avi->audio_bytes, 0);
    }
  }
  // An empty chunk is fine, also without data.
  EXPECT_EQ(c.AVI_write_frame(avi, nullptr, 0), 0);
  // Only the 8 header bytes were added: 2048 + 8.
  EXPECT_EQ(avi->file_pos, 2056);
  ASSERT_EQ(c.AVI_close(avi), 0);
}

// Reads every video frame back through the index.
std::vector<std::vector<uint8_t>> ReadBack(const std::string& path) {
  CAVIFileContainer r;
  std::vector<std::vector<uint8_t>> out;
  avi_t* avi = r.AVI_open_input_file(path.c_str(), 1);
  EXPECT_NE(avi, nullptr) << r.AVI_strerror();
  if (avi == nullptr) return out;
  std::vector<uint8_t> buf(1 << 16);
  long len = 0;
  // The loop ends at the first result that is not positive, so a read error looks like the end of
  // the record. Callers therefore compare the number of frames and not just their content.
  while (r.AVI_read_video_frame_forward(avi, reinterpret_cast<char*>(buf.data()),
                                        static_cast<long>(buf.size()), &len) > 0)
    out.emplace_back(buf.begin(), buf.begin() + len);
  r.AVI_close(avi);
  return out;
}

TEST_F(AviWriterTest, ShortWriteWithdrawsTheEntryAndTheNextChunkOverwritesIt) {
  std::string path = dir.File("short.avi");
  avi_t* avi = c.AVI_open_output_file(path.c_str());
  ASSERT_NE(avi, nullptr);
  c.AVI_set_video(avi, 32, 32, 25, "MJPG");
  std::vector<std::vector<uint8_t>> frames;
  // Each frame has its own length and content, 777, 877, 977, 1077 and 1177 bytes, so a lost,
  // swapped or damaged frame shows up in the comparison.
  for (int i = 0; i < 5; ++i) frames.push_back(avitest::Payload(777 + 100 * i, static_cast<uint8_t>(i * 31)));

  g_sink = Sink::kShortOnCall;
  g_calls = 1;    // call 1 was the header reservation
  // Frames 0 and 1 are calls 2 and 3, so call 4 belongs to frame 2. It stores the 8 header bytes
  // and 488 of the 977 data bytes, then the follow-up call fails.
  g_trigger = 4;  // frame 2
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const char* d = reinterpret_cast<const char*>(frames[i].data());
    if (i == 2) {
      int32_t pos = avi->file_pos;
      EXPECT_EQ(c.AVI_write_frame(avi, d, static_cast<long>(frames[i].size())), -1);
      EXPECT_EQ(c.m_nErrNo, AVI_ERR_WRITE);
      EXPECT_EQ(avi->index_count, 2);
      EXPECT_EQ(avi->video_frames, 2);
      // The position goes back to where the failed chunk began, so frame 3 starts there. Its 1077
      // bytes cover the 496 that were left behind.
      EXPECT_EQ(avi->file_pos, pos);
      g_sink = Sink::kReal;
    } else {
      EXPECT_EQ(c.AVI_write_frame(avi, d, static_cast<long>(frames[i].size())), 0);
    }
  }
  ASSERT_EQ(c.AVI_close(avi), 0);

  std::vector<std::vector<uint8_t>> got = ReadBack(path);
  // Frame 2 leaves no gap in the index: frame 3 comes back as the third entry.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], frames[0]);
  EXPECT_EQ(got[1], frames[1]);
  EXPECT_EQ(got[2], frames[3]);
  EXPECT_EQ(got[3], frames[4]);
}

// Repeats add index entries without new data, which makes it cheap to cross the boundary where the
// index array has to be enlarged.
TEST_F(AviWriterTest, IndexGrowsInStepsOf4096) {
  avi_t* avi = Open("grow.avi");
  ASSERT_NE(avi, nullptr);
  char d[4] = {1, 2, 3, 4};
  ASSERT_EQ(c.AVI_write_frame(avi, d, 4), 0);
  EXPECT_EQ(avi->index_capacity, 4096);
  // 4095 repeats after the first frame fill the array exactly. It must not grow until one more
  // entry is needed.
  for (int i = 1; i < 4096; ++i) ASSERT_EQ(c.AVI_dup_frame(avi), 0);
  EXPECT_EQ(avi->index_count, 4096);
  EXPECT_EQ(avi->index_capacity, 4096);
  ASSERT_EQ(c.AVI_dup_frame(avi), 0);
  EXPECT_EQ(avi->index_count, 4097);
  EXPECT_EQ(avi->index_capacity, 8192);
  EXPECT_EQ(avi->video_frames, 4097);
  // The data ends at 2048 + 8 + 4 = 2060, since repeats store nothing, and the 4097 entries
  // reserve 65552 bytes. That leaves 1999932380.
  EXPECT_EQ(c.AVI_bytes_remain(avi), 1999999992L - (2048 + 12 + 16 * 4097));
  ASSERT_EQ(c.AVI_close(avi), 0);
  std::vector<std::vector<uint8_t>> got = ReadBack(dir.File("grow.avi"));
  ASSERT_EQ(got.size(), 4097u);
  // The last entry points at the one stored chunk, so it yields the same four bytes as the first.
  EXPECT_EQ(got[4096], std::vector<uint8_t>({1, 2, 3, 4}));
}

TEST_F(AviWriterTest, FailedCloseStillFreesAndReports) {
  {
    SCOPED_TRACE("index not written");
    std::string path = dir.File("noindex.avi");
    avi_t* avi = Open("noindex.avi");
    ASSERT_NE(avi, nullptr);
    char d[10] = {0};
    ASSERT_EQ(c.AVI_write_frame(avi, d, 10), 0);
    // The repeat exists only as an index entry. When the index is lost it goes too, which is why
    // one frame and not two is read back below.
    ASSERT_EQ(c.AVI_dup_frame(avi), 0);
    g_sink = Sink::kFailOnceAwayFromZero;  // the idx1 chunk fails, the header gets out
    EXPECT_EQ(c.AVI_close(avi), -1);
    EXPECT_EQ(c.m_nErrNo, AVI_ERR_WRITE_INDEX);
    std::vector<uint8_t> got = avitest::ReadFileBytes(path);
    // 2048 for the header area plus 8 + 10 for the single chunk: nothing of the index may remain
    // at the end of the file.
    ASSERT_EQ(got.size(), 2048u + 18);
    // Offset 44 is the flags word of the main AVI header: 12 bytes of RIFF header, 12 of the list
    // header, 8 of the avih chunk header, then 12 bytes into its data.
    EXPECT_EQ(Le32(got, 44), 0x10000u) << "no index flags without an index";
    EXPECT_EQ(Le32(got, 4), 2048u + 18 - 8);
    // Still readable: the index is rebuilt from the movi list.
    EXPECT_EQ(ReadBack(path).size(), 1u);
  }
  {
    SCOPED_TRACE("header not written");
    avi_t* avi = Open("nohead.avi");
    ASSERT_NE(avi, nullptr);
    char d[10] = {0};
    ASSERT_EQ(c.AVI_write_frame(avi, d, 10), 0);
    // Only the header is written at offset 0, so the index gets out and the close reports its own
    // error code instead of the index one.
    g_sink = Sink::kFailAtOffsetZero;
    EXPECT_EQ(c.AVI_close(avi), -1);  // and no leak
    EXPECT_EQ(c.m_nErrNo, AVI_ERR_CLOSE);
    g_sink = Sink::kReal;
  }
}

// Pins the exact wording, odd spellings included, because hosts may see these strings.
TEST_F(AviWriterTest, ErrorTexts) {
  const char* texts[15] = {
      "avilib - No Error",
      "avilib - AVI file size limit reached",
      "avilib - Error opening AVI file",
      "avilib - Error reading from AVI file",
      "avilib - Error writing to AVI file",
      "avilib - Error writing index (file may still be useable)",
      "avilib - Error closing AVI file",
      "avilib - Operation (read/_write) not permitted",
      "avilib - Out of memory (malloc failed)",
      "avilib - Not an AVI file",
      "avilib - AVI file has no header list (corrupted?)",
      "avilib - AVI file has no MOVI list (corrupted?)",
      "avilib - AVI file has no video data",
      "avilib - operation needs an index",
      "avilib - Unkown Error",
  };
  EXPECT_EQ(c.m_nErrNo, 0);
  EXPECT_EQ(c.m_nSeekFrame, -1);
  // Runs one step past both ends of the table: -1 and 15 must give the same text as entry 14.
  for (int n = -1; n <= 15; ++n) {
    SCOPED_TRACE(n);
    c.m_nErrNo = n;
    // Set anew in each round, since the text for codes 2 to 6 is built from errno at the time of
    // the call and other calls may have changed it.
    errno = ENOENT;
    std::string want = texts[(n < 0 || n > 14) ? 14 : n];
    // Codes 2 to 6 are the open, read, write, index and close failures, the ones where the system
    // has a reason to add.
    if (n >= 2 && n <= 6) want += std::string(" - ") + strerror(ENOENT);
    EXPECT_EQ(std::string(c.AVI_strerror()), want);
  }

  c.m_nErrNo = 9;
  testing::internal::CaptureStderr();
  c.AVI_print_error("probe");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "probe: avilib - Not an AVI file\n");

  // For a code with a system reason the printed output carries that reason twice, once in the
  // error text and once on a REASON line. Code 9 above prints neither.
  c.m_nErrNo = 2;
  errno = ENOENT;
  testing::internal::CaptureStderr();
  c.AVI_print_error("open");
  std::string sys = strerror(ENOENT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "open: avilib - Error opening AVI file - " + sys + "\nREASON: " + sys + "\n");
}

// A record is either written or read, and calls of the other kind must be refused. The same file
// serves both halves: first while it is being written, then reopened for reading.
TEST_F(AviWriterTest, OperationsOnTheWrongKindOfRecord) {
  // A record read back, for the writer operations.
  std::string path = dir.File("kind.avi");
  avi_t* w = Open("kind.avi");
  ASSERT_NE(w, nullptr);
  char d[4] = {0};
  ASSERT_EQ(c.AVI_write_frame(w, d, 4), 0);

  // Reader operations on a written record.
  char buf[16];
  long len = 0, frame = 0;
  struct ReaderCall {
    const char* name;
    std::function<long()> call;
  } readerCalls[] = {
      {"video forward", [&] { return c.AVI_read_video_frame_forward(w, buf, 16, &len); }},
      {"video back", [&] { return c.AVI_read_video_frame_back(w, buf, 16, &len); }},
      {"audio forward", [&] { return c.AVI_read_audio_frame_forward(w, buf, 16, &len); }},
      {"set position", [&] { return static_cast<long>(c.AVI_set_video_position(w, 0, &len)); }},
      {"get position", [&] { return static_cast<long>(c.AVI_get_video_position(w, &frame, &len)); }},
      {"frame size", [&] { return c.AVI_frame_size(w, 0); }},
      {"seek start", [&] { return static_cast<long>(c.AVI_seek_start(w)); }},
      {"audio position", [&] { return static_cast<long>(c.AVI_set_audio_position(w, 0)); }},
  };
  for (auto& k : readerCalls) {
    SCOPED_TRACE(k.name);
    // Cleared before each call, so that the code found afterwards was set by this call and not by
    // the previous one.
    c.m_nErrNo = 0;
    EXPECT_EQ(k.call(), -1);
    EXPECT_EQ(c.m_nErrNo, AVI_ERR_NOT_PERM);
  }
  // This call answers 0 on a written record, where the reader calls above answer -1.
  EXPECT_EQ(c.AVI_read_data(w, buf, 16, buf, 16, &len, 1), 0);
  ASSERT_EQ(c.AVI_close(w), 0);

  avi_t* r = c.AVI_open_input_file(path.c_str(), 1);
  ASSERT_NE(r, nullptr);
  for (int k = 0; k < 3; ++k) {
    c.m_nErrNo = 0;
    int res = k == 0 ? c.AVI_write_frame(r, d, 4) : k == 1 ? c.AVI_write_audio(r, d, 4) : c.AVI_dup_frame(r);
    EXPECT_EQ(res, -1);
    EXPECT_EQ(c.m_nErrNo, AVI_ERR_NOT_PERM);
  }
  // These refuse without an error number.
  c.m_nErrNo = 0;
  EXPECT_EQ(c.AVI_set_video(r, 1, 1, 1, "X"), -1);
  EXPECT_EQ(c.AVI_set_audio(r, 1, 8000, 8, 7), -1);
  EXPECT_EQ(c.AVI_set_video(nullptr, 1, 1, 1, "X"), -1);
  EXPECT_EQ(c.AVI_set_audio(nullptr, 1, 8000, 8, 7), -1);
  EXPECT_EQ(c.AVI_read_audio_frame_forward(nullptr, buf, 16, &len), -1);
  EXPECT_EQ(c.AVI_set_audio_frame(nullptr, 0, &len), -1);
  // Still 0 after six refusals: callers of these functions have only the return value to go by.
  EXPECT_EQ(c.m_nErrNo, 0);
  EXPECT_EQ(c.AVI_bytes_remain(r), 0);
  EXPECT_EQ(c.AVI_bytes_remain(nullptr), 0);
  ASSERT_EQ(c.AVI_close(r), 0);

  EXPECT_EQ(c.AVI_close(nullptr), -1);
  EXPECT_EQ(c.AVI_write_frame(nullptr, d, 4), -1);
  EXPECT_EQ(c.m_nErrNo, AVI_ERR_NOT_PERM);
  EXPECT_EQ(c.AVI_video_compressor(nullptr), nullptr);
  EXPECT_EQ(c.AVI_video_frames(nullptr), 0);

  // A rate that does not fit the record is refused.
  avi_t* w2 = Open("rate.avi");
  ASSERT_NE(w2, nullptr);
  EXPECT_EQ(c.AVI_set_audio(w2, 1, static_cast<long>(INT32_MAX) + 1, 8, 7), -1);
  // The rate is checked before it is stored, so the refused 2147483648 leaves the field at 0.
  EXPECT_EQ(w2->audio_rate, 0);
  ASSERT_EQ(c.AVI_close(w2), 0);

  // A file that cannot be created.
  EXPECT_EQ(c.AVI_open_output_file(dir.File("missing/x.avi").c_str()), nullptr);
  EXPECT_EQ(c.m_nErrNo, AVI_ERR_OPEN);
  c.m_nErrNo = 0;
  EXPECT_EQ(c.AVI_open_output_file(nullptr), nullptr);
  EXPECT_EQ(c.m_nErrNo, AVI_ERR_OPEN);
}

}  // namespace
