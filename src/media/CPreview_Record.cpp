// Live view: recording what it receives into an MP4 file, with pre-record.
#include <cstring>
#include <exception>

#include "CAutoLock.h"
#include "CPreRecordMgn.h"
#include "CPreview.h"
#include "CSdpHelper.h"
#include "CValidFunction.h"
#include "TraceSite.h"
#include "media/RtpDepacketizer.h"

namespace {
const int kPreRecordFramesMax = 90000;
}

int CPreview::StartRecord(CString strPath) {
  CAutoLock lock(&m_csObject);
  if (!m_bRunning || strPath.IsEmpty()) return 0;
  StopRecord();
  CValidFunction::CreatePathForFile(strPath.GetString());
  if (m_MP4Write.Open(strPath.GetString(), 3) != 0) {
    StopRecord();
    m_bRecording = 0;
    return 0;
  }
  CSdpHelper sdp(m_RTSPProtocol.GetDescribeAck());
  tagSdpVideoInfo video;
  tagSdpAudioInfo audio;
  if (sdp.GetVideoInfo(video) == 0)
    m_MP4Write.InitVideo(DWORD(video.nPayloadType), CSize(m_nVideoWidth, m_nVideoHeight), video.szParameterSets);
  if (sdp.GetAudioInfo(audio) == 0) m_MP4Write.InitAudio(DWORD(audio.nPayloadType));
  // MPEG-4 whose configuration came only in the description: it goes in
  // front of the first recorded VOP unless that unit brings its own.
  m_strMpeg4Config.clear();
  if (m_RTSPProtocol.m_emRTSPState.emVEncFormat == NVS_VENC_MPEG4)
    Mpeg4ConfigFromDescription(m_RTSPProtocol.GetDescribeAck().GetString(), &m_strMpeg4Config);
  PopPreRecordFrameToFile();
  m_bRecording = 1;
  return 1;
}

int CPreview::StopRecord() {
  // Under the object lock, so the writer is never closed in the middle of a
  // unit being written.
  CAutoLock lock(&m_csObject);
  try {
    if (m_bRecording) {
      m_bRecording = 0;
      m_bParamSetsWritten = 0;
      m_strMpeg4Config.clear();
      m_MP4Write.Close();
      if (m_pPreRecord != nullptr) m_pPreRecord->Empty();
    }
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CPreview::StopRecord()");
  }
  return 1;
}

int CPreview::IsRecording() {
  CAutoLock lock(&m_csObject);
  return m_bRecording;
}

int CPreview::GetRecordFileSize(__int64* pSize) {
  CAutoLock lock(&m_csObject);
  if (!m_bRecording) return 0;
  return m_MP4Write.GetFileSize(pSize);
}

int CPreview::GetRecordFileExt(CString& strExt) {
  strExt = "mp4";
  return 1;
}

int CPreview::SetPreRecord(int bEnable, int nSeconds) {
  CAutoLock lock(&m_csObject);
  delete m_pPreRecord;
  m_pPreRecord = nullptr;
  if (!bEnable) return 1;
  if (!m_bRunning || nSeconds < 1 || nSeconds > 3600) return 0;
  int64_t frames = int64_t(m_RTSPProtocol.m_emRTSPState.nFrameRate) * nSeconds;
  if (frames > kPreRecordFramesMax) frames = kPreRecordFramesMax;
  // A frame rate of 0 leaves the buffer's own default.
  m_pPreRecord = new (std::nothrow) CPreRecordMgn(int(frames), DWORD(kFrameBufferSize));
  return m_pPreRecord != nullptr ? 1 : 0;
}

void CPreview::PushPreRecordFrame(int bVideo, BYTE* pData, int nLength, DWORD dwTimeStamp) {
  if (m_pPreRecord != nullptr) m_pPreRecord->PushAVData(bVideo, pData, nLength, dwTimeStamp);
}

void CPreview::RecordFrame(int bVideo, BYTE* pData, int nLength, DWORD dwTimeStamp) {
  if (bVideo && !m_strMpeg4Config.empty()) {
    // Same timestamp: the writer makes one sample of both, and takes the
    // configuration for the file's sample description.
    if (!HasMpeg4Vol(pData, nLength))
      m_MP4Write.WriteFrame(1, reinterpret_cast<BYTE*>(&m_strMpeg4Config[0]), int(m_strMpeg4Config.size()), dwTimeStamp);
    m_strMpeg4Config.clear();
  }
  m_MP4Write.WriteFrame(bVideo, pData, nLength, dwTimeStamp);
}

void CPreview::PopPreRecordFrameToFile() {
  if (m_pPreRecord == nullptr) return;
  const bool h264 = m_RTSPProtocol.IsH264() != 0;
  const int spsLength = m_RTSPProtocol.m_nSPSLen;
  const int ppsLength = m_RTSPProtocol.m_nPPSLen;
  const bool haveSps = spsLength > 0 && spsLength <= int(sizeof(m_RTSPProtocol.m_szSPS));
  const bool havePps = ppsLength > 0 && ppsLength <= int(sizeof(m_RTSPProtocol.m_szPPS));
  const bool mpeg4 = m_RTSPProtocol.m_emRTSPState.emVEncFormat == NVS_VENC_MPEG4;
  const int count = m_pPreRecord->GetAVFrameCount();
  // The buffered video starts at its first key unit (H.264 with a stored
  // SPS, an I-VOP for MPEG-4, any picture otherwise). Both tracks begin at
  // time 0 in the file, so audio buffered before that unit is left out:
  // it would play ahead of the pictures it came with.
  int firstVideo = -1;
  for (int i = 0; i < count && firstVideo < 0; ++i) {
    AV_Frame_Data_S* f = m_pPreRecord->GetAVFrame(i);
    if (f == nullptr || f->pData == nullptr || f->nType == 0) continue;
    if (h264 ? (haveSps && IsH264KeyUnit(f->pData, f->nLength))
             : (!mpeg4 || IsMpeg4IFrame(f->pData, f->nLength)))
      firstVideo = i;
  }
  for (int i = 0; i < count; ++i) {
    AV_Frame_Data_S* f = m_pPreRecord->GetAVFrame(i);
    if (f == nullptr || f->pData == nullptr) continue;
    if (i < firstVideo) continue;
    if (!h264 || f->nType == 0) {
      if (f->nType != 0 && firstVideo < 0) continue;  // MPEG-4 without an I-VOP yet
      RecordFrame(f->nType, f->pData, f->nLength, f->dwTimeStamp);
      continue;
    }
    const bool key = IsH264KeyUnit(f->pData, f->nLength) != 0;
    if (!m_bParamSetsWritten) {
      if (!key || !haveSps) continue;
      m_bParamSetsWritten = 1;
    }
    if (key && haveSps) {
      m_MP4Write.WriteFrame(f->nType, m_RTSPProtocol.m_szSPS, spsLength, f->dwTimeStamp);
      if (havePps) m_MP4Write.WriteFrame(f->nType, m_RTSPProtocol.m_szPPS, ppsLength, f->dwTimeStamp);
    }
    m_MP4Write.WriteFrame(f->nType, f->pData, f->nLength, f->dwTimeStamp);
  }
}
