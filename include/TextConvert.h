// Conversions between UTF-8, the system code page and wide text
// (std::wstring, UTF-32 on this system).
//
// Toward wide or UTF-8 text an ill-formed sequence becomes U+FFFD; toward the
// system code page a character it lacks becomes '?'. A text that cannot be
// converted at all gives an empty string. NULL gives an empty string.
#pragma once

#include <string>

#include "platform/export.h"

// Code pages TextConverter takes.
#ifndef CP_ACP
#define CP_ACP 0u
#endif
#ifndef CP_UTF8
#define CP_UTF8 65001u
#endif

NVS_API std::wstring Utf8ToWide(const char* utf8);
NVS_API std::string WideToUtf8(const wchar_t* text);
NVS_API std::wstring AnsiToWide(const char* text);
NVS_API std::string WideToAnsi(const wchar_t* text);

// The converter behind the helpers above. With strict set, any ill-formed
// or unmappable character fails the whole conversion (false, out empty).
// codePage is CP_UTF8 or CP_ACP (the system code page). NULL fails.
class NVS_API TextConverter {
 public:
  explicit TextConverter(bool strict = false) : m_strict(strict) {}
  bool ToWide(unsigned int codePage, const char* text, std::wstring& out) const;
  bool FromWide(unsigned int codePage, const wchar_t* text, std::string& out) const;
  bool strict() const { return m_strict; }

 private:
  bool m_strict;
};
