#include "core/HostText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The command-value table (tests/commands/value_table.h) covers the option
// rule in full; this shows the two checks side by side.
TEST(HostText, RefusesLineBreaksNulAndOptionStarts) {
  struct Case {
    std::string text;
    bool host;     // NvsIsSafeHostText
    bool request;  // NvsIsSafeRequestText
  };
  const Case cases[] = {
      {"", true, true},
      {"camera-01", true, true},
      {"-leading", false, true},
      {"-8", true, true},
      {"1\v-x", false, true},
      {"1\xc2\xa0-x", false, true},
      {"a b", true, true},
      {"a -b", false, true},
      {"a\t-b", false, true},
      {"trailing ", true, true},
      {"ends with -", false, true},
      {"x\r", false, false},
      {"x\ny", false, false},
      {std::string("a\0b", 3), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NvsIsSafeHostText(c.text.data(), c.text.size()), c.host) << c.text;
    EXPECT_EQ(NvsIsSafeRequestText(c.text.data(), c.text.size()), c.request) << c.text;
  }
  // The terminated forms stop at the NUL.
  EXPECT_TRUE(NvsIsSafeHostText("a\0 -b"));
  EXPECT_FALSE(NvsIsSafeHostText("pass -x"));
  EXPECT_FALSE(NvsIsSafeHostText(nullptr));
  EXPECT_FALSE(NvsIsSafeHostText(nullptr, 0));
  EXPECT_FALSE(NvsIsSafeRequestText(nullptr));
}

}  // namespace
