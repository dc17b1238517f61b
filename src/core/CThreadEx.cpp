#include "CThreadEx.h"

#include "TraceSite.h"
#include "platform/window.h"

namespace {

struct SectionGuard {
  explicit SectionGuard(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
  ~SectionGuard() { LeaveCriticalSection(cs_); }
  CRITICAL_SECTION* cs_;
};

}  // namespace

CThreadEx::CThreadEx()
    : m_hThread(nullptr),
      m_nThreadID(0),
      m_lSuspendCount(0),
      m_bKill(0),
      m_hKillEvent(nullptr),
      m_hJoin(nullptr),
      m_bDestroying(0),
      m_bStarted(0) {
  InitializeCriticalSection(&m_lock);
  InitialRes();
  CreateThread(CREATE_SUSPENDED, 0, nullptr);
}

CThreadEx::~CThreadEx() {
  InterlockedExchange(&m_bDestroying, 1);
  bool running;
  {
    SectionGuard g(&m_lock);
    running = m_hThread != nullptr && NvsAtomicLoad(&m_bStarted) != 0;
  }
  if (running) {
    // The derived class did not stop its thread before its parts went.
    NVS_TRACE(TRACE_LEVEL_ERROR, "CThreadEx::~CThreadEx thread %u still running, joining it",
              static_cast<unsigned>(m_nThreadID));
  }
  KillThread();
  HANDLE left;
  {
    SectionGuard g(&m_lock);
    left = m_hJoin;
  }
  if (left != nullptr) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "CThreadEx::~CThreadEx thread %u could not be joined",
              static_cast<unsigned>(m_nThreadID));
  }
  DeleteCriticalSection(&m_lock);
}

void CThreadEx::InitialRes() { m_hKillEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr); }

int CThreadEx::CreateThread(DWORD dwCreateFlags, UINT nStackSize, LPSECURITY_ATTRIBUTES lpSecurityAttrs) {
  SectionGuard g(&m_lock);  // the routine clears m_hThread under this lock
  if (m_hJoin != nullptr) return 0;  // a thread exists already
  InterlockedExchange(&m_lSuspendCount, (dwCreateFlags & CREATE_SUSPENDED) ? 1 : 0);
  unsigned id = 0;
  uintptr_t h = _beginthreadex(lpSecurityAttrs, nStackSize, &CThreadEx::ThreadRoutine, this, dwCreateFlags, &id);
  if (h == 0) {
    InterlockedExchange(&m_lSuspendCount, 0);
    return 0;
  }
  m_hJoin = reinterpret_cast<HANDLE>(h);
  m_hThread = m_hJoin;
  m_nThreadID = id;
  return 1;
}

unsigned CThreadEx::ThreadRoutine(void* param) {
  CThreadEx* self = static_cast<CThreadEx*>(param);
  InterlockedExchange(&self->m_bStarted, 1);
  int code = 0;
  // A thread released by the base destructor finds the derived parts gone:
  // it leaves without calling any virtual.
  if (NvsAtomicLoad(&self->m_bDestroying) == 0) {
    if (self->InitInstance()) code = self->Run();
    code = self->ExitInstance();
  }
  {
    SectionGuard g(&self->m_lock);
    self->m_hThread = nullptr;  // the private join handle stays with the owner
  }
  return static_cast<unsigned>(code);
}

DWORD CThreadEx::ResumeThread() {
  SectionGuard g(&m_lock);
  if (m_hThread == nullptr) return 0xFFFFFFFFu;
  LONG count = NvsAtomicLoad(&m_lSuspendCount);
  if (count < 1) return static_cast<DWORD>(count);
  DWORD prev = ::ResumeThread(m_hJoin);
  if (prev == 0xFFFFFFFFu) return prev;
  InterlockedDecrement(&m_lSuspendCount);
  return prev;
}

