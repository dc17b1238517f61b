// SDL2 presenter of the software video device: shows what is drawn into
// draw windows (HWNDs) in real windows, one per HWND: the host's own window
// (an SDL_Window* or an X11 window id bound to the HWND) or a window of the
// library's own. One thread owns the SDL renderers and textures; draw
// threads never call SDL.
//
// A host's window (bound by its X11 id, or an SDL_Window* whose X11 id is
// read on the binding thread) is drawn through an X connection of the
// presenter's own (xcb), never through SDL: SDL's X11 driver serves a window
// only on the thread that pumps its events, and the host pumps on its own.
//
// A window of the library's own shows the picture last blitted into it from
// a 4:2:0 surface through a YUV texture (SDL converts it, on the GPU where
// the renderer has one), when SDL's conversion for the picture's size is the
// display's BT.601 rule; everything else goes up as RGB.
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
#include <xcb/xcb.h>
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
  std::atomic<int> yuvFrames{0};
};

Presenter& P() {
  static Presenter* p = new Presenter();
  return *p;
}

// A draw window shown on screen (presenter thread only).
struct Shown {
  int kind = kOwnWindow;
  uintptr_t native = 0;
  SDL_Window* window = nullptr;  // our own window (kOwnWindow only)
  SDL_Renderer* renderer = nullptr;
  xcb_window_t xwindow = 0;  // a host's window (kHostX11, kHostSdl)
  xcb_gcontext_t gc = 0;
  uint8_t depth = 0;
  SDL_Texture* texture = nullptr;
  SDL_Texture* yuv = nullptr;  // the picture shown over `texture` (own windows)
  int yuvWidth = 0;
  int yuvHeight = 0;
  bool showYuv = false;
  SDL_Rect yuvSource{0, 0, 0, 0};
  SDL_Rect yuvPlace{0, 0, 0, 0};  // in the client area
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

// The presenter's own X connection for host windows (presenter thread only).
xcb_connection_t* g_xcb = nullptr;

xcb_connection_t* Xcb() {
  if (g_xcb && xcb_connection_has_error(g_xcb)) {
    xcb_disconnect(g_xcb);
    g_xcb = nullptr;
  }
  if (!g_xcb) {
    g_xcb = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(g_xcb)) {
      xcb_disconnect(g_xcb);
      g_xcb = nullptr;
    }
  }
  return g_xcb;
}

void CloseXcb() {
  if (g_xcb) xcb_disconnect(g_xcb);
  g_xcb = nullptr;
}

// Errors of our requests (a host window that went away) arrive as events;
// they are dropped so the queue never grows.
void DrainXcb() {
  if (!g_xcb) return;
  while (xcb_generic_event_t* e = xcb_poll_for_event(g_xcb)) free(e);
}

// The window's visual is 24-bit True- or DirectColor with 8-bit RGB masks (what the
// presenter's 0x00RRGGBB rows are in Z format); false otherwise.
bool RgbVisual(xcb_connection_t* c, xcb_visualid_t visual, uint8_t depth) {
  if (depth != 24 && depth != 32) return false;
  for (xcb_screen_iterator_t si = xcb_setup_roots_iterator(xcb_get_setup(c)); si.rem; xcb_screen_next(&si)) {
    for (xcb_depth_iterator_t di = xcb_screen_allowed_depths_iterator(si.data); di.rem; xcb_depth_next(&di)) {
      if (di.data->depth != depth) continue;
      for (xcb_visualtype_iterator_t vi = xcb_depth_visuals_iterator(di.data); vi.rem; xcb_visualtype_next(&vi)) {
        if (vi.data->visual_id != visual) continue;
        // DirectColor too: SDL gives its windows such a visual with a
        // linear colour map.
        bool direct = vi.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR || vi.data->_class == XCB_VISUAL_CLASS_DIRECT_COLOR;
        return direct && vi.data->red_mask == 0xFF0000u &&
               vi.data->green_mask == 0x00FF00u && vi.data->blue_mask == 0x0000FFu;
      }
    }
  }
  return false;
}

