// The live view end to end against the simulated device on loopback: start
// and stop, decoding and drawing into a headless window, audio into the
// virtual sound device, faults, and the draw queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>

#include "CPreview_support.h"
#include "CTraceViewer.h"
#include "CAutoLock.h"
#include "core/DecoderLock.h"
#include "NVSMessages.h"
#include "RTSPErrors.h"
#include "TraceSite.h"
#include "audio_trace_capture.h"
#include "platform/timer.h"
#include "platform/testhooks.h"
#include "recording/player_fixtures.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NVS_HAVE_LSAN 1
#endif
#endif
#if !defined(NVS_HAVE_LSAN) && defined(__SANITIZE_ADDRESS__)
#define NVS_HAVE_LSAN 1
#endif
#if NVS_HAVE_LSAN
#include <sanitizer/lsan_interface.h>
#endif

using namespace devicesim;
using namespace lvtest;

namespace {

class LiveView : public ::testing::Test {
 protected:
  void SetUp() override {
    NvsDisplayReset();
    NvsVirtualAudioReset();
    NvsVirtualAudioClearPlayed();
  }
  void TearDown() override {
    view.reset();
    if (dev) dev->stop();
    NvsClearTestClock();
  }
  void StartDevice(const Profile& p, const std::string& user = "", const std::string& pass = "") {
    DeviceConfig cfg;
    cfg.profile = p;
    cfg.user = user;
    cfg.password = pass;
    dev.reset(new Device(cfg));
    dev->start();
  }
  std::unique_ptr<Device> dev;
  std::unique_ptr<CPreview> view{new CPreview()};
};

TEST_F(LiveView, BadRecordsGive1001WithoutConnecting) {
  StartDevice(MakeProfile(VideoCodec::H264, AudioCodec::PCMU));
  PREVIEW_CONNECT_S ok = Conn(dev->port(), "live", 1);
  struct Row {
    const char* name;
    std::function<void(PREVIEW_CONNECT_S&)> change;
    bool null;
  } rows[] = {
      {"null record", [](PREVIEW_CONNECT_S&) {}, true},
      {"transport 3", [](PREVIEW_CONNECT_S& r) { r.nConnectType = 3; }, false},
      {"transport -1", [](PREVIEW_CONNECT_S& r) { r.nConnectType = -1; }, false},
      {"empty address", [](PREVIEW_CONNECT_S& r) { r.szDevIP[0] = 0; }, false},
      {"CR in password", [](PREVIEW_CONNECT_S& r) { std::strcpy(r.szPassword, "a\rb"); }, false},
      {"LF in stream", [](PREVIEW_CONNECT_S& r) { std::strcpy(r.szStreamName, "live\nX: y"); }, false},
      {"unterminated user", [](PREVIEW_CONNECT_S& r) { std::memset(r.szUserName, 'u', 260); }, false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    PREVIEW_CONNECT_S rec = ok;
    r.change(rec);
    EXPECT_EQ(RET_RTSPERR_PARAM, view->StartPreview(r.null ? nullptr : &rec));
    EXPECT_EQ(0, view->IsPreview());
    NVR_CONNECT_S nvr;
    std::memset(&nvr, 0, sizeof(nvr));
    nvr.nConnectType = rec.nConnectType;
    std::memcpy(nvr.szNvrIP, rec.szDevIP, sizeof(nvr.szNvrIP));
    std::memcpy(nvr.szStreamName, rec.szStreamName, sizeof(nvr.szStreamName));
    if (std::string(r.name) != "CR in password" && std::string(r.name) != "unterminated user") {
      EXPECT_EQ(RET_RTSPERR_PARAM, view->StartNvrPreview(r.null ? nullptr : &nvr));
      EXPECT_EQ(0, view->IsPreview());
    }
  }
  EXPECT_TRUE(dev->record().connections.empty());
  EXPECT_EQ(1, view->StopPreview());
}

TEST_F(LiveView, StartFailuresGiveTheirCodesAndLeaveNothing) {
  DrawWindow draw;
  // A port nobody listens on.
  {
    Device probe;
    probe.start();
    uint16_t port = probe.port();
    probe.stop();
    PREVIEW_CONNECT_S r = Conn(port, "live", 1, draw.Hwnd());
    EXPECT_EQ(RET_ERR_CONNECT, view->StartPreview(&r));
    EXPECT_EQ(0, view->IsPreview());
  }
  StartDevice(MakeProfile(VideoCodec::H264, AudioCodec::PCMU), "admin", "right");
  AudioTraceCapture traces;
  PREVIEW_CONNECT_S wrong = Conn(dev->port(), "live", 1, draw.Hwnd(), nullptr, "admin", "wrong-secret");
  EXPECT_EQ(RET_ERR_AUTH, view->StartPreview(&wrong));
  EXPECT_EQ(0, view->IsPreview());
  for (auto& l : traces.Lines()) EXPECT_EQ(std::string::npos, l.text.find("wrong-secret")) << l.text;

  Rule refuse;
  refuse.method = "SETUP";
  refuse.reply.status = 461;
  dev->addRule(refuse);
  PREVIEW_CONNECT_S right = Conn(dev->port(), "live", 1, draw.Hwnd(), nullptr, "admin", "right");
  EXPECT_EQ(RET_ERR_STREAM, view->StartPreview(&right));
  EXPECT_EQ(0, view->IsPreview());
  dev->clearRules();
  // Every failed start closed its connection.
  EXPECT_TRUE(dev->waitFor([](const Record& r) {
    for (auto& c : r.connections)
      if (c.open) return false;
    return true;
  }));

  // Through a recorder: the same codes, and the device sees the close.
  NVR_CONNECT_S nvr;
  std::memset(&nvr, 0, sizeof(nvr));
  nvr.hDrawWnd = draw.Hwnd();
  nvr.nConnectType = 1;
  nvr.nPort = dev->port();
  std::strcpy(nvr.szNvrIP, "127.0.0.1");
  std::strcpy(nvr.szStreamName, "live");
  dev->addRule(refuse);
  int r = view->StartNvrPreview(&nvr);
  EXPECT_TRUE(r == RET_ERR_AUTH || r == RET_ERR_STREAM) << r;
  EXPECT_EQ(0, view->IsPreview());
  EXPECT_TRUE(dev->waitFor([](const Record& rec) {
    for (auto& c : rec.connections)
      if (c.open) return false;
    return true;
  }));
}

TEST_F(LiveView, NvrPreviewThroughARecorderDrawsThePictures) {
  DeviceConfig cfg;
  cfg.persona = Persona::Recorder;
  cfg.profile = MakeProfile(VideoCodec::H264, AudioCodec::PCMU);
  cfg.profile.video.colourPattern = true;
  dev.reset(new Device(cfg));
  dev->start();
  DrawWindow draw;
  NVR_CONNECT_S nvr;
  std::memset(&nvr, 0, sizeof(nvr));
  nvr.hDrawWnd = draw.Hwnd();
  nvr.nConnectType = 1;
  nvr.nPort = dev->port();
  std::strcpy(nvr.szNvrIP, "127.0.0.1");
  std::strcpy(nvr.szStreamName, "ch3");
  ASSERT_EQ(0, view->StartNvrPreview(&nvr));
  EXPECT_EQ(1, view->IsPreview());
  ASSERT_TRUE(WaitUntil([&] { return NvsDisplayGetStats().blits > 3; }, 5000));
  EXPECT_EQ(352u, view->GetVideoWidth());
  std::string why;
  EXPECT_TRUE(WaitUntil([&] { return draw.ShowsColourPattern(352, 288, &why); }, 3000)) << why;
  // The request URL names the recorder and the stream, with no credentials.
  Record rec = dev->record();
  ASSERT_FALSE(rec.requests.empty());
  EXPECT_EQ("rtsp://127.0.0.1/ch3", rec.requests[0].request.url);
  EXPECT_EQ(1, view->StopPreview());
  EXPECT_EQ(0, view->IsPreview());
}

TEST_F(LiveView, PictureTooLargeForTheDisplayGives1036) {
  Profile big = MakeProfile(VideoCodec::H264, AudioCodec::None, 2560, 1440);
  big.video.keyInterval = 2;
  big.video.loopFrames = 2;
  StartDevice(big);
  DrawWindow draw;
  PREVIEW_CONNECT_S r = Conn(dev->port(), "live", 1, draw.Hwnd());
  EXPECT_EQ(RET_ERR_RESOURCE, view->StartPreview(&r));
  EXPECT_EQ(0, view->IsPreview());
  EXPECT_TRUE(dev->waitFor([](const Record& rec) { return !rec.connections.empty() && !rec.connections[0].open; }));
}

struct StreamRow {
  const char* name;
  VideoCodec video;
  AudioCodec audio;
  int transport;
};

// The test list names a case by its name, not by a dump of its bytes.
inline void PrintTo(const StreamRow& c, std::ostream* os) { *os << c.name; }

class Streams : public LiveView, public ::testing::WithParamInterface<StreamRow> {};

TEST_P(Streams, DecodesDrawsAndPlays) {
  const StreamRow& row = GetParam();
  StartDevice(MakeProfile(row.video, row.audio));
  DrawWindow draw;
  PREVIEW_CONNECT_S r = Conn(dev->port(), "live", row.transport, draw.Hwnd());
  ASSERT_EQ(0, view->StartPreview(&r));
  view->StartAudioOut(1, "");
  EXPECT_EQ(1, view->IsPreview());
  EXPECT_EQ(1, view->IsPassAuth());
  ASSERT_TRUE(WaitUntil([&] { return view->IsConnected() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return NvsDisplayGetStats().blits > 3; }, 5000));
  EXPECT_EQ(352u, view->GetVideoWidth());
  EXPECT_EQ(288u, view->GetVideoHeight());
  // The picture on the window is the device's test picture (its top row of
  // number blocks aside).
  double shown[4], want[4];
  ASSERT_TRUE(draw.Quadrants(shown));
  PictureQuadrants(0, 352, 288, want);
  for (int q = 2; q < 4; ++q) EXPECT_NEAR(want[q], shown[q], 20.0) << "quadrant " << q;
  if (row.audio != AudioCodec::None) {
    EXPECT_TRUE(WaitUntil([] { return PlayedSound() > 1000; }, 5000)) << PlayedSound();
  }
  EXPECT_EQ(1, view->StopPreview());
  EXPECT_EQ(0, view->IsPreview());
  EXPECT_EQ(0, view->IsConnected());
  EXPECT_EQ(1, view->StopPreview());
}

INSTANTIATE_TEST_SUITE_P(
    Live, Streams,
    ::testing::Values(StreamRow{"h264_pcmu_tcp", VideoCodec::H264, AudioCodec::PCMU, 1},
                      StreamRow{"h264_amr_udp", VideoCodec::H264, AudioCodec::AMR, 0},
                      StreamRow{"mpeg4_pcmu_udp", VideoCodec::MPEG4, AudioCodec::PCMU, 0},
                      StreamRow{"mpeg4_amr_tcp", VideoCodec::MPEG4, AudioCodec::AMR, 1},
                      StreamRow{"mjpeg_amr_tcp", VideoCodec::MJPEG, AudioCodec::AMR, 1},
                      StreamRow{"mjpeg_pcmu_udp", VideoCodec::MJPEG, AudioCodec::PCMU, 0}),
    [](const ::testing::TestParamInfo<StreamRow>& i) { return std::string(i.param.name); });

// The coloured test picture: each quadrant's chroma must reach the window
// (a U/V swap or a wrong chroma layout for odd sizes shows here).
struct ColourRow {
  const char* name;
  VideoCodec video;
  int width, height;
  int transport;
};

// The test list names a case by its name, not by a dump of its bytes.
inline void PrintTo(const ColourRow& c, std::ostream* os) { *os << c.name; }

class Colours : public LiveView, public ::testing::WithParamInterface<ColourRow> {};

TEST_P(Colours, ChromaReachesTheWindow) {
  const ColourRow& row = GetParam();
  Profile p = MakeProfile(row.video, AudioCodec::None, row.width, row.height);
  p.video.colourPattern = true;
  StartDevice(p);
  DrawWindow draw;
  PREVIEW_CONNECT_S r = Conn(dev->port(), "live", row.transport, draw.Hwnd());
  ASSERT_EQ(0, view->StartPreview(&r));
  ASSERT_TRUE(WaitUntil([&] { return NvsDisplayGetStats().blits > 3; }, 5000));
  EXPECT_EQ(unsigned(row.width), view->GetVideoWidth());
  EXPECT_EQ(unsigned(row.height), view->GetVideoHeight());
  std::string why;
  EXPECT_TRUE(WaitUntil([&] { return draw.ShowsColourPattern(row.width, row.height, &why); }, 3000)) << why;
  EXPECT_EQ(1, view->StopPreview());
}

INSTANTIATE_TEST_SUITE_P(Live, Colours,
                         ::testing::Values(ColourRow{"h264_352x288", VideoCodec::H264, 352, 288, 1},
                                           ColourRow{"mpeg4_odd_175x143", VideoCodec::MPEG4, 175, 143, 1},
                                           ColourRow{"mpeg4_176x144_udp", VideoCodec::MPEG4, 176, 144, 0},
                                           ColourRow{"mjpeg_352x288", VideoCodec::MJPEG, 352, 288, 1}),
                         [](const ::testing::TestParamInfo<ColourRow>& i) { return std::string(i.param.name); });

TEST_F(LiveView, KeyWaitAndDecoderReopen) {
  // A P-first start with the in-band parameter sets dropped: the first key
  // unit is an IDR, which re-opens and primes the decoder.
  Profile p = MakeProfile(VideoCodec::H264, AudioCodec::None);
  p.startFrame = 5;
  StartDevice(p);
  Faults f;
  f.rtpFilter = [](int track, std::string& pkt) {
    if (track != 0 || pkt.size() < 13) return true;
    int t = uint8_t(pkt[12]) & 0x1F;
    return t != 7 && t != 8;
  };
  dev->setFaults(f);
  DrawWindow draw;
  AudioTraceCapture traces;
  PREVIEW_CONNECT_S r = Conn(dev->port(), "live", 1, draw.Hwnd());
  ASSERT_EQ(0, view->StartPreview(&r));
  ASSERT_TRUE(WaitUntil([&] { return view->IsConnected() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Mid-GOP: nothing drawn before the key unit (20 pictures away).
  EXPECT_EQ(0, NvsDisplayGetStats().blits);
  CPreviewTestPeer peer(*view);
  // The waits end at the first picture drawn; their length only bounds how
  // slow a loaded machine may be to get there.
  ASSERT_TRUE(WaitUntil([&] { return NvsDisplayGetStats().blits > 0; }, 15000));
  EXPECT_EQ(0, peer.WaitKey());
  EXPECT_EQ(1, traces.Count(TRACE_LEVEL_WARN, "decode sps 0x5"));
  view->StopPreview();

  // With the parameter sets in band the SPS ends the wait: no re-open.
  dev->setFaults(Faults());
  traces.Clear();
  NvsDisplayReset();
  ASSERT_EQ(0, view->StartPreview(&r));
  ASSERT_TRUE(WaitUntil([&] { return NvsDisplayGetStats().blits > 0; }, 15000));
  EXPECT_EQ(0, traces.Count(TRACE_LEVEL_WARN, "decode sps 0x5"));
}

TEST_F(LiveView, SizeChangeDrawsAtTheNewSize) {
  StartDevice(MakeProfile(VideoCodec::H264, AudioCodec::None));
  DrawWindow draw;
  PREVIEW_CONNECT_S r = Conn(dev->port(), "live", 1, draw.Hwnd());
  ASSERT_EQ(0, view->StartPreview(&r));
  view->SetRealTime(0);
  ASSERT_TRUE(WaitUntil([&] { return NvsDisplayGetStats().blits > 2; }));
  VideoSettings vs;
  vs.width = 176;
  vs.height = 144;
  vs.colourPattern = true;
  dev->setVideo(vs);
  EXPECT_TRUE(WaitUntil([&] { return view->GetVideoWidth() == 176 && view->GetVideoHeight() == 144; }));
  int before = NvsDisplayGetStats().blits;
  EXPECT_TRUE(WaitUntil([&] { return NvsDisplayGetStats().blits > before + 3; }));
  // The pictures after the change are drawn whole at the new size.
  std::string why;
  EXPECT_TRUE(WaitUntil([&] { return draw.ShowsColourPattern(176, 144, &why); }, 3000)) << why;
}

TEST_F(LiveView, AssistWindowShowsTheSamePictures) {
  StartDevice(MakeProfile(VideoCodec::H264, AudioCodec::None));
  DrawWindow draw;
  DrawWindow assist(176, 144);
  NvsTestSetWindowGeometry(assist.Hwnd(), RECT{0, 0, 176, 144}, POINT{800, 0}, 0);
  PREVIEW_CONNECT_S r = Conn(dev->port(), "live", 1, draw.Hwnd());
  ASSERT_EQ(0, view->StartPreview(&r));
  ASSERT_TRUE(WaitUntil([&] { return NvsDisplayGetStats().blits > 0; }));
  EXPECT_EQ(0, view->StartAssistPreview(reinterpret_cast<HWND>(0x7777), 1));
  ASSERT_EQ(1, view->StartAssistPreview(assist.Hwnd(), 1));
  double want[4], shown[4];
  PictureQuadrants(0, 352, 288, want);
  EXPECT_TRUE(WaitUntil([&] { return assist.Quadrants(shown) && std::fabs(shown[3] - want[3]) < 20; }))
      << shown[3] << " vs " << want[3];
  EXPECT_EQ(1, view->StartAssistPreview(nullptr, 0));
  EXPECT_EQ(1, view->StopPreview());
}

TEST_F(LiveView, AssistMadeBeforeTheFirstPictureTakesTheDecodedSize) {
  // No size line: 352x288 is assumed, the stream is 176x144. The assist
  // renderer made before the first picture must be made again at 176x144
  // (else it reads a 352x288 picture out of the decoder's smaller one).
  Profile p = MakeProfile(VideoCodec::H264, AudioCodec::None, 176, 144);
  p.sdp.framesize = false;
  p.video.colourPattern = true;
  StartDevice(p);
  Faults hold;
  hold.silenceVideo = true;
  dev->setFaults(hold);
  DrawWindow draw;
  DrawWindow assist(176, 144);
  NvsTestSetWindowGeometry(assist.Hwnd(), RECT{0, 0, 176, 144}, POINT{800, 0}, 0);
  PREVIEW_CONNECT_S r = Conn(dev->port(), "live", 1, draw.Hwnd());
  ASSERT_EQ(0, view->StartPreview(&r));
  EXPECT_EQ(352u, view->GetVideoWidth()) << "the described size before the first picture";
  ASSERT_EQ(1, view->StartAssistPreview(assist.Hwnd(), 1));
  dev->setFaults(Faults());
  ASSERT_TRUE(WaitUntil([&] { return NvsDisplayGetStats().blits > 4; }));
  EXPECT_EQ(176u, view->GetVideoWidth());
  std::string why;
  EXPECT_TRUE(WaitUntil([&] { return assist.ShowsColourPattern(176, 144, &why); }, 3000)) << why;
  EXPECT_TRUE(draw.ShowsColourPattern(176, 144, &why)) << why;
  EXPECT_EQ(1, view->StopPreview());
}

TEST_F(LiveView, DeviceCloseRaisesTheNoticeAndTheViewKeepsRunning) {
  StartDevice(MakeProfile(VideoCodec::H264, AudioCodec::PCMU));
  DrawWindow draw;
  NvsRecordingWindow msg("notices");
  PREVIEW_CONNECT_S r = Conn(dev->port(), "live", 1, draw.Hwnd(), msg.GetHwnd());
  ASSERT_EQ(0, view->StartPreview(&r));
  ASSERT_TRUE(WaitUntil([&] { return view->IsConnected() == 1; }));
  dev->closeConnection(1);
  EXPECT_TRUE(msg.WaitFor(1, 5000));
  bool notice = false;
  for (auto& m : msg.Messages()) notice |= m.msg == WM_PACKETLOSS;
  EXPECT_TRUE(notice);
  EXPECT_EQ(1, view->IsPreview());
  EXPECT_EQ(1, view->StopPreview());
}

TEST_F(LiveView, ServerCloseStopsTheViewWithinABound) {
  StartDevice(MakeProfile(VideoCodec::H264, AudioCodec::PCMU));
  DrawWindow draw;
  PREVIEW_CONNECT_S r = Conn(dev->port(), "live", 0, draw.Hwnd());
  ASSERT_EQ(0, view->StartPreview(&r));
  ASSERT_TRUE(WaitUntil([&] { return view->IsConnected() == 1; }));
  // The session's receive thread reports the close; the watchdog stops.
  std::thread receive([&] { view->OnSocketClosedByServer(); });
  receive.join();
  EXPECT_TRUE(WaitUntil([&] { return view->IsPreview() == 0; }, 3000));
  EXPECT_EQ(0, view->IsConnected());
  EXPECT_TRUE(dev->waitFor([](const Record& rec) { return !rec.connections[0].open; }));
  // It can be started again afterwards, and a session closed under the
  // view by the disconnect flag still stops at once.
  ASSERT_EQ(0, view->StartPreview(&r));
  EXPECT_TRUE(WaitUntil([&] { return view->IsConnected() == 1; }));
  view->GetRTSPProtocolPointer()->RTSP_SetDisconnectFlag();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(1, view->StopPreview());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(0, view->IsPreview());
}

TEST_F(LiveView, CyclesRestartAndDestructionWhileStreaming) {
  StartDevice(MakeProfile(VideoCodec::H264, AudioCodec::PCMU, 176, 144));
  DrawWindow draw(176, 144);
  PREVIEW_CONNECT_S r = Conn(dev->port(), "live", 1, draw.Hwnd());
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(0, view->StartPreview(&r));
    if (i % 2 == 0) {
      ASSERT_EQ(0, view->StartPreview(&r));  // on a running view: restarts
    }
    if (i % 5 == 0) {
      ASSERT_TRUE(WaitUntil([&] { return view->IsConnected() == 1; }));
    }
    EXPECT_EQ(1, view->StopPreview());
    EXPECT_EQ(1, view->StopPreview());
  }
  ASSERT_EQ(0, view->StartPreview(&r));
  ASSERT_TRUE(WaitUntil([&] { return view->IsConnected() == 1; }));
  view.reset();  // destroyed while streaming
  EXPECT_TRUE(dev->waitFor([](const Record& rec) {
    for (auto& c : rec.connections)
      if (c.open) return false;
    return true;
  }));
}

TEST_F(LiveView, WatchdogReportsSilenceAtTheSecondCheck) {
  StartDevice(MakeProfile(VideoCodec::H264, AudioCodec::PCMU, 176, 144));
  DrawWindow draw(176, 144);
  PREVIEW_CONNECT_S r = Conn(dev->port(), "live", 1, draw.Hwnd());
  // A second view whose stream never sends anything is never reported.
  Faults silent;
  silent.silenceVideo = silent.silenceAudio = true;
  CPreview quiet;
  DrawWindow quietDraw(176, 144);
  ASSERT_EQ(0, view->StartPreview(&r));
  ASSERT_TRUE(WaitUntil([&] { return view->IsConnected() == 1; }));
  dev->setFaults(silent);
  PREVIEW_CONNECT_S q = Conn(dev->port(), "live", 1, quietDraw.Hwnd());
  ASSERT_EQ(0, quiet.StartPreview(&q));
  // One watchdog period (60 s) in 0.6 s.
  NvsSetTestClock(0, 100.0);
  EXPECT_TRUE(WaitUntil([&] { return draw.Count(WM_RTSP_ABNORMAL) >= 1; }, 4000));
  EXPECT_TRUE(WaitUntil([&] { return draw.Count(WM_RTSP_ABNORMAL) >= 2; }, 4000));
  NvsClearTestClock();
  for (auto& m : draw.win.Messages()) {
    if (m.msg != WM_RTSP_ABNORMAL) continue;
    EXPECT_EQ(0u, m.wParam);
    EXPECT_EQ(0, m.lParam);
  }
  EXPECT_EQ(0, quiet.IsConnected());
  EXPECT_EQ(0, quietDraw.Count(WM_RTSP_ABNORMAL));
  EXPECT_EQ(1, view->IsPreview());
}

// ---- the draw queue and the audio path, without a device ----------------------

TEST(LiveViewLifetime, ANeverStartedViewFreesWhatItMade) {
  NvsDisplayReset();
  lvtest::DrawWindow assist(176, 144);
  {
    CPreview v;
    EXPECT_EQ(1, v.StartAssistPreview(assist.Hwnd(), 1));
    EXPECT_EQ(1, v.NewRawDataMem());
    EXPECT_EQ(1, v.InitAudioOut());
  }
  {
    CPreview v;  // InitAudioOut alone makes the PCM buffer
    EXPECT_EQ(1, v.InitAudioOut());
  }
#if NVS_HAVE_LSAN
  EXPECT_EQ(0, __lsan_do_recoverable_leak_check()) << "the view's buffers and renderer leaked";
#endif
}

TEST(DecoderSetUp, ASlowViewerDoesNotHoldOtherDecoderOpenings) {
  // The view traces its decoder set-up; a viewer that takes a second for
  // that text must not keep another decoder from opening meanwhile.
  NvsTraceResetViewerCache();
  NvsTraceSetSendTimeout(3000);
  std::atomic<bool> held{false};
  {
    NvsPumpWindow viewer("DT ", [&](HWND, UINT m, WPARAM, LPARAM l) -> LRESULT {
      if (m != WM_COPYDATA) return 0;
      auto* cds = reinterpret_cast<COPYDATASTRUCT*>(l);
      std::string text(static_cast<const char*>(cds->lpData), cds->cbData);
      if (text.find("InitDecode H264") != std::string::npos) {
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      }
      return 1;
    });
    CPreview v;
    CPreviewTestPeer peer(v);
    peer.SetEncoding(2);
    std::thread setUp([&] { EXPECT_EQ(1, v.InitDecode(352, 288)); });
    ASSERT_TRUE(lvtest::WaitUntil([&] { return held.load(); }, 3000));
    // Another view's decoder opening takes the process-wide lock at once.
    auto t0 = std::chrono::steady_clock::now();
    {
      CAutoLock dec(&NvsDecoderLock());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500))
        << "the decoder lock waited for the viewer";
    setUp.join();
  }
  NvsTraceResetViewerCache();
  NvsTraceSetSendTimeout(0);
}

TEST(DrawQueue, ThresholdsAndTicks) {
  CPreview view;
  CPreviewTestPeer peer(view);
  peer.SetRunning(1);
  view.SetRealTime(0);
  auto queue = [&](int n) {
    peer.Filled().clear();
    for (int i = 0; i < n; ++i) peer.Filled().push_back(NvsNewPicture(352, 288));
  };
  // Default threshold 1: one tick draws two of three.
  queue(3);
  view.OnTimerDraw();
  EXPECT_EQ(1u, peer.Filled().size());
  // 15 and -1 change nothing.
  view.SetImageBufferThreshhold(15);
  view.SetImageBufferThreshhold(-1);
  EXPECT_EQ(1, peer.Threshold());
  EXPECT_EQ(0, peer.Buffering());
  // Threshold 0: each tick drains the queue, once it grew past 0.
  view.SetImageBufferThreshhold(0);
  queue(5);
  view.OnTimerDraw();
  EXPECT_EQ(0u, peer.Filled().size());
  // Threshold 3: nothing is drawn until more than three are queued.
  view.SetImageBufferThreshhold(3);
  queue(3);
  view.OnTimerDraw();
  EXPECT_EQ(3u, peer.Filled().size());
  queue(5);
  view.OnTimerDraw();
  EXPECT_EQ(3u, peer.Filled().size());
  // Not running: nothing is drawn, the position still moves.
  peer.SetRunning(0);
  unsigned pos = peer.Position();
  view.OnTimerDraw();
  EXPECT_EQ(3u, peer.Filled().size());
  EXPECT_EQ(pos + 40, peer.Position());
}

TEST(DrawQueue, QueuedPicturesAreTheDecodedOnesInOrder) {
  // Numbered pictures decoded by the view with nothing drawing them: the
  // queue holds each decoded picture, not a buffer the decoder writes again.
  std::vector<mp4test::Packet> packets = playertest::EncodeNumbered(mp4test::Vc::H264, 176, 144, 20, 10);
  ASSERT_EQ(20u, packets.size());
  AudioTraceCapture traces;
  CPreview view;
  CPreviewTestPeer peer(view);
  peer.SetRunning(1);
  peer.SetEncoding(2);  // H.264
  view.SetRealTime(0);
  ASSERT_EQ(1, view.InitDecode(176, 144));
  for (size_t i = 0; i < packets.size(); ++i) {
    mp4test::Bytes unit = packets[i].data;
    EXPECT_EQ(1, view.DecDraw(unit.data(), int(unit.size()), 1, packets[i].key ? 1 : 0, DWORD(i * 40))) << i;
  }
  std::vector<int> want(15);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(want, peer.QueuedNumbers()) << "fifteen held, the newest five dropped";
  EXPECT_EQ(5, traces.Count(TRACE_LEVEL_VERBOSE, "image queue is full"));
  // A tick draws them oldest first, down to the threshold (1).
  playertest::DrawObserver drawn;
  ASSERT_NE(nullptr, peer.Renderer());
  peer.Renderer()->SetDrawCallBack(&playertest::DrawObserver::Callback, drawn.Value(), 0);
  view.OnTimerDraw();
  want.resize(14);
  EXPECT_EQ(want, drawn.Ids());
  EXPECT_EQ(std::vector<int>{14}, peer.QueuedNumbers());
}

TEST(DrawQueue, TimerPeriodFollowsTheFrameRate) {
  CPreview view;
  CPreviewTestPeer peer(view);
  struct {
    int fps, ms;
  } rows[] = {{0, 40}, {-3, 40}, {25, 40}, {30, 33}, {5000, 1}};
  for (auto& r : rows) {
    peer.SetFrameRate(r.fps);
    EXPECT_EQ(r.ms, peer.Interval()) << r.fps;
  }
}

// ITU-T G.711 mu-law to 16-bit linear.
int16_t UlawToLinear(unsigned char u) {
  u = static_cast<unsigned char>(~u);
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return static_cast<int16_t>((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

// The non-zero 16-bit samples of played bytes: the silence between writes
// goes (so do the tone's own zero samples, on both sides of a comparison).
std::vector<int16_t> NonZeroSamples(const std::vector<BYTE>& bytes) {
  std::vector<int16_t> out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    int16_t v;
    std::memcpy(&v, &bytes[i], 2);
    if (v != 0) out.push_back(v);
  }
  return out;
}

TEST(AudioPath, G711AndAmrReachTheSoundDevice) {
  NvsVirtualAudioReset();
  NvsVirtualAudioClearPlayed();
  CPreview view;
  CPreviewTestPeer peer(view);
  peer.SetRunning(1);
  ASSERT_EQ(1, view.InitAudioOut());
  AudioSettings as;
  auto pcmu = audioLoop(as);
  // Before StartAudioOut nothing is played.
  for (int i = 0; i < 10; ++i) {
    std::string p = pcmu->payloads[size_t(i)];
    EXPECT_EQ(1, view.DecDraw(reinterpret_cast<BYTE*>(&p[0]), int(p.size()), 0, 0, 0));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(0u, PlayedSound());
  view.StartAudioOut(1, "");
  // 50 packets (1 s) at their pace; the played PCM is the G.711 decode of
  // every one of them, in order (an independent decoder gives the reference).
  std::vector<int16_t> want;
  for (int i = 0; i < 50; ++i) {
    std::string p = pcmu->payloads[size_t(i % pcmu->payloads.size())];
    ASSERT_EQ(160u, p.size());
    for (unsigned char c : p) want.push_back(UlawToLinear(c));
    EXPECT_EQ(1, view.DecDraw(reinterpret_cast<BYTE*>(&p[0]), int(p.size()), 0, 0, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<BYTE> wantBytes(want.size() * 2);
  std::memcpy(wantBytes.data(), want.data(), wantBytes.size());
  want = NonZeroSamples(wantBytes);
  std::vector<int16_t> got;
  EXPECT_TRUE(WaitUntil([&] {
    got = NonZeroSamples(NvsVirtualAudioPlayedBytes());
    return got.size() >= want.size();
  }, 3000)) << got.size() << " of " << want.size() << " samples played";
  // Every sample once, none lost or repeated: a lost packet shortens it.
  EXPECT_EQ(want.size(), got.size());
  size_t same = 0;
  for (size_t i = 0; i < std::min(want.size(), got.size()); ++i) same += want[i] == got[i];
  EXPECT_EQ(want.size(), same) << "the played samples are the decoded packets, in order";

  // AMR: 2 x mode 7 in 65 bytes; 64 bytes, FT 8 and 13 frames are refused.
  as.codec = AudioCodec::AMR;
  as.amrFrames = 2;
  auto amr = audioLoop(as);
  peer.SetAudio(1, 151);
  std::string p = amr->payloads[3];
  ASSERT_EQ(65u, p.size());
  EXPECT_EQ(1, view.DecDraw(reinterpret_cast<BYTE*>(&p[0]), 65, 0, 0, 0));
  EXPECT_EQ(0, view.DecDraw(reinterpret_cast<BYTE*>(&p[0]), 64, 0, 0, 0));
  std::string ft8 = p;
  ft8[2] = char((8 << 3) | 4);
  EXPECT_EQ(0, view.DecDraw(reinterpret_cast<BYTE*>(&ft8[0]), 65, 0, 0, 0));
  std::string thirteen(1, char(0xF0));
  for (int i = 0; i < 12; ++i) thirteen += char(0xBC);
  thirteen += char(0x3C);
  thirteen += std::string(13 * 31, '\0');
  EXPECT_EQ(0, view.DecDraw(reinterpret_cast<BYTE*>(&thirteen[0]), int(thirteen.size()), 0, 0, 0));
  // Session and description disagree about AMR: nothing is decoded.
  peer.SetAudio(0, 151);
  EXPECT_EQ(1, view.DecDraw(reinterpret_cast<BYTE*>(&p[0]), 65, 0, 0, 0));
  view.StartAudioOut(0, "");
}

}  // namespace
