// Wave devices of the sound stand-in on the virtual backend: device list,
// header rules, callbacks on the layer's audio thread, reset and capture.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio.h"
#include "platform/testhooks.h"

namespace {

// Checks the waveOut and waveIn side of the virtual audio backend under a manual clock. Headers
// are prepared, queued and then finished by NvsVirtualAudioAdvance, and the callbacks report them
// from the audio thread into a struct whose address travels as the instance value. Every header
// must leave the queue and be unprepared, or a reset must return it, before its device can be
// closed in the callback tests. The format used throughout is 16 bytes per millisecond, which
// gives the expected byte counts.
WAVEFORMATEX Pcm() {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 1;
  f.nSamplesPerSec = 8000;
  f.wBitsPerSample = 16;
  f.nBlockAlign = 2;
  f.nAvgBytesPerSec = 16000;
  return f;
}

// Filled on the audio thread and read on the test thread, so the mutex guards the three vectors.
// The rewrite flag is atomic because the test switches it without taking the mutex.
struct Recorder {
  std::mutex m;
  std::vector<UINT> msgs;
  std::vector<WAVEHDR*> headers;
  std::vector<std::thread::id> threads;
  std::atomic<bool> rewrite{false};  // writes each finished header again from the callback
};

// Records each message with its thread, and the header for the two messages that carry one. Open
// and close messages are recorded without a header.
void Callback(NvsWaveDevice* dev, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR) {
  auto* r = reinterpret_cast<Recorder*>(instance);
  bool again;
  {
    std::lock_guard<std::mutex> g(r->m);
    r->msgs.push_back(msg);
    r->threads.push_back(std::this_thread::get_id());
    if (msg == WOM_DONE || msg == WIM_DATA) r->headers.push_back(reinterpret_cast<WAVEHDR*>(p1));
    // The decision is taken under the lock but the write happens after it is released, so the
    // device is never called with the recorder's mutex held.
    again = r->rewrite && msg == WOM_DONE;
  }
  if (again) waveOutWrite(dev, reinterpret_cast<WAVEHDR*>(p1), sizeof(WAVEHDR));
}

// Uses lockstep with the manual clock, since the tests check headers and callbacks directly after
// advancing time.
class WaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NvsVirtualAudioReset();
    NvsVirtualAudioSetClock(NVS_AUDIO_CLOCK_MANUAL);
    NvsVirtualAudioSetLockstep(TRUE, 2000);
  }
  void TearDown() override { NvsVirtualAudioReset(); }
};

