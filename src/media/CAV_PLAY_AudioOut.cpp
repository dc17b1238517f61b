// Playing records from a ring on a wave output device.
//
// The device's callback and the host share the flags, the ring and the
// headers under m_Lock. The host changes the playing flag under it, but
// calls reset and close with it released: they wait for a callback in
// flight, which takes the lock.
#include "CAV_PLAY_AudioOut.h"

#include <cstring>
#include <new>
#include <vector>

#include "CAutoLock.h"
#include "TraceSite.h"
#include "media/WaveDeviceChoice.h"

CAV_PLAY_AudioOut::CAV_PLAY_AudioOut()
    : m_bDeviceOpen(FALSE),
      m_bPrepared(FALSE),
      m_bPlaying(FALSE),
      m_hWaveOut(nullptr),
      m_pWaveHdr(nullptr),
      m_nHeaderIndex(AUDIOOUT_HEADERS - 1),
      m_dwRecordLen(0),
      m_dwBlockSize(0),
      m_bQueued(FALSE) {
  std::memset(&m_WaveOutCaps, 0, sizeof(m_WaveOutCaps));
  for (BYTE*& b : m_pBlocks) b = nullptr;
  m_RingBuffer.RB_Init(AUDIOOUT_RING_SIZE);
}

CAV_PLAY_AudioOut::~CAV_PLAY_AudioOut() {
  Stop();
  // Blocks kept because the device would not give its headers back.
  CAutoLock lock(&m_Lock);
  FreeBlocks();
}

void CAV_PLAY_AudioOut::SetAudioDevice(CString strDevName) { m_strDevName = strDevName; }

void CAV_PLAY_AudioOut::Store(MMRESULT mmResult) { m_dwLastResult = mmResult; }

UINT CAV_PLAY_AudioOut::ChooseDevice() {
  return nvs_wave::ChooseDevice<WAVEOUTCAPS>(waveOutGetNumDevs(), m_strDevName.GetString(), waveOutGetDevCaps,
                                             &m_dwLastResult);
}

// Block alignment x buffer size, 0 when that is not a size a block can have.
DWORD CAV_PLAY_AudioOut::BlockSize() const {
  long long size = static_cast<long long>(m_WaveFormat.nBlockAlign) * static_cast<long long>(m_nBufferSize);
  if (size <= 0 || size > AUDIOOUT_MAX_BLOCK) return 0;
  return static_cast<DWORD>(size);
}

int CAV_PLAY_AudioOut::Start() {
  if (!OpenDevice()) return 0;
  if (!PerpareBuffer()) {
    DWORD failed = m_dwLastResult;  // kept as the last result (IsError)
    Undo();
    m_dwLastResult = failed;
    return 0;
  }
  return 1;
}

void CAV_PLAY_AudioOut::Stop() { Undo(); }

void CAV_PLAY_AudioOut::Undo() {
  bool wasPlaying;
  {
    CAutoLock lock(&m_Lock);
    wasPlaying = m_bPlaying != FALSE;
    m_bPlaying = FALSE;
  }
  if (wasPlaying) Sleep(50);
  if (m_bDeviceOpen && (wasPlaying || m_bQueued)) {
    MMRESULT r = waveOutReset(m_hWaveOut);
    Store(r);
    if (r != MMSYSERR_NOERROR) {
      NVS_TRACE(TRACE_LEVEL_WARN, "waveOutReset Error\n");
    } else {
      m_bQueued = FALSE;
    }
    if (wasPlaying) Sleep(10);
  }
  if (m_bPrepared && m_bDeviceOpen) {
    CAutoLock lock(&m_Lock);
    UnprepareAll();
  }
  if (m_bDeviceOpen) {
    MMRESULT r = waveOutClose(m_hWaveOut);
    Store(r);
    if (r != MMSYSERR_NOERROR) {
      NVS_TRACE(TRACE_LEVEL_WARN, "waveOutClose Error\n");
    } else {
      m_hWaveOut = nullptr;
      m_bDeviceOpen = FALSE;
      m_bPrepared = FALSE;  // a closed device holds nothing
      m_bQueued = FALSE;
    }
  }
  CAutoLock lock(&m_Lock);
  if (m_pWaveHdr == nullptr) return;
  if (m_bDeviceOpen && (m_bQueued || m_bPrepared)) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CAV_PLAY_AudioOut::Stop buffers kept: the device still holds them");
    return;
  }
  FreeBlocks();
}

