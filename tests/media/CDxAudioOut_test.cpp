// Playback on the virtual sound device, moved by the test: what is queued is
// played in order, the drift control changes the frequency, silence fills
// the gaps, and start/stop/volume/device choice behave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "CAV_PLAY_G711Codec.h"
#include "CAmrDecoder.h"
#include "CAmrEncoder.h"
#include "CDxAudioOut.h"
#include "media/audio_trace_capture.h"
#include "platform/audio.h"
#include "platform/timer.h"
#include "platform/testhooks.h"

namespace {

// Gives the tests the worker's own read call, so they can look into the ring without playing it.
struct AudioOut : CDxAudioOut {
  using CDxAudioOut::GetPcmData;
};

// A pattern without zero bytes, so played silence is told apart from data.
std::vector<BYTE> Pattern(size_t n, size_t from = 0) {
  std::vector<BYTE> v(n);
  // Values run from 1 to 251 and then repeat. As 251 does not divide 1000, a half played twice or
  // skipped breaks the sequence; from lets a later chunk carry on where the previous one ended.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>((from + i) % 251 + 1);
  return v;
}

class CDxAudioOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NvsVirtualAudioReset();
    NvsVirtualAudioSetClock(NVS_AUDIO_CLOCK_MANUAL);
    NvsVirtualAudioSetLockstep(TRUE, 2000);
  }
  void TearDown() override {
    // Runs after the test's own objects are destroyed, so it also covers what their destructors
    // release.
    EXPECT_EQ(NvsVirtualAudioLiveBuffers(), 0);
    NvsVirtualAudioReset();
  }

  // Starts and waits until the worker has the buffer playing.
  static void StartPlaying(CDxAudioOut& out) {
    ASSERT_EQ(out.Start(), 1);
    // Start returns before there is sound, because the worker starts the buffer; moving the clock
    // earlier would race with that.
    for (int i = 0; i < 2000 && NvsVirtualAudioRunningBuffers() == 0; ++i) Sleep(1);
    ASSERT_EQ(NvsVirtualAudioRunningBuffers(), 1);
  }

  // Moves the cursor until the worker has refilled one more half.
  static void NextHalf() {
    ULONGLONG before = NvsVirtualAudioUnlockCount();
    for (int i = 0; i < 200 && NvsVirtualAudioUnlockCount() == before; ++i) NvsVirtualAudioAdvance(1);
    ASSERT_GT(NvsVirtualAudioUnlockCount(), before);
  }
  static void Halves(int n) {
    for (int i = 0; i < n; ++i) NextHalf();
  }

  // Played bytes after the leading 2000 bytes of silence.
  static std::vector<BYTE> PlayedAfterLead() {
    std::vector<BYTE> p = NvsVirtualAudioPlayedBytes();
    EXPECT_GE(p.size(), 2000u);
    for (size_t i = 0; i < std::min<size_t>(2000, p.size()); ++i) EXPECT_EQ(p[i], 0) << i;
    return std::vector<BYTE>(p.begin() + std::min<size_t>(2000, p.size()), p.end());
  }
};

TEST_F(CDxAudioOutTest, NothingWrittenPlaysSilenceAndTracesEachHalf) {
  AudioTraceCapture traces;
  CDxAudioOut out;
  StartPlaying(out);
  // 500 ms at 16000 bytes per second are the 8000 bytes checked below, and each of the 8 refills
  // finds an empty ring and traces once.
  NvsVirtualAudioAdvance(500);  // 8 halves of 62.5 ms
  EXPECT_EQ(traces.Count(0x100, "mute pcm block"), 8);
  std::vector<BYTE> played = NvsVirtualAudioPlayedBytes();
  EXPECT_EQ(played.size(), 8000u);
  EXPECT_TRUE(std::all_of(played.begin(), played.end(), [](BYTE b) { return b == 0; }));
  out.Stop();
}

