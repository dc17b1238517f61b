// Window registry and message queues of the platform stand-in layer.
//
// All registry and queue state is guarded by one mutex; handlers always run
// with it released. Each thread that touches the layer gets a queue record
// (created lazily) that holds its posted messages, the messages other threads
// sent to its windows, and a condition variable on which the thread waits
// both for its own sends to finish and for new work. A thread_local guard
// marks the record dead when the thread ends, which kills its windows.
#include "platform/window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "TraceSite.h"
#include "platform/cstring.h"
#include "platform/kernel.h"
#include "platform/timer.h"
#include "platform/testhooks.h"

namespace {

struct ThreadQ;

struct SentMsg {
  // A send goes from kPending to kRunning to kDone, or from kPending to kWithdrawn. kDone can be
  // set while the handler is still running, when NvsReplyToSendFrom releases the sender early.
  enum State { kPending, kRunning, kDone, kWithdrawn };
  HWND hwnd = nullptr;
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  State state = kPending;
  LRESULT result = 0;
  DWORD senderTid = 0;
  // Shared ownership lets the receiver notify this record even after the sender has given up
  // waiting or its thread has ended.
  std::shared_ptr<ThreadQ> sender;
  // WM_COPYDATA: the layer's copy of the structure and its data.
  bool isCopyData = false;
  COPYDATASTRUCT cds{};
  // cds.lpData points into this buffer, so a SentMsg is shared by pointer and must not be copied:
  // the copy's cds would still point at the first one's bytes.
  std::vector<char> data;
};

struct Posted {
  HWND hwnd = nullptr;
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  // Non-null means the layer owns the payload: it is freed here unless DispatchMessage hands it to
  // a handler.
  NvsPayloadDeleter deleter = nullptr;
  bool quit = false;
  int quitCode = 0;
};

struct ThreadQ {
  DWORD tid = 0;
  bool alive = true;
  std::deque<Posted> posted;
  // Compared with NVS_POST_QUEUE_LIMIT in PostImpl. Quit entries are left out, so a full queue can
  // still be told to quit.
  size_t postedCount = 0;  // posted entries other than quit
  // Holds only pending sends. ServeOne removes an entry before running it, so erasing from this
  // list never touches a send that is being handled.
  std::deque<std::shared_ptr<SentMsg>> sent;
  // Owned posts taken by GetMessage/PeekMessage and not yet dispatched.
  std::vector<Posted> retrievedOwned;
  // Sender ids of the sent messages whose handlers run on this thread now.
  std::vector<std::shared_ptr<SentMsg>> serving;  // sends being handled, innermost last
  std::condition_variable cv;
};

struct Window {
  std::string title;
  // Held by shared_ptr so that a call in progress keeps the handler alive even if the window is
  // destroyed from inside it.
  std::shared_ptr<NvsWindowHandler> handler;
  std::shared_ptr<ThreadQ> owner;
  bool destroyed = false;
  RECT client{0, 0, 640, 480};
  POINT pos{0, 0};
  // Index into g_monitors, stored unchecked; MonitorFromWindow tests the range when it is read.
  int monitor = 0;
  int invalidates = 0;
};

// Also the mutex of every ThreadQ condition variable and of NvsSendStop::State. Deleters, handlers
// and hooks must be called without it, since they may call back into this layer.
std::mutex g_mu;
// Handles grow with each window, so key order equals creation order and a title search finds the
// oldest match first.
std::map<uintptr_t, std::shared_ptr<Window>> g_windows;  // in creation order
// Starts above the desktop's 0x100 and grows by 4 (0x10000, 0x10004, ...), so a window handle does
// not collide with the desktop, and a destroyed window's handle is not given out again.
uintptr_t g_nextHandle = 0x10000;
UINT g_failMsg = 0;
// A positive count is used up by matching posts, 0 turns forced failure off, and a negative count
// fails matching posts until it is set again. g_failMsg 0 matches every message.
int g_failCount = 0;
// Must never be empty: the desktop queries and GetSystemMetrics read element 0, the primary
// monitor, without a check.
std::vector<RECT> g_monitors{RECT{0, 0, 1920, 1080}};
HWND g_mainWnd = nullptr;
std::atomic<NvsInvalidateHook> g_invalidateHook{nullptr};

// The desktop is not a registered window; it answers IsWindow and the
// geometry queries with the primary monitor.
HWND const kDesktop = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x100));

DWORD CurrentTid() { return GetCurrentThreadId(); }

uint64_t NowMs() { return NvsMonotonicMs(); }

// Library milliseconds to real milliseconds (test clock speed applied).
DWORD RealMs(uint64_t ms) {
  // Capped one below INFINITE so that a long finite wait cannot turn into an endless one:
  // 5,000,000,000 ms becomes 4,294,967,294.
  DWORD m = ms > 0xFFFFFFFEull ? 0xFFFFFFFEu : static_cast<DWORD>(ms);
  return NvsScaleTimeout(m);
}

// Signals the owner thread's wake event, so MsgWaitForMultipleObjects there
// returns to serve the message.
void Wake(DWORD tid) {
  HANDLE h = NvsThreadWakeEvent(tid);
  if (h != nullptr) SetEvent(h);
}

// Call without g_mu: a deleter is caller code and may post or send in turn, which would lock the
// mutex again on the same thread.
void FreePayloads(std::vector<Posted>& list) {
  for (Posted& p : list) {
    if (p.deleter != nullptr) p.deleter(p.msg, p.wParam, p.lParam);
  }
  list.clear();
}

// Under g_mu: withdraws every pending sent message of q for which pred holds
// and wakes its sender.
template <class Pred>
void WithdrawSent(ThreadQ& q, Pred pred) {
  for (auto it = q.sent.begin(); it != q.sent.end();) {
    if (pred(**it)) {
      (*it)->state = SentMsg::kWithdrawn;
      (*it)->result = 0;
      if ((*it)->sender) (*it)->sender->cv.notify_all();
      it = q.sent.erase(it);
    } else {
      ++it;
    }
  }
}

// Under g_mu: the owned payloads of q's queued posts for which pred holds
// are moved into `out` (freed by the caller without the lock).
template <class Pred>
void DropPosted(ThreadQ& q, Pred pred, std::vector<Posted>& out) {
  for (auto it = q.posted.begin(); it != q.posted.end();) {
    // Quit entries stay queued whatever the predicate says; they belong to the thread and not to a
    // window.
    if (!it->quit && pred(*it)) {
      if (it->deleter != nullptr) out.push_back(*it);
      --q.postedCount;
      it = q.posted.erase(it);
    } else {
      ++it;
    }
  }
}

