// 8-bit string, containers, geometry and small base classes in the style of
// the class library the SDK's interfaces were first written against.
//
// CString holds bytes in the system code page (or UTF-8), counted in bytes.
// Unlike the original, a CString is not a pointer in disguise: it must not be
// handed to a printf-style "%s" directly (the format checks reject it). Pass
// (LPCTSTR)s or s.GetString() instead.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "platform/export.h"
#include "platform/types.h"

class NVS_API CString {
 public:
  CString() = default;
  CString(const char* text);                  // NULL gives an empty string
  CString(const char* bytes, int count);      // count bytes, NULs kept; NULL or count <= 0 gives ""
  explicit CString(char ch, int repeat = 1);  // repeat <= 0 gives ""
  CString(const CString&) = default;
  CString(CString&&) noexcept = default;
  ~CString() = default;

  CString& operator=(const CString&) = default;
  CString& operator=(CString&&) noexcept = default;
  CString& operator=(const char* text);
  CString& operator=(char ch);

  CString& operator+=(const CString& other) { m_s.append(other.m_s); return *this; }
  CString& operator+=(const char* text);
  CString& operator+=(char ch) { m_s.push_back(ch); return *this; }

  operator LPCTSTR() const { return m_s.c_str(); }
  LPCTSTR GetString() const { return m_s.c_str(); }

  int GetLength() const { return static_cast<int>(m_s.size()); }
  bool IsEmpty() const { return m_s.empty(); }
  void Empty() { m_s.clear(); }

  // Out-of-range positions read as '\0' and writes to them are ignored.
  char GetAt(int index) const;
  char operator[](int index) const { return GetAt(index); }
  void SetAt(int index, char ch);

  // Positions are byte offsets; -1 when not found. A start beyond the end
  // (or negative) finds nothing.
  int Find(const char* sub, int start = 0) const;
  int Find(char ch, int start = 0) const;
  int ReverseFind(char ch) const;
  int FindOneOf(const char* set) const;

  // Clamped like the original: negative first/count read as 0, a count that
  // runs past the end stops at the end.
  CString Mid(int first) const;
  CString Mid(int first, int count) const;
  CString Left(int count) const;
  CString Right(int count) const;

  // ASCII letters only. Under a double-byte code page the byte after a lead
  // byte is left alone (trail bytes include ASCII letters).
  CString& MakeUpper();
  CString& MakeLower();
  CString& MakeReverse();

  // Blanks are ' ', '\t', '\n', '\v', '\f' and '\r'.
  CString& Trim();
  CString& TrimLeft();
  CString& TrimRight();
  CString& Trim(char target);
  CString& TrimLeft(char target);
  CString& TrimRight(char target);
  CString& Trim(const char* targets);
  CString& TrimLeft(const char* targets);
  CString& TrimRight(const char* targets);

  // Return the number of replacements (removals). An empty "old" replaces nothing.
  int Replace(char oldCh, char newCh);
  int Replace(const char* oldText, const char* newText);
  int Remove(char ch);
  // Return the new length.
  int Insert(int index, char ch);
  int Insert(int index, const char* text);
  int Delete(int index, int count = 1);

  // Byte-wise comparisons (unsigned), <0, 0 or >0. NoCase folds ASCII only.
  int Compare(const char* text) const;
  int CompareNoCase(const char* text) const;

  // Direct access to at least minLength bytes (plus a terminator). After
  // writing, ReleaseBuffer(-1) takes the length up to the first NUL;
  // ReleaseBuffer(n) sets it to n (clamped to the buffer).
  char* GetBuffer(int minLength = 0);
  char* GetBufferSetLength(int length);
  void ReleaseBuffer(int newLength = -1);

  // printf-style formatting into a buffer that grows as needed. An argument
  // may be this string's own text. A format error leaves the string empty.
  void Format(const char* format, ...) NVS_PRINTF(2, 3);
  void FormatV(const char* format, va_list args) NVS_PRINTF(2, 0);
  void AppendFormat(const char* format, ...) NVS_PRINTF(2, 3);
  void AppendFormatV(const char* format, va_list args) NVS_PRINTF(2, 0);

  const std::string& str() const { return m_s; }

 private:
  static bool FormatInto(std::string& out, const char* format, va_list args) NVS_PRINTF(2, 0);
  std::string m_s;
};

inline CString operator+(const CString& a, const CString& b) { CString r(a); r += b; return r; }
inline CString operator+(const CString& a, const char* b) { CString r(a); r += b; return r; }
inline CString operator+(const char* a, const CString& b) { CString r(a); r += b; return r; }
inline CString operator+(const CString& a, char b) { CString r(a); r += b; return r; }
inline CString operator+(char a, const CString& b) { CString r(a); r += b; return r; }

