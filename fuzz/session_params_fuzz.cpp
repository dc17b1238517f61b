// The session's key/value helpers on arbitrary reply text, with keys and end
// marks taken from the input: a value lies within the text, the positional
// form's next position stays within it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CRTSPProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // Byte 0 and 1: lengths of the key and the end mark; then both, then the text.
  const size_t keyLen = data[0] % 16, endLen = data[1] % 4;
  if (size < 2 + keyLen + endLen) return 0;
  const std::string key(reinterpret_cast<const char*>(data + 2), keyLen);
  const std::string end(reinterpret_cast<const char*>(data + 2 + keyLen), endLen);
  const std::string body(reinterpret_cast<const char*>(data + 2 + keyLen + endLen), size - 2 - keyLen - endLen);
  const CString text(body.data(), (int)body.size());
  // The helpers take terminated keys.
  const std::string k = key.c_str(), e = end.c_str();
  CString value;
  if (CRTSPProtocol::GetParam(text, k.c_str(), e.c_str(), value) && value.GetLength() > text.GetLength())
    __builtin_trap();
  int i = 0;
  unsigned int u = 0;
  unsigned long ul = 0;
  CRTSPProtocol::GetParam(text, k.c_str(), e.c_str(), i);
  CRTSPProtocol::GetParam(text, k.c_str(), e.c_str(), u);
  CRTSPProtocol::GetParam(text, k.c_str(), e.c_str(), ul);
  // Walk the text with the positional form from every start the text gives.
  int start = 0;
  for (int round = 0; round < 64; ++round) {
    int next = -1;
    CString v;
    if (!CRTSPProtocol::GetParam(text, k.c_str(), e.c_str(), v, start, next)) break;
    if (next < start || next > text.GetLength()) __builtin_trap();
    if (next == start) break;  // empty key and end mark: no progress
    start = next;
  }
  (void)CRTSPProtocol::GetParam(text, k.c_str(), e.c_str(), value, -5, start);
  (void)CRTSPProtocol::GetParam(text, k.c_str(), e.c_str(), value, text.GetLength() + 3, start);
  return 0;
}
