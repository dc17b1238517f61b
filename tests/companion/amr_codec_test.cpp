// AMR encoder and decoder through the real codec library, checked against
// ffprobe for the file form and by correlation for the sound.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CAmrDecoder.h"
#include "CAmrEncoder.h"

namespace {

// Encodes a synthetic tone with the AMR encoder, decodes it again and checks frame sizes, header
// bytes, sound and argument handling. The table gives the storage frame size per mode 0 to 7: one
// header byte plus the speech bytes. Tone makes the input, EncodeAll cuts it into frames of 160
// samples, and BestCorrelation compares decoded sound with the original. Encode returns a byte
// count and 0 on refusal, whereas Decode returns 0 on success, so the checks read in opposite
// directions.
const int kFrameBytes[8] = {13, 14, 16, 18, 20, 21, 27, 32};

// 1 s of a 440 Hz tone with a slow 3 Hz swell, 16-bit mono at 8 kHz.
std::vector<int16_t> Tone(int frames) {
  // A frame is 160 samples, 20 ms at 8 kHz, so 50 frames make the second of sound.
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * 160);
  for (size_t i = 0; i < pcm.size(); ++i) {
    double t = static_cast<double>(i) / 8000.0;
    // The swell runs from 0.2 to 1.0, so the peak is at most 9000 and fits 16 bits.
    double env = 0.6 + 0.4 * std::sin(2 * M_PI * 3 * t);
    pcm[i] = static_cast<int16_t>(9000 * env * std::sin(2 * M_PI * 440 * t));
  }
  return pcm;
}

// Encodes whole blocks of 160 samples (320 bytes) and drops a shorter rest. It stops at the first
// failed block, so callers check the number of frames before using them.
std::vector<std::vector<BYTE>> EncodeAll(CAmrEncoder& enc, const std::vector<int16_t>& pcm, eAmrMode mode) {
  std::vector<std::vector<BYTE>> frames;
  for (size_t off = 0; off + 160 <= pcm.size(); off += 160) {
    BYTE out[32];
    int n = enc.Encode(reinterpret_cast<const BYTE*>(pcm.data() + off), 320, out, 32, mode);
    EXPECT_GE(n, 1);
    if (n < 1) break;
    frames.emplace_back(out, out + n);
  }
  return frames;
}

