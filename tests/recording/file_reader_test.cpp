// The local file reader thread: set-up codes, AVI and MP4 playback (order,
// pace, direction, audio), transport operations and steps, against files
// made at test time and checked with ffprobe.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "../media/audio_trace_capture.h"
#include "CReadAVIFileThread.h"
#include "platform/audio.h"
#include "player_fixtures.h"
#include "support/avi_support.h"

using namespace playertest;

namespace {

std::string Fixture(const std::string& name) { return mp4test::TempPath(name); }

// Fixture files, each made once per process.
const std::string& AviFile(Vc codec, bool audio = false, int bits = 8) {
  static std::map<std::string, std::string> made;
  std::string key = std::string(FourCC(codec)) + (audio ? "a" : "") + std::to_string(bits);
  auto it = made.find(key);
  if (it != made.end()) return it->second;
  AviSpec s;
  s.codec = codec;
  s.audio = audio;
  s.audioBits = bits;
  std::string path = Fixture("play_" + key + ".avi");
  EXPECT_TRUE(MakeAvi(path, s));
  return made[key] = path;
}

const std::string& Mp4File(Vc codec, Audio audio = Audio::None) {
  static std::map<std::string, std::string> made;
  std::string key = std::string(FourCC(codec)) + std::to_string(static_cast<int>(audio));
  auto it = made.find(key);
  if (it != made.end()) return it->second;
  Mp4Spec s;
  s.codec = codec;
  s.audio = audio;
  std::string path = Fixture("play_" + key + ".mp4");
  EXPECT_TRUE(MakeMp4(path, s));
  return made[key] = path;
}

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NvsDisplayReset();
    NvsVirtualAudioReset();
  }
  void TearDown() override {
    reader.reset();
    NvsClearTestClock();
    NvsVirtualAudioReset();
  }
  // Opens path with the windows and the draw observer.
  CReadAVIFileThread* Open(const std::string& path, HWND draw = reinterpret_cast<HWND>(-1)) {
    reader.reset(new CReadAVIFileThread(nullptr, nullptr, win.Msg(), draw == reinterpret_cast<HWND>(-1) ? win.Draw() : draw,
                                        path.c_str(), 0));
    reader->SetDrawCallBack(&DrawObserver::Callback, obs.Value(), 0);
    return reader.get();
  }
  bool WaitStop(size_t n = 1, int ms = 15000) {
    return WaitUntil([&] { return win.StopCodes().size() >= n; }, ms);
  }
  Windows win;
  DrawObserver obs;
  std::unique_ptr<CReadAVIFileThread> reader;
};

// ---- fixtures ------------------------------------------------------------------------------

TEST(PlayerFixtures, FilesAreWhatFfprobeSays) {
  struct Case {
    std::string path;
    const char* codec;
    const char* audio;
  } cases[] = {
      {AviFile(Vc::H264, true), "h264", "pcm_mulaw"}, {AviFile(Vc::MPEG4), "mpeg4", ""},
      {AviFile(Vc::MJPEG), "mjpeg", ""},             {Mp4File(Vc::H264, Audio::G711), "h264", "pcm_mulaw"},
      {Mp4File(Vc::MPEG4, Audio::AMR), "mpeg4", "amr_nb"}, {Mp4File(Vc::MJPEG), "mjpeg", ""},
  };
  for (const Case& c : cases) {
    std::string flat = mp4test::Probe(c.path);
    int v = mp4test::StreamOf(flat, "video");
    ASSERT_GE(v, 0) << c.path << "\n" << flat;
    std::string pre = "streams.stream." + std::to_string(v) + ".";
    EXPECT_EQ(c.codec, mp4test::Field(flat, pre + "codec_name")) << c.path;
    EXPECT_EQ("100", mp4test::Field(flat, pre + "nb_read_frames")) << c.path;
    EXPECT_EQ("25/1", mp4test::Field(flat, pre + "avg_frame_rate")) << c.path;
    EXPECT_NEAR(4.0, std::atof(mp4test::Field(flat, "format.duration").c_str()), 0.1) << c.path;
    int a = mp4test::StreamOf(flat, "audio");
    if (*c.audio) {
      ASSERT_GE(a, 0) << c.path;
      EXPECT_EQ(c.audio, mp4test::Field(flat, "streams.stream." + std::to_string(a) + ".codec_name"));
    } else {
      EXPECT_LT(a, 0) << c.path;
    }
  }
}

// ---- set-up ----------------------------------------------------------------------------------

