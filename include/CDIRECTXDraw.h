// Renderer: shows YUV 4:2:0 pictures of a fixed size in one host window and
// keeps a copy of the last picture for snapshots and JPEG capture.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/cstring.h"
#include "platform/display.h"
#include "platform/types.h"

// Host drawing on each picture: called with (second value, device context of
// the picture's surface, first value) as given to SetDrawCallBack.
typedef long (*DrawCallBack)(long value, HDC dc, long otherValue);

// One display device that shows a monitor.
struct DISPLAY_DEVICE_S {
  GUID guid;
  HMONITOR hMonitor;
};

struct NvsPicture;
struct JpegMemoryErrorMgr;
struct JpegMemoryDest;

// No virtual members: hosts create and delete it as a plain object.
class NVS_API CDIRECTXDraw {
 public:
  // Written directly by the players after construction.
  int m_nStretchMode;
  CRect m_rcZoom;

  CDIRECTXDraw();
  ~CDIRECTXDraw();
  CDIRECTXDraw(const CDIRECTXDraw&) = delete;
  CDIRECTXDraw& operator=(const CDIRECTXDraw&) = delete;

  // Sets up a display path for the window (NULL: no window, nothing shown)
  // and picture size. The mode is not used. Result 1 or 0.
  int InitDirectDraw(HWND window, unsigned int width, unsigned int height, int mode);
  // Draws one picture: y, then u and v (4:2:0, set-up size). With u or v
  // NULL, y is a packed 16-bit picture. The rectangle is not used.
  int DrawImageFromYUVBuf(RECT* target, BYTE* y, BYTE* u, BYTE* v);
  // The library's own draw of a decoded picture (views, players): as
  // DrawImageFromYUVBuf, but the renderer keeps a reference to the picture
  // as its saved one instead of copying it. 0 for a picture of another size
  // than the set-up one.
  int DrawPicture(const std::shared_ptr<NvsPicture>& picture);
  int RefreshVideo();
  int ClearScreen();

  // Placement.
  int SetVideoZoomRect(CRect rect);
  void SetOffSetRect(CRect margins);
  void SetStretchMode(int mode);
  int SetDrawCallBack(DrawCallBack callback, long first, long second);
  static BOOL EnumDisplayDrivers(GUID* device, char* description, char* driverName, void* context,
                                 HMONITOR monitor);

  // Overlay.
  int CreateOverlay(HWND window, int width, int height, int targetWidth, int targetHeight);
  int RecreateOverlay(HWND window, int width, int height, int targetWidth, int targetHeight);
  void DestroyOverlay();
  int DrawOverlay(BYTE* planes[3], int strides[3]);
  int IsUsingOverlay(HWND window);
  void SetOverlayDestColorkey(DWORD colour);
  int SetAntiSplit(int flag);

  // Direct3D.
  int CreateDirect3D(HWND window, long width, long height);
  int DrawDirect3D(BYTE* picture, long length);
  void ReleaseDirect3D();

  // Snapshots and capture, from the last picture drawn, on the caller's
  // thread (also from the draw callback).
  // Writes it to `path` as a 24-bit BMP (type 0) or a JPEG of the quality
  // (0..100, other types); 1 written, 0 not (no picture yet, bad argument,
  // write error).
  int SnapShot(CString path, int type, int quality);
  // Compresses it to JPEG into the host's buffer: 1 with *length the size;
  // 0 with *length the size needed when the buffer is too small, 0 with
  // *length 0 on an encoder error, 0 with *length untouched before a picture.
  int CaptureJPEGPicture(DWORD quality, char* buffer, DWORD bufferSize, DWORD* length);

  // Process-wide terminal-session state: while it is not 0 every renderer
  // skips its display work.
  static void SetWTSSessionState(int state);
  static int GetWTSSessionState();

