// Renderer placement: zoom, offset and stretch, the target rectangle, the
// display device and monitor of the window, the clipper and the host's draw
// callback.
#include <cstring>

#include "CDIRECTXDraw.h"
#include "TraceSite.h"
#include "platform/window.h"

// Decides which part of the picture is shown and where on the screen it lands. The setters store
// zoom, margins, stretch mode and callback under the renderer lock, and a new zoom also sets the
// renderer up again. UpdateBounds turns the window, margins and stretch mode into m_rcTarget.
// GetVideoWndDDrawDev finds the window's display device and fills the monitor rectangle that
// ExchangeMonitorRect subtracts.
int CDIRECTXDraw::SetVideoZoomRect(CRect rect) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (rect.IsRectEmpty()) {
    m_rcZoom.SetRectEmpty();
    InitDirectDraw(m_hWnd, m_nWidth, m_nHeight, m_nYUVDrawMode);
    return 1;
  }
  // Worked out in 64 bits, as right minus left can overflow an int for extreme rectangles.
  int64_t width = static_cast<int64_t>(rect.right) - rect.left;
  int64_t height = static_cast<int64_t>(rect.bottom) - rect.top;
  if (rect.left < 0 || rect.top < 0 || width <= 0 || height <= 0 || width > m_nWidth || height > m_nHeight ||
      rect.right > static_cast<int64_t>(m_nWidth) || rect.bottom > static_cast<int64_t>(m_nHeight)) {
    return 0;
  }
  // Origin and size are rounded down to multiples of 4, so the result stays inside the picture:
  // 13, 7, 210, 120 becomes 12, 4, 208, 116.
  int l = rect.left & ~3;
  int t = rect.top & ~3;
  int w = static_cast<int>(width) & ~3;
  int h = static_cast<int>(height) & ~3;
  m_rcZoom.SetRect(l, t, l + w, t + h);
  InitDirectDraw(m_hWnd, m_nWidth, m_nHeight, m_nYUVDrawMode);
  return 1;
}

void CDIRECTXDraw::SetOffSetRect(CRect margins) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // Margins for the four sides. m_rcTarget follows at the next UpdateBounds, whereas DrawImageD3D
  // reads them directly.
  m_rcOffset = margins;
}

void CDIRECTXDraw::SetStretchMode(int mode) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (mode != m_nStretchMode) {
    m_nStretchMode = mode;
    ClearScreen();
  }
}

int CDIRECTXDraw::SetDrawCallBack(DrawCallBack callback, long first, long second) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_pDrawCallBack = callback;
  m_lCallBackFirst = first;
  m_lCallBackSecond = second;
  return 1;
}

int CDIRECTXDraw::DealDrawCallBack() {
  if (GetWTSSessionState() != 0) return 1;
  // The lock is recursive, so the callback may call the setters on this thread.
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (!m_pDrawCallBack || !m_pOffscreenSurface) return 0;
  // The callback may replace the surfaces (a new zoom): this one lives until
  // its device context is given back.
  IDirectDrawSurface7* surface = m_pOffscreenSurface;
  surface->AddRef();
  HDC dc = nullptr;
  if (surface->GetDC(&dc) != DD_OK || !dc) {
    surface->Release();
    return 0;
  }
  // The second host value is passed first and the first one last.
  m_pDrawCallBack(m_lCallBackSecond, dc, m_lCallBackFirst);
  surface->ReleaseDC(dc);
  surface->Release();
  return 1;
}

// Without a window the target becomes 2, 2, -2, -2 before the margins.
void CDIRECTXDraw::UpdateBounds() {
  RECT client{0, 0, 0, 0};
  if (!m_hWnd || !GetClientRect(m_hWnd, &client)) client = RECT{0, 0, 0, 0};
  CRect target(client);
  target.DeflateRect(2, 2);
  POINT topLeft{target.left, target.top};
  POINT bottomRight{target.right, target.bottom};
  if (m_hWnd) {
    ClientToScreen(m_hWnd, &topLeft);
    ClientToScreen(m_hWnd, &bottomRight);
  }
  target.SetRect(topLeft.x, topLeft.y, bottomRight.x, bottomRight.y);
  target.left += m_rcOffset.left;
  target.top += m_rcOffset.top;
  target.right -= m_rcOffset.right;
  target.bottom -= m_rcOffset.bottom;
  // The sign is checked first because a negative width cast to unsigned would look huge and pass.
  if (m_nStretchMode == 0 && target.Width() >= 0 && target.Height() >= 0 &&
      m_nWidth <= static_cast<unsigned int>(target.Width()) && m_nHeight <= static_cast<unsigned int>(target.Height())) {
    // In an 800 x 600 target a 640 x 480 picture gets 80 and 60 on each side. An odd difference
    // leaves the target one pixel larger than the picture.
    int dx = (target.Width() - static_cast<int>(m_nWidth)) / 2;
    int dy = (target.Height() - static_cast<int>(m_nHeight)) / 2;
    target.DeflateRect(dx, dy);
  }
  m_rcTarget = target;
}

CRect CDIRECTXDraw::ExchangeMonitorRect(CRect rect) {
  // On a monitor starting at x = 1920, a left edge of 2000 becomes 80.
  rect.OffsetRect(-m_rcMonitor.left, -m_rcMonitor.top);
  return rect;
}

BOOL CDIRECTXDraw::EnumDisplayDrivers(GUID* device, char* /*description*/, char* /*driverName*/, void* context,
                                      HMONITOR monitor) {
  static const GUID zero{};
  // DirectDraw lists the primary display driver with a null GUID, so that entry is passed over
  // here.
  if (context && device && monitor && memcmp(device, &zero, sizeof(GUID)) != 0) {
    CDIRECTXDraw* self = static_cast<CDIRECTXDraw*>(context);
    DISPLAY_DEVICE_S record;
    record.guid = *device;
    record.hMonitor = monitor;
    self->m_DisplayDevices.push_back(record);
  }
  return TRUE;
}

int CDIRECTXDraw::GetVideoWndDDrawDev(GUID& device, HWND window) {
  m_DisplayDevices.clear();
  memset(&device, 0, sizeof(GUID));
  DirectDrawEnumerateExA(&CDIRECTXDraw::EnumDisplayDrivers, this, DDENUM_ATTACHEDSECONDARYDEVICES);
  HMONITOR monitor = MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST);
  if (monitor) {
    for (const DISPLAY_DEVICE_S& d : m_DisplayDevices) {
      if (d.hMonitor != monitor) continue;
      device = d.guid;
      MONITORINFO info{};
      info.cbSize = sizeof(info);
      if (GetMonitorInfoA(monitor, &info)) {
        m_rcScreen = info.rcMonitor;
        m_rcMonitor = info.rcMonitor;
      }
      return 1;
    }
  }
  // No listed device matches: the GUID stays zero and the primary screen's size is used.
  m_rcScreen.SetRect(0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  m_rcMonitor = m_rcScreen;
  return 1;
}

int CDIRECTXDraw::SetDisplayClipper(HWND window) {
  if (!m_pPrimarySurface || !m_pDirectDraw || !window) return 0;
  IDirectDrawClipper* clipper = nullptr;
  if (m_pDirectDraw->CreateClipper(0, &clipper, nullptr) != DD_OK || !clipper) return 0;
  if (clipper->SetHWnd(0, window) != DD_OK || m_pPrimarySurface->SetClipper(clipper) != DD_OK) {
    clipper->Release();
    return 0;
  }
  // The primary surface holds its own reference to the clipper once it is set.
  clipper->Release();
  UpdateBounds();
  return 1;
}
