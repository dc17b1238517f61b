// AMR narrow-band encoder: 20 ms of 8 kHz 16-bit mono PCM (320 bytes) to one
// frame (table-of-contents byte, then the speech bytes of the mode).
#pragma once

#include "MediaRecords.h"
#include "platform/types.h"

class NVS_API CAmrEncoder {
 public:
  CAmrEncoder();
  virtual ~CAmrEncoder();
  CAmrEncoder(const CAmrEncoder&) = delete;
  CAmrEncoder& operator=(const CAmrEncoder&) = delete;

  // Encodes one 320-byte block in the given mode into pOut; returns the
  // bytes written (1 + the mode's speech bytes), or 0 when a pointer is
  // null, nPcmLen is not 320, the mode is outside 0..7 or nOutSize is too
  // small. Each mode keeps a coder state of its own, so alternating modes on
  // one object gives the streams that separate objects would give.
  int Encode(const BYTE* pPcm, int nPcmLen, BYTE* pOut, int nOutSize, eAmrMode eMode);

 private:
  void* m_pState[8];
};
