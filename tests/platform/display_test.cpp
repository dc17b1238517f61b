// The software video device: surfaces, blits, clipping, device contexts,
// monitors, faults and overlays, read back from the framebuffers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/display.h"
#include "platform/window.h"
#include "platform/testhooks.h"
#include "yuv_rule.h"

namespace {

// Gives each test a DirectDraw device and a window whose 100 x 50 client area starts at screen
// (10, 20). Monitors, faults and configuration are set through global functions, so both SetUp and
// TearDown reset them to keep one test's settings from reaching the next. Tests draw through
// surfaces and then read the framebuffer back with At or the NvsDisplayRead functions. They
// release their own surfaces; the fixture releases the device.
class Display : public ::testing::Test {
 protected:
  IDirectDraw7* dd = nullptr;
  HWND hwnd = nullptr;

  void SetUp() override {
    // An empty list selects the default setup of a single monitor. The clipping test relies on its
    // size of 1920 x 1080.
    NvsTestSetMonitors(nullptr, 0);
    NvsDisplayReset();
    void* out = nullptr;
    ASSERT_EQ(DD_OK, DirectDrawCreateEx(nullptr, &out, IID_IDirectDraw7, nullptr));
    dd = static_cast<IDirectDraw7*>(out);
    ASSERT_EQ(DD_OK, dd->SetCooperativeLevel(nullptr, DDSCL_NORMAL));
    hwnd = NvsCreateWindow("display test", [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    NvsTestSetWindowGeometry(hwnd, RECT{0, 0, 100, 50}, POINT{10, 20}, 0);
  }
  void TearDown() override {
    // dd is still null when SetUp stopped at a failed ASSERT, because gtest runs TearDown in that
    // case too.
    if (dd) dd->Release();
    DestroyWindow(hwnd);
    NvsDisplayReset();
    NvsTestSetMonitors(nullptr, 0);
  }
  // Gives a surface that stands for the monitor itself, so what is drawn on it can be read with
  // At. No size is passed because the monitor decides it. The caller must release the result. The
  // check is an EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
  IDirectDrawSurface7* Primary() {
    DDSURFACEDESC2 d{};
    d.dwSize = sizeof(d);
    d.dwFlags = DDSD_CAPS;
    d.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
    IDirectDrawSurface7* s = nullptr;
    EXPECT_EQ(DD_OK, dd->CreateSurface(&d, &s, nullptr));
    return s;
  }
  // With fourcc 0 the pixel format flag stays out, and the surface takes the display's configured
  // format. Otherwise the FOURCC code decides the layout. The caller must release the result.
  IDirectDrawSurface7* Offscreen(int w, int h, DWORD fourcc = 0) {
    DDSURFACEDESC2 d{};
    d.dwSize = sizeof(d);
    d.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | (fourcc ? DDSD_PIXELFORMAT : 0);
    d.dwWidth = w;
    d.dwHeight = h;
    d.ddpfPixelFormat.dwFlags = fourcc ? DDPF_FOURCC : 0;
    d.ddpfPixelFormat.dwFourCC = fourcc;
    d.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN;
    IDirectDrawSurface7* s = nullptr;
    EXPECT_EQ(DD_OK, dd->CreateSurface(&d, &s, nullptr));
    return s;
  }
  // Returns one pixel as 0x00RRGGBB. Each call copies the whole monitor, so loops over many pixels
  // should read once into a vector of their own. The coordinates are not checked against the
  // monitor's size.
  uint32_t At(int x, int y, int monitor = 0) {
    std::vector<uint32_t> px;
    int w = 0, h = 0;
    NvsDisplayReadMonitor(monitor, &px, &w, &h);
    return px[size_t(y) * w + x];
  }
  // Writes one 0x00RRGGBB pixel through a device context.
  static void Paint(IDirectDrawSurface7* s, int x, int y, uint32_t rgb) {
    HDC dc = nullptr;
    ASSERT_EQ(DD_OK, s->GetDC(&dc));
    // A COLORREF holds red in its lowest byte, the reverse of 0x00RRGGBB, so the channels are
    // taken apart and put together again by RGB.
    SetPixel(dc, x, y, RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF));
    s->ReleaseDC(dc);
  }
};

// The 2 x 2 source fills 4 x 4 pixels, so each source pixel covers a 2 x 2 block. Destination
// (102, 100) is column 2, row 0 of the target and therefore shows source (1, 0), green.
TEST_F(Display, BlitScalesByNearestNeighbourAndRefusesBadRectangles) {
  IDirectDrawSurface7* primary = Primary();
  IDirectDrawSurface7* src = Offscreen(2, 2);
  Paint(src, 0, 0, 0xFF0000);
  Paint(src, 1, 0, 0x00FF00);
  Paint(src, 0, 1, 0x0000FF);
  Paint(src, 1, 1, 0xFFFFFF);
  RECT dst{100, 100, 104, 104};
  ASSERT_EQ(DD_OK, primary->Blt(&dst, src, nullptr, DDBLT_WAIT, nullptr));
  EXPECT_EQ(0xFF0000u, At(101, 101));
  EXPECT_EQ(0x00FF00u, At(102, 100));
  EXPECT_EQ(0x0000FFu, At(100, 103));
  EXPECT_EQ(0xFFFFFFu, At(103, 103));
  // Right and bottom edges are exclusive, so the pixel at (104, 104) stays untouched.
  EXPECT_EQ(0u, At(104, 104));

  // Three columns are asked of a source with two. A source rectangle that reaches outside is
  // refused, while a destination that does so is clipped, as shown further down.
  RECT outside{0, 0, 3, 2};
  EXPECT_EQ(DDERR_INVALIDRECT, primary->Blt(&dst, src, &outside, DDBLT_WAIT, nullptr));
  RECT inverted{10, 10, 5, 20};
  EXPECT_EQ(DDERR_INVALIDRECT, primary->Blt(&inverted, src, nullptr, DDBLT_WAIT, nullptr));
  RECT empty{10, 10, 10, 20};
  EXPECT_EQ(DDERR_INVALIDRECT, primary->Blt(&empty, src, nullptr, DDBLT_WAIT, nullptr));
  // Partly off the surface: clipped, never outside memory.
  RECT hanging{1900, 1070, 2000, 1200};
  EXPECT_EQ(DD_OK, primary->Blt(&hanging, src, nullptr, DDBLT_WAIT, nullptr));
  // The edges are joined into one string so that a mismatch prints the whole rectangle. Left and
  // top stay as given; right and bottom are cut to the monitor's size.
  EXPECT_EQ("1900,1070,1920,1080", std::to_string(NvsDisplayGetStats().lastBlt.clipped.left) + "," +
                                       std::to_string(NvsDisplayGetStats().lastBlt.clipped.top) + "," +
                                       std::to_string(NvsDisplayGetStats().lastBlt.clipped.right) + "," +
                                       std::to_string(NvsDisplayGetStats().lastBlt.clipped.bottom));
  src->Release();
  primary->Release();
}

TEST_F(Display, ClipperLimitsBlitsAndFillsToTheWindow) {
  IDirectDrawSurface7* primary = Primary();
  IDirectDrawClipper* clipper = nullptr;
  ASSERT_EQ(DD_OK, dd->CreateClipper(0, &clipper, nullptr));
  ASSERT_EQ(DD_OK, clipper->SetHWnd(0, hwnd));
  ASSERT_EQ(DD_OK, primary->SetClipper(clipper));
  clipper->Release();  // the surface keeps it
  DDBLTFX fx{};
  fx.dwSize = sizeof(fx);
  fx.dwFillColor = 0x00FFFFFF;
  // A null destination means the whole primary, so the clipper alone limits the fill. The client
  // area covers x 10 to 109 and y 20 to 69, and the checks below look at its corners and just
  // beyond its sides.
  ASSERT_EQ(DD_OK, primary->Blt(nullptr, nullptr, nullptr, DDBLT_COLORFILL | DDBLT_WAIT, &fx));
  EXPECT_EQ(0xFFFFFFu, At(10, 20));
  EXPECT_EQ(0xFFFFFFu, At(109, 69));
  EXPECT_EQ(0u, At(110, 20));
  EXPECT_EQ(0u, At(9, 20));
  std::vector<uint32_t> client;
  int w = 0, h = 0;
  ASSERT_TRUE(NvsDisplayReadClient(hwnd, &client, &w, &h));
  EXPECT_EQ(100, w);
  EXPECT_EQ(50, h);
  // Client pixels are counted from the window's own corner, so row 49, column 99 is the last one,
  // screen (109, 69).
  EXPECT_EQ(0xFFFFFFu, client[49 * 100 + 99]);

  // No window: nothing is drawn, the call succeeds.
  IDirectDrawClipper* none = nullptr;
  ASSERT_EQ(DD_OK, dd->CreateClipper(0, &none, nullptr));
  none->SetHWnd(0, nullptr);
  primary->SetClipper(none);
  none->Release();
  fx.dwFillColor = 0;
  EXPECT_EQ(DD_OK, primary->Blt(nullptr, nullptr, nullptr, DDBLT_COLORFILL | DDBLT_WAIT, &fx));
  // The second fill was black, so a pixel that is still white shows that nothing was drawn.
  EXPECT_EQ(0xFFFFFFu, At(10, 20));
  primary->Release();
}

// Blits from YUV surfaces convert through libswscale: within 3 levels of the
// BT.601 video-range rule per channel.
void ExpectNearRgb(uint32_t want, uint32_t got, const char* what) { nvstest::ExpectNearRgb(want, got, 3, what); }

TEST_F(Display, Yv12SourceConvertsByBt601VideoRangeWithinTolerance) {
  IDirectDrawSurface7* primary = Primary();
  IDirectDrawSurface7* yv12 = Offscreen(4, 2, NVS_FOURCC_YV12);
  DDSURFACEDESC2 d{};
  d.dwSize = sizeof(d);
  ASSERT_EQ(DD_OK, yv12->Lock(nullptr, &d, DDLOCK_WAIT, nullptr));
  EXPECT_EQ(NVS_FOURCC_YV12, d.ddpfPixelFormat.dwFourCC);
  EXPECT_GE(d.lPitch, 4);
  BYTE* p = static_cast<BYTE*>(d.lpSurface);
  // YV12 stores the full luma plane, then V, then U. The chroma planes have half the width, height
  // and pitch. With two luma rows V starts at pitch * 2, and as V has one row here, U follows
  // pitch / 2 bytes later.
  BYTE* vPlane = p + d.lPitch * 2;
  BYTE* uPlane = vPlane + d.lPitch / 2;
  // One chroma sample covers 2 x 2 pixels. Columns 0 and 1 share neutral chroma, so luma 16 gives
  // black and 235 white; columns 2 and 3 share V 240 and U 90, which at luma 81 is red.
  p[0] = 16;  p[1] = 235;  p[2] = 81;  p[3] = 81;
  p[d.lPitch] = 16; p[d.lPitch + 1] = 235; p[d.lPitch + 2] = 81; p[d.lPitch + 3] = 81;
  vPlane[0] = 128; uPlane[0] = 128;
  vPlane[1] = 240; uPlane[1] = 90;
  yv12->Unlock(nullptr);
  RECT dst{0, 0, 4, 2};
  ASSERT_EQ(DD_OK, primary->Blt(&dst, yv12, nullptr, DDBLT_WAIT, nullptr));
  ExpectNearRgb(0x000000u, At(0, 0), "black");
  ExpectNearRgb(0xFFFFFFu, At(1, 0), "white");
  // V high, U low: red (U and V swapped would give blue-green).
  ExpectNearRgb(0xFF0000u, At(2, 1), "red");
  yv12->Release();
  primary->Release();
}

using nvstest::Bt601;

// A 16 x 8 4:2:0 picture: luma steps by column (each column its own level),
// grey chroma on the left half, reddish on the right.
struct ColumnPicture {
  static const int kW = 16, kH = 8;
  // Levels run from 20 to 216 and so stay within the video range of 16 to 235. Neighbouring
  // columns are 13 apart, about 15 levels of grey after conversion, so a sample taken from the
  // wrong column exceeds the tolerance of 3.
  static int Luma(int x, int y) { return 20 + 13 * x + (y % 2); }
  static int U(int x) { return x < kW / 2 ? 128 : 90; }
  static int V(int x) { return x < kW / 2 ? 128 : 200; }
  static uint32_t Rgb(int x, int y) { return Bt601(Luma(x, y), U(x), V(x)); }
  // Fills the surface through Lock, using the pitch it reports. A lumaOverride of 0 or more
  // replaces the luma everywhere but leaves the chroma, so 235 gives white on the left half and a
  // reddish tone on the right.
  static void Write(IDirectDrawSurface7* s, int lumaOverride = -1, DWORD flags = DDLOCK_WAIT) {
    DDSURFACEDESC2 d{};
    d.dwSize = sizeof(d);
    ASSERT_EQ(DD_OK, s->Lock(nullptr, &d, flags, nullptr));
    BYTE* p = static_cast<BYTE*>(d.lpSurface);
    BYTE* vPlane = p + d.lPitch * kH;
    BYTE* uPlane = vPlane + (d.lPitch / 2) * (kH / 2);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) p[y * d.lPitch + x] = BYTE(lumaOverride >= 0 ? lumaOverride : Luma(x, y));
    for (int y = 0; y < kH / 2; ++y) {
      for (int x = 0; x < kW / 2; ++x) {
        // Chroma column x serves luma columns 2x and 2x + 1. The halves meet at column 8, which is
        // even, so no chroma sample spans both.
        uPlane[y * (d.lPitch / 2) + x] = BYTE(U(2 * x));
        vPlane[y * (d.lPitch / 2) + x] = BYTE(V(2 * x));
      }
    }
    s->Unlock(nullptr);
  }
};

// The source sample under the centre of a destination pixel.
int Nearest(int i, int destSize, int sourceSize) { return (2 * i + 1) * sourceSize / (2 * destSize); }

// Blits one picture at sizes that include odd widths and odd positions, where the chroma shared
// between pixels and the ends of rows are hardest to get right. Each pixel is compared with the
// source sample under its centre, and the one-pixel frame around the target must keep its colour.
TEST_F(Display, Yv12BlitsScaleByNearestNeighbourWithoutTouchingTheirSurroundings) {
  IDirectDrawSurface7* primary = Primary();
  IDirectDrawSurface7* yv12 = Offscreen(ColumnPicture::kW, ColumnPicture::kH, NVS_FOURCC_YV12);
  ColumnPicture::Write(yv12);
  struct Case {
    RECT dest;
    const char* what;
  } cases[] = {
      {{40, 30, 56, 38}, "own size"},
      {{41, 31, 57, 39}, "own size at an odd place"},
      {{40, 30, 53, 35}, "smaller, odd width"},
      {{40, 30, 61, 42}, "larger, 21 wide"},
      {{40, 30, 80, 50}, "2.5 times"},
      {{40, 30, 47, 33}, "7 x 3"},
      {{40, 30, 76, 38}, "36 wide: 32 columns and a tail"},
  };
  const uint32_t sentinel = 0x123456;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The area is repainted before each case so that an earlier picture cannot pass for the
    // current one. It is the sentinel colour and covers every target with room around it.
    NvsDisplayFillMonitor(0, RECT{0, 0, 200, 100}, RGB(0x12, 0x34, 0x56));
    RECT dst = c.dest;
    ASSERT_EQ(DD_OK, primary->Blt(&dst, yv12, nullptr, DDBLT_WAIT, nullptr));
    std::vector<uint32_t> px;
    int w = 0, h = 0;
    ASSERT_TRUE(NvsDisplayReadMonitor(0, &px, &w, &h));
    const int dw = dst.right - dst.left, dh = dst.bottom - dst.top;
    int checked = 0;
    for (int j = 0; j < dh; ++j) {
      for (int i = 0; i < dw; ++i) {
        // At 7 wide, destination column 3 gives (2 * 3 + 1) * 16 / 14 = 8, the first column of the
        // reddish half.
        int sx = Nearest(i, dw, ColumnPicture::kW), sy = Nearest(j, dh, ColumnPicture::kH);
        // Chroma is shared by pixel pairs: check where the pair's samples
        // agree on it.
        int partner = Nearest(i ^ 1, dw, ColumnPicture::kW);
        // i ^ 1 is the other pixel of the pair that shares chroma. At 7 wide, pixel 2 reads source
        // column 5 and pixel 3 reads column 8, on different sides of the colour border, so both
        // are skipped.
        if ((sx < ColumnPicture::kW / 2) != (partner < ColumnPicture::kW / 2)) continue;
        uint32_t got = px[size_t(dst.top + j) * w + dst.left + i];
        ExpectNearRgb(ColumnPicture::Rgb(sx, sy), got, ("pixel " + std::to_string(i) + "," + std::to_string(j)).c_str());
        ++checked;
      }
    }
    // Keeps the skip above from leaving too little to compare: at 7 x 3, two pixels per row drop
    // out and 15 of 21 remain.
    EXPECT_GT(checked, dw * dh / 2);
    // The loop runs from the row above the target to the row below it, so the corners of the frame
    // are checked as well.
    for (int j = dst.top - 1; j <= dst.bottom; ++j) {
      EXPECT_EQ(sentinel, px[size_t(j) * w + dst.left - 1]) << "left of the blit, row " << j;
      EXPECT_EQ(sentinel, px[size_t(j) * w + dst.right]) << "right of the blit, row " << j;
    }
    for (int i = dst.left; i < dst.right; ++i) {
      EXPECT_EQ(sentinel, px[size_t(dst.top - 1) * w + i]) << "above the blit";
      EXPECT_EQ(sentinel, px[size_t(dst.bottom) * w + i]) << "below the blit";
    }
  }
  yv12->Release();
  primary->Release();
}

