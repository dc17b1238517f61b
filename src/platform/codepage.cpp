// Code page selection and iconv-based conversions.
//
// Descriptors are opened per call: iconv_t is not safe to share between
// threads, and glibc keeps the loaded gconv modules cached, so an open is
// cheap after the first one.
#include "platform/codepage.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <mutex>
#include <vector>

namespace {

struct PageName {
  UINT number;
  const char* name;  // the name handed to iconv
};

// Pages the layer knows by number; other codesets are converted by name.
const PageName kPages[] = {
    {65001, "UTF-8"},   {936, "GBK"},       {1252, "CP1252"}, {28591, "ISO-8859-1"},
    {950, "BIG5"},      {932, "SHIFT_JIS"}, {949, "CP949"},   {1250, "CP1250"},
    {1251, "CP1251"},   {54936, "GB18030"},
};

// Codeset names as nl_langinfo reports them, mapped to a page number.
struct Alias {
  const char* codeset;
  UINT number;
};
const Alias kAliases[] = {
    {"UTF-8", 65001},      {"UTF8", 65001},         {"GBK", 936},
    {"GB2312", 936},       {"EUC-CN", 936},         {"CP936", 936},
    {"CP1252", 1252},      {"WINDOWS-1252", 1252},  {"ISO-8859-1", 28591},
    {"ISO8859-1", 28591},  {"BIG5", 950},           {"BIG5-HKSCS", 950},
    {"SHIFT_JIS", 932},    {"SJIS", 932},           {"CP932", 932},
    {"CP949", 949},        {"EUC-KR", 949},         {"GB18030", 54936},
    {"CP1250", 1250},      {"CP1251", 1251},
};

std::mutex g_acpMutex;
bool g_acpPinned = false;
std::string g_acpName;  // valid while pinned
UINT g_acpNumber = 0;

bool SameName(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

bool CountsAsUtf8(const char* codeset) {
  return !codeset || !*codeset || SameName(codeset, "ANSI_X3.4-1968") || SameName(codeset, "ASCII") ||
         SameName(codeset, "US-ASCII") || SameName(codeset, "C") || SameName(codeset, "POSIX");
}

UINT NumberForName(const char* name) {
  for (const Alias& a : kAliases) {
    if (SameName(a.codeset, name)) return a.number;
  }
  return 0;
}

const char* NameForNumber(UINT number) {
  for (const PageName& p : kPages) {
    if (p.number == number) return p.name;
  }
  return nullptr;
}

bool IconvKnows(const char* name) {
  iconv_t cd = iconv_open("WCHAR_T", name);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

// Current page as (number, iconv name).
void CurrentPage(UINT* number, std::string* name) {
  {
    std::lock_guard<std::mutex> lock(g_acpMutex);
    if (g_acpPinned) {
      *number = g_acpNumber;
      *name = g_acpName;
      return;
    }
  }
  const char* codeset = nl_langinfo(CODESET);
  if (CountsAsUtf8(codeset)) {
    *number = CP_UTF8;
    *name = "UTF-8";
    return;
  }
  *number = NumberForName(codeset);
  *name = codeset;
}

// Resolves a page argument to an iconv name; "" when unknown.
std::string ResolvePage(UINT codePage, UINT* resolvedNumber) {
  if (codePage == CP_ACP) {
    UINT n = 0;
    std::string name;
    CurrentPage(&n, &name);
    if (resolvedNumber) *resolvedNumber = n;
    return name;
  }
  if (resolvedNumber) *resolvedNumber = codePage;
  const char* name = NameForNumber(codePage);
  return name ? std::string(name) : std::string();
}

class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Outcome of one iconv step over the remaining input.
enum class Step { Done, Invalid, Incomplete, Failed };

// Converts as much as possible, appending to out. On return *in/*inLeft
// point at the first byte not converted.
template <class OutChar>
Step Run(iconv_t cd, char** in, size_t* inLeft, std::vector<OutChar>& out) {
  OutChar buf[1024];
  for (;;) {
    char* op = reinterpret_cast<char*>(buf);
    size_t opLeft = sizeof buf;
    size_t r = iconv(cd, in, inLeft, &op, &opLeft);
    size_t produced = (sizeof buf - opLeft) / sizeof(OutChar);
    out.insert(out.end(), buf, buf + produced);
    if (r != static_cast<size_t>(-1)) {
      if (*inLeft == 0) {
        // Flush any shift state (stateful encodings).
        char* fp = reinterpret_cast<char*>(buf);
        size_t fLeft = sizeof buf;
        iconv(cd, nullptr, nullptr, &fp, &fLeft);
        out.insert(out.end(), buf, buf + (sizeof buf - fLeft) / sizeof(OutChar));
        return Step::Done;
      }
      continue;
    }
    if (errno == E2BIG) continue;
    if (errno == EILSEQ) return Step::Invalid;
    if (errno == EINVAL) return Step::Incomplete;
    return Step::Failed;
  }
}

}  // namespace

UINT GetACP() {
  UINT n = 0;
  std::string name;
  CurrentPage(&n, &name);
  return n;
}

std::string NvsGetACPName() {
  UINT n = 0;
  std::string name;
  CurrentPage(&n, &name);
  return name;
}

BOOL NvsSetACP(UINT codePage) {
  const char* name = NameForNumber(codePage);
  if (!name || !IconvKnows(name)) return FALSE;
  std::lock_guard<std::mutex> lock(g_acpMutex);
  g_acpPinned = true;
  g_acpName = name;
  g_acpNumber = codePage;
  return TRUE;
}

BOOL NvsSetACPName(const char* name) {
  if (!name || !*name) return FALSE;
  std::string use = CountsAsUtf8(name) ? std::string("UTF-8") : std::string(name);
  if (!IconvKnows(use.c_str())) return FALSE;
  UINT number = NumberForName(use.c_str());
  std::lock_guard<std::mutex> lock(g_acpMutex);
  g_acpPinned = true;
  g_acpName = use;
  g_acpNumber = number;
  return TRUE;
}

void NvsResetACP() {
  std::lock_guard<std::mutex> lock(g_acpMutex);
  g_acpPinned = false;
  g_acpName.clear();
  g_acpNumber = 0;
}

BOOL IsDBCSLeadByteEx(UINT codePage, BYTE b) {
  if (codePage == CP_ACP) codePage = GetACP();
  switch (codePage) {
    case 936:
    case 949:
    case 950:
      return (b >= 0x81 && b <= 0xFE) ? TRUE : FALSE;
    case 932:
      return ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) ? TRUE : FALSE;
    default:
      return FALSE;
  }
}

BOOL IsDBCSLeadByte(BYTE b) { return IsDBCSLeadByteEx(CP_ACP, b); }

namespace {

// A wchar_t that is no Unicode scalar value: a surrogate or beyond U+10FFFF.
// iconv would pass some of them through (as ill-formed UTF-8), so they are
// sorted out before it sees them.
bool IllFormed(wchar_t w) {
  const uint32_t c = static_cast<uint32_t>(w);
  return c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF);
}

}  // namespace

