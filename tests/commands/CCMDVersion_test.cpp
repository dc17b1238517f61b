// The version commands through the send seam: the device-info parser's
// output order and UTF-8 conversion, and the name limit.
#include "CCMDVersion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_fixtures.h"

namespace {

using Version = Seam<CCMDVersion>;

// A row holds a label, a call and the command line it must send; nullptr marks a call that must be
// refused. A name of 36 characters passes and one of 37 does not. A blank inside the name is fine,
// but a line break or a blank followed by a dash would change the command, so both are refused.
// The platform number has no such check: -3 goes out as it is.
TEST(CCMDVersionSet, Lines) {
  ExpectLines<Version>({
      {"name 36", [](Version& v) { return v.CMD_SetDevName(std::string(36, 'd').c_str()); },
       ("version -act set -devname " + std::string(36, 'd')).c_str()},
      {"name 37", [](Version& v) { return v.CMD_SetDevName(std::string(37, 'd').c_str()); }, nullptr},
      {"name empty", [](Version& v) { return v.CMD_SetDevName(""); }, nullptr},
      {"name with blank", [](Version& v) { return v.CMD_SetDevName("Lobby cam"); },
       "version -act set -devname Lobby cam"},
      {"name line break", [](Version& v) { return v.CMD_SetDevName("a\nb"); }, nullptr},
      {"name option", [](Version& v) { return v.CMD_SetDevName("a -platform 1"); }, nullptr},
      {"platform -3", [](Version& v) { return v.CMD_SetPlatForm(static_cast<PLATFORM_E>(-3)); },
       "version -act set -platform -3"},
  });
}

// The setter sends the byte E9 as given. Converted to UTF-8 it would be the two bytes C3 A9, which
// is what the device-info reader expects in a reply.
TEST(CCMDVersionSet, NameGoesOutUnconverted) {
  CodePageScope page(1252);
  Version v;
  EXPECT_EQ(1, v.CMD_SetDevName("Caf\xE9"));
  EXPECT_EQ((std::vector<std::string>{"version -act set -devname Caf\xE9"}), v.sent);
}

// Fields are found by name, so devname may come before devid. A missing field makes the result 0
// but does not stop the reader: without webver the id and name are still filled.
TEST(CCMDVersionGet, DevInfo) {
  const char kFull[] = "[Success] kernelver=K1;serverver=S2;webver=W3;devid=ID;devname=N;";
  struct Case {
    const char* name;
    int sendResult;
    const char* reply;
    int result;
    const char* out[5];  // kernel, server, web, id, name; "*" = untouched
  } cases[] = {
      {"full", 1, kFull, 1, {"K1", "S2", "W3", "ID", "N"}},
      {"failed send", 0, kFull, 0, {"*", "*", "*", "*", "*"}},
      {"no webver", 1, "[Success] kernelver=K1;serverver=S2;devid=ID;devname=N;", 0, {"K1", "S2", "*", "ID", "N"}},
      {"no kernelver", 1, "[Success] serverver=S2;webver=W3;devname=N;devid=ID;", 0, {"*", "S2", "W3", "ID", "N"}},
      {"utf-8 name", 1, "[Success] kernelver=K;serverver=S;webver=W;devname=\xE4\xB8\xAD x \xC3\xA9;devid=I;", 1,
       {"K", "S", "W", "I", "? x \xE9"}},
  };
  for (const Case& c : cases) {
    // With page 1252 the UTF-8 bytes C3 A9 become the single byte E9, while E4 B8 AD has no
    // character there and becomes a question mark.
    CodePageScope page(1252);
    Version v;
    v.Answer(c.sendResult, c.reply);
    // The star marks an output that was not written. The failed send carries a full reply, so
    // stars there prove that the reply was not parsed.
    CString o[5] = {"*", "*", "*", "*", "*"};
    EXPECT_EQ(c.result, v.CMD_GetDevInfomation(o[0], o[1], o[2], o[3], o[4])) << c.name;
    for (int k = 0; k < 5; ++k) EXPECT_EQ(c.out[k], o[k].str()) << c.name << " output " << k;
    EXPECT_EQ((std::vector<std::string>{"version -act list"}), v.sent);
  }
}

TEST(CCMDVersionGet, PlatformAndPtzConfigAreRaw) {
  CodePageScope page(1252);
  Version v;
  // The value 9 occurs in none of the replies below, so finding it afterwards means the output was
  // left alone.
  PLATFORM_E p = static_cast<PLATFORM_E>(9);
  v.Answer(1, "[Success] platform=-1;");
  EXPECT_EQ(1, v.CMD_GetPlatForm(p));
  EXPECT_EQ(-1, p);
  p = static_cast<PLATFORM_E>(9);
  v.Answer(1, "[Success] devname=x;");
  EXPECT_EQ(0, v.CMD_GetPlatForm(p));
  EXPECT_EQ(9, p);
  v.Answer(0, "[Success] platform=3;");
  EXPECT_EQ(0, v.CMD_GetPlatForm(p));
  EXPECT_EQ(9, p);

  CString config = "kept";
  // The two bytes must come back unchanged although page 1252 is active; the conversion used for
  // device info would have made them one byte.
  v.Answer(1, "[Success] config=\xC3\xA9;");
  EXPECT_EQ(1, v.CMD_GetPtzConfig(config));
  EXPECT_EQ("\xC3\xA9", config.str());
  config = "kept";
  v.Answer(1, "[Success] platform=3;");
  EXPECT_EQ(0, v.CMD_GetPtzConfig(config));
  EXPECT_EQ("kept", config);
  v.Answer(0, "[Success] config=c;");
  EXPECT_EQ(0, v.CMD_GetPtzConfig(config));
  EXPECT_EQ("kept", config);
  // Both readers send the same list command and differ in the field they pick from the reply.
  // Failed calls count too, which gives six lines.
  EXPECT_EQ((std::vector<std::string>(6, "version -act list")), v.sent);
}

}  // namespace