TEST_F(CDxAudioOutTest, PacedWritesInRandomSplitsPlayInOrderWithoutGapOrRepeat) {
  // The fixed seed gives the same splits on every run.
  std::mt19937 rng(7);
  CDxAudioOut out;
  StartPlaying(out);
  std::vector<BYTE> written;
  auto write = [&](size_t n) {
    std::vector<BYTE> chunk = Pattern(n, written.size());
    ASSERT_EQ(out.Write(chunk.data(), static_cast<int>(n)), 1);
    written.insert(written.end(), chunk.begin(), chunk.end());
  };
  // A half in hand before the loop: each round adds 1000 bytes and one refill takes 1000, so the
  // queue is back at 1000 after every round. No refill falls short, and the level stays too low to
  // trigger the faster rate.
  write(1000);
  for (int half = 0; half < 40; ++half) {
    size_t left = 1000;
    while (left > 0) {
      // Pieces of 1 to 400 bytes, the last cut to what is left, so each round adds up to exactly
      // one half however it is split.
      size_t n = std::min<size_t>(left, 1 + rng() % 400);
      write(n);
      left -= n;
    }
    NextHalf();
  }
  std::vector<BYTE> played = PlayedAfterLead();
  ASSERT_GE(played.size(), 36000u);
  // Every half played after the lead was a full block of the written stream.
  ASSERT_TRUE(std::equal(played.begin(), played.end(), written.begin())) << "played diverges";
  for (const NvsPlayedRun& r : NvsVirtualAudioPlayed()) EXPECT_EQ(r.frequency, 8000u);
  out.Stop();
}

TEST_F(CDxAudioOutTest, LessThanAHalfQueuedPlaysSilenceAndKeepsTheData) {
  // 700 is above the 640-byte threshold but below a half; 639 is below it.
  for (int queued : {700, 639}) {
    SCOPED_TRACE(queued);
    AudioTraceCapture traces;
    // The second round must see only its own playback, since the record is shared by all buffers.
    NvsVirtualAudioClearPlayed();
    AudioOut out;
    StartPlaying(out);
    std::vector<BYTE> pcm = Pattern(static_cast<size_t>(queued));
    ASSERT_EQ(out.Write(pcm.data(), queued), 1);
    Halves(3);
    EXPECT_EQ(traces.Count(0x100, "mute pcm block"), 3);
    std::vector<BYTE> played = NvsVirtualAudioPlayedBytes();
    EXPECT_TRUE(std::all_of(played.begin(), played.end(), [](BYTE b) { return b == 0; }));
    std::vector<BYTE> back(static_cast<size_t>(queued));
    // The failed read of one byte too many, followed by an exact one, shows that the three silent
    // halves took nothing out of the ring.
    EXPECT_EQ(out.GetPcmData(back.data(), queued + 1), 0);
    EXPECT_EQ(out.GetPcmData(back.data(), queued), 1);
    EXPECT_EQ(back, pcm);
    out.Stop();
  }
}

TEST_F(CDxAudioOutTest, DriftControlSpeedsUpAndReturns) {
  AudioTraceCapture traces;
  CDxAudioOut out;
  StartPlaying(out);
  std::vector<BYTE> pcm = Pattern(20000);
  ASSERT_EQ(out.Write(pcm.data(), 20000), 1);
  NextHalf();  // 20 000 queued: switches to 8500 Hz
  EXPECT_EQ(traces.Count(0x100, "SetFrequency(8500),hr=0"), 1);
  NvsVirtualAudioClearPlayed();
  // About eight more halves leave the queue near 10000 bytes, still above the 4000 at which the
  // rate returns, so there is a single run at 8500 Hz and no second change yet.
  NvsVirtualAudioAdvance(500);
  std::vector<NvsPlayedRun> runs = NvsVirtualAudioPlayed();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].frequency, 8500u);
  EXPECT_EQ(runs[0].data.size(), 8500u);  // 17 000 bytes per second
  EXPECT_EQ(traces.Count(0x100, "SetFrequency(8000),hr=0"), 0);

  // About ten halves of data remain and the rest are silent. The rate goes back once on the way
  // down, and an empty queue must not set it again.
  Halves(20);  // the queue drains below 4000 bytes
  EXPECT_EQ(traces.Count(0x100, "SetFrequency(8000),hr=0"), 1);
  EXPECT_EQ(traces.Count(0x100, "SetFrequency(8500),hr=0"), 1);
  runs = NvsVirtualAudioPlayed();
  EXPECT_EQ(runs.back().frequency, 8000u);
  out.Stop();
}

