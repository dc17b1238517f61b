// Byte and record ring used by the DirectSound capture and playback classes,
// and the ring algorithms it shares with CAV_PLAY_RingBuffer.
#include "CRingBuffer.h"

#include <cstring>
#include <new>

#include "TraceSite.h"
#include "media/CRingBufferCore.h"

namespace nvs_ring {

namespace {

// Copies n bytes into the storage at pos, continuing at the start when the
// end is reached; a null source writes zeros. Returns the position after.
DWORD CopyIn(const View& v, DWORD pos, const BYTE* src, DWORD n) {
  // The caller has already checked that n bytes fit, and pos is below v.size. With size 10, pos 8
  // and n 5, the first pass copies 2 bytes to the end, the second 3 at the start, and the result
  // is 3.
  while (n > 0) {
    DWORD chunk = v.size - pos;
    if (chunk > n) chunk = n;
    if (src != nullptr) {
      std::memcpy(v.storage + pos, src, chunk);
      src += chunk;
    } else {
      std::memset(v.storage + pos, 0, chunk);
    }
    n -= chunk;
    pos += chunk;
    if (pos == v.size) pos = 0;
  }
  return pos;
}

// The mirror of CopyIn. It leaves v.readPos alone, which lets Peek look at data without consuming
// it and lets ReadRecord move the position only after a complete copy.
DWORD CopyOut(const View& v, DWORD pos, BYTE* dst, DWORD n) {
  while (n > 0) {
    DWORD chunk = v.size - pos;
    if (chunk > n) chunk = n;
    std::memcpy(dst, v.storage + pos, chunk);
    dst += chunk;
    n -= chunk;
    pos += chunk;
    if (pos == v.size) pos = 0;
  }
  return pos;
}

DWORD Advance(const View& v, DWORD pos, ULONGLONG n) {
  // Added in 64 bits, as the sum may pass 32 bits before the remainder is taken. With size 16,
  // position 12 and n 8 the result is 4.
  return static_cast<DWORD>((static_cast<ULONGLONG>(pos) + n) % v.size);
}

// Bytes a record takes in the ring: a 4-byte length field plus the payload rounded up to a
// multiple of 4. A payload of 5 takes 4 + 8 = 12, one of 8 also takes 12. Writer and reader must
// both use this, or the reader loses the record boundaries.
ULONGLONG RecordSpan(ULONGLONG length) { return 4 + ((length + 3) & ~3ull); }

}  // namespace

Result Init(View v, DWORD size) {
  if (size == 0) return kBadSize;
  // The new block is obtained before the old one is freed, so a failed Init leaves the existing
  // ring with its data and positions intact.
  BYTE* fresh = new (std::nothrow) BYTE[size];
  if (fresh == nullptr) return kBadSize;
  std::memset(fresh, 0, size);
  delete[] v.storage;
  v.storage = fresh;
  v.size = size;
  v.writePos = 0;
  v.readPos = 0;
  InitStat(v);
  return kOk;
}

void FreeStorage(View v) {
  delete[] v.storage;
  // The null pointer marks the ring as unusable: FreeBytes and QueuedBytes then return 0, and
  // reads and writes are refused. Freeing twice is harmless, since delete[] accepts null.
  v.storage = nullptr;
}

void InitStat(View v) {
  for (int i = 0; i < RB_STAT_COUNT; ++i) v.stat[i] = 0;
}

DWORD FreeBytes(const View& v) {
  if (v.storage == nullptr || v.size == 0) return 0;
  // Equal positions mean an empty ring, so the whole size is free. With size 10, read 7 and write
  // 2, the other branch gives 5 free, and QueuedBytes gives the remaining 5.
  if (v.readPos <= v.writePos) return v.size - v.writePos + v.readPos;
  return v.readPos - v.writePos;
}

DWORD QueuedBytes(const View& v) {
  if (v.storage == nullptr || v.size == 0) return 0;
  if (v.writePos > v.readPos) return v.writePos - v.readPos;
  if (v.writePos < v.readPos) return v.size - v.readPos + v.writePos;
  return 0;
}

Result Write(View v, const BYTE* src, DWORD count, DWORD* outCount) {
  DoStat(v, RB_STAT_WRITE_TIMES, 1);
  // Refuses a write that would fill the last free byte, because the positions would then be equal
  // and the full ring would read as empty. A ring of 10 bytes therefore holds at most 9.
  if (v.storage == nullptr || (count > 0 && src == nullptr) || count >= FreeBytes(v)) {
    DoStat(v, RB_STAT_WRITE_ERROR, 1);
    return kNoRoom;
  }
  v.writePos = CopyIn(v, v.writePos, src, count);
  if (outCount != nullptr) *outCount = count;
  DoStat(v, RB_STAT_WRITE_SIZE, count);
  return kOk;
}

Result Read(View v, BYTE* dst, DWORD count, DWORD* outCount) {
  DoStat(v, RB_STAT_READ_TIMES, 1);
  // All or nothing: when fewer than count bytes are queued, nothing is copied and the read
  // position stays.
  if (v.storage == nullptr || (count > 0 && dst == nullptr) || count > QueuedBytes(v)) {
    DoStat(v, RB_STAT_READ_ERROR, 1);
    return kNoData;
  }
  v.readPos = CopyOut(v, v.readPos, dst, count);
  if (outCount != nullptr) *outCount = count;
  DoStat(v, RB_STAT_READ_SIZE, count);
  return kOk;
}

Result WriteRecord(View v, const BYTE* src, DWORD length, DWORD* outCount) {
  // Zero-length records are refused, so a length of 0 from Peek can be taken to mean that no
  // record is waiting.
  if (length == 0) {
    DoStat(v, RB_STAT_WRITE_ERROR, 1);
    NVS_TRACE(TRACE_LEVEL_WARN, "RB WR_ERR : ulDataLen=%d.", static_cast<int>(length));
    return kZeroLength;
  }
  DoStat(v, RB_STAT_WRITE_TIMES, 1);
  // 64-bit: for lengths near 2^32 the padded span does not fit 32 bits.
  ULONGLONG span = RecordSpan(length);
  // Once this passes, span is below the ring size, so the narrowing casts further down lose
  // nothing. The null test matters too, because CopyIn would take a null source as a request for
  // zeros.
  if (v.storage == nullptr || src == nullptr || span >= FreeBytes(v)) {
    DoStat(v, RB_STAT_WRITE_ERROR, 1);
    return kNoRoom;
  }
  // Length field, payload and padding as one copy that wraps at the end,
  // so a record touching the end never reads or writes past either buffer.
  BYTE field[4];
  std::memcpy(field, &length, 4);
  DWORD pos = CopyIn(v, v.writePos, field, 4);
  pos = CopyIn(v, pos, src, length);
  CopyIn(v, pos, nullptr, static_cast<DWORD>(span - 4 - length));
  // Moved only after everything is copied. With size 16, position 12 and length 5, the field fills
  // 12 to 15, the payload 0 to 4 and the padding 5 to 7; the span of 12 gives (12 + 12) % 16 = 8.
  v.writePos = Advance(v, v.writePos, span);
  // Reports the space used, not the payload: 12 for a payload of 5 bytes.
  if (outCount != nullptr) *outCount = static_cast<DWORD>(span);
  DoStat(v, RB_STAT_WRITE_SIZE, span);
  return kOk;
}

Result ReadRecord(View v, BYTE* dst, ULONGLONG capacity, DWORD* outLength) {
  DoStat(v, RB_STAT_READ_TIMES, 1);
  DWORD queued = QueuedBytes(v);
  // An empty ring is an ordinary answer and is not counted as a read error.
  if (queued == 0) return kNoData;
  DWORD length = Peek(v, 4);
  // Set before the checks below, so a caller refused with kNoRoom learns what size the record
  // needs. The record stays queued and can be read again with a larger buffer.
  if (outLength != nullptr) *outLength = length;
  ULONGLONG span = RecordSpan(length);
  // Also catches a ring with 1 to 3 bytes queued: Peek returns 0 for it, the span becomes 4, and
  // that exceeds what is queued.
  if (span > v.size || span > queued) {
    NVS_TRACE(TRACE_LEVEL_VERBOSE,
              "RB RD_Error: ulMaxReadSize=%d, ulReadSize=%d, m_ulReadPos=%d, m_ulWritePos=%d, m_ulSize=%d >>\n",
              static_cast<int>(queued), static_cast<int>(span), static_cast<int>(v.readPos),
              static_cast<int>(v.writePos), static_cast<int>(v.size));
    DoStat(v, RB_STAT_READ_ERROR, 1);
    return kNoData;
  }
  if (dst == nullptr && length > 0) {
    DoStat(v, RB_STAT_READ_ERROR, 1);
    return kNoData;
  }
  if (length > capacity) {
    DoStat(v, RB_STAT_READ_ERROR, 1);
    return kNoRoom;
  }
  CopyOut(v, Advance(v, v.readPos, 4), dst, length);
  v.readPos = Advance(v, v.readPos, span);
  DoStat(v, RB_STAT_READ_SIZE, span);
  return kOk;
}

DWORD Peek(const View& v, DWORD bytes) {
  // Returns 0 when too little is queued. bytes must not exceed 4, the size of raw; the value comes
  // back in the machine's own byte order, as WriteRecord stored it.
  if (QueuedBytes(v) < bytes) return 0;
  BYTE raw[4] = {0, 0, 0, 0};
  CopyOut(v, v.readPos, raw, bytes);
  switch (bytes) {
    case 1:
      return raw[0];
    case 2: {
      WORD w;
      std::memcpy(&w, raw, 2);
      return w;
    }
    default: {
      DWORD d;
      std::memcpy(&d, raw, 4);
      return d;
    }
  }
}

DWORD Percent(DWORD bytes, DWORD size) {
  if (size == 0) return 0;
  return static_cast<DWORD>(static_cast<ULONGLONG>(bytes) * 100 / size * 100);
}

void DoStat(View v, int index, ULONGLONG amount) {
  // An index outside the counters is traced and dropped, so it cannot write beyond the array.
  if (index < 0 || index >= RB_STAT_COUNT) {
    NVS_TRACE(TRACE_LEVEL_WARN, "stattype :%d out of bounds", index);
    return;
  }
  if (v.stat[index] == ~0ull) {
    v.stat[index] = 0;
  } else {
    v.stat[index] += amount;
  }
}

void DispStat(const View& v) {
  NVS_TRACE(TRACE_LEVEL_WARN, "\nTotalReadError: %llu, TotalWriteError: %llu \n",
            static_cast<unsigned long long>(v.stat[RB_STAT_READ_ERROR]),
            static_cast<unsigned long long>(v.stat[RB_STAT_WRITE_ERROR]));
  NVS_TRACE(TRACE_LEVEL_WARN, "TotalWriteSize: %llu, TotalReadSize: %llu \n",
            static_cast<unsigned long long>(v.stat[RB_STAT_WRITE_SIZE]),
            static_cast<unsigned long long>(v.stat[RB_STAT_READ_SIZE]));
  NVS_TRACE(TRACE_LEVEL_WARN, "TotalReadTimes: %llu, TotalWriteTimes: %llu \n",
            static_cast<unsigned long long>(v.stat[RB_STAT_READ_TIMES]),
            static_cast<unsigned long long>(v.stat[RB_STAT_WRITE_TIMES]));
}

}  // namespace nvs_ring

