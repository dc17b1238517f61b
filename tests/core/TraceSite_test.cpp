// Trace channel: the bytes a viewer receives, the cuts, the viewer lookup.
#include "TraceSite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "CTraceViewer.h"
#include "core/MaskSecrets.h"
#include "platform/window.h"
#include "platform/testhooks.h"

namespace {

using namespace std::chrono_literals;

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NvsTraceResetViewerCache();
    NvsTraceSetSendTimeout(0);
  }
  void TearDown() override {
    NvsTraceResetViewerCache();
    NvsTraceSetSendTimeout(0);
  }
};

std::string Prefix(const char* file, int line, int level) {
  return "$$@@" + std::string(file) + "(" + std::to_string(line) + ")$$@@" + std::to_string(level) + "$$@@";
}

// The text as received, checked for the travelling terminator.
std::string Received(const std::string& payload) {
  EXPECT_FALSE(payload.empty());
  if (payload.empty()) return std::string();
  EXPECT_EQ(payload.back(), '\0');
  EXPECT_EQ(std::strlen(payload.c_str()), payload.size() - 1);
  return payload.substr(0, payload.size() - 1);
}

TEST_F(TraceTest, ReceivedBytesAreExactlyPrefixAndMessage) {
  CTraceViewer viewer;
  ASSERT_TRUE(viewer.Create(CTraceViewer::SINK_CAPTURE));
  EXPECT_EQ(TraceSite("a.cpp", 12, 0x100).DebugTrace("x=%d", 5), 0);
  EXPECT_EQ(TraceSite("CMDBase.cpp", 7, 0x10).DebugTrace("%s", "fail"), 0);
  EXPECT_EQ(TraceSite("b.cpp", -1, 0x1000).DebugTrace("literal %d kept", 3), 0);
  EXPECT_EQ(TraceSite("c.cpp", 1, 0x100).DebugTrace("%s", ""), 0);
  NVS_TRACE(TRACE_LEVEL_WARN, "macro %u", 9u);
  auto got = viewer.GetCaptured();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], std::string("$$@@a.cpp(12)$$@@256$$@@x=5") + '\0');
  EXPECT_EQ(Received(got[1]), "$$@@CMDBase.cpp(7)$$@@16$$@@fail");
  EXPECT_EQ(Received(got[2]), "$$@@b.cpp(-1)$$@@4096$$@@literal 3 kept");
  EXPECT_EQ(Received(got[3]), "$$@@c.cpp(1)$$@@256$$@@");
  EXPECT_EQ(Received(got[4]).rfind("$$@@TraceSite_test.cpp(", 0), 0u) << got[4];
  EXPECT_NE(Received(got[4]).find(")$$@@256$$@@macro 9"), std::string::npos);
}

TEST_F(TraceTest, TracedReplyCarriesNoPassword) {
  CTraceViewer viewer;
  ASSERT_TRUE(viewer.Create(CTraceViewer::SINK_CAPTURE));
  const char* reply = "RTSP/1.0 200 OK\r\n\r\n[Success] user=admin;password=Se%cret;\r\n";
  TraceSite("CMDBase.cpp", 40, 0x100).DebugTrace("reply %s", MaskSecrets(reply).c_str());
  auto got = viewer.GetCaptured();
  ASSERT_EQ(got.size(), 1u);
  std::string text = Received(got[0]);
  EXPECT_EQ(text.find("Se%cret"), std::string::npos);
  EXPECT_NE(text.find("user=admin;password=******;"), std::string::npos) << text;
}

TEST_F(TraceTest, LongFormatAndLongTextAreCutWithTerminator) {
  CTraceViewer viewer;
  ASSERT_TRUE(viewer.Create(CTraceViewer::SINK_CAPTURE));
  const std::string prefix = Prefix("a.cpp", 1, 256);
  std::string longFormat(2000, 'f');
  TraceSite("a.cpp", 1, 0x100).DebugTrace(longFormat.c_str(), 0);
  std::string longArg(70000, 's');
  TraceSite("a.cpp", 1, 0x100).DebugTrace("%s", longArg.c_str());
  auto got = viewer.GetCaptured();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Received(got[0]), prefix + std::string(1023 - prefix.size(), 'f'));
  EXPECT_EQ(got[1].size(), 65536u);  // 65535 characters and the terminator
  EXPECT_EQ(Received(got[1]), prefix + std::string(65535 - prefix.size(), 's'));
}

TEST_F(TraceTest, ConversionCutAtTheLimitIsDroppedAndTextsStayLiteral) {
  CTraceViewer viewer;
  ASSERT_TRUE(viewer.Create(CTraceViewer::SINK_CAPTURE));
  const std::string prefix = Prefix("a.cpp", 1, 256);
  const size_t room = 1023 - prefix.size();
  // The cut falls after "%", after "%l", and just after a whole "%ld".
  struct Case {
    size_t fill;
    std::string expectTail;
  } cases[] = {{room - 1, ""}, {room - 2, ""}, {room - 3, "5"}};
  for (const Case& c : cases) {
    viewer.ClearCaptured();
    std::string fmt = std::string(c.fill, 'a') + "%ld tail";
    TraceSite("a.cpp", 1, 0x100).DebugTrace(fmt.c_str(), 5L);
    auto got = viewer.GetCaptured();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Received(got[0]), prefix + std::string(c.fill, 'a') + c.expectTail) << c.fill;
  }
  viewer.ClearCaptured();
  // Outside text as an argument and a '%' in the file name stay literal.
  TraceSite("a.cpp", 2, 0x10).DebugTrace("%s", "100%d%n%s");
  TraceSite("we%sird%n.cpp", 3, 0x10).DebugTrace("v=%d", 7);
  auto got = viewer.GetCaptured();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Received(got[0]), "$$@@a.cpp(2)$$@@16$$@@100%d%n%s");
  EXPECT_EQ(Received(got[1]), "$$@@we%sird%n.cpp(3)$$@@16$$@@v=7");
}

