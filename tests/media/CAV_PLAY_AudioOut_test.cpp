// Playing records on wave output devices of the virtual backend: silence
// from an empty ring, records in order, records that do not fit, set-up
// and stop faults, volume, formats, and stops at random moments.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CAV_PLAY_AudioOut.h"
#include "TraceSite.h"
#include "audio_trace_capture.h"
#include "wave_audio_support.h"

namespace {

using wavetest::Counting;

// The using declarations lift inherited members into public reach so the tests can check device
// handle, header block and playing flag directly. Nothing is added or overridden, so behaviour is
// that of the class under test.
struct TestOut : CAV_PLAY_AudioOut {
  using CAV_PLAY_AudioOut::m_bPlaying;
  using CAV_PLAY_AudioOut::m_hWaveOut;
  using CAV_PLAY_AudioOut::m_pWaveHdr;
};

class AudioOutTest : public wavetest::WaveClassTest {
 protected:
  // The bytes run from tag + 1 to tag + 7 and repeat, so tag 0x40 gives 0x41 to 0x47. With the
  // tags used here no byte wraps round to 0, which keeps a record distinguishable from 16-bit
  // silence.
  static std::vector<BYTE> Record(size_t len, BYTE tag) {
    std::vector<BYTE> r(len);
    for (size_t i = 0; i < len; ++i) r[i] = static_cast<BYTE>(tag + i % 7 + 1);
    return r;
  }
  static void Append(std::vector<BYTE>* to, const std::vector<BYTE>& what) {
    to->insert(to->end(), what.begin(), what.end());
  }
};

TEST_F(AudioOutTest, AnEmptyRingPlaysTenSilentBlocksThenRunsDry) {
  TestOut out;
  // Read before Start because the test compares only the difference; headers finished by earlier
  // playback do not matter.
  ULONGLONG done = NvsVirtualWaveHeadersDone(NVS_AUDIO_PLAYBACK);
  ASSERT_EQ(out.Start(), 1);
  EXPECT_EQ(out.IsError(), 0);
  EXPECT_EQ(out.Start(), 0);  // started: nothing more is queued
  // A block of 640 bytes lasts 40 ms, so ten blocks end at 400 ms. The extra 200 ms would reveal
  // an eleventh block if one were queued.
  NvsVirtualAudioAdvance(600);  // 400 ms of blocks, then nothing
  EXPECT_EQ(NvsVirtualAudioPlayedBytes(), std::vector<BYTE>(10 * 640, 0));
  EXPECT_EQ(NvsVirtualWaveHeadersDone(NVS_AUDIO_PLAYBACK), done + 10);
  EXPECT_TRUE(NvsVirtualWaveWaitIdle(NVS_AUDIO_PLAYBACK, 0));

  // A record written once the device ran dry waits for the next Start.
  std::vector<BYTE> late = Record(320, 0x40);
  ASSERT_EQ(out.WriteRecord(late.data(), static_cast<DWORD>(late.size())), 0);
  NvsVirtualAudioAdvance(100);
  // Still the ten silent blocks (10 * 640): with no header left in flight, nothing fetches the new
  // record from the ring.
  EXPECT_EQ(NvsVirtualAudioPlayedBytes().size(), 6400u);
  // Stop has to come first, since Start on a started object returns 0 and queues nothing. Clearing
  // the played bytes then lets the late record be compared from offset 0.
  out.Stop();
  NvsVirtualAudioClearPlayed();
  ASSERT_EQ(out.Start(), 1);
  // 320 bytes last 20 ms, so the clock halts exactly at the end of the record, before the silent
  // blocks behind it are heard.
  NvsVirtualAudioAdvance(20);
  std::vector<BYTE> played = NvsVirtualAudioPlayedBytes();
  ASSERT_EQ(played.size(), 320u);
  EXPECT_EQ(played, late);
  out.Stop();
}

// Thirty records are three times the ten headers, so the test passes only if finished headers are
// refilled from the ring. Record i holds the values i * 8 + 1 to i * 8 + 7, so no two records
// share a byte value and any swap shows.
TEST_F(AudioOutTest, ThirtyRecordsQueuedBeforeStartAllPlayInOrder) {
  std::vector<BYTE> expected;
  CAV_PLAY_AudioOut out;
  for (int i = 0; i < 30; ++i) {
    std::vector<BYTE> r = Record(640, static_cast<BYTE>(i * 8));
    ASSERT_EQ(out.WriteRecord(r.data(), static_cast<DWORD>(r.size())), 0) << i;
    Append(&expected, r);
  }
  ASSERT_EQ(out.Start(), 1);
  // The records need 30 * 40 = 1200 ms; the 200 ms on top would expose silence or repeats played
  // after the last one.
  NvsVirtualAudioAdvance(30 * 40 + 200);
  EXPECT_EQ(NvsVirtualAudioPlayedBytes(), expected);
  out.Stop();
}

TEST_F(AudioOutTest, ARecordLongerThanABlockIsDroppedAndTheNextOnePlays) {
  AudioTraceCapture traces;
  CAV_PLAY_AudioOut out;
  std::vector<BYTE> a = Record(100, 0x10), b = Record(640, 0x20), c = Record(641, 0x30), d = Record(200, 0x40);
  ASSERT_EQ(out.WriteRecord(a.data(), 100), 0);
  ASSERT_EQ(out.WriteRecord(b.data(), 640), 0);
  EXPECT_EQ(out.WriteRecord(c.data(), 641), AV_PLAY_RB_ERR_NOROOM);
  EXPECT_EQ(out.WriteRecord(c.data(), 0), AV_PLAY_RB_ERR_ZEROLEN);
  EXPECT_EQ(out.WriteRecord(nullptr, 10), AV_PLAY_RB_ERR_ZEROLEN);
  {
    // Writing straight to the ring skips WriteRecord's length check, so playback itself meets a
    // record that is too long for a block. The braces release the ring before the next call on
    // out.
    CAV_PLAY_RingLock ring = out.LockRingBuffer();  // written past the check
    ASSERT_EQ(ring->RB_Write_X(c.data(), 641), 0);
  }
  ASSERT_EQ(out.WriteRecord(d.data(), 200), 0);
  ASSERT_EQ(out.Start(), 1);
  NvsVirtualAudioAdvance(500);
  std::vector<BYTE> expected;
  Append(&expected, a);
  Append(&expected, b);
  Append(&expected, d);
  // The dropped record uses up no header: three of the ten carry a, b and d, and seven carry
  // silence. That makes 100 + 640 + 200 + 7 * 640 = 5420 bytes, under 340 ms of the 500 advanced.
  Append(&expected, std::vector<BYTE>(7 * 640, 0));  // the rest of the ten blocks: silence
  EXPECT_EQ(NvsVirtualAudioPlayedBytes(), expected);
  // Exactly one trace, from the record dropped on its way to a header. The WriteRecord call
  // refused above for the same 641 bytes adds none.
  EXPECT_EQ(traces.Starting(TRACE_LEVEL_WARN, "CAV_PLAY_AudioOut: a record of 641 bytes").size(), 1u);
  out.Stop();

  // The same when the long record arrives during playback.
  NvsVirtualAudioClearPlayed();
  ASSERT_EQ(out.Start(), 1);
  {
    CAV_PLAY_RingLock ring = out.LockRingBuffer();
    ASSERT_EQ(ring->RB_Write_X(c.data(), 641), 0);
    ASSERT_EQ(ring->RB_Write_X(a.data(), 100), 0);
  }
  NvsVirtualAudioAdvance(500);
  std::vector<BYTE> played = NvsVirtualAudioPlayedBytes();
  ASSERT_EQ(played.size(), 10u * 640 + 100);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), played.begin() + 6400));  // after the ten silent blocks
  out.Stop();
}

