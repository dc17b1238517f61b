// SDL2 presenter of the software video device: shows what is drawn into
// draw windows (HWNDs) in real windows, one per HWND: the host's own window
// (an SDL_Window* or an X11 window id bound to the HWND) or a window of the
// library's own. One thread owns the SDL renderers and textures; draw
// threads never call SDL.
//
// Events: the presenter removes from SDL's queue only the events of the
// windows it opened itself (a close is posted to the HWND as WM_CLOSE); it
// pumps the queue only when it started SDL's video itself. A host's own SDL
// windows and events are left alone.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/display.h"
#include "platform/display_internal.h"
#include "platform/testhooks.h"
#include "platform/window.h"

#if defined(NVS_HAVE_SDL2)
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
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

enum TargetKind { kOwnWindow = 0, kHostX11 = NVS_NATIVE_X11, kHostSdl = NVS_NATIVE_SDL };

// A draw window to show, as the host asked for it.
struct TargetRequest {
  int kind = kOwnWindow;
  uintptr_t native = 0;
  bool remove = false;
};

struct ReadRequest {
  HWND hwnd = nullptr;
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
  std::map<HWND, TargetRequest> requests;  // by draw window; the thread applies them
  bool changed = false;
  ReadRequest request;
  std::atomic<int> frames{0};
};

Presenter& P() {
  static Presenter* p = new Presenter();
  return *p;
}