TEST_F(TraceTest, ViewerLookupDebugHelperAndPreferenceForDT) {
  // No viewer: nothing is sent, result 0.
  EXPECT_EQ(TraceSite("a.cpp", 1, 16).DebugTrace("lost %d", 1), 0);
  {
    CTraceViewer helper;
    ASSERT_TRUE(helper.Create(CTraceViewer::SINK_CAPTURE, nullptr, "DebugHelper "));
    TraceSite("a.cpp", 1, 16).DebugTrace("to helper");
    ASSERT_EQ(helper.GetCaptured().size(), 1u);
    EXPECT_EQ(Received(helper.GetCaptured()[0]), "$$@@a.cpp(1)$$@@16$$@@to helper");
    // A valid cached viewer is kept when a "DT " appears later.
    CTraceViewer dt;
    ASSERT_TRUE(dt.Create(CTraceViewer::SINK_CAPTURE));
    TraceSite("a.cpp", 1, 16).DebugTrace("still helper");
    EXPECT_EQ(helper.GetCaptured().size(), 2u);
    EXPECT_TRUE(dt.GetCaptured().empty());
    // With both present and no cache, "DT " wins.
    NvsTraceResetViewerCache();
    TraceSite("a.cpp", 1, 16).DebugTrace("to dt");
    EXPECT_EQ(helper.GetCaptured().size(), 2u);
    ASSERT_EQ(dt.GetCaptured().size(), 1u);
    // Replaced viewer: the next trace finds the new one.
    dt.Close();
    CTraceViewer dt2;
    ASSERT_TRUE(dt2.Create(CTraceViewer::SINK_CAPTURE));
    TraceSite("a.cpp", 1, 16).DebugTrace("to new dt");
    ASSERT_EQ(dt2.GetCaptured().size(), 1u);
    EXPECT_EQ(Received(dt2.GetCaptured()[0]), "$$@@a.cpp(1)$$@@16$$@@to new dt");
    // Only near-miss titles: nothing found.
    dt2.Close();
    helper.Close();
  }
  CTraceViewer nearMiss;
  ASSERT_TRUE(nearMiss.Create(CTraceViewer::SINK_CAPTURE, nullptr, "DT"));
  TraceSite("a.cpp", 1, 16).DebugTrace("lost");
  EXPECT_TRUE(nearMiss.GetCaptured().empty());
}

TEST_F(TraceTest, ViewerOfEndedThreadIsSkippedAtOnce) {
  // Default 10 s time-out: a dead "DT " must not be sent to at all.
  std::thread owner([] { NvsCreateWindow("DT ", [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 1; }); });
  owner.join();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(TraceSite("a.cpp", 1, 16).DebugTrace("to nobody"), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  CTraceViewer helper;
  ASSERT_TRUE(helper.Create(CTraceViewer::SINK_CAPTURE, nullptr, "DebugHelper "));
  TraceSite("a.cpp", 1, 16).DebugTrace("to helper");
  EXPECT_EQ(helper.GetCaptured().size(), 1u);
}

TEST_F(TraceTest, ViewerThatNeverPumpsOrIsSlowDoesNotHoldTheCaller) {
  NvsTraceSetSendTimeout(40);
  // A "DT " window whose owner never pumps.
  std::promise<void> made, done;
  std::thread owner([&] {
    NvsCreateWindow("DT ", [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 1; });
    made.set_value();
    done.get_future().wait();
  });
  made.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(TraceSite("a.cpp", 1, 16).DebugTrace("nobody reads %d", 1), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  done.set_value();
  owner.join();

  // A handler slower than the time-out still reads valid data.
  std::promise<std::string> read;
  NvsTraceResetViewerCache();
  NvsPumpWindow slow("DT ", [&](HWND, UINT m, WPARAM, LPARAM l) -> LRESULT {
    if (m != WM_COPYDATA) return 0;
    std::this_thread::sleep_for(120ms);
    auto* cds = reinterpret_cast<COPYDATASTRUCT*>(l);
    read.set_value(std::string(static_cast<char*>(cds->lpData), cds->cbData));
    return 1;
  });
  t0 = std::chrono::steady_clock::now();
  TraceSite("a.cpp", 5, 16).DebugTrace("slow %s", "reader");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 110ms);
  EXPECT_EQ(read.get_future().get(), std::string("$$@@a.cpp(5)$$@@16$$@@slow reader") + '\0');
}

TEST_F(TraceTest, ManyThreadsWhileViewersComeAndGo) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> tracers;
  for (int t = 0; t < 6; ++t) {
    tracers.emplace_back([&stop, t] {
      for (int i = 0; !stop.load(); ++i) TraceSite("mt.cpp", t, 0x1000).DebugTrace("thread %d pass %d", t, i);
    });
  }
  size_t received = 0;
  for (int round = 0; round < 8; ++round) {
    CTraceViewer v;
    ASSERT_TRUE(v.Create(CTraceViewer::SINK_CAPTURE));
    v.WaitForCount(5, 2000);
    for (const std::string& p : v.GetCaptured()) {
      ASSERT_EQ(Received(p).rfind("$$@@mt.cpp(", 0), 0u);
      ++received;
    }
  }
  stop = true;
  for (auto& t : tracers) t.join();
  EXPECT_GT(received, 0u);
}

}  // namespace
