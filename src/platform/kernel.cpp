// Kernel objects and threads on POSIX threads.
//
// All object state is guarded by one process-wide mutex; every thread known
// to the layer has its own condition variable on which it waits, sleeps and
// parks. A signal hands an object directly to the first waiter that can take
// it (so an auto-reset event wakes exactly one waiter) and wakes that waiter's
// condition variable. Waiters hold references to the objects they wait on, so
// closing a handle during a wait only drops the table's reference.
#include "platform/kernel.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "TraceSite.h"
#include "platform/timer.h"

namespace {

enum class Kind { Event, Mutex, Thread };

struct Waiter;

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  Kind kind;
  // Raw pointers to Waiter objects on the stacks of blocked threads; waitImpl puts them in and
  // takes them out again before it returns.
  std::vector<Waiter*> waiters;  // FIFO order of arrival
};

struct EventObj : Object {
  EventObj(bool m, bool s) : Object(Kind::Event), manual(m), signalled(s) {}
  bool manual;
  bool signalled;
};

// Recursive: owner is the holder's layer id and count how often it was taken. Both are 0 when
// free; ids start at 1, so 0 is not mistaken for a thread.
struct MutexObj : Object {
  MutexObj() : Object(Kind::Mutex) {}
  DWORD owner = 0;
  uint32_t count = 0;
};

// Record of one thread, started by startThread or adopted by currentThread. The running thread
// holds a reference in t_self, so closing its handles does not end it; an open handle keeps the
// exit code readable after the thread is gone.
struct ThreadObj : Object {
  ThreadObj() : Object(Kind::Thread) {}
  DWORD id = 0;
  bool ended = false;
  DWORD exitCode = STILL_ACTIVE;
  int priority = THREAD_PRIORITY_NORMAL;
  LPTHREAD_START_ROUTINE start = nullptr;
  NVS_BEGINTHREAD_ROUTINE crtStart = nullptr;
  void* param = nullptr;
  // Cooperative pause.
  LONG suspend = 0;         // 1 at a CREATE_SUSPENDED start, raised by pauses
  bool started = false;     // left the start gate
  bool parked = false;      // parked at the gate or a pause point
  bool killed = false;      // NvsMarkThreadKilled
  bool pausePoints = false; // NvsDeclarePausePoints
  std::condition_variable cv;       // the thread waits here
  std::condition_variable stateCv;  // pausers wait here for `parked`
  uintptr_t wakeEvent = 0;          // handle of the lazily made wake event
};

struct Waiter {
  ThreadObj* self = nullptr;
  std::vector<std::shared_ptr<Object>> objs;
  bool all = false;
  // Index in objs of the object signalLocked handed over, -1 until then. It stays -1 for a wait on
  // all objects, which takes them itself.
  int satisfied = -1;
};

struct Kernel {
  std::mutex mu;
  std::unordered_map<uintptr_t, std::shared_ptr<Object>> handles;
  uintptr_t nextHandle = 0x1000;
  std::unordered_map<DWORD, std::weak_ptr<ThreadObj>> threads;
  DWORD nextTid = 1;
};

// Never destroyed: host threads may still call in during static destruction.
Kernel& K() {
  static Kernel* k = new Kernel();
  return *k;
}

std::atomic<bool (*)(DWORD)> g_joinCheck{nullptr};

thread_local DWORD t_lastError = 0;

#define NVS_PSEUDO_CURRENT_THREAD ((HANDLE)(intptr_t)-2)

// Callers hold K().mu, as for the other functions here that end in Locked. Handles are plain
// numbers, 0x1000, 0x1004, 0x1008 and so on, and are not given out again after a close, so a stale
// one fails the lookup instead of reaching a newer object.
uintptr_t insertLocked(std::shared_ptr<Object> obj) {
  Kernel& k = K();
  uintptr_t h = k.nextHandle;
  k.nextHandle += 4;
  k.handles.emplace(h, std::move(obj));
  return h;
}

void endThreadLocked(ThreadObj* t);

// Ends the thread's record when the thread exits. Constructed first on the
// layer's own threads, so destroyed after every other thread_local object of
// the thread (window guards included): joiners return only after those.
struct ThreadTls {
  std::shared_ptr<ThreadObj> obj;
  ~ThreadTls() {
    if (!obj) return;
    std::lock_guard<std::mutex> lk(K().mu);
    endThreadLocked(obj.get());
  }
};
thread_local ThreadTls t_self;
// Trivially destructible copy of the id: still readable by thread_local
// destructors that run after t_self's (critical sections, traces).
thread_local DWORD t_id = 0;

