// One block of audio data, owned or wrapped.
#pragma once

#include "platform/types.h"

class NVS_API CAV_PLAY_AudioBuffer {
 public:
  // A zeroed block of nSize bytes (nSize <= 0: empty). With bOwnData the
  // destructor frees it; with bOwnData FALSE the block is the host's, who
  // frees it with delete[]. A failed allocation shows "Out of memory!" and
  // leaves the buffer empty. Any thread.
  CAV_PLAY_AudioBuffer(int nSize, BOOL bOwnData);
  // Wraps the caller's block without owning it (NULL or a negative size:
  // size 0).
  CAV_PLAY_AudioBuffer(void* pData, int nSize);
  virtual ~CAV_PLAY_AudioBuffer();
  CAV_PLAY_AudioBuffer(const CAV_PLAY_AudioBuffer&) = delete;
  CAV_PLAY_AudioBuffer& operator=(const CAV_PLAY_AudioBuffer&) = delete;

  // Wraps the caller's block without owning it, as the second constructor;
  // a block this buffer owned is freed first.
  void GetBuffer(void* pData, int nSize);
  // Zeroes the block.
  void Erase();
  // The signed 16-bit value at byte 2 of the block (machine byte order)
  // plus 2; 0 without data or for a block shorter than 4 bytes.
  int GetUsedLength();

  BYTE* m_pData;     // the block, or NULL
  int m_nSize;       // its size in bytes
  BOOL m_bOwnData;   // the destructor frees the block
};
