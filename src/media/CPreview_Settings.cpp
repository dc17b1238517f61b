// Live view: display settings kept for the renderers and forwarded to them,
// snapshots and JPEG capture, back mode, the decoded-picture callback, the
// motion grid, and the session's pass-through operations. Host calls reach
// the renderers under the picture lock, so a stop, a re-made renderer or a
// new assist window never leaves them a deleted one.
#include <exception>

#include "CAutoLock.h"
#include "CDIRECTXDraw.h"
#include "CPreview.h"
#include "CValidFunction.h"
#include "TraceSite.h"
#include "platform/window.h"

// ---- display settings ------------------------------------------------------------

void CPreview::SetStretchMode(int nMode) {
  try {
    CAutoLock pic(&m_csPicture);
    // Stored even when there is no renderer yet: ShowPicture makes it at the first decoded picture
    // and hands it the stored mode then.
    m_nStretchMode = nMode;
    if (m_pDirectDraw != nullptr) m_pDirectDraw->SetStretchMode(nMode);
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CPreview::SetStretchMode");
  }
}

int CPreview::SetOffSetRect(CRect rcOffset) {
  try {
    CAutoLock pic(&m_csPicture);
    m_rcOffset = rcOffset;
    // A 0 here means only that there was nothing to apply the offset to; the rectangle stays
    // stored, and ShowPicture passes it to the renderer it makes.
    if (m_pDirectDraw == nullptr) return 0;
    m_pDirectDraw->SetOffSetRect(rcOffset);
    return 1;
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CPreview::SetOffSetRect");
    return 0;
  }
}

int CPreview::SetAntiSplit(int bAntiSplit) {
  CAutoLock pic(&m_csPicture);
  // Stored for the renderer ShowPicture makes at the first picture; one that already exists is not
  // told.
  m_bAntiSplit = bAntiSplit;
  return 1;
}

int CPreview::SetYUVDrawMode(int nMode) {
  CAutoLock pic(&m_csPicture);
  // Takes effect at the next InitDirectDraw: when the first picture arrives, when the picture size
  // changes, or when InitAssistRenderer runs.
  m_nYUVDrawMode = nMode;
  return 1;
}

int CPreview::SetVideoZoomRect(CRect rcZoom) {
  try {
    CAutoLock pic(&m_csPicture);
    // Unlike the stretch mode and the offset, the rectangle is not stored, so after a 0 the host
    // has to set it again once a picture has been shown. The assist renderer is left alone in that
    // case too.
    if (m_pDirectDraw == nullptr) return 0;
    if (m_pDirectDrawAssist != nullptr) m_pDirectDrawAssist->SetVideoZoomRect(rcZoom);
    // An empty rectangle (the whole picture) may use the overlay again.
    m_pDirectDraw->SetAntiSplit(rcZoom.IsRectEmpty() ? 1 : 0);
    return m_pDirectDraw->SetVideoZoomRect(rcZoom);
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CPreview::SetVideoZoomRect");
    return 0;
  }
}

void CPreview::SetOverlayDestColorkey(DWORD dwColor) {
  CAutoLock pic(&m_csPicture);
  if (m_pDirectDraw != nullptr) m_pDirectDraw->SetOverlayDestColorkey(dwColor);
}

int CPreview::RefreshVideo() {
  try {
    CAutoLock pic(&m_csPicture);
    if (m_pDirectDraw == nullptr) return 0;
    return m_pDirectDraw->RefreshVideo();
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CPreview::RefreshVideo");
    return 0;
  }
}

// ---- snapshots and capture ---------------------------------------------------------

int CPreview::SnapShot(CString strPath, int nType, int nQuality) {
  try {
    {
      // The first check keeps CreatePathForFile from running when there is nothing to save. Its
      // lock ends with the block, so drawing is not held up while the path is prepared.
      CAutoLock pic(&m_csPicture);
      if (m_pDirectDraw == nullptr) return 0;
    }
    CValidFunction::CreatePathForFile(strPath);
    CAutoLock pic(&m_csPicture);
    // Checked again because the picture lock was free in between, and a stop may have removed the
    // renderer meanwhile.
    if (m_pDirectDraw == nullptr) return 0;
    return m_pDirectDraw->SnapShot(strPath, nType, nQuality);
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CPreview::SnapShot");
    return 0;
  }
}

int CPreview::CaptureJPEGPicture(DWORD dwQuality, char* pBuffer, DWORD dwBufferSize, DWORD* pLength) {
  CAutoLock pic(&m_csPicture);
  // With no renderer, neither pBuffer nor *pLength is written, so the length counts only after a
  // nonzero result.
  if (m_pDirectDraw == nullptr) return 0;
  return m_pDirectDraw->CaptureJPEGPicture(dwQuality, pBuffer, dwBufferSize, pLength);
}