// Returns the caller's record, making one on the first call from a thread the layer did not start.
// That step takes K().mu, which is not recursive, so call this before locking.
ThreadObj* currentThread() {
  if (t_self.obj) return t_self.obj.get();
  auto t = std::make_shared<ThreadObj>();
  t->started = true;
  {
    std::lock_guard<std::mutex> lk(K().mu);
    t->id = K().nextTid++;
    K().threads[t->id] = t;
  }
  t_self.obj = t;
  t_id = t->id;
  return t.get();
}

std::shared_ptr<Object> lookupLocked(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  // The pseudo handle means whichever thread asks, so it is not in the table. It yields nullptr on
  // a thread without a record; GetCurrentThread rules that out by calling currentThread first.
  if (h == NVS_PSEUDO_CURRENT_THREAD) return t_self.obj;
  auto it = K().handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == K().handles.end()) return nullptr;
  return it->second;
}

template <class T>
std::shared_ptr<T> lookupKindLocked(HANDLE h, Kind kind) {
  auto o = lookupLocked(h);
  if (!o || o->kind != kind) return nullptr;
  return std::static_pointer_cast<T>(o);
}

// Tells whether me could take o now, without changing it. A mutex me already holds counts as
// available, which is what lets its owner lock it again.
bool availableLocked(Object* o, ThreadObj* me) {
  switch (o->kind) {
    case Kind::Event: return static_cast<EventObj*>(o)->signalled;
    case Kind::Mutex: {
      auto* m = static_cast<MutexObj*>(o);
      return m->owner == 0 || m->owner == me->id;
    }
    case Kind::Thread: return static_cast<ThreadObj*>(o)->ended;
  }
  return false;
}

// Applies the effect of a successful wait. Call it only after availableLocked said yes, since it
// overwrites a mutex's owner unchecked. Manual-reset events and ended threads stay as they are, so
// one signal serves any number of waits.
void takeLocked(Object* o, ThreadObj* me) {
  if (o->kind == Kind::Event) {
    auto* e = static_cast<EventObj*>(o);
    if (!e->manual) e->signalled = false;
  } else if (o->kind == Kind::Mutex) {
    auto* m = static_cast<MutexObj*>(o);
    m->owner = me->id;
    m->count++;
  }
}

bool tryTakeLocked(Object* o, ThreadObj* me) {
  if (!availableLocked(o, me)) return false;
  takeLocked(o, me);
  return true;
}

// The object may have become available: hand it to waiters in arrival order.
void signalLocked(Object* o) {
  std::vector<Waiter*> ws = o->waiters;
  for (Waiter* w : ws) {
    // Already served, but not yet awake to leave the list. Skipping it passes a second signal on:
    // with A and B waiting on an auto-reset event, two quick SetEvent calls release both.
    if (w->satisfied >= 0) continue;
    // A wait for all objects can't be given just this one, so it is woken to test its whole set
    // under the lock. Until it does, the object stays open to the waiters behind it.
    if (w->all) {
      w->self->cv.notify_all();
      continue;
    }
    // A waiter ahead took it, so those further back can't have it. A manual-reset event or an
    // ended thread stays available, and the loop goes on through the list.
    if (!availableLocked(o, w->self)) break;
    takeLocked(o, w->self);
    for (size_t i = 0; i < w->objs.size(); ++i) {
      if (w->objs[i].get() == o) {
        w->satisfied = static_cast<int>(i);
        break;
      }
    }
    w->self->cv.notify_all();
  }
}

void endThreadLocked(ThreadObj* t) {
  t->ended = true;
  // Covers an adopted thread, which has no routine to return a code, and a routine that returned
  // STILL_ACTIVE itself: an ended thread must not read as a running one.
  if (t->exitCode == STILL_ACTIVE) t->exitCode = 0;
  Kernel& k = K();
  auto it = k.threads.find(t->id);
  if (it != k.threads.end()) k.threads.erase(it);
  if (t->wakeEvent != 0) {
    k.handles.erase(t->wakeEvent);
    t->wakeEvent = 0;
  }
  // A pauser blocked in NvsPauseThread would otherwise wait for a parked flag that can no longer
  // come. The call after this releases the joiners.
  t->stateCv.notify_all();
  signalLocked(t);
}

