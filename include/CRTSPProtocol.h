// One session with one device channel over the device's RTSP dialect:
// connection, DESCRIBE, stream set-up and play, receive threads, device
// events and the session notice.
//
// Lifetime rules for owners:
// - Call RTSP_DisConnect (or destroy the object) from a host thread. Called
//   from a session callback (the data callback, IRtspEvent) it only signals
//   the session's threads to end; the rest of the stop (joining them, closing
//   the sockets, the state reset) happens at the next connect, at the next
//   RTSP_DisConnect/RTSP_InitResource from another thread, or in the
//   destructor.
// - Do not hold, across RTSP_DisConnect, a lock that your callbacks take.
// - After RTSP_DisConnect returns on a host thread, no callback runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IRtspEvent.h"
#include "MP4Records.h"
#include "RTSPCallbacks.h"
#include "RTSPErrors.h"
#include "RTSP_CONNECT_S.h"
#include "RTSP_STATE_S.h"
#include "SessionTypes.h"
#include "platform/cstring.h"
#include "platform/kernel.h"

class RtspFramer;

// A recursive critical section that knows whether the calling thread holds
// it, so a stop requested under the session lock does not wait for threads
// that need the lock.
class NVS_API CSessionLock : public CCriticalSection {
 public:
  BOOL Lock(DWORD dwTimeout = INFINITE) override;
  BOOL Unlock() override;
  BOOL Lock() { return Lock(INFINITE); }
  bool HeldByCurrentThread() const;

 private:
  std::atomic<DWORD> m_owner{0};
  int m_depth = 0;
};

class NVS_API CRTSPProtocol {
 public:
  CRTSPProtocol();
  virtual ~CRTSPProtocol();
  CRTSPProtocol(const CRTSPProtocol&) = delete;
  CRTSPProtocol& operator=(const CRTSPProtocol&) = delete;

  // ---- object, setters and getters ----
  // Returns the session to its initial state: callbacks, event sink,
  // time-out, counters and buffers cleared.
  void RTSP_InitResource();
  int RTSP_SetMsgWnd(HWND hWnd, UINT nMsg, long lUser);
  int RTSP_SetTaskInfo(int nOn, unsigned long dwTaskId);
  // 0 is refused (result 0); 1..4 become 5.
  int RTSP_SetTimeOut(UINT nSeconds);
  // A suffix appended to the DESCRIBE URL. Text with CR, LF or NUL is
  // refused (result 0, the old suffix stays).
  int RTSP_SetRtspExt(const CString& strExt);
  UINT RTSP_GetTimeOut();
  RTP_RUNSTATE_E RTSP_GetRTPRunState();
  int RTSP_GetLastError();
  int IsH264();
  int RTSP_IsHasAudio();
  int RTSP_GetABCPort();
  int RTSP_GetUpdatePort();
  int RTSP_GetWebPort();
  unsigned long GetFileDuration();
  CString GetDescribeAck();
  // The session URL text ("rtsp://address/stream", never with credentials).
  CString RTSP_GetURL();

  // ---- connecting and authenticating ----
  int RTSP_Connect(RTSP_CONNECT_S* pConnectInfo);
  int RTSP_Nvr_Connect(RTSP_CONNECT_S* pConnectInfo);
  int RTSP_MakeAuthentication();

  // ---- streams ----
  int RTSP_MakeAVStream();
  int RTSP_Play();
  int RTSP_StopPlay();
  int SeekToDuration(unsigned int nSeconds);
  int RTSP_DisConnect();

  // ---- receive thread ----
  void RTSP_Suspend();
  void RTSP_Resume();
  int RTSP_IsSuspended();

  // ---- events, notices and callbacks ----
  void SetRtspEvent(IRtspEvent* pEvent);
  int RTSP_SetAlarmCallBack(AlarmCallBack pfn, void* pUser);
  int RTSP_SetTP09CallBack(TP09CallBack pfn, void* pUser);
  int RTSP_SetNetMessageCallBack(NetMessageCallBack pfn, void* pUser, long lId);
  int RTSP_PostPacketLossMsg();
  void RTSP_SetDisconnectFlag();
  int RTSP_ProcessMsg(char* pText, unsigned int nLength);
  int RTSP_ProcessCommonMsg(Msg_Type_Common_E emType, unsigned int nParam);

