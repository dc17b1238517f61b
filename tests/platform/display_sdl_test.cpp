// The SDL2 presenter on a real X display: an X server of its own (Xvfb) when
// none is set; skipped when there is neither.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <poll.h>

#include "platform/display.h"
#include "platform/window.h"
#include "platform/testhooks.h"

namespace {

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

TEST(DisplaySdl, PresenterShowsWhatBlitsWrote) {
  VirtualDisplay xvfb;
  const char* display = getenv("DISPLAY");
  if ((!display || !*display) && !xvfb.Start()) GTEST_SKIP() << "no X display and no Xvfb";
  NvsTestSetMonitors(nullptr, 0);
  NvsDisplayReset();
  if (!NvsDisplayStartSdlPresenter()) GTEST_SKIP() << "SDL2 presenter cannot start here";
  EXPECT_TRUE(NvsDisplaySdlPresenterRunning());

  void* out = nullptr;
  ASSERT_EQ(DD_OK, DirectDrawCreateEx(nullptr, &out, IID_IDirectDraw7, nullptr));
  IDirectDraw7* dd = static_cast<IDirectDraw7*>(out);
  dd->SetCooperativeLevel(nullptr, DDSCL_NORMAL);
  DDSURFACEDESC2 d{};
  d.dwSize = sizeof(d);
  d.dwFlags = DDSD_CAPS;
  d.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
  IDirectDrawSurface7* primary = nullptr;
  ASSERT_EQ(DD_OK, dd->CreateSurface(&d, &primary, nullptr));
  DDBLTFX fx{};
  fx.dwSize = sizeof(fx);
  fx.dwFillColor = 0x00FF8000;
  RECT area{100, 100, 200, 150};
  ASSERT_EQ(DD_OK, primary->Blt(&area, nullptr, nullptr, DDBLT_COLORFILL | DDBLT_WAIT, &fx));

  uint32_t inside = 0, outside = 1;
  EXPECT_TRUE(NvsDisplaySdlReadPixel(0, 150, 120, &inside));
  EXPECT_TRUE(NvsDisplaySdlReadPixel(0, 20, 20, &outside));
  EXPECT_EQ(0xFF8000u, inside);
  EXPECT_EQ(0u, outside);
  EXPECT_GT(NvsDisplayPresentedFrames(), 0);

  primary->Release();
  dd->Release();
  NvsDisplayStopPresenter();
  EXPECT_FALSE(NvsDisplaySdlPresenterRunning());
  NvsDisplayReset();
}

TEST(DisplaySdl, ReadSeesEveryBlitThatEndedBeforeIt) {
  // Another thread keeps the presenter busy uploading, so blits land while
  // a pass is under way; a read must still show the blit that ended before
  // it was asked.
  VirtualDisplay xvfb;
  const char* display = getenv("DISPLAY");
  if ((!display || !*display) && !xvfb.Start()) GTEST_SKIP() << "no X display and no Xvfb";
  NvsTestSetMonitors(nullptr, 0);
  NvsDisplayReset();
  if (!NvsDisplayStartSdlPresenter()) GTEST_SKIP() << "SDL2 presenter cannot start here";

  void* out = nullptr;
  ASSERT_EQ(DD_OK, DirectDrawCreateEx(nullptr, &out, IID_IDirectDraw7, nullptr));
  IDirectDraw7* dd = static_cast<IDirectDraw7*>(out);
  dd->SetCooperativeLevel(nullptr, DDSCL_NORMAL);
  DDSURFACEDESC2 d{};
  d.dwSize = sizeof(d);
  d.dwFlags = DDSD_CAPS;
  d.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
  IDirectDrawSurface7* primary = nullptr;
  ASSERT_EQ(DD_OK, dd->CreateSurface(&d, &primary, nullptr));

  auto fill = [primary](RECT area, uint32_t colour) {
    DDBLTFX fx{};
    fx.dwSize = sizeof(fx);
    fx.dwFillColor = colour;
    return primary->Blt(&area, nullptr, nullptr, DDBLT_COLORFILL | DDBLT_WAIT, &fx);
  };
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    for (uint32_t i = 0; !stop.load(); ++i) {
      fill(RECT{400, 0, 1400, 800}, i & 0xFFFFFF);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  int wrong = 0;
  for (uint32_t i = 1; i <= 40; ++i) {
    uint32_t colour = 0x010203u * i;
    // Lands at another point of the presenter's pass each time.
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 9));
    if (fill(RECT{10, 10, 60, 60}, colour) != DD_OK) ++wrong;
    uint32_t seen = 0;
    bool ok = NvsDisplaySdlReadPixel(0, 30, 30, &seen);
    if (!ok || seen != colour) ++wrong;
  }
  stop.store(true);
  busy.join();
  EXPECT_EQ(0, wrong);

  primary->Release();
  dd->Release();
  NvsDisplayStopPresenter();
  NvsDisplayReset();
}

}  // namespace