// Best normalised correlation of b against a over lags 0..maxLag.
double BestCorrelation(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int maxLag) {
  double best = 0;
  for (int lag = 0; lag <= maxLag; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    // Starts at sample 800, five frames in, so the codec's start-up does not count. b is read lag
    // samples later than a, because the decoded sound trails the input.
    for (size_t i = 800; i + static_cast<size_t>(lag) < b.size() && i < a.size(); ++i) {
      double x = a[i], y = b[i + static_cast<size_t>(lag)];
      ab += x * y;
      aa += x * x;
      bb += y * y;
    }
    // Skips lags where either side is silent, which would divide by zero. A negative correlation
    // never beats the initial 0.
    if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

// Returns the command's standard output. A command that cannot be started gives an empty string
// and the exit status is dropped, so callers must judge by the text.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
  pclose(p);
  return out;
}

TEST(AmrCodecTest, EachModeGivesItsFrameSizeAndDecodesToTheTone) {
  std::vector<int16_t> pcm = Tone(50);
  for (int mode = 0; mode < 8; ++mode) {
    SCOPED_TRACE(mode);
    CAmrEncoder enc;
    std::vector<std::vector<BYTE>> frames = EncodeAll(enc, pcm, static_cast<eAmrMode>(mode));
    ASSERT_EQ(frames.size(), 50u);
    CAmrDecoder dec;
    std::vector<int16_t> decoded;
    for (const auto& f : frames) {
      ASSERT_EQ(static_cast<int>(f.size()), kFrameBytes[mode]);
      // The mode sits in bits 3 to 6 and 0x04 marks a good frame: mode 7 gives 0x3C.
      ASSERT_EQ(f[0], (mode << 3) | 0x04);
      ASSERT_EQ(AmrSpeechBytes((f[0] >> 3) & 0x0F) + 1, kFrameBytes[mode]);
      std::unique_ptr<BYTE[]> out(new BYTE[320]);  // exact size
      ASSERT_EQ(dec.Decode(f.data(), static_cast<int>(f.size()), out.get(), 320), 0);
      const int16_t* s = reinterpret_cast<const int16_t*>(out.get());
      decoded.insert(decoded.end(), s, s + 160);
    }
    // The codec is lossy, so the test asks for similarity and not equal samples. Lags up to 400
    // samples allow 50 ms of delay.
    EXPECT_GT(BestCorrelation(pcm, decoded, 400), 0.8);
  }
}

TEST(AmrCodecTest, FileOfFramesOpensInFfprobe) {
  if (std::system("ffprobe -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "ffprobe not installed";
  CAmrEncoder enc;
  std::vector<std::vector<BYTE>> frames = EncodeAll(enc, Tone(50), AMR_MR122);
  std::string path = std::string(::testing::TempDir()) + "amr_" + std::to_string(getpid()) + ".amr";
  {
    // The inner block closes the stream, which flushes the frames to disk before ffprobe opens the
    // file.
    std::ofstream f(path, std::ios::binary);
    // The magic that opens a single-channel AMR file; the frames follow directly, with their
    // header bytes.
    f.write("#!AMR\n", 6);
    for (const auto& fr : frames) f.write(reinterpret_cast<const char*>(fr.data()), static_cast<std::streamsize>(fr.size()));
  }
  std::string out = RunCommand("ffprobe -v error -select_streams a:0 -count_packets -show_entries "
                        "stream=codec_name,sample_rate,channels,nb_read_packets -of default=nw=1 " +
                        path);
  EXPECT_NE(out.find("codec_name=amr_nb"), std::string::npos) << out;
  EXPECT_NE(out.find("sample_rate=8000"), std::string::npos) << out;
  EXPECT_NE(out.find("channels=1"), std::string::npos) << out;
  // 50 frames of 20 ms: 1 s.
  EXPECT_NE(out.find("nb_read_packets=50"), std::string::npos) << out;
  // Duration from the packets themselves (the container's own figure is an
  // estimate from the bit rate).
  std::string packets = RunCommand("ffprobe -v error -select_streams a:0 -show_entries packet=duration_time "
                                   "-of csv=p=0 " + path);
  // Only EXPECT checks come before this once the file exists, so it is removed even when one of
  // them fails.
  std::remove(path.c_str());
  double total = 0;
  int count = 0;
  // One duration per line: blank lines are skipped, and a last line without a line break still
  // counts.
  for (size_t pos = 0; pos < packets.size();) {
    size_t end = packets.find('\n', pos);
    if (end == std::string::npos) end = packets.size();
    if (end > pos) {
      total += std::atof(packets.substr(pos, end - pos).c_str());
      ++count;
    }
    pos = end + 1;
  }
  EXPECT_EQ(count, 50);
  EXPECT_NEAR(total, 50 * 0.020, 1e-6);
}

// One encoder gets each block twice, first in mode 7 and then in mode 0, and must match two
// encoders that each saw one mode only. If the modes shared their history, the outputs would drift
// apart as blocks go by.
TEST(AmrCodecTest, ModesKeepSeparateStatesOnOneEncoder) {
  std::vector<int16_t> pcm = Tone(20);
  CAmrEncoder shared;
  CAmrEncoder only7;
  CAmrEncoder only0;
  for (size_t off = 0; off < pcm.size(); off += 160) {
    const BYTE* block = reinterpret_cast<const BYTE*>(pcm.data() + off);
    BYTE a[32], b[32], c[32], d[32];
    int na = shared.Encode(block, 320, a, 32, AMR_MR122);
    int nb = shared.Encode(block, 320, b, 32, AMR_MR475);
    int nc = only7.Encode(block, 320, c, 32, AMR_MR122);
    int nd = only0.Encode(block, 320, d, 32, AMR_MR475);
    // Sizes are compared first, because they set how many bytes the comparison below may read.
    ASSERT_EQ(na, nc);
    ASSERT_EQ(nb, nd);
    ASSERT_EQ(0, std::memcmp(a, c, static_cast<size_t>(na))) << off;
    ASSERT_EQ(0, std::memcmp(b, d, static_cast<size_t>(nb))) << off;
  }
}

// Changes one argument at a time from a valid call. The room needed depends on the mode: 31 is too
// small for mode 7, which needs 32, and 12 for mode 0, which needs 13.
TEST(AmrCodecTest, EncoderRefusesBadArguments) {
  std::unique_ptr<BYTE[]> pcm(new BYTE[320]());
  struct Case {
    const char* what;
    bool nullPcm;
    int length;
    int room;
    int mode;
    bool nullOut;
  } cases[] = {
      {"short pcm", false, 319, 32, 7, false}, {"long pcm", false, 321, 32, 7, false},
      {"mode 8", false, 320, 32, 8, false},    {"mode -1", false, 320, 32, -1, false},
      {"room 31", false, 320, 31, 7, false},   {"room 12 for mode 0", false, 320, 12, 0, false},
      {"null pcm", true, 320, 32, 7, false},   {"null out", false, 320, 32, 7, true},
  };
  CAmrEncoder enc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<BYTE[]> out(new BYTE[static_cast<size_t>(c.room)]);
    // The fill pattern shows whether a refused call wrote anything; the output must be untouched,
    // not just the result 0.
    std::memset(out.get(), 0xCC, static_cast<size_t>(c.room));
    EXPECT_EQ(enc.Encode(c.nullPcm ? nullptr : pcm.get(), c.length, c.nullOut ? nullptr : out.get(), c.room,
                         static_cast<eAmrMode>(c.mode)),
              0);
    for (int i = 0; i < c.room; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], 0xCC);
  }
  // Thirteen bytes are enough for mode 0, so the encoder does not insist on room for the largest
  // frame.
  BYTE exact[13];
  EXPECT_EQ(enc.Encode(pcm.get(), 320, exact, 13, AMR_MR475), 13);
}

TEST(AmrCodecTest, DecoderRefusesMalformedFrames) {
  CAmrEncoder enc;
  std::vector<std::vector<BYTE>> frames = EncodeAll(enc, Tone(1), AMR_MR122);
  ASSERT_EQ(frames.size(), 1u);
  std::vector<BYTE> good = frames[0];
  std::vector<BYTE> ft8 = good;
  // Only the header byte changes, to 0x44 here and 0x7C for type 15; the length stays 32, so the
  // refusal must come from the frame type.
  ft8[0] = static_cast<BYTE>((8 << 3) | 0x04);
  std::vector<BYTE> ft15 = good;
  ft15[0] = static_cast<BYTE>((15 << 3) | 0x04);
  struct Case {
    const char* what;
    const std::vector<BYTE>* frame;
    int length;
    int outSize;
    bool nullOut;
  } cases[] = {
      {"short frame", &good, 31, 320, false}, {"empty", &good, 0, 320, false},
      {"frame type 8", &ft8, 32, 320, false}, {"frame type 15", &ft15, 32, 320, false},
      {"out 319", &good, 32, 319, false},     {"null out", &good, 32, 320, true},
  };
  CAmrDecoder dec;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The frame copied to a buffer of exactly the stated length.
    std::unique_ptr<BYTE[]> in(new BYTE[static_cast<size_t>(std::max(c.length, 1))]);
    std::memcpy(in.get(), c.frame->data(), static_cast<size_t>(std::max(c.length, 1)));
    std::unique_ptr<BYTE[]> out(new BYTE[static_cast<size_t>(c.outSize)]);
    std::memset(out.get(), 0xCC, static_cast<size_t>(c.outSize));
    EXPECT_NE(dec.Decode(in.get(), c.length, c.nullOut ? nullptr : out.get(), c.outSize), 0);
    for (int i = 0; i < c.outSize; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], 0xCC);
  }
  BYTE out[320];
  EXPECT_NE(dec.Decode(nullptr, 32, out, 320), 0);
  // The same decoder still takes a good frame after the refusals.
  EXPECT_EQ(dec.Decode(good.data(), 32, out, 320), 0);
}

}  // namespace
