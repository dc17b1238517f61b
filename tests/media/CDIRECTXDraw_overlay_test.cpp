// Renderer's overlay path on the headless display: the overlay is offered
// only with colour-key support and while anti-split is set, shows where the
// screen holds the key colour, and never outlives a set-up that does not
// choose it.
#include <gtest/gtest.h>

#include <vector>

#include "CDIRECTXDraw.h"
#include "platform/display.h"
#include "platform/testhooks.h"
#include "platform/window.h"

namespace {

class Overlay : public ::testing::Test {
 protected:
  HWND hwnd = nullptr;
  void SetUp() override {
    NvsTestSetMonitors(nullptr, 0);
    NvsDisplayReset();
    CDIRECTXDraw::SetWTSSessionState(0);
    SetOverlayCaps(true);
    hwnd = NvsCreateWindow("overlay test", [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    NvsSetWindowGeometry(hwnd, RECT{0, 0, 720, 576}, POINT{100, 100}, 0);
  }
  void TearDown() override {
    DestroyWindow(hwnd);
    NvsDisplayReset();
  }
  static void SetOverlayCaps(bool on) {
    NvsDisplayConfig c = NvsDisplayGetConfig();
    c.colorKeyOverlay = on;
    NvsDisplaySetConfig(c);
  }
  uint32_t ClientAt(int x, int y) {
    std::vector<uint32_t> px;
    int w = 0, h = 0;
    EXPECT_TRUE(NvsDisplayReadClient(hwnd, &px, &w, &h));
    return px[size_t(y) * w + x];
  }
};

std::vector<BYTE> Grey(int w, int h, BYTE y) {
  std::vector<BYTE> p(size_t(w) * h * 3 / 2, 128);
  std::fill(p.begin(), p.begin() + size_t(w) * h, y);
  return p;
}

int Draw(CDIRECTXDraw& r, std::vector<BYTE>& p, int w, int h) {
  BYTE* y = p.data();
  return r.DrawImageFromYUVBuf(nullptr, y, y + w * h, y + w * h * 5 / 4);
}

TEST_F(Overlay, ShowsThePictureWhereTheKeyIsPainted) {
  CDIRECTXDraw r;
  r.SetAntiSplit(1);
  int made = NvsDisplayGetStats().overlaysCreated;
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 704, 576, 0));
  EXPECT_EQ(made + 1, NvsDisplayGetStats().overlaysCreated);
  std::vector<BYTE> white = Grey(704, 576, 235);
  // The key colour (0x010101) painted over the left half of the window.
  ASSERT_TRUE(NvsDisplayFillMonitor(0, RECT{100, 100, 460, 676}, RGB(1, 1, 1)));
  int blits = NvsDisplayGetStats().blits;
  ASSERT_EQ(1, Draw(r, white, 704, 576));
  EXPECT_EQ(blits, NvsDisplayGetStats().blits) << "the overlay path blits nothing";
  EXPECT_GT(ClientAt(50, 50) & 0xFF, 200u) << "shown where the key is";
  EXPECT_LT(ClientAt(600, 50) & 0xFF, 10u) << "hidden elsewhere";
  // Another key: the painted colour no longer matches.
  r.SetOverlayDestColorkey(0x020202);
  ASSERT_EQ(1, Draw(r, white, 704, 576));
  EXPECT_LT(ClientAt(50, 50) & 0xFF, 10u);
}

TEST_F(Overlay, NotOfferedWithoutKeySupportOrAntiSplit) {
  SetOverlayCaps(false);
  CDIRECTXDraw r;
  r.SetAntiSplit(1);
  EXPECT_EQ(0, r.IsUsingOverlay(hwnd));
  int made = NvsDisplayGetStats().overlaysCreated;
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 704, 576, 0));
  EXPECT_EQ(made, NvsDisplayGetStats().overlaysCreated);
  std::vector<BYTE> white = Grey(704, 576, 235);
  int blits = NvsDisplayGetStats().blits;
  ASSERT_EQ(1, Draw(r, white, 704, 576));
  EXPECT_GT(NvsDisplayGetStats().blits, blits) << "drawn by the off-screen path";

  // With support: probing makes and drops an overlay of its own.
  SetOverlayCaps(true);
  int live = NvsDisplayLiveSurfaces();
  EXPECT_EQ(1, r.IsUsingOverlay(hwnd));
  EXPECT_EQ(live, NvsDisplayLiveSurfaces());
}

TEST_F(Overlay, ASetUpWithoutItDestroysTheLiveOverlay) {
  CDIRECTXDraw r;
  r.SetAntiSplit(1);
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 704, 576, 0));
  int withOverlay = NvsDisplayLiveSurfaces();
  // Made again over a live one: the old one goes first (no leak).
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 704, 576, 0));
  EXPECT_EQ(withOverlay, NvsDisplayLiveSurfaces());
  ASSERT_TRUE(NvsDisplayFillMonitor(0, RECT{100, 100, 820, 676}, RGB(1, 1, 1)));
  r.SetAntiSplit(0);
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 704, 576, 0));
  std::vector<BYTE> dark = Grey(704, 576, 16);
  ASSERT_EQ(1, Draw(r, dark, 704, 576));
  EXPECT_LT(ClientAt(300, 300) & 0xFF, 10u) << "no stale overlay under the key";
  // UYVY when YV12 overlays are refused, odd widths read inside the planes.
  NvsDisplayConfig c = NvsDisplayGetConfig();
  c.overlayYV12 = false;
  NvsDisplaySetConfig(c);
  CDIRECTXDraw odd;
  odd.SetAntiSplit(1);
  ASSERT_EQ(1, odd.InitDirectDraw(hwnd, 175, 143, 0));
  std::vector<BYTE> pic(175 * 143 + 2 * 88 * 72, 200);
  EXPECT_EQ(1, odd.DrawImageFromYUVBuf(nullptr, pic.data(), pic.data() + 175 * 143, pic.data() + 175 * 143 + 88 * 72));
}

}  // namespace
