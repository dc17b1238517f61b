// The picture and image-control commands through the send seam: exact
// command lines, refused arguments, and the reply parsers.
#include "CCMDColor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "command_fixtures.h"

namespace {

// Drives the picture and image-control commands through a Seam that records the command lines in
// sent and plays back the reply given to Answer. The setter tests compare calls with the exact
// line they should send, or with nullptr for a call that must be refused. The getter tests queue a
// reply first, then check the return value, the outputs and the one query line sent. Outputs start
// at 99, so a value the parser did not write stays visible.
class Color : public Seam<CCMDColor> {
 public:
  using CCMDColor::CMD_CheckColorValue;
  using CCMDColor::CMD_ParseBCHSCfg;
};

TEST(CCMDColorSet, Lines) {
  // The four picture values are accepted from 0 to 255, and 256 is the first refused value. Gain
  // and lamp frequency have no such limit: gain 300 goes through, and 0x80000000 appears as
  // -2147483648 because the numbers are formatted as signed. The combined picture setter adds
  // "-save 1", while the single-value ones do not. An empty channel is accepted and leaves two
  // spaces in a row.
  ExpectLines<Color>({
      {"bright 255", [](Color& c) { return c.CMD_SetVideoBrightness("1", 255); }, "vicfg -act set -chn 1 -bright 255"},
      {"bright 256", [](Color& c) { return c.CMD_SetVideoBrightness("1", 256); }, nullptr},
      {"contrast 0", [](Color& c) { return c.CMD_SetVideoContrast("1", 0); }, "vicfg -act set -chn 1 -contrast 0"},
      {"contrast 256", [](Color& c) { return c.CMD_SetVideoContrast("1", 256); }, nullptr},
      {"saturation 128", [](Color& c) { return c.CMD_SetVideoSaturation("2", 128); },
       "vicfg -act set -chn 2 -saturation 128"},
      {"saturation 2^32-1", [](Color& c) { return c.CMD_SetVideoSaturation("2", 0xFFFFFFFFu); }, nullptr},
      {"hue 255", [](Color& c) { return c.CMD_SetVideoHue("1", 255); }, "vicfg -act set -chn 1 -hue 255"},
      {"hue 256", [](Color& c) { return c.CMD_SetVideoHue("1", 256); }, nullptr},
      {"empty chn", [](Color& c) { return c.CMD_SetVideoHue("", 1); }, "vicfg -act set -chn  -hue 1"},
      {"color4", [](Color& c) { return c.CMD_SetVideoColor("1", 1, 2, 3, 4); },
       "vicfg -act set -chn 1 -bright 1 -contrast 2 -saturation 3 -hue 4 -save 1"},
      {"color4 bright 256", [](Color& c) { return c.CMD_SetVideoColor("1", 256, 2, 3, 4); }, nullptr},
      {"color4 contrast 256", [](Color& c) { return c.CMD_SetVideoColor("1", 1, 256, 3, 4); }, nullptr},
      {"color4 saturation 256", [](Color& c) { return c.CMD_SetVideoColor("1", 1, 2, 256, 4); }, nullptr},
      {"color4 hue 256", [](Color& c) { return c.CMD_SetVideoColor("1", 1, 2, 3, 256); }, nullptr},
      {"color6", [](Color& c) { return c.CMD_SetVideoColor("1", 1, 2, 3, 4, 5, 6); },
       "vicfg -act set -chn 1 -bright 1 -contrast 2 -saturation 3 -hue 4 -gain 5 -lampfrequency 6 -save 1"},
      {"color6 gain 300", [](Color& c) { return c.CMD_SetVideoColor("1", 1, 2, 3, 4, 300, 0x80000000u); },
       "vicfg -act set -chn 1 -bright 1 -contrast 2 -saturation 3 -hue 4 -gain 300 -lampfrequency -2147483648 "
       "-save 1"},
      {"color6 hue 256", [](Color& c) { return c.CMD_SetVideoColor("1", 1, 2, 3, 256, 5, 6); }, nullptr},
      {"image params", [](Color& c) { return c.CMD_SetImageParams(1, 2, 3, 4, 5); },
       "image_ctrl -act set -AGC 1 -brightness 2 -contrast 3 -saturation 4 -sharpness 5"},
      {"image params big", [](Color& c) { return c.CMD_SetImageParams(0xFFFFFFFFu, 256, 0, 0, 0); },
       "image_ctrl -act set -AGC -1 -brightness 256 -contrast 0 -saturation 0 -sharpness 0"},
      {"image default", [](Color& c) { return c.CMD_SetImageDefault(); }, "image_ctrl -act set -reset 1"},
      {"shutter mode", [](Color& c) { return c.CMD_SetShutterMode(3); }, "image_ctrl -act set -shuttermode 3"},
      {"shutter mode 2^31", [](Color& c) { return c.CMD_SetShutterMode(0x80000000u); },
       "image_ctrl -act set -shuttermode -2147483648"},
      {"shutter speed", [](Color& c) { return c.CMD_SetShutterSpeed(1000); }, "image_ctrl -act set -shutterspeed 1000"},
  });
  // Taken as a signed int, 0x80000000 would be negative and would slip under an upper limit of
  // 255.
  Color col;
  EXPECT_EQ(1, col.CMD_CheckColorValue(255));
  EXPECT_EQ(0, col.CMD_CheckColorValue(256));
  EXPECT_EQ(0, col.CMD_CheckColorValue(0x80000000u));  // unsigned comparison
}

TEST(CCMDColorSet, ChannelsThatWouldChangeTheLineAreRefused) {
  // A space followed by a dash would start a new option, and a CR or LF would end the line early.
  // The last entry passes its length of 2 because a plain literal would stop at the NUL and become
  // the valid channel "1".
  const CString bad[] = {"1 -act del", "1\r\n", "1\r", CString("1\0", 2)};
  for (const CString& chn : bad) {
    Color c;
    EXPECT_EQ(0, c.CMD_SetVideoBrightness(chn, 1));
    EXPECT_EQ(0, c.CMD_SetVideoContrast(chn, 1));
    EXPECT_EQ(0, c.CMD_SetVideoSaturation(chn, 1));
    EXPECT_EQ(0, c.CMD_SetVideoHue(chn, 1));
    EXPECT_EQ(0, c.CMD_SetVideoColor(chn, 1, 2, 3, 4));
    EXPECT_EQ(0, c.CMD_SetVideoColor(chn, 1, 2, 3, 4, 5, 6));
    // Both getter overloads share these outputs, so the check after them shows that a refused
    // query writes nothing.
    unsigned int o[12];
    for (auto& x : o) x = 99;
    EXPECT_EQ(0, c.CMD_GetVideoColor(chn, o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7]));
    EXPECT_EQ(0, c.CMD_GetVideoColor(chn, o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7], o[8], o[9], o[10], o[11]));
    // One object serves the whole group of calls, so an empty sent covers the setters and getters
    // together. The streamed sent[0] is evaluated only when the expectation fails, so it does not
    // index an empty vector on success.
    EXPECT_TRUE(c.sent.empty()) << c.sent[0];
    for (auto x : o) EXPECT_EQ(99u, x);
  }
}

