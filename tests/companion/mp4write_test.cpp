// CMP4Write end to end: files written from real encoded frames are checked
// with ffprobe/ffmpeg and read back with CMP4Read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <map>

#include "CMP4Read.h"
#include "CMP4Write.h"
#include "mp4_fixtures.h"

using namespace mp4test;

namespace {

// Encodes real pictures and speech, feeds them to CMP4Write the way a depacketizer would, and
// judges the closed file three ways: ffprobe's view of it, an ffmpeg decode without errors, and
// CMP4Read returning the expected bytes and times. The writer takes Open, then InitVideo or
// InitAudio, then WriteFrame, then Close, and a file can be read only once it has been finished.
// H.264 arrives unit by unit, and units with one timestamp form one sample. Sample times start at
// 0 whatever the first timestamp was.
enum class Ac { None, Ulaw, Amr, Alaw };

// Both G.711 laws take one byte per sample, so 160 bytes are 160 ticks of the 8 kHz clock, and the
// mu-law tone can feed either.
bool G711(Ac a) { return a == Ac::Ulaw || a == Ac::Alaw; }

const char* VideoCodecName(Vc c) { return c == Vc::H264 ? "h264" : c == Vc::MPEG4 ? "mpeg4" : "mjpeg"; }
int VideoCodecNumber(Vc c) { return c == Vc::H264 ? 2 : c == Vc::MPEG4 ? 1 : 3; }

std::string Base64(const Bytes& b) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    s += a[v >> 18];
    s += a[(v >> 12) & 63];
    s += a[(v >> 6) & 63];
    s += a[v & 63];
  }
  // One byte left gives two characters and two pads: 0x67 becomes 0x670000, whose top two 6-bit
  // groups are 25 and 48, so the text is Zw==. Two bytes left give three characters and one pad.
  if (b.size() - i == 1) {
    uint32_t v = b[i] << 16;
    s += a[v >> 18];
    s += a[(v >> 12) & 63];
    s += "==";
  } else if (b.size() - i == 2) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    s += a[v >> 18];
    s += a[(v >> 12) & 63];
    s += a[(v >> 6) & 63];
    s += '=';
  }
  return s;
}

// Feeds one encoded picture in the depacketizer's shape.
void FeedVideo(CMP4Write& w, Vc codec, const Bytes& pkt, DWORD ts) {
  // Parameter sets, SEI and slices of one picture share its timestamp, which is how they end up in
  // one sample. The other codecs pass a whole picture per call.
  if (codec == Vc::H264) {
    for (const Bytes& nal : SplitNals(pkt)) {
      Bytes unit = WithStartCode(nal);
      w.WriteFrame(1, unit.data(), static_cast<int>(unit.size()), ts);
    }
  } else {
    Bytes copy = pkt;
    w.WriteFrame(1, copy.data(), static_cast<int>(copy.size()), ts);
  }
}

struct Written {
  std::vector<Packet> video;
  std::vector<Bytes> audio;  // payloads as fed (G.711) or storage frames (AMR)
};

// Two seconds: 50 pictures at 25 fps (key every 25) and 20 ms audio packets.
Written WriteFile(const std::string& path, Vc vc, Ac ac, int w = 320, int h = 240) {
  Written out;
  out.video = EncodeVideo(vc, w, h, 50, 25);
  std::vector<Bytes> amr = ac == Ac::Amr ? EncodeAmrFrames(100, 7) : std::vector<Bytes>();
  CMP4Write wr;
  EXPECT_EQ(0, wr.Open(path.c_str(), 1));
  // The size given differs from the encoded 320x240, and the matrix test expects 320x240 back, so
  // the writer has to take it from the stream. 26, 0 and 8 are the static RTP payload types of
  // JPEG, mu-law and A-law; 96 and 97 are dynamic numbers.
  wr.InitVideo(vc == Vc::MJPEG ? 26 : 96, CSize(352, 288), "");
  if (ac != Ac::None) wr.InitAudio(ac == Ac::Ulaw ? 0 : ac == Ac::Alaw ? 8 : 97);
  const DWORD vBase = 123456, aBase = 777;
  int a = 0;
  for (size_t i = 0; i < out.video.size(); ++i) {
    FeedVideo(wr, vc, out.video[i].data, vBase + static_cast<DWORD>(i) * 3600);
    // Keeps audio just ahead of the pictures: after picture 0 packets 0, 1 and 2 are written,
    // since 2 * 160 <= 320, then two per picture until all 100 are out.
    for (; ac != Ac::None && a < 100 && a * 160 <= static_cast<int>(i + 1) * 320; ++a) {
      Bytes p = G711(ac) ? MulawTone(a * 160, 160) : AmrPayload({amr[a]});  // any bytes are A-law too
      EXPECT_EQ(static_cast<int>(p.size()), wr.WriteFrame(0, p.data(), static_cast<int>(p.size()), aBase + a * 160));
      // An AMR payload has a header byte in front that is not stored, so the storage frame is what
      // the reader must return; G.711 comes back unchanged.
      out.audio.push_back(G711(ac) ? p : amr[a]);
    }
  }
  EXPECT_EQ(0, wr.Close());
  return out;
}

