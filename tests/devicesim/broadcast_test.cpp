// The voice-broadcast receiver's AMR stream parser and its record: frames
// of every mode across reads of any size, and the table-of-contents bytes it
// refuses, with their offsets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "devicesim/broadcast.h"

namespace {

using devicesim::AmrStreamParser;

std::vector<int16_t> Sweep(size_t samples) {
  std::vector<int16_t> v(samples);
  for (size_t i = 0; i < samples; ++i) {
    double t = static_cast<double>(i) / 8000.0;
    v[i] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * (200 + 1500 * t) * t));
  }
  return v;
}

TEST(BroadcastParser, FramesOfEveryModeAcrossAnyReadSize) {
  const int sizes[8] = {13, 14, 16, 18, 20, 21, 27, 32};  // 1 + speech bytes
  const std::vector<int16_t> pcm = Sweep(1600);           // 10 frames
  for (int mode = 0; mode < 8; ++mode) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(devicesim::amrStorageFrameBytes(mode), sizes[mode]);
    const std::string stream = devicesim::amrReferenceEncode(mode, pcm.data(), pcm.size());
    ASSERT_EQ(stream.size(), 10u * sizes[mode]);
    for (size_t piece : {size_t(1), size_t(7), stream.size()}) {
      AmrStreamParser p(mode);
      std::vector<AmrStreamParser::Frame> frames;
      for (size_t at = 0; at < stream.size(); at += piece)
        p.feed(stream.data() + at, std::min(piece, stream.size() - at), frames);
      EXPECT_FALSE(p.failed()) << p.error();
      ASSERT_EQ(frames.size(), 10u);
      EXPECT_EQ(p.pending(), 0u);
      for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].mode, mode);
        EXPECT_EQ(frames[i].offset, i * sizes[mode]);
        EXPECT_EQ(frames[i].bytes, stream.substr(i * sizes[mode], sizes[mode]));
      }
    }
    // The stream decodes back to PCM of the same length.
    EXPECT_EQ(devicesim::amrDecodeStream(stream).size(), pcm.size());
  }
}

TEST(BroadcastParser, RefusedTableOfContentsBytesStopTheStream) {
  const std::string good = devicesim::amrReferenceEncode(7, Sweep(320).data(), 320);  // two frames
  struct Case {
    const char* name;
    uint8_t toc;
    int expected;
  } cases[] = {
      {"Q bit 0", 0x38, -1},       {"padding bit 0", 0x3D, -1}, {"padding bit 1", 0x3E, -1},
      {"F bit set", 0xBC, -1},     {"frame type 8 (SID)", 0x44, -1}, {"frame type 15", 0x7C, -1},
      {"mode 0 on a mode 7 listener", 0x04, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream = good + std::string(1, static_cast<char>(c.toc)) + std::string(31, '\0') + good;
    AmrStreamParser p(c.expected);
    std::vector<AmrStreamParser::Frame> frames;
    p.feed(stream.data(), stream.size(), frames);
    EXPECT_TRUE(p.failed());
    EXPECT_EQ(p.errorOffset(), 64u);
    EXPECT_EQ(frames.size(), 2u);
    p.feed(good.data(), good.size(), frames);  // no resync afterwards
    EXPECT_EQ(frames.size(), 2u);
  }
}

TEST(BroadcastReceiver, RecordsBytesFramesAndTheClientsEof) {
  devicesim::BroadcastConfig cfg;
  cfg.mode = 7;
  devicesim::BroadcastReceiver rx(cfg);
  rx.start();
  const std::string stream = devicesim::amrReferenceEncode(7, Sweep(800).data(), 800);
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(rx.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A frame cut over two writes is put together again.
  ASSERT_EQ(::send(s, stream.data(), 40, MSG_NOSIGNAL), 40);
  ASSERT_TRUE(rx.waitFor([](const devicesim::BroadcastRecord& r) {
    return !r.members.empty() && r.members[0].bytes.size() == 40;
  }));
  EXPECT_EQ(rx.record().members[0].frames.size(), 1u);
  ASSERT_EQ(::send(s, stream.data() + 40, stream.size() - 40, MSG_NOSIGNAL), static_cast<ssize_t>(stream.size() - 40));
  ASSERT_TRUE(rx.waitFrames(1, 5));
  ::close(s);
  ASSERT_TRUE(rx.waitEof(1));
  devicesim::BroadcastRecord r = rx.record();
  EXPECT_EQ(r.members[0].bytes, stream);
  EXPECT_FALSE(r.members[0].parseError);
  EXPECT_FALSE(r.members[0].open);
  EXPECT_GE(r.members[0].chunks.size(), 2u);
}

}  // namespace
