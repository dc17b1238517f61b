// Renderer snapshots (BMP and JPEG files) and JPEG capture into memory, on
// the headless display. Files are checked with ffprobe, ffmpeg and djpeg.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CDIRECTXDraw.h"
#include "media/JpegMemory.h"
#include "platform/display.h"
#include "platform/testhooks.h"
#include "platform/window.h"

namespace {

// Reaches the protected helpers.
class Snap : public CDIRECTXDraw {
 public:
  using CDIRECTXDraw::DibRowsToRgb24;
  using CDIRECTXDraw::EncodeJpegToMemory;
  using CDIRECTXDraw::Rgb16PixelToRgb;
};

// One video-range colour: y runs from 16 for black to 235 for white, and u and v of 128 mean no
// colour.
struct Yuv {
  BYTE y, u, v;
};

// Reference BT.601 video-range conversion (floating point).
void Bt601(const Yuv& c, int* r, int* g, int* b) {
  // The offsets bring black and neutral chroma to zero. For {81, 90, 240}, yy is 75.66, u is -38
  // and v is 112, so red is 75.66 + 178.75 = 254.4, while green and blue come out just below zero:
  // the result is (254, 0, 0).
  double yy = 1.164 * (c.y - 16), u = c.u - 128, v = c.v - 128;
  // Clamped before rounding, because saturated colours land slightly outside 0 to 255 and a byte
  // in a decoded picture cannot follow them there.
  auto clamp = [](double x) { return static_cast<int>(std::lround(std::min(255.0, std::max(0.0, x)))); };
  *r = clamp(yy + 1.596 * v);
  *g = clamp(yy - 0.392 * u - 0.813 * v);
  *b = clamp(yy + 2.017 * u);
}

// A 4:2:0 picture of four quadrants of flat colour: top-left, top-right,
// bottom-left, bottom-right.
struct Quadrants {
  int w, h;
  Yuv q[4];
  std::vector<BYTE> data;
  // Width and height should be even, since the chroma planes are sized with truncating halves. At
  // 704 x 576 the luma plane takes 405504 bytes and each chroma plane 101376, stored one after the
  // other as Y, U, V.
  Quadrants(int width, int height, const Yuv (&colours)[4]) : w(width), h(height) {
    for (int i = 0; i < 4; ++i) q[i] = colours[i];
    size_t luma = size_t(w) * h, chroma = size_t(w / 2) * (h / 2);
    data.assign(luma + 2 * chroma, 0);
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) data[size_t(r) * w + c] = At(c, r).y;
    for (int r = 0; r < h / 2; ++r) {
      for (int c = 0; c < w / 2; ++c) {
        // One chroma sample covers a 2 x 2 block of pixels and takes its colour from the block's
        // top-left pixel. At width 722 the block at columns 360 and 361 straddles the colour edge
        // at 361, so pixels next to an edge are no use for exact comparisons.
        data[luma + size_t(r) * (w / 2) + c] = At(2 * c, 2 * r).u;
        data[luma + chroma + size_t(r) * (w / 2) + c] = At(2 * c, 2 * r).v;
      }
    }
  }
  // The lower half adds 2 and the right half adds 1, which gives the order of the colour array. In
  // a 704 x 576 picture, pixel (400, 300) is in quadrant 2 + 1 = 3.
  const Yuv& At(int x, int y) const { return q[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)]; }
  BYTE* Y() { return data.data(); }
  BYTE* U() { return data.data() + size_t(w) * h; }
  BYTE* V() { return data.data() + size_t(w) * h + size_t(w / 2) * (h / 2); }
};

// By the reference conversion these are nearly pure red, green, blue and cyan, so a swap of red
// and blue, a swap of the chroma planes or an upside-down picture moves some channel far beyond
// the tolerances.
const Yuv kColours[4] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {170, 166, 16}};

// Returns what the command writes to standard output, byte for byte, so it can carry raw pixels.
// The status is the raw pclose value, zero for success, and is left untouched when the pipe cannot
// be opened.
std::string Shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

// The shell's lookup prints something when the tool is found and nothing when it is not, so the
// output's size is the answer.
bool Have(const char* tool) { return Shell(std::string("command -v ") + tool + " 2>/dev/null").size() > 0; }

// Pixels of an image file, top row first, as R, G, B (ffmpeg), and the
// decoder's errors.
std::vector<BYTE> DecodeRgb(const std::string& path, std::string* errors = nullptr) {
  // Messages go to a file beside the picture because standard output is taken by the pixels;
  // mixing the two would corrupt both.
  std::string err = path + ".err";
  std::string out = Shell("ffmpeg -v error -nostdin -i '" + path + "' -f rawvideo -pix_fmt rgb24 - 2>'" + err + "'");
  if (errors) *errors = Shell("cat '" + err + "'");
  unlink(err.c_str());
  return std::vector<BYTE>(out.begin(), out.end());
}

