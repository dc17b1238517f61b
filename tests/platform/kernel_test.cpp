// Kernel objects and threads of the platform layer, with real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "CAutoLock.h"
#include "platform/kernel.h"
#include "platform/timer.h"

namespace {

// Runs fn on a layer thread and gives the handle.
template <class F>
HANDLE Spawn(F* fn, DWORD flags = 0, DWORD* id = nullptr) {
  // CreateThread takes a plain function pointer, so the lambda captures nothing and the callable
  // travels as the thread parameter. Only its address is passed: fn must stay alive until the
  // thread has finished with it.
  return CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { return (*static_cast<F*>(p))(); }, fn, flags, id);
}

// Waits at most 10 seconds and uses up the handle. The exit code is read before the close because
// a closed handle is stale. The wait result is checked last, so a stuck thread fails the test and
// does not hang it here.
DWORD Join(HANDLE h) {
  DWORD r = WaitForSingleObject(h, 10000);
  DWORD code = 0;
  GetExitCodeThread(h, &code);
  CloseHandle(h);
  EXPECT_EQ(r, WAIT_OBJECT_0);
  return code;
}

TEST(KernelEvent, AutoResetWakesExactlyOneWaiterPerSignal) {
  HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> woken{0};
  auto waiter = [&]() -> DWORD {
    if (WaitForSingleObject(ev, 3000) == WAIT_OBJECT_0) woken++;
    return 0;
  };
  std::vector<HANDLE> ts;
  for (int i = 0; i < 4; ++i) ts.push_back(Spawn(&waiter));
  // Polls for up to 3 seconds until n waiters have woken, then lingers so that a surplus wake-up
  // would show in the count.
  auto waitWoken = [&](int n) {
    DWORD t0 = GetTickCount();
    while (woken.load() < n && GetTickCount() - t0 < 3000) Sleep(1);
    Sleep(50);  // room for a wrong second wake-up
  };
  // Lets the waiters block first, so that the signal has several candidates.
  Sleep(50);
  ASSERT_TRUE(SetEvent(ev));
  waitWoken(1);
  EXPECT_EQ(woken.load(), 1);
  ASSERT_TRUE(SetEvent(ev));
  waitWoken(2);
  EXPECT_EQ(woken.load(), 2);
  // The event was consumed: nobody else gets it without another signal.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  // Two waiters are left. An auto-reset event stores at most one signal, so the count reaches 4
  // only if the first signal went to a waiter before the second arrived.
  SetEvent(ev);
  SetEvent(ev);
  for (HANDLE t : ts) Join(t);
  EXPECT_EQ(woken.load(), 4);
  CloseHandle(ev);
}

