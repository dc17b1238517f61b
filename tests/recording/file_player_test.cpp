// The file player: start, resume, stop and forwarding sequences with local
// files and with a remote reader installed through the factory seam; busy
// host threads against the playing reader; teardown in every state.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "CFilePlayer.h"
#include "CReadAVIFileThread.h"
#include "platform/audio.h"
#include "player_fixtures.h"
#include "recording/RemoteReaderSeam.h"
#include "support/avi_support.h"

using namespace playertest;

namespace {

// Built on first use and shared by the tests of this process, so the file is generated once. Tests
// must not modify it.
const std::string& Avi() {
  static std::string path;
  if (path.empty()) {
    path = mp4test::TempPath("player.avi");
    AviSpec s;
    s.audio = true;
    EXPECT_TRUE(MakeAvi(path, s));
  }
  return path;
}

const std::string& Mp4() {
  static std::string path;
  if (path.empty()) {
    path = mp4test::TempPath("player.mp4");
    Mp4Spec s;
    s.audio = Audio::G711;
    EXPECT_TRUE(MakeMp4(path, s));
  }
  return path;
}

// A remote reader for the seam: the shared reader core with the remote
// behaviour over a local MP4 file.
class FakeRemoteReader : public CFileReaderThread {
 public:
  // Does the opening in the constructor. On failure it posts stop code 5 and returns without
  // Setup, leaving an object that exists but plays nothing. Setup comes last because it needs the
  // video information filled in before.
  FakeRemoteReader(HWND msg, HWND draw, const std::string& path)
      : CFileReaderThread(ReaderPolicy{true, true, true, true, true, true}, "FakeRemoteReader.cpp", msg, draw, 0,
                          nullptr, nullptr) {
    if ((m_MP4Read.Open(path.c_str()) | m_MP4Read.GetVideoInfo(m_MP4VideoInfo)) != 0) {
      PostStopMsg(5);
      return;
    }
    Setup(true);
  }
  // Teardown has to run in this class: once the base destructor is reached, virtual calls no
  // longer arrive at the overrides below.
  ~FakeRemoteReader() override { Teardown(); }

