// Request sending and reply reading of the device session.
#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "CAutoLock.h"
#include "CRTSPProtocol.h"
#include "TraceSite.h"
#include "core/MaskSecrets.h"
#include "platform/socket.h"
#include "platform/timer.h"

int CRTSPProtocol::RTSP_SendData(const char* pBuffer, int nLength) {
  // Ten times the session time-out for the socket to take the request.
  uint64_t waitMs = (uint64_t)m_nTimeOut * 10u * 1000u;
  return SendDataWithin(pBuffer, nLength, waitMs > 0xFFFFFFF0u ? 0xFFFFFFF0u : (DWORD)waitMs);
}

int CRTSPProtocol::SendDataWithin(const char* pBuffer, int nLength, DWORD waitMs) {
  CAutoLock lock(&m_csLock);
  if (!pBuffer || nLength > 4096) NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_SendData Invalid Param dwLen = %d", nLength);
  if (!pBuffer || nLength < 0) return -RET_RTSPERR_SEND;
  int s = m_emRTSPState.hSocketRTSP;
  if (s == -1) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_SendData Invalid RTSP Socket");
    return -RET_RTSPERR_NOSOCKET;
  }
  if (WaitSocketMs(s, waitMs, 1) <= 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_SendData Socket Write select Failed");
    return -RET_RTSPERR_SELECT;
  }
  // The whole request goes out; a remainder is sent within the same wait.
  int n = NvsSendAll(s, pBuffer, nLength, waitMs);
  if (n <= 0 && nLength > 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_SendData : Send Des Failed. Err = %d", WSAGetLastError());
    return -RET_RTSPERR_SEND;
  }
  return n;
}

int CRTSPProtocol::RTSP_Select(int hSocket, UINT nSeconds, int bWrite) {
  // Ten times the session time-out, computed in 64 bits and clamped.
  uint64_t ms = (uint64_t)nSeconds * 10u * 1000u;
  if (ms > 0xFFFFFFF0u) ms = 0xFFFFFFF0u;
  return WaitSocketMs(hSocket, (DWORD)ms, bWrite);
}

int CRTSPProtocol::WaitSocketMs(int hSocket, DWORD ms, int bWrite) {
  int r = NvsWaitSocket(hSocket, ms, bWrite);
  if (r == 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_Select Time Out");
    return 0;
  }
  if (r < 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_Select Select Error = %d", WSAGetLastError());
    return -1;
  }
  return r;
}

int CRTSPProtocol::RTSP_ReadRTSPReplyDirect(CString& strReply) {
  int s = m_emRTSPState.hSocketRTSP;
  if (s == -1) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CRTSPProtocol::RTSP_ReadReply Invalid RTSP Socket");
    return RET_RTSPERR_NOSOCKET;
  }
  // Gathers one reply unit: up to the blank line plus the Content-Length
  // body, at most 4096 bytes, within the one wait. Bytes are looked at
  // before they are taken, so what follows the unit stays on the socket for
  // the receive thread.
  const size_t kMax = 4096;
  char buf[kMax + 1];
  size_t have = 0;
  uint64_t waitMs = (uint64_t)m_nTimeOut * 10u * 1000u;
  if (waitMs > 0xFFFFFFF0u) waitMs = 0xFFFFFFF0u;
  const uint64_t deadline = NvsMonotonicMs() + waitMs;
  for (;;) {
    uint64_t now = NvsMonotonicMs();
    DWORD left = now >= deadline ? 0 : (DWORD)(deadline - now);
    int w = NvsWaitSocket(s, left, 0);
    if (w <= 0) {
      if (have > 0) break;  // a cut reply: the caller's checks judge it
      NVS_TRACE(TRACE_LEVEL_WARN, "CRTSPProtocol::RTSP_ReadReply Select Time Out...");
      return RET_RTSPERR_SELECT;
    }
    ssize_t n = ::recv(s, buf + have, kMax - have, MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) {
      if (have > 0) break;
      NVS_TRACE(TRACE_LEVEL_WARN, "CRTSPProtocol::RTSP_ReadReply Recv Failed. nReply = %d nErr = %d", (int)n,
                n < 0 ? NvsMapSocketErrno(errno) : 0);
      return RET_RTSPERR_REPLY;
    }
    size_t total = have + (size_t)n;
    size_t take = (size_t)n;
    bool done = false;
    const char* hdrEnd = nullptr;
    for (size_t i = 0; i + 4 <= total; ++i) {
      if (std::memcmp(buf + i, "\r\n\r\n", 4) == 0) {
        hdrEnd = buf + i;
        break;
      }
    }
    if (hdrEnd) {
      size_t h = (size_t)(hdrEnd - buf);
      size_t body = 0;
      const char* key = "Content-Length:";
      for (size_t i = 0; i + std::strlen(key) <= h; ++i) {
        if (std::memcmp(buf + i, key, std::strlen(key)) == 0) {
          size_t j = i + std::strlen(key);
          while (j < h && (buf[j] == ' ' || buf[j] == '\t')) ++j;
          while (j < h && buf[j] >= '0' && buf[j] <= '9' && body <= kMax) body = body * 10 + (size_t)(buf[j++] - '0');
          break;
        }
      }
      size_t unit = h + 4 + body;
      if (unit > kMax) unit = kMax;
      if (unit <= total) {
        take = unit - have;
        done = true;
      }
    } else if (total >= kMax) {
      done = true;
    }
    ssize_t got = ::recv(s, buf + have, take, 0);
    if (got <= 0) {
      if (have > 0) break;
      NVS_TRACE(TRACE_LEVEL_WARN, "CRTSPProtocol::RTSP_ReadReply Recv Failed. nReply = %d nErr = %d", (int)got,
                got < 0 ? NvsMapSocketErrno(errno) : 0);
      return RET_RTSPERR_REPLY;
    }
    have += (size_t)got;
    if (done && (size_t)got == take) break;
  }
  buf[have] = 0;
  strReply = CString(buf);  // the text ends at a NUL inside
  return 0;
}

