// Live view: packets to frames, decoding, the picture queue and the draw
// timer's step, and the audio path.
#include <cstring>
#include <exception>
#include <vector>

#include "CAutoLock.h"
#include "CDIRECTXDraw.h"
#include "CPreRecordMgn.h"
#include "CPreview.h"
#include "TraceSite.h"
#include "core/DecoderLock.h"
#include "media/PicturePool.h"
#include "media/RtpDepacketizer.h"
#include "platform/window.h"
#include "media/Yuv420Layout.h"

#ifndef SPI_SETSCREENSAVEACTIVE
#define SPI_SETSCREENSAVEACTIVE 0x0011
#endif

// ---- packets ----------------------------------------------------------------

unsigned int CPreview::CallBackFuncRTP(unsigned char* pPacket, int nLength, int bVideo, void* pUser) {
  CPreview* self = static_cast<CPreview*>(pUser);
  if (self != nullptr) self->Decode(pPacket, nLength, bVideo);
  return 0;
}

int CPreview::Decode(unsigned char* pPacket, int nLength, int bVideo) {
  // Under the object lock: the frame buffer is made and freed by the start
  // and the stop while packets may already arrive.
  CAutoLock lock(&m_csObject);
  return m_pDepacketizer->Feed(pPacket, nLength, bVideo);
}

int CPreview::DepacketizerSink(void* owner, BYTE* data, int length, int isVideo, int isKey, DWORD timestamp) {
  return static_cast<CPreview*>(owner)->DecDraw(data, length, isVideo, isKey, timestamp);
}

int CPreview::DepacketizerEncoding(void* owner) {
  return static_cast<CPreview*>(owner)->m_RTSPProtocol.m_emRTSPState.emVEncFormat;
}

void CPreview::DepacketizerLoss(void* owner) { static_cast<CPreview*>(owner)->m_RTSPProtocol.RTSP_PostPacketLossMsg(); }

int CPreview::DepacketizerFrameRate(void* owner) {
  return static_cast<CPreview*>(owner)->m_RTSPProtocol.m_emRTSPState.nFrameRate;
}

int CPreview::IsMpeg4IFrame(BYTE* pData, int nLength) { return ::IsMpeg4IFrame(pData, nLength); }

// ---- decoder ---------------------------------------------------------------------

int CPreview::InitDecode(int nWidth, int nHeight) {
  // The decoder takes the process-wide decoder lock around its own opening
  // and closing only; nothing is traced under it.
  const int encoding = m_RTSPProtocol.m_emRTSPState.emVEncFormat;
  if (encoding == NVS_VENC_H264)
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "CPreview::InitDecode H264 Width = %d, Height = %d", nWidth, nHeight);
  CAutoLock pic(&m_csPicture);
  // The decoder lives as long as the view: opened again for the same
  // stream it keeps its context and buffers (see CVideoDecode::InitDecode).
  if (m_pDecoder == nullptr) m_pDecoder = new (std::nothrow) CVideoDecode();
  if (m_pDecoder == nullptr) return 0;
  m_pDecoder->SetRGBDataCallback(m_pRGBCallback, m_pRGBUser);
  // Motion JPEG pictures all count as key pictures.
  m_pDecoder->SetSupportIFrame(encoding == NVS_VENC_MJPEG ? 0 : 1);
  // Pictures are read only through GetLastPicture: the decoder's own frames
  // are drawn and queued without a copy.
  m_pDecoder->ShareDecodedFrames(true);
  switch (encoding) {
    case NVS_VENC_MPEG4:
      return m_pDecoder->InitDecode(nWidth, nHeight, NVS_CODEC_ID_MPEG4, 0);
    case NVS_VENC_H264:
      return m_pDecoder->InitDecode(nWidth, nHeight, NVS_CODEC_ID_H264, 0);
    case NVS_VENC_MJPEG:
      return m_pDecoder->InitDecode(nWidth, nHeight, NVS_CODEC_ID_MJPEG, 0);
    default:
      m_pDecoder->UnInitDecode();
      return 0;
  }
}

// ---- frames ----------------------------------------------------------------------