TEST(KernelEvent, ManualResetWakesAllAndStaysSignalled) {
  HANDLE ev = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> woken{0};
  auto waiter = [&]() -> DWORD {
    if (WaitForSingleObject(ev, 3000) == WAIT_OBJECT_0) woken++;
    return 0;
  };
  std::vector<HANDLE> ts;
  for (int i = 0; i < 3; ++i) ts.push_back(Spawn(&waiter));
  Sleep(50);
  SetEvent(ev);
  for (HANDLE t : ts) Join(t);
  EXPECT_EQ(woken.load(), 3);
  // Three waiters have passed and the event is still set; only ResetEvent clears it.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  ResetEvent(ev);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST(KernelEvent, InitialStateAndTimeoutHolds) {
  HANDLE ev = CreateEvent(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  // The wait before this one used up the initial signal.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  DWORD t0 = GetTickCount();
  EXPECT_EQ(WaitForSingleObject(ev, 120), WAIT_TIMEOUT);
  // Unsigned subtraction stays right even if the tick counter wraps between the two readings.
  DWORD el = GetTickCount() - t0;
  // The lower bound is 5 ms under the requested 120 to allow for tick rounding, and the upper one
  // is wide for a loaded machine.
  EXPECT_GE(el, 115u);
  EXPECT_LT(el, 2000u);
  CloseHandle(ev);
}

TEST(KernelEvent, MultipleWaitGivesLowestSignalledIndex) {
  HANDLE evs[3];
  for (auto& e : evs) e = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(3, evs, FALSE, 0), WAIT_TIMEOUT);
  // Signalled in the order 2, 1, so that getting index 1 first shows that position decides and not
  // time. Only the reported event is consumed, which leaves 2 for the next call.
  SetEvent(evs[2]);
  SetEvent(evs[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, evs, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, evs, FALSE, 0), WAIT_OBJECT_0 + 2);
  // Blocked wait woken by the third object only.
  auto signaller = [&]() -> DWORD {
    Sleep(50);
    SetEvent(evs[2]);
    return 0;
  };
  HANDLE t = Spawn(&signaller);
  EXPECT_EQ(WaitForMultipleObjects(3, evs, FALSE, 5000), WAIT_OBJECT_0 + 2);
  Join(t);
  // A wait-all takes every object at once.
  SetEvent(evs[0]);
  SetEvent(evs[1]);
  // A wait-all that times out must consume nothing. If it took events 0 and 1 here, the wait after
  // event 2 is set could not succeed.
  EXPECT_EQ(WaitForMultipleObjects(3, evs, TRUE, 0), WAIT_TIMEOUT);
  SetEvent(evs[2]);
  EXPECT_EQ(WaitForMultipleObjects(3, evs, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(3, evs, FALSE, 0), WAIT_TIMEOUT);
  // Bad counts.
  EXPECT_EQ(WaitForMultipleObjects(0, evs, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, evs, FALSE, 0), WAIT_FAILED);
  for (auto& e : evs) CloseHandle(e);
}

TEST(KernelEvent, SixtyFourHandlesWait) {
  std::vector<HANDLE> evs(MAXIMUM_WAIT_OBJECTS);
  for (auto& e : evs) e = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  // Index 63 is the last one a full set of 64 can report.
  SetEvent(evs[63]);
  EXPECT_EQ(WaitForMultipleObjects(64, evs.data(), FALSE, 0), WAIT_OBJECT_0 + 63);
  for (auto& e : evs) CloseHandle(e);
}

TEST(KernelEvent, SignalAndCloseDuringWaitIsSafe) {
  for (int round = 0; round < 20; ++round) {
    HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    // 12345 is none of the wait results, so a waiter that never stored its result would be
    // noticed.
    std::atomic<DWORD> result{12345};
    auto waiter = [&]() -> DWORD {
      result = WaitForSingleObject(ev, 5000);
      return 0;
    };
    HANDLE t = Spawn(&waiter);
    // Delays of 0, 1 and 2 ms vary which side gets to the event first.
    Sleep(round % 3);
    SetEvent(ev);
    CloseHandle(ev);
    Join(t);
    // Either it was already waiting (woken) or it came late (stale handle).
    EXPECT_TRUE(result == WAIT_OBJECT_0 || result == WAIT_FAILED) << result;
  }
}

TEST(KernelEvent, SignalAndCloseWakesABlockedWaiter) {
  HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  std::atomic<DWORD> result{12345};
  auto waiter = [&]() -> DWORD {
    // With no timeout to fall back on, a signal lost to the close would leave this thread blocked
    // and make Join fail.
    result = WaitForSingleObject(ev, INFINITE);
    return 0;
  };
  HANDLE t = Spawn(&waiter);
  Sleep(100);  // the waiter is blocked by now
  SetEvent(ev);
  CloseHandle(ev);
  Join(t);
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
}

TEST(KernelEvent, CloseWithoutSignalLeavesWaiterToItsTimeout) {
  HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  std::atomic<DWORD> result{0};
  auto waiter = [&]() -> DWORD {
    result = WaitForSingleObject(ev, 150);
    return 0;
  };
  HANDLE t = Spawn(&waiter);
  Sleep(30);
  // Closing is not a signal, so WAIT_OBJECT_0 would be wrong. WAIT_FAILED is accepted for a waiter
  // that starts only after the close.
  CloseHandle(ev);
  Join(t);
  EXPECT_TRUE(result == WAIT_TIMEOUT || result == WAIT_FAILED);
}

TEST(KernelHandles, StaleAndNullHandlesFail) {
  // Created signalled and manual-reset, so a wait that fails later does so because of the close
  // and not for want of a signal.
  HANDLE ev = CreateEvent(nullptr, TRUE, TRUE, nullptr);
  ASSERT_TRUE(CloseHandle(ev));
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(ev));
  EXPECT_FALSE(CloseHandle(ev));
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForSingleObject(INVALID_HANDLE_VALUE, 0), WAIT_FAILED);
  // Never reused: a new object gets a different value.
  HANDLE ev2 = CreateEvent(nullptr, TRUE, TRUE, nullptr);
  EXPECT_NE(ev2, ev);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_FAILED);
  CloseHandle(ev2);
}

