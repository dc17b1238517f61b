// A trace viewer for people: a window titled "DT " on a pump thread of its
// own that receives the library's developer traces and writes each one as a
// line to stderr, to a file (created with mode 0600) or, for tests, to an
// in-memory capture. Only windows of this process can be found by title.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

class NVS_API CTraceViewer {
 public:
  enum Sink { SINK_STDERR = 0, SINK_FILE = 1, SINK_CAPTURE = 2 };

  CTraceViewer();
  virtual ~CTraceViewer();
  CTraceViewer(const CTraceViewer&) = delete;
  CTraceViewer& operator=(const CTraceViewer&) = delete;

  // Creates the window and its pump thread. `path` is used by SINK_FILE
  // only; the file is appended to. Returns FALSE when a viewer is already
  // open on this object or the file cannot be opened.
  BOOL Create(Sink sink = SINK_STDERR, const char* path = nullptr, const char* title = "DT ");
  // Destroys the window and joins its thread; idempotent.
  void Close();
  HWND GetHwnd() const;

  // Capture sink: every received payload, exactly the bytes received
  // (cbData bytes, so the terminator is included when it was sent).
  std::vector<std::string> GetCaptured() const;
  void ClearCaptured();
  // Waits until at least `count` traces were received or `timeoutMs` passed.
  bool WaitForCount(size_t count, DWORD timeoutMs) const;

 private:
  struct Impl;
  Impl* m_pImpl;
};

