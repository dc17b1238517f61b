// AMR narrow-band encoding on opencore-amrnb, one coder state per mode.
#include "CAmrEncoder.h"

#include <cstring>

#include "CAmrDecoder.h"

extern "C" {
#include <opencore-amrnb/interf_enc.h>
}

namespace {
constexpr int kPcmBytes = 320;
constexpr int kSamples = 160;
}  // namespace

CAmrEncoder::CAmrEncoder() {
  for (void*& s : m_pState) s = nullptr;
}

CAmrEncoder::~CAmrEncoder() {
  for (void* s : m_pState) {
    if (s != nullptr) Encoder_Interface_exit(s);
  }
}

int CAmrEncoder::Encode(const BYTE* pPcm, int nPcmLen, BYTE* pOut, int nOutSize, eAmrMode eMode) {
  int mode = static_cast<int>(eMode);
  // Input must be exactly one block of 160 samples. The output bound depends on the mode: mode 7
  // needs 1 + 31 = 32 bytes.
  if (pPcm == nullptr || pOut == nullptr || nPcmLen != kPcmBytes || mode < 0 || mode > 7 ||
      nOutSize < 1 + AmrSpeechBytes(mode)) {
    return 0;
  }
  // A mode's state is created on first use and kept until destruction, so consecutive blocks of
  // one mode share coder history, and switching modes leaves the other states untouched.
  if (m_pState[mode] == nullptr) {
    m_pState[mode] = Encoder_Interface_init(0);  // no DTX: one speech frame per block
    if (m_pState[mode] == nullptr) return 0;
  }
  alignas(16) short pcm[kSamples];
  std::memcpy(pcm, pPcm, kPcmBytes);
  unsigned char frame[64];
  int n = Encoder_Interface_Encode(m_pState[mode], static_cast<enum Mode>(mode), pcm, frame, 0);
  if (n < 1 || n > nOutSize) return 0;
  std::memcpy(pOut, frame, static_cast<size_t>(n));
  return n;
}
