// Records PCM from a wave input device into a ring of records, one record
// per filled device buffer of 2048 bytes, for the host to read.
#pragma once

#include "CAV_PLAY_AudioBase.h"
#include "CAV_PLAY_RingBuffer.h"
#include "CAV_PLAY_RingLock.h"
#include "platform/audio.h"
#include "platform/cstring.h"
#include "platform/kernel.h"
#include "platform/types.h"

class NVS_API CAV_PLAY_AudioIn : public CAV_PLAY_AudioBase {
 public:
  enum { AUDIOIN_HEADERS = 10, AUDIOIN_BLOCK_SIZE = 2048, AUDIOIN_RING_SIZE = 32768 };

  CAV_PLAY_AudioIn();
  // Stops (Stop) first.
  ~CAV_PLAY_AudioIn() override;
  CAV_PLAY_AudioIn(const CAV_PLAY_AudioIn&) = delete;
  CAV_PLAY_AudioIn& operator=(const CAV_PLAY_AudioIn&) = delete;

  // The text that chooses the device at the next Start: the first device
  // whose product name contains it (case-sensitive; "" matches the first
  // device), else the default device.
  void SetAudioDevice(CString strDevName);
  // Opens the device, queues its buffers and starts recording: 1, or 0 with
  // what was done undone (0 too when already started, changing nothing).
  // Host thread.
  int Start();
  // Stops recording and closes the device; each step is undone by its own
  // state, so a Stop after a failed step retries it. Host thread.
  void Stop();
  // 1 while the device is open.
  int IsOpen();
  // 1 when the system has at least one input device.
  int IsExistDevice();
  // The capabilities of the device the name chooses, read into this
  // object; NULL when the platform fails. Valid until the next call.
  WAVEINCAPS* GetDeviceCap();

  // Length of the next queued record, 0 when none. Any thread.
  DWORD GetRecordLength();
  // Takes the next record into pDst (ulCapacity bytes): 0, with *pulLen
  // its length; AV_PLAY_RB_ERR_NODATA when none is queued;
  // AV_PLAY_RB_ERR_NOROOM when it is longer than ulCapacity (*pulLen then
  // holds its length and the record stays). Any thread.
  int ReadRecord(BYTE* pDst, DWORD ulCapacity, DWORD* pulLen);
  // The ring itself, under this object's lock while the result lives.
  CAV_PLAY_RingLock LockRingBuffer();

 protected:
  int OpenDevice();
  int PerpareBuffer();
  int StartData();
  void CloseData();
  void UnperpareBuffer();
  void CloseDevice();
  void FreeBuffer();
  void FormatOpenErr(MMRESULT mmResult);
  // The device's callback, on the platform's audio thread.
  static void WaveInProc(HWAVEIN hWaveIn, UINT uMsg, DWORD_PTR dwInstance, DWORD_PTR dwParam1,
                         DWORD_PTR dwParam2);

  CAV_PLAY_RingBuffer m_RingBuffer;
  DWORD m_dwWriteLen;   // count given by the last ring write
  BOOL m_bDeviceOpen;
  BOOL m_bRecording;    // under m_Lock
  BOOL m_bPrepared;
  WAVEINCAPS m_WaveInCaps;
  HWAVEIN m_hWaveIn;
  WAVEHDR* m_pWaveHdr;  // AUDIOIN_HEADERS headers, or NULL
  CString m_strDevName;

 private:
  UINT ChooseDevice();
  void ResetDevice();
  void UndoStart();
  void UnprepareAll();
  void Store(MMRESULT mmResult);

  BYTE* m_pBlocks[AUDIOIN_HEADERS];  // the headers' data blocks, owned apart from them
  BOOL m_bQueued;                    // the device may hold headers
  BOOL m_bResetTried;                // a reset was tried by this Stop
  CCriticalSection m_Lock;           // flags, ring and headers against the callback
};
