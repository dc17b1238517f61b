// Connecting, authenticating with DESCRIBE and reading the session
// description into the session's fields.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "Base64.h"
#include "CAutoLock.h"
#include "CBitStream.h"
#include "CRTSPProtocol.h"
#include "CSdpHelper.h"
#include "CSdpParser.h"
#include "TraceSite.h"
#include "platform/socket.h"
#include "platform/timer.h"
#include "session/RtspFramer.h"
#include "session/SessionText.h"

namespace {

// Copies at most 255 characters into a 256-character state field.
void CopyField(char (&dst)[256], const char* src) {
  // A null source is treated as empty text, so the field still ends up terminated.
  size_t n = src ? std::strlen(src) : 0;
  if (n > sizeof(dst) - 1) n = sizeof(dst) - 1;
  if (n) std::memcpy(dst, src, n);
  // The copy stops at 255 characters, so this index stays inside the 256-byte field. Bytes behind
  // the terminator keep whatever an earlier connection left there.
  dst[n] = 0;
}

// "%d-%d": leading blanks, digits, '-', digits. Digits wrap at 32 bits.
bool ParseSize(const CString& text, int* w, int* h) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  // Reads one number at p and leaves p behind its last digit. It fails when no digit follows the
  // optional sign. A sign is accepted here, so "352--288" yields a height of -288, which the
  // caller's SizeUsable test then refuses.
  auto digits = [&p](int* out) {
    bool neg = false;
    if (*p == '-' || *p == '+') neg = *p++ == '-';
    if (*p < '0' || *p > '9') return false;
    uint32_t v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10u + (uint32_t)(*p++ - '0');
    *out = neg ? (int)(0u - v) : (int)v;
    return true;
  };
  if (!digits(w)) return false;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != '-') return false;
  ++p;
  while (*p == ' ' || *p == '\t') ++p;
  // Text after the second number is ignored: " 704-576 x" still gives 704 and 576.
  return digits(h);
}

// 8191 is the largest value 13 bits can hold, the width of the size fields read from an MPEG-4
// configuration further down.
bool SizeUsable(int v) { return v >= 1 && v <= 8191; }

// One text field of a connection record and the URL part it becomes.
struct RecordField {
  // The pointers refer to the caller's connection record, so a table of these entries must not
  // outlive it.
  const char* text;
  const char* name;  // traced instead of the value
  bool inUrl;
  // Consulted only when inUrl is set. The host entries that stay out of the URL carry a value here
  // just to fill the initializer.
  NvsUrlPart part;
};

// Every text field of a connection record must end within its size and fit
// the session's 256-byte state fields; the fields that go into the request
// URL hold no blank or control character, and user and password none of the
// URL's delimiters, so the device reads the URL as it was meant. A refusal
// traces the field's name, never its value.
bool RecordFieldsUsable(const char* who, const RecordField* fields, int count) {
  for (int i = 0; i < count; ++i) {
    size_t n = 0;
    const RecordField& f = fields[i];
    // The order of the tests matters: n is used only after the field was read successfully. The
    // limit of 255 leaves room for the terminator, so CopyField never cuts a field that passed
    // here.
    if (!NvsReadRecordField(f.text, 260, &n) || n > 255 ||
        (f.inUrl && !NvsIsUrlPartText(f.text, n, f.part))) {
      NVS_TRACE(TRACE_LEVEL_WARN, "%s : invalid %s in the connection record", who, f.name);
      return false;
    }
  }
  return true;
}

// The request URL must fit the session's 256-byte URL field whole: a cut
// one would name no device or stream.
bool UrlFits(const char* who, const CString& url) {
  // 255 characters and the terminator fill the 256-byte field exactly.
  if (url.GetLength() <= 255) return true;
  NVS_TRACE(TRACE_LEVEL_WARN, "%s : the request URL does not fit", who);
  return false;
}

}  // namespace

// Turns a host name into dotted IPv4 text. Text that is already dotted skips the lookup. A null or
// empty name and a failed lookup both give an empty string, which the connect methods report as
// RET_RTSPERR_PARAM.
CString CRTSPProtocol::RTSP_ChangeDDNSIP(const char* pHost) {
  if (!pHost || !*pHost) return CString();
  if (NvsIsDottedIPv4(pHost)) return CString(pHost);
  uint32_t addr = 0;
  if (NvsResolveIPv4(pHost, &addr) != 0) return CString();
  return CString(NvsInetNtoa(addr).c_str());
}

