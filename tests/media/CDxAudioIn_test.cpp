// Capture on the virtual sound device: block sizes, fed PCM coming out in
// order across the buffer's wrap, host-fed PCM, set-up failures, device choice.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CDxAudioIn.h"
#include "platform/audio.h"
#include "platform/testhooks.h"

namespace {

// Using-declarations in a struct make these members public, so the tests can check the sizes Start
// works out.
struct AudioIn : CDxAudioIn {
  using CDxAudioIn::m_aPosNotify;
  using CDxAudioIn::m_dwCaptureBufferSize;
  using CDxAudioIn::m_dwNotifySize;
  using CDxAudioIn::m_wfxInput;
};

// 16-bit counting samples as bytes.
std::vector<BYTE> Counting(size_t samples, size_t from = 0) {
  std::vector<BYTE> v(samples * 2);
  // The counter wraps only after 65,536 samples, more than any test feeds, so a lost, repeated or
  // moved block shows up in a plain comparison.
  for (size_t i = 0; i < samples; ++i) {
    uint16_t s = static_cast<uint16_t>(from + i);
    std::memcpy(&v[2 * i], &s, 2);
  }
  return v;
}

class CDxAudioInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NvsVirtualAudioReset();
    NvsVirtualAudioSetClock(NVS_AUDIO_CLOCK_MANUAL);
    NvsVirtualAudioSetLockstep(TRUE, 2000);
  }
  void TearDown() override {
    // The test body's locals are gone by the time TearDown runs, so a count above 0 means a buffer
    // outlived its CDxAudioIn.
    EXPECT_EQ(NvsVirtualAudioLiveBuffers(), 0);
    NvsVirtualAudioReset();
  }
  // A failed ASSERT here leaves only this helper; the calling test runs on.
  static void StartCapturing(CDxAudioIn& in) {
    ASSERT_EQ(in.Start(), 1);
    ASSERT_EQ(NvsVirtualAudioRunningBuffers(), 1);  // started before Start returns
  }
};

// A notify block is an eighth of a second and the buffer holds 16 of them: 8000 Hz * 2 bytes / 8 =
// 2000, times 16 = 32000. At 8 bits mono the eighth is only 1000 bytes, and 1024 is expected
// instead.
TEST_F(CDxAudioInTest, NotifySizeBufferAndPositions) {
  struct Case {
    int rate, bits, channels;
    DWORD notify, buffer;
  } cases[] = {
      {8000, 16, 1, 2000, 32000},
      {8000, 8, 1, 1024, 16384},
      {11025, 16, 2, 5512, 88192},  // 44100 / 8 = 5512.5, down to whole 4-byte blocks
      {8000, 16, 2, 4000, 64000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate * 100 + c.bits);
    AudioIn in;
    in.SetSamplesPerSecond(c.rate);
    in.SetBitsPerSample(c.bits);
    in.SetChannels(c.channels);
    ASSERT_EQ(in.Start(), 1);
    EXPECT_EQ(in.m_dwNotifySize, c.notify);
    EXPECT_EQ(in.m_dwCaptureBufferSize, c.buffer);
    EXPECT_EQ(in.m_wfxInput.cbSize, 18);
    // Each position is the last byte of its block, so 2000-byte blocks give 1999, 3999 and so on
    // up to 31999, the buffer's final byte.
    for (DWORD i = 0; i < 16; ++i) EXPECT_EQ(in.m_aPosNotify[i].dwOffset, c.notify * i + c.notify - 1);
    in.Stop();
  }
}

TEST_F(CDxAudioInTest, FedPcmComesOutInOrderAcrossTheWrap) {
  AudioIn in;
  in.SetAudioDevice("");
  StartCapturing(in);
  const size_t total = 72000;  // more than two 32 000-byte buffers
  std::vector<BYTE> fed = Counting(total / 2);
  NvsVirtualAudioFeedCapture(fed.data(), fed.size());
  std::vector<BYTE> got;
  BYTE block[1600];
  // 72000 bytes are 36 notify blocks, so 40 steps leave some room, and the bound ends the loop if
  // data goes missing. Reads of 1600 do not line up with blocks of 2000: four blocks give five
  // reads, with 400, 800 and 1200 bytes carried over in between.
  for (int step = 0; step < 40 && got.size() < total; ++step) {
    NvsVirtualAudioAdvance(125);  // one notify block of 2000 bytes
    while (in.GetPcmData(block, 1600) == 1) got.insert(got.end(), block, block + 1600);
  }
  ASSERT_EQ(got.size(), total);
  EXPECT_EQ(got, fed);
  in.Stop();
}

TEST_F(CDxAudioInTest, OnlyWholeBlocksAreTaken) {
  CDxAudioIn in;
  StartCapturing(in);
  std::vector<BYTE> fed = Counting(1500);
  NvsVirtualAudioFeedCapture(fed.data(), fed.size());
  NvsVirtualAudioAdvance(124);  // 1984 bytes: no position passed yet
  BYTE out[2000];
  EXPECT_EQ(in.GetPcmData(out, 1), 0);
  NvsVirtualAudioAdvance(1);
  // Asking for one byte more than is there gives 0 and takes nothing, which is why the next read
  // still gets the block from its first byte.
  EXPECT_EQ(in.GetPcmData(out, 2001), 0);
  EXPECT_EQ(in.GetPcmData(out, 2000), 1);
  EXPECT_EQ(0, std::memcmp(out, fed.data(), 2000));
  in.Stop();
}

