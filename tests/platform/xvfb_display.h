// An X server of the test's own (Xvfb) for tests of real windows.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace nvstest {

// An Xvfb child process for the length of the test.
class VirtualDisplay {
 public:
  bool Start() {
    if (access("/usr/bin/Xvfb", X_OK) != 0) return false;
    // Xvfb picks a free display number itself and writes it to the pipe
    // once it accepts clients, so the test never lands on another server.
    int fds[2];
    if (pipe(fds) != 0) return false;
    m_pid = fork();
    if (m_pid == 0) {
      close(fds[0]);
      // It dies with the test and holds none of the test's output pipes.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
      }
      std::string fd = std::to_string(fds[1]);
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    if (m_pid < 0) {
      close(fds[0]);
      return false;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 10000) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (number.empty()) return false;
    m_name = ":" + number;
    setenv("DISPLAY", m_name.c_str(), 1);
    return true;
  }
  ~VirtualDisplay() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
      unsetenv("DISPLAY");
    }
  }

 private:
  pid_t m_pid = -1;
  std::string m_name;
};

// Starts Xvfb unless a display is set; false when there is neither.
inline bool EnsureDisplay(VirtualDisplay& xvfb) {
  const char* display = getenv("DISPLAY");
  return (display && *display) || xvfb.Start();
}

}  // namespace nvstest