// A picture blitted to the screen is what the screen shows until something
// else is drawn there, whatever later happens to its source surface, and
// every way of reading the screen sees it.
TEST_F(Display, ShownYv12PictureOutlivesItsSourceAndIsSeenByEveryReader) {
  IDirectDrawSurface7* primary = Primary();
  IDirectDrawSurface7* yv12 = Offscreen(ColumnPicture::kW, ColumnPicture::kH, NVS_FOURCC_YV12);
  ColumnPicture::Write(yv12);
  RECT left{0, 0, 16, 8}, right{20, 0, 36, 8};
  ASSERT_EQ(DD_OK, primary->Blt(&left, yv12, nullptr, DDBLT_WAIT, nullptr));
  // The first picture is already on the screen, so rewriting its source from here on must not
  // change what is shown at left.
  ColumnPicture::Write(yv12, 235, DDLOCK_WAIT | DDLOCK_DISCARDCONTENTS);  // white
  ASSERT_EQ(DD_OK, primary->Blt(&right, yv12, nullptr, DDBLT_WAIT, nullptr));
  ColumnPicture::Write(yv12, 16);  // black, never blitted
  HDC sourceDc = nullptr;
  ASSERT_EQ(DD_OK, yv12->GetDC(&sourceDc));
  // The green pixel is put at (3, 2), the very place checked below, so a screen that still read
  // from the source would show it.
  SetPixel(sourceDc, 3, 2, RGB(0, 255, 0));
  yv12->ReleaseDC(sourceDc);
  ExpectNearRgb(ColumnPicture::Rgb(3, 2), At(3, 2), "first picture, after its source was written three times");
  // The second picture starts at x = 20, so this is its column 3, where the chroma is neutral and
  // luma 235 means white.
  ExpectNearRgb(Bt601(235, 128, 128), At(23, 2), "second picture");

  // Through the primary's memory and a device context.
  DDSURFACEDESC2 d{};
  d.dwSize = sizeof(d);
  ASSERT_EQ(DD_OK, primary->Lock(nullptr, &d, DDLOCK_WAIT, nullptr));
  // Row 5 is found in bytes through the pitch, and column 12 in 32-bit pixels. The top byte is
  // masked off before comparing because it carries no colour.
  uint32_t raw = reinterpret_cast<const uint32_t*>(static_cast<BYTE*>(d.lpSurface) + d.lPitch * 5)[12];
  primary->Unlock(nullptr);
  ExpectNearRgb(ColumnPicture::Rgb(12, 5), raw & 0xFFFFFF, "locked primary");
  ASSERT_EQ(DD_OK, primary->Blt(&left, yv12, nullptr, DDBLT_WAIT, nullptr));  // black now
  HDC dc = nullptr;
  ASSERT_EQ(DD_OK, primary->GetDC(&dc));
  COLORREF c = GetPixel(dc, 5, 5);
  // Luma 16 with neutral chroma converts to black; the sum of 10 leaves about 3 levels per channel
  // for rounding. (5, 5) lies away from the green pixel, whose chroma its neighbours share.
  EXPECT_LT(GetRValue(c) + GetGValue(c) + GetBValue(c), 10) << "device context sees the new picture";
  primary->ReleaseDC(dc);

  // A fill over part of a picture leaves the rest of it.
  ColumnPicture::Write(yv12);
  ASSERT_EQ(DD_OK, primary->Blt(&left, yv12, nullptr, DDBLT_WAIT, nullptr));
  DDBLTFX fx{};
  fx.dwSize = sizeof(fx);
  fx.dwFillColor = 0x0000FF;
  RECT part{0, 0, 8, 8};
  ASSERT_EQ(DD_OK, primary->Blt(&part, nullptr, nullptr, DDBLT_COLORFILL | DDBLT_WAIT, &fx));
  // (7, 7) is the last pixel inside the filled part, and (9, 7) below belongs to the half of the
  // picture that must survive.
  EXPECT_EQ(0x0000FFu, At(7, 7));
  ExpectNearRgb(ColumnPicture::Rgb(9, 7), At(9, 7), "unfilled part");
  // Column 15 lies in the reddish half. Its luma was overridden but its chroma was not, so the
  // expected colour is not white.
  ExpectNearRgb(Bt601(235, ColumnPicture::U(15), ColumnPicture::V(15)), At(35, 7), "the other picture");
  yv12->Release();
  primary->Release();
}

