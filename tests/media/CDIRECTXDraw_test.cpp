// Renderer on the headless software display: windows with set geometry,
// pictures drawn and read back from the monitors' framebuffers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "CDIRECTXDraw.h"
#include "CTraceViewer.h"
#include "media/PicturePool.h"
#include "media/Yuv420Layout.h"
#include "platform/display.h"
#include "platform/window.h"
#include "platform/testhooks.h"

namespace {

// Reaches the renderer's saved planes.
class Probe : public CDIRECTXDraw {
 public:
  // Hands out the renderer's own pointer, so tests can tell a picture held by reference from a
  // copy. It is null while no planes are held, and a later draw or set-up may change it.
  BYTE* SavedY() const { return m_pSaveY; }
  BYTE* SavedU() const { return m_pSaveU; }
  CRect Target() const { return m_rcTarget; }
};

// A 4:2:0 picture: solid, or two colours split at a column.
struct Picture {
  int w, h;
  std::vector<BYTE> data;
  // Planes lie one after the other, so sizes must be even. For 176 x 144, luma takes 25344 bytes,
  // U starts there with 6336 bytes, and V starts at 31680.
  Picture(int width, int height, BYTE y, BYTE u = 128, BYTE v = 128) : w(width), h(height), data(width * height * 3 / 2) {
    memset(data.data(), y, w * h);
    memset(data.data() + w * h, u, w * h / 4);
    memset(data.data() + w * h * 5 / 4, v, w * h / 4);
  }
  // Recolours everything from the column to the right edge. The column should be even, because
  // chroma starts at column / 2 and an odd one would tint one pixel too many.
  void SplitAt(int column, BYTE y, BYTE u, BYTE v) {
    for (int r = 0; r < h; ++r)
      for (int c = column; c < w; ++c) data[r * w + c] = y;
    for (int r = 0; r < h / 2; ++r) {
      for (int c = column / 2; c < w / 2; ++c) {
        data[w * h + r * (w / 2) + c] = u;
        data[w * h * 5 / 4 + r * (w / 2) + c] = v;
      }
    }
  }
  BYTE* Y() { return data.data(); }
  BYTE* U() { return data.data() + w * h; }
  BYTE* V() { return data.data() + w * h * 5 / 4; }
};

// Right and bottom lie just outside the box, as in a RECT, and all zeros stands for nothing found.
struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Box& o) const {
    return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
  }
};

// Lets a failed comparison print the coordinates instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << "(" << b.left << "," << b.top << "," << b.right << "," << b.bottom << ")";
}

std::string Rect(const RECT& r) {
  return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom) + ")";
}

// A plain average of the three channels, enough to tell light from dark. Strong colours score low:
// pure red gives 85.
int Lum(uint32_t rgb) { return static_cast<int>(((rgb >> 16) & 0xFF) + ((rgb >> 8) & 0xFF) + (rgb & 0xFF)) / 3; }

class Renderer : public ::testing::Test {
 protected:
  HWND hwnd = nullptr;

  void SetUp() override {
    NvsTestSetMonitors(nullptr, 0);
    NvsDisplayReset();
    CDIRECTXDraw::SetWTSSessionState(0);
    hwnd = NvsCreateWindow("renderer test", [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    // Client area of 400 x 300 at screen position (100, 50). Less two pixels on each side,
    // pictures fill (102,52,498,348), the box many tests expect.
    Place(400, 300, 100, 50, 0);
  }
  void TearDown() override {
    DestroyWindow(hwnd);
    NvsDisplayReset();
    // Monitors and session state belong to the process, not to the window or a renderer, so they
    // are put back for whichever test runs next.
    NvsTestSetMonitors(nullptr, 0);
    CDIRECTXDraw::SetWTSSessionState(0);
  }
  void Place(int w, int h, int x, int y, int monitor) {
    NvsTestSetWindowGeometry(hwnd, RECT{0, 0, w, h}, POINT{x, y}, monitor);
  }
  // Bounding box of the pixels brighter than `level` on a monitor.
  Box Bright(int monitor = 0, int level = 100) {
    std::vector<uint32_t> px;
    int w = 0, h = 0;
    EXPECT_TRUE(NvsDisplayReadMonitor(monitor, &px, &w, &h));
    // Starts inside out, with left and top at the far edge and right and bottom at zero, so the
    // first bright pixel sets all four sides.
    Box b{w, h, 0, 0};
    bool any = false;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        if (Lum(px[size_t(y) * w + x]) > level) {
          any = true;
          b.left = std::min(b.left, x);
          b.top = std::min(b.top, y);
          // One past the pixel, which keeps the box half-open and directly comparable with blit
          // rectangles.
          b.right = std::max(b.right, x + 1);
          b.bottom = std::max(b.bottom, y + 1);
        }
      }
    }
    // Without a bright pixel the inside-out start values would be returned, so an empty box
    // replaces them.
    return any ? b : Box{};
  }
  // Coordinates are relative to the monitor, not to the window, and must lie inside it.
  uint32_t At(int x, int y, int monitor = 0) {
    std::vector<uint32_t> px;
    int w = 0, h = 0;
    NvsDisplayReadMonitor(monitor, &px, &w, &h);
    return px[size_t(y) * w + x];
  }
  int Draw(CDIRECTXDraw& r, Picture& p) { return r.DrawImageFromYUVBuf(nullptr, p.Y(), p.U(), p.V()); }
};

