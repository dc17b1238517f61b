// CThreadEx with a probe subclass and real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "CThreadEx.h"
#include "platform/kernel.h"
#include "platform/timer.h"
#include "platform/window.h"

namespace {

// Drives CThreadEx through real threads and checks return values, suspend counts and the calls
// made to the virtuals. Probe runs one of these modes and counts its progress in atomics, which
// the test thread polls with WaitFor or reads after KillThread has joined the worker. A thread
// starts held at a gate with a suspend count of 1, so a test calls ResumeThread before it expects
// progress. Smaller subclasses cover the kill event, a destructor without a kill, and deletion
// during a send.
enum class Mode { Loop, SleepLong, ReturnAtOnce, KillSelf, SuspendSelf };

// A worker whose behaviour is picked by mode. Its counters are atomic because the worker writes
// them while the test reads them.
class Probe : public CThreadEx {
 public:
  explicit Probe(Mode mode, bool pausePoints = true) : mode_(mode) {
    if (pausePoints) DeclarePausePoints();
    // Copied now because m_hThread reads null once the routine has ended, and tests still wait on
    // the thread after that.
    handle = m_hThread;
  }
  // The kill belongs in this destructor: the worker uses Probe's members and overrides, which are
  // gone by the time the base destructor runs.
  ~Probe() override { KillThread(); }

  int InitInstance() override {
    inits++;
    return CThreadEx::InitInstance();
  }
  int Run() override {
    runs++;
    // Stays at -1 if Run is never entered, so 1 proves that the kill flag was set before Run
    // began.
    killSeenAtRun = NvsAtomicLoad(&m_bKill);
    switch (mode_) {
      case Mode::Loop:
        while (!PausePoint()) {
          passes++;
          Sleep(2);
        }
        break;
      case Mode::SleepLong:
        while (NvsAtomicLoad(&m_bKill) == 0) {
          // Counted once before each sleep, so a count that stays at 1 shows the first sleep has
          // not ended.
          passes++;
          Sleep(50000);  // pause-aware and ended by the kill
        }
        break;
      case Mode::ReturnAtOnce:
        break;
      // The worker cannot join itself, so both calls must return without waiting; the owner's
      // later call joins and releases.
      case Mode::KillSelf:
        selfKill = KillThread();
        selfKill2 = KillThread();
        break;
      case Mode::SuspendSelf:
        // The two increments bracket the suspension: 1 while parked, 2 once released.
        passes++;
        selfSuspend = SuspendThread();  // parks here until resumed
        passes++;
        break;
    }
    return 11;  // replaced by ExitInstance's result
  }
  int ExitInstance() override {
    exits++;
    // The base result is dropped; 77 is what the exit code test looks for.
    CThreadEx::ExitInstance();
    return 77;
  }

  Mode mode_;
  HANDLE handle = nullptr;  // the thread's handle as seen after construction
  std::atomic<int> inits{0}, runs{0}, exits{0}, passes{0};
  std::atomic<LONG> killSeenAtRun{-1};
  std::atomic<int> selfKill{0}, selfKill2{0};
  std::atomic<DWORD> selfSuspend{12345};
};

// Polls for up to 5 seconds. The unsigned tick difference stays right when the counter wraps. A
// failed ASSERT_GE leaves only this helper, so the calling test goes on.
void WaitFor(const std::atomic<int>& v, int atLeast) {
  DWORD t0 = GetTickCount();
  while (v.load() < atLeast && GetTickCount() - t0 < 5000) Sleep(1);
  ASSERT_GE(v.load(), atLeast);
}

TEST(CThreadEx, NeverResumedThenDestroyedRunsVirtualsOnceWithKillFlag) {
  auto* p = new Probe(Mode::Loop);
  EXPECT_EQ(p->ThreadRunning(), 0);
  EXPECT_EQ(p->m_lSuspendCount, 1);
  EXPECT_NE(p->m_hThread, nullptr);
  EXPECT_NE(p->m_nThreadID, 0u);
  Sleep(20);
  EXPECT_EQ(p->inits.load(), 0);  // held at its gate
  // The kill opens the gate with the flag already set, so each virtual runs once and the loop ends
  // at its first PausePoint. The destructor's second kill then finds the handles already null.
  p->KillThread();  // what the destructor does first
  EXPECT_EQ(p->inits.load(), 1);
  EXPECT_EQ(p->runs.load(), 1);
  EXPECT_EQ(p->exits.load(), 1);
  EXPECT_EQ(p->killSeenAtRun.load(), 1);
  EXPECT_EQ(p->m_hThread, nullptr);
  EXPECT_EQ(p->m_hKillEvent, nullptr);
  delete p;
}

TEST(CThreadEx, ExitCodeIsExitInstanceResult) {
  Probe p(Mode::ReturnAtOnce);
  HANDLE h = p.handle;
  EXPECT_EQ(p.ResumeThread(), 1u);
  EXPECT_EQ(p.ThreadRunning(), 1);
  EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  // The code must be read before KillThread, which releases the handle.
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 77u);
  // The routine ended by itself: no visible thread any more.
  EXPECT_EQ(p.m_hThread, nullptr);
  EXPECT_EQ(p.SuspendThread(), 0u);
  EXPECT_EQ(p.ResumeThread(), 0xFFFFFFFFu);
  EXPECT_EQ(p.GetThreadPriority(), 0);
  EXPECT_EQ(p.SetThreadPriority(1), 0);
  EXPECT_EQ(p.KillThread(), 1);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);  // joined and released once
  EXPECT_EQ(p.KillThread(), 1);
}

