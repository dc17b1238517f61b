// Software video device: devices, surfaces, clippers, device contexts,
// scaled and clipped blits, fills, faults and counters.
#include <algorithm>
#include <cstring>
#include <map>
#include <new>

#include "platform/display.h"
#include "platform/display_internal.h"
#include "platform/window.h"
#include "platform/testhooks.h"

// The stand-in's own id; the device does not look at it.
const IID IID_IDirectDraw7 = {0x4E565344u, 0x0007, 0x0000, {'D', 'D', 'R', 'A', 'W', '7', 0, 0}};

namespace nvsdisplay {
namespace {

// Limit for each side of a surface that CreateSurface makes. At 4 bytes per pixel a row then takes
// at most 65536 bytes, far within the int arithmetic of the pitch.
const int kMaxSurfaceSide = 16384;


// One fault point: a count of 0 is idle, a positive count fails that many calls, and a negative
// one fails every call until it is set again. An error of 0 stands for the code from DefaultError.
struct FaultState {
  int count = 0;
  HRESULT error = 0;
};

struct OverlayShow {
  IDirectDrawSurface7* overlay = nullptr;  // holds a reference
  RECT source{0, 0, 0, 0};
  RECT dest{0, 0, 0, 0};  // on the monitor
  DWORD key = 0;          // key in the display format
};

// Everything the device shares between its objects, guarded by mu. The mutex is recursive because
// locked functions call each other and because a Release under the lock can run a destructor that
// locks it again. Where a surface's own mutex is needed too, mu is taken first.
struct State {
  std::recursive_mutex mu;
  NvsDisplayConfig config;
  FaultState faults[NVS_FAULT_COUNT];
  NvsDisplayStats stats;
  std::map<int, std::shared_ptr<Pixels>> framebuffers;
  // Maps handles to surfaces. GetDC holds a reference for each entry until ReleaseDC removes it,
  // so the raw pointer stays valid.
  std::map<uintptr_t, IDirectDrawSurface7*> dcs;
  // Handles are plain numbers that count up from a value above zero, because 0 in a surface's dc
  // field means that no context is out.
  uintptr_t nextDc = 0x1000;
  int liveSurfaces = 0;
  std::map<int, OverlayShow> overlays;  // by monitor
};

State& S() {
  // Never destroyed: objects may be released by static destructors.
  static State* s = new State();
  return *s;
}

// Picks an error that fits the failing call when a test named none, so that callers meet the codes
// of the right interface.
HRESULT DefaultError(NvsDisplayFault f) {
  switch (f) {
    case NVS_FAULT_CREATE_DEVICE: return DDERR_NODIRECTDRAWHW;
    case NVS_FAULT_CREATE_PRIMARY:
    case NVS_FAULT_CREATE_OFFSCREEN:
    case NVS_FAULT_CREATE_OVERLAY: return DDERR_OUTOFMEMORY;
    case NVS_FAULT_GET_DC: return DDERR_CANTCREATEDC;
    case NVS_FAULT_LOCK_LOST: return DDERR_SURFACELOST;
    case NVS_FAULT_D3D_CREATE_DEVICE: return D3DERR_NOTAVAILABLE;
    case NVS_FAULT_D3D_CREATE_SURFACE:
    case NVS_FAULT_D3D_LOCK:
    case NVS_FAULT_D3D_STRETCH:
    case NVS_FAULT_D3D_PRESENT: return D3DERR_INVALIDCALL;
    case NVS_FAULT_D3D_STILLDRAWING: return D3DERR_WASSTILLDRAWING;
    default: return DDERR_GENERIC;
  }
}

// Consumes one injected failure at the point; 0 when the call may go on.
HRESULT TakeFault(NvsDisplayFault f) {
  FaultState& fs = S().faults[f];
  if (fs.count == 0) return 0;
  // A negative count is left alone, which makes the fault permanent.
  if (fs.count > 0) --fs.count;
  return fs.error ? fs.error : DefaultError(f);
}

// Position of the lowest set bit: the green mask 0x07E0 gives 5. The test on m makes an empty mask
// give 0 instead of looping for ever.
int Ctz(DWORD m) {
  int n = 0;
  while (m && !(m & 1)) {
    m >>= 1;
    ++n;
  }
  return n;
}

int Bits(DWORD m) {
  int n = 0;
  // m &= m - 1 clears the lowest set bit, so the loop runs once per set bit: 6 times for 0x07E0.
  for (; m; m &= m - 1) ++n;
  return n;
}

// Fits a value from 0 to 255 into the channel's width by dropping low bits, then shifts it into
// place. For 200 and the mask 0x07E0 that is 200 >> 2 = 50, and 50 << 5 = 0x0640.
DWORD PackChannel(int value, DWORD mask) {
  int bits = Bits(mask);
  if (bits == 0) return 0;
  DWORD v = bits >= 8 ? static_cast<DWORD>(value) << (bits - 8) : static_cast<DWORD>(value) >> (8 - bits);
  return (v << Ctz(mask)) & mask;
}

// Scales back to 0..255 with rounding, so the largest channel value becomes exactly 255. With 5
// bits, 31 gives 255 and 16 gives (16 * 255 + 15) / 31 = 132.
int UnpackChannel(DWORD pixel, DWORD mask) {
  int bits = Bits(mask);
  if (bits == 0) return 0;
  DWORD v = (pixel & mask) >> Ctz(mask);
  DWORD max = (bits >= 32) ? 0xFFFFFFFFu : ((1u << bits) - 1);
  // The product is formed in 64 bits because a wide mask times 255 would overflow 32.
  return static_cast<int>((static_cast<uint64_t>(v) * 255 + max / 2) / max);
}

int Clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Integer BT.601 conversion from limited range, with coefficients scaled by 256 and 128 added for
// rounding. Luma 16 gives black; luma 235 with neutral chroma gives (298 * 219 + 128) >> 8 = 255.
// Values outside the range are clamped.
uint32_t YuvToRgb(int y, int u, int v) {
  int c = y - 16, d = u - 128, e = v - 128;
  int r = Clamp255((298 * c + 409 * e + 128) >> 8);
  int g = Clamp255((298 * c - 100 * d - 208 * e + 128) >> 8);
  int b = Clamp255((298 * c + 516 * d + 128) >> 8);
  return (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) | static_cast<uint32_t>(b);
}

// The opposite direction with the same scaling. White sums to (220 * 255 + 128) >> 8 = 219, plus
// 16 is luma 235, and its chroma terms cancel to 128. Rounding means that a round trip need not
// return the exact colour.
void RgbToYuv(uint32_t rgb, int* y, int* u, int* v) {
  int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  *y = Clamp255(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
  *u = Clamp255(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
  *v = Clamp255(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

// The flag is tested too, because dwFourCC carries meaning only when DDPF_FOURCC is set.
bool IsFourCC(const Pixels& p, DWORD code) {
  return (p.format.dwFlags & DDPF_FOURCC) && p.format.dwFourCC == code;
}

// Assembles the pixel byte by byte, lowest first, so 3-byte pixels and unaligned addresses need no
// special case. StoreRaw writes the same order.
DWORD LoadRaw(const BYTE* at, int bpp) {
  DWORD v = 0;
  for (int i = 0; i < bpp; ++i) v |= static_cast<DWORD>(at[i]) << (8 * i);
  return v;
}

void StoreRaw(BYTE* at, int bpp, DWORD v) {
  for (int i = 0; i < bpp; ++i) at[i] = static_cast<BYTE>(v >> (8 * i));
}

// Stores one colour in whatever format the surface has. It checks no bounds and marks nothing
// dirty, so both are up to the caller.
void WriteRgb(Pixels& p, int x, int y, uint32_t rgb) {
  if (IsFourCC(p, NVS_FOURCC_YV12)) {
    int yy, uu, vv;
    RgbToYuv(rgb, &yy, &uu, &vv);
    // In YV12 the V plane follows the luma plane and U comes last. With pitch 16 and height 4, V
    // starts at byte 64, U at 64 + 8 * 2 = 80, and the surface ends at 96.
    BYTE* vplane = p.mem.data() + static_cast<size_t>(p.pitch) * p.height;
    BYTE* uplane = vplane + static_cast<size_t>(p.pitch / 2) * ((p.height + 1) / 2);
    p.mem[static_cast<size_t>(y) * p.pitch + x] = static_cast<BYTE>(yy);
    // One chroma sample serves a block of 2 x 2 pixels, so the last pixel written in the block
    // sets the chroma for all four.
    vplane[static_cast<size_t>(y / 2) * (p.pitch / 2) + x / 2] = static_cast<BYTE>(vv);
    uplane[static_cast<size_t>(y / 2) * (p.pitch / 2) + x / 2] = static_cast<BYTE>(uu);
    return;
  }
  if (IsFourCC(p, NVS_FOURCC_UYVY)) {
    int yy, uu, vv;
    RgbToYuv(rgb, &yy, &uu, &vv);
    // Two neighbouring pixels share four bytes in the order U, Y, V, Y. For x = 5 the group starts
    // at 4 * 2 = 8 and the luma lies at 8 + 3 = 11.
    BYTE* pair = p.mem.data() + static_cast<size_t>(y) * p.pitch + (x & ~1) * 2;
    pair[0] = static_cast<BYTE>(uu);
    pair[2] = static_cast<BYTE>(vv);
    pair[(x & 1) ? 3 : 1] = static_cast<BYTE>(yy);
    return;
  }
  DWORD v = PackChannel((rgb >> 16) & 0xFF, p.rMask) | PackChannel((rgb >> 8) & 0xFF, p.gMask) |
            PackChannel(rgb & 0xFF, p.bMask);
  StoreRaw(p.mem.data() + static_cast<size_t>(y) * p.pitch + static_cast<size_t>(x) * p.bytesPerPixel,
           p.bytesPerPixel, v);
}

// Sets both the format that callers are told and the masks the device itself draws with. The two
// differ for the palette and non-RGB modes, where the reported format has no colour masks but
// drawing still needs some.
void FillFormat(NvsDisplayFormat f, Pixels* p) {
  DDPIXELFORMAT& pf = p->format;
  pf = DDPIXELFORMAT{};
  pf.dwSize = sizeof(DDPIXELFORMAT);
  pf.dwFlags = DDPF_RGB;
  switch (f) {
    case NVS_DISPLAY_RGB24:
      pf.dwRGBBitCount = 24;
      pf.dwRBitMask = 0xFF0000; pf.dwGBitMask = 0xFF00; pf.dwBBitMask = 0xFF;
      break;
    case NVS_DISPLAY_RGB565:
      pf.dwRGBBitCount = 16;
      pf.dwRBitMask = 0xF800; pf.dwGBitMask = 0x07E0; pf.dwBBitMask = 0x001F;
      break;
    case NVS_DISPLAY_RGB555:
      pf.dwRGBBitCount = 16;
      pf.dwRBitMask = 0x7C00; pf.dwGBitMask = 0x03E0; pf.dwBBitMask = 0x001F;
      break;
    case NVS_DISPLAY_PAL8:
      pf.dwFlags = DDPF_RGB | DDPF_PALETTEINDEXED8;
      pf.dwRGBBitCount = 8;
      break;
    case NVS_DISPLAY_NONRGB:
      pf.dwFlags = 0;
      pf.dwRGBBitCount = 32;
      break;
    // Red and blue trade places compared with the usual 565 layout, so code that assumes the order
    // instead of reading the masks shows wrong colours.
    case NVS_DISPLAY_RGB16_ODD:
      pf.dwRGBBitCount = 16;
      pf.dwRBitMask = 0x001F; pf.dwGBitMask = 0x07E0; pf.dwBBitMask = 0xF800;
      break;
    case NVS_DISPLAY_RGB32:
    default:
      pf.dwRGBBitCount = 32;
      pf.dwRBitMask = 0xFF0000; pf.dwGBitMask = 0xFF00; pf.dwBBitMask = 0xFF;
      break;
  }
  p->bytesPerPixel = static_cast<int>(pf.dwRGBBitCount / 8);
  if (f == NVS_DISPLAY_PAL8) {
    // Palette bytes are treated as 3-3-2 colour: three bits red, three green, two blue.
    p->rMask = 0xE0; p->gMask = 0x1C; p->bMask = 0x03;
  } else if (f == NVS_DISPLAY_NONRGB) {
    p->rMask = 0xFF0000; p->gMask = 0xFF00; p->bMask = 0xFF;
  } else {
    p->rMask = pf.dwRBitMask; p->gMask = pf.dwGBitMask; p->bMask = pf.dwBBitMask;
  }
}

// Rounds up to a multiple of 16: 16 stays 16 and 17 becomes 32. The halved chroma pitch of YV12 is
// therefore exact.
LONG Align16(LONG v) { return (v + 15) & ~15; }

// Lays out storage for a surface of the given format; false when too large.
bool Allocate(Pixels* p, int w, int h) {
  p->width = w;
  p->height = h;
  size_t bytes;
  if (IsFourCC(*p, NVS_FOURCC_YV12)) {
    p->pitch = Align16(w);
    // A full luma plane plus two chroma planes of half the pitch and half the rows, rounded up so
    // that an odd last row has chroma too. WriteRgb and ReadRgb compute plane addresses from the
    // same terms.
    bytes = static_cast<size_t>(p->pitch) * h + 2 * static_cast<size_t>(p->pitch / 2) * ((h + 1) / 2);
  } else if (IsFourCC(*p, NVS_FOURCC_UYVY)) {
    // The width is rounded up to even because two pixels share one group: 5 pixels need 6 * 2 = 12
    // bytes, which gives a pitch of 16.
    p->pitch = Align16(((w + 1) & ~1) * 2);
    bytes = static_cast<size_t>(p->pitch) * h;
  } else {
    p->pitch = Align16(w * p->bytesPerPixel);
    bytes = static_cast<size_t>(p->pitch) * h;
  }
  try {
    // The storage starts zeroed. That is black in the RGB formats, while zero luma and chroma
    // convert to a green, (0, 135, 0).
    p->mem.assign(bytes, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Grows one bounding rectangle instead of keeping a list, so two small distant changes make
// everything between them dirty too. dirtyRect has meaning only while dirty is set. The separate
// dirtyMu lets this run without the device lock.
void MarkDirty(Pixels& p, const RECT& r) {
  if (r.right <= r.left || r.bottom <= r.top) return;
  std::lock_guard<std::mutex> lock(p.dirtyMu);
  if (!p.dirty) {
    p.dirtyRect = r;
    p.dirty = true;
    return;
  }
  p.dirtyRect.left = std::min(p.dirtyRect.left, r.left);
  p.dirtyRect.top = std::min(p.dirtyRect.top, r.top);
  p.dirtyRect.right = std::max(p.dirtyRect.right, r.right);
  p.dirtyRect.bottom = std::max(p.dirtyRect.bottom, r.bottom);
}

BOOL CALLBACK_CollectMonitor(HMONITOR monitor, HDC, LPRECT rect, LPARAM data) {
  auto* list = reinterpret_cast<std::vector<std::pair<HMONITOR, RECT>>*>(data);
  list->push_back({monitor, rect ? *rect : RECT{0, 0, 0, 0}});
  return TRUE;
}

// A position in this list is the monitor number used throughout the device. The list is read anew
// on every call, so a number is tied to the current enumeration order.
std::vector<std::pair<HMONITOR, RECT>> Monitors() {
  std::vector<std::pair<HMONITOR, RECT>> list;
  EnumDisplayMonitors(nullptr, nullptr, CALLBACK_CollectMonitor, reinterpret_cast<LPARAM>(&list));
  return list;
}

int MonitorIndexOf(HMONITOR monitor) {
  std::vector<std::pair<HMONITOR, RECT>> list = Monitors();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].first == monitor) return static_cast<int>(i);
  }
  return -1;
}

// Puts the monitor number into Data2 so that DirectDrawCreateEx can read it back and rebuild the
// same GUID to check it.
GUID MonitorGuid(int index) {
  GUID g{};
  g.Data1 = 0x4E565344u;  // device number in Data2
  g.Data2 = static_cast<uint16_t>(index);
  g.Data3 = 0x4D4F;
  return g;
}

// A missing GUID and an all-zero one both select the default device.
bool IsZeroGuid(const GUID* g) {
  static const GUID zero{};
  return g == nullptr || memcmp(g, &zero, sizeof(GUID)) == 0;
}

// Screen rectangle of the window's client area, relative to a monitor.
bool ClientOnMonitor(HWND hwnd, int monitor, RECT* out) {
  // The result is not clipped. With a monitor starting at 1920 and a client area at screen
  // position 2000, left is 80; a window hanging over the left edge gives a negative value.
  RECT client{0, 0, 0, 0};
  if (!hwnd || !GetClientRect(hwnd, &client)) return false;
  POINT origin{0, 0};
  if (!ClientToScreen(hwnd, &origin)) return false;
  RECT m = MonitorRect(monitor);
  out->left = origin.x - m.left;
  out->top = origin.y - m.top;
  out->right = out->left + (client.right - client.left);
  out->bottom = out->top + (client.bottom - client.top);
  return true;
}

bool Intersect(const RECT& a, const RECT& b, RECT* out) {
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  // Right and bottom are exclusive, so rectangles that merely touch, such as 0..10 and 10..20, do
  // not intersect.
  if (r.right <= r.left || r.bottom <= r.top) {
    *out = RECT{0, 0, 0, 0};
    return false;
  }
  *out = r;
  return true;
}

}  // namespace

HRESULT Fault(NvsDisplayFault f) {
  std::lock_guard<std::recursive_mutex> lock(S().mu);
  return TakeFault(f);
}
// The blit is counted before the fault is taken, so failed attempts appear in the total. EndBlt
// adds the record and the fill count separately.
HRESULT BeginBlt() {
  std::lock_guard<std::recursive_mutex> lock(S().mu);
  S().stats.blits++;
  return TakeFault(NVS_FAULT_BLT);
}
void EndBlt(const NvsBltRecord& rec, bool filled) {
  std::lock_guard<std::recursive_mutex> lock(S().mu);
  if (filled) S().stats.colorFills++;
  S().stats.lastBlt = rec;
}
bool ClientRectOnMonitor(HWND hwnd, int monitor, RECT* out) { return ClientOnMonitor(hwnd, monitor, out); }
bool IntersectRect(const RECT& a, const RECT& b, RECT* out) { return Intersect(a, b, out); }
uint32_t YuvToRgbRule(int y, int u, int v) { return YuvToRgb(y, u, v); }
void StoreRawPixel(BYTE* at, int bpp, DWORD v) { StoreRaw(at, bpp, v); }
void WritePixel(Pixels& p, int x, int y, uint32_t rgb) { WriteRgb(p, x, y, rgb); }
// Prepares pixels outside any surface: planar or packed YUV for a nonzero fourcc, otherwise 32-bit
// RGB regardless of the configured display format. False means that the memory could not be had.
bool MakePixels(Pixels* p, DWORD fourcc, int width, int height) {
  if (fourcc) {
    p->format = DDPIXELFORMAT{};
    p->format.dwSize = sizeof(DDPIXELFORMAT);
    p->format.dwFlags = DDPF_FOURCC;
    p->format.dwFourCC = fourcc;
    p->bytesPerPixel = 0;
    p->rMask = p->gMask = p->bMask = 0;
  } else {
    FillFormat(NVS_DISPLAY_RGB32, p);
  }
  return Allocate(p, width, height);
}
void Dirty(Pixels& p, const RECT& r) { MarkDirty(p, r); }
// Reading the rectangle and clearing the flag happen under one lock, so a change marked at the
// same moment is either in this result or kept for the next call.
bool TakeDirty(Pixels& p, RECT* r) {
  std::lock_guard<std::mutex> lock(p.dirtyMu);
  if (!p.dirty) return false;
  *r = p.dirtyRect;
  p.dirty = false;
  return true;
}
// The monitor number is written even on failure, where it may be -1. The client rectangle is
// relative to that monitor.
bool WindowOnMonitor(HWND hwnd, int* monitor, RECT* client) {
  *monitor = MonitorIndexOf(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST));
  return *monitor >= 0 && ClientOnMonitor(hwnd, *monitor, client);
}
bool Direct3DOffered() { return S().config.direct3d; }
NvsDisplayStats& Stats() { return S().stats; }

// The same recursive mutex that the functions here take, so a caller that already holds it may
// still call them.
std::recursive_mutex& Mutex() { return S().mu; }

int MonitorCount() { return static_cast<int>(Monitors().size()); }

RECT MonitorRect(int monitor) {
  std::vector<std::pair<HMONITOR, RECT>> list = Monitors();
  if (monitor < 0 || monitor >= static_cast<int>(list.size())) return RECT{0, 0, 0, 0};
  return list[monitor].second;
}

// Returns the monitor's picture memory and creates it on first use. A change of monitor size or
// display format replaces it with a blank one, while holders of the old pointer keep the old
// memory alive. An unknown monitor has an empty rectangle and gives nullptr.
std::shared_ptr<Pixels> MonitorFramebuffer(int monitor) {
  State& s = S();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  RECT r = MonitorRect(monitor);
  int w = r.right - r.left, h = r.bottom - r.top;
  if (w <= 0 || h <= 0) return nullptr;
  std::shared_ptr<Pixels>& fb = s.framebuffers[monitor];
  auto made = std::make_shared<Pixels>();
  FillFormat(s.config.format, made.get());
  // A candidate is filled in first so that the whole format can be compared bytewise; memory is
  // allocated for it only if it will replace the old one.
  if (!fb || fb->width != w || fb->height != h || memcmp(&fb->format, &made->format, sizeof(DDPIXELFORMAT)) != 0) {
    if (!Allocate(made.get(), w, h)) return nullptr;
    fb = made;
  }
  return fb;
}

// Gives 0x00RRGGBB for any format, and black for a position outside the surface.
uint32_t ReadRgb(const Pixels& p, int x, int y) {
  if (x < 0 || y < 0 || x >= p.width || y >= p.height) return 0;
  if (IsFourCC(p, NVS_FOURCC_YV12)) {
    const BYTE* vplane = p.mem.data() + static_cast<size_t>(p.pitch) * p.height;
    const BYTE* uplane = vplane + static_cast<size_t>(p.pitch / 2) * ((p.height + 1) / 2);
    size_t ci = static_cast<size_t>(y / 2) * (p.pitch / 2) + x / 2;
    return YuvToRgb(p.mem[static_cast<size_t>(y) * p.pitch + x], uplane[ci], vplane[ci]);
  }
  if (IsFourCC(p, NVS_FOURCC_UYVY)) {
    const BYTE* pair = p.mem.data() + static_cast<size_t>(y) * p.pitch + (x & ~1) * 2;
    return YuvToRgb(pair[(x & 1) ? 3 : 1], pair[0], pair[2]);
  }
  const BYTE* at = p.mem.data() + static_cast<size_t>(y) * p.pitch + static_cast<size_t>(x) * p.bytesPerPixel;
  // Shortcut for the common byte layout. It gives the same result as the mask code below, since
  // unpacking an 8-bit channel changes nothing.
  if (p.bytesPerPixel >= 3 && p.rMask == 0xFF0000 && p.gMask == 0xFF00 && p.bMask == 0xFF) {
    return (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[1]) << 8) | at[0];
  }
  DWORD v = LoadRaw(at, p.bytesPerPixel);
  return (static_cast<uint32_t>(UnpackChannel(v, p.rMask)) << 16) |
         (static_cast<uint32_t>(UnpackChannel(v, p.gMask)) << 8) | static_cast<uint32_t>(UnpackChannel(v, p.bMask));
}

}  // namespace nvsdisplay

using namespace nvsdisplay;

// ---- surfaces --------------------------------------------------------------



ULONG NvsDisplayObject::AddRef() { return static_cast<ULONG>(++m_refs); }

ULONG NvsDisplayObject::Release() {
  // The count is kept in a local because the object, and m_refs with it, may be gone before the
  // return.
  int left = --m_refs;
  if (left == 0) delete this;
  return static_cast<ULONG>(left < 0 ? 0 : left);
}

// Runs when the last reference goes. The device lock is held throughout, so the handle table and
// counters change together with the object's end.
IDirectDrawSurface7::~IDirectDrawSurface7() {
  State& s = S();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  if (m_impl) {
    if (m_impl->clipper) m_impl->clipper->Release();
    if (m_impl->dc) s.dcs.erase(m_impl->dc);
    FreeScaler(m_impl);
    delete m_impl;
    m_impl = nullptr;
  }
  s.stats.surfacesReleased++;
  s.liveSurfaces--;
}

HRESULT IDirectDrawSurface7::GetSurfaceDesc(LPDDSURFACEDESC2 desc) {
  if (!desc) return DDERR_INVALIDPARAMS;
  std::lock_guard<std::recursive_mutex> lock(m_impl->mu);
  const Pixels& p = *m_impl->pixels;
  // The caller's structure is replaced as a whole, including dwSize and anything it held before.
  // No memory pointer is given; that takes Lock.
  DDSURFACEDESC2 d{};
  d.dwSize = sizeof(DDSURFACEDESC2);
  d.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PITCH | DDSD_PIXELFORMAT;
  d.dwWidth = static_cast<DWORD>(p.width);
  d.dwHeight = static_cast<DWORD>(p.height);
  d.lPitch = p.pitch;
  d.ddpfPixelFormat = p.format;
  d.ddsCaps.dwCaps = m_impl->caps;
  *desc = d;
  return DD_OK;
}

HRESULT IDirectDrawSurface7::GetPixelFormat(LPDDPIXELFORMAT format) {
  if (!format) return DDERR_INVALIDPARAMS;
  std::lock_guard<std::recursive_mutex> lock(m_impl->mu);
  *format = m_impl->pixels->format;
  return DD_OK;
}

// Takes injected faults first, then checks the surface's state and the rectangle, and only then
// hands out the address. The locked flag is set last, so a failed call needs no Unlock.
HRESULT IDirectDrawSurface7::Lock(LPRECT rect, LPDDSURFACEDESC2 desc, DWORD flags, HANDLE) {
  if (!desc) return DDERR_INVALIDPARAMS;
  State& s = S();
  // Faults are drawn under the device lock and applied under the surface lock, so the two are not
  // held at once here.
  HRESULT lostFault = 0, fault = 0;
  {
    std::lock_guard<std::recursive_mutex> registry(s.mu);
    s.stats.locks++;
    lostFault = TakeFault(NVS_FAULT_LOCK_LOST);
    // The general fault is left unspent when the lost fault fires, so one call uses up at most one
    // of them.
    if (!lostFault) fault = TakeFault(NVS_FAULT_LOCK);
  }
  std::lock_guard<std::recursive_mutex> lock(m_impl->mu);
  if (lostFault) {
    m_impl->lost = true;
    return lostFault;
  }
  if (fault) {
    // A general fault set up with this code also has to leave the surface lost; otherwise the next
    // Lock would succeed without a Restore.
    if (fault == DDERR_SURFACELOST) m_impl->lost = true;
    return fault;
  }
  if (m_impl->lost) return DDERR_SURFACELOST;
  if (m_impl->locked) return DDERR_SURFACEBUSY;
  // A rectangle on a YUV surface is refused further down, so that case does not announce a write.
  // The second argument is false only for a whole-surface lock with DDLOCK_DISCARDCONTENTS, where
  // the caller gives up the old contents.
  if (!rect || !(m_impl->pixels->format.dwFlags & DDPF_FOURCC)) {
    WillWrite(m_impl, rect || !(flags & DDLOCK_DISCARDCONTENTS));
  }
  Pixels& p = *m_impl->pixels;
  size_t offset = 0;
  if (rect) {
    if (rect->left < 0 || rect->top < 0 || rect->right > p.width || rect->bottom > p.height ||
        rect->left >= rect->right || rect->top >= rect->bottom || (p.format.dwFlags & DDPF_FOURCC)) {
      return DDERR_INVALIDRECT;
    }
    // Address of the rectangle's first pixel. With a pitch of 1280, 2 bytes per pixel, top 2 and
    // left 10 the offset is 2560 + 20 = 2580.
    offset = static_cast<size_t>(rect->top) * p.pitch + static_cast<size_t>(rect->left) * p.bytesPerPixel;
  }
  if (m_impl->kind == kPrimary) {
    // The caller reads and writes the memory itself: pictures shown on the
    // framebuffer become pixels first.
    std::shared_lock<std::shared_mutex> writing(p.rw);
    SettleAll(p);
  }
  // Overwrites all of desc, so the pointer and its flag can only be added afterwards. The surface
  // mutex is recursive and may be taken again inside.
  GetSurfaceDesc(desc);
  desc->dwFlags |= DDSD_LPSURFACE;
  desc->lpSurface = p.mem.data() + offset;
  m_impl->locked = true;
  if (m_impl->kind == kPrimary) MarkDirty(p, RECT{0, 0, p.width, p.height});
  return DD_OK;
}

HRESULT IDirectDrawSurface7::Unlock(LPRECT) {
  std::lock_guard<std::recursive_mutex> lock(m_impl->mu);
  if (!m_impl->locked) return DDERR_NOTLOCKED;
  m_impl->locked = false;
  return DD_OK;
}

HRESULT IDirectDrawSurface7::SetClipper(IDirectDrawClipper* clipper) {
  if (HRESULT f = Fault(NVS_FAULT_SET_CLIPPER)) return f;
  std::lock_guard<std::recursive_mutex> lock(m_impl->mu);
  // The new clipper gains its reference before the old one loses its own. When both are the same
  // object, the other order could destroy it in between. NULL detaches the clipper.
  if (clipper) clipper->AddRef();
  if (m_impl->clipper) m_impl->clipper->Release();
  m_impl->clipper = clipper;
  return DD_OK;
}

HRESULT IDirectDrawSurface7::GetClipper(IDirectDrawClipper** clipper) {
  if (!clipper) return DDERR_INVALIDPARAMS;
  std::lock_guard<std::recursive_mutex> lock(m_impl->mu);
  *clipper = m_impl->clipper;
  // Without a clipper the caller gets an error and a null pointer; otherwise the added reference
  // is the caller's to release.
  if (!*clipper) return DDERR_GENERIC;
  (*clipper)->AddRef();
  return DD_OK;
}

HRESULT IDirectDrawSurface7::IsLost() {
  std::lock_guard<std::recursive_mutex> lock(m_impl->mu);
  return m_impl->lost ? DDERR_SURFACELOST : DD_OK;
}

// Only a lost surface is changed: it becomes usable again with zeroed contents, so the caller has
// to redraw. The call is counted in either case.
HRESULT IDirectDrawSurface7::Restore() {
  State& s = S();
  {
    std::lock_guard<std::recursive_mutex> registry(s.mu);
    s.stats.restores++;
  }
  std::lock_guard<std::recursive_mutex> lock(m_impl->mu);
  if (m_impl->lost) {
    m_impl->lost = false;
    WillWrite(m_impl, false);
    std::unique_lock<std::shared_mutex> pixels(m_impl->pixels->rw);
    std::fill(m_impl->pixels->mem.begin(), m_impl->pixels->mem.end(), 0);
    DropLayers(*m_impl->pixels);
    pixels.unlock();
    if (m_impl->kind == kPrimary) MarkDirty(*m_impl->pixels, RECT{0, 0, m_impl->pixels->width, m_impl->pixels->height});
  }
  return DD_OK;
}

HRESULT IDirectDrawSurface7::GetDC(HDC* dc) {
  if (!dc) return DDERR_INVALIDPARAMS;
  State& s = S();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  s.stats.getDCs++;
  *dc = nullptr;
  if (HRESULT f = TakeFault(NVS_FAULT_GET_DC)) return f;
  std::lock_guard<std::recursive_mutex> surface(m_impl->mu);
  if (m_impl->lost) return DDERR_SURFACELOST;
  // One context at a time, and none while the surface is locked, because both give direct access
  // to the same memory.
  if (m_impl->dc || m_impl->locked) return DDERR_SURFACEBUSY;
  WillWrite(m_impl, true);
  uintptr_t handle = s.nextDc++;
  m_impl->dc = handle;
  s.dcs[handle] = this;
  // The handle table holds this reference, so a caller may drop the surface while its context is
  // still out. ReleaseDC gives it back.
  AddRef();
  *dc = reinterpret_cast<HDC>(handle);
  return DD_OK;
}

HRESULT IDirectDrawSurface7::ReleaseDC(HDC dc) {
  State& s = S();
  std::unique_lock<std::recursive_mutex> lock(s.mu);
  uintptr_t handle = reinterpret_cast<uintptr_t>(dc);
  {
    std::lock_guard<std::recursive_mutex> surface(m_impl->mu);
    if (!handle || m_impl->dc != handle) return DDERR_NODC;
    s.dcs.erase(handle);
    m_impl->dc = 0;
    // Drawing through a context leaves no record of what it touched, so the whole framebuffer
    // counts as changed.
    if (m_impl->kind == kPrimary) MarkDirty(*m_impl->pixels, RECT{0, 0, m_impl->pixels->width, m_impl->pixels->height});
  }
  Release();
  return DD_OK;
}

// Shows, moves or hides an overlay on the monitor of dest. Nothing is drawn here: the placement is
// stored, and CompositePixel mixes the picture in whenever the monitor is read. Each monitor has
// one entry, and the entry owns a reference to its overlay.
HRESULT IDirectDrawSurface7::UpdateOverlay(LPRECT sourceRect, IDirectDrawSurface7* dest, LPRECT destRect, DWORD flags,
                                           DDOVERLAYFX* fx) {
  State& s = S();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  if (m_impl->kind != kOverlay || !dest || dest->m_impl->kind != kPrimary) return DDERR_INVALIDPARAMS;
  int monitor = dest->m_impl->monitor;
  auto hide = [&]() {
    auto it = s.overlays.find(monitor);
    // Hiding has no effect when another overlay has taken over the monitor. The entry is erased
    // before the reference goes, so the table never names a released surface.
    if (it != s.overlays.end() && it->second.overlay == this) {
      s.overlays.erase(it);
      Release();
    }
  };
  if (flags & DDOVER_HIDE) {
    hide();
    MarkDirty(*dest->m_impl->pixels, RECT{0, 0, dest->m_impl->pixels->width, dest->m_impl->pixels->height});
    return DD_OK;
  }
  if (!(flags & DDOVER_SHOW)) return DDERR_INVALIDPARAMS;
  if (m_impl->lost) return DDERR_SURFACELOST;
  const Pixels& p = *m_impl->pixels;
  RECT src = sourceRect ? *sourceRect : RECT{0, 0, p.width, p.height};
  if (src.left < 0 || src.top < 0 || src.right > p.width || src.bottom > p.height || src.right <= src.left ||
      src.bottom <= src.top) {
    return DDERR_INVALIDRECT;
  }
  const Pixels& fb = *dest->m_impl->pixels;
  RECT dr = destRect ? *destRect : RECT{0, 0, fb.width, fb.height};
  // The destination may reach beyond the monitor; only its size has to be positive, since
  // CompositePixel is asked about pixels on the monitor.
  if (dr.right <= dr.left || dr.bottom <= dr.top) return DDERR_INVALIDRECT;
  OverlayShow show;
  show.overlay = this;
  show.source = src;
  show.dest = dr;
  // Without the override the key stays 0, so the overlay appears where the framebuffer is black.
  if ((flags & DDOVER_KEYDESTOVERRIDE) && fx) {
    // The key is given as 0x00RRGGBB-like display value; compare by colour.
    show.key = fx->dckDestColorkey.dwColorSpaceLowValue;
  }
  auto it = s.overlays.find(monitor);
  if (it != s.overlays.end()) {
    // A different overlay takes over: the entry's old reference is released and one for this
    // surface added. When the same overlay is only moved, the reference already held stays.
    if (it->second.overlay != this) {
      it->second.overlay->Release();
      AddRef();
    }
    it->second = show;
  } else {
    AddRef();
    s.overlays[monitor] = show;
  }
  MarkDirty(*dest->m_impl->pixels, RECT{0, 0, fb.width, fb.height});
  return DD_OK;
}

// Colour a viewer sees at one pixel. The overlay replaces the framebuffer only inside its
// destination and only where the framebuffer holds the key colour, so windows painted over the key
// hide the video.
uint32_t nvsdisplay::CompositePixel(int monitor, const Pixels& fb, int x, int y) {
  State& s = S();
  uint32_t rgb = ReadRgb(fb, x, y);
  if (s.overlays.empty()) return rgb;
  auto it = s.overlays.find(monitor);
  if (it == s.overlays.end()) return rgb;
  const OverlayShow& o = it->second;
  if (x < o.dest.left || x >= o.dest.right || y < o.dest.top || y >= o.dest.bottom) return rgb;
  // The key is kept in the display format; compare raw storage values.
  DWORD raw = 0;
  if (!(fb.format.dwFlags & DDPF_FOURCC)) {
    raw = LoadRaw(fb.mem.data() + static_cast<size_t>(y) * fb.pitch + static_cast<size_t>(x) * fb.bytesPerPixel,
                  fb.bytesPerPixel);
  }
  // Only the colour bits count (a blit may leave the unused byte set).
  if ((raw & (fb.rMask | fb.gMask | fb.bMask)) != (o.key & (fb.rMask | fb.gMask | fb.bMask))) return rgb;
  const Pixels& op = *o.overlay->Impl()->pixels;
  int sw = o.source.right - o.source.left, sh = o.source.bottom - o.source.top;
  int dw = o.dest.right - o.dest.left, dh = o.dest.bottom - o.dest.top;
  // Maps the centre of the screen pixel to the source, in 64 bits to avoid overflow. For 4 source
  // columns on 8 screen columns, column 3 gives 7 * 4 / 16 = 1 and column 7 gives 15 * 4 / 16 = 3,
  // so the last source column is not passed.
  int sx = o.source.left + static_cast<int>((2 * static_cast<int64_t>(x - o.dest.left) + 1) * sw / (2 * static_cast<int64_t>(dw)));
  int sy = o.source.top + static_cast<int>((2 * static_cast<int64_t>(y - o.dest.top) + 1) * sh / (2 * static_cast<int64_t>(dh)));
  return ReadRgb(op, sx, sy);
}

// Fills out with opaque 0xFFRRGGBB values, row after row without padding. The rectangle has to lie
// inside the framebuffer, because the fast path does not check it.
void nvsdisplay::ComposeRows(int monitor, const Pixels& fb, const RECT& r, uint32_t* out) {
  int w = r.right - r.left;
  // With no overlay on this monitor and the plain 32-bit layout, rows can be copied almost
  // directly instead of composing each pixel.
  bool plain = S().overlays.find(monitor) == S().overlays.end() && fb.bytesPerPixel == 4 && fb.rMask == 0xFF0000 &&
               fb.gMask == 0xFF00 && fb.bMask == 0xFF;
  for (int y = r.top; y < r.bottom; ++y) {
    uint32_t* row = out + static_cast<size_t>(y - r.top) * w;
    if (plain) {
      const uint32_t* in = reinterpret_cast<const uint32_t*>(fb.mem.data() + static_cast<size_t>(y) * fb.pitch) + r.left;
      for (int x = 0; x < w; ++x) row[x] = 0xFF000000u | in[x];
    } else {
      for (int x = 0; x < w; ++x) row[x] = 0xFF000000u | CompositePixel(monitor, fb, r.left + x, y);
    }
  }
}

// ---- clipper ---------------------------------------------------------------

HRESULT IDirectDrawClipper::SetHWnd(DWORD, HWND hwnd) {
  std::lock_guard<std::recursive_mutex> lock(S().mu);
  // A failed call returns before the assignment, so the clipper keeps the window it had.
  if (HRESULT f = TakeFault(NVS_FAULT_CLIPPER_SETHWND)) return f;
  m_hwnd = hwnd;
  return DD_OK;
}

HRESULT IDirectDrawClipper::GetHWnd(HWND* hwnd) {
  if (!hwnd) return DDERR_INVALIDPARAMS;
  std::lock_guard<std::recursive_mutex> lock(S().mu);
  *hwnd = m_hwnd;
  return DD_OK;
}

// ---- device ----------------------------------------------------------------

HRESULT IDirectDraw7::SetCooperativeLevel(HWND hwnd, DWORD) {
  State& s = S();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  if (HRESULT f = TakeFault(NVS_FAULT_COOPERATIVE_LEVEL)) return f;
  s.stats.lastCooperativeWindow = hwnd;
  // CreateSurface refuses to work until this has been set. The window is only recorded for the
  // statistics, and the level flags are not used.
  m_cooperative = true;
  return DD_OK;
}

// Reports what the test configuration allows, not real hardware. Either pointer may be NULL, and
// each structure given is overwritten whole.
HRESULT IDirectDraw7::GetCaps(LPDDCAPS driverCaps, LPDDCAPS emulationCaps) {
  State& s = S();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  if (HRESULT f = TakeFault(NVS_FAULT_GET_CAPS)) return f;
  if (driverCaps) {
    DDCAPS c{};
    c.dwSize = sizeof(DDCAPS);
    c.dwFXCaps = s.config.stretchCap ? DDFXCAPS_BLTSTRETCHX : 0;
    c.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_PRIMARYSURFACE | (s.config.videoMemoryCap ? DDSCAPS_VIDEOMEMORY : 0) |
                       (s.config.colorKeyOverlay ? DDSCAPS_OVERLAY : 0);
    c.dwCaps2 = s.config.colorKeyOverlay ? DDCAPS2_COLORCONTROLOVERLAY : 0;
    // 256 shifted by 20 bits is 268435456 bytes. Free memory equals the total, as created surfaces
    // are not deducted.
    c.dwVidMemTotal = s.config.videoMemoryCap ? 256u << 20 : 0;
    c.dwVidMemFree = c.dwVidMemTotal;
    *driverCaps = c;
  }
  if (emulationCaps) {
    // All capability bits stay zero, which tells the caller that there is no emulation to fall
    // back on.
    DDCAPS e{};
    e.dwSize = sizeof(DDCAPS);
    *emulationCaps = e;
  }
  return DD_OK;
}

HRESULT IDirectDraw7::CreateClipper(DWORD, IDirectDrawClipper** clipper, void*) {
  if (!clipper) return DDERR_INVALIDPARAMS;
  State& s = S();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  *clipper = nullptr;
  if (HRESULT f = TakeFault(NVS_FAULT_CREATE_CLIPPER)) return f;
  *clipper = NvsDisplayAccess::NewClipper();
  s.stats.clippersCreated++;
  return DD_OK;
}

// Creates a primary, offscreen or overlay surface. Each refusal comes before the counters of
// created and live surfaces change, and the output pointer stays null then.
HRESULT IDirectDraw7::CreateSurface(LPDDSURFACEDESC2 desc, IDirectDrawSurface7** surface, void*) {
  if (!desc || !surface) return DDERR_INVALIDPARAMS;
  State& s = S();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  *surface = nullptr;
  if (!m_cooperative) return DDERR_NOCOOPERATIVELEVELSET;
  // The caps field counts only when its flag is set. Without the flag the request matches no
  // surface kind and is refused below.
  DWORD caps = (desc->dwFlags & DDSD_CAPS) ? desc->ddsCaps.dwCaps : 0;
  // Owned here until the very end, so the early returns free it; the finished surface takes it
  // over through release().
  auto impl = std::make_unique<NvsSurfaceImpl>();
  impl->monitor = m_monitor;
  impl->flags = desc->dwFlags;
  impl->caps = caps;
  if (caps & DDSCAPS_PRIMARYSURFACE) {
    if (HRESULT f = TakeFault(NVS_FAULT_CREATE_PRIMARY)) return f;
    impl->kind = kPrimary;
    // A primary surface has no memory of its own but shares the monitor's framebuffer, so drawing
    // on it shows in NvsDisplayReadMonitor. Any size in desc is ignored.
    impl->pixels = MonitorFramebuffer(m_monitor);
    if (!impl->pixels) return DDERR_OUTOFMEMORY;
    s.stats.primariesCreated++;
  } else {
    if (!(desc->dwFlags & DDSD_WIDTH) || !(desc->dwFlags & DDSD_HEIGHT)) return DDERR_INVALIDPARAMS;
    int w = static_cast<int>(desc->dwWidth), h = static_cast<int>(desc->dwHeight);
    // A DWORD above the int range turns negative in the cast and is refused together with zero.
    if (w <= 0 || h <= 0 || w > kMaxSurfaceSide || h > kMaxSurfaceSide) return DDERR_INVALIDPARAMS;
    bool overlay = (caps & DDSCAPS_OVERLAY) != 0;
    if (!overlay && !(caps & DDSCAPS_OFFSCREENPLAIN)) return DDERR_INVALIDPARAMS;
    // Taken after the checks on size and kind, so a request refused by those does not use up an
    // injected fault.
    if (HRESULT f = TakeFault(overlay ? NVS_FAULT_CREATE_OVERLAY : NVS_FAULT_CREATE_OFFSCREEN)) return f;
    auto pixels = std::make_shared<Pixels>();
    // Offscreen surfaces without a pixel format of their own get the display's format.
    FillFormat(s.config.format, pixels.get());
    DWORD fourcc = 0;
    if (desc->dwFlags & DDSD_PIXELFORMAT) {
      const DDPIXELFORMAT& pf = desc->ddpfPixelFormat;
      if (pf.dwFlags & DDPF_FOURCC) {
        fourcc = pf.dwFourCC;
        if (fourcc != NVS_FOURCC_YV12 && fourcc != NVS_FOURCC_UYVY) return DDERR_INVALIDPIXELFORMAT;
        // An overlay needs both the overlay switch and the switch for its format. Offscreen
        // surfaces can only be YV12, so UYVY is refused there whatever the configuration.
        bool accepted = overlay ? (s.config.colorKeyOverlay &&
                                   (fourcc == NVS_FOURCC_YV12 ? s.config.overlayYV12 : s.config.overlayUYVY))
                                : (fourcc == NVS_FOURCC_YV12 ? s.config.yv12 : false);
        if (!accepted) return DDERR_INVALIDPIXELFORMAT;
        pixels->format = DDPIXELFORMAT{};
        pixels->format.dwSize = sizeof(DDPIXELFORMAT);
        pixels->format.dwFlags = DDPF_FOURCC;
        pixels->format.dwFourCC = fourcc;
        // YUV has no single pixel size or colour masks. Zero marks that, and the pixel functions
        // test the four-character code before they use these fields.
        pixels->bytesPerPixel = 0;
        pixels->rMask = pixels->gMask = pixels->bMask = 0;
      } else if (pf.dwFlags & DDPF_RGB) {
        if (pf.dwRGBBitCount != 16 && pf.dwRGBBitCount != 24 && pf.dwRGBBitCount != 32) return DDERR_INVALIDPIXELFORMAT;
        pixels->format = pf;
        pixels->format.dwSize = sizeof(DDPIXELFORMAT);
        pixels->bytesPerPixel = static_cast<int>(pf.dwRGBBitCount / 8);
        // The caller's masks are taken as given, so unusual channel orders work as long as the bit
        // count is accepted.
        pixels->rMask = pf.dwRBitMask;
        pixels->gMask = pf.dwGBitMask;
        pixels->bMask = pf.dwBBitMask;
      } else {
        return DDERR_INVALIDPIXELFORMAT;
      }
    } else if (overlay) {
      return DDERR_INVALIDPIXELFORMAT;
    }
    if (!Allocate(pixels.get(), w, h)) return DDERR_OUTOFMEMORY;
    impl->kind = overlay ? kOverlay : kOffscreen;
    impl->pixels = pixels;
    if (overlay) {
      s.stats.overlaysCreated++;
    } else {
      s.stats.offscreensCreated++;
      s.stats.lastOffscreenFlags = desc->dwFlags;
      s.stats.lastOffscreenCaps = caps;
      s.stats.lastOffscreenFourCC = fourcc;
    }
  }
  // Paired with the decrement in the surface's destructor, which is how NvsDisplayLiveSurfaces can
  // show leaks.
  s.liveSurfaces++;
  *surface = NvsDisplayAccess::NewSurface(impl.release());
  return DD_OK;
}

HRESULT DirectDrawEnumerateExA(LPDDENUMCALLBACKEXA callback, void* context, DWORD flags) {
  if (!callback) return DDERR_INVALIDPARAMS;
  char description[] = "default display";
  char driver[] = "display";
  // The default device is announced with a null GUID. When the callback returns FALSE the
  // enumeration ends, which still counts as success.
  if (!callback(nullptr, description, driver, context, nullptr)) return DD_OK;
  if (!(flags & DDENUM_ATTACHEDSECONDARYDEVICES)) return DD_OK;
  std::vector<std::pair<HMONITOR, RECT>> list = Monitors();
  if (list.size() < 2) return DD_OK;
  // With several monitors every monitor is a device of its own.
  for (size_t i = 0; i < list.size(); ++i) {
    if (i == 0) continue;  // the primary monitor is the default device
    // The GUID and the name live only for this round of the loop, so a callback that wants to keep
    // them has to copy them. Index 1 is shown as "display 2".
    GUID g = MonitorGuid(static_cast<int>(i));
    char name[32];
    snprintf(name, sizeof(name), "display %d", static_cast<int>(i + 1));
    if (!callback(&g, name, driver, context, list[i].first)) break;
  }
  return DD_OK;
}

HRESULT DirectDrawCreateEx(GUID* guid, void** directDraw, REFIID, void*) {
  if (!directDraw) return DDERR_INVALIDPARAMS;
  State& s = S();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  *directDraw = nullptr;
  if (HRESULT f = TakeFault(NVS_FAULT_CREATE_DEVICE)) return f;
  int monitor = 0;
  if (!IsZeroGuid(guid)) {
    GUID probe = MonitorGuid(guid->Data2);
    // Rebuilding the GUID from its own Data2 and comparing all of it rejects foreign GUIDs that
    // merely hold a plausible number. The count then rejects monitors that do not exist.
    if (memcmp(&probe, guid, sizeof(GUID)) != 0 || guid->Data2 >= MonitorCount()) return DDERR_INVALIDPARAMS;
    monitor = guid->Data2;
  }
  s.stats.devicesCreated++;
  *directDraw = NvsDisplayAccess::NewDevice(monitor);
  return DD_OK;
}

HRESULT DirectDrawCreate(GUID* guid, IDirectDraw** directDraw, void* outer) {
  void* out = nullptr;
  HRESULT hr = DirectDrawCreateEx(guid, &out, IID_IDirectDraw7, outer);
  if (directDraw) *directDraw = static_cast<IDirectDraw*>(out);
  return hr;
}

// ---- device contexts -------------------------------------------------------

namespace {

// The caller holds S().mu for the lookup and for as long as it uses the surface, because no
// reference is added here. Zero and unknown handles give nullptr.
IDirectDrawSurface7* SurfaceOfDc(HDC dc) {
  auto it = S().dcs.find(reinterpret_cast<uintptr_t>(dc));
  return it == S().dcs.end() ? nullptr : it->second;
}

}  // namespace

// Hands out the surface's memory itself, not a copy, so writes through the pointer change the
// surface. The pitch may exceed the visible row, so rows have to be stepped by it.
BOOL NvsDcGetPixels(HDC dc, NvsDcPixels* out) {
  if (!out) return FALSE;
  std::lock_guard<std::recursive_mutex> lock(S().mu);
  IDirectDrawSurface7* surface = SurfaceOfDc(dc);
  if (!surface) return FALSE;
  std::lock_guard<std::recursive_mutex> guard(surface->Impl()->mu);
  WillWrite(surface->Impl(), true);
  Pixels& p = *surface->Impl()->pixels;
  {
    std::shared_lock<std::shared_mutex> writing(p.rw);
    // The caller works on raw memory, so content still held apart from it has to be written there
    // first.
    SettleAll(p);
  }
  out->format = p.format;
  out->pixels = p.mem.data();
  out->pitch = p.pitch;
  out->width = p.width;
  out->height = p.height;
  return TRUE;
}

// Returns the colour as stored, which may differ from the one asked for. In 565, red 200 is kept
// as 25 and comes back as 206. The pixel is not marked dirty here; for a primary surface ReleaseDC
// does that.
COLORREF SetPixel(HDC dc, int x, int y, COLORREF colour) {
  std::lock_guard<std::recursive_mutex> lock(S().mu);
  IDirectDrawSurface7* surface = SurfaceOfDc(dc);
  if (!surface) return CLR_INVALID;
  std::lock_guard<std::recursive_mutex> guard(surface->Impl()->mu);
  WillWrite(surface->Impl(), true);
  Pixels& p = *surface->Impl()->pixels;
  if (x < 0 || y < 0 || x >= p.width || y >= p.height) return CLR_INVALID;
  std::shared_lock<std::shared_mutex> writing(p.rw);
  PrepareWrite(p, RECT{x, y, x + 1, y + 1});
  // COLORREF keeps red in the lowest byte while the device uses 0xRRGGBB, so the channels are
  // taken apart and put together again.
  uint32_t rgb = (static_cast<uint32_t>(GetRValue(colour)) << 16) | (static_cast<uint32_t>(GetGValue(colour)) << 8) |
                 GetBValue(colour);
  WriteRgb(p, x, y, rgb);
  uint32_t back = ReadRgb(p, x, y);
  return RGB((back >> 16) & 0xFF, (back >> 8) & 0xFF, back & 0xFF);
}

COLORREF GetPixel(HDC dc, int x, int y) {
  std::lock_guard<std::recursive_mutex> lock(S().mu);
  IDirectDrawSurface7* surface = SurfaceOfDc(dc);
  if (!surface) return CLR_INVALID;
  std::lock_guard<std::recursive_mutex> guard(surface->Impl()->mu);
  Pixels& p = *surface->Impl()->pixels;
  if (x < 0 || y < 0 || x >= p.width || y >= p.height) return CLR_INVALID;
  std::shared_lock<std::shared_mutex> reading(p.rw);
  // Only the one pixel asked for has to be brought up to date, not the whole surface.
  Settle(p, RECT{x, y, x + 1, y + 1});
  uint32_t back = ReadRgb(p, x, y);
  return RGB((back >> 16) & 0xFF, (back >> 8) & 0xFF, back & 0xFF);
}

// ---- configuration and reading -----------------------------------------------

void NvsDisplayReset() {
  State& s = S();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  s.config = NvsDisplayConfig();
  for (FaultState& f : s.faults) f = FaultState();
  s.stats = NvsDisplayStats();
  // Primary surfaces that are still alive keep their old memory; the next MonitorFramebuffer call
  // makes a new picture.
  s.framebuffers.clear();
  for (auto& o : s.overlays) o.second.overlay->Release();
  s.overlays.clear();
}

NvsDisplayConfig NvsDisplayGetConfig() {
  std::lock_guard<std::recursive_mutex> lock(S().mu);
  return S().config;
}

void NvsDisplaySetConfig(const NvsDisplayConfig& config) {
  std::lock_guard<std::recursive_mutex> lock(S().mu);
  // Existing surfaces keep the format they were made with. A monitor's framebuffer follows a new
  // display format only when MonitorFramebuffer is next called, and it starts blank then.
  S().config = config;
}

void NvsDisplaySetFault(NvsDisplayFault fault, int count, HRESULT error) {
  // The value is used as an array index below, so anything out of range is ignored.
  if (fault < 0 || fault >= NVS_FAULT_COUNT) return;
  std::lock_guard<std::recursive_mutex> lock(S().mu);
  S().faults[fault].count = count;
  S().faults[fault].error = error;
}

NvsDisplayStats NvsDisplayGetStats() {
  std::lock_guard<std::recursive_mutex> lock(S().mu);
  return S().stats;
}

int NvsDisplayLiveSurfaces() {
  std::lock_guard<std::recursive_mutex> lock(S().mu);
  return S().liveSurfaces;
}

// Copies what the monitor shows, overlays included, as 0x00RRGGBB values row by row without
// padding. Unlike ComposeRows it leaves the top byte zero.
BOOL NvsDisplayReadMonitor(int monitor, std::vector<uint32_t>* pixels, int* width, int* height) {
  if (!pixels) return FALSE;
  std::lock_guard<std::recursive_mutex> lock(S().mu);
  std::shared_ptr<Pixels> fb = MonitorFramebuffer(monitor);
  if (!fb) return FALSE;
  std::unique_lock<std::shared_mutex> reading(fb->rw);
  SettleAll(*fb);
  pixels->assign(static_cast<size_t>(fb->width) * fb->height, 0);
  for (int y = 0; y < fb->height; ++y) {
    for (int x = 0; x < fb->width; ++x) (*pixels)[static_cast<size_t>(y) * fb->width + x] = CompositePixel(monitor, *fb, x, y);
  }
  if (width) *width = fb->width;
  if (height) *height = fb->height;
  return TRUE;
}

// Same as NvsDisplayReadMonitor, but for a window's client area on its nearest monitor. The output
// has the size of the client area.
BOOL NvsDisplayReadClient(HWND hwnd, std::vector<uint32_t>* pixels, int* width, int* height) {
  if (!pixels || !IsWindow(hwnd)) return FALSE;
  std::lock_guard<std::recursive_mutex> lock(S().mu);
  int monitor = MonitorIndexOf(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST));
  if (monitor < 0) return FALSE;
  RECT client;
  if (!ClientOnMonitor(hwnd, monitor, &client)) return FALSE;
  std::shared_ptr<Pixels> fb = MonitorFramebuffer(monitor);
  if (!fb) return FALSE;
  std::unique_lock<std::shared_mutex> reading(fb->rw);
  Settle(*fb, client);
  int w = client.right - client.left, h = client.bottom - client.top;
  // Negative sides count as zero, since converted to size_t they would ask for an enormous vector.
  pixels->assign(static_cast<size_t>(std::max(w, 0)) * std::max(h, 0), 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int fx = client.left + x, fy = client.top + y;
      // Parts of the window that hang off the monitor keep the zero set above, so positions in the
      // output still match client coordinates.
      if (fx < 0 || fy < 0 || fx >= fb->width || fy >= fb->height) continue;
      (*pixels)[static_cast<size_t>(y) * w + x] = CompositePixel(monitor, *fb, fx, fy);
    }
  }
  if (width) *width = w;
  if (height) *height = h;
  return TRUE;
}

BOOL NvsDisplayFillMonitor(int monitor, const RECT& rect, COLORREF colour) {
  std::lock_guard<std::recursive_mutex> lock(S().mu);
  std::shared_ptr<Pixels> fb = MonitorFramebuffer(monitor);
  if (!fb) return FALSE;
  RECT clip;
  // A rectangle entirely off the monitor is no error: there is nothing to paint, and the call
  // succeeds.
  if (!Intersect(rect, RECT{0, 0, fb->width, fb->height}, &clip)) return TRUE;
  std::unique_lock<std::shared_mutex> writing(fb->rw);
  PrepareWrite(*fb, clip);
  uint32_t rgb = (static_cast<uint32_t>(GetRValue(colour)) << 16) | (static_cast<uint32_t>(GetGValue(colour)) << 8) |
                 GetBValue(colour);
  for (int y = clip.top; y < clip.bottom; ++y) {
    for (int x = clip.left; x < clip.right; ++x) WriteRgb(*fb, x, y, rgb);
  }
  // Only the clipped part is reported as changed, so the dirty rectangle stays inside the
  // framebuffer.
  MarkDirty(*fb, clip);
  return TRUE;
}
