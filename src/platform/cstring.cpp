// CString and the small classes next to it.
#include "platform/cstring.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <mutex>

#include "platform/codepage.h"
#include "platform/timer.h"

namespace {

// The six ASCII blanks are fixed here, so trimming gives the same result under every locale and a
// byte from 0x80 up is never taken for a blank.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Bytes from 0x80 up come back unchanged whatever the locale. The second byte of a two-byte
// character can look like a letter, so MakeUpper steps over those bytes before it calls this.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Walks the common length first and lets the lengths decide only when that part is equal: "abc"
// against "abcd" gives -1. The length of a is its stored size, so zero bytes left by GetBuffer
// count as text until ReleaseBuffer cuts them off.
int CompareBytes(const std::string& a, const char* b, bool fold) {
  if (!b) b = "";
  size_t bl = std::strlen(b);
  size_t n = a.size() < bl ? a.size() : bl;
  for (size_t i = 0; i < n; ++i) {
    // Without the unsigned cast a byte such as 0xC4 would be negative where char is signed and
    // would sort before all ASCII text. Folding goes to lower case, so '_' (0x5F) sorts before 'a'
    // and 'A' alike.
    unsigned char x = static_cast<unsigned char>(fold ? AsciiLower(a[i]) : a[i]);
    unsigned char y = static_cast<unsigned char>(fold ? AsciiLower(b[i]) : b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == bl) return 0;
  return a.size() < bl ? -1 : 1;
}

}  // namespace

// ---- CString -------------------------------------------------------------

CString::CString(const char* text) {
  if (text) m_s.assign(text);
}

CString::CString(const char* bytes, int count) {
  if (bytes && count > 0) m_s.assign(bytes, static_cast<size_t>(count));
}

CString::CString(char ch, int repeat) {
  if (repeat > 0) m_s.assign(static_cast<size_t>(repeat), ch);
}

CString& CString::operator=(const char* text) {
  if (!text) {
    m_s.clear();
  } else {
    m_s.assign(text);  // safe even when text points into m_s
  }
  return *this;
}

CString& CString::operator=(char ch) {
  m_s.assign(1, ch);
  return *this;
}

CString& CString::operator+=(const char* text) {
  if (text) m_s.append(text);
  return *this;
}

// An index outside the text reads as '\0', which cannot be told apart from a zero byte stored in
// the string.
char CString::GetAt(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_s.size()) return '\0';
  return m_s[static_cast<size_t>(index)];
}

void CString::SetAt(int index, char ch) {
  if (index < 0 || static_cast<size_t>(index) >= m_s.size()) return;
  m_s[static_cast<size_t>(index)] = ch;
}

