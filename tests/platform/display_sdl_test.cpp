// The SDL2 presenter on a real X display (an Xvfb of the test's own when
// none is set; skipped when there is neither): windows of the library's own
// per draw window, host SDL windows bound to draw windows, and events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <SDL2/SDL.h>

#include "platform/display.h"
#include "platform/testhooks.h"
#include "platform/window.h"
#include "xvfb_display.h"
#include "yuv_rule.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define NVS_TEST_LSAN 1
#endif

using nvstest::VirtualDisplay;

namespace {

// A primary surface clipped to a draw window.
struct WindowSurface {
  IDirectDraw7* dd = nullptr;
  IDirectDrawSurface7* primary = nullptr;
  explicit WindowSurface(HWND hwnd) {
    void* out = nullptr;
    if (DirectDrawCreateEx(nullptr, &out, IID_IDirectDraw7, nullptr) != DD_OK) return;
    dd = static_cast<IDirectDraw7*>(out);
    dd->SetCooperativeLevel(hwnd, DDSCL_NORMAL);
    DDSURFACEDESC2 d{};
    d.dwSize = sizeof(d);
    d.dwFlags = DDSD_CAPS;
    d.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
    dd->CreateSurface(&d, &primary, nullptr);
    IDirectDrawClipper* clipper = nullptr;
    dd->CreateClipper(0, &clipper, nullptr);
    clipper->SetHWnd(0, hwnd);
    primary->SetClipper(clipper);
    clipper->Release();
  }
  ~WindowSurface() {
    if (primary) primary->Release();
    if (dd) dd->Release();
  }
  HRESULT Fill(RECT area, uint32_t colour) {
    DDBLTFX fx{};
    fx.dwSize = sizeof(fx);
    fx.dwFillColor = colour;
    return primary->Blt(&area, nullptr, nullptr, DDBLT_COLORFILL | DDBLT_WAIT, &fx);
  }
};

class DisplaySdl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nvstest::EnsureDisplay(xvfb)) GTEST_SKIP() << "no X display and no Xvfb";
    NvsTestSetMonitors(nullptr, 0);
    NvsDisplayReset();
    hwnd = NvsCreateWindow("presenter test", [this](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
      if (msg == WM_CLOSE) closes++;
      return 0;
    });
    // The client area is 640 x 480 at (0, 0) until it is set.
    RECT client{0, 0, 0, 0};
    ASSERT_TRUE(GetClientRect(hwnd, &client));
    EXPECT_EQ(640, client.right);
    EXPECT_EQ(480, client.bottom);
    ASSERT_TRUE(NvsSetWindowGeometry(hwnd, RECT{0, 0, 200, 100}, POINT{100, 100}, 0));
  }
  void TearDown() override {
    NvsDisplayStopPresenter();
    if (hwnd) DestroyWindow(hwnd);
    NvsDisplayReset();
  }
  VirtualDisplay xvfb;
  HWND hwnd = nullptr;
  std::atomic<int> closes{0};
};

