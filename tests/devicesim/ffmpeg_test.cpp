// FFmpeg's own RTSP client against the device: every profile decodes over
// TCP-interleaved and UDP without one error, the pictures come in order
// (their drawn numbers run on by one) and the tone has its level.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "devicesim/device.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace devicesim;

namespace {

struct Quiet {
  Quiet() { av_log_set_level(AV_LOG_ERROR); }
} quiet;

// Looked up once, without starting the tool.
bool haveFfmpeg() {
  static const bool found = std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
  return found;
}

// In one read: the raw pictures run to tens of MB, too many to take a
// character at a time in an instrumented build.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return std::string();
  std::string s(static_cast<size_t>(f.tellg()), '\0');
  f.seekg(0);
  f.read(&s[0], static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(f.gcount()));
  return s;
}

// FFmpeg's RTSP client tries the next pair of local UDP ports when a bind
// fails, yet logs each failed bind as an error; with other tests holding
// ports such a line says nothing about the stream. Every other line stays.
std::string withoutRetriedBinds(const std::string& err) {
  std::string kept;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    std::string line = err.substr(at, end - at);
    bool retried = line.rfind("[udp @ ", 0) == 0 && line.find("] bind failed: Address already in use") != std::string::npos;
    if (!retried) kept += line;
    at = end;
  }
  return kept;
}

struct Case {
  const char* name;
  Profile profile;
};

Profile make(VideoCodec v, AudioCodec a, int w = 352, int h = 288) {
  Profile p;
  p.video.codec = v;
  p.video.width = w;
  p.video.height = h;
  p.audio.codec = a;
  if (v == VideoCodec::MJPEG) p.video.loopFrames = 25;
  // FFmpeg 5.1 decodes only the first AMR frame of each RTP packet, so its
  // check runs with one frame per packet; the multi-frame payloads are
  // decoded frame by frame with opencore in the media tests.
  if (a == AudioCodec::AMR) p.audio.amrFrames = 1;
  return p;
}

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"h264_d1_pcmu", Profile{}});  // the default profile
  c.push_back({"h264_amr", make(VideoCodec::H264, AudioCodec::AMR)});
  c.push_back({"h264_no_audio", make(VideoCodec::H264, AudioCodec::None)});
  Profile nonIdr = make(VideoCodec::H264, AudioCodec::PCMU);
  nonIdr.video.nonIdrKeys = true;
  nonIdr.startFrame = 25;  // the stream starts at a non-IDR I picture
  c.push_back({"h264_non_idr_keys", nonIdr});
  c.push_back({"mpeg4_pcmu", make(VideoCodec::MPEG4, AudioCodec::PCMU)});
  Profile own = make(VideoCodec::MPEG4, AudioCodec::AMR);
  own.sdp.ownMpeg4Config = true;
  c.push_back({"mpeg4_config_only_amr", own});
  c.push_back({"mjpeg_type1_pcmu", make(VideoCodec::MJPEG, AudioCodec::PCMU)});
  Profile t0 = make(VideoCodec::MJPEG, AudioCodec::AMR);
  t0.video.jpegType = 0;
  c.push_back({"mjpeg_type0_amr", t0});
  Profile t65 = make(VideoCodec::MJPEG, AudioCodec::PCMU);
  t65.video.jpegType = 65;
  c.push_back({"mjpeg_type65_restarts", t65});
  Profile q = make(VideoCodec::MJPEG, AudioCodec::None);
  q.video.jpegInBandTables = false;
  c.push_back({"mjpeg_q75_no_tables", q});
  Profile eoi = make(VideoCodec::MJPEG, AudioCodec::None);
  eoi.video.jpegAppendEoi = true;
  c.push_back({"mjpeg_with_eoi", eoi});
  // Standard-sender forms.
  Profile std264 = make(VideoCodec::H264, AudioCodec::PCMU);
  std264.video.accessUnitDelimiters = true;
  std264.video.markerOnLastPacket = true;
  std264.video.slicesPerPicture = 3;
  std264.video.colourPattern = true;
  std264.sdp.framesize = false;
  c.push_back({"h264_standard_sender", std264});
  c.push_back({"mpeg4_odd_size", make(VideoCodec::MPEG4, AudioCodec::None, 175, 143)});
  return c;
}