int CString::Find(const char* sub, int start) const {
  // A start equal to the length is allowed, so an empty sub is found at the very end: in "abc",
  // start 3 gives 3 and start 4 gives -1.
  if (!sub || start < 0 || static_cast<size_t>(start) > m_s.size()) return -1;
  size_t pos = m_s.find(sub, static_cast<size_t>(start));
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

int CString::Find(char ch, int start) const {
  // Unlike the text search above, a start at the end fails at once, since no character is left to
  // match there.
  if (start < 0 || static_cast<size_t>(start) >= m_s.size()) return -1;
  size_t pos = m_s.find(ch, static_cast<size_t>(start));
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

int CString::ReverseFind(char ch) const {
  size_t pos = m_s.rfind(ch);
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

int CString::FindOneOf(const char* set) const {
  if (!set || !*set) return -1;
  size_t pos = m_s.find_first_of(set);
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

CString CString::Mid(int first) const { return Mid(first, GetLength()); }

// Out-of-range arguments are clamped, not rejected. For "hello", Mid(3, 10) has 2 characters left
// and gives "lo", and Mid(-2, 2) gives "he" because the count is not shortened along with first.
CString CString::Mid(int first, int count) const {
  const int len = GetLength();
  if (first < 0) first = 0;
  if (count < 0) count = 0;
  if (first > len) return CString();
  // Comparing with len - first avoids the sum first + count, which could overflow int when a
  // caller passes a huge count.
  if (count > len - first) count = len - first;
  return CString(m_s.data() + first, count);
}

CString CString::Left(int count) const {
  if (count <= 0) return CString();
  if (count >= GetLength()) return *this;
  return CString(m_s.data(), count);
}

CString CString::Right(int count) const {
  if (count <= 0) return CString();
  const int len = GetLength();
  if (count >= len) return *this;
  return CString(m_s.data() + (len - count), count);
}

CString& CString::MakeUpper() {
  // The code page is looked up once for the whole pass, so every byte is judged by the same page
  // even if a test pins another one meanwhile.
  const UINT acp = GetACP();
  for (size_t i = 0; i < m_s.size(); ++i) {
    if (IsDBCSLeadByteEx(acp, static_cast<BYTE>(m_s[i]))) {
      // Under GBK a trail byte may lie in the range of a-z, and changing it would turn the
      // character into another one. A lead byte at the very end just ends the loop.
      ++i;  // the trail byte is part of a two-byte character
      continue;
    }
    m_s[i] = AsciiUpper(m_s[i]);
  }
  return *this;
}

CString& CString::MakeLower() {
  const UINT acp = GetACP();
  for (size_t i = 0; i < m_s.size(); ++i) {
    if (IsDBCSLeadByteEx(acp, static_cast<BYTE>(m_s[i]))) {
      ++i;
      continue;
    }
    m_s[i] = AsciiLower(m_s[i]);
  }
  return *this;
}

// Reverses single bytes, so the two bytes of a double-byte character, or the bytes of a UTF-8
// sequence, change places as well.
CString& CString::MakeReverse() {
  std::string r(m_s.rbegin(), m_s.rend());
  m_s.swap(r);
  return *this;
}

// The right end goes first, which leaves TrimLeft fewer bytes to move down.
CString& CString::Trim() { return TrimRight().TrimLeft(); }

CString& CString::TrimLeft() {
  size_t i = 0;
  while (i < m_s.size() && IsBlank(m_s[i])) ++i;
  m_s.erase(0, i);
  return *this;
}

CString& CString::TrimRight() {
  size_t n = m_s.size();
  while (n > 0 && IsBlank(m_s[n - 1])) --n;
  m_s.resize(n);
  return *this;
}

CString& CString::Trim(char target) { return TrimRight(target).TrimLeft(target); }

CString& CString::TrimLeft(char target) {
  size_t i = 0;
  while (i < m_s.size() && m_s[i] == target) ++i;
  m_s.erase(0, i);
  return *this;
}

CString& CString::TrimRight(char target) {
  size_t n = m_s.size();
  while (n > 0 && m_s[n - 1] == target) --n;
  m_s.resize(n);
  return *this;
}

CString& CString::Trim(const char* targets) { return TrimRight(targets).TrimLeft(targets); }

CString& CString::TrimLeft(const char* targets) {
  // An empty set means nothing to trim. The early return also covers NULL, which find_first_not_of
  // must not be given.
  if (!targets || !*targets) return *this;
  size_t i = m_s.find_first_not_of(targets);
  // npos means that the whole text consists of targets, so nothing remains.
  if (i == std::string::npos) m_s.clear(); else m_s.erase(0, i);
  return *this;
}

CString& CString::TrimRight(const char* targets) {
  if (!targets || !*targets) return *this;
  size_t i = m_s.find_last_not_of(targets);
  if (i == std::string::npos) m_s.clear(); else m_s.resize(i + 1);
  return *this;
}

int CString::Replace(char oldCh, char newCh) {
  int n = 0;
  for (char& c : m_s) {
    if (c == oldCh) {
      c = newCh;
      ++n;
    }
  }
  return n;
}

// Builds the result in one pass and never searches inserted text again, so replacing "a" with "aa"
// ends. Matches do not overlap: "aaa" with "aa" to "b" gives "ba" and the count 1. A NULL newText
// deletes the matches.
int CString::Replace(const char* oldText, const char* newText) {
  // An empty pattern would match at every position without moving pos forward, and the loop would
  // not end.
  if (!oldText || !*oldText) return 0;
  const std::string from(oldText);
  const std::string to(newText ? newText : "");  // copies: either may point into m_s
  std::string out;
  int n = 0;
  size_t pos = 0;
  for (;;) {
    size_t hit = m_s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(m_s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
    ++n;
  }
  if (n == 0) return 0;
  out.append(m_s, pos, std::string::npos);
  m_s.swap(out);
  return n;
}

int CString::Remove(char ch) {
  size_t before = m_s.size();
  std::string out;
  out.reserve(before);
  for (char c : m_s) {
    if (c != ch) out.push_back(c);
  }
  m_s.swap(out);
  return static_cast<int>(before - m_s.size());
}

int CString::Insert(int index, char ch) {
  if (index < 0) index = 0;
  if (static_cast<size_t>(index) > m_s.size()) index = GetLength();
  m_s.insert(static_cast<size_t>(index), 1, ch);
  return GetLength();
}

int CString::Insert(int index, const char* text) {
  if (index < 0) index = 0;
  if (static_cast<size_t>(index) > m_s.size()) index = GetLength();
  if (text) {
    // The text may point into this very string, whose bytes move during the insert, so it is
    // copied first.
    const std::string copy(text);
    m_s.insert(static_cast<size_t>(index), copy);
  }
  return GetLength();
}

int CString::Delete(int index, int count) {
  if (index < 0) index = 0;
  // A count past the end is cut by erase itself, so Delete(2, 100) on "hello" leaves "he". An
  // index beyond the text changes nothing.
  if (count > 0 && static_cast<size_t>(index) < m_s.size()) {
    m_s.erase(static_cast<size_t>(index), static_cast<size_t>(count));
  }
  return GetLength();
}

int CString::Compare(const char* text) const { return CompareBytes(m_s, text, false); }

int CString::CompareNoCase(const char* text) const { return CompareBytes(m_s, text, true); }

// Gives the caller writable memory for at least minLength characters plus the terminator. The
// string's length grows to match, so ReleaseBuffer has to follow the writing to set the real
// length. The pointer holds only until the string is next changed.
char* CString::GetBuffer(int minLength) {
  if (minLength > 0 && static_cast<size_t>(minLength) > m_s.size()) {
    m_s.resize(static_cast<size_t>(minLength), '\0');
  }
  return &m_s[0];
}

char* CString::GetBufferSetLength(int length) {
  m_s.resize(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  return &m_s[0];
}

void CString::ReleaseBuffer(int newLength) {
  if (newLength < 0) {
    // A negative length means "up to the first zero byte". The search is bounded by the current
    // size, so a buffer filled to its last character is still measured correctly.
    m_s.resize(strnlen(m_s.data(), m_s.size()));
  } else if (static_cast<size_t>(newLength) < m_s.size()) {
    m_s.resize(static_cast<size_t>(newLength));
  }
}

void CString::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatV(format, args);
  va_end(args);
}

void CString::FormatV(const char* format, va_list args) {
  std::string out;
  // A failed format leaves the string empty here, while AppendFormatV leaves the old text as it
  // was.
  if (!FormatInto(out, format, args)) {
    m_s.clear();
    return;
  }
  m_s.swap(out);
}

void CString::AppendFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  AppendFormatV(format, args);
  va_end(args);
}

void CString::AppendFormatV(const char* format, va_list args) {
  std::string out;
  if (FormatInto(out, format, args)) m_s.append(out);
}

// Formats into a separate buffer: an argument may be this string's own text,
// which must stay readable until the formatting is done.
bool CString::FormatInto(std::string& out, const char* format, va_list args) {
  out.clear();
  if (!format) return false;
  char small[512];
  va_list probe;
  // vsnprintf uses up the list it is given, and a long result needs a second pass, so each pass
  // works on its own copy of args.
  va_copy(probe, args);
  int n = std::vsnprintf(small, sizeof small, format, probe);
  va_end(probe);
  if (n < 0) return false;
  // n excludes the terminator: 511 characters fit the 512-byte array, 512 need the heap pass
  // below.
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
    return true;
  }
  out.assign(static_cast<size_t>(n) + 1, '\0');
  va_list again;
  va_copy(again, args);
  int m = std::vsnprintf(&out[0], out.size(), format, again);
  va_end(again);
  if (m < 0) {
    out.clear();
    return false;
  }
  // Drops the extra byte that was reserved for the terminator, so the length counts only text.
  out.resize(static_cast<size_t>(m) < out.size() ? static_cast<size_t>(m) : out.size() - 1);
  return true;
}

// ---- bases ---------------------------------------------------------------

CObject::~CObject() = default;

CException::~CException() = default;

// The base class has no text to offer: it hands back an empty string and FALSE, with the buffer
// terminated whenever it has room for one byte.
BOOL CException::GetErrorMessage(char* buffer, UINT maxLength, UINT* helpContext) const {
  if (helpContext) *helpContext = 0;
  if (buffer && maxLength > 0) buffer[0] = '\0';
  return FALSE;
}

CWinApp::CWinApp(const char* appName) : m_pszAppName(appName ? appName : "nvsclient") {}

CWinApp::~CWinApp() = default;

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return 0; }

// ---- CTime -----------------------------------------------------------------

namespace {

locale_t CLocale() {
  // Created on first use and kept for the life of the process. With it, day and month names do not
  // follow the process locale.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

CString FormatTm(const struct tm& tm, const char* format) {
  if (!format || !*format) return CString();
  // strftime gives 0 both for "too small" and for an empty result, so the
  // buffer grows a few times before giving up.
  for (size_t cap = 256; cap <= 65536; cap *= 4) {
    std::string buf(cap, '\0');
    // If the C locale could not be created, formatting falls back to the process locale instead of
    // failing.
    size_t n = CLocale() ? strftime_l(&buf[0], cap, format, &tm, CLocale())
                         : strftime(&buf[0], cap, format, &tm);
    if (n > 0) return CString(buf.data(), static_cast<int>(n));
  }
  return CString();
}

}  // namespace

CTime::CTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  // Months count from 0 in struct tm. mktime normalises overflow, so month 13 becomes January of
  // the next year.
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime find out whether daylight saving applies at that local time.
  tm.tm_isdst = -1;
  m_time = mktime(&tm);
}

// "Now" comes from the layer's clock so that the test clock applies.
CTime CTime::GetCurrentTime() { return CTime(NvsTimeNow()); }

bool CTime::Local(struct tm* out) const { return localtime_r(&m_time, out) != nullptr; }

// Each getter converts the stored time anew in the current time zone and gives 0 when the
// conversion fails.
int CTime::GetYear() const { struct tm tm {}; return Local(&tm) ? tm.tm_year + 1900 : 0; }
int CTime::GetMonth() const { struct tm tm {}; return Local(&tm) ? tm.tm_mon + 1 : 0; }
int CTime::GetDay() const { struct tm tm {}; return Local(&tm) ? tm.tm_mday : 0; }
int CTime::GetHour() const { struct tm tm {}; return Local(&tm) ? tm.tm_hour : 0; }
int CTime::GetMinute() const { struct tm tm {}; return Local(&tm) ? tm.tm_min : 0; }
int CTime::GetSecond() const { struct tm tm {}; return Local(&tm) ? tm.tm_sec : 0; }
// Counts from 1 for Sunday to 7 for Saturday, so 0 remains free to mean failure.
int CTime::GetDayOfWeek() const { struct tm tm {}; return Local(&tm) ? tm.tm_wday + 1 : 0; }

CString CTime::Format(const char* format) const {
  struct tm tm {};
  if (!Local(&tm)) return CString();
  return FormatTm(tm, format);
}

CString CTime::FormatGmt(const char* format) const {
  struct tm tm {};
  if (!gmtime_r(&m_time, &tm)) return CString();
  return FormatTm(tm, format);
}
