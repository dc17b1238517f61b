// The sound stand-in on its virtual backend: devices, buffer creation,
// two-part locks, volume and frequency, notifications, capture and pacing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio.h"
#include "platform/kernel.h"
#include "platform/testhooks.h"

namespace {

// Checks the DirectSound-style side of the virtual audio backend. Most tests create a buffer
// through the fixture, move time by hand with NvsVirtualAudioAdvance, and then read back cursors,
// events or the log of played bytes. The default format makes the arithmetic simple: 8000 frames
// of 2 bytes per second is 16 bytes per millisecond. Fault switches are set once the normal
// behaviour has been checked, because a switch stays on until it is cleared or the backend is
// reset.
struct Entry {
  bool nullGuid;
  GUID guid;
  std::string description;
};

// Appends one enumerated device to the vector passed as context. The default entry arrives with a
// null GUID pointer, so that is kept as a flag with a zero GUID in place of a dereference.
// Returning TRUE asks for the next device.
BOOL Collect(LPGUID guid, LPCSTR description, LPCSTR, LPVOID context) {
  auto* list = static_cast<std::vector<Entry>*>(context);
  Entry e{guid == nullptr, guid != nullptr ? *guid : GUID{}, description};
  list->push_back(e);
  return TRUE;
}

// Counts its calls in the int passed as context; returning FALSE must end the enumeration after
// the first one.
BOOL StopAfterFirst(LPGUID, LPCSTR, LPCSTR, LPVOID context) {
  ++*static_cast<int*>(context);
  return FALSE;
}

// Includes the default entry, so device i of the configured list sits at index i + 1 of the
// result.
std::vector<Entry> Playback() {
  std::vector<Entry> list;
  EXPECT_EQ(DirectSoundEnumerateA(Collect, &list), DS_OK);
  return list;
}

// Derives the dependent fields so that they agree with the arguments. For example, 44100 Hz, 2
// channels and 8 bits give a block of 2 * 8 / 8 = 2 bytes and 88200 bytes per second.
WAVEFORMATEX Pcm(DWORD rate = 8000, WORD channels = 1, WORD bits = 16) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

// Puts the backend on the manual clock without lockstep, and owns the device and buffer that a
// test leaves in its members.
class AudioStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NvsVirtualAudioReset();
    NvsVirtualAudioSetClock(NVS_AUDIO_CLOCK_MANUAL);
    NvsVirtualAudioSetLockstep(FALSE);
  }
  void TearDown() override {
    // Releases come before the live count is checked, and the count before the reset, so a
    // reference leaked by the test body shows up here as a failure.
    if (m_buffer != nullptr) m_buffer->Release();
    if (m_ds != nullptr) m_ds->Release();
    EXPECT_EQ(NvsVirtualAudioLiveBuffers(), 0);
    NvsVirtualAudioReset();
  }
  // A 2000-byte buffer on the default device.
  IDirectSoundBuffer* MakeBuffer(DWORD bytes = 2000, DWORD flags = 0x81AA, WAVEFORMATEX fmt = Pcm()) {
    // The device is created on the first call and shared by later ones. A failure at either step
    // comes back as null, which is what the rejection tests look for. The caller owns the returned
    // buffer.
    if (m_ds == nullptr && DirectSoundCreate8(nullptr, &m_ds, nullptr) != DS_OK) return nullptr;
    DSBUFFERDESC d{};
    d.dwSize = sizeof(d);
    d.dwFlags = flags;
    d.dwBufferBytes = bytes;
    d.lpwfxFormat = &fmt;
    IDirectSoundBuffer* b = nullptr;
    if (m_ds->CreateSoundBuffer(&d, &b, nullptr) != DS_OK) return nullptr;
    return b;
  }

  IDirectSound8* m_ds = nullptr;
  // A test that releases this itself must set it to null, or TearDown releases it a second time.
  IDirectSoundBuffer* m_buffer = nullptr;
};

