// Shared pieces of the stream recorder tests: the simulated device, a message
// window that keeps every message text, file checks with the ffmpeg tools and
// a private current folder for the recorders' shared files.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NVSMessages.h"
#include "devicesim/device.h"
#include "platform/cstring.h"
#include "platform/testhooks.h"
#include "platform/window.h"
#include "support/avi_support.h"

namespace rectest {

// Each test program runs in a folder of its own: the recorders write their
// log and list of finished files into the current folder.
inline std::string EnterPrivateFolder() {
  char tmpl[] = "/tmp/nvs-recwd-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return std::string();
  if (chdir(tmpl) != 0) return std::string();
  return tmpl;
}

// A loopback port where nothing listens.
inline int ClosedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

inline std::string Shell(const std::string& cmd) {
  int rc = 0;
  return avitest::RunCommand(cmd, &rc, true);
}

inline std::string ReadText(const std::string& path) {
  std::vector<uint8_t> b = avitest::ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

inline bool WaitUntil(const std::function<bool()>& f, int ms = 8000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

inline void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// One message as the window saw it, with the text it carried.
struct Msg {
  UINT msg;
  WPARAM w;
  LPARAM l;
  std::string text;
};

// A host window that copies the texts of 0x497/0x498 (and frees them), 0x49A
// and the session notice 0x464 (lParam 2: a CString).
class MsgWindow {
 public:
  MsgWindow() {
    win.SetHook([this](UINT m, WPARAM w, LPARAM l) {
      Msg r{m, w, l, std::string()};
      if ((m == WM_DEV_STATUS || m == WM_REC_STATUS) && w != 0) r.text = reinterpret_cast<CString*>(w)->GetString();
      if (m == WM_DEV_NODATA && w != 0) r.text = reinterpret_cast<const char*>(w);
      if (m == WM_PACKETLOSS && l == 2 && w != 0) r.text = reinterpret_cast<CString*>(w)->GetString();
      std::lock_guard<std::mutex> g(mu);
      msgs.push_back(r);
    });
    win.SetOwnedTextAdapter({[](WPARAM, LPARAM) { return std::string(); },
                             [](WPARAM w, LPARAM) { delete reinterpret_cast<CString*>(w); }});
  }
  HWND Hwnd() const { return win.GetHwnd(); }
  std::vector<Msg> All() const {
    std::lock_guard<std::mutex> g(mu);
    return msgs;
  }
  std::vector<Msg> Of(UINT m) const {
    std::vector<Msg> out;
    for (const Msg& x : All())
      if (x.msg == m) out.push_back(x);
    return out;
  }
  // The lParams of every message m, in order.
  std::vector<long> States(UINT m) const {
    std::vector<long> out;
    for (const Msg& x : Of(m)) out.push_back(long(x.l));
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu);
    msgs.clear();
  }
  // Waits until the window has taken every message posted so far.
  void Drain() {
    WaitUntil([this] { return NvsTestPostedCount(win.GetHwnd()) == 0; }, 3000);
    SleepMs(30);
  }

 private:
  // The window goes first: its pump thread calls the hook until it is gone.
  mutable std::mutex mu;
  std::vector<Msg> msgs;
  NvsRecordingWindow win{"recorder"};
};

// What ffprobe says of a file.
struct Probe {
  std::string videoCodec, audioCodec;
  int width = 0, height = 0;
  int videoPackets = 0, audioPackets = 0;
  std::string firstVideoFlags;
  std::vector<double> videoTimes;  // presentation times of the video packets
  bool ok = false;                 // -show_streams -show_packets -count_frames without an error
  std::string errors;
};

inline Probe ProbeFile(const std::string& path) {
  Probe p;
  int rc = 0;
  std::string err = avitest::RunCommand(
      "ffprobe -v error -show_streams -show_packets -count_frames -of compact '" + path + "' 2>&1 >/dev/null", &rc);
  p.errors = err;
  p.ok = rc == 0 && err.empty();
  std::istringstream in(avitest::RunCommand(
      "ffprobe -v error -show_entries stream=codec_type,codec_name,width,height -show_entries "
      "packet=codec_type,pts_time,flags -of compact=p=1:nk=0 '" + path + "'",
      &rc));
  std::string line;
  while (std::getline(in, line)) {
    auto field = [&](const std::string& k) {
      size_t at = line.find(k + "=");
      if (at == std::string::npos) return std::string();
      size_t e = line.find('|', at);
      return line.substr(at + k.size() + 1, e == std::string::npos ? std::string::npos : e - at - k.size() - 1);
    };
    if (line.rfind("stream|", 0) == 0) {
      if (field("codec_type") == "video") {
        p.videoCodec = field("codec_name");
        p.width = std::atoi(field("width").c_str());
        p.height = std::atoi(field("height").c_str());
      } else if (field("codec_type") == "audio") {
        p.audioCodec = field("codec_name");
      }
    } else if (line.rfind("packet|", 0) == 0) {
      if (field("codec_type") == "video") {
        if (p.videoPackets == 0) p.firstVideoFlags = field("flags");
        ++p.videoPackets;
        p.videoTimes.push_back(std::atof(field("pts_time").c_str()));
      } else {
        ++p.audioPackets;
      }
    }
  }
  return p;
}

// ffmpeg's decode of the whole file: its error output ("" when clean).
inline std::string DecodeErrors(const std::string& path) {
  return Shell("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1");
}

// Checks a closed recording: ffprobe reads it without an error, its first
// video packet is a key frame, its video times rise, ffmpeg decodes it
// cleanly; and the video codec is the one expected.
inline void ExpectGoodFile(const std::string& path, const std::string& videoCodec) {
  SCOPED_TRACE(path);
  Probe p = ProbeFile(path);
  EXPECT_TRUE(p.ok) << p.errors;
  EXPECT_EQ(videoCodec, p.videoCodec);
  EXPECT_GT(p.videoPackets, 0);
  EXPECT_EQ('K', p.firstVideoFlags.empty() ? '?' : p.firstVideoFlags[0]) << p.firstVideoFlags;
  for (size_t i = 1; i < p.videoTimes.size(); ++i) {
    if (!(p.videoTimes[i] > p.videoTimes[i - 1])) {
      ADD_FAILURE() << "video time does not rise at packet " << i;
      break;
    }
  }
  EXPECT_EQ("", DecodeErrors(path));
}

// Every regular file under a folder, sorted.
inline std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::istringstream in(Shell("find '" + dir + "' -type f | sort"));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

inline devicesim::Profile H264Profile(int keyInterval = 10) {
  devicesim::Profile p;
  p.video.codec = devicesim::VideoCodec::H264;
  p.video.width = 352;
  p.video.height = 288;
  p.video.fps = 25;
  p.video.keyInterval = keyInterval;
  p.audio.codec = devicesim::AudioCodec::PCMU;
  return p;
}

}  // namespace rectest