TEST_F(CDxAudioOutTest, DrainedQueuePlaysEveryByteOnce) {
  CDxAudioOut out;
  StartPlaying(out);
  std::vector<BYTE> pcm = Pattern(20000);
  ASSERT_EQ(out.Write(pcm.data(), 20000), 1);
  // Twenty refills carry the data; the four extra ones let the last halves, already in the buffer,
  // be heard.
  Halves(24);
  std::vector<BYTE> played = PlayedAfterLead();
  std::vector<BYTE> data;
  for (BYTE b : played) {
    // Pattern has no zero bytes, so dropping zeros removes only silence. What remains must equal
    // the input, which rules out loss, repeats and reordering.
    if (b != 0) data.push_back(b);
  }
  EXPECT_EQ(data, pcm);
  out.Stop();
}

TEST_F(CDxAudioOutTest, StopBeforeStartAndTwiceThenPlays) {
  CDxAudioOut out;
  out.Stop();
  out.Stop();
  StartPlaying(out);
  std::vector<BYTE> pcm = Pattern(3000);
  ASSERT_EQ(out.Write(pcm.data(), 3000), 1);
  Halves(6);
  std::vector<BYTE> played = PlayedAfterLead();
  ASSERT_GE(played.size(), 3000u);
  EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), played.begin()));
  out.Stop();  // returns
  out.Stop();
  EXPECT_EQ(NvsVirtualAudioRunningBuffers(), 0);

  // Start again after Stop: a fresh buffer, an empty ring.
  ASSERT_EQ(out.Write(pcm.data(), 3000), 1);
  NvsVirtualAudioClearPlayed();
  StartPlaying(out);
  Halves(4);
  played = NvsVirtualAudioPlayedBytes();
  EXPECT_TRUE(std::all_of(played.begin(), played.end(), [](BYTE b) { return b == 0; }));
  out.Stop();
}

TEST_F(CDxAudioOutTest, SecondStartTracesAndKeepsRunning) {
  AudioTraceCapture traces;
  CDxAudioOut out;
  StartPlaying(out);
  EXPECT_EQ(out.Start(), 1);
  EXPECT_EQ(traces.Count(0x1000, "audio start 2"), 1);
  EXPECT_EQ(NvsVirtualAudioLiveBuffers(), 1);
  // The refills go on, so the second Start has not disturbed the running worker.
  Halves(2);
  out.Stop();
}

