// Stream set-up (SETUP over TCP-interleaved, UDP and multicast), play,
// pause, seek and the end of a session.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "CAutoLock.h"
#include "CRTSPProtocol.h"
#include "TraceSite.h"
#include "platform/socket.h"
#include "platform/timer.h"
#include "session/RtspFramer.h"

namespace {

// A stop waits this long for an exchange in progress to end, and for the
// socket to take TEARDOWN (real milliseconds): a stop returns in bounded
// time whatever the device does.
const int kStopExchangeWaitMs = 500;
const DWORD kStopSendMs = 500;

// Holds the process-wide port mutex for a scope.
class PortMutexHold {
 public:
  explicit PortMutexHold(HANDLE h) : m_h(h) {
    if (m_h) WaitForSingleObject(m_h, INFINITE);
  }
  ~PortMutexHold() {
    if (m_h) ReleaseMutex(m_h);
  }

 private:
  HANDLE m_h;
};

void CloseUdp(int& s) {
  if (s == -1) return;
  closesocket(s);
  s = -1;
}

}  // namespace

int CRTSPProtocol::RTSP_AllocRTPPort() {
  RTSP_STATE_S& st = m_emRTSPState;
  if (st.hSocketRTSP == -1) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_AllocRTPPort Invalid RTSP Socket");
    return RET_RTSPERR_NOSOCKET;
  }
  // No RTP thread runs yet: the old sockets can be closed directly.
  CloseUdp(st.hSocketRTPV);
  CloseUdp(st.hSocketRTPA);
  if (st.emConnectType == CONNECT_TYPE_TCP || st.emConnectType == CONNECT_TYPE_MULTICAST) {
    st.nLocalVideoPort = 5000;
    st.nLocalAudioPort = 5002;
    return 0;
  }
  int v = socket(AF_INET, SOCK_DGRAM, 0);
  if (v < 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_AllocRTPPort Create Socket Failed. nErr = %d", WSAGetLastError());
    return RET_RTSPERR_SOCKET;
  }
  // The kernel caps the size silently; the result is not read back.
  if (NvsSetSockOptInt(v, SOL_SOCKET, SO_RCVBUF, 0x800000) != 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_AllocRTPPort setsockopt SO_RCVBUF Failed. nErr = %d", WSAGetLastError());
    closesocket(v);
    return -1;
  }
  sockaddr_in a = NvsMakeAddr(htonl(INADDR_ANY), 0);
  if (bind(v, (sockaddr*)&a, sizeof(a)) != 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_AllocRTPPort bind Socket Failed. Port = %d, nErr = %d", 0,
              NvsMapSocketErrno(errno));
    closesocket(v);
    return RET_RTSPERR_BIND;
  }
  socklen_t len = sizeof(a);
  if (getsockname(v, (sockaddr*)&a, &len) != 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_AllocRTPPort getsockname Failed. nErr = %d", NvsMapSocketErrno(errno));
    closesocket(v);
    return RET_RTSPERR_SOCKNAME;
  }
  int port = ntohs(a.sin_port);
  if (port + 3 > 65535) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_AllocRTPPort bind Socket Failed. nErr = %d", 0);
    closesocket(v);
    return RET_RTSPERR_BIND;
  }
  int au = socket(AF_INET, SOCK_DGRAM, 0);
  if (au < 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_AllocRTPPort Create Socket Failed. nErr = %d", WSAGetLastError());
    closesocket(v);
    return RET_RTSPERR_SOCKET;
  }
  if (NvsSetSockOptInt(au, SOL_SOCKET, SO_RCVBUF, 0x800000) != 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_AllocRTPPort setsockopt SO_RCVBUF Failed. nErr = %d", WSAGetLastError());
    closesocket(au);
    closesocket(v);
    return -1;
  }
  sockaddr_in b = NvsMakeAddr(htonl(INADDR_ANY), (uint16_t)(port + 2));
  if (bind(au, (sockaddr*)&b, sizeof(b)) != 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_AllocRTPPort bind Socket Failed. nErr = %d", NvsMapSocketErrno(errno));
    closesocket(au);
    closesocket(v);
    return RET_RTSPERR_BIND;
  }
  st.hSocketRTPV = v;
  st.hSocketRTPA = au;
  st.nLocalVideoPort = port;
  st.nLocalAudioPort = port + 2;
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "LocalPortV = %d hSocketV = %d LocalPortA = %d hSocketA = %d", st.nLocalVideoPort,
            st.hSocketRTPV, st.nLocalAudioPort, st.hSocketRTPA);
  return 0;
}