TEST_F(AudioOutTest, AFailedWriteAtTheFourthHeaderClosesAndTheNextStartWorks) {
  TestOut out;
  // Three headers are already with the device when the fourth write fails, so Start has to take
  // back queued blocks as well as close. The fault is not cleared before the second Start, which
  // relies on it hitting the fourth write only.
  NvsVirtualWaveSetFaultAt(NVS_WAVE_FAULT_WRITE, MMSYSERR_NOMEM, 4);
  EXPECT_EQ(out.Start(), 0);
  EXPECT_EQ(out.IsError(), 1);
  EXPECT_EQ(NvsVirtualWaveOpenDevices(NVS_AUDIO_PLAYBACK), 0);
  EXPECT_EQ(out.m_pWaveHdr, nullptr);
  EXPECT_EQ(out.m_bPlaying, FALSE);
  ASSERT_EQ(out.Start(), 1);
  NvsVirtualAudioAdvance(400);
  EXPECT_EQ(NvsVirtualAudioPlayedBytes().size(), 6400u);
  out.Stop();

  for (int bufferSize : {0, -320, 300000}) {  // 0, negative, above 1 MiB of block
    SCOPED_TRACE(bufferSize);
    TestOut odd;
    // Stereo is needed for the last size: 300000 * 2 channels * 2 bytes is 1200000, above 1 MiB
    // (1048576), while mono would give only 600000.
    odd.SetChannels(2);
    odd.SetBufferSize(bufferSize);
    EXPECT_EQ(odd.Start(), 0);
    EXPECT_EQ(NvsVirtualWaveOpenDevices(NVS_AUDIO_PLAYBACK), 0);
    std::vector<BYTE> r(8, 1);
    // With no usable block size no record fits, so even 8 bytes are refused.
    EXPECT_EQ(odd.WriteRecord(r.data(), 8), AV_PLAY_RB_ERR_NOROOM);
  }
}

