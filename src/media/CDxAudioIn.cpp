// PCM capture into a ring of whole notification blocks.
#include "CDxAudioIn.h"

#include <cstring>

#include "CAutoLock.h"
#include "media/DxAudioCommon.h"

namespace {

using nvs_dxaudio::ReleaseCom;

// Captures PCM from a DirectSound device on a worker thread and queues it for a reader. Start
// derives a block size from the format, creates a looping capture buffer of kPositions blocks and
// has one event signalled at the end of each. CaptureLoop wakes on that event and passes the
// finished blocks to Write, and GetPcmData takes them out of the same ring. Device and format have
// to be set before Start, and Stop joins the worker before releasing the buffers it uses.
constexpr DWORD kPositions = 16;
constexpr DWORD kMinNotifySize = 1024;

}  // namespace

CDxAudioIn::CDxAudioIn()
    : m_StopEvent(FALSE, FALSE),
      m_bStarted(0),
      m_pDSCapture(nullptr),
      m_pDSCBuffer(nullptr),
      m_pDSNotify(nullptr),
      m_dwNotifySize(0),
      m_dwNextCaptureOffset(0),
      m_dwCaptureBufferSize(0),
      m_hNotificationEvent(nullptr),
      m_nBitsPerSample(16),
      m_nChannels(1),
      m_nSamplesPerSec(8000),
      m_hWorker(nullptr) {
  std::memset(&m_DeviceGuid, 0, sizeof(m_DeviceGuid));
  std::memset(&m_wfxInput, 0, sizeof(m_wfxInput));
  std::memset(m_aPosNotify, 0, sizeof(m_aPosNotify));
}

// The worker waits on m_hNotificationEvent, so it has to end before the handle is closed. Start
// creates that handle once and reuses it on later runs.
CDxAudioIn::~CDxAudioIn() {
  Stop();
  if (m_hNotificationEvent != nullptr) CloseHandle(m_hNotificationEvent);
}

void CDxAudioIn::SetBitsPerSample(int nBitsPerSample) { m_nBitsPerSample = nBitsPerSample; }
void CDxAudioIn::SetChannels(int nChannels) { m_nChannels = nChannels; }
void CDxAudioIn::SetSamplesPerSecond(int nSamplesPerSec) { m_nSamplesPerSec = nSamplesPerSec; }

// Refused while capturing. An empty name stands for the first device's description. Among equal
// descriptions the last one wins, as the loop does not stop at a hit; without a match the earlier
// GUID stays and 0 is returned.
int CDxAudioIn::SetAudioDevice(CString strName) {
  if (NvsAtomicLoad(&m_bStarted) != 0) return 0;
  m_DeviceList.clear();
  DirectSoundCaptureEnumerateA(nvs_dxaudio::CollectDevice, &m_DeviceList);
  if (m_DeviceList.empty()) return 0;
  CString name = strName.IsEmpty() ? CString(m_DeviceList.front().szDescription) : strName;
  int chosen = 0;
  for (const AUDIO_DEVICE_INFO_S& d : m_DeviceList) {
    if (std::strcmp(d.szDescription, name.GetString()) == 0) {
      m_DeviceGuid = d.guid;
      chosen = 1;
    }
  }
  return chosen;
}

// Must not run while the worker lives, because CaptureLoop uses a plain copy of m_pDSCBuffer
// without its own reference.
void CDxAudioIn::ReleaseObjects() {
  if (m_pDSCBuffer != nullptr) m_pDSCBuffer->Stop();
  ReleaseCom(m_pDSNotify);
  ReleaseCom(m_pDSCBuffer);
  ReleaseCom(m_pDSCapture);
}

void CDxAudioIn::JoinWorker() { nvs_dxaudio::JoinWorker(m_hWorker, m_StopEvent, &m_bStarted); }

