// The masking function on arbitrary text: masking twice changes nothing
// more, and a secret inserted into the text as a "password=...;" pair, as a
// URL userinfo or as the caller's known secret never survives.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/MaskSecrets.h"

namespace {

const char kSecret[] = "Zq9SecretX";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Byte 0: where to insert (as a fraction of the text) and which form.
  const uint8_t how = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string once = MaskSecrets(text);
  if (MaskSecrets(once) != once) __builtin_trap();
  if (text.find("Zq9Secret") != std::string::npos) return 0;
  const size_t at = text.size() * (how >> 2) / 63;
  std::string insert;
  switch (how & 3) {
    case 0: insert = std::string("password=") + kSecret + ";"; break;
    case 1: insert = std::string(" rtsp://admin:") + kSecret + "@10.0.0.1/live "; break;
    case 2: insert = std::string("\r\nContent-Base: rtsp://u:a/b?") + kSecret + "#@h/x\r\n"; break;
    default: insert = kSecret; break;
  }
  const std::string with = text.substr(0, at) + insert + text.substr(at);
  if ((how & 3) != 3 && MaskSecrets(with).find("Zq9Secret") != std::string::npos) __builtin_trap();
  if (MaskSecrets(with, kSecret).find("Zq9Secret") != std::string::npos) __builtin_trap();
  return 0;
}