inline bool operator==(const CString& a, const CString& b) { return a.str() == b.str(); }
inline bool operator==(const CString& a, const char* b) { return a.Compare(b) == 0; }
inline bool operator==(const char* a, const CString& b) { return b.Compare(a) == 0; }
inline bool operator!=(const CString& a, const CString& b) { return !(a == b); }
inline bool operator!=(const CString& a, const char* b) { return !(a == b); }
inline bool operator!=(const char* a, const CString& b) { return !(a == b); }
inline bool operator<(const CString& a, const CString& b) { return a.Compare(b) < 0; }
inline bool operator<(const CString& a, const char* b) { return a.Compare(b) < 0; }
inline bool operator>(const CString& a, const CString& b) { return a.Compare(b) > 0; }
inline bool operator<=(const CString& a, const CString& b) { return a.Compare(b) <= 0; }
inline bool operator>=(const CString& a, const CString& b) { return a.Compare(b) >= 0; }

// ---- base classes ------------------------------------------------------

class NVS_API CObject {
 public:
  CObject() = default;
  CObject(const CObject&) = default;
  CObject& operator=(const CObject&) = default;
  virtual ~CObject();
};

class NVS_API CException : public CObject {
 public:
  CException() = default;
  ~CException() override;
  // Copies a description into buffer (at most maxLength bytes with the
  // terminator). Gives FALSE when there is no description.
  virtual BOOL GetErrorMessage(char* buffer, UINT maxLength, UINT* helpContext = nullptr) const;
  void Delete() { delete this; }
};

// The module's application object: InitInstance when the library is loaded,
// ExitInstance when it is unloaded.
class NVS_API CWinApp : public CObject {
 public:
  explicit CWinApp(const char* appName = nullptr);
  ~CWinApp() override;
  virtual BOOL InitInstance();
  virtual int ExitInstance();

  const char* m_pszAppName;  // caption for messages; never NULL
};

// ---- containers --------------------------------------------------------

// Growable array. Out-of-range GetAt/ElementAt/[] return a reference to a
// default value instead of reading or writing past the end.
template <class TYPE, class ARG_TYPE = const TYPE&>
class CArray : public CObject {
 public:
  CArray() = default;
  CArray(const CArray&) = default;
  CArray& operator=(const CArray&) = default;
  ~CArray() override = default;

  INT_PTR GetSize() const { return static_cast<INT_PTR>(m_v.size()); }
  INT_PTR GetCount() const { return GetSize(); }
  bool IsEmpty() const { return m_v.empty(); }
  INT_PTR GetUpperBound() const { return GetSize() - 1; }

  void SetSize(INT_PTR newSize, INT_PTR growBy = -1) {
    (void)growBy;
    m_v.resize(newSize < 0 ? 0 : static_cast<size_t>(newSize));
  }
  void RemoveAll() { m_v.clear(); }
  void FreeExtra() { m_v.shrink_to_fit(); }

  const TYPE& GetAt(INT_PTR i) const { return InRange(i) ? m_v[static_cast<size_t>(i)] : ConstNone(); }
  TYPE& GetAt(INT_PTR i) { return ElementAt(i); }
  TYPE& ElementAt(INT_PTR i) { return InRange(i) ? m_v[static_cast<size_t>(i)] : OutOfRange(); }
  const TYPE& ElementAt(INT_PTR i) const { return GetAt(i); }
  const TYPE& operator[](INT_PTR i) const { return GetAt(i); }
  TYPE& operator[](INT_PTR i) { return ElementAt(i); }
  void SetAt(INT_PTR i, ARG_TYPE e) { if (InRange(i)) m_v[static_cast<size_t>(i)] = e; }
  // Grows the array when i is past the end.
  void SetAtGrow(INT_PTR i, ARG_TYPE e) {
    if (i < 0) return;
    if (static_cast<size_t>(i) >= m_v.size()) m_v.resize(static_cast<size_t>(i) + 1);
    m_v[static_cast<size_t>(i)] = e;
  }

  const TYPE* GetData() const { return m_v.data(); }
  TYPE* GetData() { return m_v.data(); }

  INT_PTR Add(ARG_TYPE e) { m_v.push_back(e); return GetSize() - 1; }
  INT_PTR Append(const CArray& src) {
    INT_PTR first = GetSize();
    m_v.insert(m_v.end(), src.m_v.begin(), src.m_v.end());
    return first;
  }
  void Copy(const CArray& src) { if (this != &src) m_v = src.m_v; }