int CRTSPProtocol::RTSP_CheckRTSPSEQ(const CString& strReply, int nSeq) {
  CString upper = strReply;
  upper.MakeUpper();
  int k = upper.Find("CSEQ:");
  if (k < 0) return 0;
  int e = upper.Find("\r\n", k);
  if (e < 0) return 0;
  CString v = upper.Mid(k + 5, e - k - 5);
  const char* p = v;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p < '0' || *p > '9') return 0;
  uint32_t n = 0;
  while (*p >= '0' && *p <= '9') n = n * 10u + (uint32_t)(*p++ - '0');
  return (int)n == nSeq ? 1 : 0;
}

namespace {

// The CSeq number of a reply; false when it has none.
bool ReplyCSeq(const CString& reply, int* seq) {
  CString upper = reply;
  upper.MakeUpper();
  int k = upper.Find("CSEQ:");
  if (k < 0) return false;
  int e = upper.Find("\r\n", k);
  if (e < 0) return false;
  const char* p = (const char*)upper + k + 5;
  const char* end = (const char*)upper + e;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  if (p >= end || *p < '0' || *p > '9') return false;
  uint32_t n = 0;
  while (p < end && *p >= '0' && *p <= '9') n = n * 10u + (uint32_t)(*p++ - '0');
  *seq = (int)n;
  return true;
}

}  // namespace

int CRTSPProtocol::WaitReply(CString& strReply, int nSeq) {
  // Queue mode: take our reply at once when it is queued, wait only while
  // it is not. Replies to requests of other threads that still wait stay
  // queued for them; replies to older requests nobody waits for (a skipped
  // PAUSE reply, a late answer) are dropped without using up an attempt.
  // Two attempts, each at most the time-out, in all.
  uint64_t perAttempt = (uint64_t)m_nTimeOut * 1000u;
  const uint64_t deadline = NvsMonotonicMs() + 2 * perAttempt;
  int attempts = 0;
  std::unique_lock<std::mutex> q(m_queueLock);
  for (;;) {
    for (auto it = m_replyQueue.begin(); it != m_replyQueue.end();) {
      int seq = 0;
      bool hasSeq = ReplyCSeq(*it, &seq);
      if (hasSeq && seq == nSeq) {
        strReply = *it;
        m_replyQueue.erase(it);
        return 0;
      }
      if (hasSeq && SeqPendingForOtherThread(seq)) {
        ++it;
        continue;
      }
      NVS_TRACE(TRACE_LEVEL_WARN, "Check CSeq Failed Reply = [%s] , Seq = [%d] nCycle = [%d]",
                TraceText((const char*)*it).c_str(), nSeq, attempts);
      if (hasSeq && seq < nSeq) {
        it = m_replyQueue.erase(it);  // stale: skipped for free
        continue;
      }
      // A newer or missing CSeq answers no request of ours: it is dropped
      // and never handed out as our reply, but uses up an attempt.
      it = m_replyQueue.erase(it);
      if (++attempts >= 2) return 0;
    }
    // A stopped or idle session answers no more: the wait ends at once.
    if (m_bQueueStopped || RunState() == RTP_RUNSTATE_IDLE) return 0;
    uint64_t now = NvsMonotonicMs();
    if (now >= deadline) return 0;
    DWORD real = NvsScaleTimeout((DWORD)std::min<uint64_t>(deadline - now, 0x7FFFFFFF));
    m_queueCv.wait_for(q, std::chrono::milliseconds(real));
  }
}