TEST_F(AudioStandInTest, EnumerationListsDefaultEntryThenStableDevices) {
  std::string longName(300, 'x');
  // Two equal names test that GUIDs are unique per device, and the 300-character name tests that
  // descriptions are cut to 259 characters.
  NvsVirtualAudioSetDevices(NVS_AUDIO_PLAYBACK, {"Speakers", "Speakers", longName});
  std::vector<Entry> first = Playback();
  ASSERT_EQ(first.size(), 4u);
  EXPECT_TRUE(first[0].nullGuid);
  for (size_t i = 1; i < first.size(); ++i) {
    EXPECT_FALSE(first[i].nullGuid);
    EXPECT_FALSE(IsEqualGUID(first[i].guid, GUID{}));
  }
  EXPECT_EQ(first[1].description, "Speakers");
  EXPECT_FALSE(IsEqualGUID(first[1].guid, first[2].guid));  // equal names, distinct devices
  EXPECT_EQ(first[3].description.size(), 259u);

  NvsVirtualAudioSetDevices(NVS_AUDIO_PLAYBACK, {"Other", "Speakers"});
  std::vector<Entry> second = Playback();
  ASSERT_EQ(second.size(), 3u);
  // The device moved from the first place to the second in the list, yet its GUID must match the
  // one the first "Speakers" had before.
  EXPECT_TRUE(IsEqualGUID(second[2].guid, first[1].guid));  // stable per name

  int calls = 0;
  DirectSoundEnumerateA(StopAfterFirst, &calls);
  EXPECT_EQ(calls, 1);

  // With no devices the enumeration still succeeds, but even the default entry is gone.
  NvsVirtualAudioSetDevices(NVS_AUDIO_PLAYBACK, {});
  EXPECT_TRUE(Playback().empty());
  IDirectSound8* ds = nullptr;
  EXPECT_EQ(DirectSoundCreate8(nullptr, &ds, nullptr), DSERR_NODRIVER);
  EXPECT_EQ(ds, nullptr);
  IDirectSoundCapture* dsc = nullptr;
  NvsVirtualAudioSetDevices(NVS_AUDIO_CAPTURE, {});
  EXPECT_EQ(DirectSoundCaptureCreate(nullptr, &dsc, nullptr), DSERR_NODRIVER);
}

TEST_F(AudioStandInTest, CreationByGuidAndFaults) {
  NvsVirtualAudioSetDevices(NVS_AUDIO_PLAYBACK, {"A", "B"});
  std::vector<Entry> list = Playback();
  IDirectSound8* ds = nullptr;
  // Index 0 of the list is the default entry, so index 2 is "B", which is device 1.
  ASSERT_EQ(DirectSoundCreate8(&list[2].guid, &ds, nullptr), DS_OK);
  EXPECT_EQ(NvsVirtualAudioLastOpenedDevice(NVS_AUDIO_PLAYBACK), 1);
  EXPECT_EQ(ds->SetCooperativeLevel(nullptr, 12345), DS_OK);
  ds->Release();
  // A zero GUID is accepted like a null pointer and opens the default device, here device 0.
  GUID zero{};
  ASSERT_EQ(DirectSoundCreate8(&zero, &ds, nullptr), DS_OK);
  EXPECT_EQ(NvsVirtualAudioLastOpenedDevice(NVS_AUDIO_PLAYBACK), 0);
  ds->Release();
  GUID unknown = list[2].guid;
  // One flipped bit is enough to make the GUID match neither device, so creation must fail and not
  // fall back to the default.
  unknown.Data1 ^= 1;
  EXPECT_EQ(DirectSoundCreate8(&unknown, &ds, nullptr), DSERR_NODRIVER);
  EXPECT_EQ(DirectSoundCreate8(nullptr, nullptr, nullptr), DSERR_INVALIDPARAM);

  // One switch covers both directions: playback and capture creation fail with the same code until
  // DS_OK clears it.
  NvsVirtualAudioSetFault(NVS_AUDIO_FAULT_CREATE, DSERR_ALLOCATED);
  EXPECT_EQ(DirectSoundCreate8(nullptr, &ds, nullptr), DSERR_ALLOCATED);
  IDirectSoundCapture* dsc = nullptr;
  EXPECT_EQ(DirectSoundCaptureCreate(nullptr, &dsc, nullptr), DSERR_ALLOCATED);
  NvsVirtualAudioSetFault(NVS_AUDIO_FAULT_CREATE, DS_OK);
  ASSERT_EQ(DirectSoundCaptureCreate(nullptr, &dsc, nullptr), DS_OK);
  dsc->Release();
}