// Marking the record dead, emptying its queues and removing its windows happen under one lock, so
// no other thread can post or send to a half-closed queue. Senders still waiting are released with
// a withdrawn message.
void MarkThreadDead(const std::shared_ptr<ThreadQ>& q) {
  std::vector<Posted> toFree;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    q->alive = false;
    DropPosted(*q, [](const Posted&) { return true; }, toFree);
    // DropPosted leaves the quit entries behind; this removes them.
    q->posted.clear();
    // Messages taken from the queue but not dispatched still own their payloads, so they are freed
    // along with the queued ones.
    for (Posted& p : q->retrievedOwned) toFree.push_back(p);
    q->retrievedOwned.clear();
    WithdrawSent(*q, [](const SentMsg&) { return true; });
    for (auto it = g_windows.begin(); it != g_windows.end();) {
      if (it->second->owner == q) {
        it->second->destroyed = true;
        it = g_windows.erase(it);
      } else {
        ++it;
      }
    }
  }
  FreePayloads(toFree);
}

struct ThreadGuard {
  std::shared_ptr<ThreadQ> q;
  ~ThreadGuard() {
    if (q) MarkThreadDead(q);
  }
};

bool IsServingSendFromCb(DWORD tid) { return NvsIsServingSendFrom(tid); }

void EnsureInit() {
  // The callback is registered once per process, by the first thread that needs a queue record.
  static std::once_flag once;
  std::call_once(once, [] {
    NvsSetJoinDeadlockCheck(&IsServingSendFromCb);
  });
}

// The calling thread's queue record (never NULL while the thread runs).
const std::shared_ptr<ThreadQ>& CurrentQ() {
  // The kernel's thread record is made first, so it is torn down after this
  // thread's windows are marked dead: a joiner never sees a live window of
  // an ended thread.
  thread_local DWORD tid = CurrentTid();
  // Its destructor runs at thread exit and calls MarkThreadDead. The record itself can live
  // longer, because windows and sent messages also hold references to it.
  thread_local ThreadGuard guard;
  if (!guard.q) {
    EnsureInit();
    auto q = std::make_shared<ThreadQ>();
    q->tid = tid;
    guard.q = q;
  }
  return guard.q;
}

// Under g_mu: the live window behind a handle, or NULL.
Window* LiveWindow(HWND hwnd) {
  // The returned pointer is good only while g_mu stays held. Callers that unlock first copy the
  // handler or owner shared_ptr they still need.
  auto it = g_windows.find(reinterpret_cast<uintptr_t>(hwnd));
  if (it == g_windows.end()) return nullptr;
  Window* w = it->second.get();
  if (w->destroyed || !w->owner->alive) return nullptr;
  return w;
}

// Runs one sent message on the calling thread (its owner). Called and
// returns with `lock` held; releases it around the handler.
void ServeOne(ThreadQ& self, std::unique_lock<std::mutex>& lock) {
  // The local reference keeps the message and its WM_COPYDATA bytes alive while the handler runs,
  // even if the sender times out and leaves.
  std::shared_ptr<SentMsg> sm = self.sent.front();
  self.sent.pop_front();
  Window* w = LiveWindow(sm->hwnd);
  // The window died between queueing and serving. Marking the message withdrawn lets DoSend return
  // false instead of waiting for a handler that will not run.
  if (w == nullptr) {
    sm->state = SentMsg::kWithdrawn;
    if (sm->sender) sm->sender->cv.notify_all();
    return;
  }
  std::shared_ptr<NvsWindowHandler> handler = w->handler;
  sm->state = SentMsg::kRunning;
  // A handler may itself send and serve further messages while waiting, so this works as a stack,
  // with the innermost message last.
  self.serving.push_back(sm);
  LPARAM lParam = sm->isCopyData ? reinterpret_cast<LPARAM>(&sm->cds) : sm->lParam;
  lock.unlock();
  LRESULT r = 0;
  try {
    r = (*handler)(sm->hwnd, sm->msg, sm->wParam, lParam);
  } catch (...) {
    lock.lock();
    self.serving.pop_back();
    sm->state = SentMsg::kDone;
    if (sm->sender) sm->sender->cv.notify_all();
    throw;
  }
  lock.lock();
  self.serving.pop_back();
  // A send released early (NvsReplyToSendFrom) keeps the result given then.
  if (sm->state == SentMsg::kRunning) sm->result = r;
  sm->state = SentMsg::kDone;
  if (sm->sender) sm->sender->cv.notify_all();
}

// The queue is tested afresh after each message because ServeOne drops the lock, so messages that
// arrive meanwhile are served too.
void ServeAllSent(ThreadQ& self, std::unique_lock<std::mutex>& lock) {
  while (!self.sent.empty()) ServeOne(self, lock);
}

// Takes a deep copy, so the receiver never reads the sender's memory. With cbData 5 and a valid
// pointer, data holds 5 bytes and cds.lpData points at them; with a null pointer cbData becomes 0.
// A null structure leaves isCopyData false, and the handler then gets the raw lParam.
void CopyData(SentMsg& sm, LPARAM lParam) {
  const COPYDATASTRUCT* src = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
  if (src == nullptr) return;
  sm.isCopyData = true;
  sm.cds.dwData = src->dwData;
  sm.cds.cbData = src->cbData;
  if (src->cbData > 0 && src->lpData != nullptr) {
    const char* p = static_cast<const char*>(src->lpData);
    sm.data.assign(p, p + src->cbData);
    sm.cds.lpData = sm.data.data();
  } else {
    sm.cds.cbData = 0;
    sm.cds.lpData = nullptr;
  }
}

// The defaults give a plain SendMessage: no time limit, and the sender serves its own incoming
// sends while it waits.
struct SendOptions {
  bool timed = false;
  DWORD timeoutMs = 0;
  bool serve = true;  // serve messages sent to own windows while waiting
  // Holds an NvsSendStop::State, which DoSend casts back; null when the send cannot be stopped. It
  // also keeps the state alive for the length of the send.
  std::shared_ptr<void> stopState;
};

}  // namespace

struct NvsSendStop::State {
  bool stopped = false;
  // Records of threads now waiting in a stoppable send. A thread with nested sends on the same
  // stop object appears once per send, and DoSend removes one entry for each.
  std::vector<std::shared_ptr<ThreadQ>> waiters;
};