TEST_F(Renderer, StretchFillsClientLessTwoPixelsAndOffsets) {
  CDIRECTXDraw r;
  // The four numbers are margins, not corners: 102 + 10, 52 + 20, 498 - 30 and 348 - 40 give the
  // box checked below.
  r.SetOffSetRect(CRect(10, 20, 30, 40));
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 176, 144, 0));
  Picture white(176, 144, 235);
  ASSERT_EQ(1, Draw(r, white));
  // Client (0,0,400,300) at (100,50): inset 2 -> (102,52,498,348), then the margins.
  EXPECT_EQ((Box{112, 72, 468, 308}), Bright());
  EXPECT_EQ(0x1007u, NvsDisplayGetStats().lastOffscreenFlags) << "YV12 off-screen surface";
  EXPECT_EQ(0x4040u, NvsDisplayGetStats().lastOffscreenCaps);
}

TEST_F(Renderer, NativeSizeCentresInALargerWindowAndStretchesDownInASmallerOne) {
  CDIRECTXDraw r;
  // The mode is set before the set-up, so the first picture is already placed at its own size.
  r.m_nStretchMode = 0;
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 176, 144, 0));
  Picture white(176, 144, 235);
  ASSERT_EQ(1, Draw(r, white));
  // Target (102,52,498,348) is 396 x 296: margins of 110 and 76.
  EXPECT_EQ((Box{212, 128, 388, 272}), Bright());
  EXPECT_EQ(0u, At(150, 100) & 0xFFFFFF) << "black margin";

  // A 100 x 80 client leaves a target of 96 x 76, too small for 176 x 144, so the picture is
  // shrunk to fill it.
  Place(100, 80, 100, 50, 0);
  NvsDisplayReset();
  // Set up again, because the window has changed and the reset display no longer shows the earlier
  // picture.
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 176, 144, 0));
  ASSERT_EQ(1, Draw(r, white));
  EXPECT_EQ((Box{102, 52, 198, 128}), Bright());
}

TEST_F(Renderer, SecondMonitorUsesItsOwnCoordinates) {
  RECT monitors[2] = {{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}};
  NvsTestSetMonitors(monitors, 2);
  NvsDisplayReset();
  // Screen x 2000 lies 80 pixels into the second monitor, which begins at 1920. With the two-pixel
  // inset the target there is (82,102,278,198).
  Place(200, 100, 2000, 100, 1);
  CDIRECTXDraw r;
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 176, 144, 0));
  Picture white(176, 144, 235);
  ASSERT_EQ(1, Draw(r, white));
  EXPECT_EQ((Box{82, 102, 278, 198}), Bright(1));
  EXPECT_EQ(Box{}, Bright(0)) << "nothing on the primary monitor";
  EXPECT_EQ("(82,102,278,198)", Rect(NvsDisplayGetStats().lastBlt.dest));
}

TEST_F(Renderer, ZoomRectangleTable) {
  Probe r;
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 64, 64, 0));
  // Left and top are rounded down to multiples of 4, and so are width and height. (3,5,8,12) moves
  // to (0,4), and its 5 x 7 size shrinks to 4 x 4, giving (0,4,4,8).
  struct Case {
    CRect zoom;
    int result;
    const char* source;  // of the next blit
  } cases[] = {
      {CRect(3, 5, 8, 12), 1, "(0,4,4,8)"},      {CRect(0, 0, 2, 10), 1, "(0,0,64,64)"},  // narrower than 4: whole
      {CRect(8, 8, 40, 40), 1, "(8,8,40,40)"},   {CRect(-4, 0, 8, 8), 0, "(8,8,40,40)"},
      {CRect(0, 0, 65, 10), 0, "(8,8,40,40)"},   {CRect(60, 0, 68, 8), 0, "(8,8,40,40)"},  // overhangs
      {CRect(0, 60, 8, 66), 0, "(8,8,40,40)"},   {CRect(0, 0, 0, 0), 1, "(0,0,64,64)"},
  };
  Picture p(64, 64, 128);
  // The order of the rows matters: a refused rectangle keeps the zoom before it, so the refusals
  // expect (8,8,40,40) from the last accepted row.
  for (const Case& c : cases) {
    int before = NvsDisplayGetStats().offscreensCreated;
    EXPECT_EQ(c.result, r.SetVideoZoomRect(c.zoom)) << Rect(c.zoom);
    // The result doubles as the expected count: 1 adds one new surface, 0 adds none.
    EXPECT_EQ(before + c.result, NvsDisplayGetStats().offscreensCreated) << "one set-up per accepted change";
    ASSERT_EQ(1, Draw(r, p));
    EXPECT_EQ(c.source, Rect(NvsDisplayGetStats().lastBlt.source)) << Rect(c.zoom);
  }
  EXPECT_EQ(0, r.m_rcZoom.left);
  // The zoomed part fills the target: the right half only.
  Picture split(64, 64, 16);
  split.SplitAt(32, 235, 128, 128);
  // Zooming onto the white right half must light the whole target. Were the zoom ignored, the
  // black left half would leave the bright box half as wide.
  ASSERT_EQ(1, r.SetVideoZoomRect(CRect(32, 0, 64, 64)));
  ASSERT_EQ(1, Draw(r, split));
  EXPECT_EQ((Box{102, 52, 498, 348}), Bright());
}