// What the reference decoder (djpeg) says about a JPEG: "" when it decodes
// without warnings (or djpeg is not installed).
std::string DjpegComplaints(const std::string& path) {
  if (!Have("djpeg")) return "";
  int status = 0;
  // The order of the redirections matters: standard error is first pointed at the pipe, then
  // standard output is thrown away. The other way round, the complaints would be lost too.
  std::string err = Shell("djpeg -ppm '" + path + "' 2>&1 >/dev/null", &status);
  // A failing exit status without any text must still count as a complaint, as callers compare the
  // result with the empty string.
  if (status != 0 && err.empty()) err = "djpeg failed";
  return err;
}

// A file that cannot be opened gives the same empty result as an empty file, so callers check the
// size before indexing.
std::vector<BYTE> ReadFile(const std::string& path) {
  std::vector<BYTE> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return bytes;
  BYTE buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  fclose(f);
  return bytes;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Assembles a little-endian field, the byte order of BMP headers. The caller must make sure that
// four bytes exist from `at` on.
uint32_t Le32(const std::vector<BYTE>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Mean of one channel over a box of an RGB image.
double Mean(const std::vector<BYTE>& rgb, int w, int x0, int y0, int x1, int y1, int channel) {
  // The box is half-open, with x1 and y1 outside it, and must not be empty or the division below
  // has a zero divisor.
  double sum = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) sum += rgb[(size_t(y) * w + x) * 3 + channel];
  return sum / ((x1 - x0) * (y1 - y0));
}

// Checks each quadrant's mean colour (away from the edges) against the
// reference conversion.
void ExpectQuadrants(const std::vector<BYTE>& rgb, const Quadrants& pic, int visibleW, double tolerance,
                     const std::string& what) {
  // Keeps Mean inside the buffer when decoding failed or gave another size. The assertion leaves
  // this function but not the calling test, which goes on with its next check.
  ASSERT_EQ(size_t(pic.w) * pic.h * 3, rgb.size()) << what;
  // The boxes are split at the middle of the visible width, not of the picture. For 722 with 720
  // visible that is 360 against a true colour edge at 361, a difference the 8-pixel margins
  // absorb.
  int cx = visibleW / 2, cy = pic.h / 2;
  // Staying 8 pixels away from the edges keeps blended chroma and JPEG ringing out of the means.
  // At 704 x 576 the first box spans columns 8 to 343 and rows 8 to 279.
  int boxes[4][4] = {{8, 8, cx - 8, cy - 8}, {cx + 8, 8, visibleW - 8, cy - 8}, {8, cy + 8, cx - 8, pic.h - 8},
                     {cx + 8, cy + 8, visibleW - 8, pic.h - 8}};
  for (int i = 0; i < 4; ++i) {
    int want[3];
    Bt601(pic.q[i], &want[0], &want[1], &want[2]);
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_NEAR(want[ch], Mean(rgb, pic.w, boxes[i][0], boxes[i][1], boxes[i][2], boxes[i][3], ch), tolerance)
          << what << " quadrant " << i << " channel " << ch;
    }
  }
}

// Gives each test a fresh headless display, a 400 x 300 window and a temporary folder of its own,
// which TearDown removes with everything the test wrote.
class Snapshots : public ::testing::Test {
 protected:
  HWND hwnd = nullptr;
  std::string dir;

