// nvs-demo: opens a live view of a device (an SDL2 window when a display is
// present, headless otherwise), plays its audio, records 10 s with 2 s of
// pre-record into ./demo-output/ and prints what happened. With no arguments
// the device is the simulated one, started on loopback with credentials of
// its own; --device points the same run at a real device. The password is
// never printed.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CPreview.h"
#include "CTraceViewer.h"
#include "NvsVersion.h"
#include "RTSPErrors.h"
#include "SessionTypes.h"
#include "devicesim/device.h"
#include "platform/audio.h"
#include "platform/display.h"
#include "platform/window.h"
#include "platform/testhooks.h"

namespace {

// Atomic because OnMessage may run on a different thread from main, which reads both counters at
// the end.
std::atomic<int> g_notices{0};
std::atomic<int> g_noData{0};

// Both windows share this handler, so the counters cover the two together. Other messages are
// neither counted nor printed.
LRESULT OnMessage(HWND, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_PACKETLOSS) {
    ++g_notices;
    std::printf("  message 0x464 (session notice) wParam=%ld lParam=%ld\n", long(wParam), long(lParam));
  } else if (msg == WM_RTSP_ABNORMAL) {
    ++g_noData;
    std::printf("  message 0x470 (no data for a watchdog period)\n");
  }
  std::fflush(stdout);
  return 0;
}

// Any code outside the list is shown as "exception", so the number printed beside it is what tells
// such codes apart.
const char* CodeName(int code) {
  switch (code) {
    case 0: return "success";
    case RET_RTSPERR_PARAM: return "RET_RTSPERR_PARAM";
    case RET_ERR_CONNECT: return "RET_ERR_CONNECT";
    case RET_ERR_AUTH: return "RET_ERR_AUTH";
    case RET_ERR_STREAM: return "RET_ERR_STREAM";
    case RET_ERR_RESOURCE: return "RET_ERR_RESOURCE";
    default: return "exception";
  }
}

// Tests f about every 20 ms on the calling thread. The last call after the deadline catches a
// condition that came true during the final sleep, and it also means f runs at least once when ms
// is 0.
bool WaitUntil(int ms, const std::function<bool()>& f) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

// Colour fills are taken off the blits so that a window that was merely painted does not pass for
// a picture. The statistics are not tied to one view.
int PicturesDrawn() {
  NvsDisplayStats s = NvsDisplayGetStats();
  return s.blits - s.colorFills;
}

// Returns standard output and error output together, or an empty string if the command could not
// be started. The exit status is dropped. The text goes through a shell, so the caller must quote
// its arguments.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Level and text of a captured trace ("$$@@file(line)$$@@level$$@@text").
bool SplitTrace(std::string raw, int& level, std::string& text) {
  // A captured trace may end in a zero byte, which would otherwise become part of the text.
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  // The search starts at 4 to skip the leading marker. For "$$@@a.cpp(7)$$@@16$$@@hello" a is 12
  // and b is 18, giving level 16 and text "hello". Further markers stay in the text.
  size_t a = raw.find("$$@@", 4);
  size_t b = a == std::string::npos ? a : raw.find("$$@@", a + 4);
  if (b == std::string::npos) return false;
  level = std::atoi(raw.substr(a + 4, b - a - 4).c_str());
  text = raw.substr(b + 4);
  return true;
}

// In a simulated run main fills in host, port, user and password once the device has started,
// while the stream name and transport keep these defaults.
struct Options {
  bool device = false;  // a real device instead of the simulated one
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string stream = "live";
  int transport = CONNECT_TYPE_TCP;
};

void Usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s                 runs against the simulated device on 127.0.0.1\n"
               "       %s --device HOST:PORT [--user U] [--password P] [--stream S] [--transport tcp|udp]\n"
               "       %s --version\n",
               argv0, argv0, argv0);
}