TEST_F(Renderer, EachDisplayFormatThroughTheRgbPath) {
  struct Case {
    NvsDisplayFormat format;
    int result;
    const char* trace;
  } cases[] = {{NVS_DISPLAY_RGB555, 1, nullptr},
               {NVS_DISPLAY_RGB565, 1, nullptr},
               {NVS_DISPLAY_RGB24, 1, nullptr},
               {NVS_DISPLAY_RGB32, 1, nullptr},
               {NVS_DISPLAY_PAL8, 0, "DDRAW ERR:Unknown Video Mode"},
               {NVS_DISPLAY_RGB16_ODD, 0, "DDRAW ERR:Unknown Video Mode"},
               {NVS_DISPLAY_NONRGB, 0, "DDRAW ERR:Video Mode Is Not RGB Mode"}};
  CTraceViewer viewer;
  ASSERT_TRUE(viewer.Create(CTraceViewer::SINK_CAPTURE));
  for (const Case& c : cases) {
    NvsDisplayReset();
    NvsDisplayConfig cfg;
    cfg.format = c.format;
    cfg.yv12 = false;  // YV12 refused: the RGB path runs
    NvsDisplaySetConfig(cfg);
    // Drops traces of earlier formats, since two rows expect the same text and could otherwise
    // pass on an old one.
    viewer.ClearCaptured();
    CDIRECTXDraw r;
    EXPECT_EQ(c.result, r.InitDirectDraw(hwnd, 176, 144, 0)) << c.format;
    Picture p(176, 144, 81, 90, 240);  // red
    int drawn = Draw(r, p);
    if (c.result) {
      EXPECT_EQ(1, drawn);
      EXPECT_EQ(7u, NvsDisplayGetStats().lastOffscreenFlags) << "off-screen in the display's format";
      uint32_t px = At(250, 200);
      EXPECT_GT(int((px >> 16) & 0xFF), 200) << c.format;
      EXPECT_LT(int((px >> 8) & 0xFF), 40) << c.format;
      EXPECT_LT(int(px & 0xFF), 40) << c.format;
    } else {
      EXPECT_EQ(0, drawn);
      EXPECT_EQ(0, NvsDisplayLiveSurfaces()) << "nothing kept after a failed set-up";
      bool found = false;
      // Reached for refused formats, the rows that carry a trace text; the accepted ones hold a
      // null pointer there.
      for (const std::string& t : viewer.GetCaptured()) found = found || t.find(c.trace) != std::string::npos;
      EXPECT_TRUE(found) << c.trace;
    }
  }
  viewer.Close();
}

TEST_F(Renderer, VideoMemoryFlagCarriesOverBetweenSetUps) {
  NvsDisplayConfig cfg;
  cfg.yv12 = false;
  NvsDisplaySetConfig(cfg);
  CDIRECTXDraw r;
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 176, 144, 0));
  EXPECT_EQ(0x840u, NvsDisplayGetStats().lastOffscreenCaps) << "RGB set-up on a capable card: system memory";
  cfg.yv12 = true;
  cfg.stretchCap = false;
  NvsDisplaySetConfig(cfg);
  // The same renderer is set up again on purpose. A new one on a default display gets 0x4040, as
  // StretchFillsClientLessTwoPixelsAndOffsets shows, while this one still carries the choice made
  // by the RGB set-up.
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 176, 144, 0));
  EXPECT_EQ(0x1007u, NvsDisplayGetStats().lastOffscreenFlags);
  EXPECT_EQ(0x840u, NvsDisplayGetStats().lastOffscreenCaps) << "the flag kept its value";
}