int CRTSPProtocol::RTSP_MakeSetupRequest() {
  RTSP_STATE_S& st = m_emRTSPState;
  const char* mode = st.emConnectType == CONNECT_TYPE_MULTICAST ? "multicast" : "unicast";
  CString req;
  req.Format("%s %s/%s %s\r\nCSeq: %d\r\n", RTSP_Get_Method(2), st.szURL, m_stSdpVideoInfo.szControl, "RTSP/1.0",
             TakeCSeq());
  if (st.emConnectType == CONNECT_TYPE_TCP)
    req.AppendFormat("Transport: %s;%s;interleaved=0-1\r\nUser-Agent: %s \r\n\r\n", "RTP/AVP/TCP", "unicast",
                     "Morvel NVS");
  else
    req.AppendFormat("Transport: %s;%s;client_port=%d-%d\r\nUser-Agent: %s \r\n\r\n", "RTP/AVP", mode,
                     st.nLocalVideoPort, st.nLocalVideoPort + 1, "Morvel NVS");
  if (RTSP_SendData(req, req.GetLength()) < 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_MakeSetupRequest Setup Video Send Failed. Err = %d", WSAGetLastError());
    return RET_RTSPERR_SEND;
  }
  int r = RTSP_HandleSetupReply(1);
  if (r != 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_MakeSetupRequest Setup Video Recv Failed. nRes = %d", r);
    return r;
  }
  if (st.nHasAudio == 0) return 0;

  req.Format("%s %s/%s %s\r\nCSeq: %d\r\n", RTSP_Get_Method(2), st.szURL, m_stSdpAudioInfo.szControl, "RTSP/1.0",
             TakeCSeq());
  if (st.szSession[0]) req.AppendFormat("Session:%s\r\n", st.szSession);
  if (st.emConnectType == CONNECT_TYPE_TCP)
    req.AppendFormat("Transport: %s;%s;interleaved=2-3\r\nUser-Agent: %s \r\n\r\n", "RTP/AVP/TCP", "unicast",
                     "Morvel NVS");
  else
    req.AppendFormat("Transport: %s;%s;client_port=%d-%d\r\nUser-Agent: %s \r\n\r\n", "RTP/AVP", mode,
                     st.nLocalAudioPort, st.nLocalAudioPort + 1, "Morvel NVS");
  if (RTSP_SendData(req, req.GetLength()) < 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_MakeSetupRequest Setup Audio Send Failed. Err = %d", WSAGetLastError());
    return RET_RTSPERR_SEND;
  }
  r = RTSP_HandleSetupReply(0);
  if (r != 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_MakeSetupRequest Setup Audio Recv Failed. nRes = %d", r);
    return r;
  }
  return 0;
}

int CRTSPProtocol::RTSP_HandleSetupReply(int bVideo) {
  if (m_emRTSPState.hSocketRTSP == -1) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_HandleSetupReply Invalid RTSP Socket");
    return RET_RTSPERR_NOSOCKET;
  }
  CString reply;
  RTSP_ReadReply(reply);
  if (reply.Find("200 OK") < 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_HandleSetupReply : Content %s", TraceText((const char*)reply).c_str());
    return -1;
  }
  if (RTSP_HandleSetupInfo(reply, bVideo) != 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_HandleSetupInfo Failed.");
    return -1;
  }
  return 0;
}

int CRTSPProtocol::RTSP_HandleSetupInfo(const CString& strReply, int bVideo) {
  RTSP_STATE_S& st = m_emRTSPState;
  if (st.hSocketRTSP == -1) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_HandleSetupInfo Invalid RTSP Socket");
    return RET_RTSPERR_NOSOCKET;
  }
  CString lower = strReply;
  lower.MakeLower();
  if (st.emConnectType != CONNECT_TYPE_TCP) {
    int port = 0;
    if (!GetParam(lower, "server_port=", "-", port)) return -1;
    if (bVideo)
      st.nServerVideoPort = port;
    else
      st.nServerAudioPort = port;
  }
  CString session;
  if (!GetParam(lower, "session:", "\r\n", session)) return -1;
  std::snprintf(st.szSession, sizeof(st.szSession), "%s", (const char*)session);
  if (st.emConnectType == CONNECT_TYPE_MULTICAST) {
    CString group;
    if (!GetParam(lower, "source=", ";", group)) return -1;
    std::snprintf(st.szMulticastIP, sizeof(st.szMulticastIP), "%s", (const char*)group);
  }
  return 0;
}

