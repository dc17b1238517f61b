// Helpers of the benchmark programs that measure the library against the
// simulated device run as a child process: CPU of this process and of
// children, waiting, finding programs, spawning and ending children, and
// the device child itself.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace benchproc {

using Clock = std::chrono::steady_clock;

inline double SelfCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

inline long long RssBytes() {
  std::ifstream f("/proc/self/statm");
  long long size = 0, resident = 0;
  f >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// User+sys seconds of a live process (all its threads); -1 when gone.
inline double ProcCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(f, s)) return -1;
  size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  char state = 0;
  unsigned long long utime = 0, stime = 0;
  in >> state;
  if (state == 'Z' || state == 'X') return -1;
  // Fields 4..13 after the state, then utime (14) and stime (15).
  for (int i = 4; i <= 13; ++i) in >> field;
  in >> utime >> stime;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

inline double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

inline void SleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(s * 1e6))); }

inline bool WaitUntil(double seconds, const std::function<bool()>& f) {
  auto end = Clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

// The value after option argv[i]: advances i, or prints the usage and exits
// with 2 when the option is the last argument.
inline const char* OptionValue(int argc, char** argv, int& i, void (*usage)(const char*)) {
  if (i + 1 >= argc) {
    usage(argv[0]);
    std::exit(2);
  }
  return argv[++i];
}

inline bool Executable(const std::string& p) { return !p.empty() && access(p.c_str(), X_OK) == 0; }

inline std::string InPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return Executable(name) ? name : "";
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    std::string p = (dir.empty() ? "." : dir) + "/" + name;
    if (Executable(p)) return p;
  }
  return "";
}

// The simulated device program: `given` when set, else the one built with
// this tree, then next to this program, then PATH.
inline std::string DevicesimPath(const std::string& given) {
  if (!given.empty()) return Executable(given) ? given : "";
#ifdef NVS_DEVICESIM_PATH
  if (Executable(NVS_DEVICESIM_PATH)) return NVS_DEVICESIM_PATH;
#endif
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    for (const char* rel : {"/../tools/devicesim/nvs-devicesim", "/nvs-devicesim"}) {
      if (Executable(dir + rel)) return dir + rel;
    }
  }
  return InPath("nvs-devicesim");
}

// Starts a child that dies with this process. stdout goes to `outFd` when
// it is >= 0, else to /dev/null; stderr to /dev/null unless `keepStderr`.
inline pid_t Spawn(const std::vector<std::string>& args, int outFd, bool keepStderr) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(outFd >= 0 ? outFd : null, 1);
  if (!keepStderr) dup2(null, 2);
  if (outFd > 2) close(outFd);
  if (null > 2) close(null);
  execv(argv[0], argv.data());
  _exit(127);
}

// Ends a child by its pid: the signal, then SIGKILL after the grace time.
inline void EndChild(pid_t pid, int sig, double grace, rusage* ru = nullptr) {
  if (pid <= 0) return;
  kill(pid, sig);
  auto end = Clock::now() + std::chrono::microseconds(static_cast<long long>(grace * 1e6));
  int status = 0;
  rusage local{};
  while (Clock::now() < end) {
    pid_t r = wait4(pid, &status, WNOHANG, ru ? ru : &local);
    if (r == pid || r < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  wait4(pid, &status, 0, ru ? ru : &local);
}

// ---- the simulated device ---------------------------------------------------

// nvs-devicesim serving H.264 of the given size (704x576 by default) at 25
// fps (key every 25) with G.711 over TCP; its port once it listens.
struct Device {
  pid_t pid = -1;
  int port = 0;

  // extra: further options (e.g. "--port", "N" to come back on the same port).
  bool Start(const std::string& program, const std::string& size = "704x576",
             const std::vector<std::string>& extra = {}) {
    port = 0;
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::vector<std::string> args{program, "--address", "127.0.0.1", "--profile", "h264", "--size", size,
                                  "--fps", "25", "--key-interval", "25", "--audio", "pcmu", "--transports", "tcp"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid = Spawn(args, fds[1], true);
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      return false;
    }
    // It encodes its media first, then prints "port N".
    std::string text;
    auto end = Clock::now() + std::chrono::seconds(60);
    while (port == 0 && Clock::now() < end) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = read(fds[0], buf, sizeof(buf));
      if (n <= 0) break;
      text.append(buf, size_t(n));
      size_t at = text.find("\nport ");
      if (at != std::string::npos && text.find('\n', at + 1) != std::string::npos)
        port = std::atoi(text.c_str() + at + 6);
    }
    close(fds[0]);  // nothing more is printed until the end
    if (port == 0) {
      Stop();
      return false;
    }
    return true;
  }
  void Stop() {
    EndChild(pid, SIGTERM, 10);
    pid = -1;
  }
  ~Device() { Stop(); }
};

}  // namespace benchproc