// Parses the command line; false (usage printed) on a bad one.
bool ParseOptions(int argc, char** argv, Options& o) {
  // Remembers that an option needing --device was seen. It is checked after the loop, so the
  // options may come in any order.
  bool deviceOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--version") {
      std::printf("nvs-demo %s\n", NvsGetVersionString());
      std::exit(0);
    }
    if (a == "--help" || a == "-h") {
      Usage(argv[0]);
      std::exit(0);
    }
    // Every option past this point takes a value. A lone unknown word at the end also lands here,
    // which is why the message names both causes.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "nvs-demo: unknown option or missing value: %s\n", a.c_str());
      Usage(argv[0]);
      return false;
    }
    std::string v = argv[++i];
    if (a == "--device") {
      // The last colon separates the port, so a host that contains colons itself stays whole.
      // "cam:554" gives host "cam" and port 554.
      size_t colon = v.rfind(':');
      char* end = nullptr;
      long port = colon == std::string::npos ? 0 : std::strtol(v.c_str() + colon + 1, &end, 10);
      // The test on *end refuses trailing characters such as "554x". An empty port converts to 0
      // and fails the lower bound. end stays null when there is no colon, so it is tested before
      // it is read.
      if (colon == std::string::npos || colon == 0 || !end || *end != '\0' || port < 1 || port > 65535 ||
          colon >= 260) {
        std::fprintf(stderr, "nvs-demo: --device wants HOST:PORT\n");
        return false;
      }
      o.device = true;
      o.host = v.substr(0, colon);
      o.port = static_cast<int>(port);
      continue;
    }
    deviceOnly = true;
    if (v.size() >= 260) {
      std::fprintf(stderr, "nvs-demo: %s is too long\n", a.c_str());
      return false;
    }
    if (a == "--user") {
      o.user = v;
    } else if (a == "--password") {
      o.password = v;
      // Keep it out of the process list where the system allows.
      std::memset(argv[i], '*', std::strlen(argv[i]));
    } else if (a == "--stream") {
      o.stream = v;
    } else if (a == "--transport") {
      if (v == "tcp") o.transport = CONNECT_TYPE_TCP;
      else if (v == "udp") o.transport = CONNECT_TYPE_UDP;
      else {
        std::fprintf(stderr, "nvs-demo: --transport is tcp or udp\n");
        return false;
      }
    } else {
      std::fprintf(stderr, "nvs-demo: unknown option %s\n", a.c_str());
      Usage(argv[0]);
      return false;
    }
  }
  if (deviceOnly && !o.device) {
    std::fprintf(stderr, "nvs-demo: --user, --password, --stream and --transport go with --device\n");
    return false;
  }
  return true;
}

}  // namespace