int CPreview::DecDraw(BYTE* pData, int nLength, int bVideo, int bKey, DWORD dwTimeStamp) {
  if (pData == nullptr || nLength <= 0) return 0;
  CAutoLock lock(&m_csObject);
  try {
    m_bConnected = 1;
    m_nBytesReceived += uint64_t(nLength);
    PushPreRecordFrame(bVideo, pData, nLength, dwTimeStamp);
    if (IsRecording()) RecordFrame(bVideo, pData, nLength, dwTimeStamp);
    if (!m_bRunning) return 1;

    if (!bVideo || m_bBackMode) {
      if (!bVideo && m_bAudioOut) return DecodeAudio(pData, nLength);
      return 1;
    }
    if (m_pDecoder == nullptr) return 1;

    BYTE* picture = nullptr;
    int decodedKey = 0;
    int result = 0;
    const int keyType = m_bWaitKeyFrame && m_RTSPProtocol.IsH264() ? H264KeyNalType(pData, nLength) : 0;
    if (keyType != 0) {
      NVS_TRACE(TRACE_LEVEL_WARN, "decode sps 0x%x", keyType);
      if (!InitDecode(m_nVideoWidth, m_nVideoHeight)) {
        NVS_TRACE(TRACE_LEVEL_WARN, "Init Decode Failed.");
        return 0;
      }
      // Prime the new decoder with the session's parameter sets.
      const int sps = m_RTSPProtocol.m_nSPSLen;
      const int pps = m_RTSPProtocol.m_nPPSLen;
      if (sps > 0 && sps <= int(sizeof(m_RTSPProtocol.m_szSPS)) && pps >= 0 &&
          pps <= int(sizeof(m_RTSPProtocol.m_szPPS))) {
        std::vector<BYTE> sets(size_t(sps + pps));
        std::memcpy(sets.data(), m_RTSPProtocol.m_szSPS, size_t(sps));
        if (pps > 0) std::memcpy(sets.data() + sps, m_RTSPProtocol.m_szPPS, size_t(pps));
        BYTE* primed = nullptr;
        int primedKey = 0;
        m_pDecoder->AVDecode(sets.data(), int(sets.size()), &primed, primedKey);
      }
      result = m_pDecoder->AVDecode(pData, nLength, &picture, decodedKey);
      m_bWaitKeyFrame = result == 0 ? 1 : 0;
    } else {
      result = m_pDecoder->AVDecode(pData, nLength, &picture, decodedKey);
    }
    if ((bKey || decodedKey) && m_bWaitKeyFrame) m_bWaitKeyFrame = 0;

    if (result == 1 && picture != nullptr && !m_bWaitKeyFrame && m_pRGBCallback == nullptr) ShowPicture(picture);
    return 1;
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "Catch CPreview::DecDraw");
    m_RTSPProtocol.RTSP_PostPacketLossMsg();
    return 1;
  }
}

void CPreview::ShowPicture(BYTE* picture) {
  CAutoLock pic(&m_csPicture);
  const int width = m_pDecoder->GetWidth();
  const int height = m_pDecoder->GetHeight();
  if (width <= 0 || height <= 0) return;
  if (m_pDirectDraw == nullptr) {
    m_pDirectDraw = new (std::nothrow) CDIRECTXDraw();
    if (m_pDirectDraw == nullptr) return;
    m_pDirectDraw->SetStretchMode(m_nStretchMode);
    m_pDirectDraw->SetOffSetRect(m_rcOffset);
    m_pDirectDraw->SetAntiSplit(m_bAntiSplit);
    m_nVideoWidth = width;
    m_nVideoHeight = height;
    m_pDirectDraw->InitDirectDraw(m_hNoticeWnd, unsigned(width), unsigned(height), m_nYUVDrawMode);
    // An assist renderer made before the first picture has the described
    // (or an earlier) size: it is made again at the decoded one.
    InitAssistRenderer(width, height);
  } else if (width != m_nVideoWidth || height != m_nVideoHeight) {
    // A new picture size: pictures of the old one are not drawn, and the
    // renderers are made for the new one.
    m_FilledQueue.clear();
    m_nVideoWidth = width;
    m_nVideoHeight = height;
    m_pDirectDraw->InitDirectDraw(m_hNoticeWnd, unsigned(width), unsigned(height), m_nYUVDrawMode);
    InitAssistRenderer(width, height);
  }
  // The decoder's picture by reference: drawn, queued and saved by the
  // renderers without a copy.
  std::shared_ptr<NvsPicture> shared = m_pDecoder->GetLastPicture();
  if (!shared || shared->planes[0] != picture) {
    // Not one of the decoder's shared pictures (not expected): a copy.
    shared = NvsNewPicture(width, height);
    if (!shared) {
      NVS_TRACE(TRACE_LEVEL_WARN, "image queue buffers could not be allocated");
      return;
    }
    std::memcpy(shared->data, picture, shared->size);
  }
  if (m_bRealTime) {
    DrawPicture(shared);
    return;
  }
  if (m_FilledQueue.size() >= size_t(kPictureBuffers)) {
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "image queue is full");
    return;
  }
  m_FilledQueue.push_back(std::move(shared));
}