  void SetUp() override {
    NvsTestSetMonitors(nullptr, 0);
    NvsDisplayReset();
    // The session state is static, shared by all renderers in the process, so a value left by
    // another test has to be cleared.
    CDIRECTXDraw::SetWTSSessionState(0);
    hwnd = NvsCreateWindow("snapshot test", [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    NvsTestSetWindowGeometry(hwnd, RECT{0, 0, 400, 300}, POINT{0, 0}, 0);
    // A writable array is required, as mkdtemp replaces the X characters in place with the name it
    // made.
    char tmpl[] = "/tmp/nvs_snapshot_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
  }
  void TearDown() override {
    DestroyWindow(hwnd);
    NvsDisplayReset();
    Shell("rm -rf '" + dir + "'");
  }
  std::string File(const char* name) { return dir + "/" + name; }
  int Draw(CDIRECTXDraw& r, Quadrants& p) { return r.DrawImageFromYUVBuf(nullptr, p.Y(), p.U(), p.V()); }
  // A JPEG captured into memory, written out for the tools.
  std::string CaptureToFile(CDIRECTXDraw& r, DWORD quality, const char* name) {
    // At 8 MiB the buffer is far larger than the raw RGB of the pictures captured here (4096 x 16
    // x 3 is 196608 bytes), so size is no reason for a refusal.
    std::vector<char> buf(8 << 20);
    DWORD length = 0;
    EXPECT_EQ(1, r.CaptureJPEGPicture(quality, buf.data(), DWORD(buf.size()), &length));
    std::string path = File(name);
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(buf.data(), 1, length, f);
    fclose(f);
    return path;
  }
};

TEST_F(Snapshots, BmpOf704x576IsTheSavedPictureBottomUp) {
  CDIRECTXDraw r;
  Quadrants pic(704, 576, kColours);
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 704, 576, 0));
  ASSERT_EQ(1, Draw(r, pic));
  // Quality is only checked for JPEG.
  ASSERT_EQ(1, r.SnapShot(File("a.bmp").c_str(), 0, 500));
  std::vector<BYTE> bytes = ReadFile(File("a.bmp"));
  // The size is 54 header bytes plus 704 x 576 x 3 = 1216512 pixel bytes. A row of 2112 bytes is
  // already a multiple of 4, so there is no padding.
  ASSERT_EQ(1216566u, bytes.size());
  EXPECT_EQ('B', bytes[0]);
  EXPECT_EQ('M', bytes[1]);
  EXPECT_EQ(1216566u, Le32(bytes, 2));
  EXPECT_EQ(54u, Le32(bytes, 10));
  EXPECT_EQ(40u, Le32(bytes, 14));
  EXPECT_EQ(704u, Le32(bytes, 18));
  EXPECT_EQ(576u, Le32(bytes, 22));  // positive: bottom row first
  EXPECT_EQ(24u, bytes[28]);
  EXPECT_EQ(704u * 576u * 3u, Le32(bytes, 34));
  // The first stored row is the picture's bottom row: the bottom-left colour.
  int rr, gg, bb;
  Bt601(kColours[2], &rr, &gg, &bb);
  // Reads the ninth pixel of the first stored row, clear of the picture's edge. BMP pixels are
  // stored blue first, so blue is at +0 and red at +2.
  EXPECT_NEAR(bb, bytes[54 + 8 * 3], 4);
  EXPECT_NEAR(rr, bytes[54 + 8 * 3 + 2], 4);
  std::string probe = Shell("ffprobe -v error -show_streams '" + File("a.bmp") + "'");
  EXPECT_NE(std::string::npos, probe.find("codec_name=bmp")) << probe;
  EXPECT_NE(std::string::npos, probe.find("pix_fmt=bgr24")) << probe;
  ExpectQuadrants(DecodeRgb(File("a.bmp")), pic, 704, 4.0, "bmp");
}

TEST_F(Snapshots, JpegAtQualities0And100DecodeCleanlyAndMatchTheBmp) {
  CDIRECTXDraw r;
  Quadrants pic(704, 576, kColours);
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 704, 576, 0));
  ASSERT_EQ(1, Draw(r, pic));
  // Both ends of the accepted range; RefusalsWriteNoFile covers -1 and 101 just outside it.
  for (int quality : {0, 100}) {
    std::string path = File(("q" + std::to_string(quality) + ".jpg").c_str());
    ASSERT_EQ(1, r.SnapShot(path.c_str(), 1, quality)) << quality;
    std::vector<BYTE> bytes = ReadFile(path);
    ASSERT_GT(bytes.size(), 4u);
    EXPECT_EQ(0xFF, bytes[0]);
    EXPECT_EQ(0xD8, bytes[1]);
    // Baseline (SOF0) with three components.
    bool sof0 = false;
    // The search starts after the two bytes of the start marker, and its bound keeps the component
    // count at i + 9 inside the file. Those nine bytes are the marker, length, precision, height
    // and width.
    for (size_t i = 2; i + 9 < bytes.size(); ++i) {
      if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
        sof0 = true;
        EXPECT_EQ(3, bytes[i + 9]) << "components";
        break;
      }
    }
    EXPECT_TRUE(sof0) << quality;
    EXPECT_EQ("", DjpegComplaints(path)) << "quality " << quality;
    std::string errors;
    std::vector<BYTE> rgb = DecodeRgb(path, &errors);
    EXPECT_EQ("", errors);
    // Quality 0 quantizes so coarsely that even flat colours shift, hence a tolerance of 40
    // against 6 at quality 100.
    ExpectQuadrants(rgb, pic, 704, quality == 0 ? 40.0 : 6.0, "jpeg q" + std::to_string(quality));
  }
}