// A draw window shown on screen (presenter thread only).
struct Shown {
  int kind = kOwnWindow;
  uintptr_t native = 0;
  SDL_Window* window = nullptr;  // ours to destroy only for kOwnWindow and kHostX11
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  int width = 0;
  int height = 0;
  RECT lastClient{0, 0, 0, 0};
  int lastMonitor = -1;
  bool fresh = true;  // upload everything on the next pass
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

void Destroy(Shown& s) {
  if (s.texture) SDL_DestroyTexture(s.texture);
  if (s.renderer) SDL_DestroyRenderer(s.renderer);
  if (s.window && s.kind != kHostSdl) SDL_DestroyWindow(s.window);
  s = Shown();
}

bool Open(HWND hwnd, const TargetRequest& rq, Shown* s) {
  s->kind = rq.kind;
  s->native = rq.native;
  if (rq.kind == kHostSdl) {
    s->window = reinterpret_cast<SDL_Window*>(rq.native);
  } else if (rq.kind == kHostX11) {
    s->window = SDL_CreateWindowFrom(reinterpret_cast<const void*>(rq.native));
  } else {
    RECT client{0, 0, 0, 0};
    POINT origin{0, 0};
    GetClientRect(hwnd, &client);
    ClientToScreen(hwnd, &origin);
    std::string title = NvsGetWindowTitle(hwnd);
    s->window = SDL_CreateWindow(title.empty() ? "nvsclient" : title.c_str(), origin.x, origin.y,
                                 std::max<LONG>(client.right - client.left, 1),
                                 std::max<LONG>(client.bottom - client.top, 1), 0);
  }
  if (!s->window) return false;
  s->renderer = SDL_GetRenderer(s->window);
  if (!s->renderer) s->renderer = SDL_CreateRenderer(s->window, -1, 0);
  if (!s->renderer) s->renderer = SDL_CreateRenderer(s->window, -1, SDL_RENDERER_SOFTWARE);
  return s->renderer != nullptr;
}

// The HWND's geometry follows a host window: its client size and place.
void FollowHostWindow(HWND hwnd, Shown& s) {
  if (s.kind == kOwnWindow) return;
  int w = 0, h = 0, x = 0, y = 0;
  SDL_GetWindowSize(s.window, &w, &h);
  SDL_GetWindowPosition(s.window, &x, &y);
  int monitor = 0;
  RECT client{0, 0, 0, 0};
  if (!nvsdisplay::WindowOnMonitor(hwnd, &monitor, &client)) monitor = 0;
  RECT now{0, 0, 0, 0};
  GetClientRect(hwnd, &now);
  POINT origin{0, 0};
  ClientToScreen(hwnd, &origin);
  if (now.right - now.left != w || now.bottom - now.top != h || origin.x != x || origin.y != y) {
    NvsSetWindowGeometry(hwnd, RECT{0, 0, w, h}, POINT{x, y}, monitor);
  }
}

// A window of our own follows the HWND's geometry.
void FollowDrawWindow(HWND hwnd, Shown& s) {
  if (s.kind != kOwnWindow) return;
  RECT client{0, 0, 0, 0};
  POINT origin{0, 0};
  if (!GetClientRect(hwnd, &client) || !ClientToScreen(hwnd, &origin)) return;
  int w = 0, h = 0, x = 0, y = 0;
  SDL_GetWindowSize(s.window, &w, &h);
  SDL_GetWindowPosition(s.window, &x, &y);
  int cw = std::max<LONG>(client.right - client.left, 1), ch = std::max<LONG>(client.bottom - client.top, 1);
  if (w != cw || h != ch) SDL_SetWindowSize(s.window, cw, ch);
  if (x != origin.x || y != origin.y) SDL_SetWindowPosition(s.window, origin.x, origin.y);
}

// Uploads the part of the window's client area that changed; true when the
// window was presented.
bool Upload(HWND hwnd, Shown& s, const std::map<int, RECT>& dirty, std::vector<uint32_t>& staging) {
  int monitor = 0;
  RECT client{0, 0, 0, 0};
  if (!nvsdisplay::WindowOnMonitor(hwnd, &monitor, &client)) return false;
  int w = client.right - client.left, h = client.bottom - client.top;
  if (w <= 0 || h <= 0) return false;
  if (!s.texture || s.width != w || s.height != h) {
    if (s.texture) SDL_DestroyTexture(s.texture);
    s.texture = SDL_CreateTexture(s.renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h);
    if (!s.texture) return false;
    s.width = w;
    s.height = h;
    s.fresh = true;
  }
  if (monitor != s.lastMonitor || memcmp(&client, &s.lastClient, sizeof(RECT)) != 0) s.fresh = true;
  s.lastMonitor = monitor;
  s.lastClient = client;
  std::shared_ptr<nvsdisplay::Pixels> fb;
  RECT part{0, 0, 0, 0};  // on the monitor
  {
    std::lock_guard<std::recursive_mutex> lock(nvsdisplay::Mutex());
    fb = nvsdisplay::MonitorFramebuffer(monitor);
    if (!fb) return false;
    RECT visible{0, 0, 0, 0};
    if (!nvsdisplay::IntersectRect(client, RECT{0, 0, fb->width, fb->height}, &visible)) return false;
    if (s.fresh) {
      part = visible;
    } else {
      auto it = dirty.find(monitor);
      if (it == dirty.end() || !nvsdisplay::IntersectRect(it->second, visible, &part)) return false;
    }
    int pw = part.right - part.left, ph = part.bottom - part.top;
    staging.resize(static_cast<size_t>(pw) * ph);
    std::unique_lock<std::shared_mutex> reading(fb->rw);
    nvsdisplay::ComposeRows(monitor, *fb, part, staging.data());
  }
  s.fresh = false;
  SDL_Rect rect{part.left - client.left, part.top - client.top, part.right - part.left, part.bottom - part.top};
  SDL_UpdateTexture(s.texture, &rect, staging.data(), rect.w * 4);
  SDL_RenderCopy(s.renderer, s.texture, nullptr, nullptr);
  SDL_RenderPresent(s.renderer);
  return true;
}

struct FilterContext {
  std::vector<Uint32> ownIds;
  std::vector<Uint32> closed;
};

Uint32 EventWindow(const SDL_Event& e) {
  switch (e.type) {
    case SDL_WINDOWEVENT: return e.window.windowID;
    case SDL_KEYDOWN:
    case SDL_KEYUP: return e.key.windowID;
    case SDL_TEXTEDITING: return e.edit.windowID;
    case SDL_TEXTINPUT: return e.text.windowID;
    case SDL_MOUSEMOTION: return e.motion.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: return e.button.windowID;
    case SDL_MOUSEWHEEL: return e.wheel.windowID;
    default: return 0;
  }
}

// Keeps (1) every event that is not about one of our own windows.
int FilterOwnEvents(void* data, SDL_Event* e) {
  auto* ctx = static_cast<FilterContext*>(data);
  Uint32 id = EventWindow(*e);
  if (id == 0) return 1;
  for (Uint32 own : ctx->ownIds) {
    if (own == id) {
      if (e->type == SDL_WINDOWEVENT && e->window.event == SDL_WINDOWEVENT_CLOSE) ctx->closed.push_back(id);
      return 0;
    }
  }
  return 1;
}

void PresenterMain() {
  IgnoreLibraryLeaks ignore;
  Presenter& p = P();
  // A host that runs SDL's video itself pumps the events; we only start it
  // (and then pump) when nobody did.
  bool hostVideo = SDL_WasInit(SDL_INIT_VIDEO) != 0;
  bool ok = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    p.running = ok;
    p.started = true;
    p.changed = true;
  }
  p.cv.notify_all();

