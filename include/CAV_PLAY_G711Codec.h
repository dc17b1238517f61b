// G.711 converter: decodes µ-law to 16-bit PCM and encodes 16-bit PCM to
// A-law, one block of at most 2048 input bytes at a time. One object is used
// by one thread at a time.
#pragma once

#include "platform/types.h"

class NVS_API CAV_PLAY_G711Codec {
 public:
  CAV_PLAY_G711Codec();
  virtual ~CAV_PLAY_G711Codec();
  CAV_PLAY_G711Codec(const CAV_PLAY_G711Codec&) = delete;
  CAV_PLAY_G711Codec& operator=(const CAV_PLAY_G711Codec&) = delete;

  // µ-law bytes to 16-bit samples (machine byte order) copied into *ppOut,
  // which must hold at least 2 x nInLen bytes; nOutLen = 2 x nInLen.
  // 0, or -1 (nothing written) for a null pointer or nInLen outside 1..2048.
  int DecodeG711Audio(const BYTE* pIn, int nInLen, BYTE** ppOut, int& nOutLen);
  // 16-bit samples to A-law bytes copied into *ppOut, which must hold at
  // least nInLen / 2 bytes (an odd last byte is ignored); nOutLen = nInLen / 2.
  // 0, or -1 (nothing written) as for decoding.
  int EncodeG711Audio(const BYTE* pIn, int nInLen, BYTE** ppOut, int& nOutLen);

  enum { kInBufferSize = 2048, kOutBufferSize = 4096 };

 protected:
  static BYTE linear2alaw(int pcm);
  static int alaw2linear(BYTE aval);
  static BYTE linear2ulaw(int pcm);
  static int ulaw2linear(BYTE uval);
  static BYTE alaw2ulaw(BYTE aval);
  static BYTE ulaw2alaw(BYTE uval);

  BYTE* m_pInBuffer;   // 2048 bytes
  BYTE* m_pOutBuffer;  // 4096 bytes
};
