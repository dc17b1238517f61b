// Live recording to MP4 with pre-record, against the simulated device; every
// file is opened with ffprobe.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "CPreview_support.h"
#include "platform/testhooks.h"

using namespace devicesim;
using namespace lvtest;

namespace {

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The file's audio as 8 kHz mono 16-bit PCM.
std::string AudioPcm(const std::string& path) {
  return Shell("ffmpeg -nostdin -v quiet -i '" + path + "' -map 0:a -f s16le -ac 1 -ar 8000 -");
}

struct Probe {
  struct Stream {
    std::string type, codec;
    int width = 0, height = 0;
    double duration = 0;
    int packets = 0;
  };
  std::vector<Stream> streams;
  double duration = 0;
  std::string firstVideoFlags;
  const Stream* Of(const std::string& type) const {
    for (auto& s : streams)
      if (s.type == type) return &s;
    return nullptr;
  }
};

Probe ProbeFile(const std::string& path) {
  Probe p;
  std::istringstream in(Shell("ffprobe -v error -count_packets -show_entries "
                            "stream=codec_type,codec_name,width,height,duration,nb_read_packets:format=duration "
                            "-of default=nw=1 '" + path + "'"));
  std::string line;
  Probe::Stream* cur = nullptr;
  bool inFormat = false;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "codec_name") {
      p.streams.emplace_back();
      cur = &p.streams.back();
      cur->codec = v;
      inFormat = false;
    } else if (k == "codec_type" && cur) {
      cur->type = v;
    } else if (k == "width" && cur) {
      cur->width = std::atoi(v.c_str());
    } else if (k == "height" && cur) {
      cur->height = std::atoi(v.c_str());
    } else if (k == "nb_read_packets" && cur) {
      cur->packets = std::atoi(v.c_str());
      inFormat = true;  // the format section follows the last stream
    } else if (k == "duration") {
      // A stream's duration comes before its packet count; the file's after.
      double d = std::atof(v.c_str());
      if (cur && !inFormat)
        cur->duration = d;
      else
        p.duration = d;
    }
  }
  std::string flags = Shell("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 '" + path +
                          "' | head -n 1");
  while (!flags.empty() && (flags.back() == '\n' || flags.back() == '\r')) flags.pop_back();
  p.firstVideoFlags = flags;
  return p;
}

class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    NvsDisplayReset();
    NvsVirtualAudioReset();
    char tmpl[] = "/tmp/nvs-record-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
  }
  void TearDown() override {
    view.reset();
    if (dev) dev->stop();
    Shell("rm -rf '" + dir + "'");
  }
  void Start(const Profile& p, int transport = 1) {
    DeviceConfig cfg;
    cfg.profile = p;
    dev.reset(new Device(cfg));
    dev->start();
    conn = Conn(dev->port(), "live", transport, draw.Hwnd());
    playAt = std::chrono::steady_clock::now();
    ASSERT_EQ(0, view->StartPreview(&conn));
    ASSERT_TRUE(WaitUntil([&] { return view->IsConnected() == 1; }));
  }
  std::string dir;
  DrawWindow draw;
  PREVIEW_CONNECT_S conn;
  std::unique_ptr<Device> dev;
  std::unique_ptr<CPreview> view{new CPreview()};
  // Just before the view's start: the device sends nothing earlier, and
  // never ahead of real time.
  std::chrono::steady_clock::time_point playAt;
};

void Sleep(double seconds) { std::this_thread::sleep_for(std::chrono::milliseconds(int(seconds * 1000))); }

TEST_F(Recording, PlainRecordingsOfEveryCodec) {
  struct Row {
    const char* name;
    VideoCodec v;
    AudioCodec a;
    const char* videoCodec;
    const char* audioCodec;
  } rows[] = {
      {"h264_pcmu", VideoCodec::H264, AudioCodec::PCMU, "h264", "pcm_mulaw"},
      {"h264_amr", VideoCodec::H264, AudioCodec::AMR, "h264", "amr_nb"},
      {"mpeg4_pcmu", VideoCodec::MPEG4, AudioCodec::PCMU, "mpeg4", "pcm_mulaw"},
      {"mjpeg_pcmu", VideoCodec::MJPEG, AudioCodec::PCMU, "mjpeg", "pcm_mulaw"},
  };
  const double seconds = 2.0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Start(MakeProfile(r.v, r.a));
    std::string path = dir + "/" + r.name + "/plain.mp4";  // the folder is made
    ASSERT_EQ(1, view->StartRecord(path.c_str()));
    EXPECT_EQ(1, view->IsRecording());
    Sleep(seconds);
    EXPECT_EQ(1, view->StopRecord());
    const double sincePlay = std::chrono::duration<double>(std::chrono::steady_clock::now() - playAt).count();
    EXPECT_EQ(0, view->IsRecording());
    view->StopPreview();
    dev->stop();
    Probe p = ProbeFile(path);
    const Probe::Stream* v = p.Of("video");
    const Probe::Stream* a = p.Of("audio");
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(r.videoCodec, v->codec);
    EXPECT_EQ(352, v->width);
    EXPECT_EQ(288, v->height);
    // The file holds what arrived while recording, timed by the stream: a
    // device that fell behind on a loaded machine catches up, so the span is
    // bounded by what it can have sent since the start, not by the window.
    EXPECT_GT(v->duration, seconds / 2);
    EXPECT_LT(v->duration, sincePlay + 0.2);
    EXPECT_NEAR(v->duration * 25, v->packets, 2) << "one sample per picture, at 25 a second";
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(r.audioCodec, a->codec);
    EXPECT_NEAR(v->duration, a->duration, 0.2);
  }
}

