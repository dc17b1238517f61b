// Session to one recording stored on a device: its own RTSP-dialect
// connection (DESCRIBE, SETUP, PLAY, PAUSE, frame and speed requests,
// key-frame request, keep-alive, TEARDOWN) with the recording's RTP packets
// interleaved on the same connection, a receive thread that splits them from
// the replies, and a keep-alive thread.
//
// Calling order: RTSP_SetMsgWnd / RTSP_SetTimeOut when wanted,
// RTSP_Connect, RTSP_MakeAuthentication, RTSP_MakeAVStream, the playback
// requests, RTSP_DisConnect. Every call is made on a host thread; the RTP
// callback runs on the receive thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "SessionTypes.h"
#include "VOD_CONNECT_S.h"
#include "platform/cstring.h"
#include "platform/kernel.h"
#include "platform/types.h"

class RtspFramer;

class NVS_API CDevVodProtocol {
 public:
  CDevVodProtocol();
  virtual ~CDevVodProtocol();
  CDevVodProtocol(const CDevVodProtocol&) = delete;
  CDevVodProtocol& operator=(const CDevVodProtocol&) = delete;

  // ---- connection and phases ----
  // Opens the TCP connection and takes over the record's fields (the record
  // stays the caller's). 0, 1001 (no record, unusable text, no address),
  // 1002, 1003, 1005 (refused or not made within the time-out), -1.
  int RTSP_Connect(VOD_CONNECT_S* pInfo);
  // DESCRIBE, then the receive and keep-alive threads. 0 or an error code.
  int RTSP_MakeAuthentication();
  // SETUP of the tracks, then PLAY. 0, 1020 (not authenticated) or the
  // failing request's result.
  int RTSP_MakeAVStream();
  // Ends the session (TEARDOWN, threads joined, state reset). Called from
  // the session's own threads (a host callback) it only signals the stop;
  // the joins follow at the next connect, disconnect or destruction.
  int RTSP_DisConnect();
  // Makes the threads end soon without waiting for them.
  void RTSP_SetDisconnectFlag();

  // ---- settings and state ----
  // Notice window, message number and wParam value; returns 1.
  int RTSP_SetMsgWnd(HWND hWnd, UINT nMsg, long lValue);
  // 0 refused (returns 0); otherwise the reply and connect wait in seconds, 1.
  int RTSP_SetTimeOut(UINT nSeconds);
  UINT RTSP_GetTimeOut() const { return m_nTimeOut.load(); }
  RTP_RUNSTATE_E RTSP_GetRTPRunState() const { return RTP_RUNSTATE_E(m_emRunState.load()); }
  int RTSP_GetLastError() const { return m_nErrorLast.load(); }
  int RTSP_IsHasAudio() const { return m_bHasAudio; }
  int IsH264() const { return m_bH264; }
  // A copy of the whole DESCRIBE reply.
  CString GetDescribeAck() const;
  // Raises the loss notice (once per connection); returns 1. Any thread.
  int RTSP_PostPacketLossMsg();

  // ---- playback requests (host threads) ----
  int RTSP_SendPlayRequest();
  int RTSP_HandlePlayReply();
  int RTSP_SendPauseRequest();
  int RTSP_HandlePauseReply();
  // 0, 1040 (450), 1041 (500 or another failure), 1042 (501).
  int RTSP_RequestIFrame();
  int RTSP_SeekToFrame(unsigned long nFrame);
  int RTSP_SeekToDuration(unsigned long nSeconds);
  // 0 on any failure.
  unsigned long RTSP_GetNowVideoFrame();
  unsigned long RTSP_GetNowDuration();
  // From the description; sends nothing.
  unsigned long RTSP_GetFileDuration();
  int RTSP_SetSpeed(int nSpeed);
  int RTSP_GetSpeed(int& nSpeed);

