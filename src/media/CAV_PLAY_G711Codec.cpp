// G.711 sample conversions by segment search, and the block converter.
#include "CAV_PLAY_G711Codec.h"

#include <cstring>
#include <new>

namespace {

// Converts between linear PCM and 8-bit G.711 codes, sample by sample with arithmetic and from one
// code to the other through two tables. A code holds a sign bit, a three-bit segment and four bits
// for the step within it, so steps widen as the signal gets louder. The block methods run the
// sample conversions over buffers owned by the object, so calls on one object must not overlap.
// They use different laws: DecodeG711Audio reads µ-law, while EncodeG711Audio writes A-law.
constexpr int kSignBit = 0x80;
constexpr int kQuantMask = 0x0F;
constexpr int kSegShift = 4;
constexpr int kSegMask = 0x70;
constexpr int kBias = 0x84;

const int16_t kSegEnd[8] = {0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF, 0x3FFF, 0x7FFF};

// µ-law code (sign removed, complemented) to A-law code, 1-based.
const BYTE kU2A[128] = {
    1,   1,   2,   2,   3,   3,   4,   4,   5,   5,   6,   6,   7,   7,   8,   8,   9,   10,  11,  12,  13,  14,
    15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  27,  29,  31,  33,  34,  35,  36,  37,  38,  39,  40,
    41,  42,  43,  44,  46,  48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  64,  65,
    66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  81,  82,  83,  84,  85,  86,  87,  88,
    89,  90,  91,  92,  93,  94,  95,  96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110,
    111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128};

// A-law code (sign removed, alternate bits restored) to µ-law code.
const BYTE kA2U[128] = {
    1,   3,   5,   7,   9,   11,  13,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,
    30,  31,  32,  32,  33,  33,  34,  34,  35,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,
    48,  48,  49,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,  64,  65,  66,
    67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  80,  80,  81,  82,  83,  84,  85,  86,  87,
    88,  89,  90,  91,  92,  93,  94,  95,  96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109,
    110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127};

// Index of the first segment end not below value; 8 when none.
int Segment(int value) {
  for (int i = 0; i < 8; ++i) {
    if (value <= kSegEnd[i]) return i;
  }
  return 8;
}

}  // namespace

// A failed allocation leaves a null pointer, which the block methods answer with -1.
CAV_PLAY_G711Codec::CAV_PLAY_G711Codec()
    : m_pInBuffer(new (std::nothrow) BYTE[kInBufferSize]), m_pOutBuffer(new (std::nothrow) BYTE[kOutBufferSize]) {
  if (m_pInBuffer != nullptr) std::memset(m_pInBuffer, 0, kInBufferSize);
  if (m_pOutBuffer != nullptr) std::memset(m_pOutBuffer, 0, kOutBufferSize);
}

CAV_PLAY_G711Codec::~CAV_PLAY_G711Codec() {
  delete[] m_pInBuffer;
  delete[] m_pOutBuffer;
}

// Example: 1000 lies in segment 2 (up to 0x3FF), 1000 >> 5 is 31 and its low four bits are 15, so
// aval is 0x2F and the code 0x2F ^ 0xD5 = 0xFA.
BYTE CAV_PLAY_G711Codec::linear2alaw(int pcm) {
  int mask;
  if (pcm >= 0) {
    mask = 0xD5;
  } else {
    mask = 0x55;
    pcm = -pcm - 8;
    // -1..-7 would map below 0 and encode as a loud negative sample; they
    // belong to the smallest negative code, like -8.
    if (pcm < 0) pcm = 0;
  }
  int seg = Segment(pcm);
  if (seg >= 8) return static_cast<BYTE>(0x7F ^ mask);
  int aval = seg << kSegShift;
  // Segments 0 and 1 both have steps of 16; from segment 2 on, the step doubles with each segment.
  aval |= seg < 2 ? (pcm >> 4) & kQuantMask : (pcm >> (seg + 3)) & kQuantMask;
  return static_cast<BYTE>(aval ^ mask);
}

// Undoes the XOR and adds half a step, so the result lies mid-interval. Example: 0xFA ^ 0x55 =
// 0xAF gives segment 2 and step 15, then (240 + 0x108) << 1 = 1008 for an original 1000.
int CAV_PLAY_G711Codec::alaw2linear(BYTE aval) {
  int a = aval ^ 0x55;
  int t = (a & kQuantMask) << 4;
  int seg = (a & kSegMask) >> kSegShift;
  switch (seg) {
    case 0:
      t += 8;
      break;
    case 1:
      t += 0x108;
      break;
    default:
      t += 0x108;
      t <<= seg - 1;
  }
  return (a & kSignBit) ? t : -t;
}

