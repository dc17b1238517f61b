// Base64 text from the network: decoding never writes past the capacity,
// and what the encoder writes decodes back to the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int cap = data[0];
  std::vector<unsigned char> out((size_t)cap);
  int n = Base64Decode(reinterpret_cast<const char*>(data + 1), (int)size - 1, out.data(), cap,
                       (data[0] & 1) != 0);
  if (n > cap) __builtin_trap();

  std::vector<char> enc(size * 2 + 8);
  int e = Base64Encode(data, (int)size, enc.data(), (int)enc.size(), 0);
  if (e < 0) __builtin_trap();
  std::vector<unsigned char> back(size + 4);
  int d = Base64Decode(enc.data(), e, back.data(), (int)back.size(), 0);
  if (d != (int)size || std::memcmp(back.data(), data, size) != 0) __builtin_trap();
  return 0;
}