int CDxAudioIn::Start() {
  if (NvsAtomicLoad(&m_bStarted) != 0) return 1;
  JoinWorker();  // a worker that ended on its own
  ReleaseObjects();

  if (FAILED(DirectSoundCaptureCreate(&m_DeviceGuid, &m_pDSCapture, nullptr))) {
    m_pDSCapture = nullptr;
    return 0;
  }

  std::memset(&m_wfxInput, 0, sizeof(m_wfxInput));
  m_wfxInput.wFormatTag = WAVE_FORMAT_PCM;
  m_wfxInput.nChannels = static_cast<WORD>(m_nChannels);
  m_wfxInput.nSamplesPerSec = static_cast<DWORD>(m_nSamplesPerSec);
  m_wfxInput.wBitsPerSample = static_cast<WORD>(m_nBitsPerSample);
  m_wfxInput.nBlockAlign = static_cast<WORD>(m_wfxInput.nChannels * (m_wfxInput.wBitsPerSample / 8));
  m_wfxInput.nAvgBytesPerSec = m_wfxInput.nBlockAlign * m_wfxInput.nSamplesPerSec;
  m_wfxInput.cbSize = 18;
  // Zero comes from no channels or fewer than 8 bits per sample, and would make the modulo below
  // divide by zero.
  if (m_wfxInput.nBlockAlign == 0) {
    ReleaseObjects();
    return 0;
  }

  // A block is an eighth of a second, cut to whole sample frames. 8000 Hz 16-bit mono gives 2000
  // bytes and a 32000-byte buffer; 44100 Hz 16-bit stereo gives 22050, cut to 22048.
  m_dwNotifySize = m_wfxInput.nAvgBytesPerSec / 8;
  if (m_dwNotifySize < kMinNotifySize) m_dwNotifySize = kMinNotifySize;
  m_dwNotifySize -= m_dwNotifySize % m_wfxInput.nBlockAlign;
  m_dwCaptureBufferSize = kPositions * m_dwNotifySize;

  DSCBUFFERDESC desc;
  std::memset(&desc, 0, sizeof(desc));
  desc.dwSize = sizeof(desc);
  desc.dwFlags = 0;
  desc.dwBufferBytes = m_dwCaptureBufferSize;
  desc.lpwfxFormat = &m_wfxInput;
  if (FAILED(m_pDSCapture->CreateCaptureBuffer(&desc, &m_pDSCBuffer, nullptr))) {
    m_pDSCBuffer = nullptr;
    ReleaseObjects();
    return 0;
  }
  m_dwNextCaptureOffset = 0;

  if (FAILED(m_pDSCBuffer->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&m_pDSNotify)))) {
    m_pDSNotify = nullptr;
    ReleaseObjects();
    return 0;
  }
  if (m_hNotificationEvent == nullptr) m_hNotificationEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  if (m_hNotificationEvent == nullptr) {
    ReleaseObjects();
    return 0;
  }
  // Each position is the last byte of its block: 1999, 3999 and so on for 2000-byte blocks. They
  // share one auto-reset event, so signals can merge, and CaptureLoop therefore measures what
  // arrived instead of counting wakes.
  for (DWORD i = 0; i < kPositions; ++i) {
    m_aPosNotify[i].dwOffset = m_dwNotifySize * i + m_dwNotifySize - 1;
    m_aPosNotify[i].hEventNotify = m_hNotificationEvent;
  }
  if (FAILED(m_pDSNotify->SetNotificationPositions(kPositions, m_aPosNotify)) ||
      FAILED(m_pDSCBuffer->Start(DSCBSTART_LOOPING))) {
    ReleaseObjects();
    return 0;
  }

  m_StopEvent.ResetEvent();
  ResetEvent(m_hNotificationEvent);
  // Set before the thread exists, since the worker clears it on exit; set afterwards, it could
  // mark a worker that has already ended as running.
  InterlockedExchange(&m_bStarted, 1);
  m_hWorker = CreateThread(nullptr, 0, _AudioInThread, this, 0, nullptr);
  if (m_hWorker == nullptr) {
    InterlockedExchange(&m_bStarted, 0);
    ReleaseObjects();
    return 0;
  }
  return 1;
}

// The ring is emptied after the join, so blocks the worker wrote on its way out are dropped too.
void CDxAudioIn::Stop() {
  JoinWorker();
  Empty();
  ReleaseObjects();
}

int CDxAudioIn::Write(const BYTE* pPcm, int nLength) {
  return nvs_dxaudio::PcmWrite(m_Lock, m_RingBuffer, pPcm, nLength);
}

int CDxAudioIn::GetPcmData(BYTE* pOut, int nLength) {
  return nvs_dxaudio::PcmRead(m_Lock, m_RingBuffer, pOut, nLength);
}

void CDxAudioIn::Empty() { nvs_dxaudio::PcmEmpty(m_Lock, m_RingBuffer); }

DWORD CDxAudioIn::_AudioInThread(LPVOID pParam) {
  CDxAudioIn* self = static_cast<CDxAudioIn*>(pParam);
  CoInitialize(nullptr);
  self->CaptureLoop();
  CoUninitialize();
  InterlockedExchange(&self->m_bStarted, 0);
  return 0;
}

void CDxAudioIn::CaptureLoop() {
  IDirectSoundCaptureBuffer* buffer = m_pDSCBuffer;
  if (buffer == nullptr || m_dwNotifySize == 0 || m_dwCaptureBufferSize == 0) return;
  HANDLE events[2] = {m_StopEvent.m_hObject, m_hNotificationEvent};
  for (;;) {
    // If both events are signalled the lower index is reported, so a stop wins over pending audio.
    DWORD r = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (r != WAIT_OBJECT_0 + 1) break;  // stop, or a failed wait

    DWORD capturePos = 0;
    DWORD readPos = 0;
    if (FAILED(buffer->GetCurrentPosition(&capturePos, &readPos))) break;
    // Bytes since the last read, rounded down to whole blocks. With 2000-byte blocks, the offset
    // at 30000 and readPos at 2100, -27900 becomes 4100 and then 4000.
    long long length = static_cast<long long>(readPos) - m_dwNextCaptureOffset;
    if (length < 0) length += m_dwCaptureBufferSize;
    length -= length % m_dwNotifySize;
    if (length == 0) continue;

    LPVOID part1 = nullptr;
    LPVOID part2 = nullptr;
    DWORD bytes1 = 0;
    DWORD bytes2 = 0;
    if (FAILED(buffer->Lock(m_dwNextCaptureOffset, static_cast<DWORD>(length), &part1, &bytes1, &part2, &bytes2,
                            0))) {
      break;
    }
    // In that example the range crosses the buffer end, so Lock returns two parts of 2000 bytes,
    // which move the offset to 0 and then to 2000. Both are copied before Unlock, after which the
    // pointers are no longer valid.
    Write(static_cast<const BYTE*>(part1), static_cast<int>(bytes1));
    m_dwNextCaptureOffset = (m_dwNextCaptureOffset + bytes1) % m_dwCaptureBufferSize;
    if (part2 != nullptr && bytes2 > 0) {
      m_dwNextCaptureOffset = (m_dwNextCaptureOffset + bytes2) % m_dwCaptureBufferSize;
      Write(static_cast<const BYTE*>(part2), static_cast<int>(bytes2));
    }
    buffer->Unlock(part1, bytes1, part2, bytes2);
  }
}
