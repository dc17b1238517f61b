// Shared state of the software video device (display.cpp) and its SDL2
// presenter (display_sdl.cpp).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/display.h"
#include "platform/testhooks.h"

namespace nvsdisplay {

// Storage of one surface or monitor framebuffer.
struct Pixels {
  int width = 0;
  int height = 0;
  LONG pitch = 0;
  DDPIXELFORMAT format{};  // as reported
  DWORD rMask = 0, gMask = 0, bMask = 0;  // as stored (palette formats: 3-3-2)
  int bytesPerPixel = 0;   // RGB formats
  std::vector<BYTE> mem;
  // Region written since the presenter last looked (monitor framebuffers).
  bool dirty = false;
  RECT dirtyRect{0, 0, 0, 0};
};

// The device's one lock: every surface, device context and framebuffer
// operation runs under it.
std::recursive_mutex& Mutex();
// Framebuffers of the monitors, made on first use for the monitor's size and
// the display format. Empty pointer for an unknown monitor.
std::shared_ptr<Pixels> MonitorFramebuffer(int monitor);
int MonitorCount();
RECT MonitorRect(int monitor);
// 0x00RRGGBB of a pixel of a framebuffer (with the overlay shown on it).
uint32_t ReadRgb(const Pixels& p, int x, int y);
uint32_t CompositePixel(int monitor, const Pixels& fb, int x, int y);
// One injected failure at the point, or 0.
HRESULT Fault(NvsDisplayFault f);
void WritePixel(Pixels& p, int x, int y, uint32_t rgb);
// Storage for a surface: a FOURCC format, or RGB32 for 0.
bool MakePixels(Pixels* p, DWORD fourcc, int width, int height);
void Dirty(Pixels& p, const RECT& r);
// The window's monitor and its client area relative to that monitor.
bool WindowOnMonitor(HWND hwnd, int* monitor, RECT* client);
bool Direct3DOffered();
NvsDisplayStats& Stats();  // under Mutex()

}  // namespace nvsdisplay

struct NvsSurfaceImpl;

// Makes and opens up the device's objects.
struct NvsDisplayAccess {
  static IDirectDrawSurface7* NewSurface(NvsSurfaceImpl* impl) { return new IDirectDrawSurface7(impl); }
  static IDirectDraw7* NewDevice(int monitor) { return new IDirectDraw7(monitor); }
  static IDirectDrawClipper* NewClipper() { return new IDirectDrawClipper(); }
  static HWND ClipperWindow(IDirectDrawClipper* c) { return c->m_hwnd; }
  static int DeviceMonitor(IDirectDraw7* d) { return d->m_monitor; }
  static IDirect3D9* NewDirect3D() { return new IDirect3D9(); }
  static IDirect3DDevice9* NewD3DDevice(NvsD3DDeviceImpl* impl) { return new IDirect3DDevice9(impl); }
  static IDirect3DSurface9* NewD3DSurface(NvsD3DSurfaceImpl* impl) { return new IDirect3DSurface9(impl); }
};