std::string CRTSPProtocol::TraceText(const char* text) {
  std::string secret;
  {
    std::lock_guard<std::mutex> g(m_secretLock);
    secret = m_strTraceSecret;
  }
  return MaskSecrets(text ? std::string(text) : std::string(), secret);
}

int CRTSPProtocol::RTSP_ReadReply(CString& strReply) {
  // The reply to the request this thread sent last (its own CSeq); without
  // one, the request just sent under the exchange lock (counter minus one).
  int expected = __atomic_load_n(&m_emRTSPState.nCSeq, __ATOMIC_SEQ_CST) - 1;
  {
    std::lock_guard<std::mutex> g(m_seqLock);
    auto it = m_seqByThread.find(GetCurrentThreadId());
    if (it != m_seqByThread.end()) expected = it->second;
  }
  bool queued;
  {
    std::lock_guard<std::mutex> g(m_queueLock);
    queued = m_bQueueMode;
  }
  if (queued) {
    WaitReply(strReply, expected);
    ForgetOwnSeq();
    return 0;
  }
  for (int cycle = 0; cycle < 2; ++cycle) {
    CString text;
    int r = RTSP_ReadRTSPReplyDirect(text);
    if (r == 0) strReply = text;
    if (r == 0 && RTSP_CheckRTSPSEQ(text, expected)) break;
    if (r != 0) break;
    NVS_TRACE(TRACE_LEVEL_WARN, "Check CSeq Failed Reply = [%s] , Seq = [%d] nCycle = [%d]",
              TraceText((const char*)text).c_str(), expected, cycle);
  }
  ForgetOwnSeq();
  return 0;
}

int CRTSPProtocol::RTSP_PushRTSPReplyToQueue(const CString& strReply) {
  if (strReply.IsEmpty() || strReply.Find("RTSP/1.0") < 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CRTSPProtocol::RTSP_PushRTSPReplyToQueue Invalid RTSP Reply...Push Queue Failed...");
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(m_queueLock);
    m_replyQueue.push_back(strReply);
    // Replies nobody ever reads (PLAY, TEARDOWN) must not pile up.
    while (m_replyQueue.size() > 64) m_replyQueue.pop_front();
  }
  m_queueCv.notify_all();
  return 1;
}

void CRTSPProtocol::RTSP_SafeCloseSocket(int& hSocket) {
  if (hSocket == -1) return;
  ::shutdown(hSocket, SHUT_RDWR);
  closesocket(hSocket);
  hSocket = -1;
}

CString CRTSPProtocol::RTSP_SetPrivProtocolTextHead(int nBodyLength) {
  CString head;
  head.Format("%s * %s\r\nCSeq: %d\r\nAccept:TEXT/VQP\r\nContent-Length:%d\r\n\r\n", RTSP_Get_Method(6), "RTSP/1.0",
              TakeCSeq(), nBodyLength);
  return head;
}

int CRTSPProtocol::RTSP_SendReply(int nStatus) {
  // "Date: %d %b %Y %H:%M:%S\n" with English month names whatever the
  // locale.
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = NvsTimeNow();
  struct tm tmv;
  localtime_r(&now, &tmv);
  char date[64];
  std::snprintf(date, sizeof(date), "Date: %02d %s %d %02d:%02d:%02d\n", tmv.tm_mday, kMonths[tmv.tm_mon % 12],
                tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  CString text;
  text.Format("%s %d %s \r\n%s \r\nCseq: %d\r\nPublic: SETUP, TEARDOWN, PLAY, PAUSE, CMD\r\nContent-Length:0\n\r\n\r\n",
              "RTSP/1.0", nStatus, RTSP_Get_Status(nStatus), date, TakeCSeq());
  if (RTSP_SendData(text, text.GetLength()) < 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_SendReply : Send Des Failed. Err = %d", WSAGetLastError());
    return RET_RTSPERR_SEND;
  }
  return 0;
}
