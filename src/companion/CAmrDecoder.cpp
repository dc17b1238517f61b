// AMR narrow-band decoding on opencore-amrnb.
#include "CAmrDecoder.h"

#include <cstring>

extern "C" {
#include <opencore-amrnb/interf_dec.h>
}

namespace {
// Indexed by frame type; excludes the header byte, hence the 1 + in the length checks.
const int kSpeechBytes[8] = {12, 13, 15, 17, 19, 20, 26, 31};
// One decoded frame: 160 samples of two bytes.
constexpr int kPcmBytes = 320;
constexpr int kSamples = 160;
}  // namespace

int AmrSpeechBytes(int nFrameType) {
  if (nFrameType < 0 || nFrameType > 7) return -1;
  return kSpeechBytes[nFrameType];
}

CAmrDecoder::CAmrDecoder() : m_pState(Decoder_Interface_init()) {}

CAmrDecoder::~CAmrDecoder() {
  if (m_pState != nullptr) Decoder_Interface_exit(m_pState);
}

int CAmrDecoder::Decode(const BYTE* pFrame, int nLength, BYTE* pOut, int nOutSize) {
  if (m_pState == nullptr || pFrame == nullptr || pOut == nullptr || nOutSize < kPcmBytes || nLength < 1) {
    return -1;
  }
  // The type sits in bits 3 to 6 of the header. A first byte of 0x3C gives type 7, which needs 1 +
  // 31 = 32 bytes and exactly fills the frame buffer below.
  int type = (pFrame[0] >> 3) & 0x0F;
  if (type > 7 || nLength < 1 + kSpeechBytes[type]) return -1;
  // The library reads as many bytes as the frame type implies.
  unsigned char frame[32] = {0};
  std::memcpy(frame, pFrame, static_cast<size_t>(1 + kSpeechBytes[type]));
  alignas(16) short pcm[kSamples];
  Decoder_Interface_Decode(m_pState, frame, pcm, 0);
  // Copied by bytes because pOut need not be aligned for short.
  std::memcpy(pOut, pcm, kPcmBytes);
  return 0;
}
