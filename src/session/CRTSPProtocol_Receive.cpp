// The session's receive threads: the RTSP connection (replies, interleaved
// RTP, RTCP, device events, search data) and the UDP RTP sockets.
#include <errno.h>
#include <sys/socket.h>

#include <cstring>

#include "CAutoLock.h"
#include "CRTSPProtocol.h"
#include "TraceSite.h"
#include "platform/socket.h"
#include "platform/timer.h"
#include "session/RtspFramer.h"

// Routes the framer's units to the session.
struct CRTSPProtocol::FrameSink : public RtspFramer::Sink {
  explicit FrameSink(CRTSPProtocol* session) : s(session) {}

  bool OnFrame(uint8_t channel, const uint8_t* payload, size_t length) override {
    if (s->m_bStop.load()) return false;
    unsigned char* p = const_cast<unsigned char*>(payload);
    switch (channel) {
      case 0:
      case 2:
        if (s->m_pfnRTPData && !s->m_bSuspended.load()) s->m_pfnRTPData(p, (int)length, channel == 0 ? 1 : 0, s->m_pRTPUser);
        break;
      case 'c':
        s->RTSP_ProcessMsg(reinterpret_cast<char*>(p), (unsigned int)length);
        break;
      default:
        // RTCP (1, 3) and search data ('b') have handlers of their own.
        break;
    }
    return !s->m_bStop.load();
  }

  bool OnReply(const char* text, size_t length) override {
    s->RTSP_PushRTSPReplyToQueue(CString(text, (int)length));
    return !s->m_bStop.load();
  }

  void OnFramingError(const char* what) override {
    const char* url = s->m_strURL;
    if (std::strcmp(what, "overflow") == 0)
      NVS_TRACE(TRACE_LEVEL_WARN, "接收RTSP数据缓冲溢出URL %s", url);
    else if (std::strcmp(what, "channel") == 0)
      NVS_TRACE(TRACE_LEVEL_ERROR, "CRTSPProtocol::_ThreadRTSP Unkown Packet...");
    else if (std::strcmp(what, "data") == 0)
      NVS_TRACE(TRACE_LEVEL_WARN, "CRTSPProtocol::_ThreadRTSP Process Interleave Wrong Data ... ");
    else if (std::strcmp(what, "length") == 0)
      NVS_TRACE(TRACE_LEVEL_WARN, "CRTSPProtocol::_ThreadRTSP Judge RTSP Length Failed... ");
    else
      NVS_TRACE(TRACE_LEVEL_WARN, "CRTSPProtocol::_ThreadRTSP2 Judge RTSP Content Length Failed... ");
  }

  CRTSPProtocol* s;
};

int CRTSPProtocol::RTSP_StartThreadRTSP() {
  try {
    RTSP_StopThreadRTSP();
  } catch (...) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CRTSPProtocol::RTSP_StartThreadRTSP 1");
  }
  uintptr_t h = _beginthreadex(nullptr, 0, &CRTSPProtocol::_ThreadRTSP, this, 0, nullptr);
  if (h == 0) return 0;
  m_hThreadRTSP = reinterpret_cast<HANDLE>(h);
  return 1;
}

void CRTSPProtocol::RTSP_StopThreadRTSP() {
  if (!m_hThreadRTSP || OnWorkerThread()) return;
  NvsJoinThread(m_hThreadRTSP, 1000, "RTSP receive thread");
  CloseHandle(m_hThreadRTSP);
  m_hThreadRTSP = nullptr;
}

unsigned CRTSPProtocol::_ThreadRTSP(void* pParam) {
  if (!pParam) return 0;
  static_cast<CRTSPProtocol*>(pParam)->DealThreadRTSP();
  return 0;
}

