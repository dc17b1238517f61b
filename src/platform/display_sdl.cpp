// SDL2 presenter of the software video device: one thread owns every SDL
// object, shows one window per monitor and uploads the regions that blits
// marked. Draw threads never call SDL.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "platform/display.h"
#include "platform/display_internal.h"
#include "platform/testhooks.h"

#if defined(NVS_HAVE_SDL2)
#include <SDL2/SDL.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define NVS_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NVS_LSAN 1
#endif
#endif
#if defined(NVS_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

#if defined(NVS_HAVE_SDL2)

struct ReadRequest {
  int monitor = 0;
  int x = 0;
  int y = 0;
  bool pending = false;
  bool armed = false;  // an upload pass has begun since the request came
  bool done = false;
  bool ok = false;
  uint32_t rgb = 0;
};

struct Presenter {
  std::mutex mu;  // guards the fields below, never held while SDL runs
  std::condition_variable cv;
  std::thread thread;
  bool running = false;
  bool started = false;  // start-up finished (running tells the outcome)
  bool stop = false;
  ReadRequest request;
  std::atomic<int> frames{0};
};

Presenter& P() {
  static Presenter* p = new Presenter();
  return *p;
}

struct MonitorWindow {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  int width = 0;
  int height = 0;
};

// SDL and the video drivers it loads keep some of their allocations for the
// life of the process; the leak checker is not told about them.
struct IgnoreLibraryLeaks {
#if defined(NVS_LSAN)
  IgnoreLibraryLeaks() { __lsan_disable(); }
  ~IgnoreLibraryLeaks() { __lsan_enable(); }
#else
  IgnoreLibraryLeaks() {}
  ~IgnoreLibraryLeaks() {}
#endif
};

void PresenterMain() {
  IgnoreLibraryLeaks ignore;
  Presenter& p = P();
  std::vector<MonitorWindow> windows;
  bool ok = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
  if (ok) {
    int count = nvsdisplay::MonitorCount();
    for (int i = 0; i < count && ok; ++i) {
      RECT r = nvsdisplay::MonitorRect(i);
      MonitorWindow mw;
      mw.width = r.right - r.left;
      mw.height = r.bottom - r.top;
      char title[32];
      snprintf(title, sizeof(title), "nvsclient monitor %d", i);
      mw.window = SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, mw.width, mw.height, 0);
      if (mw.window) mw.renderer = SDL_CreateRenderer(mw.window, -1, SDL_RENDERER_SOFTWARE);
      if (mw.renderer) {
        mw.texture = SDL_CreateTexture(mw.renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, mw.width,
                                       mw.height);
      }
      ok = mw.texture != nullptr;
      windows.push_back(mw);
      if (ok) {
        // Everything is uploaded once at start.
        std::lock_guard<std::recursive_mutex> lock(nvsdisplay::Mutex());
        std::shared_ptr<nvsdisplay::Pixels> fb = nvsdisplay::MonitorFramebuffer(i);
        if (fb) nvsdisplay::Dirty(*fb, RECT{0, 0, fb->width, fb->height});
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(p.mu);
    p.running = ok;
    p.started = true;
  }
  p.cv.notify_all();

  std::vector<uint32_t> staging;
  while (ok) {
    {
      std::lock_guard<std::mutex> lock(p.mu);
      if (p.stop) break;
    }
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) {
    }
    for (size_t i = 0; i < windows.size(); ++i) {
      MonitorWindow& mw = windows[i];
      RECT dirty{0, 0, 0, 0};
      {
        std::lock_guard<std::recursive_mutex> lock(nvsdisplay::Mutex());
        std::shared_ptr<nvsdisplay::Pixels> fb = nvsdisplay::MonitorFramebuffer(static_cast<int>(i));
        if (!fb || !nvsdisplay::TakeDirty(*fb, &dirty)) continue;
        dirty.right = std::min<LONG>(dirty.right, std::min(fb->width, mw.width));
        dirty.bottom = std::min<LONG>(dirty.bottom, std::min(fb->height, mw.height));
        if (dirty.right <= dirty.left || dirty.bottom <= dirty.top) continue;
        int w = dirty.right - dirty.left, h = dirty.bottom - dirty.top;
        staging.resize(static_cast<size_t>(w) * h);
        std::unique_lock<std::shared_mutex> reading(fb->rw);
        nvsdisplay::ComposeRows(static_cast<int>(i), *fb, dirty, staging.data());
      }
      SDL_Rect rect{dirty.left, dirty.top, dirty.right - dirty.left, dirty.bottom - dirty.top};
      SDL_UpdateTexture(mw.texture, &rect, staging.data(), rect.w * 4);
      SDL_RenderCopy(mw.renderer, mw.texture, nullptr, nullptr);
      SDL_RenderPresent(mw.renderer);
      p.frames++;
    }
    {
      std::unique_lock<std::mutex> lock(p.mu);
      if (p.request.pending && !p.request.armed) {
        // Blits that ended before the request may have come after this
        // pass took its dirty regions: upload once more, then read.
        p.request.armed = true;
        continue;
      }
      if (p.request.pending) {
        ReadRequest& rq = p.request;
        rq.pending = false;
        rq.ok = false;
        if (rq.monitor >= 0 && rq.monitor < static_cast<int>(windows.size())) {
          MonitorWindow& mw = windows[rq.monitor];
          uint32_t px = 0;
          SDL_Rect one{rq.x, rq.y, 1, 1};
          lock.unlock();
          SDL_RenderCopy(mw.renderer, mw.texture, nullptr, nullptr);
          int r = SDL_RenderReadPixels(mw.renderer, &one, SDL_PIXELFORMAT_ARGB8888, &px, 4);
          lock.lock();
          rq.ok = r == 0;
          rq.rgb = px & 0x00FFFFFFu;
        }
        rq.done = true;
        p.cv.notify_all();
      }
      p.cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return p.stop || p.request.pending; });
    }
  }
  for (MonitorWindow& mw : windows) {
    if (mw.texture) SDL_DestroyTexture(mw.texture);
    if (mw.renderer) SDL_DestroyRenderer(mw.renderer);
    if (mw.window) SDL_DestroyWindow(mw.window);
  }
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  std::lock_guard<std::mutex> lock(p.mu);
  p.running = false;
}