bool NvsMultiByteToWide(UINT codePage, const char* src, size_t len, bool strict, std::wstring& out) {
  out.clear();
  if (!src && len > 0) return false;
  if (len == 0) return true;
  std::string page = ResolvePage(codePage, nullptr);
  if (page.empty()) return false;
  Iconv cd("WCHAR_T", page.c_str());
  if (!cd.ok()) return false;

  std::vector<wchar_t> buf;
  buf.reserve(len);
  char* in = const_cast<char*>(src);  // iconv's signature; the input is not written
  size_t inLeft = len;
  for (;;) {
    Step s = Run(cd.get(), &in, &inLeft, buf);
    if (s == Step::Done) break;
    if (s == Step::Failed || strict) {
      out.clear();
      return false;
    }
    // An ill-formed byte (or a cut sequence at the end) becomes U+FFFD;
    // conversion resumes one byte further.
    buf.push_back(static_cast<wchar_t>(0xFFFD));
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    ++in;
    --inLeft;
    if (inLeft == 0) break;
  }
  // glibc's UTF-8 decoder lets values past U+10FFFF through.
  for (wchar_t& c : buf) {
    if (IllFormed(c)) {
      if (strict) {
        out.clear();
        return false;
      }
      c = static_cast<wchar_t>(0xFFFD);
    }
  }
  out.assign(buf.begin(), buf.end());
  return true;
}


