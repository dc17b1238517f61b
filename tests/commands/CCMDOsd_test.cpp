// The OSD commands through the send seam: the name limit in code-page bytes
// and its UTF-8 form on the wire, the tops' +1 after a full parse, and the
// double-byte character count.
#include "CCMDOsd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "command_fixtures.h"
#include "commands/OsdText.h"

namespace {

// CMD_GetStrlen is opened here so that the character count can be tested on raw buffers without a
// command.
class Osd : public Seam<CCMDOsd> {
 public:
  using CCMDOsd::CMD_GetStrlen;
  using CCMDOsd::CMD_ParseOSDcfg;
};

// An empty channel is accepted and leaves two spaces after -chn, while an empty name is refused.
// Positions keep only their low 32 bits, read as signed: 2147483648 becomes -2147483648 and
// 4294967297 becomes 1. A name of 24 bytes is the longest that passes.
TEST(CCMDOsdSet, Lines) {
  ExpectLines<Osd>({
      {"osd", [](Osd& o) { return o.CMD_SetOSD("", "A", 1, 0, 1); },
       "osdcfg -act set -chn  -name A -nameen 1 -timeen 0 -bpsen 1"},
      {"osd empty name", [](Osd& o) { return o.CMD_SetOSD("1", "", 1, 0, 1); }, nullptr},
      {"osd ex", [](Osd& o) { return o.CMD_SetOSDEx("1", "A", 1, 10, -5, 0, 0, 7, 1, 3, 4); },
       "osdcfg -act set -chn 1 -name A -nameen 1 -nameleft 10 -nametop -5 -timeen 0 -timeleft 0 -timetop 7 -bpsen 1 "
       "-bpsleft 3 -bpstop 4"},
      // Positions travel as 32-bit numbers.
      {"osd ex wide", [](Osd& o) { return o.CMD_SetOSDEx("1", "A", 0, 2147483648L, 4294967297L, 0, 0, 0, 0, 0, -1); },
       "osdcfg -act set -chn 1 -name A -nameen 0 -nameleft -2147483648 -nametop 1 -timeen 0 -timeleft 0 -timetop 0 "
       "-bpsen 0 -bpsleft 0 -bpstop -1"},
      {"osd ex empty name", [](Osd& o) { return o.CMD_SetOSDEx("1", "", 1, 0, 0, 0, 0, 0, 0, 0, 0); }, nullptr},
      {"name", [](Osd& o) { return o.CMD_SetOSDChannelName("2", "Front door"); },
       "osdcfg -act set -chn 2 -name Front door"},
      {"name 24", [](Osd& o) { return o.CMD_SetOSDChannelName("2", std::string(24, 'n').c_str()); },
       "osdcfg -act set -chn 2 -name nnnnnnnnnnnnnnnnnnnnnnnn"},
      {"name 25", [](Osd& o) { return o.CMD_SetOSDChannelName("2", std::string(25, 'n').c_str()); }, nullptr},
      {"name empty", [](Osd& o) { return o.CMD_SetOSDChannelName("2", ""); }, nullptr},
      {"name show", [](Osd& o) { return o.CMD_SetOSDChannelShow("1", -1); }, "osdcfg -act set -chn 1 -nameen -1"},
      {"time show", [](Osd& o) { return o.CMD_SetOSDTimeShow("1", 1); }, "osdcfg -act set -chn 1 -timeen 1"},
      {"bps show", [](Osd& o) { return o.CMD_SetOSDBpsShow("1", 0); }, "osdcfg -act set -chn 1 -bpsen 0"},
  });
}

TEST(CCMDOsdSet, TextsThatWouldChangeTheLineAreRefused) {
  // The length argument keeps the zero byte inside the text. Built from a plain literal, the
  // string would end there and look like a valid channel "1".
  const CString badChn[] = {"1\r\n", "1 -act del", CString("1\0", 2)};
  const CString badName[] = {"Gate -x", "Gate\n", CString("Gate\0 -x", 8)};
  // Covers the three setters that take both a channel and a name, so each bad text is tried in all
  // of them with the other argument valid.
  auto refusedAll = [](Osd& o, const CString& chn, const CString& name) {
    EXPECT_EQ(0, o.CMD_SetOSD(chn, name, 1, 1, 1));
    EXPECT_EQ(0, o.CMD_SetOSDEx(chn, name, 1, 1, 1, 1, 1, 1, 1, 1, 1));
    EXPECT_EQ(0, o.CMD_SetOSDChannelName(chn, name));
  };
  for (const CString& chn : badChn) {
    Osd o;
    refusedAll(o, chn, "A");
    EXPECT_EQ(0, o.CMD_SetOSDChannelShow(chn, 1));
    EXPECT_EQ(0, o.CMD_SetOSDTimeShow(chn, 1));
    EXPECT_EQ(0, o.CMD_SetOSDBpsShow(chn, 1));
    CString name = "kept";
    int s[3] = {9, 9, 9};
    long p[6] = {9, 9, 9, 9, 9, 9};
    // The getters must check the channel too, because it becomes part of the request. They have to
    // refuse before writing, so the name and the nines stay as they were.
    EXPECT_EQ(0, o.CMD_GetOSD(chn, name, s[0], s[1], s[2]));
    EXPECT_EQ(0, o.CMD_GetOSDEx(chn, name, s[0], p[0], p[1], s[1], p[2], p[3], s[2], p[4], p[5]));
    EXPECT_EQ("kept", name);
    for (int v : s) EXPECT_EQ(9, v);
    for (long v : p) EXPECT_EQ(9, v);
    // The streamed sent[0] is evaluated only when the check fails, which means the list has an
    // element by then.
    EXPECT_TRUE(o.sent.empty()) << o.sent[0];
  }
  for (const CString& name : badName) {
    Osd o;
    refusedAll(o, "1", name);
    EXPECT_TRUE(o.sent.empty()) << o.sent[0];
  }
}

// The limit of 24 counts bytes in the active code page, before conversion. 24 bytes of E9 in page
// 1252 grow to 48 bytes of UTF-8 and pass, and 12 double-byte characters in page 936 become 36
// bytes. A lone lead byte can't be converted and is refused.
TEST(CCMDOsdSet, NamesGoOutAsUtf8) {
  struct Case {
    unsigned int page;
    std::string name;
    const char* sentName;  // nullptr: refused
  } cases[] = {
      {1252, "Caf\xE9", "Caf\xC3\xA9"},
      {1252, std::string(24, '\xE9'), nullptr},  // filled in below: 48 bytes
      {1252, std::string(25, '\xE9'), nullptr},
      {936, std::string("\xD6\xD0\xD6\xD0\xD6\xD0\xD6\xD0\xD6\xD0\xD6\xD0\xD6\xD0\xD6\xD0\xD6\xD0\xD6\xD0\xD6\xD0\xD6\xD0"),
       nullptr},
      // Names that do not convert are refused, not sent empty.
      {65001, "\xC3", nullptr},
      {936, "\xD6", nullptr},
      {936, "ab\xD6", nullptr},
  };
  // These strings must outlive the loop, since the table stores only pointers into them. The
  // pointers are taken after the last append, because growing a string may move its buffer.
  std::string e48, zhong36;
  for (int i = 0; i < 24; ++i) e48 += "\xC3\xA9";
  for (int i = 0; i < 12; ++i) zhong36 += "\xE4\xB8\xAD";
  // The rows are addressed by index. A row inserted above them shifts the indexes, and the nullptr
  // left behind would then mean "refused".
  cases[1].sentName = e48.c_str();
  cases[3].sentName = zhong36.c_str();
  for (const Case& c : cases) {
    // The code page is set for one row at a time and has to be in place before the setter converts
    // the name.
    CodePageScope page(c.page);
    Osd o;
    const int r = o.CMD_SetOSDChannelName("1", CString(c.name.c_str()));
    if (!c.sentName) {
      EXPECT_EQ(0, r) << c.page << " " << c.name.size();
      EXPECT_TRUE(o.sent.empty());
      continue;
    }
    EXPECT_EQ(1, r) << c.page;
    ASSERT_EQ(1u, o.sent.size());
    EXPECT_EQ(std::string("osdcfg -act set -chn 1 -name ") + c.sentName, o.sent[0]);
  }
}

// The conversion works in place. Valid text under page 65001 comes back unchanged, but a cut-off
// sequence leaves an empty string, so a caller must test for that before using the result.
TEST(CCMDOsdText, AnsiToUtf8) {
  {
    CodePageScope page(1252);
    CString t = "Caf\xE9";
    AnsiToUtf8(t);
    EXPECT_EQ("Caf\xC3\xA9", t.str());
  }
  {
    CodePageScope page(65001);
    CString t = "ok \xC3\xA9";
    AnsiToUtf8(t);
    EXPECT_EQ("ok \xC3\xA9", t.str());
    t = "bad \xC3";
    AnsiToUtf8(t);
    EXPECT_EQ("", t.str());
  }
}

// In a full reply each top gains 1 and the left positions do not: 10 becomes 11 while nameleft
// stays 10. The addition wraps at 32 bits, so 2147483647 becomes -2147483648. When bpstop is
// missing, the tops stay as read and the name stays in UTF-8, since both steps wait for a complete
// reply. A missing switch is set to 0, but a missing position keeps 99.
TEST(CCMDOsdGet, OsdEx) {
  const char kFull[] =
      "[Success] name=Gate;nameen=1;nameleft=10;nametop=10;timeen=0;timeleft=5;timetop=0;bpsen=1;bpsleft=7;"
      "bpstop=20;";
  struct Case {
    const char* name;
    int sendResult;
    const char* reply;
    int result;
    const char* text;
    int sw[3];    // nameen, timeen, bpsen
    long pos[6];  // nameleft, nametop, timeleft, timetop, bpsleft, bpstop; 99 = untouched
  } cases[] = {
      {"full", 1, kFull, 1, "Gate", {1, 0, 1}, {10, 11, 5, 1, 7, 21}},
      {"failed send", 0, kFull, 0, "kept", {99, 99, 99}, {99, 99, 99, 99, 99, 99}},
      {"wrap and negative", 1,
       "[Success] name=G;nameen=1;nameleft=-5;nametop=2147483647;timeen=0;timeleft=4294967295;timetop=-1;bpsen=1;"
       "bpsleft=7;bpstop=20;",
       1, "G", {1, 0, 1}, {-5, -2147483648L, -1, 0, 7, 21}},
      {"no bpstop", 1,
       "[Success] name=Caf\xC3\xA9;nameen=1;nameleft=10;nametop=10;timeen=0;timeleft=5;timetop=0;bpsen=1;bpsleft=7;",
       0, "Caf\xC3\xA9", {1, 0, 1}, {10, 10, 5, 0, 7, 99}},
      {"no nameleft", 1, "[Success] name=G;nameen=3;nametop=10;", 0, "G", {3, 99, 99}, {99, 99, 99, 99, 99, 99}},
      {"no timeen", 1, "[Success] name=G;nameen=3;nameleft=1;nametop=2;timeleft=5;", 0, "G", {3, 0, 99},
       {1, 2, 99, 99, 99, 99}},
  };
  for (const Case& c : cases) {
    // Page 1252 would turn C3 A9 into a single E9, which is how the "no bpstop" row can tell that
    // the name was not converted.
    CodePageScope page(1252);
    Osd o;
    o.Answer(c.sendResult, c.reply);
    CString name = "kept";
    int sw[3] = {99, 99, 99};
    long p[6] = {99, 99, 99, 99, 99, 99};
    EXPECT_EQ(c.result, o.CMD_GetOSDEx("3", name, sw[0], p[0], p[1], sw[1], p[2], p[3], sw[2], p[4], p[5])) << c.name;
    EXPECT_EQ(c.text, name.str()) << c.name;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(c.sw[k], sw[k]) << c.name << " switch " << k;
    for (int k = 0; k < 6; ++k) EXPECT_EQ(c.pos[k], p[k]) << c.name << " position " << k;
    ASSERT_EQ(1u, o.sent.size());
    EXPECT_EQ("osdcfg -act list -chn 3", o.sent[0]);
  }
}

// After a complete reply the name is converted to the active page. A character that page 1252
// lacks becomes "?", while page 936 has it as D6 D0. Without bpsen the result is 0, the switch is
// set to 0 and the name keeps its UTF-8 bytes.
TEST(CCMDOsdGet, Osd) {
  struct Case {
    unsigned int page;
    int sendResult;
    const char* reply;
    int result;
    const char* text;
    int sw[3];
  } cases[] = {
      {1252, 1, "[Success] name=Caf\xC3\xA9;nameen=1;timeen=0;bpsen=1;", 1, "Caf\xE9", {1, 0, 1}},
      {1252, 1, "[Success] name=\xE4\xB8\xAD;nameen=1;timeen=0;bpsen=1;", 1, "?", {1, 0, 1}},
      {936, 1, "[Success] name=\xE4\xB8\xAD;nameen=1;timeen=0;bpsen=1;", 1, "\xD6\xD0", {1, 0, 1}},
      {1252, 1, "[Success] name=Caf\xC3\xA9;nameen=1;timeen=1;", 0, "Caf\xC3\xA9", {1, 1, 0}},
      {1252, 0, "[Success] name=A;nameen=1;timeen=0;bpsen=1;", 0, "kept", {99, 99, 99}},
  };
  for (const Case& c : cases) {
    CodePageScope page(c.page);
    Osd o;
    o.Answer(c.sendResult, c.reply);
    CString name = "kept";
    int sw[3] = {99, 99, 99};
    EXPECT_EQ(c.result, o.CMD_GetOSD("1", name, sw[0], sw[1], sw[2])) << c.reply;
    EXPECT_EQ(c.text, name.str()) << c.reply;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(c.sw[k], sw[k]) << c.reply << " switch " << k;
    EXPECT_EQ((std::vector<std::string>{"osdcfg -act list -chn 1"}), o.sent);
  }
}

// A high byte and the byte after it count as one character: "abc" plus B0 A1 gives 4, and B0 A1 B0
// gives 2. A high byte right before the terminator counts as one, and the scan must not step over
// the terminator as if it were the second half.
TEST(CCMDOsdText, StrlenStopsAtTheTerminator) {
  struct Case {
    const char* text;
    size_t bytes;
    int count;
  } cases[] = {
      {"abc\xB0\xA1", 5, 4}, {"a\xB0", 2, 2}, {"\xB0", 1, 1}, {"", 0, 0}, {"\xB0\xA1\xB0", 3, 2},
  };
  Osd o;
  for (const Case& c : cases) {
    // A heap buffer ending exactly at the terminator, so ASan sees any read
    // beyond it.
    std::unique_ptr<char[]> buf(new char[c.bytes + 1]);
    // Copies one byte more than the text, which brings along the literal's own terminator.
    std::memcpy(buf.get(), c.text, c.bytes + 1);
    EXPECT_EQ(c.count, o.CMD_GetStrlen(buf.get())) << c.bytes;
  }
  // A null pointer counts as empty text.
  EXPECT_EQ(0, o.CMD_GetStrlen(nullptr));
}

}  // namespace