TEST_F(Display, DeviceContextsWorkOnEveryFormatAndHoldTheSurface) {
  struct Case {
    NvsDisplayFormat format;
    // Largest difference per channel after writing and reading back. RGB565 and RGB555 keep 5 or 6
    // bits, so a value can lose up to 7; the wider formats lose nothing.
    int tolerance;
  } cases[] = {{NVS_DISPLAY_RGB32, 0}, {NVS_DISPLAY_RGB24, 0}, {NVS_DISPLAY_RGB565, 8}, {NVS_DISPLAY_RGB555, 8}};
  for (const Case& c : cases) {
    NvsDisplayConfig cfg;
    cfg.format = c.format;
    // The format has to be set before Offscreen runs, since a surface without a pixel format of
    // its own takes the configured one.
    NvsDisplaySetConfig(cfg);
    IDirectDrawSurface7* s = Offscreen(8, 8);
    HDC dc = nullptr;
    ASSERT_EQ(DD_OK, s->GetDC(&dc));
    NvsDcPixels px{};
    ASSERT_TRUE(NvsDcGetPixels(dc, &px));
    EXPECT_EQ(8, px.width);
    SetPixel(dc, 3, 3, RGB(200, 100, 50));
    COLORREF back = GetPixel(dc, 3, 3);
    EXPECT_NEAR(200, GetRValue(back), c.tolerance) << c.format;
    EXPECT_NEAR(100, GetGValue(back), c.tolerance) << c.format;
    EXPECT_NEAR(50, GetBValue(back), c.tolerance) << c.format;
    // Columns run from 0 to 7, so x = 8 is the first one outside.
    EXPECT_EQ(CLR_INVALID, GetPixel(dc, 8, 0));
    // Release gives up the test's reference, but the device context keeps the surface alive. The
    // count therefore rises at ReleaseDC and not before, and after that the handle no longer gives
    // access to pixels.
    int released = NvsDisplayGetStats().surfacesReleased;
    s->Release();  // the device context still holds it
    EXPECT_EQ(released, NvsDisplayGetStats().surfacesReleased);
    EXPECT_TRUE(NvsDcGetPixels(dc, &px));
    EXPECT_EQ(DD_OK, s->ReleaseDC(dc));
    EXPECT_EQ(released + 1, NvsDisplayGetStats().surfacesReleased);
    EXPECT_FALSE(NvsDcGetPixels(dc, &px));
  }
  IDirectDrawSurface7* yv12 = Offscreen(8, 8, NVS_FOURCC_YV12);
  HDC dc = nullptr;
  ASSERT_EQ(DD_OK, yv12->GetDC(&dc));
  SetPixel(dc, 2, 2, RGB(255, 0, 0));
  COLORREF red = GetPixel(dc, 2, 2);
  // The colour goes to YUV and back on this surface, so the bounds leave room for rounding instead
  // of asking for exact red.
  EXPECT_GT(GetRValue(red), 240);
  EXPECT_LT(GetGValue(red), 16);
  yv12->ReleaseDC(dc);
  yv12->Release();
}

