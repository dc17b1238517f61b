// The motion detection commands through the send seam: the threshold limit,
// the rectangle raised on send (signed) and lowered on read (unsigned), the
// area wire form, the fixed clear text, the macroblock form and the motion
// levels.
#include "CCMDMD.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TraceSite.h"
#include "command_fixtures.h"

namespace {

// Drives CCMDMD with canned replies and compares the exact command lines it sends and the values
// it reads back. The read tests queue replies with Answer in the order of the calls to come, make
// the calls, then check the return value, the out-parameters and the lines collected in sent.
// Out-parameters are usually pre-filled with marker values, which shows what a failing read had
// already written before it gave up. The write tests pair a call with its full expected line, so a
// changed blank, comma or semicolon fails them.
class MD : public Seam<CCMDMD> {
 public:
  using CCMDMD::CMD_ParseMDArea;
  using CCMDMD::CMD_ParseMDAreaEx;
  using CCMDMD::CMD_ParseMDInfo;
  using CCMDMD::CMD_ParseMDInfoEx;
};
using Days = std::vector<DATA_TIME_S>;
using Areas = std::vector<MD_Area_Ex_S>;

// The value-initialised struct leaves no field undefined. Edges go in as left, top, right, bottom
// and are stored as given, so a test can build an inverted rectangle.
MD_Area_Ex_S Area(int en, int l, int t, int r, int b, unsigned th) {
  MD_Area_Ex_S a{};
  a.enable = en;
  a.area = CRect(l, t, r, b);
  a.thresh = th;
  return a;
}

// Matches the whole text of a verbose line; a line that merely contains the text, or has another
// level, does not count.
bool HasTrace(const TraceCapture& traces, const std::string& text) {
  for (const auto& l : traces.Lines())
    if (l.level == TRACE_LEVEL_VERBOSE && l.text == text) return true;
  return false;
}

TEST(CCMDMDSet, Lines) {
  // The fields are day, enable flag, time. On the wire an entry is "day:value", where bit 31 of
  // the value carries the flag and the lower bits the time: {1, 1, 0} becomes 1:-2147483648, and
  // {0, 0, 5} becomes 0:5.
  const Days one{{1, 1, 0}};
  const Days empty;
  const Days eight(8, DATA_TIME_S{1, 1, 1});
  const Days mon{{0, 0, 5}};
  // A null expected line marks a refused call. The single rectangle is put in order before
  // sending: left 50 with right 10 sends right 50, and top 9 with bottom 3 sends bottom 9. The
  // area form sends its edges untouched, so 9, 8, 3, 2 stays inverted. The limit of 100 belongs to
  // the single rectangle form alone: an area threshold of 4294967295 goes out as -1 and a
  // macroblock threshold of 500 as it is. An empty area list is accepted, an empty schedule is
  // not. Texts that would add an option or a line end to the command are refused.
  ExpectLines<MD>({
      {"text", [](MD& m) { return m.CMD_SetMDInfo("1", 1, CRect(50, 40, 10, 60), 50, CString("0:5,")); },
       "mdcfg -act set -chn 1 -enable 1 -left 50 -top 40 -right 50 -bottom 60 -thresh 50 -timestrategy 0:5,"},
      {"signed", [](MD& m) { return m.CMD_SetMDInfo("1", 0, CRect(-5, 9, 10, 3), 100, CString("")); },
       "mdcfg -act set -chn 1 -enable 0 -left -5 -top 9 -right 10 -bottom 9 -thresh 100 -timestrategy "},
      {"thresh 101", [](MD& m) { return m.CMD_SetMDInfo("1", 1, CRect(), 101, CString("0:5,")); }, nullptr},
      {"thresh max", [](MD& m) { return m.CMD_SetMDInfo("1", 1, CRect(), 4294967295u, CString("0:5,")); }, nullptr},
      {"schedule option", [](MD& m) { return m.CMD_SetMDInfo("1", 1, CRect(), 1, CString("0:5, -x")); }, nullptr},
      {"list", [&](MD& m) { return m.CMD_SetMDInfo("1", 1, CRect(1, 2, 3, 4), 7, one); },
       "mdcfg -act set -chn 1 -enable 1 -left 1 -top 2 -right 3 -bottom 4 -thresh 7 -timestrategy 1:-2147483648,"},
      {"list empty", [&](MD& m) { return m.CMD_SetMDInfo("1", 1, CRect(), 7, empty); }, nullptr},
      {"list 8", [&](MD& m) { return m.CMD_SetMDInfo("1", 1, CRect(), 7, eight); }, nullptr},
      {"list thresh 101", [&](MD& m) { return m.CMD_SetMDInfo("1", 1, CRect(), 101, one); }, nullptr},
      {"areas none", [&](MD& m) { return m.CMD_SetMDInfoEx("1", Areas{}, mon); },
       "multimdcfg -act set -chn 1 -mdstring timestrategy=0:5,;"},
      {"areas inverted second",
       [&](MD& m) { return m.CMD_SetMDInfoEx("2", Areas{Area(1, 0, 0, 1, 1, 2), Area(-1, 9, 8, 3, 2, 4294967295u)}, mon); },
       "multimdcfg -act set -chn 2 -mdstring timestrategy=0:5,;area0=enable=1:left=0:top=0:right=1:bottom=1:thresh=2:;"
       "area1=enable=-1:left=9:top=8:right=3:bottom=2:thresh=-1:;"},
      {"areas empty schedule", [&](MD& m) { return m.CMD_SetMDInfoEx("1", Areas{Area(1, 0, 0, 1, 1, 2)}, empty); },
       nullptr},
      {"mb", [&](MD& m) { return m.CMD_SetMDInfoEx("1", 1, 500, "ff00", mon); },
       "mdmbcfg -act set -chn 1 -enable 1 -thresh 500 -mbdesc ff00 -timestrategy 0:5,;"},
      {"mb option", [&](MD& m) { return m.CMD_SetMDInfoEx("1", 1, 500, "a -x", mon); }, nullptr},
      {"mb empty schedule", [&](MD& m) { return m.CMD_SetMDInfoEx("1", 1, 500, "ff00", empty); }, nullptr},
      {"bad chn", [&](MD& m) { return m.CMD_SetMDInfoEx("1 -act del", Areas{}, mon); }, nullptr},
      {"bad chn clear", [](MD& m) { return m.CMD_ClearMDInfoEx("1\r\n"); }, nullptr},
  });
}

TEST(CCMDMDSet, AreasAndClearAreTracedBeforeSending) {
  // The capture has to exist before the commands run, as the traces are looked up in it
  // afterwards.
  TraceCapture traces;
  MD m;
  const std::string line =
      "multimdcfg -act set -chn 1 -mdstring timestrategy=0:-2147483648,;"
      "area0=enable=1:left=0:top=0:right=100:bottom=100:thresh=50:;";
  EXPECT_EQ(1, m.CMD_SetMDInfoEx("1", Areas{Area(1, 0, 0, 100, 100, 50)}, Days{{0, 1, 0}}));
  ASSERT_EQ(1u, m.sent.size());
  EXPECT_EQ(line, m.sent[0]);
  EXPECT_TRUE(HasTrace(traces, line)) << traces.All();

  // The clear text joins day and value with "=", where the ordinary set uses ":". It covers days 0
  // to 6 and areas 0 to 12, all zero, and the channel is its only variable part.
  std::string clear = "multimdcfg -act set -chn 3 -mdstring timestrategy=";
  for (int d = 0; d < 7; ++d) clear += std::to_string(d) + "=0,";
  clear += ";";
  for (int i = 0; i < 13; ++i)
    clear += "area" + std::to_string(i) + "=enable=0:left=0:top=0:right=0:bottom=0:thresh=0:;";
  EXPECT_EQ(1, m.CMD_ClearMDInfoEx("3"));
  // Two lines, because the same object has already sent the set command; the clear is the second
  // entry.
  ASSERT_EQ(2u, m.sent.size());
  EXPECT_EQ(clear, m.sent[1]);
  EXPECT_TRUE(HasTrace(traces, clear));
}

TEST(CCMDMDGet, OneRectangle) {
  // The expected values pin the order in which the reader writes its results. Enable comes first
  // and turns 0 when missing. A missing edge stops the read before the threshold, so 99 stays. A
  // schedule without its closing semicolon stops it after the threshold, which is already 5, but
  // before the rectangle, which is still 7, 7, 7, 7. The rectangle is therefore stored only once
  // the schedule has been found.
  struct Case {
    const char* name;
    std::string reply;
    int result;
    int enable;
    CRect rect;
    unsigned thresh;
    const char* schedule;
  } cases[] = {
      {"lowered", "[Success] enable=1;left=300;top=90;right=200;bottom=80;thresh=5;timestrategy=0:5,;", 1, 1,
       CRect(200, 80, 200, 80), 5, "0:5,"},
      // -5 is 4294967291 unsigned: above right, lowered to it.
      {"unsigned", "[Success] enable=1;left=-5;top=0;right=10;bottom=0;thresh=5;timestrategy=0:5,;", 1, 1,
       CRect(10, 0, 10, 0), 5, "0:5,"},
      {"any order", "[Success] timestrategy=1:2,;thresh=6;bottom=4;right=3;top=2;left=1;enable=-1;", 1, -1,
       CRect(1, 2, 3, 4), 6, "1:2,"},
      {"no bottom", "[Success] enable=1;left=1;top=2;right=3;thresh=5;timestrategy=0:5,;", 0, 1, CRect(7, 7, 7, 7),
       99, "kept"},
      {"no enable", "[Success] left=1;top=2;right=3;bottom=4;thresh=5;timestrategy=0:5,;", 0, 0, CRect(7, 7, 7, 7),
       99, "kept"},
      {"no last mark", "[Success] enable=1;left=1;top=2;right=3;bottom=4;thresh=5;timestrategy=0:5,", 0, 1,
       CRect(7, 7, 7, 7), 5, "kept"},
  };
  for (const Case& c : cases) {
    MD m;
    m.Answer(1, c.reply);
    // None of these start values occurs in a reply, so one that survives proves that the reader
    // left the parameter alone.
    int en = 42;
    CRect r(7, 7, 7, 7);
    unsigned th = 99;
    CString s = "kept";
    EXPECT_EQ(c.result, m.CMD_GetMDInfo("1", en, r, th, s)) << c.name;
    EXPECT_EQ((std::vector<std::string>{"mdcfg -act list -chn 1"}), m.sent);
    EXPECT_EQ(c.enable, en) << c.name;
    EXPECT_EQ(c.rect, r) << c.name;
    EXPECT_EQ(c.thresh, th) << c.name;
    EXPECT_EQ(std::string(c.schedule), s.str()) << c.name;
  }
  // List form: an empty schedule gives 0 with the other fields written.
  MD m;
  // Three replies for the three calls below, used in this order. The variables are carried from
  // one call to the next, so each check also depends on what the previous call left.
  m.Answer(1, "[Success] enable=1;left=1;top=2;right=3;bottom=4;thresh=5;timestrategy=;");
  m.Answer(1, "[Success] enable=1;left=1;top=2;right=3;bottom=4;thresh=5;timestrategy=3:7,0:-2147483643,;");
  m.Answer(0, "[Success] enable=2;left=1;top=2;right=3;bottom=4;thresh=9;timestrategy=0:5,;");
  int en = 42;
  CRect r(7, 7, 7, 7);
  unsigned th = 99;
  Days d{{5, 5, 5}};
  EXPECT_EQ(0, m.CMD_GetMDInfo("1", en, r, th, d));
  EXPECT_EQ(1, en);
  EXPECT_EQ(CRect(1, 2, 3, 4), r);
  EXPECT_EQ(5u, th);
  // The old entry is still there: the list is replaced only when at least one schedule entry was
  // read.
  ASSERT_EQ(1u, d.size());
  EXPECT_EQ(5, d[0].nDay);
  EXPECT_EQ(1, m.CMD_GetMDInfo("1", en, r, th, d));
  ASSERT_EQ(2u, d.size());
  // The reply names day 3 before day 0, yet the list comes back in day order.
  EXPECT_EQ(0, d[0].nDay);
  // The value -2147483643 is bit 31 plus 5, so the flag is set and the time is 5. A set flag reads
  // back as -1 although it is written as 1, so test it against zero and not against 1.
  EXPECT_EQ(-1, d[0].nEnable);
  EXPECT_EQ(5, d[0].nTime);
  EXPECT_EQ(3, d[1].nDay);
  EXPECT_EQ(0, d[1].nEnable);
  EXPECT_EQ(7, d[1].nTime);
  // A failed exchange touches nothing.
  EXPECT_EQ(0, m.CMD_GetMDInfo("1", en, r, th, d));
  EXPECT_EQ(1, en);
  EXPECT_EQ(5u, th);
  EXPECT_EQ(2u, d.size());
}

// Builds one area as the device lists it: each field ends with a colon and the area with a
// semicolon. The edges are unsigned here, matching the way they are read.
std::string AreaText(int i, int en, unsigned l, unsigned t, unsigned r, unsigned b, unsigned th) {
  return "area" + std::to_string(i) + "=enable=" + std::to_string(en) + ":left=" + std::to_string(l) +
         ":top=" + std::to_string(t) + ":right=" + std::to_string(r) + ":bottom=" + std::to_string(b) +
         ":thresh=" + std::to_string(th) + ":;";
}

TEST(CCMDMDGet, Areas) {
  const std::string a0 = AreaText(0, 1, 1, 2, 3, 4, 50);
  const std::string a1 = AreaText(1, 0, 300, 80, 200, 90, 60);
  const std::string a2 = AreaText(2, -1, 5, 6, 7, 8, 70);
  const std::string a1NoThresh = "area1=enable=0:left=1:top=1:right=2:bottom=2:;";
  // Areas are read from number 0 upwards until one is missing or incomplete, which ends the list
  // without an error: with areas 0 and 2 present, only area 0 is returned. They are stored before
  // the schedule is read, so a reply without a schedule returns 0 and still delivers its three
  // areas.
  struct Case {
    const char* name;
    std::string reply;
    int result;
    size_t areas;
    size_t days;  // 9: the pre-filled list kept
  } cases[] = {
      {"three", "[Success] timestrategy=0:5,;" + a0 + a1 + a2, 1, 3, 1},
      {"gap ends the list", "[Success] " + a0 + a2 + "timestrategy=0:5,;", 1, 1, 1},
      {"area 1 incomplete", "[Success] " + a0 + a1NoThresh + a2 + "timestrategy=0:5,;", 1, 1, 1},
      {"no schedule", "[Success] " + a0 + a1 + a2, 0, 3, 9},
      {"empty schedule", "[Success] " + a0 + "timestrategy=;", 0, 1, 9},
      {"no areas", "[Success] timestrategy=0:5,1:6,;", 1, 0, 2},
  };
  for (const Case& c : cases) {
    MD m;
    m.Answer(1, c.reply);
    // Two old entries tell replacing from appending: three areas in the reply must give 3, not 5,
    // and a reply without areas must leave the list empty.
    Areas areas{Area(9, 9, 9, 9, 9, 9), Area(9, 9, 9, 9, 9, 9)};
    Days d(9, DATA_TIME_S{6, 6, 6});
    EXPECT_EQ(c.result, m.CMD_GetMDInfoEx("1", areas, d)) << c.name;
    EXPECT_EQ((std::vector<std::string>{"multimdcfg -act list -chn 1"}), m.sent);
    ASSERT_EQ(c.areas, areas.size()) << c.name;
    EXPECT_EQ(c.days, d.size()) << c.name;
    // Holds for the row without a schedule too, so the areas are checked in full even where the
    // call returns 0.
    if (c.areas == 3) {
      EXPECT_EQ(1, areas[0].enable);
      EXPECT_EQ(CRect(1, 2, 3, 4), areas[0].area);
      EXPECT_EQ(50u, areas[0].thresh);
      EXPECT_EQ(0, areas[1].enable);
      EXPECT_EQ(CRect(200, 80, 200, 90), areas[1].area);  // left lowered
      EXPECT_EQ(60u, areas[1].thresh);
      EXPECT_EQ(-1, areas[2].enable);
      EXPECT_EQ(CRect(5, 6, 7, 8), areas[2].area);
    }
  }

  // With the threshold: read first from the whole reply.
  MD m;
  // The first "thresh=" anywhere in the text wins. The first reply has one only inside area 0, the
  // second has its own in front of the area, and the third has none, which makes the call fail
  // before areas and schedule are read.
  m.Answer(1, "[Success] " + a0 + "timestrategy=0:5,;");
  m.Answer(1, "[Success] thresh=77;" + a0 + "timestrategy=0:5,;");
  m.Answer(1, "[Success] enable=1;timestrategy=0:5,;");
  Areas areas{Area(9, 9, 9, 9, 9, 9)};
  Days d;
  unsigned th = 99;
  EXPECT_EQ(1, m.CMD_GetMDInfoEx("1", areas, d, th));
  EXPECT_EQ(50u, th);  // the area's "thresh=50:" answers
  EXPECT_EQ(1u, areas.size());
  EXPECT_EQ(1, m.CMD_GetMDInfoEx("1", areas, d, th));
  EXPECT_EQ(77u, th);
  // Two entries cannot be mistaken for the single area left by the previous call, so an unchanged
  // size shows that the list was not touched.
  areas.assign(2, Area(9, 9, 9, 9, 9, 9));
  EXPECT_EQ(0, m.CMD_GetMDInfoEx("1", areas, d, th));
  EXPECT_EQ(77u, th);
  EXPECT_EQ(2u, areas.size());  // nothing parsed
}

TEST(CCMDMDGet, Macroblock) {
  TraceCapture traces;
  MD m;
  const std::string full = "[Success] enable=1;thresh=500;mbdesc=ff00aa;timestrategy=0:5,;";
  // This reply lacks mbdesc. Enable and threshold are written by then, the description is emptied
  // rather than kept, and the schedule is never reached, so the day list stays as it was.
  m.Answer(1, "[Success] enable=1;thresh=500;timestrategy=0:5,;");
  m.Answer(1, full);
  int en = 42;
  unsigned th = 99;
  CString mb = "kept";
  Days d{{6, 6, 6}};
  EXPECT_EQ(0, m.CMD_GetMDInfoEx("1", en, th, mb, d));
  EXPECT_EQ(1, en);
  EXPECT_EQ(500u, th);
  EXPECT_EQ("", mb.str());
  EXPECT_EQ(1u, d.size());
  EXPECT_EQ(6, d[0].nDay);
  // Drops the traces of the first exchange, so the checks below can be met only by the second one.
  traces.Clear();
  EXPECT_EQ(1, m.CMD_GetMDInfoEx("1", en, th, mb, d));
  EXPECT_EQ("ff00aa", mb.str());
  ASSERT_EQ(1u, d.size());
  EXPECT_EQ(0, d[0].nDay);
  EXPECT_EQ(5, d[0].nTime);
  EXPECT_EQ((std::vector<std::string>{"mdmbcfg -act list -chn 1", "mdmbcfg -act list -chn 1"}), m.sent);
  // The reply is traced whole behind a prefix, and the description again as a line of its own.
  EXPECT_TRUE(HasTrace(traces, "strCMDReply=" + full)) << traces.All();
  EXPECT_TRUE(HasTrace(traces, "ff00aa")) << traces.All();
  // A failed exchange clears nothing.
  MD f;
  f.Answer(0, full);
  en = 42;
  th = 99;
  mb = "kept";
  EXPECT_EQ(0, f.CMD_GetMDInfoEx("1", en, th, mb, d));
  EXPECT_EQ(42, en);
  EXPECT_EQ(99u, th);
  EXPECT_EQ("kept", mb.str());
}

TEST(CCMDMDGet, MotionLevels) {
  MD m;
  // The key is spelled "precent" on the wire and has to be matched that way. Number 2 is absent,
  // so the list ends after 0 and 1 and the 9 is never read.
  const std::string reply = "[Success] precent0=3;precent1=7;precent3=9;";
  m.Answer(1, reply);
  m.Answer(1, reply);
  m.Answer(1, "[Success] precent1=7;");
  m.Answer(1, "[Success] precent1=7;");
  int level = 42;
  std::vector<MD_Mole_Ex_S> levels(3);
  EXPECT_EQ(1, m.CMD_GetMDArea(level));
  EXPECT_EQ(3, level);
  EXPECT_EQ(1, m.CMD_GetMDAreaEx(levels));
  ASSERT_EQ(2u, levels.size());
  EXPECT_EQ(3, levels[0].value);
  EXPECT_EQ(7, levels[1].value);
  // Without precent0 the single form fails and overwrites the earlier 3 with 0. The list form
  // treats the same reply as a success with no levels, so its callers must check the size and not
  // only the result.
  EXPECT_EQ(0, m.CMD_GetMDArea(level));
  EXPECT_EQ(0, level);
  EXPECT_EQ(1, m.CMD_GetMDAreaEx(levels));
  EXPECT_TRUE(levels.empty());
  EXPECT_EQ(std::vector<std::string>(4, "mdarea -act list"), m.sent);
}

}  // namespace
