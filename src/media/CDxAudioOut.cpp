// PCM playback with drift control.
#include "CDxAudioOut.h"

#include <cstring>

#include "CAutoLock.h"
#include "media/DxAudioCommon.h"
#include "TraceSite.h"
#include "platform/timer.h"
#include "platform/window.h"

namespace {

using nvs_dxaudio::ReleaseCom;

// Plays queued PCM through a small looping DirectSound buffer that a worker thread refills one
// half at a time. Write puts data into the ring; when playback leaves a half, PlayLoop fills it
// from the ring, or with silence when too little is queued. The amount queued also steers the
// playback frequency, so a backlog is played down slightly faster than normal. m_Lock guards the
// ring between the threads, and Stop joins the worker before the DirectSound objects are released.
constexpr DWORD kBufferBytes = 2000;
constexpr DWORD kHalfBytes = 1000;
// The three CTRL flags are required for SetFrequency, SetVolume and the position notifications.
// GLOBALFOCUS keeps the sound audible while another application has the focus.
constexpr DWORD kBufferFlags = DSBCAPS_STATIC | DSBCAPS_LOCSOFTWARE | DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLVOLUME |
                               DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_GLOBALFOCUS;
// At 8500 instead of 8000 samples a second, 16-bit mono drains 1000 more bytes each second. With a
// producer supplying 16000 a second, going from 9000 queued bytes down to 4000 takes about five
// seconds.
constexpr DWORD kFastFrequency = 8500;
constexpr DWORD kNormalFrequency = 8000;
// The gap between the two limits keeps the rate from flipping back and forth: from 4000 to 8999
// queued bytes the current frequency stays.
constexpr DWORD kFastAbove = 9000;
constexpr DWORD kNormalBelow = 4000;

}  // namespace

CDxAudioOut::CDxAudioOut()
    : m_StopEvent(FALSE, FALSE),
      m_bStarted(0),
      m_nSamplesPerSec(8000),
      m_nChannels(1),
      m_nBitsPerSample(16),
      m_pDS(nullptr),
      m_pDSBuffer(nullptr),
      m_pDSBuffer8(nullptr),
      m_pDSNotify(nullptr),
      m_hWorker(nullptr),
      m_bRateStarted(false),
      m_dwRateFirstTick(0),
      m_ullRateBytes(0),
      m_dwRateLastSecond(0) {
  std::memset(&m_DeviceGuid, 0, sizeof(m_DeviceGuid));
}

CDxAudioOut::~CDxAudioOut() {
  Stop();
  Empty();
}

void CDxAudioOut::SetSamplesPerSecond(int nSamplesPerSec) { m_nSamplesPerSec = nSamplesPerSec; }
void CDxAudioOut::SetChannels(int nChannels) { m_nChannels = nChannels; }
void CDxAudioOut::SetBitsPerSample(int nBitsPerSample) { m_nBitsPerSample = nBitsPerSample; }

// Refused during playback. An empty name takes the first listed device; otherwise the description
// must match exactly, and the last of several equal ones is kept. Without a match the earlier GUID
// stays.
int CDxAudioOut::SetAudioDevice(CString strName) {
  if (NvsAtomicLoad(&m_bStarted) != 0) return 0;
  m_DeviceList.clear();
  DirectSoundEnumerateA(nvs_dxaudio::CollectDevice, &m_DeviceList);
  if (strName.IsEmpty()) {
    if (m_DeviceList.empty()) return 0;
    m_DeviceGuid = m_DeviceList.front().guid;
    return 1;
  }
  int chosen = 0;
  for (const AUDIO_DEVICE_INFO_S& d : m_DeviceList) {
    if (std::strcmp(d.szDescription, strName.GetString()) == 0) {
      m_DeviceGuid = d.guid;
      chosen = 1;
    }
  }
  return chosen;
}

