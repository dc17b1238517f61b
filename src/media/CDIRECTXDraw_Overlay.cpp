// Renderer overlay path: a YV12 or UYVY overlay of the picture's size, shown
// over the whole window rectangle where the screen holds the colour key.
// Offered while the anti-split flag is set.
#include <algorithm>
#include <cstring>
#include <exception>

#include "CDIRECTXDraw.h"
#include "TraceSite.h"
#include "media/Yuv420Layout.h"
#include "platform/window.h"

// Puts the picture in a DirectDraw overlay that the hardware shows wherever the primary surface
// holds the key colour. CreateOverlay makes the DirectDraw object, the primary surface and then
// the overlay, and on failure tears down whatever exists. DrawOverlay copies one planar picture
// into the overlay and then places it over the window. When it cannot place the overlay, or
// catches an exception, it clears the anti-split flag, which withdraws the offer of this path. The
// window handle is kept in m_hD3DWnd, the same field the Direct3D path uses.
int CDIRECTXDraw::CreateOverlay(HWND window, int width, int height, int /*targetWidth*/, int /*targetHeight*/) {
  // One overlay at a time: a live one is hidden and released first.
  DestroyOverlay();
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "创建 Overlay");
  m_nOverlayWidth = width;
  m_nOverlayHeight = height;
  m_hD3DWnd = window;
  if (DirectDrawCreate(nullptr, &m_pOverlayDirectDraw, nullptr) != DD_OK || !m_pOverlayDirectDraw) {
    m_pOverlayDirectDraw = nullptr;
    DestroyOverlay();
    return 0;
  }
  DDCAPS driver{}, emulation{};
  // DirectDraw checks dwSize to know which structure it was given, so both sizes are set before
  // the call.
  driver.dwSize = sizeof(driver);
  emulation.dwSize = sizeof(emulation);
  if (m_pOverlayDirectDraw->GetCaps(&driver, &emulation) != DD_OK || !(driver.dwCaps2 & DDCAPS2_COLORCONTROLOVERLAY)) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "显卡的Overlay功能不支持关键色(DDCAPS2_COLORCONTROLOVERLAY)");
    DestroyOverlay();
    return 0;
  }
  // DirectDraw demands a cooperative level before any surface can be created.
  if (m_pOverlayDirectDraw->SetCooperativeLevel(window, DDSCL_NORMAL) != DD_OK) {
    DestroyOverlay();
    return 0;
  }
  DDSURFACEDESC2 desc{};
  desc.dwSize = sizeof(desc);
  desc.dwFlags = DDSD_CAPS;
  desc.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
  if (m_pOverlayDirectDraw->CreateSurface(&desc, &m_pOverlayPrimary, nullptr) != DD_OK || !m_pOverlayPrimary) {
    m_pOverlayPrimary = nullptr;
    DestroyOverlay();
    return 0;
  }
  // In order of preference: YV12 takes the planes as they are, while UYVY needs each picture to be
  // converted.
  const DWORD formats[2] = {NVS_FOURCC_YV12, NVS_FOURCC_UYVY};
  for (DWORD fourcc : formats) {
    // Started afresh for each format, so nothing from the primary surface's description or a
    // refused attempt is carried over.
    desc = DDSURFACEDESC2{};
    desc.dwSize = sizeof(desc);
    desc.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
    desc.ddsCaps.dwCaps = DDSCAPS_OVERLAY | DDSCAPS_VIDEOMEMORY;
    desc.dwWidth = static_cast<DWORD>(width);
    desc.dwHeight = static_cast<DWORD>(height);
    desc.ddpfPixelFormat.dwSize = sizeof(DDPIXELFORMAT);
    desc.ddpfPixelFormat.dwFlags = DDPF_FOURCC;
    desc.ddpfPixelFormat.dwFourCC = fourcc;
    if (m_pOverlayDirectDraw->CreateSurface(&desc, &m_pOverlaySurface, nullptr) == DD_OK && m_pOverlaySurface) {
      if (fourcc == NVS_FOURCC_YV12) {
        NVS_TRACE(TRACE_LEVEL_VERBOSE, "YV12 像素格式");
      } else {
        NVS_TRACE(TRACE_LEVEL_VERBOSE, "UYVY 像素格式");
      }
      return 1;
    }
    m_pOverlaySurface = nullptr;
  }
  DestroyOverlay();
  return 0;
}

// The arguments must describe the new picture size, as DrawOverlay turns away pictures of any
// other size.
int CDIRECTXDraw::RecreateOverlay(HWND window, int width, int height, int targetWidth, int targetHeight) {
  DestroyOverlay();
  return CreateOverlay(window, width, height, targetWidth, targetHeight);
}

void CDIRECTXDraw::DestroyOverlay() {
  if (m_pOverlaySurface) {
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "销毁 Overlay");
    // Hiding needs the primary surface, so the overlay goes first and the DirectDraw object that
    // made both goes last. Pointers that are already null are skipped, which lets CreateOverlay
    // call this at any stage.
    if (m_pOverlayPrimary) m_pOverlaySurface->UpdateOverlay(nullptr, m_pOverlayPrimary, nullptr, DDOVER_HIDE, nullptr);
    m_pOverlaySurface->Release();
    m_pOverlaySurface = nullptr;
  }
  if (m_pOverlayPrimary) {
    m_pOverlayPrimary->Release();
    m_pOverlayPrimary = nullptr;
  }
  if (m_pOverlayDirectDraw) {
    m_pOverlayDirectDraw->Release();
    m_pOverlayDirectDraw = nullptr;
  }
}