// The current values stand ahead of the defaults, so a search for "bright=" meets the real key
// before the one inside "defbright=".
const char kPicture[] =
    "[Success] bright=10;contrast=20;saturation=30;hue=40;gain=50;lampfrequency=60;"
    "defbright=1;defcontrast=2;defsaturation=3;defhue=4;defgain=5;deflampfrequency=6;";
// The same pairs with the defaults in front. Here "bright=" is first met inside "defbright=", so
// the current brightness reads 1 instead of 10.
const char kDefaultsFirst[] =
    "[Success] defbright=1;defcontrast=2;defsaturation=3;defhue=4;defgain=5;deflampfrequency=6;"
    "bright=10;contrast=20;saturation=30;hue=40;gain=50;lampfrequency=60;";

TEST(CCMDColorGet, VideoColorEight) {
  // Keys are read in output order and reading stops at the first missing one: without contrast,
  // saturation and hue stay 99 although the reply has them. A key with an unusable value is no
  // failure: "-1" becomes 0xFFFFFFFF, 4294967296 wraps to 0, and an empty value or "x" gives 0,
  // with result 1.
  struct Case {
    const char* name;
    int sendResult;
    const char* reply;
    int result;
    unsigned int out[8];  // 99 = untouched
  } cases[] = {
      {"full", 1, kPicture, 1, {10, 20, 30, 40, 1, 2, 3, 4}},
      {"failed send", 0, kPicture, 0, {99, 99, 99, 99, 99, 99, 99, 99}},
      {"defaults first", 1, kDefaultsFirst, 1, {1, 2, 3, 4, 1, 2, 3, 4}},
      {"no defhue", 1, "[Success] bright=10;contrast=20;saturation=30;hue=40;defbright=1;defcontrast=2;defsaturation=3;",
       0, {10, 20, 30, 40, 1, 2, 3, 99}},
      {"no contrast", 1, "[Success] bright=10;saturation=30;hue=40;", 0, {10, 99, 99, 99, 99, 99, 99, 99}},
      {"minus one", 1, "[Success] bright=-1;contrast=4294967296;saturation=;hue=x;defbright=1;defcontrast=2;"
       "defsaturation=3;defhue=4;", 1, {0xFFFFFFFFu, 0, 0, 0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    Color col;
    col.Answer(c.sendResult, c.reply);
    unsigned int o[8];
    for (auto& x : o) x = 99;
    EXPECT_EQ(c.result, col.CMD_GetVideoColor("1", o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7])) << c.name;
    for (int k = 0; k < 8; ++k) EXPECT_EQ(c.out[k], o[k]) << c.name << " output " << k;
    // The query goes out once even when the send fails. ASSERT stops the test before sent[0] is
    // read from an empty vector.
    ASSERT_EQ(1u, col.sent.size());
    EXPECT_EQ("vicfg -act list -chn 1", col.sent[0]);
  }
}

TEST(CCMDColorGet, VideoColorTwelve) {
  // The six current values are read before the six defaults, so a missing lampfrequency leaves
  // outputs 5 to 11 at 99. That reply must also lack deflampfrequency, or the search would find
  // "lampfrequency=" inside it and carry on.
  struct Case {
    const char* name;
    int sendResult;
    const char* reply;
    int result;
    unsigned int out[12];  // 99 = untouched
  } cases[] = {
      {"full", 1, kPicture, 1, {10, 20, 30, 40, 50, 60, 1, 2, 3, 4, 5, 6}},
      {"failed send", 0, kPicture, 0, {99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99}},
      // bright, hue and gain (and the others) read their defaults
      {"defaults first", 1, kDefaultsFirst, 1, {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6}},
      {"no lampfrequency", 1,
       "[Success] bright=10;contrast=20;saturation=30;hue=40;gain=50;defbright=1;defcontrast=2;defsaturation=3;"
       "defhue=4;defgain=5;",
       0, {10, 20, 30, 40, 50, 99, 99, 99, 99, 99, 99, 99}},
  };
  for (const Case& c : cases) {
    Color col;
    col.Answer(c.sendResult, c.reply);
    unsigned int o[12];
    for (auto& x : o) x = 99;
    // A channel may contain a space as long as no dash follows it, and it goes into the line
    // without quotes.
    EXPECT_EQ(c.result, col.CMD_GetVideoColor("ch 2", o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7], o[8], o[9],
                                              o[10], o[11]))
        << c.name;
    for (int k = 0; k < 12; ++k) EXPECT_EQ(c.out[k], o[k]) << c.name << " output " << k;
    ASSERT_EQ(1u, col.sent.size());
    EXPECT_EQ("vicfg -act list -chn ch 2", col.sent[0]);
  }
}

