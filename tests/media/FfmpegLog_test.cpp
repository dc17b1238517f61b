// FFmpeg's single log callback stays the host's: the library's own codec
// messages become traces, everything else reaches the callback the host
// set, or FFmpeg's default one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "CVideoDecode.h"
#include "audio_trace_capture.h"
#include "platform/testhooks.h"

namespace {

std::mutex g_lock;
std::vector<std::string> g_hostLines;

void HostCapture(void*, int, const char* fmt, va_list args) {
  char line[1024];
  std::vsnprintf(line, sizeof(line), fmt, args);
  std::lock_guard<std::mutex> lock(g_lock);
  g_hostLines.push_back(line);
}

bool HostSaw(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_lock);
  for (const std::string& l : g_hostLines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// An IDR slice that names a picture parameter set the stream never sent:
// the H.264 decoder logs "non-existing PPS 0 referenced" at error level.
void DecodeSliceWithoutParameterSets() {
  CVideoDecode dec;
  ASSERT_EQ(1, dec.InitDecode(352, 288, NVS_CODEC_ID_H264, 0));
  std::vector<BYTE> bad = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xff, 0xff, 0xf0, 0x00, 0x00, 0x01, 0x10};
  BYTE* pic = nullptr;
  int key = 0;
  dec.AVDecode(bad.data(), static_cast<int>(bad.size()), &pic, key);
}

// Runs f with fd 2 going to a file; returns what was written there.
template <typename F>
std::string CaptureStderr(F f) {
  char path[] = "/tmp/nvs-ffmpeglog-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  std::fflush(stderr);
  int saved = dup(2);
  dup2(fd, 2);
  f();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  return text;
}

}  // namespace

// The router is installed once, at load time: this test runs before the
// next one replaces it (ctest also runs each test in a process of its own).
TEST(FfmpegLog, LibraryCodecMessagesBecomeTracesAndHostLinesReachTheDefaultCallback) {
  NvsTraceResetViewerCache();
  AudioTraceCapture traces;
  std::string err = CaptureStderr([] {
    DecodeSliceWithoutParameterSets();
    av_log(nullptr, AV_LOG_ERROR, "host line %d\n", 7);
  });
  EXPECT_NE(std::string::npos, err.find("host line 7")) << err;
  EXPECT_EQ(std::string::npos, err.find("PPS")) << err;
  bool traced = false;
  for (const auto& l : traces.Lines()) {
    if (l.text.find("ffmpeg: ") == 0 && l.text.find("PPS") != std::string::npos) traced = true;
  }
  EXPECT_TRUE(traced);
  for (const auto& l : traces.Lines()) EXPECT_EQ(std::string::npos, l.text.find("host line"));
  NvsTraceResetViewerCache();
}

TEST(FfmpegLog, AHostCallbackStillSeesHostLinesAfterADecoderIsMade) {
  av_log_set_callback(&HostCapture);
  DecodeSliceWithoutParameterSets();
  av_log(nullptr, AV_LOG_ERROR, "host line %d\n", 42);
  EXPECT_TRUE(HostSaw("host line 42"));
  // The host's callback is the one in force: it sees the library's codec
  // messages as well, and the library did not take the callback back.
  EXPECT_TRUE(HostSaw("PPS"));
  av_log_set_callback(&av_log_default_callback);
}