  // ---- the recording's description (valid after authentication) ----
  int GetVideoEncoding() const { return m_emVEncFormat; }
  const char* GetCodecName() const { return m_szCodec; }
  int GetWidth() const { return m_nWidth; }
  int GetHeight() const { return m_nHeight; }
  float GetFrameRate() const { return m_fFrameRate; }
  unsigned long GetVideoFrames() const { return m_nVideoFrames; }
  int GetAudioChannels() const { return m_nAudioChannels; }
  int GetAudioSampleRate() const { return m_nAudioSampleRate; }
  int GetAudioBits() const { return m_nAudioBits; }
  int GetAudioCodec() const { return m_nAudioCodec; }
  unsigned long GetAudioFrames() const { return m_nAudioFrames; }
  const BYTE* GetSPS() const { return m_szSPS; }
  int GetSPSLength() const { return m_nSPSLen; }
  const BYTE* GetPPS() const { return m_szPPS; }
  int GetPPSLength() const { return m_nPPSLen; }
  // True on the session's receive or keep-alive thread.
  bool IsSessionThread() const;

  enum { kReplyMax = 4096, kBufferUnit = 0x80000, kSpsMax = 252, kPpsMax = 60 };

 protected:
  void RTSP_InitResource();
  void RTSP_InitRTSPState();
  CString RTSP_ChangeDDNSIP(const CString& strHost);
  int RTSP_Select(int s, int nSeconds, int bForWrite);
  void RTSP_SafeCloseSocket(int& s);
  int RTSP_SendRequest(const CString& strText);
  int RTSP_ReadReply(CString& strReply);
  int RTSP_ReadRTSPReplyDirect(CString& strReply);
  int RTSP_PopRTSPReplyFromQueue(CString& strReply);
  int RTSP_CheckRTSPSEQ(const CString& strReply, int nSeq);

 public:
  // Field readers: key, then the value up to end (both case-sensitive).
  // 0 and the value untouched when either is missing; else 1.
  static int GetParam(const CString& strText, const char* key, const char* end, CString& value);
  static int GetParam(const CString& strText, const char* key, const char* end, int& value);
  static int GetParam(const CString& strText, const char* key, const char* end, unsigned int& value);
  static int GetParam(const CString& strText, const char* key, const char* end, unsigned long& value);
  static int GetParam(const CString& strText, const char* key, const char* end, float& value);

 protected:
  // ---- description ----
  int RTSP_HandleDescribeReply();
  int RTSP_HandleMediaType(const CString& strDescription);

  // ---- requests ----
  int RTSP_SendDescribeRequest();
  int RTSP_SendTearDownRequest();
  int RTSP_SendKeepAliveRequest();
  int RTSP_MakeSetupRequest();
  int RTSP_HandleSetupReply(int bVideo);
  int RTSP_HandleSetupInfo(const CString& strReply, int bVideo);
  int RTSP_HandleTearDownRequest();
  int RTSP_HandleKeepAliveReply();
  int RTSP_GetParam_NowVideoFrame(unsigned long& nFrame);
  int RTSP_SetParam_NowVideoFrame(unsigned long nFrame);

  // ---- threads ----
  int RTSP_StartThreadRTSP();
  void RTSP_StopThreadRTSP();
  int RTSP_StartThreadHeart();
  void RTSP_StopThreadHeart();
  int DealThreadRTSP();
  int RTSP_PushRTSPReplyToQueue(const CString& strReply);
  int RTSP_NewTCPDatamemory();
  int RTSP_NewRTSPDatamemory();
  int RTSP_RTPTimeOut();
  static DWORD _ThreadRTSP(void* pParam);
  static DWORD _ThreadHeart(void* pParam);

 private:
  friend class CDevVodProtocolTestPeer;
  class Demux;

