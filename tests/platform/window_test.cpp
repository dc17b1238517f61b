// Window registry and messages: real threads, real queues.
#include "platform/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "platform/testhooks.h"

namespace {

using namespace std::chrono_literals;

// A window owned by a thread of its own that pumps only when told to, so
// tests can see what happens while the owner is busy. A second, private
// window of the same thread ends the pump loop (sends pass a full queue).
class HeldOwner {
 public:
  // Returns only after the owner thread has created both windows, so hwnd() is valid as soon as
  // the object exists. The handler runs on the owner thread, not on the test's thread.
  explicit HeldOwner(const char* title, NvsWindowHandler handler) {
    std::promise<void> made;
    auto madeFuture = made.get_future();
    // Started in the body and not in the initializer list, so the members declared after thread_
    // are already constructed when the new thread touches them.
    thread_ = std::thread([this, title, handler, &made]() mutable {
      hwnd_ = NvsCreateWindow(title, std::move(handler));
      control_ = NvsCreateWindow("held owner control", [](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
        PostQuitMessage(0);
        return 0;
      });
      // Publishes both handles: they are written before this call and read after the constructor's
      // wait, so they need no lock.
      made.set_value();
      // The owner is parked here without pumping, so posts pile up and sends from other threads
      // stay unanswered until Pump().
      pumpGate_.get_future().wait();
      MSG msg;
      while (GetMessage(&msg, nullptr, 0, 0)) DispatchMessage(&msg);
    });
    madeFuture.wait();
  }
  ~HeldOwner() { Finish(); }
  // Lets the owner start pumping.
  void Pump() {
    // A promise can be fulfilled only once and a second set_value throws, hence the flag.
    if (!pumping_) {
      pumping_ = true;
      pumpGate_.set_value();
    }
  }
  // Ends the owner thread (which kills its windows).
  void Finish() {
    // After the first call the thread is no longer joinable, so an explicit Finish() followed by
    // the destructor does the work once.
    if (!thread_.joinable()) return;
    // The send blocks until the owner pumps, and pumping may start only with the next line.
    // Sending from this thread first would deadlock, so a helper thread does it.
    std::thread ender([this] { SendMessage(control_, WM_USER, 0, 0); });
    Pump();
    ender.join();
    thread_.join();
  }
  HWND hwnd() const { return hwnd_; }