TEST_F(AudioStandInTest, BufferFormatIsValidated) {
  struct Case {
    const char* what;
    WAVEFORMATEX fmt;
    DWORD bytes;
    bool ok;
  } cases[] = {
      {"8 kHz 16-bit mono", Pcm(), 2000, true},
      {"44.1 kHz 8-bit stereo", Pcm(44100, 2, 8), 2000, true},
      {"3 channels", Pcm(8000, 3, 16), 2000, false},
      {"12 bits", Pcm(8000, 1, 12), 2000, false},
      {"rate 50", Pcm(50), 2000, false},
      {"rate 300000", Pcm(300000), 2000, false},
      {"size 2", Pcm(), 2, false},
  };
  // Each rejected case departs from an accepted format or size in one respect, so a failure points
  // at the rule named in the trace.
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    IDirectSoundBuffer* b = MakeBuffer(c.bytes, 0x81AA, c.fmt);
    EXPECT_EQ(b != nullptr, c.ok);
    if (b != nullptr) b->Release();
  }
  WAVEFORMATEX badAlign = Pcm();
  // One 16-bit channel needs a block of 2 bytes, so 4 contradicts the other fields.
  badAlign.nBlockAlign = 4;
  EXPECT_EQ(MakeBuffer(2000, 0x81AA, badAlign), nullptr);
  WAVEFORMATEX badTag = Pcm();
  badTag.wFormatTag = 2;
  EXPECT_EQ(MakeBuffer(2000, 0x81AA, badTag), nullptr);
  // The format is valid again here, so the null result can come only from the fault.
  NvsVirtualAudioSetFault(NVS_AUDIO_FAULT_BUFFER, E_FAIL);
  EXPECT_EQ(MakeBuffer(), nullptr);
}

// The buffer and the two interfaces queried from it count as one live buffer, which must last
// until the last of the three references is released, whatever the order.
TEST_F(AudioStandInTest, InterfacesAreReferenceCounted) {
  m_buffer = MakeBuffer();
  ASSERT_NE(m_buffer, nullptr);
  IDirectSoundBuffer8* b8 = nullptr;
  IDirectSoundNotify* n = nullptr;
  ASSERT_EQ(m_buffer->QueryInterface(IID_IDirectSoundBuffer8, reinterpret_cast<void**>(&b8)), S_OK);
  ASSERT_EQ(m_buffer->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&n)), S_OK);
  m_buffer->Release();
  m_buffer = nullptr;
  EXPECT_EQ(NvsVirtualAudioLiveBuffers(), 1);
  b8->Release();
  EXPECT_EQ(NvsVirtualAudioLiveBuffers(), 1);
  n->Release();
  EXPECT_EQ(NvsVirtualAudioLiveBuffers(), 0);

  // No notification interface without the position-notify capability;
  // fault switches for the two queries.
  m_buffer = MakeBuffer(2000, DSBCAPS_CTRLVOLUME);
  // This buffer stays in the member, so TearDown releases it after the failed queries; a failed
  // query must not add a reference, or the live count there would not reach 0.
  ASSERT_NE(m_buffer, nullptr);
  EXPECT_EQ(m_buffer->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&n)), E_NOINTERFACE);
  NvsVirtualAudioSetFault(NVS_AUDIO_FAULT_BUFFER8, E_NOINTERFACE);
  EXPECT_EQ(m_buffer->QueryInterface(IID_IDirectSoundBuffer8, reinterpret_cast<void**>(&b8)), E_NOINTERFACE);
}