TEST_F(Snapshots, RefusalsWriteNoFile) {
  CDIRECTXDraw r;
  Quadrants pic(352, 288, kColours);
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 352, 288, 0));
  // Set up, nothing drawn yet.
  EXPECT_EQ(0, r.SnapShot(File("none.bmp").c_str(), 0, 0));
  EXPECT_FALSE(Exists(File("none.bmp")));
  char out[16];
  // An arbitrary start value: a capture refused for want of a picture must leave the caller's
  // length as it was, which a start value of 0 could not show.
  DWORD length = 77;
  EXPECT_EQ(0, r.CaptureJPEGPicture(80, out, sizeof(out), &length));
  EXPECT_EQ(77u, length);
  ASSERT_EQ(1, Draw(r, pic));
  struct Row {
    const char* name;
    std::string path;
    int type;
    int quality;
  } rows[] = {
      {"quality 101", File("q101.jpg"), 1, 101},
      {"quality -1", File("qm1.jpg"), 1, -1},
      {"empty path", "", 0, 0},
      {"unwritable folder", "/proc/nvs_no_such_dir/x.bmp", 0, 0},
      {"full disk (bmp)", "/dev/full", 0, 0},
      {"full disk (jpeg)", "/dev/full", 1, 80},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(0, r.SnapShot(row.path.c_str(), row.type, row.quality)) << row.name;
    // The rfind call is a starts-with test. Device paths are skipped because /dev/full exists
    // whatever SnapShot does; it opens normally and then fails writes as a full disk would.
    if (!row.path.empty() && row.path.rfind("/dev/", 0) != 0) {
      EXPECT_FALSE(Exists(row.path)) << row.name;
    }
  }
  // Cleaning up after a failed write by removing the path would take the device node with it when
  // the tests run with enough rights.
  EXPECT_TRUE(Exists("/dev/full"));  // never deleted
  // A zoom change makes the planes again: nothing to save until the next picture.
  r.SetVideoZoomRect(CRect(8, 8, 200, 200));
  EXPECT_EQ(0, r.SnapShot(File("zoomed.bmp").c_str(), 0, 0));
  ASSERT_EQ(1, Draw(r, pic));
  EXPECT_EQ(1, r.SnapShot(File("zoomed.bmp").c_str(), 0, 0));
  // A picture is saved at this point, so these two refusals come from the null buffer and the null
  // length pointer.
  EXPECT_EQ(0, r.CaptureJPEGPicture(80, nullptr, 100, &length));
  EXPECT_EQ(0, r.CaptureJPEGPicture(80, out, sizeof(out), nullptr));
}

TEST_F(Snapshots, WidthNotAMultipleOfFourGivesAPaddedBmpWithoutSkew) {
  CDIRECTXDraw r;
  const int w = 722, h = 100;
  Quadrants pic(w, h, kColours);
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, w, h, 0));
  ASSERT_EQ(1, Draw(r, pic));
  ASSERT_EQ(1, r.SnapShot(File("w722.bmp").c_str(), 0, 0));
  // Rounds 722 x 3 = 2166 up to 2168, two padding bytes a row. The file is then 54 + 216800 bytes;
  // rows written without padding would shear the picture.
  size_t stride = (w * 3 + 3) & ~3;
  std::vector<BYTE> bytes = ReadFile(File("w722.bmp"));
  EXPECT_EQ(54 + stride * h, bytes.size());
  EXPECT_EQ(stride * h, Le32(bytes, 34));
  // Columns past the last group of 8 stay black (722 mod 8 = 2).
  ExpectQuadrants(DecodeRgb(File("w722.bmp")), pic, w - 2, 4.0, "bmp 722");
  ASSERT_EQ(1, r.SnapShot(File("w722.jpg").c_str(), 1, 90));
  ExpectQuadrants(DecodeRgb(File("w722.jpg")), pic, w - 2, 8.0, "jpeg 722");
}

// Passes a pointer through a long, which holds one on LP64 Linux. SnapShot runs on the drawing
// thread while the draw is still in progress, so it has to work inside whatever lock the draw
// holds.
long SnapFromCallback(long value, HDC, long) {
  auto* self = reinterpret_cast<std::pair<CDIRECTXDraw*, std::string>*>(value);
  return self->first->SnapShot(self->second.c_str(), 0, 0) == 1 ? 1 : 0;
}

TEST_F(Snapshots, SnapshotInsideTheDrawCallbackTakesTheCurrentPicture) {
  CDIRECTXDraw r;
  Quadrants pic(352, 288, kColours);
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 352, 288, 0));
  std::pair<CDIRECTXDraw*, std::string> ctx(&r, File("cb.bmp"));
  // The third argument comes back as the callback's first one, so the context goes last here. It
  // must stay alive until the draw has returned.
  r.SetDrawCallBack(SnapFromCallback, 0, reinterpret_cast<long>(&ctx));
  ASSERT_EQ(1, Draw(r, pic));
  ASSERT_TRUE(Exists(File("cb.bmp")));
  ExpectQuadrants(DecodeRgb(File("cb.bmp")), pic, 352, 4.0, "callback bmp");
}

