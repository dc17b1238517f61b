// Developer trace channel: formats one text per call and hands it to the
// trace viewer window ("DT ", else "DebugHelper ") with a blocking WM_COPYDATA
// send. The prefix "$$@@file(line)$$@@level$$@@" is literal text; only the
// caller's format is interpreted, so a '%' in a file name cannot consume an
// argument.
#include "TraceSite.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "CTraceViewer.h"
#include "platform/window.h"
#include "platform/testhooks.h"

namespace {

// Limits of the two composition steps: the prefix plus the caller's format
// is cut to kFormatLimit characters, the formatted text to kTextLimit.
constexpr size_t kFormatLimit = 1023;
constexpr size_t kTextLimit = 65535;
constexpr UINT kDefaultSendTimeoutMs = 10000;

std::atomic<HWND> g_viewer{nullptr};
std::atomic<bool> g_lookedUp{false};
std::atomic<UINT> g_sendTimeoutMs{kDefaultSendTimeoutMs};

// Length of the longest prefix of fmt[0..len) that does not end inside a
// printf conversion: a '%' whose conversion character lies at or
// beyond the cut is dropped together with what follows it.
size_t CompleteFormatLength(const char* fmt, size_t len) {
  size_t i = 0;
  while (i < len) {
    if (fmt[i] != '%') {
      ++i;
      continue;
    }
    size_t start = i++;
    // flags, width, precision, length modifiers
    while (i < len && std::strchr("-+ #0'123456789.*hlLqjzt", fmt[i]) != nullptr) ++i;
    if (i >= len) return start;
    ++i;  // conversion character (or the second '%' of "%%")
  }
  return len;
}

HWND FindViewer() {
  if (!g_lookedUp.load(std::memory_order_acquire)) {
    g_viewer.store(FindWindowEx(nullptr, nullptr, nullptr, "DT "), std::memory_order_release);
    g_lookedUp.store(true, std::memory_order_release);
  }
  HWND cached = g_viewer.load(std::memory_order_acquire);
  if (IsWindow(cached)) return cached;
  HWND found = FindWindowEx(nullptr, nullptr, nullptr, "DT ");
  if (found == nullptr) found = FindWindow(nullptr, "DebugHelper ");
  g_viewer.store(found, std::memory_order_release);
  return found;
}

}  // namespace

TraceSite::TraceSite(const char* file_, int32_t line_, int32_t level_)
    : file(file_), line(line_), level(level_) {}

int TraceSite::DebugTrace(const char* format, ...) const {
  // Without a viewer nothing is formatted: a trace on every picture costs
  // neither the text nor its buffer.
  HWND viewer = FindViewer();
  if (viewer == nullptr) return 0;

  // One heap buffer per call: nested traces (a handler run while this thread
  // waits in the send) get their own, and small stacks are spared 64 KiB.
  std::unique_ptr<char[]> text(new (std::nothrow) char[kTextLimit + 1]);
  if (!text) return 0;

  int p = std::snprintf(text.get(), kFormatLimit + 1, "$$@@%s(%d)$$@@%d$$@@",
                        file != nullptr ? file : "", line, level);
  size_t prefixLen = p < 0 ? 0 : static_cast<size_t>(p);
  if (prefixLen > kFormatLimit) prefixLen = kFormatLimit;
  text[prefixLen] = '\0';

  size_t textLen = prefixLen;
  if (format != nullptr && prefixLen < kFormatLimit) {
    size_t room = kFormatLimit - prefixLen;
    size_t fmtLen = strnlen(format, room + 1);
    std::unique_ptr<char[]> cut;
    const char* fmt = format;
    if (fmtLen > room) {
      size_t keep = CompleteFormatLength(format, room);
      cut.reset(new (std::nothrow) char[keep + 1]);
      if (!cut) return 0;
      std::memcpy(cut.get(), format, keep);
      cut[keep] = '\0';
      fmt = cut.get();
    }
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::vsnprintf(text.get() + prefixLen, kTextLimit + 1 - prefixLen, fmt, args);
#pragma GCC diagnostic pop
    va_end(args);
    if (n > 0) {
      textLen += static_cast<size_t>(n);
      if (textLen > kTextLimit) textLen = kTextLimit;
    } else {
      text[prefixLen] = '\0';
    }
  }

  COPYDATASTRUCT cds;
  cds.dwData = 0;
  cds.cbData = static_cast<DWORD>(textLen + 1);  // the terminator travels
  cds.lpData = text.get();
  DWORD_PTR result = 0;
  SendMessageTimeout(viewer, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_BLOCK,
                     g_sendTimeoutMs.load(std::memory_order_relaxed), &result);
  return 0;
}

void NvsTraceSetSendTimeout(UINT timeoutMs) {
  g_sendTimeoutMs.store(timeoutMs == 0 ? kDefaultSendTimeoutMs : timeoutMs,
                        std::memory_order_relaxed);
}

void NvsTraceResetViewerCache() {
  g_viewer.store(nullptr, std::memory_order_release);
  g_lookedUp.store(false, std::memory_order_release);
}