TEST_F(ReaderTest, FilesThatAreNeitherAviNorMp4GiveCode5) {
  std::string text = Fixture("text.avi"), empty = Fixture("empty.mp4"), random = Fixture("random.bin");
  avitest::WriteFileBytes(text, std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'});
  avitest::WriteFileBytes(empty, {});
  std::vector<uint8_t> noise(5000);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  avitest::WriteFileBytes(random, noise);
  std::string fifo = Fixture("pipe.mp4");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  for (const std::string& p : {text, empty, random, fifo, Fixture("missing.avi")}) {
    AudioTraceCapture traces;
    win.msg.Clear();
    DWORD t0 = GetTickCount();
    Open(p);
    EXPECT_LT(GetTickCount() - t0, 100u) << p;
    EXPECT_EQ(0, reader->IsInitSuccess()) << p;
    ASSERT_TRUE(WaitStop()) << p;
    EXPECT_EQ(std::vector<int>{5}, win.StopCodes()) << p;
    EXPECT_EQ(1, traces.Count(0x100, "Open AVI File Failed.")) << p;
    reader.reset();
  }
}

TEST_F(ReaderTest, UnusableStreamInformationGivesCode4) {
  struct Case {
    const char* name;
    std::string compressor;
    uint32_t rate, width;
    const char* trace;
  } cases[] = {
      {"avc1", "avc1", 25, 64, "Unsupport File Decoder Type , avc1"},
      {"fps0", "H264", 0, 64, nullptr},
      {"wneg", "H264", 25, 0xFFFFFFFFu, nullptr},
      {"whuge", "H264", 25, 100000, nullptr},
      {"fpshuge", "MJPG", 1000000, 64, "Unsupport File Decoder Type , MJPG"},
  };
  for (const Case& c : cases) {
    avitest::AviFixture fx;
    fx.compressor = c.compressor;
    fx.rate = c.rate;
    fx.width = c.width;
    fx.movi = {{"00dc", avitest::Payload(100, 1)}, {"00dc", avitest::Payload(100, 2)}};
    std::string path = Fixture(std::string("bad_") + c.name + ".avi");
    avitest::WriteFileBytes(path, fx.Build());
    AudioTraceCapture traces;
    win.msg.Clear();
    Open(path);
    EXPECT_EQ(0, reader->IsInitSuccess()) << c.name;
    ASSERT_TRUE(WaitStop()) << c.name;
    EXPECT_EQ(std::vector<int>{4}, win.StopCodes()) << c.name;
    if (c.trace) {
      EXPECT_EQ(1, traces.Count(0x100, c.trace)) << c.name;
    }
    EXPECT_EQ(1, traces.Count(0x100, "Read AVI File Info Failed.")) << c.name;
    reader.reset();
  }
}

TEST_F(ReaderTest, Mp4FrameRateFromFramesOverSeconds) {
  // 100 frames over 200 s: 0.5 fps is raised to 1; a file of one picture at
  // time 0 has no duration and keeps 25.
  Mp4Spec slow;
  slow.frames = 100;
  slow.frameTicks = 180000;
  std::string a = Fixture("slow.mp4");
  ASSERT_TRUE(MakeMp4(a, slow));
  Open(a);
  ASSERT_EQ(1, reader->IsInitSuccess());
  EXPECT_EQ(1, reader->GetVideoFrames());
  unsigned long slowSeconds = reader->GetFileDuration();
  EXPECT_NEAR(200.0, double(slowSeconds), 1.0);

  Mp4Spec one;
  one.frames = 1;
  std::string b = Fixture("one.mp4");
  ASSERT_TRUE(MakeMp4(b, one));
  Open(b);
  ASSERT_EQ(1, reader->IsInitSuccess());
  EXPECT_EQ(25, reader->GetVideoFrames());
  EXPECT_EQ(0u, reader->GetFileDuration());
  EXPECT_EQ(0u, CReadAVIFileThread::GetMP4Duration(b.c_str()));
  EXPECT_EQ(slowSeconds, CReadAVIFileThread::GetMP4Duration(a.c_str()));
  EXPECT_EQ(0u, CReadAVIFileThread::GetMP4Duration(Fixture("nothing.mp4").c_str()));
}

TEST_F(ReaderTest, StreamInformationOfAviAndMp4) {
  AviSpec s;
  s.frames = 250;
  s.codec = Vc::MJPEG;
  s.fourCC = "x264";  // lower-case x264 is H.264 (the set-up accepts it)
  std::string path = Fixture("long.avi");
  ASSERT_TRUE(MakeAvi(path, s));
  Open(path);
  ASSERT_EQ(1, reader->IsInitSuccess());
  EXPECT_EQ(10u, reader->GetFileDuration());
  EXPECT_EQ(25, reader->GetVideoFrames());
  int w, h, fps;
  long frames;
  CString fcc;
  ASSERT_EQ(1, reader->GetFileVideoInfo(w, h, fps, frames, fcc));
  EXPECT_EQ(176, w);
  EXPECT_EQ(144, h);
  EXPECT_EQ(25, fps);
  EXPECT_EQ(250, frames);
  EXPECT_STREQ("x264", fcc.GetString());
  EXPECT_EQ(0, reader->IsMP4());
  EXPECT_EQ(-1, reader->Pause(1));

  Open(AviFile(Vc::H264, true, 8));
  int has;
  long af, fmt, ch, rate, bits;
  ASSERT_EQ(1, reader->GetFileAudioInfo(has, af, fmt, ch, rate, bits));
  EXPECT_EQ(1, has);
  EXPECT_EQ(100, af);
  EXPECT_EQ(7, fmt);
  EXPECT_EQ(1, ch);
  EXPECT_EQ(8000, rate);
  EXPECT_EQ(8, bits);  // the file's declaration, though it plays as 16-bit PCM

  Open(Mp4File(Vc::H264, Audio::AMR));
  ASSERT_EQ(1, reader->IsInitSuccess());
  ASSERT_EQ(1, reader->GetFileAudioInfo(has, af, fmt, ch, rate, bits));
  EXPECT_EQ(1, has);
  EXPECT_EQ(151, fmt);
  EXPECT_EQ(16, bits);
  ASSERT_EQ(1, reader->GetFileVideoInfo(w, h, fps, frames, fcc));
  EXPECT_STREQ("H264", fcc.GetString());
  EXPECT_EQ(25, fps);
  EXPECT_EQ(4u, reader->GetFileDuration());
  EXPECT_EQ(1, reader->IsMP4());
  EXPECT_EQ(0, reader->Pause(1));
  EXPECT_EQ(0, reader->Pause(1));
}

TEST_F(ReaderTest, RendererFailureGivesCode2AndNoWindowPostsNothing) {
  AudioTraceCapture traces;
  NvsDisplaySetFault(NVS_FAULT_CREATE_DEVICE, -1);
  Open(AviFile(Vc::H264));
  NvsDisplaySetFault(NVS_FAULT_CREATE_DEVICE, 0);
  EXPECT_EQ(0, reader->IsInitSuccess());
  ASSERT_TRUE(WaitStop());
  EXPECT_EQ(std::vector<int>{2}, win.StopCodes());
  EXPECT_EQ(1, traces.Count(0x100, "Init AVI Display Failed."));
  reader.reset();

  // Without a message window nothing is posted, but the host stop message
  // still goes out.
  win.msg.Clear();
  reader.reset(new CReadAVIFileThread(nullptr, nullptr, nullptr, nullptr, Fixture("none.avi").c_str(), 0));
  reader->SetMessage(1, static_cast<long>(reinterpret_cast<intptr_t>(win.Msg())), 0x555, 7);
  reader.reset();
  EXPECT_EQ(0u, win.msg.Messages().size());
}

// ---- AVI playback ----------------------------------------------------------------------------

TEST_F(ReaderTest, AviPlaysEveryPictureInOrderAtItsPace) {
  // Each drawing takes 15 ms more: the pace absorbs the work time, a pace
  // that waits the whole interval after it shows steps of 55 ms.
  obs.SetHook([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(15)); });
  for (Vc codec : {Vc::H264, Vc::MPEG4, Vc::MJPEG}) {
    obs.Clear();
    win.msg.Clear();
    Open(AviFile(codec));
    ASSERT_EQ(1, reader->IsInitSuccess());
    DWORD t0 = GetTickCount();
    reader->ResumeThread();
    ASSERT_TRUE(WaitStop(1, 10000));
    DWORD took = GetTickCount() - t0;
    EXPECT_EQ(std::vector<int>{0}, win.StopCodes());
    std::vector<Drawn> d = obs.Get();
    ASSERT_EQ(100u, d.size()) << FourCC(codec);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(i, d[i].id) << FourCC(codec);
    // Never faster than the file's pace; a loaded machine may make it
    // later (late pictures are not caught up), never twice as slow.
    EXPECT_GE(took, 4000.0 * 0.96) << FourCC(codec);
    EXPECT_LT(took, 8000.0) << FourCC(codec);
    EXPECT_NE(std::this_thread::get_id(), d[0].thread);
    // The pace is the median step, 39-40 ms; a burst after a late
    // picture would pull it down. A loaded machine wakes the thread late
    // (a few ms a picture, not absorbed), far less than the work time.
    std::vector<double> steps;
    for (size_t i = 1; i < d.size(); ++i) steps.push_back(double(d[i].tick - d[i - 1].tick));
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    double median = steps[steps.size() / 2];
    EXPECT_GE(median, 38.5) << FourCC(codec);
    EXPECT_LE(median, 50.0) << FourCC(codec);
  }
}

