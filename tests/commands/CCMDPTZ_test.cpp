// The PTZ head's moves, 3D positioning, IR light, presets and patrol tracks
// through the send seam: exact lines and limits, the move numbering, the
// traces, and the preset and track readers on sentinel outputs.
#include "CCMDPTZ.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "command_fixtures.h"

namespace {

// The using declarations make these helpers public here, so the tests can call them directly with
// chosen text and outputs. That is why this is a class and not a plain alias of the seam. A new
// helper to be tested this way needs its own line.
class Ptz : public Seam<CCMDPTZ> {
 public:
  using CCMDPTZ::CMD_FormatPTZCMD;
  using CCMDPTZ::CMD_FormatPTZStep;
  using CCMDPTZ::CMD_IsValidPTZType;
  using CCMDPTZ::CMD_ParsePreset;
  using CCMDPTZ::CMD_ParseTrack;
  using CCMDPTZ::CMD_ParseTrackPreset;
};

// Lets rows give actions by number, including values such as -1, 17 and 1000 that the type checks
// must turn away.
PTZ_Type T(int v) { return static_cast<PTZ_Type>(v); }

// Here the third argument is the start flag and the step is derived from it: 0 for a start, 1 for
// a stop. The number is twice the type plus 1 or 2, so type 12 starts with 25 and type 5 stops
// with 12. Any nonzero flag starts, as 7 does. Speed must lie in 1 to 63 even for a stop, and the
// diagonals 13 to 16 are refused, since this form has no line for them.
TEST(CCMDPTZMoves, FourArgumentFormNumbersStartsAndStops) {
  ExpectLines<Ptz>({
      {"type 0 start", [](Ptz& p) { return p.CMD_DealPtz("X", T(0), 1, 10); }, "ptz -cmd 1 -step 0 -speed 10 -chn X"},
      {"type 0 stop", [](Ptz& p) { return p.CMD_DealPtz("X", T(0), 0, 10); }, "ptz -cmd 2 -step 1 -speed 10 -chn X"},
      {"type 12 start", [](Ptz& p) { return p.CMD_DealPtz("1", T(12), 7, 10); }, "ptz -cmd 25 -step 0 -speed 10 -chn 1"},
      {"type 12 stop", [](Ptz& p) { return p.CMD_DealPtz("1", T(12), 0, 10); }, "ptz -cmd 26 -step 1 -speed 10 -chn 1"},
      {"type 5 stop", [](Ptz& p) { return p.CMD_DealPtz("1", T(5), 0, 1); }, "ptz -cmd 12 -step 1 -speed 1 -chn 1"},
      {"speed 63", [](Ptz& p) { return p.CMD_DealPtz("1", T(3), 1, 63); }, "ptz -cmd 7 -step 0 -speed 63 -chn 1"},
      {"speed 0", [](Ptz& p) { return p.CMD_DealPtz("1", T(3), 1, 0); }, nullptr},
      {"speed 64", [](Ptz& p) { return p.CMD_DealPtz("1", T(3), 1, 64); }, nullptr},
      {"speed 0 stop", [](Ptz& p) { return p.CMD_DealPtz("1", T(3), 0, 0); }, nullptr},
      {"speed 64 stop", [](Ptz& p) { return p.CMD_DealPtz("1", T(3), 0, 64); }, nullptr},
      {"speed 2^32-1", [](Ptz& p) { return p.CMD_DealPtz("1", T(3), 1, 4294967295u); }, nullptr},
      {"type -1", [](Ptz& p) { return p.CMD_DealPtz("1", T(-1), 1, 10); }, nullptr},
      {"type 17", [](Ptz& p) { return p.CMD_DealPtz("1", T(17), 1, 10); }, nullptr},
      {"diagonal 13", [](Ptz& p) { return p.CMD_DealPtz("1", T(13), 1, 10); }, nullptr},
      {"diagonal 14", [](Ptz& p) { return p.CMD_DealPtz("1", T(14), 0, 10); }, nullptr},
      {"diagonal 15", [](Ptz& p) { return p.CMD_DealPtz("1", T(15), 1, 10); }, nullptr},
      {"diagonal 16", [](Ptz& p) { return p.CMD_DealPtz("1", T(16), 0, 10); }, nullptr},
      {"channel option", [](Ptz& p) { return p.CMD_DealPtz("1 -act del", T(0), 1, 10); }, nullptr},
      {"channel CR LF", [](Ptz& p) { return p.CMD_DealPtz("1\r\n", T(0), 1, 10); }, nullptr},
  });
}

TEST(CCMDPTZMoves, EveryActionHasItsOwnPair) {
  // 2t+1 starts and 2t+2 stops action t; no two actions share a number.
  for (int t = 0; t <= 12; ++t) {
    // A new object for each action keeps sent down to this one pair. No answer is queued, so the
    // calls rely on the seam's default exchange counting as a success.
    Ptz p;
    ASSERT_EQ(1, p.CMD_DealPtz("1", T(t), 1, 5));
    ASSERT_EQ(1, p.CMD_DealPtz("1", T(t), 0, 5));
    // The outer parentheses are needed: the preprocessor does not see braces as grouping, so the
    // comma between the two strings would otherwise split the macro's arguments.
    EXPECT_EQ((std::vector<std::string>{"ptz -cmd " + std::to_string(2 * t + 1) + " -step 0 -speed 5 -chn 1",
                                        "ptz -cmd " + std::to_string(2 * t + 2) + " -step 1 -speed 5 -chn 1"}),
              p.sent)
        << t;
  }
}

// With five arguments the step comes from the caller and is sent unchanged, also for a stop, while
// the fourth argument is the start flag. T(2), 7, 1, 5 therefore gives command 5, step 7, speed 5.
// Diagonals use another command that drops the step and takes the one speed for both axes; their
// stop line is the same whichever diagonal was moving. Speed is still checked there, although the
// stop line doesn't carry it.
TEST(CCMDPTZMoves, FiveArgumentFormSendsStepAndDiagonals) {
  ExpectLines<Ptz>({
      {"type 2 start", [](Ptz& p) { return p.CMD_DealPtz("1", T(2), 7, 1, 5); }, "ptz -cmd 5 -step 7 -speed 5 -chn 1"},
      {"type 2 stop", [](Ptz& p) { return p.CMD_DealPtz("1", T(2), 0, 0, 5); }, "ptz -cmd 6 -step 0 -speed 5 -chn 1"},
      {"negative step", [](Ptz& p) { return p.CMD_DealPtz("1", T(0), -3, 1, 1); }, "ptz -cmd 1 -step -3 -speed 1 -chn 1"},
      {"up left", [](Ptz& p) { return p.CMD_DealPtz("1", T(13), 0, 1, 9); },
       "ptzcmb -cmd1 u -cmd2 l -speedh 9 -speedv 9"},
      {"down left", [](Ptz& p) { return p.CMD_DealPtz("1", T(14), 0, 1, 9); },
       "ptzcmb -cmd1 d -cmd2 l -speedh 9 -speedv 9"},
      {"up right", [](Ptz& p) { return p.CMD_DealPtz("1", T(15), 0, 1, 9); },
       "ptzcmb -cmd1 u -cmd2 r -speedh 9 -speedv 9"},
      {"down right", [](Ptz& p) { return p.CMD_DealPtz("1", T(16), 0, 1, 63); },
       "ptzcmb -cmd1 d -cmd2 r -speedh 63 -speedv 63"},
      // A diagonal names no channel, so its channel is neither sent nor checked.
      {"diagonal stop", [](Ptz& p) { return p.CMD_DealPtz("a -x", T(16), 0, 0, 5); }, "ptzcmb -stop 1"},
      {"diagonal start", [](Ptz& p) { return p.CMD_DealPtz("1\r\n", T(13), 0, 1, 5); },
       "ptzcmb -cmd1 u -cmd2 l -speedh 5 -speedv 5"},
      {"speed 0 stop", [](Ptz& p) { return p.CMD_DealPtz("1", T(2), 0, 0, 0); }, nullptr},
      {"speed 64 diagonal stop", [](Ptz& p) { return p.CMD_DealPtz("1", T(13), 0, 0, 64); }, nullptr},
      {"type -1", [](Ptz& p) { return p.CMD_DealPtz("1", T(-1), 0, 1, 5); }, nullptr},
      {"type 17", [](Ptz& p) { return p.CMD_DealPtz("1", T(17), 0, 0, 5); }, nullptr},
      {"channel option", [](Ptz& p) { return p.CMD_DealPtz("1 -act del", T(2), 0, 1, 5); }, nullptr},
  });
}

// The two formatters treat diagonals differently. For 13 to 16 CMD_FormatPTZCMD returns 1 yet
// leaves the number alone, while CMD_FormatPTZStep returns 0. A result of 1 from the former thus
// doesn't prove that cmd was written, and a caller has to sort out diagonals itself before using
// it.
TEST(CCMDPTZMoves, TypeAndNumberHelpers) {
  Ptz p;
  // The lowest int is written as a subtraction because 2147483648 alone doesn't fit an int, so
  // negating it would not give an int constant.
  for (int t : {-2147483647 - 1, -1, 17, 1000}) {
    unsigned int cmd = 77, step = 77;
    EXPECT_EQ(0, p.CMD_IsValidPTZType(T(t))) << t;
    EXPECT_EQ(0, p.CMD_FormatPTZCMD(T(t), 1, cmd)) << t;
    EXPECT_EQ(0, p.CMD_FormatPTZStep(T(t), 1, step)) << t;
    EXPECT_EQ(77u, cmd);
    EXPECT_EQ(77u, step);
  }
  for (int t = 13; t <= 16; ++t) {
    unsigned int cmd = 77, step = 77;
    EXPECT_EQ(1, p.CMD_IsValidPTZType(T(t)));
    EXPECT_EQ(1, p.CMD_FormatPTZCMD(T(t), 1, cmd)) << t;  // valid, but no ptz number
    EXPECT_EQ(77u, cmd) << t;
    EXPECT_EQ(0, p.CMD_FormatPTZStep(T(t), 1, step)) << t;
    EXPECT_EQ(77u, step) << t;
  }
  unsigned int cmd = 0, step = 9;
  // Type 7 gives 2 * 7 + 1 = 15. The step is preset to 9 so that the expected 0 can only come from
  // the call.
  EXPECT_EQ(1, p.CMD_FormatPTZCMD(T(7), -5, cmd));  // any nonzero start is a start
  EXPECT_EQ(15u, cmd);
  EXPECT_EQ(1, p.CMD_FormatPTZStep(T(7), -5, step));
  EXPECT_EQ(0u, step);
  EXPECT_EQ(1, p.CMD_FormatPTZStep(T(0), 0, step));
  EXPECT_EQ(1u, step);
  EXPECT_TRUE(p.sent.empty());
}

// The -vmode size is picked by looking for a known word inside the channel text, ignoring case.
// 720p is tried before d1, so "d1-720p" gives 1280x720, and "HD1080" gives 720x576 because it
// contains "D1". A channel with none of the words gets 1920x1088. The unsigned positions are
// printed as signed numbers: 2147483648 goes out as -2147483648 and 4294967295 as -1. In the
// pelcod20 packet a dash is the separator as well as the sign, hence "65535--7".
TEST(CCMDPTZAim, PositioningLightAndPelcoPacket) {
  ExpectLines<Ptz>({
      {"720p", [](Ptz& p) { return p.CMD_3DPositioning("Main-720P", 10, 20, 2, 3); },
       "ptz -chn Main-720P -cmd 52 -xpos 10 -ypos 20 -multiple 2 -zoom 3 -vmode 1280x720"},
      {"qcif", [](Ptz& p) { return p.CMD_3DPositioning("qcif", 10, 20, 2, 3); },
       "ptz -chn qcif -cmd 52 -xpos 10 -ypos 20 -multiple 2 -zoom 3 -vmode 352x288"},
      {"HD1080 holds d1", [](Ptz& p) { return p.CMD_3DPositioning("HD1080", 10, 20, 2, 3); },
       "ptz -chn HD1080 -cmd 52 -xpos 10 -ypos 20 -multiple 2 -zoom 3 -vmode 720x576"},
      {"720p before d1", [](Ptz& p) { return p.CMD_3DPositioning("d1-720p", 1, 2, 3, 4); },
       "ptz -chn d1-720p -cmd 52 -xpos 1 -ypos 2 -multiple 3 -zoom 4 -vmode 1280x720"},
      {"CIF", [](Ptz& p) { return p.CMD_3DPositioning("Sub-CIF", 1, 2, 3, 4); },
       "ptz -chn Sub-CIF -cmd 52 -xpos 1 -ypos 2 -multiple 3 -zoom 4 -vmode 352x288"},
      {"none", [](Ptz& p) { return p.CMD_3DPositioning("cam", 10, 20, 2, 3); },
       "ptz -chn cam -cmd 52 -xpos 10 -ypos 20 -multiple 2 -zoom 3 -vmode 1920x1088"},
      {"unsigned wraps", [](Ptz& p) { return p.CMD_3DPositioning("1", 2147483648u, 0, 0, 4294967295u); },
       "ptz -chn 1 -cmd 52 -xpos -2147483648 -ypos 0 -multiple 0 -zoom -1 -vmode 1920x1088"},
      {"channel option", [](Ptz& p) { return p.CMD_3DPositioning("720p -act del", 1, 2, 3, 4); }, nullptr},
      {"channel CR LF", [](Ptz& p) { return p.CMD_3DPositioning("1\r\n", 1, 2, 3, 4); }, nullptr},
      {"pelcod20", [](Ptz& p) { return p.CMD_3DPositioningPELCOD20(1, 2, 3, 4); },
       "pelcod20ctrl -type 14 -cmd 13 -packet 1-2-3-4;"},
      {"pelcod20 negative", [](Ptz& p) { return p.CMD_3DPositioningPELCOD20(-1, 0, 65535, -7); },
       "pelcod20ctrl -type 14 -cmd 13 -packet -1-0-65535--7;"},
      {"ir light", [](Ptz& p) { return p.CMD_IRLightCfg(1, -2); },
       "vexo260ircfg -act set -irswitchmode 1 -irlightmode -2"},
  });
}

// The probe looks for new_pelco anywhere in the reply, ignoring case, and not just as the value of
// web: "xnew_pelcoy" in a list counts. A blank in place of the underscore does not match. The last
// row holds the word but a failed send, so the send result has to be looked at first.
TEST(CCMDPTZAim, PelcoFormProbe) {
  struct Case {
    int sendResult;
    const char* reply;
    int result;
  } cases[] = {
      {1, "[Success] web=NEW_Pelco;", 1},
      {1, "[Success] list=a,b,xnew_pelcoy", 1},
      {1, "[Success] web=old_pelco;", 0},
      {1, "[Success] web=new pelco;", 0},
      {0, "[Success] web=new_pelco;", 0},  // failed exchange
  };
  for (const Case& c : cases) {
    Ptz p;
    p.Answer(c.sendResult, c.reply);
    EXPECT_EQ(c.result, p.Is3DPositioningPELCOD20()) << c.reply;
    // The blank at the end of the line is part of what is sent and must stay in the expected text.
    EXPECT_EQ((std::vector<std::string>{"showweb -act list "}), p.sent);
  }
}

// The complete list of traces is compared, so an extra trace from one of the two refused calls
// would fail the test just as a missing one would. CMD_DealPtz and the pelcod20 form put a prefix
// before the line; the other two trace the bare line.
TEST(CCMDPTZTrace, MovesAndAimingAreTracedVerbose) {
  CodePageScope page(936);  // the trace texts stay UTF-8 whatever the code page
  TraceCapture traces;
  Ptz p;
  ASSERT_EQ(1, p.CMD_DealPtz("X", T(0), 1, 10));
  ASSERT_EQ(1, p.CMD_DealPtz("1", T(14), 0, 1, 9));
  ASSERT_EQ(1, p.CMD_3DPositioningPELCOD20(1, 2, 3, 4));
  ASSERT_EQ(1, p.CMD_3DPositioning("cam", 1, 2, 3, 4));
  ASSERT_EQ(1, p.CMD_IRLightCfg(0, 1));
  EXPECT_EQ(0, p.CMD_DealPtz("1 -x", T(0), 1, 10));  // refused: no trace
  EXPECT_EQ(0, p.CMD_DealPtz("1", T(0), 1, 64));
  std::vector<std::string> texts;
  for (const TraceCapture::Line& l : traces.Lines()) {
    EXPECT_EQ(0x1000, l.level) << l.text;
    texts.push_back(l.text);
  }
  // The prefixes are spelled as UTF-8 bytes, which keeps them independent of the source file's
  // encoding. A hex escape takes in each hex digit that follows it, so text starting with 0-9 or
  // a-f right after one would need a split literal.
  EXPECT_EQ((std::vector<std::string>{
                "PTZ\xe5\x91\xbd\xe4\xbb\xa4: ptz -cmd 1 -step 0 -speed 10 -chn X",
                "PTZ\xe5\x91\xbd\xe4\xbb\xa4: ptzcmb -cmd1 d -cmd2 l -speedh 9 -speedv 9",
                "3D\xe5\xae\x9a\xe4\xbd\x8d(pelcod20ctrl) pelcod20ctrl -type 14 -cmd 13 -packet 1-2-3-4;",
                "ptz -chn cam -cmd 52 -xpos 1 -ypos 2 -multiple 3 -zoom 4 -vmode 1920x1088",
                "vexo260ircfg -act set -irswitchmode 0 -irlightmode 1",
            }),
            texts);
}

// Preset numbers run from 1 to 256 for adding, invoking and deleting alike. A name may be empty,
// which leaves the line ending in a blank, but not longer than 10 bytes. Blanks and line ends
// would change the line itself; a comma would be sent whole but cut the name short when the list
// is read back, because pairs there have the form id:name and end at a comma.
TEST(CCMDPTZPresets, Lines) {
  const std::string ten(10, 'n');
  // The row for the 10-byte name points into a temporary string. That holds because the temporary
  // lives until the end of this whole call; storing the rows in a variable first would leave the
  // pointer dangling.
  ExpectLines<Ptz>({
      {"add empty name", [](Ptz& p) { return p.CMD_AddPreset("1", 256, ""); }, "ptz -cmd 31 -chn 1 -preset 256 -pname "},
      {"add 10 bytes", [ten](Ptz& p) { return p.CMD_AddPreset("1", 1, ten.c_str()); },
       ("ptz -cmd 31 -chn 1 -preset 1 -pname " + ten).c_str()},
      // Ten bytes, not ten characters: four CJK characters are twelve bytes.
      {"add 12 UTF-8 bytes", [](Ptz& p) { return p.CMD_AddPreset("1", 1, "\xe9\x97\xa8\xe5\x8f\xa3\xe5\xa4\xa7\xe9\x97\xa8"); },
       nullptr},
      {"add 11 bytes", [](Ptz& p) { return p.CMD_AddPreset("1", 1, std::string(11, 'n').c_str()); }, nullptr},
      {"add preset 0", [](Ptz& p) { return p.CMD_AddPreset("1", 0, "a"); }, nullptr},
      {"add preset 257", [](Ptz& p) { return p.CMD_AddPreset("1", 257, "a"); }, nullptr},
      {"add preset 2^32-1", [](Ptz& p) { return p.CMD_AddPreset("1", 4294967295u, "a"); }, nullptr},
      {"name with blank", [](Ptz& p) { return p.CMD_AddPreset("1", 1, "a b"); }, nullptr},
      {"name with tab", [](Ptz& p) { return p.CMD_AddPreset("1", 1, "a\tb"); }, nullptr},
      {"name with colon", [](Ptz& p) { return p.CMD_AddPreset("1", 1, "a:b"); }, nullptr},
      {"name with comma", [](Ptz& p) { return p.CMD_AddPreset("1", 1, "a,b"); }, nullptr},
      {"name option", [](Ptz& p) { return p.CMD_AddPreset("1", 1, "-x"); }, nullptr},
      {"name CR LF", [](Ptz& p) { return p.CMD_AddPreset("1", 1, "a\r\n"); }, nullptr},
      {"add channel option", [](Ptz& p) { return p.CMD_AddPreset("1 -act del", 1, "a"); }, nullptr},
      {"invoke", [](Ptz& p) { return p.CMD_InvokePreset("2", 1); }, "ptz -cmd 32 -chn 2 -preset 1"},
      {"invoke 256", [](Ptz& p) { return p.CMD_InvokePreset("2", 256); }, "ptz -cmd 32 -chn 2 -preset 256"},
      {"invoke 0", [](Ptz& p) { return p.CMD_InvokePreset("2", 0); }, nullptr},
      {"invoke 257", [](Ptz& p) { return p.CMD_InvokePreset("2", 257); }, nullptr},
      {"invoke channel", [](Ptz& p) { return p.CMD_InvokePreset("1\r\n", 1); }, nullptr},
      {"delete 256", [](Ptz& p) { return p.CMD_DelPreset("1", 256); }, "ptz -cmd 33 -chn 1 -preset 256"},
      {"delete 0", [](Ptz& p) { return p.CMD_DelPreset("1", 0); }, nullptr},
      {"delete 257", [](Ptz& p) { return p.CMD_DelPreset("1", 257); }, nullptr},
      {"delete channel", [](Ptz& p) { return p.CMD_DelPreset("1 -act del", 1); }, nullptr},
  });
}

// Track numbers run from 1 to 3, presets from 1 to 256 and the time at a point from 1 to 1800. The
// rows sit on both edges and one step beyond, so a limit moved by one shows up.
TEST(CCMDPTZTracks, Lines) {
  ExpectLines<Ptz>({
      {"begin 1", [](Ptz& p) { return p.CMD_BeginSetTrack("1", 1); }, "ptz -cmd 43 -chn 1 -tid 1"},
      {"begin 3", [](Ptz& p) { return p.CMD_BeginSetTrack("1", 3); }, "ptz -cmd 43 -chn 1 -tid 3"},
      {"begin 0", [](Ptz& p) { return p.CMD_BeginSetTrack("1", 0); }, nullptr},
      {"begin 4", [](Ptz& p) { return p.CMD_BeginSetTrack("1", 4); }, nullptr},
      {"point", [](Ptz& p) { return p.CMD_SetTrack("1", 1, 256, 1800); },
       "ptz -cmd 44 -chn 1 -tid 1 -preset 256 -ttime 1800"},
      {"point low", [](Ptz& p) { return p.CMD_SetTrack("1", 3, 1, 1); }, "ptz -cmd 44 -chn 1 -tid 3 -preset 1 -ttime 1"},
      {"point tid 0", [](Ptz& p) { return p.CMD_SetTrack("1", 0, 1, 10); }, nullptr},
      {"point tid 4", [](Ptz& p) { return p.CMD_SetTrack("1", 4, 1, 10); }, nullptr},
      {"point preset 0", [](Ptz& p) { return p.CMD_SetTrack("1", 1, 0, 10); }, nullptr},
      {"point preset 257", [](Ptz& p) { return p.CMD_SetTrack("1", 1, 257, 10); }, nullptr},
      {"point ttime 0", [](Ptz& p) { return p.CMD_SetTrack("1", 1, 1, 0); }, nullptr},
      {"point ttime 1801", [](Ptz& p) { return p.CMD_SetTrack("1", 1, 1, 1801); }, nullptr},
      {"point channel", [](Ptz& p) { return p.CMD_SetTrack("1 -act del", 1, 1, 10); }, nullptr},
      {"end 2", [](Ptz& p) { return p.CMD_EndSetTrack("1", 2); }, "ptz -cmd 45 -chn 1 -tid 2"},
      {"end 0", [](Ptz& p) { return p.CMD_EndSetTrack("1", 0); }, nullptr},
      {"end 4", [](Ptz& p) { return p.CMD_EndSetTrack("1", 4); }, nullptr},
      {"run 3", [](Ptz& p) { return p.CMD_RunTrack("1", 3); }, "ptz -cmd 46 -chn 1 -tid 3"},
      {"run 0", [](Ptz& p) { return p.CMD_RunTrack("1", 0); }, nullptr},
      {"run 4", [](Ptz& p) { return p.CMD_RunTrack("1", 4); }, nullptr},
      {"run channel", [](Ptz& p) { return p.CMD_RunTrack("1\r\n", 1); }, nullptr},
  });
}

struct Preset {
  uint32_t id;
  std::string name;
};

// Turns the records into values that can be compared and printed by name. The time of each record
// must be 0, as a preset reply carries none; the sentinel's 7 would fail here if the old record
// stayed in the list. strnlen keeps the read within the array if a name lacks its NUL.
std::vector<Preset> Presets(const std::vector<PRESET_CONFIG_S>& list) {
  std::vector<Preset> out;
  for (const PRESET_CONFIG_S& p : list) {
    EXPECT_EQ(0u, p.time);
    out.push_back({p.id, std::string(p.name, ::strnlen(p.name, sizeof p.name))});
  }
  return out;
}

// EXPECT_EQ on vectors needs this, and it is found because it stands in the same namespace as
// Preset.
bool operator==(const Preset& a, const Preset& b) { return a.id == b.id && a.name == b.name; }

PRESET_CONFIG_S Sentinel() {
  PRESET_CONFIG_S s{};
  s.id = 99;
  std::strcpy(s.name, "old");
  s.time = 7;
  return s;
}

// The result only tells whether the field was there: "preset=" gives 1 with an empty list. Pairs
// with an id outside 1 to 256 are dropped without failing the rest, so 1:door,300:x,2:gate, yields
// two presets. The id ends at the first colon, which makes 5:a:b a preset named "a:b". Were the
// later time field read too, 08:00 would turn into preset 8 named "00".
TEST(CCMDPTZPresets, ListReader) {
  const std::string longName(300, 'n');
  struct Case {
    std::string reply;
    int result;
    std::vector<Preset> presets;
  } cases[] = {
      {"[Success] preset=1:door,300:x,2:gate,", 1, {{1, "door"}, {2, "gate"}}},
      {"[Success] preset=0:a,256:b,257:c,-1:d,", 1, {{256, "b"}}},
      {"[Success] preset=", 1, {}},
      {"[Success] presets none", 0, {}},  // emptied all the same
      // The list ends at its field's ";": a later field is never read as presets.
      {"[Success] preset=1:a,;time=08:00,09:30,;", 1, {{1, "a"}}},
      {"[Success] preset=1:a,2:b", 1, {{1, "a"}}},     // the last pair lacks its comma
      {"[Success] preset=,2:gate,", 1, {{2, "gate"}}},  // a comma before the first colon
      {"[Success] preset=3:,4:x,", 1, {{3, ""}, {4, "x"}}},
      {"[Success] preset=5:a:b,", 1, {{5, "a:b"}}},
      {"[Success] preset=;1:a,", 1, {}},
      {"[Success] preset=7:" + longName + ",", 1, {{7, longName.substr(0, 259)}}},
  };
  for (const Case& c : cases) {
    Ptz p;
    std::vector<PRESET_CONFIG_S> list{Sentinel()};
    EXPECT_EQ(c.result, p.CMD_ParsePreset(CString(c.reply.c_str()), list)) << c.reply;
    EXPECT_EQ(c.presets, Presets(list)) << c.reply;
  }
}

TEST(CCMDPTZPresets, GetReadsTheListOrLeavesItOnFailure) {
  Ptz p;
  std::vector<PRESET_CONFIG_S> list{Sentinel()};
  // The reply is a good one, so only the failed send can keep the list as it was. CMD_ParsePreset
  // empties the list even when it finds nothing, hence it must not run after a failure.
  p.Answer(0, "[Success] preset=1:door,");
  EXPECT_EQ(0, p.CMD_GetPresetInfo("1", list));
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(99u, list[0].id);
  EXPECT_STREQ("old", list[0].name);
  EXPECT_EQ(7u, list[0].time);
  EXPECT_EQ(0, p.CMD_GetPresetInfo("1 -act del", list));
  EXPECT_EQ(1u, list.size());
  p.Answer(1, "[Success] preset=1:door,2:gate,");
  EXPECT_EQ(1, p.CMD_GetPresetInfo("1", list));
  EXPECT_EQ((std::vector<Preset>{{1, "door"}, {2, "gate"}}), Presets(list));
  // Three calls but two lines: the refused channel sent nothing, and the good reply was still
  // there for the call after it.
  EXPECT_EQ((std::vector<std::string>(2, "ptz -cmd 34 -chn 1")), p.sent);
}

// A track as (id, [(preset, time)...]).
struct Track {
  uint32_t id;
  std::vector<std::pair<uint32_t, uint32_t>> points;
};

bool operator==(const Track& a, const Track& b) { return a.id == b.id && a.points == b.points; }

// Flattens each track into plain pairs for comparison. A track reply gives only preset and time,
// so the name in a point must be empty.
std::vector<Track> Tracks(const std::vector<CETrackConfig>& list) {
  std::vector<Track> out;
  for (const CETrackConfig& t : list) {
    Track x{t.m_nTrackID, {}};
    for (INT_PTR i = 0; i < t.m_arrPoints.GetSize(); ++i) {
      EXPECT_STREQ("", t.m_arrPoints[i].name);
      x.points.emplace_back(t.m_arrPoints[i].id, t.m_arrPoints[i].time);
    }
    out.push_back(x);
  }
  return out;
}

// Tracks 1, 2 and 3 are looked for in that order, and the first missing one ends the read with 0,
// keeping those already appended. Without track1 nothing is added, even if track2 is there. Points
// need a preset of 1 to 256, a time of 1 to 1800 and a closing comma: from 1:0,2:30,5:1801,7:5
// only 2:30 is kept. Repeated points stay. Unlike the preset field, a track needs its ";", so a
// last track without one counts as missing.
TEST(CCMDPTZTracks, ListReader) {
  struct Case {
    const char* reply;
    int result;
    std::vector<Track> appended;
  } cases[] = {
      {"[Success] track1=1:0,2:30,5:1801,7:5;track2=;track3=3:10,;", 1, {{1, {{2, 30}}}, {2, {}}, {3, {{3, 10}}}}},
      {"[Success] track1=1:10,;track2=2:20,256:1800,;", 0, {{1, {{1, 10}}}, {2, {{2, 20}, {256, 1800}}}}},
      {"[Success] track2=1:10,;track3=;", 0, {}},
      {"[Success] track1=,2:30,0:5,257:5,;track2=9:1;track3=4:1,4:1,;", 1,
       {{1, {{2, 30}}}, {2, {}}, {3, {{4, 1}, {4, 1}}}}},
      {"[Success] track1=1:5,;track2=2:5,;track3=3:5,", 0, {{1, {{1, 5}}}, {2, {{2, 5}}}}},  // no ";" after track 3
  };
  for (const Case& c : cases) {
    Ptz p;
    CETrackConfig old;
    old.m_nTrackID = 9;
    std::vector<CETrackConfig> list{old};
    EXPECT_EQ(c.result, p.CMD_ParseTrack(c.reply, list)) << c.reply;
    std::vector<Track> expected{{9, {}}};  // the list is appended to, not emptied
    expected.insert(expected.end(), c.appended.begin(), c.appended.end());
    EXPECT_EQ(expected, Tracks(list)) << c.reply;
  }
  Ptz p;
  std::vector<CETrackConfig> list;
  EXPECT_EQ(1, p.CMD_ParseTrackPreset(2, "", list));  // an empty track is appended too
  EXPECT_EQ((std::vector<Track>{{2, {}}}), Tracks(list));
}

// Reading twice gives six tracks, as CMD_GetTrackInfo adds to the list where CMD_GetPresetInfo
// replaces it. A caller that wants only the current tracks has to clear the list first.
TEST(CCMDPTZTracks, GetAppendsAndLeavesTheListOnFailure) {
  Ptz p;
  std::vector<CETrackConfig> list;
  const char* reply = "[Success] track1=1:10,2:20,;track2=3:30,;track3=;";
  p.Answer(1, reply);
  p.Answer(1, reply);
  EXPECT_EQ(1, p.CMD_GetTrackInfo("1", list));
  EXPECT_EQ(1, p.CMD_GetTrackInfo("1", list));
  const Track t1{1, {{1, 10}, {2, 20}}}, t2{2, {{3, 30}}}, t3{3, {}};
  EXPECT_EQ((std::vector<Track>{t1, t2, t3, t1, t2, t3}), Tracks(list));
  p.Answer(0, reply);
  EXPECT_EQ(0, p.CMD_GetTrackInfo("1", list));
  EXPECT_EQ(6u, list.size());
  EXPECT_EQ(0, p.CMD_GetTrackInfo("1\r\n", list));
  // Four calls leave three lines: the failed exchange was sent, the refused channel was not.
  EXPECT_EQ((std::vector<std::string>(3, "ptz -cmd 47 -chn 1")), p.sent);
}

}  // namespace
