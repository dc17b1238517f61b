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

#include <cstdarg>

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

// ---- handles ---------------------------------------------------------------
NVS_API BOOL CloseHandle(HANDLE h);

// ---- events ----------------------------------------------------------------
// Auto-reset events wake exactly one waiter per SetEvent; manual-reset events
// wake every waiter and stay signalled until ResetEvent. Names are ignored.
NVS_API HANDLE CreateEvent(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCSTR name);
NVS_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCSTR name);
NVS_API BOOL SetEvent(HANDLE h);
NVS_API BOOL ResetEvent(HANDLE h);

// ---- mutex (recursive, owned by a thread) ----------------------------------
NVS_API HANDLE CreateMutex(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCSTR name);
NVS_API HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCSTR name);
NVS_API BOOL ReleaseMutex(HANDLE h);

// ---- waits -----------------------------------------------------------------
// Works on events, mutexes and threads (a thread handle is signalled once the
// thread has ended). A wait by a thread on its own thread handle gives
// WAIT_FAILED at once. Time-outs are in ms (test clock applied), INFINITE = no
// limit. The waits are pause points of the calling thread. A timed wait that
// includes no thread handle returns WAIT_TIMEOUT early when the calling thread
// has been marked killed (it never consumes an object for that).
NVS_API DWORD WaitForSingleObject(HANDLE h, DWORD ms);
// Any-of wait over up to MAXIMUM_WAIT_OBJECTS handles; returns WAIT_OBJECT_0+i
// for the lowest signalled index. waitAll = TRUE waits until every object can
// be taken at once.
NVS_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms);

// Join helper for stop paths: waits without a time limit for the thread and
// traces (level 0x100) when the wait passes limitMs. Returns the wait result
// (WAIT_OBJECT_0, WAIT_FAILED or NVS_WAIT_WOULD_DEADLOCK).
NVS_API DWORD NvsJoinThread(HANDLE thread, DWORD limitMs, const char* what);

// ---- critical sections (recursive) -----------------------------------------
struct CRITICAL_SECTION {
  void* impl;
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;
NVS_API void InitializeCriticalSection(LPCRITICAL_SECTION cs);
NVS_API BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spin);
NVS_API void EnterCriticalSection(LPCRITICAL_SECTION cs);
NVS_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
NVS_API void LeaveCriticalSection(LPCRITICAL_SECTION cs);
NVS_API void DeleteCriticalSection(LPCRITICAL_SECTION cs);
// TRUE when the calling thread holds the section (at any depth).
NVS_API BOOL NvsCriticalSectionHeldByCurrentThread(LPCRITICAL_SECTION cs);
// Enter with a time-out in ms (INFINITE = no limit); TRUE when entered.
NVS_API BOOL NvsCriticalSectionTimedEnter(LPCRITICAL_SECTION cs, DWORD ms);