TEST_F(AudioStandInTest, LockGivesOneOrTwoParts) {
  m_buffer = MakeBuffer();
  ASSERT_NE(m_buffer, nullptr);
  LPVOID p1, p2;
  DWORD n1, n2;
  // 1000 + 1000 ends exactly at the buffer's end, so nothing wraps and the second part is null
  // with length 0.
  ASSERT_EQ(m_buffer->Lock(1000, 1000, &p1, &n1, &p2, &n2, 0), DS_OK);
  EXPECT_EQ(n1, 1000u);
  EXPECT_EQ(p2, nullptr);
  EXPECT_EQ(n2, 0u);
  for (DWORD i = 0; i < n1; ++i) ASSERT_EQ(static_cast<BYTE*>(p1)[i], 0);  // zero-filled
  EXPECT_EQ(m_buffer->Unlock(p1, n1, p2, n2), DS_OK);

  // 1500 + 1000 runs 500 bytes past the end. The first part is bytes 1500 to 1999 and the second
  // is bytes 0 to 499, so the first pointer lies 1500 bytes above the second.
  ASSERT_EQ(m_buffer->Lock(1500, 1000, &p1, &n1, &p2, &n2, 0), DS_OK);
  EXPECT_EQ(n1, 500u);
  EXPECT_EQ(n2, 500u);
  EXPECT_EQ(static_cast<BYTE*>(p1) - static_cast<BYTE*>(p2), 1500);
  EXPECT_EQ(m_buffer->Unlock(p1, n1, p2, n2), DS_OK);

  // The offset must be below the buffer size and the length no greater than it; both calls go one
  // past their limit.
  EXPECT_EQ(m_buffer->Lock(2000, 10, &p1, &n1, &p2, &n2, 0), DSERR_INVALIDPARAM);
  EXPECT_EQ(m_buffer->Lock(0, 2001, &p1, &n1, &p2, &n2, 0), DSERR_INVALIDPARAM);
  // This range wraps, so the lock is refused when there is nowhere to return the second part.
  EXPECT_EQ(m_buffer->Lock(1500, 1000, &p1, &n1, nullptr, nullptr, 0), DSERR_INVALIDPARAM);
  BYTE outside[4];
  EXPECT_EQ(m_buffer->Unlock(outside, 4, nullptr, 0), DSERR_INVALIDPARAM);
  NvsVirtualAudioSetFault(NVS_AUDIO_FAULT_LOCK, E_FAIL);
  EXPECT_EQ(m_buffer->Lock(0, 10, &p1, &n1, &p2, &n2, 0), E_FAIL);
}

TEST_F(AudioStandInTest, VolumeAndFrequencyRules) {
  m_buffer = MakeBuffer();
  ASSERT_NE(m_buffer, nullptr);
  // Starts at a value other than 0 so that reading 0 proves GetVolume wrote it.
  LONG v = 1;
  ASSERT_EQ(m_buffer->GetVolume(&v), DS_OK);
  EXPECT_EQ(v, 0);
  for (LONG ok : {0L, -10000L, -5000L}) {
    EXPECT_EQ(m_buffer->SetVolume(ok), DS_OK);
    ASSERT_EQ(m_buffer->GetVolume(&v), DS_OK);
    EXPECT_EQ(v, ok);
  }
  // These lie one step outside the accepted range of -10000 to 0.
  EXPECT_EQ(m_buffer->SetVolume(1), DSERR_INVALIDPARAM);
  EXPECT_EQ(m_buffer->SetVolume(-10001), DSERR_INVALIDPARAM);

  DWORD f = 0;
  ASSERT_EQ(m_buffer->GetFrequency(&f), DS_OK);
  EXPECT_EQ(f, 8000u);
  EXPECT_EQ(m_buffer->SetFrequency(8500), DS_OK);
  ASSERT_EQ(m_buffer->GetFrequency(&f), DS_OK);
  EXPECT_EQ(f, 8500u);
  EXPECT_EQ(m_buffer->SetFrequency(50), DSERR_INVALIDPARAM);
  EXPECT_EQ(m_buffer->SetFrequency(0), DS_OK);  // back to the format's rate
  ASSERT_EQ(m_buffer->GetFrequency(&f), DS_OK);
  EXPECT_EQ(f, 8000u);
  // The one frequency switch makes both the getter and the setter fail.
  NvsVirtualAudioSetFault(NVS_AUDIO_FAULT_FREQUENCY, E_FAIL);
  EXPECT_EQ(m_buffer->GetFrequency(&f), E_FAIL);
  EXPECT_EQ(m_buffer->SetFrequency(8500), E_FAIL);
}

