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
//
// Results: the RTSP_* calls give 0 on success or a code of RTSPErrors.h;
// the command requests (CCMDBase and its classes) give 1 on success, 0 on
// failure.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CRtcpSession.h"
#include "CUDPBuffer.h"
#include "IRtspEvent.h"
#include "MP4Records.h"
#include "RTSPCallbacks.h"
#include "RTSPErrors.h"
#include "RTSP_CONNECT_S.h"
#include "RTSP_STATE_S.h"
#include "SessionTypes.h"
#include "VOD_SEARCH_S.h"
#include "VideoEnums.h"
#include "platform/cstring.h"
#include "platform/kernel.h"

class RtspFramer;
class NvsLargeBuffer;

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
  // A suffix appended to the DESCRIBE URL. Text with a blank or a control
  // character (CR, LF, NUL, tab, ...) is refused (result 0, the old suffix
  // stays).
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
  // Both connect forms refuse (1001, nothing connected or sent) a record
  // whose text fields do not end within their arrays or exceed 255 bytes,
  // whose URL parts (address, stream name, user, password) hold a blank or
  // a control character, whose user or password holds '/', '?', '#' or '@'
  // or whose user holds ':', and one whose request URL would not fit in 255
  // bytes. The refusal traces the field's name, never its value.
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
  // The session notice: OnPacketLoss on every call; the window message and
  // the net callback once per connection; the run state goes idle.
  int RTSP_PostPacketLossMsg();
  // Makes every session thread end quickly before RTSP_DisConnect: run
  // state idle, sockets shut down (closed by RTSP_DisConnect), waits woken.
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

  // ---- device information and capability ----
  // The resolution class of a picture width (the height is not used).
  VEncode_Type_E RTSP_FormatEncType(int nWidth, int nHeight);
  // Asks the device which resolution class each video input encodes:
  // "1/D1,2/CIF," (at most two inputs), "0" when the reply lists none.
  // 0, a status code (1040..1042), 1007/1011, or -1 for a reply without
  // "[Success]" or with a malformed item (the items read so far stay).
  int RTSP_GetDevvecfg(CString& strCapability);

  // ---- recordings search ----
  // -1 without a callback, with end < start or on an idle session; else
  // the start request's result (0 accepted). Records then arrive on the
  // receive thread, one callback per record.
  int RTSP_StartVodSearch(VOD_SEARCH_S stSearch);
  // Sends the stop request and drops the search whatever the answer;
  // returns once no callback of the search runs (unless called from it).
  int RTSP_StopVodSearch();
  // One channel-b payload: 0 when taken, -1 when dropped.
  int DealDevVodSearch(unsigned char* pData, unsigned int nLength);
  static CString MakeVodSearchParam(uint32_t dwStart, uint32_t dwEnd, Dev_Record_Type_E emType);

  // ---- RTCP (recorder sessions while streaming) ----
  int ProcessVideoRTCP(unsigned char* pData, int nLength);
  int ProcessAudioRTCP(unsigned char* pData, int nLength);

  // ---- RTP time-out ----
  // 1 when nothing was received for more than 10 s (the notice is raised).
  int RTSP_RTPTimeOut();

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
  // A request or reply text as the session traces it: secrets masked, the
  // session's own password wherever it appears. Any thread.
  std::string TraceText(const char* text);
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
  // The same with waitMs for the socket to take the request.
  int SendDataWithin(const char* pBuffer, int nLength, DWORD waitMs);
  // RTSP_Select with the wait in milliseconds.
  int WaitSocketMs(int hSocket, DWORD ms, int bWrite);
  int RTSP_Select(int hSocket, UINT nSeconds, int bWrite);
  int RTSP_ReadReply(CString& strReply);
  int RTSP_ReadRTSPReplyDirect(CString& strReply);
  int RTSP_CheckRTSPSEQ(const CString& strReply, int nSeq);
  void RTSP_SafeCloseSocket(int& hSocket);
  int RTSP_SendReply(int nStatus);

  CString RTSP_ChangeDDNSIP(const char* pHost);
  int RTSP_SendDescribeRequest();
  int RTSP_HandleDescribeReply();
  int RTSP_MakeDeviceInfo();
  int RTSP_SendGetDevRequest();
  int RTSP_HandleGetDevReply(CString& strCapability);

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
  int DealThreadRTPV();
  int DealThreadRTPA();
  int RTSP_NewVUDPDataMemory();
  int RTSP_NewVodSearchmemory();
  int RTSP_StartThreadHeart();
  void RTSP_StopThreadHeart();
  static unsigned _ThreadHeart(void* pParam);
  int DealThreadHeart();
  int RTSP_SendKeepAliveRequest();
  int RTSP_HandleKeepAliveReply();
  int RTSP_SendStartVodSearch(uint32_t dwStart, uint32_t dwEnd, Dev_Record_Type_E emType);
  int RTSP_SendStopVodSearch();
  int RTSP_PushRTSPReplyToQueue(const CString& strReply);
  int RTSP_ParseTPCMD(const char* pText, unsigned int nLength, unsigned char** ppBuffer, unsigned int& nOutLen);

  // The next CSeq, taken atomically; remembered as the calling thread's
  // request, whose reply RTSP_ReadReply then waits for.
  int TakeCSeq();

 private:
  friend class CRTSPProtocolTestPeer;
  struct FrameSink;
  struct Workers;

  // Thread-shared flags of the state block.
  int RunState() const;
  void SetRunState(int state);
  // Connect helpers.
  // target names the device in the trace of a socket failure.
  int ConnectSocket(const char* host, int port, int rcvbuf, const char* who, const char* target, int& hSocket);
  void CleanupBeforeConnect();
  void BeginConnection(const RTSP_CONNECT_S& info);
  // The net-message callback with its user and id, read together.
  NetMessageCallBack NetMsgTarget(void** user, long* id);
  // One request of the parameter method with the given content type (and
  // body, if any) and its reply text; 0 or RET_RTSPERR_SEND.
  int SendContentRequest(const char* who, const char* contentType, const CString* body, CString& reply);
  // One record-search request (start with its body, stop without); 0 when
  // the device answered 200 OK.
  int SendVodSearchRequest(const char* who, const char* contentType, const CString* body);
  // Stop steps: signal the workers; join them; free and reset.
  void SignalStop(bool teardown);
  void JoinWorkers();
  bool StopWorkersForRestart();
  void ReleaseAfterStop(bool resetState);
  bool OnWorkerThread() const;
  // Waits for the reply to request nSeq (exchange lock held).
  int WaitReply(CString& strReply, int nSeq);
  // The calling thread's request no longer waits for a reply.
  void ForgetOwnSeq();
  bool SeqPendingForOtherThread(int nSeq);
  // True on the RTSP receive thread, where no reply can be waited for.
  bool OnReceiveThread() const;
  // The UDP receive loop of one socket (video through CUDPBuffer).
  int DealThreadUDP(bool bVideo);
  // A sender report on an interleaved RTCP channel answered.
  int ProcessRTCP(CRtcpSession& rtcp, uint8_t channel, const char* kind, unsigned char* pData, int nLength);
  // A text kept alive for the host: posted pointers stay valid until the
  // text leaves the ring of recent texts or the session ends.
  CString* PublishText(const CString& text);
  // Last request activity (the keep-alive measures from it).
  void TouchActivity();
  DWORD ActivityTick() const;
  // Seconds of the monotonic clock (test clock applied).
  static int64_t MonoSeconds();
  // Search: forget the stored search and wait for a callback in flight.
  void ClearSearch();
  // A text command's CMD request (refused text: 1011).
  int SendCommandText(const CString& strCmd);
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
  // Receive target of the RTSP connection; mapped, so only the pages the
  // largest receive wrote are resident.
  std::unique_ptr<NvsLargeBuffer> m_pRecvBuffer;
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
  std::atomic<bool> m_bRestart{false};  // workers end for a new start; the connection stays
  std::atomic<bool> m_bStopPending{false};  // signalled; join and release still to do
  std::vector<int> m_pendingClose;          // sockets to close once the workers are gone
  std::mutex m_stopLock;        // one stop at a time

  // Keep-alive: its stop event and the count of failed passes in a row.
  HANDLE m_hHeartEvent = nullptr;
  uint32_t m_dwHeartFailures = 0;
  // UDP: the video receive buffer, and counts of datagrams dropped from
  // foreign senders and for their size (their traces are rate-limited).
  std::unique_ptr<CUDPBuffer> m_pUDPBuffer;
  std::atomic<uint32_t> m_nForeignDrops{0};
  std::atomic<uint32_t> m_nOversizeDrops{0};
  // RTCP of each direction.
  CRtcpSession m_VideoRtcp;
  CRtcpSession m_AudioRtcp;
  // The recordings search: the stored search, its buffer and fill under one
  // lock; the callbacks run outside it, counted so a stop can wait for them.
  std::mutex m_searchLock;
  std::condition_variable m_searchCv;
  VOD_SEARCH_S m_stVodSearch{};
  uint64_t m_nSearchGen = 0;
  int m_nSearchCallbacks = 0;
  std::vector<unsigned char> m_SearchBuffer;
  size_t m_nSearchFill = 0;
  // Callback pairs, replaced and read together.
  std::mutex m_cbLock;
  // Texts posted to the host (events, the case-2 notice).
  std::mutex m_pubLock;
  std::deque<std::unique_ptr<CString>> m_published;
  // The request each thread waits for a reply to.
  std::mutex m_seqLock;
  std::map<DWORD, int> m_seqByThread;
  // Set by RTSP_SetDisconnectFlag: the sockets count as closed.
  std::atomic<bool> m_bSocketsShut{false};
  // A reset asked from a session callback, to finish after the joins.
  std::atomic<bool> m_bResetPending{false};
  // The password of the current connection, masked in every trace.
  std::mutex m_secretLock;
  std::string m_strTraceSecret;
};
