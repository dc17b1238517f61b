// Live-view settings end to end against the simulated device: offsets and
// zoom, snapshots and capture while streaming, back mode, the terminal
// session state, the decoded-picture callback and session pass-throughs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "CPreview_support.h"
#include "platform/testhooks.h"

using namespace devicesim;
using namespace lvtest;

namespace {

// Only standard output is returned. The exit status is dropped and a failed popen gives an empty
// string, so a broken command shows up as missing text in the callers' searches.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Each test gets its own device, folder and unstarted view. Start is left to the test, so settings
// can also be made before any picture exists.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    NvsDisplayReset();
    // The session state is static and outlives a view. It is cleared here and again in TearDown,
    // so a test that ends early cannot leave the next one undrawn.
    CDIRECTXDraw::SetWTSSessionState(0);
    char tmpl[] = "/tmp/nvs_settings_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    DeviceConfig cfg;
    cfg.profile = MakeProfile(VideoCodec::H264, AudioCodec::None);
    dev.reset(new Device(cfg));
    dev->start();
  }
  void TearDown() override {
    // The view goes first because a failed assertion can leave it streaming, and it must end
    // before the device and the snapshot folder do.
    view.reset();
    if (dev) dev->stop();
    CDIRECTXDraw::SetWTSSessionState(0);
    Shell("rm -rf '" + dir + "'");
  }
  // Connects over TCP (transport 1). True means at least three blits were counted since the reset
  // in SetUp, so a renderer exists; a refused start or 5 s without them gives false.
  bool Start(DrawWindow& draw) {
    PREVIEW_CONNECT_S r = Conn(dev->port(), "live", 1, draw.Hwnd());
    if (view->StartPreview(&r) != 0) return false;
    return WaitUntil([&] { return NvsDisplayGetStats().blits > 2; });
  }
  std::string dir;
  std::unique_ptr<Device> dev;
  std::unique_ptr<CPreview> view{new CPreview()};
};

TEST_F(Settings, BeforeTheFirstPictureNothingIsDoneButOffsetsAreKept) {
  DrawWindow draw;
  EXPECT_EQ(0, view->SetOffSetRect(CRect(40, 0, 0, 0)));
  EXPECT_EQ(0, view->SetVideoZoomRect(CRect(0, 0, 100, 100)));
  EXPECT_EQ(0, view->SnapShot((dir + "/early.bmp").c_str(), 0, 0));
  char buf[64];
  // The preset 9 shows that a refused capture leaves the length untouched.
  DWORD length = 9;
  EXPECT_EQ(0, view->CaptureJPEGPicture(80, buf, sizeof(buf), &length));
  EXPECT_EQ(9u, length);
  EXPECT_EQ(0, view->RefreshVideo());
  EXPECT_EQ(1, view->SetAntiSplit(0));
  EXPECT_EQ(1, view->SetYUVDrawMode(0));
  struct stat st;
  EXPECT_NE(0, stat((dir + "/early.bmp").c_str(), &st));
  ASSERT_TRUE(Start(draw));
  // The first renderer keeps the left 40 columns free.
  std::vector<uint32_t> px;
  int w = 0, h = 0;
  // Waits for a lit pixel 60 columns from the right edge (row 144, column 292). Without it the
  // black-strip check would also pass on a window not drawn yet.
  ASSERT_TRUE(WaitUntil([&] {
    if (!NvsDisplayReadClient(draw.Hwnd(), &px, &w, &h)) return false;
    uint32_t mid = px[size_t(h / 2) * w + w - 60];
    return ((mid >> 8) & 0xFF) > 20 || ((mid >> 16) & 0xFF) > 20 || (mid & 0xFF) > 20;
  }));
  for (int y = 0; y < h; y += 16) {
    // Checks columns 0 to 29 of the 40 kept free, which leaves a margin at the picture's edge; the
    // mask ignores the top byte.
    for (int x = 0; x < 30; ++x) ASSERT_EQ(0u, px[size_t(y) * w + x] & 0xFFFFFF) << x << "," << y;
  }
  // The same call returned 0 before a renderer existed, though its offset was kept.
  EXPECT_EQ(1, view->SetOffSetRect(CRect(0, 0, 0, 0)));
}

