// The weekly schedule text: writer, reader and round trips.
#include "commands/TimeStrategy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_fixtures.h"

namespace {

using List = std::vector<DATA_TIME_S>;

// Takes the time as unsigned so that values with bit 31 set, such as 0x80000005, can be written
// directly; the cast stores the same bits in the signed field.
DATA_TIME_S Day(int32_t d, int32_t e, uint32_t t) { return DATA_TIME_S{d, e, static_cast<int32_t>(t)}; }

// Compares position by position, so the same days in another order are not equal.
bool Same(const List& a, const List& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].nDay != b[i].nDay || a[i].nEnable != b[i].nEnable || a[i].nTime != b[i].nTime) return false;
  return true;
}

std::string Show(const List& l) {
  std::string s;
  for (const auto& e : l) s += "{" + std::to_string(e.nDay) + "," + std::to_string(e.nEnable) + "," +
                               std::to_string(e.nTime) + "}";
  return s;
}

// The writer accepts 1 to 7 entries, counted before days outside 0 to 6 are dropped, so a list
// with just day 7 succeeds with an empty text. Bit 31 of the number holds the on/off state: {4,
// -7, 5} becomes 0x80000005, printed as -2147483643, and the largest time switched on becomes -1.
// For a day that is off the bit is cleared.
TEST(TimeStrategyWriter, Texts) {
  struct Case {
    const char* name;
    List list;
    int result;
    const char* text;  // nullptr: left as it was
  } cases[] = {
      {"empty list", {}, 0, nullptr},
      {"eight entries", List(8, Day(0, 0, 0)), 0, nullptr},
      {"seven entries", List(7, Day(1, 0, 2)), 1, "1:2,1:2,1:2,1:2,1:2,1:2,1:2,"},
      {"only day 7", {Day(7, 1, 5)}, 1, ""},
      {"days outside dropped", {Day(-1, 0, 1), Day(2, 0, 3), Day(9, 0, 1)}, 1, "2:3,"},
      {"on with time 0", {Day(3, 1, 0)}, 1, "3:-2147483648,"},
      {"off clears bit 31", {Day(3, 0, 0x80000005u)}, 1, "3:5,"},
      {"any nonzero enable is on", {Day(4, -7, 5)}, 1, "4:-2147483643,"},
      {"three days", {Day(0, 0, 5), Day(1, 1, 5), Day(2, 0, 0)}, 1, "0:5,1:-2147483643,2:0,"},
      {"list order, repeats kept", {Day(5, 0, 1), Day(0, 0, 2), Day(5, 1, 3)}, 1, "5:1,0:2,5:-2147483645,"},
      {"max time", {Day(6, 0, 0x7FFFFFFFu), Day(6, 1, 0x7FFFFFFFu)}, 1, "6:2147483647,6:-1,"},
  };
  for (const Case& c : cases) {
    // Shows the difference between a refused list, which leaves this text, and a successful one,
    // which replaces it even with an empty text.
    CString text = "previous";
    EXPECT_EQ(c.result, TimeStrategyToText(c.list, text)) << c.name;
    EXPECT_EQ(c.text ? c.text : "previous", text.str()) << c.name;
  }
}

// The reader searches for days 0 to 6 in turn, so the result is in day order and a repeated day
// gives its first entry. An entry needs its closing comma: in 0:5,1:7 day 1 is lost. A day that is
// on comes back as -1, not 1, and 4294967295 splits into on and time 0x7FFFFFFF.
TEST(TimeStrategyReader, Lists) {
  struct Case {
    const char* name;
    const char* text;
    int result;
    List list;
  } cases[] = {
      {"two days", "0:5,3:-2147483648,", 1, {Day(0, 0, 5), Day(3, -1, 0)}},
      {"day order, not text order", "6:7,0:-2147483648,", 1, {Day(0, -1, 0), Day(6, 0, 7)}},
      {"4 and 1", "4:9,1:7,", 1, {Day(1, 0, 7), Day(4, 0, 9)}},
      {"no final comma", "0:5,1:7", 1, {Day(0, 0, 5)}},
      {"first occurrence", "0:5,0:9,", 1, {Day(0, 0, 5)}},
      {"not a number", "2:x,", 1, {Day(2, 0, 0)}},
      {"on, time kept", "3:-2147483643,", 1, {Day(3, -1, 5)}},
      {"wraps to 32 bits", "1:4294967295,", 1, {Day(1, -1, 0x7FFFFFFF)}},
      {"no days", "junk", 1, {}},
      {"full week",
       "0:0,1:-2147483648,2:0,3:0,4:0,5:0,6:0,", 1,
       {Day(0, 0, 0), Day(1, -1, 0), Day(2, 0, 0), Day(3, 0, 0), Day(4, 0, 0), Day(5, 0, 0), Day(6, 0, 0)}},
  };
  CCMDBase reader;
  for (const Case& c : cases) {
    List list = {Day(9, 9, 9)};  // pre-filled: cleared
    EXPECT_EQ(c.result, TimeStrategyFromText(reader, c.text, list)) << c.name;
    EXPECT_TRUE(Same(c.list, list)) << c.name << ": " << Show(list);
  }
  // An empty text is refused and leaves the list alone, whereas junk above succeeds and clears it.
  List list = {Day(9, 9, 9)};
  EXPECT_EQ(0, TimeStrategyFromText(reader, "", list));
  EXPECT_TRUE(Same({Day(9, 9, 9)}, list));
}

// A missing day is no error but is traced once, in day order. With days 0 and 6 present, days 1 to
// 5 give the five lines.
TEST(TimeStrategyReader, MissingDaysWarnThroughTheBase) {
  TraceCapture traces;
  CCMDBase reader;
  List list;
  EXPECT_EQ(1, TimeStrategyFromText(reader, "0:1,6:2,", list));
  auto lines = traces.Lines();
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ("no find [1:] in [0:1,6:2,]", lines[0].text);
  EXPECT_EQ(0x100, lines[0].level);
  EXPECT_EQ("no find [5:] in [0:1,6:2,]", lines[4].text);
}

// Runs 127 non-empty day sets with three times and two on/off patterns, 762 round trips in total.
TEST(TimeStrategy, RoundTripEveryDaySubset) {
  CCMDBase reader;
  const uint32_t times[] = {0, 1, 0x7FFFFFFFu};
  for (uint32_t mask = 1; mask < 128; ++mask) {
    for (uint32_t t : times) {
      for (int on = 0; on < 2; ++on) {
        // Written in reverse day order, with a day's on/off alternating.
        List in;
        // Odd days carry bit 31 in their time whatever their state, so the writer must go by
        // enable. Day 1 with on = 1 is off, and its stray bit has to be cleared.
        for (int d = 6; d >= 0; --d)
          if (mask & (1u << d)) in.push_back(Day(d, ((d + on) & 1) ? 5 : 0, t | (d & 1 ? 0x80000000u : 0)));
        CString text;
        ASSERT_EQ(1, TimeStrategyToText(in, text));
        List out;
        ASSERT_EQ(1, TimeStrategyFromText(reader, text, out));
        List expected;
        // Expected is in ascending day order, with the 5 used for on turned into -1 and the time
        // free of bit 31.
        for (int d = 0; d < 7; ++d)
          if (mask & (1u << d)) expected.push_back(Day(d, ((d + on) & 1) ? -1 : 0, t));
        ASSERT_TRUE(Same(expected, out)) << text.str() << " -> " << Show(out);
      }
    }
  }
  // The empty set: an empty list is refused by the writer.
  CString text = "x";
  EXPECT_EQ(0, TimeStrategyToText({}, text));
}

}  // namespace
