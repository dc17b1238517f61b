// Ticks, time and the multimedia timer of the platform stand-in layer.
//
// All clock readings of the library go through this file. A test-only clock
// hook (off by default) sets a tick base and a speed factor; the factor
// applies alike to ticks, calendar deltas, Sleep, wait and poll time-outs and
// timer periods. Layer files convert their time-outs with NvsScaleTimeout and
// read time with NvsMonotonicMs / NvsTimeNow, never the standard clocks.
#pragma once

#include <ctime>

#include "platform/types.h"

// ---- ticks and counters ----------------------------------------------------
// Monotonic milliseconds as a wrapping 32-bit count.
DWORD GetTickCount();
ULONGLONG GetTickCount64();

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
typedef LARGE_INTEGER* PLARGE_INTEGER;
// Microsecond counter (frequency 1 000 000), test clock applied.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* freq);

// ---- helpers for the other layer files -------------------------------------
// Monotonic milliseconds (64-bit, test clock applied). GetTickCount() is its
// low 32 bits.
uint64_t NvsMonotonicMs();
// Monotonic microseconds (64-bit, test clock applied).
uint64_t NvsMonotonicUs();
// Turns a time-out in library milliseconds into real milliseconds for poll,
// condition waits and the like. INFINITE stays INFINITE; a non-zero time-out
// never becomes 0.
DWORD NvsScaleTimeout(DWORD ms);
// The same for microseconds (nanosleep, SleepUsecond).
uint64_t NvsScaleTimeoutUs(uint64_t us);
// Calendar time in seconds since the epoch; under the test clock the time
// since the hook was set runs at the speed factor. Like time(): stores into
// *t when t is not NULL.
time_t NvsTimeNow(time_t* t = nullptr);
// Calendar time in milliseconds since the epoch (test clock applied).
int64_t NvsTimeNowMs();

// ---- test-only clock hook ---------------------------------------------------
// From now on ticks read tickBase and advance `speed` times faster than real
// time (speed > 0; 1.0 = real time). E.g. tickBase = 0xFFFFFFFF - 5000 puts
// the tick wrap 5 s ahead.
void NvsSetTestClock(DWORD tickBase, double speed);
// Back to the real clock (ticks continue from the real monotonic clock).
void NvsClearTestClock();
// While the test clock is set: calendar time reads epochMs now and runs on at
// the speed factor (ticks are not touched). Without the test clock: nothing.
void NvsSetTestCalendar(int64_t epochMs);
// The speed factor in force (1.0 without the hook).
double NvsClockSpeed();

// ---- multimedia timer --------------------------------------------------------
#define TIMERR_NOERROR 0u
#define MMSYSERR_INVALPARAM 11u
#define TIMERR_NOCANDO 97u
#define TIME_ONESHOT 0x0000u
#define TIME_PERIODIC 0x0001u
#define TIME_CALLBACK_FUNCTION 0x0000u
#define TIME_KILL_SYNCHRONOUS 0x0100u

typedef UINT MMRESULT;
typedef void (*LPTIMECALLBACK)(UINT uTimerID, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1, DWORD_PTR dw2);

// Both return 0 (TIMERR_NOERROR); the resolution is what the host gives.
MMRESULT timeBeginPeriod(UINT period);
MMRESULT timeEndPeriod(UINT period);

// Starts a timer that calls cb every `delay` ms (TIME_PERIODIC) or once.
// Returns an id that is never reused, or 0 (delay 0 or no callback). Callbacks
// of one timer never overlap; deadlines are absolute (start + k * delay) and
// late ticks are skipped, not bunched.
MMRESULT timeSetEvent(UINT delay, UINT resolution, LPTIMECALLBACK cb, DWORD_PTR user, UINT flags);
// Stops the timer and waits for a callback in flight, except when called from
// inside that timer's callback. 0 for a live or already stopped timer,
// MMSYSERR_INVALPARAM (11) for an id that was never given out.
MMRESULT timeKillEvent(UINT id);