TEST(CThreadEx, ResumeWhileRunningChangesNothingAndPriorityIsStored) {
  Probe p(Mode::Loop);
  // ResumeThread returns the count before the call: 1 on the first call, then 0, and the count
  // does not drop below 0.
  EXPECT_EQ(p.ResumeThread(), 1u);
  EXPECT_EQ(p.ResumeThread(), 0u);
  EXPECT_EQ(p.m_lSuspendCount, 0);
  EXPECT_NE(p.SetThreadPriority(THREAD_PRIORITY_ABOVE_NORMAL), 0);
  EXPECT_EQ(p.GetThreadPriority(), THREAD_PRIORITY_ABOVE_NORMAL);
  WaitFor(p.passes, 3);
  EXPECT_EQ(p.KillThread(), 1);
  EXPECT_EQ(p.exits.load(), 1);
}

TEST(CThreadEx, SuspendTwiceThenKillResumesAndEnds) {
  Probe p(Mode::Loop);
  p.ResumeThread();
  WaitFor(p.passes, 2);
  // The previous counts come back, 0 and then 1, leaving 2. One KillThread is enough to end the
  // thread, with no matching resumes.
  EXPECT_EQ(p.SuspendThread(), 0u);
  EXPECT_EQ(p.SuspendThread(), 1u);
  EXPECT_EQ(p.m_lSuspendCount, 2);
  EXPECT_EQ(p.ThreadRunning(), 0);
  int frozen = p.passes.load();
  Sleep(40);
  EXPECT_EQ(p.passes.load(), frozen);
  EXPECT_EQ(p.KillThread(), 1);
  EXPECT_EQ(p.m_lSuspendCount, 0);
  EXPECT_EQ(p.exits.load(), 1);
  EXPECT_EQ(p.SuspendThread(), 0u);
}

TEST(CThreadEx, SuspendMidLoopFreezesPassesUntilResumed) {
  Probe p(Mode::Loop);
  p.ResumeThread();
  WaitFor(p.passes, 2);
  DWORD t0 = GetTickCount();
  EXPECT_EQ(p.SuspendThread(), 0u);
  EXPECT_LT(GetTickCount() - t0, 1000u);
  // Read after SuspendThread has returned, when the worker must already be parked; otherwise a
  // late pass would break the comparison below.
  int frozen = p.passes.load();
  Sleep(50);
  EXPECT_EQ(p.passes.load(), frozen);
  EXPECT_EQ(p.ResumeThread(), 1u);
  WaitFor(p.passes, frozen + 3);
  EXPECT_EQ(p.KillThread(), 1);
}