int CRTSPProtocol::RTSP_ConnectRTPSocket() {
  RTSP_STATE_S& st = m_emRTSPState;
  if (st.hSocketRTSP == -1) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_ConnectRTPSocket Invalid RTSP Socket");
    return RET_RTSPERR_NOSOCKET;
  }
  if (st.emConnectType != CONNECT_TYPE_MULTICAST) return 0;
  // The group comes from the device's reply: only a dotted IPv4 address is
  // joined.
  if (!NvsIsDottedIPv4(st.szMulticastIP)) {
    NVS_TRACE(TRACE_LEVEL_WARN, "setsockopt IP_ADD_MEMBERSHIP Video Failed. Err = %d", 0);
    return RET_RTSPERR_SOCKOPT;
  }
  uint32_t group = NvsInetAddr(st.szMulticastIP);
  struct RtpSocket {
    const char* kind;
    int port;
    int* target;
  } specs[2] = {{"Video", st.nServerVideoPort, &st.hSocketRTPV}, {"Audio", st.nServerAudioPort, &st.hSocketRTPA}};
  int count = st.nHasAudio ? 2 : 1;
  for (int i = 0; i < count; ++i) {
    const RtpSocket& sp = specs[i];
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
      NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_ConnectRTPSocket Create %s Socket Failed. nErr = %d", sp.kind,
                WSAGetLastError());
      return RET_RTSPERR_SOCKET;
    }
    if (NvsSetSockOptInt(s, SOL_SOCKET, SO_RCVBUF, 0x80000) != 0) {
      NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_ConnectRTPSocket setsockopt SO_RCVBUF %s Failed. nErr = %d", sp.kind,
                WSAGetLastError());
      closesocket(s);
      return RET_RTSPERR_SOCKOPT;
    }
    if (NvsSetSockOptInt(s, SOL_SOCKET, SO_REUSEADDR, 1) != 0) {
      NVS_TRACE(TRACE_LEVEL_WARN, "Set %s Address Reuse Failed. Err = %d", sp.kind, WSAGetLastError());
      closesocket(s);
      return RET_RTSPERR_SOCKET;
    }
    sockaddr_in a = NvsMakeAddr(htonl(INADDR_ANY), (uint16_t)sp.port);
    if (bind(s, (sockaddr*)&a, sizeof(a)) != 0) {
      NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_ConnectRTPSocket bind %s Failed. Err = %d", sp.kind, NvsMapSocketErrno(errno));
      closesocket(s);
      return RET_RTSPERR_BIND;
    }
    if (NvsJoinMulticast(s, group, htonl(INADDR_ANY)) != 0) {
      NVS_TRACE(TRACE_LEVEL_WARN, "setsockopt IP_ADD_MEMBERSHIP %s Failed. Err = %d", sp.kind, WSAGetLastError());
      closesocket(s);
      return RET_RTSPERR_SOCKOPT;
    }
    *sp.target = s;
  }
  return 0;
}

int CRTSPProtocol::RTSP_SendPlayRequest() {
  CString req;
  req.Format("%s %s %s\r\nCSeq: %d\r\nSession: %s\r\nRange: npt=%d-\r\n\r\n", RTSP_Get_Method(3),
             m_emRTSPState.szURL, "RTSP/1.0", TakeCSeq(), m_emRTSPState.szSession, m_nPlayStart);
  if (RTSP_SendData(req, req.GetLength()) < 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_SendPlayRequest : Send Des Failed. Err = %d", WSAGetLastError());
    return RET_RTSPERR_SEND;
  }
  return 0;
}

