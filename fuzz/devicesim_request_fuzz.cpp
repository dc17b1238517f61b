// Feeds arbitrary client bytes, in arbitrary pieces, to the simulated
// device's request parser.  The parser has no dependencies, so it is
// compiled in here.
#include <cstddef>
#include <cstdint>

#include "../tools/devicesim/src/wire.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  devicesim::RequestParser::Limits lim;
  lim.maxHeader = 512;
  lim.maxBody = 1024;
  devicesim::RequestParser p(lim);
  // The first byte chooses the piece size, so splits land everywhere.
  size_t piece = 1 + data[0] % 17;
  devicesim::RequestParser::Unit u;
  for (size_t off = 1; off < size; off += piece) {
    size_t n = size - off < piece ? size - off : piece;
    p.feed(data + off, n);
    while (p.next(u)) {
      if (u.kind == devicesim::RequestParser::Kind::Request) {
        (void)u.request.cseq();
        if (const std::string* s = u.request.header("Session")) (void)devicesim::sessionKey(*s);
        (void)devicesim::parseUrl(u.request.url);
      }
    }
  }
  return 0;
}
