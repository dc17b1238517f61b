// Renderer object: set-up, the per-picture draw path, refresh, clearing and
// destruction.
#include "CDIRECTXDraw.h"

#include <algorithm>
#include <cstring>

#include "TraceSite.h"
#include "platform/window.h"
#include "media/PicturePool.h"
#include "media/Yuv420Layout.h"
#include "platform/memory.h"

namespace {

// Shows YUV pictures in a window, offering a planar picture to an overlay first when anti-split is
// on, then to a Direct3D device, and last to a DirectDraw surface that is blitted to the primary
// one. InitDirectDraw fixes the picture size and makes the planes in which SavePicture records the
// latest picture; the draw calls rely on that size and rebuild surfaces through InitDirectDraw
// when they are missing or lost. Set-up, drawing, refresh and clearing share the recursive m_lock,
// which lets a draw re-enter set-up on its own thread. A nonzero session state, common to the
// whole process, makes valid draws, refreshes and clears return 1 without touching the display.
std::atomic<int> g_wtsSessionState{0};

// Keeps a reference to a display object for the length of a scope.
template <class T>
class Hold {
 public:
  // A null object is accepted. Otherwise the extra reference keeps the surface alive even if the
  // member pointer it came from is released or replaced during the scope.
  explicit Hold(T* object) : m_object(object) {
    if (m_object) m_object->AddRef();
  }
  ~Hold() {
    if (m_object) m_object->Release();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  T* get() const { return m_object; }

 private:
  T* m_object;
};

}  // namespace

void CDIRECTXDraw::SetWTSSessionState(int state) { g_wtsSessionState = state; }

int CDIRECTXDraw::GetWTSSessionState() { return g_wtsSessionState.load(); }

// The size of 720 by 576 stands only until InitDirectDraw stores the real one. The save pointers
// start null, so SavePicture records nothing before a set-up has succeeded.
CDIRECTXDraw::CDIRECTXDraw()
    : m_nStretchMode(1),
      m_hWnd(nullptr),
      m_nWidth(720),
      m_nHeight(576),
      m_bVideoMemory(1),
      m_bProbe(1),
      m_nYUVDrawMode(1),
      m_nSourceFormat(0),
      m_pDirectDraw(nullptr),
      m_pPrimarySurface(nullptr),
      m_pOffscreenSurface(nullptr),
      m_pBmpBuffer(nullptr),
      m_nSnapType(1),
      m_nSnapQuality(100),
      m_pSaveY(nullptr),
      m_pSaveU(nullptr),
      m_pSaveV(nullptr),
      m_bDrawing(0),
      m_bClosing(0),
      m_pDrawCallBack(nullptr),
      m_lCallBackFirst(0),
      m_lCallBackSecond(0),
      m_bAntiSplit(1),
      m_dwOverlayColorKey(0x010101),
      m_nOverlayWidth(0),
      m_nOverlayHeight(0),
      m_pOverlayPrimary(nullptr),
      m_pOverlaySurface(nullptr),
      m_pOverlayDirectDraw(nullptr),
      m_nSavedWidth(0),
      m_nSavedHeight(0),
      m_bPictureSaved(0),
      m_bSavedPacked(0),
      m_bSavedOwn(false),
      m_nSaveYStride(0),
      m_nSaveUVStride(0) {
  m_rcScreen.SetRect(0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  // Starts as the primary screen, since no window is known yet.
  m_rcMonitor = m_rcScreen;
  InitDirect3D();
}

CDIRECTXDraw::~CDIRECTXDraw() {
  // Raised before the lock is requested, so a draw in progress on another thread sees it at its
  // next check of m_bClosing and returns early.
  if (m_bClosing.exchange(1)) return;
  // An exception leaving a destructor would end the process, so it is traced here instead.
  try {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    ReleaseObject();
    FreeSavedPlanes();
    DestroyOverlay();
    ReleaseDirect3D();
  } catch (...) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CDIRECTXDraw::~CDIRECTXDraw");
  }
}

// Bytes for a 24-bit bitmap whose rows are padded to a multiple of 4, plus 64 for the whole
// buffer. Width 5 needs 15 bytes, rounded up to 16, so two rows give 32 + 64 = 96. The cast comes
// before the multiplication so that the product is formed in size_t.
size_t CDIRECTXDraw::DibBufferSize(unsigned int width, unsigned int height) {
  return ((static_cast<size_t>(width) * 3 + 3) & ~static_cast<size_t>(3)) * height + 64;
}

// The raw plane pointers point into m_pSavedPicture and so must be cleared along with it. With
// m_pSaveY null, SavePicture does nothing until the next successful set-up. For a held picture the
// reset drops only this object's reference.
void CDIRECTXDraw::FreeSavedPlanes() {
  delete[] m_pBmpBuffer;
  m_pBmpBuffer = nullptr;
  m_pSavedPicture.reset();
  m_bSavedOwn = false;
  m_pSaveY = m_pSaveU = m_pSaveV = nullptr;
  m_nSavedWidth = 0;
  m_nSavedHeight = 0;
  m_bPictureSaved = 0;
  m_bSavedPacked = 0;
}

// Returns 1 when some way of showing pictures is ready, but also when the session state is nonzero
// and nothing was built; callers that need the DirectDraw surfaces must test the pointers
// themselves. Window and size are stored before anything can fail, so they describe the latest
// request, not the latest success.
int CDIRECTXDraw::InitDirectDraw(HWND window, unsigned int width, unsigned int height, int /*mode*/) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  try {
    m_hWnd = window;
    m_nWidth = width;
    m_nHeight = height;
    m_nYUVDrawMode = 1;
    if (GetWTSSessionState() != 0) return 1;

    bool ready = false;
    if (m_bAntiSplit && CreateOverlay(window, static_cast<int>(width), static_cast<int>(height),
                                      static_cast<int>(width), static_cast<int>(height))) {
      ready = true;
    } else {
      // A live overlay not chosen now would keep showing an old picture.
      DestroyOverlay();
      // The order is the preference: evaluation stops at the first success, so the RGB surface is
      // tried only after Direct3D and the YUV surface have both failed.
      ready = CreateDirect3D(window, static_cast<long>(width), static_cast<long>(height)) ||
              CreateSourceYUV(window, width, height) || CreateSourceRGB(window, width, height);
    }
    if (!ready) {
      // Planes of another size must not receive pictures of this one.
      if (m_nSavedWidth != width || m_nSavedHeight != height) FreeSavedPlanes();
      return 0;
    }

    // Even a set-up for an unchanged size forgets the last picture: m_bPictureSaved stays 0 until
    // the next draw saves one.
    FreeSavedPlanes();
    // Zero-filled mapped memory: resident only once a picture is copied in.
    m_pSavedPicture = NvsNewPicture(static_cast<int>(width), static_cast<int>(height));
    if (!m_pSavedPicture) throw std::bad_alloc();
    m_bSavedOwn = true;
    PointAtSavedPicture();
    m_nSavedWidth = width;
    m_nSavedHeight = height;
    return 1;
  } catch (...) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CDIRECTXDraw::InitDirectDraw");
    return 0;
  }
}

