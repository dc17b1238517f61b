// Bit reader over a text of hexadecimal digits: four bits per digit, most
// significant bit first.
#pragma once

#include <string>

#include "platform/types.h"

class NVS_API CBitStream {
 public:
  CBitStream();
  virtual ~CBitStream();

  CBitStream(const CBitStream&) = delete;
  CBitStream& operator=(const CBitStream&) = delete;

  // Takes a copy of the first length digits of text (-1: the whole text).
  // The stream ends at the first character that is not a hex digit.
  // Returns the number of digits taken, or -1 for a NULL text.
  int Init(const char* text, int length);
  // Skips n bits; stops at the end of the stream.
  void SkipBit(int n);
  // The next n bits (n clamped to 0..32) as an unsigned number. A read that
  // runs past the end returns 0 and leaves the position at the end.
  DWORD Read(int n);

 private:
  std::string m_digits;
  size_t m_nBitPos;
};