// ---- CRingBuffer ------------------------------------------------------------

namespace {
// Folds every failure into -1, so callers of the class cannot tell a full ring from bad arguments
// by the result alone.
int Code(nvs_ring::Result r) { return r == nvs_ring::kOk ? 0 : -1; }
}  // namespace

// Built anew for each call from the object's own fields, through which the shared functions update
// its state. The order must match View's members: size and the two positions are easily swapped
// without a compile error.
#define RING_VIEW nvs_ring::View{m_ulSize, m_pBuffer, m_ulWritePos, m_ulReadPos, m_ullStat}

CRingBuffer::CRingBuffer() : m_ulSize(0), m_pBuffer(nullptr), m_ulWritePos(0), m_ulReadPos(0) {
  // The counters are not in the initializer list, so they are cleared here. Until RB_Init succeeds
  // there is no storage, and reads and writes fail.
  RB_Init_Stat();
}

CRingBuffer::~CRingBuffer() { RB_Destroy(); }

int CRingBuffer::RB_Init(DWORD ulSize) { return Code(nvs_ring::Init(RING_VIEW, ulSize)); }

void CRingBuffer::RB_Destroy() {
  nvs_ring::FreeStorage(RING_VIEW);
  // FreeStorage clears only the pointer, so size and positions are reset here. The object can then
  // be given a new ring with RB_Init.
  m_ulSize = 0;
  m_ulWritePos = 0;
  m_ulReadPos = 0;
  RB_Init_Stat();
}