void CPreview::InitAssistRenderer(int width, int height) {
  // Under the picture lock: the assist renderer reads whole pictures of the
  // size it was made for.
  if (m_pDirectDrawAssist == nullptr) return;
  m_bAssist = m_pDirectDrawAssist->InitDirectDraw(m_hAssistWnd, unsigned(width), unsigned(height), m_nYUVDrawMode)
                  ? 1
                  : 0;
}

// ---- drawing ----------------------------------------------------------------------

int CPreview::DrawYuvImage(BYTE* pPicture) {
  CAutoLock pic(&m_csPicture);
  try {
    const Yuv420Layout layout = Yuv420PlaneLayout(m_nVideoWidth, m_nVideoHeight);
    BYTE* y = pPicture;
    BYTE* u = pPicture + layout.uOffset;
    BYTE* v = pPicture + layout.vOffset;
    if (m_pDirectDraw != nullptr) m_pDirectDraw->DrawImageFromYUVBuf(nullptr, y, u, v);
    if (m_bAssist && m_pDirectDrawAssist != nullptr) m_pDirectDrawAssist->DrawImageFromYUVBuf(nullptr, y, u, v);
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "Catch DrawYuvImage");
  }
  return 1;
}

void CPreview::DrawPicture(const std::shared_ptr<NvsPicture>& picture) {
  CAutoLock pic(&m_csPicture);
  try {
    if (m_pDirectDraw != nullptr) m_pDirectDraw->DrawPicture(picture);
    if (m_bAssist && m_pDirectDrawAssist != nullptr) m_pDirectDrawAssist->DrawPicture(picture);
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "Catch DrawYuvImage");
  }
}

void CPreview::OnTimerDraw() {
  SystemParametersInfo(SPI_SETSCREENSAVEACTIVE, FALSE, nullptr, 0);
  m_nPlayPosition += unsigned(FrameIntervalMs());
  if (!m_bRunning || m_bRealTime) return;
  CAutoLock pic(&m_csPicture);
  if (m_bBuffering && int(m_FilledQueue.size()) <= m_nImageThreshold) return;
  if (m_FilledQueue.empty()) return;
  auto drawFront = [this]() {
    std::shared_ptr<NvsPicture> p = std::move(m_FilledQueue.front());
    m_FilledQueue.pop_front();
    DrawPicture(p);
  };
  m_bBuffering = 0;
  drawFront();
  while (m_nImageThreshold >= 0 && int(m_FilledQueue.size()) > m_nImageThreshold) drawFront();
}

void CPreview::SetImageBufferThreshhold(int nThreshold) {
  if (nThreshold < 0 || nThreshold >= kPictureBuffers) return;
  CAutoLock pic(&m_csPicture);
  m_nImageThreshold = nThreshold;
  m_bBuffering = 1;
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "SetImageBufferThreshhold %d", nThreshold);
}

void CPreview::SetRealTime(int bRealTime) { m_bRealTime = bRealTime; }

// ---- audio ----------------------------------------------------------------------------

int CPreview::DecodeAudio(BYTE* pData, int nLength) {
  if (m_pPcmBuffer == nullptr) return 1;
  // The session names AMR by its description's codec name; the view by the
  // description's audio record. When they disagree nothing is played.
  const bool sessionAmr = m_nAudioCodec == 151;
  if (sessionAmr != (m_bAmr != 0)) return 1;
  int outLength = 0;
  int result = -1;
  if (!m_bAmr) {
    BYTE* out = m_pPcmBuffer;
    result = m_G711.DecodeG711Audio(pData, nLength, &out, outLength);
  } else {
    result = NvsDecodeAmrPayload(pData, nLength, m_AmrDecoder, m_pPcmBuffer, kPcmBufferSize, outLength);
  }
  if (result == 0 && outLength > 0) m_AudioOut.Write(m_pPcmBuffer, outLength);
  if (m_bAmr && result < 0) return 0;  // a bad frame type or length: dropped
  return 1;
}