TEST_F(AudioStandInTest, CursorMovesAtTheFrequencyAndLogsWhatItPasses) {
  m_buffer = MakeBuffer();
  ASSERT_NE(m_buffer, nullptr);
  LPVOID p1, p2;
  DWORD n1, n2;
  ASSERT_EQ(m_buffer->Lock(0, 2000, &p1, &n1, &p2, &n2, 0), DS_OK);
  // The byte pattern repeats every 256 bytes, which does not divide 2000, so a wrap at the wrong
  // place breaks the comparison below.
  for (DWORD i = 0; i < n1; ++i) static_cast<BYTE*>(p1)[i] = static_cast<BYTE>(i * 7);
  m_buffer->Unlock(p1, n1, p2, n2);
  m_buffer->SetVolume(-600);
  ASSERT_EQ(m_buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  NvsVirtualAudioAdvance(1000);  // 8000 frames, 16 000 bytes: 8 laps
  std::vector<BYTE> played = NvsVirtualAudioPlayedBytes();
  ASSERT_EQ(played.size(), 16000u);
  for (size_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i], static_cast<BYTE>((i % 2000) * 7)) << i;
  DWORD play = 0;
  m_buffer->GetCurrentPosition(&play, nullptr);
  // Eight whole laps of 2000 bytes bring the cursor back to the start.
  EXPECT_EQ(play, 0u);

  m_buffer->SetFrequency(8500);
  // Clearing the log drops the 8000 Hz part, leaving a single run at the new rate: 8500 frames of
  // 2 bytes, or 17000 bytes.
  NvsVirtualAudioClearPlayed();
  NvsVirtualAudioAdvance(1000);
  std::vector<NvsPlayedRun> runs = NvsVirtualAudioPlayed();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].frequency, 8500u);
  EXPECT_EQ(runs[0].volume, -600);
  EXPECT_EQ(runs[0].data.size(), 17000u);

  // Fractions carry over: 1 ms at 8500 Hz is 8.5 frames.
  NvsVirtualAudioClearPlayed();
  NvsVirtualAudioAdvance(2);
  // 2 ms is 17 frames, or 34 bytes. Dropping the half frame in each millisecond would give 16
  // frames and 32 bytes.
  EXPECT_EQ(NvsVirtualAudioPlayedBytes().size(), 34u);

  m_buffer->Stop();
  NvsVirtualAudioClearPlayed();
  NvsVirtualAudioAdvance(100);
  EXPECT_TRUE(NvsVirtualAudioPlayed().empty());
}

TEST_F(AudioStandInTest, PositionsAreSignalledWhenPassedAndSetOnlyWhileStopped) {
  m_buffer = MakeBuffer();
  ASSERT_NE(m_buffer, nullptr);
  IDirectSoundNotify* n = nullptr;
  ASSERT_EQ(m_buffer->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&n)), S_OK);
  // The events reset themselves on a successful wait, so each later check sees only signals raised
  // since the previous one.
  HANDLE first = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  HANDLE second = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  DSBPOSITIONNOTIFY pos[2] = {{999, first}, {1999, second}};
  ASSERT_EQ(n->SetNotificationPositions(2, pos), DS_OK);
  // Valid positions are 0 to 1999; 2000 is one past the last byte.
  DSBPOSITIONNOTIFY bad = {2000, first};
  EXPECT_EQ(n->SetNotificationPositions(1, &bad), DSERR_INVALIDPARAM);
  ASSERT_EQ(m_buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  EXPECT_EQ(n->SetNotificationPositions(2, pos), DSERR_INVALIDCALL);

  NvsVirtualAudioAdvance(62);  // 992 bytes: byte 999 not yet passed
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
  NvsVirtualAudioAdvance(1);  // cursor 1008
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
  // Another 992 bytes take the cursor from 1008 to 2000, which passes byte 1999 and wraps to 0.
  // Byte 999 is not passed again, so the first event stays clear.
  NvsVirtualAudioAdvance(62);
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);

  m_buffer->Stop();
  // Setting positions is allowed again once stopped, so the error must come from the fault and not
  // from the playing state.
  NvsVirtualAudioSetFault(NVS_AUDIO_FAULT_POSITIONS, E_FAIL);
  EXPECT_EQ(n->SetNotificationPositions(2, pos), E_FAIL);
  NvsVirtualAudioSetFault(NVS_AUDIO_FAULT_START, E_FAIL);
  EXPECT_EQ(m_buffer->Play(0, 0, DSBPLAY_LOOPING), E_FAIL);
  n->Release();
  CloseHandle(first);
  CloseHandle(second);
}

