// Device text through the code-page converters: the lenient forms must
// accept everything and only ever produce well-formed text; the strict forms
// must agree with them whenever they succeed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "TextConvert.h"
#include "platform/codepage.h"

// Each input is run twice: its bytes after the first are decoded as text, then reinterpreted as
// wide characters and encoded. The first byte selects the page given to NvsSetACP, which must
// precede the CP_ACP conversions. A broken expectation calls abort(), so the fuzzer records a
// crash.
static bool WellFormed(const std::wstring& w) {
  for (wchar_t c : w) {
    uint32_t v = static_cast<uint32_t>(c);
    // Surrogates fail even in pairs, since each element must be a whole code point.
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
  }
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const unsigned kPages[] = {65001, 1252, 936, 950, 28591};
  // A first byte of 7 gives 7 % 5 = 2, page 936.
  const unsigned page = kPages[data[0] % (sizeof kPages / sizeof kPages[0])];
  if (!NvsSetACP(page)) abort();
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t len = size - 1;

  for (unsigned cp : {static_cast<unsigned>(CP_UTF8), static_cast<unsigned>(CP_ACP)}) {
    std::wstring lenient, strict;
    if (!NvsMultiByteToWide(cp, text, len, false, lenient)) abort();
    if (!WellFormed(lenient)) abort();
    // Strict decoding may refuse malformed input; its output is compared only on success.
    if (NvsMultiByteToWide(cp, text, len, true, strict) && strict != lenient) abort();

    std::string utf8;
    if (!NvsWideToMultiByte(CP_UTF8, lenient.data(), lenient.size(), true, utf8)) abort();
    std::wstring back;
    if (!NvsMultiByteToWide(CP_UTF8, utf8.data(), utf8.size(), true, back) || back != lenient) abort();
    std::string ansi;
    if (!NvsWideToMultiByte(CP_ACP, lenient.data(), lenient.size(), false, ansi)) abort();
  }

  // Wide input taken straight from the bytes, ill-formed values included.
  std::wstring raw(len / sizeof(wchar_t), L'\0');
  for (size_t i = 0; i < raw.size(); ++i) {
    uint32_t v;
    // text starts at data + 1 and may be misaligned, so the value is copied, which assumes a
    // 4-byte wchar_t.
    __builtin_memcpy(&v, text + i * sizeof(wchar_t), sizeof v);
    raw[i] = static_cast<wchar_t>(v);
  }
  std::string out;
  if (!NvsWideToMultiByte(CP_UTF8, raw.data(), raw.size(), false, out)) abort();
  std::wstring again;
  if (!NvsMultiByteToWide(CP_UTF8, out.data(), out.size(), true, again)) abort();
  if (!NvsWideToMultiByte(CP_ACP, raw.data(), raw.size(), false, out)) abort();

  // The fuzzer's bytes have no terminator; this copy supplies one for the calls below.
  std::string zeroTerminated(text, len);
  (void)WideToAnsi(Utf8ToWide(zeroTerminated.c_str()).c_str());
  (void)NvsAtoi32(zeroTerminated.c_str());
  (void)NvsAtoi64(zeroTerminated.c_str());
  return 0;
}
