#include "HostText.h"

#include <cstring>
#include <string>

#include "TextConvert.h"
#include "platform/codepage.h"

namespace {

// Whitespace, control and invisible format characters: any of them may be
// taken for a separator by the device's option splitter.
bool IsSeparator(char32_t c) {
  if (c <= 0x20 || (c >= 0x7F && c <= 0xA0)) return true;
  if (c == 0x1680 || c == 0x180E) return true;
  if (c >= 0x2000 && c <= 0x200F) return true;
  if (c >= 0x2028 && c <= 0x202F) return true;
  if (c >= 0x205F && c <= 0x2064) return true;
  return c == 0x3000 || c == 0xFEFF;
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// False when a '-' follows a separator in the decoded text.
template <class Chars>
bool DashesStandAlone(const Chars& chars) {
  for (size_t i = 1; i < chars.size(); ++i)
    if (chars[i] == '-' && IsSeparator(static_cast<char32_t>(chars[i - 1]))) return false;
  return true;
}

}  // namespace

bool NvsIsSafeHostText(const char* text, size_t len) {
  if (!NvsIsSafeRequestText(text, len)) return false;
  if (len >= 2 && text[0] == '-' && IsAsciiLetter(text[1])) return false;
  bool wide = false;
  for (size_t i = 1; i < len; ++i) {
    const unsigned char prev = static_cast<unsigned char>(text[i - 1]);
    if (text[i] == '-' && (prev <= 0x20 || prev == 0x7F)) return false;
    if (prev >= 0x80) wide = true;
  }
  if (!wide) return true;
  // Text beyond ASCII: look at the characters it stands for, both as UTF-8
  // and in the system code page. Text neither can read counts byte by byte
  // as Latin-1.
  const std::string s(text, len);
  const TextConverter strict(true);
  std::wstring chars;
  bool read = false;
  if (strict.ToWide(CP_UTF8, s.c_str(), chars)) {
    read = true;
    if (!DashesStandAlone(chars)) return false;
  }
  if (strict.ToWide(CP_ACP, s.c_str(), chars)) {
    read = true;
    if (!DashesStandAlone(chars)) return false;
  }
  if (!read) {
    std::u32string latin(s.begin(), s.end());
    for (char32_t& c : latin) c &= 0xFF;
    if (!DashesStandAlone(latin)) return false;
  }
  return true;
}

bool NvsIsSafeHostText(const char* text) {
  if (!text) return false;
  return NvsIsSafeHostText(text, std::strlen(text));
}

bool NvsIsSafeRequestText(const char* text, size_t len) {
  if (!text) return false;
  for (size_t i = 0; i < len; ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool NvsIsSafeRequestText(const char* text) {
  if (!text) return false;
  return NvsIsSafeRequestText(text, std::strlen(text));
}
