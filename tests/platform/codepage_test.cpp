/*
 * Checks the code page functions: which page is active, how text converts between multibyte and
 * wide form, and how digits parse and names compare. The active page is shared by the whole
 * process, so the fixture drops any pin after each of its tests. Conversions given CP_ACP read
 * that shared page, while those given CP_UTF8 or a number do not depend on it. The parsing and
 * comparing tests pin no page and therefore use plain TEST.
 */
#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

class CodePage : public ::testing::Test {
 protected:
  void TearDown() override { NvsResetACP(); }
};

TEST_F(CodePage, FollowsLocaleAndCanBePinned) {
  // The suite runs under LC_ALL=C and the library never calls setlocale:
  // the C locale's ASCII codeset counts as UTF-8.
  EXPECT_EQ(GetACP(), 65001u);
  EXPECT_EQ(NvsGetACPName(), "UTF-8");

  ASSERT_TRUE(NvsSetACP(936));
  EXPECT_EQ(GetACP(), 936u);
  EXPECT_EQ(NvsGetACPName(), "GBK");
  ASSERT_TRUE(NvsSetACPName("CP1252"));
  EXPECT_EQ(GetACP(), 1252u);
  ASSERT_TRUE(NvsSetACPName("ISO-8859-1"));
  EXPECT_EQ(GetACP(), 28591u);
  ASSERT_TRUE(NvsSetACPName("POSIX"));
  EXPECT_EQ(GetACP(), 65001u);

  // Unknown pages are refused and change nothing.
  ASSERT_TRUE(NvsSetACP(1252));
  // 1252 is pinned first because it differs from the locale's 65001, so a refused call that fell
  // back to the default would show in the check below.
  EXPECT_FALSE(NvsSetACP(4242));
  EXPECT_FALSE(NvsSetACPName("NO-SUCH-CODESET"));
  EXPECT_FALSE(NvsSetACPName(nullptr));
  EXPECT_EQ(GetACP(), 1252u);

  NvsResetACP();
  EXPECT_EQ(GetACP(), 65001u);
}

TEST_F(CodePage, LeadBytesOnlyUnderDoubleBytePages) {
  EXPECT_TRUE(IsDBCSLeadByteEx(936, 0x81));
  EXPECT_TRUE(IsDBCSLeadByteEx(936, 0xFE));
  EXPECT_FALSE(IsDBCSLeadByteEx(936, 0x80));
  EXPECT_FALSE(IsDBCSLeadByteEx(936, 'a'));
  // 0xC3 starts a two-byte UTF-8 sequence, but UTF-8 is not a double-byte page, so it has no lead
  // bytes in this sense.
  EXPECT_FALSE(IsDBCSLeadByteEx(65001, 0xC3));
  EXPECT_FALSE(IsDBCSLeadByteEx(1252, 0xD6));
  ASSERT_TRUE(NvsSetACP(936));
  // Without a page argument the active page decides, so the same byte changes its answer when the
  // pin moves to 65001.
  EXPECT_TRUE(IsDBCSLeadByte(0xD6));
  ASSERT_TRUE(NvsSetACP(65001));
  EXPECT_FALSE(IsDBCSLeadByte(0xD6));
}

TEST_F(CodePage, TwoCallInterface) {
  // Whole text with its terminator: an empty text needs 1 unit.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "", -1, nullptr, 0), 1);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"", -1, nullptr, 0, nullptr, nullptr), 1);

  // The literal is split because 'a' is a hex digit and would otherwise be read as part of the
  // \xAD escape.
  const char* text = "\xE4\xB8\xAD" "a";
  // A null buffer with size 0 asks for the count: the three UTF-8 bytes give one unit, 'a' the
  // second and the terminator the third.
  int need = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  ASSERT_EQ(need, 3);
  // Filled with ones so that the zero expected in wbuf[2] must have been written by the call.
  wchar_t wbuf[3] = {1, 1, 1};
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, wbuf, 2), 0);  // too small
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, wbuf, need), 3);
  EXPECT_EQ(wbuf[0], static_cast<wchar_t>(0x4E2D));
  EXPECT_EQ(wbuf[1], L'a');
  EXPECT_EQ(wbuf[2], L'\0');
  // An explicit length converts exactly those bytes (no terminator).
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, 3, nullptr, 0), 1);

  // Strict flag: ill-formed input fails instead of giving U+FFFD.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xC3", -1, nullptr, 0), 2);
  // A lone 0xC3 lacks its continuation byte. The lenient call above counts one U+FFFD plus the
  // terminator, while the strict one returns 0 for the whole text.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xC3", -1, nullptr, 0), 0);

  // Bad arguments.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, nullptr, 0), 0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", 0, nullptr, 0), 0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", -2, nullptr, 0), 0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", -1, nullptr, 5), 0);
  EXPECT_EQ(MultiByteToWideChar(4242, 0, "a", -1, nullptr, 0), 0);
}