// The caller owns a socket only when this returns 0. hSocket is set to -1 first and assigned last,
// and each failure after the socket was created closes it here.
int CRTSPProtocol::ConnectSocket(const char* host, int port, int rcvbuf, const char* who, const char* target,
                                 int& hSocket) {
  // A socket or connect failure is kept as the last error; a failed
  // socket option is not.
  hSocket = -1;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "%s : Socket Failed.(%s)", who, target);
    m_nErrorLast = RET_RTSPERR_SOCKET;
    return RET_RTSPERR_SOCKET;
  }
  unsigned long nonBlocking = 1;
  // Set before connecting, because connect() on a non-blocking socket returns at once and the wait
  // can then be bounded. A failure here ends the attempt, while the options below are only traced
  // when they fail.
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "%s ioctlsocket Failed. Err = %d", who, WSAGetLastError());
    closesocket(s);
    return RET_RTSPERR_SOCKOPT;
  }
  if (NvsSetSockOptInt(s, SOL_SOCKET, SO_REUSEADDR, 1) != 0)
    NVS_TRACE(TRACE_LEVEL_WARN, "%s setsockopt SO_REUSEADDR Failed. Err = %d", who, WSAGetLastError());
  // The receive buffer is set before the connect because TCP agrees on its window scale during the
  // handshake. The direct form asks for 0x200000 bytes (2 MiB), the recorder form for 0x80000 (512
  // KiB).
  if (NvsSetSockOptInt(s, SOL_SOCKET, SO_RCVBUF, rcvbuf) != 0)
    NVS_TRACE(TRACE_LEVEL_WARN, "%s setsockopt SO_RCVBUF Failed. nErr = %d", who, WSAGetLastError());
  if (NvsSetLinger(s, 0, 0) != 0)
    NVS_TRACE(TRACE_LEVEL_WARN, "%s setsockopt SO_LINGER Failed. nErr = %d", who, WSAGetLastError());
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "connect ip[%s] port[%d]", host, port);
  // The product is formed in 64 bits. In 32 bits a time-out of 4294968 seconds would wrap to 704
  // ms. The cap keeps the result below 0xFFFFFFFF, which Windows-style waits take as endless.
  uint64_t waitMs = (uint64_t)m_nTimeOut * 1000u;
  if (waitMs > 0xFFFFFFF0u) waitMs = 0xFFFFFFF0u;
  int r = NvsConnectTimeout(s, NvsMakeAddr(NvsInetAddr(host), (uint16_t)port), (DWORD)waitMs, 1);
  if (r != 0) {
    if (r == WSAENOBUFS)
      NVS_TRACE(TRACE_LEVEL_ERROR, "CRTSPProtocol::%s Connect RTSP Failed. WSAENOBUFS", who);
    else
      NVS_TRACE(TRACE_LEVEL_WARN, "CRTSPProtocol::%s Connect RTSP Failed. nErr = %d", who, r);
    closesocket(s);
    m_nErrorLast = RET_RTSPERR_CONNECT;
    return RET_RTSPERR_CONNECT;
  }
  int one = 1;
  // Requests are small, and without this option they could be held back until earlier data is
  // acknowledged. The result is ignored because a failure costs only latency.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in peer;
  socklen_t len = sizeof(peer);
  // The address the socket is really connected to is preferred; the host text serves only when the
  // system cannot name the peer.
  m_dwPeerAddr = getpeername(s, (sockaddr*)&peer, &len) == 0 ? peer.sin_addr.s_addr : NvsInetAddr(host);
  hSocket = s;
  return 0;
}

void CRTSPProtocol::BeginConnection(const RTSP_CONNECT_S& info) {
  // The state both connect forms take once their socket is connected
  // (under the session lock).
  {
    // The callers hold the session lock here, so m_cbLock is taken inside it. Code that holds
    // m_cbLock must therefore not go on to take the session lock.
    std::lock_guard<std::mutex> g(m_cbLock);
    m_pfnRTPData = info.pfnRTPData;
    m_pRTPUser = info.pUser;
  }
  m_nErrorLast = 0;
  // Arms the loss notice again. RTSP_PostPacketLossMsg sets this flag on its first run and posts
  // nothing to the window or the net callback while it stays set.
  m_bNoticeRaised.store(0);
  m_bOwnStop.store(false);
  m_bStop.store(false);
  // Reply methods give RET_RTSPERR_NOSOCKET while this flag is set, so it is cleared only once the
  // new socket is stored.
  m_bSocketsShut.store(false);
  m_bH264 = 0;
}