TEST_F(Display, LostSurfacesFailUntilRestored) {
  IDirectDrawSurface7* s = Offscreen(16, 16);
  Paint(s, 0, 0, 0xFFFFFF);
  // The fault fires once, yet the second Lock fails as well: the first one marks the surface as
  // lost, and that state lasts until Restore.
  NvsDisplaySetFault(NVS_FAULT_LOCK_LOST, 1);
  DDSURFACEDESC2 d{};
  d.dwSize = sizeof(d);
  EXPECT_EQ(DDERR_SURFACELOST, s->Lock(nullptr, &d, DDLOCK_WAIT, nullptr));
  EXPECT_EQ(DDERR_SURFACELOST, s->Lock(nullptr, &d, DDLOCK_WAIT, nullptr)) << "still lost";
  HDC dc = nullptr;
  EXPECT_EQ(DDERR_SURFACELOST, s->GetDC(&dc));
  EXPECT_EQ(DDERR_SURFACELOST, s->IsLost());
  EXPECT_EQ(DD_OK, s->Restore());
  ASSERT_EQ(DD_OK, s->Lock(nullptr, &d, DDLOCK_WAIT, nullptr));
  // The pixel was painted white before the loss, so a zero here shows that Restore brings back the
  // memory but not the picture.
  EXPECT_EQ(0, static_cast<BYTE*>(d.lpSurface)[0]) << "contents lost";
  // Locks do not nest. The refused call adds nothing to undo, so one Unlock ends the lock and a
  // second one reports that there is none.
  EXPECT_EQ(DDERR_SURFACEBUSY, s->Lock(nullptr, &d, DDLOCK_WAIT, nullptr));
  s->Unlock(nullptr);
  EXPECT_EQ(DDERR_NOTLOCKED, s->Unlock(nullptr));
  s->Release();
}