TEST_F(AudioStandInTest, CaptureTakesFedPcmThenSilence) {
  IDirectSoundCapture* dsc = nullptr;
  ASSERT_EQ(DirectSoundCaptureCreate(nullptr, &dsc, nullptr), DS_OK);
  WAVEFORMATEX fmt = Pcm();
  DSCBUFFERDESC d{};
  d.dwSize = sizeof(d);
  d.dwBufferBytes = 1000;
  d.lpwfxFormat = &fmt;
  IDirectSoundCaptureBuffer* cb = nullptr;
  ASSERT_EQ(dsc->CreateCaptureBuffer(&d, &cb, nullptr), DS_OK);
  IDirectSoundNotify* n = nullptr;
  ASSERT_EQ(cb->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&n)), S_OK);
  HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  // Both signals raised below merge into one, since an auto-reset event does not count them; a
  // single wait is therefore all the test makes.
  DSBPOSITIONNOTIFY pos[2] = {{499, ev}, {999, ev}};  // two positions, one event
  ASSERT_EQ(n->SetNotificationPositions(2, pos), DS_OK);

  std::vector<BYTE> fed(1200);
  // The values run from 1 to 251 and are never 0, so fed data cannot be mistaken for silence.
  for (size_t i = 0; i < fed.size(); ++i) fed[i] = static_cast<BYTE>(i % 251 + 1);
  NvsVirtualAudioFeedCapture(fed.data(), fed.size());
  ASSERT_EQ(cb->Start(DSCBSTART_LOOPING), DS_OK);
  NvsVirtualAudioAdvance(75);  // 1200 bytes: wraps once
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(NvsVirtualAudioCapturePending(), 0u);
  DWORD capture = 0, read = 0;
  ASSERT_EQ(cb->GetCurrentPosition(&capture, &read), DS_OK);
  // 1200 bytes into a 1000-byte buffer leave the cursor at 200.
  EXPECT_EQ(read, 200u);

  // The last 1000 bytes captured, as a two-part lock from the read cursor.
  LPVOID p1, p2;
  DWORD n1, n2;
  // The oldest byte still held is at the read cursor. Offsets 200 to 999 hold fed bytes 200 to
  // 999, and offsets 0 to 199 were overwritten with fed bytes 1000 to 1199.
  ASSERT_EQ(cb->Lock(200, 1000, &p1, &n1, &p2, &n2, 0), DS_OK);
  ASSERT_EQ(n1, 800u);
  ASSERT_EQ(n2, 200u);
  EXPECT_EQ(0, std::memcmp(p1, fed.data() + 200, 800));
  EXPECT_EQ(0, std::memcmp(p2, fed.data() + 1000, 200));
  cb->Unlock(p1, n1, p2, n2);

  NvsVirtualAudioAdvance(10);  // nothing fed: silence
  // 10 ms covers 160 bytes from offset 200. They held nonzero fed bytes before, so zeros show that
  // silence was written and not merely skipped over.
  ASSERT_EQ(cb->Lock(200, 160, &p1, &n1, &p2, &n2, 0), DS_OK);
  for (DWORD i = 0; i < n1; ++i) ASSERT_EQ(static_cast<BYTE*>(p1)[i], 0);
  cb->Unlock(p1, n1, p2, n2);

  NvsVirtualAudioSetFault(NVS_AUDIO_FAULT_POSITION, E_FAIL);
  EXPECT_EQ(cb->GetCurrentPosition(&capture, &read), E_FAIL);
  n->Release();
  cb->Release();
  dsc->Release();
  CloseHandle(ev);
}

TEST_F(AudioStandInTest, RealClockPacesTheCursor) {
  NvsVirtualAudioSetClock(NVS_AUDIO_CLOCK_REAL);
  m_buffer = MakeBuffer();
  ASSERT_NE(m_buffer, nullptr);
  ASSERT_EQ(m_buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Stopping before the log is read keeps the count from growing; 200 ms at 16000 bytes per second
  // gives the expected 3200.
  m_buffer->Stop();
  size_t played = NvsVirtualAudioPlayedBytes().size();
  // About 3200 bytes; generous bounds for a loaded machine.
  EXPECT_GT(played, 1000u);
  EXPECT_LT(played, 16000u);
}

}  // namespace