// Must follow each change of m_pSavedPicture, or the raw pointers would refer to the previous
// picture. One stride is kept for both chroma planes, taken from strides[1].
void CDIRECTXDraw::PointAtSavedPicture() {
  NvsPicture* p = m_pSavedPicture.get();
  if (!p) {
    m_pSaveY = m_pSaveU = m_pSaveV = nullptr;
    m_nSaveYStride = m_nSaveUVStride = 0;
    return;
  }
  m_pSaveY = p->planes[0];
  m_pSaveU = p->planes[1];
  m_pSaveV = p->planes[2];
  m_nSaveYStride = p->strides[0];
  m_nSaveUVStride = p->strides[1];
}

// Records the picture by holding a reference when it comes as a shared picture, and by copying it
// otherwise. A null u or v marks a packed picture. DrawPlanes calls this with m_lock held, which
// keeps size and planes consistent.
void CDIRECTXDraw::SavePicture(BYTE* y, BYTE* u, BYTE* v, const std::shared_ptr<NvsPicture>* shared) {
  // Only while planes made by a set-up for this size exist.
  if (!m_pSaveY || m_nSavedWidth != m_nWidth || m_nSavedHeight != m_nHeight || !y) return;
  if (shared) {
    // Held, not copied: whoever gave it writes it no more.
    m_pSavedPicture = *shared;
    m_bSavedOwn = false;
    PointAtSavedPicture();
    m_bPictureSaved = 1;
    m_bSavedPacked = 0;
    return;
  }
  if (!m_bSavedOwn) {
    // A held picture is never written: planes of our own first, holding its
    // chroma for a packed picture that brings only luma.
    std::shared_ptr<NvsPicture> own = NvsNewPicture(static_cast<int>(m_nWidth), static_cast<int>(m_nHeight));
    if (!own) return;
    if (m_pSavedPicture && m_pSavedPicture->width == own->width && m_pSavedPicture->height == own->height)
      m_pSavedPicture->CopyTo(own->data);
    m_pSavedPicture = own;
    m_bSavedOwn = true;
    PointAtSavedPicture();
  }
  Yuv420Layout layout = Yuv420PlaneLayout(static_cast<int>(m_nWidth), static_cast<int>(m_nHeight));
  // Each plane is copied in one run, so the source rows must lie as Yuv420PlaneLayout places them.
  // DrawImageFromYUVBuf passes its strides from that layout; pictures with strides of their own
  // come through the shared branch above.
  memcpy(m_pSaveY, y, layout.lumaSize);
  if (u && v) {
    memcpy(m_pSaveU, u, layout.chromaSize);
    memcpy(m_pSaveV, v, layout.chromaSize);
  }
  m_bPictureSaved = 1;
  m_bSavedPacked = (u && v) ? 0 : 1;
}

