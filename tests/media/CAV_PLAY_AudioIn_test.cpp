// Recording from wave input devices of the virtual backend: device choice
// (of both wave classes), open faults, records that concatenate to the
// source, a full ring, set-up faults and restarts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CAV_PLAY_AudioIn.h"
#include "CAV_PLAY_AudioOut.h"
#include "TraceSite.h"
#include "audio_trace_capture.h"
#include "platform/timer.h"
#include "wave_audio_support.h"

namespace {

using wavetest::Counting;
using wavetest::DeviceNames;
using wavetest::kDefaultDevice;

struct TestIn : CAV_PLAY_AudioIn {
  using CAV_PLAY_AudioIn::m_bPrepared;
  using CAV_PLAY_AudioIn::m_bRecording;
  using CAV_PLAY_AudioIn::m_pWaveHdr;
};

class AudioInTest : public wavetest::WaveClassTest {
 protected:
  // Takes every queued record, in order.
  static std::vector<std::vector<BYTE>> Drain(CAV_PLAY_AudioIn& in) {
    std::vector<std::vector<BYTE>> out;
    for (;;) {
      std::vector<BYTE> rec(4096);
      DWORD len = 0;
      int r = in.ReadRecord(rec.data(), static_cast<DWORD>(rec.size()), &len);
      if (r == AV_PLAY_RB_ERR_NODATA) return out;
      EXPECT_EQ(r, 0);
      if (r != 0) return out;
      rec.resize(len);
      out.push_back(rec);
    }
  }
};

TEST_F(AudioInTest, DeviceNameChoosesTheFirstContainingDeviceElseTheDefault) {
  struct Case {
    std::string name;
    size_t device;
  } cases[] = {
      {"", 0},
      {"USB", 0},
      {"Mic B", 2},
      {"usb", kDefaultDevice},  // case-sensitive
      {"none", kDefaultDevice},
      {std::string(40, 'U'), kDefaultDevice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = DeviceNames()[c.device];
    CAV_PLAY_AudioIn in;
    in.SetAudioDevice(c.name.c_str());
    WAVEINCAPS* icaps = in.GetDeviceCap();
    ASSERT_NE(icaps, nullptr);
    EXPECT_EQ(std::string(icaps->szPname), expected);
    ASSERT_EQ(in.Start(), 1);
    EXPECT_EQ(NvsVirtualAudioLastOpenedDevice(NVS_AUDIO_CAPTURE), static_cast<int>(c.device));
    in.Stop();

    CAV_PLAY_AudioOut out;
    out.SetAudioDevice(c.name.c_str());
    WAVEOUTCAPS* ocaps = out.GetDeviceCap();
    ASSERT_NE(ocaps, nullptr);
    EXPECT_EQ(std::string(ocaps->szPname), expected);
    ASSERT_EQ(out.Start(), 1);
    EXPECT_EQ(NvsVirtualAudioLastOpenedDevice(NVS_AUDIO_PLAYBACK), static_cast<int>(c.device));
    out.Stop();
  }
  NvsVirtualWaveSetFault(NVS_WAVE_FAULT_CAPS, MMSYSERR_NODRIVER);
  CAV_PLAY_AudioIn in;
  EXPECT_EQ(in.GetDeviceCap(), nullptr);
  EXPECT_EQ(in.IsError(), 1);
  CAV_PLAY_AudioOut out;
  EXPECT_EQ(out.GetDeviceCap(), nullptr);
}

TEST_F(AudioInTest, OpenFaultsAreNamedThenTracedAsAnOpenFailure) {
  struct Case {
    MMRESULT code;
    const char* text;
    unsigned nth;  // 1: the format query fails, 2: the open after it
  } cases[] = {
      {MMSYSERR_BADDEVICEID, "MMSYSERR_BADDEVICEID", 1}, {MMSYSERR_ALLOCATED, "MMSYSERR_ALLOCATED", 2},
      {MMSYSERR_NODRIVER, "MMSYSERR_NODRIVER", 1},       {MMSYSERR_NOMEM, "MMSYSERR_NOMEM", 2},
      {WAVERR_BADFORMAT, "WAVERR_BADFORMAT", 1},         {99, "unknown error", 2},
  };
  AudioTraceCapture traces;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    traces.Clear();
    NvsVirtualWaveSetFaultAt(NVS_WAVE_FAULT_OPEN, c.code, c.nth);
    TestIn in;
    EXPECT_EQ(in.Start(), 0);
    EXPECT_EQ(in.IsError(), 1);
    EXPECT_EQ(in.IsOpen(), 0);
    EXPECT_EQ(in.m_pWaveHdr, nullptr);
    std::vector<AudioTraceCapture::Line> lines = traces.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, TRACE_LEVEL_VERBOSE);
    EXPECT_EQ(lines[0].text, c.text);
    EXPECT_EQ(lines[1].level, TRACE_LEVEL_ERROR);
    EXPECT_EQ(lines[1].text, "CAV_PLAY_AudioIn::Start OpenDevice Failed.");

    NvsVirtualWaveSetFaultAt(NVS_WAVE_FAULT_OPEN, c.code, c.nth);
    traces.Clear();
    CAV_PLAY_AudioOut out;
    EXPECT_EQ(out.Start(), 0);
    EXPECT_EQ(out.IsError(), 1);
    EXPECT_TRUE(traces.Lines().empty());  // a failed output open is not traced
  }
  NvsVirtualWaveSetFaultAt(NVS_WAVE_FAULT_OPEN, 0, 0);

