// The SDL2 presenter on a real X display: an X server of its own (Xvfb) when
// none is set; skipped when there is neither.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/display.h"
#include "platform/window.h"

namespace {

// An Xvfb child process for the length of the test.
class VirtualDisplay {
 public:
  bool Start() {
    if (access("/usr/bin/Xvfb", X_OK) != 0) return false;
    int number = 90 + static_cast<int>(getpid() % 50);
    m_name = ":" + std::to_string(number);
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    m_pid = fork();
    if (m_pid == 0) {
      execl("/usr/bin/Xvfb", "Xvfb", m_name.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    if (m_pid < 0) return false;
    for (int i = 0; i < 100; ++i) {
      struct stat st;
      if (stat(socket.c_str(), &st) == 0) {
        setenv("DISPLAY", m_name.c_str(), 1);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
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

}  // namespace
