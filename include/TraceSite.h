// Developer trace channel: each call site builds a TraceSite record with the
// source file, line and level, then calls DebugTrace on it with a format.
#pragma once

#include "platform/types.h"

#define TRACE_LEVEL_ERROR 0x10
#define TRACE_LEVEL_WARN 0x100
#define TRACE_LEVEL_VERBOSE 0x1000

#if defined(__FILE_NAME__)
#define NVS_TRACE_FILE __FILE_NAME__
#else
#define NVS_TRACE_FILE __FILE__
#endif

struct NVS_API TraceSite {
  const char* file;
  int32_t line;
  int32_t level;

  TraceSite(const char* file, int32_t line, int32_t level);

  // Formats "$$@@file(line)$$@@level$$@@" followed by the caller's text and
  // sends it to the trace viewer window, if one exists. Always returns 0.
  int DebugTrace(const char* format, ...) const NVS_PRINTF(2, 3);
};

// One expression per call site: NVS_TRACE(TRACE_LEVEL_ERROR, "x=%d", x);
#define NVS_TRACE(level, ...) TraceSite(NVS_TRACE_FILE, __LINE__, (level)).DebugTrace(__VA_ARGS__)
