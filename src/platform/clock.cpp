// The one place that reads the system clocks. Everything else asks here, so
// the test-only clock hook (tick base + speed factor) applies everywhere.
#include <time.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "platform/timer.h"

namespace {

struct ClockState {
  std::mutex mu;
  bool hooked = false;
  double speed = 1.0;
  uint64_t realUsAtHook = 0;   // real monotonic µs when the hook was set
  uint64_t tickUsAtHook = 0;   // library monotonic µs at that moment
  int64_t wallUsAtHook = 0;    // real calendar µs at that moment
  uint64_t offsetUs = 0;       // library monotonic = real + offset without the hook
};

ClockState& S() {
  static ClockState* s = new ClockState();
  return *s;
}

uint64_t realMonoUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

int64_t realWallUs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Fast path flag so that the common case takes no lock.
std::atomic<bool> g_hooked{false};
std::atomic<uint64_t> g_offsetUs{0};

}  // namespace

uint64_t NvsMonotonicUs() {
  if (!g_hooked.load(std::memory_order_acquire)) return realMonoUs() + g_offsetUs.load(std::memory_order_relaxed);
  ClockState& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  uint64_t now = realMonoUs();
  if (!s.hooked) return now + s.offsetUs;
  double elapsed = static_cast<double>(now - s.realUsAtHook) * s.speed;
  return s.tickUsAtHook + static_cast<uint64_t>(elapsed);
}

uint64_t NvsMonotonicMs() { return NvsMonotonicUs() / 1000u; }

DWORD GetTickCount() { return static_cast<DWORD>(NvsMonotonicMs()); }
ULONGLONG GetTickCount64() { return NvsMonotonicMs(); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (count == nullptr) return FALSE;
  count->QuadPart = static_cast<LONGLONG>(NvsMonotonicUs());
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* freq) {
  if (freq == nullptr) return FALSE;
  freq->QuadPart = 1000000;
  return TRUE;
}

double NvsClockSpeed() {
  if (!g_hooked.load(std::memory_order_acquire)) return 1.0;
  ClockState& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.hooked ? s.speed : 1.0;
}

DWORD NvsScaleTimeout(DWORD ms) {
  if (ms == INFINITE || ms == 0) return ms;
  double speed = NvsClockSpeed();
  if (speed == 1.0) return ms;
  double real = std::ceil(static_cast<double>(ms) / speed);
  if (real < 1.0) real = 1.0;
  if (real >= static_cast<double>(INFINITE)) return INFINITE - 1;
  return static_cast<DWORD>(real);
}

uint64_t NvsScaleTimeoutUs(uint64_t us) {
  if (us == 0) return 0;
  double speed = NvsClockSpeed();
  if (speed == 1.0) return us;
  double real = std::ceil(static_cast<double>(us) / speed);
  if (real < 1.0) real = 1.0;
  return static_cast<uint64_t>(real);
}

int64_t NvsTimeNowMs() {
  if (!g_hooked.load(std::memory_order_acquire)) return realWallUs() / 1000;
  ClockState& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!s.hooked) return realWallUs() / 1000;
  double elapsed = static_cast<double>(realMonoUs() - s.realUsAtHook) * s.speed;
  return (s.wallUsAtHook + static_cast<int64_t>(elapsed)) / 1000;
}

time_t NvsTimeNow(time_t* t) {
  time_t v = static_cast<time_t>(NvsTimeNowMs() / 1000);
  if (t != nullptr) *t = v;
  return v;
}

void NvsSetTestClock(DWORD tickBase, double speed) {
  if (!(speed > 0.0)) speed = 1.0;
  ClockState& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  uint64_t now = realMonoUs();
  int64_t wall = realWallUs();
  if (s.hooked) {
    // Calendar time continues from where the previous hook had it.
    double elapsed = static_cast<double>(now - s.realUsAtHook) * s.speed;
    wall = s.wallUsAtHook + static_cast<int64_t>(elapsed);
  }
  s.realUsAtHook = now;
  s.wallUsAtHook = wall;
  s.tickUsAtHook = static_cast<uint64_t>(tickBase) * 1000u;
  s.speed = speed;
  s.hooked = true;
  g_hooked.store(true, std::memory_order_release);
}

void NvsSetTestCalendar(int64_t epochMs) {
  ClockState& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!s.hooked) return;
  double elapsed = static_cast<double>(realMonoUs() - s.realUsAtHook) * s.speed;
  s.wallUsAtHook = epochMs * 1000 - static_cast<int64_t>(elapsed);
}

void NvsClearTestClock() {
  ClockState& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!s.hooked) return;
  // Keep the monotonic count from going backwards: continue from the hooked
  // value at real speed.
  uint64_t now = realMonoUs();
  double elapsed = static_cast<double>(now - s.realUsAtHook) * s.speed;
  uint64_t lib = s.tickUsAtHook + static_cast<uint64_t>(elapsed);
  s.offsetUs = lib > now ? lib - now : 0;
  g_offsetUs.store(s.offsetUs, std::memory_order_relaxed);
  s.hooked = false;
  g_hooked.store(false, std::memory_order_release);
}