 protected:
  int CreateSourceYUV(HWND window, unsigned int width, unsigned int height);
  int CreateSourceRGB(HWND window, unsigned int width, unsigned int height);
  void ReleaseObject();

  int DealDrawCallBack();
  void UpdateBounds();
  CRect ExchangeMonitorRect(CRect rect);
  int GetVideoWndDDrawDev(GUID& device, HWND window);
  int SetDisplayClipper(HWND window);

  // Converters (planar 4:2:0 input, groups of 8 pixels per row).
  void YUVToRGB32(BYTE* y, int yStride, BYTE* u, BYTE* v, int uvStride, BYTE* out, int width, int height,
                  int outStride);
  void YUVToRGB24(BYTE* y, int yStride, BYTE* u, BYTE* v, int uvStride, BYTE* out, int width, int height,
                  int outStride);
  void YUVToRGB565(BYTE* y, int yStride, BYTE* u, BYTE* v, int uvStride, BYTE* out, int width, int height,
                   int outStride);
  void YUVToRGB555(BYTE* y, int yStride, BYTE* u, BYTE* v, int uvStride, BYTE* out, int width, int height,
                   int outStride);
  // Like YUVToRGB24 with y, u and v at the last row of each plane: the rows
  // come out bottom row first.
  void YUVTOBMP24(BYTE* y, int yStride, BYTE* u, BYTE* v, int uvStride, BYTE* out, int width, int height,
                  int outStride);
  void YUV2(BYTE* y, int yStride, BYTE* u, BYTE* v, int uvStride, BYTE* out, int width, int height, int outStride);
  void YV12(BYTE* picture, DDSURFACEDESC2* surface, int width, int height);
  void UYVY(BYTE* planes[3], DDSURFACEDESC2* surface, int width, int height);
  void UYVY2YUYV(BYTE* buffer, int length);
  int YUY2ToRGB24(BYTE* input, int inputLength, BYTE* output, int outputLength);
  void InitYUV2RGBTable();

  // Snapshot helpers.
  int DealSnapShot(BYTE* y, BYTE* u, BYTE* v);
  int GetCurImage(BYTE* y, BYTE* u, BYTE* v, BYTE** dib, int& length);
  // A packed (UYVY) picture of packedLength bytes (width x height x 2
  // needed), converted from a copy.
  int GetCurImage(BYTE* packed, int packedLength, BYTE** dib, int& length);
  void CreateBMPHead(BYTE* buffer, int width, int height);
  int SaveDibAsBmp(const char* path, BYTE* dib, int length);
  int SaveDibAsJpeg(BYTE* dib, int dibLength, int quality, const char* path);
  // The DIB's pixels (dibLength bytes in all) as top-down R, G, B rows.
  int DibRowsToRgb24(BYTE* dib, int dibLength, int rowBytes, BYTE** rows);
  DWORD Rgb16PixelToRgb(WORD pixel, int is555);
  // 0 with *jpeg a malloc'd block the caller frees with free(), or -1
  // (*jpeg NULL, *jpegLength 0).
  static int EncodeJpegToMemory(int quality, BYTE** jpeg, DWORD* jpegLength, int width, int height, int components,
                                BYTE* pixels);

