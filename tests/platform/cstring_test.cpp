/*
 * Checks the string, array, rectangle and time classes by comparing their results with literal
 * values. Much of it probes the edges: positions and counts out of range, null and empty text, and
 * arguments that point into the object being changed. Direct writes into a CString go through
 * GetBuffer and must be closed by ReleaseBuffer, which sets the length again. Case mapping depends
 * on the process-wide code page, so its test pins pages and resets them at the end. PrintTo lets a
 * failed comparison show the string's text.
 */
#include "platform/cstring.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <cstdlib>
#include <string>

#include "platform/codepage.h"

// Readable failure output.
inline void PrintTo(const CString& s, std::ostream* os) { *os << '"' << s.GetString() << '"'; }

namespace {

// One Mid call with its expected text. As -1 selects the one-argument overload, the table uses -5
// to cover a negative count.
struct SubCase {
  const char* text;
  int first;
  int count;  // -1: the one-argument Mid
  const char* expected;
};

// A negative start moves to 0 and the count then applies in full, so (-3, 2) gives "ab". INT_MAX
// as both start and count covers a sum that does not fit an int.
TEST(CString, MidClampsLikeTheOriginal) {
  const SubCase cases[] = {
      {"abcdef", 2, 2, "cd"},   {"abcdef", 2, -1, "cdef"},  {"abcdef", -3, 2, "ab"},
      {"abcdef", 4, 100, "ef"}, {"abcdef", 6, 1, ""},       {"abcdef", 7, 1, ""},
      {"abcdef", 1, -5, ""},    {"abcdef", INT_MAX, INT_MAX, ""}, {"abcdef", 3, INT_MAX, "def"},
      {"", 0, 5, ""},
  };
  for (const SubCase& c : cases) {
    CString s(c.text);
    CString got = c.count == -1 ? s.Mid(c.first) : s.Mid(c.first, c.count);
    EXPECT_STREQ(got, c.expected) << c.text << " " << c.first << " " << c.count;
  }
}

TEST(CString, LeftRightClamp) {
  CString s("hello");
  EXPECT_STREQ(s.Left(2), "he");
  EXPECT_STREQ(s.Left(-1), "");
  EXPECT_STREQ(s.Left(99), "hello");
  EXPECT_STREQ(s.Right(3), "llo");
  EXPECT_STREQ(s.Right(0), "");
  EXPECT_STREQ(s.Right(INT_MAX), "hello");
}

TEST(CString, FindOutOfRangeAndFound) {
  CString s("a=1;b=2;a=3");
  EXPECT_EQ(s.Find("a="), 0);
  // The match at 0 lies before the start and is passed over; the result 8 still counts from the
  // beginning of the string.
  EXPECT_EQ(s.Find("a=", 1), 8);
  EXPECT_EQ(s.Find("zz"), -1);
  EXPECT_EQ(s.Find("a", 100), -1);
  // Unlike in Mid, a negative start is not moved to 0: nothing is found although the text begins
  // with "a".
  EXPECT_EQ(s.Find("a", -1), -1);
  EXPECT_EQ(s.Find(static_cast<const char*>(nullptr)), -1);
  EXPECT_EQ(s.Find("", 11), 11);  // empty text is found where the search starts
  EXPECT_EQ(s.Find(';'), 3);
  EXPECT_EQ(s.Find(';', 4), 7);
  EXPECT_EQ(s.Find(';', 11), -1);
  EXPECT_EQ(s.ReverseFind('a'), 8);
  EXPECT_EQ(s.ReverseFind('x'), -1);
  EXPECT_EQ(s.FindOneOf("=;"), 1);
}

TEST(CString, ConstructionAndBytesWithNul) {
  EXPECT_TRUE(CString(static_cast<const char*>(nullptr)).IsEmpty());
  // The explicit length makes the NUL part of the text, where a plain pointer would end the string
  // after one character.
  CString bytes("a\0b", 3);
  EXPECT_EQ(bytes.GetLength(), 3);
  EXPECT_EQ(bytes.GetAt(1), '\0');
  EXPECT_EQ(bytes.GetAt(2), 'b');
  EXPECT_EQ(bytes.GetAt(3), '\0');   // out of range reads as NUL
  EXPECT_EQ(bytes.GetAt(-1), '\0');
  EXPECT_EQ(CString('x', 3), "xxx");
  EXPECT_TRUE(CString('x', 0).IsEmpty());
  EXPECT_TRUE(CString("abc", -1).IsEmpty());
}

TEST(CString, OperatorsAndComparisons) {
  CString a("abc");
  CString b = a + "def" + 'g';
  EXPECT_EQ(b, "abcdefg");
  EXPECT_EQ("x" + a, "xabc");
  // Source and target are the same buffer, so growing it must not lose the text that is still to
  // be copied.
  a += a;  // self-append
  EXPECT_EQ(a, "abcabc");
  a = static_cast<const char*>(a) + 3;  // assign from own buffer
  EXPECT_EQ(a, "abc");
  EXPECT_TRUE(CString("a") < CString("b"));
  EXPECT_TRUE(CString("ab") < CString("abc"));
  EXPECT_NE(CString("a"), "A");
  EXPECT_GT(CString("\xC0").Compare("a"), 0);  // bytes compare unsigned
  EXPECT_EQ(CString("Content-LENGTH").CompareNoCase("content-length"), 0);
  EXPECT_NE(CString("\xC9").CompareNoCase("\xE9"), 0);  // no folding beyond ASCII
  EXPECT_EQ(CString("abc").Compare(nullptr), 1);
}

TEST(CString, TrimReplaceInsertDelete) {
  CString s(" \t a b \r\n");
  s.Trim();
  EXPECT_EQ(s, "a b");
  CString t("xxaxx");
  t.TrimLeft('x');
  EXPECT_EQ(t, "axx");
  t.TrimRight("x");
  EXPECT_EQ(t, "a");
  CString all("   ");
  all.TrimRight();
  EXPECT_TRUE(all.IsEmpty());

  CString r("a.b.c");
  EXPECT_EQ(r.Replace(".", "::"), 2);
  EXPECT_EQ(r, "a::b::c");
  EXPECT_EQ(r.Replace("", "x"), 0);
  EXPECT_EQ(r.Replace(':', '-'), 4);
  EXPECT_EQ(r, "a--b--c");
  CString self("ab");
  EXPECT_EQ(self.Replace("a", self), 1);  // replacement text is the string itself
  EXPECT_EQ(self, "abb");
  EXPECT_EQ(self.Remove('b'), 2);
  EXPECT_EQ(self, "a");
  // Insert returns the new length. Position 99 is moved to the end, so "a" becomes "ayz" with
  // length 3.
  EXPECT_EQ(self.Insert(99, "yz"), 3);
  EXPECT_EQ(self.Insert(0, '<'), 4);
  EXPECT_EQ(self, "<ayz");
  // Delete returns the new length too. The count 100 is cut to the three characters after "<", and
  // the next call starts past the end and removes nothing.
  EXPECT_EQ(self.Delete(1, 100), 1);
  EXPECT_EQ(self.Delete(5, 1), 1);
}

TEST(CString, BufferRoundTrip) {
  CString s("old");
  char* p = s.GetBuffer(64);
  std::snprintf(p, 64, "%s", "new text");
  // Writing through the pointer does not update the stored length; without an argument,
  // ReleaseBuffer takes it from the first NUL.
  s.ReleaseBuffer();
  EXPECT_EQ(s.GetLength(), 8);
  EXPECT_EQ(s, "new text");
  p = s.GetBuffer(0);
  p[3] = '\0';
  s.ReleaseBuffer(-1);
  EXPECT_EQ(s, "new");
  s.GetBuffer(10);
  s.ReleaseBuffer(2);
  EXPECT_EQ(s, "ne");
  s.ReleaseBuffer(50);  // longer than the buffer: kept at the buffer's size
  EXPECT_EQ(s.GetLength(), 2);
}

TEST(CString, FormatGrowsPastSixtyFourKiB) {
  std::string big(100 * 1024, 'q');
  CString s;
  s.Format("<%s>%d", big.c_str(), 42);
  ASSERT_EQ(s.GetLength(), static_cast<int>(big.size()) + 4);
  EXPECT_EQ(s.Left(2), "<q");
  EXPECT_EQ(s.Right(3), ">42");

  CString a("abc");
  // The arguments point into the buffer that Format replaces, so the result has to be complete
  // before the old text goes.
  a.Format("%s-%s", static_cast<const char*>(a), static_cast<const char*>(a));  // own text as argument
  EXPECT_EQ(a, "abc-abc");
  a.AppendFormat("%05d", 7);
  EXPECT_EQ(a, "abc-abc00007");
  std::string longSelf(2000, 'z');
  CString b(longSelf.c_str());
  b.Format("%s!", static_cast<const char*>(b));
  EXPECT_EQ(b.GetLength(), 2001);
}

TEST(CString, CaseMappingUnderCodePages) {
  ASSERT_TRUE(NvsSetACP(936));
  // 0xB0 0x61 is a GBK character whose trail byte is 'a'; the lone 'a' after it is a letter.
  CString g("\xB0" "a" "a" "b");
  // Mapping must step by character: raising the trail byte 0x61 to 0x41 would turn the pair into
  // another character.
  g.MakeUpper();
  EXPECT_EQ(g, "\xB0" "a" "AB");
  g.MakeLower();
  EXPECT_EQ(g, "\xB0" "a" "ab");
  ASSERT_TRUE(NvsSetACP(65001));
  CString u("\xC3\xA9tE");
  u.MakeUpper();
  EXPECT_EQ(u, "\xC3\xA9TE");  // UTF-8 bytes untouched
  ASSERT_TRUE(NvsSetACP(1252));
  CString w("\xE9x");
  w.MakeUpper();
  EXPECT_EQ(w, "\xE9X");  // ASCII only
  NvsResetACP();
}

TEST(CArray, AddInsertRemoveAndBounds) {
  CArray<int, int> a;
  EXPECT_EQ(a.Add(1), 0);
  EXPECT_EQ(a.Add(3), 1);
  a.InsertAt(1, 2);
  // The size is 3 here, so indices 3 and 4 are filled with 0 and the 9 lands at 5, which makes the
  // size 6.
  a.InsertAt(5, 9);  // past the end grows with defaults
  ASSERT_EQ(a.GetSize(), 6);
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(a[1], 2);
  EXPECT_EQ(a[2], 3);
  EXPECT_EQ(a[3], 0);
  EXPECT_EQ(a[5], 9);
  a.RemoveAt(3, 2);
  ASSERT_EQ(a.GetSize(), 4);
  EXPECT_EQ(a[3], 9);
  a.RemoveAt(2, 1000);
  EXPECT_EQ(a.GetSize(), 2);
  a.RemoveAt(-1);
  a.RemoveAt(7);
  EXPECT_EQ(a.GetSize(), 2);
  // Out-of-range access yields a default value rather than reading past the end.
  EXPECT_EQ(a.GetAt(2), 0);
  // A write through an out-of-range reference is dropped: the array does not grow, and the next
  // such read gives 0, not 77.
  a.ElementAt(-4) = 77;
  EXPECT_EQ(a.GetAt(-4), 0);
  EXPECT_EQ(a.GetSize(), 2);
  a.ElementAt(1) = 5;
  EXPECT_EQ(a[1], 5);
  a.SetSize(-3);
  EXPECT_EQ(a.GetSize(), 0);

  CArray<int, int> self;
  self.Add(4);
  // The value may refer to an element of the array being grown, so it must be copied before
  // elements move.
  self.InsertAt(0, self[0], 3);  // element of the same array as the value
  EXPECT_EQ(self.GetSize(), 4);
  EXPECT_EQ(self[0], 4);
}

TEST(CStringArray, HoldsCopies) {
  CStringArray arr;
  arr.Add("one");
  CString two("two");
  arr.Add(two);
  two = "changed";
  EXPECT_EQ(arr.GetSize(), 2);
  EXPECT_EQ(arr[1], "two");
  EXPECT_TRUE(arr.GetAt(5).IsEmpty());
  arr.RemoveAll();
  EXPECT_EQ(arr.GetSize(), 0);
}

TEST(CRect, GeometryAndWrapping) {
  CRect r(10, 20, 110, 70);
  EXPECT_EQ(r.Width(), 100);
  EXPECT_EQ(r.Height(), 50);
  EXPECT_FALSE(r.IsRectEmpty());
  // Each side moves inwards, so the width shrinks by twice 10 and the height by twice 5.
  r.DeflateRect(10, 5);
  EXPECT_EQ(r, CRect(20, 25, 100, 65));
  r.OffsetRect(-20, -25);
  EXPECT_EQ(r, CRect(0, 0, 80, 40));
  EXPECT_TRUE(CRect(5, 5, 5, 9).IsRectEmpty());
  EXPECT_TRUE(CRect(5, 5, 1, 9).IsRectEmpty());
  CRect wide(INT32_MIN, 0, INT32_MAX, 1);
  // 2147483647 minus -2147483648 is 4294967295, which reads as -1 in 32 bits.
  EXPECT_EQ(wide.Width(), -1);  // wraps as a 32-bit int, no overflow trap
  CRect ov;
  EXPECT_TRUE(ov.IntersectRect(CRect(0, 0, 10, 10), CRect(5, 5, 20, 20)));
  EXPECT_EQ(ov, CRect(5, 5, 10, 10));
  // Without an overlap the result is also overwritten: the rectangle from the call above becomes
  // all zeros.
  EXPECT_FALSE(ov.IntersectRect(CRect(0, 0, 1, 1), CRect(5, 5, 6, 6)));
  EXPECT_TRUE(ov.IsRectNull());
  EXPECT_TRUE(CRect(0, 0, 2, 2).PtInRect(CPoint(1, 1)));
  // The right edge is outside the rectangle, so x = 2 misses a rectangle that spans 0 to 2.
  EXPECT_FALSE(CRect(0, 0, 2, 2).PtInRect(CPoint(2, 1)));
}

TEST(CTime, FormatFieldsAndDifference) {
  // The suite runs with TZ=UTC.
  CTime t(static_cast<time_t>(1700000000));  // 2023-11-14 22:13:20 UTC, a Tuesday
  EXPECT_EQ(t.GetYear(), 2023);
  EXPECT_EQ(t.GetMonth(), 11);
  EXPECT_EQ(t.GetDay(), 14);
  EXPECT_EQ(t.GetHour(), 22);
  // Days count from Sunday as 1, which makes Tuesday 3.
  EXPECT_EQ(t.GetDayOfWeek(), 3);
  EXPECT_EQ(t.Format("Date: %d %b %Y %H:%M:%S"), "Date: 14 Nov 2023 22:13:20");
  EXPECT_EQ(t.Format(""), "");
  EXPECT_EQ(t.Format(nullptr), "");
  CTime later = t + CTimeSpan(90);
  EXPECT_EQ((later - t).GetTotalSeconds(), 90);
  EXPECT_EQ((t - later).GetTotalSeconds(), -90);
  // These fields are local time, so they match the UTC timestamp because of the suite's TZ
  // setting.
  CTime made(2023, 11, 14, 22, 13, 20);
  EXPECT_EQ(made.GetTime(), t.GetTime());
  CTime now = CTime::GetCurrentTime();
  EXPECT_GT(now.GetTime(), t.GetTime());
}

}  // namespace