struct MatrixCase {
  Vc video;
  Ac audio;
};

const char* AudioName(Ac a) { return a == Ac::None ? "none" : a == Ac::Ulaw ? "ulaw" : a == Ac::Alaw ? "alaw" : "amr"; }
inline void PrintTo(const MatrixCase& c, std::ostream* os) { *os << VideoCodecName(c.video) << "_" << AudioName(c.audio); }

std::string MatrixName(const ::testing::TestParamInfo<MatrixCase>& i) {
  const char* audio = AudioName(i.param.audio);
  return std::string(VideoCodecName(i.param.video)) + "_" + audio;
}

class WriterMatrix : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(WriterMatrix, OpensInFfprobeDecodesAndReadsBack) {
  MatrixCase c = GetParam();
  std::string path = TempPath(std::string("matrix_") + VideoCodecName(c.video) + "_" + std::to_string(int(c.audio)) + ".mp4");
  Written in = WriteFile(path, c.video, c.audio);
  ASSERT_EQ(50u, in.video.size());

  std::string flat = Probe(path);
  int vs = StreamOf(flat, "video");
  ASSERT_GE(vs, 0) << flat;
  std::string v = "streams.stream." + std::to_string(vs) + ".";
  EXPECT_EQ(VideoCodecName(c.video), Field(flat, v + "codec_name")) << flat;
  EXPECT_EQ("320", Field(flat, v + "width"));
  EXPECT_EQ("240", Field(flat, v + "height"));
  EXPECT_EQ("50", Field(flat, v + "nb_read_frames"));
  // 50 pictures of 3600 ticks make 180000, or 2.0 s, so the last picture needs a duration as well,
  // though no later timestamp gives one.
  EXPECT_NEAR(2.0, atof(Field(flat, v + "duration").c_str()), 0.001);
  int as = StreamOf(flat, "audio");
  if (c.audio == Ac::None) {
    EXPECT_EQ(-1, as);
  } else {
    ASSERT_GE(as, 0) << flat;
    std::string a = "streams.stream." + std::to_string(as) + ".";
    EXPECT_EQ(c.audio == Ac::Ulaw ? "pcm_mulaw" : c.audio == Ac::Alaw ? "pcm_alaw" : "amr_nb",
              Field(flat, a + "codec_name"));
    EXPECT_EQ("8000", Field(flat, a + "sample_rate"));
    EXPECT_NEAR(2.0, atof(Field(flat, a + "duration").c_str()), 0.001);
  }
  EXPECT_EQ("", DecodeErrors(path));

  CMP4Read rd;
  ASSERT_EQ(0, rd.Open(path.c_str()));
  tagMP4VideoInfo vi;
  tagMP4AudioInfo ai;
  std::memset(&vi, 0, sizeof vi);
  std::memset(&ai, 0, sizeof ai);
  ASSERT_EQ(0, rd.GetVideoInfo(vi));
  ASSERT_EQ(0, rd.GetAudioInfo(ai));
  EXPECT_NE(0, vi.nHasVideo);
  EXPECT_EQ(320, vi.nWidth);
  EXPECT_EQ(240, vi.nHeight);
  EXPECT_EQ(180000u, vi.dwDuration);
  EXPECT_EQ(50, vi.nFrames);
  EXPECT_EQ(VideoCodecNumber(c.video), vi.nCodec);
  EXPECT_EQ(c.audio != Ac::None, ai.nHasAudio != 0);
  if (c.audio != Ac::None) {
    // The reader reports 0 for both G.711 laws, so this number cannot tell them apart; ffprobe's
    // codec name above does.
    EXPECT_EQ(G711(c.audio) ? 0 : 0x61, ai.nCodec);
    EXPECT_EQ(100, ai.nFrames);
  }

  std::vector<BYTE> buf(622080);
  for (size_t i = 0; i < in.video.size(); ++i) {
    int len = -1;
    unsigned long ts = 0;
    rd.ReadVideoFrame(buf.data(), static_cast<int>(buf.size()), len, ts);
    // H.264 is stored with length fields and comes back with start codes, so it is compared in a
    // normalised form. The other codecs must match byte for byte.
    Bytes expect = c.video == Vc::H264 ? NormalizedAnnexB(in.video[i].data) : in.video[i].data;
    ASSERT_EQ(expect, Bytes(buf.begin(), buf.begin() + len)) << "picture " << i;
    EXPECT_EQ(i * 3600, ts);
    EXPECT_EQ(static_cast<long>(i), rd.GetCurVideoFrame());
  }
  int len = -1;
  unsigned long ts = 0;
  rd.ReadVideoFrame(buf.data(), static_cast<int>(buf.size()), len, ts);
  EXPECT_EQ(0, len);
  for (size_t i = 0; i < in.audio.size(); ++i) {
    rd.ReadAudioFrame(buf.data(), 5120, len, ts);
    ASSERT_EQ(in.audio[i], Bytes(buf.begin(), buf.begin() + len)) << "audio " << i;
    EXPECT_EQ(i * 160, ts);
    EXPECT_EQ(i * 160, rd.GetCurAudioDuration());
  }
  rd.ReadAudioFrame(buf.data(), 5120, len, ts);
  EXPECT_EQ(0, len);
}

