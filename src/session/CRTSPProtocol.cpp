// Device session object: construction, reset, setters and getters, the
// text tables of the dialect and the key/value helpers.
#include "CRTSPProtocol.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "CAutoLock.h"
#include "TraceSite.h"
#include "session/SessionText.h"
#include "platform/codepage.h"
#include "platform/memory.h"
#include "platform/socket.h"
#include "platform/timer.h"
#include "session/RtspFramer.h"

HANDLE CRTSPProtocol::m_hMutex = nullptr;

namespace {
// How long the destructor waits for a request on another thread, already
// woken by the stop, to leave the exchange (real milliseconds).
const int kExchangeLeaveWaitMs = 1000;
}  // namespace

// ---- session lock ---------------------------------------------------------

BOOL CSessionLock::Lock(DWORD dwTimeout) {
  if (!CCriticalSection::Lock(dwTimeout)) return FALSE;
  ++m_depth;
  m_owner.store(GetCurrentThreadId());
  return TRUE;
}

BOOL CSessionLock::Unlock() {
  if (--m_depth == 0) m_owner.store(0);
  return CCriticalSection::Unlock();
}

bool CSessionLock::HeldByCurrentThread() const { return m_owner.load() == GetCurrentThreadId(); }

// ---- construction and reset -------------------------------------------------

CRTSPProtocol::CRTSPProtocol() : m_nSPSLen(0), m_nPPSLen(0) {
  std::memset(&m_emRTSPState, 0, sizeof(m_emRTSPState));
  m_emRTSPState.hSocketRTSP = -1;
  m_emRTSPState.hSocketRTPV = -1;
  m_emRTSPState.hSocketRTPA = -1;
  std::memset(m_szSPS, 0, sizeof(m_szSPS));
  std::memset(m_szPPS, 0, sizeof(m_szPPS));
  // One process-wide mutex serialises local RTP port allocation; it is made
  // the first time a session is constructed and kept for the process.
  static std::once_flag once;
  std::call_once(once, [] { m_hMutex = CreateMutex(nullptr, FALSE, nullptr); });
  m_pFramer.reset(new RtspFramer(3 * (size_t)m_dwVideoBufSize));
  m_pRecvBuffer.reset(new NvsLargeBuffer());
  RTSP_InitResource();
}

CRTSPProtocol::~CRTSPProtocol() {
  RTSP_DisConnect();
  // A stop asked from a session thread left its joins to us.
  {
    std::lock_guard<std::mutex> g(m_stopLock);
    if (m_bStopPending) {
      JoinWorkers();
      ReleaseAfterStop(true);
    }
  }
  // A host call still inside an exchange on another thread was woken by the
  // stop (its socket is shut down): it leaves the exchange before the object
  // and its locks go away.
  {
    std::unique_lock<std::recursive_mutex> inFlight(m_exchangeLock, std::defer_lock);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExchangeLeaveWaitMs);
    while (!inFlight.try_lock() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!inFlight.owns_lock())
      NVS_TRACE(TRACE_LEVEL_WARN, "~CRTSPProtocol : a request on another thread is still running");
  }
  ClearSearch();
  if (m_hHeartEvent) CloseHandle(m_hHeartEvent);
  m_hHeartEvent = nullptr;
  // The state block holds the credentials and the request URL.
  std::memset(&m_emRTSPState, 0, sizeof(m_emRTSPState));
}

void CRTSPProtocol::RTSP_InitResource() {
  // Workers must be gone before their buffers and callbacks are dropped:
  // stop them first (from a session callback only signal them; the joins
  // follow later on a host thread).
  const RTSP_STATE_S& cur = m_emRTSPState;
  bool active = m_bStopPending || m_hThreadRTSP || m_hThreadRTPV || m_hThreadRTPA || m_hThreadHeart ||
                cur.hSocketRTSP != -1 || cur.hSocketRTPV != -1 || cur.hSocketRTPA != -1;
  bool deferred = false;
  if (active) {
    if (OnWorkerThread() || m_csLock.HeldByCurrentThread()) {
      SignalStop(false);
      m_bStopPending = true;
      deferred = true;
    } else {
      std::lock_guard<std::mutex> g(m_stopLock);
      if (!m_bStopPending) SignalStop(false);
      JoinWorkers();
      ReleaseAfterStop(false);
    }
  }
  // Waits for a search callback in flight: not under the session lock.
  ClearSearch();
  CAutoLock lock(&m_csLock);
  m_dwFileDuration = 0;
  m_nPlayStart = 0;
  m_pRtspEvent.store(nullptr);
  {
    std::lock_guard<std::mutex> g(m_cbLock);
    m_pfnRTPData = nullptr;
    m_pRTPUser = nullptr;
    m_pfnTP09 = nullptr;
    m_pTP09User = nullptr;
    m_pfnAlarm = nullptr;
    m_pAlarmUser = nullptr;
    m_pfnNetMsg = nullptr;
    m_pNetMsgUser = nullptr;
    m_lNetMsgId = -1;
  }
  m_nTimeOut = 5;
  m_bNoticeRaised.store(0);
  {
    std::lock_guard<std::mutex> g(m_extLock);
    m_strRtspExt.Empty();
  }
  if (deferred) {
    // Session threads still run (called from one of their callbacks): the
    // buffers, sizes and the state block they read are reset once they are
    // joined (next connect, disconnect, reset from a host thread or the
    // destructor).
    m_bResetPending.store(true);
    return;
  }
  m_dwVideoBufSize = 0x40000;
  m_dwAudioBufSize = 0x800;
  m_tmLatestData.store(MonoSeconds());
  if (m_hThreadRTSP == nullptr && m_hThreadRTPV == nullptr && m_hThreadRTPA == nullptr &&
      m_hThreadHeart == nullptr) {
    m_ARTPBuffer.clear();
    m_VRTPBuffer.clear();
    m_TP09Buffer.clear();
    m_pFramer->Resync();
  }
  RTSP_InitRTSPState();
}