TEST_F(ReaderTest, AviRatesDivideTheFrameInterval) {
  struct Case {
    double rate;
    double interval;
    int pictures;
  } cases[] = {{2.0, 20, 60}, {0.25, 160, 8}};
  for (const Case& c : cases) {
    obs.Clear();
    Open(AviFile(Vc::H264));
    ASSERT_EQ(1, reader->SetFastForward(c.rate));
    reader->ResumeThread();
    ASSERT_TRUE(WaitUntil([&] { return obs.Count() >= size_t(c.pictures); }, 6000));
    std::vector<Drawn> d = obs.Get();
    // The median step: a picture late on a loaded machine (the next one
    // comes at its own deadline, with no catch-up) moves it no more than
    // it moves the pace itself. Never faster than the divided interval; a
    // loaded machine's late wake-ups (a few ms each, not made up) lengthen
    // it, by far less than a rate left out (40 ms) or multiplied (80, 10 ms).
    std::vector<double> steps;
    for (int i = 2; i < c.pictures; ++i) steps.push_back(double(d[i].tick - d[i - 1].tick));
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    double median = steps[steps.size() / 2];
    EXPECT_GE(median, c.interval * 0.9) << c.rate;
    EXPECT_LE(median, c.interval * 1.5) << c.rate;
    for (int i = 0; i < c.pictures; ++i) EXPECT_EQ(i, d[i].id);
    reader.reset();
  }
}