TEST_F(Renderer, LostSurfaces) {
  CDIRECTXDraw r;
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 176, 144, 0));
  Picture white(176, 144, 235);

  // At lock: 0 and a new set-up; the next picture is shown.
  int made = NvsDisplayGetStats().offscreensCreated;
  // The count of 1 makes the fault strike once, so the set-up that follows and the next draw run
  // normally.
  NvsDisplaySetFault(NVS_FAULT_LOCK_LOST, 1);
  EXPECT_EQ(0, Draw(r, white));
  EXPECT_EQ(made + 1, NvsDisplayGetStats().offscreensCreated);
  EXPECT_EQ(Box{}, Bright());
  EXPECT_EQ(1, Draw(r, white));
  EXPECT_EQ((Box{102, 52, 498, 348}), Bright());

  // At blit: 1 and a new set-up.
  made = NvsDisplayGetStats().offscreensCreated;
  NvsDisplaySetFault(NVS_FAULT_BLT, 1, DDERR_SURFACELOST);
  // The draw reports success although the blit failed, so a return of 1 does not prove that the
  // picture reached the screen. The count below shows that the surface was made again.
  EXPECT_EQ(1, Draw(r, white));
  EXPECT_EQ(made + 1, NvsDisplayGetStats().offscreensCreated);
  EXPECT_EQ(1, Draw(r, white));

  // Other blit errors: 1, nothing re-made.
  made = NvsDisplayGetStats().offscreensCreated;
  NvsDisplaySetFault(NVS_FAULT_BLT, 1, DDERR_GENERIC);
  EXPECT_EQ(1, Draw(r, white));
  EXPECT_EQ(made, NvsDisplayGetStats().offscreensCreated);

  // In refresh: the surfaces are restored, nothing is re-made.
  int restores = NvsDisplayGetStats().restores;
  NvsDisplaySetFault(NVS_FAULT_BLT, 1, DDERR_SURFACELOST);
  EXPECT_EQ(1, r.RefreshVideo());
  // Both live surfaces are restored in place. Unlike the draw path, refresh does not go through a
  // set-up, so the off-screen count stays the same.
  EXPECT_EQ(restores + 2, NvsDisplayGetStats().restores);
  EXPECT_EQ(made, NvsDisplayGetStats().offscreensCreated);
  EXPECT_EQ(1, r.RefreshVideo());
}

TEST_F(Renderer, RefreshRedrawsAndClearBlacksOut) {
  CDIRECTXDraw r;
  EXPECT_EQ(0, r.RefreshVideo()) << "no surfaces yet";
  EXPECT_EQ(0, r.ClearScreen());
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 176, 144, 0));
  Picture white(176, 144, 235);
  ASSERT_EQ(1, Draw(r, white));
  // Wipes the screen behind the renderer's back, so the picture can come back only from what the
  // renderer kept.
  NvsDisplayFillMonitor(0, RECT{0, 0, 1920, 1080}, RGB(0, 0, 0));
  EXPECT_EQ(Box{}, Bright());
  EXPECT_EQ(1, r.RefreshVideo());
  EXPECT_EQ((Box{102, 52, 498, 348}), Bright());
  // A clear is held to the window: paint outside it first.
  NvsDisplayFillMonitor(0, RECT{0, 0, 50, 50}, RGB(255, 255, 255));
  EXPECT_EQ(1, r.ClearScreen());
  EXPECT_EQ((Box{0, 0, 50, 50}), Bright());
  // A new stretch mode clears; the same mode does not.
  ASSERT_EQ(1, Draw(r, white));
  r.SetStretchMode(1);
  // Nothing was cleared: the box spans both the white patch at the corner and the picture, from
  // (0,0) to (498,348).
  EXPECT_EQ((Box{0, 0, 498, 348}), Bright());
  r.SetStretchMode(0);
  EXPECT_EQ((Box{0, 0, 50, 50}), Bright());
}

TEST_F(Renderer, TerminalSessionStateDoesNothingAndSucceeds) {
  // Must come before the set-up. In this state the calls below return 1 without making a device or
  // saving planes, so callers see success and an unchanged screen.
  CDIRECTXDraw::SetWTSSessionState(1);
  Probe r;
  EXPECT_EQ(1, r.InitDirectDraw(hwnd, 176, 144, 0));
  EXPECT_EQ(0, NvsDisplayGetStats().devicesCreated);
  EXPECT_EQ(nullptr, r.SavedY());
  Picture white(176, 144, 235);
  EXPECT_EQ(1, Draw(r, white));
  EXPECT_EQ(1, r.RefreshVideo());
  EXPECT_EQ(1, r.ClearScreen());
  EXPECT_EQ(Box{}, Bright());
  EXPECT_EQ(0, NvsDisplayLiveSurfaces());
}

// The callback is a plain function without a capture, so its count has to live at file level; the
// test resets it first.
long g_nullWindowCalls = 0;
long CountCalls(long, HDC, long) { return ++g_nullWindowCalls; }

