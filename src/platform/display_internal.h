// Shared state of the software video device (display.cpp) and its SDL2
// presenter (display_sdl.cpp).
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/display.h"
#include "platform/memory.h"
#include "platform/testhooks.h"

struct SwsContext;

namespace nvsdisplay {

struct Pixels;

// A run of consecutive source columns shown side by side.
struct ColumnRun {
  int src;
  int dst;
  int length;
};

// Where each destination pixel of a scaled 4:2:0 blit takes its samples,
// kept while the blit's rectangles stay the same.
struct PlaneMaps {
  bool valid = false;
  RECT d{0, 0, 0, 0}, sr{0, 0, 0, 0}, clip{0, 0, 0, 0};
  std::vector<int> colY, colC, rowY, rowC;
  std::vector<ColumnRun> runsY, runsC;
  bool byRunsY = false, byRunsC = false;
};

// What a converting blit keeps between calls: libswscale contexts and
// buffers. Used by one thread at a time (its owner's lock).
struct BlitState {
  BlitState() = default;
  BlitState(const BlitState&) = delete;
  BlitState& operator=(const BlitState&) = delete;
  ~BlitState() { Free(); }
  void Free();
  SwsContext* scaler = nullptr;     // the conversion (or a packed source's scaling)
  SwsContext* converter = nullptr;  // the last columns of a 4:2:0 conversion
  std::vector<BYTE> scratch;        // converted rows that cannot go in place
  std::vector<BYTE> planes;         // the scaled 4:2:0 picture
  std::vector<BYTE> tail;           // the last columns of a 4:2:0 picture
  PlaneMaps maps;
};

// A 4:2:0 picture blitted onto a framebuffer and not converted yet. Like
// display hardware showing a YUV surface, the framebuffer keeps the picture
// as it was blitted and converts it to its own format only when its pixels
// are read or partly overwritten (see Settle).
struct YuvLayer {
  RECT clip{0, 0, 0, 0};  // on the framebuffer
  RECT d{0, 0, 0, 0};     // the blit's destination
  RECT sr{0, 0, 0, 0};    // the blit's source rectangle in the picture
  std::shared_ptr<Pixels> picture;  // 4:2:0, never changed once shown
};

// Storage of one surface or monitor framebuffer.
//
// Locking: a surface's pixels are guarded by its surface's own lock. A
// monitor framebuffer is shared by every primary surface of that monitor:
// writers (blits, fills, presents into windows) hold `rw` shared, so views in
// different windows draw at once; readers of the whole picture (presenters,
// read-backs) hold it exclusively. The dirty region has its own small lock.
struct Pixels {
  Pixels() = default;
  Pixels(const Pixels&) = delete;
  Pixels& operator=(const Pixels&) = delete;
  int width = 0;
  int height = 0;
  LONG pitch = 0;
  DDPIXELFORMAT format{};  // as reported
  DWORD rMask = 0, gMask = 0, bMask = 0;  // as stored (palette formats: 3-3-2)
  int bytesPerPixel = 0;   // RGB formats
  std::vector<BYTE, NvsLargeAllocator<BYTE>> mem;  // mapped: see platform/memory.h
  // Region written since the presenter last looked (monitor framebuffers).
  bool dirty = false;
  RECT dirtyRect{0, 0, 0, 0};
  std::shared_mutex rw;
  std::mutex dirtyMu;
  // Pictures shown and not converted yet (framebuffers), in blit order, and
  // the conversion state used to settle them; under layerMu.
  std::mutex layerMu;
  std::vector<YuvLayer> layers;
  BlitState settler;
};

// The device's registry lock: configuration, faults, counters, device
// contexts, shown overlays and the framebuffer list. Held briefly; never
// taken while a surface lock or a framebuffer's `rw` is held by the same
// thread (order: registry, then surface, then framebuffer).
std::recursive_mutex& Mutex();
// Framebuffers of the monitors, made on first use for the monitor's size and
// the display format. Empty pointer for an unknown monitor.
std::shared_ptr<Pixels> MonitorFramebuffer(int monitor);
int MonitorCount();
RECT MonitorRect(int monitor);
// 0x00RRGGBB of a pixel of a framebuffer (with the overlay shown on it).
uint32_t ReadRgb(const Pixels& p, int x, int y);
uint32_t CompositePixel(int monitor, const Pixels& fb, int x, int y);
// The rectangle of a framebuffer as 0xFFRRGGBB pixels, rows packed, with the
// overlay shown on it. Under Mutex() and the framebuffer's `rw` (held
// exclusively), after Settle (or SettleAllBut) of the rectangle.
void ComposeRows(int monitor, const Pixels& fb, const RECT& r, uint32_t* out);
// Converts the pictures shown on the framebuffer that touch `r` into its
// pixels (before they are read). Under the framebuffer's `rw`, shared or
// exclusive.
void Settle(Pixels& fb, const RECT& r);
void SettleAll(Pixels& fb);
// As Settle, except the picture shown last wholly inside `within`: that one
// stays unconverted and is given in `kept` (false when there is none).
bool SettleAllBut(Pixels& fb, const RECT& r, const RECT& within, YuvLayer* kept);
// Before `r` of a framebuffer is overwritten: pictures wholly inside it are
// forgotten, those partly inside are converted. Under the framebuffer's `rw`.
void PrepareWrite(Pixels& fb, const RECT& r);
// Forgets every picture shown on the framebuffer (its pixels are cleared).
void DropLayers(Pixels& fb);
// One injected failure at the point, or 0.
HRESULT Fault(NvsDisplayFault f);
void WritePixel(Pixels& p, int x, int y, uint32_t rgb);
// Storage for a surface: a FOURCC format, or RGB32 for 0.
bool MakePixels(Pixels* p, DWORD fourcc, int width, int height);
void Dirty(Pixels& p, const RECT& r);
// Takes the dirty region (false when nothing changed).
bool TakeDirty(Pixels& p, RECT* r);
// The window's monitor and its client area relative to that monitor.
bool WindowOnMonitor(HWND hwnd, int* monitor, RECT* client);
bool Direct3DOffered();
bool ClientRectOnMonitor(HWND hwnd, int monitor, RECT* out);
bool IntersectRect(const RECT& a, const RECT& b, RECT* out);
uint32_t YuvToRgbRule(int y, int u, int v);
void StoreRawPixel(BYTE* at, int bpp, DWORD v);
// The registry's blit bookkeeping: counts the call and takes its fault;
// records the outcome (and a fill that ran its checks).
HRESULT BeginBlt();
void EndBlt(const NvsBltRecord& rec, bool filled);

enum SurfaceKind { kPrimary, kOffscreen, kOverlay };
NvsDisplayStats& Stats();  // under Mutex()

}  // namespace nvsdisplay

struct NvsSurfaceImpl {
  // Guards the fields below and the pixels of a surface that is not a
  // framebuffer (see nvsdisplay::Pixels for framebuffers).
  std::recursive_mutex mu;
  int kind = nvsdisplay::kOffscreen;
  int monitor = 0;
  std::shared_ptr<nvsdisplay::Pixels> pixels;
  DWORD flags = 0;
  DWORD caps = 0;
  bool lost = false;
  bool locked = false;
  IDirectDrawClipper* clipper = nullptr;
  uintptr_t dc = 0;
  nvsdisplay::BlitState blit;  // blits into this surface
  // The pixel buffers this surface has had. A picture shown on a
  // framebuffer holds the buffer it was blitted from, so a write to the
  // surface first moves it to a buffer nothing else holds (WillWrite).
  std::vector<std::shared_ptr<nvsdisplay::Pixels>> buffers;
};
void FreeScaler(NvsSurfaceImpl* impl);
// Before a surface that is not a framebuffer is written: when a picture shown
// on a framebuffer still holds its pixels, the surface moves to a buffer of
// its own, with the same contents when `keep`. Under the surface's lock.
void WillWrite(NvsSurfaceImpl* impl, bool keep);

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
