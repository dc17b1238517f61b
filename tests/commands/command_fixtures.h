// Shared fixtures of the command-class tests: a seam subclass that records
// the command lines and answers from a script, and a trace capture.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "CCMDBase.h"
#include "CTraceViewer.h"
#include "platform/codepage.h"
#include "platform/testhooks.h"

// Wraps a command class: CMD_SendCMDRequest records the line and hands back
// the next scripted (result, reply); with nothing scripted it answers
// (1, "[Success]"). The protected parsers and helpers are reachable through
// `using` declarations in the test files.
template <class Base>
class Seam : public Base {
 public:
  Seam() : Base(nullptr) {}

  int CMD_SendCMDRequest(CString cmd, CString& reply) override {
    sent.push_back(cmd.str());
    int result = 1;
    std::string text = "[Success]";
    if (!script.empty()) {
      result = script.front().first;
      text = script.front().second;
      script.pop_front();
    }
    reply = CString(text.data(), static_cast<int>(text.size()));
    return result;
  }

  void Answer(int result, const std::string& reply) { script.emplace_back(result, reply); }

  std::vector<std::string> sent;
  std::deque<std::pair<int, std::string>> script;
};

// One row of a command-line table: the call on a fresh seam object and the
// line it must send, or nullptr when the call must give 0 and send nothing.
template <class T>
struct LineCase {
  const char* name;
  std::function<int(T&)> call;
  const char* line;
};

template <class T>
void ExpectLines(const std::vector<LineCase<T>>& cases) {
  for (const LineCase<T>& c : cases) {
    T obj;
    const int r = c.call(obj);
    if (c.line) {
      EXPECT_EQ(1, r) << c.name;
      ASSERT_EQ(1u, obj.sent.size()) << c.name;
      EXPECT_EQ(c.line, obj.sent[0]) << c.name;
    } else {
      EXPECT_EQ(0, r) << c.name;
      EXPECT_TRUE(obj.sent.empty()) << c.name << " sent " << (obj.sent.empty() ? "" : obj.sent[0]);
    }
  }
}

// Pins the process-wide system code page for one test.
class CodePageScope {
 public:
  explicit CodePageScope(unsigned int page) { EXPECT_TRUE(NvsSetACP(page)); }
  ~CodePageScope() { NvsResetACP(); }
  CodePageScope(const CodePageScope&) = delete;
  CodePageScope& operator=(const CodePageScope&) = delete;
};

// A trace viewer capturing every trace of the test; Texts() gives the
// messages without the site prefix, with their levels.
class TraceCapture {
 public:
  TraceCapture() {
    NvsTraceResetViewerCache();
    NvsTraceSetSendTimeout(0);
    ok_ = m_viewer.Create(CTraceViewer::SINK_CAPTURE) != FALSE;
    EXPECT_TRUE(ok_);
  }
  ~TraceCapture() {
    m_viewer.Close();
    NvsTraceResetViewerCache();
  }

  struct Line {
    int level;
    std::string text;
  };

  std::vector<Line> Lines() const {
    std::vector<Line> out;
    for (std::string p : m_viewer.GetCaptured()) {
      if (!p.empty() && p.back() == '\0') p.pop_back();
      // "$$@@file(line)$$@@level$$@@text"
      size_t a = p.find("$$@@", 4);
      size_t b = a == std::string::npos ? a : p.find("$$@@", a + 4);
      if (b == std::string::npos) continue;
      out.push_back({std::stoi(p.substr(a + 4, b - a - 4)), p.substr(b + 4)});
    }
    return out;
  }
  std::string All() const {
    std::string all;
    for (const Line& l : Lines()) all += l.text + "\n";
    return all;
  }
  size_t Count() const { return m_viewer.GetCaptured().size(); }
  void Clear() { m_viewer.ClearCaptured(); }

 private:
  CTraceViewer m_viewer;
  bool ok_ = false;
};
