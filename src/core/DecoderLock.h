// The process-wide lock around opening and closing video decoders: the
// decoder library must not open or close two decoders at once.
#pragma once

#include "platform/kernel.h"

CCriticalSection& NvsDecoderLock();
