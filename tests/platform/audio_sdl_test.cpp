// The sound stand-in on SDL2: runs only where SDL2 has a real device (the
// other tests never open SDL audio).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/audio.h"
#include "platform/kernel.h"

namespace {

// Switches the audio layer to its SDL2 backend for the test and back to the virtual one
// afterwards, then runs a playback buffer and, if a capture device opens, a capture buffer in real
// time. Both halves take the same path: create device and buffer, query the notify interface,
// register positions against an auto-reset event, start looping and wait on the event. Absent
// hardware skips the test or ends it early instead of failing it.
class AudioSdlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NvsAudioSetBackend(NVS_AUDIO_SDL2)) GTEST_SKIP() << "no SDL2 audio device";
  }
  void TearDown() override { NvsAudioSetBackend(NVS_AUDIO_VIRTUAL); }
};

TEST_F(AudioSdlTest, PlaybackSignalsPositionsAndCaptureRuns) {
  IDirectSound8* ds = nullptr;
  if (DirectSoundCreate8(nullptr, &ds, nullptr) != DS_OK) GTEST_SKIP() << "no playback device";
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 1;
  f.nSamplesPerSec = 8000;
  f.wBitsPerSample = 16;
  f.nBlockAlign = 2;
  f.nAvgBytesPerSec = 16000;
  DSBUFFERDESC d{};
  d.dwSize = sizeof(d);
  d.dwFlags = 0x81AA;
  d.dwBufferBytes = 2000;
  d.lpwfxFormat = &f;
  IDirectSoundBuffer* b = nullptr;
  ASSERT_EQ(ds->CreateSoundBuffer(&d, &b, nullptr), DS_OK);
  IDirectSoundNotify* n = nullptr;
  ASSERT_EQ(b->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&n)), S_OK);
  HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  // Each position is the last byte of a 1000-byte half, so the looping buffer signals once per
  // 1000 bytes, or 62.5 ms at 16000 bytes per second.
  DSBPOSITIONNOTIFY pos[2] = {{999, ev}, {1999, ev}};
  ASSERT_EQ(n->SetNotificationPositions(2, pos), DS_OK);
  LPVOID p1, p2;
  DWORD n1, n2;
  ASSERT_EQ(b->Lock(0, 2000, &p1, &n1, &p2, &n2, 0), DS_OK);
  for (DWORD i = 0; i < n1 / 2; ++i) static_cast<int16_t*>(p1)[i] = static_cast<int16_t>(800 * std::sin(i * 0.3));
  b->Unlock(p1, n1, p2, n2);
  b->SetVolume(-3000);
  ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  int signals = 0;
  // Four signals take two laps of the buffer, which proves that looping works; the timeout keeps a
  // stalled device from hanging the test.
  for (int i = 0; i < 4; ++i) {
    if (WaitForSingleObject(ev, 2000) == WAIT_OBJECT_0) ++signals;
  }
  b->Stop();
  EXPECT_EQ(signals, 4);
  n->Release();
  b->Release();
  ds->Release();
  CloseHandle(ev);

  IDirectSoundCapture* dsc = nullptr;
  if (DirectSoundCaptureCreate(nullptr, &dsc, nullptr) != DS_OK) return;  // no capture device
  DSCBUFFERDESC cd{};
  cd.dwSize = sizeof(cd);
  cd.dwBufferBytes = 4000;
  cd.lpwfxFormat = &f;
  IDirectSoundCaptureBuffer* cb = nullptr;
  ASSERT_EQ(dsc->CreateCaptureBuffer(&cd, &cb, nullptr), DS_OK);
  ASSERT_EQ(cb->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&n)), S_OK);
  ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  // Byte 1999 ends the first half of the 4000-byte buffer, reached after 125 ms of audio.
  DSBPOSITIONNOTIFY cpos[1] = {{1999, ev}};
  ASSERT_EQ(n->SetNotificationPositions(1, cpos), DS_OK);
  ASSERT_EQ(cb->Start(DSCBSTART_LOOPING), DS_OK);
  EXPECT_EQ(WaitForSingleObject(ev, 3000), WAIT_OBJECT_0);
  cb->Stop();
  n->Release();
  cb->Release();
  dsc->Release();
  CloseHandle(ev);
}

}  // namespace
