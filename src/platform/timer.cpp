// Multimedia timer: one worker thread per timer. Deadlines are absolute in
// library time (start + k * period); a tick found late is skipped to the next
// deadline in the future instead of being delivered in a burst. Callbacks of
// one timer run on its worker only, so they never overlap.
#include "platform/timer.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/kernel.h"

namespace {

struct Timer {
  UINT id = 0;
  UINT period = 0;  // ms
  bool periodic = false;
  LPTIMECALLBACK cb = nullptr;
  DWORD_PTR user = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool killed = false;
  std::thread worker;
  std::thread::id workerId;
};

struct Timers {
  std::mutex mu;
  std::map<UINT, std::shared_ptr<Timer>> live;
  UINT lastId = 0;
};

Timers& T() {
  static Timers* t = new Timers();
  return *t;
}

void runTimer(std::shared_ptr<Timer> t) {
  const uint64_t periodUs = static_cast<uint64_t>(t->period) * 1000u;
  uint64_t next = NvsMonotonicUs() + periodUs;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(t->mu);
      for (;;) {
        if (t->killed) return;
        uint64_t now = NvsMonotonicUs();
        if (now >= next) break;
        t->cv.wait_for(lk, std::chrono::microseconds(NvsScaleTimeoutUs(next - now)));
      }
    }
    t->cb(t->id, 0, t->user, 0, 0);
    if (!t->periodic) {
      // A one-shot timer is done: forget it (a later kill is then a no-op).
      std::lock_guard<std::mutex> lk(T().mu);
      auto it = T().live.find(t->id);
      if (it != T().live.end() && it->second == t) {
        t->worker.detach();
        T().live.erase(it);
      }
      return;
    }
    next += periodUs;
    uint64_t now = NvsMonotonicUs();
    if (now >= next) {
      // Late: skip every deadline already passed.
      uint64_t missed = (now - next) / periodUs + 1;
      next += missed * periodUs;
    }
  }
}

}  // namespace

MMRESULT timeBeginPeriod(UINT) { return TIMERR_NOERROR; }
MMRESULT timeEndPeriod(UINT) { return TIMERR_NOERROR; }

MMRESULT timeSetEvent(UINT delay, UINT, LPTIMECALLBACK cb, DWORD_PTR user, UINT flags) {
  if (delay == 0 || cb == nullptr) return 0;
  auto t = std::make_shared<Timer>();
  t->period = delay;
  t->periodic = (flags & TIME_PERIODIC) != 0;
  t->cb = cb;
  t->user = user;
  std::lock_guard<std::mutex> lk(T().mu);
  t->id = ++T().lastId;
  if (t->id == 0) t->id = ++T().lastId;
  try {
    t->worker = std::thread(runTimer, t);
  } catch (...) {
    return 0;
  }
  t->workerId = t->worker.get_id();
  T().live[t->id] = t;
  return t->id;
}

MMRESULT timeKillEvent(UINT id) {
  std::shared_ptr<Timer> t;
  {
    std::lock_guard<std::mutex> lk(T().mu);
    if (id == 0 || id > T().lastId) return MMSYSERR_INVALPARAM;
    auto it = T().live.find(id);
    if (it == T().live.end()) return TIMERR_NOERROR;  // already stopped
    t = it->second;
    T().live.erase(it);
  }
  {
    std::lock_guard<std::mutex> lk(t->mu);
    t->killed = true;
  }
  t->cv.notify_all();
  if (std::this_thread::get_id() == t->workerId) {
    // Called from inside the callback: the worker ends after it returns.
    t->worker.detach();
  } else if (t->worker.joinable()) {
    t->worker.join();  // waits for a callback in flight
  }
  return TIMERR_NOERROR;
}
