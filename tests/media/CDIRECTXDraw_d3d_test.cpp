// Renderer's Direct3D path on the headless display's Direct3D device:
// pictures land in the client area like the DirectDraw path's, and the
// fallbacks and re-creations follow the device's faults and the window.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "CDIRECTXDraw.h"
#include "platform/display.h"
#include "platform/testhooks.h"
#include "platform/window.h"

namespace {

class D3DProbe : public CDIRECTXDraw {
 public:
  bool OnDirect3D() const { return m_pD3DDevice != nullptr && m_pD3DSurface != nullptr; }
};

// A 4:2:0 picture (the shared layout): dark left half, a bright right half
// of another colour, rows to the last one.
std::vector<BYTE> SplitPicture(int w, int h) {
  int cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<BYTE> p(size_t(w) * h + 2 * size_t(cw) * ch);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) p[size_t(r) * w + c] = c < w / 2 ? 40 : 200;
  BYTE* u = p.data() + size_t(w) * h;
  BYTE* v = u + size_t(cw) * ch;
  for (int r = 0; r < ch; ++r) {
    for (int c = 0; c < cw; ++c) {
      u[size_t(r) * cw + c] = c < cw / 2 ? 128 : 90;
      v[size_t(r) * cw + c] = c < cw / 2 ? 128 : 200;
    }
  }
  return p;
}

int Draw(CDIRECTXDraw& r, std::vector<BYTE>& p, int w, int h) {
  int cw = (w + 1) / 2, ch = (h + 1) / 2;
  BYTE* y = p.data();
  BYTE* u = y + size_t(w) * h;
  return r.DrawImageFromYUVBuf(nullptr, y, u, u + size_t(cw) * ch);
}

class Direct3D : public ::testing::Test {
 protected:
  HWND hwnd = nullptr;
  void SetUp() override {
    NvsTestSetMonitors(nullptr, 0);
    NvsDisplayReset();
    CDIRECTXDraw::SetWTSSessionState(0);
    NvsDisplayConfig c = NvsDisplayGetConfig();
    c.direct3d = true;
    NvsDisplaySetConfig(c);
    hwnd = NvsCreateWindow("d3d test", [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    NvsSetWindowGeometry(hwnd, RECT{0, 0, 352, 286}, POINT{100, 50}, 0);
  }
  void TearDown() override {
    DestroyWindow(hwnd);
    NvsDisplayReset();
  }
  // Mean of each channel of the client's left and right halves (a margin
  // away from the split).
  void Halves(double left[3], double right[3], int rows = -1) {
    std::vector<uint32_t> px;
    int w = 0, h = 0;
    ASSERT_TRUE(NvsDisplayReadClient(hwnd, &px, &w, &h));
    if (rows < 0) rows = h;
    double sl[3] = {0, 0, 0}, sr[3] = {0, 0, 0};
    int nl = 0, nr = 0;
    for (int y = h - rows; y < h; ++y) {
      for (int x = 8; x < w - 8; ++x) {
        if (std::abs(x - w / 2) < 8) continue;
        uint32_t c = px[size_t(y) * w + x];
        double* s = x < w / 2 ? sl : sr;
        (x < w / 2 ? nl : nr)++;
        s[0] += (c >> 16) & 0xFF;
        s[1] += (c >> 8) & 0xFF;
        s[2] += c & 0xFF;
      }
    }
    for (int i = 0; i < 3; ++i) {
      left[i] = sl[i] / nl;
      right[i] = sr[i] / nr;
    }
  }
};

TEST_F(Direct3D, PicturesMatchTheDirectDrawPathIncludingOddHeights) {
  struct Size {
    int w, h;
  } sizes[] = {{352, 288}, {176, 143}, {180, 144}};
  for (const Size& s : sizes) {
    std::vector<BYTE> pic = SplitPicture(s.w, s.h);
    double dl[3], dr[3], tl[3], tr[3];
    {
      NvsDisplayConfig c = NvsDisplayGetConfig();
      c.direct3d = false;
      NvsDisplaySetConfig(c);
      CDIRECTXDraw plain;
      ASSERT_EQ(1, plain.InitDirectDraw(hwnd, s.w, s.h, 0));
      ASSERT_EQ(1, Draw(plain, pic, s.w, s.h));
      Halves(dl, dr);
      c.direct3d = true;
      NvsDisplaySetConfig(c);
    }
    D3DProbe r;
    int presents = NvsDisplayGetStats().d3dPresents;
    ASSERT_EQ(1, r.InitDirectDraw(hwnd, s.w, s.h, 0));
    EXPECT_TRUE(r.OnDirect3D());
    ASSERT_EQ(1, Draw(r, pic, s.w, s.h)) << s.w << "x" << s.h;
    EXPECT_EQ(presents + 1, NvsDisplayGetStats().d3dPresents);
    Halves(tl, tr);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(dl[i], tl[i], 6) << s.w << "x" << s.h << " left channel " << i;
      EXPECT_NEAR(dr[i], tr[i], 6) << s.w << "x" << s.h << " right channel " << i;
    }
    // The bottom rows too (odd heights keep their last chroma row).
    Halves(tl, tr, 4);
    EXPECT_NEAR(dr[0], tr[0], 10) << s.w << "x" << s.h;
    EXPECT_NEAR(dr[2], tr[2], 10) << s.w << "x" << s.h;
  }
}

TEST_F(Direct3D, CreateFaultFallsBackAndALaterPictureTriesAgain) {
  NvsDisplaySetFault(NVS_FAULT_D3D_CREATE_DEVICE, 1);
  D3DProbe r;
  std::vector<BYTE> pic = SplitPicture(352, 288);
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 352, 288, 0));
  EXPECT_FALSE(r.OnDirect3D());
  int devices = NvsDisplayGetStats().d3dDevices;
  // The next picture makes the device and goes out on it.
  ASSERT_EQ(1, Draw(r, pic, 352, 288));
  EXPECT_TRUE(r.OnDirect3D());
  EXPECT_EQ(devices + 1, NvsDisplayGetStats().d3dDevices);
}

