// Renderer Direct3D path. The device offers no Direct3D yet, so the set-up
// reports none and the draw path uses DirectDraw.
#include "CDIRECTXDraw.h"

int CDIRECTXDraw::CreateDirect3D(HWND /*window*/, long /*width*/, long /*height*/) { return 0; }

int CDIRECTXDraw::DrawDirect3D(BYTE* /*picture*/, long /*length*/) { return 0; }

int CDIRECTXDraw::DrawImageD3D() { return 0; }

void CDIRECTXDraw::ReleaseDirect3D() {
  m_pBackBuffer = nullptr;
  m_pD3DSurface = nullptr;
  m_pD3DDevice = nullptr;
  m_pDirect3D = nullptr;
}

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