TEST_F(Settings, SnapshotsCaptureAndZoomWhileStreaming) {
  DrawWindow draw;
  ASSERT_TRUE(Start(draw));
  // Folders of the path are made; '\' separates folders too.
  std::string bmp = dir + "/a/b\\shot.bmp";
  ASSERT_EQ(1, view->SnapShot(bmp.c_str(), 0, 0));
  std::string onDisk = dir + "/a/b/shot.bmp";
  std::string probe = Shell("ffprobe -v error -show_streams '" + onDisk + "'");
  EXPECT_NE(std::string::npos, probe.find("codec_name=bmp")) << probe;
  EXPECT_NE(std::string::npos, probe.find("width=352")) << probe;
  EXPECT_NE(std::string::npos, probe.find("height=288")) << probe;
  ASSERT_EQ(1, view->SnapShot((dir + "/shot.jpg").c_str(), 1, 85));
  EXPECT_NE(std::string::npos, Shell("ffprobe -v error -show_streams '" + dir + "/shot.jpg'").find("codec_name=mjpeg"));
  std::vector<char> jpeg(1 << 20);
  DWORD length = 0;
  ASSERT_EQ(1, view->CaptureJPEGPicture(80, jpeg.data(), DWORD(jpeg.size()), &length));
  EXPECT_GT(length, 100u);
  // A JPEG starts with FF D8 and ends with FF D9, so the last check also proves that length is the
  // exact image size and not the buffer's.
  EXPECT_EQ(char(0xFF), jpeg[0]);
  EXPECT_EQ(char(0xD9), jpeg[length - 1]);

  // Zoomed to the bottom-right quadrant: the whole window shows its colours.
  double want[4], shown[4];
  PictureQuadrants(0, 352, 288, want);
  // The rectangle is in picture pixels. Quadrant 3 looks much the same with or without zoom, so it
  // is shown[0] taking on want[3] that proves the zoom.
  ASSERT_EQ(1, view->SetVideoZoomRect(CRect(176, 144, 352, 288)));
  EXPECT_TRUE(WaitUntil([&] {
    return draw.Quadrants(shown) && std::fabs(shown[0] - want[3]) < 20 && std::fabs(shown[3] - want[3]) < 20;
  })) << shown[0] << " " << shown[3] << " vs " << want[3];
  // A snapshot right after a zoom change waits for the next picture.
  EXPECT_TRUE(WaitUntil([&] { return view->SnapShot((dir + "/zoomed.bmp").c_str(), 0, 0) == 1; }));
  ASSERT_EQ(1, view->SetVideoZoomRect(CRect(0, 0, 0, 0)));
  EXPECT_TRUE(WaitUntil([&] { return draw.Quadrants(shown) && std::fabs(shown[3] - want[3]) < 20; }));
  EXPECT_EQ(1, view->RefreshVideo());
  EXPECT_EQ(0, view->IsUsingOverlay(draw.Hwnd()));
  EXPECT_EQ(1, view->StopPreview());
  EXPECT_EQ(0, view->SnapShot((dir + "/stopped.bmp").c_str(), 0, 0));
}

TEST_F(Settings, BackModeBlacksOutAndComesBackAtAKeyFrame) {
  DrawWindow draw;
  ASSERT_TRUE(Start(draw));
  double want[4], shown[4];
  PictureQuadrants(0, 352, 288, want);
  ASSERT_TRUE(WaitUntil([&] { return draw.Quadrants(shown) && std::fabs(shown[3] - want[3]) < 20; }));
  int invalidations = NvsTestInvalidateCount(draw.Hwnd());
  EXPECT_EQ(1, view->EnterBackMode(1));
  EXPECT_EQ(1, view->IsBackMode());
  EXPECT_EQ(invalidations + 1, NvsTestInvalidateCount(draw.Hwnd()));
  int blits = NvsDisplayGetStats().blits;
  ASSERT_TRUE(draw.Quadrants(shown));
  for (double q : shown) EXPECT_LT(q, 2.0);
  usleep(300 * 1000);
  // One extra blit is allowed for a draw already under way; at 25 fps, 300 ms would otherwise
  // bring about seven.
  EXPECT_LE(NvsDisplayGetStats().blits, blits + 1) << "nothing decoded in back mode";
  EXPECT_EQ(1, view->EnterBackMode(0));
  EXPECT_EQ(0, view->IsBackMode());
  EXPECT_TRUE(WaitUntil([&] { return draw.Quadrants(shown) && std::fabs(shown[3] - want[3]) < 20; }));
}

TEST_F(Settings, TerminalSessionStateStopsDrawingAndSaving) {
  DrawWindow draw;
  ASSERT_TRUE(Start(draw));
  CPreview::SetWTSSessionState(1);
  // Lets a draw already under way finish, so that the count below can be compared exactly.
  usleep(100 * 1000);
  int blits = NvsDisplayGetStats().blits;
  usleep(300 * 1000);
  EXPECT_EQ(blits, NvsDisplayGetStats().blits);
  CPreview::SetWTSSessionState(0);
  EXPECT_TRUE(WaitUntil([&] { return NvsDisplayGetStats().blits > blits + 2; }));
}

