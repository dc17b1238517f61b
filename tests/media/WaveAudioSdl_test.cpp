// The wave audio classes on the SDL2 backend, through SDL's file-backed
// audio driver: what plays is what SDL writes to its output file, what is
// recorded is what SDL reads from its input file, both paced by SDL.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CAV_PLAY_AudioIn.h"
#include "CAV_PLAY_AudioOut.h"
#include "platform/audio.h"
#include "platform/testhooks.h"

namespace {

std::vector<BYTE> Counting(size_t bytes) {
  std::vector<BYTE> v(bytes);
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    uint16_t s = static_cast<uint16_t>(i / 2 * 7 + 3);
    std::memcpy(&v[i], &s, 2);
  }
  return v;
}

std::vector<BYTE> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class WaveSdlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nvs-wave-sdl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_out = m_dir + "/out.raw";
    m_in = m_dir + "/in.raw";
    m_source = Counting(16000);
    std::ofstream(m_in, std::ios::binary).write(reinterpret_cast<const char*>(m_source.data()),
                                                static_cast<std::streamsize>(m_source.size()));
    // This test process's own SDL: the file-backed driver.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", m_out.c_str(), 1);
    setenv("SDL_DISKAUDIOFILEIN", m_in.c_str(), 1);
    NvsVirtualAudioReset();
    if (!NvsAudioSetBackend(NVS_AUDIO_SDL2)) GTEST_SKIP() << "no SDL2 audio";
  }
  void TearDown() override {
    NvsAudioSetBackend(NVS_AUDIO_VIRTUAL);
    std::remove(m_out.c_str());
    std::remove(m_in.c_str());
    rmdir(m_dir.c_str());
  }
  std::string m_dir, m_out, m_in;
  std::vector<BYTE> m_source;
};

TEST_F(WaveSdlTest, RecordsPlayInOrderAtTheDeviceVolume) {
  std::vector<BYTE> expected;
  {
    CAV_PLAY_AudioOut out;
    ASSERT_EQ(out.SetVolume(0x00004000u), 1);  // mono plays at the low word: a quarter
    for (int i = 0; i < 12; ++i) {
      std::vector<BYTE> r(640);
      for (size_t j = 0; j < r.size(); j += 2) {
        int16_t s = static_cast<int16_t>(4 * (i * 320 + static_cast<int>(j / 2)) - 8000);
        std::memcpy(&r[j], &s, 2);
        int16_t q = static_cast<int16_t>(s * 16384 / 65535);
        expected.insert(expected.end(), reinterpret_cast<BYTE*>(&q), reinterpret_cast<BYTE*>(&q) + 2);
      }
      ASSERT_EQ(out.WriteRecord(r.data(), 640), 0);
    }
    ULONGLONG done = NvsVirtualWaveHeadersDone(NVS_AUDIO_PLAYBACK);
    ASSERT_EQ(out.Start(), 1);
    ASSERT_TRUE(NvsVirtualWaveWaitHeadersDone(NVS_AUDIO_PLAYBACK, done + 12, 10000));
    out.Stop();
  }
  std::vector<BYTE> written = ReadFile(m_out);
  auto at = std::search(written.begin(), written.end(), expected.begin(), expected.begin() + 64);
  ASSERT_NE(at, written.end()) << written.size() << " bytes written";
  ASSERT_GE(written.end() - at, static_cast<long>(expected.size()));
  // The device starts with the first record queued; when a loaded machine
  // holds up the next write longer than that record lasts, the device plays
  // silence before it. Such a gap falls between two records, never inside
  // one, and only now and then (a gap at every record would be the
  // backend's own fault).
  size_t w = static_cast<size_t>(at - written.begin());
  int gaps = 0;
  for (size_t rec = 0; rec < 12; ++rec) {
    const size_t from = w;
    while (rec > 0 && w + 1 < written.size() && written[w] == 0 && written[w + 1] == 0) w += 2;
    if (w != from) ++gaps;
    ASSERT_LE(w + 640, written.size()) << "record " << rec;
    EXPECT_TRUE(std::equal(expected.begin() + static_cast<long>(rec * 640),
                           expected.begin() + static_cast<long>((rec + 1) * 640), written.begin() + static_cast<long>(w)))
        << "record " << rec;
    w += 640;
  }
  EXPECT_LE(gaps, 3);
}

TEST_F(WaveSdlTest, CaptureRecordsWhatTheDeviceReads) {
  CAV_PLAY_AudioIn in;
  ULONGLONG done = NvsVirtualWaveHeadersDone(NVS_AUDIO_CAPTURE);
  ASSERT_EQ(in.Start(), 1);
  ASSERT_TRUE(NvsVirtualWaveWaitHeadersDone(NVS_AUDIO_CAPTURE, done + 5, 10000));
  in.Stop();
  std::vector<BYTE> got;
  for (;;) {
    std::vector<BYTE> rec(2048);
    DWORD len = 0;
    if (in.ReadRecord(rec.data(), 2048, &len) != 0) break;
    got.insert(got.end(), rec.begin(), rec.begin() + len);
  }
  ASSERT_GE(got.size(), 5u * 2048);
  auto at = std::search(m_source.begin(), m_source.end(), got.begin(), got.begin() + 64);
  ASSERT_NE(at, m_source.end());
  size_t n = std::min<size_t>(got.size(), static_cast<size_t>(m_source.end() - at));
  EXPECT_GE(n, 4u * 2048);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(n), at));
}

}  // namespace
