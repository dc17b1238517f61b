// The audio commands through the send seam: the "/" channel rule, the
// volume limits, and the try-every-field parsers.
#include "CCMDAudio.h"

#include <gtest/gtest.h>

#include <string>

#include "command_fixtures.h"

namespace {

using Audio = Seam<CCMDAudio>;

// Checks which command lines the audio setters and getters produce, and what the getters make of
// prepared replies. Answer sets the send result and reply text for a call, and sent collects the
// lines in order, so the tests can compare both ends of an exchange. The casts here and in Amr let
// values outside the named enumerators through. Outputs start at 99, a number that no reply in
// these tests contains, so an output still at 99 was not written.
AUDIO_CODEC_FORMAT_E Codec(int v) { return static_cast<AUDIO_CODEC_FORMAT_E>(v); }
Amr_Bps_E Amr(int v) { return static_cast<Amr_Bps_E>(v); }

TEST(CCMDAudioSet, Lines) {
  // A nullptr row expects no line at all. CMD_SetDevVolume accepts 0 to 100 for both volumes and
  // refuses 101, whereas CMD_SetDevAudioInfo has no such limit: there 101 goes out as it is, and
  // 4294967295 is printed as the signed value -1.
  ExpectLines<Audio>({
      {"volume 100", [](Audio& a) { return a.CMD_SetDevVolume("1", 100, 100); },
       "audiocfg -act set -involume 100 -outvolume 100"},
      {"volume chn 1/2", [](Audio& a) { return a.CMD_SetDevVolume("1/2", 0, 0); },
       "audiocfg -act set -chn 1/2 -involume 0 -outvolume 0"},
      {"involume 101", [](Audio& a) { return a.CMD_SetDevVolume("1", 101, 0); }, nullptr},
      {"outvolume 101", [](Audio& a) { return a.CMD_SetDevVolume("1/2", 0, 101); }, nullptr},
      {"involume 2^32-1", [](Audio& a) { return a.CMD_SetDevVolume("1", 4294967295u, 0); }, nullptr},
      {"outvolume 2^32-1", [](Audio& a) { return a.CMD_SetDevVolume("1", 0, 4294967295u); }, nullptr},
      {"info chn", [](Audio& a) {
         Amr_Bps_E amr = Amr(7);
         const int r = a.CMD_SetDevAudioInfo("a/b", 101, 4294967295u, -1, Codec(2), amr);
         // The rate must still be 7 after the call, since a setter has nothing to report back
         // through it.
         EXPECT_EQ(7, amr);
         return r;
       },
       "audiocfg -act set -chn a/b -involume 101 -outvolume -1 -inenable -1 -codetype 2 -amrbps 7"},
      {"info chn without slash", [](Audio& a) {
         Amr_Bps_E amr = Amr(5);
         return a.CMD_SetDevAudioInfo("3", 1, 2, 1, Codec(3), amr);
       },
       "audiocfg -act set -involume 1 -outvolume 2 -inenable 1 -codetype 3 -amrbps 5"},
      {"info 4", [](Audio& a) { return a.CMD_SetDevAudioInfo(1, 2, 1, Codec(3)); },
       "audiocfg -act set -involume 1 -outvolume 2 -inenable 1 -codetype 3"},
      {"info 5", [](Audio& a) {
         Amr_Bps_E amr = Amr(5);
         return a.CMD_SetDevAudioInfo(1, 2, 1, Codec(3), amr);
       },
       "audiocfg -act set -involume 1 -outvolume 2 -inenable 1 -codetype 3 -amrbps 5"},
      {"codec", [](Audio& a) { return a.CMD_SetDevAudioCodecType(Codec(-2)); }, "audiocfg -act set -codetype -2"},
      {"amr", [](Audio& a) { return a.CMD_SetDevAmrBps(Amr(0x7FFFFFFF)); }, "audiocfg -act set -amrbps 2147483647"},
      {"in state", [](Audio& a) { return a.CMD_SetDevAudioInState("1", 1); }, "audiocfg -act set -inenable 1"},
      {"in state chn", [](Audio& a) { return a.CMD_SetDevAudioInState("1/1", 0); },
       "audiocfg -act set -chn 1/1 -inenable 0"},
      // Without "/" the channel is not sent, so it is not checked either.
      {"no slash, not sent", [](Audio& a) { return a.CMD_SetDevAudioInState("1 -act del", 1); },
       "audiocfg -act set -inenable 1"},
  });
}

// Each text contains "/", so it would be placed in the line and has to be checked. A blank or tab
// could start another option, and a line break or NUL could end the line early. Setters and
// getters must both return 0 without sending.
TEST(CCMDAudioSet, SlashChannelsThatWouldChangeTheLineAreRefused) {
  // The explicit length 4 keeps the trailing NUL in the text; without it the third entry would be
  // a plain, valid "1/2".
  const CString bad[] = {"1/2 -act del", "1/2\r\n", CString("1/2\0", 4), "1/2\t-x"};
  for (const CString& chn : bad) {
    Audio a;
    Amr_Bps_E amr = Amr(1);
    EXPECT_EQ(0, a.CMD_SetDevVolume(chn, 1, 1));
    EXPECT_EQ(0, a.CMD_SetDevAudioInfo(chn, 1, 1, 1, Codec(1), amr));
    EXPECT_EQ(0, a.CMD_SetDevAudioInState(chn, 1));
    // The getters must refuse before they touch an output, so the 99s have to survive all three
    // calls.
    unsigned int in = 99, out = 99;
    int en = 99;
    AUDIO_CODEC_FORMAT_E codec = Codec(99);
    amr = Amr(99);
    EXPECT_EQ(0, a.CMD_GetDevAudioInState(chn, en));
    EXPECT_EQ(0, a.CMD_GetDevAudioInfo(chn, in, out, en, codec, amr));
    EXPECT_EQ(0, a.CMD_GetDevVolume(chn, in, out));
    // The streamed sent[0] is evaluated only when the check fails, and then sent has at least one
    // element.
    EXPECT_TRUE(a.sent.empty()) << a.sent[0];
    EXPECT_EQ(99u, in);
    EXPECT_EQ(99u, out);
    EXPECT_EQ(99, en);
    EXPECT_EQ(99, codec);
    EXPECT_EQ(99, amr);
  }
}

const char kAll[] = "[Success] involume=80;outvolume=4294967295;inenable=1;codetype=2;amrbps=7;";

struct Outputs {
  unsigned int in = 99, out = 99;
  int en = 99;
  AUDIO_CODEC_FORMAT_E codec = Codec(99);
  Amr_Bps_E amr = Amr(99);
};

// A missing field makes the result 0 but does not stop the reading. In the "no involume" row in
// stays 99, yet out becomes 5 and the remaining fields are filled. A missing volume leaves its
// output alone, while a missing inenable, codetype or amrbps sets it to 0. A failed send changes
// nothing, even though its reply is complete.
TEST(CCMDAudioGet, AudioInfoTriesEveryField) {
  struct Case {
    const char* name;
    int sendResult;
    const char* reply;
    int result;
    unsigned int in, out;
    int en, codec, amr;  // 99 = untouched
  } cases[] = {
      {"full", 1, kAll, 1, 80, 4294967295u, 1, 2, 7},
      {"failed send", 0, kAll, 0, 99, 99, 99, 99, 99},
      {"no involume", 1, "[Success] outvolume=5;inenable=1;codetype=2;amrbps=7;", 0, 99, 5, 1, 2, 7},
      {"no codetype", 1, "[Success] involume=1;outvolume=5;inenable=1;amrbps=7;", 0, 1, 5, 1, 0, 7},
      {"no amrbps", 1, "[Success] involume=1;outvolume=5;inenable=1;codetype=2;", 0, 1, 5, 1, 2, 0},
      {"nothing", 1, "[Success]", 0, 99, 99, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The five-output form without channel, and the channel form.
    for (int form = 0; form < 2; ++form) {
      Audio a;
      a.Answer(c.sendResult, c.reply);
      Outputs o;
      const int r = form == 0 ? a.CMD_GetDevAudioInfo(o.in, o.out, o.en, o.codec, o.amr)
                              : a.CMD_GetDevAudioInfo("2/1", o.in, o.out, o.en, o.codec, o.amr);
      EXPECT_EQ(c.result, r) << c.name << " form " << form;
      EXPECT_EQ(c.in, o.in) << c.name;
      EXPECT_EQ(c.out, o.out) << c.name;
      EXPECT_EQ(c.en, o.en) << c.name;
      EXPECT_EQ(c.codec, o.codec) << c.name;
      EXPECT_EQ(c.amr, o.amr) << c.name;
      // Stops the test here if nothing was sent, because the next line indexes sent[0].
      ASSERT_EQ(1u, a.sent.size());
      EXPECT_EQ(form == 0 ? "audiocfg -act list" : "audiocfg -act list -chn 2/1", a.sent[0]);
    }
  }
}

// This form has no output for the rate, yet still returns 0 when amrbps is missing from the reply.
// The four outputs are written all the same, so callers cannot take 0 to mean that nothing
// changed.
TEST(CCMDAudioGet, FourOutputsNeedTheAmrRateToo) {
  Audio a;
  a.Answer(1, "[Success] involume=1;outvolume=5;inenable=1;codetype=2;");
  Outputs o;
  EXPECT_EQ(0, a.CMD_GetDevAudioInfo(o.in, o.out, o.en, o.codec));
  EXPECT_EQ(1u, o.in);
  EXPECT_EQ(5u, o.out);
  EXPECT_EQ(1, o.en);
  EXPECT_EQ(2, o.codec);
  a.Answer(1, kAll);
  EXPECT_EQ(1, a.CMD_GetDevAudioInfo(o.in, o.out, o.en, o.codec));
  EXPECT_EQ(80u, o.in);
  // sent is not cleared between calls, so both requests are listed.
  EXPECT_EQ((std::vector<std::string>{"audiocfg -act list", "audiocfg -act list"}), a.sent);
}

TEST(CCMDAudioGet, SingleValues) {
  {
    Audio a;
    a.Answer(1, "[Success] outvolume=5;");
    Outputs o;
    // "2" has no "/", so the request carries no -chn option, unlike the "2/1" calls further down.
    EXPECT_EQ(0, a.CMD_GetDevVolume("2", o.in, o.out));
    EXPECT_EQ(99u, o.in);
    EXPECT_EQ(5u, o.out);
    a.Answer(1, kAll);
    EXPECT_EQ(1, a.CMD_GetDevVolume("2", o.in, o.out));
    EXPECT_EQ(80u, o.in);
    a.Answer(0, kAll);
    // The previous call stored 80, so the marker is set again to show that a failed send writes
    // nothing.
    o.in = 99;
    EXPECT_EQ(0, a.CMD_GetDevVolume("2", o.in, o.out));
    EXPECT_EQ(99u, o.in);
    EXPECT_EQ((std::vector<std::string>(3, "audiocfg -act list")), a.sent);
  }
  {
    Audio a;
    int en = 99;
    a.Answer(1, "[Success] inenable=-3;");
    EXPECT_EQ(1, a.CMD_GetDevAudioInState("2/1", en));
    EXPECT_EQ(-3, en);
    a.Answer(1, "[Success] involume=1;");
    // The missing field replaces the earlier -3 with 0; the old value is not kept.
    EXPECT_EQ(0, a.CMD_GetDevAudioInState("2/1", en));
    EXPECT_EQ(0, en);
    en = 99;
    a.Answer(0, kAll);
    EXPECT_EQ(0, a.CMD_GetDevAudioInState("2/1", en));
    EXPECT_EQ(99, en);
    EXPECT_EQ((std::vector<std::string>(3, "audiocfg -act list -chn 2/1")), a.sent);
  }
  {
    Audio a;
    Outputs o;
    a.Answer(1, kAll);
    EXPECT_EQ(1, a.CMD_GetDevAmrBps(o.amr));
    EXPECT_EQ(7, o.amr);
    a.Answer(1, kAll);
    EXPECT_EQ(1, a.CMD_GetDevAudioCodecType(o.codec));
    EXPECT_EQ(2, o.codec);
    a.Answer(1, "[Success]");
    EXPECT_EQ(0, a.CMD_GetDevAmrBps(o.amr));
    EXPECT_EQ(0, o.amr);
    a.Answer(1, "[Success]");
    EXPECT_EQ(0, a.CMD_GetDevAudioCodecType(o.codec));
    EXPECT_EQ(0, o.codec);
    // Both outputs are 0 after the incomplete replies, so they need the marker again before the
    // failed sends.
    o.amr = Amr(99);
    o.codec = Codec(99);
    a.Answer(0, kAll);
    EXPECT_EQ(0, a.CMD_GetDevAmrBps(o.amr));
    a.Answer(0, kAll);
    EXPECT_EQ(0, a.CMD_GetDevAudioCodecType(o.codec));
    EXPECT_EQ(99, o.amr);
    EXPECT_EQ(99, o.codec);
    EXPECT_EQ((std::vector<std::string>(6, "audiocfg -act list")), a.sent);
  }
}

}  // namespace
