#include "TextConvert.h"

#include <cstring>
#include <cwchar>

#include "platform/codepage.h"

bool TextConverter::ToWide(unsigned int codePage, const char* text, std::wstring& out) const {
  out.clear();
  if (!text) return false;
  return NvsMultiByteToWide(codePage, text, std::strlen(text), m_strict, out);
}

bool TextConverter::FromWide(unsigned int codePage, const wchar_t* text, std::string& out) const {
  out.clear();
  if (!text) return false;
  return NvsWideToMultiByte(codePage, text, std::wcslen(text), m_strict, out);
}

namespace {

std::wstring ToWideOrEmpty(unsigned int codePage, const char* text) {
  std::wstring out;
  if (!TextConverter(false).ToWide(codePage, text, out)) out.clear();
  return out;
}

std::string FromWideOrEmpty(unsigned int codePage, const wchar_t* text) {
  std::string out;
  if (!TextConverter(false).FromWide(codePage, text, out)) out.clear();
  return out;
}

}  // namespace

std::wstring Utf8ToWide(const char* utf8) { return ToWideOrEmpty(CP_UTF8, utf8); }

std::string WideToUtf8(const wchar_t* text) { return FromWideOrEmpty(CP_UTF8, text); }

std::wstring AnsiToWide(const char* text) { return ToWideOrEmpty(CP_ACP, text); }

std::string WideToAnsi(const wchar_t* text) { return FromWideOrEmpty(CP_ACP, text); }