INSTANTIATE_TEST_SUITE_P(AllCodecs, WriterMatrix,
                         ::testing::Values(MatrixCase{Vc::H264, Ac::None}, MatrixCase{Vc::H264, Ac::Ulaw},
                                           MatrixCase{Vc::H264, Ac::Amr}, MatrixCase{Vc::H264, Ac::Alaw},
                                           MatrixCase{Vc::MPEG4, Ac::None},
                                           MatrixCase{Vc::MPEG4, Ac::Ulaw}, MatrixCase{Vc::MPEG4, Ac::Amr},
                                           MatrixCase{Vc::MJPEG, Ac::None}, MatrixCase{Vc::MJPEG, Ac::Ulaw},
                                           MatrixCase{Vc::MJPEG, Ac::Amr}),
                         MatrixName);

// ---- video timing ---------------------------------------------------------

struct VideoSample {
  unsigned long time;
  Bytes data;
};

std::vector<VideoSample> ReadAllVideo(const std::string& path, tagMP4VideoInfo* info = nullptr) {
  std::vector<VideoSample> out;
  CMP4Read rd;
  // A file that cannot be opened gives an empty list and leaves info unset, so callers check the
  // count before they look at info.
  if (rd.Open(path.c_str()) != 0) return out;
  if (info) rd.GetVideoInfo(*info);
  std::vector<BYTE> buf(622080);
  for (;;) {
    int len = 0;
    unsigned long ts = 0;
    rd.ReadVideoFrame(buf.data(), static_cast<int>(buf.size()), len, ts);
    if (len == 0) break;
    out.push_back({ts, Bytes(buf.begin(), buf.begin() + len)});
  }
  return out;
}

// Sync sample numbers (0-based) as CMP4Read sees them.
std::vector<long> SyncSamples(const std::string& path) {
  std::vector<long> keys;
  CMP4Read rd;
  if (rd.Open(path.c_str()) != 0) return keys;
  tagMP4VideoInfo vi;
  rd.GetVideoInfo(vi);
  // A frame is a key when SeekToIFrame from it stays on it.
  for (long f = 0; f < vi.nFrames; ++f) {
    // Probes each frame through the public seeks: with a key every 10, frame 12 goes back to 10
    // and is left out, while 10 stays put and is listed.
    rd.SeekToFrame(f);
    rd.SeekToIFrame();
    if (rd.GetCurVideoFrame() == f) keys.push_back(f);
  }
  return keys;
}

// Shares one encoded clip of 20 pictures, keys at 0 and 10, among its tests, encoded once before
// the first of them. The helpers take that clip apart so a test can send parameter sets and slices
// separately, leave them out or repeat them. The tests only read packets, so their order does not
// matter.
class H264Stream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    packets = EncodeVideo(Vc::H264, 176, 144, 20, 10);
    ASSERT_EQ(20u, packets.size());
  }
  // The NAL units of picture i.
  static std::vector<Bytes> Nals(size_t i) { return SplitNals(packets[i].data); }
  // The low five bits of the first byte are the unit type: 0x67 gives 7, an SPS. 8 is a PPS, 5 an
  // IDR slice and 1 another slice. Returns the first match, or empty bytes if the picture has
  // none.
  static Bytes Nal(size_t i, int type) {
    for (const Bytes& n : Nals(i))
      if ((n[0] & 0x1F) == type) return n;
    return Bytes();
  }
  static void Put(CMP4Write& w, const Bytes& nal, DWORD ts) {
    Bytes u = WithStartCode(nal);
    EXPECT_GE(w.WriteFrame(1, u.data(), static_cast<int>(u.size()), ts), 0);
  }
  // The slices of picture i (the encoder makes several), in Annex-B.
  static Bytes Slices(size_t i) {
    Bytes out;
    for (const Bytes& n : Nals(i)) {
      int t = n[0] & 0x1F;
      if (t == 1 || t == 5) {
        Bytes u = WithStartCode(n);
        out.insert(out.end(), u.begin(), u.end());
      }
    }
    return out;
  }
  // Picture i without its parameter sets and SEI.
  static void PutSlices(CMP4Write& w, size_t i, DWORD ts) {
    for (const Bytes& n : Nals(i)) {
      int t = n[0] & 0x1F;
      if (t == 1 || t == 5) Put(w, n, ts);
    }
  }
  static std::vector<Packet> packets;
};
std::vector<Packet> H264Stream::packets;

