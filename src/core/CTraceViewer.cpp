// The trace viewer window for people: receives WM_COPYDATA traces on its own
// pump thread and writes each as one line to stderr, to a 0600 file, or keeps
// it in memory for tests. Its handler never traces (a trace from the viewer's
// own thread would be a direct call back into the handler).
#include "CTraceViewer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/timer.h"
#include "platform/window.h"

struct CTraceViewer::Impl {
  Sink sink = SINK_STDERR;
  int fd = -1;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> captured;
  std::unique_ptr<NvsPumpWindow> window;

  void WriteLine(int out, const char* data, size_t len) {
    std::string line(data, strnlen(data, len));
    line.push_back('\n');
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(out, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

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
  Close();
  delete m_pImpl;
}

BOOL CTraceViewer::Create(Sink sink, const char* path, const char* title) {
  if (m_pImpl->window) return FALSE;
  if (sink != SINK_STDERR && sink != SINK_FILE && sink != SINK_CAPTURE) return FALSE;
  if (sink == SINK_FILE) {
    if (path == nullptr || *path == '\0') return FALSE;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return FALSE;
    m_pImpl->fd = fd;
  }
  m_pImpl->sink = sink;
  Impl* impl = m_pImpl;
  m_pImpl->window.reset(new NvsPumpWindow(title != nullptr ? title : "DT ",
                                          [impl](HWND, UINT m, WPARAM, LPARAM l) { return impl->Handle(m, l); }));
  if (m_pImpl->window->GetHwnd() == nullptr) {
    Close();
    return FALSE;
  }
  return TRUE;
}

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

std::vector<std::string> CTraceViewer::GetCaptured() const {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  return m_pImpl->captured;
}

void CTraceViewer::ClearCaptured() {
  std::lock_guard<std::mutex> lock(m_pImpl->mu);
  m_pImpl->captured.clear();
}

bool CTraceViewer::WaitForCount(size_t count, DWORD timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_pImpl->mu);
  return m_pImpl->cv.wait_for(lock, std::chrono::milliseconds(NvsScaleTimeout(timeoutMs)),
                              [this, count] { return m_pImpl->captured.size() >= count; });
}