TEST_F(Renderer, NullWindowSavesPicturesAndRefusesTheBlit) {
  Probe r;
  g_nullWindowCalls = 0;
  r.SetDrawCallBack(CountCalls, 0, 0);
  ASSERT_EQ(1, r.InitDirectDraw(nullptr, 176, 144, 0));
  Picture grey(176, 144, 99);
  EXPECT_EQ(1, Draw(r, grey));
  EXPECT_EQ(DDERR_INVALIDRECT, NvsDisplayGetStats().lastBlt.result);
  // The callback comes before the blit, so it runs even though the blit is refused.
  EXPECT_EQ(1, g_nullWindowCalls);
  ASSERT_NE(nullptr, r.SavedY());
  // Checks the last luma byte, which shows that the plane was saved to its end.
  EXPECT_EQ(99, r.SavedY()[176 * 144 - 1]);
  EXPECT_EQ(Box{}, Bright(0, 10));
}

TEST_F(Renderer, FailedSetUpAtANewSizeDropsTheOldPlanes) {
  Probe r;
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 176, 144, 0));
  ASSERT_NE(nullptr, r.SavedY());
  // A count of -1 makes the fault last until it is set to 0, so the set-up and both draws below
  // all meet it.
  NvsDisplaySetFault(NVS_FAULT_CREATE_DEVICE, -1);
  EXPECT_EQ(0, r.InitDirectDraw(hwnd, 352, 288, 0));
  EXPECT_EQ(nullptr, r.SavedY());
  Picture big(352, 288, 200);
  EXPECT_EQ(0, Draw(r, big));  // no overflow into old-size planes
  EXPECT_EQ(0, Draw(r, big));
  NvsDisplaySetFault(NVS_FAULT_CREATE_DEVICE, 0);
  // No InitDirectDraw call precedes this: the window and the 352 x 288 size given to the failed
  // set-up were remembered, and the draw retries with them.
  EXPECT_EQ(1, Draw(r, big)) << "the draw path sets up again";
  ASSERT_NE(nullptr, r.SavedY());
  EXPECT_EQ(200, r.SavedY()[352 * 288 - 1]);
}

struct CallbackLog {
  std::vector<long> first, second;
  std::vector<HDC> dcs;
  COLORREF surfaceColour = 0;
  uint32_t screenDuring = 0;
  HWND hwnd = nullptr;
  CDIRECTXDraw* zoomFrom = nullptr;
};
CallbackLog g_log;

// Samples the surface and the screen while a draw is in progress, paints a red mark through the
// device context and, if asked, changes the zoom from inside the draw.
long RecordCall(long a, HDC dc, long b) {
  g_log.first.push_back(a);
  g_log.second.push_back(b);
  g_log.dcs.push_back(dc);
  NvsDcPixels px{};
  if (NvsDcGetPixels(dc, &px)) {
    // Pixel (20, 20) lies outside the mark painted next at 8 to 11, so it shows the picture
    // itself.
    g_log.surfaceColour = GetPixel(dc, 20, 20);
    for (int y = 8; y < 12; ++y)
      for (int x = 8; x < 12; ++x) SetPixel(dc, x, y, RGB(255, 0, 0));
  }
  std::vector<uint32_t> client;
  int w = 0, h = 0;
  if (NvsDisplayReadClient(g_log.hwnd, &client, &w, &h) && w > 30 && h > 30) g_log.screenDuring = client[30 * w + 30];
  if (g_log.zoomFrom) g_log.zoomFrom->SetVideoZoomRect(CRect(0, 0, 88, 72));
  return 0;
}

TEST_F(Renderer, DrawCallbackArgumentsOrderAndMarks) {
  g_log = CallbackLog();
  g_log.hwnd = hwnd;
  // Less two pixels a side, 180 x 148 is exactly 176 x 144, so surface pixel (9, 9) appears on
  // screen at (102 + 9, 52 + 9).
  Place(180, 148, 100, 50, 0);  // target 176 x 144: one pixel per pixel
  CDIRECTXDraw r;
  EXPECT_EQ(1, r.SetDrawCallBack(RecordCall, 7, 9));
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 176, 144, 0));
  Picture grey(176, 144, 60), white(176, 144, 235);
  ASSERT_EQ(1, Draw(r, grey));
  ASSERT_EQ(1, Draw(r, white));
  ASSERT_EQ(2u, g_log.first.size()) << "once per picture";
  // The values arrive swapped: 9, given last to SetDrawCallBack, is the callback's first argument,
  // and 7 its second.
  EXPECT_EQ(9, g_log.first[1]);
  EXPECT_EQ(7, g_log.second[1]);
  EXPECT_NE(nullptr, g_log.dcs[1]);
  // Called with the new picture in the surface and the old one on screen.
  EXPECT_GT(GetRValue(g_log.surfaceColour), 200);
  // The grey picture of luma 60 converts to about (60 - 16) x 1.164 = 51, so a value under 80
  // means the white one was not on screen yet.
  EXPECT_LT(Lum(g_log.screenDuring), 80);
  // The mark drawn through the device context shows with the picture.
  uint32_t mark = At(102 + 9, 52 + 9);
  EXPECT_GT(int((mark >> 16) & 0xFF), 180);
  EXPECT_LT(int((mark >> 8) & 0xFF), 80);
  EXPECT_GT(Lum(At(102 + 40, 52 + 40)), 200);
  NvsDcPixels gone{};
  EXPECT_EQ(FALSE, NvsDcGetPixels(g_log.dcs[1], &gone)) << "the device context was given back";

  // No device context: the callback is skipped, the picture still drawn.
  NvsDisplaySetFault(NVS_FAULT_GET_DC, 1);
  ASSERT_EQ(1, Draw(r, grey));
  EXPECT_EQ(2u, g_log.first.size());
  EXPECT_LT(Lum(At(102 + 40, 52 + 40)), 80);
}