  // ---- command channel ----
  // One text command in a CMD request (CR LF appended). 0 when sent; 1020
  // when the session is idle; 1011, 1007 on failures.
  int RTSP_SendCMDRequest(CString strCmd);
  // Raw bytes in a CMD request (nothing appended); the whole request must
  // fit 4096 bytes, else 1011 and nothing is sent.
  int RTSP_SendCMDRequest(unsigned char* pData, unsigned int nLength);
  // The reply to the last command: 0 for "200 OK", else 1040/1041/1042
  // (1009 without a connection). The reply text is returned in every case.
  int RTSP_RecevieCMDReply(CString& strReply);
  // Asks the device for a key frame now.
  int RTSP_RequestIFrame();
  // The exchange lock: a request and the read of its reply form one unit
  // against other threads' requests on this session. Recursive; take it
  // before (never while holding) the session lock.
  void RTSP_LockExchange();
  void RTSP_UnlockExchange();

  // ---- public session-description fields, read by the owners ----
  RTSP_STATE_S m_emRTSPState;
  unsigned char m_szSPS[256];  // 00 00 00 01 + at most 252 decoded bytes
  int m_nSPSLen;               // start code included, 0 when none
  unsigned char m_szPPS[64];   // 00 00 00 01 + at most 60 decoded bytes
  int m_nPPSLen;
  tagSdpAudioInfo m_stSdpAudioInfo;
  tagSdpVideoInfo m_stSdpVideoInfo;

  // The process-wide mutex around local RTP port allocation.
  static HANDLE m_hMutex;

  // ---- request texts and reply reading ----
  static const char* RTSP_Get_Method(int nMethod);
  static const char* RTSP_Get_Status(int nStatus);
  // Header of a CMD request with the next CSeq (exchange lock held by the
  // caller).
  CString RTSP_SetPrivProtocolTextHead(int nBodyLength);

  // Key/value helpers: the value between the first key and the next end
  // marker; 0 when either is missing (value untouched), else 1. The number
  // forms read leading blanks then digits, wrapping at 32 bits.
  static int GetParam(const CString& strText, const char* key, const char* end, CString& value);
  static int GetParam(const CString& strText, const char* key, const char* end, int& value);
  static int GetParam(const CString& strText, const char* key, const char* end, unsigned int& value);
  static int GetParam(const CString& strText, const char* key, const char* end, unsigned long& value);
  // Positional form: the key is searched from nStart; nNext is set just
  // after the end marker.
  static int GetParam(const CString& strText, const char* key, const char* end, CString& value, int nStart,
                      int& nNext);

 protected:
  void RTSP_InitRTSPState();
  int RTSP_NewRTSPDatamemory();
  int RTSP_NewTCPDatamemory();
  int RTSP_NewVRTPDataMemory();
  int RTSP_NewARTPDataMemory();
  int RTSP_NewTP09memory();

  // Sends a request whole; the byte count, or 1009/1006/1007 (negated so a
  // caller can tell a code from a count: see RTSP_SendDataOk).
  int RTSP_SendData(const char* pBuffer, int nLength);
  int RTSP_Select(int hSocket, UINT nSeconds, int bWrite);
  int RTSP_ReadReply(CString& strReply);
  int RTSP_ReadRTSPReplyDirect(CString& strReply);
  int RTSP_CheckRTSPSEQ(const CString& strReply, int nSeq);
  void RTSP_SafeCloseSocket(int& hSocket);
  int RTSP_SendReply(int nStatus);

  CString RTSP_ChangeDDNSIP(const char* pHost);
  int RTSP_SendDescribeRequest();
  int RTSP_HandleDescribeReply();
  void RTSP_MakeDeviceInfo();

  int RTSP_AllocRTPPort();
  int RTSP_MakeSetupRequest();
  int RTSP_HandleSetupReply(int bVideo);
  int RTSP_HandleSetupInfo(const CString& strReply, int bVideo);
  int RTSP_ConnectRTPSocket();
  int RTSP_SendPlayRequest();
  int RTSP_SendPauseRequest();
  int RTSP_SendTearDownRequest();
  int RTSP_HandlePlayReply();
  int RTSP_HandlePauseReply();
  int RTSP_HandleTearDownRequest();