TEST(KernelMutex, RecursiveAndOwnedByThread) {
  HANDLE m = CreateMutex(nullptr, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  // The owner may take the mutex again, but each successful wait needs its own release: the count
  // is now 2.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  std::atomic<DWORD> other{0};
  auto taker = [&]() -> DWORD {
    other = WaitForSingleObject(m, 0);
    EXPECT_FALSE(ReleaseMutex(m));  // not the owner
    other = WaitForSingleObject(m, 5000);
    ReleaseMutex(m);
    return 0;
  };
  HANDLE t = Spawn(&taker);
  // Time for the other thread to store its first, failed try. The variable starts at 0, which
  // equals WAIT_OBJECT_0, so it says nothing before that.
  Sleep(50);
  EXPECT_TRUE(ReleaseMutex(m));
  Sleep(50);
  EXPECT_NE(other.load(), WAIT_OBJECT_0);  // still held once
  EXPECT_TRUE(ReleaseMutex(m));
  Join(t);
  EXPECT_EQ(other.load(), WAIT_OBJECT_0);
  // Both holds were given back and the other thread has released its own, so there is nothing left
  // to release.
  EXPECT_FALSE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST(KernelThread, ExitCodeIdsAndSuspendedStart) {
  std::atomic<int> ran{0};
  std::atomic<DWORD> seenId{0};
  HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  auto body = [&]() -> DWORD {
    seenId = GetCurrentThreadId();
    ran = 1;
    WaitForSingleObject(go, 5000);
    return 42;
  };
  DWORD id = 0;
  // The id is filled in at creation, before the body has run, and must match what the thread later
  // sees as its own.
  HANDLE t = Spawn(&body, CREATE_SUSPENDED, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(GetThreadId(t), id);
  Sleep(50);
  EXPECT_EQ(ran.load(), 0);  // held at its gate
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(t, 30), WAIT_TIMEOUT);
  // ResumeThread gives the suspend count from before the call: 1 opens the gate, 0 means the
  // thread was not suspended.
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(ResumeThread(t), 0u);
  while (ran.load() == 0) Sleep(1);
  EXPECT_EQ(seenId.load(), id);
  EXPECT_NE(GetCurrentThreadId(), id);
  SetEvent(go);
  EXPECT_EQ(Join(t), 42u);
  CloseHandle(go);
}

TEST(KernelThread, BeginThreadExAndPriorityStoredOnly) {
  unsigned id = 0;
  // A stack size of 1 is far too small to use as it stands, yet the thread has to start and return
  // 7.
  uintptr_t h = _beginthreadex(
      nullptr, 1, [](void*) -> unsigned { return 7; }, nullptr, CREATE_SUSPENDED, &id);
  ASSERT_NE(h, 0u);
  HANDLE t = reinterpret_cast<HANDLE>(h);
  EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_HIGHEST));
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_HIGHEST);
  ResumeThread(t);
  EXPECT_EQ(Join(t), 7u);
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_ERROR_RETURN);  // stale
}