TEST_F(Snapshots, CaptureQualityCapsBufferSizesAndGrowth) {
  CDIRECTXDraw r;
  const int w = 704, h = 576;
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, w, h, 0));
  // Noise: the JPEG outgrows the first block (704 x 576 x 3 / 8 bytes).
  std::mt19937 rng(7);
  std::vector<BYTE> noise(size_t(w) * h * 3 / 2);
  // The generator has a fixed seed, so the noise and the JPEG sizes that follow from it repeat
  // from run to run.
  for (BYTE& b : noise) b = BYTE(rng());
  ASSERT_EQ(1, r.DrawImageFromYUVBuf(nullptr, noise.data(), noise.data() + w * h, noise.data() + w * h * 5 / 4));
  std::vector<char> a(4 << 20), b(4 << 20);
  DWORD la = 0, lb = 0;
  ASSERT_EQ(1, r.CaptureJPEGPicture(100, a.data(), DWORD(a.size()), &la));
  ASSERT_EQ(1, r.CaptureJPEGPicture(94, b.data(), DWORD(b.size()), &lb));
  ASSERT_EQ(la, lb);
  EXPECT_EQ(0, memcmp(a.data(), b.data(), la)) << "quality 100 is quality 94";
  // Larger than the first block of 704 x 576 x 3 / 8 = 152064 bytes, so the encoder's memory must
  // have grown on the way.
  EXPECT_GT(la, 152064u);
  EXPECT_EQ(char(0xFF), a[0]);
  EXPECT_EQ(char(0xD8), a[1]);
  // The end marker sits exactly at the reported length, so the length neither cuts the stream
  // short nor counts unused buffer space.
  EXPECT_EQ(char(0xFF), a[la - 2]);
  EXPECT_EQ(char(0xD9), a[la - 1]);
  std::string path = File("noise.jpg");
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(a.data(), 1, la, f);
  fclose(f);
  std::string errors;
  EXPECT_EQ(size_t(w) * h * 3, DecodeRgb(path, &errors).size());
  EXPECT_EQ("", errors);
  EXPECT_EQ("", DjpegComplaints(path));

  // One byte short: 0, nothing copied (canary intact), the size needed.
  std::vector<char> small(la + 1, 'c');
  DWORD need = 0;
  // Quality 94 is known from above to need la bytes. The vector holds la + 1, so a wrong copy
  // would show up in the canary bytes instead of running off the end.
  EXPECT_EQ(0, r.CaptureJPEGPicture(94, small.data(), la - 1, &need));
  EXPECT_EQ(la, need);
  for (char c : small) ASSERT_EQ('c', c);
  DWORD got = 0;
  // An exact fit is enough: la bytes are copied and the canary after them survives.
  EXPECT_EQ(1, r.CaptureJPEGPicture(94, small.data(), la, &got));
  EXPECT_EQ(la, got);
  EXPECT_EQ(0, memcmp(a.data(), small.data(), la));
  EXPECT_EQ('c', small[la]);
}

TEST_F(Snapshots, TinyAndWideCapturesAreValidJpegs) {
  struct Size {
    int w, h;
  } sizes[] = {{1, 1}, {2, 1}, {4096, 16}};
  for (const Size& s : sizes) {
    CDIRECTXDraw r;
    ASSERT_EQ(1, r.InitDirectDraw(hwnd, s.w, s.h, 0)) << s.w;
    // Two bytes a pixel plus 16 leaves room where halving breaks down. For 1 x 1 both chroma
    // pointers land on byte 1, past the single luma byte, and 18 bytes are there to be read.
    std::vector<BYTE> pic(size_t(s.w) * s.h * 2 + 16, 128);
    ASSERT_EQ(1, r.DrawImageFromYUVBuf(nullptr, pic.data(), pic.data() + s.w * s.h, pic.data() + s.w * s.h * 5 / 4));
    std::string path = CaptureToFile(r, 80, ("tiny" + std::to_string(s.w) + ".jpg").c_str());
    std::string errors;
    EXPECT_EQ(size_t(s.w) * s.h * 3, DecodeRgb(path, &errors).size()) << s.w << "x" << s.h;
    EXPECT_EQ("", errors);
    EXPECT_EQ("", DjpegComplaints(path)) << s.w << "x" << s.h;
  }
  // Deliberately wrong start values, so the checks below prove that a refused call sets the
  // pointer to null and the length to 0.
  BYTE* jpeg = reinterpret_cast<BYTE*>(1);
  DWORD length = 5;
  std::vector<BYTE> rgb(3 * 16, 0);
  // A 70000-pixel row would need 210000 bytes and the buffer holds 48, so the width, beyond what
  // JPEG's 16-bit size fields can hold, must be refused before any pixel is read.
  EXPECT_EQ(-1, Snap::EncodeJpegToMemory(80, &jpeg, &length, 70000, 1, 3, rgb.data()));
  EXPECT_EQ(nullptr, jpeg);
  EXPECT_EQ(0u, length);
  length = 5;
  EXPECT_EQ(-1, Snap::EncodeJpegToMemory(80, &jpeg, &length, 4, 4, 1, rgb.data()));
  EXPECT_EQ(nullptr, jpeg);
  EXPECT_EQ(0u, length);
  EXPECT_EQ(-1, Snap::EncodeJpegToMemory(80, &jpeg, &length, 4, 0, 3, rgb.data()));
  EXPECT_EQ(-1, Snap::EncodeJpegToMemory(80, &jpeg, &length, 4, 4, 3, nullptr));
}

