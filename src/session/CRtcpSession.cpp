// RTCP of one direction: the compound-packet walk and the sender-report
// answer.
#include "CRtcpSession.h"

#include <cstring>
#include <new>

#include "TraceSite.h"

namespace {

void PutBe32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

void PutLe32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
}

}  // namespace

CRtcpSession::CRtcpSession() : m_pAnswer(new (std::nothrow) unsigned char[kAnswerSize]) {
  if (m_pAnswer) std::memset(m_pAnswer, 0, kAnswerSize);
}

CRtcpSession::~CRtcpSession() {
  FreeSenderInfo();
  delete[] m_pAnswer;
}

int CRtcpSession::ParseCompound(const unsigned char* pData, int nLength) {
  if (!pData) return -1;
  int o = 0;
  while (o < nLength) {
    // A header needs 4 bytes; fewer left is a cut packet.
    if (nLength - o < 4) {
      NVS_TRACE(TRACE_LEVEL_ERROR, "Incomplete RTCP packet\n");
      return 1;
    }
    const unsigned char* p = pData + o;
    m_nVersion = p[0] >> 6;
    m_nType = p[1];
    m_nLength = (int)(((unsigned)p[2] << 8) | p[3]);
    int size = 4 * m_nLength + 4;
    if (size > nLength - o) {
      NVS_TRACE(TRACE_LEVEL_ERROR, "Incomplete RTCP packet\n");
      return 1;
    }
    switch (m_nType) {
      case 200: ParseSR(p, size); break;
      case 201: ParseRR(p, size); break;
      case 202: ParseSDES(p, size); break;
      case 203: ParseBYE(p, size); break;
      case 204: ParseAPP(p, size); break;
      default: return -1;
    }
    o += size;
  }
  return 1;
}

int CRtcpSession::ParseSR(const unsigned char*, int) {
  ++m_nSRCount;
  return 1;
}

int CRtcpSession::ParseRR(const unsigned char*, int) {
  ++m_nRRCount;
  return 1;
}

int CRtcpSession::ParseSDES(const unsigned char* pData, int nLength) {
  // Chunks: SSRC, then items (type, length, text) up to a 0 type; every
  // item must stay inside the sub-packet.
  if (!pData || nLength < 4) return 0;
  int chunks = pData[0] & 0x1F;
  int o = 4;
  for (int c = 0; c < chunks; ++c) {
    if (nLength - o < 4) return 0;
    o += 4;
    for (;;) {
      if (o >= nLength) return 0;
      int type = pData[o];
      if (type == 0) {
        // End of the chunk: padding up to the next 32-bit boundary.
        o = (o + 4) & ~3;
        break;
      }
      if (type < 1 || type > 8) return 0;
      if (nLength - o < 2) return 0;
      int len = pData[o + 1];
      if (len > nLength - o - 2) return 0;
      o += 2 + len;
    }
  }
  return 1;
}

int CRtcpSession::ParseBYE(const unsigned char*, int) { return 1; }

int CRtcpSession::ParseAPP(const unsigned char*, int) { return 1; }

int CRtcpSession::CreateSenderInfo(uint32_t dwSSRC) {
  if (m_pSenderInfo) return 1;
  m_pSenderInfo = new (std::nothrow) RTCP_SENDER_INFO_S;
  if (!m_pSenderInfo) return 0;
  m_pSenderInfo->dwSSRC = dwSSRC;
  m_pSenderInfo->dwPacketCount = 0;
  m_pSenderInfo->dwOctetCount = 0;
  m_pSenderInfo->dwTimestamp = 0;
  return 1;
}

void CRtcpSession::AddSenderCounts(uint32_t dwPackets, uint32_t dwOctets) {
  if (!m_pSenderInfo) return;
  m_pSenderInfo->dwPacketCount += dwPackets;  // modulo 2^32
  m_pSenderInfo->dwOctetCount += dwOctets;
}

void CRtcpSession::SetSenderTimestamp(uint32_t dwTimestamp) {
  if (m_pSenderInfo) m_pSenderInfo->dwTimestamp = dwTimestamp;
}

unsigned char* CRtcpSession::BuildReceiverReport(const unsigned char* pPacket, uint32_t dwTimestamp) {
  if (!m_pAnswer) {
    m_pAnswer = new (std::nothrow) unsigned char[2 * kAnswerSize];
    if (!m_pAnswer) return nullptr;
  }
  if (!pPacket || !m_pSenderInfo) return nullptr;
  unsigned char* a = m_pAnswer;
  const uint32_t ssrc = m_pSenderInfo->dwSSRC;
  std::memcpy(a, pPacket, 4);
  a[4] = 0x80;
  a[5] = 0xC9;
  a[6] = 0x00;
  a[7] = 0x06;
  PutBe32(a + 8, ssrc);
  // A seconds and a fraction value from the timestamp, least significant
  // byte first.
  PutLe32(a + 12, dwTimestamp / 1000u);
  PutLe32(a + 16, (uint32_t)((uint64_t)(dwTimestamp % 1000u) * 4294967u));
  PutBe32(a + 20, dwTimestamp);
  PutBe32(a + 24, m_pSenderInfo->dwPacketCount);
  PutBe32(a + 28, m_pSenderInfo->dwOctetCount);
  a[32] = 0x80;
  a[33] = 0xCA;
  a[34] = 0x00;
  a[35] = 0x03;
  PutBe32(a + 36, ssrc);
  a[40] = 0x01;
  a[41] = 0x06;
  std::memcpy(a + 42, "morvel", 6);
  return a;
}

void CRtcpSession::FreeSenderInfo() {
  delete m_pSenderInfo;
  m_pSenderInfo = nullptr;
}
