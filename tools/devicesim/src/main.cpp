// nvs-devicesim: runs one simulated device (or recorder) on 127.0.0.1 until
// interrupted, and prints the URL it serves.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "NvsVersion.h"
#include "devicesim/device.h"
#include "devicesim/discovery.h"
#include "devicesim/transfer.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace devicesim;

namespace {

// A signal handler may do very little; writing a volatile sig_atomic_t is allowed, and main polls
// it every 100 ms.
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

void usage() {
  std::fprintf(stderr,
               "usage: nvs-devicesim [options]\n"
               "  --address A        127.x address to listen on (default 127.0.0.1)\n"
               "  --port N           port (default 0: any free port)\n"
               "  --store DIR        serve the files of DIR over the file-transfer protocol\n"
               "  --transfer-port N  port of the file-transfer service (default 8010)\n"
               "  --discovery        answer search requests on port 8002 (only inside a private\n"
               "                     network namespace with lo alone)\n"
               "  --discovery-port N port of the discovery responder (default 8002)\n"
               "  --profile P        h264 | mpeg4 | mjpeg (default h264)\n"
               "  --audio A          pcmu | amr | none (default pcmu)\n"
               "  --size WxH         picture size (default 704x576)\n"
               "  --fps N            frame rate (default 25)\n"
               "  --key-interval N   pictures between key pictures (default 25)\n"
               "  --stream NAME      a stream name to print the URL of (every name is served)\n"
               "  --user U --password P  credentials checked on DESCRIBE\n"
               "  --recorder         act as a recorder (no credentials, sender reports on)\n"
               "  --transports LIST  accepted transports, e.g. tcp,udp (default tcp,udp,multicast)\n"
               "  --version          prints the version (the client library's) and exits\n"
               "  --fault F          silence-video | silence-audio | stop-reading | close-after=N |\n"
               "                     reset-after=N | pieces=K[:GAPMS] | coalesce=N (repeatable)\n");
}

// Needs both numbers: "704x576" passes, "704" converts only one and fails, and "0x576" fails the
// check for positive values. w and h may already be changed on failure, so the caller must not go
// on with them.
bool parseSize(const char* s, int& w, int& h) { return std::sscanf(s, "%dx%d", &w, &h) == 2 && w > 0 && h > 0; }

}  // namespace

