#include "core/MaskSecrets.h"

#include <gtest/gtest.h>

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
      // userinfo of scheme://user:pass@
      {"rtsp://admin:12@34@10.0.0.1:554/av0", "rtsp://******@10.0.0.1:554/av0"},
      {"DESCRIBE rtsp://u:p@host/x RTSP/1.0", "DESCRIBE rtsp://******@host/x RTSP/1.0"},
      {"http://host/path@x", "http://host/path@x"},
      {"://a:b@c", "://a:b@c"},
      {"rtsp://host?password=1&x=2", "rtsp://host?password=******"},
      // nothing to hide; bytes above 0x7F pass through
      {"", ""},
      {"plain \xd6\xd0 text=1;", "plain \xd6\xd0 text=1;"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.out) << c.in;
  EXPECT_EQ(MaskSecrets(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(MaskSecrets(std::string("pwd=\0x", 6)), "pwd=******");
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
