// Live views at scale: N views of the simulated device (H.264 704x576 at
// 25 fps with G.711, RTP interleaved on TCP) drawn into headless windows,
// for N = 1, 16 and 64, against the ffmpeg tool decoding the same stream.
//
// The device runs as a child process (nvs-devicesim), so its own CPU is not
// counted. For each N:
//  - views: N CPreview views on their own headless draw windows are started,
//    left to settle, then measured over a fixed window:
//      CPU per stream   getrusage(RUSAGE_SELF) user+sys over the window,
//                       divided by the window's wall time and by N (% of one
//                       core); it covers everything the views do: receive,
//                       depacketize, decode, and draw (the picture into
//                       the renderer's YV12 surface and its blit to the
//                       screen, which keeps it as YUV: headless, nobody
//                       reads it back, so no view pays an RGB conversion;
//                       the draw table at the end gives that cost too);
//      RSS per view     /proc/self/statm resident size at the end of the
//                       window minus the size before the views were made
//                       (after malloc_trim), divided by N;
//      frames lost      per view: the frames the device sent in the window
//                       (it paces every connection on an absolute schedule,
//                       fps x window) minus the pictures drawn in the window
//                       (blits on the display, colour fills excluded, summed
//                       over the views) / N. Over TCP nothing is dropped on
//                       the wire, so a lost frame is one the view did not
//                       decode and draw in time.
//    The views are then stopped and destroyed before the next round.
//  - ffmpeg: N concurrent `ffmpeg -rtsp_transport tcp -i rtsp://... -t S
//    -f null -` children; their user+sys time from /proc/<pid>/stat over a
//    window of the same length after a warm-up, divided by the wall time and
//    by N (% of one core per stream).
//  - libavcodec: the decode alone. S seconds of the device's stream are
//    read once (libavformat, RTSP over TCP) and kept; then N threads each
//    decode those packets with libavcodec as the view's decoder is set up
//    (one thread per decoder), paced at the frame rate like a live stream;
//    their CPU (RUSAGE_THREAD) over their run / (run time x N).
//  Each row gives the view's CPU over both baselines.
//
// Options (all optional):
//   --seconds S        measured window (default 10)
//   --settle S         time between the last start and the window (default 2)
//   --counts A,B,...   view counts (default 1,16,64)
//   --devicesim PATH   the simulated device program (default: the one built
//                      with this tree, then next to this program, then PATH)
//   --ffmpeg PATH      the ffmpeg program (default: ffmpeg in PATH)
//   --ffmpeg-threads K pass -threads K to ffmpeg's decoder (default: its own)
//   --no-ffmpeg        skip the ffmpeg baseline
//   --no-libavcodec    skip the libavcodec baseline
//   --no-warmup        skip the unreported one-view warm-up round
//   --size WxH         the stream's picture size (default 704x576)
//   --sizes A,B,...    several picture sizes in one run, one table for all:
//                      WxH each, or WxH@A/B/... for view counts of its own
//                      (e.g. 704x576@1/16/64,1920x1080@1/16)
//   --window WxH       client area of each draw window (default: the
//                      picture size)
//   --present          show every draw window in a window of the library's
//                      own through the SDL2 presenter (needs a display, e.g.
//                      an Xvfb); its CPU counts in the views' column
// The draw windows lie side by side on one virtual monitor large enough for
// all of them (views never draw over each other); that monitor's memory
// stands for the screen and is not counted in a view's RSS.
// Google Benchmark options (--benchmark_*) are accepted and ignored.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "CDIRECTXDraw.h"
#include "CPreview.h"
#include "platform/display.h"
#include "platform/window.h"
#include "platform/testhooks.h"
#include "bench_process.h"