// The target rectangle is ignored. The lock is taken here already, so that the strides derived
// from the size still fit when DrawPlanes reads the size again. No shared picture is passed on, so
// the caller's buffer is copied and not held.
int CDIRECTXDraw::DrawImageFromYUVBuf(RECT* /*target*/, BYTE* y, BYTE* u, BYTE* v) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  const Yuv420Layout layout = Yuv420PlaneLayout(static_cast<int>(m_nWidth), static_cast<int>(m_nHeight));
  return DrawPlanes(y, u, v, static_cast<int>(layout.lumaStride), static_cast<int>(layout.chromaStride), nullptr);
}

// Returns 0 for a picture lacking a plane or differing in size from the last set-up; a new size
// needs InitDirectDraw first. The address of the shared pointer goes along so that SavePicture can
// hold the picture instead of copying it.
int CDIRECTXDraw::DrawPicture(const std::shared_ptr<NvsPicture>& picture) {
  if (!picture || !picture->planes[0] || !picture->planes[1] || !picture->planes[2]) return 0;
  if (GetWTSSessionState() != 0) return 1;
  // Held over the draw: the size cannot change in between.
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (picture->width != static_cast<int>(m_nWidth) || picture->height != static_cast<int>(m_nHeight)) return 0;
  return DrawPlanes(picture->planes[0], picture->planes[1], picture->planes[2], picture->strides[0],
                    picture->strides[1], &picture);
}

