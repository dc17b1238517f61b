/*
 * Runs Run() on a worker thread that others steer through a queue of numeric commands, an
 * auto-reset event and a stop flag. Start creates the thread and posts command 2; Stop posts 7 and
 * polls for the end, while ForceEnd raises the flag, puts 7 first and joins. One process-wide lock
 * guards the handles, queues and fields of all instances, so it is released before any wait, sleep
 * or join. Instances started with the same lock name share one counted critical section, entered
 * by Lock and Unlock.
 */
#include "CThread.h"

#include <cerrno>
#include <map>
#include <string>

#include "TraceSite.h"
#include "platform/window.h"

struct NvsSharedThreadLock {
  int refs = 0;
  CRITICAL_SECTION cs;
  std::string name;
};

namespace {

// The class's process-wide lock and the shared locks by name. Held only
// around queue and field access.
struct Globals {
  Globals() { InitializeCriticalSection(&cs); }
  CRITICAL_SECTION cs;
  std::map<std::string, NvsSharedThreadLock*> locks;
};

// Allocated once and not freed, so threads still running at process exit find the lock intact.
Globals& G() {
  static Globals* g = new Globals();
  return *g;
}

// The destructor also releases the lock when Start or ForceEnd throws while holding it.
struct GLock {
  GLock() { EnterCriticalSection(&G().cs); }
  ~GLock() { LeaveCriticalSection(&G().cs); }
  GLock(const GLock&) = delete;
  GLock& operator=(const GLock&) = delete;
};

// Caller holds the class lock, which protects both the map and the counts. The first user of a
// name creates the entry with a count of 1.
NvsSharedThreadLock* acquireShared(const CString& name) {
  auto& locks = G().locks;
  auto it = locks.find(name.str());
  if (it != locks.end()) {
    it->second->refs++;
    return it->second;
  }
  auto* l = new NvsSharedThreadLock();
  l->refs = 1;
  l->name = name.str();
  InitializeCriticalSection(&l->cs);
  locks[l->name] = l;
  return l;
}

// Caller holds the class lock. With two users the first release leaves a count of 1; the second
// removes the name and frees the lock.
void releaseShared(NvsSharedThreadLock* l) {
  if (l == nullptr) return;
  if (--l->refs > 0) return;
  G().locks.erase(l->name);
  DeleteCriticalSection(&l->cs);
  delete l;
}

// Differs from STILL_ACTIVE, so an object that was never started does not count as running.
const DWORD kExitCodeNone = static_cast<DWORD>(-2);

}  // namespace

CThread::CThread(DWORD_PTR value1, DWORD_PTR value2)
    : m_bCommandQueue(FALSE),
      m_bSharedLock(FALSE),
      m_pSharedLock(nullptr),
      m_security{},
      m_pSecurity(nullptr),
      m_hThread(nullptr),
      m_hCommandEvent(nullptr),
      m_dwThreadId(0),
      m_nStackSize(0),
      m_dwExitCode(kExitCodeNone),
      m_nActivity(0),
      m_value1(value1),
      m_value2(value2),
      m_bStop(0) {}

CThread::~CThread() {
  if (IsRunning()) {
    try {
      ForceEnd(static_cast<DWORD>(-1), TRUE);
    } catch (...) {
      // A destructor never throws.
    }
  }
  HANDLE ev;
  {
    GLock g;
    ReleaseThreadLocked();
    ev = m_hCommandEvent;
    m_hCommandEvent = nullptr;
    m_commands.clear();
  }
  if (ev != nullptr) CloseHandle(ev);
}

void CThread::EnableCommandQueue(BOOL enable) {
  GLock g;
  m_bCommandQueue = enable ? TRUE : FALSE;
}

// Takes effect at the next Start that finds no shared lock held; a running thread keeps the one it
// has.
void CThread::UseSharedLock(BOOL enable, const char* name) {
  GLock g;
  m_bSharedLock = enable ? TRUE : FALSE;
  m_strName = name;
}

DWORD CThread::ThreadProc(LPVOID param) { return static_cast<CThread*>(param)->Run(); }

// Caller holds the class lock.
void CThread::ReleaseThreadLocked() {
  if (m_hThread != nullptr) {
    DWORD code = 0;
    // Read before the handle is closed, because GetExitCode has just this stored value afterwards.
    if (GetExitCodeThread(m_hThread, &code)) m_dwExitCode = code;
    CloseHandle(m_hThread);
    m_hThread = nullptr;
  }
  releaseShared(m_pSharedLock);
  m_pSharedLock = nullptr;
}