TEST_F(ReaderTest, AviStallBringsNoCatchUpBurst) {
  Open(AviFile(Vc::H264));
  obs.SetHook([](int id) {
    if (id == 20) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  });
  reader->ResumeThread();
  ASSERT_TRUE(WaitUntil([&] { return obs.Count() >= 30; }, 8000));
  std::vector<Drawn> d = obs.Get();
  // After the stall: at most one picture at once, then the normal pace.
  for (int i = 22; i < 30; ++i) EXPECT_GE(d[i].tick - d[i - 1].tick, 30u) << i;
}

TEST_F(ReaderTest, AviBackwardShowsKeyPicturesDescendingThenEnds) {
  Open(AviFile(Vc::H264));
  ASSERT_EQ(1, reader->SeekToFrame(99));
  reader->SetPlayerForward(0);
  reader->SetFastForward(4.0);
  reader->ResumeThread();
  ASSERT_TRUE(WaitStop(1, 8000));
  EXPECT_EQ(std::vector<int>{0}, win.StopCodes());
  std::vector<int> ids = obs.Ids();
  // Key pictures only (every 10 frames), descending; backward reading
  // stops after frame 1, so key 0 is not reached.
  EXPECT_EQ((std::vector<int>{90, 80, 70, 60, 50, 40, 30, 20, 10}), ids);
}

TEST_F(ReaderTest, AviAudioAtNormalRateIsTheMulawDecodeOfEveryChunk) {
  for (int bits : {8, 16}) {
    NvsVirtualAudioReset();
    win.msg.Clear();
    Open(AviFile(Vc::H264, true, bits));
    reader->StartAudioOut(1, "");
    EXPECT_EQ(1, reader->IsAudioOut());
    reader->ResumeThread();
    ASSERT_TRUE(WaitStop(1, 10000));
    Sleep(300);  // the device plays what is queued
    reader.reset();
    Bytes expected;
    AviSpec s;
    for (int i = 0; i < 100; ++i) {
      Bytes pcm = MulawToPcm(AviAudioChunk(s, i));
      expected.insert(expected.end(), pcm.begin(), pcm.end());
    }
    Bytes played = PlayedWithoutSilence(NvsVirtualAudioPlayedBytes());
    // Everything but the last partial half came out, in order, at 16 bits.
    ASSERT_GE(played.size(), expected.size() - 2000) << bits;
    ASSERT_LE(played.size(), expected.size()) << bits;
    EXPECT_TRUE(std::equal(played.begin(), played.end(), expected.begin())) << bits;
  }
}

TEST_F(ReaderTest, AviAudioStopsAwayFromNormalRateAndStaysOff) {
  Open(AviFile(Vc::H264, true));
  reader->StartAudioOut(1, "");
  ASSERT_EQ(1, reader->SetFastForward(2.0));
  EXPECT_EQ(0, reader->IsAudioOut());
  ASSERT_EQ(1, reader->SetFastForward(1.0));
  EXPECT_EQ(0, reader->IsAudioOut());
  // The gate: after 2.0 -> 1.0, switching audio on plays nothing until the
  // next rate call.
  reader->StartAudioOut(1, "");
  reader->ResumeThread();
  ASSERT_TRUE(WaitUntil([&] { return obs.Count() >= 25; }));
  Sleep(300);
  EXPECT_TRUE(PlayedWithoutSilence(NvsVirtualAudioPlayedBytes()).empty());
  ASSERT_EQ(1, reader->SetFastForward(1.0));
  ASSERT_TRUE(WaitUntil([&] { return !PlayedWithoutSilence(NvsVirtualAudioPlayedBytes()).empty(); }, 3000));
}

TEST_F(ReaderTest, AviPausedStepsRunOnTheCallersThread) {
  Open(AviFile(Vc::H264));
  reader->ResumeThread();
  ASSERT_TRUE(WaitUntil([&] { return obs.Count() >= 10; }));
  ASSERT_NE(0xFFFFFFFFu, reader->SuspendThread());
  size_t n = obs.Count();
  Sleep(500);
  EXPECT_EQ(n, obs.Count());
  int k = obs.Ids().back();
  for (int i = 1; i <= 3; ++i) reader->SetPlayerFrame(1);
  std::vector<Drawn> d = obs.Get();
  ASSERT_EQ(n + 3, d.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(k + 1 + i, d[n + i].id);
    EXPECT_EQ(std::this_thread::get_id(), d[n + i].thread);
  }
  reader->ResumeThread();
  ASSERT_TRUE(WaitUntil([&] { return obs.Count() > n + 3; }));
  EXPECT_EQ(k + 4, obs.Ids()[n + 3]);
}

TEST_F(ReaderTest, AviStepsKeepTheDirectionAndEndWithCode0) {
  Open(AviFile(Vc::H264));
  ASSERT_EQ(1, reader->SeekToFrame(30));
  reader->SetPlayerForward(0);
  reader->SetPlayerFrame(1);  // reader never resumed: the thread waits at its gate
  reader->SetPlayerFrame(1);
  std::vector<int> ids = obs.Ids();
  ASSERT_EQ(2u, ids.size());
  EXPECT_GT(ids[0], ids[1]);  // still backward
  EXPECT_EQ(0, ids[1] % 10);
  // Forward steps past the end: code 0; the resumed loop then ends quietly.
  reader->SetPlayerForward(1);
  ASSERT_EQ(1, reader->SeekToFrame(99));
  for (int i = 0; i < 3; ++i) reader->SetPlayerFrame(1);
  ASSERT_TRUE(WaitStop());
  EXPECT_EQ(std::vector<int>{0}, win.StopCodes());
  EXPECT_EQ(0, reader->IsInitSuccess());
  reader->ResumeThread();
  Sleep(200);
  EXPECT_EQ(std::vector<int>{0}, win.StopCodes());
}

