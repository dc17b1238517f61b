// Sixteen renderers drawing into sixteen windows at once on one monitor:
// each window shows its own pictures, whole (run under TSan as well).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "CDIRECTXDraw.h"
#include "platform/display.h"
#include "platform/testhooks.h"
#include "platform/window.h"

namespace {

TEST(ConcurrentRenderers, SixteenViewsDrawAtOnceEachIntoItsOwnWindow) {
  const int n = 16, w = 176, h = 144, cw = 200, ch = 160;
  RECT screen{0, 0, 4 * cw, 4 * ch};
  NvsTestSetMonitors(&screen, 1);
  NvsDisplayReset();
  std::vector<HWND> windows;
  for (int i = 0; i < n; ++i) {
    windows.push_back(NvsCreateWindow("concurrent view", [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }));
    NvsSetWindowGeometry(windows.back(), RECT{0, 0, cw, ch}, POINT{(i % 4) * cw, (i / 4) * ch}, 0);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      CDIRECTXDraw r;
      if (r.InitDirectDraw(windows[i], w, h, 0) != 1) {
        failures++;
        return;
      }
      // Grey level of its own per view.
      std::vector<BYTE> pic(size_t(w) * h * 3 / 2, 128);
      std::fill(pic.begin(), pic.begin() + w * h, BYTE(20 + 12 * i));
      for (int k = 0; k < 30; ++k) {
        if (r.DrawImageFromYUVBuf(nullptr, pic.data(), pic.data() + w * h, pic.data() + w * h * 5 / 4) != 1) failures++;
        if (k % 10 == 0) r.SnapShot("/dev/null", 0, 0);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  for (int i = 0; i < n; ++i) {
    std::vector<uint32_t> px;
    int pw = 0, ph = 0;
    ASSERT_TRUE(NvsDisplayReadClient(windows[i], &px, &pw, &ph));
    // BT.601: Y 20 + 12 i gives R = G = B = 1.164 (Y - 16).
    int want = std::min(255, int((20 + 12 * i - 16) * 1.164 + 0.5));
    uint32_t c = px[size_t(ph / 2) * pw + pw / 2];
    EXPECT_NEAR(want, int(c & 0xFF), 3) << "view " << i;
    EXPECT_NEAR(want, int((c >> 16) & 0xFF), 3) << "view " << i;
  }
  for (HWND hw : windows) DestroyWindow(hw);
  NvsDisplayReset();
  NvsTestSetMonitors(nullptr, 0);
}

}  // namespace
