// Captures PCM from a sound device into a ring from which a consumer takes
// fixed-size blocks; a host may also feed PCM into the same ring.
#pragma once

#include <vector>

#include "CRingBuffer.h"
#include "MediaRecords.h"
#include "platform/audio.h"
#include "platform/cstring.h"
#include "platform/kernel.h"
#include "platform/types.h"

class CDxAudioIn {
 public:
  CDxAudioIn();
  virtual ~CDxAudioIn();
  CDxAudioIn(const CDxAudioIn&) = delete;
  CDxAudioIn& operator=(const CDxAudioIn&) = delete;

  // Format of the next Start.
  void SetBitsPerSample(int nBitsPerSample);
  void SetChannels(int nChannels);
  void SetSamplesPerSecond(int nSamplesPerSec);

  // Chooses the capture device by its exact description ("" = the first
  // device; the last match wins). 1 when a device was chosen; 0 when none
  // matched (the previous choice stays), without devices, or while started.
  int SetAudioDevice(CString strName);

  // Opens the device, starts capturing and the worker. 1 (also when already
  // started) or 0, with everything made on the way released.
  int Start();
  // Ends the worker, empties the ring and releases the device objects.
  void Stop();

  // Queues PCM (a 32 768-byte ring is made on the first write), started or
  // not; PCM that does not fit is lost. 1, or 0 for NULL or length <= 0.
  int Write(const BYTE* pPcm, int nLength);
  // Takes exactly nLength queued bytes: 1, or 0 when fewer are queued.
  int GetPcmData(BYTE* pOut, int nLength);
  void Empty();

 protected:
  static DWORD _AudioInThread(LPVOID pParam);
  void CaptureLoop();
  void ReleaseObjects();
  void JoinWorker();

  CEvent m_StopEvent;
  volatile LONG m_bStarted;
  std::vector<AUDIO_DEVICE_INFO_S> m_DeviceList;
  IDirectSoundCapture* m_pDSCapture;
  IDirectSoundCaptureBuffer* m_pDSCBuffer;
  IDirectSoundNotify* m_pDSNotify;
  GUID m_DeviceGuid;
  DWORD m_dwNotifySize;
  WAVEFORMATEX m_wfxInput;
  DWORD m_dwNextCaptureOffset;
  DWORD m_dwCaptureBufferSize;
  DSBPOSITIONNOTIFY m_aPosNotify[16];
  HANDLE m_hNotificationEvent;
  int m_nBitsPerSample;
  int m_nChannels;
  int m_nSamplesPerSec;
  CCriticalSection m_Lock;
  CRingBuffer m_RingBuffer;
  HANDLE m_hWorker;
};