// ---- MP4 playback ----------------------------------------------------------------------------

TEST_F(ReaderTest, Mp4PicturesAppearAtTheirTimes) {
  // Picture 20 holds the thread for 400 ms.
  obs.SetHook([](int id) {
    if (id == 20) std::this_thread::sleep_for(std::chrono::milliseconds(400));
  });
  for (Vc codec : {Vc::H264, Vc::MPEG4, Vc::MJPEG}) {
    obs.Clear();
    win.msg.Clear();
    Open(Mp4File(codec));
    ASSERT_EQ(1, reader->IsInitSuccess());
    DWORD t0 = GetTickCount();
    reader->ResumeThread();
    ASSERT_TRUE(WaitStop(1, 10000));
    EXPECT_EQ(std::vector<int>{0}, win.StopCodes());
    std::vector<Drawn> d = obs.Get();
    ASSERT_EQ(100u, d.size()) << FourCC(codec);
    // Never early. The clock holds the pace: the pictures after the stall
    // come back to their times, where a pace that adds up its delays keeps
    // all of them 400 ms late. A loaded machine's own lateness (tens of ms)
    // stays far below that.
    std::vector<double> after;
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(i, d[i].id) << FourCC(codec);
      double off = double(d[i].tick - t0) - double(i) * 40;
      EXPECT_GE(off, -5) << FourCC(codec) << " frame " << i;
      if (i >= 40) after.push_back(off);
    }
    std::nth_element(after.begin(), after.begin() + after.size() / 2, after.end());
    EXPECT_LT(after[after.size() / 2], 200) << FourCC(codec);
  }
}

TEST_F(ReaderTest, Mp4AudioIsTheDecodedTrackWithoutGapOrRepeat) {
  struct Case {
    Audio audio;
  } cases[] = {{Audio::G711}, {Audio::AMR}};
  for (const Case& c : cases) {
    NvsVirtualAudioReset();
    win.msg.Clear();
    std::vector<Bytes> amr;
    Mp4Spec s;
    s.audio = c.audio;
    std::string path = Fixture(std::string("audio_") + (c.audio == Audio::AMR ? "amr" : "g711") + ".mp4");
    ASSERT_TRUE(MakeMp4(path, s, &amr));
    Open(path);
    reader->StartAudioOut(1, "");
    reader->ResumeThread();
    ASSERT_TRUE(WaitStop(1, 10000));
    Sleep(300);
    reader.reset();
    Bytes expected;
    if (c.audio == Audio::G711) {
      expected = MulawToPcm(mp4test::MulawTone(0, Mp4AudioBlocks(s) * 160));
    } else {
      void* dec = Decoder_Interface_init();
      for (const Bytes& f : amr) {
        short pcm[160];
        Decoder_Interface_Decode(dec, f.data(), pcm, 0);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(pcm);
        expected.insert(expected.end(), b, b + 320);
      }
      Decoder_Interface_exit(dec);
    }
    Bytes played = PlayedWithoutSilence(NvsVirtualAudioPlayedBytes());
    ASSERT_GE(played.size(), expected.size() - 2000);
    ASSERT_LE(played.size(), expected.size());
    EXPECT_TRUE(std::equal(played.begin(), played.end(), expected.begin()));
  }
}

TEST_F(ReaderTest, Mp4BackwardShowsKeysDescendingWithoutAudio) {
  for (double rate : {1.0, 32.0}) {
    obs.Clear();
    win.msg.Clear();
    NvsVirtualAudioReset();
    Open(Mp4File(Vc::H264, Audio::G711));
    std::atomic<bool> turned{false};
    obs.SetHook([&](int id) {
      if (id == 55 && !turned) {
        turned = true;
        reader->SetPlayerForward(0);
      }
    });
    reader->ResumeThread();
    ASSERT_TRUE(WaitUntil([&] { return turned.load(); }));
    ASSERT_EQ(1, reader->SetFastForward(rate));
    size_t from = obs.Count();
    Sleep(50);
    NvsVirtualAudioClearPlayed();
    reader->StartAudioOut(1, "");
    ASSERT_TRUE(WaitStop(1, 5000)) << rate;
    EXPECT_EQ(std::vector<int>{0}, win.StopCodes());
    std::vector<Drawn> d = obs.Get();
    std::vector<int> ids;
    for (size_t i = from; i < d.size(); ++i) ids.push_back(d[i].id);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(0, ids.back()) << rate;
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(0, ids[i] % 10) << rate;
      if (i) {
        EXPECT_EQ(ids[i - 1] - 10, ids[i]) << rate;
      }
    }
    for (size_t i = from + 1; i < d.size(); ++i) EXPECT_GE(d[i].tick - d[i - 1].tick, rate == 1.0 ? 39u : 1u);
    EXPECT_TRUE(PlayedWithoutSilence(NvsVirtualAudioPlayedBytes()).empty());
  }
}

