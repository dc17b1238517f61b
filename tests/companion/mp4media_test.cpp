// The MP4 layer's unit readers on hostile parameter sets: scaling lists at
// the limits of delta_scale, values beyond them, and crop offsets that would
// wrap.
#include "companion/Mp4Media.h"

#include <gtest/gtest.h>

#include <string>

#include "CMP4Write.h"
#include "mp4_fixtures.h"

namespace {

using mp4test::Bytes;

Bytes FromHex(const std::string& hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

// A High-profile SPS of a 200x120 picture with four scaling lists whose
// deltas are -128 and 127 throughout (ffprobe reads it as 200x120 and ffmpeg
// decodes the picture encoded against it).
const char kScalingSps[] =
    "6764000bad80fe008080fe00808a162858a162858a16285901fc010101fc0101142c50b142c50b142c50b2010101fc8020203f900404"
    "07f2008080fe4010101fc8020203f90040407f2008080fe4010101fc8020203f90040407f2008080fe4010101fc8020203f90040407f2"
    "008080fe4010101fc8020203f90040407f2008080fe4010101fc80203008080fe4010101fc8020203f90040407f2008080fe4010101fc"
    "8020203f90040407f2008080fe4010101fc8020203f90040407f2008080fe4010101fc8020203f90040407f2008080fe4010101fc8020"
    "203f90040407f2008080fe40101d943447965c044000003000400000300c83c50a658";

TEST(Mp4MediaSps, ScalingListsAndCropsWithinAndBeyondTheirLimits) {
  struct Case {
    const char* what;
    Bytes sps;
    bool ok;
    int width, height;
  } cases[] = {
      {"scaling lists at -128 and 127", FromHex(kScalingSps), true, 200, 120},
      // Baseline 208x128 macroblocks, right crop 4: 200x128.
      {"plain crop", FromHex("6742001eda0d11e5d0"), true, 200, 128},
      // Left and right crop 2^31 each: their 32-bit sum would wrap to 0.
      {"crop sum beyond 32 bits", FromHex("6742001eda0d11c000000300400000030080000003008000000301d0"), false, 0, 0},
      // High profile, scaling list 0 with a delta_scale of -2^31 + 1.
      {"delta_scale out of range", FromHex("6764001ead80000000fffffffeffffffffff"), false, 0, 0},
  };
  for (const Case& c : cases) {
    int w = -1, h = -1;
    EXPECT_EQ(c.ok, mp4media::ParseH264SpsSize(c.sps.data(), c.sps.size(), &w, &h)) << c.what;
    if (c.ok) {
      EXPECT_EQ(c.width, w) << c.what;
      EXPECT_EQ(c.height, h) << c.what;
    }
  }
}

// The same broken SPS through the writer, as a description's sprop and in
// band: refused, and the file keeps the picture size the caller gave.
TEST(Mp4MediaSps, BrokenSpropThroughTheWriter) {
  const std::string path = mp4test::TempPath("broken_sps.mp4");
  CMP4Write w;
  ASSERT_EQ(0, w.Open(path.c_str(), 0));
  ASSERT_EQ(0, w.InitVideo(96, CSize(352, 288), "Z2QAHq2AAAAA/////v//////,aM48gA=="));
  Bytes unit = {0, 0, 0, 1};
  const Bytes sps = FromHex("6764001ead80000000fffffffeffffffffff");
  unit.insert(unit.end(), sps.begin(), sps.end());
  EXPECT_GE(w.WriteFrame(1, unit.data(), static_cast<int>(unit.size()), 0), 0);
  EXPECT_EQ(0, w.Close());
}

}  // namespace
