// G.711: µ-law decoding and A-law encoding against the ffmpeg tool's codecs,
// the fixed sample values, and argument checks with canary bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CAV_PLAY_G711Codec.h"

namespace {

// Makes the sample conversion functions public, so single codes can be tested without going
// through the buffer calls.
struct Codec : CAV_PLAY_G711Codec {
  using CAV_PLAY_G711Codec::alaw2linear;
  using CAV_PLAY_G711Codec::alaw2ulaw;
  using CAV_PLAY_G711Codec::linear2alaw;
  using CAV_PLAY_G711Codec::linear2ulaw;
  using CAV_PLAY_G711Codec::ulaw2alaw;
  using CAV_PLAY_G711Codec::ulaw2linear;
};

// Only the exit status counts. The output is discarded, and a missing tool gives a non-zero
// status, which callers turn into a skip.
bool HaveFfmpeg() { return std::system("ffmpeg -version > /dev/null 2>&1") == 0; }

// The process id keeps test programs running side by side apart. Within one process the names
// repeat, so two FfmpegDecode calls must not overlap.
std::string TempPath(const char* name) {
  return std::string(::testing::TempDir()) + "g711_" + std::to_string(getpid()) + "_" + name;
}

// Decodes raw G.711 bytes ("mulaw" or "alaw") to 16-bit samples with ffmpeg.
std::vector<int16_t> FfmpegDecode(const char* format, const std::vector<BYTE>& codes) {
  std::string in = TempPath("in.raw");
  std::string out = TempPath("out.raw");
  {
    // The inner scope closes the stream, which flushes it, before the tool opens the file.
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(codes.data()), static_cast<std::streamsize>(codes.size()));
  }
  std::string cmd = std::string("ffmpeg -hide_banner -loglevel error -y -f ") + format + " -ar 8000 -ac 1 -i " + in +
                    " -f s16le -acodec pcm_s16le " + out;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream f(out, std::ios::binary);
  // The extra parentheses round the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // If the tool wrote nothing, the result is empty and the callers' size checks fail before any
  // sample is indexed.
  std::vector<int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  std::remove(in.c_str());
  std::remove(out.c_str());
  return samples;
}

std::vector<BYTE> AllCodes() {
  std::vector<BYTE> codes(256);
  // Each code sits at the index equal to its value, so a failing index names the code. The counter
  // is an int because a BYTE would wrap at 255 and never end the loop.
  for (int i = 0; i < 256; ++i) codes[static_cast<size_t>(i)] = static_cast<BYTE>(i);
  return codes;
}

// Quantisation step of the A-law segment that holds a sample.
int AlawStep(int sample) {
  // Negated as an int, so -32768 does not overflow. Each segment ends at 0xFF << seg: 1000 lies
  // above 510 but not above 1020, so seg is 2 and the step 32. The first two segments share step
  // 16, and the last has 1024.
  int v = sample < 0 ? -sample : sample;
  int seg = 0;
  while (seg < 7 && v > (0xFF << seg)) ++seg;
  return seg <= 1 ? 16 : 16 << (seg - 1);
}

TEST(CAV_PLAY_G711CodecTest, MulawDecodingMatchesFfmpegForAllCodes) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg tool not installed";
  std::vector<BYTE> codes = AllCodes();
  Codec codec;
  // Each code becomes one 16-bit sample, hence 2 * 256 bytes.
  std::vector<BYTE> out(512, 0);
  BYTE* p = out.data();
  int outLen = 0;
  ASSERT_EQ(codec.DecodeG711Audio(codes.data(), 256, &p, outLen), 0);
  ASSERT_EQ(outLen, 512);
  std::vector<int16_t> ours(256);
  std::memcpy(ours.data(), out.data(), 512);
  std::vector<int16_t> ref = FfmpegDecode("mulaw", codes);
  ASSERT_EQ(ref.size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(ours[static_cast<size_t>(i)], ref[static_cast<size_t>(i)]) << "code " << i;
}