TEST_F(DisplaySdl, OwnWindowShowsWhatWasDrawnIntoItsDrawWindow) {
  if (!NvsDisplayStartSdlPresenter()) GTEST_SKIP() << "SDL2 presenter cannot start here";
  EXPECT_TRUE(NvsDisplaySdlPresenterRunning());
  ASSERT_TRUE(NvsDisplayOpenWindow(hwnd));
  WindowSurface s(hwnd);
  ASSERT_NE(nullptr, s.primary);
  // Monitor coordinates: the client area starts at (100, 100).
  ASSERT_EQ(DD_OK, s.Fill(RECT{100, 100, 150, 130}, 0x00FF8000));
  uint32_t inside = 0, outside = 1;
  EXPECT_TRUE(NvsDisplaySdlReadPixel(hwnd, 20, 20, &inside));
  EXPECT_TRUE(NvsDisplaySdlReadPixel(hwnd, 100, 60, &outside));
  EXPECT_EQ(0xFF8000u, inside);
  EXPECT_EQ(0u, outside);
  EXPECT_GT(NvsDisplayPresentedFrames(), 0);
  // A close of that window is reported to the draw window's owner.
  SDL_Window* own = nullptr;
  for (Uint32 id = 1; id < 64 && !own; ++id) {
    SDL_Window* w = SDL_GetWindowFromID(id);
    if (w && std::string(SDL_GetWindowTitle(w)) == "presenter test") own = w;
  }
  ASSERT_NE(nullptr, own);
  SDL_Event close{};
  close.type = SDL_WINDOWEVENT;
  close.window.event = SDL_WINDOWEVENT_CLOSE;
  close.window.windowID = SDL_GetWindowID(own);
  ASSERT_EQ(1, SDL_PushEvent(&close));
  for (int i = 0; i < 200 && closes == 0; ++i) {
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(1, closes.load());
  NvsDisplayStopPresenter();
  EXPECT_FALSE(NvsDisplaySdlPresenterRunning());
}

using nvstest::Bt601;
using nvstest::ExpectNearRgb;

// A 4:2:0 picture blitted into a window of the library's own goes to the
// screen as a YUV texture: its colours show where it was blitted, scaled,
// with the window's other pixels around it.
TEST_F(DisplaySdl, OwnWindowShowsYv12PicturesThroughAYuvTexture) {
  if (!NvsDisplayStartSdlPresenter()) GTEST_SKIP() << "SDL2 presenter cannot start here";
  ASSERT_TRUE(NvsDisplayOpenWindow(hwnd));
  WindowSurface s(hwnd);
  ASSERT_NE(nullptr, s.primary);
  DDSURFACEDESC2 d{};
  d.dwSize = sizeof(d);
  d.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
  d.dwWidth = 32;
  d.dwHeight = 16;
  d.ddpfPixelFormat.dwFlags = DDPF_FOURCC;
  d.ddpfPixelFormat.dwFourCC = NVS_FOURCC_YV12;
  d.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN;
  IDirectDrawSurface7* yv12 = nullptr;
  ASSERT_EQ(DD_OK, s.dd->CreateSurface(&d, &yv12, nullptr));
  // Left half red, right half blue (U and V swapped would give other colours).
  const int red[3] = {81, 90, 240}, blue[3] = {41, 240, 110};
  DDSURFACEDESC2 locked{};
  locked.dwSize = sizeof(locked);
  ASSERT_EQ(DD_OK, yv12->Lock(nullptr, &locked, DDLOCK_WAIT, nullptr));
  BYTE* p = static_cast<BYTE*>(locked.lpSurface);
  BYTE* vPlane = p + locked.lPitch * 16;
  BYTE* uPlane = vPlane + (locked.lPitch / 2) * 8;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) p[y * locked.lPitch + x] = BYTE(x < 16 ? red[0] : blue[0]);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) {
      uPlane[y * (locked.lPitch / 2) + x] = BYTE(x < 8 ? red[1] : blue[1]);
      vPlane[y * (locked.lPitch / 2) + x] = BYTE(x < 8 ? red[2] : blue[2]);
    }
  }
  yv12->Unlock(nullptr);
  // Monitor coordinates: the client area starts at (100, 100).
  ASSERT_EQ(DD_OK, s.Fill(RECT{100, 100, 300, 200}, 0x0000FF00));
  RECT place{120, 110, 184, 142};  // client 20..84 x 10..42, twice the size
  ASSERT_EQ(DD_OK, s.primary->Blt(&place, yv12, nullptr, DDBLT_WAIT, nullptr));
  uint32_t left = 0, right = 0, above = 0, beside = 0;
  EXPECT_TRUE(NvsDisplaySdlReadPixel(hwnd, 30, 20, &left));
  EXPECT_TRUE(NvsDisplaySdlReadPixel(hwnd, 75, 35, &right));
  EXPECT_TRUE(NvsDisplaySdlReadPixel(hwnd, 30, 5, &above));
  EXPECT_TRUE(NvsDisplaySdlReadPixel(hwnd, 90, 20, &beside));
  ExpectNearRgb(Bt601(red[0], red[1], red[2]), left, 8, "left half");
  ExpectNearRgb(Bt601(blue[0], blue[1], blue[2]), right, 8, "right half");
  EXPECT_EQ(0x00FF00u, above);
  EXPECT_EQ(0x00FF00u, beside);
  EXPECT_GT(NvsDisplayPresentedYuvFrames(), 0) << "the picture went up as RGB";
  // A fill over the picture replaces it.
  ASSERT_EQ(DD_OK, s.Fill(RECT{100, 100, 300, 200}, 0x00808080));
  uint32_t after = 0;
  EXPECT_TRUE(NvsDisplaySdlReadPixel(hwnd, 30, 20, &after));
  EXPECT_EQ(0x808080u, after);
  yv12->Release();
}

