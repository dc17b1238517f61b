#include "devicesim/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace devicesim {
namespace {

constexpr int kNoNamespace = 111;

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

std::string enterNamespace() {
  if (unshare(CLONE_NEWNET) == 0) return {};
  std::string first = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    return first + "; unshare(CLONE_NEWUSER|CLONE_NEWNET): " + std::strerror(errno);
  writeFile("/proc/self/setgroups", "deny");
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
  if (ioctl(s, SIOCADDRT, &rt) < 0 && errno != EEXIST)
    return std::string("route ") + dest + " on lo: " + std::strerror(errno);
  return {};
}

std::string prepareLoopback(bool broadcast) {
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
  if (err.empty()) err = route(s, "224.0.0.0", "240.0.0.0");
  if (err.empty() && broadcast) err = route(s, "255.255.255.255", "255.255.255.255");
  close(s);
  return err;
}

}  // namespace

NetnsResult runInPrivateNetns(const std::function<int()>& body, bool broadcastRoute) {
  NetnsResult res;
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    res.reason = std::string("pipe: ") + std::strerror(errno);
    return res;
  }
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
    if (err.empty()) err = prepareLoopback(broadcastRoute);
    if (!err.empty()) {
      report(pipefd[1], err);
      _exit(kNoNamespace);
    }
    close(pipefd[1]);
    int status = 1;
    try {
      status = body();
    } catch (...) {
      status = 2;
    }
    fflush(nullptr);
    _exit(status);
  }
  close(pipefd[1]);
  char buf[512];
  std::string msg;
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == kNoNamespace && !msg.empty()) {
    res.reason = "no private network namespace: " + msg;
    return res;
  }
  res.ran = true;
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return res;
}

}  // namespace devicesim
