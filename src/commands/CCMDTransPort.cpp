/*
 * Passes a block of raw bytes through to a device as the value of a ptz command. The body is built
 * by hand as bytes, since data may hold zeros that would end a formatted string.
 */
#include "CCMDTransPort.h"

#include <cstring>
#include <vector>

#include "CRTSPProtocol.h"
#include "TraceSite.h"
#include "commands/ExchangeGuard.h"

namespace {

const int kMaxData = 2048;
const size_t kMaxBody = 4096;

}  // namespace

CCMDTransPort::CCMDTransPort(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

CCMDTransPort::CCMDTransPort(const CCMDTransPort& other) : CCMDBase(other) {}

CCMDTransPort& CCMDTransPort::operator=(const CCMDTransPort& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDTransPort::~CCMDTransPort() {}

int CCMDTransPort::CMD_SetTPCMD(CString chn, unsigned char* data, int len) {
  // Zero length is allowed, but data must still be non-null.
  if (!data || len < 0 || len > kMaxData || !CMD_CheckTextValue(chn)) return 0;
  CRTSPProtocol* session = m_pRTSPProtocol;
  if (!session) return 0;
  const RTP_RUNSTATE_E state = session->RTSP_GetRTPRunState();
  if (state != RTP_RUNSTATE_AUTHENTICATED && state != RTP_RUNSTATE_STREAMING) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CMD_SetTPCMD not Authrication");
    return 0;
  }
  // The command text, the raw data and the line end, in one body.
  CString head;
  head.Format("ptz -cmd 100 -chn %s -len %d -value ", (LPCTSTR)chn, len);
  // With chn "1" and len 3 the head is 34 characters, so total is 34 + 3 + 2 = 39 and the line end
  // fills bytes 37 and 38.
  const size_t total = static_cast<size_t>(head.GetLength()) + static_cast<size_t>(len) + 2;
  if (total > kMaxBody) return 0;
  std::vector<unsigned char> body(total);
  std::memcpy(body.data(), head.GetString(), static_cast<size_t>(head.GetLength()));
  if (len > 0) std::memcpy(body.data() + head.GetLength(), data, static_cast<size_t>(len));
  body[total - 2] = '\r';
  body[total - 1] = '\n';
  CString reply;
  {
    // The guard spans both send and receive; its destructor also releases the lock on the early
    // returns.
    ExchangeGuard exchange(*session);
    if (session->RTSP_SendCMDRequest(body.data(), static_cast<unsigned int>(total)) != 0) return 0;
    if (session->RTSP_RecevieCMDReply(reply) != 0) return 0;
  }
  return CMD_ParseCMDReply(reply);
}
