// File playback benchmarks.
//
// 1. A 1080p H.264 MP4 (a zooming fractal: fine detail and motion, made by
//    the ffmpeg tool) played by the local reader thread at the highest rate
//    with drawing to a headless window, against `ffmpeg -i file -f null -`
//    on the same file (default threads and -threads 1).
// 2. Reading at rate 32 over loopback from the simulated device's
//    file-transfer service (AVI and MP4), against the local reader on the
//    same file: frames per second and transfer requests per frame.
//
// Usage: bench_file_player [seconds-of-1080p, default 8]
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CAVIFileContainer.h"
#include "CMP4Read.h"
#include "CMP4Write.h"
#include "CReadAVIFileThread.h"
#include "CReadNetAVIFileThread.h"
#include "CWriteAVIFile.h"
#include "devicesim/transfer.h"
#include "platform/testhooks.h"
#include "platform/timer.h"
#include "platform/window.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

int Run(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::atomic<int> g_drawn{0};
long OnDraw(long, HDC, long) {
  ++g_drawn;
  return 0;
}

struct Played {
  double seconds = 0;
  int drawn = 0;
  int code = -1;
};

// Plays the reader to its end; the reader is created by make().
template <class Make>
Played PlayToEnd(Make make, double rate) {
  NvsRecordingWindow draw("bench draw"), msg("bench msg");
  NvsTestSetWindowGeometry(draw.GetHwnd(), RECT{0, 0, 960, 540}, POINT{0, 0}, 0);
  Played p;
  CFileReaderThread* t = make(msg.GetHwnd(), draw.GetHwnd());
  if (!t->IsInitSuccess()) {
    delete t;
    return p;
  }
  t->SetDrawCallBack(&OnDraw, 0, 0);
  t->SetFastForward(rate);
  g_drawn = 0;
  auto t0 = Clock::now();
  t->ResumeThread();
  msg.WaitFor(1, 600000);
  p.seconds = Seconds(t0);
  p.drawn = g_drawn;
  auto m = msg.Messages();
  if (!m.empty()) p.code = static_cast<int>(m[0].wParam);
  delete t;
  return p;
}

double FfmpegSeconds(const std::string& path, const char* extra) {
  auto t0 = Clock::now();
  if (Run(std::string("ffmpeg -nostdin -v error ") + extra + " -i '" + path + "' -f null - ") != 0) return -1;
  return Seconds(t0);
}

int CountFrames(const std::string& path) {
  CMP4Read r;
  if (r.Open(path.c_str()) != 0) return 0;
  tagMP4VideoInfo v;
  std::memset(&v, 0, sizeof(v));
  r.GetVideoInfo(v);
  return v.nFrames;
}

// The H.264 access units of an MP4 file, for an AVI of the same pictures.
bool Mp4ToAvi(const std::string& mp4, const std::string& avi, int w, int h) {
  CMP4Read r;
  if (r.Open(mp4.c_str()) != 0) return false;
  CWriteAVIFile out;
  if (!out.InitWriter(avi.c_str())) return false;
  out.InitVideoInfo(w, h, 25, "H264");
  std::vector<BYTE> buf(2 << 20);
  for (;;) {
    int len = 0;
    unsigned long ts = 0;
    r.ReadVideoFrame(buf.data(), int(buf.size()), len, ts);
    if (len <= 0) break;
    out.WriteFrame(1, buf.data(), len);
  }
  out.CloseFile();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 8;
  std::string dir = "/tmp/nvs_bench_player";
  mkdir(dir.c_str(), 0700);
  std::string big = dir + "/fractal1080.mp4";
  struct stat st;
  if (stat(big.c_str(), &st) != 0) {
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i mandelbrot=size=1920x1080:rate=25 -t " +
                      std::to_string(seconds) +
                      " -c:v libx264 -preset veryfast -crf 20 -g 50 -bf 0 -pix_fmt yuv420p '" + big + "'";
    if (Run(cmd) != 0) {
      std::fprintf(stderr, "bench: the ffmpeg tool could not make the 1080p file\n");
      return 1;
    }
  }
  int frames = CountFrames(big);
  double loadavg[1] = {0};
  getloadavg(loadavg, 1);
  std::printf("1080p H.264 MP4, %d frames; load average %.2f\n", frames, loadavg[0]);

  Played ours = PlayToEnd(
      [&](HWND msg, HWND draw) {
        return static_cast<CFileReaderThread*>(new CReadAVIFileThread(nullptr, nullptr, msg, draw, big.c_str(), 0));
      },
      32.0);
  double ff = FfmpegSeconds(big, "");
  double ff1 = FfmpegSeconds(big, "-threads 1");
  std::printf("| player | seconds | frames/s | drawn | ratio to ffmpeg |\n|---|---|---|---|---|\n");
  std::printf("| CReadAVIFileThread, rate 32, drawn headless | %.2f | %.1f | %d | 1.00 |\n", ours.seconds,
              frames / ours.seconds, ours.drawn);
  std::printf("| ffmpeg -f null - (default threads) | %.2f | %.1f | - | %.2f |\n", ff, frames / ff,
              ours.seconds / ff);
  std::printf("| ffmpeg -threads 1 -f null - | %.2f | %.1f | - | %.2f |\n", ff1, frames / ff1, ours.seconds / ff1);

  // Remote against local, on a smaller file.
  std::string store = dir + "/store";
  mkdir(store.c_str(), 0700);
  std::string small = store + "/cif.mp4", smallAvi = store + "/cif.avi";
  if (stat(small.c_str(), &st) != 0) {
    if (Run("ffmpeg -nostdin -v error -y -f lavfi -i mandelbrot=size=352x288:rate=25 -t 20 -c:v libx264 -preset "
            "veryfast -g 25 -bf 0 -pix_fmt yuv420p '" +
            small + "'") != 0)
      return 1;
    Mp4ToAvi(small, smallAvi, 352, 288);
  }
  int smallFrames = CountFrames(small);
  devicesim::TransferConfig cfg;
  cfg.store = store;
  devicesim::TransferService svc(cfg);
  svc.start();
  std::printf("\n352x288 H.264, %d frames, rate 32, over loopback\n", smallFrames);
  std::printf("| reader | file | seconds | frames/s | drawn | requests/frame |\n|---|---|---|---|---|---|\n");
  for (const char* name : {"cif.avi", "cif.mp4"}) {
    std::string local = store + "/" + name;
    Played l = PlayToEnd(
        [&](HWND msg, HWND draw) {
          return static_cast<CFileReaderThread*>(
              new CReadAVIFileThread(nullptr, nullptr, msg, draw, local.c_str(), 0));
        },
        32.0);
    svc.clearRecord();
    Played r = PlayToEnd(
        [&](HWND msg, HWND draw) {
          return static_cast<CFileReaderThread*>(
              new CReadNetAVIFileThread(msg, draw, "127.0.0.1", svc.port(), name, 0));
        },
        32.0);
    size_t requests = svc.record().blocks.size();
    std::printf("| local | %s | %.2f | %.1f | %d | - |\n", name, l.seconds, smallFrames / l.seconds, l.drawn);
    std::printf("| remote | %s | %.2f | %.1f | %d | %.2f |\n", name, r.seconds, smallFrames / r.seconds, r.drawn,
                double(requests) / smallFrames);
  }
  svc.stop();
  return 0;
}