// Size and root-relative place of a host window; false when it is gone.
bool XWindowGeometry(xcb_window_t w, int* width, int* height, int* x, int* y) {
  xcb_connection_t* c = Xcb();
  if (!c) return false;
  xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
  if (!g) return false;
  *width = g->width;
  *height = g->height;
  xcb_translate_coordinates_reply_t* t =
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, g->root, 0, 0), nullptr);
  free(g);
  if (!t) return false;
  *x = t->dst_x;
  *y = t->dst_y;
  free(t);
  return true;
}

bool OpenHostWindow(xcb_window_t w, Shown* s) {
  xcb_connection_t* c = Xcb();
  if (!c || w == 0) return false;
  xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
  xcb_get_window_attributes_reply_t* a =
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
  bool ok = g && a && RgbVisual(c, a->visual, g->depth);
  if (ok) {
    s->xwindow = w;
    s->depth = g->depth;
    s->gc = xcb_generate_id(c);
    xcb_create_gc(c, s->gc, w, 0, nullptr);
    xcb_flush(c);
  }
  free(g);
  free(a);
  return ok;
}

// Puts rows of 0x00RRGGBB pixels into a host window, in requests that fit
// the server's limit.
void PutHostRows(const Shown& s, const uint32_t* rows, int x, int y, int w, int h) {
  xcb_connection_t* c = Xcb();
  if (!c || w <= 0 || h <= 0) return;
  uint64_t maxBytes = static_cast<uint64_t>(xcb_get_maximum_request_length(c)) * 4;
  uint64_t rowBytes = static_cast<uint64_t>(w) * 4;
  int perRequest = static_cast<int>(std::max<uint64_t>(1, (maxBytes > 64 ? maxBytes - 64 : 0) / rowBytes));
  for (int done = 0; done < h; done += perRequest) {
    int n = std::min(perRequest, h - done);
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s.xwindow, s.gc, static_cast<uint16_t>(w),
                  static_cast<uint16_t>(n), static_cast<int16_t>(x), static_cast<int16_t>(y + done), 0, s.depth,
                  static_cast<uint32_t>(rowBytes * n),
                  reinterpret_cast<const uint8_t*>(rows + static_cast<size_t>(done) * w));
  }
  xcb_flush(c);
}

// One pixel of a host window as the server holds it.
bool ReadHostPixel(const Shown& s, int x, int y, uint32_t* rgb) {
  xcb_connection_t* c = Xcb();
  if (!c) return false;
  xcb_get_image_reply_t* r = xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s.xwindow, static_cast<int16_t>(x), static_cast<int16_t>(y), 1, 1, ~0u),
      nullptr);
  if (!r) return false;
  bool ok = xcb_get_image_data_length(r) >= 4;
  if (ok) {
    const uint8_t* d = xcb_get_image_data(r);
    *rgb = (static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8 | static_cast<uint32_t>(d[2]) << 16) &
           0x00FFFFFFu;
  }
  free(r);
  return ok;
}

void Destroy(Shown& s) {
  if (s.yuv) SDL_DestroyTexture(s.yuv);
  if (s.texture) SDL_DestroyTexture(s.texture);
  if (s.renderer) SDL_DestroyRenderer(s.renderer);
  if (s.window && s.kind == kOwnWindow) SDL_DestroyWindow(s.window);
  if (s.gc && g_xcb) {
    xcb_free_gc(g_xcb, s.gc);
    xcb_flush(g_xcb);
  }
  s = Shown();
}