TEST(CAV_PLAY_G711CodecTest, AlawMatchesFfmpegAndRampStaysWithinItsStep) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg tool not installed";
  std::vector<BYTE> codes = AllCodes();
  std::vector<int16_t> ref = FfmpegDecode("alaw", codes);
  ASSERT_EQ(ref.size(), 256u);
  // The single-code decoder is compared first; the ramp below then tests the encoder, with ffmpeg
  // alone doing the decoding.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(Codec::alaw2linear(static_cast<BYTE>(i)), ref[static_cast<size_t>(i)]) << i;

  // Every 16-bit value, encoded by EncodeG711Audio in blocks of 2048 bytes.
  Codec codec;
  std::vector<BYTE> alaw;
  std::vector<int16_t> ramp;
  // The counter is wider than the sample, since a 16-bit one could never exceed 32767.
  for (int v = -32768; v <= 32767; ++v) ramp.push_back(static_cast<int16_t>(v));
  const BYTE* pcm = reinterpret_cast<const BYTE*>(ramp.data());
  size_t total = ramp.size() * 2;
  std::vector<BYTE> block(1024);
  // 65536 samples are 131072 bytes, exactly 64 blocks, so the last read ends at the end of the
  // ramp. 2048 is also the longest input the codec accepts.
  for (size_t off = 0; off < total; off += 2048) {
    // Set afresh for each block because the codec receives the address of this pointer.
    BYTE* p = block.data();
    int outLen = 0;
    ASSERT_EQ(codec.EncodeG711Audio(pcm + off, 2048, &p, outLen), 0);
    ASSERT_EQ(outLen, 1024);
    alaw.insert(alaw.end(), block.begin(), block.end());
  }
  std::vector<int16_t> decoded = FfmpegDecode("alaw", alaw);
  ASSERT_EQ(decoded.size(), ramp.size());
  for (size_t i = 0; i < ramp.size(); ++i) {
    int err = std::abs(decoded[i] - ramp[i]);
    // A-law is lossy, so the error is bounded by the step at that level. For example, 1000 becomes
    // 0xFA, which decodes to 1008: off by 8, with 32 allowed.
    ASSERT_LE(err, AlawStep(ramp[i])) << "sample " << ramp[i];
  }
}

TEST(CAV_PLAY_G711CodecTest, FixedValuesAndRoundTrips) {
  // µ-law codes are stored inverted, so 0xFF is zero and 0x00 the largest negative value. Setting
  // the top bit gives the positive twin, 0x80.
  EXPECT_EQ(Codec::ulaw2linear(0xFF), 0);
  EXPECT_EQ(Codec::ulaw2linear(0x00), -32124);
  EXPECT_EQ(Codec::ulaw2linear(0x80), 32124);
  // A-law codes are XORed with 0x55: positive zero, 0x80, becomes 0xD5. The codes for 1000 and
  // -1000 differ only in the sign bit.
  EXPECT_EQ(Codec::linear2alaw(0), 0xD5);
  EXPECT_EQ(Codec::linear2alaw(1000), 0xFA);
  EXPECT_EQ(Codec::linear2alaw(-1000), 0x7A);
  for (int c = 0; c < 256; ++c) {
    BYTE code = static_cast<BYTE>(c);
    // The trip starts from a code, not a sample, because a decoded value lies inside its own
    // interval and must encode back to the same code.
    EXPECT_EQ(Codec::linear2alaw(Codec::alaw2linear(code)), code) << c;
    // µ-law has two codes for zero (0x7F and 0xFF); all others round-trip.
    if (c != 0x7F) {
      EXPECT_EQ(Codec::linear2ulaw(Codec::ulaw2linear(code)), code) << c;
    }
  }
}

TEST(CAV_PLAY_G711CodecTest, LawToLawTablesKeepSignAndLevel) {
  for (int c = 0; c < 256; ++c) {
    BYTE u = static_cast<BYTE>(c);
    int viaU = Codec::ulaw2linear(u);
    int viaA = Codec::alaw2linear(Codec::ulaw2alaw(u));
    // The two laws have different level grids, so a table can only pick a near neighbour. The
    // allowance grows with level: 16 for quiet samples, 1024 at -32124.
    EXPECT_LE(std::abs(viaU - viaA), std::max(AlawStep(viaU), 16)) << "u " << c;
    BYTE a = static_cast<BYTE>(c);
    int fromA = Codec::alaw2linear(a);
    int fromU = Codec::ulaw2linear(Codec::alaw2ulaw(a));
    EXPECT_LE(std::abs(fromA - fromU), std::max(AlawStep(fromA), 16)) << "a " << c;
    // The sign is checked only in this direction. A-law has no zero, its smallest values being 8
    // and -8, whereas the µ-law zeros carry no sign once decoded.
    EXPECT_EQ(fromA < 0, fromU < 0) << "a " << c;
  }
}