bool NvsWideToMultiByte(UINT codePage, const wchar_t* src, size_t len, bool strict, std::string& out,
                        bool* usedDefault) {
  out.clear();
  if (usedDefault) *usedDefault = false;
  if (!src && len > 0) return false;
  if (len == 0) return true;
  UINT number = 0;
  std::string page = ResolvePage(codePage, &number);
  if (page.empty()) return false;
  Iconv cd(page.c_str(), "WCHAR_T");
  if (!cd.ok()) return false;
  const bool toUtf8 = SameName(page.c_str(), "UTF-8") || SameName(page.c_str(), "UTF8");

  std::vector<char> buf;
  buf.reserve(len);
  // A character that cannot be written becomes U+FFFD when the target is
  // UTF-8 (only ill-formed code points get here) and '?' otherwise.
  auto substitute = [&] {
    if (toUtf8) {
      buf.insert(buf.end(), {'\xEF', '\xBF', '\xBD'});
    } else {
      buf.push_back('?');
      if (usedDefault) *usedDefault = true;
    }
  };
  size_t i = 0;
  while (i < len) {
    if (IllFormed(src[i])) {
      if (strict) {
        out.clear();
        return false;
      }
      substitute();
      ++i;
      continue;
    }
    size_t runEnd = i;
    while (runEnd < len && !IllFormed(src[runEnd])) ++runEnd;
    char* in = reinterpret_cast<char*>(const_cast<wchar_t*>(src + i));
    size_t inLeft = (runEnd - i) * sizeof(wchar_t);
    for (;;) {
      Step s = Run(cd.get(), &in, &inLeft, buf);
      if (s == Step::Done) break;
      if (s == Step::Failed || strict) {
        out.clear();
        return false;
      }
      // Not in the page: one character is replaced, conversion resumes
      // with the next.
      substitute();
      iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
      size_t skip = inLeft < sizeof(wchar_t) ? inLeft : sizeof(wchar_t);
      in += skip;
      inLeft -= skip;
      if (inLeft == 0) break;
    }
    i = runEnd;
  }
  out.assign(buf.begin(), buf.end());
  return true;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int srcLen, wchar_t* dst,
                        int dstLen) {
  if (!src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && !dst)) return 0;
  size_t len = srcLen == -1 ? std::strlen(src) + 1 : static_cast<size_t>(srcLen);
  std::wstring w;
  if (!NvsMultiByteToWide(codePage, src, len, (flags & MB_ERR_INVALID_CHARS) != 0, w)) return 0;
  if (w.size() > 0x7FFFFFFF) return 0;
  if (dstLen == 0) return static_cast<int>(w.size());
  if (w.size() > static_cast<size_t>(dstLen)) return 0;
  std::memcpy(dst, w.data(), w.size() * sizeof(wchar_t));
  return static_cast<int>(w.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const wchar_t* src, int srcLen, char* dst, int dstLen,
                        const char* defaultChar, BOOL* usedDefaultChar) {
  if (usedDefaultChar) *usedDefaultChar = FALSE;
  if (!src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && !dst)) return 0;
  size_t len = srcLen == -1 ? std::wcslen(src) + 1 : static_cast<size_t>(srcLen);
  std::string s;
  bool used = false;
  if (!NvsWideToMultiByte(codePage, src, len, (flags & WC_ERR_INVALID_CHARS) != 0, s, &used)) return 0;
  if (used && defaultChar && *defaultChar && *defaultChar != '?') {
    // Rebuild with the caller's default byte. '?' cannot be told apart from
    // a real question mark in s, so convert again character by character.
    std::string rebuilt;
    for (size_t i = 0; i < len; ++i) {
      std::string one;
      bool u = false;
      NvsWideToMultiByte(codePage, src + i, 1, false, one, &u);
      if (u) rebuilt.push_back(*defaultChar); else rebuilt.append(one);
    }
    s.swap(rebuilt);
  }
  if (usedDefaultChar) *usedDefaultChar = used ? TRUE : FALSE;
  if (s.size() > 0x7FFFFFFF) return 0;
  if (dstLen == 0) return static_cast<int>(s.size());
  if (s.size() > static_cast<size_t>(dstLen)) return 0;
  std::memcpy(dst, s.data(), s.size());
  return static_cast<int>(s.size());
}

// ---- C runtime --------------------------------------------------------------

namespace {

template <class U>
U Accumulate(const char* text) {
  if (!text) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  U v = 0;
  while (*p >= '0' && *p <= '9') {
    v = static_cast<U>(v * 10u + static_cast<U>(*p - '0'));
    ++p;
  }
  return negative ? static_cast<U>(0u - v) : v;
}

}  // namespace

uint32_t NvsAtou32(const char* text) { return Accumulate<uint32_t>(text); }

int32_t NvsAtoi32(const char* text) { return static_cast<int32_t>(Accumulate<uint32_t>(text)); }

int64_t NvsAtoi64(const char* text) { return static_cast<int64_t>(Accumulate<uint64_t>(text)); }