TEST(CThreadEx, SuspendInsideLongSleepReturnsPromptlyAndKillEndsSleep) {
  Probe p(Mode::SleepLong);
  p.ResumeThread();
  WaitFor(p.passes, 1);
  // The pass is counted just before the sleep, so this gives the worker time to get into it.
  Sleep(10);
  DWORD t0 = GetTickCount();
  EXPECT_EQ(p.SuspendThread(), 0u);
  EXPECT_LT(GetTickCount() - t0, 1000u);
  EXPECT_EQ(p.passes.load(), 1);
  EXPECT_EQ(p.ResumeThread(), 1u);
  Sleep(20);
  EXPECT_EQ(p.passes.load(), 1);  // back in the same sleep
  t0 = GetTickCount();
  EXPECT_EQ(p.KillThread(), 1);  // does not wait 50 s
  EXPECT_LT(GetTickCount() - t0, 2000u);
  EXPECT_EQ(p.exits.load(), 1);
}

TEST(CThreadEx, SuspendAfterKillFails) {
  Probe p(Mode::Loop);
  p.ResumeThread();
  WaitFor(p.passes, 1);
  // Sets the flag alone, without the join. A refused suspend must leave the count at 0.
  InterlockedExchange(&p.m_bKill, 1);  // the stop flag as KillThread sets it
  EXPECT_EQ(p.SuspendThread(), 0xFFFFFFFFu);
  EXPECT_EQ(p.m_lSuspendCount, 0);
  EXPECT_EQ(p.KillThread(), 1);
}

TEST(CThreadEx, WithoutDeclaredPausePointsRunningThreadIsNotSuspended) {
  Probe p(Mode::Loop, /*pausePoints=*/false);
  // At the start gate it can be counted up.
  EXPECT_EQ(p.SuspendThread(), 1u);
  EXPECT_EQ(p.m_lSuspendCount, 2);
  EXPECT_EQ(p.ResumeThread(), 2u);
  EXPECT_EQ(p.ResumeThread(), 1u);
  WaitFor(p.passes, 2);
  // Run does call PausePoint in this mode; it is the missing DeclarePausePoints that makes the
  // suspend fail once the thread is past its gate.
  EXPECT_EQ(p.SuspendThread(), 0xFFFFFFFFu);
  EXPECT_EQ(p.m_lSuspendCount, 0);
  EXPECT_EQ(p.ThreadRunning(), 1);
  EXPECT_EQ(p.KillThread(), 1);
}

TEST(CThreadEx, KillFromInsideRunDoesNotDeadlock) {
  Probe p(Mode::KillSelf);
  HANDLE h = p.handle;
  p.ResumeThread();
  // The wait is bounded, so a self-kill that blocks shows up as a timeout here.
  EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(p.selfKill.load(), 1);
  EXPECT_EQ(p.selfKill2.load(), 1);
  EXPECT_EQ(p.exits.load(), 1);
  EXPECT_EQ(p.KillThread(), 1);  // the owner joins and releases
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
  EXPECT_EQ(p.m_hKillEvent, nullptr);
}

TEST(CThreadEx, SuspendFromInsideRunParksAtOnce) {
  Probe p(Mode::SuspendSelf);
  p.ResumeThread();
  WaitFor(p.passes, 1);
  // The worker raises passes before it calls SuspendThread, so a count of 1 does not yet mean that
  // it is parked.
  DWORD t0 = GetTickCount();
  while (!NvsThreadParked(p.handle) && GetTickCount() - t0 < 5000) Sleep(1);
  EXPECT_TRUE(NvsThreadParked(p.handle));
  EXPECT_EQ(p.passes.load(), 1);
  EXPECT_EQ(p.m_lSuspendCount, 1);
  EXPECT_EQ(p.ResumeThread(), 1u);
  WaitFor(p.passes, 2);
  // Starts at 12345, so 0 is the previous count returned by the worker's own call. It is stored
  // before the second pass is counted, so the wait above makes it ready to read.
  EXPECT_EQ(p.selfSuspend.load(), 0u);
  EXPECT_EQ(p.KillThread(), 1);
}

TEST(CThreadEx, KillReleasesAParkedThread) {
  Probe p(Mode::SuspendSelf);
  p.ResumeThread();
  WaitFor(p.passes, 1);
  DWORD t0 = GetTickCount();
  while (!NvsThreadParked(p.handle) && GetTickCount() - t0 < 5000) Sleep(1);
  EXPECT_EQ(p.KillThread(), 1);
  // A count of 2 shows that the worker's SuspendThread returned and Run went on to its end.
  EXPECT_EQ(p.passes.load(), 2);
  EXPECT_EQ(p.exits.load(), 1);
}