// Under m_Lock.
void CAV_PLAY_AudioOut::FreeBlocks() {
  for (BYTE*& b : m_pBlocks) {
    delete[] b;
    b = nullptr;
  }
  delete[] m_pWaveHdr;
  m_pWaveHdr = nullptr;
  m_dwBlockSize = 0;
}

// Under m_Lock. Clears the prepared flag only when every header came back.
void CAV_PLAY_AudioOut::UnprepareAll() {
  if (m_pWaveHdr == nullptr) {
    m_bPrepared = FALSE;
    return;
  }
  bool all = true;
  for (int i = 0; i < AUDIOOUT_HEADERS; ++i) {
    MMRESULT r = waveOutUnprepareHeader(m_hWaveOut, &m_pWaveHdr[i], sizeof(WAVEHDR));
    Store(r);
    if (r != MMSYSERR_NOERROR) {
      NVS_TRACE(TRACE_LEVEL_WARN, "waveOutUnprepareHeader Error\n");
      all = false;
    }
  }
  if (all) m_bPrepared = FALSE;
}

int CAV_PLAY_AudioOut::IsExistDevice() { return waveOutGetNumDevs() > 0 ? 1 : 0; }

WAVEOUTCAPS* CAV_PLAY_AudioOut::GetDeviceCap() {
  UINT id = ChooseDevice();
  MMRESULT r = waveOutGetDevCaps(id, &m_WaveOutCaps, sizeof(m_WaveOutCaps));
  Store(r);
  return r == MMSYSERR_NOERROR ? &m_WaveOutCaps : nullptr;
}

// Opens a closed device for one call (*pOpened says so): 0 when it cannot.
int CAV_PLAY_AudioOut::OpenForCall(bool* pOpened) {
  *pOpened = false;
  if (m_bDeviceOpen) return 1;
  if (!OpenDevice()) return 0;
  *pOpened = true;
  return 1;
}

void CAV_PLAY_AudioOut::CloseAfterCall(bool bOpened) {
  if (!bOpened) return;
  MMRESULT r = waveOutClose(m_hWaveOut);
  if (r != MMSYSERR_NOERROR) {
    Store(r);
    NVS_TRACE(TRACE_LEVEL_WARN, "waveOutClose Error\n");
    return;
  }
  m_hWaveOut = nullptr;
  m_bDeviceOpen = FALSE;
}

int CAV_PLAY_AudioOut::SetVolume(DWORD dwVolume) {
  bool opened;
  if (!OpenForCall(&opened)) return 0;
  MMRESULT r = waveOutSetVolume(m_hWaveOut, dwVolume);
  Store(r);
  CloseAfterCall(opened);
  return r == MMSYSERR_NOERROR ? 1 : 0;
}

int CAV_PLAY_AudioOut::GetVolume(DWORD* pdwVolume) {
  if (pdwVolume == nullptr) return 0;
  bool opened;
  if (!OpenForCall(&opened)) return 0;
  MMRESULT r = waveOutGetVolume(m_hWaveOut, pdwVolume);
  Store(r);
  CloseAfterCall(opened);
  return r == MMSYSERR_NOERROR ? 1 : 0;
}

int CAV_PLAY_AudioOut::WriteRecord(const BYTE* pSrc, DWORD ulLen) {
  if (pSrc == nullptr || ulLen == 0) return AV_PLAY_RB_ERR_ZEROLEN;
  CAutoLock lock(&m_Lock);
  DWORD capacity = m_dwBlockSize != 0 ? m_dwBlockSize : BlockSize();
  if (ulLen > capacity) return AV_PLAY_RB_ERR_NOROOM;
  return m_RingBuffer.RB_Write_X(pSrc, ulLen);
}

