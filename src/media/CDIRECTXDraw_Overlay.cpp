// Renderer overlay path. Until the overlay is offered the set-up reports no
// overlay, so pictures go to the off-screen path; the settings are kept.
#include "CDIRECTXDraw.h"
#include "TraceSite.h"

int CDIRECTXDraw::CreateOverlay(HWND /*window*/, int /*width*/, int /*height*/, int /*targetWidth*/,
                                int /*targetHeight*/) {
  return 0;
}

int CDIRECTXDraw::RecreateOverlay(HWND window, int width, int height, int targetWidth, int targetHeight) {
  DestroyOverlay();
  return CreateOverlay(window, width, height, targetWidth, targetHeight);
}

void CDIRECTXDraw::DestroyOverlay() {
  if (m_pOverlaySurface) {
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

int CDIRECTXDraw::DrawOverlay(BYTE* /*planes*/[3], int /*strides*/[3]) { return 0; }

int CDIRECTXDraw::IsUsingOverlay(HWND /*window*/) { return 0; }

void CDIRECTXDraw::SetOverlayDestColorkey(DWORD colour) { m_dwOverlayColorKey = colour; }

int CDIRECTXDraw::SetAntiSplit(int flag) {
  m_bAntiSplit = flag;
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "%s 反分裂", flag != 0 ? "启用" : "不启用");
  return 1;
}
