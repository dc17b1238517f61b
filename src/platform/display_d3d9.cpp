// Direct3D 9 side of the software video device: a device per window with a
// back buffer of the client size, plain YV12 or RGB32 surfaces, linear
// stretching and presentation into the window's client area.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/display.h"
#include "platform/display_internal.h"
#include "platform/window.h"
#include "platform/testhooks.h"

using namespace nvsdisplay;

// Holds the pixels behind a Direct3D surface. Offscreen surfaces and a device's back buffer share
// this type, so StretchRect can draw from one into the other with the same code, and Present then
// copies the back buffer into the monitor's framebuffer. The methods that use this state take the
// registry lock, Mutex(), first.
struct NvsD3DSurfaceImpl {
  std::shared_ptr<Pixels> pixels;
  bool locked = false;
};

// State of one device, filled in by CreateDevice. The window is the default target of Present.
struct NvsD3DDeviceImpl {
  HWND window = nullptr;
  IDirect3DSurface9* backBuffer = nullptr;  // owned reference
  // Set between BeginScene and EndScene so that unpaired calls are refused; Clear, StretchRect and
  // Present do not look at it.
  bool inScene = false;
};

namespace {

// Rounds to the nearest integer within 0..255: 127.5 gives 128, and a negative value gives 0.
int Clamp255(double v) { return v < 0 ? 0 : (v > 255 ? 255 : static_cast<int>(v + 0.5)); }

// Linear sample of a surface at a fractional position (pixel centres at .5).
uint32_t Sample(const Pixels& p, double x, double y) {
  double fx = x - 0.5, fy = y - 0.5;
  // Floor rather than a plain cast, because fx can be negative: x = 0.25 gives fx = -0.25, x0 = -1
  // and ax = 0.75, whereas a cast would give x0 = 0 and a negative weight.
  int x0 = static_cast<int>(std::floor(fx)), y0 = static_cast<int>(std::floor(fy));
  double ax = fx - x0, ay = fy - y0;
  // Neighbours outside the surface repeat its edge pixel, so border samples need no special case.
  auto at = [&](int xx, int yy) {
    xx = std::min(std::max(xx, 0), p.width - 1);
    yy = std::min(std::max(yy, 0), p.height - 1);
    return ReadRgb(p, xx, yy);
  };
  uint32_t c00 = at(x0, y0), c10 = at(x0 + 1, y0), c01 = at(x0, y0 + 1), c11 = at(x0 + 1, y0 + 1);
  uint32_t out = 0;
  // Blends blue, green and red separately, first along x on both rows and then along y between the
  // results.
  for (int shift = 0; shift <= 16; shift += 8) {
    double v00 = (c00 >> shift) & 0xFF, v10 = (c10 >> shift) & 0xFF;
    double v01 = (c01 >> shift) & 0xFF, v11 = (c11 >> shift) & 0xFF;
    double top = v00 + (v10 - v00) * ax, bottom = v01 + (v11 - v01) * ax;
    out |= static_cast<uint32_t>(Clamp255(top + (bottom - top) * ay)) << shift;
  }
  return out;
}

// Right and bottom are exclusive, so r.right == w still fits. Empty and inverted rectangles are
// refused, which keeps StretchRect's divisions away from zero.
bool Inside(const RECT& r, int w, int h) {
  return r.left >= 0 && r.top >= 0 && r.right <= w && r.bottom <= h && r.left < r.right && r.top < r.bottom;
}

}  // namespace

// ---- surfaces --------------------------------------------------------------

IDirect3DSurface9::~IDirect3DSurface9() { delete m_impl; }

HRESULT IDirect3DSurface9::LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD) {
  if (!locked || rect) return D3DERR_INVALIDCALL;  // whole surface only
  std::lock_guard<std::recursive_mutex> lock(Mutex());
  // Injected faults come before the locked flag is touched, so a failed call leaves the surface
  // unlocked and can simply be repeated.
  if (HRESULT f = Fault(NVS_FAULT_D3D_STILLDRAWING)) return f;
  if (HRESULT f = Fault(NVS_FAULT_D3D_LOCK)) return f;
  if (m_impl->locked) return D3DERR_INVALIDCALL;
  m_impl->locked = true;
  locked->Pitch = m_impl->pixels->pitch;
  // The caller gets the surface's own storage, not a copy; rows are Pitch bytes apart.
  locked->pBits = m_impl->pixels->mem.data();
  return DD_OK;
}