TEST_F(Renderer, CallbackMayChangeTheZoom) {
  g_log = CallbackLog();
  g_log.hwnd = hwnd;
  CDIRECTXDraw r;
  g_log.zoomFrom = &r;
  r.SetDrawCallBack(RecordCall, 1, 2);
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 176, 144, 0));
  Picture white(176, 144, 235);
  int made = NvsDisplayGetStats().offscreensCreated;
  EXPECT_EQ(1, Draw(r, white));
  // The zoom asks for new surfaces in the middle of the draw, and exactly one set-up follows.
  EXPECT_EQ(made + 1, NvsDisplayGetStats().offscreensCreated);
  EXPECT_EQ("(0,0,176,144)", Rect(NvsDisplayGetStats().lastBlt.source)) << "this picture as it was";
  // Stops the callback from changing the zoom again, so the next draw shows the earlier change
  // alone.
  g_log.zoomFrom = nullptr;
  EXPECT_EQ(1, Draw(r, white));
  EXPECT_EQ("(0,0,88,72)", Rect(NvsDisplayGetStats().lastBlt.source)) << "the next one zoomed";
  EXPECT_EQ(0, NvsDisplayLiveSurfaces() - 2) << "old surfaces released";
}

TEST_F(Renderer, PackedAndMissingPlanes) {
  Probe r;
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 176, 144, 0));
  EXPECT_EQ(0, r.DrawImageFromYUVBuf(nullptr, nullptr, nullptr, nullptr));
  std::vector<BYTE> packed(176 * 144 * 2, 77);
  Picture first(176, 144, 50, 60, 70);
  ASSERT_EQ(1, Draw(r, first));
  EXPECT_EQ(60, r.SavedU()[0]);
  // Null chroma pointers mark the data as packed, two bytes a pixel in one block. The first 176 x
  // 144 bytes are saved as luma and the chroma planes keep the picture before.
  EXPECT_EQ(1, r.DrawImageFromYUVBuf(nullptr, packed.data(), nullptr, nullptr));
  EXPECT_EQ(77, r.SavedY()[176 * 144 - 1]) << "Y saved";
  EXPECT_EQ(60, r.SavedU()[0]) << "chroma untouched";
  // On an RGB surface the packed rows are bounded by the pitch too.
  NvsDisplayConfig cfg;
  cfg.yv12 = false;
  cfg.format = NVS_DISPLAY_RGB565;
  NvsDisplaySetConfig(cfg);
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 176, 144, 0));
  EXPECT_EQ(1, r.DrawImageFromYUVBuf(nullptr, packed.data(), nullptr, nullptr));
}

// A decoded picture of the library's own, solid.
NvsPictureRef SolidPicture(int w, int h, BYTE y, BYTE u, BYTE v) {
  NvsPictureRef p = NvsNewPicture(w, h);
  // Offsets come from the layout helper, so the planes are filled wherever the library places them
  // instead of at positions assumed here.
  const Yuv420Layout l = Yuv420PlaneLayout(w, h);
  memset(p->data, y, l.lumaSize);
  memset(p->data + l.uOffset, u, l.chromaSize);
  memset(p->data + l.vOffset, v, l.chromaSize);
  return p;
}