#endif  // NVS_HAVE_SDL2

}  // namespace

BOOL NvsDisplayStartSdlPresenter() {
#if defined(NVS_HAVE_SDL2)
  const char* display = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland)) return FALSE;
  Presenter& p = P();
  std::unique_lock<std::mutex> lock(p.mu);
  if (p.running) return TRUE;
  if (p.thread.joinable()) {
    lock.unlock();
    p.thread.join();
    lock.lock();
  }
  p.started = false;
  p.stop = false;
  p.frames = 0;
  p.thread = std::thread(PresenterMain);
  p.cv.wait(lock, [&] { return p.started; });
  if (!p.running) {
    lock.unlock();
    p.thread.join();
    return FALSE;
  }
  return TRUE;
#else
  return FALSE;
#endif
}

void NvsDisplayStopPresenter() {
#if defined(NVS_HAVE_SDL2)
  Presenter& p = P();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    p.stop = true;
  }
  p.cv.notify_all();
  if (p.thread.joinable()) p.thread.join();
#endif
}

BOOL NvsDisplaySdlPresenterRunning() {
#if defined(NVS_HAVE_SDL2)
  std::lock_guard<std::mutex> lock(P().mu);
  return P().running ? TRUE : FALSE;
#else
  return FALSE;
#endif
}

int NvsDisplayPresentedFrames() {
#if defined(NVS_HAVE_SDL2)
  return P().frames.load();
#else
  return 0;
#endif
}

BOOL NvsDisplaySdlReadPixel(int monitor, int x, int y, uint32_t* rgb) {
#if defined(NVS_HAVE_SDL2)
  if (!rgb) return FALSE;
  Presenter& p = P();
  std::unique_lock<std::mutex> lock(p.mu);
  if (!p.running) return FALSE;
  p.request = ReadRequest();
  p.request.monitor = monitor;
  p.request.x = x;
  p.request.y = y;
  p.request.pending = true;
  p.cv.notify_all();
  if (!p.cv.wait_for(lock, std::chrono::seconds(5), [&] { return p.request.done || !p.running; })) return FALSE;
  if (!p.request.done || !p.request.ok) return FALSE;
  *rgb = p.request.rgb;
  return TRUE;
#else
  (void)monitor;
  (void)x;
  (void)y;
  (void)rgb;
  return FALSE;
#endif
}