int CDxAudioOut::Start() {
  if (NvsAtomicLoad(&m_bStarted) != 0) {
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "audio start 2");
    return 1;
  }
  // A worker that ended on its own, and what a failed Start left behind.
  JoinWorker();
  ReleaseObjects();
  {
    // Write may be running on another thread at this moment, so the ring is torn down only under
    // its lock.
    CAutoLock lock(&m_Lock);
    m_RingBuffer.RB_Destroy();
  }

  // SetCooperativeLevel needs a window handle, so the desktop window serves when there is no main
  // window.
  HWND window = AfxGetMainWnd();
  if (window == nullptr) window = GetDesktopWindow();

  if (FAILED(DirectSoundCreate8(&m_DeviceGuid, &m_pDS, nullptr))) {
    NVS_TRACE(TRACE_LEVEL_WARN, "Fail to DirectSoundCreate8");
    return 0;
  }
  m_pDS->SetCooperativeLevel(window, DSSCL_NORMAL);

  WAVEFORMATEX wfx;
  std::memset(&wfx, 0, sizeof(wfx));
  wfx.wFormatTag = WAVE_FORMAT_PCM;
  wfx.nChannels = static_cast<WORD>(m_nChannels);
  wfx.nSamplesPerSec = static_cast<DWORD>(m_nSamplesPerSec);
  wfx.wBitsPerSample = static_cast<WORD>(m_nBitsPerSample);
  wfx.nBlockAlign = static_cast<WORD>(m_nBitsPerSample * m_nChannels / 8);
  wfx.nAvgBytesPerSec = wfx.nSamplesPerSec * wfx.nBlockAlign;

  DSBUFFERDESC desc;
  std::memset(&desc, 0, sizeof(desc));
  desc.dwSize = sizeof(desc);
  desc.dwFlags = kBufferFlags;
  desc.dwBufferBytes = kBufferBytes;
  desc.lpwfxFormat = &wfx;
  if (FAILED(m_pDS->CreateSoundBuffer(&desc, &m_pDSBuffer, nullptr))) {
    NVS_TRACE(TRACE_LEVEL_WARN, "Fail to CreateSoundBuffer");
    return 0;
  }
  if (FAILED(m_pDSBuffer->QueryInterface(IID_IDirectSoundBuffer8, reinterpret_cast<void**>(&m_pDSBuffer8)))) {
    m_pDSBuffer8 = nullptr;
    NVS_TRACE(TRACE_LEVEL_WARN, "Fail to QueryInterface m_pDSBuffer8");
    return 0;
  }
  if (FAILED(m_pDSBuffer8->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&m_pDSNotify)))) {
    m_pDSNotify = nullptr;
    NVS_TRACE(TRACE_LEVEL_WARN, "Fail to QueryInterface m_pDSNotify");
    return 0;
  }
  // Full volume before the worker runs, so a SetVolume right after Start
  // is never overwritten.
  m_pDSBuffer8->SetVolume(DSBVOLUME_MAX);

  m_StopEvent.ResetEvent();
  // Raised before the thread is created because the worker lowers it on exit; the other order
  // could overwrite the 0 of a worker that ended at once.
  InterlockedExchange(&m_bStarted, 1);
  m_hWorker = CreateThread(nullptr, 0, _AudioOutThread, this, 0, nullptr);
  if (m_hWorker == nullptr) {
    InterlockedExchange(&m_bStarted, 0);
    return 0;
  }
  return 1;
}

void CDxAudioOut::JoinWorker() { nvs_dxaudio::JoinWorker(m_hWorker, m_StopEvent, &m_bStarted); }

void CDxAudioOut::ReleaseObjects() {
  ReleaseCom(m_pDSNotify);
  ReleaseCom(m_pDSBuffer8);
  ReleaseCom(m_pDSBuffer);
  ReleaseCom(m_pDS);
}

// PlayLoop works on a plain copy of m_pDSBuffer8, so the join has to come first. Queued data is
// not emptied here; the destructor does that separately.
void CDxAudioOut::Stop() {
  JoinWorker();
  ReleaseObjects();
}