int CDIRECTXDraw::DrawOverlay(BYTE* planes[3], int strides[3]) {
  try {
    if (!m_pOverlaySurface || !planes || !strides || !planes[0] || !planes[1] || !planes[2]) return 0;
    // Only pictures of the overlay's own size.
    if (m_nOverlayWidth != static_cast<int>(m_nWidth) || m_nOverlayHeight != static_cast<int>(m_nHeight)) return 0;
    DDSURFACEDESC2 desc{};
    desc.dwSize = sizeof(desc);
    // DDLOCK_WAIT retries while the surface is busy, so a failure here is a real error and not a
    // passing one.
    if (m_pOverlaySurface->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr) != DD_OK) return 0;
    const int w = m_nOverlayWidth, h = m_nOverlayHeight;
    // The format is read back from the locked surface, since CreateOverlay does not record which
    // of the two it got.
    if (desc.lpSurface && (desc.ddpfPixelFormat.dwFlags & DDPF_FOURCC)) {
      BYTE* dst = static_cast<BYTE*>(desc.lpSurface);
      const size_t pitch = static_cast<size_t>(desc.lPitch);
      if (desc.ddpfPixelFormat.dwFourCC == NVS_FOURCC_YV12) {
        const Yuv420Layout layout = Yuv420PlaneLayout(w, h);
        const size_t half = pitch / 2;
        const size_t bytes = std::min(layout.chromaStride, half);
        for (int i = 0; i < h; ++i) memcpy(dst + pitch * i, planes[0] + static_cast<size_t>(strides[0]) * i, size_t(w));
        // V comes before U in YV12, hence planes[2] is copied to the first chroma block and
        // planes[1] to the second.
        BYTE* vDst = dst + pitch * h;
        BYTE* uDst = vDst + half * layout.chromaRows;
        for (size_t i = 0; i < layout.chromaRows; ++i) {
          memcpy(vDst + half * i, planes[2] + static_cast<size_t>(strides[2]) * i, bytes);
          memcpy(uDst + half * i, planes[1] + static_cast<size_t>(strides[1]) * i, bytes);
        }
      } else if (desc.ddpfPixelFormat.dwFourCC == NVS_FOURCC_UYVY) {
        UYVY(planes, &desc, w, h);
      }
    }
    // Unlocked before the overlay is placed; the returns below therefore leave no lock behind.
    m_pOverlaySurface->Unlock(nullptr);

    RECT source{0, 0, w, h};
    RECT dest{0, 0, 0, 0};
    GetWindowRect(m_hD3DWnd, &dest);
    const LONG W = GetSystemMetrics(SM_CXSCREEN), H = GetSystemMetrics(SM_CYSCREEN);
    // The window rectangle is in screen coordinates and is cut to the primary screen. The source
    // stays the whole picture, so a window partly off the screen shows it squeezed, not cropped.
    if (dest.left < 0) dest.left = 0;
    if (dest.left > W) dest.left = W;
    // With the top edge above the screen, or the right edge left of it, the overlay stays where it
    // was last placed. The picture has been copied by then, so the call still counts as drawn.
    if (dest.top < 0) return 1;
    if (dest.top > H) dest.top = H;
    if (dest.right < 0) return 1;
    if (dest.right > W) dest.right = W;
    if (dest.bottom < 0) dest.bottom = 0;
    if (dest.bottom > H) dest.bottom = H;
    if (dest.top > dest.bottom) dest.top = dest.bottom;
    if (dest.left > dest.right) dest.left = dest.right;
    // Keeps the target at least 100 pixels from the screen edges it is pushed against. On a 1920
    // wide screen a window from 1880 to 2100 is cut to 1880..1920, and then left moves to 1820.
    if (dest.right < 100) dest.right = 100;
    if (W - dest.left < 100) dest.left = W - 100;
    if (H - dest.top < 100) dest.top = H - 100;
    DDOVERLAYFX fx{};
    fx.dwSize = sizeof(fx);
    const DWORD key = m_dwOverlayColorKey;
    // Low and high are equal, so a single colour is the key and not a range.
    // DDOVER_KEYDESTOVERRIDE takes it from this structure instead of from the primary surface.
    fx.dckDestColorkey.dwColorSpaceLowValue = key;
    fx.dckDestColorkey.dwColorSpaceHighValue = key;
    if (m_pOverlaySurface->UpdateOverlay(&source, m_pOverlayPrimary, &dest, DDOVER_SHOW | DDOVER_KEYDESTOVERRIDE, &fx) !=
        DD_OK) {
      // Not shown: hidden, so no old picture stays under the key colour.
      m_pOverlaySurface->UpdateOverlay(nullptr, m_pOverlayPrimary, nullptr, DDOVER_HIDE, nullptr);
      m_bAntiSplit = 0;
      return 0;
    }
    return 1;
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CDIRECTXDraw::DrawOverlay");
    // The overlay may be half written at this point, so it is dropped along with the flag.
    DestroyOverlay();
    m_bAntiSplit = 0;
    return 0;
  }
}

// Tells whether an overlay can be made on this window, not whether one is in use: it tries a 720 x
// 576 one and destroys it again.
int CDIRECTXDraw::IsUsingOverlay(HWND window) {
  // Asked of a renderer of its own: this one's overlay and window stay.
  CDIRECTXDraw probe;
  int made = probe.CreateOverlay(window, 720, 576, 720, 576);
  probe.DestroyOverlay();
  return made;
}

// Takes effect at the next DrawOverlay. The value is handed to DirectDraw unconverted, so it must
// be in the primary surface's pixel format.
void CDIRECTXDraw::SetOverlayDestColorkey(DWORD colour) { m_dwOverlayColorKey = colour; }

// Stores the flag and nothing more; an existing overlay is neither created nor destroyed here.
int CDIRECTXDraw::SetAntiSplit(int flag) {
  m_bAntiSplit = flag;
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "%s 反分裂", flag != 0 ? "启用" : "不启用");
  return 1;
}
