// Renderer Direct3D path: a device on the host window with a YV12 off-screen
// surface that receives each picture and is stretched onto the back buffer
// and presented. Runs under the renderer lock.
#include <algorithm>
#include <cstring>

#include "CDIRECTXDraw.h"
#include "TraceSite.h"
#include "media/Yuv420Layout.h"
#include "platform/window.h"

// Shows YV12 pictures through Direct3D 9. CreateDirect3D builds the device and the off-screen
// surface. DrawDirect3D splits one contiguous picture into planes for DrawDirect3DPlanes, which
// copies them into the locked surface and hands over to DrawImageD3D to stretch and present it. A
// create that fails partway releases what it made, and the null pointers left behind make the draw
// calls return 0. DrawImageD3D can rebuild the path itself, when the client width changes or a
// device call fails.
int CDIRECTXDraw::CreateDirect3D(HWND window, long width, long height) {
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "创建Direct3D");
  m_nD3DWidth = static_cast<int>(width);
  m_nD3DHeight = static_cast<int>(height);
  if (m_pBackBuffer) {
    m_pBackBuffer->Release();
    m_pBackBuffer = nullptr;
  }
  if (m_pDirect3D) {
    m_pDirect3D->Release();
    m_pDirect3D = nullptr;
  }
  if (m_pD3DDevice) {
    m_pD3DDevice->Release();
    m_pD3DDevice = nullptr;
  }
  if (m_pD3DSurface) {
    m_pD3DSurface->Release();
    m_pD3DSurface = nullptr;
  }
  m_pDirect3D = Direct3DCreate9(D3D_SDK_VERSION);
  if (!m_pDirect3D) return 0;
  GUID device;
  // Refreshes the screen and monitor rectangles as a side effect; the device below is made on the
  // default adapter whatever GUID comes back.
  GetVideoWndDDrawDev(device, m_hWnd);
  D3DPRESENT_PARAMETERS params;
  // A zero width and height make a windowed back buffer take the size of the client area, and
  // D3DFMT_UNKNOWN takes the current display format.
  memset(&params, 0, sizeof(params));
  params.Windowed = 1;
  params.SwapEffect = D3DSWAPEFFECT_DISCARD;
  params.BackBufferFormat = D3DFMT_UNKNOWN;
  m_hD3DWnd = window;
  RECT client{0, 0, 0, 0};
  GetClientRect(window, &client);
  // Kept so that DrawImageD3D can tell when the window's width no longer matches the back buffer.
  m_rcD3DClient = client;
  if (m_pDirect3D->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, m_hD3DWnd, D3DCREATE_SOFTWARE_VERTEXPROCESSING,
                                &params, &m_pD3DDevice) != DD_OK ||
      !m_pD3DDevice) {
    m_pD3DDevice = nullptr;
    ReleaseDirect3D();
    return 0;
  }
  if (m_pD3DDevice->CreateOffscreenPlainSurface(static_cast<UINT>(width), static_cast<UINT>(height), NVS_FOURCC_YV12,
                                                D3DPOOL_DEFAULT, &m_pD3DSurface, nullptr) != DD_OK ||
      !m_pD3DSurface) {
    m_pD3DSurface = nullptr;
    ReleaseDirect3D();
    return 0;
  }
  return 1;
}

int CDIRECTXDraw::DrawDirect3D(BYTE* picture, long length) {
  if (!m_pD3DSurface || !picture) return 0;
  const Yuv420Layout layout = Yuv420PlaneLayout(m_nD3DWidth, m_nD3DHeight);
  // A picture shorter than the surface's size is not copied.
  if (length < 0 || static_cast<size_t>(length) < layout.size) return 0;
  return DrawDirect3DPlanes(picture, picture + layout.uOffset, picture + layout.vOffset,
                            static_cast<int>(layout.lumaStride), static_cast<int>(layout.chromaStride));
}