struct RgbCounter {
  std::atomic<int> calls{0};
  std::atomic<int> lastSize{0};
  static void Callback(BYTE*, int size, void* user) {
    auto* self = static_cast<RgbCounter*>(user);
    // The size is stored before the count rises, so a test that has seen a call also sees its
    // size. Both are atomic because the test polls them during streaming.
    self->lastSize = size;
    self->calls++;
  }
};

TEST_F(Settings, RgbCallbackSetMidStreamAndClearedTakesEffectAtOnce) {
  DrawWindow draw;
  ASSERT_TRUE(Start(draw));
  EXPECT_EQ(0, view->IsSourceFilter());
  RgbCounter counter;
  view->SetRGBDataCallback(RgbCounter::Callback, &counter);
  EXPECT_EQ(1, view->IsSourceFilter());
  ASSERT_TRUE(WaitUntil([&] { return counter.calls > 2; }));
  // Three bytes per pixel: 352 * 288 * 3 = 304128.
  EXPECT_EQ(352 * 288 * 3, counter.lastSize.load());
  // Clearing must come before the test returns: counter is a local and dies before TearDown
  // destroys the view.
  view->SetRGBDataCallback(nullptr, nullptr);
  int after = counter.calls;
  usleep(300 * 1000);
  EXPECT_EQ(after, counter.calls.load());
  EXPECT_EQ(0, view->IsSourceFilter());
  int blits = NvsDisplayGetStats().blits;
  EXPECT_TRUE(WaitUntil([&] { return NvsDisplayGetStats().blits > blits + 2; }));
}

TEST_F(Settings, SessionPassThroughs) {
  DrawWindow draw;
  ASSERT_TRUE(Start(draw));
  EXPECT_EQ(0, view->SetSelectTimeOut(0));
  EXPECT_EQ(1, view->SetSelectTimeOut(3));
  // CR LF would end the header line and begin another in the request, so such text is refused.
  EXPECT_EQ(0, view->SetRtspExt("a\r\nInjected: 1"));
  EXPECT_EQ(0u, view->GetNowDuration() > 100000u ? 1u : 0u);
  view->Suspend();
  view->Resume();
  int blits = NvsDisplayGetStats().blits;
  EXPECT_TRUE(WaitUntil([&] { return NvsDisplayGetStats().blits > blits + 2; }));
  EXPECT_EQ(1, view->StopPreview());
}

// Return values in the threads are ignored, since they depend on whether the view is still
// running. The test is that nothing crashes or hangs.
TEST_F(Settings, HostThreadsLoopSettingsWhileTheViewStops) {
  DrawWindow draw;
  DrawWindow assist(176, 144);
  NvsTestSetWindowGeometry(assist.Hwnd(), RECT{0, 0, 176, 144}, POINT{800, 0}, 0);
  ASSERT_TRUE(Start(draw));
  std::atomic<bool> stop{false};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 3; ++t) {
    hosts.emplace_back([&, t] {
      std::vector<char> buf(1 << 20);
      for (int i = 0; !stop; ++i) {
        DWORD length = 0;
        // Adding t puts the threads on different calls. It also fixes i's parity per case: in case
        // 2 threads 0 and 2 always zoom and thread 1 always resets; in the default case 0 and 2
        // start the assist window and 1 stops it.
        switch ((t + i) % 4) {
          case 0: view->SnapShot((dir + "/h" + std::to_string(t) + ".bmp").c_str(), 0, 0); break;
          case 1: view->CaptureJPEGPicture(70, buf.data(), DWORD(buf.size()), &length); break;
          case 2: view->SetVideoZoomRect(i % 2 ? CRect(0, 0, 0, 0) : CRect(0, 0, 176, 144)); break;
          default: view->StartAssistPreview(assist.Hwnd(), i % 2); break;
        }
      }
    });
  }
  usleep(400 * 1000);
  view->SetDisconnectFlag();
  EXPECT_EQ(1, view->StopPreview());
  // The threads keep calling for another 100 ms, so a stopped view is exercised too.
  usleep(100 * 1000);
  stop = true;
  // The threads use this test's locals and the view by reference, so they must end before either
  // goes away.
  for (std::thread& h : hosts) h.join();
}

}  // namespace
