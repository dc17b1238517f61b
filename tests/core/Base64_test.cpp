// Base64 codec: RFC 4648 vectors and the dialect's rules for end marks,
// white space, strictness, capacity and line breaks.
#include "Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Enc(const std::string& in, int cap = 256, int line = 0) {
  char out[512];
  int n = Base64Encode((const unsigned char*)in.data(), (int)in.size(), out, cap, line);
  return n < 0 ? "<err>" : std::string(out, n);
}

std::string Dec(const std::string& in, int cap = 256, int lenient = 0) {
  unsigned char out[512];
  int n = Base64Decode(in.data(), (int)in.size(), out, cap, lenient);
  return n < 0 ? "<err>" : std::string((const char*)out, n);
}

}  // namespace

TEST(Base64, Rfc4648Vectors) {
  const char* plain[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const char* coded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(coded[i], Enc(plain[i])) << plain[i];
    EXPECT_EQ(plain[i], Dec(coded[i])) << coded[i];
  }
}

TEST(Base64, DecodeRules) {
  struct Case {
    std::string in;
    int cap;
    int lenient;
    std::string out;
  } cases[] = {
      {"Zg==", 256, 0, "f"},
      {"Zm9v\r\n Ym Fy", 256, 0, "foobar"},   // white space skipped
      {"Zm9v=Zm9v", 256, 0, "foo"},           // "=" ends the input
      {std::string("Zm9v\0Zm9v", 9), 256, 0, "foo"},  // so does a zero byte
      {"Zm9v*Ym", 256, 0, "<err>"},           // strict: invalid byte
      {"Zm9v*YmFy", 256, 1, "foobar"},        // lenient: skipped
      {"Zm9vYmFy", 3, 0, "foo"},              // capacity 3: one group
      {"Z", 256, 0, ""},                      // a single leftover value is dropped
      {"Zm9", 256, 0, "fo"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, Dec(c.in, c.cap, c.lenient)) << c.in;
  unsigned char out[8];
  EXPECT_EQ(-1, Base64Decode(nullptr, 4, out, 8, 0));
  EXPECT_EQ(-1, Base64Decode("Zg==", 4, nullptr, 8, 0));
}

TEST(Base64, DecodeWritesTerminatorOnlyWithRoom) {
  unsigned char out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(3, Base64Decode("Zm9v", 4, out, 4, 0));
  EXPECT_EQ(0, out[3]);
  unsigned char exact[3] = {0xAA, 0xAA, 0xAA};
  EXPECT_EQ(3, Base64Decode("Zm9v", 4, exact, 3, 0));
}

TEST(Base64, EncodeLineBreaks) {
  EXPECT_EQ("AAAA\nAAAA\n", Enc(std::string(6, '\0'), 256, 4));
  EXPECT_EQ("AAAA\nAA==\n", Enc(std::string(4, '\0'), 256, 4));
  EXPECT_EQ("Zm9v", Enc("foobar", 5));  // room for one group only
  char out[8];
  EXPECT_EQ(-1, Base64Encode(nullptr, 3, out, 8, 0));
}

TEST(Base64, TextForms) {
  EXPECT_EQ(CString("Zm9vYmFy"), Base64EncodeText("foobar"));
  EXPECT_EQ(CString("foobar"), Base64DecodeText("Zm9vYmFy"));
  EXPECT_EQ(CString(""), Base64DecodeText("Zm9v*"));
  EXPECT_EQ(CString("ab"), Base64DecodeText("YWIAY2Q="));  // ends at the zero byte
  EXPECT_EQ(CString(""), Base64EncodeText(""));
}