TEST_F(Display, FaultsCountDownOrStayUntilCleared) {
  // A positive count fails that many calls, so the third one succeeds. A count of -1, used below,
  // fails every call until the fault is set to 0, and the optional last argument chooses the error
  // returned.
  NvsDisplaySetFault(NVS_FAULT_CREATE_CLIPPER, 2);
  IDirectDrawClipper* c = nullptr;
  EXPECT_NE(DD_OK, dd->CreateClipper(0, &c, nullptr));
  EXPECT_NE(DD_OK, dd->CreateClipper(0, &c, nullptr));
  ASSERT_EQ(DD_OK, dd->CreateClipper(0, &c, nullptr));
  c->Release();
  NvsDisplaySetFault(NVS_FAULT_GET_CAPS, -1, DDERR_UNSUPPORTED);
  DDCAPS caps{};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(DDERR_UNSUPPORTED, dd->GetCaps(&caps, nullptr));
  NvsDisplaySetFault(NVS_FAULT_GET_CAPS, 0);
  ASSERT_EQ(DD_OK, dd->GetCaps(&caps, nullptr));
  EXPECT_EQ(DDFXCAPS_BLTSTRETCHX, caps.dwFXCaps & DDFXCAPS_BLTSTRETCHX);
  EXPECT_EQ(DDSCAPS_VIDEOMEMORY, caps.ddsCaps.dwCaps & DDSCAPS_VIDEOMEMORY);
  EXPECT_EQ(0u, caps.dwCaps2 & DDCAPS2_COLORCONTROLOVERLAY);

  NvsDisplayConfig cfg;
  // Switching YV12 off makes creation fail on the format alone, since the size and the other
  // fields are valid here. The out pointer must stay null.
  cfg.yv12 = false;
  NvsDisplaySetConfig(cfg);
  DDSURFACEDESC2 d{};
  d.dwSize = sizeof(d);
  d.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
  d.dwWidth = d.dwHeight = 8;
  d.ddpfPixelFormat.dwFlags = DDPF_FOURCC;
  d.ddpfPixelFormat.dwFourCC = NVS_FOURCC_YV12;
  d.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN;
  IDirectDrawSurface7* s = nullptr;
  EXPECT_EQ(DDERR_INVALIDPIXELFORMAT, dd->CreateSurface(&d, &s, nullptr));
  EXPECT_EQ(nullptr, s);
  // The format is still refused at this point, so the different error shows that the size is
  // checked before it.
  d.dwWidth = 0;
  EXPECT_EQ(DDERR_INVALIDPARAMS, dd->CreateSurface(&d, &s, nullptr));
}