HRESULT IDirect3DSurface9::UnlockRect() {
  std::lock_guard<std::recursive_mutex> lock(Mutex());
  if (!m_impl->locked) return D3DERR_INVALIDCALL;
  m_impl->locked = false;
  return DD_OK;
}

// ---- device ----------------------------------------------------------------

IDirect3DDevice9::~IDirect3DDevice9() {
  // Gives up the device's own reference; callers of GetBackBuffer hold separate ones.
  if (m_impl->backBuffer) m_impl->backBuffer->Release();
  delete m_impl;
}

HRESULT IDirect3DDevice9::CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL,
                                                      IDirect3DSurface9** surface, HANDLE*) {
  if (!surface) return D3DERR_INVALIDCALL;
  *surface = nullptr;
  std::lock_guard<std::recursive_mutex> lock(Mutex());
  if (HRESULT f = Fault(NVS_FAULT_D3D_CREATE_SURFACE)) return f;
  if (width == 0 || height == 0 || width > 16384 || height > 16384) return D3DERR_INVALIDCALL;
  // MakePixels takes 0 to mean RGB32, so X8R8G8B8 leaves this unchanged.
  DWORD fourcc = 0;
  if (format == NVS_FOURCC_YV12) {
    fourcc = NVS_FOURCC_YV12;
  } else if (format != D3DFMT_X8R8G8B8) {
    return D3DERR_NOTAVAILABLE;
  }
  auto impl = new NvsD3DSurfaceImpl();
  impl->pixels = std::make_shared<Pixels>();
  if (!MakePixels(impl->pixels.get(), fourcc, static_cast<int>(width), static_cast<int>(height))) {
    // No surface object owns impl yet, so it has to be freed here; after NewD3DSurface the
    // surface's destructor does that.
    delete impl;
    return DDERR_OUTOFMEMORY;
  }
  *surface = NvsDisplayAccess::NewD3DSurface(impl);
  return DD_OK;
}

HRESULT IDirect3DDevice9::Clear(DWORD count, const RECT* rects, DWORD flags, D3DCOLOR colour, float, DWORD) {
  std::lock_guard<std::recursive_mutex> lock(Mutex());
  // There is no depth or stencil buffer here, so a call without the target flag succeeds and
  // changes nothing.
  if (!(flags & D3DCLEAR_TARGET)) return DD_OK;
  Pixels& bb = *m_impl->backBuffer->Impl()->pixels;
  // Works on a copy of the rectangle and clips it to the back buffer; one lying wholly outside
  // ends up with right <= left or bottom <= top and writes nothing.
  auto fill = [&](RECT r) {
    r.left = std::max<LONG>(r.left, 0);
    r.top = std::max<LONG>(r.top, 0);
    r.right = std::min<LONG>(r.right, bb.width);
    r.bottom = std::min<LONG>(r.bottom, bb.height);
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) WritePixel(bb, x, y, colour & 0x00FFFFFFu);
  };
  if (count == 0 || !rects) {
    fill(RECT{0, 0, bb.width, bb.height});
  } else {
    for (DWORD i = 0; i < count; ++i) fill(rects[i]);
  }
  return DD_OK;
}

HRESULT IDirect3DDevice9::BeginScene() {
  std::lock_guard<std::recursive_mutex> lock(Mutex());
  if (m_impl->inScene) return D3DERR_INVALIDCALL;
  m_impl->inScene = true;
  return DD_OK;
}

HRESULT IDirect3DDevice9::EndScene() {
  std::lock_guard<std::recursive_mutex> lock(Mutex());
  if (!m_impl->inScene) return D3DERR_INVALIDCALL;
  m_impl->inScene = false;
  return DD_OK;
}