 private:
  std::thread thread_;
  std::promise<void> pumpGate_;
  bool pumping_ = false;
  HWND hwnd_ = nullptr;
  HWND control_ = nullptr;
};

// Turns an empty handler into one that answers 0, so tests that only need a window can pass
// nullptr.
NvsWindowHandler Quitter(NvsWindowHandler inner) {
  return [inner](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT { return inner ? inner(h, m, w, l) : 0; };
}

// Collects message numbers on the owner thread for the test thread to read. Get() returns a copy
// made under the lock, so the result stays stable while more messages arrive.
struct Counter {
  std::mutex mu;
  std::vector<UINT> seen;
  void Add(UINT m) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(m);
  }
  std::vector<UINT> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
};

std::atomic<int> g_freed{0};
// Deletes the std::string carried in wParam and counts it. Only deletions through this function
// raise g_freed, which lets the tests tell them from a receiver's own delete.
void CountingDeleter(UINT, WPARAM wParam, LPARAM) {
  delete reinterpret_cast<std::string*>(wParam);
  ++g_freed;
}

TEST(WindowPost, MessagesArriveInOrder) {
  NvsRecordingWindow rec("fifo");
  const int n = 2000;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(PostMessage(rec.GetHwnd(), WM_USER + 1, i, -i));
  ASSERT_TRUE(rec.WaitFor(n, 10000));
  auto msgs = rec.Messages();
  ASSERT_EQ(msgs.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(msgs[i].wParam, static_cast<WPARAM>(i));
    EXPECT_EQ(msgs[i].lParam, -i);
  }
}

TEST(WindowPost, FailsWhenQueueFullDeadOrCopyData) {
  HeldOwner owner("full", Quitter(nullptr));
  // The owner is not pumping, so exactly NVS_POST_QUEUE_LIMIT posts fit and the next one is
  // refused.
  for (unsigned i = 0; i < NVS_POST_QUEUE_LIMIT; ++i) {
    ASSERT_TRUE(PostMessage(owner.hwnd(), WM_USER, i, 0)) << i;
  }
  EXPECT_FALSE(PostMessage(owner.hwnd(), WM_USER, 0, 0));
  // The refused post must not have changed the count.
  EXPECT_EQ(NvsTestPostedCount(owner.hwnd()), NVS_POST_QUEUE_LIMIT);
  // WM_COPYDATA is send-only.
  NvsRecordingWindow rec("copydata post");
  // The structure is valid, so the refusal comes from the message number and not from a bad
  // payload.
  COPYDATASTRUCT cds{0, 1, const_cast<char*>("")};
  EXPECT_FALSE(PostMessage(rec.GetHwnd(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)));
  // Drain: the owner handles the backlog, then its queue has room again.
  owner.Pump();
  HWND h = owner.hwnd();
  owner.Finish();
  // Finish() has joined the owner thread, and the end of that thread took the window with it.
  EXPECT_FALSE(IsWindow(h));
  EXPECT_FALSE(PostMessage(h, WM_USER, 0, 0));
  EXPECT_FALSE(PostMessage(reinterpret_cast<HWND>(0x7777), WM_USER, 0, 0));
}

TEST(WindowPost, ForcedFailureHook) {
  NvsRecordingWindow rec("forced");
  // Makes the next two posts of 0x498 fail. The 0x497 post in between passes and does not use up
  // the count.
  NvsTestFailPosts(0x498, 2);
  EXPECT_FALSE(PostMessage(rec.GetHwnd(), 0x498, 0, 0));
  EXPECT_TRUE(PostMessage(rec.GetHwnd(), 0x497, 0, 0));  // other numbers pass
  EXPECT_FALSE(PostMessage(rec.GetHwnd(), 0x498, 0, 0));
  EXPECT_TRUE(PostMessage(rec.GetHwnd(), 0x498, 0, 0));  // count used up
  // Message 0 stands for any number and -1 for no limit, so posts keep failing until the call with
  // count 0 switches the hook off.
  NvsTestFailPosts(0, -1);
  EXPECT_FALSE(PostMessage(rec.GetHwnd(), WM_USER, 0, 0));
  EXPECT_FALSE(PostMessage(rec.GetHwnd(), WM_USER, 0, 0));
  NvsTestFailPosts(0, 0);
  EXPECT_TRUE(PostMessage(rec.GetHwnd(), WM_USER, 0, 0));
  // Three posts got through: 0x497, the third 0x498 and the last WM_USER.
  EXPECT_TRUE(rec.WaitFor(3, 5000));
}

// Ownership of the string passes to NvsPostOwnedMessage whatever the outcome. The running count
// shows who freed it: 1 after a forced failure, 2 after a dead handle, still 2 after a delivery, 4
// after a destroy with two queued, 5 after a thread end and 6 after an unclaimed dispatch.
TEST(WindowPost, OwnedPayloadFreedExactlyOnce) {
  // The counter is global, so it has to start from zero here.
  g_freed = 0;
  auto make = [] { return reinterpret_cast<WPARAM>(new std::string("status")); };
  // Failed post (forced, dead window, NULL deleter path untouched).
  NvsRecordingWindow rec("owned");
  NvsTestFailPosts(0x497, 1);
  EXPECT_FALSE(NvsPostOwnedMessage(rec.GetHwnd(), 0x497, make(), 0, CountingDeleter));
  EXPECT_EQ(g_freed, 1);
  EXPECT_FALSE(NvsPostOwnedMessage(reinterpret_cast<HWND>(0x8888), 0x497, make(), 0, CountingDeleter));
  EXPECT_EQ(g_freed, 2);

  // Delivered: the receiver frees it, the layer does not.
  rec.SetOwnedTextAdapter({[](WPARAM w, LPARAM) { return *reinterpret_cast<std::string*>(w); },
                           [](WPARAM w, LPARAM) { delete reinterpret_cast<std::string*>(w); }});
  EXPECT_TRUE(NvsPostOwnedMessage(rec.GetHwnd(), 0x497, make(), 0, CountingDeleter));
  ASSERT_TRUE(rec.WaitFor(1, 5000));
  EXPECT_EQ(rec.Messages()[0].text, "status");
  // The recorder freed the delivered string with its own plain delete, so a count of 3 here would
  // mean a double free.
  EXPECT_EQ(g_freed, 2);

  // Queued when the window dies: destroy, and owner thread end.
  {
    HeldOwner owner("dies", Quitter(nullptr));
    EXPECT_TRUE(NvsPostOwnedMessage(owner.hwnd(), 0x498, make(), 0, CountingDeleter));
    EXPECT_TRUE(NvsPostOwnedMessage(owner.hwnd(), 0x498, make(), 0, CountingDeleter));
    // The window belongs to the owner's thread, yet this thread may destroy it. Both queued
    // payloads are freed before the call returns, as the next line checks.
    EXPECT_TRUE(DestroyWindow(owner.hwnd()));
    EXPECT_EQ(g_freed, 4);
  }
  {
    HeldOwner owner("thread ends", Quitter(nullptr));
    HWND second = nullptr;
    // A second window of another thread that ends with messages queued.
    std::thread t([&] {
      second = NvsCreateWindow("second", Quitter(nullptr));
      EXPECT_TRUE(NvsPostOwnedMessage(second, 0x467, make(), 0, CountingDeleter));
    });
    // The thread ends without pumping, so its queued payload can only be freed by the clean-up at
    // thread end. The join makes that visible to the check below.
    t.join();
    EXPECT_EQ(g_freed, 5);
    EXPECT_FALSE(IsWindow(second));
  }
  // A thread message with a payload that nobody receives is freed on dispatch.
  EXPECT_TRUE(NvsPostOwnedMessage(nullptr, 0x467, make(), 0, CountingDeleter));
  MSG msg;
  // A post to a null window goes to the calling thread's own queue, so it is fetched here with a
  // null hwnd.
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, nullptr);
  DispatchMessage(&msg);
  EXPECT_EQ(g_freed, 6);
}

