// Software video device of the platform stand-in layer: DirectDraw-style
// devices, surfaces and clippers drawing into one in-memory framebuffer per
// monitor (monitors and window geometry come from the window layer).
//
// What holds:
//  - A device is made for the default display (null or zero GUID: the
//    primary monitor) or for a secondary monitor (its GUID from
//    DirectDrawEnumerateExA). Its primary surface is that monitor's
//    framebuffer in the display format; coordinates on it are relative to the
//    monitor's top-left corner.
//  - Off-screen surfaces: YV12 (Y plane of height rows at the pitch, then V
//    and U planes of (height + 1) / 2 rows at half the pitch), UYVY, or the
//    display format when no pixel format is given.
//  - Blt scales by nearest neighbour. A YV12 or UYVY source going to an
//    RGB32, RGB24, RGB565 or RGB555 destination is converted and scaled by
//    libswscale (BT.601 video range, point sampling): each channel lies
//    within 3 levels of the integer rule
//        c = Y - 16, d = U - 128, e = V - 128
//        R = clamp((298 c + 409 e + 128) >> 8)
//        G = clamp((298 c - 100 d - 208 e + 128) >> 8)
//        B = clamp((298 c + 516 d + 128) >> 8)
//    which other destinations, GetPixel and SetPixel use exactly. A scaled
//    4:2:0 source is sampled at the centre of each destination pixel, its
//    chroma per pixel pair. A 4:2:0 picture blitted to a primary surface is
//    kept as blitted (its source surface may change at once) and converted
//    into the framebuffer when the screen is read there (Lock, GetDC pixels,
//    the presenters, the read hooks) or partly drawn over; a blit or fill
//    covering all of it replaces it unconverted. A source
//    rectangle outside the source surface, or an empty or inverted
//    destination rectangle, gives DDERR_INVALIDRECT. The destination is
//    clipped to the surface and, with a clipper attached, to the clipper
//    window's client area on that monitor (a clipper without a window clips
//    everything away). No blit or fill touches memory outside the surfaces.
//  - Surfaces, clippers and devices are reference counted; GetDC holds a
//    reference until ReleaseDC.
//  - Locking is per surface: blits into different windows run at once (the
//    primaries of a monitor share its framebuffer; windows that overlap on it
//    draw into the same pixels, as on a real screen).
//  - Lock of a whole surface with DDLOCK_DISCARDCONTENTS: the caller writes
//    every pixel; the memory given may hold an older picture of the surface.
//  - A lost surface (fault injection) fails Lock, Blt and GetDC with
//    DDERR_SURFACELOST until Restore, which clears its pixels.
//  - Presenters: headless (default; tests read the framebuffers) and an SDL2
//    window per monitor, used only when started. The SDL2 presenter's own
//    thread owns every SDL object and uploads the regions that blits marked.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/types.h"

#ifndef NVS_HRESULT_DEFINED
#define NVS_HRESULT_DEFINED
typedef LONG HRESULT;
#endif

typedef DWORD COLORREF;
#define RGB(r, g, b) ((COLORREF)(((BYTE)(r)) | ((WORD)((BYTE)(g)) << 8) | (((DWORD)(BYTE)(b)) << 16)))
#define GetRValue(c) ((BYTE)((c)&0xFF))
#define GetGValue(c) ((BYTE)(((c) >> 8) & 0xFF))
#define GetBValue(c) ((BYTE)(((c) >> 16) & 0xFF))

#define MAKEFOURCC(a, b, c, d) \
  ((DWORD)(BYTE)(a) | ((DWORD)(BYTE)(b) << 8) | ((DWORD)(BYTE)(c) << 16) | ((DWORD)(BYTE)(d) << 24))
#define NVS_FOURCC_YV12 MAKEFOURCC('Y', 'V', '1', '2')
#define NVS_FOURCC_UYVY MAKEFOURCC('U', 'Y', 'V', 'Y')
#define NVS_FOURCC_YUY2 MAKEFOURCC('Y', 'U', 'Y', '2')