  std::map<HWND, Shown> shown;
  std::vector<uint32_t> staging;
  while (ok) {
    std::map<HWND, TargetRequest> wanted;
    bool changed = false;
    {
      std::lock_guard<std::mutex> lock(p.mu);
      if (p.stop) break;
      changed = p.changed;
      p.changed = false;
      if (changed) wanted = p.requests;
    }
    if (changed) {
      for (auto it = shown.begin(); it != shown.end();) {
        auto w = wanted.find(it->first);
        if (w == wanted.end() || w->second.kind != it->second.kind || w->second.native != it->second.native) {
          Destroy(it->second);
          it = shown.erase(it);
        } else {
          ++it;
        }
      }
      for (auto& w : wanted) {
        if (shown.count(w.first)) continue;
        Shown s;
        if (Open(w.first, w.second, &s)) {
          shown[w.first] = s;
        } else {
          Destroy(s);
        }
      }
    }
    // Dead draw windows are no longer shown.
    for (auto it = shown.begin(); it != shown.end();) {
      if (!IsWindow(it->first)) {
        Destroy(it->second);
        {
          std::lock_guard<std::mutex> lock(p.mu);
          p.requests.erase(it->first);
        }
        it = shown.erase(it);
      } else {
        ++it;
      }
    }

    FilterContext filter;
    for (auto& s : shown) {
      if (s.second.kind == kOwnWindow) filter.ownIds.push_back(SDL_GetWindowID(s.second.window));
    }
    if (!hostVideo) SDL_PumpEvents();
    if (!filter.ownIds.empty()) SDL_FilterEvents(FilterOwnEvents, &filter);
    for (Uint32 id : filter.closed) {
      for (auto& s : shown) {
        if (s.second.kind == kOwnWindow && SDL_GetWindowID(s.second.window) == id) PostMessage(s.first, WM_CLOSE, 0, 0);
      }
    }

    std::map<int, RECT> dirty;
    {
      std::lock_guard<std::recursive_mutex> lock(nvsdisplay::Mutex());
      int count = nvsdisplay::MonitorCount();
      for (int i = 0; i < count; ++i) {
        std::shared_ptr<nvsdisplay::Pixels> fb = nvsdisplay::MonitorFramebuffer(i);
        RECT r{0, 0, 0, 0};
        if (fb && nvsdisplay::TakeDirty(*fb, &r)) dirty[i] = r;
      }
    }
    for (auto& s : shown) {
      FollowHostWindow(s.first, s.second);
      FollowDrawWindow(s.first, s.second);
      if (Upload(s.first, s.second, dirty, staging)) p.frames++;
    }

    std::unique_lock<std::mutex> lock(p.mu);
    if (p.request.pending && !p.request.armed) {
      // Blits that ended before the request may have come after this pass
      // took its dirty regions: upload once more, then read.
      p.request.armed = true;
      continue;
    }
    if (p.request.pending) {
      ReadRequest& rq = p.request;
      rq.pending = false;
      rq.ok = false;
      auto it = shown.find(rq.hwnd);
      if (it != shown.end() && it->second.texture) {
        Shown& s = it->second;
        uint32_t px = 0;
        SDL_Rect one{rq.x, rq.y, 1, 1};
        lock.unlock();
        SDL_RenderCopy(s.renderer, s.texture, nullptr, nullptr);
        int r = SDL_RenderReadPixels(s.renderer, &one, SDL_PIXELFORMAT_ARGB8888, &px, 4);
        lock.lock();
        rq.ok = r == 0;
        rq.rgb = px & 0x00FFFFFFu;
      }
      rq.done = true;
      p.cv.notify_all();
    }
    p.cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return p.stop || p.request.pending || p.changed; });
  }
  for (auto& s : shown) Destroy(s.second);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  std::lock_guard<std::mutex> lock(p.mu);
  p.running = false;
}

