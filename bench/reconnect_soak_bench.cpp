// Memory over a long run of reconnects: N live views of the simulated device
// (H.264 704x576 at 25 fps with G.711, TCP-interleaved) on headless windows,
// each stopped and started again every CYCLE seconds (staggered), while the
// device process is killed and started again every RESTART seconds on the
// same port. Every SAMPLE seconds it prints the resident size, threads, open
// descriptors and connected views; at the end the curve is judged against
// its value after the first minute: flat when it stays within 10 %.
//
// Options (all optional):
//   --minutes M        length of the run (default 20)
//   --views N          live views (default 16)
//   --cycle S          seconds between the restarts of one view (default 20)
//   --restart S        seconds between device kills (default 150; 0: never)
//   --sample S         seconds between samples (default 10)
//   --devicesim PATH   the simulated device program
//   --heap-dump PREFIX the heap allocator's own report (malloc_info) at
//                      each sample, to PREFIX<seconds>.xml
// Google Benchmark options (--benchmark_*) are accepted and ignored.
#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CPreview.h"
#include "bench_process.h"
#include "platform/testhooks.h"
#include "platform/window.h"

namespace {

using namespace benchproc;

struct Options {
  double minutes = 20;
  int views = 16;
  double cycle = 20;
  double restart = 150;
  double sample = 10;
  std::string devicesim;
  std::string heapDump;
};

int ThreadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.compare(0, 8, "Threads:") == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n - 3;  // ".", ".." and the one opendir holds
}

LRESULT OnMessage(HWND, UINT, WPARAM, LPARAM) { return 0; }

// What the heap allocator holds: bytes in use (its own arenas and its own
// mappings), bytes free but kept in its arenas, and the number of arenas.
struct HeapState {
  double usedMb = 0;
  double keptMb = 0;
  int arenas = 0;
};