int CDIRECTXDraw::DrawDirect3DPlanes(BYTE* y, BYTE* u, BYTE* v, int yStride, int uvStride) {
  if (!m_pD3DSurface || !y || !u || !v) return 0;
  const int w = m_nD3DWidth, h = m_nD3DHeight;
  const Yuv420Layout layout = Yuv420PlaneLayout(w, h);
  D3DLOCKED_RECT locked{};
  HRESULT hr = m_pD3DSurface->LockRect(&locked, nullptr, 0);
  if (hr != DD_OK) {
    NVS_TRACE(TRACE_LEVEL_WARN, "DrawDirect3D LockRect Failed hr = 0x%x", static_cast<unsigned>(hr));
    if (hr == D3DERR_WASSTILLDRAWING) {
      NVS_TRACE(TRACE_LEVEL_WARN, "DrawDirect3D LockRect Failed D3DERR_WASSTILLDRAWING == hr");
    }
    return 0;
  }
  BYTE* dst = static_cast<BYTE*>(locked.pBits);
  const size_t p = static_cast<size_t>(locked.Pitch);
  // For 720 x 576 at a pitch of 768, V starts at 768 * 576 = 442368 and U at 442368 + 384 * 288 =
  // 552960.
  const size_t half = p / 2;
  // Y, then V, then U, the chroma planes of ceil(h / 2) rows at half the pitch.
  BYTE* vDst = dst + p * h;
  BYTE* uDst = vDst + half * layout.chromaRows;
  // The smaller of the two row lengths, so a chroma row cannot run into the next one.
  const size_t chromaBytes = std::min(layout.chromaStride, half);
  for (int i = 0; i < h; ++i) memcpy(dst + p * i, y + static_cast<size_t>(yStride) * i, static_cast<size_t>(w));
  for (size_t i = 0; i < layout.chromaRows; ++i) {
    memcpy(vDst + half * i, v + static_cast<size_t>(uvStride) * i, chromaBytes);
    memcpy(uDst + half * i, u + static_cast<size_t>(uvStride) * i, chromaBytes);
  }
  // The surface has to be unlocked before StretchRect can read from it.
  if (m_pD3DSurface->UnlockRect() != DD_OK) return 0;
  return DrawImageD3D();
}

int CDIRECTXDraw::DrawImageD3D() {
  if (!m_pD3DDevice) return 0;
  RECT client{0, 0, 0, 0};
  GetClientRect(m_hD3DWnd, &client);
  // The back buffer still has the old client size, so the path is rebuilt and this picture is
  // dropped. The rebuild relies on ReleaseDirect3D leaving m_hD3DWnd set.
  if (client.right - client.left != m_rcD3DClient.Width()) {
    ReleaseDirect3D();
    CreateDirect3D(m_hD3DWnd, static_cast<long>(m_nWidth), static_cast<long>(m_nHeight));
    return 0;
  }
  // The offsets are margins, not a rectangle: an 800 x 600 client area with 10 on each side gives
  // 10, 10, 790, 590.
  CRect dest(m_rcD3DClient.left + m_rcOffset.left, m_rcD3DClient.top + m_rcOffset.top,
             m_rcD3DClient.right - m_rcOffset.right, m_rcD3DClient.bottom - m_rcOffset.bottom);
  CRect source = m_rcZoom.IsRectEmpty() ? CRect(0, 0, m_nD3DWidth, m_nD3DHeight) : m_rcZoom;
  // Nothing to show (offsets cover the window, an empty zoom): no scene, and
  // no reason to set the renderer up again.
  if (dest.right <= dest.left || dest.bottom <= dest.top || source.right <= source.left ||
      source.bottom <= source.top) {
    return 1;
  }
  HRESULT hr = m_pD3DDevice->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0);
  // A failed HRESULT has its top bit set, so OR-ing the results leaves hr negative after any
  // failure, while EndScene and Present still run.
  hr |= m_pD3DDevice->BeginScene();
  // GetBackBuffer adds a reference, so the pointer is fetched once and held until the path is
  // released.
  if (!m_pBackBuffer) hr |= m_pD3DDevice->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &m_pBackBuffer);
  if (m_pBackBuffer) {
    hr |= m_pD3DDevice->StretchRect(m_pD3DSurface, &source, m_pBackBuffer, &dest, D3DTEXF_LINEAR);
  }
  hr |= m_pD3DDevice->EndScene();
  hr |= m_pD3DDevice->Present(nullptr, nullptr, nullptr, nullptr);
  if (hr < 0) {
    int again = InitDirectDraw(m_hWnd, m_nWidth, m_nHeight, m_nYUVDrawMode);
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "CDIRECTXDraw::DrawImageD3D Failed and InitDirectDraw Again bRes = %d", again);
    m_bDrawing = 0;
    return 0;
  }
  return 1;
}

// Each pointer is nulled after its release, so this works after a partial create and when called
// twice. The window and the picture size are kept.
void CDIRECTXDraw::ReleaseDirect3D() {
  if (m_pBackBuffer) {
    m_pBackBuffer->Release();
    m_pBackBuffer = nullptr;
  }
  if (m_pD3DSurface) {
    m_pD3DSurface->Release();
    m_pD3DSurface = nullptr;
  }
  if (m_pD3DDevice) {
    m_pD3DDevice->Release();
    m_pD3DDevice = nullptr;
  }
  if (m_pDirect3D) {
    m_pDirect3D->Release();
    m_pDirect3D = nullptr;
  }
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "销毁Direct3D");
}

// Sets the fields without releasing anything, so pointers still held here would leak.
void CDIRECTXDraw::InitDirect3D() {
  m_hD3DWnd = nullptr;
  m_nD3DWidth = 0;
  m_nD3DHeight = 0;
  m_pDirect3D = nullptr;
  m_pD3DDevice = nullptr;
  m_pD3DSurface = nullptr;
  m_pBackBuffer = nullptr;
  m_rcD3DClient.SetRectEmpty();
}