TEST(WindowSend, CrossThreadBlocksUntilOwnerPumpsAndReturnsResult) {
  std::atomic<DWORD> handlerTid{0};
  HeldOwner owner("send", Quitter([&](HWND, UINT m, WPARAM w, LPARAM) -> LRESULT {
    handlerTid = GetCurrentThreadId();
    return m == WM_USER + 5 ? static_cast<LRESULT>(w * 3) : 0;
  }));
  std::atomic<bool> returned{false};
  LRESULT result = 0;
  std::thread sender([&] {
    result = SendMessage(owner.hwnd(), WM_USER + 5, 14, 0);
    returned = true;
  });
  // Gives the sender time to block. The flag must still be false because the owner has not pumped
  // yet.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  owner.Pump();
  sender.join();
  // The handler returns 14 * 3 = 42, and that value travels back to the sending thread.
  EXPECT_EQ(result, 42);
  EXPECT_NE(handlerTid.load(), 0u);
  EXPECT_NE(handlerTid.load(), GetCurrentThreadId());
}

TEST(WindowSend, OnOwnerThreadIsDirectCall) {
  DWORD tid = 0;
  HWND h = NvsCreateWindow("direct", [&](HWND, UINT, WPARAM w, LPARAM) -> LRESULT {
    tid = GetCurrentThreadId();
    return static_cast<LRESULT>(w + 1);
  });
  // The handler runs inside this call and gives 9 + 1 = 10. If the send were queued, it would wait
  // forever.
  EXPECT_EQ(SendMessage(h, WM_USER, 9, 0), 10);  // nobody pumps this thread
  EXPECT_EQ(tid, GetCurrentThreadId());
  DWORD_PTR r = 0;
  // The return value 1 means delivered; the handler's own answer, 1 + 1 = 2, comes back through r.
  EXPECT_EQ(SendMessageTimeout(h, WM_USER, 1, 0, SMTO_BLOCK, 10, &r), 1);
  EXPECT_EQ(r, 2u);
  EXPECT_TRUE(DestroyWindow(h));
  EXPECT_FALSE(DestroyWindow(h));
  EXPECT_EQ(SendMessage(h, WM_USER, 9, 0), 0);
  EXPECT_EQ(SendMessageTimeout(h, WM_USER, 1, 0, SMTO_BLOCK, 10, &r), 0);
}

