// Byte and record ring of the DirectSound capture and playback classes
// (internal to the library).
// Not locked: the owner serialises every access. Every failure gives -1.
#pragma once

#include "MediaRecords.h"
#include "platform/types.h"

class CRingBuffer {
 public:
  CRingBuffer();
  virtual ~CRingBuffer();
  CRingBuffer(const CRingBuffer&) = delete;
  CRingBuffer& operator=(const CRingBuffer&) = delete;

  // Allocates a zeroed ring of ulSize bytes (0 fails), both positions at 0,
  // statistics zeroed. 0 or -1.
  int RB_Init(DWORD ulSize);
  // Releases the storage; size, positions and statistics become 0.
  void RB_Destroy();

  DWORD RB_MAXSize() const;
  DWORD RB_MaxWriteSize();  // free bytes; one byte always stays free
  DWORD RB_MaxReadSize();   // queued bytes

  // Byte stream: a write needs ulLen below the free bytes, a read at most the
  // queued bytes. The optional out count receives ulLen.
  int RB_Write(const BYTE* pSrc, DWORD ulLen, DWORD* pulWritten = nullptr);
  int RB_Read(BYTE* pDst, DWORD ulLen, DWORD* pulRead = nullptr);

  // Records: a 4-byte length field, the payload, padding to a multiple of 4.
  // The out count of a write is the span the record occupies.
  int RB_Write_X(const BYTE* pSrc, DWORD ulDataLen, DWORD* pulWritten = nullptr);
  // The destination must hold the record's payload (see RB_GetLen_X).
  int RB_Read_X(BYTE* pDst, DWORD* pulDataLen);
  // Refuses (consuming nothing) a record longer than ulCapacity bytes;
  // *pulDataLen then holds the record's length.
  int RB_Read_X(BYTE* pDst, DWORD ulCapacity, DWORD* pulDataLen);
  // Length field of the next record, 0 when fewer than 4 bytes are queued.
  DWORD RB_GetLen_X();

  void RB_Init_Stat();
  void RB_Do_Stat(RB_STAT_ENUM eType, ULONGLONG ullValue);
  void RB_Disp_Stat();

 protected:
  DWORD m_ulSize;
  BYTE* m_pBuffer;
  DWORD m_ulWritePos;
  DWORD m_ulReadPos;
  ULONGLONG m_ullStat[RB_STAT_COUNT];
};
