// Session to a recording stored on a device: connection, requests, reply
// pairing, the media description, the receive and keep-alive threads and
// the session phases.
#include "CDevVodProtocol.h"

#include <locale.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>

#include "Base64.h"
#include "CAutoLock.h"
#include "CCMDBase.h"
#include "CSdpParser.h"
#include "NVSMessages.h"
#include "RTSPErrors.h"
#include "TraceSite.h"
#include "core/MaskSecrets.h"
#include "platform/socket.h"
#include "platform/timer.h"
#include "platform/window.h"
#include "recording/DevVodDemux.h"
#include "session/SessionText.h"

namespace {

// Serves twice: it ends each request line, and RTSP_PushRTSPReplyToQueue refuses any text that
// does not contain it.
const char kVersion[] = "RTSP/1.0";
const char kAgent[] = "Morvel NVS";
// The most one recv takes; the receive thread asks for less when the demultiplexer has less room.
const size_t kChunk = 65536;
// The newest 16 stream texts handed out with loss notices are held; a 17th different one pushes
// out the oldest.
const size_t kPublishedKept = 16;

// Copies at most 255 characters into a 256-character field.
template <size_t N>
void CopyField(char (&dst)[N], const char* src) {
  // A null source counts as empty text. With N of 256, a text of 300 characters is cut to 255 and
  // the terminator goes to index 255.
  size_t n = src ? std::strlen(src) : 0;
  if (n > N - 1) n = N - 1;
  if (n) std::memcpy(dst, src, n);
  dst[n] = 0;
}

// Decimal text as the device writes numbers: leading blanks, a sign, digits;
// wraps at 32 bits; no digits give 0.
uint32_t ParseNumber32(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  bool neg = false;
  if (*p == '-' || *p == '+') neg = *p++ == '-';
  uint32_t v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10u + uint32_t(*p++ - '0');
  // Negation is done unsigned, so "-5" becomes 4294967291, which reads as -5 again once the caller
  // casts it to int. "4294967297" wraps to 1.
  return neg ? 0u - v : v;
}

// Decimal text to float whatever the host's locale; only finite values.
float ParseFloat(const char* p) {
  // Made once and kept for the life of the process. A host locale with a decimal comma would
  // otherwise read "29.97" as 29.
  static locale_t c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  double d = c ? strtod_l(p, nullptr, c) : std::strtod(p, nullptr);
  // The bound lies just under the largest float, so the cast below cannot overflow.
  if (!std::isfinite(d) || std::fabs(d) > 3.4e38) return 0.0f;
  return float(d);
}

// A float step to a 32-bit count: 0 when out of range or not finite.
uint32_t ToCount(double v) {
  // Converting a double outside the 32-bit range is undefined, so it is turned into 0 first.
  // Within the range the fraction is dropped: 299.7 gives 299.
  if (!std::isfinite(v) || v < 0.0 || v >= 4294967296.0) return 0;
  return uint32_t(v);
}

// The CSeq a reply carries ("CSeq:" case-sensitive), or false.
bool ReplySeq(const CString& reply, int* seq) {
  // The first match in the whole text counts. The number starts 5 characters on, the length of the
  // key, and leading blanks are skipped by the parser.
  int k = reply.Find("CSeq:");
  if (k < 0) return false;
  *seq = int(ParseNumber32(reply.GetString() + k + 5));
  return true;
}

// Keeps a wait within a positive signed 32-bit number. 3000 passes unchanged; 5,000,000 seconds
// would be 5,000,000,000 ms and becomes 2,147,483,632.
DWORD ClampMs(uint64_t ms) { return ms > 0x7FFFFFF0u ? 0x7FFFFFF0u : DWORD(ms); }

}  // namespace

// ---- receive handler ----------------------------------------------------------

namespace {
// Joins the demultiplexer to the session: RTP packets go straight to the player's callback,
// replies go to the queue. After each unit it reports whether to go on, so a callback that stops
// the session also ends the rest of the chunk.
class RecvHandler : public DevVodDemux::Handler {
 public:
  RecvHandler(RTPDataCallBack fn, void* user, std::atomic<int>& stop,
              std::function<void(const char*, size_t)> push)
      : m_fn(fn), m_user(user), m_stop(stop), m_push(std::move(push)) {}
  bool OnRtp(uint8_t* packet, int length, int isVideo) override {
    // The callback's result is not used; only the stop flag ends the loop.
    if (m_fn) m_fn(packet, length, isVideo, m_user);
    return !m_stop.load();
  }
  bool OnReply(const char* text, size_t length) override {
    m_push(text, length);
    return !m_stop.load();
  }

 private:
  RTPDataCallBack m_fn;
  void* m_user;
  // Held by reference, since the flag is set by other threads or by the callback while Feed is
  // running.
  std::atomic<int>& m_stop;
  std::function<void(const char*, size_t)> m_push;
};
}  // namespace

// Fixes the buffer size for a session, so the receive code can create it without arguments.
class CDevVodProtocol::Demux : public DevVodDemux {
 public:
  Demux() : DevVodDemux(3 * size_t(kBufferUnit)) {}
};

// ---- object ---------------------------------------------------------------------

CDevVodProtocol::CDevVodProtocol()
    : m_nCSeq(1),
      m_hSocket(INVALID_SOCKET),
      m_hSocketFd(INVALID_SOCKET),
      m_emRunState(0),
      m_hMsgWnd(nullptr),
      m_nMsgID(WM_PACKETLOSS),
      m_lMsgValue(0),
      m_dwLastActivity(0),
      m_bH264(0),
      m_nSPSLen(0),
      m_nPPSLen(0),
      m_pfnRTPData(nullptr),
      m_pRTPUser(nullptr),
      m_nTimeOut(3),
      m_nErrorLast(0),
      m_tLastRTPData(0),
      m_bNoticeSent(0),
      m_hThreadRTSP(nullptr),
      m_hThreadHeart(nullptr),
      m_dwThreadRTSPId(0),
      m_dwThreadHeartId(0),
      m_bReplyEvent(false),
      m_bThreadRunning(0),
      m_bHeartEvent(false),
      m_nHeartFailures(0),
      m_bStop(0),
      m_bRecvEnded(0),
      m_nExchangeSeq(0),
      m_nPlaySeq(0),
      m_nPauseSeq(0),
      m_bJoinPending(0) {
  RTSP_InitResource();
}

CDevVodProtocol::~CDevVodProtocol() {
  // From a host thread this also joins, and the second call then finds null handles and nothing to
  // do.
  RTSP_DisConnect();
  // A disconnect from one of our threads left the joins to us.
  JoinAndRelease();
}

void CDevVodProtocol::RTSP_InitResource() {
  m_pfnRTPData = nullptr;
  m_pRTPUser = nullptr;
  m_nTimeOut = 3;
  m_tLastRTPData = int64_t(NvsMonotonicMs() / 1000);
  m_bNoticeSent = 0;
  RTSP_InitRTSPState();
}

// Puts the session back to its state before any connection. It runs in the constructor and at the
// end of a disconnect, after the joins, because the threads read the URL, the session id and the
// socket. Time-out and notice window return to their defaults as well, which is why the player
// sets them again before it connects.
void CDevVodProtocol::RTSP_InitRTSPState() {
  m_nCSeq = 1;
  m_nRtspPort = 554;
  m_szDevIP[0] = m_szFileName[0] = m_szDDNS[0] = m_szSession[0] = 0;
  std::memset(m_szURL, 0, sizeof(m_szURL));
  std::memset(m_szUserName, 0, sizeof(m_szUserName));
  std::memset(m_szPassword, 0, sizeof(m_szPassword));
  // Just the working handle is reset. The descriptor to close is kept in m_hSocketFd and belongs
  // to JoinAndRelease.
  m_hSocket = INVALID_SOCKET;
  m_emRunState = 0;
  m_hMsgWnd = nullptr;
  m_nMsgID = WM_PACKETLOSS;
  m_lMsgValue = 0;
  m_emVEncFormat = 4;
  m_bHasAudio = 1;
  CopyField(m_szCodec, "MP4S");
  m_nWidth = 720;
  m_nHeight = 576;
  m_fFrameRate = 25.0f;
  m_nVideoFrames = 0;
  m_nAudioChannels = 1;
  m_nAudioSampleRate = 8000;
  m_nAudioBits = 16;
  m_nAudioCodec = 7;
  m_nAudioFrames = 0;
  m_dwLastActivity = 0;
  m_nSPSLen = 0;
  m_nPPSLen = 0;
  m_nHeartFailures = 0;
  m_bThreadRunning = 0;
  m_nTimeOut = 3;
  m_nErrorLast = 0;
  m_nPlaySeq = 0;
  m_nPauseSeq = 0;
  {
    std::lock_guard<std::mutex> g(m_queueLock);
    m_bReplyEvent = false;
    m_ReplyQueue.clear();
    m_PendingSeqs.clear();
  }
  {
    std::lock_guard<std::mutex> g(m_heartLock);
    m_bHeartEvent = false;
  }
  // A new object replaces the old one instead of emptying it, as a posted loss notice may still
  // point at the old text.
  m_pStreamText = std::make_shared<const CString>();
  std::lock_guard<std::mutex> g(m_describeLock);
  m_strDescribeAck.Empty();
}