  int TakeCSeq();
  std::string TraceText(const char* text) const;
  void AddPending(int seq);
  int SendPending(const CString& strText, int seq);
  int Exchange(const CString& strText, int seq, CString& strReply);
  int JudgeOk(int seq, const char* who);
  void RemovePending(int seq);
  int ReadReplyFor(int seq, CString& strReply);
  bool RefuseOnOwnThread(const char* what);
  void WakeReaders();
  void SignalStopThreads();
  void JoinThreads();
  void WakeAll();
  void JoinAndRelease();
  void HeartLoop();
  DWORD ReplyWaitMs() const;

  // ---- state block (reset as a whole) ----
  std::atomic<int> m_nCSeq;
  int m_nRtspPort;
  char m_szDevIP[256];
  char m_szFileName[256];
  char m_szDDNS[256];
  char m_szSession[64];
  char m_szURL[256];  // carries the credentials: never traced, never returned
  char m_szUserName[256];
  char m_szPassword[256];
  std::atomic<int> m_hSocket;  // socket; -1 once closed or marked closed
  int m_hSocketFd;              // the descriptor, closed only after the joins
  std::atomic<int> m_emRunState;
  std::atomic<HWND> m_hMsgWnd;
  std::atomic<UINT> m_nMsgID;
  std::atomic<long> m_lMsgValue;
  int m_emVEncFormat;
  int m_bHasAudio;
  char m_szCodec[256];
  int m_nWidth;
  int m_nHeight;
  float m_fFrameRate;
  unsigned long m_nVideoFrames;
  int m_nAudioChannels;
  int m_nAudioSampleRate;
  int m_nAudioBits;
  int m_nAudioCodec;
  unsigned long m_nAudioFrames;
  std::atomic<DWORD> m_dwLastActivity;
  // ---- the rest ----
  int m_bH264;
  BYTE m_szSPS[4 + kSpsMax];
  int m_nSPSLen;
  BYTE m_szPPS[4 + kPpsMax];
  int m_nPPSLen;
  CCriticalSection m_csSend;
  RTPDataCallBack m_pfnRTPData;
  void* m_pRTPUser;
  std::atomic<UINT> m_nTimeOut;
  std::atomic<int> m_nErrorLast;
  int64_t m_tLastRTPData;  // monotonic seconds
  std::atomic<int> m_bNoticeSent;
  HANDLE m_hThreadRTSP;
  HANDLE m_hThreadHeart;
  std::atomic<DWORD> m_dwThreadRTSPId;
  std::atomic<DWORD> m_dwThreadHeartId;
  std::deque<CString> m_ReplyQueue;  // under m_queueLock
  bool m_bReplyEvent;                // "the reply event exists"; under m_queueLock
  std::atomic<int> m_bThreadRunning;
  std::shared_ptr<const CString> m_pStreamText;  // the notice's text of this connection
  std::unique_ptr<Demux> m_pDemux;               // accumulation and reply buffers
  bool m_bHeartEvent;                            // under m_heartLock
  unsigned int m_nHeartFailures;
  CString m_strDescribeAck;

  // ---- our own ----
  std::recursive_timed_mutex m_exchange;  // send plus read of one request
  std::mutex m_queueLock;
  std::condition_variable m_queueCv;
  std::set<int> m_PendingSeqs;  // under m_queueLock
  std::atomic<int> m_bStop;     // our own stop: readers return at once
  std::atomic<int> m_bRecvEnded;  // the receive thread has ended: no reply comes
  int m_nExchangeSeq;           // CSeq of the request sent under m_exchange
  std::unique_ptr<uint8_t[]> m_pChunk;  // one receive
  std::mutex m_heartLock;
  std::condition_variable m_heartCv;
  std::atomic<int> m_nPlaySeq;
  std::atomic<int> m_nPauseSeq;
  std::atomic<int> m_bJoinPending;  // threads signalled from their own thread, not yet joined
  mutable std::mutex m_describeLock;
  // Notice texts already posted; kept until destruction, since a receiver
  // may still read one after the connection it named has ended.
  std::deque<std::shared_ptr<const CString>> m_PublishedTexts;
  std::mutex m_publishLock;
};