TEST(CAV_PLAY_G711CodecTest, LengthsAndPointersWithCanaries) {
  Codec codec;
  // One byte more than the longest accepted input. The value 0xFF decodes to 0, so written output
  // differs from the 0xCC canaries.
  std::vector<BYTE> in(2049, 0xFF);
  // The flag serves both directions. With length 1 decoding yields 2 bytes, while encoding
  // succeeds with 1 / 2 = 0 bytes and leaves the buffer untouched.
  struct Case {
    int length;
    bool decodeOk;
  } cases[] = {{0, false}, {1, true}, {2048, true}, {2049, false}, {-1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // Larger than the 4098 bytes that 2049 codes would decode to, so an overrun would still land
    // on canaries inside the vector.
    std::vector<BYTE> out(4100, 0xCC);
    BYTE* p = out.data();
    // A value no successful call can give; finding it unchanged shows that a refused call leaves
    // the length alone.
    int outLen = -7;
    EXPECT_EQ(codec.DecodeG711Audio(in.data(), c.length, &p, outLen), c.decodeOk ? 0 : -1);
    size_t written = c.decodeOk ? static_cast<size_t>(2 * c.length) : 0;
    EXPECT_EQ(outLen, c.decodeOk ? 2 * c.length : -7);
    for (size_t i = 0; i < written; ++i) ASSERT_EQ(out[i], 0) << i;  // 0xFF decodes to 0
    for (size_t i = written; i < out.size(); ++i) ASSERT_EQ(out[i], 0xCC) << i;

    std::vector<BYTE> enc(1100, 0xCC);
    p = enc.data();
    outLen = -7;
    EXPECT_EQ(codec.EncodeG711Audio(in.data(), c.length, &p, outLen), c.decodeOk ? 0 : -1);
    EXPECT_EQ(outLen, c.decodeOk ? c.length / 2 : -7);
    for (size_t i = c.decodeOk ? static_cast<size_t>(c.length / 2) : 0; i < enc.size(); ++i) {
      ASSERT_EQ(enc[i], 0xCC) << i;
    }
  }

  std::vector<BYTE> out(8, 0xCC);
  BYTE* p = out.data();
  BYTE* none = nullptr;
  int outLen = -7;
  // Three bad pointers per direction: no input, no address of an output pointer, and an output
  // pointer that is itself null.
  EXPECT_EQ(codec.DecodeG711Audio(nullptr, 2, &p, outLen), -1);
  EXPECT_EQ(codec.DecodeG711Audio(in.data(), 2, nullptr, outLen), -1);
  EXPECT_EQ(codec.DecodeG711Audio(in.data(), 2, &none, outLen), -1);
  EXPECT_EQ(codec.EncodeG711Audio(nullptr, 2, &p, outLen), -1);
  EXPECT_EQ(codec.EncodeG711Audio(in.data(), 2, nullptr, outLen), -1);
  EXPECT_EQ(codec.EncodeG711Audio(in.data(), 2, &none, outLen), -1);
  EXPECT_EQ(outLen, -7);
  for (BYTE b : out) EXPECT_EQ(b, 0xCC);

  // An odd last byte is ignored.
  BYTE pcm[5] = {0, 0, 0xE8, 0x03, 0x77};  // 0, 1000, then a stray byte
  std::vector<BYTE> enc(4, 0xCC);
  p = enc.data();
  ASSERT_EQ(codec.EncodeG711Audio(pcm, 5, &p, outLen), 0);
  // 5 / 2 = 2 samples. The bytes 0xE8 0x03 are 1000 with the low byte first, and the canary in
  // enc[2] shows that the stray byte produced no code.
  EXPECT_EQ(outLen, 2);
  EXPECT_EQ(enc[0], 0xD5);
  EXPECT_EQ(enc[1], 0xFA);
  EXPECT_EQ(enc[2], 0xCC);
}

}  // namespace