TEST_F(DisplaySdl, ReadSeesEveryBlitThatEndedBeforeIt) {
  // Another thread keeps the presenter busy uploading, so blits land while
  // a pass is under way; a read must still show the blit that ended before
  // it was asked.
  if (!NvsDisplayStartSdlPresenter()) GTEST_SKIP() << "SDL2 presenter cannot start here";
  ASSERT_TRUE(NvsSetWindowGeometry(hwnd, RECT{0, 0, 800, 600}, POINT{0, 0}, 0));
  ASSERT_TRUE(NvsDisplayOpenWindow(hwnd));
  WindowSurface s(hwnd);
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    for (uint32_t i = 0; !stop.load(); ++i) {
      s.Fill(RECT{400, 0, 800, 600}, i & 0xFFFFFF);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  int wrong = 0;
  for (uint32_t i = 1; i <= 40; ++i) {
    uint32_t colour = 0x010203u * i;
    // Lands at another point of the presenter's pass each time.
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 9));
    if (s.Fill(RECT{10, 10, 60, 60}, colour) != DD_OK) ++wrong;
    uint32_t seen = 0;
    bool ok = NvsDisplaySdlReadPixel(hwnd, 30, 30, &seen);
    if (!ok || seen != colour) ++wrong;
  }
  stop.store(true);
  busy.join();
  EXPECT_EQ(0, wrong);
}

TEST_F(DisplaySdl, HostSdlWindowShowsTheDrawWindowAndKeepsItsEvents) {
  // The host runs SDL's video and pumps its own events. SDL and its drivers
  // keep some allocations for the life of the process.
#if defined(NVS_TEST_LSAN)
  __lsan_disable();
#endif
  int video = SDL_InitSubSystem(SDL_INIT_VIDEO);
#if defined(NVS_TEST_LSAN)
  __lsan_enable();
#endif
  ASSERT_EQ(0, video) << SDL_GetError();
  SDL_Window* host = SDL_CreateWindow("host window", 50, 60, 320, 240, SDL_WINDOW_SHOWN);
  ASSERT_NE(nullptr, host) << SDL_GetError();
  if (!NvsDisplayStartSdlPresenter()) {
    SDL_DestroyWindow(host);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    GTEST_SKIP() << "SDL2 presenter cannot start here";
  }
  EXPECT_FALSE(NvsDisplayBindWindow(hwnd, 7, reinterpret_cast<uintptr_t>(host)));
  ASSERT_TRUE(NvsDisplayBindWindow(hwnd, NVS_NATIVE_SDL, reinterpret_cast<uintptr_t>(host)));
  // The draw window takes the host window's size and place.
  RECT client{0, 0, 0, 0};
  for (int i = 0; i < 300; ++i) {
    SDL_PumpEvents();
    GetClientRect(hwnd, &client);
    if (client.right == 320 && client.bottom == 240) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(320, client.right);
  EXPECT_EQ(240, client.bottom);
  POINT origin{0, 0};
  ClientToScreen(hwnd, &origin);
  int x = 0, y = 0;
  SDL_GetWindowPosition(host, &x, &y);
  EXPECT_EQ(x, origin.x);
  EXPECT_EQ(y, origin.y);

  WindowSurface s(hwnd);
  std::atomic<bool> stop{false};
  // The background once, then the square alternating: at any moment the
  // square is red or green and the background blue.
  s.Fill(RECT{origin.x, origin.y, origin.x + 320, origin.y + 240}, 0x000000FF);
  std::thread drawer([&] {
    for (uint32_t i = 0; !stop; ++i) {
      s.Fill(RECT{origin.x + 10, origin.y + 10, origin.x + 40, origin.y + 40}, (i % 2) ? 0x00FF0000 : 0x0000FF00);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The host's own events all arrive while the presenter runs.
  const Uint32 type = SDL_RegisterEvents(1);
  int got = 0;
  for (int i = 0; i < 200; ++i) {
    SDL_Event e{};
    e.type = type;
    e.user.code = i;
    SDL_PushEvent(&e);
    if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    SDL_Event in;
    while (SDL_PollEvent(&in)) {
      if (in.type == type) ++got;
    }
  }
  for (int i = 0; i < 50 && got < 200; ++i) {
    SDL_Event in;
    while (SDL_PollEvent(&in)) {
      if (in.type == type) ++got;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(200, got);
  uint32_t background = 0, square = 0;
  EXPECT_TRUE(NvsDisplaySdlReadPixel(hwnd, 200, 200, &background));
  EXPECT_TRUE(NvsDisplaySdlReadPixel(hwnd, 20, 20, &square));
  stop = true;
  drawer.join();
  EXPECT_EQ(0x0000FFu, background);
  EXPECT_TRUE(square == 0xFF0000u || square == 0x00FF00u) << std::hex << square;
  NvsDisplayStopPresenter();
  SDL_DestroyWindow(host);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