TEST_F(Snapshots, ThreadsSnapshotAndCaptureWhileDrawingAndZooming) {
  CDIRECTXDraw r;
  Quadrants pic(352, 288, kColours);
  ASSERT_EQ(1, r.InitDirectDraw(hwnd, 352, 288, 0));
  ASSERT_EQ(1, Draw(r, pic));
  // Two flags, because the zoom thread has to end first: the settled snapshot further down needs
  // pictures still being drawn.
  std::atomic<bool> stop{false}, stopZoom{false};
  std::atomic<int> drawn{0};
  std::thread drawer([&] {
    while (!stop) {
      Draw(r, pic);
      ++drawn;
    }
  });
  // A zoom change drops the saved picture until the next one is drawn; each
  // change waits for two pictures, so snapshots in between find one.
  std::thread zoomer([&] {
    for (int i = 0; !stopZoom; ++i) {
      r.SetVideoZoomRect(i % 2 ? CRect(0, 0, 0, 0) : CRect(8, 8, 300, 200));
      // Waits for two because the first count may belong to a draw that began before the change;
      // the second one began after it.
      const int seen = drawn.load();
      while (!stopZoom && drawn.load() < seen + 2) std::this_thread::yield();
    }
  });
  std::vector<std::thread> hosts;
  std::atomic<int> written{0};
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop changes t while the threads run.
    hosts.emplace_back([&, t] {
      std::vector<char> buf(1 << 20);
      for (int i = 0; i < 6; ++i) {
        std::string path = dir + "/t" + std::to_string(t) + "_" + std::to_string(i) + (t % 2 ? ".jpg" : ".bmp");
        // A refusal is tolerated here, as a zoom change may just have dropped the saved picture.
        // What matters is that any file left behind is complete.
        if (r.SnapShot(path.c_str(), t % 2, 80) == 1) written++;
        DWORD length = 0;
        r.CaptureJPEGPicture(80, buf.data(), DWORD(buf.size()), &length);
      }
    });
  }
  for (std::thread& h : hosts) h.join();
  stopZoom = true;
  zoomer.join();
  // Zoom settled: the second picture from now was drawn after the last
  // change, so a snapshot finds it.
  const int before = drawn.load();
  while (drawn.load() < before + 2) std::this_thread::yield();
  const std::string settled = dir + "/settled.bmp";
  EXPECT_EQ(1, r.SnapShot(settled.c_str(), 0, 80));
  stop = true;
  drawer.join();
  std::string settledErrors;
  // The saved picture keeps its full 352 x 288 size whatever the zoom was, which gives 304128 RGB
  // bytes.
  EXPECT_EQ(352u * 288u * 3u, DecodeRgb(settled, &settledErrors).size());
  EXPECT_EQ("", settledErrors);
  // Every file written is whole.
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 6; ++i) {
      std::string path = dir + "/t" + std::to_string(t) + "_" + std::to_string(i) + (t % 2 ? ".jpg" : ".bmp");
      if (!Exists(path)) continue;
      std::string errors;
      EXPECT_EQ(352u * 288u * 3u, DecodeRgb(path, &errors).size()) << path;
      EXPECT_EQ("", errors) << path;
      if (t % 2) {
        EXPECT_EQ("", DjpegComplaints(path)) << path;
      }
    }
  }
}

// ---- units ---------------------------------------------------------------------

