// The BT.601 video-range rule the display converts YUV by, and a per-channel
// comparison within a tolerance, for tests that read pictures back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

namespace nvstest {

// 0x00RRGGBB of a Y, U, V sample.
inline uint32_t Bt601(int y, int u, int v) {
  auto clamp = [](double c) { return static_cast<uint32_t>(c < 0 ? 0 : (c > 255 ? 255 : c + 0.5)); };
  double l = 1.164 * (y - 16);
  return clamp(l + 1.596 * (v - 128)) << 16 | clamp(l - 0.813 * (v - 128) - 0.391 * (u - 128)) << 8 |
         clamp(l + 2.018 * (u - 128));
}

inline void ExpectNearRgb(uint32_t want, uint32_t got, int tolerance, const char* what) {
  for (int shift : {16, 8, 0}) {
    EXPECT_NEAR(static_cast<int>((want >> shift) & 0xFF), static_cast<int>((got >> shift) & 0xFF), tolerance)
        << what << " channel at bit " << shift << ": got " << std::hex << got;
  }
}

}  // namespace nvstest