  // Inserts count copies at i; an index past the end grows the array first.
  void InsertAt(INT_PTR i, ARG_TYPE e, INT_PTR count = 1) {
    if (i < 0 || count <= 0) return;
    TYPE copy(e);  // e may refer into this array
    if (static_cast<size_t>(i) > m_v.size()) m_v.resize(static_cast<size_t>(i));
    m_v.insert(m_v.begin() + i, static_cast<size_t>(count), copy);
  }
  // Removes up to count elements from i; out-of-range parts are ignored.
  void RemoveAt(INT_PTR i, INT_PTR count = 1) {
    if (i < 0 || count <= 0 || static_cast<size_t>(i) >= m_v.size()) return;
    size_t end = static_cast<size_t>(i) + static_cast<size_t>(count);
    if (end > m_v.size() || end < static_cast<size_t>(i)) end = m_v.size();
    m_v.erase(m_v.begin() + i, m_v.begin() + static_cast<std::ptrdiff_t>(end));
  }

 private:
  bool InRange(INT_PTR i) const { return i >= 0 && static_cast<size_t>(i) < m_v.size(); }
  // Reads past the end see one shared, never written default value; writes
  // land in a per-array spare that is reset each time it is handed out.
  static const TYPE& ConstNone() {
    static const TYPE none{};
    return none;
  }
  TYPE& OutOfRange() { m_none = TYPE(); return m_none; }

  std::vector<TYPE> m_v;
  TYPE m_none{};
};

class CStringArray : public CArray<CString, const CString&> {
 public:
  using CArray<CString, const CString&>::Add;
  INT_PTR Add(const char* text) { return Add(CString(text)); }
};

// ---- geometry ----------------------------------------------------------

