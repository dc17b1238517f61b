// The trace viewer window for people: receives WM_COPYDATA traces on its own
// pump thread and writes each, readable, to stderr or to a 0600 file, or keeps
// it in memory, exactly as received, for tests. Its handler never traces (a trace from the viewer's
// own thread would be a direct call back into the handler).
#include "CTraceViewer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "core/TraceLine.h"
#include "platform/timer.h"
#include "platform/window.h"

namespace {

const char kMark[] = "$$@@";
const size_t kMarkLen = sizeof(kMark) - 1;

// The level arrives as decimal text: "16" gives ERROR, "256" WARN and "4096" VERBOSE. Empty text,
// trailing characters as in "16x" and other numbers give null.
const char* LevelName(const std::string& number) {
  char* end = nullptr;
  long level = std::strtol(number.c_str(), &end, 10);
  if (number.empty() || *end != '\0') return nullptr;
  switch (level) {
    case 0x10: return "ERROR";
    case 0x100: return "WARN";
    case 0x1000: return "VERBOSE";
    default: return nullptr;
  }
}

// Control characters other than tab and line breaks (which split lines) are
// shown as '?', so a text from a device cannot drive the terminal.
void AppendVisible(std::string& out, const std::string& text) {
  for (unsigned char c : text) out.push_back((c < 0x20 && c != '\t') || c == 0x7f ? '?' : static_cast<char>(c));
}

}  // namespace

// A payload not in the channel's "$$@@source$$@@level$$@@text" form is
// shown whole as the text; an unknown level shows as its number.
std::string FormatTraceLine(const char* data, size_t len, int64_t nowMs) {
  std::string raw(data, strnlen(data, len));
  std::string source, level, text = raw;
  if (raw.compare(0, kMarkLen, kMark) == 0) {
    // For "$$@@cam$$@@16$$@@hi" a is 7 and b is 13, giving "cam", "16" and "hi". Further marks
    // stay in the text.
    size_t a = raw.find(kMark, kMarkLen);
    size_t b = a == std::string::npos ? a : raw.find(kMark, a + kMarkLen);
    if (b != std::string::npos) {
      source = raw.substr(kMarkLen, a - kMarkLen);
      level = raw.substr(a + kMarkLen, b - a - kMarkLen);
      text = raw.substr(b + kMarkLen);
    }
  }
  time_t secs = static_cast<time_t>(nowMs / 1000);
  struct tm tmv{};
  localtime_r(&secs, &tmv);
  char stamp[64];
  std::snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d:%02d.%03d", tmv.tm_year + 1900, tmv.tm_mon + 1,
                tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, static_cast<int>(nowMs % 1000));
  const char* name = LevelName(level);
  char levelText[32];
  if (name) {
    std::snprintf(levelText, sizeof(levelText), "%-7s", name);
  } else {
    std::string shown;
    AppendVisible(shown, level.empty() ? std::string("-") : level);
    // Pads to 7 characters to keep the columns aligned and cuts at 20, which fits levelText.
    std::snprintf(levelText, sizeof(levelText), "%-7.20s", shown.c_str());
  }
  std::string out = std::string(stamp) + " " + levelText + " ";
  if (!source.empty()) {
    AppendVisible(out, source);
    out += ": ";
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Each further line of the text is indented by four spaces, so it cannot be mistaken for a new
  // entry: "a\r\nb" prints "a", then an indented "b".
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty() && part.back() == '\r') part.pop_back();
    if (!first) out += "\n    ";
    AppendVisible(out, part);
    first = false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  out.push_back('\n');
  return out;
}

struct CTraceViewer::Impl {
  Sink sink = SINK_STDERR;
  int fd = -1;
  // Guards captured, and keeps the writing of one line undivided.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> captured;
  std::unique_ptr<NvsPumpWindow> window;

  // Continues after a partial or interrupted write. On any other failure the rest of the line is
  // dropped, without a report because the handler must not trace.
  void WriteLine(int out, const char* data, size_t len) {
    std::string line = FormatTraceLine(data, len, NvsTimeNowMs());
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(out, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // Runs on the window's pump thread. The payload of WM_COPYDATA is valid only during the message,
  // so it is copied or written before returning. A null payload is captured as an empty string and
  // ignored by the other sinks, yet still answered with 1.
  LRESULT Handle(UINT msg, LPARAM lParam) {
    if (msg != WM_COPYDATA || lParam == 0) return 0;
    const COPYDATASTRUCT* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    const char* data = static_cast<const char*>(cds->lpData);
    size_t len = data != nullptr ? cds->cbData : 0;
    if (sink == SINK_CAPTURE) {
      std::lock_guard<std::mutex> lock(mu);
      captured.emplace_back(data != nullptr ? data : "", len);
      cv.notify_all();
    } else if (data != nullptr) {
      std::lock_guard<std::mutex> lock(mu);
      WriteLine(sink == SINK_FILE ? fd : STDERR_FILENO, data, len);
    }
    return 1;
  }
};

CTraceViewer::CTraceViewer() : m_pImpl(new Impl) {}

CTraceViewer::~CTraceViewer() {
  // The window goes first, because its handler holds a raw pointer to the Impl.
  Close();
  delete m_pImpl;
}

// Allows one window at a time; a second call returns FALSE until Close.
BOOL CTraceViewer::Create(Sink sink, const char* path, const char* title) {
  if (m_pImpl->window) return FALSE;
  if (sink != SINK_STDERR && sink != SINK_FILE && sink != SINK_CAPTURE) return FALSE;
  if (sink == SINK_FILE) {
    if (path == nullptr || *path == '\0') return FALSE;
    // O_NOFOLLOW refuses a path whose last part is a symbolic link. The mode applies when the file
    // is created; an existing file keeps its own and is appended to.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return FALSE;
    m_pImpl->fd = fd;
  }
  // Set before the window exists, since the handler reads sink without taking the lock.
  m_pImpl->sink = sink;
  Impl* impl = m_pImpl;
  m_pImpl->window.reset(new NvsPumpWindow(title != nullptr ? title : "DT ",
                                          [impl](HWND, UINT m, WPARAM, LPARAM l) { return impl->Handle(m, l); }));
  if (m_pImpl->window->GetHwnd() == nullptr) {
    // Also closes the file opened above.
    Close();
    return FALSE;
  }
  return TRUE;
}

// The window is closed before the descriptor, so that no trace is written to a closed or reused
// one. Repeated calls do nothing more, and captured traces are kept.
void CTraceViewer::Close() {
  if (m_pImpl->window) {
    m_pImpl->window->Close();
    m_pImpl->window.reset();
  }
  if (m_pImpl->fd >= 0) {
    ::close(m_pImpl->fd);
    m_pImpl->fd = -1;
  }
}

HWND CTraceViewer::GetHwnd() const { return m_pImpl->window ? m_pImpl->window->GetHwnd() : nullptr; }

// Returns a copy, so the caller can read it while more traces arrive.
std::vector<std::string> CTraceViewer::GetCaptured() const {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  return m_pImpl->captured;
}

void CTraceViewer::ClearCaptured() {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  m_pImpl->captured.clear();
}

// The count is the total held since the last ClearCaptured, not the number of new arrivals, so it
// returns at once if already reached. Sinks other than SINK_CAPTURE add nothing to it.
bool CTraceViewer::WaitForCount(size_t count, DWORD timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_pImpl->mu);
  return m_pImpl->cv.wait_for(lock, std::chrono::milliseconds(NvsScaleTimeout(timeoutMs)),
                              [this, count] { return m_pImpl->captured.size() >= count; });
}