TEST_F(AudioOutTest, StopFaultsAreTracedHeldBlocksStayAndTheNextStopCloses) {
  // One row per fault. The reset row expects several traces because a device that was not reset
  // keeps its headers, which makes unpreparing and closing fail too.
  struct Case {
    NvsWaveFault fault;
    std::vector<std::string> traces;  // at 0x100
    bool held;                        // the device still holds the headers after the first Stop
  } cases[] = {
      {NVS_WAVE_FAULT_RESET,
       {"waveOutReset Error\n", "waveOutUnprepareHeader Error\n", "waveOutClose Error\n",
        "CAV_PLAY_AudioOut::Stop buffers kept: the device still holds them"},
       true},
      {NVS_WAVE_FAULT_UNPREPARE, {"waveOutUnprepareHeader Error\n"}, false},
      {NVS_WAVE_FAULT_CLOSE, {"waveOutClose Error\n"}, false},
  };
  AudioTraceCapture traces;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.traces.front());
    NvsVirtualAudioClearPlayed();
    TestOut out;
    ASSERT_EQ(out.Start(), 1);
    // 100 ms is two and a half blocks, so Stop arrives in the middle of a block with others still
    // queued.
    NvsVirtualAudioAdvance(100);
    traces.Clear();
    NvsVirtualWaveSetFault(c.fault, MMSYSERR_ERROR);
    out.Stop();
    // Cleared at once so that the second Stop below runs without a fault and can finish the job.
    NvsVirtualWaveSetFault(c.fault, 0);
    std::vector<std::string> seen;
    for (const AudioTraceCapture::Line& l : traces.Lines()) {
      EXPECT_EQ(l.level, TRACE_LEVEL_WARN) << l.text;
      // Neighbouring equal lines are folded into one, so ten failed unprepares compare as a single
      // entry and the order of the steps stays visible.
      if (seen.empty() || seen.back() != l.text) seen.push_back(l.text);
    }
    EXPECT_EQ(seen, c.traces);
    if (c.fault == NVS_WAVE_FAULT_UNPREPARE) {
      // One trace per header: a failed unprepare does not end the loop over the remaining ones.
      EXPECT_EQ(traces.Count(TRACE_LEVEL_WARN, "waveOutUnprepareHeader Error\n"), 10);
    }
    EXPECT_EQ(out.IsError(), c.fault == NVS_WAVE_FAULT_UNPREPARE ? 0 : 1);  // the close's result is the last
    EXPECT_EQ(out.m_pWaveHdr != nullptr, c.held);
    if (c.held) {
      // The device plays on from blocks that were kept, not freed.
      NvsVirtualAudioAdvance(400);
      // 100 ms before Stop and 400 ms after it cover all ten blocks, 6400 bytes in total.
      EXPECT_EQ(NvsVirtualAudioPlayedBytes().size(), 6400u);
    }
    // After a failed close the headers are gone but the device is still open, so the second Stop
    // must act on the handle even when m_pWaveHdr is null.
    EXPECT_EQ(NvsVirtualWaveOpenDevices(NVS_AUDIO_PLAYBACK), c.fault == NVS_WAVE_FAULT_UNPREPARE ? 0 : 1);
    out.Stop();
    EXPECT_EQ(NvsVirtualWaveOpenDevices(NVS_AUDIO_PLAYBACK), 0);
    EXPECT_EQ(out.m_pWaveHdr, nullptr);
    EXPECT_EQ(out.IsError(), 0);
  }
}