struct Param {
  Case c;
  const char* transport;
};

// The test list names a case by its name, not by a dump of its bytes.
inline void PrintTo(const Param& c, std::ostream* os) { *os << c.c.name << "_" << c.transport; }

std::vector<Param> params() {
  std::vector<Param> v;
  for (auto& c : cases())
    for (const char* t : {"tcp", "udp"}) v.push_back({c, t});
  return v;
}

class DevicesimFfmpeg : public ::testing::TestWithParam<Param> {};

}  // namespace

TEST_P(DevicesimFfmpeg, DecodesWithoutErrors) {
  if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const Param& prm = GetParam();
  DeviceConfig cfg;
  cfg.profile = prm.c.profile;
  Device d(cfg);
  d.start();
  char dir[] = "/tmp/devicesim-ffmpeg-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string D = dir;
  bool audio = prm.c.profile.audio.codec != AudioCodec::None;
  std::string command = "timeout 30 ffmpeg -nostdin -hide_banner -v error -rtsp_transport " + std::string(prm.transport) +
                        " -i " + d.url("live") + " -t 2 -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt gray -y " +
                        D + "/v.gray";
  if (audio) command += " -t 2 -map 0:a -f s16le -ac 1 -ar 8000 -y " + D + "/a.pcm";
  command += " 2>" + D + "/err.txt";
  int rc = std::system(command.c_str());
  std::string err = withoutRetriedBinds(slurp(D + "/err.txt"));
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << command << "\n" << err;
  EXPECT_EQ(err, "") << "ffmpeg reported errors";

  const VideoSettings& vs = prm.c.profile.video;
  std::string v = slurp(D + "/v.gray");
  size_t fsize = static_cast<size_t>(vs.width) * vs.height;
  size_t frames = v.size() / fsize;
  EXPECT_GE(frames, 40u) << "2 s at 25 fps";
  int loop = vs.loopFrames > 0 ? vs.loopFrames : 2 * vs.keyInterval;
  int prev = -1, broken = 0;
  for (size_t i = 0; i < frames; ++i) {
    int n = readFrameNumber(reinterpret_cast<const uint8_t*>(v.data()) + i * fsize, vs.width, vs.width, vs.height);
    if (n < 0) ++broken;
    if (prev >= 0 && n >= 0) {
      EXPECT_EQ(n, (prev + 1) % loop) << "picture " << i;
    }
    if (n >= 0) prev = n;
  }
  EXPECT_EQ(broken, 0);

  if (audio) {
    std::string a = slurp(D + "/a.pcm");
    size_t n = a.size() / 2;
    EXPECT_GE(n, 8000u * 3 / 2) << "about 2 s of audio";
    const int16_t* s = reinterpret_cast<const int16_t*>(a.data());
    double e = 0;
    size_t from = std::min<size_t>(n, 800);  // skip the decoder's start
    for (size_t i = from; i < n; ++i) e += static_cast<double>(s[i]) * s[i];
    double rms = n > from ? std::sqrt(e / static_cast<double>(n - from)) : 0;
    double dbfs = 20 * std::log10(std::max(rms, 1.0) * std::sqrt(2.0) / 32767.0);
    EXPECT_NEAR(dbfs, -10.0, 2.5);
  }
  std::system(("rm -rf " + D).c_str());
  // The client's own requests were recorded as they came.
  Record rec = d.record();
  EXPECT_GE(rec.count("SETUP"), audio ? 2u : 1u);
  EXPECT_EQ(rec.count("PLAY"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, DevicesimFfmpeg, ::testing::ValuesIn(params()),
                         [](const ::testing::TestParamInfo<Param>& i) {
                           return std::string(i.param.c.name) + "_" + i.param.transport;
                         });
