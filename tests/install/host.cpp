// A host program built outside the tree against the installed library: it
// opens a trace viewer, runs a thread that traces, and checks the viewer
// got the text.
#include <cstdio>
#include <cstring>
#include <string>

#include "CThreadEx.h"
#include "CTraceViewer.h"
#include "TraceSite.h"

class Worker : public CThreadEx {
 public:
  int Run() override {
    TraceSite("host.cpp", 7, TRACE_LEVEL_WARN).DebugTrace("hello %d", 42);
    return 0;
  }
  int ExitInstance() override { return 0; }
  ~Worker() override { KillThread(); }
};

int main() {
  CTraceViewer viewer;
  if (!viewer.Create(CTraceViewer::SINK_CAPTURE)) {
    std::fprintf(stderr, "viewer not created\n");
    return 1;
  }
  {
    Worker w;
    w.ResumeThread();
    if (!viewer.WaitForCount(1, 10000)) {
      std::fprintf(stderr, "no trace received\n");
      return 1;
    }
  }
  std::string got = viewer.GetCaptured().at(0);
  const std::string want = std::string("$$@@host.cpp(7)$$@@256$$@@hello 42") + '\0';
  viewer.Close();
  if (got != want) {
    std::fprintf(stderr, "unexpected trace: %s\n", got.c_str());
    return 1;
  }
  std::printf("host ok: %s\n", got.c_str());
  return 0;
}