void CRTSPProtocol::CleanupBeforeConnect() {
  // A connect over a session that was not disconnected: stop what is left
  // (no TEARDOWN, no state reset, so the notice and task settings made
  // before connecting stay). A stop signalled from a session thread is
  // finished here too.
  std::lock_guard<std::mutex> g(m_stopLock);
  bool leftovers = m_bStopPending || m_emRTSPState.hSocketRTSP != -1 || m_emRTSPState.hSocketRTPV != -1 ||
                   m_emRTSPState.hSocketRTPA != -1 || m_hThreadRTSP || m_hThreadRTPV || m_hThreadRTPA ||
                   m_hThreadHeart;
  if (!leftovers) return;
  // Sampled before the stop steps run, so the choice of a state reset below does not depend on
  // what they do to the flag.
  bool pending = m_bStopPending;
  // A stop that was already signalled is only completed, not signalled a second time.
  if (!pending) SignalStop(false);
  // The workers must have ended before the release, since they could otherwise still be using what
  // is released.
  JoinWorkers();
  ReleaseAfterStop(false);
  if (pending) {
    // The signalled stop asked for a state reset; keep what the owner set
    // since.
    CAutoLock lock(&m_csLock);
    // These five values are saved and written back around the reset. A further setting that the
    // owner makes before connecting has to be added to both halves.
    HWND wnd = m_emRTSPState.hMsgWnd;
    UINT msg = m_emRTSPState.nMsgID;
    LONG_PTR user = m_emRTSPState.lMsgUser;
    int kind = m_emRTSPState.nTaskKind;
    DWORD value = m_emRTSPState.dwTaskValue;
    RTSP_InitRTSPState();
    m_emRTSPState.hMsgWnd = wnd;
    m_emRTSPState.nMsgID = msg;
    m_emRTSPState.lMsgUser = user;
    m_emRTSPState.nTaskKind = kind;
    m_emRTSPState.dwTaskValue = value;
  }
}