int CRTSPProtocol::DealThreadRTSP() {
  // The socket handle is the thread's own copy: the stop shuts it down
  // (which wakes the wait) and closes it only after this thread is joined.
  const int sock = m_emRTSPState.hSocketRTSP;
  const int kind = m_emRTSPState.nConnectKind;
  m_tmLatestData.store((int64_t)NvsTimeNow());
  FrameSink sink(this);
  try {
    while (!m_bStop.load() && RunState() != RTP_RUNSTATE_IDLE && sock != -1) {
      if (kind == 1 && RunState() == RTP_RUNSTATE_STREAMING &&
          (int64_t)NvsTimeNow() - m_tmLatestData.load() > 10) {
        // Through a recorder there is no keep-alive: a stream without data
        // for 10 s is dead.
        NVS_TRACE(TRACE_LEVEL_WARN, "RTP TimeOut url = %s", (const char*)m_strURL);
        RTSP_PostPacketLossMsg();
        break;
      }
      int w = NvsWaitSocket(sock, 200, 0);
      if (w < 0) {
        if (!m_bStop.load() && RunState() != RTP_RUNSTATE_IDLE) {
          NVS_TRACE(TRACE_LEVEL_WARN, "RTSP RECV: nSelectRes == -1 and hSocketRTSP = %d nErr = %d url = %s", sock,
                    WSAGetLastError(), (const char*)m_strURL);
          RTSP_PostPacketLossMsg();
        }
        break;
      }
      if (w == 0) continue;
      if (!RTSP_NewTCPDatamemory() || !RTSP_NewVRTPDataMemory() || !RTSP_NewRTSPDatamemory()) continue;
      ssize_t n = ::recv(sock, m_RecvBuffer.data(), m_RecvBuffer.size(), 0);
      if (n <= 0) {
        int err = n < 0 ? NvsMapSocketErrno(errno) : 0;
        if (n < 0 && (errno == EINTR)) continue;
        if (n < 0 && err == WSAEWOULDBLOCK) {
          NVS_TRACE(TRACE_LEVEL_WARN, "接收视频数据堵塞WSAEWOULDBLOCK ,延时50毫秒重试 url = %s", (const char*)m_strURL);
          Sleep(50);
          continue;
        }
        if (!m_bStop.load() && RunState() != RTP_RUNSTATE_IDLE) {
          NVS_TRACE(TRACE_LEVEL_WARN,
                    "RTP RECV RTSP: recvfrom hSocketData = %d nErr = %d url = %s State = %d nByteRecv =%d", sock, err,
                    (const char*)m_strURL, RunState(), (int)n);
          RTSP_PostPacketLossMsg();
          break;
        }
        NVS_TRACE(TRACE_LEVEL_WARN, "RTSP接收数据 nByteRecv = %d Err = %d,退出当前连接", (int)n, err);
        // Our own stop closed the connection: nobody is told.
        IRtspEvent* ev = m_pRtspEvent.load();
        if (ev && !m_bOwnStop.load()) ev->OnSocketClosedByServer();
        break;
      }
      m_tmLatestData.store((int64_t)NvsTimeNow());
      if (!m_pFramer->Feed(m_RecvBuffer.data(), (size_t)n, sink)) break;
    }
  } catch (...) {
    if (!m_bStop.load() && RunState() != RTP_RUNSTATE_IDLE) {
      NVS_TRACE(TRACE_LEVEL_ERROR, "Catch Receive RTSP Data URL = %s", (const char*)m_strURL);
      RTSP_PostPacketLossMsg();
    }
  }
  return 0;
}

// ---- UDP and multicast RTP ------------------------------------------------------

int CRTSPProtocol::RTSP_StartThreadRTP() {
  RTSP_StopThreadRTP();
  if (m_emRTSPState.emConnectType == CONNECT_TYPE_TCP) return 1;
  if (m_emRTSPState.hSocketRTPV != -1) {
    uintptr_t h = _beginthreadex(nullptr, 0, &CRTSPProtocol::_ThreadRTPV, this, 0, nullptr);
    if (h == 0) return 0;
    m_hThreadRTPV = reinterpret_cast<HANDLE>(h);
  }
  if (m_emRTSPState.hSocketRTPA != -1 && m_emRTSPState.nHasAudio) {
    uintptr_t h = _beginthreadex(nullptr, 0, &CRTSPProtocol::_ThreadRTPA, this, 0, nullptr);
    if (h == 0) return 0;
    m_hThreadRTPA = reinterpret_cast<HANDLE>(h);
  }
  return 1;
}

