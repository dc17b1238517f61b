// RTCP state of one direction of a session: walks compound packets from the
// device, keeps the sender's numbers and builds the 48-byte answer (a
// receiver report and an SDES chunk with the CNAME "morvel").
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

// The sender's numbers: SSRC, running packet and octet counts, timestamp.
struct RTCP_SENDER_INFO_S {
  uint32_t dwSSRC;
  uint32_t dwPacketCount;
  uint32_t dwOctetCount;
  uint32_t dwTimestamp;
};

class NVS_API CRtcpSession {
 public:
  static const int kAnswerSize = 48;

  CRtcpSession();
  virtual ~CRtcpSession();
  CRtcpSession(const CRtcpSession&) = delete;
  CRtcpSession& operator=(const CRtcpSession&) = delete;

  // Walks the sub-packets: -1 for a null pointer or a type outside
  // 200..204, else 1 (also when a sub-packet is cut short).
  int ParseCompound(const unsigned char* pData, int nLength);
  // One handler per packet type, given one sub-packet (bounded by nLength).
  int ParseSR(const unsigned char* pData, int nLength);
  int ParseRR(const unsigned char* pData, int nLength);
  int ParseSDES(const unsigned char* pData, int nLength);
  int ParseBYE(const unsigned char* pData, int nLength);
  int ParseAPP(const unsigned char* pData, int nLength);

  // Creates the sender info with this SSRC when there is none (0 when it
  // cannot be allocated); an existing one stays as it is (1).
  int CreateSenderInfo(uint32_t dwSSRC);
  void AddSenderCounts(uint32_t dwPackets, uint32_t dwOctets);
  void SetSenderTimestamp(uint32_t dwTimestamp);
  // The 48-byte answer to the packet (its first 4 bytes are copied), in the
  // object's own buffer; null when there is no buffer or sender info.
  unsigned char* BuildReceiverReport(const unsigned char* pPacket, uint32_t dwTimestamp);
  void FreeSenderInfo();

  const RTCP_SENDER_INFO_S* GetSenderInfo() const { return m_pSenderInfo; }
  int GetSRCount() const { return m_nSRCount; }
  int GetRRCount() const { return m_nRRCount; }

 private:
  RTCP_SENDER_INFO_S* m_pSenderInfo = nullptr;
  // Header of the sub-packet in hand.
  int m_nVersion = 0;
  int m_nLength = 0;
  int m_nType = 0;
  int m_nSRCount = 0;
  int m_nRRCount = 0;
  unsigned char* m_pAnswer = nullptr;
};
