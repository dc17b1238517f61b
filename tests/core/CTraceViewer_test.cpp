/*
 * Checks the way of a trace from TraceSite to an open CTraceViewer, and the readable form of a
 * trace line. A viewer test opens a viewer on one sink, sends through DebugTrace without passing
 * it the viewer, and then reads the file, stderr or the captured bytes. The last test calls
 * FormatTraceLine directly with such bytes and a fixed time. The viewer cache outlives a single
 * test, so the fixture resets it before and after each viewer test.
 */
#include "CTraceViewer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "TraceSite.h"
#include "core/TraceLine.h"
#include "platform/testhooks.h"

namespace {

class TraceViewerTest : public ::testing::Test {
 protected:
  void SetUp() override { NvsTraceResetViewerCache(); }
  void TearDown() override { NvsTraceResetViewerCache(); }
};

TEST_F(TraceViewerTest, FileSinkIsPrivateAndHoldsOneLinePerTrace) {
  char dir[] = "/tmp/nvs_viewer_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/trace.log";
  {
    CTraceViewer v;
    ASSERT_TRUE(v.Create(CTraceViewer::SINK_FILE, path.c_str()));
    EXPECT_FALSE(v.Create(CTraceViewer::SINK_CAPTURE));  // already open
    TraceSite("f.cpp", 3, 0x100).DebugTrace("first %d", 1);
    TraceSite("f.cpp", 4, 0x10).DebugTrace("%s", "second");
  }
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  // A time stamp, the level's name, the source, the text; one line each.
  EXPECT_TRUE(std::regex_match(ss.str(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} WARN    f\.cpp\(3\): first 1\n)"
                                                    R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ERROR   f\.cpp\(4\): second\n)")))
      << ss.str();
  unlink(path.c_str());
  rmdir(dir);
}

TEST_F(TraceViewerTest, StderrSinkAndBadArguments) {
  {
    CTraceViewer v;
    ASSERT_TRUE(v.Create());
    testing::internal::CaptureStderr();
    TraceSite("e.cpp", 1, 0x100).DebugTrace("to stderr");
    // The line is expected right after DebugTrace returns, without a wait, so the sender must not
    // get ahead of this sink.
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} WARN    e\.cpp\(1\): to stderr\n)")))
        << err;
    v.Close();
    v.Close();
    EXPECT_EQ(v.GetHwnd(), nullptr);
  }
  // The same object is tried four times, so a failed Create must leave it closed and ready for the
  // next.
  CTraceViewer bad;
  EXPECT_FALSE(bad.Create(CTraceViewer::SINK_FILE, nullptr));
  EXPECT_FALSE(bad.Create(CTraceViewer::SINK_FILE, "/nonexistent-dir/x.log"));
  EXPECT_FALSE(bad.Create(static_cast<CTraceViewer::Sink>(9)));
  EXPECT_TRUE(bad.Create(CTraceViewer::SINK_CAPTURE));
}

TEST_F(TraceViewerTest, CaptureSinkKeepsTheWireBytes) {
  CTraceViewer v;
  ASSERT_TRUE(v.Create(CTraceViewer::SINK_CAPTURE));
  TraceSite("w.cpp", 9, 0x1000).DebugTrace("two\nlines");
  ASSERT_TRUE(v.WaitForCount(1, 5000));
  // The level travels as a decimal number, 0x1000 as 4096, the line break stays in the text, and
  // the closing NUL is part of the payload.
  EXPECT_EQ(v.GetCaptured().at(0), std::string("$$@@w.cpp(9)$$@@4096$$@@two\nlines") + '\0');
}

TEST(TraceLine, ReadableForms) {
  // 2026-01-02 03:04:05.678 UTC (the tests run with TZ=UTC).
  const int64_t t = 1767323045678LL;
  struct Case {
    std::string payload;
    std::string want;
  } cases[] = {
      {std::string("$$@@CRTSPProtocol.cpp(194)$$@@256$$@@reply late") + '\0',
       "2026-01-02 03:04:05.678 WARN    CRTSPProtocol.cpp(194): reply late\n"},
      {"$$@@a.cpp(1)$$@@16$$@@failed", "2026-01-02 03:04:05.678 ERROR   a.cpp(1): failed\n"},
      {"$$@@a.cpp(2)$$@@4096$$@@RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n",
       "2026-01-02 03:04:05.678 VERBOSE a.cpp(2): RTSP/1.0 200 OK\n    CSeq: 2\n"},
      {"$$@@a.cpp(3)$$@@4097$$@@odd level", "2026-01-02 03:04:05.678 4097    a.cpp(3): odd level\n"},
      {"$$@@a.cpp(4)$$@@256$$@@esc \x1b[2J bell \x07", "2026-01-02 03:04:05.678 WARN    a.cpp(4): esc ?[2J bell ?\n"},
      {"not the channel's form", "2026-01-02 03:04:05.678 -       not the channel's form\n"},
      {"", "2026-01-02 03:04:05.678 -       \n"},
  };
  for (const Case& c : cases) {
    // 256, 16 and 4096 get names, while 4097 has none and is printed as a number. Later lines of a
    // text are indented by four blanks, and control bytes become '?'. The length is passed in, so
    // a payload needs no closing NUL.
    EXPECT_EQ(FormatTraceLine(c.payload.data(), c.payload.size(), t), c.want) << c.payload;
  }
}

}  // namespace
