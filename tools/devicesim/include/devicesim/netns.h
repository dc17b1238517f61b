// Runs a piece of a test inside a private network namespace where only the
// loopback interface exists, is up, has the multicast flag and carries the
// routes 224.0.0.0/4 (and, on request, 255.255.255.255).  Multicast tests of
// the device and of the library run only there.
#pragma once

#include <functional>
#include <string>

namespace devicesim {

struct NetnsResult {
  bool ran = false;     // false: the namespace could not be made (reason says why)
  int status = -1;      // exit status of the body (0 = passed)
  std::string reason;
};

// Forks; the child enters a new network namespace (falling back to a new
// user namespace with it when that is refused), prepares lo and runs body,
// whose return value becomes the exit status.  Call it before the test has
// started threads of its own.  Output of the body goes to the same stderr.
NetnsResult runInPrivateNetns(const std::function<int()>& body, bool broadcastRoute = false);

}  // namespace devicesim