void CRTSPProtocol::RTSP_InitRTSPState() {
  CAutoLock lock(&m_csLock);
  // Sockets still open while session threads run (a reset asked from a
  // session callback) are closed once the threads are gone.
  for (int s : {m_emRTSPState.hSocketRTSP, m_emRTSPState.hSocketRTPV, m_emRTSPState.hSocketRTPA}) {
    if (s >= 0) m_pendingClose.push_back(s);
  }
  std::memset(&m_emRTSPState, 0, sizeof(m_emRTSPState));
  RTSP_STATE_S& s = m_emRTSPState;
  s.nCSeq = 1;
  s.nRtspPort = 554;
  s.nABCPort = 8004;
  s.nUpdatePort = 8006;
  s.nWebPort = 80;
  s.nHasAudio = 1;
  s.hSocketRTSP = -1;
  s.hSocketRTPV = -1;
  s.hSocketRTPA = -1;
  s.emRunState = RTP_RUNSTATE_IDLE;
  s.emConnectType = CONNECT_TYPE_TCP;
  s.hMsgWnd = nullptr;
  s.nMsgID = 0x464;
  s.lMsgUser = 0;
  s.emVEncFormat = 4;
  s.emVEncType = 2;
  std::snprintf(s.szCodec, sizeof(s.szCodec), "%s", "MP4S");
  s.nWidth = 720;
  s.nHeight = 576;
  s.nFrameRate = 25;
  s.nAudioChannels = 1;
  s.nAudioSampleRate = 8000;
  s.nAudioBits = 16;
  s.nAudioCodec = 7;
  s.nTaskKind = 0;
  s.dwTaskValue = 0;
  s.nConnectKind = -1;
  m_pFramer->Resync();
  {
    std::lock_guard<std::mutex> g(m_queueLock);
    m_replyQueue.clear();
    m_bQueueMode = false;
  }
  {
    std::lock_guard<std::mutex> g(m_seqLock);
    m_seqByThread.clear();
  }
  m_nErrorLast = 0;
  m_strURL.Empty();
  m_strLatestMsg.Empty();
}

int CRTSPProtocol::RTSP_NewRTSPDatamemory() {
  // Replies are staged as strings; nothing to allocate beyond the framer.
  return 1;
}

int CRTSPProtocol::RTSP_NewTCPDatamemory() {
  size_t want = 3 * (size_t)m_dwVideoBufSize;
  if (m_pFramer->Capacity() != want) {
    m_pFramer->SetCapacity(want);
    NVS_TRACE(TRACE_LEVEL_WARN, "分配了 %.3f M内存", (double)want / 1024.0 / 1024.0);
  }
  return 1;
}

int CRTSPProtocol::RTSP_NewVRTPDataMemory() {
  // Kept across stops, as its size changes only with the buffer sizes.
  if (m_pRecvBuffer->size() != m_dwVideoBufSize && !m_pRecvBuffer->Resize(m_dwVideoBufSize)) return 0;
  return m_pRecvBuffer->empty() ? 0 : 1;
}

int CRTSPProtocol::RTSP_NewARTPDataMemory() {
  if (m_ARTPBuffer.size() != m_dwAudioBufSize) m_ARTPBuffer.assign(m_dwAudioBufSize, 0);
  return m_ARTPBuffer.empty() ? 0 : 1;
}

int CRTSPProtocol::RTSP_NewVUDPDataMemory() {
  if (!m_pUDPBuffer) return 0;
  m_pUDPBuffer->SetCallback(m_pfnRTPData, m_pRTPUser);
  return m_pUDPBuffer->Init(2048, 100);
}

