// Kernel objects, threads and synchronisation of the platform stand-in layer.
//
// Handles are entries of one process-wide table. A handle value is never
// reused, so a closed (stale) handle is recognised: waits on it give
// WAIT_FAILED and the calls that take it fail with ERROR_INVALID_HANDLE.
// CloseHandle drops the table's reference only; a thread blocked in a wait
// keeps the object alive, so signalling and closing an event while another
// thread waits on it is safe. A closed thread handle keeps the thread's state
// alive until the thread ends.
//
// Threads made by CreateThread/_beginthreadex get a 32-bit id from the layer
// before they run; host threads get one lazily on their first call.
//
// Cooperative pause: the layer never stops a thread pre-emptively. A pause
// request (NvsPauseThread) raises the thread's suspend count; the thread parks
// at its start gate, at an explicit pause point (NvsPausePoint) or inside the
// layer's Sleep and waits, and stays parked until ResumeThread brings the
// count back to 0 or the thread is marked killed (NvsMarkThreadKilled).
#pragma once

#include "platform/types.h"

// ---- error numbers -------------------------------------------------------
// Each guarded: other layer headers define some of the same numbers.
#ifndef ERROR_SUCCESS
#define ERROR_SUCCESS 0u
#endif
#ifndef NO_ERROR
#define NO_ERROR 0u
#endif
#ifndef ERROR_FILE_NOT_FOUND
#define ERROR_FILE_NOT_FOUND 2u
#endif
#ifndef ERROR_ACCESS_DENIED
#define ERROR_ACCESS_DENIED 5u
#endif
#ifndef ERROR_INVALID_HANDLE
#define ERROR_INVALID_HANDLE 6u
#endif
#ifndef ERROR_NOT_ENOUGH_MEMORY
#define ERROR_NOT_ENOUGH_MEMORY 8u
#endif
#ifndef ERROR_INVALID_PARAMETER
#define ERROR_INVALID_PARAMETER 87u
#endif
#ifndef ERROR_ALREADY_EXISTS
#define ERROR_ALREADY_EXISTS 183u
#endif
#ifndef ERROR_NOT_OWNER
#define ERROR_NOT_OWNER 288u
#endif
#ifndef ERROR_POSSIBLE_DEADLOCK
#define ERROR_POSSIBLE_DEADLOCK 1131u
#endif

// A wait on a thread handle made while the caller is handling a message that
// the joined thread sent to it (so the joined thread cannot end before the
// caller returns): the wait gives this value at once instead of hanging.
// Distinct from WAIT_OBJECT_0 + n, WAIT_ABANDONED + n, WAIT_TIMEOUT and
// WAIT_FAILED. GetLastError() then gives ERROR_POSSIBLE_DEADLOCK.
#define NVS_WAIT_WOULD_DEADLOCK 0x00000200u

#define MAXIMUM_WAIT_OBJECTS 64u

// ---- critical sections (recursive) -----------------------------------------
struct CRITICAL_SECTION {
  void* impl;
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

// ---- threads -----------------------------------------------------------------
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID param);
typedef unsigned (*NVS_BEGINTHREAD_ROUTINE)(void* param);

#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

#ifndef NVS_HRESULT_DEFINED
#define NVS_HRESULT_DEFINED
typedef LONG HRESULT;
#endif
#ifndef S_OK
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#endif

// ---- class-library synchronisation objects ----------------------------------
class NVS_API CSyncObject {
 public:
  CSyncObject() : m_hObject(nullptr) {}
  virtual ~CSyncObject();
  CSyncObject(const CSyncObject&) = delete;
  CSyncObject& operator=(const CSyncObject&) = delete;

  // Waits up to dwTimeout ms for the object; TRUE when taken.
  virtual BOOL Lock(DWORD dwTimeout = INFINITE);
  virtual BOOL Unlock() = 0;
  operator HANDLE() const { return m_hObject; }

  HANDLE m_hObject;
};

// Recursive critical section: the owner may lock it again.
class NVS_API CCriticalSection : public CSyncObject {
 public:
  CCriticalSection();
  ~CCriticalSection() override;
  BOOL Lock(DWORD dwTimeout) override;
  BOOL Unlock() override;
  BOOL Lock() { return Lock(INFINITE); }
  operator CRITICAL_SECTION*() { return &m_sect; }
  // TRUE when the calling thread holds this section.
  BOOL IsLockedByCurrentThread();

  CRITICAL_SECTION m_sect;
};

// Event object, auto-reset unless bManualReset.
class NVS_API CEvent : public CSyncObject {
 public:
  explicit CEvent(BOOL bInitiallyOwn = FALSE, BOOL bManualReset = FALSE, LPCSTR lpszName = nullptr,
                  LPSECURITY_ATTRIBUTES lpsaAttribute = nullptr);
  ~CEvent() override;
  BOOL SetEvent();
  BOOL ResetEvent();
  BOOL Unlock() override { return TRUE; }
};

// Recursive mutex object.
class NVS_API CMutex : public CSyncObject {
 public:
  explicit CMutex(BOOL bInitiallyOwn = FALSE, LPCSTR lpszName = nullptr,
                  LPSECURITY_ATTRIBUTES lpsaAttribute = nullptr);
  ~CMutex() override;
  BOOL Unlock() override;
};

// The library's own sources and its tests also see the layer's calls; a host
// sees only the types and classes above.
#ifdef NVS_INTERNAL_HEADERS
#include "platform/internal/kernel.h"
#endif
