// Ends every wait of a file-transfer connection at once, from any thread
// (a reader that stops while a transfer waits). The connection is then out
// of step: only its STOP still goes out.
#pragma once

#include "CSocketFileEx.h"

void NvsAbortSocketFile(CSocketFileEx* file);
