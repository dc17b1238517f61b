#include "platform/socket_clock.h"

int64_t NvsSocketScaledTimeoutMs(DWORD ms) { return (int64_t)ms; }
int64_t NvsSocketScaledTimeoutUs(DWORD us) { return (int64_t)us; }