// Records for each device whether it has a GUID, along with its monitor. The context argument
// carries the vector, and returning TRUE asks for the next device.
BOOL CollectDevices(GUID* guid, char*, char*, void* context, HMONITOR monitor) {
  auto* list = static_cast<std::vector<std::pair<bool, HMONITOR>>*>(context);
  list->push_back({guid != nullptr, monitor});
  return TRUE;
}

TEST_F(Display, SecondaryMonitorsAreDevicesOfTheirOwn) {
  std::vector<std::pair<bool, HMONITOR>> devices;
  DirectDrawEnumerateExA(CollectDevices, &devices, DDENUM_ATTACHEDSECONDARYDEVICES);
  ASSERT_EQ(1u, devices.size());
  EXPECT_FALSE(devices[0].first) << "the default device has no GUID";

  // The second monitor stands to the right of the first and is 3200 - 1920 = 1280 wide, the size
  // its primary must report below.
  RECT monitors[2] = {{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}};
  NvsTestSetMonitors(monitors, 2);
  NvsTestSetWindowGeometry(hwnd, RECT{0, 0, 100, 50}, POINT{2000, 10}, 1);
  struct Found {
    GUID guid{};
    HMONITOR monitor = nullptr;
  } found;
  DirectDrawEnumerateExA(
      [](GUID* g, char*, char*, void* ctx, HMONITOR m) -> BOOL {
        // The default device comes without a GUID and is passed over, which leaves the second
        // monitor's. The lambda captures nothing, as a plain callback requires, so its result
        // travels through ctx.
        if (g) {
          // Copied by value, so that later use does not depend on the pointer once the callback
          // has returned.
          static_cast<Found*>(ctx)->guid = *g;
          static_cast<Found*>(ctx)->monitor = m;
        }
        return TRUE;
      },
      &found, DDENUM_ATTACHEDSECONDARYDEVICES);
  EXPECT_EQ(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), found.monitor);
  void* out = nullptr;
  ASSERT_EQ(DD_OK, DirectDrawCreateEx(&found.guid, &out, IID_IDirectDraw7, nullptr));
  IDirectDraw7* second = static_cast<IDirectDraw7*>(out);
  EXPECT_EQ(1, second->MonitorIndex());
  second->SetCooperativeLevel(nullptr, DDSCL_NORMAL);
  DDSURFACEDESC2 d{};
  d.dwSize = sizeof(d);
  d.dwFlags = DDSD_CAPS;
  d.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
  IDirectDrawSurface7* primary = nullptr;
  ASSERT_EQ(DD_OK, second->CreateSurface(&d, &primary, nullptr));
  DDSURFACEDESC2 desc{};
  primary->GetSurfaceDesc(&desc);
  EXPECT_EQ(1280u, desc.dwWidth);
  EXPECT_EQ(1024u, desc.dwHeight);
  primary->Release();
  second->Release();
  GUID bogus = found.guid;
  // One flipped bit makes a GUID that no device has; it must be refused and not fall back to the
  // default device.
  bogus.Data3 ^= 1;
  EXPECT_NE(DD_OK, DirectDrawCreateEx(&bogus, &out, IID_IDirectDraw7, nullptr));
}