namespace {

// Sends and waits. Returns false when the message was not handled (dead
// window, withdrawn, time-out, stopped); *result gets the handler's result.
bool DoSend(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, const SendOptions& opt,
            LRESULT* result) {
  *result = 0;
  const std::shared_ptr<ThreadQ>& self = CurrentQ();
  NvsSendStop::State* stop = static_cast<NvsSendStop::State*>(opt.stopState.get());
  std::unique_lock<std::mutex> lock(g_mu);
  // A stop set beforehand fails the send without queueing it, and stays in force until Reset.
  if (stop != nullptr && stop->stopped) return false;
  Window* w = LiveWindow(hwnd);
  if (w == nullptr) return false;

  auto sm = std::make_shared<SentMsg>();
  sm->hwnd = hwnd;
  sm->msg = msg;
  sm->wParam = wParam;
  sm->lParam = lParam;
  // Copied before the message is queued, because the owner may start reading it as soon as the
  // lock is released.
  if (msg == WM_COPYDATA) CopyData(*sm, lParam);

  // Queueing here would make the thread wait for itself. The direct call ignores time-out and
  // stop, and is not entered in `serving`.
  if (w->owner == self) {
    // Same thread: a direct call of the handler.
    std::shared_ptr<NvsWindowHandler> handler = w->handler;
    lock.unlock();
    LPARAM lp = sm->isCopyData ? reinterpret_cast<LPARAM>(&sm->cds) : lParam;
    *result = (*handler)(hwnd, msg, wParam, lp);
    return true;
  }

  // w must not be used after the unlock below, so the owner is copied out first.
  std::shared_ptr<ThreadQ> owner = w->owner;
  sm->sender = self;
  sm->senderTid = self->tid;
  owner->sent.push_back(sm);
  owner->cv.notify_all();
  if (stop != nullptr) stop->waiters.push_back(self);
  DWORD ownerTid = owner->tid;
  lock.unlock();
  // The owner may be waiting on its condition variable or inside MsgWaitForMultipleObjects, so
  // both the notify and the event are needed. By the time the lock is taken again, the message may
  // already be done.
  Wake(ownerTid);
  lock.lock();

  const uint64_t deadline = opt.timed ? NowMs() + opt.timeoutMs : 0;
  // Once set, the loop stops using timed waits. A sender that must stay for a running handler then
  // sleeps until it is notified, instead of spinning on an expired deadline.
  bool deadlinePassed = false;
  bool handled = false;
  for (;;) {
    if (sm->state == SentMsg::kDone) {
      handled = true;
      break;
    }
    if (sm->state == SentMsg::kWithdrawn) break;
    bool stopNow = stop != nullptr && stop->stopped;
    if (opt.timed && !deadlinePassed && NowMs() >= deadline) deadlinePassed = true;
    if (stopNow || deadlinePassed) {
      // Not started yet, so it can still be taken back. It must leave the owner's queue here, or
      // the owner would later run a message whose sender has gone.
      if (sm->state == SentMsg::kPending) {
        auto it = std::find(owner->sent.begin(), owner->sent.end(), sm);
        if (it != owner->sent.end()) owner->sent.erase(it);
        sm->state = SentMsg::kWithdrawn;
        break;
      }
      // Handling has begun: WM_COPYDATA's sender may leave (the handler
      // reads the layer's copy, kept alive by the receiver); others wait.
      if (deadlinePassed && sm->isCopyData) break;
    }
    // Serving incoming sends here keeps two threads that send to each other from blocking forever.
    // After each one the send's own state is checked again.
    if (opt.serve && !self->sent.empty()) {
      ServeOne(*self, lock);
      continue;
    }
    if (opt.timed && !deadlinePassed) {
      uint64_t now = NowMs();
      uint64_t left = deadline > now ? deadline - now : 0;
      // The added millisecond means that a scaled remainder of 0 still sleeps briefly instead of
      // looping at once.
      self->cv.wait_for(lock, std::chrono::milliseconds(RealMs(left) + 1));
    } else {
      self->cv.wait(lock);
    }
  }
  if (stop != nullptr) {
    auto it = std::find(stop->waiters.begin(), stop->waiters.end(), self);
    if (it != stop->waiters.end()) stop->waiters.erase(it);
  }
  if (handled) *result = sm->result;
  return handled;
}

// Exact, case-sensitive comparison. If several live windows share a title, the one created first
// is returned.
HWND FindByTitle(LPCSTR title) {
  if (title == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(g_mu);
  for (auto& kv : g_windows) {
    Window* w = kv.second.get();
    if (!w->destroyed && w->owner->alive && w->title == title) {
      return reinterpret_cast<HWND>(kv.first);
    }
  }
  return nullptr;
}

// Posts the quit message to the queue of the thread that owns hwnd.
void PostQuitToOwner(HWND hwnd) {
  DWORD tid = 0;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_windows.find(reinterpret_cast<uintptr_t>(hwnd));
    if (it == g_windows.end() || !it->second->owner->alive) return;
    Posted p;
    p.quit = true;
    it->second->owner->posted.push_back(p);
    it->second->owner->cv.notify_all();
    tid = it->second->owner->tid;
  }
  Wake(tid);
}

// With a deleter, the payload is taken over in every case: it is queued on success and freed here
// on failure, so the caller must not touch it after either result. Without one, a failed post
// leaves the payload with the caller.
bool PostImpl(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, NvsPayloadDeleter deleter) {
  bool ok = false;
  DWORD tid = 0;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    bool forcedFail = false;
    if (g_failCount != 0 && (g_failMsg == 0 || g_failMsg == msg)) {
      forcedFail = true;
      if (g_failCount > 0) --g_failCount;
    }
    std::shared_ptr<ThreadQ> q;
    if (hwnd == nullptr) {
      q = CurrentQ();  // a thread message
    } else if (Window* w = LiveWindow(hwnd)) {
      q = w->owner;
    }
    // WM_COPYDATA is refused because its structure is only valid for the length of a send, while a
    // post returns before the message is handled.
    if (!forcedFail && q && msg != WM_COPYDATA && q->postedCount < NVS_POST_QUEUE_LIMIT) {
      Posted p;
      p.hwnd = hwnd;
      p.msg = msg;
      p.wParam = wParam;
      p.lParam = lParam;
      p.deleter = deleter;
      q->posted.push_back(p);
      ++q->postedCount;
      q->cv.notify_all();
      tid = q->tid;
      ok = true;
    }
  }
  // Both branches run after the lock is released, so a deleter may use the layer again.
  if (ok) {
    Wake(tid);
  } else if (deleter != nullptr) {
    deleter(msg, wParam, lParam);
  }
  return ok;
}

