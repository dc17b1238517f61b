// Exported byte and record ring of the wave audio classes. Not locked: the
// owner serialises every access.
#pragma once

#include "CAV_PLAY_AudioBase.h"
#include "MediaRecords.h"
#include "platform/types.h"

// Result codes of the ring operations (0 is success).
#define AV_PLAY_RB_ERR_SIZE 0x1020001      // invalid size
#define AV_PLAY_RB_ERR_NODATA 0x1020003    // fewer bytes queued than asked for, or a malformed record
#define AV_PLAY_RB_ERR_NOROOM 0x1020004    // not enough room
#define AV_PLAY_RB_ERR_ZEROLEN 0x1020005   // zero-length record

class NVS_API CAV_PLAY_RingBuffer : public CAV_PLAY_AudioBase {
 public:
  CAV_PLAY_RingBuffer();
  ~CAV_PLAY_RingBuffer() override;
  CAV_PLAY_RingBuffer(const CAV_PLAY_RingBuffer&) = delete;
  CAV_PLAY_RingBuffer& operator=(const CAV_PLAY_RingBuffer&) = delete;

  // Allocates a zeroed ring of ulSize bytes (0 fails), both positions at 0,
  // statistics zeroed.
  int RB_Init(DWORD ulSize);
  // Releases the storage only: RB_MAXSize keeps the size, reads and writes fail.
  void RB_Destroy();
  // Drops everything queued.
  void RB_Clear();

  DWORD RB_MAXSize() const;
  DWORD RB_MaxWriteSize();  // free bytes; one byte always stays free
  DWORD RB_MaxReadSize();   // queued bytes

  int RB_Write(const BYTE* pSrc, DWORD ulLen, DWORD* pulWritten = nullptr);
  int RB_Read(BYTE* pDst, DWORD ulLen, DWORD* pulRead = nullptr);

  // Records: a 4-byte length field, the payload, padding to a multiple of 4.
  // The out count of a write is the span the record occupies.
  int RB_Write_X(const BYTE* pSrc, DWORD ulDataLen, DWORD* pulWritten = nullptr);
  // The destination must hold the record's payload (see RB_GetLen_X).
  int RB_Read_X(BYTE* pDst, DWORD* pulDataLen);
  // Refuses with AV_PLAY_RB_ERR_NOROOM (consuming nothing) a record longer
  // than ulCapacity bytes; *pulDataLen then holds the record's length.
  int RB_Read_X(BYTE* pDst, DWORD ulCapacity, DWORD* pulDataLen);
  DWORD RB_GetLen_X();

  // Values at the read position, assembled across the end; 0 when fewer
  // bytes are queued than the value needs.
  BYTE RB_GetFirst_U8();
  WORD RB_GetFirst_U16();
  DWORD RB_GetFirst_U32();

  // Free (or queued) bytes x 100 / size, x 100: 0..10000 in steps of 100.
  DWORD RB_GetMaxWritePercent();
  DWORD RB_GetMaxReadPercent();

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
