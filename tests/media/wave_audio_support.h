// Fixture of the wave audio class tests: three devices each way ("USB Mic A",
// "Line In", "USB Mic B"; the default is "Line In"), the manual audio clock
// in lockstep, and counting PCM.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/testhooks.h"

namespace wavetest {

inline const std::vector<std::string>& DeviceNames() {
  static const std::vector<std::string> names = {"USB Mic A", "Line In", "USB Mic B"};
  return names;
}
constexpr size_t kDefaultDevice = 1;

// 16-bit little-endian samples counting up from `from`.
inline std::vector<BYTE> Counting(size_t bytes, size_t from = 0) {
  std::vector<BYTE> v(bytes);
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    uint16_t s = static_cast<uint16_t>(from + i / 2);
    std::memcpy(&v[i], &s, 2);
  }
  return v;
}

class WaveClassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NvsVirtualAudioReset();
    NvsVirtualAudioSetDevices(NVS_AUDIO_CAPTURE, DeviceNames());
    NvsVirtualAudioSetDevices(NVS_AUDIO_PLAYBACK, DeviceNames());
    NvsVirtualAudioSetDefaultDevice(NVS_AUDIO_CAPTURE, kDefaultDevice);
    NvsVirtualAudioSetDefaultDevice(NVS_AUDIO_PLAYBACK, kDefaultDevice);
    NvsVirtualAudioSetClock(NVS_AUDIO_CLOCK_MANUAL);
    NvsVirtualAudioSetLockstep(TRUE, 2000);
  }
  void TearDown() override {
    EXPECT_EQ(NvsVirtualWaveOpenDevices(NVS_AUDIO_CAPTURE), 0);
    EXPECT_EQ(NvsVirtualWaveOpenDevices(NVS_AUDIO_PLAYBACK), 0);
    NvsVirtualAudioReset();
  }
};

}  // namespace wavetest
