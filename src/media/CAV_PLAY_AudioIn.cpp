// Recording from a wave input device into a ring of records.
//
// The device's callback and the host share the flags, the ring and the
// headers under m_Lock. The host changes the recording flag under it, but
// calls reset and close with it released: they wait for a callback in
// flight, which takes the lock.
#include "CAV_PLAY_AudioIn.h"

#include <cstring>
#include <new>

#include "CAutoLock.h"
#include "TraceSite.h"
#include "media/WaveDeviceChoice.h"

// Captures audio from a wave input device and queues filled buffers as records for the host to
// read. Start opens the device, prepares and queues the headers and then starts recording, in that
// order; Stop undoes those steps in reverse. While recording runs, WaveInProc copies finished
// blocks into the ring and hands their headers back to the device, and the host takes the records
// out with ReadRecord or through LockRingBuffer. Neither Start nor Stop clears the ring, so
// records left from an earlier run can still be read.
CAV_PLAY_AudioIn::CAV_PLAY_AudioIn()
    : m_dwWriteLen(0),
      m_bDeviceOpen(FALSE),
      m_bRecording(FALSE),
      m_bPrepared(FALSE),
      m_hWaveIn(nullptr),
      m_pWaveHdr(nullptr),
      m_bQueued(FALSE),
      m_bResetTried(FALSE) {
  std::memset(&m_WaveInCaps, 0, sizeof(m_WaveInCaps));
  for (BYTE*& b : m_pBlocks) b = nullptr;
  m_RingBuffer.RB_Init(AUDIOIN_RING_SIZE);
}

CAV_PLAY_AudioIn::~CAV_PLAY_AudioIn() {
  Stop();
  // Blocks kept because the device would not give its headers back.
  if (m_pWaveHdr != nullptr) {
    for (BYTE*& b : m_pBlocks) {
      delete[] b;
      b = nullptr;
    }
    delete[] m_pWaveHdr;
    m_pWaveHdr = nullptr;
  }
}

void CAV_PLAY_AudioIn::SetAudioDevice(CString strDevName) { m_strDevName = strDevName; }

void CAV_PLAY_AudioIn::Store(MMRESULT mmResult) { m_dwLastResult = mmResult; }

UINT CAV_PLAY_AudioIn::ChooseDevice() {
  return nvs_wave::ChooseDevice<WAVEINCAPS>(waveInGetNumDevs(), m_strDevName.GetString(), waveInGetDevCaps,
                                            &m_dwLastResult);
}

int CAV_PLAY_AudioIn::Start() {
  // No undo here: OpenDevice also returns 0 when the device is already open, and UndoStart would
  // then stop a recording that is running.
  if (!OpenDevice()) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "CAV_PLAY_AudioIn::Start OpenDevice Failed.");
    return 0;
  }
  if (!PerpareBuffer()) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "CAV_PLAY_AudioIn::Start PerpareBuffer Failed.");
    UndoStart();
    return 0;
  }
  if (!StartData()) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "CAV_PLAY_AudioIn::Start StartData Failed.");
    UndoStart();
    return 0;
  }
  return 1;
}

// Undoes a start that failed half-way; the failed call's result stays the
// last one (IsError).
void CAV_PLAY_AudioIn::UndoStart() {
  DWORD failed = m_dwLastResult;
  Stop();
  m_dwLastResult = failed;
}

void CAV_PLAY_AudioIn::Stop() {
  // Cleared first so that this stop gets its own attempt even if PerpareBuffer has already tried a
  // reset. CloseData sets it again through ResetDevice, which keeps the check below from resetting
  // a second time.
  m_bResetTried = FALSE;
  CloseData();
  // Headers queued without recording (a start that failed half-way) come
  // back by a reset before they can be unprepared.
  if (m_bDeviceOpen && m_bQueued && !m_bResetTried) ResetDevice();
  // Headers are unprepared while the device is still open, and memory goes last, because
  // FreeBuffer decides by the flags that the two calls before it leave behind.
  UnperpareBuffer();
  CloseDevice();
  FreeBuffer();
}