TEST_F(ReaderTest, Mp4StallAtNormalRateJumpsToTheClockKeyFirst) {
  Open(Mp4File(Vc::H264));
  obs.SetHook([](int id) {
    if (id == 10) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  });
  reader->ResumeThread();
  ASSERT_TRUE(WaitUntil([&] { return obs.Count() >= 14; }, 8000));
  std::vector<int> ids = obs.Ids();
  // Resynchronised to the clock (~frame 48), starting at a key picture.
  EXPECT_GE(ids[11], 40);
  EXPECT_EQ(0, ids[11] % 10);
  for (size_t i = 12; i < ids.size(); ++i) EXPECT_EQ(ids[i - 1] + 1, ids[i]);
}

TEST_F(ReaderTest, Mp4StallAtRate2ContinuesWithoutSeeking) {
  Open(Mp4File(Vc::H264));
  ASSERT_EQ(1, reader->SetFastForward(2.0));
  obs.SetHook([](int id) {
    if (id == 10) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  });
  reader->ResumeThread();
  ASSERT_TRUE(WaitUntil([&] { return obs.Count() >= 14; }, 8000));
  std::vector<int> ids = obs.Ids();
  // No seek: the ids go on after the stall (a frame more than a second off
  // the clock may be dropped, never shown out of order).
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_GT(ids[i], ids[i - 1]);
  EXPECT_LT(ids[11], 40);
}

TEST_F(ReaderTest, Mp4PauseStepAndResume) {
  Open(Mp4File(Vc::H264));
  reader->ResumeThread();
  ASSERT_TRUE(WaitUntil([&] { return obs.Count() >= 10; }));
  EXPECT_EQ(0, reader->Pause(1));
  EXPECT_EQ(0, reader->Pause(1));
  Sleep(100);
  size_t n = obs.Count();
  Sleep(500);
  EXPECT_EQ(n, obs.Count());
  int k = obs.Ids().back();
  for (int i = 1; i <= 3; ++i) {
    reader->SetPlayerFrame(1);
    ASSERT_TRUE(WaitUntil([&] { return obs.Count() >= n + size_t(i); }, 2000)) << i;
    Sleep(20);  // the loop marks the step done right after the picture
  }
  std::vector<int> ids = obs.Ids();
  ASSERT_EQ(n + 3, ids.size());
  EXPECT_EQ((std::vector<int>{k + 1, k + 2, k + 3}), std::vector<int>(ids.end() - 3, ids.end()));
  EXPECT_EQ(0, reader->Pause(0));
  ASSERT_TRUE(WaitUntil([&] { return obs.Count() > n + 3; }));
  EXPECT_EQ(k + 4, obs.Ids()[n + 3]);
}

TEST_F(ReaderTest, Mp4StreamCallbackGetsEveryFrameInsteadOfTheDecoder) {
  struct Got {
    std::mutex mu;
    std::vector<Bytes> frames;
    std::vector<uint64_t> stamps;
    std::vector<DWORD> ticks;
    bool zeroInfo = true;
  } got;
  auto cb = [](unsigned reserved, unsigned type, unsigned char* data, unsigned length, uint64_t ts, STREAM_INFO* info,
               void* user) -> int {
    Got* g = static_cast<Got*>(user);
    STREAM_INFO zero;
    std::memset(&zero, 0, sizeof(zero));
    std::lock_guard<std::mutex> l(g->mu);
    if (reserved != 0 || type != 1 || std::memcmp(info, &zero, sizeof(zero)) != 0) g->zeroInfo = false;
    g->frames.push_back(Bytes(data, data + length));
    g->stamps.push_back(ts);
    g->ticks.push_back(GetTickCount());
    return 0;
  };
  reader.reset(new CReadAVIFileThread(cb, &got, win.Msg(), nullptr, Mp4File(Vc::H264).c_str(), 0));
  reader->SetDrawCallBack(&DrawObserver::Callback, obs.Value(), 0);
  ASSERT_EQ(1, reader->IsInitSuccess());
  DWORD t0 = GetTickCount();
  reader->ResumeThread();
  ASSERT_TRUE(WaitStop(1, 10000));
  std::vector<Packet> v = EncodeNumbered(Vc::H264, 176, 144, 100, 10);
  std::lock_guard<std::mutex> l(got.mu);
  ASSERT_EQ(100u, got.frames.size());
  EXPECT_TRUE(got.zeroInfo);
  for (size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(mp4test::NormalizedAnnexB(v[i].data), got.frames[i]) << i;
    // Each unit comes at its time in the file; a loaded machine may make
    // one late by a few tens of milliseconds, a wrong pace drifts by more.
    EXPECT_NEAR(double(got.ticks[i] - t0) * 90, double(got.stamps[i]), 90 * 60.0) << i;
  }
  EXPECT_EQ(0u, obs.Count());
}

// ---- transport -------------------------------------------------------------------------------

