// The keep-alive of direct sessions: an ANNOUNCE after more than 10 s
// without request activity.
#include <mutex>

#include "CAutoLock.h"
#include "CRTSPProtocol.h"
#include "TraceSite.h"
#include "platform/socket.h"
#include "platform/timer.h"

int CRTSPProtocol::RTSP_StartThreadHeart() {
  RTSP_StopThreadHeart();
  m_dwHeartFailures = 0;
  uintptr_t h = _beginthreadex(nullptr, 0, &CRTSPProtocol::_ThreadHeart, this, 0, nullptr);
  if (h == 0) return 0;
  m_hThreadHeart = reinterpret_cast<HANDLE>(h);
  return 1;
}

void CRTSPProtocol::RTSP_StopThreadHeart() {
  if (!m_hThreadHeart || OnWorkerThread()) return;
  // Signal, then wait without a limit (a long wait is traced).
  if (m_hHeartEvent) SetEvent(m_hHeartEvent);
  NvsJoinThread(m_hThreadHeart, 1000, "keep-alive thread");
  CloseHandle(m_hThreadHeart);
  m_hThreadHeart = nullptr;
}

unsigned CRTSPProtocol::_ThreadHeart(void* pParam) {
  if (!pParam) return 0;
  static_cast<CRTSPProtocol*>(pParam)->DealThreadHeart();
  return 0;
}

int CRTSPProtocol::RTSP_SendKeepAliveRequest() {
  // The request URL may carry the credentials: the text is never traced.
  CAutoLock lock(&m_csLock);
  CString req;
  req.Format("%s %s %s\r\nCSeq: %d\r\nAccept: %s\r\nSession: %s\r\nUser-Agent: %s\r\n\r\n", "ANNOUNCE",
             m_emRTSPState.szURL, "RTSP/1.0", TakeCSeq(), "application/sdp", m_emRTSPState.szSession, "Morvel NVS");
  int n = RTSP_SendData(req, req.GetLength());
  req.Empty();
  if (n < 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_SendKeepAliveRequest : Send Des Failed. Err = %d", WSAGetLastError());
    ForgetOwnSeq();
    return RET_RTSPERR_SEND;
  }
  return 0;
}

int CRTSPProtocol::RTSP_HandleKeepAliveReply() {
  if (m_emRTSPState.hSocketRTSP == -1 || m_bSocketsShut.load()) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_HandleKeepAliveReply Invalid RTSP Socket");
    ForgetOwnSeq();
    return RET_RTSPERR_NOSOCKET;
  }
  CString reply;
  RTSP_ReadReply(reply);
  if (reply.Find("200 OK") >= 0) return 0;
  NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_HandleKeepAliveReply : Content %s", TraceText((const char*)reply).c_str());
  return reply.Find("401") >= 0 ? RET_RTSPERR_AUTH : RET_RTSPERR_STATUS;
}

int CRTSPProtocol::DealThreadHeart() {
  // The event and the socket are the thread's own copies: the stop signals
  // the event and shuts the socket down; both are closed after the join.
  const HANDLE ev = m_hHeartEvent;
  const int sock = m_emRTSPState.hSocketRTSP;
  const CString url = RTSP_GetURL();
  try {
    while (!m_bStop.load() && !m_bRestart.load() && RunState() != RTP_RUNSTATE_IDLE && sock != -1 && ev) {
      if ((DWORD)(GetTickCount() - ActivityTick()) > 10000u) {
        // A command exchange in progress: this pass counts nothing and the
        // thread waits as usual.
        std::unique_lock<std::recursive_mutex> ex(m_exchangeLock, std::try_to_lock);
        if (!ex.owns_lock()) {
          if (WaitForSingleObject(ev, 10000) == WAIT_OBJECT_0) break;
          continue;
        }
        if (RTSP_SendKeepAliveRequest() != 0) {
          // Not refreshed: the next pass tries again at once.
          ++m_dwHeartFailures;
          NVS_TRACE(TRACE_LEVEL_WARN, "心跳协议发送失败 %s", (const char*)url);
        } else {
          if (RTSP_HandleKeepAliveReply() != 0) {
            ++m_dwHeartFailures;
            NVS_TRACE(TRACE_LEVEL_WARN, "心跳协议发送失败 %s", (const char*)url);
          } else {
            m_dwHeartFailures = 0;
          }
          TouchActivity();
        }
      } else if (WaitForSingleObject(ev, 10000) == WAIT_OBJECT_0) {
        break;
      }
      if (m_dwHeartFailures > 1) {
        // Two failures in a row: the keep-alive gives up; the connection
        // and the run state stay as they are.
        m_dwHeartFailures = 0;
        NVS_TRACE(TRACE_LEVEL_WARN, "心跳协议连续失败,退出心跳线程 %s", (const char*)url);
        break;
      }
    }
  } catch (...) {
    NVS_TRACE(TRACE_LEVEL_WARN, "catch 心跳协议线程退出 %s", (const char*)url);
  }
  return 0;
}
