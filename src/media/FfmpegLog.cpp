/*
 * Splits FFmpeg's log between the trace channel and FFmpeg's default callback. Route, installed
 * for the whole process, looks up the logging object in a locked set: registered ones go to
 * ToTrace, others to the default. While an NvsFfmpegLogDefer lives on a thread, ToTrace collects
 * that thread's lines, and the outermost one traces them when it ends.
 */
#include "media/FfmpegLog.h"

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "TraceSite.h"

namespace {

// Function-local, so that it exists on first use even if another file's static set-up gets here
// before this file's globals are ready.
std::mutex& OwnedLock() {
  static std::mutex m;
  return m;
}

std::unordered_set<const void*>& Owned() {
  static std::unordered_set<const void*> s;
  return s;
}

bool IsOwned(const void* object) {
  if (!object) return false;
  std::lock_guard<std::mutex> lock(OwnedLock());
  return Owned().count(object) != 0;
}

// The held traces of this thread (level, text) and the depth of the holds.
thread_local int t_deferDepth = 0;
thread_local std::vector<std::pair<int, std::string>>* t_deferred = nullptr;

// Errors as warnings, the rest as verbose detail; debug chatter is dropped.
void ToTrace(void* avcl, int level, const char* fmt, va_list args) {
  if (level > AV_LOG_VERBOSE) return;
  char line[1024];
  int prefix = 1;
  va_list copy;
  va_copy(copy, args);
  av_log_format_line2(avcl, level, fmt, copy, line, sizeof(line), &prefix);
  va_end(copy);
  size_t n = std::strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
  if (n == 0) return;
  const int traceLevel = level <= AV_LOG_ERROR ? TRACE_LEVEL_WARN : TRACE_LEVEL_VERBOSE;
  if (t_deferDepth > 0 && t_deferred != nullptr) {
    // Once 64 lines are held, further ones are dropped.
    if (t_deferred->size() < 64) t_deferred->emplace_back(traceLevel, std::string(line, n));
    return;
  }
  NVS_TRACE(traceLevel, "ffmpeg: %s", line);
}

void Route(void* avcl, int level, const char* fmt, va_list args) {
  if (IsOwned(avcl)) {
    ToTrace(avcl, level, fmt, args);
    return;
  }
  av_log_default_callback(avcl, level, fmt, args);
}

// Installed at load time, once: see the header.
const bool kRouterInstalled = [] {
  av_log_set_callback(&Route);
  return true;
}();

}  // namespace

NvsFfmpegLogDefer::NvsFfmpegLogDefer() {
  if (t_deferDepth++ == 0) t_deferred = new std::vector<std::pair<int, std::string>>();
}

NvsFfmpegLogDefer::~NvsFfmpegLogDefer() {
  if (--t_deferDepth != 0) return;
  std::vector<std::pair<int, std::string>>* held = t_deferred;
  // Cleared before tracing, so that nothing is added to the list while it is walked.
  t_deferred = nullptr;
  if (held == nullptr) return;
  for (const auto& t : *held) NVS_TRACE(t.first, "ffmpeg: %s", t.second.c_str());
  delete held;
}

void NvsFfmpegLogOwn(const void* object) {
  if (!object) return;
  std::lock_guard<std::mutex> lock(OwnedLock());
  Owned().insert(object);
}

// Call it before the object is freed: a later object at the same address would otherwise count as
// owned.
void NvsFfmpegLogDisown(const void* object) {
  if (!object) return;
  std::lock_guard<std::mutex> lock(OwnedLock());
  Owned().erase(object);
}