TEST_F(CodePage, DefaultCharacterTowardCodePage) {
  ASSERT_TRUE(NvsSetACP(1252));
  const wchar_t text[] = L"?\u4E2Dx";
  char buf[8] = {};
  BOOL used = FALSE;
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, buf, sizeof buf, nullptr, &used), 4);
  EXPECT_STREQ(buf, "??x");
  EXPECT_TRUE(used);
  // A caller's default character replaces only the unmappable one.
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, buf, sizeof buf, "#", &used), 4);
  EXPECT_STREQ(buf, "?#x");
  // The flag is still TRUE from the call before, so this also shows that a lossless conversion
  // sets it back to FALSE.
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, L"ok", -1, buf, sizeof buf, nullptr, &used), 3);
  EXPECT_FALSE(used);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, WC_ERR_INVALID_CHARS, text, -1, buf, sizeof buf, nullptr, &used), 0);
}

// Eight threads share the pinned page but convert into strings of their own, so state shared
// inside the converters would show up as a mismatch. The counter is atomic because the threads
// raise it together.
TEST_F(CodePage, ConcurrentConversionsAgree) {
  ASSERT_TRUE(NvsSetACP(936));
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&bad] {
      for (int i = 0; i < 200; ++i) {
        std::wstring w;
        std::string s;
        if (!NvsMultiByteToWide(CP_ACP, "\xD6\xD0" "a", 3, true, w) || w != L"\u4E2Da") ++bad;
        if (!NvsWideToMultiByte(CP_UTF8, w.data(), w.size(), true, s) || s != "\xE4\xB8\xAD" "a") ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// One text with its expected value from each parser; i32 and u32 are the same 32 bits read as
// signed and unsigned.
struct NumberCase {
  const char* text;
  int32_t i32;
  uint32_t u32;
  int64_t i64;
};

// Values wrap instead of clamping: 4294967296 is 2^32, so it gives 0 in 32 bits but keeps its
// value in 64. Parsing skips leading blanks, takes one sign and stops at the first non-digit, so
// "- 5" gives 0.
TEST(Atoi, WrapsLikeThirtyTwoBitAccumulation) {
  const NumberCase cases[] = {
      {"0", 0, 0u, 0},
      {"25fps", 25, 25u, 25},
      {"  \t\n-17 apples", -17, 0xFFFFFFEFu, -17},
      {"+8", 8, 8u, 8},
      {"4294967295", -1, 0xFFFFFFFFu, 4294967295LL},
      {"-1", -1, 0xFFFFFFFFu, -1},
      {"2147483648", INT32_MIN, 0x80000000u, 2147483648LL},
      {"-2147483648", INT32_MIN, 0x80000000u, -2147483648LL},
      {"4294967296", 0, 0u, 4294967296LL},
      {"18446744073709551615", -1, 0xFFFFFFFFu, -1},
      // 10^23 - 1 modulo 2^32 and 2^64.
      {"99999999999999999999999", static_cast<int32_t>(0xF67FFFFFu), 0xF67FFFFFu, 0x2C7E14AF67FFFFFLL},
      {"abc", 0, 0u, 0},
      {"-", 0, 0u, 0},
      {"", 0, 0u, 0},
      {"- 5", 0, 0u, 0},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(NvsAtoi32(c.text), c.i32) << c.text;
    EXPECT_EQ(NvsAtou32(c.text), c.u32) << c.text;
    EXPECT_EQ(NvsAtoi64(c.text), c.i64) << c.text;
  }
  EXPECT_EQ(NvsAtoi32(nullptr), 0);
  EXPECT_EQ(NvsAtoi64(nullptr), 0);
}

TEST(CRuntime, CaseInsensitiveCompare) {
  EXPECT_EQ(_strnicmp("CSeq: 3", "cseq: 9", 5), 0);
  EXPECT_NE(_strnicmp("abc", "abd", 3), 0);
  EXPECT_EQ(_stricmp("RTSP/1.0", "rtsp/1.0"), 0);
}

}  // namespace