void CRTSPProtocol::RTSP_StopThreadRTP() {
  if (OnWorkerThread()) return;
  for (HANDLE* h : {&m_hThreadRTPV, &m_hThreadRTPA}) {
    if (!*h) continue;
    NvsJoinThread(*h, 1000, "RTP receive thread");
    CloseHandle(*h);
    *h = nullptr;
  }
}

unsigned CRTSPProtocol::_ThreadRTPV(void* pParam) {
  if (!pParam) return 0;
  static_cast<CRTSPProtocol*>(pParam)->DealThreadRTP(1);
  return 0;
}

unsigned CRTSPProtocol::_ThreadRTPA(void* pParam) {
  if (!pParam) return 0;
  static_cast<CRTSPProtocol*>(pParam)->DealThreadRTP(0);
  return 0;
}

int CRTSPProtocol::DealThreadRTP(int bVideo) {
  const int sock = bVideo ? m_emRTSPState.hSocketRTPV : m_emRTSPState.hSocketRTPA;
  const uint32_t peer = m_dwPeerAddr;
  // Thread-local receive buffer: a whole datagram fits.
  std::vector<unsigned char> buf(bVideo ? 65536 : m_dwAudioBufSize);
  m_tmLatestData.store((int64_t)NvsTimeNow());
  try {
    while (!m_bStop.load() && RunState() == RTP_RUNSTATE_STREAMING && sock != -1) {
      int w = NvsWaitSocket(sock, 200, 0);
      if (w < 0) {
        if (!m_bStop.load() && RunState() == RTP_RUNSTATE_STREAMING) {
          NVS_TRACE(TRACE_LEVEL_WARN, "RTP RECV: nSelectRes == -1 and hSocketRTPV = %d nErr = %d url = %s", sock,
                    WSAGetLastError(), (const char*)m_strURL);
          RTSP_PostPacketLossMsg();
        }
        break;
      }
      if (w == 0) {
        if ((int64_t)NvsTimeNow() - m_tmLatestData.load() > 10 && RunState() == RTP_RUNSTATE_STREAMING &&
            !m_bStop.load()) {
          NVS_TRACE(TRACE_LEVEL_WARN, "RTP TimeOut url = %s", (const char*)m_strURL);
          RTSP_PostPacketLossMsg();
          break;
        }
        continue;
      }
      sockaddr_in from;
      int n = NvsRecvFrom(sock, buf.data(), (int)buf.size(), &from);
      if (n == NVS_DATAGRAM_DROPPED) continue;
      if (n < 0) {
        if (WSAGetLastError() == WSAEWOULDBLOCK || errno == EINTR) continue;
        if (!m_bStop.load() && RunState() == RTP_RUNSTATE_STREAMING) {
          NVS_TRACE(TRACE_LEVEL_WARN, "RTP RECV: recvfrom hSocketRTP = %d nErr = %d url = %s", sock,
                    WSAGetLastError(), (const char*)m_strURL);
          RTSP_PostPacketLossMsg();
        }
        break;
      }
      if (n == 0) {
        if (m_bStop.load()) break;
        continue;
      }
      // Only the device we dialled may feed the stream.
      if (from.sin_addr.s_addr != peer) continue;
      m_tmLatestData.store((int64_t)NvsTimeNow());
      if (m_bStop.load()) break;
      if (m_pfnRTPData) m_pfnRTPData(buf.data(), n, bVideo ? 1 : 0, m_pRTPUser);
    }
  } catch (...) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CRTSPProtocol::DealThreadRTP");
  }
  return 0;
}
