#include "TextConvert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/testhooks.h"

namespace {

// The system code page is pinned per case and released afterwards.
class AcpScope {
 public:
  explicit AcpScope(unsigned page) { ok_ = NvsSetACP(page) == TRUE; }
  ~AcpScope() { NvsResetACP(); }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

struct PageCase {
  unsigned page;
  const char* utf8;      // device text
  const char* expected;  // after Utf8ToWide then WideToAnsi
};

// The library's path from a device's UTF-8 text to text of the system code page.
TEST(TextConvert, Utf8ThroughWideToCodePage) {
  const PageCase cases[] = {
      {65001, "", ""},
      {1252, "", ""},
      {936, "", ""},
      {65001, "\xC3\xA9", "\xC3\xA9"},
      {1252, "\xC3\xA9", "\xE9"},
      {936, "\xC3\xA9", "\xA8\xA6"},
      {65001, "\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {1252, "\xE4\xB8\xAD", "?"},
      {936, "\xE4\xB8\xAD", "\xD6\xD0"},
      // Characters the page lacks become '?', the others stay.
      {1252, "a\xE4\xB8\xAD" "b\xC3\xA9", "a?b\xE9"},
      // A cut UTF-8 sequence becomes U+FFFD, then '?' in a code page.
      {65001, "\xC3", "\xEF\xBF\xBD"},
      {1252, "\xC3", "?"},
      {936, "x\xC3y", "x?y"},
  };
  for (const PageCase& c : cases) {
    AcpScope scope(c.page);
    ASSERT_TRUE(scope.ok()) << c.page;
    std::wstring wide = Utf8ToWide(c.utf8);
    EXPECT_EQ(WideToAnsi(wide.c_str()), c.expected) << "page " << c.page << " input " << c.utf8;
  }
}

TEST(TextConvert, WideValuesAndInvalidInput) {
  EXPECT_EQ(Utf8ToWide("\xC3\xA9\xE4\xB8\xAD"), std::wstring(L"\u00E9\u4E2D"));
  EXPECT_EQ(Utf8ToWide("\xC3"), std::wstring(1, static_cast<wchar_t>(0xFFFD)));
  EXPECT_EQ(Utf8ToWide("a\xFF\xFE" "b"), std::wstring(L"a\uFFFD\uFFFDb"));
  // Encoded surrogates, overlong forms and values past U+10FFFF never come
  // out as wide characters.
  for (const char* bad : {"\xED\xA0\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xF4\x90\x80\x80"}) {
    std::wstring w = Utf8ToWide(bad);
    ASSERT_FALSE(w.empty()) << bad;
    for (wchar_t c : w) EXPECT_EQ(c, static_cast<wchar_t>(0xFFFD)) << bad;
  }
  EXPECT_EQ(WideToUtf8(L"\u00E9\u4E2D"), "\xC3\xA9\xE4\xB8\xAD");
  // An ill-formed code point (a lone surrogate, or beyond U+10FFFF).
  const wchar_t bad[] = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), L'b', 0};
  EXPECT_EQ(WideToUtf8(bad), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  {
    AcpScope scope(1252);
    EXPECT_EQ(WideToAnsi(bad), "a??b");
  }
  EXPECT_TRUE(Utf8ToWide(nullptr).empty());
  EXPECT_TRUE(WideToUtf8(nullptr).empty());
  EXPECT_TRUE(AnsiToWide(nullptr).empty());
  EXPECT_TRUE(WideToAnsi(nullptr).empty());
}

TEST(TextConvert, AnsiToWideFollowsTheCodePage) {
  {
    AcpScope scope(936);
    EXPECT_EQ(AnsiToWide("\xD6\xD0"), std::wstring(L"\u4E2D"));
  }
  {
    AcpScope scope(1252);
    EXPECT_EQ(AnsiToWide("\xE9\x80"), std::wstring(L"\u00E9\u20AC"));
  }
}

TEST(TextConverter, StrictFailsWholeText) {
  AcpScope scope(936);
  TextConverter strict(true);
  std::wstring w;
  // 0xD6 is a GBK lead byte; 0x20 is not a valid trail byte, and a lead
  // byte at the end is cut.
  EXPECT_FALSE(strict.ToWide(CP_ACP, "\xD6 x", w));
  EXPECT_TRUE(w.empty());
  EXPECT_FALSE(strict.ToWide(CP_ACP, "ab\xD6", w));
  EXPECT_TRUE(w.empty());
  EXPECT_TRUE(strict.ToWide(CP_ACP, "\xD6\xD0", w));
  EXPECT_EQ(w, std::wstring(L"\u4E2D"));
  std::string s;
  EXPECT_FALSE(strict.FromWide(CP_ACP, L"\u00E9\u0E01", s));  // U+0E01 (Thai) is not in GBK
  EXPECT_TRUE(s.empty());
  EXPECT_FALSE(strict.ToWide(CP_UTF8, nullptr, w));

  TextConverter lenient(false);
  EXPECT_TRUE(lenient.ToWide(CP_ACP, "\xD6 x", w));
  EXPECT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], static_cast<wchar_t>(0xFFFD));
}

}  // namespace

// ---- the module object ------------------------------------------------------

#include "CTraceViewer.h"
#include "CVantorApp.h"
#include "platform/socket.h"

void NvsSetModuleSocketInitForTest(BOOL (*fn)(WSADATA*));

namespace {

BOOL FailingSocketInit(WSADATA*) { return FALSE; }

TEST(CVantorApp, LoadStartedTheSocketLayer) {
  // The module object's start-up ran when the program was loaded.
  EXPECT_GE(NvsSocketLayerRefCount(), 1);
}

TEST(CVantorApp, StartAndStopBalanceTheSocketLayer) {
  const int before = NvsSocketLayerRefCount();
  CVantorApp app;
  EXPECT_EQ(app.InitInstance(), TRUE);
  EXPECT_EQ(NvsSocketLayerRefCount(), before + 1);
  EXPECT_EQ(app.ExitInstance(), 0);
  EXPECT_EQ(NvsSocketLayerRefCount(), before);
  EXPECT_EQ(app.ExitInstance(), 0);  // a second stop releases nothing more
  EXPECT_EQ(NvsSocketLayerRefCount(), before);
}

TEST(CVantorApp, SocketFailureIsReportedWithoutBlocking) {
  CTraceViewer viewer;
  ASSERT_TRUE(viewer.Create(CTraceViewer::SINK_CAPTURE));
  NvsTraceResetViewerCache();
  const int before = NvsSocketLayerRefCount();
  NvsSetModuleSocketInitForTest(FailingSocketInit);
  CVantorApp app;
  testing::internal::CaptureStderr();
  BOOL ok = app.InitInstance();
  std::string err = testing::internal::GetCapturedStderr();
  NvsSetModuleSocketInitForTest(nullptr);
  EXPECT_EQ(ok, FALSE);
  EXPECT_NE(err.find("Init Windows Socket Failed...\n"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  ASSERT_TRUE(viewer.WaitForCount(1, 5000));
  std::vector<std::string> got = viewer.GetCaptured();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("$$@@16$$@@Init Windows Socket Failed..."), std::string::npos) << got[0];
  app.ExitInstance();
  EXPECT_EQ(NvsSocketLayerRefCount(), before);  // nothing to release after a failed start
  viewer.Close();
  NvsTraceResetViewerCache();
}

}  // namespace
