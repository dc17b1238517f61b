// Renderer off-screen path: the primary and off-screen surfaces in YV12 or
// in the display's RGB format.
#include <cstring>

#include "CDIRECTXDraw.h"
#include "TraceSite.h"

namespace {

// Builds and tears down the DirectDraw objects a window is drawn through: a DirectDraw7 object,
// the primary surface and an off-screen surface for source frames. Both create methods begin with
// ReleaseObject, so a new call replaces the previous set, and the failures they test for end in
// ReleaseObject and a return of 0. The YUV path asks for YV12 outright, while the RGB path locks
// the finished surface to find out which format it got. The outcome is kept in m_nSourceFormat.
bool IsZeroGuid(const GUID& g) {
  static const GUID zero{};
  return memcmp(&g, &zero, sizeof(GUID)) == 0;
}

}  // namespace

// Works from a partly built state, which the create methods rely on at their failure exits: the
// COM pointers are tested before use, and everything released is nulled. The surfaces go before
// the DirectDraw object that created them. m_pBmpBuffer must come from new[] and may be null.
void CDIRECTXDraw::ReleaseObject() {
  try {
    if (m_pOffscreenSurface) {
      m_pOffscreenSurface->Release();
      m_pOffscreenSurface = nullptr;
    }
    if (m_pPrimarySurface) {
      m_pPrimarySurface->Release();
      m_pPrimarySurface = nullptr;
    }
    if (m_pDirectDraw) {
      m_pDirectDraw->SetCooperativeLevel(nullptr, DDSCL_NORMAL);
      m_pDirectDraw->Release();
      m_pDirectDraw = nullptr;
    }
    delete[] m_pBmpBuffer;
    m_pBmpBuffer = nullptr;
  } catch (...) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "释放DirectDraw资源");
  }
}

int CDIRECTXDraw::CreateSourceYUV(HWND window, unsigned int width, unsigned int height) {
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "创建YUV显示资源");
  ReleaseObject();

  GUID device;
  GetVideoWndDDrawDev(device, window);
  void* dd = nullptr;
  // A zero GUID becomes a null pointer, which asks DirectDraw for the primary display device.
  if (DirectDrawCreateEx(IsZeroGuid(device) ? nullptr : &device, &dd, IID_IDirectDraw7, nullptr) != DD_OK || !dd) {
    ReleaseObject();
    return 0;
  }
  m_pDirectDraw = static_cast<IDirectDraw7*>(dd);
  if (m_pDirectDraw->SetCooperativeLevel(window, DDSCL_NORMAL) != DD_OK) {
    ReleaseObject();
    return 0;
  }
  DDCAPS caps{};
  caps.dwSize = sizeof(caps);
  if (m_pDirectDraw->GetCaps(&caps, nullptr) != DD_OK) {
    ReleaseObject();
    return 0;
  }
  // Needs probing switched on and a driver that reports both horizontal stretch blits and video
  // memory surfaces. Otherwise m_bVideoMemory keeps its earlier value.
  if (m_bProbe && (caps.dwFXCaps & DDFXCAPS_BLTSTRETCHX) && (caps.ddsCaps.dwCaps & DDSCAPS_VIDEOMEMORY)) {
    m_bVideoMemory = 1;
  }

  DDSURFACEDESC2 desc{};
  desc.dwSize = sizeof(desc);
  desc.dwFlags = DDSD_CAPS;
  desc.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
  if (m_pDirectDraw->CreateSurface(&desc, &m_pPrimarySurface, nullptr) != DD_OK) {
    ReleaseObject();
    return 0;
  }

  // Cleared so that nothing from the primary surface request carries over; dwFlags must then name
  // each field CreateSurface is to read.
  desc = DDSURFACEDESC2{};
  desc.dwSize = sizeof(desc);
  desc.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PIXELFORMAT;
  desc.dwWidth = width;
  desc.dwHeight = height;
  desc.ddpfPixelFormat.dwSize = sizeof(DDPIXELFORMAT);
  desc.ddpfPixelFormat.dwFlags = DDPF_FOURCC;
  desc.ddpfPixelFormat.dwFourCC = NVS_FOURCC_YV12;
  desc.ddsCaps.dwCaps = m_bVideoMemory ? (DDSCAPS_OFFSCREENPLAIN | DDSCAPS_VIDEOMEMORY)
                                       : (DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY);
  if (m_pDirectDraw->CreateSurface(&desc, &m_pOffscreenSurface, nullptr) != DD_OK) {
    ReleaseObject();
    return 0;
  }

  IDirectDrawClipper* clipper = nullptr;
  if (m_pDirectDraw->CreateClipper(0, &clipper, nullptr) != DD_OK || !clipper) {
    ReleaseObject();
    return 0;
  }
  // The clipper confines blits on the primary surface to the visible part of the window.
  // SetClipper takes its own reference, so the local one is released on success and failure alike.
  if (clipper->SetHWnd(0, window) != DD_OK || m_pPrimarySurface->SetClipper(clipper) != DD_OK) {
    clipper->Release();
    ReleaseObject();
    return 0;
  }
  clipper->Release();

  DDBLTFX fx{};
  fx.dwSize = sizeof(fx);
  fx.dwFillColor = 0;
  m_pOffscreenSurface->Blt(nullptr, nullptr, nullptr, DDBLT_COLORFILL | DDBLT_WAIT, &fx);
  UpdateBounds();
  // 5 stands for YV12, beside the RGB codes 1 to 4 set in CreateSourceRGB. A call that fails
  // earlier leaves the previous value.
  m_nSourceFormat = 5;
  return 1;
}