// The bias lifts zero to 132, so even the quietest sample has a segment. Example: 1000 + 132 =
// 1132 falls in segment 3, (1132 >> 6) & 15 is 1, and 0x31 ^ 0xFF gives 0xCE, which ulaw2linear
// turns back into 988.
BYTE CAV_PLAY_G711Codec::linear2ulaw(int pcm) {
  int mask;
  if (pcm < 0) {
    pcm = kBias - pcm;
    mask = 0x7F;
  } else {
    pcm += kBias;
    mask = 0xFF;
  }
  int seg = Segment(pcm);
  // Clips loud samples: from 32636 up, the biased value passes 0x7FFF and the code becomes 0x80,
  // or 0x00 on the negative side.
  if (seg >= 8) return static_cast<BYTE>(0x7F ^ mask);
  int uval = (seg << kSegShift) | ((pcm >> (seg + 3)) & kQuantMask);
  return static_cast<BYTE>(uval ^ mask);
}

int CAV_PLAY_G711Codec::ulaw2linear(BYTE uval) {
  int u = ~uval & 0xFF;
  int t = ((u & kQuantMask) << 3) + kBias;
  t <<= (u & kSegMask) >> kSegShift;
  return (u & kSignBit) ? (kBias - t) : (t - kBias);
}

BYTE CAV_PLAY_G711Codec::alaw2ulaw(BYTE aval) {
  // The XOR also clears the sign bit, which keeps the index within 0 to 127; the outer XOR puts
  // the sign back.
  return (aval & 0x80) ? static_cast<BYTE>(0xFF ^ kA2U[aval ^ 0xD5]) : static_cast<BYTE>(0x7F ^ kA2U[aval ^ 0x55]);
}

BYTE CAV_PLAY_G711Codec::ulaw2alaw(BYTE uval) {
  // Table entries start at 1, hence the subtraction: 0xFF gives index 0, entry 1, and so 0xD5.
  return (uval & 0x80) ? static_cast<BYTE>(0xD5 ^ (kU2A[0xFF ^ uval] - 1))
                       : static_cast<BYTE>(0x55 ^ (kU2A[0x7F ^ uval] - 1));
}

// The caller supplies *ppOut with room for 2 * nInLen bytes; nOutLen is left alone on failure.
// Input is copied before output is written, so both may be the same buffer.
int CAV_PLAY_G711Codec::DecodeG711Audio(const BYTE* pIn, int nInLen, BYTE** ppOut, int& nOutLen) {
  if (pIn == nullptr || ppOut == nullptr || *ppOut == nullptr || nInLen < 1 || nInLen > kInBufferSize ||
      m_pInBuffer == nullptr || m_pOutBuffer == nullptr) {
    return -1;
  }
  std::memcpy(m_pInBuffer, pIn, static_cast<size_t>(nInLen));
  for (int i = 0; i < nInLen; ++i) {
    int16_t s = static_cast<int16_t>(ulaw2linear(m_pInBuffer[i]));
    std::memcpy(m_pOutBuffer + 2 * i, &s, 2);
  }
  nOutLen = 2 * nInLen;
  std::memcpy(*ppOut, m_pOutBuffer, static_cast<size_t>(nOutLen));
  return 0;
}

int CAV_PLAY_G711Codec::EncodeG711Audio(const BYTE* pIn, int nInLen, BYTE** ppOut, int& nOutLen) {
  if (pIn == nullptr || ppOut == nullptr || *ppOut == nullptr || nInLen < 1 || nInLen > kInBufferSize ||
      m_pInBuffer == nullptr || m_pOutBuffer == nullptr) {
    return -1;
  }
  std::memcpy(m_pInBuffer, pIn, static_cast<size_t>(nInLen));
  // An odd last byte is ignored: 5 bytes give 2 samples, and 1 byte succeeds with nOutLen 0.
  int samples = nInLen / 2;
  for (int i = 0; i < samples; ++i) {
    int16_t s;
    std::memcpy(&s, m_pInBuffer + 2 * i, 2);
    m_pOutBuffer[i] = linear2alaw(s);
  }
  nOutLen = samples;
  if (samples > 0) std::memcpy(*ppOut, m_pOutBuffer, static_cast<size_t>(samples));
  return 0;
}