TEST_F(ReaderTest, RatesAndSpeeds) {
  for (const std::string* path : {&AviFile(Vc::H264), &Mp4File(Vc::H264)}) {
    Open(*path);
    int speed = 99;
    EXPECT_EQ(1, reader->SetSpeed(-5));
    EXPECT_EQ(0.03125, reader->GetFastForward());
    EXPECT_EQ(1, reader->GetSpeed(speed));
    EXPECT_EQ(-5, speed);
    EXPECT_EQ(1, reader->SetSpeed(5));
    EXPECT_EQ(32.0, reader->GetFastForward());
    EXPECT_EQ(0, reader->SetSpeed(6));
    for (double bad : {32.0001, 0.03, std::nan(""), double(INFINITY)}) {
      EXPECT_EQ(0, reader->SetFastForward(bad));
      EXPECT_EQ(32.0, reader->GetFastForward());
    }
    EXPECT_EQ(1, reader->SetFastForward(3.0));
    speed = 99;
    reader->GetSpeed(speed);
    EXPECT_EQ(99, speed);
  }
}

TEST_F(ReaderTest, Mp4NonTableRatesPlayAtNormalSpeed) {
  struct Case {
    double rate;
    double interval;
  } cases[] = {{3.0, 40}, {2.0005, 20}};
  for (const Case& c : cases) {
    obs.Clear();
    Open(Mp4File(Vc::H264));
    ASSERT_EQ(1, reader->SetFastForward(c.rate));
    const DWORD t0 = GetTickCount();
    reader->ResumeThread();
    ASSERT_TRUE(WaitUntil([&] { return obs.Count() >= 30; }));
    std::vector<Drawn> d = obs.Get();
    // Picture n is due n intervals after the start: never early (a faster
    // pace fails at once), and the clock does not add up a loaded machine's
    // delays, so the later pictures stay near their times (a slower pace
    // falls an interval behind with every picture).
    std::vector<double> late;
    for (int i = 0; i < 30; ++i) {
      const double off = double(d[i].tick - t0) - d[i].id * c.interval;
      EXPECT_GE(off, -5) << c.rate << " picture " << d[i].id;
      if (i >= 15) late.push_back(off);
    }
    std::nth_element(late.begin(), late.begin() + late.size() / 2, late.end());
    EXPECT_LT(late[late.size() / 2], 150) << c.rate;
    reader.reset();
  }
}

TEST_F(ReaderTest, Seeks) {
  // AVI: SeekToFrame goes to the first key at or after f; MP4: the key at or
  // before f. GetNowDuration agrees.
  struct Case {
    const std::string* path;
    long frame;
    int result;
    int firstShown;
  } cases[] = {
      {&AviFile(Vc::H264), 25, 1, 30}, {&AviFile(Vc::H264), -1, 1, 0},   {&AviFile(Vc::H264), 100, 1, -1},
      {&AviFile(Vc::H264), 1L << 40, 0, 0},
      {&Mp4File(Vc::H264), 25, 1, 20}, {&Mp4File(Vc::H264), -1, 0, 0},   {&Mp4File(Vc::H264), 100, 0, 0},
      {&Mp4File(Vc::H264), 1L << 40, 0, 0},
  };
  for (const Case& c : cases) {
    obs.Clear();
    win.msg.Clear();
    Open(*c.path);
    const bool mp4 = reader->IsMP4() != 0;
    size_t from = 0;
    if (mp4) {
      // The MP4 loop starts from the beginning: seek once it runs.
      reader->ResumeThread();
      ASSERT_TRUE(WaitUntil([&] { return obs.Count() >= 1; }));
      from = obs.Count();
    }
    EXPECT_EQ(c.result, reader->SeekToFrame(c.frame)) << *c.path << " " << c.frame;
    if (c.result && c.firstShown >= 0) {
      if (!mp4) reader->ResumeThread();
      ASSERT_TRUE(WaitUntil([&] { return obs.Count() >= from + 1; }));
      EXPECT_EQ(c.firstShown, obs.Ids()[from]) << *c.path << " " << c.frame;
    } else if (c.result) {
      // The last frame (99, not a key) of the AVI: the next step ends.
      reader->SetPlayerFrame(1);
      ASSERT_TRUE(WaitStop());
    }
    reader.reset();
  }
  for (const std::string* path : {&AviFile(Vc::H264), &Mp4File(Vc::H264)}) {
    Open(*path);
    EXPECT_EQ(1, reader->SeekToDuration(4)) << *path;
    EXPECT_EQ(0, reader->SeekToDuration(5)) << *path;
    EXPECT_EQ(1, reader->SeekToDuration(2)) << *path;
    EXPECT_EQ(2u, reader->GetNowDuration()) << *path;
    EXPECT_EQ(1, reader->SeekToFrame(60)) << *path;
    EXPECT_EQ(2u, reader->GetNowDuration()) << *path;
  }
  Mp4Spec one;
  one.frames = 1;
  std::string b = Fixture("zero_s.mp4");
  ASSERT_TRUE(MakeMp4(b, one));
  Open(b);
  EXPECT_EQ(0, reader->SeekToDuration(0));
}