  // A format the device refuses, and no device at all.
  traces.Clear();
  CAV_PLAY_AudioIn odd;
  odd.SetBitsPerSample(12);
  EXPECT_EQ(odd.Start(), 0);
  EXPECT_EQ(traces.Count(TRACE_LEVEL_VERBOSE, "WAVERR_BADFORMAT"), 1);
  NvsVirtualAudioSetDevices(NVS_AUDIO_CAPTURE, {});
  traces.Clear();
  CAV_PLAY_AudioIn none;
  EXPECT_EQ(none.IsExistDevice(), 0);
  EXPECT_EQ(none.Start(), 0);
  EXPECT_EQ(none.IsError(), 1);
  EXPECT_EQ(traces.Count(TRACE_LEVEL_VERBOSE, "MMSYSERR_BADDEVICEID"), 1);
  EXPECT_EQ(traces.Count(TRACE_LEVEL_ERROR, "CAV_PLAY_AudioIn::Start OpenDevice Failed."), 1);
  CAV_PLAY_AudioOut out;
  EXPECT_EQ(out.IsExistDevice(), 1);
}

TEST_F(AudioInTest, RecordsOf2048BytesConcatenateToTheSource) {
  std::vector<BYTE> source = Counting(48000 + 2048);
  NvsVirtualAudioFeedCapture(source.data(), source.size());
  CAV_PLAY_AudioIn in;
  ASSERT_EQ(in.Start(), 1);
  EXPECT_EQ(in.IsOpen(), 1);
  EXPECT_EQ(in.IsError(), 0);
  std::vector<BYTE> got;
  size_t records = 0;
  for (int i = 0; i < 6; ++i) {  // 3 s, read every half second
    NvsVirtualAudioAdvance(500);
    for (const std::vector<BYTE>& rec : Drain(in)) {
      EXPECT_EQ(rec.size(), 2048u);
      got.insert(got.end(), rec.begin(), rec.end());
      ++records;
    }
  }
  EXPECT_EQ(records, 48000u / 2048u);
  ASSERT_EQ(got.size(), records * 2048);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), source.begin()));

  // A record stays queued for a reader whose block is too small.
  NvsVirtualAudioAdvance(200);
  ASSERT_EQ(in.GetRecordLength(), 2048u);
  std::vector<BYTE> small(2047);
  DWORD len = 0;
  EXPECT_EQ(in.ReadRecord(small.data(), static_cast<DWORD>(small.size()), &len), AV_PLAY_RB_ERR_NOROOM);
  EXPECT_EQ(len, 2048u);
  std::vector<std::vector<BYTE>> rest = Drain(in);
  ASSERT_FALSE(rest.empty());
  EXPECT_TRUE(std::equal(rest[0].begin(), rest[0].end(), source.begin() + static_cast<long>(got.size())));
  EXPECT_EQ(in.GetRecordLength(), 0u);
  in.Stop();
  EXPECT_EQ(in.IsOpen(), 0);
  NvsVirtualAudioAdvance(200);  // nothing arrives after Stop
  EXPECT_EQ(in.GetRecordLength(), 0u);
}