TEST_F(Recording, PreRecordComesFirstAndStartsAtAKeyUnit) {
  struct Row {
    const char* name;
    VideoCodec v;
    std::function<void(Profile&)> change;
    const char* codec;
  } rows[] = {
      {"h264_device", VideoCodec::H264, [](Profile&) {}, "h264"},
      {"h264_standard_sender", VideoCodec::H264,
       [](Profile& p) {
         p.video.accessUnitDelimiters = true;
         p.video.markerOnLastPacket = true;
         p.video.slicesPerPicture = 2;
       },
       "h264"},
      {"h264_standard_no_size_line", VideoCodec::H264,
       [](Profile& p) {
         p.video.accessUnitDelimiters = true;
         p.video.markerOnLastPacket = true;
         p.sdp.framesize = false;
         p.video.width = 352;  // the size assumed without a size line
         p.video.height = 288;
       },
       "h264"},
      {"mpeg4_device", VideoCodec::MPEG4, [](Profile&) {}, "mpeg4"},
      {"mpeg4_three_vops_per_packet", VideoCodec::MPEG4, [](Profile& p) { p.video.vopsPerPacket = 3; }, "mpeg4"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Profile p = MakeProfile(r.v, AudioCodec::PCMU);
    p.video.keyInterval = 10;
    p.startFrame = 3;  // the stream starts mid-GOP
    r.change(p);
    Start(p);
    ASSERT_EQ(1, view->SetPreRecord(1, 2));
    Sleep(3.2);
    std::string path = dir + "/" + r.name + ".mp4";
    ASSERT_EQ(1, view->StartRecord(path.c_str()));
    Sleep(1.0);
    view->StopRecord();
    view->StopPreview();
    dev->stop();
    Probe pr = ProbeFile(path);
    const Probe::Stream* v = pr.Of("video");
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(r.codec, v->codec);
    EXPECT_EQ('K', pr.firstVideoFlags.empty() ? '?' : pr.firstVideoFlags[0]) << pr.firstVideoFlags;
    // Pre-record (2 s, less the part before the oldest key unit) plus 1 s,
    // one sample per picture.
    EXPECT_GT(v->duration, 2.2);
    EXPECT_LT(v->duration, 3.3);
    EXPECT_NEAR(v->duration * 25, v->packets, 4);
    const Probe::Stream* a = pr.Of("audio");
    ASSERT_NE(nullptr, a);
    EXPECT_NEAR(v->duration, a->duration, 0.2) << "audio starts with the first picture";
    EXPECT_EQ("", Shell("ffmpeg -nostdin -v error -i '" + path + "' -f null -"));
  }
}

namespace {

// Times (s) of the key pictures and of the audio clicks in a file.
void KeyTimesAndClicks(const std::string& path, std::vector<double>& keys, std::vector<double>& clicks) {
  std::istringstream in(Shell("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags -of csv=p=0 '" +
                              path + "'"));
  std::string line;
  while (std::getline(in, line)) {
    size_t c = line.find(',');
    if (c != std::string::npos && line.find('K', c) != std::string::npos) keys.push_back(std::atof(line.c_str()));
  }
  std::string pcm = AudioPcm(path);
  const int16_t* s = reinterpret_cast<const int16_t*>(pcm.data());
  size_t n = pcm.size() / 2;
  double last = -1;
  for (size_t i = 0; i < n; ++i) {
    if (std::abs(int(s[i])) < 25000) continue;
    double t = double(i) / 8000.0;
    if (last < 0 || t - last > 0.1) clicks.push_back(t);
    last = t;
  }
}

}  // namespace

TEST_F(Recording, AudioClicksLandOnTheirKeyPictures) {
  // The device sends a click with every key picture; in the file each click
  // must sit within a frame (and an audio packet) of a key picture.
  for (int pre : {0, 1, 2}) {
    SCOPED_TRACE("pre-record " + std::to_string(pre));
    Profile p = MakeProfile(VideoCodec::H264, AudioCodec::PCMU);
    p.video.keyInterval = 10;
    p.startFrame = 3;
    p.clickOnKey = true;
    Start(p);
    if (pre > 0) {
      ASSERT_EQ(1, view->SetPreRecord(1, pre));
    }
    Sleep(pre + 0.7);
    std::string path = dir + "/sync" + std::to_string(pre) + ".mp4";
    ASSERT_EQ(1, view->StartRecord(path.c_str()));
    Sleep(1.5);
    view->StopRecord();
    view->StopPreview();
    dev->stop();
    std::vector<double> keys, clicks;
    KeyTimesAndClicks(path, keys, clicks);
    ASSERT_GE(keys.size(), 3u);
    ASSERT_GE(clicks.size(), 3u);
    for (double c : clicks) {
      // Without pre-record the file starts mid-stream: when the start falls
      // between a key picture and the audio packet that follows it, that
      // packet's click opens the audio track while its picture is not in
      // the file.
      if (pre == 0 && c < 0.04 && c < keys.front() - 0.06) continue;
      double best = 1e9;
      for (double k : keys) best = std::min(best, std::fabs(c - k));
      EXPECT_LE(best, 0.06) << "click at " << c << " s";
    }
  }
}

TEST_F(Recording, Mpeg4ConfigurationOnlyInTheDescription) {
  // The I-VOPs carry no VOL: the file's sample description takes the
  // description's "config=", so tools decode the file.
  for (bool pre : {false, true}) {
    SCOPED_TRACE(pre ? "with pre-record" : "live only");
    Profile p = MakeProfile(VideoCodec::MPEG4, AudioCodec::PCMU, 320, 240);
    p.video.mpeg4InBandConfig = false;
    p.video.keyInterval = 10;
    Start(p);
    if (pre) {
      ASSERT_EQ(1, view->SetPreRecord(1, 1));
      Sleep(1.2);
    }
    std::string path = dir + (pre ? "/cfg_pre.mp4" : "/cfg.mp4");
    ASSERT_EQ(1, view->StartRecord(path.c_str()));
    Sleep(1.5);
    view->StopRecord();
    view->StopPreview();
    dev->stop();
    Probe pr = ProbeFile(path);
    const Probe::Stream* v = pr.Of("video");
    ASSERT_NE(nullptr, v);
    EXPECT_EQ("mpeg4", v->codec);
    EXPECT_EQ(320, v->width);
    EXPECT_EQ(240, v->height);
    std::string frames = Shell("ffmpeg -nostdin -v error -i '" + path + "' -map 0:v -f rawvideo -pix_fmt gray - | wc -c");
    EXPECT_GE(std::atol(frames.c_str()), 20L * 320 * 240) << "pictures decoded";
  }
}

TEST_F(Recording, ArgumentsAndFileSize) {
  // On a stopped view.
  EXPECT_EQ(0, view->SetPreRecord(1, 2));
  EXPECT_EQ(1, view->SetPreRecord(0, 0));
  EXPECT_EQ(0, view->StartRecord((dir + "/x.mp4").c_str()));
  __int64 size = -7;
  EXPECT_EQ(0, view->GetRecordFileSize(&size));
  EXPECT_EQ(-7, size);
  CString ext;
  EXPECT_EQ(1, view->GetRecordFileExt(ext));
  EXPECT_STREQ("mp4", ext.GetString());

  Start(MakeProfile(VideoCodec::H264, AudioCodec::PCMU));
  EXPECT_EQ(0, view->SetPreRecord(1, 3601));
  EXPECT_EQ(0, view->SetPreRecord(1, 0));
  EXPECT_EQ(1, view->SetPreRecord(1, 3600));  // 25 x 3600 frames: clamped, not refused
  EXPECT_EQ(1, view->SetPreRecord(0, 0));
  EXPECT_EQ(0, view->StartRecord(""));
  EXPECT_EQ(0, view->GetRecordFileSize(&size));
  std::string path = dir + "/a/b/c/size.mp4";
  ASSERT_EQ(1, view->StartRecord(path.c_str()));
  struct stat st;
  EXPECT_EQ(0, stat((dir + "/a/b/c").c_str(), &st));
  __int64 first = 0, later = 0;
  Sleep(0.5);
  EXPECT_EQ(1, view->GetRecordFileSize(&first));
  Sleep(0.8);
  EXPECT_EQ(1, view->GetRecordFileSize(&later));
  EXPECT_GT(first, 0);
  EXPECT_GT(later, first);
  view->StopRecord();
  EXPECT_EQ(0, view->GetRecordFileSize(&size));
}

TEST_F(Recording, HostStartsAndStopsWhileStreaming) {
  Start(MakeProfile(VideoCodec::H264, AudioCodec::PCMU), 0);
  std::string path = dir + "/race.mp4";
  for (int i = 0; i < 15; ++i) {
    ASSERT_EQ(1, view->StartRecord(path.c_str()));
    Sleep(0.03 * (i % 4));
    EXPECT_EQ(1, view->StopRecord());
  }
  ASSERT_EQ(1, view->StartRecord(path.c_str()));
  Sleep(1.0);
  view.reset();  // the stop closes the file
  Probe p = ProbeFile(path);
  ASSERT_NE(nullptr, p.Of("video"));
  EXPECT_EQ("h264", p.Of("video")->codec);
  EXPECT_EQ("", Shell("ffmpeg -nostdin -v error -i '" + path + "' -f null -"));
}

}  // namespace