// Parks the calling thread while a pause is requested and it is not killed.
void parkLocked(std::unique_lock<std::mutex>& lk, ThreadObj* me) {
  // Announced before the wait because NvsPauseThread blocks until it sees it. The cv also serves
  // waits and sleeps, so a wake for another reason just goes round the loop.
  me->parked = true;
  me->stateCv.notify_all();
  while (me->suspend > 0 && !me->killed) me->cv.wait(lk);
  me->parked = false;
}

bool pauseDueLocked(ThreadObj* me) { return me->started && me->suspend > 0 && !me->killed; }

std::chrono::steady_clock::time_point deadlineAfter(DWORD ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(NvsScaleTimeout(ms));
}

void* threadTrampoline(void* arg) {
  auto* holder = static_cast<std::shared_ptr<ThreadObj>*>(arg);
  // Takes over the reference startThread put on the heap. Keep this ahead of any other
  // thread_local object with a destructor, or t_self would not be the last one destroyed and
  // joiners could return too early.
  t_self.obj = std::move(*holder);
  delete holder;
  ThreadObj* me = t_self.obj.get();
  t_id = me->id;
  {
    std::unique_lock<std::mutex> lk(K().mu);
    // The start gate for CREATE_SUSPENDED. It counts as parked, so NvsPauseThread also works on a
    // thread that has not run yet. The gate opens once ResumeThread has brought the count back to
    // 0.
    if (me->suspend > 0) {
      me->parked = true;
      me->stateCv.notify_all();
      while (me->suspend > 0) me->cv.wait(lk);
      me->parked = false;
    }
    me->started = true;
  }
  DWORD code = me->crtStart != nullptr ? static_cast<DWORD>(me->crtStart(me->param)) : me->start(me->param);
  {
    std::lock_guard<std::mutex> lk(K().mu);
    // This stores just the code. The thread counts as ended later, when ~ThreadTls runs
    // endThreadLocked.
    me->exitCode = code;
  }
  return nullptr;
}