TEST_F(Renderer, DrawnPictureIsKeptByReferenceAndNeverWritten) {
  Probe r;
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 176, 144, 0));
  NvsPictureRef p = SolidPicture(176, 144, 200, 128, 128);
  ASSERT_EQ(1, r.DrawPicture(p));
  EXPECT_EQ((Box{102, 52, 498, 348}), Bright()) << "shown like a picture given as planes";
  EXPECT_EQ(p->data, r.SavedY()) << "saved by reference, not copied";
  // The giver lets go: the renderer's reference keeps the snapshot source.
  p.reset();
  std::vector<char> jpeg(64 * 1024);
  DWORD length = 0;
  EXPECT_EQ(1, r.CaptureJPEGPicture(80, jpeg.data(), DWORD(jpeg.size()), &length));
  EXPECT_GT(length, 0u);

  // Pictures given as planes after a held one go into planes of the
  // renderer's own: the held picture is not written.
  NvsPictureRef held = SolidPicture(176, 144, 100, 60, 70);
  ASSERT_EQ(1, r.DrawPicture(held));
  std::vector<BYTE> packed(176 * 144 * 2, 77);
  EXPECT_EQ(1, r.DrawImageFromYUVBuf(nullptr, packed.data(), nullptr, nullptr));
  // Luma has to be written for the packed picture, so the renderer moves to planes of its own and
  // carries the held chroma over, which is why U still reads 60.
  EXPECT_NE(held->data, r.SavedY());
  EXPECT_EQ(77, r.SavedY()[176 * 144 - 1]) << "Y saved";
  EXPECT_EQ(60, r.SavedU()[0]) << "chroma of the held picture kept";
  Picture host(176, 144, 30, 40, 50);
  ASSERT_EQ(1, Draw(r, host));
  EXPECT_EQ(40, r.SavedU()[0]);
  const Yuv420Layout l = Yuv420PlaneLayout(176, 144);
  EXPECT_EQ(100, held->data[l.lumaSize - 1]);
  EXPECT_EQ(60, held->data[l.uOffset]);
  // One reference is left, the test's own, so the renderer gave its reference up once it had its
  // own planes.
  EXPECT_EQ(1, held.use_count()) << "the renderer let it go";

  // A picture of another size than the set-up one is refused, not read.
  NvsPictureRef big = SolidPicture(352, 288, 250, 128, 128);
  // The surfaces are set up for 176 x 144. The refusal leaves no extra reference behind, and the
  // saved picture is still the one drawn before.
  EXPECT_EQ(0, r.DrawPicture(big));
  EXPECT_EQ(1, big.use_count());
  EXPECT_EQ(0, r.DrawPicture(nullptr));
  EXPECT_EQ(30, r.SavedY()[0]);
}

TEST_F(Renderer, PicturesWithWiderRowsDrawAndSnapLikeContiguousOnes) {
  // A decoder's frame: rows further apart than the picture is wide, with
  // bright bytes in the gaps that must never show.
  Picture flat(176, 144, 40, 90, 170);
  flat.SplitAt(100, 210, 60, 120);
  // Rows are 224 and 128 bytes apart for widths of 176 and 88, leaving gaps of 48 and 40 bytes
  // filled with 255.
  const int ys = 176 + 48, cs = 88 + 40;
  std::vector<BYTE> rows(size_t(ys) * 144 + 2 * size_t(cs) * 72, 255);
  BYTE* y = rows.data();
  BYTE* u = y + size_t(ys) * 144;
  BYTE* v = u + size_t(cs) * 72;
  for (int r = 0; r < 144; ++r) memcpy(y + r * ys, flat.Y() + r * 176, 176);
  for (int r = 0; r < 72; ++r) {
    memcpy(u + r * cs, flat.U() + r * 88, 88);
    memcpy(v + r * cs, flat.V() + r * 88, 88);
  }
  auto strided = std::make_shared<NvsPicture>();
  // The plane pointers refer to the vector above and do not own it, so it has to outlive every use
  // of this picture.
  strided->planes[0] = y;
  strided->planes[1] = u;
  strided->planes[2] = v;
  strided->strides[0] = ys;
  strided->strides[1] = strided->strides[2] = cs;
  strided->width = 176;
  strided->height = 144;
  strided->size = Yuv420PlaneLayout(176, 144).size;

  struct Path {
    const char* name;
    void (*set)(NvsDisplayConfig&);
    Box shown;  // where the picture shows on the monitor (the overlay is not read back)
  } paths[] = {
      {"YV12 surface", [](NvsDisplayConfig&) {}, Box{102, 52, 498, 348}},
      {"RGB32 surface", [](NvsDisplayConfig& c) { c.yv12 = false; }, Box{102, 52, 498, 348}},
      {"Direct3D", [](NvsDisplayConfig& c) { c.direct3d = true; }, Box{100, 50, 500, 350}},
      {"overlay", [](NvsDisplayConfig& c) { c.colorKeyOverlay = true; }, Box{}},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    NvsDisplayReset();
    NvsDisplayConfig cfg;
    path.set(cfg);
    NvsDisplaySetConfig(cfg);
    Place(400, 300, 100, 50, 0);
    std::vector<uint32_t> want, got;
    int w = 0, h = 0;
    std::vector<BYTE> wantBmp, gotBmp;
    auto readFile = [](const std::string& f) {
      std::vector<BYTE> b;
      FILE* fp = fopen(f.c_str(), "rb");
      if (!fp) return b;
      int c;
      while ((c = fgetc(fp)) != EOF) b.push_back(BYTE(c));
      fclose(fp);
      remove(f.c_str());
      return b;
    };
    // The process number in the name keeps test runs at the same time from overwriting each
    // other's file.
    const std::string file = "/tmp/nvs_strided_" + std::to_string(getpid()) + ".bmp";
    {
      // The inner scope ends this renderer before the second one starts, so both begin on the
      // display alone and their output can be compared.
      CDIRECTXDraw r;
      ASSERT_EQ(1, r.InitDirectDraw(hwnd, 176, 144, 0));
      ASSERT_EQ(1, r.DrawImageFromYUVBuf(nullptr, flat.Y(), flat.U(), flat.V()));
      ASSERT_TRUE(NvsDisplayReadMonitor(0, &want, &w, &h));
      ASSERT_EQ(1, r.SnapShot(file.c_str(), 0, 0));
      wantBmp = readFile(file);
    }
    {
      CDIRECTXDraw r;
      ASSERT_EQ(1, r.InitDirectDraw(hwnd, 176, 144, 0));
      ASSERT_EQ(1, r.DrawPicture(strided));
      ASSERT_TRUE(NvsDisplayReadMonitor(0, &got, &w, &h));
      ASSERT_EQ(1, r.SnapShot(file.c_str(), 0, 0));
      gotBmp = readFile(file);
    }
    // Two unreadable files would both be empty and compare equal, so an empty one is ruled out
    // first.
    ASSERT_FALSE(wantBmp.empty());
    EXPECT_TRUE(want == got) << "the screen differs";
    EXPECT_TRUE(wantBmp == gotBmp) << "the snapshot differs";
    // The level of 30 is needed for the darker part: {40, 90, 170} converts to about (95, 9, 0),
    // an average of 34, which the default level of 100 would miss.
    EXPECT_EQ(path.shown, Bright(0, 30));
  }
}