int CRTSPProtocol::RTSP_NewVodSearchmemory() {
  // Search lock held by the caller.
  if (m_SearchBuffer.size() != m_dwVideoBufSize) {
    m_SearchBuffer.assign(m_dwVideoBufSize, 0);
    m_nSearchFill = 0;
  }
  return m_SearchBuffer.empty() ? 0 : 1;
}

int CRTSPProtocol::RTSP_NewTP09memory() {
  if (m_TP09Buffer.size() != 4096) m_TP09Buffer.assign(4096, 0);
  return 1;
}

// ---- setters and getters ------------------------------------------------------

int CRTSPProtocol::RTSP_SetMsgWnd(HWND hWnd, UINT nMsg, long lUser) {
  CAutoLock lock(&m_csLock);
  m_emRTSPState.hMsgWnd = hWnd;
  m_emRTSPState.nMsgID = nMsg;
  m_emRTSPState.lMsgUser = lUser;
  return 1;
}

int CRTSPProtocol::RTSP_SetTaskInfo(int nOn, unsigned long dwTaskId) {
  CAutoLock lock(&m_csLock);
  m_emRTSPState.nTaskKind = nOn;
  m_emRTSPState.dwTaskValue = (DWORD)dwTaskId;
  return 1;
}

int CRTSPProtocol::RTSP_SetTimeOut(UINT nSeconds) {
  if (nSeconds == 0) return 0;
  CAutoLock lock(&m_csLock);
  m_nTimeOut = nSeconds < 5 ? 5 : nSeconds;
  return 1;
}

int CRTSPProtocol::RTSP_SetRtspExt(const CString& strExt) {
  // The suffix goes into the DESCRIBE request line: a line break would let
  // it add header lines of its own, a blank tokens of the request line.
  if (!NvsIsUrlPartText((const char*)strExt, (size_t)strExt.GetLength(), NvsUrlPart::Plain)) return 0;
  std::lock_guard<std::mutex> g(m_extLock);
  m_strRtspExt = strExt;
  return 1;
}

UINT CRTSPProtocol::RTSP_GetTimeOut() {
  CAutoLock lock(&m_csLock);
  return m_nTimeOut;
}

RTP_RUNSTATE_E CRTSPProtocol::RTSP_GetRTPRunState() {
  CAutoLock lock(&m_csLock);
  return (RTP_RUNSTATE_E)RunState();
}

int CRTSPProtocol::RTSP_GetLastError() { return m_nErrorLast; }
int CRTSPProtocol::IsH264() { return m_bH264; }
int CRTSPProtocol::RTSP_IsHasAudio() { return m_emRTSPState.nHasAudio; }
int CRTSPProtocol::RTSP_GetABCPort() { return m_emRTSPState.nABCPort; }
int CRTSPProtocol::RTSP_GetUpdatePort() { return m_emRTSPState.nUpdatePort; }
int CRTSPProtocol::RTSP_GetWebPort() { return m_emRTSPState.nWebPort; }
unsigned long CRTSPProtocol::GetFileDuration() { return m_dwFileDuration; }

CString CRTSPProtocol::GetDescribeAck() {
  CAutoLock lock(&m_csLock);
  return m_strDescribeAck;
}

CString CRTSPProtocol::RTSP_GetURL() {
  CAutoLock lock(&m_csLock);
  return m_strURL;
}

void CRTSPProtocol::RTSP_Suspend() { m_bSuspended.store(1); }
void CRTSPProtocol::RTSP_Resume() { m_bSuspended.store(0); }
int CRTSPProtocol::RTSP_IsSuspended() { return m_bSuspended.load(); }

int CRTSPProtocol::RunState() const { return __atomic_load_n(&m_emRTSPState.emRunState, __ATOMIC_SEQ_CST); }

void CRTSPProtocol::SetRunState(int state) { __atomic_store_n(&m_emRTSPState.emRunState, state, __ATOMIC_SEQ_CST); }

int CRTSPProtocol::TakeCSeq() {
  int seq = __atomic_fetch_add(&m_emRTSPState.nCSeq, 1, __ATOMIC_SEQ_CST);
  std::lock_guard<std::mutex> g(m_seqLock);
  // Threads that sent without reading stay few; the map is emptied with
  // the state.
  m_seqByThread[GetCurrentThreadId()] = seq;
  return seq;
}

void CRTSPProtocol::ForgetOwnSeq() {
  std::lock_guard<std::mutex> g(m_seqLock);
  m_seqByThread.erase(GetCurrentThreadId());
}

bool CRTSPProtocol::SeqPendingForOtherThread(int nSeq) {
  std::lock_guard<std::mutex> g(m_seqLock);
  DWORD me = GetCurrentThreadId();
  for (const auto& kv : m_seqByThread)
    if (kv.first != me && kv.second == nSeq) return true;
  return false;
}