TEST(KernelThread, SelfJoinFailsAtOnce) {
  std::atomic<DWORD> r{0};
  HANDLE self = nullptr;
  HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  auto body = [&]() -> DWORD {
    // The handle is assigned only after Spawn returns, so the body waits for this event before it
    // reads it.
    WaitForSingleObject(ready, 5000);
    // A thread can't outlive its own end, so an infinite wait on itself has to fail instead of
    // blocking.
    r = WaitForSingleObject(self, INFINITE);
    return 0;
  };
  self = Spawn(&body);
  SetEvent(ready);
  Join(self);
  EXPECT_EQ(r.load(), WAIT_FAILED);
  EXPECT_EQ(WaitForSingleObject(GetCurrentThread(), INFINITE), WAIT_FAILED);
  CloseHandle(ready);
}

TEST(KernelThread, ClosedHandleKeepsThreadRunning) {
  HANDLE done = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  auto body = [&]() -> DWORD {
    Sleep(50);
    SetEvent(done);
    return 0;
  };
  HANDLE t = Spawn(&body);
  // Closing gives up the handle only. The thread is probably still in its sleep, and its later
  // signal proves that it went on.
  CloseHandle(t);
  EXPECT_EQ(WaitForSingleObject(done, 5000), WAIT_OBJECT_0);
  CloseHandle(done);
}

TEST(KernelThread, HostThreadsGetLazyDistinctIds) {
  DWORD a = 0, b = 0;
  // These threads are not started through CreateThread, so they have no id from creation to read
  // back.
  std::thread ta([&] { a = GetCurrentThreadId(); });
  std::thread tb([&] { b = GetCurrentThreadId(); });
  ta.join();
  tb.join();
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());
}

TEST(KernelThread, QueueUserWorkItemRuns) {
  // Static because the callback is a plain function pointer and can't capture a local.
  static HANDLE s_ev;
  s_ev = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(QueueUserWorkItem(
      [](LPVOID) -> DWORD {
        SetEvent(s_ev);
        return 0;
      },
      nullptr, WT_EXECUTELONGFUNCTION));
  EXPECT_EQ(WaitForSingleObject(s_ev, 5000), WAIT_OBJECT_0);
  CloseHandle(s_ev);
}

// The window layer's hook: a join of a thread whose send the caller serves.
std::atomic<DWORD> g_servingFor{0};
// Receives the id of the thread about to be joined. Setting the variable to 0 switches the answer
// to no, as thread ids are nonzero.
bool ServingSendFrom(DWORD joined) { return joined == g_servingFor.load(); }

TEST(KernelThread, WouldDeadlockJoinReturnsAtOnce) {
  HANDLE stop = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  auto body = [&]() -> DWORD {
    WaitForSingleObject(stop, 10000);
    return 0;
  };
  DWORD id = 0;
  HANDLE t = Spawn(&body, 0, &id);
  NvsSetJoinDeadlockCheck(&ServingSendFrom);
  g_servingFor = id;
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), NVS_WAIT_WOULD_DEADLOCK);
  EXPECT_EQ(GetLastError(), ERROR_POSSIBLE_DEADLOCK);
  HANDLE both[2] = {stop, t};
  // One such thread in the set is enough to refuse the wait, even though the other handle could
  // have ended it.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), NVS_WAIT_WOULD_DEADLOCK);
  g_servingFor = 0;
  SetEvent(stop);
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  // An ended thread is joined normally even when the hook would say yes.
  g_servingFor = id;
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
  // The hook outlives this test unless it is cleared, and later joins would then consult it.
  NvsSetJoinDeadlockCheck(nullptr);
  g_servingFor = 0;
  CloseHandle(t);
  CloseHandle(stop);
}