// Exit status is 2 for a bad command line, 1 when a service throws, and 0 after --help, --version
// or an ordinary interrupt.
int main(int argc, char** argv) {
  DeviceConfig cfg;
  // Refers into cfg, so the picture and audio options edit the device's default profile directly.
  Profile& p = cfg.profile;
  std::vector<std::string> streams;
  Faults faults;
  TransferConfig transfer;
  DiscoveryConfig search;
  bool discovery = false;
  transfer.port = 8010;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the argument it returns, so an option must call it exactly once. If the option
    // is the last argument, the process ends here with status 2.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "nvs-devicesim: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--address") cfg.address = value();
    else if (a == "--store") transfer.store = value();
    else if (a == "--transfer-port") transfer.port = static_cast<uint16_t>(std::atoi(value()));
    else if (a == "--discovery") discovery = true;
    else if (a == "--discovery-port") {
      // Giving a port turns discovery on, so --discovery is not needed as well.
      discovery = true;
      search.port = static_cast<uint16_t>(std::atoi(value()));
    } else if (a == "--port") cfg.port = static_cast<uint16_t>(std::atoi(value()));
    else if (a == "--profile") {
      std::string v = value();
      if (v == "h264") p.video.codec = VideoCodec::H264;
      else if (v == "mpeg4") p.video.codec = VideoCodec::MPEG4;
      else if (v == "mjpeg") p.video.codec = VideoCodec::MJPEG;
      else { std::fprintf(stderr, "nvs-devicesim: unknown profile %s\n", v.c_str()); return 2; }
    } else if (a == "--audio") {
      std::string v = value();
      if (v == "pcmu") p.audio.codec = AudioCodec::PCMU;
      else if (v == "amr") p.audio.codec = AudioCodec::AMR;
      else if (v == "none") p.audio.codec = AudioCodec::None;
      else { std::fprintf(stderr, "nvs-devicesim: unknown audio %s\n", v.c_str()); return 2; }
    } else if (a == "--size") {
      if (!parseSize(value(), p.video.width, p.video.height)) { std::fprintf(stderr, "nvs-devicesim: bad --size\n"); return 2; }
    } else if (a == "--fps") p.video.fps = std::atoi(value());
    else if (a == "--key-interval") p.video.keyInterval = std::atoi(value());
    else if (a == "--stream") streams.push_back(value());
    else if (a == "--user") cfg.user = value();
    else if (a == "--password") cfg.password = value();
    else if (a == "--recorder") cfg.persona = Persona::Recorder;
    else if (a == "--transports") {
      std::string v = value();
      // All three flags are assigned, so the list replaces the defaults instead of adding to them:
      // "tcp,udp" turns multicast off. This is a substring search, so the separator does not
      // matter and unknown names are ignored.
      cfg.allowTcp = v.find("tcp") != std::string::npos;
      cfg.allowUdp = v.find("udp") != std::string::npos;
      cfg.allowMulticast = v.find("multicast") != std::string::npos;
    } else if (a == "--fault") {
      std::string v = value();
      // Both start at 0 so that "pieces=100" alone, with one conversion, means no gap, while
      // "pieces=100:20" sets a gap of 20 ms. close-after and reset-after share one counter, so the
      // later option sets the count, but the reset flag stays on once given.
      int n = 0, g = 0;
      if (v == "silence-video") faults.silenceVideo = true;
      else if (v == "silence-audio") faults.silenceAudio = true;
      else if (v == "stop-reading") faults.stopReading = true;
      else if (std::sscanf(v.c_str(), "close-after=%d", &n) == 1) faults.closeAfterReplies = n;
      else if (std::sscanf(v.c_str(), "reset-after=%d", &n) == 1) { faults.closeAfterReplies = n; faults.resetOnClose = true; }
      else if (std::sscanf(v.c_str(), "pieces=%d:%d", &n, &g) >= 1 && n > 0) { faults.shaping.pieceBytes = static_cast<size_t>(n); faults.shaping.gapMs = g; }
      else if (std::sscanf(v.c_str(), "coalesce=%d", &n) == 1) faults.shaping.coalesce = n;
      else { std::fprintf(stderr, "nvs-devicesim: unknown fault %s\n", v.c_str()); return 2; }
    } else if (a == "--version") {
      std::printf("nvs-devicesim %s\n", NVS_VERSION_STRING);
      return 0;
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else {
      std::fprintf(stderr, "nvs-devicesim: unknown option %s\n", a.c_str());
      usage();
      return 2;
    }
  }
  // Copied only after all options are read, so --stream may come before --size or --fps and still
  // get their values.
  for (auto& s : streams) cfg.streams[s] = p;
  // The level holds for the whole process and keeps libav warnings and notices out of the output.
  av_log_set_level(AV_LOG_ERROR);
  try {
    Device d(cfg);
    // Set before start(), so the faults are in place before the device runs.
    d.setFaults(faults);
    d.start();
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // The port is asked from the device, because cfg.port may be 0, meaning any free port.
    std::printf("nvs-devicesim listening on rtsp://%s:%u/\n", cfg.address.c_str(), d.port());
    for (auto& s : streams) std::printf("stream %s\n", d.url(s).c_str());
    std::printf("port %u\n", d.port());
    std::unique_ptr<TransferService> files;
    // Without --store there is no transfer service, even if --transfer-port was given. The service
    // listens on the same address as the device.
    if (!transfer.store.empty()) {
      transfer.address = cfg.address;
      files.reset(new TransferService(transfer));
      files->start();
      std::printf("file transfer on %s:%u from %s\n", cfg.address.c_str(), files->port(), transfer.store.c_str());
    }
    // Declared last, so if something below throws, it is destroyed first and its destructor stops
    // its threads before the device goes away.
    std::unique_ptr<DiscoveryResponder> responder;
    if (discovery) {
      search.name = "nvs-devicesim";
      responder.reset(new DiscoveryResponder(search));
      // Throws outside a private network namespace; the handler below then prints the reason and
      // the whole program ends with status 1, device included.
      responder->start();
      std::printf("discovery on port %u\n", search.port);
    }
    // Output to a pipe is buffered in full, so without this a parent process waiting for the URL
    // or port would see nothing while the loop below runs.
    std::fflush(stdout);
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Services stop in the reverse of the order they were started.
    if (responder) responder->stop();
    if (files) files->stop();
    d.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nvs-devicesim: %s\n", e.what());
    return 1;
  }
  return 0;
}