// Backs both wait functions. It resolves the handles, tries to take the objects at once, and
// otherwise queues w on each object and blocks on the thread's own cv until signalLocked hands one
// over, the whole set can be taken or time runs out. One bad handle fails the call before anything
// is taken.
DWORD waitImpl(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  ThreadObj* me = currentThread();
  Kernel& k = K();
  Waiter w;
  w.self = me;
  w.all = waitAll != FALSE;
  bool hasThread = false;
  std::vector<DWORD> joinIds;
  {
    std::lock_guard<std::mutex> lk(k.mu);
    for (DWORD i = 0; i < count; ++i) {
      auto o = lookupLocked(handles[i]);
      if (!o) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
      if (o->kind == Kind::Thread) {
        auto* t = static_cast<ThreadObj*>(o.get());
        if (t == me) {
          SetLastError(ERROR_POSSIBLE_DEADLOCK);
          return WAIT_FAILED;
        }
        hasThread = true;
        if (!t->ended) joinIds.push_back(t->id);
      }
      w.objs.push_back(std::move(o));
    }
  }
  // The window layer's check runs without the kernel lock: it may call in.
  if (!joinIds.empty()) {
    // Threads that had already ended are not in joinIds, so they need no check. A hit fails even a
    // poll with ms 0. Without a registered check this step is skipped.
    if (auto check = g_joinCheck.load()) {
      for (DWORD id : joinIds) {
        if (check(id)) {
          SetLastError(ERROR_POSSIBLE_DEADLOCK);
          return NVS_WAIT_WOULD_DEADLOCK;
        }
      }
    }
  }

  // Held from here to the first wait, so no signal can slip in between testing the objects and
  // queueing on them.
  std::unique_lock<std::mutex> lk(k.mu);
  // Tests the whole set before taking anything, so a wait for all objects never holds some of them
  // while it waits for the rest.
  auto tryAll = [&]() -> bool {
    for (auto& o : w.objs)
      if (!availableLocked(o.get(), me)) return false;
    for (auto& o : w.objs) takeLocked(o.get(), me);
    return true;
  };
  // The lowest index wins: if object 0 is unsignalled and 1 and 2 are signalled, this takes 1, the
  // call returns WAIT_OBJECT_0 + 1, and 2 stays signalled.
  auto tryAny = [&]() -> int {
    for (size_t i = 0; i < w.objs.size(); ++i)
      if (tryTakeLocked(w.objs[i].get(), me)) return static_cast<int>(i);
    return -1;
  };
  if (w.all) {
    if (tryAll()) return WAIT_OBJECT_0;
  } else {
    int i = tryAny();
    if (i >= 0) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
  }
  if (ms == 0) return WAIT_TIMEOUT;

  const bool infinite = ms == INFINITE;
  const auto deadline = infinite ? std::chrono::steady_clock::time_point::max() : deadlineAfter(ms);
  for (auto& o : w.objs) o->waiters.push_back(&w);
  DWORD result = WAIT_TIMEOUT;
  for (;;) {
    // Comes before the pause and the kill flag: the object is already taken in this thread's name,
    // and any other result would lose the event or leave the mutex locked.
    if (w.satisfied >= 0) {
      result = WAIT_OBJECT_0 + static_cast<DWORD>(w.satisfied);
      break;
    }
    if (w.all && tryAll()) {
      result = WAIT_OBJECT_0;
      break;
    }
    // w stays queued while parked, so an object signalled meanwhile can still be handed over and
    // is reported after the resume. The deadline keeps running.
    if (pauseDueLocked(me)) {
      parkLocked(lk, me);
      continue;
    }
    // A killed thread leaves a finite wait early, with WAIT_TIMEOUT. Infinite waits and waits that
    // include a thread go on, so its joins still complete.
    if (me->killed && !infinite && !hasThread) break;
    if (infinite) {
      me->cv.wait(lk);
    } else if (me->cv.wait_until(lk, deadline) == std::cv_status::timeout) {
      // The handover may have happened between the timeout and getting the lock back; that still
      // counts as success.
      if (w.satisfied >= 0) continue;
      if (w.all && tryAll()) {
        result = WAIT_OBJECT_0;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
  }
  // w dies with this call, so no list may keep its address. A handle passed twice queued it twice,
  // and remove drops both entries.
  for (auto& o : w.objs) {
    auto& v = o->waiters;
    v.erase(std::remove(v.begin(), v.end(), &w), v.end());
  }
  return result;
}

HANDLE startThread(size_t stackSize, LPTHREAD_START_ROUTINE start, NVS_BEGINTHREAD_ROUTINE crtStart, void* param,
                   DWORD flags, DWORD* idOut) {
  if (start == nullptr && crtStart == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto t = std::make_shared<ThreadObj>();
  t->start = start;
  t->crtStart = crtStart;
  t->param = param;
  t->suspend = (flags & CREATE_SUSPENDED) ? 1 : 0;
  uintptr_t h;
  {
    std::lock_guard<std::mutex> lk(K().mu);
    t->id = K().nextTid++;
    K().threads[t->id] = t;
    h = insertLocked(t);
  }
  // Written before the thread exists, so its routine can already read the id through this pointer.
  if (idOut != nullptr) *idOut = t->id;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Joining is a wait on the ThreadObj and pthread_join is not used, so the pthread has to free
  // its own resources.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize != 0) {
    // A floor well above PTHREAD_STACK_MIN: sanitizers and the C++ runtime
    // need more than the bare minimum.
    size_t floor = std::max<size_t>(PTHREAD_STACK_MIN, 256 * 1024);
    size_t sz = std::max(stackSize, floor);
    // Rounds up to a multiple of 4096: 300000 becomes 303104. A stackSize of 0 skips this block
    // and keeps the system's default.
    sz = (sz + 4095) & ~static_cast<size_t>(4095);
    pthread_attr_setstacksize(&attr, sz);
  }
  // The new thread deletes holder; if pthread_create fails, it is deleted here. Its reference
  // keeps the record alive even if the caller closes the handle before the thread gets going.
  auto* holder = new std::shared_ptr<ThreadObj>(t);
  pthread_t pt;
  int rc = pthread_create(&pt, &attr, threadTrampoline, holder);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete holder;
    std::lock_guard<std::mutex> lk(K().mu);
    K().threads.erase(t->id);
    K().handles.erase(h);
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  return reinterpret_cast<HANDLE>(h);
}

std::shared_ptr<ThreadObj> lookupThread(HANDLE h) {
  std::lock_guard<std::mutex> lk(K().mu);
  return lookupKindLocked<ThreadObj>(h, Kind::Thread);
}

}  // namespace

// ---- handles -------------------------------------------------------------
BOOL CloseHandle(HANDLE h) {
  std::shared_ptr<Object> dropped;  // destroyed outside the lock
  {
    std::lock_guard<std::mutex> lk(K().mu);
    auto it = K().handles.find(reinterpret_cast<uintptr_t>(h));
    if (it == K().handles.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    dropped = std::move(it->second);
    K().handles.erase(it);
  }
  return TRUE;
}

// ---- events --------------------------------------------------------------
HANDLE CreateEvent(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR) {
  // Name and security attributes are ignored: two events created under one name are separate
  // objects.
  auto e = std::make_shared<EventObj>(manualReset != FALSE, initialState != FALSE);
  std::lock_guard<std::mutex> lk(K().mu);
  return reinterpret_cast<HANDLE>(insertLocked(std::move(e)));
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCSTR name) {
  return CreateEvent(sa, manualReset, initialState, name);
}

BOOL SetEvent(HANDLE h) {
  std::lock_guard<std::mutex> lk(K().mu);
  auto e = lookupKindLocked<EventObj>(h, Kind::Event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Set first, then offered: signalLocked clears an auto-reset event again when a waiter takes it.
  // With nobody waiting it stays set for the next wait, and setting it twice before that counts
  // once.
  e->signalled = true;
  signalLocked(e.get());
  return TRUE;
}

BOOL ResetEvent(HANDLE h) {
  std::lock_guard<std::mutex> lk(K().mu);
  auto e = lookupKindLocked<EventObj>(h, Kind::Event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A waiter that was already handed the event still returns success, even if it has not woken
  // yet.
  e->signalled = false;
  return TRUE;
}

// ---- mutex ---------------------------------------------------------------
HANDLE CreateMutex(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR) {
  auto m = std::make_shared<MutexObj>();
  if (initialOwner) {
    // Asked for before the lock below, because currentThread may take the same mutex.
    m->owner = currentThread()->id;
    m->count = 1;
  }
  std::lock_guard<std::mutex> lk(K().mu);
  return reinterpret_cast<HANDLE>(insertLocked(std::move(m)));
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCSTR name) {
  return CreateMutex(sa, initialOwner, name);
}

BOOL ReleaseMutex(HANDLE h) {
  DWORD me = currentThread()->id;
  std::lock_guard<std::mutex> lk(K().mu);
  auto m = lookupKindLocked<MutexObj>(h, Kind::Mutex);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (m->owner != me || m->count == 0) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  // Taken twice, the count goes from 2 to 1 on the first release and the mutex stays held. The
  // second release frees it, and signalLocked can make the next waiter its owner before that
  // thread even wakes.
  if (--m->count == 0) {
    m->owner = 0;
    signalLocked(m.get());
  }
  return TRUE;
}

// ---- waits ---------------------------------------------------------------
DWORD WaitForSingleObject(HANDLE h, DWORD ms) { return waitImpl(1, &h, FALSE, ms); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
  return waitImpl(count, handles, waitAll, ms);
}

// limitMs only sets when the warning is traced; the wait after it has no limit. Failures and
// NVS_WAIT_WOULD_DEADLOCK come back at once, so WAIT_OBJECT_0 alone means that the thread has
// ended.
DWORD NvsJoinThread(HANDLE thread, DWORD limitMs, const char* what) {
  DWORD r = WaitForSingleObject(thread, limitMs);
  if (r != WAIT_TIMEOUT) return r;
  NVS_TRACE(TRACE_LEVEL_WARN, "%s: thread still running after %u ms, waiting for it", what ? what : "join",
            static_cast<unsigned>(limitMs));
  return WaitForSingleObject(thread, INFINITE);
}

// ---- critical sections ---------------------------------------------------
namespace {
// m does the locking. owner and depth are kept beside it because a std::recursive_mutex can't tell
// who holds it.
struct CsImpl {
  std::recursive_mutex m;
  std::atomic<DWORD> owner{0};  // layer id of the holder, 0 when free
  uint32_t depth = 0;            // written only by the holder
};
CsImpl* csImpl(LPCRITICAL_SECTION cs) { return static_cast<CsImpl*>(cs->impl); }
// Call with m held. Relaxed order is enough for owner: a thread compares it with its own id, a
// value that no other thread stores.
void csTaken(CsImpl* c) {
  if (c->depth++ == 0) c->owner.store(GetCurrentThreadId(), std::memory_order_relaxed);
}
}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  if (cs != nullptr) cs->impl = new CsImpl();
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD) {
  InitializeCriticalSection(cs);
  return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
  CsImpl* c = csImpl(cs);
  c->m.lock();
  csTaken(c);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  CsImpl* c = csImpl(cs);
  if (!c->m.try_lock()) return FALSE;
  csTaken(c);
  return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  CsImpl* c = csImpl(cs);
  // Unlocking a std::recursive_mutex that the thread does not hold is undefined behaviour, so a
  // stray leave does nothing.
  if (c->owner.load(std::memory_order_relaxed) != GetCurrentThreadId() || c->depth == 0) return;  // not held
  // Must come before the unlock: after it another thread may have entered and stored its own id,
  // which this would wipe out.
  if (--c->depth == 0) c->owner.store(0, std::memory_order_relaxed);
  c->m.unlock();
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  if (cs == nullptr) return;
  delete csImpl(cs);
  cs->impl = nullptr;
}

BOOL NvsCriticalSectionHeldByCurrentThread(LPCRITICAL_SECTION cs) {
  if (cs == nullptr || cs->impl == nullptr) return FALSE;
  return csImpl(cs)->owner.load(std::memory_order_relaxed) == GetCurrentThreadId() ? TRUE : FALSE;
}

BOOL NvsCriticalSectionTimedEnter(LPCRITICAL_SECTION cs, DWORD ms) {
  CsImpl* c = csImpl(cs);
  if (ms == INFINITE) {
    c->m.lock();
    csTaken(c);
    return TRUE;
  }
  // A timed enter retries try_lock with a short, growing pause rather than
  // use the mutex's own timed lock: that one is pthread_mutex_clocklock,
  // which the thread checker does not see, so it would take every timed
  // enter for no lock at all and every leave for a stray unlock.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(NvsScaleTimeout(ms));
  // Doubles from 20 microseconds to 1280 and stays there. Each sleep is cut to the time left, and
  // the lock is tried again after the last one.
  std::chrono::microseconds pause(20);
  while (!c->m.try_lock()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return FALSE;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
    if (pause < std::chrono::microseconds(1000)) pause *= 2;
  }
  csTaken(c);
  return TRUE;
}

// ---- threads -------------------------------------------------------------
HANDLE CreateThread(LPSECURITY_ATTRIBUTES, size_t stackSize, LPTHREAD_START_ROUTINE start, LPVOID param,
                    DWORD flags, LPDWORD threadId) {
  return startThread(stackSize, start, nullptr, param, flags, threadId);
}

uintptr_t _beginthreadex(void*, unsigned stackSize, NVS_BEGINTHREAD_ROUTINE start, void* arglist,
                         unsigned initflag, unsigned* thrdaddr) {
  DWORD id = 0;
  HANDLE h = startThread(stackSize, nullptr, start, arglist, initflag, &id);
  if (h != nullptr && thrdaddr != nullptr) *thrdaddr = id;
  return reinterpret_cast<uintptr_t>(h);
}

// The plain copy comes first, which also avoids t_self once its destructor has run.
DWORD GetCurrentThreadId() { return t_id != 0 ? t_id : currentThread()->id; }

HANDLE GetCurrentThread() {
  currentThread();
  return NVS_PSEUDO_CURRENT_THREAD;
}

DWORD GetThreadId(HANDLE thread) {
  auto t = lookupThread(thread);
  return t ? t->id : 0;
}

DWORD ResumeThread(HANDLE thread) {
  std::lock_guard<std::mutex> lk(K().mu);
  auto t = lookupKindLocked<ThreadObj>(thread, Kind::Thread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0xFFFFFFFFu;
  }
  // Returns the count before the call. After two pauses the first resume returns 2 and the thread
  // stays parked; the second returns 1 and lets it go.
  LONG prev = t->suspend;
  if (prev > 0) {
    t->suspend--;
    t->cv.notify_all();
    // A pauser may still be waiting for the thread to park; a count back at 0 releases it.
    t->stateCv.notify_all();
  }
  return static_cast<DWORD>(prev);
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  // lookupThread takes and drops the lock itself, so it is locked again for the read. t keeps the
  // record alive if the handle is closed in between.
  auto t = lookupThread(thread);
  if (!t || exitCode == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lk(K().mu);
  *exitCode = t->exitCode;
  return TRUE;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  std::lock_guard<std::mutex> lk(K().mu);
  auto t = lookupKindLocked<ThreadObj>(thread, Kind::Thread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Kept for GetThreadPriority; no scheduling call is made.
  t->priority = priority;
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  std::lock_guard<std::mutex> lk(K().mu);
  auto t = lookupKindLocked<ThreadObj>(thread, Kind::Thread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  return t->priority;
}

// Each item gets a thread of its own. Its handle can be closed at once because the thread holds
// its own reference to the record.
BOOL QueueUserWorkItem(LPTHREAD_START_ROUTINE function, LPVOID context, ULONG) {
  HANDLE h = CreateThread(nullptr, 0, function, context, 0, nullptr);
  if (h == nullptr) return FALSE;
  CloseHandle(h);
  return TRUE;
}

// Also a pause point, even for 0 ms. Time spent parked counts towards the sleep, and a killed
// thread returns at once, even from an infinite sleep.
void Sleep(DWORD ms) {
  ThreadObj* me = currentThread();
  std::unique_lock<std::mutex> lk(K().mu);
  if (pauseDueLocked(me)) parkLocked(lk, me);
  if (ms == 0) {
    lk.unlock();
    sched_yield();
    return;
  }
  const bool infinite = ms == INFINITE;
  const auto deadline = infinite ? std::chrono::steady_clock::time_point::max() : deadlineAfter(ms);
  for (;;) {
    if (me->killed) return;
    if (pauseDueLocked(me)) {
      parkLocked(lk, me);
      continue;
    }
    if (infinite) {
      me->cv.wait(lk);
    } else if (me->cv.wait_until(lk, deadline) == std::cv_status::timeout &&
               std::chrono::steady_clock::now() >= deadline) {
      return;
    }
  }
}

// ---- cooperative pause ---------------------------------------------------
DWORD NvsPauseThread(HANDLE thread) {
  ThreadObj* me = currentThread();
  std::unique_lock<std::mutex> lk(K().mu);
  auto t = lookupKindLocked<ThreadObj>(thread, Kind::Thread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0xFFFFFFFFu;
  }
  if (t->killed) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0xFFFFFFFFu;
  }
  LONG prev = t->suspend;
  // A thread may pause itself without declared pause points; it returns from here when another
  // thread resumes it or marks it killed.
  if (t.get() == me) {
    t->suspend++;
    parkLocked(lk, me);
    return static_cast<DWORD>(prev);
  }
  // A running thread without declared pause points might not reach one, and the wait below could
  // then block without end. One that has not started is accepted, as it parks at its gate.
  if (t->started && !t->ended && !t->pausePoints) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0xFFFFFFFFu;
  }
  t->suspend++;
  // Gets the target out of a sleep or wait so that it parks now, not when its time is up. The loop
  // below also ends if the thread ends, is killed or is resumed before it parked.
  t->cv.notify_all();
  while (!(t->parked || t->ended || t->killed || t->suspend == 0)) t->stateCv.wait(lk);
  return static_cast<DWORD>(prev);
}

void NvsDeclarePausePoints(HANDLE thread, BOOL declared) {
  std::lock_guard<std::mutex> lk(K().mu);
  auto t = lookupKindLocked<ThreadObj>(thread, Kind::Thread);
  if (t) t->pausePoints = declared != FALSE;
}

// Stops nothing by force. The flag stays set, parked and sleeping threads are woken to see it, and
// running code has to ask NvsPausePoint or NvsThreadKilled.
void NvsMarkThreadKilled(HANDLE thread) {
  std::lock_guard<std::mutex> lk(K().mu);
  auto t = lookupKindLocked<ThreadObj>(thread, Kind::Thread);
  if (!t) return;
  t->killed = true;
  t->cv.notify_all();
  t->stateCv.notify_all();
}

BOOL NvsPausePoint() {
  ThreadObj* me = currentThread();
  std::unique_lock<std::mutex> lk(K().mu);
  if (pauseDueLocked(me)) parkLocked(lk, me);
  return me->killed ? TRUE : FALSE;
}

BOOL NvsThreadKilled() {
  ThreadObj* me = currentThread();
  std::lock_guard<std::mutex> lk(K().mu);
  return me->killed ? TRUE : FALSE;
}

BOOL NvsThreadParked(HANDLE thread) {
  std::lock_guard<std::mutex> lk(K().mu);
  auto t = lookupKindLocked<ThreadObj>(thread, Kind::Thread);
  return (t && t->parked) ? TRUE : FALSE;
}

// ---- window-layer contracts ----------------------------------------------
HANDLE NvsThreadWakeEvent(DWORD threadId) {
  if (threadId == 0) return nullptr;
  if (t_self.obj == nullptr) currentThread();  // the caller may ask for itself
  std::lock_guard<std::mutex> lk(K().mu);
  auto it = K().threads.find(threadId);
  if (it == K().threads.end()) return nullptr;
  auto t = it->second.lock();
  if (!t || t->ended) return nullptr;
  // Auto-reset and made on first request; later calls return the same handle. It belongs to the
  // thread, and endThreadLocked removes it.
  if (t->wakeEvent == 0) t->wakeEvent = insertLocked(std::make_shared<EventObj>(false, false));
  return reinterpret_cast<HANDLE>(t->wakeEvent);
}

void NvsSetJoinDeadlockCheck(bool (*isServingSendFrom)(DWORD joinedThreadId)) {
  g_joinCheck.store(isServingSendFrom);
}

// ---- last error, messages, COM -------------------------------------------
DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

const char* NvsErrorText(DWORD code, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return buf;
  buf[0] = '\0';
  char tmp[256];
  // The GNU strerror_r may return a constant string and leave tmp untouched, so the result is read
  // through text. A code it doesn't know leaves buf empty.
  const char* text = strerror_r(static_cast<int>(code), tmp, sizeof tmp);
  if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) return buf;
  std::snprintf(buf, size, "%s", text);
  return buf;
}

DWORD FormatMessage(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPSTR buffer, DWORD size, va_list*) {
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  char text[256];
  NvsErrorText(messageId, text, sizeof text);
  size_t len = std::strlen(text);
  if (len == 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) *reinterpret_cast<char**>(buffer) = nullptr;
    return 0;
  }
  // In this mode buffer is really the address of a char*, which receives a malloc block that the
  // caller gives back through LocalFree. size is not used.
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    char* p = static_cast<char*>(std::malloc(len + 1));
    if (p == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    std::memcpy(p, text, len + 1);
    *reinterpret_cast<char**>(buffer) = p;
    return static_cast<DWORD>(len);
  }
  if (size == 0) return 0;
  // Cuts the text to fit with its terminator: 11 characters into a size of 8 gives 7 and the zero.
  if (len >= size) len = size - 1;
  std::memcpy(buffer, text, len);
  buffer[len] = '\0';
  return static_cast<DWORD>(len);
}

DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     va_list* args) {
  return FormatMessage(flags, source, messageId, languageId, buffer, size, args);
}

HANDLE LocalFree(HANDLE mem) {
  std::free(mem);
  return nullptr;
}

HRESULT CoInitialize(LPVOID) { return S_OK; }
HRESULT CoInitializeEx(LPVOID, DWORD) { return S_OK; }
void CoUninitialize() {}

// ---- class-library synchronisation objects --------------------------------
CSyncObject::~CSyncObject() = default;

// A timeout, a failed wait and NVS_WAIT_WOULD_DEADLOCK all come back as FALSE.
BOOL CSyncObject::Lock(DWORD dwTimeout) {
  return WaitForSingleObject(m_hObject, dwTimeout) == WAIT_OBJECT_0 ? TRUE : FALSE;
}

CCriticalSection::CCriticalSection() { InitializeCriticalSection(&m_sect); }
CCriticalSection::~CCriticalSection() { DeleteCriticalSection(&m_sect); }

BOOL CCriticalSection::Lock(DWORD dwTimeout) { return NvsCriticalSectionTimedEnter(&m_sect, dwTimeout); }
BOOL CCriticalSection::IsLockedByCurrentThread() { return NvsCriticalSectionHeldByCurrentThread(&m_sect); }

BOOL CCriticalSection::Unlock() {
  LeaveCriticalSection(&m_sect);
  return TRUE;
}

CEvent::CEvent(BOOL bInitiallyOwn, BOOL bManualReset, LPCSTR lpszName, LPSECURITY_ATTRIBUTES lpsa) {
  // The flags change places here: CreateEvent takes manual reset first and the initial state
  // second.
  m_hObject = ::CreateEvent(lpsa, bManualReset, bInitiallyOwn, lpszName);
}
CEvent::~CEvent() {
  if (m_hObject != nullptr) ::CloseHandle(m_hObject);
  m_hObject = nullptr;
}
BOOL CEvent::SetEvent() { return ::SetEvent(m_hObject); }
BOOL CEvent::ResetEvent() { return ::ResetEvent(m_hObject); }

CMutex::CMutex(BOOL bInitiallyOwn, LPCSTR lpszName, LPSECURITY_ATTRIBUTES lpsa) {
  m_hObject = ::CreateMutex(lpsa, bInitiallyOwn, lpszName);
}
CMutex::~CMutex() {
  if (m_hObject != nullptr) ::CloseHandle(m_hObject);
  m_hObject = nullptr;
}
BOOL CMutex::Unlock() { return ::ReleaseMutex(m_hObject); }
