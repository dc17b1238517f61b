// Pre-record buffer: copies of the newest audio and video frames of a stream,
// oldest first, bounded by a number of video frames and a size per frame.
#pragma once

#include <deque>

#include "MediaRecords.h"
#include "platform/kernel.h"
#include "platform/types.h"

class NVS_API CPreRecordMgn {
 public:
  // A video frame limit outside 1..90000 becomes 250; the frame size limit
  // is kept as given (0 refuses every frame).
  CPreRecordMgn(int nVideoFramesMax, DWORD dwDataMax);
  virtual ~CPreRecordMgn();
  CPreRecordMgn(const CPreRecordMgn&) = delete;
  CPreRecordMgn& operator=(const CPreRecordMgn&) = delete;

  // Appends a copy of the frame (nType non-zero for video); once the video
  // limit is reached, first drops the oldest video frame and the audio
  // frames ahead of it. 1, or 0 for a refused frame.
  int PushAVData(int nType, const BYTE* pData, int nLength, DWORD dwTimeStamp);
  int GetAVFrameCount();
  // The entry at nIndex (0 = oldest), owned by the buffer and valid until the
  // next push, Empty or limit change; NULL outside 0..count-1.
  AV_Frame_Data_S* GetAVFrame(int nIndex);
  void Empty();
  // Outside 1..90000: 0 and nothing changes; otherwise empties, 1.
  int SetVideoFramesMax(int nVideoFramesMax);
  int SetVideoDataMax(DWORD dwDataMax);

 protected:
  int GetVFrameCount();

  std::deque<AV_Frame_Data_S*> m_Frames;
  CCriticalSection m_Lock;
  int m_nVideoFramesMax;
  DWORD m_dwDataMax;
  int m_nVideoFrames;  // running count of video entries in m_Frames
};
