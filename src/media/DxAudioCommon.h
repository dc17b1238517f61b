// What the capture and the playback classes do alike: the device list, the
// release of the device objects, the end of the worker and the PCM ring.
#pragma once

#include <cstring>
#include <vector>

#include "CAutoLock.h"
#include "CRingBuffer.h"
#include "MediaRecords.h"
#include "platform/audio.h"
#include "platform/kernel.h"

namespace nvs_dxaudio {

constexpr DWORD kPcmRingBytes = 32768;

template <class T>
void ReleaseCom(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// Enumeration callback: appends each device (not the default entry, which
// has no GUID) to the std::vector<AUDIO_DEVICE_INFO_S> in context.
inline BOOL CollectDevice(LPGUID guid, LPCSTR description, LPCSTR, LPVOID context) {
  if (guid == nullptr) return TRUE;
  auto* list = static_cast<std::vector<AUDIO_DEVICE_INFO_S>*>(context);
  AUDIO_DEVICE_INFO_S d;
  std::memset(&d, 0, sizeof(d));
  d.guid = *guid;
  if (description != nullptr) std::strncpy(d.szDescription, description, sizeof(d.szDescription) - 1);
  list->push_back(d);
  return TRUE;
}

// Signals stop and waits for the worker (not when called on the worker
// itself), closes its handle and clears the started flag.
inline void JoinWorker(HANDLE& worker, CEvent& stop, volatile LONG* started) {
  if (worker == nullptr) return;
  if (GetThreadId(worker) != GetCurrentThreadId()) {
    stop.SetEvent();
    WaitForSingleObject(worker, INFINITE);
  }
  CloseHandle(worker);
  worker = nullptr;
  InterlockedExchange(started, 0);
}

// The PCM ring under its lock. Write makes the ring on first use and loses
// what does not fit: 1, or 0 for NULL / length <= 0.
inline int PcmWrite(CCriticalSection& lock, CRingBuffer& ring, const BYTE* pPcm, int nLength) {
  if (pPcm == nullptr || nLength <= 0) return 0;
  CAutoLock guard(&lock);
  if (ring.RB_MAXSize() == 0) ring.RB_Init(kPcmRingBytes);
  ring.RB_Write(pPcm, static_cast<DWORD>(nLength));
  return 1;
}

// Takes exactly nLength queued bytes: 1, or 0 when fewer are queued.
inline int PcmRead(CCriticalSection& lock, CRingBuffer& ring, BYTE* pOut, int nLength) {
  if (pOut == nullptr || nLength <= 0) return 0;
  CAutoLock guard(&lock);
  if (ring.RB_MaxReadSize() < static_cast<DWORD>(nLength)) return 0;
  return ring.RB_Read(pOut, static_cast<DWORD>(nLength)) == 0 ? 1 : 0;
}

inline void PcmEmpty(CCriticalSection& lock, CRingBuffer& ring) {
  CAutoLock guard(&lock);
  ring.RB_Destroy();
}

}  // namespace nvs_dxaudio