  int RTSP_StartThreadRTSP();
  void RTSP_StopThreadRTSP();
  static unsigned _ThreadRTSP(void* pParam);
  int DealThreadRTSP();
  int RTSP_StartThreadRTP();
  void RTSP_StopThreadRTP();
  static unsigned _ThreadRTPV(void* pParam);
  static unsigned _ThreadRTPA(void* pParam);
  int DealThreadRTP(int bVideo);
  int RTSP_PushRTSPReplyToQueue(const CString& strReply);
  int RTSP_ParseTPCMD(const char* pText, unsigned int nLength, unsigned char** ppBuffer, unsigned int& nOutLen);

  // The next CSeq, taken atomically.
  int TakeCSeq();

 private:
  friend class CRTSPProtocolTestPeer;
  struct FrameSink;
  struct Workers;

  // Thread-shared flags of the state block.
  int RunState() const;
  void SetRunState(int state);
  // Connect helpers.
  int ConnectSocket(const char* host, int port, int rcvbuf, const char* who, int& hSocket);
  void CleanupBeforeConnect();
  // Stop steps: signal the workers; join them; free and reset.
  void SignalStop(bool teardown);
  void JoinWorkers();
  void ReleaseAfterStop(bool resetState);
  bool OnWorkerThread() const;
  // Waits for the reply to request nSeq (exchange lock held).
  int WaitReply(CString& strReply, int nSeq);

  // Members in the order of the session's model.
  CString m_strURL;                 // session URL text, never with credentials
  CSessionLock m_csLock;            // the session lock
  std::atomic<int> m_bSuspended{0};
  RTPDataCallBack m_pfnRTPData = nullptr;
  void* m_pRTPUser = nullptr;
  std::vector<unsigned char> m_TP09Buffer;
  TP09CallBack m_pfnTP09 = nullptr;
  void* m_pTP09User = nullptr;
  AlarmCallBack m_pfnAlarm = nullptr;
  void* m_pAlarmUser = nullptr;
  UINT m_nTimeOut = 5;
  int m_nErrorLast = 0;
  std::atomic<int64_t> m_tmLatestData{0};  // seconds, layer clock
  std::atomic<int> m_bNoticeRaised{0};
  HANDLE m_hThreadRTSP = nullptr;
  HANDLE m_hThreadRTPV = nullptr;
  HANDLE m_hThreadRTPA = nullptr;
  HANDLE m_hThreadHeart = nullptr;
  // Reply queue: its own lock, woken on every push and on a stop.
  std::mutex m_queueLock;
  std::condition_variable m_queueCv;
  std::deque<CString> m_replyQueue;
  bool m_bQueueMode = false;
  bool m_bQueueStopped = false;
  CString m_strLatestMsg;
  std::vector<unsigned char> m_RecvBuffer;  // receive target of the RTSP connection
  std::vector<unsigned char> m_ARTPBuffer;  // audio RTP receive buffer
  std::vector<unsigned char> m_VRTPBuffer;  // video RTP receive buffer (UDP)
  DWORD m_dwVideoBufSize = 0x40000;
  DWORD m_dwAudioBufSize = 0x800;
  std::unique_ptr<RtspFramer> m_pFramer;    // accumulation buffer and framing
  CString m_strDescribeAck;
  int m_bH264 = 0;
  std::mutex m_extLock;
  CString m_strRtspExt;
  std::atomic<IRtspEvent*> m_pRtspEvent{nullptr};
  NetMessageCallBack m_pfnNetMsg = nullptr;
  void* m_pNetMsgUser = nullptr;
  long m_lNetMsgId = -1;
  unsigned long m_dwFileDuration = 0;
  int m_nPlayStart = 0;

  // Our own additions: the exchange lock (one request and its reply at a
  // time), the dialled peer (UDP datagrams from others are dropped), and the
  // stop mark the workers watch.
  std::recursive_mutex m_exchangeLock;
  uint32_t m_dwPeerAddr = 0;
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bOwnStop{false};
  std::atomic<bool> m_bStopPending{false};  // signalled; join and release still to do
  std::vector<int> m_pendingClose;          // sockets to close once the workers are gone
  std::mutex m_stopLock;        // one stop at a time
};
