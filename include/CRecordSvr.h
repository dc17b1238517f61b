// Recording service: connects to one device stream from a RECORD_INFO_S and
// writes it into MP4 files whose full paths the host gives, one StartRecord
// to StopRecord at a time. No thread, naming, switching, messages or log of
// its own: frames are written on the session's receive thread, and the
// session's own loss notice goes to the host's window (wParam the task id).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "CMP4Write.h"
#include "CRTSPProtocol.h"
#include "RECORD_INFO_S.h"
#include "RTSP_CONNECT_S.h"
#include "platform/cstring.h"
#include "platform/kernel.h"
#include "platform/types.h"

class CPreRecordMgn;
class RtpDepacketizer;

class NVS_API CRecordSvr {
 public:
  CRecordSvr();
  // Finishes the current file and ends the session.
  virtual ~CRecordSvr();
  CRecordSvr(const CRecordSvr&) = delete;
  CRecordSvr& operator=(const CRecordSvr&) = delete;

  // Host thread, blocks while connecting. 0, 1012 (connect), 1013
  // (authentication), 1014 (stream set-up), 1036 (buffers), -1 for a NULL
  // record or a text field without its NUL. The result is also the last
  // error. The record's credentials are not kept.
  int ConnectDevice(RECORD_INFO_S* pInfo);
  // Host thread: ends the session and any recording; 1.
  int DisConnectDevice();
  // Records into strPath (its folders are made) from the buffered frames on;
  // a file being recorded is finished first. 1/0 (not connected, no file).
  int StartRecord(CString strPath);
  // Finishes the file; 1.
  int StopRecord();
  // 1 while a file is recorded.
  int IsRecording();
  // Keeps the last seconds (1..3600) of the stream for the start of each
  // file; on 0 removes the buffer (1). 0 while not connected.
  int SetPreRecord(int bEnable, int nSeconds);
  // The code of the last ConnectDevice (-1 reads as 0xFFFFFFFF).
  unsigned int GetLastErrorCode();
  // Any thread: makes the session's blocked steps end before a
  // DisConnectDevice.
  void SetStopSvrFlag();
  // ext = "mp4"; 1.
  int GetRecordFileExt(CString& strExt);

  // The packet handler registered with the session (session threads).
  static unsigned int CallBackFuncRTP(unsigned char* pPacket, int nLength, int bVideo, void* pUser);

 protected:
  int NewRawDataMem();
  int DecDraw(BYTE* pData, int nLength, int bVideo, DWORD dwTimeStamp);
  int InitVideoInfo(int nWidth, int nHeight, int nFrameRate, CString strCodec);
  int InitAudioInfo(int nChannels, int nSampleRate, int nBits, int nCodec);
  int PushPreRecordFrame(int bVideo, BYTE* pData, int nLength, DWORD dwTimeStamp);
  int PopPreRecordFrameToFile();

 private:
  friend class CRecordSvrTestPeer;

  static int DepacketizerSink(void* owner, BYTE* data, int length, int isVideo, int isKey, DWORD timestamp);
  static int DepacketizerEncoding(void* owner);
  static void DepacketizerLoss(void* owner);
  int ConnectSteps(RECORD_INFO_S* pInfo);
  void ClearCredentials();

  // The session comes first so that it is destroyed last.
  CRTSPProtocol m_RTSPProtocol;
  RTSP_CONNECT_S m_stConnect;
  BYTE* m_pFrameBuffer;
  std::unique_ptr<RtpDepacketizer> m_pDepacketizer;
  int m_nVideoWidth;
  int m_nVideoHeight;
  int m_nFrameRate;
  CString m_strVideoCodec;
  int m_nAudioChannels;
  int m_nAudioSampleRate;
  int m_nAudioBits;
  int m_nAudioCodec;
  CMP4Write m_MP4Write;
  std::atomic<int> m_bWriting;
  std::atomic<int> m_nConnectState;  // 0 not connected, 2 connecting, 1 connected
  std::atomic<int> m_bRecording;
  std::atomic<int> m_nLastError;
  CPreRecordMgn* m_pPreRecord;
  CCriticalSection m_csLock;  // writing, recording and the pre-record buffer
  // Connect and disconnect one at a time; never taken by the packet path.
  std::recursive_mutex m_StartStopLock;
};