TEST_F(CDxAudioOutTest, VolumeMapping) {
  CDxAudioOut out;
  long v = -1;
  EXPECT_EQ(out.SetVolume(50), 0);  // no buffer
  EXPECT_EQ(out.GetVolume(v), 0);
  StartPlaying(out);
  // The worker is still setting up around this time and must not put the volume back to full; the
  // four halves below would show it.
  ASSERT_EQ(out.SetVolume(50), 1);  // right after Start: kept
  for (int i = 0; i < 4; ++i) {
    NextHalf();
    ASSERT_EQ(out.GetVolume(v), 1);
    EXPECT_EQ(v, 50);
  }
  EXPECT_EQ(NvsVirtualAudioPlayed().back().volume, -5000);

  struct Case {
    long set;
    int result;
    LONG device;
  } cases[] = {{100, 1, 0}, {0, 1, -10000}, {101, 0, -10000}, {-1, 0, -10000}, {75, 1, -2500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    EXPECT_EQ(out.SetVolume(c.set), c.result);
    // With the record cleared, the last run belongs to sound played after the change.
    NvsVirtualAudioClearPlayed();
    NextHalf();
    EXPECT_EQ(NvsVirtualAudioPlayed().back().volume, c.device);
  }
  ASSERT_EQ(out.GetVolume(v), 1);
  EXPECT_EQ(v, 75);
  out.Stop();
  EXPECT_EQ(out.GetVolume(v), 0);

  StartPlaying(out);  // every Start begins at full volume
  ASSERT_EQ(out.GetVolume(v), 1);
  EXPECT_EQ(v, 100);
  out.Stop();
}

TEST_F(CDxAudioOutTest, DeviceChoice) {
  NvsVirtualAudioSetDevices(NVS_AUDIO_PLAYBACK, {"Speakers", "Headset", "Speakers"});
  struct Case {
    const char* name;
    int result;
    int opened;  // device index that Start then opens
  } cases[] = {{"", 1, 0}, {"Headset", 1, 1}, {"Speakers", 1, 2}, {"Nothing", 0, 2}, {"speakers", 0, 2}};
  CDxAudioOut out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(out.SetAudioDevice(c.name), c.result);
    ASSERT_EQ(out.Start(), 1);
    EXPECT_EQ(NvsVirtualAudioLastOpenedDevice(NVS_AUDIO_PLAYBACK), c.opened);
    if (std::string(c.name) == "Headset") {
      EXPECT_EQ(out.SetAudioDevice("Speakers"), 0);  // while started
    }
    out.Stop();
  }
  NvsVirtualAudioSetDevices(NVS_AUDIO_PLAYBACK, {});
  EXPECT_EQ(out.SetAudioDevice(""), 0);
  EXPECT_EQ(out.SetAudioDevice("Speakers"), 0);
}