int CDIRECTXDraw::CreateSourceRGB(HWND window, unsigned int width, unsigned int height) {
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "创建RGB显示资源 Width = %d; Height = %d", static_cast<int>(width),
            static_cast<int>(height));
  ReleaseObject();

  GUID device;
  GetVideoWndDDrawDev(device, window);
  void* dd = nullptr;
  if (DirectDrawCreateEx(IsZeroGuid(device) ? nullptr : &device, &dd, IID_IDirectDraw7, nullptr) != DD_OK || !dd) {
    NVS_TRACE(TRACE_LEVEL_WARN, "DDRAW ERR:DirectDrawCreateEx failed");
    ReleaseObject();
    return 0;
  }
  m_pDirectDraw = static_cast<IDirectDraw7*>(dd);
  if (m_pDirectDraw->SetCooperativeLevel(nullptr, DDSCL_NORMAL) != DD_OK) {
    NVS_TRACE(TRACE_LEVEL_WARN, "DDRAW ERR:SetCooperativeLevel failed");
    ReleaseObject();
    return 0;
  }
  DDCAPS caps{};
  caps.dwSize = sizeof(caps);
  if (m_pDirectDraw->GetCaps(&caps, nullptr) != DD_OK) {
    NVS_TRACE(TRACE_LEVEL_WARN, "DDRAW ERR:GetCaps failed");
    ReleaseObject();
    return 0;
  }
  if (m_bProbe && (caps.dwFXCaps & DDFXCAPS_BLTSTRETCHX) && (caps.ddsCaps.dwCaps & DDSCAPS_VIDEOMEMORY)) {
    m_bVideoMemory = 0;
  }

  DDSURFACEDESC2 desc{};
  desc.dwSize = sizeof(desc);
  desc.dwFlags = DDSD_CAPS;
  desc.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
  HRESULT hr = m_pDirectDraw->CreateSurface(&desc, &m_pPrimarySurface, nullptr);
  if (hr != DD_OK) {
    NVS_TRACE(TRACE_LEVEL_WARN, "DDRAW ERR:CreateMainSurface failed hr = %x", static_cast<unsigned>(hr));
    ReleaseObject();
    return 0;
  }

  desc = DDSURFACEDESC2{};
  desc.dwSize = sizeof(desc);
  // Without DDSD_PIXELFORMAT the surface takes the display's pixel format, which is why it has to
  // be read back below.
  desc.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH;
  desc.dwWidth = width;
  desc.dwHeight = height;
  desc.ddsCaps.dwCaps = m_bVideoMemory ? DDSCAPS_OFFSCREENPLAIN : (DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY);
  hr = m_pDirectDraw->CreateSurface(&desc, &m_pOffscreenSurface, nullptr);
  if (hr != DD_OK) {
    NVS_TRACE(TRACE_LEVEL_WARN, "DDRAW ERR: CreateBackSurface failed error=%d", static_cast<int>(hr));
    ReleaseObject();
    return 0;
  }

  // Lock fills in this descriptor, pixel format included. Until the surface is unlocked, an exit
  // has to call Unlock before ReleaseObject drops the surface.
  DDSURFACEDESC2 locked{};
  locked.dwSize = sizeof(locked);
  if (m_pOffscreenSurface->Lock(nullptr, &locked, DDLOCK_WAIT, nullptr) != DD_OK) {
    NVS_TRACE(TRACE_LEVEL_WARN, "DDRAW ERR:Surface Lock failed");
    ReleaseObject();
    return 0;
  }
  m_nSourceFormat = 0;
  const DDPIXELFORMAT& pf = locked.ddpfPixelFormat;
  if (!(pf.dwFlags & DDPF_RGB)) {
    m_pOffscreenSurface->Unlock(nullptr);
    NVS_TRACE(TRACE_LEVEL_WARN, "DDRAW ERR:Video Mode Is Not RGB Mode");
    ReleaseObject();
    return 0;
  }
  switch (pf.dwRGBBitCount) {
    case 32: m_nSourceFormat = 4; break;
    case 24: m_nSourceFormat = 3; break;
    case 16:
      // The red mask tells the 16-bit layouts apart: 0xF800 covers bits 11 to 15 and leaves 11
      // bits for 5-6-5, while 0x7C00 covers bits 10 to 14 and leaves 10 bits for 5-5-5.
      if (pf.dwRBitMask == 0xF800) {
        m_nSourceFormat = 2;
      } else if (pf.dwRBitMask == 0x7C00) {
        m_nSourceFormat = 1;
      } else {
        m_nSourceFormat = 0;
      }
      break;
    default:
      m_pOffscreenSurface->Unlock(nullptr);
      NVS_TRACE(TRACE_LEVEL_WARN, "DDRAW ERR:Unknown Video Mode");
      ReleaseObject();
      return 0;
  }
  m_pOffscreenSurface->Unlock(nullptr);
  // Only a 16-bit surface with some other red mask arrives here with 0, since the default case has
  // already returned.
  if (m_nSourceFormat == 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "DDRAW ERR:Unknown Video Mode");
    ReleaseObject();
    return 0;
  }

  SetDisplayClipper(window);
  DDBLTFX fx{};
  fx.dwSize = sizeof(fx);
  fx.dwFillColor = 0;
  m_pOffscreenSurface->Blt(nullptr, nullptr, nullptr, DDBLT_COLORFILL | DDBLT_WAIT, &fx);
  return 1;
}