DWORD CThreadEx::SuspendThread() {
  HANDLE h;
  {
    SectionGuard g(&m_lock);
    if (m_hThread == nullptr) return 0;
    if (NvsAtomicLoad(&m_bKill) != 0) return 0xFFFFFFFFu;
    h = m_hJoin;
  }
  // Counted first: on the worker itself the call parks until resumed, and the
  // resumer reads the count.
  InterlockedIncrement(&m_lSuspendCount);
  DWORD prev = NvsPauseThread(h);
  if (prev == 0xFFFFFFFFu) InterlockedDecrement(&m_lSuspendCount);
  return prev;
}

int CThreadEx::SetThreadPriority(int nPriority) {
  SectionGuard g(&m_lock);
  if (m_hThread == nullptr) return 0;
  return ::SetThreadPriority(m_hJoin, nPriority);
}

int CThreadEx::GetThreadPriority() {
  SectionGuard g(&m_lock);
  if (m_hThread == nullptr) return 0;
  return ::GetThreadPriority(m_hJoin);
}

int CThreadEx::ThreadRunning() { return NvsAtomicLoad(&m_lSuspendCount) == 0 ? 1 : 0; }

int CThreadEx::InitInstance() { return m_hKillEvent != nullptr ? 1 : 0; }

int CThreadEx::Run() { return 0; }

int CThreadEx::ExitInstance() { return 0; }

void CThreadEx::DeclarePausePoints(BOOL declared) {
  HANDLE h;
  {
    SectionGuard g(&m_lock);
    h = m_hJoin;
  }
  if (h != nullptr) NvsDeclarePausePoints(h, declared);
}

int CThreadEx::PausePoint() {
  NvsPausePoint();
  return NvsAtomicLoad(&m_bKill) != 0 ? 1 : 0;
}

int CThreadEx::KillThread() {
  InterlockedExchange(&m_bKill, 1);
  HANDLE h;
  HANDLE ev;
  {
    SectionGuard g(&m_lock);
    h = m_hJoin;
    ev = m_hKillEvent;
  }
  if (h != nullptr) {
    if (ev != nullptr) SetEvent(ev);
    if (GetCurrentThreadId() == m_nThreadID) {
      // On the worker itself: it cannot wait for itself. The owner joins.
      NvsMarkThreadKilled(h);
      return 1;
    }
    // Release the start gate of a never-resumed thread, or every pause. The
    // thread stays parked until the count reaches 0, so every resume lands.
    while (NvsAtomicLoad(&m_lSuspendCount) >= 1) {
      if (ResumeThread() == 0xFFFFFFFFu) break;
    }
    // Then end a pause-aware Sleep or wait (and any pause still requested)
    // without touching the kill event.
    NvsMarkThreadKilled(h);
    DWORD r = WaitForSingleObject(h, INFINITE);
    if (r == NVS_WAIT_WOULD_DEADLOCK) {
      // The caller handles a message the worker sent and waits in that send:
      // the send is answered now (the worker's SendMessage gives 0), so the
      // worker can see the kill and end before anything of it is freed.
      NVS_TRACE(TRACE_LEVEL_WARN, "CThreadEx::KillThread from a handler of thread %u's send: the send is released",
                static_cast<unsigned>(m_nThreadID));
      while (r == NVS_WAIT_WOULD_DEADLOCK && NvsReplyToSendFrom(m_nThreadID, 0)) r = WaitForSingleObject(h, INFINITE);
      if (r == NVS_WAIT_WOULD_DEADLOCK) {
        NVS_TRACE(TRACE_LEVEL_ERROR, "CThreadEx::KillThread join of thread %u impossible", static_cast<unsigned>(m_nThreadID));
        return 1;
      }
    }
    SectionGuard g(&m_lock);
    if (m_hJoin == h) {
      CloseHandle(h);
      m_hJoin = nullptr;
      m_hThread = nullptr;
    }
  }
  {
    SectionGuard g(&m_lock);
    ev = m_hKillEvent;
    m_hKillEvent = nullptr;
  }
  if (ev != nullptr) CloseHandle(ev);
  return 1;
}