namespace {

using namespace benchproc;

int kWidth = 704;
int kHeight = 576;
const int kFps = 25;

struct Options {
  double seconds = 10;
  double settle = 2;
  std::vector<int> counts{1, 16, 64};
  std::string devicesim;
  std::string ffmpeg = "ffmpeg";
  int ffmpegThreads = 0;
  bool runFfmpeg = true;
  bool runLibavcodec = true;
  std::vector<std::pair<int, int>> sizes;  // empty: kWidth x kHeight
  std::vector<std::vector<int>> sizeCounts;  // per size; empty: `counts`
  bool warmup = true;
  bool present = false;
  int windowWidth = 0;  // client area of each draw window (0: the picture size)
  int windowHeight = 0;
};

// ---- process measurements ---------------------------------------------------

int ThreadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.compare(0, 8, "Threads:") == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

long long PicturesDrawn() {
  NvsDisplayStats s = NvsDisplayGetStats();
  return (long long)s.blits - (long long)s.colorFills;
}

// ---- views ------------------------------------------------------------------

std::atomic<int> g_notices{0};
std::atomic<int> g_noData{0};

LRESULT OnMessage(HWND, UINT msg, WPARAM, LPARAM) {
  if (msg == 0x464) ++g_notices;
  if (msg == WM_RTSP_ABNORMAL) ++g_noData;
  return 0;
}

struct ViewRound {
  int n = 0;
  int started = 0;
  int connected = 0;      // still connected at the end of the window
  double window = 0;      // measured wall seconds
  double cpu = 0;         // process CPU seconds in the window
  long long rssGrowth = 0;
  long long drawn = 0;    // pictures drawn in the window, all views
  int threadsAdded = 0;
  int notices = 0;
  double startSeconds = 0;
  double stopSeconds = 0;
  double deviceCpu = 0;   // the device's CPU seconds in the window
};

ViewRound RunViews(int n, int port, pid_t device, const Options& o, HWND msgWnd) {
  ViewRound r;
  r.n = n;
  malloc_trim(0);
  const long long rss0 = RssBytes();
  const int threads0 = ThreadCount();

  std::vector<std::unique_ptr<NvsPumpWindow>> windows;
  std::vector<std::unique_ptr<CPreview>> views;
  // One monitor with room for every window, side by side.
  int columns = 1;
  while (columns * columns < n) ++columns;
  const int rows = (n + columns - 1) / columns;
  RECT screen{0, 0, columns * o.windowWidth, rows * o.windowHeight};
  NvsTestSetMonitors(&screen, 1);
  const long long screenBytes = (long long)screen.right * screen.bottom * 4;
  auto t = Clock::now();
  for (int i = 0; i < n; ++i) {
    char title[64];
    std::snprintf(title, sizeof(title), "liveview bench %d", i);
    windows.emplace_back(new NvsPumpWindow(title, &OnMessage));
    NvsSetWindowGeometry(windows.back()->GetHwnd(), RECT{0, 0, o.windowWidth, o.windowHeight},
                         POINT{(i % columns) * o.windowWidth, (i / columns) * o.windowHeight}, 0);
    if (o.present) NvsDisplayOpenWindow(windows.back()->GetHwnd());
    views.emplace_back(new CPreview());
    PREVIEW_CONNECT_S rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.hMsgWnd = msgWnd;
    rec.hDrawWnd = windows.back()->GetHwnd();
    rec.nConnectType = 1;  // RTP interleaved on the session's TCP connection
    rec.nPort = port;
    std::snprintf(rec.szStreamName, sizeof(rec.szStreamName), "live");
    std::snprintf(rec.szDevIP, sizeof(rec.szDevIP), "127.0.0.1");
    int code = views.back()->StartPreview(&rec);
    if (code == 0) {
      ++r.started;
    } else {
      std::fprintf(stderr, "liveview: view %d of %d: StartPreview gave %d\n", i + 1, n, code);
    }
  }
  const long long drawnAtStart = PicturesDrawn();
  WaitUntil(10 + 0.2 * n, [&] {
    int c = 0;
    for (auto& v : views) c += v->IsConnected() == 1;
    return c >= r.started && PicturesDrawn() - drawnAtStart >= r.started;
  });
  r.startSeconds = Seconds(t, Clock::now());
  SleepSeconds(o.settle);

  const int notices0 = g_notices;
  const double devCpu0 = ProcCpuSeconds(device);
  const long long drawn0 = PicturesDrawn();
  const double cpu0 = SelfCpuSeconds();
  const auto w0 = Clock::now();
  SleepSeconds(o.seconds);
  const double cpu1 = SelfCpuSeconds();
  const auto w1 = Clock::now();
  const long long drawn1 = PicturesDrawn();
  const double devCpu1 = ProcCpuSeconds(device);
  r.rssGrowth = RssBytes() - rss0 - screenBytes;
  r.threadsAdded = ThreadCount() - threads0;
  r.notices = g_notices - notices0;
  for (auto& v : views) r.connected += v->IsConnected() == 1;
  r.window = Seconds(w0, w1);
  r.cpu = cpu1 - cpu0;
  r.drawn = drawn1 - drawn0;
  r.deviceCpu = devCpu0 >= 0 && devCpu1 >= 0 ? devCpu1 - devCpu0 : -1;

  t = Clock::now();
  for (auto& v : views) v->StopPreview();
  views.clear();
  for (auto& w : windows) w->Close();
  windows.clear();
  NvsTestSetMonitors(nullptr, 0);
  NvsDisplayReset();
  r.stopSeconds = Seconds(t, Clock::now());
  return r;
}

// ---- the draw alone -----------------------------------------------------------

// CPU of drawing one stream's pictures, % of one core at the frame rate: a
// renderer like the view's on a headless window of the views' size, fed a
// picture of the stream's size on this thread.
//  - draw: what each view does per decoded picture (the renderer's copy into
//    its YUV surface and the blit; the screen keeps the picture as YUV);
//  - draw + screen: the same, then the screen read back (a Lock of the
//    primary surface converts the picture into the framebuffer's RGB32, as a
//    presenter drawing into an RGB window does).
struct DrawCost {
  double draw = 0;
  double withScreen = 0;
};

DrawCost DrawCostPercent(int windowWidth, int windowHeight) {
  NvsPumpWindow window("liveview bench draw", &OnMessage);
  NvsTestSetWindowGeometry(window.GetHwnd(), RECT{0, 0, windowWidth, windowHeight}, POINT{0, 0}, 0);
  std::vector<BYTE> picture(size_t(kWidth) * kHeight * 3 / 2 + 2 * size_t(kWidth));
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = BYTE(16 + (i * 7) % 220);
  BYTE* y = picture.data();
  BYTE* u = y + kWidth * kHeight;
  BYTE* v = u + ((kWidth + 1) / 2) * ((kHeight + 1) / 2);
  const int draws = 250;
  auto sec = [](const rusage& r) {
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  DrawCost cost;
  {
    CDIRECTXDraw renderer;
    renderer.InitDirectDraw(window.GetHwnd(), kWidth, kHeight, 0);
    void* made = nullptr;
    IDirectDrawSurface7* screen = nullptr;
    if (DirectDrawCreateEx(nullptr, &made, IID_IDirectDraw7, nullptr) == DD_OK) {
      IDirectDraw7* dd = static_cast<IDirectDraw7*>(made);
      dd->SetCooperativeLevel(nullptr, DDSCL_NORMAL);
      DDSURFACEDESC2 d{};
      d.dwSize = sizeof(d);
      d.dwFlags = DDSD_CAPS;
      d.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
      if (dd->CreateSurface(&d, &screen, nullptr) != DD_OK) screen = nullptr;
      dd->Release();
    }
    for (int i = 0; i < 10; ++i) renderer.DrawImageFromYUVBuf(nullptr, y, u, v);
    for (int pass = 0; pass < 2; ++pass) {
      const bool readScreen = pass == 1;
      if (readScreen && !screen) break;
      rusage a{}, b{};
      getrusage(RUSAGE_THREAD, &a);
      for (int i = 0; i < draws; ++i) {
        renderer.DrawImageFromYUVBuf(nullptr, y, u, v);
        if (readScreen) {
          DDSURFACEDESC2 locked{};
          locked.dwSize = sizeof(locked);
          if (screen->Lock(nullptr, &locked, DDLOCK_WAIT, nullptr) == DD_OK) screen->Unlock(nullptr);
        }
      }
      getrusage(RUSAGE_THREAD, &b);
      (readScreen ? cost.withScreen : cost.draw) = 100 * (sec(b) - sec(a)) / draws * kFps;
    }
    if (screen) screen->Release();
  }
  window.Close();
  return cost;
}

// ---- the ffmpeg baseline ----------------------------------------------------

struct FfmpegRound {
  int n = 0;
  int measured = 0;  // children alive over the whole window
  double window = 0;
  double cpu = 0;    // their CPU seconds in the window
};

FfmpegRound RunFfmpeg(int n, int port, const std::string& ffmpeg, const Options& o) {
  FfmpegRound r;
  r.n = n;
  const double warm = o.settle + 2;
  char url[128];
  std::snprintf(url, sizeof(url), "rtsp://127.0.0.1:%d/live", port);
  char duration[32];
  std::snprintf(duration, sizeof(duration), "%.0f", warm + o.seconds + 10);
  std::vector<std::string> args{ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp"};
  if (o.ffmpegThreads > 0) {
    args.push_back("-threads");
    args.push_back(std::to_string(o.ffmpegThreads));
  }
  for (const char* a : std::initializer_list<const char*>{"-i", url, "-t", duration, "-f", "null", "-"}) args.push_back(a);
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) pids.push_back(Spawn(args, -1, false));
  SleepSeconds(warm);
  std::vector<double> c0(pids.size());
  for (size_t i = 0; i < pids.size(); ++i) c0[i] = ProcCpuSeconds(pids[i]);
  const auto w0 = Clock::now();
  SleepSeconds(o.seconds);
  const auto w1 = Clock::now();
  for (size_t i = 0; i < pids.size(); ++i) {
    double c1 = ProcCpuSeconds(pids[i]);
    if (c0[i] >= 0 && c1 >= 0) {
      r.cpu += c1 - c0[i];
      ++r.measured;
    }
  }
  r.window = Seconds(w0, w1);
  for (pid_t p : pids) kill(p, SIGINT);
  for (pid_t p : pids) EndChild(p, SIGINT, 5);
  return r;
}

// ---- the libavcodec baseline -------------------------------------------------

struct Packets {
  std::vector<std::vector<uint8_t>> units;  // padded for the decoder
  std::vector<int> sizes;
  AVCodecID codec = AV_CODEC_ID_NONE;
};

// Reads `seconds` of the device's stream (video packets only).
Packets CaptureStream(int port, double seconds) {
  Packets out;
  char url[128];
  std::snprintf(url, sizeof(url), "rtsp://127.0.0.1:%d/live", port);
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "rtsp_transport", "tcp", 0);
  av_dict_set(&opts, "timeout", "5000000", 0);
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, url, nullptr, &opts) < 0) {
    av_dict_free(&opts);
    return out;
  }
  av_dict_free(&opts);
  if (avformat_find_stream_info(fmt, nullptr) < 0) {
    avformat_close_input(&fmt);
    return out;
  }
  int video = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0) {
    avformat_close_input(&fmt);
    return out;
  }
  out.codec = fmt->streams[video]->codecpar->codec_id;
  const size_t want = static_cast<size_t>(seconds * kFps);
  AVPacket* pkt = av_packet_alloc();
  const auto end = Clock::now() + std::chrono::microseconds(static_cast<long long>((seconds + 10) * 1e6));
  while (out.units.size() < want && Clock::now() < end && av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == video && pkt->size > 0) {
      std::vector<uint8_t> unit(pkt->data, pkt->data + pkt->size);
      unit.resize(size_t(pkt->size) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
      out.units.push_back(std::move(unit));
      out.sizes.push_back(pkt->size);
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return out;
}

struct LibavcodecRound {
  int n = 0;
  int measured = 0;
  double cpu = 0;     // the decoders' CPU seconds
  double window = 0;  // their wall seconds (each)
  long long frames = 0;
};

// N decoders of the captured packets at once, each paced at the frame rate.
LibavcodecRound RunLibavcodec(int n, const Packets& packets) {
  LibavcodecRound r;
  r.n = n;
  if (packets.units.empty()) return r;
  std::vector<double> cpu(size_t(n), -1), wall(size_t(n), 0);
  std::vector<long long> frames(size_t(n), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      const AVCodec* codec = avcodec_find_decoder(packets.codec);
      if (!codec) return;
      AVCodecContext* ctx = avcodec_alloc_context3(codec);
      ctx->thread_count = 1;
      if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return;
      }
      AVFrame* frame = av_frame_alloc();
      AVPacket* pkt = av_packet_alloc();
      auto threadCpu = [] {
        rusage ru{};
        getrusage(RUSAGE_THREAD, &ru);
        return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
      };
      const double c0 = threadCpu();
      const auto t0 = Clock::now();
      for (size_t k = 0; k < packets.units.size(); ++k) {
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(static_cast<long long>(k * 1e6 / kFps)));
        pkt->data = const_cast<uint8_t*>(packets.units[k].data());
        pkt->size = packets.sizes[k];
        if (avcodec_send_packet(ctx, pkt) == 0) {
          while (avcodec_receive_frame(ctx, frame) == 0) ++frames[size_t(i)];
        }
      }
      cpu[size_t(i)] = threadCpu() - c0;
      wall[size_t(i)] = Seconds(t0, Clock::now());
      pkt->data = nullptr;
      pkt->size = 0;
      av_packet_free(&pkt);
      av_frame_free(&frame);
      avcodec_free_context(&ctx);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < n; ++i) {
    if (cpu[size_t(i)] < 0) continue;
    ++r.measured;
    r.cpu += cpu[size_t(i)];
    r.window = std::max(r.window, wall[size_t(i)]);
    r.frames += frames[size_t(i)];
  }
  return r;
}