int CRTSPProtocol::RTSP_SendPauseRequest() {
  CString req;
  req.Format("%s %s %s\r\nCSeq: %d\r\nContent-Length:0\r\n\r\n", RTSP_Get_Method(4), m_emRTSPState.szURL,
             "RTSP/1.0", TakeCSeq());
  if (RTSP_SendData(req, req.GetLength()) < 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_SendPauseRequest : Send Des Failed. Err = %d", WSAGetLastError());
    return RET_RTSPERR_SEND;
  }
  return 0;
}

int CRTSPProtocol::RTSP_SendTearDownRequest() {
  CString req;
  req.Format("%s %s %s\r\nCSeq: %d\r\nSession: %s\r\nUser-Agent: %s \r\nContent-Length:0\r\n\r\n",
             RTSP_Get_Method(5), m_emRTSPState.szURL, "RTSP/1.0", TakeCSeq(), m_emRTSPState.szSession,
             "Morvel NVS");
  // Only a stop sends TEARDOWN: it goes out when the socket takes it within
  // a short limit, so a device that stopped reading cannot hold the stop.
  if (SendDataWithin(req, req.GetLength(), kStopSendMs) < 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_SendTearDownRequest : Send Des Failed. Err = %d", WSAGetLastError());
    return RET_RTSPERR_SEND;
  }
  return 0;
}

namespace {

int HandleOkReply(CRTSPProtocol* self, int socket, const char* noSocket, const char* content, CString& reply,
                  int (CRTSPProtocol::*read)(CString&)) {
  if (socket == -1) {
    NVS_TRACE(TRACE_LEVEL_WARN, "%s", noSocket);
    return RET_RTSPERR_NOSOCKET;
  }
  (self->*read)(reply);
  if (reply.Find("200 OK") < 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "%s : Content %s", content, self->TraceText((const char*)reply).c_str());
    return -1;
  }
  return 0;
}

}  // namespace

int CRTSPProtocol::RTSP_HandlePlayReply() {
  CString reply;
  return HandleOkReply(this, m_emRTSPState.hSocketRTSP, "RTSP_HandlePlayReply Invalid RTSP Socket",
                       "RTSP_HandlePlayReply", reply, &CRTSPProtocol::RTSP_ReadReply);
}

int CRTSPProtocol::RTSP_HandlePauseReply() {
  CString reply;
  return HandleOkReply(this, m_emRTSPState.hSocketRTSP, "RTSP_HandlePauseReply Invalid RTSP Socket",
                       "RTSP_HandlePauseReply", reply, &CRTSPProtocol::RTSP_ReadReply);
}

int CRTSPProtocol::RTSP_HandleTearDownRequest() {
  CString reply;
  return HandleOkReply(this, m_emRTSPState.hSocketRTSP, "RTSP_HandleTearDownRequest Invalid RTSP Socket",
                       "RTSP_HandleTearDownRequest", reply, &CRTSPProtocol::RTSP_ReadReply);
}

int CRTSPProtocol::RTSP_MakeAVStream() {
  int code = 0;
  try {
    std::lock_guard<std::recursive_mutex> ex(m_exchangeLock);
    if (RunState() != RTP_RUNSTATE_AUTHENTICATED) {
      code = RET_RTSPERR_AUTH;
      NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_MakeAVStream : Authentication Failed RET_RTSPERR_AUTH nRes = %d", code);
    }
    if (code == 0) {
      PortMutexHold hold(m_hMutex);
      code = RTSP_AllocRTPPort();
      if (code != 0) NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_MakeAVStream : RTSP_AllocRTPPort Failed nRes = %d", code);
    }
    if (code == 0) {
      code = RTSP_MakeSetupRequest();
      if (code != 0) NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_MakeAVStream : RTSP_MakeSetupRequest Failed nRes = %d", code);
    }
    if (code == 0) {
      code = RTSP_ConnectRTPSocket();
      if (code != 0) NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_MakeAVStream : RTSP_ConnectRTPSocket Failed nRes = %d", code);
    }
    if (code == 0) {
      SetRunState(RTP_RUNSTATE_STREAMING);
      if (!RTSP_StartThreadRTP()) {
        code = RET_RTSPERR_THREAD;
        NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_MakeAVStream : RTSP_StartThreadRTP RET_RTSPERR_THREAD Failed nRes = %d",
                  code);
      }
    }
    if (code == 0) {
      code = RTSP_SendPlayRequest();
      if (code != 0) NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_PlayAVStream : RTSP_SendPlayRequest Failed nRes = %d", code);
    }
    if (code == 0) {
      code = RTSP_HandlePlayReply();
      if (code != 0) NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_PlayAVStream : RTSP_HandlePlayReply Failed nRes = %d", code);
    }
  } catch (...) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CRTSPProtocol::RTSP_MakeAVStream");
    code = -1;
  }
  if (code == 0) {
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "RTSP_MakeAVStream Success...");
    m_nErrorLast = 0;
    TouchActivity();
    return 0;
  }
  m_nErrorLast = code;
  SetRunState(RTP_RUNSTATE_IDLE);
  NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_MakeAVStream Failed... m_nErrorLast = %d", m_nErrorLast);
  return code;
}