// A picture without u or v is taken as packed and skips the overlay; the strides then play no
// part. A result of 1 does not prove that something was shown, as it is also returned while
// closing or when the session state is nonzero.
int CDIRECTXDraw::DrawPlanes(BYTE* y, BYTE* u, BYTE* v, int yStride, int uvStride,
                             const std::shared_ptr<NvsPicture>* shared) {
  if (GetWTSSessionState() != 0) return 1;
  if (!y) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // A renderer being destroyed draws nothing, on every path.
  if (m_bClosing) return 1;
  try {
    int w = static_cast<int>(m_nWidth);
    int h = static_cast<int>(m_nHeight);
    bool planar = u && v;
    const Yuv420Layout layout = Yuv420PlaneLayout(w, h);
    const int ys = yStride;
    const int cs = uvStride;

    if (m_bAntiSplit && planar) {
      BYTE* planes[3] = {y, u, v};
      int strides[3] = {ys, cs, cs};
      // Saved only once the overlay has taken the picture. On failure control falls through to the
      // paths below, which save it themselves.
      if (DrawOverlay(planes, strides)) {
        SavePicture(y, u, v, shared);
        return 1;
      }
    }

    // A device made for pictures of another size counts as missing.
    if (m_pDirect3D && (m_nD3DWidth != w || m_nD3DHeight != h)) ReleaseDirect3D();
    // Attempted for each picture that gets here without a device, so drawing can move from
    // DirectDraw back to Direct3D. The pointer is tested next rather than the result.
    if (!m_pDirect3D) CreateDirect3D(m_hWnd, w, h);
    if (m_pDirect3D) {
      if (m_bClosing) return 1;
      m_bDrawing = 1;
      SavePicture(y, u, v, shared);
      DealDrawCallBack();
      if (!planar) return DrawDirect3D(y, static_cast<long>(layout.size)) ? 1 : 0;
      return DrawDirect3DPlanes(y, u, v, ys, cs) ? 1 : 0;
    }

    if (!m_pPrimarySurface || !m_pOffscreenSurface) {
      NVS_TRACE(TRACE_LEVEL_VERBOSE, "D3D 不可用，使用DirectDraw");
      InitDirectDraw(m_hWnd, m_nWidth, m_nHeight, m_nYUVDrawMode);
      // The result of InitDirectDraw is not enough here: it also succeeds with an overlay or
      // Direct3D alone, leaving these surfaces null.
      if (!m_pPrimarySurface || !m_pOffscreenSurface) return 0;
    }

    if (m_bClosing) return 1;
    m_bDrawing = 1;
    SavePicture(y, u, v, shared);

    // The callback may set up new surfaces; this picture goes out on these.
    Hold<IDirectDrawSurface7> primary(m_pPrimarySurface);
    Hold<IDirectDrawSurface7> offscreen(m_pOffscreenSurface);
    DDSURFACEDESC2 desc{};
    desc.dwSize = sizeof(desc);
    // A YV12 picture fills the whole surface: what it held before is not
    // needed (the display need not keep it for a picture still shown).
    const DWORD lockFlags = DDLOCK_WAIT | (planar && m_nSourceFormat == 5 ? DDLOCK_DISCARDCONTENTS : 0);
    HRESULT hr = offscreen.get()->Lock(nullptr, &desc, lockFlags, nullptr);
    if (hr != DD_OK) {
      // A lost surface has had its display memory taken away, so the surfaces are built anew. This
      // picture is given up, and the next one uses the new surfaces.
      if (hr == DDERR_SURFACELOST) {
        int again = InitDirectDraw(m_hWnd, m_nWidth, m_nHeight, m_nYUVDrawMode);
        NVS_TRACE(TRACE_LEVEL_VERBOSE, "DDraw Lock DDER_SURFACELOST and InitDirectDraw Again bRes = %d", again);
      }
      m_bDrawing = 0;
      return 0;
    }
    // The surface may be smaller than the picture: 720 pixels on a 704-wide surface are cut to
    // 704, keeping the converters inside the locked memory.
    int fillW = std::min(w, static_cast<int>(desc.dwWidth));
    int fillH = std::min(h, static_cast<int>(desc.dwHeight));
    BYTE* surface = static_cast<BYTE*>(desc.lpSurface);
    if (planar) {
      switch (m_nSourceFormat) {
        case 1: YUVToRGB555(y, ys, u, v, cs, surface, fillW, fillH, desc.lPitch); break;
        case 2: YUVToRGB565(y, ys, u, v, cs, surface, fillW, fillH, desc.lPitch); break;
        case 3: YUVToRGB24(y, ys, u, v, cs, surface, fillW, fillH, desc.lPitch); break;
        case 4: YUVToRGB32(y, ys, u, v, cs, surface, fillW, fillH, desc.lPitch); break;
        case 5:
          // YV12Planes copies the full picture width per luma row without checking the surface
          // width, so it runs only when the surface is at least as large as the picture.
          if (fillW == w && fillH == h) YV12Planes(y, u, v, ys, cs, &desc, w, h);
          break;
        default: break;
      }
    } else {
      // Packed 16-bit rows, bounded by the surface.
      size_t rowBytes = std::min(static_cast<size_t>(w) * 2, static_cast<size_t>(std::max<LONG>(desc.lPitch, 0)));
      for (int i = 0; i < fillH; ++i) {
        memcpy(surface + static_cast<size_t>(i) * desc.lPitch, y + static_cast<size_t>(i) * w * 2, rowBytes);
      }
    }
    // Has to come before the Blt, since DirectDraw refuses to blit from a locked surface.
    offscreen.get()->Unlock(nullptr);

    UpdateBounds();
    // Copied before the callback runs, so a zoom changed by the callback applies from the next
    // picture on.
    CRect zoom = m_rcZoom;
    DealDrawCallBack();
    m_rcTarget = ExchangeMonitorRect(m_rcTarget);
    CRect target = m_rcTarget;
    // An empty zoom rectangle means no zoom: the null source rectangle selects the whole offscreen
    // surface.
    hr = primary.get()->Blt(&target, offscreen.get(), zoom.IsRectEmpty() ? nullptr : &zoom, DDBLT_WAIT, nullptr);
    if (hr == DDERR_SURFACELOST) {
      int again = InitDirectDraw(m_hWnd, m_nWidth, m_nHeight, m_nYUVDrawMode);
      NVS_TRACE(TRACE_LEVEL_VERBOSE, "DDraw Blt DDER_SURFACELOST and InitDirectDraw Again bRes = %d", again);
    }
    m_bDrawing = 0;
    return 1;
  } catch (...) {
    // InitDirectDraw catches failures of its own set-up work and reports them by its result, so
    // rebuilding from within this handler does not normally throw again.
    InitDirectDraw(m_hWnd, m_nWidth, m_nHeight, m_nYUVDrawMode);
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CDIRECTXDraw::DrawImageFromYUVBuf");
    m_bDrawing = 0;
    return 0;
  }
}