// An object can be started again once its earlier thread has ended. The class lock is held during
// creation, so a new worker that asks for its own handle or id waits until both are stored.
void CThread::Start() {
  {
    GLock g;
    if (m_hThread != nullptr) {
      DWORD code = 0;
      if (GetExitCodeThread(m_hThread, &code) && code == STILL_ACTIVE)
        throw CThreadException(2, "Thread is already started!");
      ReleaseThreadLocked();  // an earlier thread that has ended
    }
    if (m_bCommandQueue && m_hCommandEvent == nullptr) {
      m_hCommandEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
      if (m_hCommandEvent == nullptr) throw CThreadException(4, CThreadException::GetSystemErrorText(GetLastError()));
    }
    if (m_bSharedLock && m_pSharedLock == nullptr) m_pSharedLock = acquireShared(m_strName);
    // Cleared before the thread exists; otherwise the new worker could see the stop request of an
    // earlier run.
    InterlockedExchange(&m_bStop, 0);
    m_hThread = ::CreateThread(m_pSecurity, m_nStackSize, &CThread::ThreadProc, this, 0, &m_dwThreadId);
    if (m_hThread == nullptr) {
      // Saved first, since the cleanup calls may overwrite the last error.
      DWORD err = GetLastError();
      releaseShared(m_pSharedLock);
      m_pSharedLock = nullptr;
      throw CThreadException(1, CThreadException::GetSystemErrorText(err));
    }
    m_dwExitCode = STILL_ACTIVE;
  }
  if (!PostCommand(2)) {
    ForceEnd(static_cast<DWORD>(-1), TRUE);
    throw CThreadException(5, "command 2 not posted");
  }
  SetActivity(0);
}

// Asks the worker to end and waits; it does not raise the stop flag. The limit counts polls of 100
// ms, so 50 is about five seconds and a negative value waits without end. Returns 0 if the thread
// still runs, with its handle kept.
int CThread::Stop(DWORD& exitCode, int limit) {
  {
    GLock g;
    DWORD code = 0;
    if (m_hThread == nullptr || !GetExitCodeThread(m_hThread, &code) || code != STILL_ACTIVE) {
      ReleaseThreadLocked();
      exitCode = m_dwExitCode;
      return 1;
    }
  }
  if (!PostCommand(7)) throw CThreadException(5, "command 7 not posted");
  for (int polls = 0; IsRunning() && (limit < 0 || polls < limit); ++polls) Sleep(100);
  exitCode = GetExitCode();
  if (IsRunning()) return 0;
  GLock g;
  ReleaseThreadLocked();
  return 1;
}

// Does nothing without a thread handle. On the worker itself it throws, or with quiet set skips
// the join and just drops the handle. OnThreadEnd runs on the calling thread, and the given exit
// code replaces the real one.
void CThread::ForceEnd(DWORD exitCode, BOOL quiet) {
  HANDLE h;
  bool self;
  {
    GLock g;
    h = m_hThread;
    if (h == nullptr) return;
    self = GetCurrentThreadId() == m_dwThreadId;
    if (self && !quiet)
      throw CThreadException(3, CThreadException::GetSystemErrorText(EDEADLK));
    InterlockedExchange(&m_bStop, 1);
    if (m_bCommandQueue) {
      // Put at the front so that the worker meets it before commands already waiting.
      m_commands.push_front(7);
      if (m_hCommandEvent != nullptr) SetEvent(m_hCommandEvent);
    }
  }
  if (!self) {
    DWORD r = NvsJoinThread(h, 10000, "CThread::ForceEnd");
    // From a handler of the worker's own send: the send is answered first
    // (the worker's SendMessage gives 0), then the worker is joined.
    while (r == NVS_WAIT_WOULD_DEADLOCK && NvsReplyToSendFrom(GetThreadId(), 0))
      r = NvsJoinThread(h, 10000, "CThread::ForceEnd");
    if (r != WAIT_OBJECT_0)
      NVS_TRACE(TRACE_LEVEL_ERROR, "CThread::ForceEnd join of thread %u gave %u", static_cast<unsigned>(GetThreadId()),
                static_cast<unsigned>(r));
  }
  {
    GLock g;
    // The lock was free during the join, so another call may have released or replaced the handle
    // meanwhile.
    if (m_hThread == h) ReleaseThreadLocked();
    m_dwExitCode = exitCode;
    m_dwThreadId = 0;
  }
  OnThreadEnd();
}

// Drops a command equal to the last one queued: posting 7 to [2, 7] changes nothing, while [7, 2]
// becomes [7, 2, 7].
BOOL CThread::PostCommand(DWORD command) {
  GLock g;
  if (!m_bCommandQueue) return TRUE;  // no queue: nothing to post
  if (!m_commands.empty() && m_commands.back() == command) return TRUE;
  m_commands.push_back(command);
  if (m_hCommandEvent != nullptr) return SetEvent(m_hCommandEvent);
  return TRUE;
}