 protected:
  // The AVI side is stubbed to fail or return nothing, since this reader serves only MP4.
  bool AviOpen() override { return false; }
  void AviInfo(NvsAviStreamInfo&) override {}
  int AviReadData(char*, long, char*, long, long*, int) override { return 0; }
  int AviSetVideoPosition(long, long*) override { return -1; }
  int AviGetVideoPosition(long*, long*) override { return -1; }
};

struct RemoteCall {
  std::string host, path;
  unsigned port;
};
// One entry for each reader the factory was asked to make. A resume adds none, which is how the
// tests tell it from a fresh start.
std::vector<RemoteCall> g_remoteCalls;

// Notes what the player asked for, then plays the local MP4 whatever the path says, so made-up
// paths work. The new reader is handed over to the caller.
CFileReaderThread* MakeFakeRemote(HWND msg, HWND draw, const CString& host, unsigned port, const CString& path, int) {
  g_remoteCalls.push_back({host.GetString(), path.GetString(), port});
  return new FakeRemoteReader(msg, draw, Mp4());
}

// Opens up the player's two reader pointers. Comparing them before and after a call shows whether
// a reader was kept, replaced or deleted.
class PeerPlayer : public CFilePlayer {
 public:
  PeerPlayer(HWND draw, HWND msg) : CFilePlayer(draw, msg) {}
  CFileReaderThread* Local() { return m_pReadAVIFileThread; }
  CFileReaderThread* Remote() { return m_pReadNetAVIFileThread; }
};

class PlayerTest : public ::testing::Test {
 protected:
  // The displays and the virtual audio device are global, so they are reset before each test, and
  // the factory is in place before a player exists.
  void SetUp() override {
    NvsDisplayReset();
    NvsVirtualAudioReset();
    g_remoteCalls.clear();
    NvsSetRemoteReaderFactory(&MakeFakeRemote);
    player.reset(new PeerPlayer(win.Draw(), win.Msg()));
  }
  void TearDown() override {
    // The player goes first, while the windows and the observer that its reader reports to are
    // still alive.
    player.reset();
    NvsSetRemoteReaderFactory(nullptr);
  }
  void Observe() { player->SetDrawCallBack(&DrawObserver::Callback, obs.Value(), 0); }
  Windows win;
  DrawObserver obs;
  std::unique_ptr<PeerPlayer> player;
};

TEST_F(PlayerTest, PlayingThePausedFileResumesItOnTheSameThread) {
  for (const std::string* path : {&Avi(), &Mp4()}) {
    ASSERT_EQ(1, player->PlayFile(path->c_str()));
    Observe();
    EXPECT_EQ(PLAYER_PLAYING, player->GetStatus());
    EXPECT_EQ(FILE_TYPE_PLAYED, player->GetFileType());
    ASSERT_TRUE(WaitUntil([&] { return obs.Count() >= 5; }));
    CFileReaderThread* t = player->Local();
    ASSERT_EQ(1, player->PauseFile());
    EXPECT_EQ(PLAYER_PAUSED, player->GetStatus());
    // Gives a picture already on its way time to arrive, so that the count taken next is the
    // settled one.
    Sleep(100);
    size_t n = obs.Count();
    Sleep(300);
    EXPECT_EQ(n, obs.Count()) << *path;
    ASSERT_EQ(1, player->PlayFile(path->c_str()));
    // The same pointer means the reader was resumed and not reopened. The observer was not
    // installed again either, so the pictures counted below also show that the callback survived.
    EXPECT_EQ(t, player->Local());
    EXPECT_EQ(PLAYER_PLAYING, player->GetStatus());
    ASSERT_TRUE(WaitUntil([&] { return obs.Count() > n + 3; })) << *path;
    obs.Clear();
  }
}

// Covers three outcomes of starting a file over an existing reader: it is replaced, it is deleted
// without a successor, or it is left playing.
TEST_F(PlayerTest, StartingAnotherFileReplacesThePausedOne) {
  ASSERT_EQ(1, player->PlayFile(Avi().c_str()));
  ASSERT_EQ(1, player->PauseFile());
  ASSERT_EQ(0, player->Local()->IsMP4());
  ASSERT_EQ(1, player->PlayFile(Mp4().c_str()));
  EXPECT_EQ(1, player->Local()->IsMP4());
  EXPECT_EQ(PLAYER_PLAYING, player->GetStatus());

  // A path without an extension: the old reader is deleted first.
  std::string noext = mp4test::TempPath("noext");
  // The content is a valid AVI, so the refusal below is due to the name alone.
  avitest::WriteFileBytes(noext, avitest::ReadFileBytes(Avi()));
  EXPECT_EQ(0, player->PlayFile(noext.c_str()));
  EXPECT_EQ(PLAYER_STOPPED, player->GetStatus());
  EXPECT_EQ(nullptr, player->Local());

  // A missing file or a folder: 0, and the reader that plays goes on.
  ASSERT_EQ(1, player->PlayFile(Avi().c_str()));
  Observe();
  CFileReaderThread* playing = player->Local();
  // Unlike the path without an extension, this is turned down before the current reader is
  // touched.
  EXPECT_EQ(0, player->PlayFile(mp4test::TempPath("missing.avi").c_str()));
  EXPECT_EQ(0, player->PlayFile("/tmp"));
  EXPECT_EQ(playing, player->Local());
  size_t n = obs.Count();
  ASSERT_TRUE(WaitUntil([&] { return obs.Count() > n + 2; }));
  EXPECT_EQ(0, player->OpenFile(mp4test::TempPath("missing.avi").c_str()));
  EXPECT_EQ(playing, player->Local());
}

// The path alone is not enough to resume: kind, host and port have to agree too. Each step changes
// one of them.
TEST_F(PlayerTest, ResumeOnlyTheSameKindHostPortAndPath) {
  // A paused remote p, then a local p: a fresh local start.
  ASSERT_EQ(1, player->PlayFile("127.0.0.1", 8010, Mp4().c_str()));
  EXPECT_NE(nullptr, player->Remote());
  ASSERT_EQ(1, player->PauseFile());
  // The path is the very one the paused remote reader was given, so only the kind of source
  // differs.
  ASSERT_EQ(1, player->PlayFile(Mp4().c_str()));
  EXPECT_EQ(nullptr, player->Remote());
  EXPECT_NE(nullptr, player->Local());
  EXPECT_EQ(PLAYER_PLAYING, player->GetStatus());

  // Host A's p paused, then host B's p: a fresh remote start.
  ASSERT_EQ(1, player->PlayFile("127.0.0.1", 8010, "/rec/a.mp4"));
  ASSERT_EQ(1, player->PauseFile());
  CFileReaderThread* a = player->Remote();
  ASSERT_EQ(1, player->PlayFile("127.0.0.2", 8010, "/rec/a.mp4"));
  // One factory call for the first remote start and one for each of the two hosts.
  ASSERT_EQ(3u, g_remoteCalls.size());
  EXPECT_EQ("127.0.0.2", g_remoteCalls.back().host);
  EXPECT_EQ(PLAYER_PLAYING, player->GetStatus());
  // The same host, port and path while paused: resumed.
  ASSERT_EQ(1, player->PauseFile());
  a = player->Remote();
  ASSERT_EQ(1, player->PlayFile("127.0.0.2", 8010, "/rec/a.mp4"));
  EXPECT_EQ(a, player->Remote());
  EXPECT_EQ(3u, g_remoteCalls.size());
  // Only the port differs from the previous call, and a fourth reader is made for it.
  ASSERT_EQ(1, player->PlayFile("127.0.0.2", 8011, "/rec/a.mp4"));
  EXPECT_EQ(4u, g_remoteCalls.size());
}

// Checks that calls on the player reach a remote reader and that its answers come back.
TEST_F(PlayerTest, RemoteForwarding) {
  ASSERT_EQ(1, player->OpenFile("127.0.0.1", 0, "/rec/x.mp4"));
  // Port 0 is passed on as given, not replaced by a default on the way to the factory.
  EXPECT_EQ(0u, g_remoteCalls.back().port);
  EXPECT_EQ(0, player->SetAntiSplit(1));
  EXPECT_EQ(1, player->SetVolume(50));
  long vol = -1;
  EXPECT_EQ(1, player->GetVolume(vol));
  // The call reports success but leaves the caller's variable alone, so the starting value of -1
  // is still there.
  EXPECT_EQ(-1, vol);
  EXPECT_EQ(1, player->SetDrawCallBack(&DrawObserver::Callback, obs.Value(), 0));
  EXPECT_EQ(1, player->SetMessage(1, 0, 0x600, 1));
  EXPECT_EQ(4u, player->GetRange());
  unsigned w = 0, h = 0;
  EXPECT_EQ(1, player->GetVideoSize(w, h));
  EXPECT_EQ(176u, w);
  double rate = 0;
  EXPECT_EQ(1, player->SetSpeed(1));
  EXPECT_EQ(1, player->GetFastForward(rate));
  // Speed step 1 corresponds to a rate of 2.0.
  EXPECT_EQ(2.0, rate);
  EXPECT_EQ(FILE_TYPE_PLAYED, player->GetFileType());

  // No remote reader at all (the seam gives none): 0, status 0.
  NvsSetRemoteReaderFactory(nullptr);
  // The reader opened above does not survive this: with no new one to take its place the player
  // ends up stopped.
  EXPECT_EQ(0, player->PlayFile("127.0.0.1", 8010, "/rec/x.mp4"));
  EXPECT_EQ(PLAYER_STOPPED, player->GetStatus());
}

TEST_F(PlayerTest, StreamDataCallbackPlaysLocalFilesWithoutWindows) {
  struct Count {
    // Atomic because the callback may count on the reader's thread while the test polls here.
    std::atomic<int> frames{0};
  } count;
  player->SetStreamDataCallback(
      [](unsigned, unsigned, unsigned char*, unsigned, uint64_t, STREAM_INFO*, void* user) -> int {
        static_cast<Count*>(user)->frames++;
        return 0;
      },
      &count);
  ASSERT_EQ(1, player->PlayFile(Mp4().c_str()));
  ASSERT_TRUE(WaitUntil([&] { return count.frames >= 10; }));
  // The factory is still installed, so it is the stream callback that rules out remote playback.
  // The attempt also ends the local file that was playing.
  EXPECT_EQ(0, player->PlayFile("127.0.0.1", 8010, "/rec/x.mp4"));
  EXPECT_EQ(PLAYER_STOPPED, player->GetStatus());
}

TEST_F(PlayerTest, StepAndSnapshotChecks) {
  EXPECT_EQ(0, player->SetPlayerFrame(1));  // nothing ever started
  EXPECT_EQ(0, player->SnapShot("/tmp/x.bmp", 0, 0));
  ASSERT_EQ(1, player->PlayFile(Avi().c_str()));
  Observe();
  ASSERT_TRUE(WaitUntil([&] { return obs.Count() >= 3; }));
  // A step of 0 is accepted but does nothing, not even the pause that a real step brings.
  EXPECT_EQ(1, player->SetPlayerFrame(0));
  EXPECT_EQ(PLAYER_PLAYING, player->GetStatus());
  // A step pauses first, then shows one more picture.
  ASSERT_EQ(1, player->SetPlayerFrame(1));
  EXPECT_EQ(PLAYER_PAUSED, player->GetStatus());
  size_t n = obs.Count();
  std::vector<int> ids = obs.Ids();
  ASSERT_EQ(1, player->SetPlayerFrame(1));
  // Checked without waiting: the picture must have been delivered by the time the step returns.
  // Exactly one is expected, and its id follows directly on the last one shown.
  ASSERT_EQ(n + 1, obs.Count());
  EXPECT_EQ(ids.back() + 1, obs.Ids().back());

  NvsRecordingWindow host("host");
  std::vector<std::string> sent;
  host.SetHook([&](UINT msg, WPARAM, LPARAM lp) {
    // The message carries a pointer to the path, so the text is copied at once and the pointer is
    // not kept.
    if (msg == 0x700) sent.push_back(reinterpret_cast<const char*>(lp));
  });
  player->SetMessage(2, static_cast<long>(reinterpret_cast<intptr_t>(host.GetHwnd())), 0x700, 3);
  std::string dir = mp4test::TempPath("snaps/deep");
  // For JPEG the quality must not exceed 100. Neither this refusal nor the empty path below may
  // send the host a message.
  EXPECT_EQ(0, player->SnapShot((dir + "/a.jpg").c_str(), 1, 101));
  EXPECT_EQ(0, player->SnapShot("", 0, 0));
  EXPECT_TRUE(sent.empty());
  // BMP: any quality; written at once at the picture size, into new folders.
  ASSERT_EQ(1, player->SnapShot((dir + "/b.bmp").c_str(), 0, 500));
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(dir + "/b.bmp", sent[0]);
  std::vector<uint8_t> bmp = avitest::ReadFileBytes(dir + "/b.bmp");
  // 54 bytes are the 14 of the BMP file header and the 40 of the info header. Width and height sit
  // at offsets 18 and 22.
  ASSERT_GE(bmp.size(), 54u);
  EXPECT_EQ('B', bmp[0]);
  EXPECT_EQ(176u, avitest::Le32(bmp, 18));
  EXPECT_EQ(144u, avitest::Le32(bmp, 22));
  // JPEG: djpeg decodes it at the same size.
  std::string jdir = mp4test::TempPath("snaps/j/k");
  ASSERT_EQ(1, player->SnapShot((jdir + "/c.jpg").c_str(), 1, 80));
  std::string pnm;
  // Needs djpeg on the machine. The first 20 bytes are enough, as the PNM header with its size,
  // such as P6, 176 144 and 255, takes 15.
  ASSERT_EQ(0, mp4test::Run("djpeg -pnm '" + jdir + "/c.jpg' | head -c 20", &pnm));
  EXPECT_NE(std::string::npos, pnm.find("176 144")) << pnm;
  EXPECT_EQ(2u, sent.size());
}

TEST_F(PlayerTest, DestroyInEveryStateIsPromptAndSilent) {
  for (const std::string* path : {&Avi(), &Mp4()}) {
    // State 0 is plain playing, 1 paused, 2 paused by a step, and 3 playing backwards with audio
    // output on.
    for (int state = 0; state < 4; ++state) {
      win.msg.Clear();
      player.reset(new PeerPlayer(win.Draw(), win.Msg()));
      ASSERT_EQ(1, player->PlayFile(path->c_str()));
      player->SetSpeed(-5);  // long pacing waits
      Sleep(100);
      if (state == 1) player->PauseFile();
      if (state == 2) player->SetPlayerFrame(1);
      if (state == 3) {
        player->StartAudioOut(1, "");
        player->SetPlayerForward(0);
      }
      DWORD t0 = GetTickCount();
      player.reset();
      // A reader that slept through its pacing wait instead of being woken would miss this bound.
      EXPECT_LT(GetTickCount() - t0, 500u) << *path << " state " << state;
      // Leaves time for a late message to arrive. Destroying a player is not the end of a file, so
      // the host must not be told of a stop.
      Sleep(50);
      EXPECT_TRUE(win.StopCodes().empty()) << *path << " state " << state;
    }
  }
}

TEST_F(PlayerTest, HostThreadHammersThePlayingReader) {
  for (const std::string* path : {&Avi(), &Mp4()}) {
    NvsDisplayReset();
    ASSERT_EQ(1, player->PlayFile(path->c_str()));
    Observe();
    // Valid only as long as this reader lives, so the host thread below must be joined before
    // anything stops or replaces it.
    CFileReaderThread* t = player->Local();
    std::atomic<bool> stop{false};
    // The transport calls from one host thread (the player allows one).
    std::thread host([&] {
      int i = 0;
      while (!stop) {
        // The increment happens before the case runs, so the cases see i already one higher. Case
        // 8 gets 9, 18, 27 and so on, where i / 9 modulo 3 is 1, 2, 0: two calls forward, then one
        // backward.
        switch (i++ % 9) {
          case 0: t->SeekToFrame(i % 90); break;
          case 1: t->GetNowDuration(); break;
          case 2: t->RefreshVideo(); break;
          case 3: t->SetOffSetRect(CRect(i % 3, 0, 0, 0)); break;
          case 4: t->SetFastForward((i % 2) ? 2.0 : 1.0); break;
          case 5: t->Pause(i % 2); break;
          case 6: t->StartAudioOut(i % 2, ""); break;
          case 7: t->SeekToDuration(i % 4); break;
          case 8: t->SetPlayerForward((i / 9) % 3 != 0); break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    Sleep(1500);
    stop = true;
    // The join must come before StopFile, as the thread still uses the reader through t.
    host.join();
    EXPECT_GT(obs.Count(), 5u) << *path;
    player->StopFile();
  }
  // Two players decode at once.
  Windows other(400);
  PeerPlayer second(other.Draw(), other.Msg());
  // Drops whatever the loop above reported, so that only the end of the next file counts.
  win.msg.Clear();
  ASSERT_EQ(1, player->PlayFile(Avi().c_str()));
  ASSERT_EQ(1, second.PlayFile(Mp4().c_str()));
  // Both files must play to their end, and each window must receive exactly one stop code, its own
  // player's.
  ASSERT_TRUE(WaitUntil([&] { return win.StopCodes().size() == 1 && other.StopCodes().size() == 1; }, 10000));
}

}  // namespace
