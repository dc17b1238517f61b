// The receive buffer of a session's video RTP over UDP: each datagram is
// received into it and handed on, unchanged and in arrival order, to the
// owner's data callback as video.
#pragma once

#include <cstdint>

#include "RTSPCallbacks.h"
#include "platform/types.h"

class NVS_API CUDPBuffer {
 public:
  CUDPBuffer();
  virtual ~CUDPBuffer();
  CUDPBuffer(const CUDPBuffer&) = delete;
  CUDPBuffer& operator=(const CUDPBuffer&) = delete;

  // Keeps the packet size (its low 16 bits); the count is not used.
  int Init(unsigned int nPacketSize, unsigned int nCount);
  int IsInit() const { return m_bInit; }
  // The 4096-byte receive target.
  unsigned char* GetBuffer() { return m_szBuffer; }
  static const int kBufferSize = 4096;
  uint16_t GetPacketSize() const { return m_wPacketSize; }
  void SetCallback(RTPDataCallBack pfn, void* pUser);
  // Calls the callback with (buffer, length, 1, user) when one is set.
  void PushData(unsigned char* pBuffer, int nLength);

 private:
  RTPDataCallBack m_pfnCallback = nullptr;
  void* m_pUser = nullptr;
  uint16_t m_wPacketSize = 0;
  int m_bInit = 0;
  unsigned char m_szBuffer[kBufferSize];
};
