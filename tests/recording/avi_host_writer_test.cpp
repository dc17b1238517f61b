// CWriteAVIFile: names and folders, stream set-up, writing, size and
// recording time.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "CAVIFileContainer.h"
#include "CWriteAVIFile.h"
#include "platform/timer.h"
#include "support/avi_support.h"

using avitest::Fcc;
using avitest::Le32;

namespace {

// True for folders as well as files, because stat only has to find the name. A path that can't be
// reached counts as absent.
bool Exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

class AviHostWriterTest : public ::testing::Test {
 protected:
  // The test clock is set through a free function and belongs to no writer, so it is cleared after
  // each test, even one that stopped at an ASSERT.
  void TearDown() override { NvsClearTestClock(); }
  avitest::TempDir dir;
};

TEST_F(AviHostWriterTest, FileNames) {
  // An extension other than avi or mp4, in either case, is replaced from the last dot on, so
  // e.x.dat becomes e.x.avi. A dot in a folder name is no extension: rec.v1/clip is refused just
  // like noext.
  struct Case {
    const char* given;
    const char* opened;  // nullptr: refused
  } cases[] = {
      {"a.txt", "a.avi"},
      {"b.MP4", "b.MP4"},
      {"c.avi", "c.avi"},
      {"d.AVI", "d.AVI"},
      {"e.x.dat", "e.x.avi"},
      {"noext", nullptr},
      {"rec.v1/clip", nullptr},
      {"rec.v2/clip.mp4", "rec.v2/clip.mp4"},
  };
  // Each name gets a fresh writer, so the null m_pAVIFile and empty path of a refused name are the
  // result of this call alone.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.given);
    CWriteAVIFile w;
    int r = w.InitWriter(dir.File(k.given).c_str());
    if (k.opened == nullptr) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(w.m_pAVIFile, nullptr);
      EXPECT_TRUE(w.m_strFilePath.IsEmpty());
      // Nothing was written beside the folder: no "rec.avi" in the parent.
      EXPECT_FALSE(Exists(dir.File("rec.avi")));
      continue;
    }
    ASSERT_EQ(r, 1);
    EXPECT_EQ(std::string(w.m_strFilePath), dir.File(k.opened));
    EXPECT_TRUE(Exists(dir.File(k.opened)));
    EXPECT_EQ(w.CloseFile(), 1);
  }
  // The name is changed before the file is opened, so no file is left under the given name.
  EXPECT_FALSE(Exists(dir.File("a.txt")));
  CWriteAVIFile w;
  EXPECT_EQ(w.InitWriter(""), 0);
}

TEST_F(AviHostWriterTest, MissingFoldersAndBackslashes) {
  CWriteAVIFile w;
  ASSERT_EQ(w.InitWriter((dir.path() + "/x/y/z/clip.avi").c_str()), 1);
  EXPECT_TRUE(Exists(dir.File("x/y/z/clip.avi")));
  // The same writer is used again without CloseFile. The stored path has forward slashes, and dat
  // has become avi.
  ASSERT_EQ(w.InitWriter((dir.path() + "\\win\\style\\clip.dat").c_str()), 1);
  EXPECT_EQ(std::string(w.m_strFilePath), dir.File("win/style/clip.avi"));
  EXPECT_TRUE(Exists(dir.File("win/style/clip.avi")));
  EXPECT_EQ(w.CloseFile(), 1);
}