TEST_F(AudioInTest, AFullRingKeepsTheFirst15RecordsAndCountsTheDroppedOnes) {
  std::vector<BYTE> source = Counting(48000);
  NvsVirtualAudioFeedCapture(source.data(), source.size());
  AudioTraceCapture traces;
  CAV_PLAY_AudioIn in;
  ASSERT_EQ(in.Start(), 1);
  NvsVirtualAudioAdvance(3000);  // 23 full buffers, nothing read
  in.Stop();
  std::vector<std::vector<BYTE>> records = Drain(in);
  ASSERT_EQ(records.size(), 15u);  // 15 x (4 + 2048) bytes fill the 32 768-byte ring
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(records[i].size(), 2048u);
    EXPECT_TRUE(std::equal(records[i].begin(), records[i].end(), source.begin() + static_cast<long>(i * 2048)))
        << i;
  }
  traces.Clear();
  in.LockRingBuffer()->RB_Disp_Stat();
  EXPECT_EQ(traces.Starting(TRACE_LEVEL_WARN, "\nTotalReadError").size(), 1u);
  EXPECT_EQ(traces.Count(TRACE_LEVEL_WARN, "\nTotalReadError: 0, TotalWriteError: 8 \n"), 1);
}

TEST_F(AudioInTest, SetUpFaultsUndoEverythingAndTheNextStartWorks) {
  struct Case {
    const char* what;
    NvsWaveFault fault;
    unsigned nth;  // 0: while set
    std::vector<std::pair<int, std::string>> traces;
  } cases[] = {
      {"reset", NVS_WAVE_FAULT_RESET, 0,
       {{TRACE_LEVEL_VERBOSE, "waveInReset Error"}, {TRACE_LEVEL_ERROR, "CAV_PLAY_AudioIn::Start PerpareBuffer Failed."}}},
      {"add at the 4th", NVS_WAVE_FAULT_WRITE, 4, {{TRACE_LEVEL_ERROR, "CAV_PLAY_AudioIn::Start PerpareBuffer Failed."}}},
      {"prepare at the 7th", NVS_WAVE_FAULT_PREPARE, 7,
       {{TRACE_LEVEL_ERROR, "CAV_PLAY_AudioIn::Start PerpareBuffer Failed."}}},
      {"start", NVS_WAVE_FAULT_START, 0,
       {{TRACE_LEVEL_VERBOSE, "waveInStart Error"}, {TRACE_LEVEL_ERROR, "CAV_PLAY_AudioIn::Start StartData Failed."}}},
  };
  AudioTraceCapture traces;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    traces.Clear();
    if (c.nth == 0) {
      NvsVirtualWaveSetFault(c.fault, MMSYSERR_ERROR);
    } else {
      NvsVirtualWaveSetFaultAt(c.fault, MMSYSERR_NOMEM, c.nth);
    }
    TestIn in;
    EXPECT_EQ(in.Start(), 0);
    NvsVirtualWaveSetFault(c.fault, 0);
    EXPECT_EQ(in.IsOpen(), 0);
    EXPECT_EQ(in.IsError(), 1);
    EXPECT_EQ(NvsVirtualWaveOpenDevices(NVS_AUDIO_CAPTURE), 0);  // closed: no header held
    EXPECT_EQ(in.m_pWaveHdr, nullptr);
    std::vector<std::pair<int, std::string>> seen;
    for (const AudioTraceCapture::Line& l : traces.Lines()) seen.emplace_back(l.level, l.text);
    EXPECT_EQ(seen, c.traces);

    std::vector<BYTE> source = Counting(4096, 7);
    NvsVirtualAudioFeedCapture(source.data(), source.size());
    ASSERT_EQ(in.Start(), 1);
    EXPECT_EQ(in.IsError(), 0);
    NvsVirtualAudioAdvance(256);  // two buffers
    in.Stop();
    std::vector<std::vector<BYTE>> records = Drain(in);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(std::equal(records[0].begin(), records[0].end(), source.begin()));
  }
}