// The checks, the name lookup and the connect run before any session field is filled, so a failure
// there leaves no half-written connection. The earlier session is stopped first, even if the new
// record is then refused.
int CRTSPProtocol::RTSP_Connect(RTSP_CONNECT_S* pConnectInfo) {
  try {
    // The cleanup joins the worker threads; on one of them the call would wait for itself.
    if (OnWorkerThread()) return RET_RTSPERR_PARAM;
    CleanupBeforeConnect();
    // RTSP_HandleDescribeReply stores parameter sets only while m_nSPSLen is 0, so without this
    // reset the previous connection's sets would stay in use.
    m_nSPSLen = 0;
    m_nPPSLen = 0;
    m_bSuspended.store(0);
    if (!pConnectInfo) {
      NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_Connect : RTSP_CheckConnectInfo Failed.");
      m_nErrorLast = RET_RTSPERR_PARAM;
      return RET_RTSPERR_PARAM;
    }
    const PREVIEW_CONNECT_S& rec = pConnectInfo->stPreview;
    const RecordField fields[] = {
        {rec.szStreamName, "stream name", true, NvsUrlPart::Plain},
        {rec.szDevIP, "device address", true, NvsUrlPart::Plain},
        {rec.szUserName, "user name", true, NvsUrlPart::User},
        {rec.szPassword, "password", true, NvsUrlPart::Password},
        {rec.szDDNS, "DDNS host", false, NvsUrlPart::Plain},
    };
    // The count must match the table above; an entry beyond it would go unchecked.
    if (!RecordFieldsUsable("RTSP_Connect", fields, 5)) return RET_RTSPERR_PARAM;
    CString url;
    // One non-empty credential is enough for the second form, so a user without a password gives
    // "user:@". The port is written only in the first form, while the socket uses rec.nPort in
    // both.
    if (rec.szUserName[0] == 0 && rec.szPassword[0] == 0)
      url.Format("rtsp://%s:%d/%s", rec.szDevIP, rec.nPort, rec.szStreamName);
    else
      url.Format("rtsp://%s:%s@%s/%s", rec.szUserName, rec.szPassword, rec.szDevIP, rec.szStreamName);
    // The request URL may carry the password: the temporary is wiped on
    // every way out.
    struct Wipe {
      // The guard is declared after url and so is destroyed before it, which keeps this reference
      // valid while the text is overwritten.
      CString& text;
      ~Wipe() { std::memset(text.GetBuffer(0), 0, (size_t)text.GetLength()); }
    } wipe{url};
    if (!UrlFits("RTSP_Connect", url)) return RET_RTSPERR_PARAM;
    // A DDNS host, when given, decides only where the socket connects. The URL still names
    // szDevIP.
    CString host = RTSP_ChangeDDNSIP(rec.szDDNS[0] ? rec.szDDNS : rec.szDevIP);
    if (host.IsEmpty()) return RET_RTSPERR_PARAM;

    CString target;
    // This text exists for the trace and leaves out user and password.
    target.Format("%s:%s", rec.szDevIP, rec.szStreamName);
    int s = -1;
    int r = ConnectSocket(host, rec.nPort, 0x200000, "RTSP_Connect", target, s);
    if (r != 0) return r;

    // Taken only now, so that a slow lookup or connect does not hold up other users of the session
    // lock.
    CAutoLock lock(&m_csLock);
    RTSP_STATE_S& st = m_emRTSPState;
    st.hSocketRTSP = s;
    st.hMsgWnd = rec.hMsgWnd;
    st.nRtspPort = rec.nPort;
    st.emConnectType = rec.nConnectType;
    CopyField(st.szStreamName, rec.szStreamName);
    CopyField(st.szDDNS, rec.szDDNS);
    CopyField(st.szUserName, rec.szUserName);
    CopyField(st.szPassword, rec.szPassword);
    {
      std::lock_guard<std::mutex> g(m_secretLock);
      m_strTraceSecret = rec.szPassword;
    }
    CopyField(st.szDevIP, rec.szDevIP);
    CopyField(st.szURL, url);
    // Unlike szURL, this form has no credentials. DESCRIBE sends szURL; content requests and the
    // loss notice use m_strURL.
    m_strURL.Format("rtsp://%s/%s", st.szDevIP, st.szStreamName);
    m_strLatestMsg.Empty();
    BeginConnection(*pConnectInfo);
    // Kind 0 makes RTSP_MakeAuthentication start the heart thread; the recorder form stores 1 and
    // gets none.
    st.nConnectKind = 0;
    return 0;
  } catch (...) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CRTSPProtocol::RTSP_Connect");
    return -1;
  }
}

// Follows the same order as RTSP_Connect, but its URL takes no user or password, so szURL and
// m_strURL can hold the same text.
int CRTSPProtocol::RTSP_Nvr_Connect(RTSP_CONNECT_S* pConnectInfo) {
  try {
    if (OnWorkerThread()) return RET_RTSPERR_PARAM;
    CleanupBeforeConnect();
    if (!pConnectInfo) {
      NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_Nvr_Connect : RTSP_CheckConnectInfo Failed.");
      m_nErrorLast = RET_RTSPERR_PARAM;
      return RET_RTSPERR_PARAM;
    }
    const NVR_CONNECT_S& rec = pConnectInfo->stNvr;
    const RecordField fields[] = {
        {rec.szDDNS, "alternative host", false, NvsUrlPart::Plain},
        {rec.szNvrIP, "recorder address", true, NvsUrlPart::Plain},
        {rec.szStreamName, "stream name", true, NvsUrlPart::Plain},
    };
    if (!RecordFieldsUsable("RTSP_Nvr_Connect", fields, 3)) return RET_RTSPERR_PARAM;
    CString url;
    url.Format("rtsp://%s/%s", rec.szNvrIP, rec.szStreamName);
    if (!UrlFits("RTSP_Nvr_Connect", url)) return RET_RTSPERR_PARAM;
    CString host = RTSP_ChangeDDNSIP(rec.szDDNS[0] ? rec.szDDNS : rec.szNvrIP);
    if (host.IsEmpty()) return RET_RTSPERR_PARAM;

    CString target;
    target.Format("%s [%s]", rec.szNvrIP, rec.szStreamName);
    int s = -1;
    int r = ConnectSocket(host, rec.nPort, 0x80000, "RTSP_Nvr_Connect", target, s);
    if (r != 0) return r;

    CAutoLock lock(&m_csLock);
    RTSP_STATE_S& st = m_emRTSPState;
    st.hSocketRTSP = s;
    st.hMsgWnd = rec.hMsgWnd;
    st.emConnectType = rec.nConnectType;
    CopyField(st.szDDNS, rec.szDDNS);
    st.nConnectKind = 1;
    CopyField(st.szURL, url);
    {
      std::lock_guard<std::mutex> g(m_secretLock);
      // No password is read from a recorder record, so the one kept from an earlier direct
      // connection is dropped.
      m_strTraceSecret.clear();
    }
    m_strLatestMsg.Empty();
    m_strURL = st.szURL;
    BeginConnection(*pConnectInfo);
    return 0;
  } catch (...) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CRTSPProtocol::RTSP_Nvr_Connect");
    return -1;
  }
}

