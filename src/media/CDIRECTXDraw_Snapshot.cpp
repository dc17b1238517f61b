// Renderer snapshots and JPEG capture from the saved picture. Not offered
// yet: every request reports that nothing was written.
#include "CDIRECTXDraw.h"

int CDIRECTXDraw::SnapShot(CString /*path*/, int /*type*/, int /*quality*/) { return 0; }

int CDIRECTXDraw::CaptureJPEGPicture(DWORD /*quality*/, char* /*buffer*/, DWORD /*bufferSize*/, DWORD* /*length*/) {
  return 0;
}

int CDIRECTXDraw::DealSnapShot(BYTE* /*y*/, BYTE* /*u*/, BYTE* /*v*/) { return 0; }

int CDIRECTXDraw::GetCurImage(BYTE* /*y*/, BYTE* /*u*/, BYTE* /*v*/, BYTE** /*dib*/, int& /*length*/) { return 0; }

int CDIRECTXDraw::GetCurImage(BYTE* /*packed*/, BYTE** /*dib*/, int& /*length*/) { return 0; }

void CDIRECTXDraw::CreateBMPHead(BYTE* /*buffer*/, int /*width*/, int /*height*/) {}

int CDIRECTXDraw::SaveDibAsBmp(const char* /*path*/, BYTE* /*dib*/, int /*length*/) { return 0; }

int CDIRECTXDraw::SaveDibAsJpeg(BYTE* /*dib*/, int /*quality*/, const char* /*path*/) { return 0; }

int CDIRECTXDraw::DibRowsToRgb24(BYTE* /*dib*/, int /*rowBytes*/, BYTE** /*rows*/) { return 0; }

DWORD CDIRECTXDraw::Rgb16PixelToRgb(WORD /*pixel*/, int /*is555*/) { return 0; }

int CDIRECTXDraw::EncodeJpegToMemory(int /*quality*/, BYTE** jpeg, DWORD* jpegLength, int /*width*/, int /*height*/,
                                     int /*components*/, BYTE* /*pixels*/) {
  if (jpeg) *jpeg = nullptr;
  if (jpegLength) *jpegLength = 0;
  return -1;
}

int CDIRECTXDraw::DealCaptureJPEG(DWORD /*quality*/, char* /*buffer*/, DWORD /*bufferSize*/, DWORD* /*length*/,
                                  BYTE* /*y*/, BYTE* /*u*/, BYTE* /*v*/) {
  return 0;
}