// Under g_mu: takes the next posted message of q into *out.
void TakePosted(ThreadQ& q, LPMSG out, bool remove) {
  // The queue must not be empty. A quit entry is reported as WM_QUIT with a null window and its
  // exit code in wParam.
  Posted& p = q.posted.front();
  out->hwnd = p.quit ? nullptr : p.hwnd;
  out->message = p.quit ? WM_QUIT : p.msg;
  out->wParam = p.quit ? static_cast<WPARAM>(p.quitCode) : p.wParam;
  out->lParam = p.quit ? 0 : p.lParam;
  out->time = static_cast<DWORD>(NowMs());
  out->pt = POINT{0, 0};
  // A peek without removal leaves the entry, and the ownership of its payload, in the queue.
  if (!remove) return;
  if (!p.quit) {
    --q.postedCount;
    // The MSG given to the caller cannot carry the deleter, so the entry is kept here until
    // DispatchMessage claims it or the window or thread ends.
    if (p.deleter != nullptr) q.retrievedOwned.push_back(p);
  }
  // Must come last, because p refers to the front element.
  q.posted.pop_front();
}

// Adding 1 keeps monitor 0 from getting a null handle; GetMonitorInfo subtracts it again.
HMONITOR MonitorHandle(int index) {
  return reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(index + 1));
}

}  // namespace

// ---- registry --------------------------------------------------------------

HWND NvsCreateWindow(const char* title, NvsWindowHandler handler) {
  if (!handler) return nullptr;
  const std::shared_ptr<ThreadQ>& self = CurrentQ();
  auto w = std::make_shared<Window>();
  w->title = title != nullptr ? title : "";
  w->handler = std::make_shared<NvsWindowHandler>(std::move(handler));
  // The creating thread owns the window. Messages from other threads are handled only while that
  // thread pumps or waits in a send that serves.
  w->owner = self;
  std::lock_guard<std::mutex> lock(g_mu);
  uintptr_t h = g_nextHandle;
  g_nextHandle += 4;
  g_windows.emplace(h, std::move(w));
  return reinterpret_cast<HWND>(h);
}

// May be called from any thread. A handler that is already running finishes normally, and its
// sender still gets the result; queued posts and pending sends are dropped. A second call returns
// FALSE.
BOOL DestroyWindow(HWND hwnd) {
  std::vector<Posted> toFree;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_windows.find(reinterpret_cast<uintptr_t>(hwnd));
    if (it == g_windows.end()) return FALSE;
    std::shared_ptr<Window> w = it->second;
    g_windows.erase(it);
    w->destroyed = true;
    ThreadQ& q = *w->owner;
    DropPosted(q, [hwnd](const Posted& p) { return p.hwnd == hwnd; }, toFree);
    // These were already taken by GetMessage or PeekMessage. Removing them from the list means a
    // later DispatchMessage finds neither entry nor window, so the payload is not freed twice.
    for (auto r = q.retrievedOwned.begin(); r != q.retrievedOwned.end();) {
      if (r->hwnd == hwnd) {
        toFree.push_back(*r);
        r = q.retrievedOwned.erase(r);
      } else {
        ++r;
      }
    }
    WithdrawSent(q, [hwnd](const SentMsg& s) { return s.hwnd == hwnd && s.state == SentMsg::kPending; });
  }
  FreePayloads(toFree);
  return TRUE;
}

BOOL IsWindow(HWND hwnd) {
  if (hwnd == nullptr) return FALSE;
  if (hwnd == kDesktop) return TRUE;
  std::lock_guard<std::mutex> lock(g_mu);
  return LiveWindow(hwnd) != nullptr ? TRUE : FALSE;
}

HWND FindWindow(LPCSTR, LPCSTR title) { return FindByTitle(title); }
HWND FindWindowA(LPCSTR className, LPCSTR title) { return FindWindow(className, title); }

HWND FindWindowEx(HWND parent, HWND childAfter, LPCSTR, LPCSTR title) {
  // The registry has no parent or sibling links, so only a search with both handles null can find
  // a window.
  if (parent != nullptr || childAfter != nullptr) return nullptr;
  return FindByTitle(title);
}
HWND FindWindowExA(HWND parent, HWND childAfter, LPCSTR className, LPCSTR title) {
  return FindWindowEx(parent, childAfter, className, title);
}

std::string NvsGetWindowTitle(HWND hwnd) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_windows.find(reinterpret_cast<uintptr_t>(hwnd));
  return it == g_windows.end() ? std::string() : it->second->title;
}

// ---- posting ---------------------------------------------------------------

BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return PostImpl(hwnd, msg, wParam, lParam, nullptr) ? TRUE : FALSE;
}
BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return PostMessage(hwnd, msg, wParam, lParam);
}

BOOL NvsPostOwnedMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, NvsPayloadDeleter deleter) {
  return PostImpl(hwnd, msg, wParam, lParam, deleter) ? TRUE : FALSE;
}

// Posts queued earlier are still delivered before the quit. No notify is needed: only the owning
// thread waits on this queue, and it is the one running here.
void PostQuitMessage(int exitCode) {
  const std::shared_ptr<ThreadQ>& self = CurrentQ();
  std::lock_guard<std::mutex> lock(g_mu);
  Posted p;
  p.quit = true;
  p.quitCode = exitCode;
  self->posted.push_back(p);
}

// ---- sending ---------------------------------------------------------------

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // A send that fails returns 0, which the caller cannot tell from a handler that returned 0;
  // SendMessageTimeout reports the two separately.
  LRESULT r = 0;
  DoSend(hwnd, msg, wParam, lParam, SendOptions(), &r);
  return r;
}
LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return SendMessage(hwnd, msg, wParam, lParam);
}