TEST_F(AudioInTest, StartTwiceChangesNothingAndRestartsRecordAgain) {
  AudioTraceCapture traces;
  std::vector<BYTE> source = Counting(4 * 6 * 2048);
  NvsVirtualAudioFeedCapture(source.data(), source.size());
  TestIn in;
  ASSERT_EQ(in.Start(), 1);
  EXPECT_EQ(in.Start(), 0);
  EXPECT_EQ(traces.Count(TRACE_LEVEL_ERROR, "CAV_PLAY_AudioIn::Start OpenDevice Failed."), 1);
  EXPECT_EQ(in.IsOpen(), 1);
  EXPECT_EQ(in.m_bRecording, TRUE);
  EXPECT_EQ(in.m_bPrepared, TRUE);
  size_t taken = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      ASSERT_EQ(in.Start(), 1);
    }
    NvsVirtualAudioAdvance(6 * 128);  // six buffers
    in.Stop();
    EXPECT_EQ(in.IsOpen(), 0);
    EXPECT_EQ(in.m_pWaveHdr, nullptr);
    std::vector<std::vector<BYTE>> records = Drain(in);
    ASSERT_EQ(records.size(), 6u);
    for (const std::vector<BYTE>& r : records) {
      EXPECT_TRUE(std::equal(r.begin(), r.end(), source.begin() + static_cast<long>(taken)));
      taken += r.size();
    }
  }
  in.Stop();  // a second Stop does nothing
  EXPECT_EQ(in.IsOpen(), 0);
}

TEST_F(AudioInTest, StopAtRandomMomentsWhileReadingLeavesNoCallbackBehind) {
  NvsVirtualAudioSetClock(NVS_AUDIO_CLOCK_REAL);
  NvsSetTestClock(0, 10.0);  // a buffer fills in 12.8 ms
  std::vector<BYTE> source = Counting(1 << 20);
  NvsVirtualAudioFeedCapture(source.data(), source.size());
  CAV_PLAY_AudioIn in;
  std::atomic<bool> reading{true};
  std::atomic<size_t> records{0};
  std::thread reader([&] {
    std::vector<BYTE> rec(2048);
    while (reading.load()) {
      DWORD len = 0;
      if (in.ReadRecord(rec.data(), 2048, &len) == 0) {
        ++records;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::mt19937 random(777);
  for (int round = 0; round < 25; ++round) {
    ASSERT_EQ(in.Start(), 1) << round;
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    in.Stop();
    ASSERT_EQ(NvsVirtualWaveOpenDevices(NVS_AUDIO_CAPTURE), 0);
    ULONGLONG calls = NvsVirtualWaveCallbackCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // two pacer steps
    EXPECT_EQ(NvsVirtualWaveCallbackCount(), calls) << round;
  }
  reading = false;
  reader.join();
  NvsClearTestClock();
  EXPECT_GT(records.load(), 0u);
}

}  // namespace