 private:
  int DealCaptureJPEG(DWORD quality, char* buffer, DWORD bufferSize, DWORD* length, BYTE* y, BYTE* u, BYTE* v);
  int DrawImageD3D();
  void InitDirect3D();
  // The draw path. Planar pictures have rows yStride and uvStride apart.
  int DrawPlanes(BYTE* y, BYTE* u, BYTE* v, int yStride, int uvStride, const std::shared_ptr<NvsPicture>* shared);
  void YV12Planes(BYTE* y, BYTE* u, BYTE* v, int yStride, int uvStride, DDSURFACEDESC2* surface, int width,
                  int height);
  int DrawDirect3DPlanes(BYTE* y, BYTE* u, BYTE* v, int yStride, int uvStride);
  int GetCurImagePlanes(BYTE* y, BYTE* u, BYTE* v, int yStride, int uvStride, BYTE** dib, int& length);
  void SavePicture(BYTE* y, BYTE* u, BYTE* v, const std::shared_ptr<NvsPicture>* shared);
  void PointAtSavedPicture();
  // Snapshot and capture helpers: the DIB is built and copied out under the
  // renderer lock; files and JPEGs are made from the copy.
  bool EnsureBmpBuffer();
  // Strides 0: those of the contiguous layout.
  int CopyCurImage(BYTE* y, BYTE* u, BYTE* v, std::vector<BYTE>* out, int yStride = 0, int uvStride = 0);
  int CopySavedImage(std::vector<BYTE>* out);
  int WriteSnapshot(const std::vector<BYTE>& dib, const char* path, int type, int quality);
  static int EncodeDib(const std::vector<BYTE>& dib, DWORD quality, BYTE** jpeg, DWORD* jpegLength);
  static int FinishCapture(const std::vector<BYTE>& dib, DWORD quality, char* buffer, DWORD bufferSize,
                           DWORD* length);
  void FreeSavedPlanes();
  int BlitToPrimary();
  // Size of the bitmap buffer for a picture.
  static size_t DibBufferSize(unsigned int width, unsigned int height);

 protected:
  HWND m_hWnd;
  CRect m_rcTarget;
  CRect m_rcOffset;
  CRect m_rcScreen;
  CRect m_rcMonitor;
  unsigned int m_nWidth;
  unsigned int m_nHeight;
  int m_bVideoMemory;
  int m_bProbe;
  int m_nYUVDrawMode;
  int m_nSourceFormat;
  IDirectDraw7* m_pDirectDraw;
  IDirectDrawSurface7* m_pPrimarySurface;
  IDirectDrawSurface7* m_pOffscreenSurface;
  BYTE* m_pBmpBuffer;
  CString m_strSnapPath;
  int m_nSnapType;
  int m_nSnapQuality;
  BYTE* m_pSaveY;
  BYTE* m_pSaveU;
  BYTE* m_pSaveV;
  int m_bDrawing;
  std::atomic<int> m_bClosing;
  DrawCallBack m_pDrawCallBack;
  long m_lCallBackFirst;
  long m_lCallBackSecond;
  std::vector<DISPLAY_DEVICE_S> m_DisplayDevices;
  std::recursive_mutex m_lock;
  std::atomic<int> m_bAntiSplit;
  std::atomic<DWORD> m_dwOverlayColorKey;

  // Overlay path (the window is m_hD3DWnd).
  int m_nOverlayWidth;
  int m_nOverlayHeight;
  IDirectDrawSurface* m_pOverlayPrimary;
  IDirectDrawSurface* m_pOverlaySurface;
  IDirectDraw* m_pOverlayDirectDraw;

  // Direct3D path.
  HWND m_hD3DWnd;
  int m_nD3DWidth;
  int m_nD3DHeight;
  IDirect3D9* m_pDirect3D;
  IDirect3DDevice9* m_pD3DDevice;
  IDirect3DSurface9* m_pD3DSurface;
  IDirect3DSurface9* m_pBackBuffer;
  CRect m_rcD3DClient;

  // Sizes the saved planes were made for (0 when there are none).
  unsigned int m_nSavedWidth;
  unsigned int m_nSavedHeight;
  // A picture was saved since the planes were made; it was a packed one.
  int m_bPictureSaved;
  int m_bSavedPacked;
  // The saved picture, one 4:2:0 picture that m_pSaveY/U/V point into: the
  // renderer's own (pictures given as planes are copied into it) or one
  // drawn with DrawPicture, held by reference.
  std::shared_ptr<NvsPicture> m_pSavedPicture;
  bool m_bSavedOwn;
  int m_nSaveYStride;
  int m_nSaveUVStride;
};
