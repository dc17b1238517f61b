// The hex bit reader on arbitrary text with reads and skips taken from the
// input: never past its digits, and a read of n bits fits n bits.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CBitStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Byte 0: how many of the following bytes are operations; the rest is the text.
  const size_t ops = data[0] % 32;
  if (size < 1 + ops) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1 + ops), size - 1 - ops);
  CBitStream bs;
  const int length = ops > 0 ? (int)(int8_t)data[1] : -1;
  if (bs.Init(text.c_str(), length) < 0) __builtin_trap();
  for (size_t i = 0; i < ops; ++i) {
    const int8_t op = (int8_t)data[1 + i];
    if (op & 1) {
      bs.SkipBit(op >> 1);
    } else {
      const int n = op >> 1;
      const DWORD v = bs.Read(n);
      if (n > 0 && n < 32 && (uint64_t)v >> n) __builtin_trap();
      if (n <= 0 && v != 0) __builtin_trap();
    }
  }
  return 0;
}