TEST(CThreadEx, KillEventIsSignalledForRunToSee) {
  struct Waiter : CThreadEx {
    std::atomic<DWORD> got{0};
    ~Waiter() override { KillThread(); }
    int Run() override {
      // Waits on the event without a time limit and does not look at the flag, so KillThread must
      // signal the event for this thread to end.
      got = WaitForSingleObject(m_hKillEvent, INFINITE);
      return 0;
    }
    int ExitInstance() override { return CThreadEx::ExitInstance(); }
  };
  Waiter w;
  w.ResumeThread();
  Sleep(20);
  EXPECT_EQ(w.KillThread(), 1);
  EXPECT_EQ(w.got.load(), WAIT_OBJECT_0);
}

// A class that forgets to kill in its destructor: the base destructor's kill
// finds a never-resumed thread, which leaves its gate without any virtual.
std::atomic<int> g_forgetfulCalls{0};
// Counts in a global because the total is read after the object is gone.
struct Forgetful : CThreadEx {
  int InitInstance() override {
    g_forgetfulCalls++;
    return 1;
  }
  int Run() override {
    g_forgetfulCalls++;
    return 0;
  }
  int ExitInstance() override {
    g_forgetfulCalls++;
    return 0;
  }
};

TEST(CThreadEx, BaseDestructorKillOfNeverResumedThreadCallsNoVirtual) {
  g_forgetfulCalls = 0;
  { Forgetful f; }
  EXPECT_EQ(g_forgetfulCalls.load(), 0);
}

TEST(CThreadEx, ManyObjectsStartAndStop) {
  for (int round = 0; round < 10; ++round) {
    Probe a(Mode::Loop), b(Mode::SleepLong), c(Mode::ReturnAtOnce);
    a.ResumeThread();
    b.ResumeThread();
    // Only odd rounds resume c, so the others destroy a thread still at its gate. No round waits
    // for progress, so a kill can arrive while a worker is still starting.
    if (round % 2) c.ResumeThread();
  }
}

}  // namespace

// The owner deletes the thread object from its window's handler of a message
// the worker sent: the destructor answers that send, the worker sees the
// kill and is joined before the object is freed (no use after free).
namespace {

class SendingWorker : public CThreadEx {
 public:
  SendingWorker(HWND to, std::atomic<int>* afterSend) : to_(to), afterSend_(afterSend) { DeclarePausePoints(); }
  ~SendingWorker() override { KillThread(); }
  int Run() override {
    LRESULT r = SendMessage(to_, WM_USER + 7, 0, 0);
    // Adding 100 tells a send that returned 0 from one that never returned: 100 against the
    // initial 0. The handler's own answer would give 105.
    afterSend_->store(int(r) + 100);
    while (!PausePoint()) {
      passes_ += static_cast<int>(text_.size() > 0);  // the object's own parts, after the send
      Sleep(1);
    }
    return 0;
  }
  int ExitInstance() override { return static_cast<int>(text_.size()); }

 private:
  HWND to_;
  std::atomic<int>* afterSend_;
  std::string text_ = std::string(256, 'w');
  int passes_ = 0;
};

}  // namespace

TEST(CThreadEx, DeletedFromAHandlerOfItsOwnSend) {
  std::atomic<int> afterSend{0};
  SendingWorker* worker = nullptr;
  bool deleted = false;
  // Captures by reference because the worker is created only after the window it sends to.
  HWND w = NvsCreateWindow("thread owner", [&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
    if (msg != WM_USER + 7) return 0;
    delete worker;  // joins the worker that waits in this very send
    worker = nullptr;
    deleted = true;
    return 5;
  });
  ASSERT_NE(w, nullptr);
  worker = new SendingWorker(w, &afterSend);
  worker->ResumeThread();
  MSG m;
  DWORD t0 = GetTickCount();
  while (!deleted && GetTickCount() - t0 < 5000) {
    // The worker's send is answered from this thread, so the loop must keep handling messages
    // until the handler has run.
    if (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  EXPECT_TRUE(deleted);
  EXPECT_EQ(100, afterSend.load()) << "the released send gives 0, and the worker ran on before the free";
  DestroyWindow(w);
}