long SlowCallback(long, HDC, long flag) {
  // The flag comes in as the second argument because the test passes it as the first value of
  // SetDrawCallBack.
  reinterpret_cast<std::atomic<int>*>(flag)->store(1);
  // Holds the draw open for a while, so that the deletion can start before the draw has ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}

TEST_F(Renderer, DestroyWaitsForTheDrawInProgress) {
  auto* r = new CDIRECTXDraw();
  std::atomic<int> inDraw{0};
  r->SetDrawCallBack(SlowCallback, reinterpret_cast<long>(&inDraw), 0);
  ASSERT_EQ(1, r->InitDirectDraw(hwnd, 176, 144, 0));
  std::atomic<bool> stop{false};
  // Changes offsets, stretch mode and zoom without pause until stopped, so that these setters
  // compete with the draw for the renderer.
  std::thread settings([&] {
    int i = 0;
    while (!stop) {
      r->SetOffSetRect(CRect(i % 5, 0, 0, 0));
      r->SetStretchMode(i % 2);
      r->SetVideoZoomRect(i % 3 ? CRect() : CRect(0, 0, 88, 72));
      ++i;
    }
  });
  std::thread drawer([&] {
    Picture p(176, 144, 200);
    r->DrawImageFromYUVBuf(nullptr, p.Y(), p.U(), p.V());
  });
  while (!inDraw) std::this_thread::yield();
  stop = true;
  // The settings thread uses the renderer in a loop and must be finished before the deletion; the
  // drawer is already inside its single call.
  settings.join();
  delete r;  // waits for the draw inside the callback
  drawer.join();
  // Looked at after both the deletion and the draw are over, so a surface made again by a late
  // zoom change would be counted.
  EXPECT_EQ(0, NvsDisplayLiveSurfaces());
}

TEST_F(Renderer, SettersOfTheOverlayFlag) {
  CTraceViewer viewer;
  ASSERT_TRUE(viewer.Create(CTraceViewer::SINK_CAPTURE));
  CDIRECTXDraw r;
  EXPECT_EQ(1, r.SetAntiSplit(0));
  EXPECT_EQ(1, r.SetAntiSplit(1));
  r.SetOverlayDestColorkey(0x020202);
  // The display starts without colour-key support here, so switching anti-split on is not enough
  // to get an overlay.
  EXPECT_EQ(0, r.IsUsingOverlay(hwnd));
  EXPECT_EQ(0, r.SnapShot("x.bmp", 0, 100));
  std::vector<std::string> traces = viewer.GetCaptured();
  // Bit 1 records the switched-off trace and bit 2 the switched-on one, so 3 means that both were
  // written, in either order.
  int seen = 0;
  for (const std::string& t : traces) {
    if (t.find("$$@@不启用 反分裂") != std::string::npos) seen |= 1;
    if (t.find("$$@@启用 反分裂") != std::string::npos) seen |= 2;
  }
  EXPECT_EQ(3, seen);
  viewer.Close();
}

}  // namespace
