// The video-loss commands through the send seam: threshold limits, the list
// and text schedule forms, and the parsers.
#include "CCMDVideoLoss.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_fixtures.h"

namespace {

using Loss = Seam<CCMDVideoLoss>;
using Days = std::vector<DATA_TIME_S>;

// The type of the last argument picks the overload: a CString is sent as it stands, a list is
// first turned into schedule text. The threshold must lie in 1 to 100 and a list must hold 1 to 7
// entries. Enable is not limited, so -1 goes out. A list holding just day 7 passes the length
// check, but the day is dropped and the schedule goes out empty.
TEST(CCMDVideoLossSet, Lines) {
  ExpectLines<Loss>({
      {"text thresh 0", [](Loss& l) { return l.CMD_SetVideoLoss("1", 1, 0u, CString("0:5,")); }, nullptr},
      {"text thresh 1", [](Loss& l) { return l.CMD_SetVideoLoss("1", 1, 1u, CString("0:5,")); },
       "vlcfg -act set -chn 1 -enable 1 -thresh 1 -timestrategy 0:5,"},
      {"text thresh 100", [](Loss& l) { return l.CMD_SetVideoLoss("1", -1, 100u, CString("")); },
       "vlcfg -act set -chn 1 -enable -1 -thresh 100 -timestrategy "},
      {"text thresh 101", [](Loss& l) { return l.CMD_SetVideoLoss("1", 1, 101u, CString("0:5,")); }, nullptr},
      {"text thresh 2^32-1", [](Loss& l) { return l.CMD_SetVideoLoss("1", 1, 4294967295u, CString("0:5,")); },
       nullptr},
      {"list empty", [](Loss& l) { return l.CMD_SetVideoLoss("1", 1, 50u, Days{}); }, nullptr},
      {"list 8", [](Loss& l) { return l.CMD_SetVideoLoss("1", 1, 50u, Days(8, DATA_TIME_S{1, 1, 1})); }, nullptr},
      {"list one", [](Loss& l) { return l.CMD_SetVideoLoss("1", 1, 50u, Days{{3, 1, 0}}); },
       "vlcfg -act set -chn 1 -enable 1 -thresh 50 -timestrategy 3:-2147483648,"},
      {"list 7", [](Loss& l) {
         Days d;
         // Odd days are on, which sets bit 31 of the time. Day 1 with time 101 is therefore
         // written as -2147483648 + 101 = -2147483547, while day 2, which is off, stays 102.
         for (int i = 0; i < 7; ++i) d.push_back({i, i % 2, 100 + i});
         return l.CMD_SetVideoLoss("1", 0, 50u, d);
       },
       "vlcfg -act set -chn 1 -enable 0 -thresh 50 -timestrategy 0:100,1:-2147483547,2:102,3:-2147483545,4:104,"
       "5:-2147483543,6:106,"},
      {"list day outside", [](Loss& l) { return l.CMD_SetVideoLoss("1", 1, 50u, Days{{7, 0, 1}}); },
       "vlcfg -act set -chn 1 -enable 1 -thresh 50 -timestrategy "},
      {"list thresh 0", [](Loss& l) { return l.CMD_SetVideoLoss("1", 1, 0u, Days{{3, 1, 0}}); }, nullptr},
  });
}

// A row spoils either the channel or the schedule with a line break or a blank and dash. The call
// must return 0 before anything is sent.
TEST(CCMDVideoLossSet, TextsThatWouldChangeTheLineAreRefused) {
  struct Case {
    CString chn, schedule;
  } cases[] = {{"1\n", "0:5,"}, {"1 -act del", "0:5,"}, {"1", "0:5, -x"}, {"1", "0:5,\r\n"}};
  for (const Case& c : cases) {
    Loss l;
    EXPECT_EQ(0, l.CMD_SetVideoLoss(c.chn, 1, 50u, c.schedule));
    // The list setter and both getters take no schedule text, so they can be tested just with the
    // rows whose channel is bad. With channel 1 they would send a line and break the check at the
    // end.
    if (c.chn != "1") {
      EXPECT_EQ(0, l.CMD_SetVideoLoss(c.chn, 1, 50u, Days{{1, 1, 1}}));
      // Markers for the outputs: a refused getter must leave the numbers, the text and the list as
      // they were.
      int en = 9;
      unsigned int th = 9;
      CString text = "kept";
      Days d{{5, 5, 5}};
      EXPECT_EQ(0, l.CMD_GetVideoLoss(c.chn, en, th, text));
      EXPECT_EQ(0, l.CMD_GetVideoLoss(c.chn, en, th, d));
      EXPECT_EQ(9, en);
      EXPECT_EQ(9u, th);
      EXPECT_EQ("kept", text);
      EXPECT_EQ(1u, d.size());
    }
    // The streamed sent[0] is evaluated only if the assertion fails, that is when sent has an
    // element, so the index is valid.
    EXPECT_TRUE(l.sent.empty()) << l.sent[0];
  }
}

// The reader takes enable, then thresh, then timestrategy, and stops at the first one missing.
// Without thresh the schedule stays untouched although the reply has one. A missing enable is
// special: its output becomes 0 instead of keeping 99, and thresh is not read. An empty schedule
// counts as missing, but the text x is accepted and yields an empty list.
TEST(CCMDVideoLossGet, ListForm) {
  struct Case {
    const char* name;
    int sendResult;
    const char* reply;
    int result;
    int enable;
    unsigned int thresh;
    Days days;  // {{9,9,9}}: untouched
  } cases[] = {
      {"two days", 1, "[Success] enable=1;thresh=50;timestrategy=4:9,1:-2147483641,;", 1, 1, 50,
       {{1, -1, 7}, {4, 0, 9}}},
      {"failed send", 0, "[Success] enable=1;thresh=50;timestrategy=4:9,;", 0, 99, 99, {{9, 9, 9}}},
      {"no schedule", 1, "[Success] enable=1;thresh=50;", 0, 1, 50, {{9, 9, 9}}},
      {"empty schedule", 1, "[Success] enable=1;thresh=50;timestrategy=;", 0, 1, 50, {{9, 9, 9}}},
      {"no thresh", 1, "[Success] enable=2;timestrategy=4:9,;", 0, 2, 99, {{9, 9, 9}}},
      {"no enable", 1, "[Success] thresh=5;timestrategy=4:9,;", 0, 0, 99, {{9, 9, 9}}},
      {"no day read", 1, "[Success] enable=1;thresh=50;timestrategy=x;", 1, 1, 50, {}},
  };
  for (const Case& c : cases) {
    Loss l;
    l.Answer(c.sendResult, c.reply);
    int en = 99;
    unsigned int th = 99;
    // One impossible day as a marker: it survives when the schedule is not read, and is cleared
    // when the schedule is read but holds no days.
    Days d{{9, 9, 9}};
    EXPECT_EQ(c.result, l.CMD_GetVideoLoss("2", en, th, d)) << c.name;
    EXPECT_EQ(c.enable, en) << c.name;
    EXPECT_EQ(c.thresh, th) << c.name;
    // The sizes must match before the loop, which indexes the expected list by the length of the
    // actual one.
    ASSERT_EQ(c.days.size(), d.size()) << c.name;
    for (size_t k = 0; k < d.size(); ++k) {
      EXPECT_EQ(c.days[k].nDay, d[k].nDay) << c.name << " " << k;
      EXPECT_EQ(c.days[k].nEnable, d[k].nEnable) << c.name << " " << k;
      EXPECT_EQ(c.days[k].nTime, d[k].nTime) << c.name << " " << k;
    }
    EXPECT_EQ((std::vector<std::string>{"vlcfg -act list -chn 2"}), l.sent);
  }
}

// The text form hands over the schedule without decoding it, inner comma included. The threshold
// is read as a full unsigned 32-bit number; the setter's limit of 100 does not apply to replies.
TEST(CCMDVideoLossGet, TextForm) {
  Loss l;
  int en = 99;
  unsigned int th = 99;
  CString text = "kept";
  l.Answer(1, "[Success] enable=1;thresh=4294967295;timestrategy=0:5,;");
  EXPECT_EQ(1, l.CMD_GetVideoLoss("1", en, th, text));
  EXPECT_EQ(1, en);
  EXPECT_EQ(4294967295u, th);
  EXPECT_EQ("0:5,", text);
  text = "kept";
  l.Answer(1, "[Success] enable=0;thresh=3;");
  EXPECT_EQ(0, l.CMD_GetVideoLoss("1", en, th, text));
  EXPECT_EQ(0, en);
  EXPECT_EQ(3u, th);
  EXPECT_EQ("kept", text);
  // The failed send offers thresh=4, so the 3 left by the previous reply shows that nothing was
  // parsed.
  l.Answer(0, "[Success] enable=1;thresh=4;timestrategy=0:5,;");
  EXPECT_EQ(0, l.CMD_GetVideoLoss("1", en, th, text));
  EXPECT_EQ(3u, th);
  EXPECT_EQ((std::vector<std::string>(3, "vlcfg -act list -chn 1")), l.sent);
}

}  // namespace
