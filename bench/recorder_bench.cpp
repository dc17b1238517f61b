// Stream recorders at scale: N CRecord recorders of the simulated device
// (H.264 704x576 at 25 fps with G.711, RTP interleaved on TCP) writing MP4
// files, for N = 1, 8 and 32, against the ffmpeg tool copying the same
// stream into files of the same box format (`ffmpeg -rtsp_transport tcp -i
// URL -c copy -f mov`: its mp4 muxer takes no G.711).
//
// The device runs as a child process (nvs-devicesim), so its own CPU is not
// counted. For each N:
//  - recorders: N recorders are started with recording on, left to settle,
//    then measured over a fixed window:
//      CPU per stream   getrusage(RUSAGE_SELF) user+sys over the window /
//                       (window x N), % of one core; it covers receive,
//                       depacketize, the watchdogs and the MP4 writing;
//      bytes/s          growth of the files under the recording root over
//                       the window / (window x N).
//  - ffmpeg: N concurrent copies into MP4 files; their user+sys from
//    /proc/<pid>/stat over a window of the same length after a warm-up, and
//    the growth of their files, both / (window x N).
//
// Options: --seconds S (default 10), --settle S (default 2), --counts A,B,..
// (default 1,8,32), --devicesim PATH, --ffmpeg PATH, --no-ffmpeg.
// Google Benchmark options (--benchmark_*) are accepted and ignored.
#include <dirent.h>
#include <sys/stat.h>

#include <memory>

#include "CRecord.h"
#include "bench_process.h"

using namespace benchproc;

namespace {

struct Options {
  double seconds = 10;
  double settle = 2;
  std::vector<int> counts{1, 8, 32};
  std::string devicesim;
  std::string ffmpeg = "ffmpeg";
  bool runFfmpeg = true;
};

// Bytes of every regular file under a folder.
long long TreeBytes(const std::string& dir) {
  long long total = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      total += TreeBytes(path);
    else if (S_ISREG(st.st_mode))
      total += st.st_size;
  }
  closedir(d);
  return total;
}

struct Round {
  int n = 0;
  int measured = 0;
  double window = 0;
  double cpu = 0;
  long long bytes = 0;
};

Round RunRecorders(int n, int port, const std::string& root, const Options& o) {
  Round r;
  r.n = n;
  std::vector<std::unique_ptr<CRecord>> recs;
  for (int i = 0; i < n; ++i) {
    recs.emplace_back(new CRecord());
    recs.back()->SetVideoPath((root + "/rec").c_str());
    recs.back()->SetDeviceKey(std::to_string(i).c_str());
    int code = recs.back()->StartSvr(nullptr, "", "127.0.0.1", "live", RECORD_TYPE_SCHEDULE, 1, 0, "", "", port,
                                     CONNECT_TYPE_TCP, "");
    if (code != 0) std::fprintf(stderr, "recorder: %d of %d: StartSvr gave %d\n", i + 1, n, code);
  }
  SleepSeconds(o.settle);
  for (auto& rec : recs) r.measured += rec->IsRecording();
  const long long b0 = TreeBytes(root + "/rec");
  const double c0 = SelfCpuSeconds();
  const auto w0 = Clock::now();
  SleepSeconds(o.seconds);
  const double c1 = SelfCpuSeconds();
  const auto w1 = Clock::now();
  r.bytes = TreeBytes(root + "/rec") - b0;
  r.window = Seconds(w0, w1);
  r.cpu = c1 - c0;
  recs.clear();
  return r;
}

Round RunFfmpeg(int n, int port, const std::string& ffmpeg, const std::string& root, const Options& o) {
  Round r;
  r.n = n;
  const std::string dir = root + "/ffmpeg";
  mkdir(dir.c_str(), 0777);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
  const double warm = o.settle + 2;
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    std::vector<std::string> args{ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-rtsp_transport",
                                  "tcp", "-i", url, "-c", "copy", "-t", std::to_string(int(warm + o.seconds + 10)),
                                  "-f", "mov", "-y", dir + "/out" + std::to_string(i) + ".mov"};
    pids.push_back(Spawn(args, -1, false));
  }
  SleepSeconds(warm);
  std::vector<double> c0(pids.size());
  for (size_t i = 0; i < pids.size(); ++i) c0[i] = ProcCpuSeconds(pids[i]);
  const long long b0 = TreeBytes(dir);
  const auto w0 = Clock::now();
  SleepSeconds(o.seconds);
  const auto w1 = Clock::now();
  r.bytes = TreeBytes(dir) - b0;
  for (size_t i = 0; i < pids.size(); ++i) {
    double c1 = ProcCpuSeconds(pids[i]);
    if (c0[i] >= 0 && c1 >= 0) {
      r.cpu += c1 - c0[i];
      ++r.measured;
    }
  }
  r.window = Seconds(w0, w1);
  for (pid_t p : pids) EndChild(p, SIGINT, 5);
  return r;
}

