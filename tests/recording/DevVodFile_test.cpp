// The stored-recording player end to end against the simulated device's
// stored-recording persona: start codes, pictures of every codec on the
// headless renderer, seeks and back mode, audio, callbacks, host settings,
// stops from every thread and the MP4 copy.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <sstream>

#include "CAmrDecoder.h"
#include "CDevVodFile.h"
#include "NVSMessages.h"
#include "RTSPErrors.h"
#include "platform/audio.h"
#include "platform/display.h"
#include "platform/socket.h"
#include "platform/timer.h"
#include "vod_support.h"

using namespace vodtest;
using devicesim::AudioCodec;
using devicesim::StoredRecording;
using devicesim::VodConfig;
using devicesim::VodDevice;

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

StoredRecording Rec(int encoding, AudioCodec audio = AudioCodec::None) {
  StoredRecording r;
  r.encoding = encoding;
  r.audio = audio;
  r.frames = 2000;
  r.keyInterval = 25;
  return r;
}

// What the callbacks saw.
struct Seen {
  std::mutex mu;
  struct Picture {
    int number;
    uint32_t ts;
    int w, h;
    long size;
  };
  std::vector<Picture> pictures;
  std::vector<FRAME_INFO> audio;
  std::vector<std::string> audioBytes;
  std::vector<RAW_INFO> raw;
  std::atomic<int> calls{0};
  std::atomic<int> afterStop{0};
  std::atomic<bool> stopped{false};
  long order[2] = {0, 0};
  std::function<void()> onPicture;

  void SetHook(std::function<void()> f) {
    std::lock_guard<std::mutex> g(mu);
    onPicture = std::move(f);
  }
  size_t Pictures() {
    std::lock_guard<std::mutex> g(mu);
    return pictures.size();
  }
  size_t Audio() {
    std::lock_guard<std::mutex> g(mu);
    return audio.size();
  }
};

long OnDecode(long second, BYTE* data, long size, FRAME_INFO* info, long first) {
  Seen* s = reinterpret_cast<Seen*>(first);
  ++s->calls;
  if (s->stopped) ++s->afterStop;
  s->order[1] = second;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> g(s->mu);
    if (info->nType == 5) {
      int n = devicesim::readFrameNumber(data, info->nWidth, info->nWidth, info->nHeight);
      s->pictures.push_back({n, info->dwTimeStamp, info->nWidth, info->nHeight, size});
      hook = s->onPicture;
    } else {
      s->audio.push_back(*info);
      s->audioBytes.push_back(std::string(reinterpret_cast<char*>(data), size_t(size)));
    }
  }
  if (hook) hook();
  return 0;
}

long OnRaw(long, BYTE*, long, RAW_INFO* info, long first) {
  Seen* s = reinterpret_cast<Seen*>(first);
  std::lock_guard<std::mutex> g(s->mu);
  s->raw.push_back(*info);
  return 0;
}

struct Player : ::testing::Test {
  void SetUp() override {
    NvsDisplayReset();
    NvsVirtualAudioReset();
    NvsVirtualAudioClearPlayed();
  }
  void TearDown() override {
    player.reset();
    if (dev) dev->stop();
  }
  void Start(VodConfig cfg) {
    dev.reset(new VodDevice(cfg));
    dev->start();
  }
  int Play(const char* name, HWND draw = nullptr, HWND msg = nullptr) {
    player->SetDecodeCallBack(&OnDecode, long(&seen), 77);
    player->SetRawDataCallBack(&OnRaw, long(&seen), 78);
    VOD_FILE_CONNECT_S c = FileConn(dev->port(), name, draw, msg);
    return player->StartVod(&c);
  }
  std::unique_ptr<VodDevice> dev;
  std::unique_ptr<CDevVodFile> player{new CDevVodFile()};
  Seen seen;
};

