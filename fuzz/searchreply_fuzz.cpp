// Discovery's handling of one reply datagram: the broadcast conversion from
// UTF-8 to the code page (UTF-8, a single-byte page or a double-byte one,
// chosen by the first byte) and the upper-casing at delivery.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/codepage.h"
#include "session/SearchReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 5121) return 0;
  static const char* const pages[] = {"UTF-8", "CP1252", "GBK"};
  int page = data[0] % 3;
  NvsSetACPName(pages[page]);
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  size_t n = size - 1;  // at most 5120: longer datagrams are dropped at receipt
  for (int broadcast = 0; broadcast < 2; ++broadcast) {
    std::string text = NvsSearchReplyReceived(bytes, n, broadcast != 0);
    if (!broadcast && text != std::string(bytes, n)) __builtin_trap();  // multicast: as received
    if (broadcast) {
      // The conversion stops at the first zero byte and never grows a
      // single-byte page's text past one byte per character.
      if (std::strlen(text.c_str()) != text.size()) __builtin_trap();
      if (page == 1 && text.size() > strnlen(bytes, n)) __builtin_trap();
    }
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