TEST(KernelThread, WakeEventIsPerThreadAutoResetAndEndsWithThread) {
  HANDLE mine = NvsThreadWakeEvent(GetCurrentThreadId());
  ASSERT_NE(mine, nullptr);
  // Asking again gives the same handle and not a second event.
  EXPECT_EQ(NvsThreadWakeEvent(GetCurrentThreadId()), mine);
  EXPECT_EQ(NvsThreadWakeEvent(0xFFFFFFF0u), nullptr);
  SetEvent(mine);
  EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_TIMEOUT);

  HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> got{0};
  auto body = [&]() -> DWORD {
    HANDLE wake = NvsThreadWakeEvent(GetCurrentThreadId());
    HANDLE hs[2] = {go, wake};
    got = WaitForMultipleObjects(2, hs, FALSE, 5000);
    return 0;
  };
  DWORD id = 0;
  HANDLE t = Spawn(&body, CREATE_SUSPENDED, &id);
  HANDLE wake = NvsThreadWakeEvent(id);  // made before the thread asks
  ASSERT_NE(wake, nullptr);
  ResumeThread(t);
  Sleep(30);
  // If the thread has not reached its wait yet, the auto-reset event keeps the signal for it. The
  // wake event is second in its array, hence index 1 below.
  SetEvent(wake);
  Join(t);
  EXPECT_EQ(got.load(), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(NvsThreadWakeEvent(id), nullptr);
  EXPECT_FALSE(SetEvent(wake));  // gone with its thread
  CloseHandle(go);
}

TEST(KernelPause, PauseParksInSleepAndKillReleases) {
  std::atomic<int> passes{0};
  std::atomic<int> leftSleep{0};
  auto body = [&]() -> DWORD {
    while (!NvsPausePoint()) {
      passes++;
      Sleep(5);
    }
    Sleep(50000);  // a killed thread does not sleep
    leftSleep = 1;
    return 3;
  };
  HANDLE t = Spawn(&body, CREATE_SUSPENDED);
  // At its gate it can be paused without declared points.
  EXPECT_EQ(NvsPauseThread(t), 1u);
  EXPECT_TRUE(NvsThreadParked(t));
  EXPECT_EQ(ResumeThread(t), 2u);
  EXPECT_EQ(ResumeThread(t), 1u);
  while (passes.load() < 3) Sleep(1);
  // Running without declared points: refused.
  EXPECT_EQ(NvsPauseThread(t), 0xFFFFFFFFu);
  NvsDeclarePausePoints(t, TRUE);
  // The earlier count is 0 because the thread was running. It must already be parked when the call
  // returns, or the frozen pass count read below could still move.
  EXPECT_EQ(NvsPauseThread(t), 0u);
  EXPECT_TRUE(NvsThreadParked(t));
  int frozen = passes.load();
  Sleep(60);
  EXPECT_EQ(passes.load(), frozen);
  EXPECT_EQ(ResumeThread(t), 1u);
  while (passes.load() < frozen + 2) Sleep(1);
  EXPECT_EQ(NvsPauseThread(t), 0u);
  // The kill frees the parked thread without a ResumeThread. NvsPausePoint then returns true, the
  // loop ends, and the 50-second sleep is cut short; otherwise Join would give up after 10
  // seconds.
  NvsMarkThreadKilled(t);
  EXPECT_EQ(NvsPauseThread(t), 0xFFFFFFFFu);
  EXPECT_EQ(Join(t), 3u);
  EXPECT_EQ(leftSleep.load(), 1);
}

TEST(KernelPause, WaitIsAPausePointAndKeepsItsSignal) {
  HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  std::atomic<DWORD> r{12345};
  auto body = [&]() -> DWORD {
    r = WaitForSingleObject(ev, INFINITE);
    return 0;
  };
  HANDLE t = Spawn(&body, CREATE_SUSPENDED);
  // Declared while the thread is still at its gate, so the pause below is accepted once it runs.
  NvsDeclarePausePoints(t, TRUE);
  ResumeThread(t);
  Sleep(30);
  EXPECT_EQ(NvsPauseThread(t), 0u);
  EXPECT_TRUE(NvsThreadParked(t));
  SetEvent(ev);  // handed to the parked waiter, which stays parked
  Sleep(30);
  // Still the starting value: the signal is set, but the wait must not return before the resume.
  EXPECT_EQ(r.load(), 12345u);
  EXPECT_EQ(ResumeThread(t), 1u);
  Join(t);
  EXPECT_EQ(r.load(), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);  // consumed exactly once
  CloseHandle(ev);
}