// ---- settings ---------------------------------------------------------------------

int CDevVodProtocol::RTSP_SetMsgWnd(HWND hWnd, UINT nMsg, long lValue) {
  m_hMsgWnd = hWnd;
  m_nMsgID = nMsg;
  m_lMsgValue = lValue;
  return 1;
}

int CDevVodProtocol::RTSP_SetTimeOut(UINT nSeconds) {
  // A wait of 0 seconds would make each request time out at once.
  if (nSeconds == 0) return 0;
  m_nTimeOut = nSeconds;
  return 1;
}

CString CDevVodProtocol::GetDescribeAck() const {
  std::lock_guard<std::mutex> g(m_describeLock);
  return m_strDescribeAck;
}

bool CDevVodProtocol::IsSessionThread() const {
  DWORD me = GetCurrentThreadId();
  // Id 0 means that no such thread runs, so it must not match. Callers use the answer to avoid a
  // join or a wait that could not end.
  return me != 0 && (me == m_dwThreadRTSPId.load() || me == m_dwThreadHeartId.load());
}

DWORD CDevVodProtocol::ReplyWaitMs() const { return ClampMs(uint64_t(m_nTimeOut.load()) * 1000u); }

// ---- sockets ------------------------------------------------------------------------

CString CDevVodProtocol::RTSP_ChangeDDNSIP(const CString& strHost) {
  if (strHost.IsEmpty()) return CString();
  // An address already in dotted form skips the resolver. An empty result, which also stands for a
  // failed lookup, makes RTSP_Connect give up.
  if (NvsIsDottedIPv4(strHost)) return strHost;
  uint32_t addr = 0;
  if (NvsResolveIPv4(strHost, &addr) != 0) return CString();
  return CString(NvsInetNtoa(addr).c_str());
}

int CDevVodProtocol::RTSP_Select(SOCKET s, int nSeconds, int bForWrite) {
  // The cast to unsigned comes first so that a huge time-out does not turn negative on widening;
  // ClampMs then limits it.
  int r = NvsWaitSocket(s, ClampMs(uint64_t(uint32_t(nSeconds)) * 1000u), bForWrite);
  if (r == 0) NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_Select Time Out");
  if (r < 0) NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_Select Select Error = %d", WSAGetLastError());
  return r;
}

// Takes the handle by reference and marks it invalid, so a second call does not close a number the
// system may have given to something else.
void CDevVodProtocol::RTSP_SafeCloseSocket(SOCKET& s) {
  if (s == INVALID_SOCKET) return;
  ::shutdown(s, SHUT_RDWR);
  closesocket(s);
  s = INVALID_SOCKET;
}

// Checks the record, ends what is left of an earlier connection, opens the TCP connection and then
// stores the record in the session. No RTSP text is exchanged here; that begins with
// RTSP_MakeAuthentication. Until the connect has succeeded the record's texts are not stored, and
// a socket opened on the way is closed on failure.
int CDevVodProtocol::RTSP_Connect(VOD_CONNECT_S* pInfo) {
  m_bH264 = 0;
  if (pInfo == nullptr) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_Connect : RTSP_CheckConnectInfo Failed.");
    m_nErrorLast = RET_RTSPERR_PARAM;
    return RET_RTSPERR_PARAM;
  }
  // Every text goes into request lines: it must end within its field and
  // hold no line break.
  const char* fields[] = {pInfo->szDevIP, pInfo->szUserName, pInfo->szPassword, pInfo->szDDNS, pInfo->szFileName};
  const char* names[] = {"address", "user", "password", "DDNS host", "recording name"};
  for (int i = 0; i < 5; ++i) {
    size_t n = 0;
    // A line break inside a name would end the request line early and let the rest pass for
    // headers. The trace names the field, not its content.
    if (!NvsReadRecordField(fields[i], 260, &n)) {
      NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_Connect : invalid %s in the connection record", names[i]);
      m_nErrorLast = RET_RTSPERR_PARAM;
      return RET_RTSPERR_PARAM;
    }
  }
  if (pInfo->szDevIP[0] == 0) return RET_RTSPERR_PARAM;
  if (IsSessionThread()) {
    // A host callback on our own thread: its threads cannot be joined here.
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_Connect refused on the session's own thread");
    return -1;
  }
  // Leftovers of an earlier connection (threads, socket) end first.
  SignalStopThreads();
  // Has to come before the new socket is stored, because it closes whatever m_hSocketFd holds.
  JoinAndRelease();
  // RTSP_HandleMediaType does not fill in parameter sets while an SPS length is stored, so old
  // ones must be cleared here.
  m_nSPSLen = 0;
  m_nPPSLen = 0;
  {
    std::lock_guard<std::mutex> g(m_queueLock);
    m_ReplyQueue.clear();
    m_PendingSeqs.clear();
  }
  SOCKET s = INVALID_SOCKET;
  try {
    // The DDNS name wins over the address when both are given. The URL built below still uses the
    // address field.
    CString addr = RTSP_ChangeDDNSIP(CString(pInfo->szDDNS[0] ? pInfo->szDDNS : pInfo->szDevIP));
    if (addr.IsEmpty()) return RET_RTSPERR_PARAM;
    s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
      NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_Connect : Socket Failed.(%s:%s)", pInfo->szDevIP, pInfo->szFileName);
      m_nErrorLast = RET_RTSPERR_SOCKET;
      return RET_RTSPERR_SOCKET;
    }
    // With a non-blocking socket the length of every wait is set by NvsWaitSocket and the
    // session's time-out, not by recv or send.
    unsigned long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
      NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_Connect ioctlsocket Failed. Err = %d", WSAGetLastError());
      closesocket(s);
      return RET_RTSPERR_SOCKOPT;
    }
    if (NvsSetSockOptInt(s, SOL_SOCKET, SO_REUSEADDR, 1) != 0)
      NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_Connect setsockopt SO_REUSEADDR Failed. Err = %d", WSAGetLastError());
    if (NvsSetLinger(s, 0, 0) != 0)
      NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_Connect setsockopt SO_LINGER Failed. nErr = %d", WSAGetLastError());
    // Bounded by the session's time-out. A non-zero result is an error number and is traced as
    // such.
    int r = NvsConnectTimeout(s, NvsMakeAddr(NvsInetAddr(addr), uint16_t(pInfo->nPort)), ReplyWaitMs(), 1);
    if (r != 0) {
      if (r == WSAENOBUFS)
        NVS_TRACE(TRACE_LEVEL_ERROR, "CDevVodProtocol::RTSP_Connect Connect RTSP Failed. WSAENOBUFS");
      else
        NVS_TRACE(TRACE_LEVEL_ERROR, "CDevVodProtocol::RTSP_Connect Connect RTSP Failed. nErr = %d", r);
      closesocket(s);
      m_nErrorLast = RET_RTSPERR_CONNECT;
      return RET_RTSPERR_CONNECT;
    }
    m_hMsgWnd = pInfo->hMsgWnd;
    m_nRtspPort = pInfo->nPort;
    CopyField(m_szDDNS, pInfo->szDDNS);
    CopyField(m_szUserName, pInfo->szUserName);
    CopyField(m_szPassword, pInfo->szPassword);
    CopyField(m_szDevIP, pInfo->szDevIP);
    CopyField(m_szFileName, pInfo->szFileName);
    {
      // Cut at 255 characters, like every other field.
      std::string url = std::string("rtsp://") + m_szUserName + ":" + m_szPassword + "@" + m_szDevIP + "/" +
                        m_szFileName;
      CopyField(m_szURL, url.c_str());
      // The temporary string holds the password, so it is overwritten before its memory goes back
      // to the heap.
      volatile char* p = &url[0];
      for (size_t i = 0; i < url.size(); ++i) p[i] = 0;
    }
    CString text;
    // A second text without user and password, for traces and for the loss notice that leaves the
    // session.
    text.Format("rtsp://%s/%s", m_szDevIP, m_szFileName);
    m_pStreamText = std::make_shared<const CString>(text);
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "%s", text.GetString());
    m_pfnRTPData = pInfo->pfnRTPData;
    m_pRTPUser = pInfo->pUser;
    // The stop flags are cleared before the socket is stored, or requests and threads of this
    // connection would see the previous stop.
    m_bStop = 0;
    m_bRecvEnded = 0;
    // Two handles for one socket: m_hSocket is set to invalid to tell everyone that the connection
    // is over, while m_hSocketFd keeps the descriptor until the threads are joined and it can be
    // closed.
    m_hSocketFd = s;
    m_hSocket = s;
    m_nErrorLast = 0;
    m_bNoticeSent = 0;
    return 0;
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CDevVodProtocol::RTSP_Connect");
    // Once m_hSocketFd holds the socket, JoinAndRelease closes it; closing it here too would close
    // it twice.
    if (s >= 0 && s != m_hSocketFd) closesocket(s);
    return -1;
  }
}