// A DIB of the given depth: header, palette (entries x 4 bytes) and rows.
std::vector<BYTE> MakeDib(int w, int h, int bits, const std::vector<BYTE>& palette, const std::vector<BYTE>& rows) {
  // Builds the 40-byte header field by field in little-endian order. The height is positive, so
  // rows are bottom-up, and the caller supplies rows already padded to 4 bytes.
  std::vector<BYTE> d(40, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = BYTE(v >> (8 * i));
  };
  put32(0, 40);
  put32(4, uint32_t(w));
  put32(8, uint32_t(h));
  d[12] = 1;
  d[14] = BYTE(bits);
  d.insert(d.end(), palette.begin(), palette.end());
  d.insert(d.end(), rows.begin(), rows.end());
  return d;
}

// Passing a length overrides the DIB's real size, to claim fewer bytes than it holds; a negative
// one means the real size.
std::vector<BYTE> ToRgb(Snap& s, std::vector<BYTE> dib, int w, int h, int* result, int length = -1) {
  // Three spare bytes follow the pixels, and all start as 0xEE, so a write past the last pixel can
  // be seen.
  std::vector<BYTE> out(size_t(w) * h * 3 + 3, 0xEE);
  std::vector<BYTE*> rows(h);
  for (int i = 0; i < h; ++i) rows[i] = out.data() + size_t(i) * w * 3;
  *result = s.DibRowsToRgb24(dib.data(), length < 0 ? int(dib.size()) : length, w * 3, rows.data());
  return out;
}

TEST(DibRows, EachDepthGivesTopDownRgb) {
  Snap s;
  int ok = 0;
  // 1 bit, width 10: two bytes of bits, padded to 4; MSB first.
  std::vector<BYTE> pal1 = {0, 0, 0, 0, 255, 255, 255, 0};
  std::vector<BYTE> one = MakeDib(10, 1, 1, pal1, {0xA0, 0x40, 0, 0});  // 1010 0000 01..
  std::vector<BYTE> rgb = ToRgb(s, one, 10, 1, &ok);
  ASSERT_EQ(1, ok);
  const int expect1[10] = {1, 0, 1, 0, 0, 0, 0, 0, 0, 1};
  for (int x = 0; x < 10; ++x) EXPECT_EQ(expect1[x] ? 255 : 0, rgb[x * 3]) << x;
  EXPECT_EQ(0xEE, rgb[30]);  // exactly 10 pixels
  // 4 bits: high half first; palette entries are B, G, R.
  std::vector<BYTE> pal4(16 * 4, 0);
  pal4[1 * 4 + 2] = 200;  // entry 1: red 200
  pal4[2 * 4 + 0] = 100;  // entry 2: blue 100
  // The byte 0x12 is entry 1 then entry 2, so the first pixel's red is 200 and the second pixel's
  // blue, at offset 5, is 100.
  rgb = ToRgb(s, MakeDib(2, 1, 4, pal4, {0x12, 0, 0, 0}), 2, 1, &ok);
  ASSERT_EQ(1, ok);
  EXPECT_EQ(200, rgb[0]);
  EXPECT_EQ(100, rgb[5]);
  // 8 bits, width 3 (rows padded to 4), two rows: output top row first.
  std::vector<BYTE> pal8(256 * 4, 0);
  pal8[7 * 4 + 1] = 70;
  pal8[9 * 4 + 1] = 90;
  rgb = ToRgb(s, MakeDib(3, 2, 8, pal8, {7, 7, 7, 0, 9, 9, 9, 0}), 3, 2, &ok);
  ASSERT_EQ(1, ok);
  EXPECT_EQ(90, rgb[1]);      // DIB's last row is the top row
  // The second output row starts at 3 pixels x 3 bytes = 9, and green is one further.
  EXPECT_EQ(70, rgb[9 + 1]);
  // 24 and 32 bits: B, G, R in, R, G, B out.
  rgb = ToRgb(s, MakeDib(1, 1, 24, {}, {1, 2, 3, 0}), 1, 1, &ok);
  ASSERT_EQ(1, ok);
  EXPECT_EQ(3, rgb[0]);
  EXPECT_EQ(2, rgb[1]);
  EXPECT_EQ(1, rgb[2]);
  rgb = ToRgb(s, MakeDib(1, 1, 32, {}, {1, 2, 3, 4}), 1, 1, &ok);
  ASSERT_EQ(1, ok);
  EXPECT_EQ(3, rgb[0]);
  // 2 bits, and a header that claims more than the DIB holds: 0.
  ToRgb(s, MakeDib(4, 1, 2, {}, {0, 0, 0, 0}), 4, 1, &ok);
  EXPECT_EQ(0, ok);
  // The header asks for 100 rows of 300 bytes but 4 bytes follow it, so trusting the header would
  // read far past the end.
  std::vector<BYTE> big = MakeDib(100, 100, 24, {}, {0, 0, 0, 0});
  ToRgb(s, big, 100, 100, &ok);
  EXPECT_EQ(0, ok);
  // The DIB is 40 + 4 = 44 bytes long; claiming 43 leaves the last row one byte short, padding
  // included.
  ToRgb(s, MakeDib(1, 1, 24, {}, {1, 2, 3, 0}), 1, 1, &ok, 43);
  EXPECT_EQ(0, ok);
}