TEST(KernelPause, SelfPauseParksUntilResumed) {
  std::atomic<int> step{0};
  HANDLE self = nullptr;
  HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  auto body = [&]() -> DWORD {
    WaitForSingleObject(ready, 5000);
    step = 1;
    // The call blocks inside the thread that makes it, so step 2 is reached only after someone
    // else resumes it.
    NvsPauseThread(self);
    step = 2;
    return 0;
  };
  self = Spawn(&body);
  SetEvent(ready);
  while (!NvsThreadParked(self)) Sleep(1);
  EXPECT_EQ(step.load(), 1);
  EXPECT_EQ(ResumeThread(self), 1u);
  Join(self);
  EXPECT_EQ(step.load(), 2);
  CloseHandle(ready);
}

TEST(KernelPause, KilledThreadTimedWaitEndsEarlyWithoutConsumingEvent) {
  HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  std::atomic<DWORD> r{0};
  HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  auto body = [&]() -> DWORD {
    WaitForSingleObject(go, INFINITE);
    // Far longer than the 10 seconds Join allows, so the test can pass only if the kill ends this
    // wait early.
    r = WaitForSingleObject(ev, 50000);
    return 0;
  };
  HANDLE t = Spawn(&body);
  // Marked before the gate event is set, so the timed wait begins on a thread that is already
  // killed.
  NvsMarkThreadKilled(t);
  SetEvent(go);
  DWORD t0 = GetTickCount();
  Join(t);
  EXPECT_LT(GetTickCount() - t0, 5000u);
  EXPECT_EQ(r.load(), WAIT_TIMEOUT);
  CloseHandle(ev);
  CloseHandle(go);
}

TEST(KernelSync, CriticalSectionRecursiveAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(NvsCriticalSectionHeldByCurrentThread(&cs));
  std::atomic<BOOL> otherGot{TRUE};
  std::atomic<BOOL> otherHeld{TRUE};
  std::thread th([&] {
    // Needs a second thread, because the owner's own try would succeed through recursion.
    otherGot = TryEnterCriticalSection(&cs);
    otherHeld = NvsCriticalSectionHeldByCurrentThread(&cs);
  });
  th.join();
  EXPECT_FALSE(otherGot.load());
  EXPECT_FALSE(otherHeld.load());
  // The first leave undoes only the inner enter, so the section is still held after it.
  LeaveCriticalSection(&cs);
  EXPECT_TRUE(NvsCriticalSectionHeldByCurrentThread(&cs));
  LeaveCriticalSection(&cs);
  EXPECT_FALSE(NvsCriticalSectionHeldByCurrentThread(&cs));
  DeleteCriticalSection(&cs);

  // Counter under contention.
  CCriticalSection lock;
  // A plain int on purpose: if the lock let two threads in, increments could be lost and the total
  // would miss 4 * 2000 = 8000.
  int counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        CAutoLock al(&lock);
        CAutoLock again(&lock);  // recursion
        ++counter;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 8000);
}

// Stands in for a real lock and records the calls, so the test can see how often CAutoLock locks
// and unlocks and which timeout it passes.
struct CountingSync : CSyncObject {
  int locks = 0, unlocks = 0;
  DWORD lastTimeout = 0;
  BOOL Lock(DWORD t) override {
    ++locks;
    lastTimeout = t;
    return TRUE;
  }
  BOOL Unlock() override {
    ++unlocks;
    return TRUE;
  }
};

TEST(KernelSync, AutoLockNullExceptionAndTimeout) {
  { CAutoLock none(nullptr); }  // nothing to do at either end
  CountingSync s;
  try {
    CAutoLock al(&s);
    // Unwinding destroys the guard, and its destructor has to give the lock back.
    throw 5;
  } catch (int) {
  }
  EXPECT_EQ(s.locks, 1);
  EXPECT_EQ(s.unlocks, 1);
  EXPECT_EQ(s.lastTimeout, INFINITE);

  CCriticalSection cs;
  std::atomic<BOOL> got{TRUE};
  cs.Lock();
  // The main thread holds the section throughout, so this try must time out after about 30 ms and
  // leave the owner unchanged.
  std::thread th([&] { got = cs.Lock(30); });
  th.join();
  EXPECT_FALSE(got.load());
  EXPECT_TRUE(cs.IsLockedByCurrentThread());
  cs.Unlock();
}