int CRTSPProtocol::RTSP_SendDescribeRequest() {
  CString ext;
  {
    // The extension is copied out, so its lock is not held while the request is formatted and
    // sent.
    std::lock_guard<std::mutex> g(m_extLock);
    ext = m_strRtspExt;
  }
  CString req;
  // The extension follows the URL with nothing in between, so it has to bring its own separator.
  if (ext.IsEmpty())
    req.Format("%s %s %s\r\nCSeq: %d\r\nAccept: %s\r\nUser-Agent: %s\r\n\r\n", RTSP_Get_Method(1),
               m_emRTSPState.szURL, "RTSP/1.0", TakeCSeq(), "application/sdp", "Morvel NVS");
  else
    req.Format("%s %s%s %s\r\nCSeq: %d\r\nAccept: %s\r\nUser-Agent: %s\r\n\r\n", RTSP_Get_Method(1),
               m_emRTSPState.szURL, (const char*)ext, "RTSP/1.0", TakeCSeq(), "application/sdp", "Morvel NVS");
  int n = RTSP_SendData(req, req.GetLength());
  // The request text carries the credentials: it is never traced.
  req.Empty();
  if (n < 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_SendDescribeRequest : Send Des Failed. Err = %d", WSAGetLastError());
    return RET_RTSPERR_SEND;
  }
  return 0;
}