bool CRTSPProtocol::OnReceiveThread() const {
  HANDLE h = m_hThreadRTSP;
  return h && GetThreadId(h) == GetCurrentThreadId();
}

void CRTSPProtocol::TouchActivity() {
  __atomic_store_n(&m_emRTSPState.dwLastActivityTick, GetTickCount(), __ATOMIC_SEQ_CST);
}

DWORD CRTSPProtocol::ActivityTick() const {
  return __atomic_load_n(&m_emRTSPState.dwLastActivityTick, __ATOMIC_SEQ_CST);
}

int64_t CRTSPProtocol::MonoSeconds() { return (int64_t)(NvsMonotonicMs() / 1000u); }

CString* CRTSPProtocol::PublishText(const CString& text) {
  // The host may read a posted text after later events arrived: each post
  // gets its own unchanging copy, kept until 64 newer ones exist.
  static const size_t kKeep = 64;
  std::lock_guard<std::mutex> g(m_pubLock);
  m_published.emplace_back(new CString(text));
  CString* p = m_published.back().get();
  while (m_published.size() > kKeep) m_published.pop_front();
  return p;
}

// ---- tables ---------------------------------------------------------------------

const char* CRTSPProtocol::RTSP_Get_Method(int nMethod) {
  static const char* const kMethods[] = {"OPTIONS", "DESCRIBE",      "SETUP",         "PLAY",
                                         "PAUSE",   "TEARDOWN",      "CMD",           "GET_PARAMETER",
                                         "SET_PARAMETER", "REDIRECT", "RECORD",       "EXT-"};
  if (nMethod < 0 || nMethod >= (int)(sizeof(kMethods) / sizeof(kMethods[0]))) return "Invalid Method";
  return kMethods[nMethod];
}

const char* CRTSPProtocol::RTSP_Get_Status(int nStatus) {
  static const struct {
    int code;
    const char* text;
  } kStatus[] = {
      {100, "Continue"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {250, "Low on Storage Space"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Moved Temporarily"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Time-out"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request-URI Too Large"},
      {415, "Unsupported Media Type"},
      {420, "Bad Extension"},
      {450, "Invalid Parameter"},
      {451, "Parameter Not Understood"},
      {452, "Conference Not Found"},
      {453, "Not Enough Bandwidth"},
      {454, "Session Not Found"},
      {455, "Method Not Valid In This State"},
      {456, "Header Field Not Valid for Resource"},
      {457, "Invalid Range"},
      {458, "Parameter Is Read-Only"},
      {459, "Aggregate operation not allowed"},
      {460, "Only aggregate operation allowed"},
      {461, "Unsupported transport"},
      {462, "Destination unreachable"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Time-out"},
      {505, "RTSP Version Not Supported"},
      {551, "Option not supported"},
      {911, "Extended Error:"},
  };
  for (const auto& s : kStatus) {
    if (s.code == nStatus) return s.text;
  }
  return "Invalid status code";
}

// ---- key/value helpers ------------------------------------------------------------

int CRTSPProtocol::GetParam(const CString& strText, const char* key, const char* end, CString& value,
                            int nStart, int& nNext) {
  if (!key || !end || nStart < 0 || nStart > strText.GetLength()) return 0;
  int k = strText.Find(key, nStart);
  if (k < 0) return 0;
  int from = k + (int)std::strlen(key);
  int e = strText.Find(end, from);
  if (e < 0) return 0;
  value = strText.Mid(from, e - from);
  nNext = e + (int)std::strlen(end);
  return 1;
}

int CRTSPProtocol::GetParam(const CString& strText, const char* key, const char* end, CString& value) {
  int next = 0;
  return GetParam(strText, key, end, value, 0, next);
}

namespace {

// Leading blanks, then decimal digits accumulated modulo 2^32; stops at the
// first other character.
uint32_t DigitsWrap32(const CString& text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  uint32_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10u + (uint32_t)(*p - '0');
    ++p;
  }
  return v;
}

}  // namespace

int CRTSPProtocol::GetParam(const CString& strText, const char* key, const char* end, int& value) {
  CString v;
  if (!GetParam(strText, key, end, v)) return 0;
  value = (int)DigitsWrap32(v);
  return 1;
}

int CRTSPProtocol::GetParam(const CString& strText, const char* key, const char* end, unsigned int& value) {
  CString v;
  if (!GetParam(strText, key, end, v)) return 0;
  value = DigitsWrap32(v);
  return 1;
}

int CRTSPProtocol::GetParam(const CString& strText, const char* key, const char* end, unsigned long& value) {
  CString v;
  if (!GetParam(strText, key, end, v)) return 0;
  value = DigitsWrap32(v);
  return 1;
}
