// The command channel (CMD requests with a text command or raw bytes) and
// the key-frame request.
#include <cstring>
#include <vector>

#include "CAutoLock.h"
#include "CRTSPProtocol.h"
#include "TraceSite.h"
#include "platform/socket.h"
#include "platform/timer.h"
#include "session/CommandStatus.h"

namespace {

// The largest whole CMD request of the byte form.
const unsigned kMaxByteRequest = 4096;

}  // namespace

void CRTSPProtocol::RTSP_LockExchange() { m_exchangeLock.lock(); }
void CRTSPProtocol::RTSP_UnlockExchange() { m_exchangeLock.unlock(); }

int CRTSPProtocol::SendCommandText(const CString& strCmd) {
  // The command is one line: a CR, LF or NUL would let it carry further
  // request lines.
  const char* p = strCmd;
  for (int i = 0; i < strCmd.GetLength(); ++i) {
    if (p[i] == '\r' || p[i] == '\n' || p[i] == 0) {
      NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_SendCMDRequest : command refused, it holds a line break or NUL");
      return RET_RTSPERR_EMPTY;
    }
  }
  CString body = strCmd + "\r\n";
  // The CSeq is taken and the request sent in one hold of the session
  // lock, so requests keep their order on the wire.
  CAutoLock lock(&m_csLock);
  CString head = RTSP_SetPrivProtocolTextHead(body.GetLength());
  if (head.IsEmpty()) return RET_RTSPERR_EMPTY;
  CString req = head + body;
  if (RTSP_SendData(req, req.GetLength()) < 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_SendCMDRequest : Send Des Failed. Err = %d", WSAGetLastError());
    return RET_RTSPERR_SEND;
  }
  return 0;
}

int CRTSPProtocol::RTSP_SendCMDRequest(CString strCmd) {
  if (RunState() == RTP_RUNSTATE_IDLE) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_SendCMDRequest not Authrication");
    return RET_RTSPERR_AUTH;
  }
  std::lock_guard<std::recursive_mutex> ex(m_exchangeLock);
  int r;
  try {
    r = SendCommandText(strCmd);
  } catch (...) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "Catch CRTSPProtocol::RTSP_SendCMDRequest %s", TraceText((const char*)strCmd).c_str());
    return -1;
  }
  if (r != 0) return r;
  TouchActivity();
  return 0;
}

int CRTSPProtocol::RTSP_SendCMDRequest(unsigned char* pData, unsigned int nLength) {
  if (RunState() == RTP_RUNSTATE_IDLE) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_SendCMDRequest not Authrication");
    return RET_RTSPERR_AUTH;
  }
  if (!pData && nLength > 0) return RET_RTSPERR_EMPTY;
  std::lock_guard<std::recursive_mutex> ex(m_exchangeLock);
  try {
    CAutoLock lock(&m_csLock);
    // The whole request must fit 4096 bytes; the head is built only once
    // that is known, so a refused request takes no sequence number.
    char probe[128];
    int headLen = std::snprintf(probe, sizeof(probe), "%s * %s\r\nCSeq: %d\r\nAccept:TEXT/VQP\r\nContent-Length:%u\r\n\r\n",
                                "CMD", "RTSP/1.0", __atomic_load_n(&m_emRTSPState.nCSeq, __ATOMIC_SEQ_CST), nLength);
    if (nLength > kMaxByteRequest || headLen <= 0 || (unsigned)headLen + nLength > kMaxByteRequest) {
      NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_SendCMDRequest : request of %u data bytes does not fit %u bytes", nLength,
                kMaxByteRequest);
      return RET_RTSPERR_EMPTY;
    }
    CString head = RTSP_SetPrivProtocolTextHead((int)nLength);
    if (head.IsEmpty()) return RET_RTSPERR_EMPTY;
    std::vector<char> buf((size_t)head.GetLength() + nLength);
    std::memcpy(buf.data(), (const char*)head, (size_t)head.GetLength());
    if (nLength) std::memcpy(buf.data() + head.GetLength(), pData, nLength);
    if (RTSP_SendData(buf.data(), (int)buf.size()) < 0) {
      NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_SendCMDRequest : Send Des Failed. Err = %d", WSAGetLastError());
      return RET_RTSPERR_SEND;
    }
  } catch (...) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "Catch CRTSPProtocol::RTSP_SendCMDRequest TP09");
    return -1;
  }
  TouchActivity();
  return 0;
}

int CRTSPProtocol::RTSP_RecevieCMDReply(CString& strReply) {
  // The wait runs under the exchange lock, not the session lock, so a reply
  // wait never blocks the session's own threads.
  std::lock_guard<std::recursive_mutex> ex(m_exchangeLock);
  if (m_emRTSPState.hSocketRTSP == -1 || m_bSocketsShut.load()) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_RecevieCMDReply Invalid RTSP Socket");
    return RET_RTSPERR_NOSOCKET;
  }
  strReply.Empty();
  if (OnReceiveThread()) {
    // Only this thread queues replies: waiting here would wait for itself.
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_RecevieCMDReply : called on the receive thread, no reply can arrive");
    ForgetOwnSeq();
    return RET_RTSPERR_500;
  }
  RTSP_ReadReply(strReply);
  int r = NvsCommandReplyStatus(strReply);
  if (r != 0) NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_RecevieCMDReply : Content %s", TraceText((const char*)strReply).c_str());
  return r;
}

int CRTSPProtocol::SendContentRequest(const char* who, const char* contentType, const CString* body,
                                      CString& reply) {
  // A request with a body carries its length; one without has no
  // Content-Length line.
  {
    CAutoLock lock(&m_csLock);
    CString length;
    if (body) length.Format("Content-Length:%d\r\n", body->GetLength());
    CString req;
    req.Format("%s %s %s\r\nCSeq: %d\r\nContent-Type: %s\r\n%sSession: %s\r\nUser-Agent: %s \r\n\r\n%s",
               RTSP_Get_Method(8), (const char*)m_strURL, "RTSP/1.0", TakeCSeq(), contentType, (const char*)length,
               m_emRTSPState.szSession, "Morvel NVS", body ? (const char*)*body : "");
    if (RTSP_SendData(req, req.GetLength()) < 0) {
      NVS_TRACE(TRACE_LEVEL_WARN, "%s : Send Des Failed. Err = %d", who, WSAGetLastError());
      ForgetOwnSeq();
      return RET_RTSPERR_SEND;
    }
  }
  RTSP_ReadReply(reply);
  return 0;
}

int CRTSPProtocol::RTSP_RequestIFrame() {
  if (RunState() == RTP_RUNSTATE_IDLE) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_RequestIFrame not Authrication");
    return RET_RTSPERR_AUTH;
  }
  if (OnReceiveThread()) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_RequestIFrame : called on the receive thread, no reply can arrive");
    return RET_RTSPERR_500;
  }
  std::lock_guard<std::recursive_mutex> ex(m_exchangeLock);
  CString reply;
  int r = SendContentRequest("RTSP_RequestIFrame", "application/RequestIFrame", nullptr, reply);
  if (r != 0) return r;
  r = NvsCommandReplyStatus(reply);
  if (r != 0) NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_RequestIFrame : Content %s", TraceText((const char*)reply).c_str());
  return r;
}