// ---- sending and replies --------------------------------------------------------------

std::string CDevVodProtocol::TraceText(const char* text) const {
  // Userinfo and password fields are masked, and the session's own password
  // wherever a device echoes it.
  return m_szPassword[0] ? MaskSecrets(std::string(text ? text : ""), std::string(m_szPassword))
                         : MaskSecrets(text);
}

// Returns the number before the step, so requests count 1, 2, 3 and m_nCSeq minus 1 is the last
// one handed out. Being atomic, it gives two threads different numbers.
int CDevVodProtocol::TakeCSeq() { return m_nCSeq.fetch_add(1); }

void CDevVodProtocol::AddPending(int seq) {
  std::lock_guard<std::mutex> g(m_queueLock);
  m_PendingSeqs.insert(seq);
}

void CDevVodProtocol::RemovePending(int seq) {
  std::lock_guard<std::mutex> g(m_queueLock);
  m_PendingSeqs.erase(seq);
}

int CDevVodProtocol::SendPending(const CString& strText, int seq) {
  // The reply is awaited: until it is read, a reply with this CSeq is kept.
  AddPending(seq);
  // The number is registered before the send, since the receive thread may queue the reply before
  // this call returns, and another reader would drop an unregistered one as stale.
  int r = RTSP_SendRequest(strText);
  if (r != 0) RemovePending(seq);
  return r;
}

// The result tells about the send alone. If no reply comes, strReply is left empty, so callers
// look for "200 OK" in the text and take its absence as failure.
int CDevVodProtocol::Exchange(const CString& strText, int seq, CString& strReply) {
  int r = SendPending(strText, seq);
  if (r == 0) ReadReplyFor(seq, strReply);
  return r;
}

int CDevVodProtocol::JudgeOk(int seq, const char* who) {
  CString reply;
  ReadReplyFor(seq, reply);
  // A wait that timed out leaves reply empty and ends here as -1 too.
  if (reply.Find("200 OK") >= 0) return 0;
  NVS_TRACE(TRACE_LEVEL_WARN, "%s : Content %s", who, TraceText(reply).c_str());
  return -1;
}

// Taking the lock for a moment closes a gap: a reader that has tested its flags but not yet gone
// to sleep still holds the lock, so the notify cannot fall in between and be lost.
void CDevVodProtocol::WakeReaders() {
  { std::lock_guard<std::mutex> g(m_queueLock); }
  m_queueCv.notify_all();
}

int CDevVodProtocol::RTSP_SendRequest(const CString& strText) {
  // Keeps two requests, such as a host command and a keep-alive, from mixing their bytes on the
  // connection.
  CAutoLock lock(&m_csSend);
  try {
    if (strText.IsEmpty()) return -1;
    // A local copy, because another thread may set m_hSocket to invalid during the wait.
    SOCKET s = m_hSocket;
    if (s == INVALID_SOCKET) return RET_RTSPERR_NOSOCKET;
    if (RTSP_Select(s, int(m_nTimeOut.load()), 1) <= 0) {
      NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_SendRequest : RTSP_Select Failed.");
      return RET_RTSPERR_SELECT;
    }
    // The whole text, within the write wait: a partial send is finished.
    if (NvsSendAll(s, strText.GetString(), strText.GetLength(), ReplyWaitMs()) != strText.GetLength()) {
      NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_SendRequest : Send Failed. Err = %d", WSAGetLastError());
      return RET_RTSPERR_SEND;
    }
    return 0;
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CDevVodProtocol::RTSP_SendRequest %s",
              TraceText(strText).c_str());
    return -1;
  }
}

int CDevVodProtocol::RTSP_CheckRTSPSEQ(const CString& strReply, int nSeq) {
  int seq = 0;
  return ReplySeq(strReply, &seq) && seq == nSeq ? 1 : 0;
}

// Serves the time before the receive thread runs, when nobody else reads the socket.
int CDevVodProtocol::RTSP_ReadRTSPReplyDirect(CString& strReply) {
  // One reply unit (head and its Content-Length body) within the time-out;
  // exactly its bytes are taken from the socket.
  SOCKET s = m_hSocket;
  if (s == INVALID_SOCKET) return RET_RTSPERR_NOSOCKET;
  const uint64_t deadline = NvsMonotonicMs() + ReplyWaitMs();
  uint8_t buf[kReplyMax];
  // -1 matches no byte count, so the first look at the socket is not followed by a pause.
  ssize_t seen = -1;
  for (;;) {
    uint64_t now = NvsMonotonicMs();
    // The deadline covers the whole reply, so a device that sends a few bytes at a time cannot
    // stretch the wait.
    if (now >= deadline || m_bStop) return RET_RTSPERR_SELECT;
    int w = NvsWaitSocket(s, ClampMs(deadline - now), 0);
    if (w == 0) {
      NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_Select Time Out");
      return RET_RTSPERR_SELECT;
    }
    if (w < 0) return RET_RTSPERR_SELECT;
    // Peeking leaves the bytes in place. With 700 bytes there and a reply of 520, the recv further
    // down takes 520, and the other 180 stay for the next reader.
    ssize_t n = ::recv(s, buf, sizeof(buf), MSG_PEEK);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // 0 means that the device closed the connection.
    if (n <= 0) {
      NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_ReadRTSPReplyDirect : Recv Failed. nRecv = %d nErr = %d", int(n),
                WSAGetLastError());
      return RET_RTSPERR_REPLY;
    }
    size_t unit = 0;
    int r = DevVodReplyUnit(buf, size_t(n), &unit);
    if (r < 0) {
      // Not a reply: what is there is dropped.
      ::recv(s, buf, size_t(n), 0);
      NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_ReadRTSPReplyDirect : Invalid Reply. nRecv = %d", int(n));
      return RET_RTSPERR_REPLY;
    }
    if (r == 1) {
      ssize_t got = ::recv(s, buf, unit, 0);
      if (got != ssize_t(unit)) return RET_RTSPERR_REPLY;
      // The text is cut at a NUL in the body, though all bytes of the unit have been taken from
      // the socket.
      size_t len = 0;
      while (len < unit && buf[len] != 0) ++len;
      strReply = CString(reinterpret_cast<const char*>(buf), int(len));
      return 0;
    }
    // Incomplete: wait for more bytes than are there now.
    if (n == seen) Sleep(5);
    // Peeked bytes keep the socket readable, so the wait above returns at once. The pause, taken
    // when the count has not grown since the last round, keeps the loop from spinning.
    seen = n;
  }
}

int CDevVodProtocol::RTSP_PopRTSPReplyFromQueue(CString& strReply) {
  // The oldest queued reply, waiting at most the time-out for one.
  std::unique_lock<std::mutex> q(m_queueLock);
  m_queueCv.wait_for(q, std::chrono::milliseconds(NvsScaleTimeout(ReplyWaitMs())),
                     [this] { return !m_ReplyQueue.empty() || m_bStop || m_bRecvEnded; });
  if (!m_ReplyQueue.empty()) {
    strReply = m_ReplyQueue.front();
    m_ReplyQueue.pop_front();
  }
  return 1;
}