HRESULT IDirect3DDevice9::GetBackBuffer(UINT swapChain, UINT index, DWORD, IDirect3DSurface9** backBuffer) {
  if (!backBuffer) return D3DERR_INVALIDCALL;
  *backBuffer = nullptr;
  if (swapChain != 0 || index != 0) return D3DERR_INVALIDCALL;
  std::lock_guard<std::recursive_mutex> lock(Mutex());
  // The caller receives a reference of its own and must release it.
  m_impl->backBuffer->AddRef();
  *backBuffer = m_impl->backBuffer;
  return DD_OK;
}

HRESULT IDirect3DDevice9::StretchRect(IDirect3DSurface9* source, const RECT* sourceRect, IDirect3DSurface9* dest,
                                      const RECT* destRect, D3DTEXTUREFILTERTYPE filter) {
  if (!source || !dest) return D3DERR_INVALIDCALL;
  std::lock_guard<std::recursive_mutex> lock(Mutex());
  if (HRESULT f = Fault(NVS_FAULT_D3D_STRETCH)) return f;
  const Pixels& src = *source->Impl()->pixels;
  Pixels& dst = *dest->Impl()->pixels;
  RECT sr = sourceRect ? *sourceRect : RECT{0, 0, src.width, src.height};
  RECT dr = destRect ? *destRect : RECT{0, 0, dst.width, dst.height};
  if (!Inside(sr, src.width, src.height) || !Inside(dr, dst.width, dst.height)) return D3DERR_INVALIDCALL;
  // Source pixels per destination pixel: 320 columns stretched to 640 give 0.5.
  double sx = static_cast<double>(sr.right - sr.left) / (dr.right - dr.left);
  double sy = static_cast<double>(sr.bottom - sr.top) / (dr.bottom - dr.top);
  for (int y = dr.top; y < dr.bottom; ++y) {
    for (int x = dr.left; x < dr.right; ++x) {
      // Maps the centre of the destination pixel into the source. With sx = 0.5 and both
      // rectangles starting at 0, x = 1 gives u = 0.75, which Sample blends as three quarters of
      // column 0 and one quarter of column 1.
      double u = sr.left + (x - dr.left + 0.5) * sx;
      double v = sr.top + (y - dr.top + 0.5) * sy;
      // Pixels are read as RGB whatever the source format, so a YV12 surface is converted here.
      // Without linear filtering the position is truncated, and the min keeps it inside the source
      // rectangle.
      uint32_t rgb = filter == D3DTEXF_LINEAR ? Sample(src, u, v)
                                              : ReadRgb(src, std::min(static_cast<int>(u), sr.right - 1),
                                                        std::min(static_cast<int>(v), sr.bottom - 1));
      WritePixel(dst, x, y, rgb);
    }
  }
  return DD_OK;
}