void Usage(const char* self) {
  std::fprintf(stderr, "usage: %s [--seconds S] [--settle S] [--counts 1,8,32] [--devicesim PATH] [--ffmpeg PATH]"
                       " [--no-ffmpeg]\n", self);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&] { return benchproc::OptionValue(argc, argv, i, Usage); };
    if (a == "--seconds") {
      o.seconds = std::atof(value());
    } else if (a == "--settle") {
      o.settle = std::atof(value());
    } else if (a == "--counts") {
      o.counts.clear();
      std::stringstream ss(value());
      std::string item;
      while (std::getline(ss, item, ','))
        if (std::atoi(item.c_str()) > 0) o.counts.push_back(std::atoi(item.c_str()));
    } else if (a == "--devicesim") {
      o.devicesim = value();
    } else if (a == "--ffmpeg") {
      o.ffmpeg = value();
    } else if (a == "--no-ffmpeg") {
      o.runFfmpeg = false;
    } else if (a.compare(0, 12, "--benchmark_") == 0) {
      continue;
    } else {
      Usage(argv[0]);
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  if (o.seconds <= 0 || o.settle < 0 || o.counts.empty()) {
    Usage(argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  double budget = 120;
  for (int n : o.counts) budget += 2 * (o.seconds + o.settle) + 60 + 0.5 * n;
  alarm(unsigned(budget));

  const std::string devicesim = DevicesimPath(o.devicesim);
  if (devicesim.empty()) {
    std::printf("recorder: SKIPPED, nvs-devicesim not found (build it, or pass --devicesim PATH)\n");
    return 0;
  }
  const std::string ffmpeg = o.runFfmpeg ? InPath(o.ffmpeg) : "";
  char tmpl[] = "/tmp/nvs-recbench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  // The recorders' log and list of finished files go to the current folder.
  if (chdir(root.c_str()) != 0) return 1;
  std::printf("recorder: N recorders of the simulated device, H.264 704x576 25 fps + G.711, TCP-interleaved,\n"
              "          into MP4 files; %.0f s measured after %.0f s settling; device: %s\n",
              o.seconds, o.settle, devicesim.c_str());
  std::vector<Round> recs, base;
  int failures = 0;
  for (int n : o.counts) {
    Device device;
    if (!device.Start(devicesim)) {
      std::printf("recorder: the simulated device did not start\n");
      return 1;
    }
    Round r = RunRecorders(n, device.port, root, o);
    if (r.measured < n) ++failures;
    recs.push_back(r);
    Round f;
    f.n = n;
    if (!ffmpeg.empty()) f = RunFfmpeg(n, device.port, ffmpeg, root, o);
    base.push_back(f);
    std::printf("N=%-3d recorders recording %d of %d; ffmpeg measured %d of %d\n", n, r.measured, n, f.measured, n);
  }
  std::printf("\n| N | CPU per stream %% (recorder) | CPU per stream %% (ffmpeg -c copy) | ratio | "
              "KB/s per stream (recorder) | KB/s per stream (ffmpeg) |\n|---:|---:|---:|---:|---:|---:|\n");
  for (size_t i = 0; i < recs.size(); ++i) {
    const Round& r = recs[i];
    const Round& f = base[i];
    const double cpu = r.measured ? 100 * r.cpu / (r.window * r.measured) : 0;
    const double kbs = r.measured ? r.bytes / 1024.0 / (r.window * r.measured) : 0;
    char fc[32] = "n/a", ratio[32] = "n/a", fk[32] = "n/a";
    if (f.measured > 0) {
      const double fcpu = 100 * f.cpu / (f.window * f.measured);
      std::snprintf(fc, sizeof(fc), "%.2f", fcpu);
      if (fcpu > 0) std::snprintf(ratio, sizeof(ratio), "%.2f", cpu / fcpu);
      std::snprintf(fk, sizeof(fk), "%.1f", f.bytes / 1024.0 / (f.window * f.measured));
    }
    std::printf("| %d | %.2f | %s | %s | %.1f | %s |\n", r.n, cpu, fc, ratio, kbs, fk);
  }
  std::printf("\nrecorders: process user+sys over the window / (window x N); ffmpeg: /proc/<pid>/stat user+sys\n"
              "of N concurrent copies over a window as long / (window x N); KB/s: growth of the files.\n");
  std::string cleanup = "rm -rf '" + root + "'";
  if (chdir("/") == 0 && std::system(cleanup.c_str()) != 0) std::printf("recorder: %s left behind\n", root.c_str());
  return failures == 0 ? 0 : 1;
}