// The limit covers the wait for handling to begin. With 200 ms, a handler that starts at 150 and
// runs for 500 ms holds the sender until 650, and the call succeeds. For WM_COPYDATA the sender
// leaves at 200 and gets 0.
LRESULT SendMessageTimeout(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs,
                           DWORD_PTR* result) {
  SendOptions opt;
  opt.timed = true;
  opt.timeoutMs = timeoutMs;
  // SMTO_BLOCK: the sender handles nothing else while it waits, so a trace
  // made under a lock never runs another handler on the same thread.
  opt.serve = (flags & SMTO_BLOCK) == 0;
  LRESULT r = 0;
  bool ok = DoSend(hwnd, msg, wParam, lParam, opt, &r);
  if (result != nullptr) *result = ok ? static_cast<DWORD_PTR>(r) : 0;
  return ok ? 1 : 0;
}
LRESULT SendMessageTimeoutA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs,
                            DWORD_PTR* result) {
  return SendMessageTimeout(hwnd, msg, wParam, lParam, flags, timeoutMs, result);
}

NvsSendStop::NvsSendStop() : m_state(std::make_shared<State>()) {}
NvsSendStop::~NvsSendStop() = default;

// Wakes every waiting sender. Messages still pending are then withdrawn, while a sender whose
// handler has begun keeps waiting for it to finish.
void NvsSendStop::Stop() {
  std::lock_guard<std::mutex> lock(g_mu);
  m_state->stopped = true;
  for (auto& q : m_state->waiters) q->cv.notify_all();
}

void NvsSendStop::Reset() {
  std::lock_guard<std::mutex> lock(g_mu);
  m_state->stopped = false;
}

bool NvsSendStop::IsStopped() const {
  std::lock_guard<std::mutex> lock(g_mu);
  return m_state->stopped;
}

LRESULT NvsSendMessageStoppable(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, NvsSendStop& stop) {
  SendOptions opt;
  opt.stopState = stop.m_state;
  LRESULT r = 0;
  if (!DoSend(hwnd, msg, wParam, lParam, opt, &r)) return 0;
  return r;
}

// Tells whether that thread is now blocked on a handler running here; joining it from such a
// handler would never end. A send already answered through NvsReplyToSendFrom no longer counts.
bool NvsIsServingSendFrom(DWORD senderThreadId) {
  const std::shared_ptr<ThreadQ>& self = CurrentQ();
  std::lock_guard<std::mutex> lock(g_mu);
  for (const auto& sm : self->serving)
    if (sm->senderTid == senderThreadId && sm->state == SentMsg::kRunning) return true;
  return false;
}

bool NvsReplyToSendFrom(DWORD senderThreadId, LRESULT result) {
  const std::shared_ptr<ThreadQ>& self = CurrentQ();
  std::lock_guard<std::mutex> lock(g_mu);
  // Searches from the innermost message outwards. After the early reply the sender goes on while
  // the handler still runs, so the handler must no longer rely on memory the sender lent it.
  // ServeOne then ignores the handler's own return value.
  for (auto it = self->serving.rbegin(); it != self->serving.rend(); ++it) {
    SentMsg& sm = **it;
    if (sm.senderTid != senderThreadId || sm.state != SentMsg::kRunning) continue;
    sm.result = result;
    sm.state = SentMsg::kDone;
    if (sm.sender) sm.sender->cv.notify_all();
    return true;
  }
  return false;
}

// ---- pumping ---------------------------------------------------------------

BOOL GetMessage(LPMSG msg, HWND, UINT, UINT) {
  if (msg == nullptr) return FALSE;
  const std::shared_ptr<ThreadQ>& self = CurrentQ();
  std::unique_lock<std::mutex> lock(g_mu);
  for (;;) {
    // Sent messages go before posted ones. Only one is served per pass, and they are handled
    // inside this call without being returned to the caller.
    if (!self->sent.empty()) {
      ServeOne(*self, lock);
      continue;
    }
    if (!self->posted.empty()) {
      TakePosted(*self, msg, true);
      // WM_QUIT yields FALSE, which ends the usual message loop, though *msg is still filled in.
      return msg->message == WM_QUIT ? FALSE : TRUE;
    }
    self->cv.wait(lock);
  }
}
BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  return GetMessage(msg, hwnd, filterMin, filterMax);
}

// Unlike GetMessage, it returns TRUE for WM_QUIT as well, so callers must check the message. Sent
// messages are served even when no post is waiting.
BOOL PeekMessage(LPMSG msg, HWND, UINT, UINT, UINT removeFlags) {
  if (msg == nullptr) return FALSE;
  const std::shared_ptr<ThreadQ>& self = CurrentQ();
  std::unique_lock<std::mutex> lock(g_mu);
  ServeAllSent(*self, lock);
  if (self->posted.empty()) return FALSE;
  TakePosted(*self, msg, (removeFlags & PM_REMOVE) != 0);
  return TRUE;
}
BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
  return PeekMessage(msg, hwnd, filterMin, filterMax, removeFlags);
}

LRESULT DispatchMessage(const MSG* msg) {
  if (msg == nullptr) return 0;
  const std::shared_ptr<ThreadQ>& self = CurrentQ();
  std::shared_ptr<NvsWindowHandler> handler;
  Posted owned;
  bool wasOwned = false;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // An MSG has no link to its queue entry, so the entry is found by comparing all four fields.
    // Once it is erased, the payload belongs to the handler called below.
    for (auto it = self->retrievedOwned.begin(); it != self->retrievedOwned.end(); ++it) {
      if (it->hwnd == msg->hwnd && it->msg == msg->message && it->wParam == msg->wParam &&
          it->lParam == msg->lParam) {
        owned = *it;
        wasOwned = true;
        self->retrievedOwned.erase(it);
        break;
      }
    }
    Window* w = msg->hwnd != nullptr ? LiveWindow(msg->hwnd) : nullptr;
    // A window owned by another thread is not dispatched here, as handlers run only on their own
    // thread.
    if (w != nullptr && w->owner == self) handler = w->handler;
  }
  if (!handler) {
    // A thread message, or the window died after the message was taken:
    // nobody receives the payload, so it is freed here.
    if (wasOwned) owned.deleter(owned.msg, owned.wParam, owned.lParam);
    return 0;
  }
  return (*handler)(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}
LRESULT DispatchMessageA(const MSG* msg) { return DispatchMessage(msg); }

