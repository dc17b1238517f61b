/*
 * Runs a caller's function in a forked child that has its own network namespace, where only
 * loopback is up, and turns the child's fate into a result. The child enters the namespace, brings
 * up lo with the requested routes and addresses, checks that nothing else is reachable, and only
 * then calls the body. Setup errors travel to the parent as text over a pipe, while outcomes
 * travel as exit statuses. The calling process must be single-threaded when it starts the runner.
 */
#include "devicesim/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define DEVICESIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DEVICESIM_ASAN 1
#endif
#endif
#ifdef DEVICESIM_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace devicesim {
namespace {

// Statuses reserved by the runner, so a body should return other values. The child exits with 77,
// 78 or 81; 79 and 80 are set by the parent itself.
constexpr int kNoNamespace = 77;
constexpr int kGuardFailed = 78;
constexpr int kThreadsRunning = 79;
constexpr int kWatchdog = 80;
constexpr int kLeaks = 81;

void report(int fd, const std::string& s) {
  ssize_t r = write(fd, s.data(), s.size());
  (void)r;
}

bool writeFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Returns an empty string on success. A plain unshare needs privilege; without it, a user
// namespace created in the same call grants the rights over the new network namespace.
std::string enterNamespace() {
  if (unshare(CLONE_NEWNET) == 0) return {};
  std::string first = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  // The ids are read before the second unshare, because inside a user namespace without maps they
  // would read as the overflow id.
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    return first + "; unshare(CLONE_NEWUSER|CLONE_NEWNET): " + std::strerror(errno);
  // An unprivileged process may write gid_map only after setgroups is denied. The result is
  // ignored, since a refusal that matters shows up in the gid_map write.
  writeFile("/proc/self/setgroups", "deny");
  // Each map is one line of inside id, outside id and count: for uid 1000, "0 1000 1" makes the
  // caller root inside.
  if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
    return first + "; user namespace maps refused";
  return {};
}

std::string route(int s, const char* dest, const char* mask) {
  rtentry rt{};
  auto* d = reinterpret_cast<sockaddr_in*>(&rt.rt_dst);
  auto* m = reinterpret_cast<sockaddr_in*>(&rt.rt_genmask);
  d->sin_family = m->sin_family = AF_INET;
  inet_pton(AF_INET, dest, &d->sin_addr);
  inet_pton(AF_INET, mask, &m->sin_addr);
  rt.rt_flags = RTF_UP | (std::strcmp(mask, "255.255.255.255") == 0 ? RTF_HOST : 0);
  char dev[] = "lo";
  rt.rt_dev = dev;
  // A route that already exists counts as success.
  if (ioctl(s, SIOCADDRT, &rt) < 0 && errno != EEXIST)
    return std::string("route ") + dest + " on lo: " + std::strerror(errno);
  return {};
}

std::string secondAddress(int s) {
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo:1");
  auto* a = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  a->sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &a->sin_addr);
  if (ioctl(s, SIOCSIFADDR, &ifr) < 0) return std::string("SIOCSIFADDR lo:1 127.0.0.2: ") + std::strerror(errno);
  return {};
}

std::string prepareLoopback(const NetnsOptions& o) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  std::string err;
  if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0) err = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  if (err.empty()) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_MULTICAST);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0) err = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
  }
  // Routes only once lo is up (a route on a down interface is refused).
  if (err.empty() && !o.noRoutes) err = route(s, "224.0.0.0", "240.0.0.0");
  if (err.empty() && !o.noRoutes && o.broadcastRoute) err = route(s, "255.255.255.255", "255.255.255.255");
  if (err.empty() && o.secondAddress) err = secondAddress(s);
  close(s);
  return err;
}

int leakCheck() {
#ifdef DEVICESIM_ASAN
  // _exit skips LeakSanitizer's own check at exit.
  return __lsan_do_recoverable_leak_check() != 0 ? 1 : 0;
#else
  return 0;
#endif
}

}  // namespace

// Gives -1 when the line can't be found, which the runner refuses just like a count above 1.
int processThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 8, "Threads:") == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

bool privateLoopbackOnly() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool ok = true;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Down fallback tunnels (tunl0, sit0) may exist in a new namespace:
    // only interfaces that are up count.
    if ((i->ifa_flags & IFF_UP) && !(i->ifa_flags & IFF_LOOPBACK)) ok = false;
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
      uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
      if ((a >> 24) != 127) ok = false;
    }
  }
  freeifaddrs(list);
  return ok;
}

NetnsResult runInPrivateNetns(const std::function<int()>& body, bool broadcastRoute) {
  NetnsOptions o;
  o.broadcastRoute = broadcastRoute;
  return runInPrivateNetns(body, o);
}

NetnsResult runInPrivateNetns(const std::function<int()>& body, const NetnsOptions& options) {
  NetnsResult res;
  int threads = processThreads();
  if (threads != 1) {
    // A fork copies only the calling thread: locks another thread held stay
    // locked in the child.
    res.ran = true;
    res.status = kThreadsRunning;
    res.reason = "the test process runs " + std::to_string(threads) + " threads; the namespace runner needs 1";
    return res;
  }
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    res.reason = std::string("pipe: ") + std::strerror(errno);
    return res;
  }
  // Text still buffered in stdio would be copied by fork and printed once by each process.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    res.reason = std::string("fork: ") + std::strerror(errno);
    close(pipefd[0]);
    close(pipefd[1]);
    return res;
  }
  if (pid == 0) {
    close(pipefd[0]);
    std::string err = enterNamespace();
    if (err.empty()) err = prepareLoopback(options);
    if (!err.empty()) {
      report(pipefd[1], err);
      _exit(kNoNamespace);
    }
    if (!privateLoopbackOnly()) {
      report(pipefd[1], "an interface other than lo is up, or an address outside 127/8 exists");
      _exit(kGuardFailed);
    }
    // Closing the write end before the body gives the parent its end of file, so its read loop
    // lasts only as long as the setup.
    close(pipefd[1]);
    int status = 1;
    try {
      status = body();
    } catch (...) {
      status = 2;
    }
    // A leak replaces only a successful status, so a failure of the body itself is still reported
    // as such.
    if (leakCheck() != 0 && status == 0) status = kLeaks;
    // _exit doesn't flush stdio, so the body's output would be lost without this.
    fflush(nullptr);
    _exit(status);
  }
  // The parent must drop its own write end, or the read below would never see end of file.
  close(pipefd[1]);
  std::string msg;
  char buf[512];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int st = 0;
  // The clock starts once the pipe has closed, so setup time isn't charged to the body.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.watchdogSeconds);
  bool killed = false;
  for (;;) {
    pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      // The loop goes on after the kill so that waitpid still reaps the child.
      kill(pid, SIGKILL);
      killed = true;
    }
    poll(nullptr, 0, 20);
  }
  // The message is required too: a body that happens to return 77 leaves the pipe empty and is
  // treated as having run.
  if (WIFEXITED(st) && WEXITSTATUS(st) == kNoNamespace && !msg.empty()) {
    res.reason = "no private network namespace: " + msg;
    return res;
  }
  res.ran = true;
  // Death by a signal follows the shell convention, for example 128 + 11 = 139 for SIGSEGV.
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  if (killed) {
    res.status = kWatchdog;
    res.reason = "the body ran past the watchdog (" + std::to_string(options.watchdogSeconds) + " s) and was killed";
  } else if (res.status == kGuardFailed) {
    res.reason = "guard: " + msg;
  } else if (res.status == kLeaks) {
    res.reason = "leaks in the namespace's child (see the report above)";
  }
  return res;
}

}  // namespace devicesim