// Returns 2 for a bad command line and 1 if the simulated device does not start or the run misses
// its goals, otherwise 0.
int main(int argc, char** argv) {
  Options opt;
  if (!ParseOptions(argc, argv, opt)) return 2;
  // Line buffering shows progress at once even when the output goes to a pipe. It has to be set
  // before the first output of the run.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* outDir = "demo-output";
  // The result is ignored because the directory may exist from an earlier run.
  mkdir(outDir, 0755);
  const std::string path = std::string(outDir) + "/demo.mp4";
  // An old recording is removed so that the size and the ffprobe output below cannot describe an
  // earlier run.
  std::remove(path.c_str());

  // Capturing starts before the device and the session exist, so that the password check at the
  // end covers their start-up too.
  CTraceViewer traces;
  traces.Create(CTraceViewer::SINK_CAPTURE);

  const bool display = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
  bool sdl = false;
  bool sdlAudio = false;
  if (display) {
    RECT monitor{0, 0, 704, 576};
    NvsTestSetMonitors(&monitor, 1);
    // If either SDL2 part fails to start, the run goes on with the headless display or the virtual
    // sound device.
    sdl = NvsDisplayStartSdlPresenter() != 0;
    sdlAudio = NvsAudioSetBackend(NVS_AUDIO_SDL2) != 0;
  }
  std::printf("display: %s; sound: %s\n", sdl ? "SDL2 window" : "headless",
              sdlAudio ? "SDL2 sound device" : "virtual sound device");

  // The simulated device: H.264 704x576 at 25 fps with G.711, and its own
  // credentials for this run.
  std::unique_ptr<devicesim::Device> device;
  if (!opt.device) {
    // A new random password for each run also gives the trace search a string that is unlikely to
    // appear by chance.
    std::random_device rd;
    char password[32];
    std::snprintf(password, sizeof(password), "demo-%08x", unsigned(rd()));
    devicesim::DeviceConfig cfg;
    cfg.user = "admin";
    cfg.password = password;
    device.reset(new devicesim::Device(cfg));
    try {
      device->start();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "simulated device: %s\n", e.what());
      return 1;
    }
    opt.host = "127.0.0.1";
    // The port is read only after start() has succeeded.
    opt.port = device->port();
    opt.user = cfg.user;
    opt.password = cfg.password;
    std::printf("simulated device on rtsp://127.0.0.1:%u/%s\n", unsigned(opt.port), opt.stream.c_str());
  } else {
    std::printf("device rtsp://%s:%d/%s over %s, user \"%s\"\n", opt.host.c_str(), opt.port, opt.stream.c_str(),
                opt.transport == CONNECT_TYPE_TCP ? "tcp" : "udp", opt.user.c_str());
  }
  // Kept for the search through the traces, which happens long after the copy in rec has been
  // wiped.
  const std::string password = opt.password;

  // Both windows are declared outside the block that holds the view, so their handles outlive the
  // session that posts and draws to them.
  NvsPumpWindow msgWindow("nvs-demo messages", &OnMessage);
  NvsPumpWindow drawWindow("nvs-demo live view", &OnMessage);
  NvsSetWindowGeometry(drawWindow.GetHwnd(), RECT{0, 0, 704, 576}, POINT{0, 0}, 0);
  if (sdl) NvsDisplayOpenWindow(drawWindow.GetHwnd());

  int exitCode = 1;
  int startCode = -1;
  long long fileSize = 0;
  {
    // The inner block ends the life of the view before the statistics are read and the windows are
    // closed.
    CPreview view;
    PREVIEW_CONNECT_S rec;
    // Fields that are not set below must be zero rather than stack contents.
    std::memset(&rec, 0, sizeof(rec));
    rec.hMsgWnd = msgWindow.GetHwnd();
    rec.hDrawWnd = drawWindow.GetHwnd();
    rec.nConnectType = opt.transport;
    rec.nPort = opt.port;
    // Each snprintf cuts the value to its field and always terminates it.
    std::snprintf(rec.szStreamName, sizeof(rec.szStreamName), "%s", opt.stream.c_str());
    std::snprintf(rec.szDevIP, sizeof(rec.szDevIP), "%s", opt.host.c_str());
    std::snprintf(rec.szUserName, sizeof(rec.szUserName), "%s", opt.user.c_str());
    std::snprintf(rec.szPassword, sizeof(rec.szPassword), "%s", opt.password.c_str());
    startCode = view.StartPreview(&rec);
    std::memset(rec.szPassword, 0, sizeof(rec.szPassword));
    std::printf("StartPreview: %d (%s)\n", startCode, CodeName(startCode));
    if (startCode == 0) {
      view.StartAudioOut(1, "");
      // A timeout does not end the run. Both waits only feed the line printed below, and the exit
      // code later depends on the pictures actually drawn.
      bool connected = WaitUntil(5000, [&] { return view.IsConnected() == 1; });
      bool picture = WaitUntil(5000, [&] { return PicturesDrawn() > 0; });
      std::printf("connected: %s, first picture: %s\n", connected ? "yes" : "no", picture ? "yes" : "no");
      CRTSPProtocol* session = view.GetRTSPProtocolPointer();
      std::printf("stream: codec %s, %ux%u, %d fps\n", session->m_emRTSPState.szCodec, view.GetVideoWidth(),
                  view.GetVideoHeight(), session->m_emRTSPState.nFrameRate);

      std::printf("SetPreRecord(1, 2): %d\n", view.SetPreRecord(1, 2));
      // These two seconds let the pre-record buffer fill before recording starts. With the ten
      // seconds below, the file can then hold about 12 seconds.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      std::printf("StartRecord(\"%s\"): %d\n", path.c_str(), view.StartRecord(path.c_str()));
      for (int s = 1; s <= 10; ++s) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        __int64 size = 0;
        int r = view.GetRecordFileSize(&size);
        std::printf("  %2d s: GetRecordFileSize %d, %lld bytes\n", s, r, (long long)size);
      }
      view.StopRecord();
      struct stat st;
      // The size is taken after StopRecord, so it is that of the finished file. If stat fails,
      // fileSize stays 0 and the run counts as failed.
      if (stat(path.c_str(), &st) == 0) fileSize = (long long)st.st_size;
      CString ext;
      view.GetRecordFileExt(ext);
      std::printf("recorded: %s, %lld bytes, extension \"%s\"\n", path.c_str(), fileSize, ext.GetString());
    }
    // Also reached when StartPreview returned an error.
    view.StopPreview();
  }  // the view is destroyed here

  // Read after the view is gone, so the count covers the whole preview.
  const int drawn = PicturesDrawn();
  if (device) {
    // What the simulated device sent and the layers saw. Pictures are
    // counted by their RTP timestamps (several packets, and several NAL
    // units, carry one picture).
    devicesim::Record record = device->record();
    long videoFrames = 0, videoPackets = 0, audioPackets = 0;
    bool haveTs = false;
    uint32_t lastTs = 0;
    for (const auto& o : record.out) {
      if (o.kind != devicesim::OutKind::Rtp) continue;
      size_t at = (!o.bytes.empty() && o.bytes[0] == '$') ? 4 : 0;  // interleaved frame header
      // The timestamp occupies bytes 4 to 7 of the RTP header, so at least 8 bytes must follow the
      // interleaved header.
      if (o.bytes.size() < at + 8) continue;
      if (o.channel == 0) {
        ++videoPackets;
        const uint8_t* b = reinterpret_cast<const uint8_t*>(o.bytes.data()) + at;
        // The bytes arrive with the highest first: 00 00 0E 10 is 3600, one picture step at 90 kHz
        // and 25 fps.
        uint32_t ts = (uint32_t(b[4]) << 24) | (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7];
        // haveTs lets the first picture count even if its timestamp is 0. Packets stamped 0, 0,
        // 3600 count as two pictures.
        if (!haveTs || ts != lastTs) ++videoFrames;
        haveTs = true;
        lastTs = ts;
      } else if (o.channel == 2) {
        ++audioPackets;
      }
    }
    // With 250 pictures received and 247 drawn, 3 are lost. The result is held at 0 when more were
    // drawn than received.
    std::printf("frames: received %ld (in %ld video packets), decoded and drawn %d, lost %ld\n", videoFrames,
                videoPackets, drawn, videoFrames > drawn ? videoFrames - drawn : 0L);
    if (sdlAudio) {
      std::printf("audio: %ld G.711 packets received, played on the SDL2 sound device\n", audioPackets);
    } else {
      std::vector<BYTE> played = NvsVirtualAudioPlayedBytes();
      size_t sound = 0;
      // Counts the bytes that are not zero, so sound that was played but silent throughout shows
      // up as 0.
      for (BYTE b : played) sound += b != 0;
      std::printf("audio: %ld G.711 packets received, %zu PCM bytes played (%zu not silent)\n", audioPackets,
                  played.size(), sound);
    }
  } else {
    std::printf("frames: decoded and drawn %d\n", drawn);
    if (sdlAudio) {
      std::printf("audio: played on the SDL2 sound device\n");
    } else {
      std::vector<BYTE> played = NvsVirtualAudioPlayedBytes();
      std::printf("audio: %zu PCM bytes played\n", played.size());
    }
  }
  if (sdl) std::printf("SDL2 window: %d frames presented\n", NvsDisplayPresentedFrames());
  std::printf("messages: %d session notices, %d no-data reports\n", g_notices.load(), g_noData.load());

  // The output is for the reader only. If ffprobe is not installed, the shell's error text appears
  // here and the exit code is unaffected.
  std::printf("ffprobe %s:\n%s", path.c_str(),
              Shell("ffprobe -v error -show_entries stream=codec_type,codec_name,width,height,duration,nb_frames"
                    ":format=duration,size -of default=nw=1 '" + path + "'")
                  .c_str());

  // Warnings and errors of the trace window, and a check that the password
  // never reached a trace.
  int warnings = 0;
  bool secretSeen = false;
  for (const std::string& raw : traces.GetCaptured()) {
    int level = 0;
    std::string text;
    if (!SplitTrace(raw, level, text)) continue;
    // An empty password has to be skipped, because find would match it at position 0 every time
    // and the loop would not end. Each hit is masked before the text can be printed below.
    for (size_t at; !password.empty() && (at = text.find(password)) != std::string::npos;) {
      secretSeen = true;
      text.replace(at, password.size(), "***");
    }
    // SplitTrace reads the level as a decimal number, so these match traces marked 16 and 256. All
    // of them are counted, but only the first 20 are printed.
    if (level == 0x10 || level == 0x100) {
      if (++warnings <= 20) std::printf("  DT %s: %s\n", level == 0x10 ? "error" : "warning", text.c_str());
    }
  }
  std::printf("trace window: %d warnings and errors; password in traces: %s\n", warnings,
              secretSeen ? "FOUND" : "none");

  // The device stops only after the session with it has ended. The windows close before the
  // presenter that shows them, and the trace capture closes last, after its contents have been
  // read.
  if (device) device->stop();
  msgWindow.Close();
  drawWindow.Close();
  if (sdl) NvsDisplayStopPresenter();
  traces.Close();
  // Success needs a started preview, at least one drawn picture, a file that is not empty and no
  // password in the traces. Warnings, no-data reports and lost frames do not fail the run.
  exitCode = (startCode == 0 && drawn > 0 && fileSize > 0 && !secretSeen) ? 0 : 1;
  std::printf("nvs-demo: %s\n", exitCode == 0 ? "OK" : "FAILED");
  return exitCode;
}