bool ParseCounts(const char* s, std::vector<int>& out) {
  out.clear();
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) {
    int v = std::atoi(item.c_str());
    if (v <= 0) return false;
    out.push_back(v);
  }
  return !out.empty();
}

void Usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [--seconds S] [--settle S] [--counts 1,16,64] [--devicesim PATH]\n"
               "          [--ffmpeg PATH] [--ffmpeg-threads K] [--no-ffmpeg] [--no-libavcodec] [--no-warmup]\n"
               "          [--size WxH | --sizes WxH,WxH,...] [--window WxH] [--present]\n",
               self);
}

bool ParseSize(const char* s, int* w, int* h) { return std::sscanf(s, "%dx%d", w, h) == 2 && *w > 0 && *h > 0; }

bool ParseSizes(const char* s, std::vector<std::pair<int, int>>& out, std::vector<std::vector<int>>& counts) {
  out.clear();
  counts.clear();
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) {
    int w = 0, h = 0;
    std::vector<int> own;
    size_t at = item.find('@');
    if (at != std::string::npos) {
      std::string list = item.substr(at + 1);
      for (char& c : list) c = c == '/' ? ',' : c;
      if (!ParseCounts(list.c_str(), own)) return false;
      item.resize(at);
    }
    if (!ParseSize(item.c_str(), &w, &h)) return false;
    out.push_back({w, h});
    counts.push_back(own);
  }
  return !out.empty();
}

