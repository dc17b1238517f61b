// CThread and CThreadException with real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "CThread.h"
#include "platform/kernel.h"
#include "platform/timer.h"
#include "platform/window.h"

namespace {

// Takes commands until 7 (or the stop flag), recording what it saw.
class Worker : public CThread {
 public:
  explicit Worker(bool queue = true, bool ignoreStop = false) : CThread(11, 22), ignoreStop_(ignoreStop) {
    EnableCommandQueue(queue ? TRUE : FALSE);
  }
  ~Worker() override {
    // Stop before the derived parts go.
    if (IsRunning()) {
      // ignoreStop_ is cleared first so that a worker told to ignore 7 can leave by either way
      // out.
      ignoreStop_ = false;
      // Run still touches seen, loops and the other members, and OnThreadEnd is this class's
      // override, so the thread has to be joined before this body ends.
      ForceEnd(99, TRUE);
    }
  }
  using CThread::StopRequested;

  // One slot per command number. Slot 0 also counts waits that ran out, since WaitForCommand gives
  // 0 then. The test thread reads these while the worker writes, hence the atomics.
  std::atomic<int> seen[8] = {};
  std::atomic<bool> ignoreStop_;
  std::atomic<int> loops{0};
  std::atomic<int> ended{0};

 protected:
  DWORD Run() override {
    for (;;) {
      loops++;
      BOOL timedOut = FALSE;
      // The limit keeps an idle worker coming round, so it sees the stop flag even when no command
      // arrives.
      DWORD c = WaitForCommand(timedOut, 20);
      if (c < 8) seen[c]++;
      // The flag is looked at before the command, so a 7 taken after a forced end returns 5. The
      // 42 expected after Stop therefore shows that the command ended Run, not the flag.
      if (StopRequested()) return 5;
      if (c == 7 && !ignoreStop_) return 42;
      if (c == 3) SetActivity(3);
    }
  }
  void OnThreadEnd() override { ended++; }
};

TEST(CThread, ConstructionDefaults) {
  Worker w;
  EXPECT_EQ(w.GetExitCode(), static_cast<DWORD>(-2));
  EXPECT_FALSE(w.IsRunning());
  EXPECT_EQ(w.GetPriority(), 0x7FFFFFFF);
  EXPECT_EQ(w.GetHandle(), nullptr);
  DWORD_PTR a = 0, b = 0;
  w.GetValues(a, b);
  EXPECT_EQ(a, 11u);
  EXPECT_EQ(b, 22u);
  EXPECT_EQ(w.TakeCommand(), 0u);  // empty queue
}

TEST(CThread, StartStopAndSecondStart) {
  Worker w;
  w.Start();
  EXPECT_TRUE(w.IsRunning());
  EXPECT_EQ(w.GetExitCode(), STILL_ACTIVE);
  EXPECT_NE(w.GetThreadId(), 0u);
  EXPECT_EQ(w.GetActivity(), 0);
  try {
    // The refused start must leave the first run alone: the Stop below still ends it with 42.
    w.Start();
    FAIL() << "second start did not throw";
  } catch (const CThreadException& e) {
    EXPECT_EQ(e.GetErrorCode(), 2u);
    EXPECT_STREQ(e.GetMessageText().GetString(), "Thread is already started!");
  }
  DWORD code = 0;
  EXPECT_EQ(w.Stop(code, -1), 1);
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(w.seen[2].load(), 1);  // start posts 2
  EXPECT_EQ(w.seen[7].load(), 1);
  EXPECT_FALSE(w.IsRunning());
  EXPECT_EQ(w.Stop(code, 0), 1);  // nothing runs: 1 and the last code
  EXPECT_EQ(code, 42u);
  // It can be started again after it ended.
  w.Start();
  EXPECT_EQ(w.Stop(code), 1);
}

TEST(CThread, PostsDedupeFrontAndTimeOut) {
  Worker w;  // not started: the queue is filled directly
  // The queue grows as 4, then 4 5, then 4 5 4, and the 6 goes in front: 6 4 5 4. Only the last
  // entry is compared, so the 4 after the 5 stays. A skipped post still returns TRUE.
  EXPECT_TRUE(w.PostCommand(4));
  EXPECT_TRUE(w.PostCommand(4));  // equal to the last queued: skipped
  EXPECT_TRUE(w.PostCommand5());
  EXPECT_TRUE(w.PostCommand(4));
  EXPECT_TRUE(w.PostCommandFirst(6));
  EXPECT_EQ(w.TakeCommand(), 6u);
  EXPECT_EQ(w.TakeCommand(), 4u);
  EXPECT_EQ(w.TakeCommand(), 5u);
  EXPECT_EQ(w.TakeCommand(), 4u);
  EXPECT_EQ(w.TakeCommand(), 0u);
  w.PostCommand3();
  w.ClearCommands();
  EXPECT_EQ(w.TakeCommand(), 0u);
  BOOL timedOut = FALSE;
  EXPECT_EQ(w.WaitForCommand(timedOut, 10), 0u);
  EXPECT_TRUE(timedOut);
}

TEST(CThread, QueueLessThreadStartsAndPostIsNoOp) {
  struct Plain : CThread {
    DWORD Run() override {
      while (!StopRequested()) Sleep(5);
      return 8;
    }
    ~Plain() override {
      if (IsRunning()) ForceEnd(8, TRUE);
    }
  } p;
  p.Start();
  // Plain never enables the queue. The post still reports TRUE, so its result does not tell a
  // caller whether the command was stored.
  EXPECT_TRUE(p.PostCommand(3));
  EXPECT_EQ(p.TakeCommand(), 0u);
  DWORD code = 0;
  EXPECT_EQ(p.Stop(code, 1), 0);  // 7 goes nowhere; still running
  EXPECT_TRUE(p.IsRunning());
  p.ForceEnd(123, FALSE);
  EXPECT_FALSE(p.IsRunning());
  EXPECT_EQ(p.GetExitCode(), 123u);
}

TEST(CThread, StopWithLimitOnIgnoringWorkerThenLaterStop) {
  Worker w(true, /*ignoreStop=*/true);
  w.Start();
  DWORD code = 0;
  DWORD t0 = GetTickCount();
  EXPECT_EQ(w.Stop(code, 2), 0);
  EXPECT_GE(GetTickCount() - t0, 190u);
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_TRUE(w.IsRunning());
  EXPECT_NE(w.GetHandle(), nullptr);  // nothing freed
  w.ignoreStop_ = false;
  w.PostCommand(4);
  // The worker has used up the first 7 without leaving, so this call has to post another one.
  EXPECT_EQ(w.Stop(code, -1), 1);
  EXPECT_EQ(code, 42u);
}

TEST(CThread, ForceEndJoinsAndStoresCodeAndNotifies) {
  Worker w(true, true);
  w.Start();
  // With 7 ignored, only the stop flag lets Run leave, and it returns 5 then; the 77 checked below
  // is ForceEnd's own.
  w.ForceEnd(77, FALSE);
  EXPECT_FALSE(w.IsRunning());
  EXPECT_EQ(w.GetExitCode(), 77u);
  EXPECT_EQ(w.ended.load(), 1);
  EXPECT_EQ(w.GetHandle(), nullptr);
  w.ForceEnd(1, FALSE);  // no thread: nothing happens
  EXPECT_EQ(w.ended.load(), 1);
}

TEST(CThread, ForceEndFromTheThreadItself) {
  struct SelfEnder : CThread {
    std::atomic<DWORD> code3{0};
    std::atomic<int> done{0};
    DWORD Run() override {
      try {
        // A thread cannot wait for its own end, so the loud form throws with code 3. The catch
        // keeps that code for the test thread, and Run goes on to the quiet form.
        ForceEnd(5, FALSE);
      } catch (const CThreadException& e) {
        code3 = e.GetErrorCode();
      }
      ForceEnd(6, TRUE);  // quiet: allowed, no wait for itself
      done = 1;
      return 6;
    }
  } s;
  s.Start();
  DWORD t0 = GetTickCount();
  while (s.done.load() == 0 && GetTickCount() - t0 < 5000) Sleep(1);
  EXPECT_EQ(s.code3.load(), 3u);
  EXPECT_EQ(s.done.load(), 1);
  // done is set while Run is still on its way out, so the thread gets a moment to end before
  // IsRunning is asked.
  Sleep(20);
  EXPECT_FALSE(s.IsRunning());
}

TEST(CThread, WaitForStateReachedAndLimit) {
  Worker w;
  w.Start();
  EXPECT_EQ(w.WaitForState(3, 1), 0);
  w.PostCommand3();
  EXPECT_EQ(w.WaitForState(3, 20), 1);
  DWORD code = 0;
  w.Stop(code);
  EXPECT_EQ(w.WaitForState(9, -1), 0);  // thread gone
}

TEST(CThread, SameNameSharesALockUntilLastRelease) {
  Worker a, b;
  a.UseSharedLock(TRUE, "cam");
  b.UseSharedLock(TRUE, "cam");
  a.Start();
  b.Start();
  EXPECT_EQ(CThread::SharedLockUsers("cam"), 2);
  a.Lock();
  std::atomic<int> got{0};
  std::thread other([&] {
    b.Lock();
    got = 1;
    b.Unlock();
  });
  // Long enough for the other thread to get through if the two locks were separate; without the
  // pause, got could be 0 just because that thread had not run yet.
  Sleep(50);
  EXPECT_EQ(got.load(), 0);  // the same section
  a.Unlock();
  other.join();
  EXPECT_EQ(got.load(), 1);
  DWORD code = 0;
  a.Stop(code);
  // Stop gives up the share, not the destructor: the count falls 2, 1, 0 while both objects still
  // exist.
  EXPECT_EQ(CThread::SharedLockUsers("cam"), 1);
  b.Stop(code);
  EXPECT_EQ(CThread::SharedLockUsers("cam"), 0);
}

TEST(CThread, StopPollingWhileWorkerTakesCommandsDoesNotDeadlock) {
  // The worker keeps taking commands (each takes the class lock) while the
  // owner polls in Stop.
  Worker w;
  w.Start();
  std::atomic<bool> run{true};
  std::thread poster([&] {
    for (int i = 0; run && i < 2000; ++i) {
      // 4 and 5 alternate because a command equal to the last queued one is skipped.
      w.PostCommand(4 + (i % 2));
      Sleep(1);
    }
  });
  Sleep(30);
  DWORD code = 0;
  EXPECT_EQ(w.Stop(code, 50), 1);
  run = false;
  // The poster uses w and run by reference, so it must end before they go; destroying a
  // std::thread that is still joinable would also end the process.
  poster.join();
  EXPECT_EQ(code, 42u);
  EXPECT_GT(w.seen[4].load() + w.seen[5].load(), 0);
}

TEST(CThread, DestructorOfRunningThreadReturns) {
  DWORD t0 = GetTickCount();
  {
    Worker w(true, true);
    w.Start();
    Sleep(10);
  }
  EXPECT_LT(GetTickCount() - t0, 5000u);
}

TEST(CThreadException, MessagesAndSystemText) {
  CThreadException a(4);
  EXPECT_EQ(a.GetErrorCode(), 4u);
  EXPECT_TRUE(a.GetMessageText().IsEmpty());
  CThreadException b = CThreadException::Formatted(1, 9, "failed %d", 3);
  EXPECT_STREQ(b.GetMessageText().GetString(), "failed 3");
  EXPECT_EQ(b.GetValue(), 9);
  b.FormatMessageText("%s", "100%d");  // text given as an argument stays literal
  EXPECT_STREQ(b.GetMessageText().GetString(), "100%d");
  char buf[4];
  // Four bytes hold three characters and the NUL, so 100%d is cut to 100 and stays terminated.
  EXPECT_TRUE(b.GetErrorMessage(buf, sizeof buf));
  EXPECT_STREQ(buf, "100");
  EXPECT_STREQ(CThreadException::GetSystemErrorText(ENOENT).GetString(), std::strerror(ENOENT));
  EXPECT_TRUE(CThreadException::GetSystemErrorText(99999).IsEmpty());
  b.ReportError();  // never blocks
}

}  // namespace