// A timed enter that succeeds is a lock like any other: it excludes the
// other thread, nests, and orders what was written under it (checked by the
// thread checker as well as by the count).
TEST(KernelSync, TimedEnterExcludesNestsAndOrders) {
  CCriticalSection cs;
  int plain = 0;  // guarded by cs only
  auto work = [&] {
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(cs.Lock(5000));
      ASSERT_TRUE(cs.Lock(5000));  // nested on the same thread
      ++plain;
      cs.Unlock();
      // The inner Unlock has only dropped one level, so this increment is still protected. Two
      // threads, 200 rounds and two increments each make 800.
      ++plain;
      cs.Unlock();
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(800, plain);
  EXPECT_FALSE(cs.IsLockedByCurrentThread());
  // A timed waiter gets the section once its holder leaves.
  cs.Lock();
  std::atomic<BOOL> got{FALSE};
  std::thread waiter([&] {
    got = cs.Lock(5000);
    if (got) cs.Unlock();
  });
  // Gives the waiter time to block, so that it receives the section from a holder and does not
  // just find it free.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cs.Unlock();
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST(KernelSync, CEventAutoResetByDefaultAndCMutex) {
  CEvent ev;
  ev.SetEvent();
  EXPECT_TRUE(ev.Lock(0));
  EXPECT_FALSE(ev.Lock(0));
  // The second argument selects manual reset, so both waits below succeed where the default event
  // allowed only one.
  CEvent manual(FALSE, TRUE);
  manual.SetEvent();
  EXPECT_TRUE(manual.Lock(0));
  EXPECT_TRUE(manual.Lock(0));
  CMutex m;
  EXPECT_TRUE(m.Lock());
  EXPECT_TRUE(m.Lock());
  EXPECT_TRUE(m.Unlock());
  EXPECT_TRUE(m.Unlock());
  // Two locks were matched by two unlocks, so a third finds the mutex no longer owned.
  EXPECT_FALSE(m.Unlock());
}

TEST(KernelSync, InterlockedReturnValues) {
  // Increment and decrement return the new value, the exchange calls the old one. The value runs
  // 5, 6, 5, 9, 12; comparing with 0 changes nothing, and comparing with 12 stores 1.
  volatile LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 0), 12);
  EXPECT_EQ(v, 12);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 12), 12);
  EXPECT_EQ(v, 1);
}

TEST(KernelMisc, LastErrorIsPerThreadAndFormatMessage) {
  SetLastError(77);
  // A new thread starts with 0, not with the 77 set by its parent, and its own 5 must not leak
  // back.
  std::thread th([] { EXPECT_EQ(GetLastError(), 0u); SetLastError(5); });
  th.join();
  EXPECT_EQ(GetLastError(), 77u);

  char* text = nullptr;
  // With the allocate flag the buffer argument is really the address of a pointer, hence the cast.
  // The text then belongs to the caller, who frees it with LocalFree.
  DWORD n = FormatMessage(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ENOENT,
                          MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(n, std::strlen(text));
  EXPECT_STREQ(text, std::strerror(ENOENT));
  LocalFree(text);
  char buf[8];
  // Text that is too long is cut instead of refused: 8 bytes hold 7 characters and the terminator,
  // and the result counts the characters.
  EXPECT_EQ(FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ENOENT, 0, buf, sizeof buf, nullptr), 7u);
  EXPECT_EQ(std::strlen(buf), 7u);
  char none[32];
  // A code without a message gives an empty string and not null, so the result can be printed
  // directly.
  EXPECT_STREQ(NvsErrorText(99999, none, sizeof none), "");
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  CoUninitialize();
}

TEST(KernelMisc, SleepZeroYieldsAndSleepHolds) {
  DWORD t0 = GetTickCount();
  Sleep(0);
  Sleep(60);
  DWORD el = GetTickCount() - t0;
  // Sleep(0) adds next to nothing, so the total rests on the 60 ms sleep, with 2 ms allowed for
  // tick rounding.
  EXPECT_GE(el, 58u);
  EXPECT_LT(el, 2000u);
}

}  // namespace