int CPreview::IsUsingOverlay(HWND hWnd) {
  // A renderer of its own: the view's renderers are not touched.
  CDIRECTXDraw* probe = new (std::nothrow) CDIRECTXDraw();
  if (probe == nullptr) return 0;
  int result = probe->IsUsingOverlay(hWnd);
  delete probe;
  return result;
}

void CPreview::SetWTSSessionState(int nState) { CDIRECTXDraw::SetWTSSessionState(nState); }

// ---- back mode, audio, callback, grid ----------------------------------------------

int CPreview::EnterBackMode(int bBack) {
  try {
    // While this is set DecDraw decodes no video, but it still counts, pre-records and records
    // each frame, and audio plays on if it is enabled.
    m_bBackMode = bBack ? 1 : 0;
    // Object lock first, then picture lock: DecDraw holds the object lock when ShowPicture takes
    // the picture lock, so the opposite order here could deadlock.
    CAutoLock lock(&m_csObject);
    CAutoLock pic(&m_csPicture);
    if (m_pDirectDraw == nullptr) return 1;
    HWND window = DrawWindow();
    if (bBack && IsWindow(window)) {
      // Frames skipped in back mode are missing as references for later ones, so after the return
      // DecDraw shows no picture until a key frame has cleared this flag.
      m_bWaitKeyFrame = 1;
      m_pDirectDraw->ClearScreen();
      InvalidateRect(window, nullptr, TRUE);
    } else {
      m_pDirectDraw->RefreshVideo();
    }
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CPreview::EnterBackMode");
  }
  return 1;
}

int CPreview::IsBackMode() { return m_bBackMode; }

int CPreview::IsAudioOut() { return m_bAudioOut; }

void CPreview::SetRGBDataCallback(RGBDataCallback pCallback, void* pUser) {
  // The running decoder gets it too: after this returns the old callback is
  // never called.
  CAutoLock lock(&m_csObject);
  CAutoLock pic(&m_csPicture);
  // While a callback is set, DecDraw no longer calls ShowPicture, so nothing new is drawn or
  // queued. The pair is stored because InitDecode hands it over each time it opens the decoder.
  m_pRGBCallback = pCallback;
  m_pRGBUser = pUser;
  if (m_pDecoder != nullptr) m_pDecoder->SetRGBDataCallback(pCallback, pUser);
}

int CPreview::IsSourceFilter() {
  CAutoLock lock(&m_csObject);
  return m_pRGBCallback != nullptr ? 1 : 0;
}

void CPreview::SetMotionDetectionGrid(bool bEnable, CString strGrid) {
  CAutoLock lock(&m_csObject);
  CAutoLock pic(&m_csPicture);
  // The grid goes straight to the decoder and is not kept in the view, so a call made before the
  // first InitDecode has no effect.
  if (m_pDecoder != nullptr) m_pDecoder->SetMotionDetectionGrid(bEnable, strGrid);
}

// ---- session pass-through -----------------------------------------------------------

int CPreview::SetSelectTimeOut(UINT nSeconds) { return m_RTSPProtocol.RTSP_SetTimeOut(nSeconds); }

int CPreview::SetRtspExt(CString strExt) { return m_RTSPProtocol.RTSP_SetRtspExt(strExt); }

void CPreview::SetDisconnectFlag() { m_RTSPProtocol.RTSP_SetDisconnectFlag(); }

int CPreview::GetABCPort() { return m_RTSPProtocol.RTSP_GetABCPort(); }

uint32_t CPreview::GetFileDuration() { return uint32_t(m_RTSPProtocol.GetFileDuration()); }

int CPreview::SeekToDuration(unsigned int nSeconds) {
  // The position is in milliseconds and OnTimerDraw advances it by one frame interval per tick. A
  // seek to 90 stores 90000; 25 ticks of 40 ms later it is 91000, which GetNowDuration reports as
  // 91.
  m_nPlayPosition = nSeconds * 1000u;
  return m_RTSPProtocol.SeekToDuration(nSeconds);
}

unsigned int CPreview::GetNowDuration() { return m_nPlayPosition / 1000u; }

void CPreview::Suspend() { m_RTSPProtocol.RTSP_Suspend(); }

void CPreview::Resume() {
  CAutoLock lock(&m_csObject);
  // Must be asked before RTSP_Resume, which ends the suspended state. Decode needs the same object
  // lock, so packets arriving meanwhile wait until both steps are done.
  if (m_RTSPProtocol.RTSP_IsSuspended()) InitPreview();
  m_RTSPProtocol.RTSP_Resume();
}