int CDevVodProtocol::ReadReplyFor(int seq, CString& strReply) {
  // Only the reply carrying seq is taken. A reply that no pending request
  // carries is stale: dropped at once. Replies of other pending requests
  // stay queued for their readers. The whole wait is at most two time-outs.
  strReply.Empty();
  // With the default of 3 seconds this is 6 seconds in all, however many other replies pass by in
  // the meantime.
  const uint64_t deadline = NvsMonotonicMs() + 2 * uint64_t(ReplyWaitMs());
  // Without a receive thread nobody fills the queue, so the socket is read here. This is how the
  // first DESCRIBE gets its answer.
  if (!m_bThreadRunning) {
    for (;;) {
      if (NvsMonotonicMs() >= deadline) break;
      CString text;
      if (RTSP_ReadRTSPReplyDirect(text) != 0) break;
      int got = 0;
      if (ReplySeq(text, &got) && got == seq) {
        strReply = text;
        break;
      }
      NVS_TRACE(TRACE_LEVEL_WARN, "Check CSeq Failed Reply = [%s] , Seq = [%d] nCycle = [%d]",
                TraceText(text).c_str(), seq, 0);
    }
    RemovePending(seq);
    return 0;
  }
  std::unique_lock<std::mutex> q(m_queueLock);
  for (;;) {
    // Goes through the queue from the oldest reply. Waiting for 7 with 5, 6 and 7 queued and 6
    // still pending, it drops 5, leaves 6 and takes 7.
    for (auto it = m_ReplyQueue.begin(); it != m_ReplyQueue.end();) {
      int got = 0;
      bool has = ReplySeq(*it, &got);
      if (has && got == seq) {
        strReply = *it;
        m_ReplyQueue.erase(it);
        m_PendingSeqs.erase(seq);
        return 0;
      }
      if (has && m_PendingSeqs.count(got)) {
        ++it;
        continue;
      }
      NVS_TRACE(TRACE_LEVEL_WARN, "Check CSeq Failed Reply = [%s] , Seq = [%d] nCycle = [%d]",
                TraceText(it->GetString()).c_str(), seq, 0);
      it = m_ReplyQueue.erase(it);
    }
    // Checked after the scan, so a reply that arrived just before the stop is still delivered.
    if (m_bStop || m_bRecvEnded) break;
    uint64_t now = NvsMonotonicMs();
    if (now >= deadline) break;
    // The wait gives up the lock, which lets the receive thread add replies. Every wake leads to a
    // new scan, so waking without cause or for another request's reply does no harm.
    m_queueCv.wait_for(q, std::chrono::milliseconds(NvsScaleTimeout(ClampMs(deadline - now))));
  }
  // The request is given up: if its reply still comes, the next reader finds the number
  // unregistered and drops it.
  m_PendingSeqs.erase(seq);
  return 0;
}

// Takes the number of the last request from any thread, so it fits when no other request has gone
// out since.
int CDevVodProtocol::RTSP_ReadReply(CString& strReply) {
  return ReadReplyFor(m_nCSeq.load() - 1, strReply);
}

bool CDevVodProtocol::RefuseOnOwnThread(const char* what) {
  // The receive thread delivers the replies: waiting there for one would
  // wait for itself.
  if (GetCurrentThreadId() != m_dwThreadRTSPId.load() || m_dwThreadRTSPId.load() == 0) return false;
  NVS_TRACE(TRACE_LEVEL_WARN, "%s refused on the receive thread", what);
  return true;
}

// ---- field readers ---------------------------------------------------------------------

int CDevVodProtocol::GetParam(const CString& strText, const char* key, const char* end, CString& value) {
  // Returns what stands between key and end: with key "a=videowidth:" and a line end as end,
  // "a=videowidth:704" gives "704". If either is absent the result is 0 and value is left alone.
  int k = strText.Find(key);
  if (k < 0) return 0;
  int from = k + int(std::strlen(key));
  int e = strText.Find(end, from);
  if (e < 0) return 0;
  value = strText.Mid(from, e - from);
  return 1;
}

// This and the overloads below convert the found text. A key that is present with no digits counts
// as found and gives 0.
int CDevVodProtocol::GetParam(const CString& strText, const char* key, const char* end, int& value) {
  CString v;
  if (!GetParam(strText, key, end, v)) return 0;
  value = int(ParseNumber32(v));
  return 1;
}

int CDevVodProtocol::GetParam(const CString& strText, const char* key, const char* end, unsigned int& value) {
  CString v;
  if (!GetParam(strText, key, end, v)) return 0;
  value = ParseNumber32(v);
  return 1;
}

int CDevVodProtocol::GetParam(const CString& strText, const char* key, const char* end, unsigned long& value) {
  CString v;
  if (!GetParam(strText, key, end, v)) return 0;
  // The number is read as 32 bits even where unsigned long is wider.
  value = ParseNumber32(v);
  return 1;
}

int CDevVodProtocol::GetParam(const CString& strText, const char* key, const char* end, float& value) {
  CString v;
  if (!GetParam(strText, key, end, v)) return 0;
  value = ParseFloat(v);
  return 1;
}

// ---- media description ---------------------------------------------------------------

int CDevVodProtocol::RTSP_HandleDescribeReply() {
  {
    std::lock_guard<std::mutex> g(m_describeLock);
    // Emptied first, so that a failed attempt does not leave the description of an earlier
    // recording for GetDescribeAck.
    m_strDescribeAck.Empty();
  }
  if (m_hSocket == INVALID_SOCKET) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_HandleDescribeReply Invalid RTSP Socket");
    return RET_RTSPERR_NOSOCKET;
  }
  CString text;
  ReadReplyFor(m_nExchangeSeq, text);
  if (text.Find("200 OK") < 0 || text.Find("application/sdp") < 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_HandleDescribeReply : Content %s", TraceText(text).c_str());
    // A 401 is reported apart from the rest as a refused login. A reply that never came has no
    // "401" and counts as a wrong status.
    return text.Find("401") >= 0 ? RET_RTSPERR_AUTH : RET_RTSPERR_STATUS;
  }
  if (RTSP_HandleMediaType(text) != 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_HandleDescribeReply Media Type Invalid %s",
              TraceText(text).c_str());
    return -1;
  }
  std::lock_guard<std::mutex> g(m_describeLock);
  // Stored after the media lines proved readable, so GetDescribeAck returns either a usable
  // description or an empty text.
  m_strDescribeAck = text;
  return 0;
}

// Fills the session's media fields from the description. Video frame count, format, size and rate
// are required, and a missing one gives -1; audio may be absent. H.264 parameter sets are optional
// too, and trouble with them is traced without failing the description.
int CDevVodProtocol::RTSP_HandleMediaType(const CString& strDescription) {
  CString lower = strDescription;
  lower.MakeLower();
  // Either the missing audio line or the missing frame count turns audio off, and
  // RTSP_MakeSetupRequest then leaves out the second track.
  if (lower.Find("m=audio") < 0) m_bHasAudio = 0;
  if (!GetParam(lower, "a=audioframes:", "\r\n", m_nAudioFrames)) m_bHasAudio = 0;
  if (!GetParam(lower, "a=videoframes:", "\r\n", m_nVideoFrames)) return -1;
  unsigned int format = 0;
  if (!GetParam(lower, "a=videoformat:", "\r\n", format)) return -1;
  m_emVEncFormat = int(format);
  unsigned int width = 0, height = 0;
  if (!GetParam(lower, "a=videowidth:", "\r\n", width)) return -1;
  m_nWidth = int(width);
  if (!GetParam(lower, "a=videoheight:", "\r\n", height)) return -1;
  m_nHeight = int(height);
  if (!GetParam(lower, "a=videoframerate:", "\r\n", m_fFrameRate)) return -1;
  if (m_emVEncFormat == 4) {
    CopyField(m_szCodec, "MP4S");
  } else {
    CCMDBase cmd;
    CopyField(m_szCodec, cmd.CMD_GetVEncFormatString(VEncode_Format_E(m_emVEncFormat)).GetString());
  }
  // The parser gets the original text, not the lower-case copy: parameter sets are Base64, where
  // upper and lower case stand for different values.
  CSdpParser parser(strDescription);
  SDP_VIDEO_INFO_S video;
  SDP_AUDIO_INFO_S audio;
  int haveVideo = parser.GetVideoInfo(video);
  parser.GetAudioInfo(audio);
  // No video information from the parser is accepted; the session then has no parameter sets to
  // offer.
  if (haveVideo != 0) return 0;
  const char* sets = video.szSpropParameterSets;
  m_bH264 = sets[0] != 0 ? 1 : 0;
  if (!m_bH264) return 0;
  // "SPS,PPS[;...]": each half non-empty and at most 255 characters, since a
  // cut text would decode to a wrong set.
  const char* comma = std::strchr(sets, ',');
  // For "Z0IA,aM48;x" the comma is at 4, so the SPS text has 4 characters and the PPS text, up to
  // the semicolon, also 4.
  size_t spsLen = comma ? size_t(comma - sets) : 0;
  size_t ppsLen = 0;
  if (comma) {
    const char* semi = std::strchr(comma + 1, ';');
    ppsLen = semi ? size_t(semi - comma - 1) : std::strlen(comma + 1);
  }
  if (!comma || spsLen == 0 || ppsLen == 0 || spsLen > 255 || ppsLen > 255 || m_nSPSLen != 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "fail parse sps+pps");
    return 0;
  }
  static const BYTE kStart[4] = {0, 0, 0, 1};
  // The start code goes in front here, so the player can feed the stored sets to the decoder as
  // they are.
  std::memcpy(m_szSPS, kStart, 4);
  int n = Base64Decode(sets, int(spsLen), m_szSPS + 4, kSpsMax, 0);
  if (n > 0) {
    // The stored length includes the start code: 10 decoded bytes give 14. A failed decode leaves
    // 0, which readers take as no set.
    m_nSPSLen = n + 4;
  } else {
    m_nSPSLen = 0;
    NVS_TRACE(TRACE_LEVEL_ERROR, "base64_decode sps failed");
  }
  std::memcpy(m_szPPS, kStart, 4);
  n = Base64Decode(comma + 1, int(ppsLen), m_szPPS + 4, kPpsMax, 0);
  if (n > 0) {
    m_nPPSLen = n + 4;
  } else {
    m_nPPSLen = 0;
    NVS_TRACE(TRACE_LEVEL_ERROR, "base64_decode pps failed");
  }
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "sps %d bytes,pps %d bytes", m_nSPSLen, m_nPPSLen);
  return 0;
}