CAV_PLAY_RingLock CAV_PLAY_AudioOut::LockRingBuffer() { return CAV_PLAY_RingLock(&m_Lock, &m_RingBuffer); }

int CAV_PLAY_AudioOut::OpenDevice() {
  if (m_bDeviceOpen) return 0;
  UINT id = ChooseDevice();
  MMRESULT r = waveOutOpen(nullptr, id, &m_WaveFormat, 0, 0, WAVE_FORMAT_QUERY);
  Store(r);
  if (r != MMSYSERR_NOERROR) return 0;
  HWAVEOUT handle = nullptr;
  r = waveOutOpen(&handle, id, &m_WaveFormat, reinterpret_cast<DWORD_PTR>(&CAV_PLAY_AudioOut::WaveOutProc),
                  reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
  Store(r);
  if (r != MMSYSERR_NOERROR) return 0;
  m_hWaveOut = handle;
  m_bDeviceOpen = TRUE;
  return 1;
}

// Under m_Lock. Reads the next record that fits a block into pBlock and
// gives its length; a longer one is taken out whole, traced and dropped.
// 0 when none is left.
DWORD CAV_PLAY_AudioOut::TakeRecord(BYTE* pBlock) {
  while (m_RingBuffer.RB_MaxReadSize() > 0) {
    DWORD len = 0;
    int r = m_RingBuffer.RB_Read_X(pBlock, m_dwBlockSize, &len);
    if (r == 0) {
      m_dwRecordLen = len;
      return len;
    }
    if (r != AV_PLAY_RB_ERR_NOROOM) return 0;  // a malformed ring: nothing to play
    std::vector<BYTE> scratch(m_RingBuffer.RB_MAXSize());
    DWORD dropped = 0;
    if (m_RingBuffer.RB_Read_X(scratch.data(), static_cast<DWORD>(scratch.size()), &dropped) != 0) return 0;
    NVS_TRACE(TRACE_LEVEL_WARN, "CAV_PLAY_AudioOut: a record of %lu bytes is longer than the %lu-byte buffer, dropped",
              static_cast<unsigned long>(dropped), static_cast<unsigned long>(m_dwBlockSize));
  }
  return 0;
}

int CAV_PLAY_AudioOut::PerpareBuffer() {
  if (m_bPrepared || !m_bDeviceOpen) return 0;
  MMRESULT r = waveOutReset(m_hWaveOut);
  Store(r);
  if (r != MMSYSERR_NOERROR) {
    NVS_TRACE(TRACE_LEVEL_WARN, "waveOutReset Error\n");
    return 0;
  }
  m_bQueued = FALSE;
  DWORD size = BlockSize();
  if (size == 0) return 0;
  bool ok = true;
  {
    CAutoLock lock(&m_Lock);
    if (m_pWaveHdr != nullptr && m_dwBlockSize != size) FreeBlocks();  // the format changed
    if (m_pWaveHdr == nullptr) {
      WAVEHDR* headers = new (std::nothrow) WAVEHDR[AUDIOOUT_HEADERS]();
      if (headers == nullptr) return 0;
      m_pWaveHdr = headers;
      m_dwBlockSize = size;
      for (BYTE*& b : m_pBlocks) {
        b = new (std::nothrow) BYTE[size];
        if (b == nullptr) {
          FreeBlocks();
          return 0;
        }
      }
    }
    int silence = nvs_wave::SilenceByte(m_WaveFormat);
    m_nHeaderIndex = AUDIOOUT_HEADERS - 1;
    // Set before the first write, so that a header done at once is refilled.
    m_bPlaying = TRUE;
    for (int i = 0; i < AUDIOOUT_HEADERS; ++i) {
      BYTE* block = m_pBlocks[i];
      DWORD len = TakeRecord(block);
      if (len == 0) {
        std::memset(block, silence, size);
        len = size;
      }
      if (!AddNewHeader(block, len)) {
        ok = false;
        break;
      }
    }
    if (ok) {
      m_bPrepared = TRUE;
      return 1;
    }
    m_bPlaying = FALSE;
  }
  // Take back what was queued and unprepare it; what stays prepared is
  // retried by Stop. The failed call's result is the one kept.
  DWORD failed = m_dwLastResult;
  if (m_bQueued) {
    r = waveOutReset(m_hWaveOut);
    if (r == MMSYSERR_NOERROR) {
      m_bQueued = FALSE;
    } else {
      NVS_TRACE(TRACE_LEVEL_WARN, "waveOutReset Error\n");
    }
  }
  {
    CAutoLock lock(&m_Lock);
    m_bPrepared = TRUE;
    UnprepareAll();
  }
  m_dwLastResult = failed;
  return 0;
}

// Under m_Lock. Queues the next header with pData (one of the blocks).
int CAV_PLAY_AudioOut::AddNewHeader(BYTE* pData, DWORD dwLength) {
  m_nHeaderIndex = (m_nHeaderIndex + 1) % AUDIOOUT_HEADERS;
  WAVEHDR& h = m_pWaveHdr[m_nHeaderIndex];
  std::memset(&h, 0, sizeof(h));
  h.lpData = reinterpret_cast<LPSTR>(pData);
  h.dwBufferLength = dwLength;
  h.dwFlags = 0;
  h.dwLoops = 1;
  h.dwUser = reinterpret_cast<DWORD_PTR>(this);
  MMRESULT r = waveOutPrepareHeader(m_hWaveOut, &h, sizeof(WAVEHDR));
  Store(r);
  if (r == MMSYSERR_NOERROR) {
    m_bQueued = TRUE;
    r = waveOutWrite(m_hWaveOut, &h, sizeof(WAVEHDR));
    Store(r);
    if (r == MMSYSERR_NOERROR) return 1;
    waveOutUnprepareHeader(m_hWaveOut, &h, sizeof(WAVEHDR));
  }
  // The block stays in m_pBlocks; only the header is cleared.
  std::memset(&h, 0, sizeof(h));
  m_nHeaderIndex = (m_nHeaderIndex + AUDIOOUT_HEADERS - 1) % AUDIOOUT_HEADERS;
  return 0;
}

void CAV_PLAY_AudioOut::WaveOutProc(HWAVEOUT hWaveOut, UINT uMsg, DWORD_PTR dwInstance, DWORD_PTR dwParam1,
                                    DWORD_PTR) {
  if (uMsg != WOM_DONE || dwInstance == 0 || dwParam1 == 0) return;
  auto* self = reinterpret_cast<CAV_PLAY_AudioOut*>(dwInstance);
  auto* hdr = reinterpret_cast<WAVEHDR*>(dwParam1);
  CAutoLock lock(&self->m_Lock);
  if (!self->m_bPlaying || self->m_pWaveHdr == nullptr) return;
  if (hdr < self->m_pWaveHdr || hdr >= self->m_pWaveHdr + AUDIOOUT_HEADERS) return;
  if (waveOutUnprepareHeader(hWaveOut, hdr, sizeof(WAVEHDR)) != MMSYSERR_NOERROR) return;
  BYTE* block = self->m_pBlocks[hdr - self->m_pWaveHdr];
  DWORD len = self->TakeRecord(block);
  if (len == 0) return;  // the ring ran dry: this header rests
  hdr->lpData = reinterpret_cast<LPSTR>(block);
  hdr->dwBufferLength = len;
  hdr->dwFlags = 0;
  // Written headers must be prepared: prepare it again first.
  if (waveOutPrepareHeader(hWaveOut, hdr, sizeof(WAVEHDR)) != MMSYSERR_NOERROR) return;
  waveOutWrite(hWaveOut, hdr, sizeof(WAVEHDR));
}
