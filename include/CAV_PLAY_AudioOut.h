// Plays records from a ring on a wave output device: one record per device
// buffer of block alignment x buffer size bytes, silence while the ring is
// empty at the start.
#pragma once

#include "CAV_PLAY_AudioBase.h"
#include "CAV_PLAY_RingBuffer.h"
#include "CAV_PLAY_RingLock.h"
#include "platform/audio.h"
#include "platform/cstring.h"
#include "platform/kernel.h"
#include "platform/types.h"

class NVS_API CAV_PLAY_AudioOut : public CAV_PLAY_AudioBase {
 public:
  enum { AUDIOOUT_HEADERS = 10, AUDIOOUT_RING_SIZE = 32768, AUDIOOUT_MAX_BLOCK = 1 << 20 };

  CAV_PLAY_AudioOut();
  // Stops (Stop) first.
  ~CAV_PLAY_AudioOut() override;
  CAV_PLAY_AudioOut(const CAV_PLAY_AudioOut&) = delete;
  CAV_PLAY_AudioOut& operator=(const CAV_PLAY_AudioOut&) = delete;

  // The text that chooses the device at the next open: the first device
  // whose product name contains it (case-sensitive; "" matches the first),
  // else the default device.
  void SetAudioDevice(CString strDevName);
  // Opens the device and queues its 10 buffers, each filled with one queued
  // record or with silence: 1, or 0 with what was done undone (0 too when
  // already started, changing nothing). Playback runs down when the ring
  // runs dry, until Stop and Start. Host thread.
  int Start();
  // Stops playing and closes the device; each step is undone by its own
  // state, so a Stop after a failed step retries it. Host thread.
  void Stop();
  // 1 when the system has at least one output device.
  int IsExistDevice();
  // The capabilities of the device the name chooses, read into this
  // object; NULL when the platform fails. Valid until the next call.
  WAVEOUTCAPS* GetDeviceCap();
  // The device's volume (left in the low word, right in the high word): 1
  // when the platform takes it. A closed device is opened for the call and
  // closed again. Host thread.
  int SetVolume(DWORD dwVolume);
  int GetVolume(DWORD* pdwVolume);

  // Queues one record of ulLen bytes for playing: 0; AV_PLAY_RB_ERR_ZEROLEN
  // for length 0 or no data; AV_PLAY_RB_ERR_NOROOM when the ring has no room
  // or the record is longer than a device buffer. Any thread.
  int WriteRecord(const BYTE* pSrc, DWORD ulLen);
  // The ring itself, under this object's lock while the result lives.
  CAV_PLAY_RingLock LockRingBuffer();

 protected:
  int OpenDevice();
  int PerpareBuffer();
  int AddNewHeader(BYTE* pData, DWORD dwLength);
  // The device's callback, on the platform's audio thread.
  static void WaveOutProc(HWAVEOUT hWaveOut, UINT uMsg, DWORD_PTR dwInstance, DWORD_PTR dwParam1,
                          DWORD_PTR dwParam2);

  CAV_PLAY_RingBuffer m_RingBuffer;
  BOOL m_bDeviceOpen;
  BOOL m_bPrepared;
  BOOL m_bPlaying;       // under m_Lock
  WAVEOUTCAPS m_WaveOutCaps;
  HWAVEOUT m_hWaveOut;
  WAVEHDR* m_pWaveHdr;   // AUDIOOUT_HEADERS headers, or NULL
  int m_nHeaderIndex;    // header last queued, 0..9
  DWORD m_dwRecordLen;   // length of the last record read
  CString m_strDevName;

 private:
  UINT ChooseDevice();
  DWORD BlockSize() const;
  DWORD TakeRecord(BYTE* pBlock);
  void Undo();
  int OpenForCall(bool* pOpened);
  void CloseAfterCall(bool bOpened);
  void UnprepareAll();
  void FreeBlocks();
  void Store(MMRESULT mmResult);

  BYTE* m_pBlocks[AUDIOOUT_HEADERS];  // the headers' data blocks, owned apart from them
  DWORD m_dwBlockSize;                // capacity of each block
  BOOL m_bQueued;                     // the device may hold headers
  CCriticalSection m_Lock;            // flags, ring and headers against the callback
};