bool Open(HWND hwnd, const TargetRequest& rq, Shown* s) {
  s->kind = rq.kind;
  s->native = rq.native;
  if (rq.kind != kOwnWindow) {
    // For both kinds the request holds the X11 window id.
    return OpenHostWindow(static_cast<xcb_window_t>(rq.native), s);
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
  if (!XWindowGeometry(s.xwindow, &w, &h, &x, &y)) return;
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

// Draws a window of our own: its RGB texture, and the picture over it (the
// RGB texture then only around the picture: a renderer without a GPU pays
// for every pixel it draws).
void Render(Shown& s) {
  if (!(s.showYuv && s.yuv)) {
    SDL_RenderCopy(s.renderer, s.texture, nullptr, nullptr);
    return;
  }
  const SDL_Rect& in = s.yuvPlace;
  const int w = s.width, h = s.height;
  const int top = std::max(in.y, 0), bottom = std::min(in.y + in.h, h);
  const int left = std::max(in.x, 0), right = std::min(in.x + in.w, w);
  const SDL_Rect around[4] = {{0, 0, w, top},
                              {0, bottom, w, h - bottom},
                              {0, top, left, bottom - top},
                              {right, top, w - right, bottom - top}};
  for (const SDL_Rect& r : around) {
    if (r.w > 0 && r.h > 0) SDL_RenderCopy(s.renderer, s.texture, &r, &r);
  }
  SDL_RenderCopy(s.renderer, s.yuv, &s.yuvSource, &s.yuvPlace);
}

// Puts a picture shown on the framebuffer into the window's YUV texture;
// false when it cannot go that way.
bool UploadYuv(Shown& s, const nvsdisplay::YuvLayer& l, const RECT& client) {
  const nvsdisplay::Pixels& pic = *l.picture;
  if (!s.yuv || s.yuvWidth != pic.width || s.yuvHeight != pic.height) {
    if (s.yuv) SDL_DestroyTexture(s.yuv);
    s.yuv = SDL_CreateTexture(s.renderer, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING, pic.width, pic.height);
    s.yuvWidth = s.yuv ? pic.width : 0;
    s.yuvHeight = s.yuv ? pic.height : 0;
    if (!s.yuv) return false;
  }
  // Y, then V, then U, the chroma planes at half the pitch.
  const int cpitch = pic.pitch / 2;
  const Uint8* y = pic.mem.data();
  const Uint8* v = y + static_cast<size_t>(pic.pitch) * pic.height;
  const Uint8* u = v + static_cast<size_t>(cpitch) * ((pic.height + 1) / 2);
  if (SDL_UpdateYUVTexture(s.yuv, nullptr, y, pic.pitch, u, cpitch, v, cpitch) != 0) return false;
  // The part of the source under the visible part of the blit.
  const int dw = l.d.right - l.d.left, dh = l.d.bottom - l.d.top;
  const int sw = l.sr.right - l.sr.left, sh = l.sr.bottom - l.sr.top;
  auto mapX = [&](LONG x) { return static_cast<int>(l.sr.left + (static_cast<int64_t>(x - l.d.left) * sw) / dw); };
  auto mapY = [&](LONG y0) { return static_cast<int>(l.sr.top + (static_cast<int64_t>(y0 - l.d.top) * sh) / dh); };
  s.yuvSource = SDL_Rect{mapX(l.clip.left), mapY(l.clip.top), std::max(mapX(l.clip.right) - mapX(l.clip.left), 1),
                         std::max(mapY(l.clip.bottom) - mapY(l.clip.top), 1)};
  s.yuvPlace = SDL_Rect{static_cast<int>(l.clip.left - client.left), static_cast<int>(l.clip.top - client.top),
                        static_cast<int>(l.clip.right - l.clip.left), static_cast<int>(l.clip.bottom - l.clip.top)};
  return true;
}

// SDL converts a YUV texture of the size by the display's rule (BT.601); the
// process-wide choice is the host's and is left alone.
bool YuvMatchesDisplay(int width, int height) {
  return SDL_GetYUVConversionModeForResolution(width, height) == SDL_YUV_CONVERSION_BT601;
}

// Uploads the part of the window's client area that changed; true when the
// window was presented.
bool Upload(HWND hwnd, Shown& s, const std::map<int, RECT>& dirty, std::vector<uint32_t>& staging) {
  int monitor = 0;
  RECT client{0, 0, 0, 0};
  if (!nvsdisplay::WindowOnMonitor(hwnd, &monitor, &client)) return false;
  int w = client.right - client.left, h = client.bottom - client.top;
  if (w <= 0 || h <= 0) return false;
  if (s.kind != kOwnWindow) {
    if (s.width != w || s.height != h) s.fresh = true;
    s.width = w;
    s.height = h;
  } else if (!s.texture || s.width != w || s.height != h) {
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
  nvsdisplay::YuvLayer picture;  // holds the picture's pixels (never changed)
  bool hasPicture = false;
  bool rgbChanged = true;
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
    hasPicture = s.kind == kOwnWindow && nvsdisplay::SettleAllBut(*fb, part, visible, &picture) &&
                 YuvMatchesDisplay(picture.picture->width, picture.picture->height);
    if (!hasPicture) nvsdisplay::Settle(*fb, part);
    // What changed lies under the picture only (a new picture): the RGB
    // texture keeps what it has.
    rgbChanged = !(hasPicture && part.left >= picture.clip.left && part.top >= picture.clip.top &&
                   part.right <= picture.clip.right && part.bottom <= picture.clip.bottom);
    if (rgbChanged) nvsdisplay::ComposeRows(monitor, *fb, part, staging.data());
  }
  s.fresh = false;
  if (s.kind != kOwnWindow) {
    PutHostRows(s, staging.data(), part.left - client.left, part.top - client.top, part.right - part.left,
                part.bottom - part.top);
    return true;
  }
  SDL_Rect rect{part.left - client.left, part.top - client.top, part.right - part.left, part.bottom - part.top};
  if (rgbChanged) SDL_UpdateTexture(s.texture, &rect, staging.data(), rect.w * 4);
  s.showYuv = hasPicture && UploadYuv(s, picture, client);
  if (hasPicture && !s.showYuv) {
    // No YUV texture after all: the picture goes up as RGB.
    std::lock_guard<std::recursive_mutex> lock(nvsdisplay::Mutex());
    std::unique_lock<std::shared_mutex> reading(fb->rw);
    nvsdisplay::Settle(*fb, picture.clip);
    RECT area{0, 0, 0, 0};
    if (nvsdisplay::IntersectRect(picture.clip, client, &area)) {
      int aw = area.right - area.left, ah = area.bottom - area.top;
      staging.resize(static_cast<size_t>(aw) * ah);
      nvsdisplay::ComposeRows(monitor, *fb, area, staging.data());
      SDL_Rect r{area.left - client.left, area.top - client.top, aw, ah};
      SDL_UpdateTexture(s.texture, &r, staging.data(), aw * 4);
    }
  }
  if (s.showYuv) P().yuvFrames++;
  Render(s);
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
        if (!IsWindow(w.first)) {
          // Destroyed before it was shown: forget it, open nothing.
          std::lock_guard<std::mutex> lock(p.mu);
          p.requests.erase(w.first);
          continue;
        }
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

    DrainXcb();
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
      if (it != shown.end() && it->second.kind != kOwnWindow) {
        uint32_t px = 0;
        rq.ok = ReadHostPixel(it->second, rq.x, rq.y, &px);
        rq.rgb = px;
      } else if (it != shown.end() && it->second.texture) {
        Shown& s = it->second;
        uint32_t px = 0;
        SDL_Rect one{rq.x, rq.y, 1, 1};
        lock.unlock();
        Render(s);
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
  CloseXcb();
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
  if (kind == NVS_NATIVE_SDL && native != 0) {
    // Read on the host's thread, where its SDL window lives; drawing then
    // goes through the window's X11 id.
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(reinterpret_cast<SDL_Window*>(native), &info) || info.subsystem != SDL_SYSWM_X11) {
      return FALSE;
    }
    native = static_cast<uintptr_t>(info.info.x11.window);
  }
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
  p.yuvFrames = 0;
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
    // A later start shows only what is bound or opened after it.
    p.requests.clear();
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

int NvsDisplayPresentedYuvFrames() {
#if defined(NVS_HAVE_SDL2)
  return P().yuvFrames.load();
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