BOOL SetTarget(HWND hwnd, int kind, uintptr_t native) {
  if (!IsWindow(hwnd)) return FALSE;
  Presenter& p = P();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (kind != kOwnWindow && native == 0) {
      p.requests.erase(hwnd);
    } else {
      TargetRequest rq;
      rq.kind = kind;
      rq.native = native;
      p.requests[hwnd] = rq;
    }
    p.changed = true;
  }
  p.cv.notify_all();
  return TRUE;
}

#endif  // NVS_HAVE_SDL2

}  // namespace

BOOL NvsDisplayBindWindow(HWND hwnd, int kind, uintptr_t native) {
#if defined(NVS_HAVE_SDL2)
  if (kind != NVS_NATIVE_X11 && kind != NVS_NATIVE_SDL) return FALSE;
  return SetTarget(hwnd, kind, native);
#else
  (void)hwnd;
  (void)kind;
  (void)native;
  return FALSE;
#endif
}

BOOL NvsDisplayOpenWindow(HWND hwnd) {
#if defined(NVS_HAVE_SDL2)
  return SetTarget(hwnd, kOwnWindow, 0);
#else
  (void)hwnd;
  return FALSE;
#endif
}

BOOL NvsDisplayCloseWindow(HWND hwnd) {
#if defined(NVS_HAVE_SDL2)
  Presenter& p = P();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (!p.requests.erase(hwnd)) return FALSE;
    p.changed = true;
  }
  p.cv.notify_all();
  return TRUE;
#else
  (void)hwnd;
  return FALSE;
#endif
}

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

BOOL NvsDisplaySdlReadPixel(HWND hwnd, int x, int y, uint32_t* rgb) {
#if defined(NVS_HAVE_SDL2)
  if (!rgb) return FALSE;
  Presenter& p = P();
  std::unique_lock<std::mutex> lock(p.mu);
  if (!p.running) return FALSE;
  p.request = ReadRequest();
  p.request.hwnd = hwnd;
  p.request.x = x;
  p.request.y = y;
  p.request.pending = true;
  p.cv.notify_all();
  if (!p.cv.wait_for(lock, std::chrono::seconds(5), [&] { return p.request.done || !p.running; })) return FALSE;
  if (!p.request.done || !p.request.ok) return FALSE;
  *rgb = p.request.rgb;
  return TRUE;
#else
  (void)hwnd;
  (void)x;
  (void)y;
  (void)rgb;
  return FALSE;
#endif
}