TEST_F(CDxAudioOutTest, SetUpFaultsFailCleanly) {
  struct Case {
    NvsAudioFault fault;
    const char* trace;
  } cases[] = {
      {NVS_AUDIO_FAULT_CREATE, "Fail to DirectSoundCreate8"},
      {NVS_AUDIO_FAULT_BUFFER, "Fail to CreateSoundBuffer"},
      {NVS_AUDIO_FAULT_BUFFER8, "Fail to QueryInterface m_pDSBuffer8"},
      {NVS_AUDIO_FAULT_NOTIFY, "Fail to QueryInterface m_pDSNotify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    AudioTraceCapture traces;
    NvsVirtualAudioSetFault(c.fault, E_FAIL);
    {
      CDxAudioOut out;
      EXPECT_EQ(out.Start(), 0);
      EXPECT_EQ(traces.Count(0x100, c.trace), 1);
      // The fault is lifted before Stop, so that clean-up and the second Start run on a working
      // device.
      NvsVirtualAudioSetFault(c.fault, DS_OK);
      out.Stop();
      EXPECT_EQ(NvsVirtualAudioLiveBuffers(), 0);
      EXPECT_EQ(out.Start(), 1);  // recovers
      out.Stop();
    }
    {
      NvsVirtualAudioSetFault(c.fault, E_FAIL);
      CDxAudioOut out;
      EXPECT_EQ(out.Start(), 0);
      NvsVirtualAudioSetFault(c.fault, DS_OK);
    }  // the destructor releases what was made
    EXPECT_EQ(NvsVirtualAudioLiveBuffers(), 0);
  }
  // No device at all; a format the device refuses.
  AudioTraceCapture traces;
  NvsVirtualAudioSetDevices(NVS_AUDIO_PLAYBACK, {});
  CDxAudioOut none;
  EXPECT_EQ(none.Start(), 0);
  EXPECT_EQ(traces.Count(0x100, "Fail to DirectSoundCreate8"), 1);
  // Brings back a device for the next check, but also undoes the manual clock, which is therefore
  // set again.
  NvsVirtualAudioReset();
  NvsVirtualAudioSetClock(NVS_AUDIO_CLOCK_MANUAL);
  CDxAudioOut odd;
  odd.SetChannels(3);
  EXPECT_EQ(odd.Start(), 0);
  EXPECT_EQ(traces.Count(0x100, "Fail to CreateSoundBuffer"), 1);
}

// The worker sets the positions and starts the buffer; when that fails it
// ends at once (Start has already given 1), and the object stays usable.
TEST_F(CDxAudioOutTest, WorkerSetUpFailureEndsTheWorker) {
  for (NvsAudioFault f : {NVS_AUDIO_FAULT_POSITIONS, NVS_AUDIO_FAULT_START}) {
    SCOPED_TRACE(static_cast<int>(f));
    NvsVirtualAudioSetFault(f, E_FAIL);
    CDxAudioOut out;
    EXPECT_EQ(out.Start(), 1);
    bool ended = false;
    for (int i = 0; i < 2000 && !ended; ++i) {
      // Polling is needed because Start gives no sign of the worker's failure; an accepted device
      // choice is what shows that it has ended.
      ended = out.SetAudioDevice("") == 1;  // refused while the worker lives
      if (!ended) Sleep(1);
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(NvsVirtualAudioRunningBuffers(), 0);
    NvsVirtualAudioSetFault(f, DS_OK);
    StartPlaying(out);  // joins the ended worker and starts anew
    Halves(2);
    out.Stop();
  }
}

TEST_F(CDxAudioOutTest, FailingGetFrequencyIsTracedAndDataStillPlays) {
  AudioTraceCapture traces;
  CDxAudioOut out;
  StartPlaying(out);
  NvsVirtualAudioSetFault(NVS_AUDIO_FAULT_FREQUENCY, E_FAIL);
  std::vector<BYTE> pcm = Pattern(2000);
  ASSERT_EQ(out.Write(pcm.data(), 2000), 1);
  Halves(4);
  // The number is E_FAIL, printed in decimal and hex. Of the four refills two carry data, 2000 /
  // 1000, and only those ask for the frequency; the silent ones trace nothing here.
  EXPECT_EQ(traces.Count(0x100, "Fail GetFrequency,hr=-2147467259(0x80004005)"), 2);
  std::vector<BYTE> played = PlayedAfterLead();
  EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), played.begin()));
  out.Stop();
}

TEST_F(CDxAudioOutTest, RingRulesOfWriteAndEmpty) {
  AudioOut out;
  BYTE b[4] = {1, 2, 3, 4};
  EXPECT_EQ(out.Write(nullptr, 4), 0);
  EXPECT_EQ(out.Write(b, 0), 0);
  EXPECT_EQ(out.Write(b, -4), 0);
  // The ring holds at most 32 767 bytes; what does not fit is lost.
  std::vector<BYTE> big = Pattern(30000);
  EXPECT_EQ(out.Write(big.data(), 30000), 1);
  // Only 32767 - 30000 = 2767 of these 3000 bytes fit. The other 233 are dropped, and so is the
  // whole next write, yet both return 1: the result does not tell the caller about lost data.
  EXPECT_EQ(out.Write(big.data(), 3000), 1);
  EXPECT_EQ(out.Write(big.data(), 2767), 1);
  std::vector<BYTE> back(32767);
  EXPECT_EQ(out.GetPcmData(back.data(), 32768), 0);
  EXPECT_EQ(out.GetPcmData(back.data(), 32767), 1);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), back.begin()));
  // The tail comes from the start of the second write, so an overflow cuts off the new data and
  // leaves the queued bytes untouched.
  EXPECT_TRUE(std::equal(big.begin(), big.begin() + 2767, back.begin() + 30000));
  EXPECT_EQ(out.Write(b, 4), 1);
  out.Empty();
  EXPECT_EQ(out.GetPcmData(back.data(), 1), 0);
  EXPECT_EQ(out.Write(b, 4), 1);  // a new ring
  EXPECT_EQ(out.GetPcmData(back.data(), 4), 1);
  EXPECT_EQ(back[3], 4);
}