TEST_F(AviHostWriterTest, WritesAFileThatReadsBack) {
  std::string first = dir.File("first.avi");
  CWriteAVIFile w;
  // Before InitWriter these calls return 0, and GetRecordTimes gives 0 as well.
  EXPECT_EQ(w.WriteFrame(1, nullptr, 0), 0) << "no file open";
  EXPECT_EQ(w.InitVideoInfo(1, 1, 1, "X"), 0);
  EXPECT_EQ(w.InitAudioInfo(1, 8000, 8, 7), 0);
  int64_t size = -1;
  EXPECT_EQ(w.GetFileSize(&size), 0);
  EXPECT_EQ(w.GetRecordTimes(), 0u);

  ASSERT_EQ(w.InitWriter(first.c_str()), 1);
  ASSERT_EQ(w.InitVideoInfo(352, 288, 25, "H264"), 1);
  ASSERT_EQ(w.InitAudioInfo(1, 8000, 8, 7), 1);
  ASSERT_EQ(w.GetFileSize(&size), 1);
  // The header area is reserved as soon as the file is opened, so the size is 2048 before any
  // frame.
  EXPECT_EQ(size, 2048);
  std::vector<uint8_t> v = avitest::Payload(4000, 3), a = avitest::Payload(320, 5);
  ASSERT_EQ(w.WriteFrame(1, v.data(), 4000), 1);
  ASSERT_EQ(w.WriteFrame(0, a.data(), 320), 1);
  ASSERT_EQ(w.GetFileSize(&size), 1);
  // Each chunk costs 8 bytes for its id and length: 4000 + 8 and 320 + 8, which makes 6384 in
  // total.
  EXPECT_EQ(size, 2048 + 4008 + 328);
  EXPECT_EQ(w.WriteFrame(1, v.data(), -1), 0);
  EXPECT_EQ(w.m_AVIContainer.m_nErrNo, AVI_ERR_SIZELIM);

  // A second InitWriter closes the first file, which stays readable.
  ASSERT_EQ(w.InitWriter(dir.File("second.avi").c_str()), 1);
  std::vector<uint8_t> got = avitest::ReadFileBytes(first);
  // Offset 32 holds the microseconds per frame: 1000000 / 25 = 40000.
  EXPECT_EQ(Le32(got, 32), 40000u);
  // The compressor is stored twice, as the handler in the stream header (112) and as the
  // compression in the stream format (196).
  EXPECT_EQ(Fcc(got, 112), "H264");
  EXPECT_EQ(Fcc(got, 196), "H264");
  EXPECT_EQ(Fcc(got, 2048), "00db");
  EXPECT_EQ(Le32(got, 2052), 4000u);
  EXPECT_EQ(Fcc(got, 2048 + 4008), "01wb");
  EXPECT_EQ(Le32(got, 2048 + 4008 + 4), 320u);

  CAVIFileContainer r;
  avi_t* avi = r.AVI_open_input_file(first.c_str(), 1);
  ASSERT_NE(avi, nullptr);
  EXPECT_EQ(r.AVI_video_frames(avi), 1);
  // The audio frame count comes from the index arrays, which is why the file is opened with 1 as
  // the second argument.
  EXPECT_EQ(r.AVI_audio_frames(avi), 1);
  EXPECT_EQ(r.AVI_audio_bits(avi), 8);
  r.AVI_close(avi);

  // Closing twice, and writing after closing.
  EXPECT_EQ(w.CloseFile(), 1);
  EXPECT_EQ(w.CloseFile(), 1);
  EXPECT_EQ(w.WriteFrame(1, v.data(), 10), 0);
  EXPECT_EQ(w.GetFileSize(&size), 0);
}

TEST_F(AviHostWriterTest, Mp4NameHoldsAnAviFile) {
  std::string p = dir.File("clip.mp4");
  {
    CWriteAVIFile w;
    ASSERT_EQ(w.InitWriter(p.c_str()), 1);
    w.InitVideoInfo(64, 48, 25, "JPEG");
    std::vector<uint8_t> v = avitest::Payload(99, 1);
    ASSERT_EQ(w.WriteFrame(1, v.data(), 99), 1);
  }  // the destructor closes the file
  CAVIFileContainer r;
  avi_t* avi = r.AVI_open_input_file(p.c_str(), 1);
  ASSERT_NE(avi, nullptr) << r.AVI_strerror();
  EXPECT_STREQ(r.AVI_video_compressor(avi), "JPEG");
  EXPECT_EQ(r.AVI_video_frames(avi), 1);
  r.AVI_close(avi);
}

TEST_F(AviHostWriterTest, RecordTimesFromTheClock) {
  CWriteAVIFile w;
  NvsSetTestClock(0xFFFFFFFFu - 3000, 1.0);  // the tick wraps during the recording
  ASSERT_EQ(w.InitWriter(dir.File("time.avi").c_str()), 1);
  EXPECT_EQ(w.GetRecordTimes(), 0u) << "before the first frame";
  const DWORD start = w.m_dwStartTick;
  std::vector<uint8_t> v = avitest::Payload(10, 1);
  // Starting near 0xFFFFF447, adding 10000 wraps a 32-bit tick to about 6999. The elapsed time
  // must still come out as 10000, with up to 100 ms allowed for the clock running on.
  NvsSetTestClock(start + 10000, 1.0);
  ASSERT_EQ(w.WriteFrame(1, v.data(), 10), 1);
  unsigned long t = w.GetRecordTimes();
  EXPECT_GE(t, 10000u);
  EXPECT_LT(t, 10100u);
  // The tick is taken even when the write fails.
  NvsSetTestClock(start + 20000, 1.0);
  EXPECT_EQ(w.WriteFrame(1, nullptr, 10), 0);
  EXPECT_GE(w.GetRecordTimes(), 20000u);
  // A new file starts at 0 again.
  ASSERT_EQ(w.InitWriter(dir.File("time2.avi").c_str()), 1);
  EXPECT_EQ(w.GetRecordTimes(), 0u);
}

}  // namespace
