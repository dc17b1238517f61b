// Exported ring: the shared ring algorithms with the exported result codes.
#include "CAV_PLAY_RingBuffer.h"

#include "media/CRingBufferCore.h"

namespace {
// Presents a byte ring as a class: the methods hand the object's members to the nvs_ring
// functions, and Code turns their results into the exported numbers, with 0 for success. Data can
// go through as plain bytes or as records that carry their length. No lock is taken here, so an
// owner with several threads must hold its own around the calls, as the wave audio classes do.
int Code(nvs_ring::Result r) {
  switch (r) {
    case nvs_ring::kOk:
      return 0;
    case nvs_ring::kBadSize:
      return AV_PLAY_RB_ERR_SIZE;
    case nvs_ring::kNoData:
      return AV_PLAY_RB_ERR_NODATA;
    case nvs_ring::kNoRoom:
      return AV_PLAY_RB_ERR_NOROOM;
    case nvs_ring::kZeroLength:
      return AV_PLAY_RB_ERR_ZEROLEN;
  }
  return AV_PLAY_RB_ERR_NODATA;
}
}  // namespace

// Built afresh for each call from the members in scope. The initialisers are positional, so their
// order must match View.
#define RING_VIEW nvs_ring::View{m_ulSize, m_pBuffer, m_ulWritePos, m_ulReadPos, m_ullStat}

CAV_PLAY_RingBuffer::CAV_PLAY_RingBuffer() : m_ulSize(0), m_pBuffer(nullptr), m_ulWritePos(0), m_ulReadPos(0) {
  RB_Init_Stat();
}

CAV_PLAY_RingBuffer::~CAV_PLAY_RingBuffer() { RB_Destroy(); }

int CAV_PLAY_RingBuffer::RB_Init(DWORD ulSize) { return Code(nvs_ring::Init(RING_VIEW, ulSize)); }

void CAV_PLAY_RingBuffer::RB_Destroy() { nvs_ring::FreeStorage(RING_VIEW); }

// Drops what is queued by moving only the read position; storage, size and statistics stay as they
// are.
void CAV_PLAY_RingBuffer::RB_Clear() { m_ulReadPos = m_ulWritePos; }

DWORD CAV_PLAY_RingBuffer::RB_MAXSize() const { return m_ulSize; }
DWORD CAV_PLAY_RingBuffer::RB_MaxWriteSize() { return nvs_ring::FreeBytes(RING_VIEW); }
DWORD CAV_PLAY_RingBuffer::RB_MaxReadSize() { return nvs_ring::QueuedBytes(RING_VIEW); }

int CAV_PLAY_RingBuffer::RB_Write(const BYTE* pSrc, DWORD ulLen, DWORD* pulWritten) {
  return Code(nvs_ring::Write(RING_VIEW, pSrc, ulLen, pulWritten));
}

int CAV_PLAY_RingBuffer::RB_Read(BYTE* pDst, DWORD ulLen, DWORD* pulRead) {
  return Code(nvs_ring::Read(RING_VIEW, pDst, ulLen, pulRead));
}

int CAV_PLAY_RingBuffer::RB_Write_X(const BYTE* pSrc, DWORD ulDataLen, DWORD* pulWritten) {
  return Code(nvs_ring::WriteRecord(RING_VIEW, pSrc, ulDataLen, pulWritten));
}

// No capacity is checked here, so pDst must have room for whatever record comes next.
int CAV_PLAY_RingBuffer::RB_Read_X(BYTE* pDst, DWORD* pulDataLen) {
  return Code(nvs_ring::ReadRecord(RING_VIEW, pDst, nvs_ring::kUnbounded, pulDataLen));
}

// A record longer than ulCapacity gives AV_PLAY_RB_ERR_NOROOM; the caller can then read again with
// a larger buffer.
int CAV_PLAY_RingBuffer::RB_Read_X(BYTE* pDst, DWORD ulCapacity, DWORD* pulDataLen) {
  return Code(nvs_ring::ReadRecord(RING_VIEW, pDst, ulCapacity, pulDataLen));
}

// Reads the same four bytes as RB_GetFirst_U32, so the value is a length only when a record starts
// at the read position.
DWORD CAV_PLAY_RingBuffer::RB_GetLen_X() { return nvs_ring::Peek(RING_VIEW, 4); }

BYTE CAV_PLAY_RingBuffer::RB_GetFirst_U8() { return static_cast<BYTE>(nvs_ring::Peek(RING_VIEW, 1)); }
WORD CAV_PLAY_RingBuffer::RB_GetFirst_U16() { return static_cast<WORD>(nvs_ring::Peek(RING_VIEW, 2)); }
DWORD CAV_PLAY_RingBuffer::RB_GetFirst_U32() { return nvs_ring::Peek(RING_VIEW, 4); }

DWORD CAV_PLAY_RingBuffer::RB_GetMaxWritePercent() { return nvs_ring::Percent(RB_MaxWriteSize(), m_ulSize); }
DWORD CAV_PLAY_RingBuffer::RB_GetMaxReadPercent() { return nvs_ring::Percent(RB_MaxReadSize(), m_ulSize); }

void CAV_PLAY_RingBuffer::RB_Init_Stat() { nvs_ring::InitStat(RING_VIEW); }

void CAV_PLAY_RingBuffer::RB_Do_Stat(RB_STAT_ENUM eType, ULONGLONG ullValue) {
  nvs_ring::DoStat(RING_VIEW, static_cast<int>(eType), ullValue);
}

void CAV_PLAY_RingBuffer::RB_Disp_Stat() { nvs_ring::DispStat(RING_VIEW); }
