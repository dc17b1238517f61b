// Captures the library's developer traces in the test process: a capturing
// trace viewer window, and the texts split from their "file(line)" and level.
#pragma once

#include <string>
#include <vector>

#include "CTraceViewer.h"

class AudioTraceCapture {
 public:
  struct Line {
    int level;
    std::string text;
  };

  AudioTraceCapture() { m_viewer.Create(CTraceViewer::SINK_CAPTURE); }
  ~AudioTraceCapture() { m_viewer.Close(); }

  std::vector<Line> Lines() const {
    std::vector<Line> out;
    for (std::string raw : m_viewer.GetCaptured()) {
      if (!raw.empty() && raw.back() == '\0') raw.pop_back();
      // "$$@@file(line)$$@@level$$@@text"
      size_t a = raw.find("$$@@", 4);
      size_t b = a == std::string::npos ? a : raw.find("$$@@", a + 4);
      if (b == std::string::npos) continue;
      Line l;
      l.level = std::stoi(raw.substr(a + 4, b - a - 4));
      l.text = raw.substr(b + 4);
      out.push_back(l);
    }
    return out;
  }

  int Count(int level, const std::string& text) const {
    int n = 0;
    for (const Line& l : Lines()) {
      if (l.level == level && l.text == text) ++n;
    }
    return n;
  }

  // Texts at `level` that start with `prefix`.
  std::vector<std::string> Starting(int level, const std::string& prefix) const {
    std::vector<std::string> out;
    for (const Line& l : Lines()) {
      if (l.level == level && l.text.compare(0, prefix.size(), prefix) == 0) out.push_back(l.text);
    }
    return out;
  }

  void Clear() { m_viewer.ClearCaptured(); }

 private:
  CTraceViewer m_viewer;
};