// ---- interlocked operations on 32-bit values --------------------------------
// Each returns what the platform call returns (new value for increment and
// decrement, old value for exchange, exchange-add and compare-exchange).
inline LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(volatile LONG* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(volatile LONG* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
// Plain atomic read of a 32-bit flag written by the functions above.
inline LONG NvsAtomicLoad(const volatile LONG* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }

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

// Starts a thread; CREATE_SUSPENDED holds it at its start gate until
// ResumeThread. The stack is at least PTHREAD_STACK_MIN (0 = default);
// security attributes are ignored. The id is written before the thread runs.
// Returns a handle (the caller closes it) or NULL with GetLastError set.
NVS_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, size_t stackSize, LPTHREAD_START_ROUTINE start,
                            LPVOID param, DWORD flags, LPDWORD threadId);
// The C runtime's thread start: same as CreateThread; returns the handle as a
// number, 0 on failure.
NVS_API uintptr_t _beginthreadex(void* security, unsigned stackSize, NVS_BEGINTHREAD_ROUTINE start,
                                 void* arglist, unsigned initflag, unsigned* thrdaddr);

NVS_API DWORD GetCurrentThreadId();
// Pseudo handle meaning "the calling thread" (accepted by the priority calls).
NVS_API HANDLE GetCurrentThread();
// The id of the thread behind a handle, 0 for a stale handle.
NVS_API DWORD GetThreadId(HANDLE thread);
// Decrements the thread's suspend count; returns the previous count, or
// 0xFFFFFFFF for a stale or non-thread handle. At 0 the thread leaves its
// start gate or its pause.
NVS_API DWORD ResumeThread(HANDLE thread);
// STILL_ACTIVE (259) while the thread has not ended, else its exit code.
NVS_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// Priorities are stored only.
NVS_API BOOL SetThreadPriority(HANDLE thread, int priority);
NVS_API int GetThreadPriority(HANDLE thread);

// Starts a detached worker for the function; the work item's own object flags
// stop it. Flags are accepted and ignored.
#define WT_EXECUTEDEFAULT 0x00000000u
#define WT_EXECUTELONGFUNCTION 0x00000010u
NVS_API BOOL QueueUserWorkItem(LPTHREAD_START_ROUTINE function, LPVOID context, ULONG flags);

// Sleeps ms (test clock applied); 0 yields. Pause point of the calling
// thread; returns early when the calling thread has been marked killed.
NVS_API void Sleep(DWORD ms);

// ---- cooperative pause -------------------------------------------------------
// Raises the thread's suspend count. From another thread it returns once the
// thread is parked (or has ended); on the calling thread itself it parks at
// once until resumed or killed. Returns the previous count, or 0xFFFFFFFF
// (count unchanged) when the handle is stale, the thread was marked killed,
// or the thread has left its start gate without having declared pause points.
NVS_API DWORD NvsPauseThread(HANDLE thread);
// Declares that the thread reaches pause points (NvsPausePoint, the layer's
// Sleep and waits) often enough to be paused while running.
NVS_API void NvsDeclarePausePoints(HANDLE thread, BOOL declared);
// Marks the thread killed: its pauses end and stay off, its Sleep and
// interruptible waits return early. No event is touched.
NVS_API void NvsMarkThreadKilled(HANDLE thread);
// On the calling thread: parks while a pause is requested; returns TRUE when
// the thread has been marked killed.
NVS_API BOOL NvsPausePoint();
// TRUE when the calling thread has been marked killed.
NVS_API BOOL NvsThreadKilled();
// TRUE while the thread is parked by a pause (at its gate or a pause point).
NVS_API BOOL NvsThreadParked(HANDLE thread);

// ---- contracts with the window layer -----------------------------------------
// The per-thread wake event: auto-reset, created lazily and owned by the
// layer (never close it). The window layer signals it when a message is posted
// or sent to that thread. NULL when no thread has that id (or it has ended).
NVS_API HANDLE NvsThreadWakeEvent(DWORD threadId);
// Hook consulted by every wait on a thread handle that has not ended: when it
// returns true for the joined thread's id, the wait gives
// NVS_WAIT_WOULD_DEADLOCK. NULL removes it.
NVS_API void NvsSetJoinDeadlockCheck(bool (*isServingSendFrom)(DWORD joinedThreadId));

// ---- last error, messages, COM ------------------------------------------------
NVS_API DWORD GetLastError();
NVS_API void SetLastError(DWORD code);

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))

// Only FORMAT_MESSAGE_FROM_SYSTEM is served: the text of errno `messageId`
// (strerror_r). With FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` is really a
// char** that receives a LocalAlloc'ed text (free with LocalFree). Returns the
// text length, 0 when there is no text.
NVS_API DWORD FormatMessage(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer,
                            DWORD size, va_list* args);
NVS_API DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer,
                             DWORD size, va_list* args);
NVS_API HANDLE LocalFree(HANDLE mem);
// The system text of an error number into buf (always terminated); "" when
// there is none. Returns buf.
NVS_API const char* NvsErrorText(DWORD code, char* buf, size_t size);

#ifndef NVS_HRESULT_DEFINED
#define NVS_HRESULT_DEFINED
typedef LONG HRESULT;
#endif
#ifndef S_OK
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#endif
#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2
NVS_API HRESULT CoInitialize(LPVOID reserved);
NVS_API HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
NVS_API void CoUninitialize();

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
  BOOL IsLockedByCurrentThread() { return NvsCriticalSectionHeldByCurrentThread(&m_sect); }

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