TEST(CCMDColorGet, ImageParams) {
  // Key names are case sensitive: "agc=1" does not satisfy "AGC=", and since that is the first
  // key, the brightness behind it is not read either. A missing last key still leaves the six
  // earlier outputs written.
  struct Case {
    const char* name;
    int sendResult;
    const char* reply;
    int result;
    unsigned int out[7];  // 99 = untouched
  } cases[] = {
      {"full", 1, "[Success] AGC=1;brightness=2;contrast=3;saturation=4;sharpness=5;shuttermode=6;shutterspeed=7;", 1,
       {1, 2, 3, 4, 5, 6, 7}},
      {"failed send", 0, "AGC=1;", 0, {99, 99, 99, 99, 99, 99, 99}},
      {"no shutterspeed", 1, "[Success] AGC=1;brightness=2;contrast=3;saturation=4;sharpness=5;shuttermode=6;", 0,
       {1, 2, 3, 4, 5, 6, 99}},
      {"agc lower case", 1, "[Success] agc=1;brightness=2;", 0, {99, 99, 99, 99, 99, 99, 99}},
  };
  for (const Case& c : cases) {
    Color col;
    col.Answer(c.sendResult, c.reply);
    unsigned int o[7];
    for (auto& x : o) x = 99;
    EXPECT_EQ(c.result, col.CMD_GetImageParams(o[0], o[1], o[2], o[3], o[4], o[5], o[6])) << c.name;
    for (int k = 0; k < 7; ++k) EXPECT_EQ(c.out[k], o[k]) << c.name << " output " << k;
    ASSERT_EQ(1u, col.sent.size());
    EXPECT_EQ("image_ctrl -act list", col.sent[0]);
  }
}

}  // namespace