// ---- results ---------------------------------------------------------------
// The device's own error numbers (negative: failures).
#define DD_OK ((HRESULT)0)
#define DDERR_GENERIC ((HRESULT)0x8876F001)
#define DDERR_UNSUPPORTED ((HRESULT)0x8876F002)
#define DDERR_INVALIDPARAMS ((HRESULT)0x8876F003)
#define DDERR_OUTOFMEMORY ((HRESULT)0x8876F004)
#define DDERR_INVALIDRECT ((HRESULT)0x8876F005)
#define DDERR_INVALIDPIXELFORMAT ((HRESULT)0x8876F006)
#define DDERR_INVALIDOBJECT ((HRESULT)0x8876F007)
#define DDERR_NOTLOCKED ((HRESULT)0x8876F008)
#define DDERR_SURFACELOST ((HRESULT)0x8876F009)
#define DDERR_SURFACEBUSY ((HRESULT)0x8876F00A)
#define DDERR_CANTCREATEDC ((HRESULT)0x8876F00B)
#define DDERR_NODC ((HRESULT)0x8876F00C)
#define DDERR_WASSTILLDRAWING ((HRESULT)0x8876F00D)
#define DDERR_NODIRECTDRAWHW ((HRESULT)0x8876F00E)
#define DDERR_NOCOOPERATIVELEVELSET ((HRESULT)0x8876F00F)

// ---- flags -----------------------------------------------------------------
#define DDSCL_NORMAL 0x00000001u
#define DDENUM_ATTACHEDSECONDARYDEVICES 0x00000001u

// Description fields: CAPS | HEIGHT | WIDTH | PIXELFORMAT is 0x1007.
#define DDSD_CAPS 0x00000001u
#define DDSD_HEIGHT 0x00000002u
#define DDSD_WIDTH 0x00000004u
#define DDSD_PITCH 0x00000010u
#define DDSD_LPSURFACE 0x00000020u
#define DDSD_PIXELFORMAT 0x00001000u

#define DDSCAPS_PRIMARYSURFACE 0x00000001u
#define DDSCAPS_OFFSCREENPLAIN 0x00000040u
#define DDSCAPS_OVERLAY 0x00000080u
#define DDSCAPS_SYSTEMMEMORY 0x00000800u
#define DDSCAPS_VIDEOMEMORY 0x00004000u

#define DDPF_FOURCC 0x00000001u
#define DDPF_RGB 0x00000002u
#define DDPF_PALETTEINDEXED8 0x00000004u

#define DDFXCAPS_BLTSTRETCHX 0x00004000u
#define DDCAPS2_COLORCONTROLOVERLAY 0x00000040u

#define DDLOCK_WAIT 0x00000001u
#define DDLOCK_DISCARDCONTENTS 0x00002000u

#define DDBLT_WAIT 0x00000001u
#define DDBLT_COLORFILL 0x00000002u

// SHOW | KEYDESTOVERRIDE is 0x4800.
#define DDOVER_HIDE 0x00000001u
#define DDOVER_KEYDESTOVERRIDE 0x00000800u
#define DDOVER_SHOW 0x00004000u

// ---- records ---------------------------------------------------------------
struct DDPIXELFORMAT {
  DWORD dwSize;
  DWORD dwFlags;  // DDPF_RGB, DDPF_FOURCC, DDPF_PALETTEINDEXED8
  DWORD dwFourCC;
  DWORD dwRGBBitCount;
  DWORD dwRBitMask;
  DWORD dwGBitMask;
  DWORD dwBBitMask;
  DWORD dwRGBAlphaBitMask;
};
typedef DDPIXELFORMAT* LPDDPIXELFORMAT;

struct DDSCAPS2 {
  DWORD dwCaps;
  DWORD dwCaps2;
  DWORD dwCaps3;
  DWORD dwCaps4;
};

struct DDCOLORKEY {
  DWORD dwColorSpaceLowValue;
  DWORD dwColorSpaceHighValue;
};

struct DDSURFACEDESC2 {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwHeight;
  DWORD dwWidth;
  LONG lPitch;
  DWORD dwBackBufferCount;
  LPVOID lpSurface;
  DDPIXELFORMAT ddpfPixelFormat;
  DDSCAPS2 ddsCaps;
};
typedef DDSURFACEDESC2* LPDDSURFACEDESC2;

struct DDCAPS {
  DWORD dwSize;
  DWORD dwCaps;
  DWORD dwCaps2;
  DWORD dwFXCaps;
  DDSCAPS2 ddsCaps;
  DWORD dwVidMemTotal;
  DWORD dwVidMemFree;
};
typedef DDCAPS* LPDDCAPS;