int CRTSPProtocol::RTSP_Play() {
  std::lock_guard<std::recursive_mutex> ex(m_exchangeLock);
  int r = RTSP_SendPlayRequest();
  ForgetOwnSeq();  // its reply is not read: later readers drop it
  return r;
}

int CRTSPProtocol::RTSP_StopPlay() {
  std::lock_guard<std::recursive_mutex> ex(m_exchangeLock);
  int r = RTSP_SendPauseRequest();
  ForgetOwnSeq();
  return r;
}

int CRTSPProtocol::SeekToDuration(unsigned int nSeconds) {
  std::lock_guard<std::recursive_mutex> ex(m_exchangeLock);
  RTSP_SendPauseRequest();
  RTSP_HandlePauseReply();
  m_nPlayStart = (int)nSeconds;
  RTSP_SendPlayRequest();
  RTSP_HandlePlayReply();
  return 1;
}

// ---- the end of a session --------------------------------------------------------

bool CRTSPProtocol::OnWorkerThread() const {
  DWORD me = GetCurrentThreadId();
  for (HANDLE h : {m_hThreadRTSP, m_hThreadRTPV, m_hThreadRTPA, m_hThreadHeart}) {
    if (h && GetThreadId(h) == me) return true;
  }
  return false;
}

void CRTSPProtocol::SignalStop(bool teardown) {
  // Only the first signal of a connection sends TEARDOWN.
  if (m_bStop.exchange(true)) teardown = false;
  m_bOwnStop.store(true);
  {
    std::lock_guard<std::mutex> g(m_queueLock);
    m_bQueueStopped = true;
  }
  m_queueCv.notify_all();
  // The keep-alive wakes from its wait; its event is closed after the join.
  if (m_hHeartEvent) SetEvent(m_hHeartEvent);
  // The exchange lock comes before the session lock. A waiting reply read
  // has just been woken, so it is released soon; a sender blocked in a send
  // to a device that stopped reading is not: after a short wait the socket
  // is shut down, which wakes it, and no TEARDOWN is sent. A caller that
  // already holds the session lock must not wait at all.
  std::unique_lock<std::recursive_mutex> ex(m_exchangeLock, std::defer_lock);
  bool haveExchange = ex.try_lock();
  if (!haveExchange && !m_csLock.HeldByCurrentThread()) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopExchangeWaitMs);
    while (!(haveExchange = ex.try_lock()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!haveExchange) {
    const int rtsp = __atomic_load_n(&m_emRTSPState.hSocketRTSP, __ATOMIC_SEQ_CST);
    if (rtsp != -1) ::shutdown(rtsp, SHUT_RDWR);
    teardown = false;
  }
  CAutoLock lock(&m_csLock);
  RTSP_STATE_S& st = m_emRTSPState;
  SetRunState(RTP_RUNSTATE_IDLE);
  m_nSPSLen = 0;
  m_nPPSLen = 0;
  if (st.hSocketRTSP != -1) {
    if (teardown && haveExchange && RTSP_SendTearDownRequest() != 0)
      NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_DisConnect : RTSP_SendTearDownRequest Failed.");
    if (teardown && haveExchange) ForgetOwnSeq();
    ::shutdown(st.hSocketRTSP, SHUT_RDWR);
  }
  for (int* s : {&st.hSocketRTPV, &st.hSocketRTPA}) {
    if (*s == -1) continue;
    if (st.emConnectType == CONNECT_TYPE_MULTICAST && NvsIsDottedIPv4(st.szMulticastIP)) {
      if (NvsDropMulticast(*s, NvsInetAddr(st.szMulticastIP), htonl(INADDR_ANY)) != 0)
        NVS_TRACE(TRACE_LEVEL_WARN, "setsockopt IP_DROP_MEMBERSHIP Failed. Err = %d", WSAGetLastError());
    }
    // Wakes a receive that waits on it; the close follows the join.
    ::shutdown(*s, SHUT_RDWR);
  }
}