DWORD CRingBuffer::RB_MAXSize() const { return m_ulSize; }
DWORD CRingBuffer::RB_MaxWriteSize() { return nvs_ring::FreeBytes(RING_VIEW); }
DWORD CRingBuffer::RB_MaxReadSize() { return nvs_ring::QueuedBytes(RING_VIEW); }

int CRingBuffer::RB_Write(const BYTE* pSrc, DWORD ulLen, DWORD* pulWritten) {
  return Code(nvs_ring::Write(RING_VIEW, pSrc, ulLen, pulWritten));
}

int CRingBuffer::RB_Read(BYTE* pDst, DWORD ulLen, DWORD* pulRead) {
  return Code(nvs_ring::Read(RING_VIEW, pDst, ulLen, pulRead));
}

int CRingBuffer::RB_Write_X(const BYTE* pSrc, DWORD ulDataLen, DWORD* pulWritten) {
  return Code(nvs_ring::WriteRecord(RING_VIEW, pSrc, ulDataLen, pulWritten));
}

int CRingBuffer::RB_Read_X(BYTE* pDst, DWORD* pulDataLen) {
  // No capacity limit is applied here: pDst must hold the whole record, whose length RB_GetLen_X
  // gives beforehand.
  return Code(nvs_ring::ReadRecord(RING_VIEW, pDst, nvs_ring::kUnbounded, pulDataLen));
}

int CRingBuffer::RB_Read_X(BYTE* pDst, DWORD ulCapacity, DWORD* pulDataLen) {
  return Code(nvs_ring::ReadRecord(RING_VIEW, pDst, ulCapacity, pulDataLen));
}

// Payload length of the next record, without consuming it; 0 when none is queued.
DWORD CRingBuffer::RB_GetLen_X() { return nvs_ring::Peek(RING_VIEW, 4); }

void CRingBuffer::RB_Init_Stat() { nvs_ring::InitStat(RING_VIEW); }

void CRingBuffer::RB_Do_Stat(RB_STAT_ENUM eType, ULONGLONG ullValue) {
  nvs_ring::DoStat(RING_VIEW, static_cast<int>(eType), ullValue);
}

void CRingBuffer::RB_Disp_Stat() { nvs_ring::DispStat(RING_VIEW); }