int CAV_PLAY_AudioIn::IsOpen() { return m_bDeviceOpen ? 1 : 0; }

int CAV_PLAY_AudioIn::IsExistDevice() { return waveInGetNumDevs() > 0 ? 1 : 0; }

// The returned pointer refers to a member, so the next call overwrites what it points to. Null
// means the query failed, with the reason in m_dwLastResult.
WAVEINCAPS* CAV_PLAY_AudioIn::GetDeviceCap() {
  UINT id = ChooseDevice();
  MMRESULT r = waveInGetDevCaps(id, &m_WaveInCaps, sizeof(m_WaveInCaps));
  Store(r);
  return r == MMSYSERR_NOERROR ? &m_WaveInCaps : nullptr;
}

DWORD CAV_PLAY_AudioIn::GetRecordLength() {
  CAutoLock lock(&m_Lock);
  return m_RingBuffer.RB_MaxReadSize() > 0 ? m_RingBuffer.RB_GetLen_X() : 0;
}

int CAV_PLAY_AudioIn::ReadRecord(BYTE* pDst, DWORD ulCapacity, DWORD* pulLen) {
  CAutoLock lock(&m_Lock);
  if (m_RingBuffer.RB_MaxReadSize() == 0) return AV_PLAY_RB_ERR_NODATA;
  return m_RingBuffer.RB_Read_X(pDst, ulCapacity, pulLen);
}

// The returned object keeps m_Lock until it is destroyed, and WaveInProc waits meanwhile. Let it
// go before calling Stop, whose reset waits for a callback that may need the same lock.
CAV_PLAY_RingLock CAV_PLAY_AudioIn::LockRingBuffer() { return CAV_PLAY_RingLock(&m_Lock, &m_RingBuffer); }

void CAV_PLAY_AudioIn::FormatOpenErr(MMRESULT mmResult) {
  const char* text = "unknown error";
  switch (mmResult) {
    case MMSYSERR_BADDEVICEID:
      text = "MMSYSERR_BADDEVICEID";
      break;
    case MMSYSERR_ALLOCATED:
      text = "MMSYSERR_ALLOCATED";
      break;
    case MMSYSERR_NODRIVER:
      text = "MMSYSERR_NODRIVER";
      break;
    case MMSYSERR_NOMEM:
      text = "MMSYSERR_NOMEM";
      break;
    case WAVERR_BADFORMAT:
      text = "WAVERR_BADFORMAT";
      break;
    default:
      break;
  }
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "%s", text);
}

int CAV_PLAY_AudioIn::OpenDevice() {
  if (m_bDeviceOpen) return 0;
  UINT id = ChooseDevice();
  // The query with a null handle only asks whether the device takes m_WaveFormat; nothing is
  // opened, so a refusal leaves nothing to close.
  MMRESULT r = waveInOpen(nullptr, id, &m_WaveFormat, 0, 0, WAVE_FORMAT_QUERY);
  Store(r);
  if (r != MMSYSERR_NOERROR) {
    FormatOpenErr(r);
    return 0;
  }
  HWAVEIN handle = nullptr;
  r = waveInOpen(&handle, id, &m_WaveFormat, reinterpret_cast<DWORD_PTR>(&CAV_PLAY_AudioIn::WaveInProc),
                 reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
  Store(r);
  if (r != MMSYSERR_NOERROR) {
    FormatOpenErr(r);
    return 0;
  }
  m_hWaveIn = handle;
  m_bDeviceOpen = TRUE;
  return 1;
}

// m_bQueued stays set when the reset fails, which later makes FreeBuffer keep the blocks for as
// long as the device is still open.
void CAV_PLAY_AudioIn::ResetDevice() {
  m_bResetTried = TRUE;
  MMRESULT r = waveInReset(m_hWaveIn);
  Store(r);
  if (r != MMSYSERR_NOERROR) {
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "waveInReset Error");
    return;
  }
  m_bQueued = FALSE;
}