int CDxAudioOut::Write(const BYTE* pPcm, int nLength) {
  return nvs_dxaudio::PcmWrite(m_Lock, m_RingBuffer, pPcm, nLength);
}

int CDxAudioOut::GetPcmData(BYTE* pOut, int nLength) {
  return nvs_dxaudio::PcmRead(m_Lock, m_RingBuffer, pOut, nLength);
}

void CDxAudioOut::Empty() { nvs_dxaudio::PcmEmpty(m_Lock, m_RingBuffer); }

// Maps 0 to 100 linearly onto DirectSound's hundredths of a decibel: 100 gives 0, 50 gives -5000
// and 0 gives -10000, the minimum. Out of range values, or a missing buffer, return 0 and change
// nothing.
int CDxAudioOut::SetVolume(long nVolume) {
  if (m_pDSBuffer8 == nullptr || nVolume < 0 || nVolume > 100) return 0;
  long long level = (static_cast<long long>(nVolume) - 100) * 100;
  return m_pDSBuffer8->SetVolume(static_cast<LONG>(level)) == S_OK ? 1 : 0;
}

int CDxAudioOut::GetVolume(long& nVolume) {
  if (m_pDSBuffer8 == nullptr) return 0;
  LONG level = 0;
  if (m_pDSBuffer8->GetVolume(&level) != S_OK) return 0;
  // Inverse of SetVolume, so -5000 reads as 50. The division truncates towards zero, which makes
  // -5050 read as 50 as well.
  nVolume = level / 100 + 100;
  return 1;
}

DWORD CDxAudioOut::_AudioOutThread(LPVOID pParam) {
  CDxAudioOut* self = static_cast<CDxAudioOut*>(pParam);
  CoInitialize(nullptr);
  self->PlayLoop();
  CoUninitialize();
  // Lowered last, so that Start sees a worker that ended by itself as not running and joins it
  // before creating another.
  InterlockedExchange(&self->m_bStarted, 0);
  return 0;
}

// Averages bytes per second from the first filled half onwards. Silent halves are not counted, so
// the figure drops when the ring runs short; 320 filled halves in 20 seconds give 16000.0.
void CDxAudioOut::CountPlayed(DWORD dwBytes) {
  DWORD now = GetTickCount();
  if (!m_bRateStarted) {
    m_bRateStarted = true;
    m_dwRateFirstTick = now;
    m_ullRateBytes = 0;
    m_dwRateLastSecond = 0;
  }
  m_ullRateBytes += dwBytes;
  // The unsigned subtraction stays right when the 32-bit tick count wraps once between the two
  // readings.
  DWORD seconds = (now - m_dwRateFirstTick) / 1000;
  // At 16000 bytes a second about 16 halves pass within one second, so the remembered second
  // limits the trace to one line. The test for zero also protects the division.
  if (seconds != 0 && seconds % 10 == 0 && seconds != m_dwRateLastSecond) {
    m_dwRateLastSecond = seconds;
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "audio rate = %.1f", static_cast<double>(m_ullRateBytes) / seconds);
  }
}

