// Plays PCM on a sound device: the producer writes into a ring, a worker
// feeds a 2000-byte looping buffer 1000 bytes at a time whenever a half has
// been played, and plays a little faster (8500 Hz) while too much has piled
// up, at 8000 Hz again once the queue is short, and silence when too little
// is queued.
#pragma once

#include <vector>

#include "CRingBuffer.h"
#include "MediaRecords.h"
#include "platform/audio.h"
#include "platform/cstring.h"
#include "platform/kernel.h"
#include "platform/types.h"

class NVS_API CDxAudioOut {
 public:
  CDxAudioOut();
  virtual ~CDxAudioOut();
  CDxAudioOut(const CDxAudioOut&) = delete;
  CDxAudioOut& operator=(const CDxAudioOut&) = delete;

  // Format of the next Start.
  void SetSamplesPerSecond(int nSamplesPerSec);
  void SetChannels(int nChannels);
  void SetBitsPerSample(int nBitsPerSample);

  // Chooses the playback device by its exact description ("" = the first
  // device; the last match wins). 1 when a device was chosen; 0 when none
  // matched (the previous choice stays) or while started.
  int SetAudioDevice(CString strName);

  // Opens the device and starts the worker; every Start begins with an empty
  // ring and full volume. 1 (also when already started) or 0.
  int Start();
  // Ends the worker and releases the device objects; fine when not started.
  void Stop();

  // Queues PCM (a 32 768-byte ring is made on the first write), started or
  // not; PCM that does not fit is lost. 1, or 0 for NULL or length <= 0.
  int Write(const BYTE* pPcm, int nLength);
  // Drops the queued PCM; the next Write makes a new ring.
  void Empty();

  // 0..100 (100 = full volume); 0 without a buffer or outside that range.
  int SetVolume(long nVolume);
  int GetVolume(long& nVolume);

 protected:
  // Takes exactly nLength queued bytes: 1, or 0 when fewer are queued.
  int GetPcmData(BYTE* pOut, int nLength);

 private:
  static DWORD _AudioOutThread(LPVOID pParam);
  void PlayLoop();
  void ReleaseObjects();
  void JoinWorker();
  void CountPlayed(DWORD dwBytes);

  std::vector<AUDIO_DEVICE_INFO_S> m_DeviceList;
  CEvent m_StopEvent;
  volatile LONG m_bStarted;
  CCriticalSection m_Lock;
  CRingBuffer m_RingBuffer;
  GUID m_DeviceGuid;
  int m_nSamplesPerSec;
  int m_nChannels;
  int m_nBitsPerSample;
  IDirectSound8* m_pDS;
  IDirectSoundBuffer* m_pDSBuffer;
  IDirectSoundBuffer8* m_pDSBuffer8;
  IDirectSoundNotify* m_pDSNotify;
  HANDLE m_hWorker;
  // Played-rate statistics of the trace (worker only).
  bool m_bRateStarted;
  DWORD m_dwRateFirstTick;
  ULONGLONG m_ullRateBytes;
  DWORD m_dwRateLastSecond;
};