TEST_F(H264Stream, TimestampsBecomeSampleTimes) {
  // Each case: the timestamp of every picture 0..9 (SPS and PPS go with picture 0).
  struct Case {
    const char* name;
    std::vector<DWORD> ts;
    std::vector<unsigned long> times;
  };
  const DWORD kHour = 90000u * 3600;
  // Wrap: the second timestamp is 2^32 - 496 and the third 3104, so 32-bit subtraction gives the
  // true step of 3600. Jump backward: 2916003000 to 1000 looks like 1378965296 ticks ahead, far
  // too long for a pause, so the expected times repeat the step before it, 3000. The 5 s gap of
  // 450000 ticks is kept as a real pause.
  std::vector<Case> cases = {
      {"steady", {0, 3600, 7200, 10800}, {0, 3600, 7200, 10800}},
      {"wrap", {0xFFFFF000u, 0xFFFFF000u + 3600, 0xFFFFF000u + 7200, 0xFFFFF000u + 10800}, {0, 3600, 7200, 10800}},
      {"jump forward after reconnect", {1000, 4600, 4600 + 5 * kHour, 8200 + 5 * kHour}, {0, 3600, 7200, 10800}},
      {"jump backward after reconnect", {9 * kHour, 9 * kHour + 3000, 1000, 4000}, {0, 3000, 6000, 9000}},
      {"5 s gap", {0, 3600, 3600 + 450000, 7200 + 450000}, {0, 3600, 453600, 457200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = TempPath("timing.mp4");
    CMP4Write w;
    ASSERT_EQ(0, w.Open(path.c_str(), 1));
    w.InitVideo(96, CSize(352, 288), "");
    Put(w, Nal(0, 7), c.ts[0]);
    Put(w, Nal(0, 8), c.ts[0]);
    for (size_t i = 0; i < c.ts.size(); ++i) PutSlices(w, i, c.ts[i]);
    ASSERT_EQ(0, w.Close());
    std::vector<VideoSample> s = ReadAllVideo(path);
    ASSERT_EQ(c.times.size(), s.size());
    for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(c.times[i], s[i].time) << "sample " << i;
    EXPECT_EQ("", DecodeErrors(path));
  }
}

TEST_F(H264Stream, ParameterSetsMergeIntoTheKeyPicture) {
  std::string path = TempPath("merge.mp4");
  CMP4Write w;
  ASSERT_EQ(0, w.Open(path.c_str(), 1));
  w.InitVideo(96, CSize(352, 288), "");
  // SPS PPS SPS PPS IDR with one timestamp, as a recorder file starts.
  Put(w, Nal(0, 7), 5000);
  Put(w, Nal(0, 8), 5000);
  Put(w, Nal(0, 7), 5000);
  Put(w, Nal(0, 8), 5000);
  PutSlices(w, 0, 5000);
  for (size_t i = 1; i < 10; ++i) PutSlices(w, i, 5000 + static_cast<DWORD>(i) * 3600);
  ASSERT_EQ(0, w.Close());

  tagMP4VideoInfo vi;
  std::vector<VideoSample> s = ReadAllVideo(path, &vi);
  ASSERT_EQ(10u, s.size());
  EXPECT_EQ(10, vi.nFrames);
  EXPECT_EQ(176, vi.nWidth);  // from the SPS, not the 352x288 given
  EXPECT_EQ(144, vi.nHeight);
  // Ten pictures of 3600. If a parameter set formed its own sample at the same timestamp, it would
  // have duration 0 and raise the count above 10.
  EXPECT_EQ(36000u, vi.dwDuration);  // no zero durations
  // The repeated sets are kept as they came, so the expected sample has 7, 8, 7, 8 and then the
  // slices. Dropping the second pair would fail here.
  Bytes first;
  for (int t : {7, 8, 7, 8}) {
    Bytes u = WithStartCode(Nal(0, t));
    first.insert(first.end(), u.begin(), u.end());
  }
  Bytes idr = Slices(0);
  first.insert(first.end(), idr.begin(), idr.end());
  EXPECT_EQ(first, s[0].data);
  EXPECT_EQ(std::vector<long>({0}), SyncSamples(path));
  std::string flat = Probe(path);
  EXPECT_EQ("10", Field(flat, "streams.stream.0.nb_read_frames"));
  EXPECT_EQ("", DecodeErrors(path));
}

TEST_F(H264Stream, ALastUnitWithoutAPictureIsLeftOut) {
  // A stop between the next key picture's parameter sets and its slices.
  std::string path = TempPath("cut.mp4");
  CMP4Write w;
  ASSERT_EQ(0, w.Open(path.c_str(), 1));
  w.InitVideo(96, CSize(352, 288), "");
  Put(w, Nal(0, 7), 1000);
  Put(w, Nal(0, 8), 1000);
  for (size_t i = 0; i < 4; ++i) PutSlices(w, i, 1000 + static_cast<DWORD>(i) * 3600);
  // The new timestamp 15400 ends picture 3 and opens a fifth unit that never gets a slice. Stored,
  // it would be a sample that decodes to nothing, so it must be gone after Close.
  Put(w, Nal(0, 7), 1000 + 4 * 3600);
  Put(w, Nal(0, 8), 1000 + 4 * 3600);
  ASSERT_EQ(0, w.Close());
  EXPECT_EQ(4u, ReadAllVideo(path).size());
  std::string flat = Probe(path);
  EXPECT_EQ("4", Field(flat, "streams.stream.0.nb_read_frames"));
  EXPECT_EQ("", DecodeErrors(path));
}

TEST_F(H264Stream, RawStartKeepsLeadingPFramesAndMarksTheKey) {
  // A recording that starts in the middle of a GOP, with SPS/PPS only from
  // the session description.
  std::string sprop = Base64(Nal(0, 7)) + "," + Base64(Nal(0, 8)) + ";profile-level-id=42";
  std::string path = TempPath("rawstart.mp4");
  CMP4Write w;
  ASSERT_EQ(0, w.Open(path.c_str(), 1));
  w.InitVideo(96, CSize(352, 288), sprop.c_str());
  for (size_t i = 5; i < 20; ++i) PutSlices(w, i, static_cast<DWORD>(i) * 3600);
  ASSERT_EQ(0, w.Close());
  tagMP4VideoInfo vi;
  std::vector<VideoSample> s = ReadAllVideo(path, &vi);
  ASSERT_EQ(15u, s.size());
  EXPECT_EQ(176, vi.nWidth);
  // Samples 0 to 4 have no key before them, and SeekToIFrame must not leave the cursor on them, or
  // they would count as keys here.
  EXPECT_EQ(std::vector<long>({5}), SyncSamples(path));  // picture 10 is the IDR
  // The key sample comes out with the parameter sets in front.
  Bytes expect = WithStartCode(Nal(0, 7));
  Bytes pps = WithStartCode(Nal(0, 8));
  Bytes idr = Slices(10);
  expect.insert(expect.end(), pps.begin(), pps.end());
  expect.insert(expect.end(), idr.begin(), idr.end());
  EXPECT_EQ(expect, s[5].data);
  std::string flat = Probe(path);
  EXPECT_EQ("h264", Field(flat, "streams.stream.0.codec_name"));
  EXPECT_EQ("176", Field(flat, "streams.stream.0.width"));
  // Decoding from the key picture: the 10 pictures from it on come out.
  std::string out;
  // framemd5 prints one line per decoded picture and header lines starting with #, so the grep
  // count is the number of pictures.
  mp4test::Run("ffmpeg -nostdin -v quiet -i '" + path + "' -f framemd5 - 2>/dev/null | grep -vc '^#'", &out);
  EXPECT_LE(10, atoi(out.c_str()));
}

TEST_F(H264Stream, InBandParameterSetsGiveAValidConfig) {
  std::string path = TempPath("inband.mp4");
  CMP4Write w;
  ASSERT_EQ(0, w.Open(path.c_str(), 1));
  // With no size and no session parameters, the dimensions and the decoder configuration can come
  // only from the SPS and PPS inside the stream.
  w.InitVideo(96, CSize(0, 0), nullptr);
  for (size_t i = 0; i < 20; ++i)
    for (const Bytes& n : Nals(i)) Put(w, n, 1000 + static_cast<DWORD>(i) * 3600);
  ASSERT_EQ(0, w.Close());
  std::string flat = Probe(path);
  EXPECT_EQ("h264", Field(flat, "streams.stream.0.codec_name"));
  EXPECT_EQ("176", Field(flat, "streams.stream.0.width"));
  EXPECT_EQ("144", Field(flat, "streams.stream.0.height"));
  EXPECT_EQ("20", Field(flat, "streams.stream.0.nb_read_frames"));
  EXPECT_FALSE(Field(flat, "streams.stream.0.profile").empty());
  EXPECT_EQ("", DecodeErrors(path));
  EXPECT_EQ(std::vector<long>({0, 10}), SyncSamples(path));
}

TEST(Mp4WriteH264, ISliceWithFirstMacroblockZeroCountsAsKey) {
  // The depacketizer's key test: IDR, or a non-IDR slice whose next byte is
  // 0x88 (first macroblock 0, I slice).
  std::string path = TempPath("islice.mp4");
  CMP4Write w;
  ASSERT_EQ(0, w.Open(path.c_str(), 1));
  w.InitVideo(96, CSize(176, 144), "Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA==");
  const std::vector<Bytes> slices = {{0, 0, 0, 1, 0x41, 0x9A, 1, 2}, {0, 0, 0, 1, 0x41, 0x88, 1, 2},
                                     {0, 0, 0, 1, 0x01, 0x9A, 1, 2}, {0, 0, 0, 1, 0x65, 0x88, 1, 2}};
  for (size_t i = 0; i < slices.size(); ++i) {
    Bytes u = slices[i];
    ASSERT_EQ(8, w.WriteFrame(1, u.data(), 8, static_cast<DWORD>(i) * 3600));
  }
  ASSERT_EQ(0, w.Close());
  EXPECT_EQ(std::vector<long>({1, 3}), SyncSamples(path));
}

// ---- AMR payloads ---------------------------------------------------------

// Writes AMR payloads 60 ms apart; returns each WriteFrame result.
std::vector<int> WriteAmrFile(const std::string& path, const std::vector<Bytes>& payloads) {
  std::vector<int> results;
  CMP4Write w;
  EXPECT_EQ(0, w.Open(path.c_str(), 1));
  EXPECT_EQ(0, w.InitAudio(97));
  DWORD ts = 0;
  for (Bytes p : payloads) {
    results.push_back(w.WriteFrame(0, p.data(), static_cast<int>(p.size()), ts));
    // 60 ms at 8 kHz. A payload of three 20 ms frames fills the step; one with fewer leaves a gap,
    // which only lengthens its last sample.
    ts += 160 * 3;
  }
  EXPECT_EQ(0, w.Close());
  return results;
}

std::vector<Bytes> ReadAllAudio(const std::string& path, tagMP4AudioInfo* info) {
  std::vector<Bytes> out;
  CMP4Read rd;
  if (rd.Open(path.c_str()) != 0) return out;
  rd.GetAudioInfo(*info);
  BYTE buf[5120];
  int len = 0;
  unsigned long t = 0;
  while (rd.ReadAudioFrame(buf, sizeof buf, len, t), len > 0) out.push_back(Bytes(buf, buf + len));
  return out;
}

TEST(Mp4WriteJpeg, EveryPictureEndsWithItsEndMarker) {
  // RTP-rebuilt pictures come without FF D9; an encoder's come with it.
  std::vector<Packet> jpegs = EncodeVideo(Vc::MJPEG, 160, 120, 2, 1);
  ASSERT_EQ(2u, jpegs.size());
  Bytes bare = jpegs[0].data;
  ASSERT_GE(bare.size(), 2u);
  ASSERT_EQ(0xD9, bare.back());
  bare.resize(bare.size() - 2);
  std::string path = TempPath("eoi.mp4");
  CMP4Write w;
  ASSERT_EQ(0, w.Open(path.c_str(), 1));
  w.InitVideo(26, CSize(160, 120), "");
  w.WriteFrame(1, bare.data(), static_cast<int>(bare.size()), 0);
  w.WriteFrame(1, jpegs[1].data.data(), static_cast<int>(jpegs[1].data.size()), 3600);
  ASSERT_EQ(0, w.Close());
  std::vector<VideoSample> s = ReadAllVideo(path);
  ASSERT_EQ(2u, s.size());
  EXPECT_EQ(jpegs[0].data, s[0].data);  // the marker added
  EXPECT_EQ(jpegs[1].data, s[1].data);  // not doubled
}

TEST(Mp4WriteAmr, PayloadsBecomeOneStorageFramePerSample) {
  std::vector<Bytes> f122 = EncodeAmrFrames(3, 7);
  std::vector<Bytes> f475 = EncodeAmrFrames(2, 0);
  std::vector<Bytes> f102 = EncodeAmrFrames(2, 6);
  // F0 3C + 31 bytes: one 12.2 kbit/s frame.
  Bytes single = AmrPayload({f122[0]});
  // One byte of mode request, one table-of-contents byte and 31 bytes of speech. In 0x3C the frame
  // type 7 sits above the quality bit: 7 << 3 | 4.
  ASSERT_EQ(33u, single.size());
  EXPECT_EQ(0xF0, single[0]);
  EXPECT_EQ(0x3C, single[1]);
  // Payloads the writer must refuse whole: too many frames, one byte short, one byte over, and
  // frame types 9 to 14. The length has to match exactly what the table-of-contents bytes
  // announce, because speech bytes carry no marker that would show a wrong split.
  std::vector<Bytes> dropped;
  dropped.push_back(AmrPayload(std::vector<Bytes>(13, f475[0])));  // 13 frames
  Bytes shortOne = AmrPayload({f122[2]});
  shortOne.pop_back();
  dropped.push_back(shortOne);
  Bytes longOne = AmrPayload({f122[2]});
  longOne.push_back(0);
  dropped.push_back(longOne);
  for (int ft = 9; ft <= 14; ++ft) dropped.push_back(Bytes{0xF0, static_cast<uint8_t>(ft << 3 | 4), 1, 2, 3, 4, 5});

  std::vector<Bytes> payloads = {single, AmrPayload({f475[0], f102[0], f122[1]})};
  // The refused payloads sit between good ones, so the test also shows that a refusal adds no
  // sample and does not stop the writing.
  payloads.insert(payloads.end(), dropped.begin(), dropped.end());
  payloads.push_back(AmrPayload({f102[1]}));
  std::string path = TempPath("amr.mp4");
  std::vector<int> results = WriteAmrFile(path, payloads);
  EXPECT_EQ(33, results[0]);
  EXPECT_GT(results[1], 0);
  for (size_t i = 0; i < dropped.size(); ++i) EXPECT_EQ(0, results[2 + i]) << "dropped payload " << i;
  EXPECT_GT(results.back(), 0);

  std::vector<Bytes> expect = {f122[0], f475[0], f102[0], f122[1], f102[1]};
  tagMP4AudioInfo ai;
  std::vector<Bytes> got = ReadAllAudio(path, &ai);
  EXPECT_EQ(0x61, ai.nCodec);
  EXPECT_EQ(5, ai.nFrames);
  EXPECT_EQ(expect, got);  // each with its own frame type, F bit cleared
  std::string flat = Probe(path);
  EXPECT_EQ("amr_nb", Field(flat, "streams.stream.0.codec_name"));
  EXPECT_EQ("5", Field(flat, "streams.stream.0.nb_read_frames"));
  EXPECT_EQ("", DecodeErrors(path));
}

TEST(Mp4WriteAmr, NoDataFramesAreKept) {
  // FT 15 carries no speech; it is stored as its TOC byte and decodes
  // (to comfort noise or silence) like any other frame.
  std::vector<Bytes> f475 = EncodeAmrFrames(2, 0);
  Bytes noData = {0x7C};
  std::string path = TempPath("amr_nodata.mp4");
  std::vector<int> results = WriteAmrFile(path, {AmrPayload({noData, f475[1]}), AmrPayload({noData})});
  // The result is the payload length: one request byte, two table-of-contents bytes and 12 speech
  // bytes for the first, one and one for the second.
  EXPECT_EQ(std::vector<int>({1 + 2 + 12, 2}), results);
  tagMP4AudioInfo ai;
  std::vector<Bytes> got = ReadAllAudio(path, &ai);
  ASSERT_EQ(std::vector<Bytes>({noData, f475[1], noData}), got);
  void* dec = Decoder_Interface_init();
  for (Bytes& f : got) {
    short pcm[160];
    Decoder_Interface_Decode(dec, f.data(), pcm, 0);
  }
  Decoder_Interface_exit(dec);
}

TEST(Mp4WriteAudio, GapsLengthenTheLastSampleOnlyUpToTenSeconds) {
  std::string path = TempPath("ulaw_gap.mp4");
  CMP4Write w;
  ASSERT_EQ(0, w.Open(path.c_str(), 1));
  ASSERT_EQ(0, w.InitAudio(0));
  // 160-byte packets; then a 1 s gap, a reconnect far back, and 11 s ahead.
  std::vector<DWORD> ts = {100, 260, 420, 420 + 160 + 8000, 5, 165, 165 + 88000};
  for (DWORD t : ts) {
    Bytes p = MulawTone(0, 160);
    ASSERT_EQ(160, w.WriteFrame(0, p.data(), 160, t));
  }
  ASSERT_EQ(0, w.Close());
  CMP4Read rd;
  ASSERT_EQ(0, rd.Open(path.c_str()));
  std::vector<unsigned long> times;
  BYTE buf[5120];
  int len = 0;
  unsigned long t = 0;
  while (rd.ReadAudioFrame(buf, sizeof buf, len, t), len > 0) times.push_back(t);
  // 420 to 8580 is a step of 8160, kept as a pause, so the fourth packet is at 320 + 8160 = 8480.
  // The fall from 8580 to 5 and the step of 88000, 11 s and so over the limit, are each replaced
  // by the packet's own length of 160.
  EXPECT_EQ(std::vector<unsigned long>({0, 160, 320, 480 + 8000, 640 + 8000, 800 + 8000, 960 + 8000}), times);
  std::string flat = Probe(path);
  EXPECT_EQ("pcm_mulaw", Field(flat, "streams.stream.0.codec_name"));
  EXPECT_EQ("", DecodeErrors(path));
}

// ---- lifecycle --------------------------------------------------------------

TEST(Mp4WriteLifecycle, OpenCloseAndSizes) {
  CMP4Write w;
  EXPECT_EQ(0, w.Close());  // without Open
  EXPECT_EQ(0, w.Close());
  // An impossible size, to show that a closed writer returns 0 and does not touch the output.
  __int64 size = -7;
  EXPECT_EQ(0, w.GetFileSize(&size));
  EXPECT_EQ(-7, size);
  EXPECT_EQ(0, w.GetFileSize(nullptr));
  BYTE b[8] = {0, 0, 0, 1, 0x65, 0x88, 0, 0};
  EXPECT_LT(w.WriteFrame(1, b, 8, 0), 0);
  EXPECT_NE(0, w.Open("/nonexistent-dir/x.mp4", 1));
  EXPECT_LT(w.WriteFrame(1, b, 8, 0), 0);

  // The recorder opens a file it has just created empty.
  std::string first = TempPath("first.mp4");
  FILE* f = fopen(first.c_str(), "wb");
  fclose(f);
  ASSERT_EQ(0, w.Open(first.c_str(), 3));
  EXPECT_EQ(1, w.GetFileSize(&size));
  __int64 start = size;
  w.InitVideo(26, CSize(320, 240), "");
  std::vector<Packet> jpegs = EncodeVideo(Vc::MJPEG, 160, 120, 5, 1);
  for (size_t i = 0; i < jpegs.size(); ++i) {
    EXPECT_EQ(static_cast<int>(jpegs[i].data.size()),
              w.WriteFrame(1, jpegs[i].data.data(), static_cast<int>(jpegs[i].data.size()), static_cast<DWORD>(i) * 3600));
  }
  // Input that cannot be stored gives 0, not an error, and the file stays open. The count of 5
  // frames checked later shows that none of these calls left a sample.
  EXPECT_EQ(0, w.WriteFrame(1, nullptr, 10, 0));
  EXPECT_EQ(0, w.WriteFrame(1, b, 0, 0));
  EXPECT_EQ(0, w.WriteFrame(0, b, 8, 0));  // no audio described
  Bytes huge(9 * 1024 * 1024, 0xFF);
  huge[1] = 0xD8;
  EXPECT_EQ(0, w.WriteFrame(1, huge.data(), static_cast<int>(huge.size()), 99 * 3600));  // over the ceiling
  EXPECT_EQ(1, w.GetFileSize(&size));
  EXPECT_GT(size, start);

  // Open while open: the first file is finished and stays readable.
  std::string second = TempPath("second.mp4");
  // Open has to finish the first file itself, index included, before it goes on with the second;
  // reading the first while w is still open checks that.
  ASSERT_EQ(0, w.Open(second.c_str(), 1));
  CMP4Read rd;
  ASSERT_EQ(0, rd.Open(first.c_str()));
  tagMP4VideoInfo vi;
  ASSERT_EQ(0, rd.GetVideoInfo(vi));
  EXPECT_EQ(5, vi.nFrames);
  EXPECT_EQ(3, vi.nCodec);
  EXPECT_EQ(160, vi.nWidth);  // from the JPEG header
  EXPECT_EQ(0, w.Close());
  EXPECT_LT(w.WriteFrame(1, b, 8, 0), 0);
  // A file without samples has no tracks.
  EXPECT_NE(0, rd.Open(second.c_str()));
  EXPECT_EQ("", DecodeErrors(first));
}

// Child body: writes under a small file-size limit until WriteFrame fails.
void WriteUntilTheLimit(const std::string& path) {
  // By default SIGXFSZ kills the process at the limit; ignored, the write fails and the writer can
  // report it.
  signal(SIGXFSZ, SIG_IGN);
  // 65536 bytes hold about 65 packets of 1000, so the 1000 passes below reach the limit with room
  // to spare, even if buffering delays the error.
  struct rlimit rl = {64 * 1024, 64 * 1024};
  setrlimit(RLIMIT_FSIZE, &rl);
  CMP4Write w;
  if (w.Open(path.c_str(), 1) != 0) _exit(2);
  w.InitAudio(0);
  Bytes p = MulawTone(0, 1000);
  for (int i = 0; i < 1000; ++i) {
    if (w.WriteFrame(0, p.data(), 1000, static_cast<DWORD>(i) * 1000) < 0) {
      // The failure must stick: a later frame is refused as well, and Close reports it too. Exit
      // code 3 means one of the two did not hold, 2 that Open failed, 1 that no write failed.
      bool stays = w.WriteFrame(0, p.data(), 1000, 0) < 0;
      bool closeFails = w.Close() != 0;
      _exit(stays && closeFails ? 0 : 3);
    }
  }
  _exit(1);
}

TEST(Mp4WriteLifecycle, WriteErrorGivesANegativeResult) {
  std::string path = TempPath("fsize.mp4");
  // Runs in a child process, because the lowered hard limit and the ignored signal would otherwise
  // stay in force for the tests that follow.
  EXPECT_EXIT(WriteUntilTheLimit(path), ::testing::ExitedWithCode(0), "");
}

}  // namespace