BOOL TranslateMessage(const MSG*) { return FALSE; }

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs, DWORD) {
  if (count > 0 && handles == nullptr) return WAIT_FAILED;
  // The wake event takes one slot, so callers may pass at most MAXIMUM_WAIT_OBJECTS - 1 handles.
  if (count + 1 > MAXIMUM_WAIT_OBJECTS) return WAIT_FAILED;
  const std::shared_ptr<ThreadQ>& self = CurrentQ();
  HANDLE wake = NvsThreadWakeEvent(self->tid);
  if (wake == nullptr) return WAIT_FAILED;
  std::vector<HANDLE> all(handles, handles + count);
  // Placed last, so index `count` means "message" and the caller's handles keep their own indexes.
  // If both are signalled, the lower index, a caller's handle, is reported.
  all.push_back(wake);
  const uint64_t deadline = timeoutMs == INFINITE ? 0 : NowMs() + timeoutMs;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(g_mu);
      // The queue is checked before the first wait, so a message posted before this call returns
      // at once.
      ServeAllSent(*self, lock);
      if (self->postedCount > 0 || !self->posted.empty()) return WAIT_OBJECT_0 + count;
    }
    DWORD slice = INFINITE;
    if (timeoutMs != INFINITE) {
      uint64_t now = NowMs();
      if (now >= deadline) {
        if (count == 0) return WAIT_TIMEOUT;
        // With handles given, an expired deadline still allows one wait of zero length, so a
        // timeout of 0 works as a poll.
        slice = 0;
      } else {
        slice = static_cast<DWORD>(deadline - now);
      }
    }
    DWORD r;
    if (waitAll && count > 0) {
      // All of the handles at once: poll them while watching the queue.
      DWORD step = slice == INFINITE || slice > 10 ? 10 : slice;
      // The wake event cannot join this set, since the wait would then need a message as well as
      // the handles. Short steps let the loop look at the queue in between: 25 ms left is waited
      // as about 10, 10 and 5.
      r = WaitForMultipleObjects(count, handles, TRUE, step);
      if (r < WAIT_OBJECT_0 + count) return WAIT_OBJECT_0;
      if (r == WAIT_FAILED) return WAIT_FAILED;
      // This step used up all the remaining time, so it was the last one. The queue gets a final
      // look before the time-out is reported.
      if (slice != INFINITE && step == slice) {
        std::unique_lock<std::mutex> lock(g_mu);
        ServeAllSent(*self, lock);
        if (!self->posted.empty()) return WAIT_OBJECT_0 + count;
        return WAIT_TIMEOUT;
      }
      continue;
    }
    r = WaitForMultipleObjects(static_cast<DWORD>(all.size()), all.data(), FALSE, slice);
    if (r < WAIT_OBJECT_0 + count) return r;
    if (r == WAIT_OBJECT_0 + count) continue;  // woken for a message
    if (r == WAIT_TIMEOUT) {
      // A message may have arrived between the end of the wait and this lock, so it is preferred
      // to a time-out.
      std::unique_lock<std::mutex> lock(g_mu);
      ServeAllSent(*self, lock);
      if (!self->posted.empty()) return WAIT_OBJECT_0 + count;
      return WAIT_TIMEOUT;
    }
    // Other results, such as WAIT_FAILED, go to the caller unchanged.
    return r;
  }
}

// ---- pump window -----------------------------------------------------------

struct NvsPumpWindow::Impl {
  std::thread thread;
  HWND hwnd = nullptr;
  DWORD tid = 0;
  // Used with cv only for the start-up handshake between the constructor and the new thread.
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  bool closed = false;
};

NvsPumpWindow::NvsPumpWindow(const char* title, NvsWindowHandler handler) : m_impl(new Impl) {
  std::string t = title != nullptr ? title : "";
  Impl* impl = m_impl.get();
  // The window must be created on the new thread, because the creating thread becomes its owner.
  // The title is copied so that the thread does not depend on the caller's pointer.
  impl->thread = std::thread([impl, t, handler]() mutable {
    HWND h = NvsCreateWindow(t.c_str(), std::move(handler));
    {
      std::lock_guard<std::mutex> lock(impl->mu);
      impl->hwnd = h;
      impl->tid = CurrentTid();
      // Set even if creation failed, for example with an empty handler; otherwise the constructor
      // would wait forever. GetHwnd then returns null.
      impl->ready = true;
    }
    impl->cv.notify_all();
    if (h == nullptr) return;
    MSG msg;
    while (GetMessage(&msg, nullptr, 0, 0)) DispatchMessage(&msg);
    DestroyWindow(h);
  });
  std::unique_lock<std::mutex> lock(impl->mu);
  // Once this returns, hwnd and tid no longer change, which is why the getters read them without a
  // lock. The predicate also covers a notify that came before the wait.
  impl->cv.wait(lock, [impl] { return impl->ready; });
}

NvsPumpWindow::~NvsPumpWindow() { Close(); }

HWND NvsPumpWindow::GetHwnd() const { return m_impl->hwnd; }
DWORD NvsPumpWindow::GetThreadId() const { return m_impl->tid; }

void NvsPumpWindow::Close() {
  if (m_impl->closed) return;
  m_impl->closed = true;
  // The quit entry goes behind posts already queued, so the thread handles those before it ends.
  // With a null hwnd the thread has left by itself and only needs joining.
  if (m_impl->hwnd != nullptr) PostQuitToOwner(m_impl->hwnd);
  if (m_impl->thread.joinable()) {
    // A thread cannot join itself. After start-up the loop uses only its local h and msg, so it
    // can end without this Impl.
    if (m_impl->thread.get_id() == std::this_thread::get_id()) {
      // Closed from its own handler: the loop ends on the quit message.
      m_impl->thread.detach();
    } else {
      m_impl->thread.join();
    }
  }
}

// ---- recording window ------------------------------------------------------

struct NvsRecordingWindow::Impl {
  // Guards records, adapter, textMsgs and hook, which the pump thread reads or writes while other
  // threads use the public methods.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<NvsRecordedMessage> records;
  NvsOwnedTextAdapter adapter{nullptr, nullptr};
  // Messages whose wParam is read as a null-terminated string; SetTextMessage adds to them.
  std::set<UINT> textMsgs{0x464, 0x465, 0x469, 0x46C, 0x49A, 0x46A};
  std::function<void(UINT, WPARAM, LPARAM)> hook;
  LRESULT reply = 0;
  // Declared last, so it is destroyed first, before the members its handler uses.
  std::unique_ptr<NvsPumpWindow> window;

