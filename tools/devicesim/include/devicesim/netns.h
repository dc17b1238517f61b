// Runs a piece of a test inside a private network namespace where only the
// loopback interface is up, with the multicast flag and the route
// 224.0.0.0/4 (and, on request, 255.255.255.255 and a second address
// 127.0.0.2). Multicast and broadcast tests of the device and of the library
// run only there.
#pragma once

#include <functional>
#include <string>

namespace devicesim {

struct NetnsResult {
  bool ran = false;     // false: the namespace could not be made (reason says why)
  int status = -1;      // exit status of the body (0 = passed)
  std::string reason;   // why it did not run, or why the runner failed it
};

struct NetnsOptions {
  bool broadcastRoute = false;  // a host route 255.255.255.255 on lo
  bool noRoutes = false;        // neither route: sends to a group or a broadcast fail
  bool secondAddress = false;   // 127.0.0.2 on lo:1 (an interface address the child sees)
  int watchdogSeconds = 120;    // then the child is killed and the run fails
};

// Forks; the child enters a new network namespace (falling back to a new
// user namespace with it when that is refused), prepares lo, checks that lo
// is the only interface up and that every IPv4 address is in 127/8, and runs
// body, whose return value becomes the exit status. Under ASan a leak check
// runs after the body (a leak fails the run). Call it from a process that
// runs no other thread: it refuses (status 79) otherwise.
NetnsResult runInPrivateNetns(const std::function<int()>& body, const NetnsOptions& options);
NetnsResult runInPrivateNetns(const std::function<int()>& body, bool broadcastRoute = false);

// True when every interface that is up is a loopback one and every IPv4
// address is in 127/8: the guard for sending to a group or a broadcast.
bool privateLoopbackOnly();

// Threads of the calling process ("Threads:" in /proc/self/status).
int processThreads();

}  // namespace devicesim
