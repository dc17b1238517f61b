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

  // The result tells the caller whether the session still runs. The flags are tested before the
  // dispatch so that no handler starts after a stop, and again after it because a stop or restart
  // may arrive while a handler is running.
  bool OnFrame(uint8_t channel, const uint8_t* payload, size_t length) override {
    if (s->m_bStop.load() || s->m_bRestart.load()) return false;
    // The handlers take a non-const pointer, hence the cast; the bytes still belong to the
    // framer's caller.
    unsigned char* p = const_cast<unsigned char*>(payload);
    switch (channel) {
      case 0:
      case 2:
        // Channel 0 is passed on with flag 1 and channel 2 with flag 0, the value the UDP audio
        // path also uses. While suspended, media is dropped here but still read from the socket,
        // so the connection keeps draining and its activity time keeps moving.
        if (s->m_pfnRTPData && !s->m_bSuspended.load()) s->m_pfnRTPData(p, (int)length, channel == 0 ? 1 : 0, s->m_pRTPUser);
        break;
      case 1:
        s->ProcessVideoRTCP(p, (int)length);
        break;
      case 3:
        s->ProcessAudioRTCP(p, (int)length);
        break;
      // The channel byte is compared with ASCII letters here: 'b' is 98 and 'c' is 99, well clear
      // of the media channels 0 to 3.
      case 'b':
        s->DealDevVodSearch(p, (unsigned int)length);
        break;
      case 'c':
        s->RTSP_ProcessMsg(reinterpret_cast<char*>(p), (unsigned int)length);
        break;
      // An unknown channel is skipped and does not end the connection.
      default:
        break;
    }
    return !s->m_bStop.load() && !s->m_bRestart.load();
  }

  bool OnReply(const char* text, size_t length) override {
    // This hands the reply to the requesting thread: the push wakes WaitReply, which picks its
    // reply by CSeq. Text without "RTSP/1.0" is refused there, and that refusal does not stop the
    // receiving.
    s->RTSP_PushRTSPReplyToQueue(CString(text, (int)length));
    return !s->m_bStop.load() && !s->m_bRestart.load();
  }

  // Only traces; the kind of error selects the text, and a kind not listed gets the last one.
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

  // Borrowed, not owned: the sink lives on the receive thread's stack, and the session must
  // outlive that thread.
  CRTSPProtocol* s;
};

