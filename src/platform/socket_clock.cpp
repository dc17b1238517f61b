/*
 * Passes millisecond and microsecond time-outs to the timer layer's scalers, returning signed
 * 64-bit results.
 */
#include "platform/socket_clock.h"

#include "platform/timer.h"

int64_t NvsSocketScaledTimeoutMs(DWORD ms) { return (int64_t)NvsScaleTimeout(ms); }
int64_t NvsSocketScaledTimeoutUs(DWORD us) { return (int64_t)NvsScaleTimeoutUs(us); }