TEST_F(ReaderTest, HostMessagesCarryTheLastValue) {
  NvsRecordingWindow host("host");
  long hw = static_cast<long>(reinterpret_cast<intptr_t>(host.GetHwnd()));
  std::string snapText;
  host.SetHook([&](UINT msg, WPARAM, LPARAM lp) {
    if (msg == 0x601) snapText = reinterpret_cast<const char*>(lp);  // valid during the send
  });
  Open(AviFile(Vc::H264));
  EXPECT_EQ(1, reader->SetMessage(1, hw, 0x600, 5));
  EXPECT_EQ(1, reader->SetMessage(2, hw, 0x601, 9));
  EXPECT_EQ(1, reader->SetMessage(7, 0, 0, 0));  // ignored
  EXPECT_EQ(0, reader->SnapShot(Fixture("snap/a.bmp").c_str(), 0, 0));  // snapshots come with the renderer
  ASSERT_TRUE(host.WaitFor(1, 2000));
  ASSERT_EQ(1u, host.Messages().size());
  EXPECT_EQ(0x601u, host.Messages()[0].msg);
  EXPECT_EQ(9u, host.Messages()[0].wParam);
  EXPECT_EQ(Fixture("snap/a.bmp"), snapText);
  reader->SetFastForward(8.0);
  reader->ResumeThread();
  ASSERT_TRUE(WaitStop(1, 5000));
  ASSERT_TRUE(host.WaitFor(2, 2000));
  EXPECT_EQ(0x600u, host.Messages()[1].msg);
  EXPECT_EQ(9u, host.Messages()[1].wParam);

  // Without audio, StartAudioOut does nothing.
  Open(AviFile(Vc::H264));
  reader->StartAudioOut(1, "");
  EXPECT_EQ(0, reader->IsAudioOut());
}

TEST_F(ReaderTest, TicksAcrossTheWrap) {
  for (const std::string* path : {&AviFile(Vc::H264), &Mp4File(Vc::H264)}) {
    NvsSetTestClock(0xFFFFFFFFu - 2000, 1.0);
    obs.Clear();
    win.msg.Clear();
    Open(*path);
    reader->ResumeThread();
    ASSERT_TRUE(WaitStop(1, 10000));
    std::vector<int> ids = obs.Ids();
    ASSERT_EQ(100u, ids.size()) << *path;
    for (int i = 0; i < 100; ++i) EXPECT_EQ(i, ids[i]);
    // Across the wrap: no stall (a deadline on the wrong side of it) and no
    // burst (every picture due at once): the run never goes faster than the
    // pace, whatever a loaded machine adds.
    std::vector<Drawn> d = obs.Get();
    for (size_t i = 1; i < d.size(); ++i) EXPECT_LT(DWORD(d[i].tick - d[i - 1].tick), 400u) << *path << " " << i;
    EXPECT_GE(DWORD(d.back().tick - d.front().tick), DWORD(99 * 40 * 0.96)) << *path;
    NvsClearTestClock();
  }
}

TEST_F(ReaderTest, StreamSizeChangeRedrawsAtTheDecodedSize) {
  // 50 pictures at 176x144, then a new SPS at 352x288; the header says 176x144.
  std::vector<Packet> a = EncodeNumbered(Vc::H264, 176, 144, 50, 10);
  std::vector<Packet> b = EncodeNumbered(Vc::H264, 352, 288, 50, 10, 50);
  ASSERT_EQ(50u, a.size());
  ASSERT_EQ(50u, b.size());
  std::string path = Fixture("switch.avi");
  {
    CWriteAVIFile w;
    ASSERT_TRUE(w.InitWriter(path.c_str()));
    w.InitVideoInfo(176, 144, 25, "H264");
    for (auto* v : {&a, &b})
      for (Packet& p : *v) w.WriteFrame(1, p.data.data(), static_cast<long>(p.data.size()));
    w.CloseFile();
  }
  Open(path);
  ASSERT_EQ(1, reader->IsInitSuccess());
  reader->SetFastForward(4.0);
  reader->ResumeThread();
  ASSERT_TRUE(WaitStop(1, 10000));
  std::vector<Drawn> d = obs.Get();
  ASSERT_EQ(100u, d.size());
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(i, d[i].id) << i;
    EXPECT_EQ(i < 50 ? 176 : 352, d[i].width) << i;
  }
  unsigned w = 0, h = 0;
  reader->GetVideoSize(w, h);
  EXPECT_EQ(352u, w);
  EXPECT_EQ(288u, h);
  EXPECT_EQ(1, reader->RefreshVideo());
  EXPECT_EQ(99, obs.Ids().back());
}

TEST_F(ReaderTest, Mp4VideoOutlastingItsAudioKeepsTheCpuLow) {
  Mp4Spec s;
  s.audio = Audio::G711;
  s.audioMs = 500;
  std::string path = Fixture("short_audio.mp4");
  ASSERT_TRUE(MakeMp4(path, s));
  Open(path);
  reader->ResumeThread();
  Sleep(1000);  // the audio has ended
  timespec c0, c1;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  auto t0 = std::chrono::steady_clock::now();
  Sleep(1500);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  double cpu = (c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) / 1e9;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(cpu / wall, 0.5) << "the loop spins after the end of the audio";
  ASSERT_TRUE(WaitStop(1, 5000));
  EXPECT_EQ(100u, obs.Count());
}

}  // namespace
