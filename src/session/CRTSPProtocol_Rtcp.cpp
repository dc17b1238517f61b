// RTCP on the interleaved channels 1 (video) and 3 (audio): a sender report
// of the recorder is answered while streaming.
#include <cstring>

#include "CAutoLock.h"
#include "CRTSPProtocol.h"
#include "TraceSite.h"

namespace {

uint32_t Be32(const unsigned char* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

uint32_t Le32(const unsigned char* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// The bytes of an SR that the answer is made from.
const int kSenderReportBytes = 28;

}  // namespace

int CRTSPProtocol::ProcessRTCP(CRtcpSession& rtcp, uint8_t channel, const char* kind, unsigned char* pData,
                               int nLength) {
  if (!pData) return -1;
  if (m_emRTSPState.nConnectKind != 1 || RunState() != RTP_RUNSTATE_STREAMING) return 0;
  if (nLength < 4) return 0;  // not even a header
  try {
    int type = pData[1];
    if (type == 200) {
      // The SR's fields are read only when they are all there.
      if (nLength < kSenderReportBytes) return 0;
      // SSRC: the first two bytes of the SR's SSRC field as a 16-bit number.
      uint32_t ssrc = ((uint32_t)pData[4] << 8) | pData[5];
      if (!rtcp.CreateSenderInfo(ssrc)) return 0;
      if (rtcp.ParseCompound(pData, nLength) <= 0) return 0;
      uint32_t ts = Le32(pData + 16);
      rtcp.SetSenderTimestamp(ts);
      rtcp.AddSenderCounts(Be32(pData + 20), Be32(pData + 24));
      unsigned char* answer = rtcp.BuildReceiverReport(pData, ts);
      if (!answer) return 0;
      unsigned char head[4] = {'$', channel, 0x00, (unsigned char)CRtcpSession::kAnswerSize};
      // Both parts in one hold of the session lock, so no request of another
      // thread falls between them. A failed send is left to the receive
      // thread to notice.
      CAutoLock lock(&m_csLock);
      if (RTSP_SendData(reinterpret_cast<const char*>(head), 4) == 4)
        RTSP_SendData(reinterpret_cast<const char*>(answer), CRtcpSession::kAnswerSize);
      return 1;
    }
    static const char* const kNames[] = {"RR", "SDES", "BYE", "APP"};
    if (type >= 201 && type <= 204) {
      NVS_TRACE(TRACE_LEVEL_ERROR, "%s RTCP_%s nData %d %d %d %d %d %d", kind, kNames[type - 201], nLength,
                pData[0] >> 6, (pData[0] >> 5) & 1, pData[0] & 0x1F, type, ((int)pData[2] << 8) | pData[3]);
    }
    return 0;
  } catch (...) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CRTSPProtocol::ProcessVideoRTCP");
    return -1;
  }
}

int CRTSPProtocol::ProcessVideoRTCP(unsigned char* pData, int nLength) {
  return ProcessRTCP(m_VideoRtcp, 1, "Video", pData, nLength);
}

int CRTSPProtocol::ProcessAudioRTCP(unsigned char* pData, int nLength) {
  return ProcessRTCP(m_AudioRtcp, 3, "Audio", pData, nLength);
}