TEST_F(WaveTest, DevicesAndOpenRules) {
  NvsVirtualAudioSetDevices(NVS_AUDIO_PLAYBACK, {"Speakers", std::string(40, 'n')});
  EXPECT_EQ(waveOutGetNumDevs(), 2u);
  WAVEOUTCAPS caps;
  ASSERT_EQ(waveOutGetDevCaps(1, &caps, sizeof(caps)), MMSYSERR_NOERROR);
  // The name field holds 32 characters including the terminator, so the 40-character name is cut
  // to 31.
  EXPECT_EQ(std::string(caps.szPname), std::string(31, 'n'));
  // The mapper id resolves to the default device, which is device 0 here.
  ASSERT_EQ(waveOutGetDevCaps(WAVE_MAPPER, &caps, sizeof(caps)), MMSYSERR_NOERROR);
  EXPECT_STREQ(caps.szPname, "Speakers");
  EXPECT_EQ(waveOutGetDevCaps(2, &caps, sizeof(caps)), MMSYSERR_BADDEVICEID);
  WAVEINCAPS icaps;
  // Only the playback list was replaced, so capture still has its default device.
  ASSERT_EQ(waveInGetDevCaps(0, &icaps, sizeof(icaps)), MMSYSERR_NOERROR);
  EXPECT_STREQ(icaps.szPname, "Virtual Audio Input");

  WAVEFORMATEX f = Pcm();
  // A format query opens nothing, so it needs no place to return a handle.
  EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, &f, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
  WAVEFORMATEX bad = f;
  bad.wBitsPerSample = 12;
  EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, &bad, 0, 0, WAVE_FORMAT_QUERY), WAVERR_BADFORMAT);
  HWAVEOUT h = nullptr;
  EXPECT_EQ(waveOutOpen(&h, 5, &f, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
  // An injected open error must come back unchanged, whatever its code; setting 0 afterwards
  // clears the switch.
  for (MMRESULT code : {2u, 4u, 6u, 7u, 32u}) {
    NvsVirtualWaveSetFault(NVS_WAVE_FAULT_OPEN, code);
    EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL), code);
  }
  NvsVirtualWaveSetFault(NVS_WAVE_FAULT_OPEN, 0);
  ASSERT_EQ(waveOutOpen(&h, 1, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  EXPECT_EQ(NvsVirtualAudioLastOpenedDevice(NVS_AUDIO_PLAYBACK), 1);
  EXPECT_EQ(waveOutSetVolume(h, 0x8000FFFFu), MMSYSERR_NOERROR);
  DWORD v = 0;
  ASSERT_EQ(waveOutGetVolume(h, &v), MMSYSERR_NOERROR);
  EXPECT_EQ(v, 0x8000FFFFu);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  // Closing a handle twice must be reported as an invalid handle.
  EXPECT_EQ(waveOutClose(h), MMSYSERR_INVALHANDLE);  // stale

  NvsVirtualAudioSetDevices(NVS_AUDIO_PLAYBACK, {});
  EXPECT_EQ(waveOutGetNumDevs(), 0u);
  EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
}

TEST_F(WaveTest, PlaybackReturnsHeadersInOrderOnTheAudioThread) {
  Recorder rec;
  WAVEFORMATEX f = Pcm();
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(&Callback),
                        reinterpret_cast<DWORD_PTR>(&rec), CALLBACK_FUNCTION),
            MMSYSERR_NOERROR);
  std::vector<std::vector<char>> data(3, std::vector<char>(640));
  WAVEHDR hdr[3];
  for (int i = 0; i < 3; ++i) {
    // The three blocks use separate value ranges, starting at 1, 51 and 101, so headers played out
    // of order would fail the comparison.
    for (size_t j = 0; j < 640; ++j) data[static_cast<size_t>(i)][j] = static_cast<char>(i * 50 + j % 40 + 1);
    std::memset(&hdr[i], 0, sizeof(WAVEHDR));
    hdr[i].lpData = data[static_cast<size_t>(i)].data();
    hdr[i].dwBufferLength = 640;
    hdr[i].dwLoops = 1;
  }
  // A header must be prepared before it can be written.
  EXPECT_EQ(waveOutWrite(h, &hdr[0], sizeof(WAVEHDR)), WAVERR_UNPREPARED);
  for (WAVEHDR& x : hdr) ASSERT_EQ(waveOutPrepareHeader(h, &x, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  for (WAVEHDR& x : hdr) ASSERT_EQ(waveOutWrite(h, &x, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  // Time has not advanced, so the first header is still queued and can be neither written again
  // nor unprepared.
  EXPECT_EQ(waveOutWrite(h, &hdr[0], sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
  EXPECT_EQ(waveOutUnprepareHeader(h, &hdr[0], sizeof(WAVEHDR)), WAVERR_STILLPLAYING);

  // At 16 bytes per millisecond, 120 ms is exactly three headers of 640 bytes.
  NvsVirtualAudioAdvance(120);  // 1920 bytes: all three played
  {
    std::lock_guard<std::mutex> g(rec.m);
    ASSERT_EQ(rec.headers.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rec.headers[static_cast<size_t>(i)], &hdr[i]);
    EXPECT_EQ(rec.msgs.front(), WOM_OPEN);
    // The thread list includes the open message, so that one too must come from the audio thread.
    for (auto id : rec.threads) {
      EXPECT_EQ(id, rec.threads.front());
      EXPECT_NE(id, std::this_thread::get_id());
    }
  }
  // The exact comparison also proves that the queue flag was cleared.
  for (WAVEHDR& x : hdr) EXPECT_EQ(x.dwFlags, WHDR_PREPARED | WHDR_DONE);
  std::vector<BYTE> played = NvsVirtualAudioPlayedBytes();
  ASSERT_EQ(played.size(), 1920u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(0, std::memcmp(played.data() + 640 * i, data[static_cast<size_t>(i)].data(), 640));
  }

  // Rewritten from inside the callback, the headers keep playing until Reset.
  rec.rewrite = true;
  for (WAVEHDR& x : hdr) ASSERT_EQ(waveOutWrite(h, &x, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  // 200 ms is 3200 bytes, or five headers. Only three were queued here, so the rest come from
  // writes made inside the callback. The log was not cleared and still holds the first 1920 bytes.
  NvsVirtualAudioAdvance(200);
  EXPECT_EQ(NvsVirtualAudioPlayedBytes().size(), 1920u + 3200u);
  // Switched off before the reset, so that headers it hands back are not queued again by the
  // callback.
  rec.rewrite = false;
  // Close is refused while headers are queued; the reset below returns them and makes unprepare
  // and close possible.
  EXPECT_EQ(waveOutClose(h), WAVERR_STILLPLAYING);
  ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  for (WAVEHDR& x : hdr) {
    EXPECT_TRUE(x.dwFlags & WHDR_DONE);
    EXPECT_FALSE(x.dwFlags & WHDR_INQUEUE);
    EXPECT_EQ(waveOutUnprepareHeader(h, &x, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  std::lock_guard<std::mutex> g(rec.m);
  EXPECT_EQ(rec.msgs.back(), WOM_CLOSE);
}

TEST_F(WaveTest, CaptureFillsHeadersFromTheFedPcm) {
  Recorder rec;
  WAVEFORMATEX f = Pcm();
  HWAVEIN h = nullptr;
  ASSERT_EQ(waveInOpen(&h, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(&Callback),
                       reinterpret_cast<DWORD_PTR>(&rec), CALLBACK_FUNCTION),
            MMSYSERR_NOERROR);
  std::vector<BYTE> fed(2000);
  // The values run from 1 to 253, so captured data is never 0 like an untouched buffer.
  for (size_t i = 0; i < fed.size(); ++i) fed[i] = static_cast<BYTE>(i % 253 + 1);
  NvsVirtualAudioFeedCapture(fed.data(), fed.size());
  std::vector<std::vector<char>> data(3, std::vector<char>(800));
  WAVEHDR hdr[3];
  for (int i = 0; i < 3; ++i) {
    std::memset(&hdr[i], 0, sizeof(WAVEHDR));
    hdr[i].lpData = data[static_cast<size_t>(i)].data();
    hdr[i].dwBufferLength = 800;
    ASSERT_EQ(waveInPrepareHeader(h, &hdr[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInAddBuffer(h, &hdr[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  NvsVirtualAudioAdvance(100);  // not started: nothing happens
  EXPECT_EQ(NvsVirtualAudioCapturePending(), 2000u);
  ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
  // 100 ms fills two headers of 800 bytes; the third stays in the queue, empty.
  NvsVirtualAudioAdvance(100);  // 1600 bytes: two headers
  ASSERT_EQ(hdr[0].dwBytesRecorded, 800u);
  ASSERT_EQ(hdr[1].dwBytesRecorded, 800u);
  EXPECT_EQ(0, std::memcmp(data[0].data(), fed.data(), 800));
  EXPECT_EQ(0, std::memcmp(data[1].data(), fed.data() + 800, 800));
  NvsVirtualAudioAdvance(10);  // 160 bytes into the third
  // Stopping hands back the partly filled header, marked done and with its true length of 160
  // bytes.
  ASSERT_EQ(waveInStop(h), MMSYSERR_NOERROR);
  EXPECT_EQ(hdr[2].dwBytesRecorded, 160u);
  EXPECT_TRUE(hdr[2].dwFlags & WHDR_DONE);
  {
    std::lock_guard<std::mutex> g(rec.m);
    ASSERT_EQ(rec.headers.size(), 3u);
    EXPECT_EQ(rec.headers[2], &hdr[2]);
  }
  // The header is still prepared, so it can be queued again directly. Capture is stopped, so the
  // reset returns it empty and its recorded count drops from 800 to 0.
  ASSERT_EQ(waveInAddBuffer(h, &hdr[0], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInReset(h), MMSYSERR_NOERROR);
  EXPECT_EQ(hdr[0].dwBytesRecorded, 0u);
  for (WAVEHDR& x : hdr) EXPECT_EQ(waveInUnprepareHeader(h, &x, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInAddBuffer(h, &hdr[0], sizeof(WAVEHDR)), WAVERR_UNPREPARED);
  EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
}


TEST_F(WaveTest, DefaultDeviceVolumesAndFaultSwitches) {
  NvsVirtualAudioSetDevices(NVS_AUDIO_PLAYBACK, {"First", "Second"});
  // Making the second device the default shows that the mapper follows this setting and not simply
  // device 0.
  NvsVirtualAudioSetDefaultDevice(NVS_AUDIO_PLAYBACK, 1);
  WAVEOUTCAPS caps;
  ASSERT_EQ(waveOutGetDevCaps(WAVE_MAPPER, &caps, sizeof(caps)), MMSYSERR_NOERROR);
  EXPECT_STREQ(caps.szPname, "Second");
  WAVEFORMATEX f = Pcm();
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  EXPECT_EQ(NvsVirtualAudioLastOpenedDevice(NVS_AUDIO_PLAYBACK), 1);
  DWORD v = 0;
  ASSERT_EQ(waveOutGetVolume(h, &v), MMSYSERR_NOERROR);
  // A device starts at full volume; the value holds 16 bits for each of two channels.
  EXPECT_EQ(v, 0xFFFFFFFFu);
  ASSERT_EQ(waveOutSetVolume(h, 0x12345678u), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  // The device keeps its volume; another device has its own.
  ASSERT_EQ(waveOutOpen(&h, 1, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  HWAVEOUT other = nullptr;
  ASSERT_EQ(waveOutOpen(&other, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutGetVolume(h, &v), MMSYSERR_NOERROR);
  EXPECT_EQ(v, 0x12345678u);
  ASSERT_EQ(waveOutGetVolume(other, &v), MMSYSERR_NOERROR);
  EXPECT_EQ(v, 0xFFFFFFFFu);
  // The count is of open handles, and each handle has its own log id.
  EXPECT_EQ(NvsVirtualWaveOpenDevices(NVS_AUDIO_PLAYBACK), 2);
  EXPECT_NE(NvsVirtualWaveLogId(h), NvsVirtualWaveLogId(other));
  // The default device of the buffer devices is the same one.
  LPDIRECTSOUND8 ds = nullptr;
  ASSERT_EQ(DirectSoundCreate8(nullptr, &ds, nullptr), DS_OK);
  EXPECT_EQ(NvsVirtualAudioLastOpenedDevice(NVS_AUDIO_PLAYBACK), 1);
  ds->Release();

  // A switch set at the n-th call fails that call only.
  std::vector<char> data(64, 1);
  WAVEHDR hdr[3];
  // The headers can share one block of data because playback only reads it.
  for (WAVEHDR& x : hdr) {
    std::memset(&x, 0, sizeof(x));
    x.lpData = data.data();
    x.dwBufferLength = 64;
    ASSERT_EQ(waveOutPrepareHeader(h, &x, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  // Calls are counted from the moment the switch is set: the first write succeeds, the second
  // fails and the third succeeds.
  NvsVirtualWaveSetFaultAt(NVS_WAVE_FAULT_WRITE, MMSYSERR_NOMEM, 2);
  EXPECT_EQ(waveOutWrite(h, &hdr[0], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutWrite(h, &hdr[1], sizeof(WAVEHDR)), MMSYSERR_NOMEM);
  EXPECT_EQ(waveOutWrite(h, &hdr[2], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  // A query fault leaves opens alone; a caps fault and a volume fault.
  NvsVirtualWaveSetFault(NVS_WAVE_FAULT_QUERY, WAVERR_BADFORMAT);
  EXPECT_EQ(waveOutOpen(nullptr, 0, &f, 0, 0, WAVE_FORMAT_QUERY), WAVERR_BADFORMAT);
  HWAVEOUT third = nullptr;
  ASSERT_EQ(waveOutOpen(&third, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  NvsVirtualWaveSetFault(NVS_WAVE_FAULT_CAPS, MMSYSERR_NODRIVER);
  EXPECT_EQ(waveOutGetDevCaps(0, &caps, sizeof(caps)), MMSYSERR_NODRIVER);
  NvsVirtualWaveSetFault(NVS_WAVE_FAULT_VOLUME, MMSYSERR_ERROR);
  EXPECT_EQ(waveOutSetVolume(third, 0), MMSYSERR_ERROR);
  NvsVirtualAudioReset();  // faults and volumes back to their defaults
  ASSERT_EQ(waveOutGetVolume(h, &v), MMSYSERR_NOERROR);
  EXPECT_EQ(v, 0x12345678u);  // an open handle keeps what it has
  // The first and third headers are still queued because time never advanced, and closing this
  // handle without the reset would be refused.
  ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  for (HWAVEOUT x : {h, other, third}) EXPECT_EQ(waveOutClose(x), MMSYSERR_NOERROR);
  EXPECT_EQ(NvsVirtualWaveOpenDevices(NVS_AUDIO_PLAYBACK), 0);
}

// A callback that holds up the audio thread until released.
struct Blocker {
  // Guards the two flags below; the done counter is atomic because the test reads it without the
  // lock.
  std::mutex m;
  // Serves both directions: it tells the test that the callback has entered, and the callback that
  // it may go on.
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  std::atomic<int> done{0};
};

// Blocks only on a finished header, so the open and close messages pass straight through.
void BlockingCallback(NvsWaveDevice*, UINT msg, DWORD_PTR instance, DWORD_PTR, DWORD_PTR) {
  if (msg != WOM_DONE) return;
  auto* b = reinterpret_cast<Blocker*>(instance);
  std::unique_lock<std::mutex> g(b->m);
  b->entered = true;
  b->cv.notify_all();
  // The wait gives up the mutex, which lets the test take it to set the release flag.
  b->cv.wait(g, [&] { return b->release; });
  ++b->done;
}

TEST_F(WaveTest, ResetWaitsForACallbackInFlightAndNoneComesAfterIt) {
  // The callback stays blocked until well after Advance has returned, so this test cannot run in
  // lockstep.
  NvsVirtualAudioSetLockstep(FALSE);
  Blocker b;
  WAVEFORMATEX f = Pcm();
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(&BlockingCallback),
                        reinterpret_cast<DWORD_PTR>(&b), CALLBACK_FUNCTION),
            MMSYSERR_NOERROR);
  std::vector<char> data(320, 3);
  WAVEHDR hdr[1];
  for (WAVEHDR& x : hdr) {
    std::memset(&x, 0, sizeof(x));
    x.lpData = data.data();
    x.dwBufferLength = 320;
    ASSERT_EQ(waveOutPrepareHeader(h, &x, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(h, &x, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  // 20 ms is the whole 320-byte header.
  NvsVirtualAudioAdvance(20);  // the header is done; its callback blocks, nothing is queued
  {
    std::unique_lock<std::mutex> g(b.m);
    // The predicate also covers a callback that entered before this wait began, and the timeout
    // turns a missing callback into a failure instead of a hang.
    ASSERT_TRUE(b.cv.wait_for(g, std::chrono::seconds(5), [&] { return b.entered; }));
  }
  std::atomic<bool> returned{false};
  // Reset runs on its own thread because it must wait for the callback, which only this thread can
  // release.
  std::thread resetter([&] {
    EXPECT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // room for a reset that does not wait
  EXPECT_FALSE(returned.load());
  {
    std::lock_guard<std::mutex> g(b.m);
    // Set under the mutex so that the callback cannot miss the change between testing the flag and
    // going to sleep.
    b.release = true;
  }
  b.cv.notify_all();
  resetter.join();
  // The callback finished exactly once, before the reset returned.
  EXPECT_EQ(b.done.load(), 1);
  // Taken after the reset as a baseline; another 100 ms must not add a callback.
  ULONGLONG calls = NvsVirtualWaveCallbackCount();
  NvsVirtualAudioAdvance(100);
  EXPECT_EQ(NvsVirtualWaveCallbackCount(), calls);
  for (WAVEHDR& x : hdr) EXPECT_EQ(waveOutUnprepareHeader(h, &x, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutWrite(h, &hdr[0], sizeof(WAVEHDR)), MMSYSERR_INVALHANDLE);
}

}  // namespace
