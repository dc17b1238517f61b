// The privacy mask commands through the send seam: the exact lines with
// their two-blank texts, the rectangle raised on send and lowered on read,
// the right edge read after "left=" (not inside "bright="), the camera list
// (entries 1..7, appended), the add that lists first, and the dome clamps
// and +1.
#include "CCMDMask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TraceSite.h"
#include "command_fixtures.h"

namespace {

// Drives CCMDMask with canned replies and checks both the command lines it sends and the values it
// takes from the answers. Three command families are covered: the NVS rectangle sent with vicfg,
// the camera masks sent with ptzmask, and the Ball calls, which also use ptzmask but shift their
// ids by one. Adding a camera mask depends on reading: it lists the masks first, looks for the id,
// checks the limits and only then sends the add. The using declarations let the tests call the
// limit checks and the list parser directly, without an exchange.
class Mask : public Seam<CCMDMask> {
 public:
  using CCMDMask::CMD_CheckHeightValid_CAMERA;
  using CCMDMask::CMD_CheckIDValid_CAMERA;
  using CCMDMask::CMD_CheckNameValid_CAMERA;
  using CCMDMask::CMD_CheckWidthValid_CAMERA;
  using CCMDMask::CMD_ParseMaskInfo_CAMERA_Vector;
  using CCMDMask::CMD_ParseMaskInfo_NVS;
};

// The entry number n is part of every key, while id is a value, and the two are independent:
// MaskEntry(1, 3, "door", 5, 5) gives mask1_id=3;mask1_name=door;mask1_width=5;mask1_height=5;.
std::string MaskEntry(int n, unsigned id, const std::string& name, unsigned w, unsigned h) {
  const std::string p = "mask" + std::to_string(n) + "_";
  return p + "id=" + std::to_string(id) + ";" + p + "name=" + name + ";" + p + "width=" + std::to_string(w) + ";" +
         p + "height=" + std::to_string(h) + ";";
}

TEST(CCMDMaskSet, Lines) {
  // The NVS form raises right from 10 to 50 when left is 50, and sends its colour unchecked, so
  // 4294967295 appears as -1. The camera form takes colours up to 13 and refuses 14.
  // CMD_DelMask_CAMERA sends the id as given, while the Ball calls count from 0 and add 1: id 0 is
  // sent as 1, and 4294967295 wraps to 0 in unsigned arithmetic and is still sent.
  ExpectLines<Mask>({
      {"nvs", [](Mask& m) { return m.CMD_SetMaskInfo_NVS("1", 1, CRect(50, 20, 10, 40), 3); },
       "vicfg -chn 1 -act set -masken 1 -color 3 -left 50 -top 20 -right 50 -bottom 40"},
      {"nvs bottom raised", [](Mask& m) { return m.CMD_SetMaskInfo_NVS("1", -1, CRect(1, 30, 9, 20), 4294967295u); },
       "vicfg -chn 1 -act set -masken -1 -color -1 -left 1 -top 30 -right 9 -bottom 30"},
      // Signed comparison: left -5 is below right 10, nothing changes.
      {"nvs signed", [](Mask& m) { return m.CMD_SetMaskInfo_NVS("1", 0, CRect(-5, 0, 10, 0), 0); },
       "vicfg -chn 1 -act set -masken 0 -color 0 -left -5 -top 0 -right 10 -bottom 0"},
      {"color 13", [](Mask& m) { return m.CMD_SetMaskColor_CAMERA("1", 13); }, "ptzmask -act set -chn 1 -maskcolor 13"},
      {"color 14", [](Mask& m) { return m.CMD_SetMaskColor_CAMERA("1", 14); }, nullptr},
      {"color max", [](Mask& m) { return m.CMD_SetMaskColor_CAMERA("1", 4294967295u); }, nullptr},
      {"del", [](Mask& m) { return m.CMD_DelMask_CAMERA("1", 0); }, "ptzmask -act del -chn 1 -maskid 0"},
      {"ball del", [](Mask& m) { return m.CMD_Ball_DelVideoMask("1", 0); }, "ptzmask -act del -chn 1 -maskid 1"},
      {"ball hide", [](Mask& m) { return m.CMD_Ball_HideVideoMask("1", 0); }, "ptzmask -act hide -chn 1 -maskid 1"},
      {"ball show", [](Mask& m) { return m.CMD_Ball_ShowVideoMask("1", 0); }, "ptzmask -act show -chn 1 -maskid 1"},
      {"ball del wrap", [](Mask& m) { return m.CMD_Ball_DelVideoMask("1", 4294967295u); },
       "ptzmask -act del -chn 1 -maskid 0"},
      {"ball show wrap", [](Mask& m) { return m.CMD_Ball_ShowVideoMask("1", 4294967295u); },
       "ptzmask -act show -chn 1 -maskid 0"},
      {"ball hide wrap", [](Mask& m) { return m.CMD_Ball_HideVideoMask("1", 4294967295u); },
       "ptzmask -act hide -chn 1 -maskid 0"},
      {"bad chn", [](Mask& m) { return m.CMD_DelMask_CAMERA("1 -act del", 1); }, nullptr},
      {"bad chn nvs", [](Mask& m) { return m.CMD_SetMaskInfo_NVS("1\r\n", 1, CRect(), 1); }, nullptr},
      {"bad chn ball", [](Mask& m) { return m.CMD_Ball_SetVideoMask("1 -x", 0, 1, 1, 1); }, nullptr},
  });
}

TEST(CCMDMaskSet, BallSetVideoMaskClampsAndSendsTwoCommands) {
  // Width is cut to 80 and height to 60, but there is no lower limit, so a width of 0 is sent. The
  // colour is cut to 14 before 1 is added: 20 and 14 both give 15, and 13 gives 14. Out of range
  // values are thus adjusted here, where the camera calls refuse them. The doubled and trailing
  // blanks are part of the expected text.
  struct Case {
    unsigned id, w, h, color;
    const char* first;
    const char* second;
  } cases[] = {
      {0, 100, 70, 20, "ptzmask -act set -chn 1 -maskid 1  -maskwidth 80 -maskheight 60 ",
       "ptzmask -act color  -chn 1 -maskcolor 15"},
      {2, 80, 60, 14, "ptzmask -act set -chn 1 -maskid 3  -maskwidth 80 -maskheight 60 ",
       "ptzmask -act color  -chn 1 -maskcolor 15"},
      {4294967295u, 0, 59, 13, "ptzmask -act set -chn 1 -maskid 0  -maskwidth 0 -maskheight 59 ",
       "ptzmask -act color  -chn 1 -maskcolor 14"},
  };
  for (const Case& c : cases) {
    Mask m;
    EXPECT_EQ(1, m.CMD_Ball_SetVideoMask("1", c.id, c.w, c.h, c.color));
    EXPECT_EQ((std::vector<std::string>{c.first, c.second}), m.sent);
  }
  // The colour command goes out only after the size command has succeeded.
  Mask firstFails;
  firstFails.Answer(0, "");
  EXPECT_EQ(0, firstFails.CMD_Ball_SetVideoMask("1", 0, 1, 1, 1));
  EXPECT_EQ(1u, firstFails.sent.size());
  Mask secondFails;
  secondFails.Answer(1, "[Success]");
  secondFails.Answer(0, "");
  EXPECT_EQ(0, secondFails.CMD_Ball_SetVideoMask("1", 0, 1, 1, 1));
  // When the colour command fails the result is 0, although the size command was already accepted;
  // nothing is sent to undo it.
  EXPECT_EQ(2u, secondFails.sent.size());
}

TEST(CCMDMaskSet, BallGetMaskInfoSendsNothing) {
  Mask m;
  unsigned int color = 77;
  std::vector<Mask_Config> masks(2);
  masks[0].id = 5;
  EXPECT_EQ(0, m.CMD_Ball_GetMaskInfo("1", color, masks));
  EXPECT_TRUE(m.sent.empty());
  EXPECT_EQ(77u, color);
  ASSERT_EQ(2u, masks.size());
  EXPECT_EQ(5u, masks[0].id);
}

TEST(CCMDMaskAdd, ListsFirstThenChecks) {
  const std::string list = "ptzmask -act list -chn 1";
  // The prefix "[Success] color=2;" is 18 characters long, so substr(18) below leaves the mask
  // entry without its colour. The list then fails to parse, id 3 counts as not listed, and the add
  // goes out.
  const std::string listed = "[Success] color=2;" + MaskEntry(1, 3, "door", 5, 5);
  // The accepted ranges are ids 1 to 8, widths 1 to 80, heights 1 to 60 and names of 1 to 10
  // bytes. A value outside them still costs one exchange, because the list is requested before the
  // limits are checked.
  struct Case {
    const char* name;
    unsigned id;
    std::string mask;
    unsigned w, h;
    int listResult;
    std::string listReply;
    const char* add;  // nullptr: only the list goes out
  } cases[] = {
      {"new id", 3, "door", 10, 10, 1, "[Success] color=2;",
       "ptzmask -act add -chn 1 -maskid 3 -maskname door -maskwidth 10 -maskheight 10"},
      {"limits inside", 1, "abcdefghij", 80, 60, 1, "[Success] color=2;",
       "ptzmask -act add -chn 1 -maskid 1 -maskname abcdefghij -maskwidth 80 -maskheight 60"},
      {"id 8", 8, "x", 1, 1, 1, "[Success] color=2;", "ptzmask -act add -chn 1 -maskid 8 -maskname x -maskwidth 1 -maskheight 1"},
      {"id listed", 3, "door", 10, 10, 1, listed, nullptr},
      {"id 0", 0, "door", 10, 10, 1, "[Success] color=2;", nullptr},
      {"id 9", 9, "door", 10, 10, 1, "[Success] color=2;", nullptr},
      {"width 0", 3, "door", 0, 10, 1, "[Success] color=2;", nullptr},
      {"width 81", 3, "door", 81, 10, 1, "[Success] color=2;", nullptr},
      {"height 0", 3, "door", 10, 0, 1, "[Success] color=2;", nullptr},
      {"height 61", 3, "door", 10, 61, 1, "[Success] color=2;", nullptr},
      {"name empty", 3, "", 10, 10, 1, "[Success] color=2;", nullptr},
      {"name 11", 3, "abcdefghijk", 10, 10, 1, "[Success] color=2;", nullptr},
      {"name option", 3, "a -x", 10, 10, 1, "[Success] color=2;", nullptr},
      // A failed list counts as absent.
      {"list fails", 3, "door", 10, 10, 0, "", "ptzmask -act add -chn 1 -maskid 3 -maskname door -maskwidth 10 -maskheight 10"},
      {"list without color", 3, "door", 10, 10, 1, listed.substr(18),
       "ptzmask -act add -chn 1 -maskid 3 -maskname door -maskwidth 10 -maskheight 10"},
  };
  for (const Case& c : cases) {
    Mask m;
    // Only the list gets a queued reply; the add relies on the seam reporting success once the
    // queue is empty.
    m.Answer(c.listResult, c.listReply);
    const int r = m.CMD_AddMask_CAMERA("1", c.id, CString(c.mask.c_str()), c.w, c.h);
    ASSERT_GE(m.sent.size(), 1u) << c.name;
    EXPECT_EQ(list, m.sent[0]) << c.name;
    if (c.add) {
      EXPECT_EQ(1, r) << c.name;
      ASSERT_EQ(2u, m.sent.size()) << c.name;
      EXPECT_EQ(c.add, m.sent[1]) << c.name;
    } else {
      // The result is 0 both for an id that is already listed and for a value out of range, so the
      // caller cannot tell the two apart.
      EXPECT_EQ(0, r) << c.name;
      EXPECT_EQ(1u, m.sent.size()) << c.name;
    }
  }
  // Id 8 listed in entry 8 is not read back, so it can be added again.
  std::string eight = "[Success] color=1;";
  // Ids equal their entry numbers here, so id 8 appears only in the entry that is not read.
  for (int i = 1; i <= 8; ++i) eight += MaskEntry(i, static_cast<unsigned>(i), "m", 1, 1);
  Mask m;
  m.Answer(1, eight);
  EXPECT_EQ(1, m.CMD_AddMask_CAMERA("1", 8, "m", 1, 1));
  EXPECT_EQ(2u, m.sent.size());
  // A refused channel fails the list, so nothing goes out.
  Mask bad;
  EXPECT_EQ(0, bad.CMD_AddMask_CAMERA("1 -act del", 3, "door", 10, 10));
  EXPECT_TRUE(bad.sent.empty());
}

TEST(CCMDMaskCheck, Limits) {
  // The limits are inclusive at both ends, and 0 is refused for id and width alike, so a mask id
  // cannot be counted from 0 here as in the Ball calls.
  Mask m;
  EXPECT_EQ(0, m.CMD_CheckIDValid_CAMERA(0));
  EXPECT_EQ(1, m.CMD_CheckIDValid_CAMERA(1));
  EXPECT_EQ(1, m.CMD_CheckIDValid_CAMERA(8));
  EXPECT_EQ(0, m.CMD_CheckIDValid_CAMERA(9));
  EXPECT_EQ(0, m.CMD_CheckWidthValid_CAMERA(0));
  EXPECT_EQ(1, m.CMD_CheckWidthValid_CAMERA(80));
  EXPECT_EQ(0, m.CMD_CheckWidthValid_CAMERA(81));
  EXPECT_EQ(1, m.CMD_CheckHeightValid_CAMERA(60));
  EXPECT_EQ(0, m.CMD_CheckHeightValid_CAMERA(61));
  // Bytes, not characters: five two-byte characters fit, six do not.
  EXPECT_EQ(1, m.CMD_CheckNameValid_CAMERA("\xD6\xD0\xD6\xD0\xD6\xD0\xD6\xD0\xD6\xD0"));
  EXPECT_EQ(0, m.CMD_CheckNameValid_CAMERA("\xD6\xD0\xD6\xD0\xD6\xD0\xD6\xD0\xD6\xD0\xD6\xD0"));
}

TEST(CCMDMaskGet, NvsRectangle) {
  // Masken is read first, then the colour, then the edges, and the first missing field ends the
  // read. A missing masken gives 0 and leaves the colour at 99 even though the reply has one; a
  // missing colour keeps 99 but masken is already 3. The rectangle is stored only when all four
  // edges are found, each closed by a semicolon. Right is searched from "left=" onwards, so a
  // reply with right before left fails. The value 4294967306 is 4294967296 + 10 and is read as 10.
  struct Case {
    const char* name;
    std::string reply;
    int result;
    int masken;
    unsigned color;
    CRect rect;
  } cases[] = {
      {"bright first", "[Success] bright=128;masken=1;color=2;left=10;right=50;top=20;bottom=40;", 1, 1, 2,
       CRect(10, 20, 50, 40)},
      {"left lowered", "[Success] bright=128;masken=1;color=2;left=60;right=50;top=20;bottom=40;", 1, 1, 2,
       CRect(50, 20, 50, 40)},
      {"top lowered", "[Success] masken=1;color=2;left=1;right=5;top=90;bottom=80", 0, 1, 2, CRect(7, 7, 7, 7)},
      {"top lowered full", "[Success] masken=1;color=2;left=1;right=5;top=90;bottom=80;", 1, 1, 2, CRect(1, 80, 5, 80)},
      {"right only before left", "[Success] right=50;masken=1;color=2;left=10;top=20;bottom=40;", 0, 1, 2,
       CRect(7, 7, 7, 7)},
      {"right wraps", "[Success] masken=0;color=3;left=10;right=4294967306;top=0;bottom=0;", 1, 0, 3,
       CRect(10, 0, 10, 0)},
      // left is compared unsigned against -5 (4294967291): it stays.
      {"right negative", "[Success] masken=0;color=3;left=10;right=-5;top=0;bottom=0;", 1, 0, 3, CRect(10, 0, -5, 0)},
      {"any order", "[Success] bottom=4;top=3;right=2;left=1;color=6;masken=5;", 0, 5, 6, CRect(7, 7, 7, 7)},
      {"no masken", "[Success] color=2;left=1;right=2;top=3;bottom=4;", 0, 0, 99, CRect(7, 7, 7, 7)},
      {"no color", "[Success] masken=3;left=1;right=2;top=3;bottom=4;", 0, 3, 99, CRect(7, 7, 7, 7)},
  };
  for (const Case& c : cases) {
    Mask m;
    m.Answer(1, c.reply);
    int masken = 42;
    unsigned color = 99;
    CRect rect(7, 7, 7, 7);
    EXPECT_EQ(c.result, m.CMD_GetMaskInfo_NVS("1", masken, rect, color)) << c.name;
    EXPECT_EQ((std::vector<std::string>{"vicfg -act list -chn 1"}), m.sent);
    EXPECT_EQ(c.masken, masken) << c.name;
    EXPECT_EQ(c.color, color) << c.name;
    EXPECT_EQ(c.rect.left, rect.left) << c.name;
    EXPECT_EQ(c.rect.top, rect.top) << c.name;
    EXPECT_EQ(c.rect.right, rect.right) << c.name;
    EXPECT_EQ(c.rect.bottom, rect.bottom) << c.name;
  }
  // A failed send touches nothing.
  Mask m;
  // The reply itself is complete, so the unchanged values can only come from the failed result.
  m.Answer(0, "[Success] masken=1;color=2;left=1;right=2;top=3;bottom=4;");
  int masken = 42;
  unsigned color = 99;
  CRect rect(7, 7, 7, 7);
  EXPECT_EQ(0, m.CMD_GetMaskInfo_NVS("1", masken, rect, color));
  EXPECT_EQ(42, masken);
  EXPECT_EQ(99u, color);
  EXPECT_EQ(7, rect.left);
}

TEST(CCMDMaskGet, CameraList) {
  TraceCapture traces;
  Mask m;
  std::string eight = "[Success] color=4;";
  // Entries are written from 8 down to 1 and still come back in ascending order, as they are
  // looked up by key and not by position. Every field is derived from the entry number: entry 3
  // has id 13, name n3, width 23 and height 33.
  for (int i = 8; i >= 1; --i) eight += MaskEntry(i, 10u + static_cast<unsigned>(i), "n" + std::to_string(i), 20u + i, 30u + i);
  m.Answer(1, eight);
  unsigned color = 0;
  std::vector<Mask_Config> masks(1);
  masks[0].id = 99;
  EXPECT_EQ(1, m.CMD_GetMaskInfo_CAMERA("2", color, masks));
  EXPECT_EQ((std::vector<std::string>{"ptzmask -act list -chn 2"}), m.sent);
  EXPECT_EQ(4u, color);
  ASSERT_EQ(8u, masks.size());  // the one kept, then entries 1..7
  EXPECT_EQ(99u, masks[0].id);
  // The kept mask occupies index 0, so index and entry number coincide. A caller that wants only
  // the current masks has to empty the vector first.
  for (int i = 1; i <= 7; ++i) {
    EXPECT_EQ(10u + i, masks[i].id);
    EXPECT_EQ("n" + std::to_string(i), std::string(masks[i].name));
    EXPECT_EQ(20u + i, masks[i].width);
    EXPECT_EQ(30u + i, masks[i].height);
  }
  // The reply is traced complete and in brackets, including entry 8, which the parser leaves out.
  bool traced = false;
  for (const auto& l : traces.Lines())
    if (l.level == TRACE_LEVEL_VERBOSE && l.text == "mask=[" + eight + "]") traced = true;
  EXPECT_TRUE(traced) << traces.All();

  // An incomplete entry is skipped.
  std::vector<Mask_Config> out;
  // Entry 2 has no height. Unlike the motion detection areas, where a gap ends the list, the
  // reader goes on to entry 3, so a position in the result need not match the entry number.
  const std::string gap = "color=1;" + MaskEntry(1, 1, "a", 1, 1) + "mask2_id=2;mask2_name=b;mask2_width=2;" +
                          MaskEntry(3, 3, "c", 3, 3);
  EXPECT_EQ(1, m.CMD_ParseMaskInfo_CAMERA_Vector(gap.c_str(), color, out));
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(1u, out[0].id);
  EXPECT_EQ(3u, out[1].id);

  // No "color=": 0, nothing appended.
  out.clear();
  color = 55;
  // The entry is complete; the missing colour alone makes the parse fail, before any entry is
  // looked at.
  EXPECT_EQ(0, m.CMD_ParseMaskInfo_CAMERA_Vector(MaskEntry(1, 1, "a", 1, 1).c_str(), color, out));
  EXPECT_TRUE(out.empty());

  // A long name keeps 259 bytes and the terminator, the rest zero.
  out.clear();
  EXPECT_EQ(1, m.CMD_ParseMaskInfo_CAMERA_Vector((std::string("color=1;") + MaskEntry(1, 1, std::string(300, 'x'), 1, 1)).c_str(), color, out));
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(std::string(259, 'x'), std::string(out[0].name));
  EXPECT_EQ('\0', out[0].name[259]);

  // A failed send appends nothing.
  Mask f;
  // The text is the full list used above, so it is the failed result that keeps it from being
  // parsed.
  f.Answer(0, eight);
  out.clear();
  color = 55;
  EXPECT_EQ(0, f.CMD_GetMaskInfo_CAMERA("1", color, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(55u, color);
}

TEST(CCMDMaskGet, IdExistReadsEntriesOneToSeven) {
  std::string eight = "[Success] color=1;";
  for (int i = 1; i <= 8; ++i) eight += MaskEntry(i, static_cast<unsigned>(i), "m", 1, 1);
  Mask m;
  // Each query requests the list anew, so three calls need three replies and leave three lines in
  // sent.
  m.Answer(1, eight);
  m.Answer(1, eight);
  m.Answer(0, eight);
  EXPECT_EQ(1, m.CMD_IsMaskIDExist_CAMERA("1", 7));
  // Id 8 is in the reply, yet it is reported as absent because its entry lies beyond the last one
  // read.
  EXPECT_EQ(0, m.CMD_IsMaskIDExist_CAMERA("1", 8));
  // Id 1 is in this reply as well. A result of 0 therefore means either not listed or not known,
  // which is why CMD_AddMask_CAMERA still sends its add after a failed list.
  EXPECT_EQ(0, m.CMD_IsMaskIDExist_CAMERA("1", 1));  // the list failed
  EXPECT_EQ(3u, m.sent.size());
}

}  // namespace