// Width/height and offsets wrap like 32-bit integers instead of overflowing.
inline LONG NvsWrapAdd32(LONG a, LONG b) {
  return static_cast<LONG>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline LONG NvsWrapSub32(LONG a, LONG b) {
  return static_cast<LONG>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

class CSize : public SIZE {
 public:
  CSize() { cx = 0; cy = 0; }
  CSize(int x, int y) { cx = x; cy = y; }
  CSize(const SIZE& s) { cx = s.cx; cy = s.cy; }
  bool operator==(const SIZE& s) const { return cx == s.cx && cy == s.cy; }
  bool operator!=(const SIZE& s) const { return !(*this == s); }
};

class CPoint : public POINT {
 public:
  CPoint() { x = 0; y = 0; }
  CPoint(int px, int py) { x = px; y = py; }
  CPoint(const POINT& p) { x = p.x; y = p.y; }
  void Offset(int dx, int dy) { x = NvsWrapAdd32(x, dx); y = NvsWrapAdd32(y, dy); }
  bool operator==(const POINT& p) const { return x == p.x && y == p.y; }
  bool operator!=(const POINT& p) const { return !(*this == p); }
  CPoint operator+(const SIZE& s) const { return CPoint(NvsWrapAdd32(x, s.cx), NvsWrapAdd32(y, s.cy)); }
  CPoint operator-(const SIZE& s) const { return CPoint(NvsWrapSub32(x, s.cx), NvsWrapSub32(y, s.cy)); }
};

class CRect : public RECT {
 public:
  CRect() { SetRectEmpty(); }
  CRect(int l, int t, int r, int b) { SetRect(l, t, r, b); }
  CRect(const RECT& r) { CopyRect(&r); }
  CRect(const RECT* r) { if (r) CopyRect(r); else SetRectEmpty(); }
  CRect(POINT topLeft, SIZE size) {
    SetRect(topLeft.x, topLeft.y, NvsWrapAdd32(topLeft.x, size.cx), NvsWrapAdd32(topLeft.y, size.cy));
  }

  int Width() const { return NvsWrapSub32(right, left); }
  int Height() const { return NvsWrapSub32(bottom, top); }
  CSize Size() const { return CSize(Width(), Height()); }
  CPoint TopLeft() const { return CPoint(left, top); }
  CPoint BottomRight() const { return CPoint(right, bottom); }
  CPoint CenterPoint() const {
    return CPoint(static_cast<int>((static_cast<int64_t>(left) + right) / 2),
                  static_cast<int>((static_cast<int64_t>(top) + bottom) / 2));
  }

  // Empty when the width or the height is not positive.
  BOOL IsRectEmpty() const { return (right <= left || bottom <= top) ? TRUE : FALSE; }
  BOOL IsRectNull() const { return (left == 0 && top == 0 && right == 0 && bottom == 0) ? TRUE : FALSE; }
  BOOL PtInRect(POINT p) const { return (p.x >= left && p.x < right && p.y >= top && p.y < bottom) ? TRUE : FALSE; }
  BOOL EqualRect(const RECT* r) const {
    return (r && left == r->left && top == r->top && right == r->right && bottom == r->bottom) ? TRUE : FALSE;
  }

  void SetRect(int l, int t, int r, int b) { left = l; top = t; right = r; bottom = b; }
  void SetRectEmpty() { SetRect(0, 0, 0, 0); }
  void CopyRect(const RECT* r) { if (r) SetRect(r->left, r->top, r->right, r->bottom); }

  void InflateRect(int dx, int dy) { InflateRect(dx, dy, dx, dy); }
  void InflateRect(int l, int t, int r, int b) {
    left = NvsWrapSub32(left, l); top = NvsWrapSub32(top, t);
    right = NvsWrapAdd32(right, r); bottom = NvsWrapAdd32(bottom, b);
  }
  void DeflateRect(int dx, int dy) { DeflateRect(dx, dy, dx, dy); }
  void DeflateRect(SIZE s) { DeflateRect(s.cx, s.cy); }
  void DeflateRect(const RECT* r) { if (r) DeflateRect(r->left, r->top, r->right, r->bottom); }
  void DeflateRect(int l, int t, int r, int b) {
    left = NvsWrapAdd32(left, l); top = NvsWrapAdd32(top, t);
    right = NvsWrapSub32(right, r); bottom = NvsWrapSub32(bottom, b);
  }
  void OffsetRect(int dx, int dy) {
    left = NvsWrapAdd32(left, dx); right = NvsWrapAdd32(right, dx);
    top = NvsWrapAdd32(top, dy); bottom = NvsWrapAdd32(bottom, dy);
  }
  void OffsetRect(POINT p) { OffsetRect(p.x, p.y); }
  void OffsetRect(SIZE s) { OffsetRect(s.cx, s.cy); }
  void NormalizeRect() {
    if (left > right) std::swap(left, right);
    if (top > bottom) std::swap(top, bottom);
  }
  // Sets this to the overlap of a and b; an empty overlap gives the empty rect.
  BOOL IntersectRect(const RECT* a, const RECT* b) {
    if (!a || !b) { SetRectEmpty(); return FALSE; }
    CRect r(a->left > b->left ? a->left : b->left, a->top > b->top ? a->top : b->top,
            a->right < b->right ? a->right : b->right, a->bottom < b->bottom ? a->bottom : b->bottom);
    if (r.IsRectEmpty()) { SetRectEmpty(); return FALSE; }
    *this = r;
    return TRUE;
  }

  operator LPRECT() { return this; }
  operator LPCRECT() const { return this; }
  bool operator==(const RECT& r) const { return EqualRect(&r) != FALSE; }
  bool operator!=(const RECT& r) const { return !(*this == r); }
};

// ---- time --------------------------------------------------------------

class NVS_API CTimeSpan {
 public:
  CTimeSpan() = default;
  explicit CTimeSpan(int64_t seconds) : m_seconds(seconds) {}
  CTimeSpan(LONG days, int hours, int minutes, int seconds)
      : m_seconds(((static_cast<int64_t>(days) * 24 + hours) * 60 + minutes) * 60 + seconds) {}
  int64_t GetTimeSpan() const { return m_seconds; }
  int64_t GetTotalSeconds() const { return m_seconds; }
  int64_t GetTotalMinutes() const { return m_seconds / 60; }
  int64_t GetTotalHours() const { return m_seconds / 3600; }
  int64_t GetDays() const { return m_seconds / 86400; }

 private:
  int64_t m_seconds = 0;
};

// Calendar time in whole seconds; the broken-down fields are local time.
class NVS_API CTime {
 public:
  CTime() = default;
  explicit CTime(time_t t) : m_time(t) {}
  // Local time; fields out of range are normalised as mktime does. An
  // impossible time gives -1 (GetTime).
  CTime(int year, int month, int day, int hour, int minute, int second);

  static CTime GetCurrentTime();
  time_t GetTime() const { return m_time; }

  int GetYear() const;
  int GetMonth() const;      // 1..12
  int GetDay() const;        // 1..31
  int GetHour() const;
  int GetMinute() const;
  int GetSecond() const;
  int GetDayOfWeek() const;  // 1 = Sunday

  // strftime in the C locale on local time; "" when the time cannot be
  // broken down or the format is NULL.
  CString Format(const char* format) const;
  CString FormatGmt(const char* format) const;

  CTimeSpan operator-(const CTime& other) const { return CTimeSpan(static_cast<int64_t>(m_time) - other.m_time); }
  CTime operator+(const CTimeSpan& s) const { return CTime(static_cast<time_t>(m_time + s.GetTimeSpan())); }
  CTime operator-(const CTimeSpan& s) const { return CTime(static_cast<time_t>(m_time - s.GetTimeSpan())); }
  bool operator==(const CTime& o) const { return m_time == o.m_time; }
  bool operator!=(const CTime& o) const { return m_time != o.m_time; }
  bool operator<(const CTime& o) const { return m_time < o.m_time; }
  bool operator>(const CTime& o) const { return m_time > o.m_time; }
  bool operator<=(const CTime& o) const { return m_time <= o.m_time; }
  bool operator>=(const CTime& o) const { return m_time >= o.m_time; }

 private:
  bool Local(struct tm* out) const;
  time_t m_time = 0;
};