// Checks the reply and fills codec, frame rate, size and parameter sets from it. Missing details
// fall back to defaults and still return 0; an error means that there was no socket or no usable
// description.
int CRTSPProtocol::RTSP_HandleDescribeReply() {
  {
    CAutoLock lock(&m_csLock);
    // Cleared first, so a failed DESCRIBE does not leave the previous description behind.
    m_strDescribeAck.Empty();
  }
  if (m_emRTSPState.hSocketRTSP == -1) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_HandleDescribeReply Invalid RTSP Socket");
    return RET_RTSPERR_NOSOCKET;
  }
  CString reply;
  RTSP_ReadReply(reply);
  const std::string masked = TraceText((const char*)reply);
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "CRTSPProtocol::RTSP_HandleDescribeReply %s", masked.c_str());
  if (reply.Find("200 OK") < 0 || reply.Find("application/sdp") < 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_HandleDescribeReply : Content %s", masked.c_str());
    return reply.Find("401") >= 0 ? RET_RTSPERR_AUTH : RET_RTSPERR_STATUS;
  }
  RTSP_STATE_S& st = m_emRTSPState;
  {
    CAutoLock lock(&m_csLock);
    m_strDescribeAck = reply;
  }
  // The flag is only cleared here; a description that does offer audio leaves it as it was.
  if (reply.Find("m=audio") < 0) st.nHasAudio = 0;

  {
    CSdpHelper helper(reply);
    helper.GetVideoInfo(m_stSdpVideoInfo);
    helper.GetAudioInfo(m_stSdpAudioInfo);
  }
  st.nAudioCodec = std::strcmp(m_stSdpAudioInfo.szCodecName, "AMR") == 0 ? 151 : 7;

  // The first match wins, so a text that mentions several formats is taken as H264 before the
  // others. Payload type 26 is JPEG in the standard RTP audio/video profile.
  if (reply.Find("H264") >= 0)
    st.emVEncFormat = 2;
  else if (reply.Find("MP4V-ES") >= 0)
    st.emVEncFormat = 4;
  else if (reply.Find("RTP/AVP 26") >= 0)
    st.emVEncFormat = 5;
  else {
    // An unrecognised format still counts as success, but frame rate, size and parameter sets are
    // not read.
    st.emVEncFormat = 0;
    return 0;
  }

  int rate = 0;
  if (GetParam(reply, "a=framerate:", "\r\n", rate)) {
    st.nFrameRate = rate;
  } else {
    NVS_TRACE(TRACE_LEVEL_ERROR, "Invalid Framerate Default 10 Frames [%s]", masked.c_str());
    st.nFrameRate = 10;
  }
  unsigned long duration = 0;
  // Without a range line the duration keeps its earlier value.
  if (GetParam(reply, "a=range:npt=0-", "\r\n", duration)) m_dwFileDuration = duration;

  int payloadType = 0;
  bool havePt = GetParam(reply, "m=video 0 RTP/AVP", "\r\n", payloadType) != 0;
  if (!havePt) NVS_TRACE(TRACE_LEVEL_ERROR, "Invalid m=video 0 RTP/AVP [%s]", masked.c_str());
  CString key;
  // The size line is looked up by payload type. With "m=video 0 RTP/AVP 96" the key is
  // "a=framesize:96", and a line "a=framesize:96 704-576" then gives 704 by 576.
  key.Format("a=framesize:%d", payloadType);
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "FrameSize [%s]", (const char*)key);

  CString sizeText;
  int w = 0, h = 0;
  // Any failed test rejects both numbers, so a usable width is never paired with a default height.
  bool haveSize = havePt && GetParam(reply, key, "\r\n", sizeText) && !sizeText.IsEmpty() &&
                  ParseSize(sizeText, &w, &h) && SizeUsable(w) && SizeUsable(h);
  if (!haveSize) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "Invalid FrameSize Default 352x288 [%s]", masked.c_str());
    st.nWidth = 352;
    st.nHeight = 288;
    if (st.emVEncFormat == 4) {
      CString lower = reply;
      // Lower case lets "config=" be found however the server writes it.
      lower.MakeLower();
      int c = lower.Find("config=");
      // Each search starts where the previous one matched, so the semicolon found is one that
      // follows the configuration and not an earlier one.
      int m = c >= 0 ? lower.Find("4006", c) : -1;
      int e = m >= 0 ? lower.Find(";", m) : -1;
      if (c >= 0 && m >= 0 && e >= 0) {
        // The slice starts behind the four matched characters and ends before the semicolon: with
        // m = 100 and e = 130 it is Mid(104, 26).
        CString bits = lower.Mid(m + 4, e - m - 4);
        CBitStream bs;
        bs.Init(bits, -1);
        bs.SkipBit(5);
        // Width and height take 13 bits each with a single bit between them, so both skips must
        // stay exact or the height is read shifted.
        DWORD bw = bs.Read(13);
        bs.SkipBit(1);
        DWORD bh = bs.Read(13);
        // A zero in either value keeps the 352x288 default for both.
        if (bw != 0 && bh != 0) {
          st.nWidth = (int)bw;
          st.nHeight = (int)bh;
        }
      }
    }
    // A standard server's H.264 description carries the parameter sets
    // without a size line: they are read all the same.
    if (st.emVEncFormat != 2) return 0;
  } else {
    st.nWidth = w;
    st.nHeight = h;
  }

  CSdpParser parser(reply);
  SDP_VIDEO_INFO_S video;
  if (parser.GetVideoInfo(video) == 0) {
    CString sprop(video.szSpropParameterSets);
    m_bH264 = sprop.IsEmpty() ? 0 : 1;
    // The first comma separates the two sets and a semicolon ends the second: "AAAA,BBBB;x" gives
    // "AAAA" and "BBBB".
    int comma = sprop.Find(',');
    if (!sprop.IsEmpty() && comma >= 0) {
      CString spsText = sprop.Left(comma).Left(255);
      CString rest = sprop.Mid(comma + 1);
      int semi = rest.Find(';');
      CString ppsText = (semi >= 0 ? rest.Left(semi) : rest).Left(255);
      // Sets already held for this connection are kept, so a repeated DESCRIBE does not overwrite
      // them.
      if (!spsText.IsEmpty() && !ppsText.IsEmpty() && m_nSPSLen == 0) {
        static const unsigned char kStart[4] = {0, 0, 0, 1};
        std::memcpy(m_szSPS, kStart, 4);
        // The decoded bytes go behind the four-byte start code that H.264 byte streams put before
        // each unit. At most 255 Base64 characters come in, which decode to no more than 191
        // bytes, under the limit of 252.
        int n = Base64Decode(spsText, spsText.GetLength(), m_szSPS + 4, 252, 0);
        if (n > 0) {
          // The stored length includes the start code: 10 decoded bytes give 14. A length of 0
          // marks a missing set, and each set is judged on its own.
          m_nSPSLen = n + 4;
        } else {
          m_nSPSLen = 0;
          NVS_TRACE(TRACE_LEVEL_ERROR, "base64_decode sps failed");
        }
        std::memcpy(m_szPPS, kStart, 4);
        n = Base64Decode(ppsText, ppsText.GetLength(), m_szPPS + 4, 60, 0);
        if (n > 0) {
          m_nPPSLen = n + 4;
        } else {
          m_nPPSLen = 0;
          NVS_TRACE(TRACE_LEVEL_ERROR, "base64_decode pps failed");
        }
        NVS_TRACE(TRACE_LEVEL_VERBOSE, "sps %d bytes,pps %d bytes", m_nSPSLen, m_nPPSLen);
      } else {
        NVS_TRACE(TRACE_LEVEL_WARN, "fail parse sps+pps");
      }
    } else {
      NVS_TRACE(TRACE_LEVEL_WARN, "fail parse sps+pps");
    }
  }
  SDP_AUDIO_INFO_S audio;
  parser.GetAudioInfo(audio);
  return 0;
}

