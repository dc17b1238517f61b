// Ticks, the test clock hook and the multimedia timer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/kernel.h"
#include "platform/timer.h"

namespace {

struct ClockReset {
  ~ClockReset() { NvsClearTestClock(); }
};

TEST(Ticks, MonotonicAndPerformanceCounter) {
  DWORD a = GetTickCount();
  LARGE_INTEGER f, c1, c2;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  EXPECT_EQ(f.QuadPart, 1000000);
  QueryPerformanceCounter(&c1);
  Sleep(20);
  QueryPerformanceCounter(&c2);
  DWORD b = GetTickCount();
  EXPECT_GE(b - a, 19u);
  EXPECT_GE(c2.QuadPart - c1.QuadPart, 19000);
  EXPECT_LE(NvsScaleTimeout(INFINITE), INFINITE);
  EXPECT_EQ(NvsScaleTimeout(INFINITE), INFINITE);
  EXPECT_EQ(NvsScaleTimeout(0), 0u);
}

TEST(Ticks, WrapUnderTestClockAndUnsignedDifference) {
  ClockReset reset;
  NvsSetTestClock(0xFFFFFFFFu - 50u, 1.0);
  DWORD before = GetTickCount();
  EXPECT_GE(before, 0xFFFFFFFFu - 60u);
  Sleep(120);
  DWORD after = GetTickCount();
  EXPECT_LT(after, before);  // wrapped
  DWORD el = after - before;  // unsigned difference survives the wrap
  EXPECT_GE(el, 115u);
  EXPECT_LT(el, 2000u);
  EXPECT_GT(GetTickCount64(), 0xFFFFFFFFull);
}

TEST(Ticks, SpeedFactorAppliesToSleepWaitsAndCalendar) {
  ClockReset reset;
  NvsSetTestClock(1000, 20.0);
  time_t cal0 = NvsTimeNow();
  uint64_t real0 = 0;
  {
    // Real time is read only through the clock file; compare with steady.
    auto s = std::chrono::steady_clock::now();
    DWORD t0 = GetTickCount();
    Sleep(2000);  // 100 ms of real time
    DWORD lib = GetTickCount() - t0;
    real0 = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s).count());
    EXPECT_GE(lib, 1990u);
    EXPECT_LT(real0, 1000u);
  }
  HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  DWORD t1 = GetTickCount();
  EXPECT_EQ(WaitForSingleObject(ev, 3000), WAIT_TIMEOUT);
  EXPECT_GE(GetTickCount() - t1, 2990u);
  CloseHandle(ev);
  EXPECT_GE(NvsTimeNow() - cal0, 4);  // ~5 library seconds went by
  EXPECT_EQ(NvsScaleTimeout(1000), 50u);
  EXPECT_EQ(NvsScaleTimeout(1), 1u);
}

std::atomic<int> g_count{0};
void CountCb(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  g_count++;
  static_cast<std::atomic<int>*>(reinterpret_cast<void*>(user))->fetch_add(1);
}

