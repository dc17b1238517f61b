// Discovery's handling of one reply datagram: the broadcast conversion from
// UTF-8 to the code page and the upper-casing at delivery.
#include <cstddef>
#include <cstdint>
#include <string>

#include "session/SearchReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 5120) return 0;  // longer datagrams are dropped at receipt
  const char* bytes = reinterpret_cast<const char*>(data);
  for (int broadcast = 0; broadcast < 2; ++broadcast) {
    std::string text = NvsSearchReplyReceived(bytes, size, broadcast != 0);
    if (!broadcast && text != std::string(bytes, size)) __builtin_trap();  // multicast: as received
    std::string upper = text;
    NvsSearchReplyUpper(upper);
    if (upper.size() != text.size()) __builtin_trap();
    for (size_t i = 0; i < text.size(); ++i) {
      unsigned char a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(upper[i]);
      if (a >= 'a' && a <= 'z' ? b != a - 32 : b != a) __builtin_trap();
    }
  }
  return 0;
}