TEST_F(Direct3D, FaultsWindowChangesAndOffsets) {
  D3DProbe r;
  std::vector<BYTE> pic = SplitPicture(352, 288);
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 352, 288, 0));
  ASSERT_EQ(1, Draw(r, pic, 352, 288));
  int devices = NvsDisplayGetStats().d3dDevices;
  // Still drawing: 0 for the picture, no new device.
  NvsDisplaySetFault(NVS_FAULT_D3D_STILLDRAWING, 1);
  EXPECT_EQ(0, Draw(r, pic, 352, 288));
  EXPECT_EQ(devices, NvsDisplayGetStats().d3dDevices);
  EXPECT_EQ(1, Draw(r, pic, 352, 288));
  // A failed present sets the whole renderer up again: 0 for the picture.
  NvsDisplaySetFault(NVS_FAULT_D3D_PRESENT, 1);
  EXPECT_EQ(0, Draw(r, pic, 352, 288));
  EXPECT_EQ(devices + 1, NvsDisplayGetStats().d3dDevices);
  EXPECT_EQ(1, Draw(r, pic, 352, 288));
  // A height change alone keeps the device; a width change makes a new one
  // and drops that picture.
  devices = NvsDisplayGetStats().d3dDevices;
  NvsSetWindowGeometry(hwnd, RECT{0, 0, 352, 200}, POINT{100, 50}, 0);
  EXPECT_EQ(1, Draw(r, pic, 352, 288));
  EXPECT_EQ(devices, NvsDisplayGetStats().d3dDevices);
  NvsSetWindowGeometry(hwnd, RECT{0, 0, 300, 200}, POINT{100, 50}, 0);
  EXPECT_EQ(0, Draw(r, pic, 352, 288));
  EXPECT_EQ(devices + 1, NvsDisplayGetStats().d3dDevices);
  EXPECT_EQ(1, Draw(r, pic, 352, 288));
  // Offsets that cover the window: nothing drawn, no new device.
  devices = NvsDisplayGetStats().d3dDevices;
  int presents = NvsDisplayGetStats().d3dPresents;
  r.SetOffSetRect(CRect(200, 0, 200, 0));
  EXPECT_EQ(1, Draw(r, pic, 352, 288));
  EXPECT_EQ(devices, NvsDisplayGetStats().d3dDevices);
  EXPECT_EQ(presents, NvsDisplayGetStats().d3dPresents);
  r.SetOffSetRect(CRect(0, 0, 0, 0));
  // A refresh shows the Direct3D surface again.
  EXPECT_EQ(1, r.RefreshVideo());
  EXPECT_EQ(presents + 1, NvsDisplayGetStats().d3dPresents);
}

TEST_F(Direct3D, ShortPictureAndNewSizeNeverOverrun) {
  D3DProbe r;
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 176, 144, 0));
  std::vector<BYTE> small = SplitPicture(176, 144);
  ASSERT_EQ(1, Draw(r, small, 176, 144));
  // Set up for a larger size while the terminal session state is set: the
  // old device stays, and pictures of the new size make a new one.
  CDIRECTXDraw::SetWTSSessionState(1);
  EXPECT_EQ(1, r.InitDirectDraw(hwnd, 704, 576, 0));
  CDIRECTXDraw::SetWTSSessionState(0);
  std::vector<BYTE> big = SplitPicture(704, 576);
  EXPECT_EQ(1, Draw(r, big, 704, 576));
  EXPECT_TRUE(r.OnDirect3D());
}

}  // namespace
