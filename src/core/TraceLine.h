// How the trace viewer's stderr and file sinks show one trace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// One trace payload as received (the terminator, if any, ends it) shown for
// people, with `nowMs` (milliseconds since the epoch) as its local time:
// "2026-01-02 03:04:05.678 WARN    file.cpp(12): text\n"; each further line
// of the text on a line of its own, indented by four blanks.
std::string FormatTraceLine(const char* data, size_t len, int64_t nowMs);
