// Costs of the layer's kernel objects: uncontended locks, event round trips
// between two threads, and handle creation.
#include <benchmark/benchmark.h>

#include <atomic>

#include "platform/kernel.h"
#include "platform/timer.h"

static void BM_CriticalSectionUncontended(benchmark::State& state) {
  CCriticalSection cs;
  for (auto _ : state) {
    cs.Lock();
    cs.Unlock();
  }
}
BENCHMARK(BM_CriticalSectionUncontended);

static void BM_EventSignalledWait(benchmark::State& state) {
  HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  for (auto _ : state) {
    SetEvent(ev);
    // The event was just set, so the zero timeout suffices; the auto-reset clears it for the next
    // iteration.
    benchmark::DoNotOptimize(WaitForSingleObject(ev, 0));
  }
  CloseHandle(ev);
}
BENCHMARK(BM_EventSignalledWait);

// Ping-pong between two threads through two auto-reset events.
static void BM_EventPingPong(benchmark::State& state) {
  // Static storage lets the lambda use these without captures, which it needs to convert to a
  // plain thread function pointer.
  static HANDLE ping, pong;
  static std::atomic<bool> stop;
  ping = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  pong = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  // The benchmark function can be run several times, and the static flag keeps the true left by
  // the previous run.
  stop = false;
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        while (WaitForSingleObject(ping, INFINITE) == WAIT_OBJECT_0 && !stop) SetEvent(pong);
        return 0;
      },
      nullptr, 0, nullptr);
  for (auto _ : state) {
    // One iteration is two handoffs: ping wakes the thread, pong wakes this one.
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  // Set before the last ping: the woken thread must see it and leave its loop, or it would wait on
  // ping again and the join below would never return.
  stop = true;
  SetEvent(ping);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  CloseHandle(ping);
  CloseHandle(pong);
}
// Wall time counts, as much of a round trip is spent blocked while the other thread runs.
BENCHMARK(BM_EventPingPong)->UseRealTime();

static void BM_CreateCloseEvent(benchmark::State& state) {
  for (auto _ : state) CloseHandle(CreateEvent(nullptr, TRUE, FALSE, nullptr));
}
BENCHMARK(BM_CreateCloseEvent);

static void BM_GetTickCount(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GetTickCount());
}
BENCHMARK(BM_GetTickCount);

static void BM_ThreadStartJoin(benchmark::State& state) {
  for (auto _ : state) {
    HANDLE t = CreateThread(
        nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
}
BENCHMARK(BM_ThreadStartJoin)->UseRealTime();
