// CBitStream: the MPEG-4 picture size steps of the session (skip 5, read
// 13, skip 1, read 13) and the edges of the reader.
#include <gtest/gtest.h>

#include "CBitStream.h"

namespace {

TEST(BitStream, PictureSizeFromConfigBits) {
  struct Case {
    const char* hex;
    int length;
    DWORD width, height;
  };
  const Case cases[] = {
      {"A05821208", -1, 352, 288},
      {"a05821208", -1, 352, 288},  // the session lower-cases the reply
      {"A0B022408", -1, 704, 576},
      {"a0B022408;trailing", -1, 704, 576},  // ';' ends the digits
      {"A05821208", 4, 0, 0},               // truncated: both reads fail
      {"A058212", -1, 352, 0},              // too short for the height
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    CBitStream bs;
    bs.Init(c.hex, c.length);
    bs.SkipBit(5);
    DWORD w = bs.Read(13);
    bs.SkipBit(1);
    DWORD h = bs.Read(13);
    EXPECT_EQ(c.width, w);
    EXPECT_EQ(c.height, h);
  }
}

TEST(BitStream, ReadWidthsAndTheEnd) {
  CBitStream bs;
  EXPECT_EQ(10, bs.Init("DEADBEEF12", -1));
  EXPECT_EQ(0xDEADBEEFu, bs.Read(32));
  EXPECT_EQ(0x1u, bs.Read(4));
  EXPECT_EQ(0u, bs.Read(0));
  EXPECT_EQ(0u, bs.Read(-3));
  EXPECT_EQ(0u, bs.Read(5));  // 4 bits left: nothing, and the stream ends
  EXPECT_EQ(0u, bs.Read(1));

  bs.Init("DEADBEEF12", -1);
  EXPECT_EQ(0xDEADBEEFu, bs.Read(33));  // clamped to 32
  EXPECT_EQ(0x12u, bs.Read(8));

  EXPECT_EQ(4, bs.Init("ABCDEF", 4));  // length shorter than the text
  EXPECT_EQ(0xABCDu, bs.Read(16));
  EXPECT_EQ(0u, bs.Read(1));

  EXPECT_EQ(2, bs.Init("12G45", -1));  // a non-hex character ends the stream
  EXPECT_EQ(0x12u, bs.Read(8));
  bs.SkipBit(100);  // stops at the end
  EXPECT_EQ(0u, bs.Read(1));

  EXPECT_EQ(2, bs.Init("F0", 50));  // length past the text
  bs.SkipBit(2);
  EXPECT_EQ(0x30u, bs.Read(6));
  EXPECT_EQ(-1, bs.Init(nullptr, -1));
  EXPECT_EQ(0u, bs.Read(1));
}

}  // namespace
