// Feeds arbitrary client bytes, in arbitrary pieces, to the simulated
// device's file-transfer parser, with idle-gap flushes in between.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../tools/devicesim/src/transfer.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  devicesim::TransferService::Parser p;
  // The first byte chooses the piece size and how often a gap ends a block.
  size_t piece = 1 + data[0] % 13;
  size_t gapEvery = 1 + (data[0] >> 4);
  size_t k = 0;
  for (size_t off = 1; off < size; off += piece, ++k) {
    size_t n = size - off < piece ? size - off : piece;
    for (const devicesim::TransferBlock& b : p.feed(std::string(reinterpret_cast<const char*>(data + off), n)))
      if (b.command.empty()) __builtin_trap();  // a block always has its command
    if (k % gapEvery == 0) p.flush();
    p.takeErrors();
  }
  p.flush();
  return 0;
}