// ---- requests ----------------------------------------------------------------------------

int CDevVodProtocol::RTSP_SendDescribeRequest() {
  int seq = TakeCSeq();
  CString text;
  text.Format("%s %s %s\r\nCSeq: %d\r\nAccept: %s\r\nUser-Agent: %s\r\n\r\n", "DESCRIBE", m_szURL, kVersion, seq,
              "application/sdp", kAgent);
  // Noted before sending, so the matching handler knows which reply to read. DESCRIBE, SETUP and
  // the keep-alive share this field, and m_exchange, held from sending to reading, keeps them from
  // overwriting it.
  m_nExchangeSeq = seq;
  return SendPending(text, seq);
}

// The number is not registered as pending, since a disconnect does not read the answer. If one is
// queued, the next reader drops it as stale.
int CDevVodProtocol::RTSP_SendTearDownRequest() {
  CString text;
  text.Format("%s %s %s\r\nCSeq: %d\r\nSession: %s\r\nUser-Agent: %s \r\n\r\n", "TEARDOWN", m_szURL, kVersion,
              TakeCSeq(), m_szSession, kAgent);
  return RTSP_SendRequest(text);
}

// Uses ANNOUNCE, with no body, as its sign of life. HeartLoop calls it while holding m_exchange
// and then reads the reply itself.
int CDevVodProtocol::RTSP_SendKeepAliveRequest() {
  int seq = TakeCSeq();
  CString text;
  text.Format("%s %s %s\r\nCSeq: %d\r\nAccept: %s\r\nSession: %s\r\nUser-Agent: %s\r\n\r\n", "ANNOUNCE", m_szURL,
              kVersion, seq, "application/sdp", m_szSession, kAgent);
  m_nExchangeSeq = seq;
  return SendPending(text, seq);
}

// Sets up video as track 1 and, when there is audio, audio as track 2. The channel pairs 0-1 and
// 2-3 are what the demultiplexer relies on: it takes channel 0 for video and 2 for audio. The
// first failure ends the set-up.
int CDevVodProtocol::RTSP_MakeSetupRequest() {
  // The lock is recursive because RTSP_MakeAVStream already holds it when it calls this method.
  std::lock_guard<std::recursive_timed_mutex> x(m_exchange);
  for (int track = 1; track <= 2; ++track) {
    if (track == 2 && m_bHasAudio == 0) break;
    int seq = TakeCSeq();
    CString text;
    text.Format("%s %s/track%d %s\r\nCSeq: %d\r\n", "SETUP", m_szURL, track, kVersion, seq);
    text.AppendFormat("Transport: %s;%s;interleaved=%s\r\nUser-Agent: %s \r\n\r\n", "RTP/AVP/TCP", "unicast",
                      track == 1 ? "0-1" : "2-3", kAgent);
    m_nExchangeSeq = seq;
    int r = SendPending(text, seq);
    if (r == 0) r = RTSP_HandleSetupReply(track == 1 ? 1 : 0);
    if (r != 0) {
      NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_MakeSetupRequest : track%d Failed nRes = %d", track, r);
      return r;
    }
  }
  return 0;
}

int CDevVodProtocol::RTSP_HandleSetupReply(int bVideo) {
  if (m_hSocket == INVALID_SOCKET) return RET_RTSPERR_NOSOCKET;
  CString reply;
  ReadReplyFor(m_nExchangeSeq, reply);
  if (reply.Find("200 OK") < 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_HandleSetupReply : Content %s", TraceText(reply).c_str());
    return -1;
  }
  if (RTSP_HandleSetupInfo(reply, bVideo) != 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_HandleSetupInfo Failed.");
    return -1;
  }
  return 0;
}

int CDevVodProtocol::RTSP_HandleSetupInfo(const CString& strReply, int) {
  if (m_hSocket == INVALID_SOCKET) return RET_RTSPERR_NOSOCKET;
  CString lower = strReply;
  lower.MakeLower();
  CString id;
  if (!GetParam(lower, "session:", "\r\n", id)) return -1;
  // Each SETUP reply replaces the id, so later requests carry the one from the last track. A reply
  // without a session line fails the set-up.
  CopyField(m_szSession, id.GetString());
  return 0;
}

int CDevVodProtocol::RTSP_SendPlayRequest() {
  if (RefuseOnOwnThread("RTSP_SendPlayRequest")) return -1;
  std::lock_guard<std::recursive_timed_mutex> x(m_exchange);
  int seq = TakeCSeq();
  CString text;
  text.Format("%s %s %s\r\nCSeq: %d\r\nSession: %s\r\nRang: npt=0.000-\r\n\r\n", "PLAY", m_szURL, kVersion, seq,
              m_szSession);
  // PLAY and PAUSE keep their own numbers because the caller fetches the reply in a second call.
  // The lock is free in between, and a keep-alive could change m_nExchangeSeq by then.
  m_nPlaySeq = seq;
  return SendPending(text, seq);
}

int CDevVodProtocol::RTSP_HandlePlayReply() {
  if (m_hSocket == INVALID_SOCKET) return RET_RTSPERR_NOSOCKET;
  if (RefuseOnOwnThread("RTSP_HandlePlayReply")) return -1;
  return JudgeOk(m_nPlaySeq.load(), "RTSP_HandlePlayReply");
}

int CDevVodProtocol::RTSP_SendPauseRequest() {
  if (RefuseOnOwnThread("RTSP_SendPauseRequest")) return -1;
  std::lock_guard<std::recursive_timed_mutex> x(m_exchange);
  int seq = TakeCSeq();
  CString text;
  text.Format("%s %s %s\r\nCSeq: %d\r\nSession: %s\r\nUser-Agent: %s \r\n\r\n", "PAUSE", m_szURL, kVersion, seq,
              m_szSession, kAgent);
  m_nPauseSeq = seq;
  return SendPending(text, seq);
}

int CDevVodProtocol::RTSP_HandlePauseReply() {
  if (m_hSocket == INVALID_SOCKET) return RET_RTSPERR_NOSOCKET;
  if (RefuseOnOwnThread("RTSP_HandlePauseReply")) return -1;
  return JudgeOk(m_nPauseSeq.load(), "RTSP_HandlePauseReply");
}

int CDevVodProtocol::RTSP_HandleTearDownRequest() {
  if (m_hSocket == INVALID_SOCKET) return RET_RTSPERR_NOSOCKET;
  if (RefuseOnOwnThread("RTSP_HandleTearDownRequest")) return -1;
  // Goes by the last number taken, so it has to follow the TEARDOWN without another request in
  // between.
  return JudgeOk(m_nCSeq.load() - 1, "RTSP_HandleTearDownRequest");
}

