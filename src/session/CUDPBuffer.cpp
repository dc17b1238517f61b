// The video UDP receive buffer of a session.
#include "CUDPBuffer.h"

#include <cstring>

CUDPBuffer::CUDPBuffer() { std::memset(m_szBuffer, 0, sizeof(m_szBuffer)); }

CUDPBuffer::~CUDPBuffer() {}

int CUDPBuffer::Init(unsigned int nPacketSize, unsigned int /*nCount*/) {
  m_wPacketSize = (uint16_t)(nPacketSize & 0xFFFFu);
  m_bInit = 1;
  return 1;
}

void CUDPBuffer::SetCallback(RTPDataCallBack pfn, void* pUser) {
  m_pfnCallback = pfn;
  m_pUser = pUser;
}

void CUDPBuffer::PushData(unsigned char* pBuffer, int nLength) {
  // No reordering, buffering or loss detection: each datagram goes on as it
  // came.
  if (m_pfnCallback) m_pfnCallback(pBuffer, nLength, 1, m_pUser);
}
