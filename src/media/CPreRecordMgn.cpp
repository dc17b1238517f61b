// Pre-record frame buffer.
#include "CPreRecordMgn.h"

#include <cstring>
#include <new>

#include "CAutoLock.h"
#include "TraceSite.h"

namespace {

// Holds recent audio and video frames in arrival order, limited by the number of video frames.
// PushAVData stores a copy of the data and makes room from the front; type 0 counts as audio, any
// other type as video. The queue owns its frames until they are dropped or Empty runs. Methods
// call one another while holding m_Lock, so it must be re-entrant.
constexpr int kFramesMaxLimit = 90000;
// Used by the constructor for an out-of-range limit; SetVideoFramesMax refuses such a value
// instead.
constexpr int kFramesDefault = 250;

bool ValidFramesMax(int n) { return n >= 1 && n <= kFramesMaxLimit; }

void FreeFrame(AV_Frame_Data_S* f) {
  if (f == nullptr) return;
  delete[] f->pData;
  delete f;
}

}  // namespace

CPreRecordMgn::CPreRecordMgn(int nVideoFramesMax, DWORD dwDataMax)
    : m_nVideoFramesMax(ValidFramesMax(nVideoFramesMax) ? nVideoFramesMax : kFramesDefault),
      m_dwDataMax(dwDataMax),
      m_nVideoFrames(0) {}

CPreRecordMgn::~CPreRecordMgn() { Empty(); }

int CPreRecordMgn::PushAVData(int nType, const BYTE* pData, int nLength, DWORD dwTimeStamp) {
  CAutoLock lock(&m_Lock);
  if (nLength < 0 || (pData == nullptr && nLength > 0) || m_dwDataMax == 0 ||
      static_cast<int64_t>(nLength) > static_cast<int64_t>(m_dwDataMax)) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CPreRecordMgn::PushAVData Invalid Push AV Data Video %d Len %d", nType, nLength);
    return 0;
  }
  // Checked before an audio push too. With a limit of 2, the queue audio, video, audio, video
  // loses its first two entries.
  if (GetVFrameCount() >= m_nVideoFramesMax) {
    // Drop the audio ahead of the oldest video frame, then that frame.
    while (!m_Frames.empty()) {
      AV_Frame_Data_S* f = m_Frames.front();
      m_Frames.pop_front();
      bool video = f != nullptr && f->nType != 0;
      FreeFrame(f);
      if (video) {
        --m_nVideoFrames;
        break;
      }
    }
  }
  AV_Frame_Data_S* frame = new (std::nothrow) AV_Frame_Data_S;
  // An empty frame still gets one byte, so a null pointer here can only mean failed allocation.
  BYTE* copy = frame != nullptr ? new (std::nothrow) BYTE[nLength > 0 ? nLength : 1] : nullptr;
  if (frame == nullptr || copy == nullptr) {
    delete frame;
    NVS_TRACE(TRACE_LEVEL_WARN, "CPreRecordMgn::PushAVData new Data memory failed. Video %d Len %d", nType,
              nLength);
    return 0;
  }
  if (nLength > 0) std::memcpy(copy, pData, static_cast<size_t>(nLength));
  frame->nType = nType;
  frame->nLength = nLength;
  frame->pData = copy;
  frame->dwTimeStamp = dwTimeStamp;
  m_Frames.push_back(frame);
  if (nType != 0) ++m_nVideoFrames;
  return 1;
}

int CPreRecordMgn::GetAVFrameCount() {
  CAutoLock lock(&m_Lock);
  return static_cast<int>(m_Frames.size());
}

int CPreRecordMgn::GetVFrameCount() {
  CAutoLock lock(&m_Lock);
  return m_nVideoFrames;
}

// The pointer still belongs to the queue and the lock ends on return, so a later push or Empty can
// free the frame.
AV_Frame_Data_S* CPreRecordMgn::GetAVFrame(int nIndex) {
  CAutoLock lock(&m_Lock);
  if (nIndex < 0 || static_cast<size_t>(nIndex) >= m_Frames.size()) return nullptr;
  return m_Frames[static_cast<size_t>(nIndex)];
}

void CPreRecordMgn::Empty() {
  CAutoLock lock(&m_Lock);
  for (AV_Frame_Data_S* f : m_Frames) FreeFrame(f);
  m_Frames.clear();
  m_nVideoFrames = 0;
}

int CPreRecordMgn::SetVideoFramesMax(int nVideoFramesMax) {
  if (!ValidFramesMax(nVideoFramesMax)) return 0;
  CAutoLock lock(&m_Lock);
  // Changing the limit discards what is queued, so the count never starts above the new limit.
  Empty();
  m_nVideoFramesMax = nVideoFramesMax;
  return 1;
}

int CPreRecordMgn::SetVideoDataMax(DWORD dwDataMax) {
  CAutoLock lock(&m_Lock);
  // Queued frames stay as they are; 0 makes PushAVData refuse everything.
  m_dwDataMax = dwDataMax;
  return 1;
}