// Repaints from what the surfaces already hold, without needing a new picture. Direct3D is used
// only if its device was made for the current size; otherwise both DirectDraw surfaces must exist,
// or the result is 0.
int CDIRECTXDraw::RefreshVideo() {
  if (GetWTSSessionState() != 0) return 1;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // With Direct3D current its surface holds the last picture.
  if (m_pD3DDevice && m_pD3DSurface && m_nD3DWidth == static_cast<int>(m_nWidth) &&
      m_nD3DHeight == static_cast<int>(m_nHeight)) {
    if (m_bClosing) return 1;
    return DrawImageD3D();
  }
  if (!m_pPrimarySurface || !m_pOffscreenSurface) return 0;
  if (m_bClosing) return 1;
  m_bDrawing = 1;
  UpdateBounds();
  m_rcTarget = ExchangeMonitorRect(m_rcTarget);
  CRect target = m_rcTarget;
  CRect zoom = m_rcZoom;
  HRESULT hr = m_pPrimarySurface->Blt(&target, m_pOffscreenSurface, zoom.IsRectEmpty() ? nullptr : &zoom,
                                      DDBLT_WAIT, nullptr);
  if (hr == DDERR_SURFACELOST) {
    // Restore brings back the surface memory but not its contents, so the picture reappears only
    // when a later draw fills the offscreen surface.
    m_pPrimarySurface->Restore();
    m_pOffscreenSurface->Restore();
  }
  m_bDrawing = 0;
  return 1;
}

// Acts on the DirectDraw primary surface alone and returns 0 without one. The null rectangles make
// the colour fill cover the whole destination, within its clipper if one is attached.
int CDIRECTXDraw::ClearScreen() {
  if (GetWTSSessionState() != 0) return 1;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (!m_pPrimarySurface) return 0;
  DDBLTFX fx{};
  fx.dwSize = sizeof(fx);
  fx.dwFillColor = 0;
  m_pPrimarySurface->Blt(nullptr, nullptr, nullptr, DDBLT_COLORFILL | DDBLT_WAIT, &fx);
  return 1;
}
