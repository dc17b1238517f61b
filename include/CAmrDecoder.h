// AMR narrow-band decoder: one frame (table-of-contents byte first) to 20 ms
// of 8 kHz 16-bit mono PCM (320 bytes).
#pragma once

#include "platform/types.h"

// Speech bytes after the table-of-contents byte, per frame type 0..7.
int AmrSpeechBytes(int nFrameType);

class NVS_API CAmrDecoder {
 public:
  CAmrDecoder();
  virtual ~CAmrDecoder();
  CAmrDecoder(const CAmrDecoder&) = delete;
  CAmrDecoder& operator=(const CAmrDecoder&) = delete;

  // 0 with 320 PCM bytes in pOut. Non-zero, pOut untouched, when a pointer is
  // null, nOutSize is below 320, the frame type (bits 3..6 of the first
  // byte) is outside 0..7 or nLength is shorter than the frame.
  int Decode(const BYTE* pFrame, int nLength, BYTE* pOut, int nOutSize);

 private:
  void* m_pState;
};
