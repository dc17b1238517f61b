// Time-out scaling for socket waits: follows the layer's test clock, so a
// sped-up test clock shortens socket time-outs alike.
#pragma once

#include <cstdint>

#include "platform/types.h"

int64_t NvsSocketScaledTimeoutMs(DWORD ms);
int64_t NvsSocketScaledTimeoutUs(DWORD us);