struct DDBLTFX {
  DWORD dwSize;
  DWORD dwFillColor;
};
typedef DDBLTFX* LPDDBLTFX;

struct DDOVERLAYFX {
  DWORD dwSize;
  DDCOLORKEY dckDestColorkey;
};

// Interface ids are GUIDs (the same typedefs as the audio layer's).
typedef GUID IID;
typedef const GUID& REFIID;
extern NVS_API const IID IID_IDirectDraw7;

// ---- objects ---------------------------------------------------------------
class NvsDisplayObject {
 public:
  NvsDisplayObject() : m_refs(1) {}
  virtual ~NvsDisplayObject() = default;
  NvsDisplayObject(const NvsDisplayObject&) = delete;
  NvsDisplayObject& operator=(const NvsDisplayObject&) = delete;
  NVS_API ULONG AddRef();
  // Destroys the object when the last reference goes; result the count left.
  NVS_API ULONG Release();

 private:
  std::atomic<int> m_refs;
};

class NVS_API IDirectDrawClipper : public NvsDisplayObject {
 public:
  // Clips to the window's client area; NULL clips everything away.
  HRESULT SetHWnd(DWORD flags, HWND hwnd);
  HRESULT GetHWnd(HWND* hwnd);

 private:
  friend struct NvsDisplayAccess;
  IDirectDrawClipper() = default;
  std::atomic<HWND> m_hwnd{nullptr};
};
typedef IDirectDrawClipper* LPDIRECTDRAWCLIPPER;

struct NvsSurfaceImpl;

class NVS_API IDirectDrawSurface7 : public NvsDisplayObject {
 public:
  ~IDirectDrawSurface7() override;
  // Whole surface only when rect is NULL; the description gets the pointer,
  // pitch, size, caps and pixel format.
  HRESULT Lock(LPRECT rect, LPDDSURFACEDESC2 desc, DWORD flags, HANDLE event);
  HRESULT Unlock(LPRECT rect);
  // Copies (scaled) from source, or fills with DDBLT_COLORFILL (fx->dwFillColor
  // in the surface's format; a YV12 surface takes its low byte in every plane).
  // NULL rectangles mean the whole surface.
  HRESULT Blt(LPRECT destRect, IDirectDrawSurface7* source, LPRECT sourceRect, DWORD flags, LPDDBLTFX fx);
  HRESULT SetClipper(IDirectDrawClipper* clipper);
  HRESULT GetClipper(IDirectDrawClipper** clipper);
  HRESULT GetSurfaceDesc(LPDDSURFACEDESC2 desc);
  HRESULT GetPixelFormat(LPDDPIXELFORMAT format);
  HRESULT IsLost();
  HRESULT Restore();
  // A device context on the surface (SetPixel/GetPixel, NvsDcGetPixels). The
  // surface stays alive until ReleaseDC.
  HRESULT GetDC(HDC* dc);
  HRESULT ReleaseDC(HDC dc);
  // Overlay surfaces: shows the overlay over `dest` where the destination
  // surface holds the key colour (DDOVER_SHOW | DDOVER_KEYDESTOVERRIDE), or
  // hides it (DDOVER_HIDE).
  HRESULT UpdateOverlay(LPRECT sourceRect, IDirectDrawSurface7* dest, LPRECT destRect, DWORD flags,
                        DDOVERLAYFX* fx);

  NvsSurfaceImpl* Impl() const { return m_impl; }

 private:
  friend struct NvsDisplayAccess;
  explicit IDirectDrawSurface7(NvsSurfaceImpl* impl) : m_impl(impl) {}
  NvsSurfaceImpl* m_impl;
};
typedef IDirectDrawSurface7* LPDIRECTDRAWSURFACE7;
typedef IDirectDrawSurface7 IDirectDrawSurface;
typedef IDirectDrawSurface7* LPDIRECTDRAWSURFACE;

class NVS_API IDirectDraw7 : public NvsDisplayObject {
 public:
  HRESULT SetCooperativeLevel(HWND hwnd, DWORD flags);
  // Driver capabilities in the first record, emulation in the second.
  HRESULT GetCaps(LPDDCAPS driverCaps, LPDDCAPS emulationCaps);
  HRESULT CreateSurface(LPDDSURFACEDESC2 desc, IDirectDrawSurface7** surface, void* outer);
  HRESULT CreateClipper(DWORD flags, IDirectDrawClipper** clipper, void* outer);
  int MonitorIndex() const { return m_monitor; }