TEST_F(Display, OverlayShowsWhereThePrimaryHoldsTheKey) {
  NvsDisplayConfig cfg;
  // Set before the overlay is created, as the test needs a device that shows overlays through a
  // colour key.
  cfg.colorKeyOverlay = true;
  NvsDisplaySetConfig(cfg);
  IDirectDrawSurface7* primary = Primary();
  DDSURFACEDESC2 d{};
  d.dwSize = sizeof(d);
  d.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
  d.dwWidth = 8;
  d.dwHeight = 8;
  d.ddpfPixelFormat.dwFlags = DDPF_FOURCC;
  d.ddpfPixelFormat.dwFourCC = NVS_FOURCC_UYVY;
  d.ddsCaps.dwCaps = DDSCAPS_OVERLAY | DDSCAPS_VIDEOMEMORY;
  IDirectDrawSurface7* overlay = nullptr;
  ASSERT_EQ(DD_OK, dd->CreateSurface(&d, &overlay, nullptr));
  HDC dc = nullptr;
  ASSERT_EQ(DD_OK, overlay->GetDC(&dc));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) SetPixel(dc, x, y, RGB(255, 255, 255));
  overlay->ReleaseDC(dc);
  NvsDisplayFillMonitor(0, RECT{0, 0, 8, 16}, RGB(2, 2, 2));  // the key colour, top half only
  RECT dst{0, 0, 16, 16};
  DDOVERLAYFX fx{};
  // Low and high ends are equal, so exactly one colour counts as the key, the same one painted on
  // the monitor above.
  fx.dckDestColorkey.dwColorSpaceLowValue = fx.dckDestColorkey.dwColorSpaceHighValue = 0x020202;
  ASSERT_EQ(DD_OK, overlay->UpdateOverlay(nullptr, primary, &dst, DDOVER_SHOW | DDOVER_KEYDESTOVERRIDE, &fx));
  // The key covers x 0 to 7 of the 16 x 16 target: (4, 4) lies inside it and (12, 4) does not.
  // Testing for more than 200 leaves room for the conversion of white through UYVY.
  EXPECT_GT(At(4, 4) & 0xFF, 200u) << "key colour shows the overlay";
  EXPECT_EQ(0u, At(12, 4)) << "no key, no overlay";
  ASSERT_EQ(DD_OK, overlay->UpdateOverlay(nullptr, primary, nullptr, DDOVER_HIDE, nullptr));
  // Hiding brings back the key colour without any redraw, so the overlay was combined with the
  // screen and not written into the primary.
  EXPECT_EQ(0x020202u, At(4, 4));
  overlay->Release();
  primary->Release();
  // Both surfaces must be gone by now; a reference kept by the overlay or the primary would leave
  // the count above 0.
  EXPECT_EQ(0, NvsDisplayLiveSurfaces());
}