// The owner deletes the thread object from its window's handler of a message
// the worker sent: the destructor answers that send and joins the worker
// before the object is freed (no use after free).
namespace {

class SendingThread : public CThread {
 public:
  SendingThread(HWND to, std::atomic<int>* afterSend) : to_(to), afterSend_(afterSend) {}
  ~SendingThread() override {
    if (IsRunning()) ForceEnd(0, TRUE);  // before the derived parts go
  }

 protected:
  DWORD Run() override {
    LRESULT r = SendMessage(to_, WM_USER + 8, 0, 0);
    // 100 means the send returned 0, while the handler's own 5 would give 105. The test expects
    // 100: the destructor answered the send before the handler could return.
    afterSend_->store(int(r) + 100);
    while (!StopRequested()) Sleep(1);  // the base's stop flag, after the send
    return 3;
  }

 private:
  HWND to_;
  // Belongs to the test and outlives this object, since it is read after the delete.
  std::atomic<int>* afterSend_;
};

}  // namespace

TEST(CThread, DeletedFromAHandlerOfItsOwnSend) {
  std::atomic<int> afterSend{0};
  SendingThread* worker = nullptr;
  bool deleted = false;
  HWND w = NvsCreateWindow("cthread owner", [&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
    if (msg != WM_USER + 8) return 0;
    // Runs while the worker is still blocked in its SendMessage, so a plain join here would wait
    // for ever.
    delete worker;
    worker = nullptr;
    deleted = true;
    return 5;
  });
  ASSERT_NE(w, nullptr);
  // The pointer is set before Start, because the handler deletes through it as soon as the message
  // arrives.
  worker = new SendingThread(w, &afterSend);
  worker->Start();
  MSG m;
  DWORD t0 = GetTickCount();
  while (!deleted && GetTickCount() - t0 < 5000) {
    if (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  EXPECT_TRUE(deleted);
  EXPECT_EQ(100, afterSend.load());
  DestroyWindow(w);
}