struct Row {
  int width = 0, height = 0;
  ViewRound view;
  FfmpegRound ffmpeg;
  LibavcodecRound libavcodec;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&] { return benchproc::OptionValue(argc, argv, i, Usage); };
    if (a == "--seconds") o.seconds = std::atof(value());
    else if (a == "--settle") o.settle = std::atof(value());
    else if (a == "--counts") {
      if (!ParseCounts(value(), o.counts)) {
        Usage(argv[0]);
        return 2;
      }
    } else if (a == "--devicesim") o.devicesim = value();
    else if (a == "--ffmpeg") o.ffmpeg = value();
    else if (a == "--ffmpeg-threads") o.ffmpegThreads = std::atoi(value());
    else if (a == "--no-ffmpeg") o.runFfmpeg = false;
    else if (a == "--no-libavcodec") o.runLibavcodec = false;
    else if (a == "--no-warmup") o.warmup = false;
    else if (a == "--present") o.present = true;
    else if (a == "--size") {
      int w = 0, h = 0;
      if (!ParseSize(value(), &w, &h)) {
        Usage(argv[0]);
        return 2;
      }
      o.sizes.assign(1, {w, h});
      o.sizeCounts.clear();
    } else if (a == "--sizes") {
      if (!ParseSizes(value(), o.sizes, o.sizeCounts)) {
        Usage(argv[0]);
        return 2;
      }
    } else if (a == "--window") {
      if (!ParseSize(value(), &o.windowWidth, &o.windowHeight)) {
        Usage(argv[0]);
        return 2;
      }
    }
    else if (a.compare(0, 12, "--benchmark_") == 0) continue;  // scripts/bench.sh passes these to every bench
    else if (a == "--help" || a == "-h") {
      Usage(argv[0]);
      return 0;
    } else {
      Usage(argv[0]);
      return 2;
    }
  }
  if (o.sizes.empty()) o.sizes.assign(1, {kWidth, kHeight});
  if (o.seconds <= 0 || o.settle < 0) {
    Usage(argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  // A guard against a hang anywhere: the children die with this process.
  double budget = 120;
  for (size_t k = 0; k < o.sizes.size(); ++k) {
    budget += 3 * o.seconds + 30;  // the capture for the libavcodec baseline
    const std::vector<int>& counts = k < o.sizeCounts.size() && !o.sizeCounts[k].empty() ? o.sizeCounts[k] : o.counts;
    for (int n : counts) budget += 3 * (o.seconds + o.settle) + 60 + 0.5 * n;
  }
  alarm(unsigned(budget));

  const std::string devicesim = DevicesimPath(o.devicesim);
  if (devicesim.empty()) {
    std::printf("liveview: SKIPPED, nvs-devicesim not found (build it, or pass --devicesim PATH)\n");
    return 0;
  }
  const std::string ffmpeg = o.runFfmpeg ? InPath(o.ffmpeg) : "";
  if (o.runFfmpeg && ffmpeg.empty()) std::printf("liveview: ffmpeg not found; the ffmpeg column is n/a\n");
  av_log_set_level(AV_LOG_ERROR);
  avformat_network_init();

  NvsPumpWindow msgWindow("liveview bench messages", &OnMessage);
  if (o.present && !NvsDisplayStartSdlPresenter()) {
    std::printf("liveview: the SDL2 presenter does not start here (no display?); the windows stay headless\n");
    o.present = false;
  }
  if (o.present) std::printf("liveview: draw windows shown through the SDL2 presenter\n");
  const Options given = o;
  std::vector<Row> rows;
  std::vector<std::string> drawLines;
  int failures = 0;
  for (size_t si = 0; si < given.sizes.size(); ++si) {
    kWidth = given.sizes[si].first;
    kHeight = given.sizes[si].second;
    o = given;
    if (si < given.sizeCounts.size() && !given.sizeCounts[si].empty()) o.counts = given.sizeCounts[si];
    if (o.windowWidth == 0) {
      o.windowWidth = kWidth;
      o.windowHeight = kHeight;
    }
    std::printf("liveview: N live views of the simulated device, H.264 %dx%d %d fps + G.711, TCP-interleaved;\n"
                "          draw windows %dx%d; %.0f s measured after %.0f s settling; device: %s\n",
                kWidth, kHeight, kFps, o.windowWidth, o.windowHeight, o.seconds, o.settle, devicesim.c_str());
    Packets packets;
    bool captured = false;
    const bool warmup = o.warmup && si == 0;
    for (size_t k = 0; k < o.counts.size() + (warmup ? 1 : 0); ++k) {
      const bool warm = warmup && k == 0;
      const int n = warm ? 1 : o.counts[k - (warmup ? 1 : 0)];
      // A fresh device for each round: its record of what it sent grows with
      // the streams.
      Device device;
      if (!device.Start(devicesim, std::to_string(kWidth) + "x" + std::to_string(kHeight))) {
        std::printf("liveview: the simulated device did not start (%s)\n", devicesim.c_str());
        return 1;
      }
      if (warm) {
        Options w = o;
        w.seconds = 2;
        w.settle = 0.5;
        ViewRound r = RunViews(1, device.port, device.pid, w, msgWindow.GetHwnd());
        std::printf("warm-up: 1 view, %lld pictures in %.1f s (not reported)\n", r.drawn, r.window);
        continue;
      }
      Row row;
      row.width = kWidth;
      row.height = kHeight;
      ViewRound& r = row.view;
      r = RunViews(n, device.port, device.pid, o, msgWindow.GetHwnd());
      if (r.started == 0) ++failures;
      const double expected = kFps * r.window;
      const double drawnPerView = r.started ? double(r.drawn) / r.started : 0;
      std::printf("N=%-3d views started %d, connected at the end %d; start %.1f s, stop %.1f s; "
                  "drawn %lld (%.1f per view of %.1f sent); %d notices; %+d threads (%.1f per view); "
                  "device CPU %.1f%% of a core\n",
                  n, r.started, r.connected, r.startSeconds, r.stopSeconds, r.drawn, drawnPerView, expected,
                  r.notices, r.threadsAdded, r.started ? double(r.threadsAdded) / r.started : 0.0,
                  r.deviceCpu >= 0 ? 100 * r.deviceCpu / r.window : -1.0);
      row.ffmpeg.n = n;
      if (!ffmpeg.empty()) {
        row.ffmpeg = RunFfmpeg(n, device.port, ffmpeg, o);
        std::printf("N=%-3d ffmpeg: %d of %d decoders measured over %.1f s\n", n, row.ffmpeg.measured, n,
                    row.ffmpeg.window);
      }
      row.libavcodec.n = n;
      if (o.runLibavcodec) {
        if (!captured) {
          packets = CaptureStream(device.port, o.seconds);
          captured = true;
          std::printf("libavcodec: %zu packets of the stream captured\n", packets.units.size());
        }
        row.libavcodec = RunLibavcodec(n, packets);
        std::printf("N=%-3d libavcodec: %d of %d decoders, %lld pictures over %.1f s\n", n, row.libavcodec.measured,
                    n, row.libavcodec.frames, row.libavcodec.window);
      }
      rows.push_back(row);
    }
    const DrawCost draw = DrawCostPercent(o.windowWidth, o.windowHeight);
    char line[256];
    std::snprintf(line, sizeof(line), "| %dx%d | %dx%d | %.2f | %.2f |", kWidth, kHeight, o.windowWidth,
                  o.windowHeight, draw.draw, draw.withScreen);
    drawLines.push_back(line);
  }

  std::printf("\n");
  std::printf("| picture | N | view %% | ffmpeg %% | libavcodec %% | view / ffmpeg | view / libavcodec | "
              "RSS per view MiB | frames lost per view |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const Row& row : rows) {
    const ViewRound& r = row.view;
    const double cpu = r.started ? 100 * r.cpu / (r.window * r.started) : 0;
    const double rss = r.started ? double(r.rssGrowth) / r.started / (1024.0 * 1024.0) : 0;
    const double expected = kFps * r.window;
    const double lost = r.started ? std::max(0.0, expected - double(r.drawn) / r.started) : expected;
    char ff[32] = "n/a", ffRatio[32] = "n/a", lc[32] = "n/a", lcRatio[32] = "n/a";
    if (row.ffmpeg.measured > 0 && row.ffmpeg.cpu > 0) {
      const double f = 100 * row.ffmpeg.cpu / (row.ffmpeg.window * row.ffmpeg.measured);
      std::snprintf(ff, sizeof(ff), "%.1f", f);
      std::snprintf(ffRatio, sizeof(ffRatio), "%.2f×", cpu / f);
    }
    if (row.libavcodec.measured > 0 && row.libavcodec.cpu > 0) {
      const double l = 100 * row.libavcodec.cpu / (row.libavcodec.window * row.libavcodec.measured);
      std::snprintf(lc, sizeof(lc), "%.1f", l);
      std::snprintf(lcRatio, sizeof(lcRatio), "%.2f×", cpu / l);
    }
    std::printf("| %dx%d | %d | %.1f | %s | %s | %s | %s | %.2f | %.1f of %.0f |\n", row.width, row.height, r.n, cpu, ff,
                lc, ffRatio, lcRatio, rss, lost, expected);
  }
  std::printf("\ndraw alone, %% of a core per stream at %d fps (draw: the renderer's work per picture, as each view\n"
              "does; + screen: then the primary surface locked, which converts the shown picture to RGB32):\n\n"
              "| picture | window | draw %% | draw + screen %% |\n|---|---|---:|---:|\n", kFps);
  for (const std::string& l : drawLines) std::printf("%s\n", l.c_str());
  std::printf("\n");
  std::printf("views: process user+sys over the window / (window x N); ffmpeg: /proc/<pid>/stat user+sys of\n"
              "N concurrent decoders over a window as long / (window x N); libavcodec: RUSAGE_THREAD of N\n"
              "paced single-thread decoders of the same stream's captured packets / (run x N); RSS: resident\n"
              "growth at the end of the window / N; lost: fps x window - pictures drawn per view.\n");
  msgWindow.Close();
  if (given.present) NvsDisplayStopPresenter();
  avformat_network_deinit();
  return failures == 0 ? 0 : 1;
}