int CAV_PLAY_AudioIn::PerpareBuffer() {
  if (m_bPrepared || !m_bDeviceOpen) return 0;
  MMRESULT r = waveInReset(m_hWaveIn);
  Store(r);
  if (r != MMSYSERR_NOERROR) {
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "waveInReset Error");
    return 0;
  }
  m_bQueued = FALSE;
  bool ok = true;
  {
    CAutoLock lock(&m_Lock);
    if (m_pWaveHdr == nullptr) {
      WAVEHDR* headers = new (std::nothrow) WAVEHDR[AUDIOIN_HEADERS]();
      if (headers == nullptr) return 0;
      for (BYTE*& b : m_pBlocks) {
        b = new (std::nothrow) BYTE[AUDIOIN_BLOCK_SIZE]();
        if (b == nullptr) {
          // Blocks not reached yet are null, from the constructor or the last free, so the loop
          // can delete the whole array.
          for (BYTE*& f : m_pBlocks) {
            delete[] f;
            f = nullptr;
          }
          delete[] headers;
          return 0;
        }
      }
      // Published only after all blocks exist, so a non-null m_pWaveHdr means that m_pBlocks is
      // complete.
      m_pWaveHdr = headers;
    }
    for (int i = 0; i < AUDIOIN_HEADERS && ok; ++i) {
      WAVEHDR& h = m_pWaveHdr[i];
      std::memset(&h, 0, sizeof(h));
      h.lpData = reinterpret_cast<LPSTR>(m_pBlocks[i]);
      h.dwBufferLength = AUDIOIN_BLOCK_SIZE;
      h.dwUser = reinterpret_cast<DWORD_PTR>(this);
      r = waveInPrepareHeader(m_hWaveIn, &h, sizeof(WAVEHDR));
      Store(r);
      if (r != MMSYSERR_NOERROR) {
        ok = false;
        break;
      }
      // Set before the call, so that even a failed add leads to a reset before the headers are
      // unprepared.
      m_bQueued = TRUE;
      r = waveInAddBuffer(m_hWaveIn, &h, sizeof(WAVEHDR));
      Store(r);
      if (r != MMSYSERR_NOERROR) ok = false;
    }
    if (ok) {
      m_bPrepared = TRUE;
      return 1;
    }
  }
  // Take back what was queued and unprepare it; what stays prepared is
  // retried by Stop. The failed call's result is the one kept.
  DWORD failed = m_dwLastResult;
  if (m_bQueued) ResetDevice();
  {
    CAutoLock lock(&m_Lock);
    // Set although the setup failed: UnprepareAll clears it if every header comes back, and
    // otherwise it lets UnperpareBuffer try again, since that method returns at once when the flag
    // is clear.
    m_bPrepared = TRUE;
    UnprepareAll();
  }
  m_dwLastResult = failed;
  return 0;
}

int CAV_PLAY_AudioIn::StartData() {
  if (!m_bDeviceOpen) return 0;
  {
    CAutoLock lock(&m_Lock);
    if (m_bRecording) return 0;
    // Set before the device starts, so that a header done at once is requeued.
    m_bRecording = TRUE;
  }
  MMRESULT r = waveInStart(m_hWaveIn);
  Store(r);
  if (r != MMSYSERR_NOERROR) {
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "waveInStart Error");
    CAutoLock lock(&m_Lock);
    m_bRecording = FALSE;
    return 0;
  }
  return 1;
}

void CAV_PLAY_AudioIn::CloseData() {
  {
    CAutoLock lock(&m_Lock);
    if (!m_bRecording) return;
    // Cleared before the reset: the reset hands queued headers back through WaveInProc, which must
    // find recording off or it would queue them again. Audio in those headers does not reach the
    // ring.
    m_bRecording = FALSE;
  }
  ResetDevice();
}