 private:
  friend struct NvsDisplayAccess;
  explicit IDirectDraw7(int monitor) : m_monitor(monitor) {}
  int m_monitor;
  bool m_cooperative = false;
};
typedef IDirectDraw7* LPDIRECTDRAW7;
typedef IDirectDraw7 IDirectDraw;
typedef IDirectDraw7* LPDIRECTDRAW;

// ---- Direct3D 9 -------------------------------------------------------------
// Offered only while NvsDisplayConfig::direct3d is set. A device draws into
// a back buffer of the window's client size (RGB32); Present copies it into
// the client area on the window's monitor. StretchRect filters linearly and
// converts YV12 by the same BT.601 rule as Blt.
#define D3D_SDK_VERSION 32
#define D3DADAPTER_DEFAULT 0
#define D3DCREATE_SOFTWARE_VERTEXPROCESSING 0x00000020u
#define D3DCLEAR_TARGET 0x00000001u
#define D3DBACKBUFFER_TYPE_MONO 0
#define D3DERR_INVALIDCALL ((HRESULT)0x8876F010)
#define D3DERR_NOTAVAILABLE ((HRESULT)0x8876F011)
#define D3DERR_WASSTILLDRAWING DDERR_WASSTILLDRAWING
typedef DWORD D3DFORMAT;
typedef DWORD D3DCOLOR;
#define D3DFMT_UNKNOWN 0u
#define D3DFMT_X8R8G8B8 0x00000020u
enum D3DDEVTYPE { D3DDEVTYPE_HAL = 1 };
enum D3DSWAPEFFECT { D3DSWAPEFFECT_DISCARD = 1 };
enum D3DPOOL { D3DPOOL_DEFAULT = 0 };
enum D3DTEXTUREFILTERTYPE { D3DTEXF_NONE = 0, D3DTEXF_POINT = 1, D3DTEXF_LINEAR = 2 };

struct D3DPRESENT_PARAMETERS {
  UINT BackBufferWidth;   // 0: the window's client width
  UINT BackBufferHeight;  // 0: the window's client height
  D3DFORMAT BackBufferFormat;
  UINT BackBufferCount;
  DWORD MultiSampleType;
  DWORD MultiSampleQuality;
  D3DSWAPEFFECT SwapEffect;
  HWND hDeviceWindow;
  BOOL Windowed;
  BOOL EnableAutoDepthStencil;
  D3DFORMAT AutoDepthStencilFormat;
  DWORD Flags;
  UINT FullScreen_RefreshRateInHz;
  UINT PresentationInterval;
};

struct D3DLOCKED_RECT {
  INT Pitch;
  void* pBits;
};

struct NvsD3DSurfaceImpl;
struct NvsD3DDeviceImpl;
class IDirect3DDevice9;

// Plain surface: YV12 (Y, then V, then U at half the pitch) or RGB32.
class NVS_API IDirect3DSurface9 : public NvsDisplayObject {
 public:
  ~IDirect3DSurface9() override;
  HRESULT LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags);
  HRESULT UnlockRect();
  NvsD3DSurfaceImpl* Impl() const { return m_impl; }

 private:
  friend struct NvsDisplayAccess;
  explicit IDirect3DSurface9(NvsD3DSurfaceImpl* impl) : m_impl(impl) {}
  NvsD3DSurfaceImpl* m_impl;
};

class NVS_API IDirect3DDevice9 : public NvsDisplayObject {
 public:
  ~IDirect3DDevice9() override;
  HRESULT CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                      IDirect3DSurface9** surface, HANDLE* shared);
  HRESULT Clear(DWORD count, const RECT* rects, DWORD flags, D3DCOLOR colour, float z, DWORD stencil);
  HRESULT BeginScene();
  HRESULT EndScene();
  HRESULT GetBackBuffer(UINT swapChain, UINT index, DWORD type, IDirect3DSurface9** backBuffer);
  HRESULT StretchRect(IDirect3DSurface9* source, const RECT* sourceRect, IDirect3DSurface9* dest,
                      const RECT* destRect, D3DTEXTUREFILTERTYPE filter);
  HRESULT Present(const RECT* sourceRect, const RECT* destRect, HWND window, const void* dirtyRegion);

 private:
  friend struct NvsDisplayAccess;
  explicit IDirect3DDevice9(NvsD3DDeviceImpl* impl) : m_impl(impl) {}
  NvsD3DDeviceImpl* m_impl;
};