  LRESULT Handle(HWND, UINT msg, WPARAM wParam, LPARAM lParam) {
    std::function<void(UINT, WPARAM, LPARAM)> h;
    NvsOwnedTextAdapter a;
    bool isText;
    {
      // Settings are copied under the lock and used after it, so the hook may call the recording
      // window's own methods without deadlock.
      std::lock_guard<std::mutex> lock(mu);
      h = hook;
      a = adapter;
      isText = textMsgs.count(msg) != 0;
    }
    // Runs before the message is recorded, so WaitFor does not count a message until its hook has
    // returned.
    if (h) h(msg, wParam, lParam);
    NvsRecordedMessage r{msg, wParam, lParam, false, std::string(), 0};
    if (msg == WM_COPYDATA && lParam != 0) {
      const COPYDATASTRUCT* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      r.cbData = cds->cbData;
      r.hasText = true;
      // Copied by length, not up to a terminator, so the text may contain zero bytes.
      if (cds->lpData != nullptr) r.text.assign(static_cast<const char*>(cds->lpData), cds->cbData);
    } else if (msg == 0x467 || msg == 0x497 || msg == 0x498) {
      if (wParam != 0 && a.read != nullptr) {
        r.text = a.read(wParam, lParam);
        r.hasText = true;
      }
      // Must follow the read, which needs the payload intact. It is freed even when no reader is
      // set.
      if (wParam != 0 && a.free != nullptr) a.free(wParam, lParam);
    } else if (msg == 0x468 && wParam != 0) {
      r.text = reinterpret_cast<const CString*>(wParam)->GetString();
      r.hasText = true;
    } else if (isText && wParam != 0 && !(msg == 0x464 && lParam == 0)) {
      // The condition above leaves out 0x464 with lParam 0; such a message is recorded without
      // text, and its wParam is not read.
      r.text = reinterpret_cast<const char*>(wParam);
      r.hasText = true;
    }
    std::lock_guard<std::mutex> lock(mu);
    records.push_back(std::move(r));
    cv.notify_all();
    return reply;
  }
};

NvsRecordingWindow::NvsRecordingWindow(const char* title, LRESULT reply) : m_impl(std::make_shared<Impl>()) {
  // Set before the pump window exists, since a message may arrive as soon as that thread starts.
  m_impl->reply = reply;
  // A raw pointer, because a shared_ptr captured by the handler would form a cycle: Impl owns the
  // window, and the window owns the handler.
  Impl* impl = m_impl.get();
  m_impl->window.reset(new NvsPumpWindow(title, [impl](HWND h, UINT m, WPARAM w, LPARAM l) {
    return impl->Handle(h, m, w, l);
  }));
}

NvsRecordingWindow::~NvsRecordingWindow() { Close(); }

HWND NvsRecordingWindow::GetHwnd() const { return m_impl->window->GetHwnd(); }

void NvsRecordingWindow::SetOwnedTextAdapter(const NvsOwnedTextAdapter& adapter) {
  std::lock_guard<std::mutex> lock(m_impl->mu);
  m_impl->adapter = adapter;
}

void NvsRecordingWindow::SetTextMessage(UINT msg) {
  std::lock_guard<std::mutex> lock(m_impl->mu);
  m_impl->textMsgs.insert(msg);
}

void NvsRecordingWindow::SetHook(std::function<void(UINT, WPARAM, LPARAM)> hook) {
  std::lock_guard<std::mutex> lock(m_impl->mu);
  m_impl->hook = std::move(hook);
}

std::vector<NvsRecordedMessage> NvsRecordingWindow::Messages() const {
  std::lock_guard<std::mutex> lock(m_impl->mu);
  return m_impl->records;
}

// Counts all records since the last Clear, not just new ones: with 2 already stored, WaitFor(3,
// ...) waits for one more. Returns false if the time runs out first.
bool NvsRecordingWindow::WaitFor(size_t count, DWORD timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_impl->mu);
  return m_impl->cv.wait_for(lock, std::chrono::milliseconds(RealMs(timeoutMs)),
                             [this, count] { return m_impl->records.size() >= count; });
}

void NvsRecordingWindow::Clear() {
  std::lock_guard<std::mutex> lock(m_impl->mu);
  m_impl->records.clear();
}

void NvsRecordingWindow::Close() { m_impl->window->Close(); }

// ---- display-side calls ----------------------------------------------------

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    Window* w = LiveWindow(hwnd);
    if (w == nullptr) return FALSE;
    ++w->invalidates;
  }
  // Called after g_mu is released, so the hook may query the window. The atomic lets it be
  // replaced from another thread without the lock.
  NvsInvalidateHook hook = g_invalidateHook.load();
  if (hook != nullptr) hook(hwnd, rect);
  return TRUE;
}

void NvsSetInvalidateHook(NvsInvalidateHook hook) { g_invalidateHook.store(hook); }

BOOL SystemParametersInfo(UINT, UINT, LPVOID, UINT) { return TRUE; }
BOOL SystemParametersInfoA(UINT a, UINT u, LPVOID p, UINT w) { return SystemParametersInfo(a, u, p, w); }

// Does not wait for a user: it traces, prints to stderr and returns IDOK at once. Caption "Error"
// with text "Disk full" gives "Error: Disk full"; without a caption the text stands alone.
int MessageBox(HWND, LPCSTR text, LPCSTR caption, UINT) {
  const char* t = text != nullptr ? text : "";
  const char* c = caption != nullptr ? caption : "";
  NVS_TRACE(TRACE_LEVEL_ERROR, "%s%s%s", c, *c != '\0' ? ": " : "", t);
  std::fprintf(stderr, "%s%s%s\n", c, *c != '\0' ? ": " : "", t);
  return IDOK;
}
int MessageBoxA(HWND hwnd, LPCSTR text, LPCSTR caption, UINT type) { return MessageBox(hwnd, text, caption, type); }
int AfxMessageBox(LPCSTR text, UINT type, UINT) { return MessageBox(nullptr, text, nullptr, type); }

HWND GetDesktopWindow() { return kDesktop; }

HWND AfxGetMainWnd() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_mainWnd;
}

void NvsSetMainWnd(HWND hwnd) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_mainWnd = hwnd;
}

BOOL GetClientRect(HWND hwnd, LPRECT rect) {
  if (rect == nullptr) return FALSE;
  std::lock_guard<std::mutex> lock(g_mu);
  if (hwnd == kDesktop) {
    const RECT& m = g_monitors[0];
    *rect = RECT{0, 0, m.right - m.left, m.bottom - m.top};
    return TRUE;
  }
  // Only the size of the stored rectangle counts: {10, 20, 650, 500} is returned as {0, 0, 640,
  // 480}.
  Window* w = LiveWindow(hwnd);
  if (w == nullptr) return FALSE;
  *rect = RECT{0, 0, w->client.right - w->client.left, w->client.bottom - w->client.top};
  return TRUE;
}