int CDevVodProtocol::RTSP_HandleKeepAliveReply() {
  if (m_hSocket == INVALID_SOCKET) return RET_RTSPERR_NOSOCKET;
  CString reply;
  ReadReplyFor(m_nExchangeSeq, reply);
  if (reply.Find("200 OK") >= 0) return 0;
  NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_HandleKeepAliveReply : Content %s", TraceText(reply).c_str());
  return reply.Find("401") >= 0 ? RET_RTSPERR_AUTH : RET_RTSPERR_STATUS;
}

int CDevVodProtocol::RTSP_RequestIFrame() {
  if (RefuseOnOwnThread("RTSP_RequestIFrame")) return RET_RTSPERR_500;
  std::lock_guard<std::recursive_timed_mutex> x(m_exchange);
  int seq = TakeCSeq();
  CString text;
  text.Format(
      "%s %s %s\r\nCSeq: %d\r\nContent-Type: application/RequestIFrame\r\nSession: %s\r\nUser-Agent: %s \r\n\r\n",
      "SET_PARAMETER", m_szURL, kVersion, seq, m_szSession, kAgent);
  CString reply;
  int r = Exchange(text, seq, reply);
  if (r != 0) return r;
  // The codes are looked for anywhere in the text, in this order, and the first match decides. No
  // reply at all ends in the 500 result below.
  if (reply.Find("200 OK") >= 0) return 0;
  if (reply.Find("450") >= 0) return RET_RTSPERR_450;
  if (reply.Find("500") >= 0) return RET_RTSPERR_500;
  if (reply.Find("501") >= 0) return RET_RTSPERR_501;
  return RET_RTSPERR_500;
}

int CDevVodProtocol::RTSP_GetParam_NowVideoFrame(unsigned long& nFrame) {
  if (RefuseOnOwnThread("RTSP_GetParam_NowVideoFrame")) return -1;
  std::lock_guard<std::recursive_timed_mutex> x(m_exchange);
  int seq = TakeCSeq();
  CString text;
  text.Format(
      "%s %s %s\r\nCSeq: %d\r\nContent-Type: application/param \r\nContent-Length:14\r\nSession: %s\r\n"
      "User-Agent: %s \r\n\r\nvideoframeno\r\n",
      "GET_PARAMETER", m_szURL, kVersion, seq, m_szSession, kAgent);
  CString reply;
  int r = Exchange(text, seq, reply);
  if (r != 0) return r;
  // The body sent above is "videoframeno" and a line end, 12 + 2 = 14 bytes, which is the fixed
  // Content-Length. Whoever changes the word must change the number.
  if (reply.Find("200 OK") >= 0 && GetParam(reply, "videoframeno:", "\r\n", nFrame)) return 0;
  return -1;
}

int CDevVodProtocol::RTSP_SetParam_NowVideoFrame(unsigned long nFrame) {
  if (RefuseOnOwnThread("RTSP_SetParam_NowVideoFrame")) return -1;
  std::lock_guard<std::recursive_timed_mutex> x(m_exchange);
  CString body;
  // Written as a signed 32-bit number, so frame 3000000000 goes out as -1294967296. ParseNumber32
  // turns such a value back when it is read.
  body.Format("videoframeno:%d\r\n", int(int32_t(uint32_t(nFrame))));
  // The body is built first because its length goes into the head: "videoframeno:250" with its
  // line end makes 18.
  int seq = TakeCSeq();
  CString text;
  text.Format(
      "%s %s %s\r\nCSeq: %d\r\nContent-Type: application/param\r\nContent-Length:%d\r\nSession: %s\r\n"
      "User-Agent: %s \r\n\r\n%s",
      "SET_PARAMETER", m_szURL, kVersion, seq, body.GetLength(), m_szSession, kAgent, body.GetString());
  CString reply;
  int r = Exchange(text, seq, reply);
  if (r != 0) return r;
  return reply.Find("200 OK") >= 0 ? 0 : -1;
}

int CDevVodProtocol::RTSP_GetSpeed(int& nSpeed) {
  if (RefuseOnOwnThread("RTSP_GetSpeed")) return -1;
  std::lock_guard<std::recursive_timed_mutex> x(m_exchange);
  int seq = TakeCSeq();
  CString text;
  text.Format(
      "%s %s %s\r\nCSeq: %d\r\nContent-Type: application/param \r\nContent-Length:7 \r\nSession: %s\r\n"
      "User-Agent: %s \r\n\r\nspeed\r\n",
      "GET_PARAMETER", m_szURL, kVersion, seq, m_szSession, kAgent);
  CString reply;
  int r = Exchange(text, seq, reply);
  if (r != 0) return r;
  // As in the frame query, the fixed length of 7 is "speed" plus a line end. nSpeed stays
  // unchanged when the reply lacks the field.
  if (reply.Find("200 OK") >= 0 && GetParam(reply, "speed:", "\r\n", nSpeed)) return 0;
  return -1;
}

int CDevVodProtocol::RTSP_SetSpeed(int nSpeed) {
  if (RefuseOnOwnThread("RTSP_SetSpeed")) return -1;
  std::lock_guard<std::recursive_timed_mutex> x(m_exchange);
  CString body;
  body.Format("speed:%d\r\n", nSpeed);
  int seq = TakeCSeq();
  CString text;
  text.Format(
      "%s %s %s\r\nCSeq: %d\r\nContent-Type: application/param \r\nContent-Length:%d \r\nSession: %s\r\n"
      "User-Agent: %s \r\n\r\n%s",
      "SET_PARAMETER", m_szURL, kVersion, seq, body.GetLength(), m_szSession, kAgent, body.GetString());
  CString reply;
  int r = Exchange(text, seq, reply);
  if (r != 0) return r;
  return reply.Find("200 OK") >= 0 ? 0 : -1;
}

int CDevVodProtocol::RTSP_SeekToFrame(unsigned long nFrame) { return RTSP_SetParam_NowVideoFrame(nFrame); }

int CDevVodProtocol::RTSP_SeekToDuration(unsigned long nSeconds) {
  // Seconds become a frame number by the described rate: 90 seconds at 25 frames give 2250. A
  // product beyond 32 bits gives 0, which seeks to the start.
  return RTSP_SeekToFrame(ToCount(double(uint32_t(nSeconds)) * double(m_fFrameRate)));
}

unsigned long CDevVodProtocol::RTSP_GetNowVideoFrame() {
  if (RefuseOnOwnThread("RTSP_GetNowVideoFrame")) return 0;
  unsigned long frame = 0;
  // A failed query also gives 0, so the caller cannot tell it from the first frame.
  return RTSP_GetParam_NowVideoFrame(frame) == 0 ? frame : 0;
}

unsigned long CDevVodProtocol::RTSP_GetNowDuration() {
  if (RefuseOnOwnThread("RTSP_GetNowDuration")) return 0;
  unsigned long frame = RTSP_GetNowVideoFrame();
  if (m_fFrameRate == 0.0f) return 0;
  // Frame 2260 at 25 frames per second gives 90.4 and so 90. The test above keeps a described rate
  // of 0 out of the division.
  return ToCount(double(uint32_t(frame)) / double(m_fFrameRate));
}

unsigned long CDevVodProtocol::RTSP_GetFileDuration() {
  if (m_fFrameRate == 0.0f) return 0;
  // Worked out from the description without asking the device: 7500 frames at 25 give 300 seconds.
  return ToCount(double(uint32_t(m_nVideoFrames)) / double(m_fFrameRate));
}

// ---- loss notice -------------------------------------------------------------------------

int CDevVodProtocol::RTSP_PostPacketLossMsg() {
  // A shared copy keeps the text alive for this call.
  std::shared_ptr<const CString> text = m_pStreamText;
  NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_PostPacketLossMsg %s", text ? text->GetString() : "");
  HWND wnd = m_hMsgWnd;
  if (wnd != nullptr && IsWindow(wnd)) {
    int expected = 0;
    // One notice per connection: the receive and the keep-alive thread may both find the loss, and
    // whichever comes first posts it. RTSP_Connect opens the way for the next one. Without a valid
    // window the chance is not used up.
    if (m_bNoticeSent.compare_exchange_strong(expected, 1)) {
      long value = m_lMsgValue;
      if (value != 0) {
        PostMessage(wnd, m_nMsgID, WPARAM(value), 0);
      } else if (text) {
        // The text object stays alive until the session is destroyed: the
        // receiver reads it, and does not free it, whenever it handles the
        // message.
        {
          std::lock_guard<std::mutex> g(m_publishLock);
          if (m_PublishedTexts.empty() || m_PublishedTexts.back() != text) m_PublishedTexts.push_back(text);
          while (m_PublishedTexts.size() > kPublishedKept) m_PublishedTexts.pop_front();
        }
        // The 2 as last argument tells the receiver that the other one is a pointer to the text
        // and not the host's own value, which is sent with 0.
        PostMessage(wnd, m_nMsgID, WPARAM(text.get()), 2);
      }
    }
  }
  // Done even when no window was told: the zero state ends both thread loops. The socket stays
  // open until a disconnect or a new connect.
  m_emRunState = 0;
  WakeAll();
  return 1;
}