BOOL CThread::PostCommandFirst(DWORD command) {
  GLock g;
  if (!m_bCommandQueue) return TRUE;
  m_commands.push_front(command);
  if (m_hCommandEvent != nullptr) return SetEvent(m_hCommandEvent);
  return TRUE;
}

// 0 means an empty queue, so a queued command 0 cannot be told from none.
DWORD CThread::TakeCommand() {
  GLock g;
  if (m_commands.empty()) return 0;
  DWORD c = m_commands.front();
  m_commands.pop_front();
  return c;
}

// The queue is checked before the wait because the event remembers one signal, however many posts
// were made. A command taken by that first check leaves its signal set, so a later wait can return
// 0 with timedOut FALSE.
DWORD CThread::WaitForCommand(BOOL& timedOut, DWORD ms) {
  timedOut = FALSE;
  DWORD c = TakeCommand();
  if (c != 0) return c;
  HANDLE ev;
  {
    GLock g;
    ev = m_hCommandEvent;
  }
  if (ev == nullptr) {
    if (ms != INFINITE) Sleep(ms);
    timedOut = TRUE;
    return 0;
  }
  if (WaitForSingleObject(ev, ms) != WAIT_OBJECT_0) {
    timedOut = TRUE;
    return 0;
  }
  return TakeCommand();
}

void CThread::ClearCommands() {
  GLock g;
  m_commands.clear();
}

// The state is compared before the running check, so one set just before the thread ended still
// counts. A limit of 0 checks once.
int CThread::WaitForState(int state, int limit) {
  for (int polls = 0;; ++polls) {
    if (GetActivity() == state) return 1;
    if (!IsRunning()) return 0;
    if (limit >= 0 && polls >= limit) return 0;
    Sleep(100);
  }
}

// The pointer is copied under the class lock but entered after its release; waiting with it held
// would block all other CThread objects.
void CThread::Lock() {
  NvsSharedThreadLock* l;
  {
    GLock g;
    l = m_pSharedLock;
  }
  if (l != nullptr) EnterCriticalSection(&l->cs);
}

void CThread::Unlock() {
  NvsSharedThreadLock* l;
  {
    GLock g;
    l = m_pSharedLock;
  }
  if (l != nullptr) LeaveCriticalSection(&l->cs);
}

BOOL CThread::IsRunning() { return GetExitCode() == STILL_ACTIVE ? TRUE : FALSE; }

DWORD CThread::GetExitCode() {
  GLock g;
  if (m_hThread != nullptr) {
    DWORD code = 0;
    if (GetExitCodeThread(m_hThread, &code)) m_dwExitCode = code;
  }
  return m_dwExitCode;
}

BOOL CThread::SetPriority(int priority) {
  GLock g;
  if (m_hThread == nullptr) return FALSE;
  return SetThreadPriority(m_hThread, priority);
}

int CThread::GetPriority() {
  GLock g;
  if (m_hThread == nullptr) return THREAD_PRIORITY_ERROR_RETURN;
  return GetThreadPriority(m_hThread);
}

HANDLE CThread::GetHandle() {
  GLock g;
  return m_hThread;
}

DWORD CThread::GetThreadId() {
  GLock g;
  return m_dwThreadId;
}

int CThread::GetActivity() {
  GLock g;
  return m_nActivity;
}

void CThread::SetActivity(int state) {
  GLock g;
  m_nActivity = state;
}

void CThread::GetValues(DWORD_PTR& value1, DWORD_PTR& value2) {
  GLock g;
  value1 = m_value1;
  value2 = m_value2;
}

void CThread::SetValues(DWORD_PTR value1, DWORD_PTR value2) {
  GLock g;
  m_value1 = value1;
  m_value2 = value2;
}

// Copies the structure, but not the security descriptor it points to, which must stay valid until
// Start has used it.
void CThread::SetSecurityAttributes(const SECURITY_ATTRIBUTES* sa) {
  GLock g;
  if (sa == nullptr) {
    m_pSecurity = nullptr;
    return;
  }
  m_security = *sa;
  m_pSecurity = &m_security;
}

int CThread::SharedLockUsers(const char* name) {
  GLock g;
  auto it = G().locks.find(name != nullptr ? name : "");
  return it == G().locks.end() ? 0 : it->second->refs;
}

BOOL CThread::StopRequested() const { return NvsAtomicLoad(&m_bStop) != 0 ? TRUE : FALSE; }