// A thread blocked in a send must keep serving sends made to its own windows, or both windows
// would wait for each other forever.
TEST(WindowSend, MutualSendsServeEachOther) {
  // A's handler sends to B; B's handler sends back to A while A waits.
  HWND a = nullptr, b = nullptr;
  // The handler captures the handles by reference because A does not exist yet. Both are set
  // before the first send.
  NvsPumpWindow wb("B", [&](HWND, UINT m, WPARAM w, LPARAM) -> LRESULT {
    if (m == WM_USER + 2) return SendMessage(a, WM_USER + 3, w, 0) + 100;
    return 0;
  });
  b = wb.GetHwnd();
  NvsPumpWindow wa("A", [&](HWND, UINT m, WPARAM w, LPARAM) -> LRESULT {
    if (m == WM_USER + 1) return SendMessage(b, WM_USER + 2, w, 0) + 1000;
    if (m == WM_USER + 3) return static_cast<LRESULT>(w) * 2;
    return 0;
  });
  a = wa.GetHwnd();
  // Traced from the inside: A doubles 7 to 14, B adds 100 for 114, and A's outer handler adds 1000
  // for 1114.
  EXPECT_EQ(SendMessage(a, WM_USER + 1, 7, 0), 1114);
}

TEST(WindowSend, TimeoutWithdrawsUnbegunMessage) {
  Counter seen;
  HeldOwner owner("slow owner", Quitter([&](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
    seen.Add(m);
    return 1;
  }));
  // A non-zero start value shows that a timed-out send really writes 0 to the result.
  DWORD_PTR r = 77;
  EXPECT_EQ(SendMessageTimeout(owner.hwnd(), WM_USER + 4, 0, 0, SMTO_BLOCK, 30, &r), 0);
  EXPECT_EQ(r, 0u);
  COPYDATASTRUCT cds{0, 3, const_cast<char*>("ab")};
  EXPECT_EQ(SendMessageTimeout(owner.hwnd(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_BLOCK, 30, &r),
            0);
  PostMessage(owner.hwnd(), WM_USER + 6, 0, 0);
  owner.Pump();
  owner.Finish();
  // Both timed-out sends were taken back before the owner began to pump, so only the later post
  // reaches the handler. Finish() has joined the owner, so nothing can still arrive.
  EXPECT_EQ(seen.Get(), std::vector<UINT>({WM_USER + 6}));
}

TEST(WindowSend, BegunCopyDataOutlivesSenderBufferOtherMessagesWait) {
  std::promise<std::string> got;
  std::atomic<int> phase{0};
  NvsPumpWindow win("slow handler", [&](HWND, UINT m, WPARAM, LPARAM l) -> LRESULT {
    if (m == WM_COPYDATA) {
      // The handler takes 150 ms against the sender's 30 ms limit, so it reads the data only after
      // the sender has returned.
      std::this_thread::sleep_for(150ms);  // sender gives up meanwhile
      auto* cds = reinterpret_cast<COPYDATASTRUCT*>(l);
      got.set_value(std::string(static_cast<char*>(cds->lpData), cds->cbData));
      return 1;
    }
    if (m == WM_USER) {
      std::this_thread::sleep_for(100ms);
      phase = 1;
      return 5;
    }
    return 0;
  });
  {
    std::unique_ptr<char[]> buf(new char[6]);
    std::memcpy(buf.get(), "hello", 6);
    COPYDATASTRUCT cds{0, 6, buf.get()};
    DWORD_PTR r = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SendMessageTimeout(win.GetHwnd(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_BLOCK, 30,
                                 &r),
              0);
    // Below 140 ms the sender cannot have waited for the 150 ms handler, so the timeout applied
    // although handling had begun.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 140ms);
  }  // the sender's buffer is gone while the handler still reads
  // The handler must have read a copy kept by the layer. All six bytes are compared, including the
  // terminator counted in cbData.
  EXPECT_EQ(got.get_future().get(), std::string("hello", 6));

  DWORD_PTR r = 0;
  // The 20 ms limit is shorter than the 100 ms handler, yet the send succeeds with result 5. Once
  // begun, a message other than WM_COPYDATA is waited for, since its arguments may point into the
  // sender's memory.
  EXPECT_EQ(SendMessageTimeout(win.GetHwnd(), WM_USER, 0, 0, SMTO_BLOCK, 20, &r), 1);
  EXPECT_EQ(phase.load(), 1);
  EXPECT_EQ(r, 5u);
}

TEST(WindowSend, StopTokenWithdrawsUnbegunSend) {
  Counter seen;
  HeldOwner owner("stop target", Quitter([&](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
    seen.Add(m);
    return 9;
  }));
  NvsSendStop stop;
  std::promise<LRESULT> res;
  std::thread worker([&] { res.set_value(NvsSendMessageStoppable(owner.hwnd(), WM_USER + 8, 0, 0, stop)); });
  // Lets the worker's send get queued, so that Stop() withdraws a waiting send and not one still
  // to come.
  std::this_thread::sleep_for(30ms);
  stop.Stop();
  EXPECT_EQ(res.get_future().get(), 0);
  worker.join();
  EXPECT_TRUE(stop.IsStopped());
  EXPECT_EQ(NvsSendMessageStoppable(owner.hwnd(), WM_USER + 8, 0, 0, stop), 0);  // stays stopped
  owner.Pump();
  // A stopped token refuses further sends until Reset(). After that the pumping owner answers 9,
  // and only this last message shows up in the list.
  stop.Reset();
  EXPECT_EQ(NvsSendMessageStoppable(owner.hwnd(), WM_USER + 9, 0, 0, stop), 9);
  owner.Finish();
  EXPECT_EQ(seen.Get(), std::vector<UINT>({WM_USER + 9}));
}

TEST(WindowSend, SendToWindowOfEndingThreadGivesZero) {
  // The handler would answer 1, so a result of 0 can only come from the send being abandoned.
  HeldOwner owner("ends", Quitter([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 1; }));
  std::promise<LRESULT> res;
  std::thread sender([&] { res.set_value(SendMessage(owner.hwnd(), WM_USER + 1, 0, 0)); });
  std::this_thread::sleep_for(20ms);
  // The owner thread ends with the send still queued: it must not hang.
  DestroyWindow(owner.hwnd());
  EXPECT_EQ(res.get_future().get(), 0);
  sender.join();
}

// Passes its own thread id in wParam, so the host's handler can ask whether it is serving a send
// from this very thread.
DWORD WINAPI_SendToHost(LPVOID p) {
  HWND host = *static_cast<HWND*>(p);
  SendMessage(host, WM_USER + 20, GetCurrentThreadId(), 0);
  return 0;
}

TEST(WindowSend, JoinWhileServingSendFromJoinedThreadWouldDeadlock) {
  HANDLE worker = nullptr;
  std::atomic<DWORD> waitResult{0};
  std::atomic<bool> servingSeen{false};
  NvsPumpWindow host("host", [&](HWND, UINT m, WPARAM w, LPARAM) -> LRESULT {
    if (m == WM_USER + 20) {
      servingSeen = NvsIsServingSendFrom(static_cast<DWORD>(w));
      while (worker == nullptr) std::this_thread::yield();
      // The joined thread is itself blocked in the send being handled here, so a plain infinite
      // wait would never end. The layer detects this and returns NVS_WAIT_WOULD_DEADLOCK.
      waitResult = WaitForSingleObject(worker, INFINITE);
    }
    return 0;
  });
  HWND h = host.GetHwnd();
  // Created suspended so that the handle can be stored in worker before the thread sends and the
  // handler needs it.
  HANDLE t = CreateThread(nullptr, 0, WINAPI_SendToHost, &h, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(t, nullptr);
  worker = t;
  ResumeThread(t);
  // This wait runs on the test thread, which serves no send, so it ends normally once the host has
  // answered.
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(servingSeen.load());
  EXPECT_EQ(waitResult.load(), NVS_WAIT_WOULD_DEADLOCK);
  EXPECT_FALSE(NvsIsServingSendFrom(GetThreadId(t)));
  CloseHandle(t);
}

TEST(WindowPump, SentMessagesServedFirstThenPostsThenQuit) {
  Counter seen;
  HWND h = nullptr;
  std::promise<void> made;
  std::promise<void> gate;
  std::thread owner([&] {
    h = NvsCreateWindow("order", [&](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
      seen.Add(m);
      if (m == WM_USER + 9) PostQuitMessage(3);
      return 0;
    });
    made.set_value();
    gate.get_future().wait();
    MSG msg;
    // The peek serves the pending send and leaves the posted message queued.
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, WM_USER + 1u);
    // The send was made after the post but is handled first, inside the peek, while the peek
    // itself reports only the post.
    EXPECT_EQ(seen.Get(), std::vector<UINT>({WM_USER + 2}));
    while (GetMessage(&msg, nullptr, 0, 0)) {
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
    EXPECT_EQ(msg.message, WM_QUIT);
    // The exit code given to PostQuitMessage arrives in wParam of the quit message, which also
    // ends the loop.
    EXPECT_EQ(msg.wParam, 3u);
    // The quit is delivered once; GetMessage has already consumed it.
    EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  });
  made.get_future().wait();
  ASSERT_TRUE(PostMessage(h, WM_USER + 1, 0, 0));
  std::atomic<bool> sending{false};
  std::thread sender([&] {
    sending = true;
    SendMessage(h, WM_USER + 2, 0, 0);
  });
  while (!sending) std::this_thread::yield();
  // The flag is set just before the send, so the pause gives the send time to reach the queue
  // before the gate opens.
  std::this_thread::sleep_for(30ms);
  gate.set_value();
  sender.join();
  PostMessage(h, WM_USER + 3, 0, 0);
  PostMessage(h, WM_USER + 9, 0, 0);
  owner.join();
  EXPECT_EQ(seen.Get(), std::vector<UINT>({WM_USER + 2, WM_USER + 1, WM_USER + 3, WM_USER + 9}));
}

TEST(WindowPump, MsgWaitServesSendsAndReportsPostsAndHandles) {
  // An auto-reset event: the first successful wait clears it, so the second wait can only be ended
  // by the posted message.
  HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> served{0};
  HWND h = NvsCreateWindow("msgwait", [&](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
    ++served;
    return 4;
  });
  // A send from another thread is served inside the wait; the wait goes on.
  std::promise<LRESULT> sendResult;
  std::thread sender([&] {
    sendResult.set_value(SendMessage(h, WM_USER, 0, 0));
    std::this_thread::sleep_for(20ms);
    // Set only after the send has returned. If the wait did not serve sends, the sender would stay
    // blocked, the event would never be set and the wait would time out.
    SetEvent(ev);
  });
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0);
  sender.join();
  EXPECT_EQ(sendResult.get_future().get(), 4);
  EXPECT_EQ(served.load(), 1);
  // A posted message ends the wait with count; the caller pumps it.
  std::thread poster([&] {
    std::this_thread::sleep_for(10ms);
    PostMessage(h, WM_USER, 0, 0);
  });
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  poster.join();
  MSG msg;
  // The wait only reports the post and leaves it queued. It has to be pumped here, or the timeout
  // check below would return at once.
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  DispatchMessage(&msg);
  EXPECT_EQ(served.load(), 2);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 20, QS_ALLINPUT), WAIT_TIMEOUT);
  // Without handles the call still works as a timed wait for messages.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT), WAIT_TIMEOUT);
  DestroyWindow(h);
  CloseHandle(ev);
}

