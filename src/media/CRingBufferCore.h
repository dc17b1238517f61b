// The byte/record ring shared by CRingBuffer and CAV_PLAY_RingBuffer. Both
// classes keep the same fields and hand them to these functions, which give a
// neutral result that each class turns into its own result code.
#pragma once

#include "MediaRecords.h"
#include "platform/types.h"

namespace nvs_ring {

enum Result { kOk = 0, kBadSize, kNoData, kNoRoom, kZeroLength };

// References to the owning object's fields.
struct View {
  DWORD& size;
  BYTE*& storage;
  DWORD& writePos;
  DWORD& readPos;
  ULONGLONG* stat;  // RB_STAT_COUNT counters
};

// Capacity meaning "the caller vouches for the destination".
constexpr ULONGLONG kUnbounded = ~0ull;

Result Init(View v, DWORD size);
void FreeStorage(View v);
void InitStat(View v);
DWORD FreeBytes(const View& v);
DWORD QueuedBytes(const View& v);
Result Write(View v, const BYTE* src, DWORD count, DWORD* outCount);
Result Read(View v, BYTE* dst, DWORD count, DWORD* outCount);
Result WriteRecord(View v, const BYTE* src, DWORD length, DWORD* outCount);
Result ReadRecord(View v, BYTE* dst, ULONGLONG capacity, DWORD* outLength);
// Little-endian value of `bytes` (1, 2 or 4) bytes at the read position,
// assembled across the end; 0 when fewer bytes are queued.
DWORD Peek(const View& v, DWORD bytes);
DWORD Percent(DWORD bytes, DWORD size);
void DoStat(View v, int index, ULONGLONG amount);
void DispStat(const View& v);

}  // namespace nvs_ring