// Under m_Lock. Clears the prepared flag only when every header came back.
void CAV_PLAY_AudioIn::UnprepareAll() {
  if (m_pWaveHdr == nullptr) {
    m_bPrepared = FALSE;
    return;
  }
  bool all = true;
  for (int i = 0; i < AUDIOIN_HEADERS; ++i) {
    MMRESULT r = waveInUnprepareHeader(m_hWaveIn, &m_pWaveHdr[i], sizeof(WAVEHDR));
    Store(r);
    if (r != MMSYSERR_NOERROR) {
      NVS_TRACE(TRACE_LEVEL_VERBOSE, "waveInUnprepareHeader Error\n");
      all = false;
    }
  }
  if (all) m_bPrepared = FALSE;
}

void CAV_PLAY_AudioIn::UnperpareBuffer() {
  if (!m_bPrepared || !m_bDeviceOpen) return;
  CAutoLock lock(&m_Lock);
  UnprepareAll();
}

void CAV_PLAY_AudioIn::CloseDevice() {
  if (!m_bDeviceOpen) return;
  MMRESULT r = waveInClose(m_hWaveIn);
  Store(r);
  if (r != MMSYSERR_NOERROR) {
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "waveInClose Error");
    return;
  }
  m_hWaveIn = nullptr;
  m_bDeviceOpen = FALSE;
  m_bPrepared = FALSE;  // a closed device holds nothing
  m_bQueued = FALSE;
}

void CAV_PLAY_AudioIn::FreeBuffer() {
  CAutoLock lock(&m_Lock);
  if (m_pWaveHdr == nullptr) return;
  // Memory may go once the device is closed, or while it is open if nothing is queued or prepared.
  // Otherwise the driver could still write into the blocks.
  if (m_bDeviceOpen && (m_bQueued || m_bPrepared)) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CAV_PLAY_AudioIn::FreeBuffer buffers kept: the device still holds them");
    return;
  }
  for (BYTE*& b : m_pBlocks) {
    delete[] b;
    b = nullptr;
  }
  delete[] m_pWaveHdr;
  m_pWaveHdr = nullptr;
}

void CAV_PLAY_AudioIn::WaveInProc(HWAVEIN hWaveIn, UINT uMsg, DWORD_PTR dwInstance, DWORD_PTR dwParam1,
                                  DWORD_PTR) {
  if (uMsg != WIM_DATA || dwInstance == 0 || dwParam1 == 0) return;
  auto* self = reinterpret_cast<CAV_PLAY_AudioIn*>(dwInstance);
  auto* hdr = reinterpret_cast<WAVEHDR*>(dwParam1);
  CAutoLock lock(&self->m_Lock);
  if (!self->m_bRecording || self->m_pWaveHdr == nullptr) return;
  if (hdr < self->m_pWaveHdr || hdr >= self->m_pWaveHdr + AUDIOIN_HEADERS) return;
  if (!(hdr->dwFlags & WHDR_DONE)) return;
  hdr->dwFlags = 0;
  if (waveInUnprepareHeader(hWaveIn, hdr, sizeof(WAVEHDR)) != MMSYSERR_NOERROR) return;
  DWORD recorded = hdr->dwBytesRecorded;
  if (recorded == 0) return;  // an empty header is not queued again
  // A block returned before it was full is stored with its real length, not with
  // AUDIOIN_BLOCK_SIZE.
  if (recorded <= AUDIOIN_BLOCK_SIZE) {
    // A full ring drops the record (the ring counts the failed write).
    self->m_RingBuffer.RB_Write_X(reinterpret_cast<const BYTE*>(hdr->lpData), recorded, &self->m_dwWriteLen);
  } else {
    NVS_TRACE(TRACE_LEVEL_WARN, "CAV_PLAY_AudioIn: %lu bytes recorded into a %d-byte buffer, refused",
              static_cast<unsigned long>(recorded), static_cast<int>(AUDIOIN_BLOCK_SIZE));
  }
  hdr->dwBufferLength = AUDIOIN_BLOCK_SIZE;
  // A header must be prepared before it is queued. If that fails, it drops out of the rotation and
  // the others carry on.
  if (waveInPrepareHeader(hWaveIn, hdr, sizeof(WAVEHDR)) != MMSYSERR_NOERROR) return;
  waveInAddBuffer(hWaveIn, hdr, sizeof(WAVEHDR));
}