TEST_F(AudioOutTest, VolumeOfAClosedDeviceOpensAndClosesItAndStays) {
  CAV_PLAY_AudioOut out;
  out.SetAudioDevice("Mic B");
  // The low word is the left channel and the high word the right. Different values, 0x4000 and
  // 0x8000, would reveal swapped or merged channels.
  ASSERT_EQ(out.SetVolume(0x80004000u), 1);
  EXPECT_EQ(NvsVirtualWaveOpenDevices(NVS_AUDIO_PLAYBACK), 0);
  DWORD volume = 0;
  ASSERT_EQ(out.GetVolume(&volume), 1);
  EXPECT_EQ(volume, 0x80004000u);
  EXPECT_EQ(NvsVirtualWaveOpenDevices(NVS_AUDIO_PLAYBACK), 0);

  CAV_PLAY_AudioOut other;  // another device keeps its own
  ASSERT_EQ(other.GetVolume(&volume), 1);
  EXPECT_EQ(volume, 0xFFFFFFFFu);

  ASSERT_EQ(out.Start(), 1);  // played at the device's volume
  NvsVirtualAudioAdvance(40);
  std::vector<NvsPlayedRun> runs = NvsVirtualAudioPlayed();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(static_cast<DWORD>(runs[0].volume), 0x80004000u);
  ASSERT_EQ(out.SetVolume(0x0000FFFFu), 1);  // open: set in place
  EXPECT_EQ(NvsVirtualWaveOpenDevices(NVS_AUDIO_PLAYBACK), 1);
  // The device is open here, so this covers a failing volume call and not a failing open.
  NvsVirtualWaveSetFault(NVS_WAVE_FAULT_VOLUME, MMSYSERR_ERROR);
  EXPECT_EQ(out.GetVolume(&volume), 0);
  EXPECT_EQ(out.IsError(), 1);
  NvsVirtualWaveSetFault(NVS_WAVE_FAULT_VOLUME, 0);
  out.Stop();
  // Asked after Stop, so the device is opened again for the query and still has the value that was
  // set during playback.
  ASSERT_EQ(out.GetVolume(&volume), 1);
  EXPECT_EQ(volume, 0x0000FFFFu);
  EXPECT_EQ(out.GetVolume(nullptr), 0);
}

// A block is 320 sample frames, for example 320 * 2 channels * 2 bytes = 1280, and so lasts 40 ms
// in each row. Silence is 0x80 for 8-bit samples because wave audio stores them unsigned, with the
// midpoint at 128.
TEST_F(AudioOutTest, BlockSizeAndSilenceFollowTheFormat) {
  struct Case {
    WORD channels, bits;
    DWORD block;
    BYTE silence;
  } cases[] = {{2, 16, 1280, 0x00}, {1, 8, 320, 0x80}, {1, 16, 640, 0x00}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    NvsVirtualAudioClearPlayed();
    CAV_PLAY_AudioOut out;
    out.SetChannels(c.channels);
    out.SetBitsPerSample(c.bits);
    std::vector<BYTE> fits(c.block, 0x11);
    EXPECT_EQ(out.WriteRecord(fits.data(), c.block + 1), AV_PLAY_RB_ERR_NOROOM);
    ULONGLONG done = NvsVirtualWaveHeadersDone(NVS_AUDIO_PLAYBACK);
    ASSERT_EQ(out.Start(), 1);
    NvsVirtualAudioAdvance(40);  // one block
    EXPECT_EQ(NvsVirtualWaveHeadersDone(NVS_AUDIO_PLAYBACK), done + 1);
    // Pure silence also shows that the refused record never entered the ring, since its bytes are
    // 0x11.
    EXPECT_EQ(NvsVirtualAudioPlayedBytes(), std::vector<BYTE>(c.block, c.silence));
    out.Stop();
  }
}

TEST_F(AudioOutTest, StopAtRandomMomentsWhileFeedingLeavesNoCallbackBehind) {
  NvsVirtualAudioSetClock(NVS_AUDIO_CLOCK_REAL);
  TestOut out;
  std::atomic<bool> feeding{true};
  // The feeder runs across every Start and Stop, so writes meet the object in all its states. A
  // refused write just yields and tries again.
  std::thread feeder([&] {
    std::vector<BYTE> r = Counting(640);
    while (feeding.load()) {
      if (out.WriteRecord(r.data(), 640) != 0) std::this_thread::yield();
    }
  });
  // A fixed seed repeats the same delays on each run. They stay below 30 ms, shorter than one 40
  // ms block, so Stop tends to land while headers are queued.
  std::mt19937 random(12345);
  for (int round = 0; round < 25; ++round) {
    ASSERT_EQ(out.Start(), 1) << round;
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    out.Stop();
    ASSERT_EQ(NvsVirtualWaveOpenDevices(NVS_AUDIO_PLAYBACK), 0);
    // Taken after Stop has returned, so a callback arriving later raises the count and fails the
    // comparison.
    ULONGLONG calls = NvsVirtualWaveCallbackCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // two pacer steps
    EXPECT_EQ(NvsVirtualWaveCallbackCount(), calls) << round;
  }
  // The flag must fall before the join, or the feeder would loop for ever. The join in turn must
  // come before out is destroyed, because the thread writes to it.
  feeding = false;
  feeder.join();
  EXPECT_GT(NvsVirtualAudioPlayedBytes().size(), 0u);
}

}  // namespace