TEST(DibRows, SixteenBitsPicks555Or565FromTheTopBits) {
  Snap s;
  const int w = 20, h = 20;
  // All top bits equal: 5-5-5. 0x7C00 is full red in 5-5-5.
  std::vector<BYTE> rows(size_t(w) * h * 2);
  // Stores 0x7C00 low byte first in each pixel, which leaves the top bit clear throughout.
  for (size_t i = 0; i < rows.size(); i += 2) {
    rows[i] = 0x00;
    rows[i + 1] = 0x7C;
  }
  int ok = 0;
  std::vector<BYTE> rgb = ToRgb(s, MakeDib(w, h, 16, {}, rows), w, h, &ok);
  ASSERT_EQ(1, ok);
  EXPECT_EQ(255, rgb[0]);
  EXPECT_EQ(0, rgb[1]);
  // One sampled pixel (k = 1: index 20 + 1) with the top bit set: 5-6-5.
  rows[21 * 2 + 1] = 0xFC;
  rgb = ToRgb(s, MakeDib(w, h, 16, {}, rows), w, h, &ok);
  ASSERT_EQ(1, ok);
  // 0x7C00 in 5-6-5: red index 15, green index 16.
  EXPECT_EQ(128, rgb[0]);
  // The six green bits hold 32, halved to 16. Level n becomes 8n + 8, so red 15 gives 128 and
  // green 16 gives 136.
  EXPECT_EQ(136, rgb[1]);
}

TEST(DibRows, SixteenBitLevels) {
  Snap s;
  // The second argument picks 5-5-5 (1) or 5-6-5 (0). Level 0 stays 0, 1 gives 16, 30 gives 248,
  // and 31 is held at 255 instead of 256.
  EXPECT_EQ(0u, s.Rgb16PixelToRgb(0, 1));
  EXPECT_EQ(16u, s.Rgb16PixelToRgb(1, 1));
  EXPECT_EQ(248u, s.Rgb16PixelToRgb(30, 1));
  EXPECT_EQ(255u, s.Rgb16PixelToRgb(31, 1));
  EXPECT_EQ(0xFF0000u, s.Rgb16PixelToRgb(0xF800, 0));
  // Green is 62 of 63 here, yet it gives full 255: the lowest of its six bits is dropped and 31 is
  // left.
  EXPECT_EQ(0x00FF00u, s.Rgb16PixelToRgb(0x07C0, 0));
}

TEST(JpegMemory, DestinationStartsAt3BitsPerPixelAndDoubles) {
  jpeg_compress_struct cinfo;
  memset(&cinfo, 0, sizeof(cinfo));
  JpegMemoryErrorMgr errors;
  cinfo.err = JpegMemoryErrors(&errors);
  JpegMemoryDest dest;
  JpegMemoryAttachDest(&cinfo, &dest);
  cinfo.image_width = 704;
  cinfo.image_height = 576;
  cinfo.input_components = 3;
  JpegMemoryInitDestination(&cinfo);
  EXPECT_EQ(152064u, dest.capacity);
  EXPECT_EQ(152064u, dest.pub.free_in_buffer);
  // Plays the part of libjpeg filling the whole block: the write pointer is at the end and nothing
  // is free.
  dest.pub.next_output_byte += dest.pub.free_in_buffer;
  dest.pub.free_in_buffer = 0;
  EXPECT_TRUE(JpegMemoryEmptyOutputBuffer(&cinfo));
  EXPECT_EQ(304128u, dest.capacity);
  // Writing resumes after the bytes already produced. The base is read again from dest.buffer
  // because growing may move the block.
  EXPECT_EQ(dest.buffer + 152064, dest.pub.next_output_byte);
  EXPECT_EQ(152064u, dest.pub.free_in_buffer);
  dest.pub.free_in_buffer -= 10;
  JpegMemoryTermDestination(&cinfo);
  // The length is the capacity less the free space: 304128 - 152054 = 152074, the first full block
  // plus the ten bytes just taken.
  EXPECT_EQ(152074u, dest.length);
  // Ending the destination leaves the block allocated, and the caller releases it with free.
  free(dest.buffer);
  // Tiny pictures still get a usable block.
  EXPECT_EQ(4096u, JpegMemoryFirstCapacity(1, 1, 3));
}

}  // namespace