TEST_F(Display, ReadingADeadWindowFails) {
  std::vector<uint32_t> px;
  EXPECT_FALSE(NvsDisplayReadClient(nullptr, &px, nullptr, nullptr));
  HWND gone = NvsCreateWindow("gone", [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
  // The handle is not null but its window no longer exists, which has to fail just like the null
  // handle above.
  DestroyWindow(gone);
  EXPECT_FALSE(NvsDisplayReadClient(gone, &px, nullptr, nullptr));
  EXPECT_FALSE(NvsDisplayReadMonitor(5, &px, nullptr, nullptr));
}


// Follows one frame through the Direct3D path: a YV12 picture is stretched into the back buffer,
// and Present copies that into the window's client area. Faults are set before three of the steps
// to show that the same call works when repeated.
TEST_F(Display, Direct3DDeviceStretchesAndPresentsIntoTheClientArea) {
  EXPECT_EQ(nullptr, Direct3DCreate9(D3D_SDK_VERSION)) << "off by default";
  NvsDisplayConfig cfg;
  cfg.direct3d = true;
  NvsDisplaySetConfig(cfg);
  // The interface is switched on now, so this null comes from a version that differs from
  // D3D_SDK_VERSION.
  EXPECT_EQ(nullptr, Direct3DCreate9(31));
  IDirect3D9* d3d = Direct3DCreate9(D3D_SDK_VERSION);
  ASSERT_NE(nullptr, d3d);
  D3DPRESENT_PARAMETERS pp{};
  pp.Windowed = TRUE;
  pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
  pp.BackBufferFormat = D3DFMT_UNKNOWN;
  IDirect3DDevice9* dev = nullptr;
  NvsDisplaySetFault(NVS_FAULT_D3D_CREATE_DEVICE, 1);
  EXPECT_NE(DD_OK, d3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, hwnd, D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp, &dev));
  ASSERT_EQ(DD_OK, d3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, hwnd, D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp, &dev));
  // The back buffer size was left at 0, so CreateDevice filled it in from the window and wrote it
  // back into the structure.
  EXPECT_EQ(100u, pp.BackBufferWidth) << "client size";
  IDirect3DSurface9* pic = nullptr;
  ASSERT_EQ(DD_OK, dev->CreateOffscreenPlainSurface(4, 2, NVS_FOURCC_YV12, D3DPOOL_DEFAULT, &pic, nullptr));
  D3DLOCKED_RECT lr{};
  NvsDisplaySetFault(NVS_FAULT_D3D_STILLDRAWING, 1);
  EXPECT_EQ(D3DERR_WASSTILLDRAWING, pic->LockRect(&lr, nullptr, 0));
  ASSERT_EQ(DD_OK, pic->LockRect(&lr, nullptr, 0));
  BYTE* p = static_cast<BYTE*>(lr.pBits);
  memset(p, 235, lr.Pitch * 2);  // white luma
  // With two luma rows, V and U have one row of pitch / 2 bytes each, so a single run of one pitch
  // covers both.
  memset(p + lr.Pitch * 2, 128, lr.Pitch);  // V then U, neutral
  ASSERT_EQ(DD_OK, pic->UnlockRect());
  IDirect3DSurface9* back = nullptr;
  EXPECT_EQ(DD_OK, dev->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0));
  EXPECT_EQ(DD_OK, dev->BeginScene());
  ASSERT_EQ(DD_OK, dev->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back));
  RECT dst{10, 10, 50, 30};
  EXPECT_EQ(DD_OK, dev->StretchRect(pic, nullptr, back, &dst, D3DTEXF_LINEAR));
  EXPECT_EQ(DD_OK, dev->EndScene());
  NvsDisplaySetFault(NVS_FAULT_D3D_PRESENT, 1);
  EXPECT_NE(DD_OK, dev->Present(nullptr, nullptr, nullptr, nullptr));
  // A failed Present leaves the screen as it was, even though the back buffer already holds the
  // picture.
  EXPECT_EQ(0u, At(30, 40));
  // The back buffer kept its contents after the failure, so presenting again needs no new drawing.
  ASSERT_EQ(DD_OK, dev->Present(nullptr, nullptr, nullptr, nullptr));
  // Client at (10, 20): back-buffer (10..49, 10..29) lands at (20..59, 30..49).
  EXPECT_EQ(0xFFFFFFu, At(30, 40));
  // This is client pixel (5, 5), inside the back buffer but outside the stretched picture, so it
  // shows the black from Clear. The next check does the same to the right of the picture.
  EXPECT_EQ(0u, At(15, 25));
  EXPECT_EQ(0u, At(65, 40));
  // The picture is 4 wide, so a source rectangle that reaches 5 is refused and not clipped.
  RECT bad{0, 0, 5, 2};
  EXPECT_EQ(D3DERR_INVALIDCALL, dev->StretchRect(pic, &bad, back, nullptr, D3DTEXF_LINEAR));
  back->Release();
  pic->Release();
  dev->Release();
  d3d->Release();
}

}  // namespace