// Reply readers and the keep-alive thread sleep on different condition variables, and a change of
// state concerns both.
void CDevVodProtocol::WakeAll() {
  WakeReaders();
  { std::lock_guard<std::mutex> g(m_heartLock); }
  m_heartCv.notify_all();
}

// ---- phases ----------------------------------------------------------------------------------

int CDevVodProtocol::RTSP_MakeAuthentication() {
  // Threads of an earlier authentication end before the state they use is
  // made anew.
  if (m_hThreadRTSP != nullptr || m_hThreadHeart != nullptr) {
    SignalStopThreads();
    JoinThreads();
    // The flags must be down again, or the new threads would end on their first test.
    m_bStop = 0;
    m_bRecvEnded = 0;
  }
  int code = 0;
  {
    // Held from the request to the end of its reply, because the handler finds the reply through
    // m_nExchangeSeq.
    std::lock_guard<std::recursive_timed_mutex> x(m_exchange);
    code = RTSP_SendDescribeRequest();
    if (code != 0) {
      NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_MakeAuthentication : RTSP_SendDescribeRequest Failed nRes = %d", code);
    } else {
      code = RTSP_HandleDescribeReply();
      if (code != 0)
        NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_MakeAuthentication : RTSP_HandleDescribeReply Failed nRes = %d", code);
    }
  }
  if (code == 0) {
    // State 1, described but not yet streaming, has to be set before the receive thread starts, as
    // its loop ends as soon as it sees 0.
    m_emRunState = 1;
    m_dwLastActivity = GetTickCount();
    // From here on ReadReplyFor waits on the queue instead of reading the socket; two readers on
    // one connection would take each other's bytes.
    m_bThreadRunning = 1;
    {
      std::lock_guard<std::mutex> g(m_queueLock);
      m_bReplyEvent = true;
    }
    if (!RTSP_StartThreadRTSP()) {
      code = RET_RTSPERR_THREAD;
      m_bThreadRunning = 0;
    }
  }
  if (code != 0) {
    m_nErrorLast = code;
    m_emRunState = 0;
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_MakeAuthentication Failed... m_nErrorLast = %d", code);
    return code;
  }
  {
    std::lock_guard<std::mutex> g(m_heartLock);
    m_bHeartEvent = true;
  }
  // A missing keep-alive thread is traced but does not fail the login.
  if (!RTSP_StartThreadHeart())
    NVS_TRACE(TRACE_LEVEL_WARN, "CDevVodProtocol::RTSP_MakeAuthentication Create Heart Thread Failed...");
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "RTSP_MakeAuthentication Success...");
  m_nErrorLast = 0;
  return 0;
}

int CDevVodProtocol::RTSP_MakeAVStream() {
  int code = 0;
  // Wants exactly the state RTSP_MakeAuthentication leaves. A loss noticed since then has set it
  // to 0, and a stream already set up has it at 2.
  if (m_emRunState != 1) {
    code = RET_RTSPERR_AUTH;
  } else if (RefuseOnOwnThread("RTSP_MakeAVStream")) {
    code = -1;
  } else {
    // Covers SETUP and PLAY in one piece, so no keep-alive or host request comes between them.
    std::lock_guard<std::recursive_timed_mutex> x(m_exchange);
    code = RTSP_MakeSetupRequest();
    if (code == 0) {
      m_emRunState = 2;
      code = RTSP_SendPlayRequest();
      if (code == 0) code = RTSP_HandlePlayReply();
    }
  }
  if (code != 0) {
    m_nErrorLast = code;
    // Also ends the threads' loops. The caller still has to disconnect, which joins them and
    // closes the socket.
    m_emRunState = 0;
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_MakeAVStream Failed... m_nErrorLast = %d", code);
    return code;
  }
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "RTSP_MakeAVStream Success...");
  m_nErrorLast = 0;
  m_dwLastActivity = GetTickCount();
  return 0;
}

// Sets the marks and wakes the sleepers without waiting for anyone, so it may be called from the
// session's own threads.
void CDevVodProtocol::SignalStopThreads() {
  m_emRunState = 0;
  m_bStop = 1;
  WakeAll();
}

void CDevVodProtocol::JoinThreads() {
  RTSP_StopThreadHeart();
  RTSP_StopThreadRTSP();
}

// Must run on a thread that is not one of the session's. The descriptor and the receive buffers
// are released after the joins, because the receive thread uses them until its last step. Calling
// it with nothing open has no effect.
void CDevVodProtocol::JoinAndRelease() {
  JoinThreads();
  m_bJoinPending = 0;
  m_hSocket = INVALID_SOCKET;
  RTSP_SafeCloseSocket(m_hSocketFd);
  m_pDemux.reset();
  m_pChunk.reset();
  m_bThreadRunning = 0;
}

int CDevVodProtocol::RTSP_DisConnect() {
  try {
    const bool own = IsSessionThread();
    // Comes first so that the receive thread takes the end of the connection as intended and posts
    // no loss notice.
    SignalStopThreads();
    SOCKET s = m_hSocket;
    if (s != INVALID_SOCKET) {
      // The reply goes unread.
      if (RTSP_SendTearDownRequest() != 0) NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_DisConnect : RTSP_SendTearDownRequest Failed.");
      // Invalid before the shutdown: the shutdown wakes the receive thread, which looks at this
      // handle to tell a planned end from a loss.
      m_hSocket = INVALID_SOCKET;
      NvsShutdownSocket(s);
    }
    if (own) {
      // Our own thread cannot join itself: the joins follow later. The
      // parameter sets are read only on this thread.
      m_nSPSLen = 0;
      m_nPPSLen = 0;
      m_bJoinPending = 1;
      // Threads and descriptor are still there. The next disconnect or connect from a host thread,
      // or the destructor, finishes the work.
      return 0;
    }
    // The receive thread reads the parameter sets until it is joined.
    JoinAndRelease();
    m_nSPSLen = 0;
    m_nPPSLen = 0;
    RTSP_InitRTSPState();
    // Lets the object be used again: a set flag would make the next direct read of a reply give up
    // at once.
    m_bStop = 0;
    return 0;
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CDevVodProtocol::RTSP_DisConnect");
    return -1;
  }
}

// A quick way out that sends no TEARDOWN and joins nothing. The exchange hands the socket to one
// caller, so two threads calling at once do not both shut it down.
void CDevVodProtocol::RTSP_SetDisconnectFlag() {
  m_emRunState = 0;
  SOCKET s = m_hSocket.exchange(INVALID_SOCKET);
  // Shut down only: the descriptor is closed after the threads are joined.
  if (s != INVALID_SOCKET) NvsShutdownSocket(s);
  WakeAll();
}

// ---- threads ---------------------------------------------------------------------------------------

namespace {

// Starts one of the session's threads; its id is known before it runs.
int StartSessionThread(HANDLE& handle, std::atomic<DWORD>& id, DWORD (*entry)(void*), void* self) {
  DWORD tid = 0;
  handle = CreateThread(nullptr, 0, entry, self, CREATE_SUSPENDED, &tid);
  if (handle == nullptr) return 0;
  // Stored while the thread is still suspended, so IsSessionThread gives the right answer from its
  // first callback on.
  id = tid;
  ResumeThread(handle);
  return 1;
}

// Joins without a limit (a join over 10 s is traced) and releases the handle.
void StopSessionThread(HANDLE& handle, std::atomic<DWORD>& id, const char* what) {
  if (handle == nullptr) return;
  NvsJoinThread(handle, 10000, what);
  CloseHandle(handle);
  handle = nullptr;
  // The system may give the same id to a later thread, which must not be taken for one of ours.
  id = 0;
}

const char kRecvThread[] = "CDevVodProtocol receive thread";
const char kHeartThread[] = "CDevVodProtocol keep-alive thread";

}  // namespace

int CDevVodProtocol::RTSP_StartThreadRTSP() {
  // An older thread is joined first, or its handle would be overwritten and could not be joined
  // any more.
  RTSP_StopThreadRTSP();
  return StartSessionThread(m_hThreadRTSP, m_dwThreadRTSPId, &CDevVodProtocol::_ThreadRTSP, this);
}