// Sends DESCRIBE, reads the description and then starts the session's threads. Each step runs only
// while code is 0, and any failure ends in the idle state with the code kept in m_nErrorLast.
int CRTSPProtocol::RTSP_MakeAuthentication() {
  int code = 0;
  try {
    // Held across request and reply, so no other command can slip its own exchange in between. The
    // mutex is recursive, so methods that take it again on this thread do not block.
    std::lock_guard<std::recursive_mutex> ex(m_exchangeLock);
    int r = RTSP_SendDescribeRequest();
    if (r != 0) {
      NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_MakeAuthentication : RTSP_SendDescribeRequest Failed nRes = %d", r);
      code = r;
    } else {
      r = RTSP_HandleDescribeReply();
      if (r != 0) code = r;
    }
    // The old workers are stopped only after a good reply, and before the framer and the reply
    // queue are reset for the new receive thread.
    if (code == 0 && !StopWorkersForRestart()) {
      code = RET_RTSPERR_THREAD;
      NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_MakeAuthentication : called on a session thread, nRes = %d", code);
    }
    if (code == 0) {
      SetRunState(RTP_RUNSTATE_AUTHENTICATED);
      TouchActivity();
      RTSP_MakeDeviceInfo();
      m_pFramer->Resync();
      {
        std::lock_guard<std::mutex> g(m_queueLock);
        // Replies left from before are dropped and queue mode is switched on before the receive
        // thread starts, so its first reply already meets an empty queue.
        m_replyQueue.clear();
        m_bQueueMode = true;
        m_bQueueStopped = false;
      }
      // Must come after the stop above and before the start below, or the new thread could see an
      // old stop request.
      m_bStop.store(false);
      if (!RTSP_StartThreadRTSP()) {
        code = RET_RTSPERR_THREAD;
        NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_MakeAuthentication : RTSP_StartThreadRTSP Failed nRes = %d", code);
      }
    }
    // Direct connections keep the device's session alive; a recorder
    // session relies on the RTP time-out instead.
    if (code == 0 && m_emRTSPState.nConnectKind == 0) {
      RTSP_StopThreadHeart();
      // The event is created once and reused by later authentications. It is auto-reset and starts
      // unsignalled.
      if (!m_hHeartEvent) m_hHeartEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
      // A missing heart thread is only traced; the authentication still succeeds.
      if (!m_hHeartEvent || !RTSP_StartThreadHeart())
        NVS_TRACE(TRACE_LEVEL_WARN, "CRTSPProtocol::RTSP_MakeAuthentication Create Heart Thread Failed...");
    }
  } catch (...) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CRTSPProtocol::RTSP_MakeAuthentication 1");
    code = -1;
  }
  if (code == 0) {
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "RTSP_MakeAuthentication Success...");
    m_nErrorLast = 0;
    return 0;
  }
  m_nErrorLast = code;
  // Back in the idle state, the command and key-frame requests are refused with RET_RTSPERR_AUTH.
  SetRunState(RTP_RUNSTATE_IDLE);
  NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_MakeAuthentication Failed... m_nErrorLast = %d", m_nErrorLast);
  return code;
}
