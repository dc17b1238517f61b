// The display-layer calls the library itself makes (creating DirectDraw and
// Direct3D devices, device-context pixels). Not installed: a host sees the
// interfaces, the display configuration and the presenter calls of
// platform/display.h.
#pragma once

#include "platform/display.h"

// NULL unless the device offers Direct3D (and the version is 32).
IDirect3D9* Direct3DCreate9(UINT sdkVersion);

typedef BOOL (*LPDDENUMCALLBACKEXA)(GUID* guid, char* description, char* driverName, void* context,
                            HMONITOR monitor);

// Calls back for the default device (null GUID, no monitor) and, with
// DDENUM_ATTACHEDSECONDARYDEVICES, for every secondary monitor (its GUID and
// handle), until the callback returns FALSE.
HRESULT DirectDrawEnumerateExA(LPDDENUMCALLBACKEXA callback, void* context, DWORD flags);
HRESULT DirectDrawCreateEx(GUID* guid, void** directDraw, REFIID iid, void* outer);
HRESULT DirectDrawCreate(GUID* guid, IDirectDraw** directDraw, void* outer);

// ---- device contexts -------------------------------------------------------
struct NvsDcPixels {
  DDPIXELFORMAT format;
  BYTE* pixels;  // first row (YV12: the Y plane; V then U follow)
  LONG pitch;
  int width;
  int height;
};
// The pixels behind a device context; FALSE for an unknown one.
BOOL NvsDcGetPixels(HDC dc, NvsDcPixels* out);
// Writes or reads one pixel in any surface format (YV12 and UYVY through the
// BT.601 video-range rule). Out-of-range points: -1 (CLR_INVALID).
COLORREF SetPixel(HDC dc, int x, int y, COLORREF colour);
COLORREF GetPixel(HDC dc, int x, int y);
#define CLR_INVALID 0xFFFFFFFFu