void CDxAudioOut::PlayLoop() {
  HANDLE events[3] = {m_StopEvent.m_hObject, CreateEvent(nullptr, FALSE, FALSE, nullptr),
                      CreateEvent(nullptr, FALSE, FALSE, nullptr)};
  IDirectSoundBuffer8* buffer = m_pDSBuffer8;
  bool ready = events[1] != nullptr && events[2] != nullptr && buffer != nullptr && m_pDSNotify != nullptr;
  if (ready) {
    // Each event fires as playback passes the last byte of a half, 999 or 1999, so that half can
    // be refilled while the other plays. Positions can only be set on a stopped buffer, hence
    // before Play.
    DSBPOSITIONNOTIFY positions[2] = {{kHalfBytes - 1, events[1]}, {kBufferBytes - 1, events[2]}};
    ready = SUCCEEDED(m_pDSNotify->SetNotificationPositions(2, positions)) &&
            SUCCEEDED(buffer->SetCurrentPosition(0)) && SUCCEEDED(buffer->Play(0, 0, DSBPLAY_LOOPING));
  }
  // Least amount queued before a read is tried: 8000 * 16 / 200 gives 640 bytes, which is 40 ms of
  // 16-bit mono.
  const DWORD threshold = static_cast<DWORD>(m_nSamplesPerSec * m_nBitsPerSample / 200);

  while (ready) {
    DWORD r = WaitForMultipleObjects(3, events, FALSE, INFINITE);
    if (r != WAIT_OBJECT_0 + 1 && r != WAIT_OBJECT_0 + 2) break;  // stop, or a failed wait
    // Event 1 gives half 0, bytes 0 to 999; event 2 gives half 1, bytes 1000 to 1999.
    DWORD half = r - (WAIT_OBJECT_0 + 1);

    LPVOID part1 = nullptr;
    LPVOID part2 = nullptr;
    DWORD bytes1 = 0;
    DWORD bytes2 = 0;
    if (FAILED(buffer->Lock(half * kHalfBytes, kHalfBytes, &part1, &bytes1, &part2, &bytes2, 0))) continue;
    // Neither half crosses the buffer end, so the whole half is expected in the first part; a
    // shorter one is handed back unfilled.
    if (bytes1 != kHalfBytes) {
      buffer->Unlock(part1, bytes1, part2, bytes2);
      continue;
    }

    // Decide under the ring's lock; trace afterwards, so a slow trace never
    // holds up the producer. The half is handed back after its traces.
    bool filled = false;
    bool frequencyRead = false;
    HRESULT getHr = S_OK;
    HRESULT setHr = S_OK;
    DWORD newFrequency = 0;
    {
      CAutoLock lock(&m_Lock);
      DWORD queued = m_RingBuffer.RB_MaxReadSize();
      if (queued >= threshold) {
        DWORD frequency = 0;
        getHr = buffer->GetFrequency(&frequency);
        frequencyRead = true;
        if (SUCCEEDED(getHr)) {
          if (queued >= kFastAbove && frequency != kFastFrequency) {
            newFrequency = kFastFrequency;
          } else if (queued < kNormalBelow && frequency != kNormalFrequency) {
            newFrequency = kNormalFrequency;
          }
          // Zero means no change is wanted, either because the queue lies between the limits or
          // because the frequency already fits.
          if (newFrequency != 0) setHr = buffer->SetFrequency(newFrequency);
        }
        // Between the threshold and a full half the read fails; the half
        // then plays silence and the data stays queued.
        filled = GetPcmData(static_cast<BYTE*>(part1), static_cast<int>(kHalfBytes)) == 1;
      }
      // The buffer loops, so without this the half would repeat the audio it held one round
      // earlier.
      if (!filled) std::memset(part1, 0, kHalfBytes);
    }
    if (frequencyRead && FAILED(getHr)) {
      NVS_TRACE(TRACE_LEVEL_WARN, "Fail GetFrequency,hr=%d(0x%x)", static_cast<int>(getHr),
                static_cast<unsigned>(getHr));
    } else if (newFrequency == kFastFrequency) {
      NVS_TRACE(TRACE_LEVEL_WARN, "SetFrequency(%d),hr=%d", static_cast<int>(kFastFrequency),
                static_cast<int>(setHr));
    } else if (newFrequency == kNormalFrequency) {
      NVS_TRACE(TRACE_LEVEL_WARN, "SetFrequency(8000),hr=%d", static_cast<int>(setHr));
    }
    if (filled) {
      CountPlayed(kHalfBytes);
    } else {
      NVS_TRACE(TRACE_LEVEL_WARN, "mute pcm block");
    }
    buffer->Unlock(part1, bytes1, part2, bytes2);
  }

  // A stop, a failed wait and a failed setup all end here, so the buffer and either event may be
  // null. Playback stops before the events it signals are closed.
  if (buffer != nullptr) buffer->Stop();
  if (events[1] != nullptr) CloseHandle(events[1]);
  if (events[2] != nullptr) CloseHandle(events[2]);
}