TEST_F(Player, StartCodes) {
  VodConfig cfg;
  cfg.recording = Rec(2);
  cfg.user = "u";
  cfg.password = "p";
  StoredRecording zero = Rec(2);
  zero.widthText = "0";
  cfg.store["zero"] = zero;
  StoredRecording big = Rec(2);
  big.heightText = "9000";
  cfg.store["big"] = big;
  Start(cfg);
  {
    VOD_FILE_CONNECT_S c = FileConn(dev->port(), "");
    EXPECT_EQ(-1, player->StartVod(&c));
    VOD_FILE_CONNECT_S d = FileConn(dev->port(), "a", nullptr, nullptr, "u", "p\rx");
    EXPECT_EQ(-1, player->StartVod(&d));
    EXPECT_EQ(-1, player->StartVod(nullptr));
    EXPECT_EQ(RET_ERR_CONNECT, player->Login(nullptr));
    EXPECT_EQ(0u, dev->record().connections.size());
  }
  {
    VOD_FILE_CONNECT_S c = FileConn(RefusedPort(), "a");
    EXPECT_EQ(RET_ERR_CONNECT, player->StartVod(&c));
    EXPECT_EQ(RET_ERR_CONNECT, player->Login(&c));
  }
  struct Case {
    const char* name;
    const char* pass;
    int code;
  } cases[] = {{"a", "wrong", RET_ERR_AUTH}, {"zero", "p", RET_ERR_RESOURCE}, {"big", "p", RET_ERR_RESOURCE}};
  for (const auto& k : cases) {
    VOD_FILE_CONNECT_S c = FileConn(dev->port(), k.name, nullptr, nullptr, "u", k.pass);
    EXPECT_EQ(k.code, player->StartVod(&c)) << k.name;
    EXPECT_EQ(0, player->IsVod());
  }
  dev->setHook([](int, const devicesim::Request& q, std::string& out) {
    if (q.method != "PLAY") return false;
    out = "RTSP/1.0 500 Internal Server Error\r\nCSeq: " + q.cseq() + "\r\n\r\n";
    return true;
  });
  VOD_FILE_CONNECT_S c = FileConn(dev->port(), "a", nullptr, nullptr, "u", "p");
  EXPECT_EQ(RET_ERR_STREAM, player->StartVod(&c));
  EXPECT_EQ(0, player->Login(&c));
}

struct CodecCase {
  int encoding;
  const char* name;
};

struct Pictures : Player, ::testing::WithParamInterface<CodecCase> {};