int CRTSPProtocol::RTSP_StartThreadRTSP() {
  // An exception while stopping the previous thread is traced and does not prevent the new start.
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
  // A worker thread cannot join itself, so it returns with the handle kept for a later stop from
  // another thread. No flag is set here: unless the loop is ended by m_bStop, m_bRestart, the idle
  // state or a socket shutdown, the join keeps waiting.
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
  // Starts the silence clock afresh; a time left from an earlier connection could otherwise trip
  // the time-out on the first pass.
  m_tmLatestData.store(MonoSeconds());
  FrameSink sink(this);
  try {
    while (!m_bStop.load() && !m_bRestart.load() && RunState() != RTP_RUNSTATE_IDLE && sock != -1) {
      // Through a recorder there is no keep-alive: a connection without
      // data for 10 s is dead, authenticated or streaming.
      if (kind == 1 && RTSP_RTPTimeOut()) break;
      // The 200 ms slice bounds how long a quiet connection takes to notice a changed flag or run
      // state.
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
      // The buffers are made on demand before anything is read, so when one is unavailable the
      // pending bytes stay on the socket for the next pass.
      if (!RTSP_NewTCPDatamemory() || !RTSP_NewVRTPDataMemory() || !RTSP_NewRTSPDatamemory()) continue;
      ssize_t n = ::recv(sock, m_pRecvBuffer->data(), m_pRecvBuffer->size(), 0);
      if (n <= 0) {
        // A result of 0 means the peer closed the connection; it carries no error code, so 0 is
        // traced.
        int err = n < 0 ? NvsMapSocketErrno(errno) : 0;
        if (n < 0 && (errno == EINTR)) continue;
        if (n < 0 && err == WSAEWOULDBLOCK) {
          NVS_TRACE(TRACE_LEVEL_WARN, "接收视频数据堵塞WSAEWOULDBLOCK ,延时50毫秒重试 url = %s", (const char*)m_strURL);
          Sleep(50);
          continue;
        }
        // A loss during a running session is posted as packet loss. The code below is reached only
        // once m_bStop is set or the state is idle.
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
      // Any received bytes count as activity, replies and RTCP included, not just media.
      m_tmLatestData.store(MonoSeconds());
      // When Feed returns false the thread ends without posting a packet-loss notice.
      if (!m_pFramer->Feed(m_pRecvBuffer->data(), (size_t)n, sink)) break;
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

int CRTSPProtocol::RTSP_RTPTimeOut() {
  // Monotonic seconds: a step of the wall clock neither fires nor hides it.
  int64_t last = m_tmLatestData.load();
  // The limit is strict: with last = 100, second 110 gives 10 and passes, while 111 gives 11 and
  // fires. If two threads both read 100 at 111, the first swaps in 111 and returns 1; the second
  // no longer finds 100 and returns 0. Data arriving in between makes the swap fail too, which
  // cancels the notice.
  int64_t now = MonoSeconds();
  if (now - last <= 10) return 0;
  // Several receive threads check at once: only the one that moves the
  // time on raises the notice.
  if (!m_tmLatestData.compare_exchange_strong(last, now)) return 0;
  NVS_TRACE(TRACE_LEVEL_WARN, "10秒无RTP数据,自动关闭当前连接 URL = %s", (const char*)RTSP_GetURL());
  RTSP_PostPacketLossMsg();
  return 1;
}

int CRTSPProtocol::RTSP_StartThreadRTP() {
  RTSP_StopThreadRTP();
  // Over TCP the media arrives interleaved on the RTSP connection and the RTSP receive thread
  // delivers it, so having no RTP threads counts as success.
  if (m_emRTSPState.emConnectType == CONNECT_TYPE_TCP) return 1;
  uintptr_t h = _beginthreadex(nullptr, 0, &CRTSPProtocol::_ThreadRTPV, this, 0, nullptr);
  if (h == 0) return 0;
  m_hThreadRTPV = reinterpret_cast<HANDLE>(h);
  h = _beginthreadex(nullptr, 0, &CRTSPProtocol::_ThreadRTPA, this, 0, nullptr);
  // On this failure the video thread is already running and its handle is kept, so
  // RTSP_StopThreadRTP is still needed to join it.
  if (h == 0) return 0;
  m_hThreadRTPA = reinterpret_cast<HANDLE>(h);
  return 1;
}

void CRTSPProtocol::RTSP_StopThreadRTP() {
  if (OnWorkerThread()) return;
  // Going through pointers to the members lets each handle be cleared after its join, so a
  // repeated stop finds nothing to do.
  for (HANDLE* h : {&m_hThreadRTPV, &m_hThreadRTPA}) {
    if (!*h) continue;
    NvsJoinThread(*h, 1000, "RTP receive thread");
    CloseHandle(*h);
    *h = nullptr;
  }
}

unsigned CRTSPProtocol::_ThreadRTPV(void* pParam) {
  if (!pParam) return 0;
  static_cast<CRTSPProtocol*>(pParam)->DealThreadRTPV();
  return 0;
}

unsigned CRTSPProtocol::_ThreadRTPA(void* pParam) {
  if (!pParam) return 0;
  static_cast<CRTSPProtocol*>(pParam)->DealThreadRTPA();
  return 0;
}

int CRTSPProtocol::DealThreadRTPV() { return DealThreadUDP(true); }

int CRTSPProtocol::DealThreadRTPA() { return DealThreadUDP(false); }

// Shared body of the video and audio threads. Both stamp the same m_tmLatestData, as does the RTSP
// receive thread, so traffic on one of them holds off the time-out for the others.
int CRTSPProtocol::DealThreadUDP(bool bVideo) {
  // The socket handle is the thread's own copy: the stop shuts it down
  // (which wakes the wait; ENOTCONN of an unconnected socket is ignored)
  // and closes it only after this thread is joined.
  const int sock = bVideo ? m_emRTSPState.hSocketRTPV : m_emRTSPState.hSocketRTPA;
  const uint32_t peer = m_dwPeerAddr;
  const CString url = RTSP_GetURL();
  const char* kind = bVideo ? "Video" : "Audio";
  // Only datagrams that fit 2048 bytes are taken; a longer one is dropped.
  const int kMaxDatagram = 2048;
  // The drop of a foreign datagram is traced once per this many.
  const uint32_t kForeignTraceEvery = 1000;
  m_tmLatestData.store(MonoSeconds());
  // Stricter than the RTSP thread, which only requires a state other than idle: the state must
  // already be STREAMING when this thread gets here, or the loop ends before its first pass.
  auto live = [this] { return !m_bStop.load() && !m_bRestart.load() && RunState() == RTP_RUNSTATE_STREAMING; };
  try {
    while (live() && sock != -1) {
      if (RTSP_RTPTimeOut()) break;
      int w = NvsWaitSocket(sock, 200, 0);
      if (w < 0) {
        if (live()) {
          NVS_TRACE(TRACE_LEVEL_WARN,
                    bVideo ? "RTP RECV: nSelectRes == -1 and hSocketRTPV = %d nErr = %d url = %s"
                           : "RTP RECV: nSelectRes == -1 and hSocketRTPA = %d nErr = %d url = %s",
                    sock, WSAGetLastError(), (const char*)url);
          RTSP_PostPacketLossMsg();
        }
        break;
      }
      if (w == 0) continue;
      unsigned char* buf = nullptr;
      int cap = kMaxDatagram;
      if (bVideo) {
        if (!m_pUDPBuffer) m_pUDPBuffer.reset(new CUDPBuffer());
        if (!m_pUDPBuffer->IsInit() && !RTSP_NewVUDPDataMemory()) continue;
        // The datagram is received straight into memory supplied by the CUDPBuffer, and the same
        // pointer goes to PushData below.
        buf = m_pUDPBuffer->GetBuffer();
      } else {
        if (!RTSP_NewARTPDataMemory()) continue;
        buf = m_ARTPBuffer.data();
        // The smaller size wins: a 1500-byte audio buffer would lower the limit from 2048 to 1500,
        // so the receive cannot write past its end.
        if ((int)m_ARTPBuffer.size() < cap) cap = (int)m_ARTPBuffer.size();
      }
      sockaddr_in from;
      int n = NvsRecvFrom(sock, buf, cap, &from);
      if (n == NVS_DATAGRAM_DROPPED) {
        // fetch_add returns the count before this drop, so the first drop is traced as 1 and the
        // next trace reads 1001. Both threads share the counter.
        uint32_t drops = m_nOversizeDrops.fetch_add(1);
        if (drops % kForeignTraceEvery == 0)
          NVS_TRACE(TRACE_LEVEL_WARN, "RTP RECV %s: datagram over %d bytes dropped (%u so far) url = %s", kind, cap,
                    drops + 1, (const char*)url);
        continue;
      }
      if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
        NVS_TRACE(TRACE_LEVEL_WARN,
                  bVideo ? "接收视频数据堵塞WSAEWOULDBLOCK ,延时50毫秒重试 url = %s"
                         : "接收音频数据堵塞WSAEWOULDBLOCK ,延时50毫秒重试 url = %s",
                  (const char*)url);
        Sleep(50);
        continue;
      }
      // An empty datagram is legal in UDP and does not mean a close. Without this test, one from
      // another host would fall into the branch below and end the thread.
      if (n == 0 && from.sin_addr.s_addr != 0 && from.sin_addr.s_addr != peer) continue;  // foreign, empty
      if (n <= 0) {
        int err = n < 0 ? WSAGetLastError() : 0;
        // Only a failure while streaming is posted as packet loss; after a stop or state change it
        // is merely traced.
        if (live()) {
          NVS_TRACE(TRACE_LEVEL_WARN,
                    bVideo ? "RTP RECV Video: recvfrom hSocketData = %d nErr = %d url = %s State = %d"
                           : "RTP RECV Audio: recvfrom hSocketData = %d nErr = %d url = %s State = %d",
                    sock, err, (const char*)url, RunState());
          RTSP_PostPacketLossMsg();
        } else {
          NVS_TRACE(TRACE_LEVEL_WARN,
                    bVideo ? "RTP接收视频数据 nByteRecv = %d Err = %d,退出当前连接"
                           : "RTP接收音频数据 nByteRecv = %d Err = %d,退出当前连接",
                    n, err);
        }
        break;
      }
      // Only the device (or recorder) we dialled may feed the stream.
      if (from.sin_addr.s_addr != peer) {
        uint32_t drops = m_nForeignDrops.fetch_add(1);
        if (drops % kForeignTraceEvery == 0)
          NVS_TRACE(TRACE_LEVEL_WARN, "RTP RECV %s: datagram from %s dropped (%u so far) url = %s", kind,
                    NvsInetNtoa(from.sin_addr.s_addr).c_str(), drops + 1, (const char*)url);
        continue;
      }
      // Stamped only after the size and sender checks, so dropped datagrams cannot hide a silent
      // device from the time-out.
      m_tmLatestData.store(MonoSeconds());
      // The session may have stopped during the wait or receive; the datagram is then discarded
      // instead of reaching the callback.
      if (!live()) break;
      if (bVideo) {
        if (m_pfnRTPData) m_pUDPBuffer->PushData(buf, n);
      } else if (m_pfnRTPData) {
        // Audio goes directly to the callback on this thread, so a slow callback delays the next
        // receive. Video goes through PushData instead.
        m_pfnRTPData(buf, n, 0, m_pRTPUser);
      }
    }
  } catch (...) {
    // An exception, including one thrown by the callback, ends this thread; the notice is posted
    // only if the session was still streaming.
    if (live()) {
      NVS_TRACE(TRACE_LEVEL_ERROR, bVideo ? "Catch Receive RTP Video Data URL = %s" : "Catch Receive RTP Audio Data URL = %s",
                (const char*)url);
      RTSP_PostPacketLossMsg();
    }
  }
  return 0;
}
