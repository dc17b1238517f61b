/*
 * Reads bit fields from hexadecimal text. Init stores one value from 0 to 15 per digit, and Read
 * and SkipBit move a shared bit position that never passes the end.
 */
#include "CBitStream.h"

#include <cstring>

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

CBitStream::CBitStream() : m_nBitPos(0) {}

CBitStream::~CBitStream() {}

int CBitStream::Init(const char* text, int length) {
  m_digits.clear();
  m_nBitPos = 0;
  if (!text) return -1;
  size_t textLen = std::strlen(text);
  size_t n = (length < 0 || static_cast<size_t>(length) > textLen) ? textLen : static_cast<size_t>(length);
  // Stops at the first character that is not a hex digit, so "A5;9" yields two digits.
  for (size_t i = 0; i < n && HexValue(text[i]) >= 0; ++i) m_digits.push_back(static_cast<char>(HexValue(text[i])));
  return static_cast<int>(m_digits.size());
}

void CBitStream::SkipBit(int n) {
  if (n <= 0) return;
  size_t total = m_digits.size() * 4;
  size_t left = total - m_nBitPos;
  m_nBitPos += static_cast<size_t>(n) > left ? left : static_cast<size_t>(n);
}

DWORD CBitStream::Read(int n) {
  if (n <= 0) return 0;
  if (n > 32) n = 32;
  size_t total = m_digits.size() * 4;
  // Too few bits left: the rest is consumed and 0 returned, which looks the same as a field of
  // zeros.
  if (total - m_nBitPos < static_cast<size_t>(n)) {
    m_nBitPos = total;
    return 0;
  }
  uint64_t v = 0;
  for (int i = 0; i < n; ++i, ++m_nBitPos) {
    // Bits come highest first: "A5" is 1010 0101, so Read(6) gives 101001, or 41.
    int digit = m_digits[m_nBitPos / 4];
    v = (v << 1) | static_cast<uint64_t>((digit >> (3 - m_nBitPos % 4)) & 1);
  }
  return static_cast<DWORD>(v);
}
