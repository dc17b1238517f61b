// A host program with functions of its own under names that the platform
// layer also uses internally (Sleep, closesocket). It includes every
// installed class header, so the headers must not declare those names, and
// its definitions must not replace the library's: the library keeps running
// its own, and the host's are called only by the host.
#include <cstdio>
#include <string>

#include "CPreview.h"
#include "CRTSPProtocol.h"
#include "CThreadEx.h"
#include "CTraceViewer.h"
#include "NVSMessages.h"
#include "TraceSite.h"

static int g_hostSleeps = 0;
static int g_hostCloses = 0;

// Deliberately not the library's signatures (other result types).
int Sleep(unsigned ms) {
  ++g_hostSleeps;
  return static_cast<int>(ms);
}
int closesocket(int fd) {
  ++g_hostCloses;
  return fd;
}

class Worker : public CThreadEx {
 public:
  int Run() override {
    TraceSite("host_names.cpp", 30, TRACE_LEVEL_WARN).DebugTrace("worker %d", 7);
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
    // The library's waits sleep and poll inside; none of that may reach the
    // host's Sleep.
    if (!viewer.WaitForCount(1, 10000)) {
      std::fprintf(stderr, "no trace received\n");
      return 1;
    }
  }
  {
    // A view that fails to connect opens and closes a socket.
    CPreview view;
    PREVIEW_CONNECT_S rec{};
    rec.nPort = 1;  // nothing listens on loopback port 1
    std::snprintf(rec.szDevIP, sizeof(rec.szDevIP), "127.0.0.1");
    std::snprintf(rec.szStreamName, sizeof(rec.szStreamName), "live");
    view.StartPreview(&rec);
    view.StopPreview();
  }
  viewer.Close();
  if (g_hostSleeps != 0 || g_hostCloses != 0) {
    std::fprintf(stderr, "the library called the host's functions (%d, %d)\n", g_hostSleeps, g_hostCloses);
    return 1;
  }
  if (Sleep(5) != 5 || closesocket(9) != 9 || g_hostSleeps != 1 || g_hostCloses != 1) {
    std::fprintf(stderr, "the host's own functions were not called\n");
    return 1;
  }
  std::printf("host names ok\n");
  return 0;
}