TEST_P(Pictures, DecodedDrawnAndNumbered) {
  VodConfig cfg;
  cfg.recording = Rec(GetParam().encoding);
  Start(cfg);
  NvsRecordingWindow win("vod");
  NvsTestSetWindowGeometry(win.GetHwnd(), RECT{0, 0, 352, 288}, POINT{0, 0}, 0);
  ASSERT_EQ(0, Play("rec", win.GetHwnd()));
  ASSERT_TRUE(WaitUntil([&] { return seen.Pictures() >= 10; }));
  player->StopVod();
  std::lock_guard<std::mutex> g(seen.mu);
  int last = -1;
  for (const auto& p : seen.pictures) {
    EXPECT_EQ(352, p.w);
    EXPECT_EQ(288, p.h);
    EXPECT_EQ(352 * 288 * 3 / 2, p.size);
    ASSERT_GE(p.number, 0);
    // The loop repeats every two key intervals; the timestamp names the
    // recording's frame.
    uint32_t n = (p.ts - VodDevice::kTimestampBase) / 3600;
    EXPECT_EQ(int(n % 50), p.number);
    EXPECT_GT(p.number, last);
    last = p.number;
  }
  EXPECT_EQ(77, seen.order[1]);
  // Raw frames: 1 H.264, 2 MPEG-4, 3 JPEG, with the frame's key flag (every
  // JPEG frame is a key frame).
  const int rawType = GetParam().encoding == 2 ? 1 : GetParam().encoding == 4 ? 2 : 3;
  int keys = 0, others = 0;
  for (const auto& r : seen.raw) {
    EXPECT_EQ(rawType, r.nType);
    EXPECT_EQ(352, r.nWidth);
    EXPECT_EQ(25, r.nFrameRate);
    (r.nKey ? keys : others)++;
  }
  EXPECT_GT(keys, 0);
  if (rawType == 3) {
    EXPECT_EQ(0, others);
  } else {
    EXPECT_GT(others, 0);
  }
  // The window shows the picture: quadrant means of the test picture.
  std::vector<uint32_t> px;
  int w = 0, h = 0;
  ASSERT_TRUE(NvsDisplayReadClient(win.GetHwnd(), &px, &w, &h));
  ASSERT_GT(w, 0);
  std::vector<uint8_t> y, u, v;
  devicesim::drawTestPicture(0, 352, 288, y, u, v);
  for (int q = 0; q < 4; ++q) {
    int x0 = (q & 1) * w / 2, y0 = (q >> 1) * h / 2;
    double got = 0, want = 0;
    int cnt = 0, wcnt = 0;
    for (int r = y0 + h / 8; r < y0 + h / 2; ++r)
      for (int c = x0; c < x0 + w / 2; ++c) {
        uint32_t p = px[size_t(r) * w + c];
        got += (((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 3.0;
        ++cnt;
      }
    for (int r = (q >> 1) * 144 + 18; r < (q >> 1) * 144 + 144; ++r)
      for (int c = (q & 1) * 176; c < (q & 1) * 176 + 176; ++c) {
        want += (y[size_t(r) * 352 + c] - 16) * 255.0 / 219.0;
        ++wcnt;
      }
    EXPECT_NEAR(want / wcnt, got / cnt, 20.0) << GetParam().name << " quadrant " << q;
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, Pictures,
                         ::testing::Values(CodecCase{2, "H264"}, CodecCase{4, "MPEG4"}, CodecCase{5, "MJPEG"}),
                         [](const ::testing::TestParamInfo<CodecCase>& i) { return std::string(i.param.name); });

TEST_F(Player, SizeChangeDrawnAtTheNewSize) {
  VodConfig cfg;
  cfg.recording = Rec(2);
  cfg.recording.switchAtFrame = 20;
  cfg.recording.switchWidth = 176;
  cfg.recording.switchHeight = 144;
  Start(cfg);
  NvsRecordingWindow win("vod");
  NvsTestSetWindowGeometry(win.GetHwnd(), RECT{0, 0, 352, 288}, POINT{0, 0}, 0);
  ASSERT_EQ(0, Play("rec", win.GetHwnd()));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(seen.mu);
    return !seen.pictures.empty() && seen.pictures.back().w == 176 && seen.pictures.size() > 25;
  }));
  player->StopVod();
  std::lock_guard<std::mutex> g(seen.mu);
  bool small = false;
  for (const auto& p : seen.pictures) {
    uint32_t n = (p.ts - VodDevice::kTimestampBase) / 3600;
    int w = n >= 20 ? 176 : 352, h = n >= 20 ? 144 : 288;
    EXPECT_EQ(w, p.w) << n;
    EXPECT_EQ(h, p.h) << n;
    EXPECT_EQ(long(w) * h * 3 / 2, p.size) << n;
    EXPECT_EQ(int(n >= 20 ? (n - 20) % 50 : n % 50), p.number) << n;
    small = small || w == 176;
  }
  EXPECT_TRUE(small);
}

TEST_F(Player, SeekRestartsAtAKeyFrameAndBackModeDropsPictures) {
  VodConfig cfg;
  cfg.recording = Rec(2, AudioCodec::PCMU);
  cfg.recording.keyInterval = 50;  // loop of 100 frames, key pictures at 0 and 50
  cfg.seekExact = true;            // the device continues at the asked frame: P frames first
  Start(cfg);
  ASSERT_EQ(0, Play("rec"));
  ASSERT_TRUE(WaitUntil([&] { return seen.Pictures() >= 3; }));
  TraceCapture trace;
  {
    std::lock_guard<std::mutex> g(seen.mu);
    seen.pictures.clear();
  }
  // 1 s at 25 fps: frame 25, a P frame. Nothing is shown before frame 50.
  ASSERT_EQ(0, player->SeekToDuration(1));
  ASSERT_TRUE(WaitUntil([&] { return seen.Pictures() >= 3; }));
  {
    std::lock_guard<std::mutex> g(seen.mu);
    for (const auto& p : seen.pictures) {
      uint32_t n = (p.ts - VodDevice::kTimestampBase) / 3600;
      EXPECT_EQ(int(n % 100), p.number);
      if (n >= 25 && n < 200) {
        EXPECT_GE(n, 50u) << "a P frame after the seek was shown";
      }
    }
  }
  EXPECT_TRUE(trace.Has("decode sps 0x7"));
  // Back mode: no pictures, audio still plays.
  player->StartAudioOut(1, "");
  player->EnterBackMode(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  size_t pics = seen.Pictures(), audio = seen.Audio();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(pics, seen.Pictures());
  EXPECT_GT(seen.Audio(), audio + 5);
  player->EnterBackMode(0);
  EXPECT_TRUE(WaitUntil([&] { return seen.Pictures() > pics; }));
}

TEST_F(Player, PauseResumeAndPositions) {
  VodConfig cfg;
  cfg.recording = Rec(4);
  Start(cfg);
  ASSERT_EQ(0, Play("rec"));
  ASSERT_TRUE(WaitUntil([&] { return seen.Pictures() >= 2; }));
  EXPECT_EQ(1, player->PauseVod(1));
  EXPECT_EQ(1, player->IsVodPause());
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  size_t n = seen.Pictures();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(seen.Pictures(), n + 1);
  unsigned long frame = player->GetNowVideoFrame();
  EXPECT_GT(frame, 0u);
  EXPECT_EQ(frame / 25, player->GetNowDuration());
  size_t before = dev->record().requests.size();
  EXPECT_EQ(80u, player->GetFileDuration());  // 2000 frames at 25
  EXPECT_EQ(before, dev->record().requests.size());
  EXPECT_EQ(2000u, player->GetVideoFrames());
  int w, h, fps;
  unsigned long frames;
  CString codec;
  EXPECT_EQ(1, player->GetFileVideoInfo(w, h, fps, frames, codec));
  EXPECT_EQ(352, w);
  EXPECT_EQ(25, fps);
  EXPECT_STREQ("MP4S", codec);
  EXPECT_EQ(1, player->PauseVod(0));
  EXPECT_TRUE(WaitUntil([&] { return seen.Pictures() > n + 3; }));
}

TEST_F(Player, AudioOfBothCodecsAndRawInfo) {
  for (AudioCodec ac : {AudioCodec::PCMU, AudioCodec::AMR}) {
    VodConfig cfg;
    cfg.recording = Rec(2, ac);
    cfg.recording.amrFrames = 3;
    Start(cfg);
    seen.audio.clear();
    seen.audioBytes.clear();
    seen.raw.clear();
    ASSERT_EQ(0, Play("rec"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0u, seen.Audio());  // audio only once it is on
    player->StartAudioOut(1, "");
    ASSERT_TRUE(WaitUntil([&] { return seen.Audio() >= 4; }));
    player->StopVod();
    dev->stop();
    auto loop = devicesim::audioLoop([&] {
      devicesim::AudioSettings a;
      a.codec = ac;
      a.amrMode = 7;
      a.amrFrames = 3;
      return a;
    }());
    std::unique_lock<std::mutex> g(seen.mu);
    for (const auto& i : seen.audio) {
      EXPECT_EQ(ac == AudioCodec::PCMU ? 7 : 8, i.nType);
      EXPECT_EQ(0, i.nWidth);
    }
    for (const auto& b : seen.audioBytes) EXPECT_EQ(ac == AudioCodec::PCMU ? 320u : 960u, b.size());
    if (ac == AudioCodec::PCMU) {
      // Equal to the G.711 mu-law expansion (ITU-T G.711), sample by sample,
      // 16-bit little-endian.
      ASSERT_FALSE(seen.audio.empty());
      size_t k0 = seen.audio[0].dwTimeStamp / loop->samplesPerPacket;
      for (size_t i = 0; i < seen.audioBytes.size(); ++i) {
        const std::string& payload = loop->payloads[(k0 + i) % loop->payloads.size()];
        std::string pcm;
        for (unsigned char c : payload) {
          unsigned u = ~c & 0xFFu;
          int t = ((int(u & 0x0F) << 3) + 0x84) << ((u >> 4) & 7);
          int v = (u & 0x80) ? 0x84 - t : t - 0x84;
          pcm.push_back(char(v & 0xFF));
          pcm.push_back(char((v >> 8) & 0xFF));
        }
        EXPECT_EQ(pcm, seen.audioBytes[i]) << i;
      }
    }
    if (ac == AudioCodec::AMR) {
      // Equal to the reference decoder's output, payload by payload, from
      // the first one played on.
      ASSERT_FALSE(seen.audio.empty());
      CAmrDecoder ref;
      size_t k0 = seen.audio[0].dwTimeStamp / loop->samplesPerPacket;
      for (size_t i = 0; i < seen.audioBytes.size(); ++i) {
        const std::string& payload = loop->payloads[(k0 + i) % loop->payloads.size()];
        ASSERT_EQ(1u + 3 + 3 * 31, payload.size());
        std::string pcm;
        for (int f = 0; f < 3; ++f) {
          BYTE frame[32];
          frame[0] = BYTE(payload[size_t(1 + f)]) & 0x7F;  // TOC without F: the storage header
          std::memcpy(frame + 1, payload.data() + 4 + 31 * f, 31);
          BYTE out[320] = {};
          ref.Decode(frame, 32, out, 320);
          pcm.append(reinterpret_cast<char*>(out), 320);
        }
        EXPECT_EQ(pcm, seen.audioBytes[i]) << i;
      }
    }
    bool videoKey = false, audioRaw = false;
    for (const auto& r : seen.raw) {
      if (r.nType == (ac == AudioCodec::PCMU ? 10 : 11)) {
        audioRaw = true;
        EXPECT_EQ(0, r.nWidth);
        EXPECT_EQ(0, r.nKey);
      }
      if (r.nType == 1 && r.nKey == 1) videoKey = true;
    }
    EXPECT_TRUE(videoKey);
    EXPECT_TRUE(audioRaw);
    g.unlock();
    player.reset(new CDevVodFile());
  }
}

TEST_F(Player, StopFromADecodeCallbackAndCycles) {
  VodConfig cfg;
  cfg.recording = Rec(2, AudioCodec::PCMU);
  Start(cfg);
  CDevVodFile* p = player.get();
  // A request that waits for a reply is refused at once on the receive
  // thread, and the stream flows on.
  std::atomic<int> asked{0};
  std::atomic<long> took{0};
  seen.SetHook([&] {
    if (asked++ == 0) {
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(0u, p->GetNowVideoFrame());
      EXPECT_EQ(0, p->PauseVod(1));
      EXPECT_EQ(-1, p->StartVod(nullptr));
      took = long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    }
  });
  ASSERT_EQ(0, Play("rec"));
  ASSERT_TRUE(WaitUntil([&] { return asked > 5; }));
  EXPECT_LT(took.load(), 200);
  // A stop from the callback: no callback after it, no deadlock.
  std::atomic<int> stops{0};
  seen.SetHook([&] {
    if (stops++ == 0) {
      p->StopVod();
      seen.stopped = true;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return seen.stopped.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(0, seen.afterStop.load());
  EXPECT_EQ(1, player->StopVod());
  seen.SetHook(nullptr);
  seen.stopped = false;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(0, Play("rec")) << i;
    player->StopVod();
  }
  seen.stopped = true;
  int calls = seen.calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls, seen.calls.load());
  // Destroyed while streaming.
  ASSERT_EQ(0, Play("rec"));
  player.reset();
}

TEST_F(Player, HostSettingsHoldAcrossTheStart) {
  VodConfig cfg;
  cfg.recording = Rec(2);
  Start(cfg);
  NvsRecordingWindow w("notice");
  EXPECT_EQ(1, player->SetSelectTimeOut(1));
  player->SetMessage(1, w.GetHwnd(), 0x500, 9);
  ASSERT_EQ(0, Play("rec", nullptr, w.GetHwnd()));
  EXPECT_EQ(1u, player->GetRTSPProtocolPointer()->RTSP_GetTimeOut());
  dev->closeConnection(dev->record().connections.back().id);
  ASSERT_TRUE(w.WaitFor(1, 3000));
  auto m = w.Messages();
  EXPECT_EQ(0x500u, m[0].msg);
  EXPECT_EQ(9u, m[0].wParam);
  EXPECT_EQ(0, m[0].lParam);
}

TEST_F(Player, CopyIntoMp4) {
  struct Case {
    int encoding;
    AudioCodec audio;
    const char* codec;
  } cases[] = {{2, AudioCodec::PCMU, "h264"}, {4, AudioCodec::None, "mpeg4"}, {5, AudioCodec::None, "mjpeg"}};
  char dir[] = "/tmp/vodcopyXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  for (const auto& k : cases) {
    VodConfig cfg;
    cfg.recording = Rec(k.encoding, k.audio);
    Start(cfg);
    NvsRecordingWindow w("copy");
    player->SetMessage(3, w.GetHwnd(), 0x600, 5);
    std::string path = std::string(dir) + "/sub/copy_" + k.codec + ".mp4";
    EXPECT_EQ(0, player->StartRecord(path.c_str()));  // not playing
    ASSERT_EQ(0, Play("rec"));
    EXPECT_EQ(0, player->StartRecord(""));
    ASSERT_EQ(1, player->StartRecord(path.c_str()));
    __int64 size = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(1, player->GetRecordFileSize(&size));
    EXPECT_EQ(1, player->StopRecord());
    EXPECT_EQ(0, player->GetRecordFileSize(&size));
    ASSERT_TRUE(w.WaitFor(1, 2000));
    auto m = w.Messages();
    EXPECT_EQ(0x600u, m[0].msg);
    EXPECT_EQ(5u, m[0].wParam);
    player->StopVod();
    dev->stop();
    std::string out = Shell("ffprobe -v error -show_entries stream=codec_name,width,height:format=duration "
                            "-of default=nw=1 '" + path + "'");
    EXPECT_NE(std::string::npos, out.find(std::string("codec_name=") + k.codec)) << out;
    EXPECT_NE(std::string::npos, out.find("width=352")) << out;
    if (k.audio == AudioCodec::PCMU) {
      EXPECT_NE(std::string::npos, out.find("codec_name=pcm_mulaw")) << out;
    }
    size_t d = out.find("duration=");
    ASSERT_NE(std::string::npos, d) << out;
    double dur = std::atof(out.c_str() + d + 9);
    EXPECT_GT(dur, 0.8) << out;
    EXPECT_LT(dur, 2.5) << out;
  }
  Shell(std::string("rm -rf '") + dir + "'");
}

TEST_F(Player, SnapshotFollowsTheFile) {
  VodConfig cfg;
  cfg.recording = Rec(5);
  Start(cfg);
  EXPECT_EQ(0, player->SnapShot("/tmp/none.jpg", 1, 80));  // no renderer
  NvsRecordingWindow win("snap");
  NvsTestSetWindowGeometry(win.GetHwnd(), RECT{0, 0, 352, 288}, POINT{0, 0}, 0);
  NvsRecordingWindow msgs("snapmsg");
  std::atomic<bool> existed{false};
  char dir[] = "/tmp/vodsnapXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string path = std::string(dir) + "/a/b.jpg";
  msgs.SetHook([&](UINT m, WPARAM, LPARAM) {
    if (m == 0x601) existed = access(path.c_str(), F_OK) == 0;
  });
  player->SetMessage(2, msgs.GetHwnd(), 0x601, 3);
  ASSERT_EQ(0, Play("rec", win.GetHwnd()));
  ASSERT_TRUE(WaitUntil([&] { return seen.Pictures() >= 3; }));
  int r = player->SnapShot(path.c_str(), 1, 80);
  if (r == 0) {
    Shell(std::string("rm -rf '") + dir + "'");
    GTEST_SKIP() << "the renderer's snapshot is not available";
  }
  EXPECT_TRUE(existed.load());
  std::string out = Shell("djpeg -pnm '" + path + "' | head -c 20 | head -2");
  EXPECT_NE(std::string::npos, out.find("352 288")) << out;
  Shell(std::string("rm -rf '") + dir + "'");
}

}  // namespace