void CRTSPProtocol::JoinWorkers() {
  struct Item {
    HANDLE* h;
    const char* what;
  } items[] = {{&m_hThreadHeart, "keep-alive thread"},
               {&m_hThreadRTSP, "RTSP receive thread"},
               {&m_hThreadRTPV, "video RTP thread"},
               {&m_hThreadRTPA, "audio RTP thread"}};
  for (Item& it : items) {
    if (!*it.h) continue;
    NvsJoinThread(*it.h, 1000, it.what);
    CloseHandle(*it.h);
    *it.h = nullptr;
  }
}

bool CRTSPProtocol::StopWorkersForRestart() {
  // An authentication over a live session: its workers still read the
  // framer, the reply queue and the sockets. They are told to end (the
  // connection stays open), joined, and only then does the caller reset
  // what they used. A session thread cannot join itself: refused.
  if (!m_hThreadRTSP && !m_hThreadHeart && !m_hThreadRTPV && !m_hThreadRTPA) return true;
  if (OnWorkerThread()) return false;
  m_bRestart.store(true);
  if (m_hHeartEvent) SetEvent(m_hHeartEvent);
  JoinWorkers();
  if (m_hHeartEvent) ResetEvent(m_hHeartEvent);
  m_bRestart.store(false);
  return true;
}

void CRTSPProtocol::ReleaseAfterStop(bool resetState) {
  CAutoLock lock(&m_csLock);
  RTSP_STATE_S& st = m_emRTSPState;
  for (int* s : {&st.hSocketRTSP, &st.hSocketRTPV, &st.hSocketRTPA}) {
    if (*s != -1) closesocket(*s);
    *s = -1;
  }
  for (int s : m_pendingClose) closesocket(s);
  m_pendingClose.clear();
  m_ARTPBuffer.clear();
  m_VRTPBuffer.clear();
  m_TP09Buffer.clear();
  m_pFramer->Resync();
  {
    std::lock_guard<std::mutex> g(m_queueLock);
    m_replyQueue.clear();
    m_bQueueMode = false;
  }
  if (m_hHeartEvent) CloseHandle(m_hHeartEvent);
  m_hHeartEvent = nullptr;
  m_pUDPBuffer.reset();
  m_VideoRtcp.FreeSenderInfo();
  m_AudioRtcp.FreeSenderInfo();
  {
    // The stored search stays until it is stopped or replaced; its buffer
    // goes with the connection.
    std::lock_guard<std::mutex> g(m_searchLock);
    m_SearchBuffer.clear();
    m_SearchBuffer.shrink_to_fit();
    m_nSearchFill = 0;
  }
  if (m_bResetPending.exchange(false)) {
    m_dwVideoBufSize = 0x40000;
    m_dwAudioBufSize = 0x800;
  }
  m_bStopPending = false;
  if (resetState) RTSP_InitRTSPState();
}

int CRTSPProtocol::RTSP_DisConnect() {
  try {
    if (OnWorkerThread() || m_csLock.HeldByCurrentThread()) {
      // Called from a session callback: the threads are told to end; the
      // joins and the release happen later from a host thread.
      SignalStop(true);
      m_bStopPending = true;
      return 0;
    }
    std::lock_guard<std::mutex> g(m_stopLock);
    SignalStop(true);
    JoinWorkers();
    ReleaseAfterStop(true);
    return 0;
  } catch (...) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CRTSPProtocol::RTSP_DisConnect");
    RTSP_InitResource();
    return -1;
  }
}

void CRTSPProtocol::RTSP_SetDisconnectFlag() {
  // Makes every session thread end quickly before a stop; the owner's
  // RTSP_DisConnect then joins them and closes the sockets. Until then the
  // sockets count as closed, and the descriptors stay ours so none can be
  // reused under a running thread.
  m_bSocketsShut.store(true);
  SignalStop(false);
}
