// The kernel-layer calls the library itself makes (threads, events, waits,
// critical sections, last error). Not installed: a host sees only the types
// and synchronisation classes of platform/kernel.h.
#pragma once

#include <cstdarg>

#include "platform/kernel.h"

// ---- handles ---------------------------------------------------------------
BOOL CloseHandle(HANDLE h);

// ---- events ----------------------------------------------------------------
// Auto-reset events wake exactly one waiter per SetEvent; manual-reset events
// wake every waiter and stay signalled until ResetEvent. Names are ignored.
HANDLE CreateEvent(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCSTR name);
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);

// ---- mutex (recursive, owned by a thread) ----------------------------------
HANDLE CreateMutex(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCSTR name);
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCSTR name);
BOOL ReleaseMutex(HANDLE h);

// ---- waits -----------------------------------------------------------------
// Works on events, mutexes and threads (a thread handle is signalled once the
// thread has ended). A wait by a thread on its own thread handle gives
// WAIT_FAILED at once. Time-outs are in ms (test clock applied), INFINITE = no
// limit. The waits are pause points of the calling thread. A timed wait that
// includes no thread handle returns WAIT_TIMEOUT early when the calling thread
// has been marked killed (it never consumes an object for that).
DWORD WaitForSingleObject(HANDLE h, DWORD ms);
// Any-of wait over up to MAXIMUM_WAIT_OBJECTS handles; returns WAIT_OBJECT_0+i
// for the lowest signalled index. waitAll = TRUE waits until every object can
// be taken at once.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms);

// Join helper for stop paths: waits without a time limit for the thread and
// traces (level 0x100) when the wait passes limitMs. Returns the wait result
// (WAIT_OBJECT_0, WAIT_FAILED or NVS_WAIT_WOULD_DEADLOCK).
DWORD NvsJoinThread(HANDLE thread, DWORD limitMs, const char* what);
void InitializeCriticalSection(LPCRITICAL_SECTION cs);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spin);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);
// TRUE when the calling thread holds the section (at any depth).
BOOL NvsCriticalSectionHeldByCurrentThread(LPCRITICAL_SECTION cs);
// Enter with a time-out in ms (INFINITE = no limit); TRUE when entered.
BOOL NvsCriticalSectionTimedEnter(LPCRITICAL_SECTION cs, DWORD ms);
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
// Starts a thread; CREATE_SUSPENDED holds it at its start gate until
// ResumeThread. The stack is at least PTHREAD_STACK_MIN (0 = default);
// security attributes are ignored. The id is written before the thread runs.
// Returns a handle (the caller closes it) or NULL with GetLastError set.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, size_t stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID param, DWORD flags, LPDWORD threadId);
// The C runtime's thread start: same as CreateThread; returns the handle as a
// number, 0 on failure.
uintptr_t _beginthreadex(void* security, unsigned stackSize, NVS_BEGINTHREAD_ROUTINE start,
                         void* arglist, unsigned initflag, unsigned* thrdaddr);

DWORD GetCurrentThreadId();
// Pseudo handle meaning "the calling thread" (accepted by the priority calls).
HANDLE GetCurrentThread();
// The id of the thread behind a handle, 0 for a stale handle.
DWORD GetThreadId(HANDLE thread);
// Decrements the thread's suspend count; returns the previous count, or
// 0xFFFFFFFF for a stale or non-thread handle. At 0 the thread leaves its
// start gate or its pause.
DWORD ResumeThread(HANDLE thread);
// STILL_ACTIVE (259) while the thread has not ended, else its exit code.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// Priorities are stored only.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);

// Starts a detached worker for the function; the work item's own object flags
// stop it. Flags are accepted and ignored.
#define WT_EXECUTEDEFAULT 0x00000000u
#define WT_EXECUTELONGFUNCTION 0x00000010u
BOOL QueueUserWorkItem(LPTHREAD_START_ROUTINE function, LPVOID context, ULONG flags);

// Sleeps ms (test clock applied); 0 yields. Pause point of the calling
// thread; returns early when the calling thread has been marked killed.
void Sleep(DWORD ms);

// ---- cooperative pause -------------------------------------------------------
// Raises the thread's suspend count. From another thread it returns once the
// thread is parked (or has ended); on the calling thread itself it parks at
// once until resumed or killed. Returns the previous count, or 0xFFFFFFFF
// (count unchanged) when the handle is stale, the thread was marked killed,
// or the thread has left its start gate without having declared pause points.
DWORD NvsPauseThread(HANDLE thread);
// Declares that the thread reaches pause points (NvsPausePoint, the layer's
// Sleep and waits) often enough to be paused while running.
void NvsDeclarePausePoints(HANDLE thread, BOOL declared);
// Marks the thread killed: its pauses end and stay off, its Sleep and
// interruptible waits return early. No event is touched.
void NvsMarkThreadKilled(HANDLE thread);
// On the calling thread: parks while a pause is requested; returns TRUE when
// the thread has been marked killed.
BOOL NvsPausePoint();
// TRUE when the calling thread has been marked killed.
BOOL NvsThreadKilled();
// TRUE while the thread is parked by a pause (at its gate or a pause point).
BOOL NvsThreadParked(HANDLE thread);

// ---- contracts with the window layer -----------------------------------------
// The per-thread wake event: auto-reset, created lazily and owned by the
// layer (never close it). The window layer signals it when a message is posted
// or sent to that thread. NULL when no thread has that id (or it has ended).
HANDLE NvsThreadWakeEvent(DWORD threadId);
// Hook consulted by every wait on a thread handle that has not ended: when it
// returns true for the joined thread's id, the wait gives
// NVS_WAIT_WOULD_DEADLOCK. NULL removes it.
void NvsSetJoinDeadlockCheck(bool (*isServingSendFrom)(DWORD joinedThreadId));

// ---- last error, messages, COM ------------------------------------------------
DWORD GetLastError();
void SetLastError(DWORD code);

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
DWORD FormatMessage(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer,
                    DWORD size, va_list* args);
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer,
                     DWORD size, va_list* args);
HANDLE LocalFree(HANDLE mem);
// The system text of an error number into buf (always terminated); "" when
// there is none. Returns buf.
const char* NvsErrorText(DWORD code, char* buf, size_t size);
#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2
HRESULT CoInitialize(LPVOID reserved);
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();