HeapState ReadHeap() {
  HeapState h;
  const struct mallinfo2 mi = mallinfo2();
  h.usedMb = double(mi.uordblks + mi.hblkhd) / 1048576.0;
  h.keptMb = double(mi.fordblks) / 1048576.0;
  char* text = nullptr;
  size_t length = 0;
  if (FILE* f = open_memstream(&text, &length)) {
    malloc_info(0, f);
    std::fclose(f);
    for (const char* p = text; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++h.arenas;
    std::free(text);
  }
  return h;
}

struct Sample {
  double t;
  double rssMb;
  int threads;
  int fds;
  int connected;
  HeapState heap;
};

void Usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [--minutes M] [--views N] [--cycle S] [--restart S] [--sample S] [--devicesim PATH]\n"
               "          [--heap-dump PREFIX]\n",
               self);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&] { return benchproc::OptionValue(argc, argv, i, Usage); };
    if (a == "--minutes") o.minutes = std::atof(value());
    else if (a == "--views") o.views = std::atoi(value());
    else if (a == "--cycle") o.cycle = std::atof(value());
    else if (a == "--restart") o.restart = std::atof(value());
    else if (a == "--sample") o.sample = std::atof(value());
    else if (a == "--devicesim") o.devicesim = value();
    else if (a == "--heap-dump") o.heapDump = value();
    else if (a.compare(0, 12, "--benchmark_") == 0) continue;
    else {
      Usage(argv[0]);
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  if (o.minutes <= 0 || o.views <= 0 || o.cycle <= 0 || o.sample <= 0) {
    Usage(argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  alarm(unsigned(o.minutes * 60 + 300));  // the children die with this process

  const std::string devicesim = DevicesimPath(o.devicesim);
  if (devicesim.empty()) {
    std::printf("soak: SKIPPED, nvs-devicesim not found (build it, or pass --devicesim PATH)\n");
    return 0;
  }
  Device device;
  if (!device.Start(devicesim)) {
    std::printf("soak: the simulated device did not start\n");
    return 1;
  }
  const int port = device.port;
  const std::vector<std::string> samePort{"--port", std::to_string(port)};

  std::printf("soak: %d views, each restarted every %.0f s, device killed every %.0f s, %.0f min\n", o.views,
              o.cycle, o.restart, o.minutes);
  std::printf("%8s %9s %9s %9s %7s %8s %6s %10s %8s %8s %6s\n", "t[s]", "RSS[MB]", "heap[MB]", "kept[MB]",
              "arenas", "threads", "fds", "connected", "starts", "failed", "load");

  NvsPumpWindow msgWindow("soak messages", &OnMessage);
  std::vector<std::unique_ptr<NvsPumpWindow>> windows;
  std::vector<std::unique_ptr<CPreview>> views;
  for (int i = 0; i < o.views; ++i) {
    char title[64];
    std::snprintf(title, sizeof(title), "soak view %d", i);
    windows.emplace_back(new NvsPumpWindow(title, &OnMessage));
    NvsTestSetWindowGeometry(windows.back()->GetHwnd(), RECT{0, 0, 352, 288}, POINT{0, 0}, 0);
    views.emplace_back(new CPreview());
  }
  auto startView = [&](int i) {
    PREVIEW_CONNECT_S rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.hMsgWnd = msgWindow.GetHwnd();
    rec.hDrawWnd = windows[size_t(i)]->GetHwnd();
    rec.nConnectType = 1;
    rec.nPort = port;
    std::snprintf(rec.szStreamName, sizeof(rec.szStreamName), "live");
    std::snprintf(rec.szDevIP, sizeof(rec.szDevIP), "127.0.0.1");
    return views[size_t(i)]->StartPreview(&rec);
  };

  const auto t0 = Clock::now();
  const double total = o.minutes * 60;
  std::vector<double> nextStart(size_t(o.views));
  for (int i = 0; i < o.views; ++i) nextStart[size_t(i)] = o.cycle * i / o.views;
  double nextSample = 0, nextKill = o.restart > 0 ? o.restart : total + 1;
  long starts = 0, failed = 0;
  double stopMax = 0;
  std::vector<Sample> curve;
  for (;;) {
    const double t = Seconds(t0, Clock::now());
    if (t >= total) break;
    for (int i = 0; i < o.views; ++i) {
      if (t < nextStart[size_t(i)]) continue;
      const auto stop0 = Clock::now();
      views[size_t(i)]->StopPreview();
      stopMax = std::max(stopMax, Seconds(stop0, Clock::now()));
      ++starts;
      if (startView(i) != 0) ++failed;
      nextStart[size_t(i)] += o.cycle;
    }
    if (t >= nextKill) {
      EndChild(device.pid, SIGKILL, 5);
      device.pid = -1;
      SleepSeconds(1);
      bool up = false;
      for (int k = 0; k < 20 && !up; ++k) {
        up = device.Start(devicesim, "704x576", samePort);
        if (!up) SleepSeconds(0.5);
      }
      if (!up) {
        std::printf("soak: the simulated device did not come back on port %d\n", port);
        break;
      }
      nextKill += o.restart;
    }
    if (t >= nextSample) {
      int connected = 0;
      for (auto& v : views) connected += v->IsConnected() == 1;
      Sample s{t, double(RssBytes()) / 1048576.0, ThreadCount(), OpenDescriptors(), connected, ReadHeap()};
      curve.push_back(s);
      if (!o.heapDump.empty()) {
        const std::string path = o.heapDump + std::to_string(long(t)) + ".xml";
        if (FILE* f = std::fopen(path.c_str(), "w")) {
          malloc_info(0, f);
          std::fclose(f);
        }
      }
      double load[1] = {0};
      getloadavg(load, 1);
      std::printf("%8.0f %9.1f %9.1f %9.1f %7d %8d %6d %10d %8ld %8ld %6.1f\n", s.t, s.rssMb, s.heap.usedMb,
                  s.heap.keptMb, s.heap.arenas, s.threads, s.fds, s.connected, starts, failed, load[0]);
      nextSample += o.sample;
    }
    SleepSeconds(0.05);
  }
  for (auto& v : views) v->StopPreview();
  views.clear();
  for (auto& w : windows) w->Close();
  windows.clear();

  // The judgement: the first sample at or after one minute is the base.
  const Sample* base = nullptr;
  for (const Sample& s : curve)
    if (s.t >= 60) {
      base = &s;
      break;
    }
  if (base == nullptr) {
    std::printf("soak: too short to judge (under a minute)\n");
    return 0;
  }
  double maxRss = 0;
  int maxThreads = 0, maxFds = 0;
  for (const Sample& s : curve) {
    if (s.t < base->t) continue;
    maxRss = std::max(maxRss, s.rssMb);
    maxThreads = std::max(maxThreads, s.threads);
    maxFds = std::max(maxFds, s.fds);
  }
  const Sample& last = curve.back();
  const double growth = maxRss / base->rssMb - 1;
  std::printf("soak: RSS at %.0f s %.1f MB, max after it %.1f MB (%+.1f %%), at the end %.1f MB; threads %d..%d; "
              "fds %d..%d; %ld starts, %ld failed\n",
              base->t, base->rssMb, maxRss, 100 * growth, last.rssMb, base->threads, maxThreads, base->fds, maxFds,
              starts, failed);
  std::printf("soak: longest stop %.0f ms\n", stopMax * 1000);
  std::printf("soak: %s\n", growth <= 0.10 ? "FLAT (within 10 % of the one-minute value)" : "NOT FLAT");
  return growth <= 0.10 ? 0 : 1;
}