TEST_F(CDxAudioInTest, HostWritesWithoutStartAndShortReads) {
  CDxAudioIn in;
  std::vector<BYTE> pcm = Counting(160);
  // The ring takes PCM without a device and in odd byte counts. With 319 bytes queued a read of
  // 320 fails and leaves them in place; one more byte completes it.
  EXPECT_EQ(in.Write(pcm.data(), 319), 1);
  BYTE out[320];
  EXPECT_EQ(in.GetPcmData(out, 320), 0);
  EXPECT_EQ(in.Write(pcm.data() + 319, 1), 1);
  EXPECT_EQ(in.GetPcmData(out, 320), 1);
  EXPECT_EQ(0, std::memcmp(out, pcm.data(), 320));
  EXPECT_EQ(in.Write(nullptr, 4), 0);
  EXPECT_EQ(in.Write(pcm.data(), 0), 0);
  EXPECT_EQ(in.GetPcmData(nullptr, 4), 0);

  // Host PCM while capturing shares the ring; Stop empties it.
  StartCapturing(in);
  // The manual clock is not moved here, so the device adds nothing and the read returns the host's
  // bytes alone.
  EXPECT_EQ(in.Write(pcm.data(), 320), 1);
  EXPECT_EQ(in.GetPcmData(out, 320), 1);
  EXPECT_EQ(in.Write(pcm.data(), 320), 1);
  in.Stop();
  EXPECT_EQ(in.GetPcmData(out, 1), 0);
}

TEST_F(CDxAudioInTest, SetUpFaultsGiveZeroAndLeaveNothing) {
  for (NvsAudioFault f : {NVS_AUDIO_FAULT_CREATE, NVS_AUDIO_FAULT_BUFFER, NVS_AUDIO_FAULT_NOTIFY,
                          NVS_AUDIO_FAULT_POSITIONS, NVS_AUDIO_FAULT_START}) {
    SCOPED_TRACE(static_cast<int>(f));
    CDxAudioIn in;
    NvsVirtualAudioSetFault(f, E_FAIL);
    EXPECT_EQ(in.Start(), 0);
    // Checked before any Stop, so a failed Start must itself release what it made. Positions and
    // buffer start are among the faults because capture does both inside Start, unlike
    // CDxAudioOut, which leaves them to its worker.
    EXPECT_EQ(NvsVirtualAudioLiveBuffers(), 0);
    NvsVirtualAudioSetFault(f, DS_OK);
    EXPECT_EQ(in.Start(), 1);
    in.Stop();
  }
  CDxAudioIn bad;
  bad.SetBitsPerSample(4);  // no whole byte per sample
  EXPECT_EQ(bad.Start(), 0);
  NvsVirtualAudioSetDevices(NVS_AUDIO_CAPTURE, {});
  CDxAudioIn none;
  EXPECT_EQ(none.SetAudioDevice(""), 0);
  EXPECT_EQ(none.Start(), 0);
}

TEST_F(CDxAudioInTest, SecondStartChangesNothingAndStopReturns) {
  CDxAudioIn in;
  StartCapturing(in);
  EXPECT_EQ(in.Start(), 1);
  EXPECT_EQ(NvsVirtualAudioLiveBuffers(), 1);
  in.Stop();  // the worker is waiting for a block
  in.Stop();
  EXPECT_EQ(NvsVirtualAudioLiveBuffers(), 0);
  // A worker that ended on a device failure is joined by the next Start.
  StartCapturing(in);
  // From here the test does its own waiting, in the loop below. 130 ms is 2080 bytes, past the
  // first notify position, so the worker wakes and meets the failing position call.
  NvsVirtualAudioSetLockstep(FALSE);
  NvsVirtualAudioSetFault(NVS_AUDIO_FAULT_POSITION, E_FAIL);
  NvsVirtualAudioAdvance(130);
  bool ended = false;
  for (int i = 0; i < 2000 && !ended; ++i) {
    ended = in.SetAudioDevice("") == 1;  // accepted once the worker has ended
    if (!ended) Sleep(1);
  }
  EXPECT_TRUE(ended);
  NvsVirtualAudioSetFault(NVS_AUDIO_FAULT_POSITION, DS_OK);
  EXPECT_EQ(in.Start(), 1);
  EXPECT_EQ(NvsVirtualAudioLiveBuffers(), 1);
  in.Stop();
}

TEST_F(CDxAudioInTest, DeviceChoice) {
  // "" takes the first device's description, so equal names resolve to the last.
  NvsVirtualAudioSetDevices(NVS_AUDIO_CAPTURE, {"Mic", "Line", "Mic"});
  struct Case {
    const char* name;
    int result;
    int opened;
  } cases[] = {{"", 1, 2}, {"Line", 1, 1}, {"Mic", 1, 2}, {"Nothing", 0, 2}};
  CDxAudioIn in;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(in.SetAudioDevice(c.name), c.result);
    ASSERT_EQ(in.Start(), 1);
    EXPECT_EQ(NvsVirtualAudioLastOpenedDevice(NVS_AUDIO_CAPTURE), c.opened);
    EXPECT_EQ(in.SetAudioDevice("Line"), 0);  // while started
    in.Stop();
  }
}

}  // namespace