void CDevVodProtocol::RTSP_StopThreadRTSP() { StopSessionThread(m_hThreadRTSP, m_dwThreadRTSPId, kRecvThread); }

int CDevVodProtocol::RTSP_StartThreadHeart() {
  RTSP_StopThreadHeart();
  return StartSessionThread(m_hThreadHeart, m_dwThreadHeartId, &CDevVodProtocol::_ThreadHeart, this);
}

void CDevVodProtocol::RTSP_StopThreadHeart() { StopSessionThread(m_hThreadHeart, m_dwThreadHeartId, kHeartThread); }

DWORD CDevVodProtocol::_ThreadRTSP(void* pParam) {
  if (pParam == nullptr) return 0;
  static_cast<CDevVodProtocol*>(pParam)->DealThreadRTSP();
  return 0;
}

DWORD CDevVodProtocol::_ThreadHeart(void* pParam) {
  if (pParam == nullptr) return 0;
  static_cast<CDevVodProtocol*>(pParam)->HeartLoop();
  return 0;
}

int CDevVodProtocol::RTSP_NewTCPDatamemory() {
  // Made when the first bytes arrive and kept until JoinAndRelease. If memory is short the receive
  // loop tries again in its next round.
  if (!m_pDemux) m_pDemux.reset(new (std::nothrow) Demux());
  return m_pDemux ? 1 : 0;
}

int CDevVodProtocol::RTSP_NewRTSPDatamemory() {
  if (!m_pChunk) m_pChunk.reset(new (std::nothrow) uint8_t[kChunk]());
  return m_pChunk ? 1 : 0;
}

int CDevVodProtocol::RTSP_PushRTSPReplyToQueue(const CString& strReply) {
  if (strReply.IsEmpty() || strReply.Find(kVersion) < 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CDevVodProtocol::RTSP_PushRTSPReplyToQueue Invalid RTSP Reply...Push Queue Failed...");
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(m_queueLock);
    m_ReplyQueue.push_back(strReply);
    // Replies nobody reads (stale ones, TEARDOWN's) must not pile up.
    while (m_ReplyQueue.size() > 64) m_ReplyQueue.pop_front();
  }
  // All readers are woken, since each waits for its own number and the one this reply belongs to
  // is not known here.
  m_queueCv.notify_all();
  return 1;
}

int CDevVodProtocol::DealThreadRTSP() {
  RecvHandler handler(m_pfnRTPData, m_pRTPUser, m_bStop, [this](const char* text, size_t length) {
    RTSP_PushRTSPReplyToQueue(CString(text, int(length)));
  });
  // The loop reads through this copy of the descriptor, which stays open until the thread is
  // joined. m_hSocket serves as the sign that the connection is over.
  const SOCKET fd = m_hSocketFd;
  try {
    while (m_emRunState != 0 && m_hSocket != INVALID_SOCKET && !m_bStop) {
      // Wakes at least every 200 ms, so a changed state or flag is noticed even when the device
      // sends nothing.
      int w = NvsWaitSocket(fd, 200, 0);
      if (w < 0) {
        if (m_hSocket != INVALID_SOCKET && m_emRunState != 0) {
          NVS_TRACE(TRACE_LEVEL_WARN, "RTSP RECV: nSelectRes == -1 and hSocketRTSP = %d nErr = %d url = %s", int(fd),
                    WSAGetLastError(), TraceText(m_szURL).c_str());
          RTSP_PostPacketLossMsg();
        }
        break;
      }
      if (w == 0) continue;
      if (!RTSP_NewTCPDatamemory() || !RTSP_NewRTSPDatamemory()) continue;
      size_t room = m_pDemux->Room();
      // A full buffer holding no complete unit could never move on, as a recv of 0 bytes would
      // look like a closed connection. Dropping its content starts afresh.
      if (room == 0) {
        m_pDemux->Reset();
        room = m_pDemux->Room();
      }
      // Asks for no more than the demultiplexer can take in, so each byte read also fits into its
      // buffer.
      ssize_t n = ::recv(fd, m_pChunk.get(), room < kChunk ? room : kChunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        NVS_TRACE(TRACE_LEVEL_WARN, "RTSP RECV: WSAEWOULDBLOCK");
        Sleep(50);
        continue;
      }
      if (n <= 0) {
        // The same end of stream is a loss while the session is meant to run, and the normal
        // finish once a disconnect has cleared the handle or set the flag.
        if (m_hSocket != INVALID_SOCKET && m_emRunState != 0 && !m_bStop) {
          NVS_TRACE(TRACE_LEVEL_WARN, "RTSP RECV: nRecv = %d nErr = %d url = %s", int(n), WSAGetLastError(),
                    TraceText(m_szURL).c_str());
          RTSP_PostPacketLossMsg();
        } else {
          NVS_TRACE(TRACE_LEVEL_WARN, "RTSP RECV: session closed");
        }
        break;
      }
      if (m_hSocket == INVALID_SOCKET) break;
      // False means that the handler saw the stop flag, set for instance by a StopVod inside a
      // callback. The units left in the chunk are not delivered.
      if (!m_pDemux->Feed(m_pChunk.get(), size_t(n), handler)) break;
    }
  } catch (const std::exception&) {
    if (m_hSocket != INVALID_SOCKET && m_emRunState != 0) {
      NVS_TRACE(TRACE_LEVEL_ERROR, "Catch Receive RTSP Data URL = %s", TraceText(m_szURL).c_str());
      RTSP_PostPacketLossMsg();
    }
  }
  // Reached on each way out of the loop, also after an exception, so that readers waiting for a
  // reply give up at once instead of sitting out their time-out.
  m_bRecvEnded = 1;
  WakeReaders();
  return 0;
}

void CDevVodProtocol::HeartLoop() {
  try {
    for (;;) {
      {
        std::lock_guard<std::mutex> g(m_heartLock);
        if (!m_bHeartEvent) break;
      }
      if (m_emRunState == 0 || m_hSocket == INVALID_SOCKET || m_bStop) break;
      bool waitNow = true;
      // Unsigned subtraction stays right when the tick counter wraps: from 4294967000 to 500 gives
      // 796 ms. Checked about every 10 seconds, a keep-alive goes out some 30 to 40 seconds after
      // the last one.
      if (DWORD(GetTickCount() - m_dwLastActivity.load()) > 30000u) {
        // A request in flight on a host thread: this round waits.
        std::unique_lock<std::recursive_timed_mutex> x(m_exchange, std::try_to_lock);
        if (x.owns_lock()) {
          int r = RTSP_SendKeepAliveRequest();
          if (r != 0) {
            ++m_nHeartFailures;
            NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_SendKeepAliveRequest Failed nRes = %d", r);
            // After a failed send the time of activity is not renewed and the wait is skipped, so
            // the next try follows at once. A failed reply does renew it, and the next try comes
            // more than 30 seconds later.
            waitNow = false;
          } else {
            r = RTSP_HandleKeepAliveReply();
            if (r != 0) {
              ++m_nHeartFailures;
              NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_HandleKeepAliveReply Failed nRes = %d", r);
            } else {
              m_nHeartFailures = 0;
            }
            m_dwLastActivity = GetTickCount();
          }
        }
      }
      // The fourth failure in a row counts as a loss; one good reply sets the count back to 0.
      if (m_nHeartFailures > 3) {
        m_nHeartFailures = 0;
        NVS_TRACE(TRACE_LEVEL_WARN, "CDevVodProtocol keep-alive failed 4 times");
        if (!m_bStop) RTSP_PostPacketLossMsg();
        break;
      }
      if (waitNow) {
        std::unique_lock<std::mutex> g(m_heartLock);
        // Sleeps up to 10 seconds, but a stop or a loss wakes it through WakeAll, so a join need
        // not wait for the rest.
        if (m_heartCv.wait_for(g, std::chrono::milliseconds(NvsScaleTimeout(10000)),
                               [this] { return m_bStop.load() || m_emRunState.load() == 0; }))
          break;
      }
    }
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CDevVodProtocol::_ThreadHeart");
  }
}

int CDevVodProtocol::RTSP_RTPTimeOut() {
  int64_t now = int64_t(NvsMonotonicMs() / 1000);
  // Compares whole seconds: a gap of 10 is still accepted, 11 is reported. The time is then set to
  // now, so a further report needs another gap of that length.
  if (now - m_tLastRTPData <= 10) return 0;
  NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_RTPTimeOut");
  m_tLastRTPData = now;
  RTSP_PostPacketLossMsg();
  return 1;
}