BOOL GetWindowRect(HWND hwnd, LPRECT rect) {
  if (rect == nullptr) return FALSE;
  std::lock_guard<std::mutex> lock(g_mu);
  if (hwnd == kDesktop) {
    *rect = g_monitors[0];
    return TRUE;
  }
  Window* w = LiveWindow(hwnd);
  if (w == nullptr) return FALSE;
  // Windows have no frame here, so the outer rectangle is the client size placed at pos: 640 by
  // 480 at (100, 50) gives {100, 50, 740, 530}.
  LONG width = w->client.right - w->client.left;
  LONG height = w->client.bottom - w->client.top;
  *rect = RECT{w->pos.x, w->pos.y, w->pos.x + width, w->pos.y + height};
  return TRUE;
}

BOOL ClientToScreen(HWND hwnd, LPPOINT point) {
  if (point == nullptr) return FALSE;
  std::lock_guard<std::mutex> lock(g_mu);
  if (hwnd == kDesktop) return TRUE;
  Window* w = LiveWindow(hwnd);
  if (w == nullptr) return FALSE;
  point->x += w->pos.x;
  point->y += w->pos.y;
  return TRUE;
}

int GetSystemMetrics(int index) {
  std::lock_guard<std::mutex> lock(g_mu);
  const RECT& p = g_monitors[0];
  RECT v = p;
  // Builds the smallest rectangle around all monitors. {0, 0, 1920, 1080} with {-1280, 0, 0, 1024}
  // gives left -1280, width 3200 and height 1080.
  for (const RECT& m : g_monitors) {
    v.left = std::min(v.left, m.left);
    v.top = std::min(v.top, m.top);
    v.right = std::max(v.right, m.right);
    v.bottom = std::max(v.bottom, m.bottom);
  }
  switch (index) {
    case SM_CXSCREEN: return p.right - p.left;
    case SM_CYSCREEN: return p.bottom - p.top;
    case SM_XVIRTUALSCREEN: return v.left;
    case SM_YVIRTUALSCREEN: return v.top;
    case SM_CXVIRTUALSCREEN: return v.right - v.left;
    case SM_CYVIRTUALSCREEN: return v.bottom - v.top;
    case SM_CMONITORS: return static_cast<int>(g_monitors.size());
    default: return 0;
  }
}

HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (hwnd == kDesktop) return MonitorHandle(0);
  Window* w = LiveWindow(hwnd);
  // The index can be out of range because it is stored unchecked and the monitor list can shrink
  // later. Such a window is treated like an unknown one and falls back to the primary monitor,
  // unless the caller asked for null.
  if (w == nullptr || w->monitor < 0 || w->monitor >= static_cast<int>(g_monitors.size())) {
    return flags == MONITOR_DEFAULTTONULL ? nullptr : MonitorHandle(0);
  }
  return MonitorHandle(w->monitor);
}

BOOL GetMonitorInfo(HMONITOR monitor, LPMONITORINFO info) {
  if (info == nullptr) return FALSE;
  std::lock_guard<std::mutex> lock(g_mu);
  uintptr_t idx = reinterpret_cast<uintptr_t>(monitor);
  // Handles are index + 1, so valid values run from 1 to the number of monitors.
  if (idx == 0 || idx > g_monitors.size()) return FALSE;
  info->rcMonitor = g_monitors[idx - 1];
  info->rcWork = g_monitors[idx - 1];
  info->dwFlags = idx == 1 ? MONITORINFOF_PRIMARY : 0;
  return TRUE;
}
BOOL GetMonitorInfoA(HMONITOR monitor, LPMONITORINFO info) { return GetMonitorInfo(monitor, info); }

BOOL EnumDisplayMonitors(HDC hdc, LPCRECT, MONITORENUMPROC proc, LPARAM data) {
  if (proc == nullptr) return FALSE;
  std::vector<RECT> monitors;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // The callback gets a snapshot, so it may call GetMonitorInfo, which takes g_mu, and later
    // changes to the list do not disturb the loop.
    monitors = g_monitors;
  }
  for (size_t i = 0; i < monitors.size(); ++i) {
    RECT r = monitors[i];
    if (!proc(MonitorHandle(static_cast<int>(i)), hdc, &r, data)) break;
  }
  return TRUE;
}

// ---- test hooks ------------------------------------------------------------

void NvsTestFailPosts(UINT msg, int count) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_failMsg = msg;
  g_failCount = count;
}

BOOL NvsTestSetWindowGeometry(HWND hwnd, const RECT& client, POINT screenPos, int monitorIndex) {
  return NvsSetWindowGeometry(hwnd, client, screenPos, monitorIndex);
}

// Takes effect for later geometry queries only; no message is sent to the window.
BOOL NvsSetWindowGeometry(HWND hwnd, const RECT& client, POINT screenPos, int monitorIndex) {
  std::lock_guard<std::mutex> lock(g_mu);
  Window* w = LiveWindow(hwnd);
  if (w == nullptr) return FALSE;
  w->client = client;
  w->pos = screenPos;
  w->monitor = monitorIndex;
  return TRUE;
}

void NvsTestSetMonitors(const RECT* monitors, int count) {
  std::lock_guard<std::mutex> lock(g_mu);
  // Empty input restores the single default monitor, which keeps g_monitors from ever becoming
  // empty.
  if (monitors == nullptr || count <= 0) {
    g_monitors.assign(1, RECT{0, 0, 1920, 1080});
    return;
  }
  g_monitors.assign(monitors, monitors + count);
}

int NvsTestInvalidateCount(HWND hwnd) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_windows.find(reinterpret_cast<uintptr_t>(hwnd));
  return it == g_windows.end() ? 0 : it->second->invalidates;
}

size_t NvsTestPostedCount(HWND hwnd) {
  std::lock_guard<std::mutex> lock(g_mu);
  Window* w = LiveWindow(hwnd);
  if (w == nullptr) return 0;
  size_t n = 0;
  // Counts this window's entries only, while ThreadQ::postedCount covers the thread's whole queue,
  // including its other windows and thread messages.
  for (const Posted& p : w->owner->posted) {
    if (!p.quit && p.hwnd == hwnd) ++n;
  }
  return n;
}
