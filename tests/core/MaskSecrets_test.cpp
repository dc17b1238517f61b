#include "core/MaskSecrets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(MaskSecrets, HidesSecretsAndKeepsTheRest) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // name=value up to ';', CR, LF or the end; name matched case-insensitively
      {"[Success] user=admin;password=1234;right=3;", "[Success] user=admin;password=******;right=3;"},
      {"UserPwd=abc\r\nnext=1", "UserPwd=******\r\nnext=1"},
      {"AuthKey=x y z", "AuthKey=******"},
      {"PASSWD=a;pass=;", "PASSWD=******;pass=;"},
      {"name=pass;value=pwd", "name=pass;value=pwd"},
      // -option value words
      {"useradd -name bob -pwd secret -right 2", "useradd -name bob -pwd ****** -right 2"},
      {"netcfg -act set -PassWord  s3 -auth 1", "netcfg -act set -PassWord  ****** -auth ******"},
      {"cmd -pass -next 1", "cmd -pass -next 1"},
      {"cmd -pwd", "cmd -pwd"},
      {"a-pwd b", "a-pwd b"},
      // a secret with inner blanks is hidden up to the next option
      {"smb -passwd Zq9 Xw7 -enable 1", "smb -passwd ****** -enable 1"},
      {"smb -passwd Zq9 Xw7\r\nCSeq: 4", "smb -passwd ******\r\nCSeq: 4"},
      {"smb -passwd a b  ", "smb -passwd ******  "},
      // userinfo of scheme://user:pass@
      {"rtsp://admin:12@34@10.0.0.1:554/av0", "rtsp://******@10.0.0.1:554/av0"},
      {"DESCRIBE rtsp://u:p@host/x RTSP/1.0", "DESCRIBE rtsp://******@host/x RTSP/1.0"},
      {"http://host/path@x", "http://******@x"},  // the last '@' before a blank ends it
      {"://a:b@c", "://a:b@c"},
      {"rtsp://host?password=1&x=2", "rtsp://host?password=******"},
      // nothing to hide; bytes above 0x7F pass through
      {"", ""},
      {"plain \xd6\xd0 text=1;", "plain \xd6\xd0 text=1;"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.out) << c.in;
  EXPECT_EQ(MaskSecrets(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(MaskSecrets(std::string("pwd=\0x", 6)), "pwd=******");
  // A masked pair value that held the blank ending a URL: a second pass
  // finds the same userinfo.
  const char joinedText[] = "@A://;-@A://A:/passs=x -/;-0@A://";
  const std::string joined(joinedText, sizeof(joinedText) - 1);
  EXPECT_EQ(MaskSecrets(MaskSecrets(joined)), MaskSecrets(joined));
  // A URL mask that removed the '=' ending an option name.
  const char optionText[] = "-u\x1a-authO\x8ap://p=\xfbHzdp`:/@\x00\x18Z\x18 4-(  -u -";
  const std::string option(optionText, sizeof(optionText) - 1);
  EXPECT_EQ(MaskSecrets(MaskSecrets(option)), MaskSecrets(option));
}

// Passwords with URL delimiters in the forms a device echoes the request URL:
// the password never survives. A blank ends the URL, so such a password is
// hidden only as the caller's known secret.
TEST(MaskSecrets, EchoedUrlPasswordsWithDelimiters) {
  const std::string passwords[] = {"pa/ssWd1", "a?b", "x#y", "p:w", "p@ss", "s;t", "100%25", "a://b", "a b",
                                   "ab/@:?#;%"};
  const char* forms[] = {
      "Content-Base: rtsp://admin:%s@10.0.0.1/live/\r\n",
      "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n\r\nrtsp://admin:%s@10.0.0.1/live",
      "RTSP/1.0 404 Not Found\r\nX-Error: no stream at rtsp://admin:%s@10.0.0.1:554/ch9 (check)\r\n",
      "url=rtsp://admin:%s@10.0.0.1/live;next=1",
      "rtsp://admin:%s@10.0.0.1/live",
  };
  for (const std::string& pw : passwords) {
    for (const char* form : forms) {
      char text[512];
      std::snprintf(text, sizeof(text), form, pw.c_str());
      const bool blank = pw.find(' ') != std::string::npos;
      const std::string plain = MaskSecrets(text);
      if (!blank) {
        EXPECT_EQ(plain.find(pw), std::string::npos) << text << " -> " << plain;
        EXPECT_NE(plain.find("10.0.0.1"), std::string::npos) << plain;
      }
      const std::string known = MaskSecrets(text, pw);
      EXPECT_EQ(known.find(pw), std::string::npos) << text << " -> " << known;
      EXPECT_NE(known.find("10.0.0.1"), std::string::npos) << known;
    }
  }
  // The known secret is hidden anywhere, also outside URLs; "" changes nothing.
  EXPECT_EQ("wrong ****** for admin", MaskSecrets("wrong s3cr3t for admin", "s3cr3t"));
  EXPECT_EQ("a=1;", MaskSecrets("a=1;", ""));
}

}  // namespace

namespace {

// Random texts built from the characters the rules look at: masking never
// reads out of range, is stable when applied twice, and leaves no secret
// value behind a secret name.
TEST(MaskSecrets, RandomTextsAreStableAndLeakNothing) {
  const char* pieces[] = {"pwd", "Pass", "AUTH", "user", "=", ";", "-", " ", "\t", "\r\n", "://", "@", "/",
                          "rtsp", "x", "1", "?", "\xd6", ":", "secret"};
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    int n = static_cast<int>(next() % 16);
    for (int i = 0; i < n; ++i) text += pieces[next() % (sizeof(pieces) / sizeof(pieces[0]))];
    std::string once = MaskSecrets(text);
    EXPECT_EQ(MaskSecrets(once), once) << text;
    EXPECT_EQ(once.find("pwd=secret"), std::string::npos) << text;
    EXPECT_EQ(once.find("-pwd secret"), std::string::npos) << text;
  }
}

}  // namespace