// Copies the back buffer to the window's place on its monitor without scaling; the source and
// destination rectangles and the dirty region are ignored.
HRESULT IDirect3DDevice9::Present(const RECT*, const RECT*, HWND window, const void*) {
  std::lock_guard<std::recursive_mutex> lock(Mutex());
  if (HRESULT f = Fault(NVS_FAULT_D3D_PRESENT)) return f;
  HWND target = window ? window : m_impl->window;
  int monitor = -1;
  RECT client{0, 0, 0, 0};
  if (!WindowOnMonitor(target, &monitor, &client)) return D3DERR_INVALIDCALL;
  std::shared_ptr<Pixels> fb = MonitorFramebuffer(monitor);
  if (!fb) return D3DERR_INVALIDCALL;
  const Pixels& bb = *m_impl->backBuffer->Impl()->pixels;
  // Shared mode is for writers: windows may draw at once, while readers of the whole picture take
  // it exclusively. The registry lock is already held, as the lock order requires.
  std::shared_lock<std::shared_mutex> writing(fb->rw);
  // The smaller of back buffer and client area is copied, anchored at the top left.
  int w = std::min<int>(bb.width, client.right - client.left);
  int h = std::min<int>(bb.height, client.bottom - client.top);
  RECT written{0, 0, 0, 0};
  // The part that lands on the framebuffer. With client.left = -100 and w = 640 on a 1920-wide
  // monitor, columns 0 to 539 are written, from back buffer columns 100 to 639.
  written.left = std::max<LONG>(client.left, 0);
  written.top = std::max<LONG>(client.top, 0);
  written.right = std::min<LONG>(client.left + w, fb->width);
  written.bottom = std::min<LONG>(client.top + h, fb->height);
  // Must precede the pixel writes: pictures partly under the rectangle are converted now, as
  // converting them later would paint over the new pixels.
  PrepareWrite(*fb, written);
  for (int y = 0; y < h; ++y) {
    int fy = client.top + y;
    if (fy < 0 || fy >= fb->height) continue;
    for (int x = 0; x < w; ++x) {
      int fx = client.left + x;
      if (fx < 0 || fx >= fb->width) continue;
      WritePixel(*fb, fx, fy, ReadRgb(bb, x, y));
    }
  }
  written.left = std::max<LONG>(client.left, 0);
  written.top = std::max<LONG>(client.top, 0);
  written.right = std::min<LONG>(client.left + w, fb->width);
  written.bottom = std::min<LONG>(client.top + h, fb->height);
  // The dirty region has its own lock, so the framebuffer can be released before it is marked.
  writing.unlock();
  Dirty(*fb, written);
  Stats().d3dPresents++;
  Stats().lastPresent = written;
  return DD_OK;
}

HRESULT IDirect3D9::CreateDevice(UINT adapter, D3DDEVTYPE, HWND focusWindow, DWORD, D3DPRESENT_PARAMETERS* parameters,
                                 IDirect3DDevice9** device) {
  if (!device) return D3DERR_INVALIDCALL;
  *device = nullptr;
  if (!parameters || adapter != D3DADAPTER_DEFAULT) return D3DERR_INVALIDCALL;
  std::lock_guard<std::recursive_mutex> lock(Mutex());
  if (HRESULT f = Fault(NVS_FAULT_D3D_CREATE_DEVICE)) return f;
  HWND window = parameters->hDeviceWindow ? parameters->hDeviceWindow : focusWindow;
  RECT client{0, 0, 0, 0};
  // Windowed mode is required, and the client area supplies any back buffer dimension left at
  // zero.
  if (!parameters->Windowed || !window || !GetClientRect(window, &client)) return D3DERR_INVALIDCALL;
  UINT w = parameters->BackBufferWidth ? parameters->BackBufferWidth : static_cast<UINT>(client.right - client.left);
  UINT h = parameters->BackBufferHeight ? parameters->BackBufferHeight : static_cast<UINT>(client.bottom - client.top);
  if (w == 0 || h == 0 || w > 16384 || h > 16384) return D3DERR_INVALIDCALL;
  auto back = new NvsD3DSurfaceImpl();
  back->pixels = std::make_shared<Pixels>();
  if (!MakePixels(back->pixels.get(), 0, static_cast<int>(w), static_cast<int>(h))) {
    delete back;
    return DDERR_OUTOFMEMORY;
  }
  auto impl = new NvsD3DDeviceImpl();
  impl->window = window;
  // The device keeps the reference the new surface starts with and releases it in its destructor.
  impl->backBuffer = NvsDisplayAccess::NewD3DSurface(back);
  // Reports the size actually used, which matters to callers that passed zero.
  parameters->BackBufferWidth = w;
  parameters->BackBufferHeight = h;
  Stats().d3dDevices++;
  *device = NvsDisplayAccess::NewD3DDevice(impl);
  return DD_OK;
}

// Returns null for a different SDK version or when Direct3D is not offered, so callers must check
// before use.
IDirect3D9* Direct3DCreate9(UINT sdkVersion) {
  std::lock_guard<std::recursive_mutex> lock(Mutex());
  if (sdkVersion != D3D_SDK_VERSION || !Direct3DOffered()) return nullptr;
  return NvsDisplayAccess::NewDirect3D();
}