TEST_F(CDxAudioOutTest, RateIsTracedEveryTenSeconds) {
  AudioTraceCapture traces;
  NvsSetTestClock(1000, 20.0);  // 20 s of ticks per real second
  CDxAudioOut out;
  StartPlaying(out);
  ULONGLONG start = GetTickCount64();
  std::vector<BYTE> pcm = Pattern(1000);
  // Stopping at 11500 ticks passes the ten-second mark once and stays well short of a second one,
  // hence exactly one trace. The count of 400 bounds the loop if the clock stands still.
  for (int i = 0; i < 400 && GetTickCount64() - start < 11500; ++i) {
    out.Write(pcm.data(), 1000);
    NextHalf();
    Sleep(100);  // 5 ms of real time
  }
  out.Stop();
  // Put back before the assertions, since a failing ASSERT would leave the test with the fast
  // clock still set for those that follow.
  NvsClearTestClock();
  std::vector<std::string> rates = traces.Starting(0x1000, "audio rate = ");
  ASSERT_EQ(rates.size(), 1u);
  // The prefix is 13 characters long. Only the sign is checked, as the measured rate depends on
  // how the real sleeps turn out.
  double rate = std::atof(rates[0].c_str() + 13);
  EXPECT_GT(rate, 0.0);
}

// G.711 and AMR decoded into the playback: the device plays exactly the PCM.
TEST_F(CDxAudioOutTest, DecodedDeviceAudioPlaysExactly) {
  std::vector<BYTE> pcm;
  CAV_PLAY_G711Codec g711;
  std::vector<BYTE> mulaw(1600);
  for (size_t i = 0; i < mulaw.size(); ++i) mulaw[i] = static_cast<BYTE>(i * 37 % 255);  // no 0xFF: no zeros
  for (size_t off = 0; off < mulaw.size(); off += 160) {
    std::vector<BYTE> block(320);
    BYTE* p = block.data();
    int n = 0;
    ASSERT_EQ(g711.DecodeG711Audio(mulaw.data() + off, 160, &p, n), 0);
    pcm.insert(pcm.end(), block.begin(), block.begin() + n);
  }
  CAmrEncoder enc;
  // One encoder and one decoder serve all ten frames, because AMR carries state from frame to
  // frame. The sine runs on across frames through f * 160 + i.
  CAmrDecoder dec;
  for (int f = 0; f < 10; ++f) {
    std::vector<int16_t> tone(160);
    for (int i = 0; i < 160; ++i) tone[static_cast<size_t>(i)] = static_cast<int16_t>(8000 * std::sin((f * 160 + i) * 0.3));
    BYTE frame[32];
    int n = enc.Encode(reinterpret_cast<const BYTE*>(tone.data()), 320, frame, 32, AMR_MR122);
    ASSERT_EQ(n, 32);
    BYTE block[320];
    ASSERT_EQ(dec.Decode(frame, n, block, 320), 0);
    pcm.insert(pcm.end(), block, block + 320);
  }
  // Padded to whole halves: one half is written per half played.
  while (pcm.size() % 1000 != 0) pcm.push_back(0x5A);

  CDxAudioOut out;
  StartPlaying(out);
  for (size_t off = 0; off < pcm.size(); off += 1000) {
    ASSERT_EQ(out.Write(pcm.data() + off, 1000), 1);
    NextHalf();
  }
  // Lets the halves still in the buffer play out before Stop. Ten refills less the two silent lead
  // halves cover the seven halves of data.
  Halves(3);
  out.Stop();
  std::vector<BYTE> played = PlayedAfterLead();
  ASSERT_GE(played.size(), pcm.size());
  EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), played.begin()));
}

}  // namespace