class NVS_API IDirect3D9 : public NvsDisplayObject {
 public:
  HRESULT CreateDevice(UINT adapter, D3DDEVTYPE type, HWND focusWindow, DWORD flags,
                       D3DPRESENT_PARAMETERS* parameters, IDirect3DDevice9** device);

 private:
  friend struct NvsDisplayAccess;
  IDirect3D9() = default;
};

// ---- configuration -----------------------------------------------------------
enum NvsDisplayFormat {
  NVS_DISPLAY_RGB32 = 0,
  NVS_DISPLAY_RGB24,
  NVS_DISPLAY_RGB565,
  NVS_DISPLAY_RGB555,
  NVS_DISPLAY_PAL8,      // 8-bit palette-indexed
  NVS_DISPLAY_NONRGB,    // 32-bit, not flagged RGB
  NVS_DISPLAY_RGB16_ODD  // 16-bit with masks other than 5-6-5 or 5-5-5
};

struct NvsDisplayConfig {
  NvsDisplayFormat format = NVS_DISPLAY_RGB32;
  bool yv12 = true;                 // off-screen YV12 surfaces accepted
  bool stretchCap = true;           // DDFXCAPS_BLTSTRETCHX reported
  bool videoMemoryCap = true;       // DDSCAPS_VIDEOMEMORY reported
  bool colorKeyOverlay = false;     // DDCAPS2_COLORCONTROLOVERLAY reported
  bool overlayYV12 = true;          // overlay surfaces, when colour-key overlay is on
  bool overlayUYVY = true;
  bool direct3d = false;            // Direct3D 9 device offered
};

NVS_API NvsDisplayConfig NvsDisplayGetConfig();
NVS_API void NvsDisplaySetConfig(const NvsDisplayConfig& config);

// ---- presenters and host windows -------------------------------------------
// Pictures are drawn into draw windows (HWNDs); the headless presenter keeps
// them in memory only. The SDL2 presenter shows each draw window that was
// bound to a host window or given a window of the library's own, on a thread
// of its own. Only the part of a window that changed is uploaded.
//
// Starts the SDL2 presenter. FALSE without SDL2 support or a display; the
// headless presenter goes on. A host that uses SDL's video itself calls
// SDL_Init first and keeps pumping its events: the presenter then never
// takes an event from SDL's queue but those of the windows it opened.
NVS_API BOOL NvsDisplayStartSdlPresenter();
// Stops it (its own windows close; host windows stay as they are) and
// forgets every binding: after a new start, windows are bound or opened
// again.
NVS_API void NvsDisplayStopPresenter();
NVS_API BOOL NvsDisplaySdlPresenterRunning();

// Native windows a draw window can be bound to.
enum NvsNativeWindowKind {
  NVS_NATIVE_X11 = 1,  // an X11 Window id
  NVS_NATIVE_SDL = 2   // an SDL_Window* of the host (no SDL_Renderer of its own on it)
};
// Shows the draw window in the host's window `native` of the kind: its
// pictures are presented there and its client size and screen place follow
// that window. native 0 unbinds. FALSE for a dead HWND, an unknown kind, an
// SDL window that is not an X11 window, or without SDL2 support. An SDL
// window is bound from the thread that made it; the presenter then draws
// through the window's X11 id on a connection of its own, so the host keeps
// pumping its SDL events as before.
NVS_API BOOL NvsDisplayBindWindow(HWND hwnd, int kind, uintptr_t native);
// Shows the draw window in a window of the library's own, placed and sized
// as the draw window (NvsSetWindowGeometry); a close of that window posts
// WM_CLOSE to the draw window. FALSE for a dead HWND or without SDL2. For
// hosts that do not run SDL's video themselves; a host that does binds its
// own windows (SDL serves its windows on the thread that pumps its events).
NVS_API BOOL NvsDisplayOpenWindow(HWND hwnd);
// Ends what NvsDisplayBindWindow or NvsDisplayOpenWindow began; FALSE when
// the draw window was not shown.
NVS_API BOOL NvsDisplayCloseWindow(HWND hwnd);

// The library's own sources and its tests also see the layer's calls.
#ifdef NVS_INTERNAL_HEADERS
#include "platform/internal/display.h"
#endif