TEST(Timer, PeriodicCountFollowsPeriod) {
  std::atomic<int> n{0};
  MMRESULT id = timeSetEvent(20, 1, CountCb, reinterpret_cast<DWORD_PTR>(&n), TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  Sleep(250);
  EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  int got = n.load();
  EXPECT_GE(got, 5);  // ~12 on an idle machine
  EXPECT_LE(got, 13);
  Sleep(60);
  EXPECT_EQ(n.load(), got);  // nothing after the kill
}

TEST(Timer, OneShotFiresOnce) {
  std::atomic<int> n{0};
  MMRESULT id = timeSetEvent(10, 0, CountCb, reinterpret_cast<DWORD_PTR>(&n), TIME_ONESHOT);
  ASSERT_NE(id, 0u);
  Sleep(100);
  EXPECT_EQ(n.load(), 1);
  EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
}

TEST(Timer, RefusedAndUnknownIdsAndDoubleKill) {
  EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
  EXPECT_EQ(timeSetEvent(0, 0, CountCb, 0, TIME_PERIODIC), 0u);
  EXPECT_EQ(timeSetEvent(10, 0, nullptr, 0, TIME_PERIODIC), 0u);
  EXPECT_EQ(timeKillEvent(0), MMSYSERR_INVALPARAM);
  EXPECT_EQ(timeKillEvent(0x7FFFFFF0u), MMSYSERR_INVALPARAM);
  std::atomic<int> n{0};
  MMRESULT a = timeSetEvent(50, 0, CountCb, reinterpret_cast<DWORD_PTR>(&n), TIME_PERIODIC);
  MMRESULT b = timeSetEvent(50, 0, CountCb, reinterpret_cast<DWORD_PTR>(&n), TIME_PERIODIC);
  EXPECT_NE(a, b);
  EXPECT_EQ(timeKillEvent(a), TIMERR_NOERROR);
  EXPECT_EQ(timeKillEvent(a), TIMERR_NOERROR);  // idempotent
  MMRESULT c = timeSetEvent(50, 0, CountCb, reinterpret_cast<DWORD_PTR>(&n), TIME_PERIODIC);
  EXPECT_GT(c, b);  // never reused
  timeKillEvent(b);
  timeKillEvent(c);
  EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
}

struct Slow {
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  std::atomic<int> finished{0};
  std::atomic<int> entered{0};
};
void SlowCb(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  auto* s = reinterpret_cast<Slow*>(user);
  int now = ++s->inFlight;
  if (now > s->maxInFlight) s->maxInFlight = now;
  s->entered++;
  Sleep(80);  // longer than the period: ticks must not overlap or bunch
  --s->inFlight;
  s->finished++;
}

TEST(Timer, KillWaitsForSlowCallbackAndCallbacksNeverOverlap) {
  Slow s;
  MMRESULT id = timeSetEvent(10, 0, SlowCb, reinterpret_cast<DWORD_PTR>(&s), TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  while (s.entered.load() < 2) Sleep(1);
  while (s.inFlight.load() == 0) Sleep(1);  // a callback is running now
  EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  EXPECT_EQ(s.inFlight.load(), 0);  // the kill waited for it
  EXPECT_EQ(s.entered.load(), s.finished.load());
  EXPECT_EQ(s.maxInFlight.load(), 1);
}

TEST(Timer, LateTicksAreSkipped) {
  Slow s;
  MMRESULT id = timeSetEvent(20, 0, SlowCb, reinterpret_cast<DWORD_PTR>(&s), TIME_PERIODIC);
  Sleep(420);
  timeKillEvent(id);
  // Each callback takes ~80 ms, so ~5 fit; a bunching timer would catch up.
  EXPECT_LE(s.finished.load(), 7);
  EXPECT_GE(s.finished.load(), 3);
}

struct SelfKill {
  std::atomic<MMRESULT> id{0};
  std::atomic<int> calls{0};
  std::atomic<MMRESULT> result{999};
};
void SelfKillCb(UINT timerId, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  auto* s = reinterpret_cast<SelfKill*>(user);
  s->calls++;
  s->result = timeKillEvent(timerId);  // must not wait for itself
}

TEST(Timer, KillFromInsideCallbackReturns) {
  SelfKill s;
  MMRESULT id = timeSetEvent(10, 0, SelfKillCb, reinterpret_cast<DWORD_PTR>(&s), TIME_PERIODIC);
  s.id = id;
  Sleep(150);
  EXPECT_EQ(s.calls.load(), 1);
  EXPECT_EQ(s.result.load(), TIMERR_NOERROR);
  EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
}

TEST(Timer, PeriodFollowsTestClockSpeed) {
  ClockReset reset;
  NvsSetTestClock(5000, 10.0);
  std::atomic<int> n{0};
  const DWORD t0 = GetTickCount();
  MMRESULT id = timeSetEvent(100, 0, CountCb, reinterpret_cast<DWORD_PTR>(&n), TIME_PERIODIC);
  Sleep(1000);  // 100 ms of real time: about 10 library ticks
  timeKillEvent(id);
  // The sleep may end late on a loaded machine: the ticks are bounded by
  // the library time that really passed (one period each, none bunched).
  const DWORD elapsed = GetTickCount() - t0;
  EXPECT_GE(n.load(), 4);  // ~10 on an idle machine
  EXPECT_LE(n.load(), int(elapsed / 100) + 1) << elapsed << " ms";
}

}  // namespace