TEST(WindowRegistry, IsWindowAfterDestroyAndAfterOwnerThreadEnds) {
  HWND h = NvsCreateWindow("alive", [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
  EXPECT_TRUE(IsWindow(h));
  DestroyWindow(h);
  EXPECT_FALSE(IsWindow(h));
  EXPECT_FALSE(IsWindow(nullptr));

  HWND other = nullptr;
  std::thread t([&] { other = NvsCreateWindow("DT thread", [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }); });
  t.join();
  // No DestroyWindow was called; the end of the owner thread alone made the handle invalid, and
  // title lookups and sends must treat it the same way.
  EXPECT_FALSE(IsWindow(other));
  EXPECT_EQ(FindWindow(nullptr, "DT thread"), nullptr);
  EXPECT_EQ(SendMessage(other, WM_USER, 0, 0), 0);
  EXPECT_TRUE(IsWindow(GetDesktopWindow()));
}

TEST(WindowRegistry, FindWindowMatchesExactTitleFirstLive) {
  NvsRecordingWindow a("DT ");
  NvsRecordingWindow b("DT ");
  NvsRecordingWindow c("Find Me");
  EXPECT_EQ(FindWindow(nullptr, "DT "), a.GetHwnd());
  EXPECT_EQ(FindWindowEx(nullptr, nullptr, nullptr, "DT "), a.GetHwnd());
  // Near misses: a missing or extra blank, a different case and an empty title. None of them may
  // match.
  const char* misses[] = {"DT", "dt ", "DT  ", " DT ", "find me", "Find Me ", ""};
  for (const char* m : misses) EXPECT_EQ(FindWindow(nullptr, m), nullptr) << '"' << m << '"';
  EXPECT_EQ(FindWindow(nullptr, nullptr), nullptr);
  // The class name plays no part in the search; only the title decides.
  EXPECT_EQ(FindWindow("AnyClass", "Find Me"), c.GetHwnd());
  a.Close();
  // With the first of the two equal titles closed, the lookup moves on to the next live window.
  EXPECT_EQ(FindWindow(nullptr, "DT "), b.GetHwnd());
  EXPECT_EQ(NvsGetWindowTitle(c.GetHwnd()), "Find Me");
}

TEST(WindowRecording, RecordsTextsCopiesAndNumbers) {
  // The sends below expect 1, the value passed as the second argument, as their result.
  NvsRecordingWindow rec("recorder", 1);
  rec.SetOwnedTextAdapter({[](WPARAM w, LPARAM) { return *reinterpret_cast<std::string*>(w); },
                           [](WPARAM w, LPARAM) { delete reinterpret_cast<std::string*>(w); }});
  // This string stays owned by the test. The recorder may read it during the send but must not
  // free it, unlike the 0x467 payload.
  std::string kept = "video loss";
  EXPECT_TRUE(PostMessage(rec.GetHwnd(), 0x466, 0, 3));
  EXPECT_TRUE(NvsPostOwnedMessage(rec.GetHwnd(), 0x467, reinterpret_cast<WPARAM>(new std::string("PTZREQ x")), 0,
                                  CountingDeleter));
  ASSERT_TRUE(rec.WaitFor(2, 5000));  // sends would overtake queued posts
  EXPECT_EQ(SendMessage(rec.GetHwnd(), 0x465, reinterpret_cast<WPARAM>(kept.c_str()), 0), 1);
  EXPECT_EQ(SendMessage(rec.GetHwnd(), 0x464, 55, 0), 1);  // task id form: no text
  COPYDATASTRUCT cds{0, 4, const_cast<char*>("abc")};
  EXPECT_EQ(SendMessage(rec.GetHwnd(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)), 1);
  // Two posts and three sends make five records.
  ASSERT_TRUE(rec.WaitFor(5, 5000));
  auto m = rec.Messages();
  EXPECT_EQ(m[0].msg, 0x466u);
  EXPECT_EQ(m[0].lParam, 3);
  EXPECT_FALSE(m[0].hasText);
  EXPECT_EQ(m[1].text, "PTZREQ x");
  EXPECT_EQ(m[2].text, "video loss");
  EXPECT_FALSE(m[3].hasText);
  EXPECT_EQ(m[4].cbData, 4u);
  // The terminator is part of the four copied bytes, so the expected string is built with an
  // explicit length.
  EXPECT_EQ(m[4].text, std::string("abc", 4));
}

TEST(WindowGeometry, QueriesFollowTestGeometry) {
  RECT mons[2] = {{0, 0, 1280, 720}, {1280, 0, 3200, 1080}};
  // Replaces the monitor layout for the whole process, so the test restores the default before it
  // ends.
  NvsTestSetMonitors(mons, 2);
  HWND h = NvsCreateWindow("geo", [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
  // Sets a 320 by 240 client area, a screen origin of (1300, 10) and monitor index 1, the
  // right-hand one.
  ASSERT_TRUE(NvsTestSetWindowGeometry(h, RECT{0, 0, 320, 240}, POINT{1300, 10}, 1));
  RECT r{};
  ASSERT_TRUE(GetClientRect(h, &r));
  EXPECT_EQ(r.right, 320);
  EXPECT_EQ(r.bottom, 240);
  ASSERT_TRUE(GetWindowRect(h, &r));
  EXPECT_EQ(r.left, 1300);
  // The window rectangle is the origin plus the client size: 10 + 240 = 250.
  EXPECT_EQ(r.bottom, 250);
  POINT p{5, 6};
  ASSERT_TRUE(ClientToScreen(h, &p));
  // Client coordinates are shifted by the origin: 1300 + 5 = 1305 and 10 + 6 = 16.
  EXPECT_EQ(p.x, 1305);
  EXPECT_EQ(p.y, 16);
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  ASSERT_TRUE(GetMonitorInfoA(MonitorFromWindow(h, MONITOR_DEFAULTTONEAREST), &mi));
  EXPECT_EQ(mi.rcMonitor.left, 1280);
  // The primary flag is absent because the window is on the second monitor; the screen width below
  // comes from the first.
  EXPECT_EQ(mi.dwFlags, 0u);
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1280);
  EXPECT_EQ(GetSystemMetrics(SM_CMONITORS), 2);
  // The virtual screen spans both monitors, from 0 to the right edge at 3200.
  EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 3200);
  int listed = 0;
  EnumDisplayMonitors(nullptr, nullptr, [](HMONITOR, HDC, LPRECT, LPARAM d) -> BOOL {
    ++*reinterpret_cast<int*>(d);
    return TRUE;
  }, reinterpret_cast<LPARAM>(&listed));
  EXPECT_EQ(listed, 2);
  EXPECT_TRUE(InvalidateRect(h, nullptr, FALSE));
  EXPECT_TRUE(InvalidateRect(h, &r, TRUE));
  // Both calls count, whether they name a rectangle or pass null for the whole window.
  EXPECT_EQ(NvsTestInvalidateCount(h), 2);
  DestroyWindow(h);
  EXPECT_FALSE(GetClientRect(h, &r));
  EXPECT_FALSE(InvalidateRect(h, nullptr, FALSE));
  // MONITOR_DEFAULTTONULL asks for no fallback, so a destroyed window yields no monitor.
  EXPECT_EQ(MonitorFromWindow(h, MONITOR_DEFAULTTONULL), nullptr);
  EXPECT_FALSE(GetMonitorInfo(nullptr, &mi));
  NvsTestSetMonitors(nullptr, 0);
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
  // The text holds format specifiers without arguments, so it would misbehave if it were ever used
  // as a format string.
  EXPECT_EQ(MessageBox(nullptr, "shown %s %n", "caption", MB_OK), IDOK);  // never blocks
}

}  // namespace
