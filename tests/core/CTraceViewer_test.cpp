#include "CTraceViewer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "TraceSite.h"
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
  EXPECT_EQ(ss.str(), "$$@@f.cpp(3)$$@@256$$@@first 1\n$$@@f.cpp(4)$$@@16$$@@second\n");
  unlink(path.c_str());
  rmdir(dir);
}

TEST_F(TraceViewerTest, StderrSinkAndBadArguments) {
  {
    CTraceViewer v;
    ASSERT_TRUE(v.Create());
    testing::internal::CaptureStderr();
    TraceSite("e.cpp", 1, 0x100).DebugTrace("to stderr");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "$$@@e.cpp(1)$$@@256$$@@to stderr\n");
    v.Close();
    v.Close();
    EXPECT_EQ(v.GetHwnd(), nullptr);
  }
  CTraceViewer bad;
  EXPECT_FALSE(bad.Create(CTraceViewer::SINK_FILE, nullptr));
  EXPECT_FALSE(bad.Create(CTraceViewer::SINK_FILE, "/nonexistent-dir/x.log"));
  EXPECT_FALSE(bad.Create(static_cast<CTraceViewer::Sink>(9)));
  EXPECT_TRUE(bad.Create(CTraceViewer::SINK_CAPTURE));
}

}  // namespace
