// Pixel converters of the renderer and the decoder's RGB24 helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "CDIRECTXDraw.h"
#include "CVideoDecode.h"

namespace {

// Feeds small synthetic YUV pictures to the renderer's pixel converters and the decoder's RGB24
// helpers and checks the output bytes. The class re-declares the converters as public names, so a
// test calls them directly on a default-constructed object, with no window or InitDirectDraw.
// Convert32 turns one colour into one 32-bit pixel through YUVToRGB32. The anchor and sweep tests
// pin that result, and the packing and bitmap tests then use it as their reference, so an error in
// the 32-bit converter can show up there too. The decoder helpers are free functions and need no
// object.
class Converters : public CDIRECTXDraw {
 public:
  using CDIRECTXDraw::UYVY;
  using CDIRECTXDraw::UYVY2YUYV;
  using CDIRECTXDraw::YUV2;
  using CDIRECTXDraw::YUVToRGB24;
  using CDIRECTXDraw::YUVToRGB32;
  using CDIRECTXDraw::YUVToRGB555;
  using CDIRECTXDraw::YUVToRGB565;
  using CDIRECTXDraw::YUVTOBMP24;
  using CDIRECTXDraw::YUY2ToRGB24;
  using CDIRECTXDraw::YV12;
};

// Planes of one colour.
struct Planes {
  // Chroma planes are half size each way, rounded down, so width and height must be even. An odd
  // size would leave the last column or row without chroma samples.
  int w, h;
  std::vector<BYTE> y, u, v;
  Planes(int width, int height, BYTE yy, BYTE uu, BYTE vv)
      : w(width), h(height), y(size_t(width) * height, yy), u(size_t(width / 2) * (height / 2), uu),
        v(size_t(width / 2) * (height / 2), vv) {}
};

// The 32-bit converter's colour for one (Y, U, V).
void Convert32(Converters& c, int yy, int uu, int vv, BYTE out[4]) {
  Planes p(8, 2, static_cast<BYTE>(yy), static_cast<BYTE>(uu), static_cast<BYTE>(vv));
  // The 0xEE fill makes a pixel the converter never wrote visible, and proves that the fourth byte
  // is written as 0 rather than left alone.
  std::vector<BYTE> rgb(8 * 2 * 4, 0xEE);
  // Eight pixels is the smallest width used with these converters, because they work in whole
  // groups of eight. The last argument is the output row stride in bytes, 8 * 4 = 32.
  c.YUVToRGB32(p.y.data(), 8, p.u.data(), p.v.data(), 4, rgb.data(), 8, 2, 32);
  memcpy(out, rgb.data(), 4);
}

TEST(Converters, AnchorsOfTheFixedPointRule) {
  Converters c;
  BYTE px[4];
  Convert32(c, 16, 128, 128, px);
  EXPECT_EQ(0, px[0]);
  EXPECT_EQ(0, px[1]);
  EXPECT_EQ(0, px[2]);
  EXPECT_EQ(0, px[3]);
  Convert32(c, 235, 128, 128, px);
  EXPECT_EQ(255, px[0]);
  EXPECT_EQ(255, px[2]);
  // Mid grey shows the truncation: 1.1689 * (128 - 16) = 130.9, which comes out as 130 and not
  // 131.
  Convert32(c, 128, 128, 128, px);
  EXPECT_EQ(130, px[0]);
  EXPECT_EQ(130, px[1]);
  EXPECT_EQ(130, px[2]);
  Convert32(c, 0, 128, 128, px);  // below 16 floors at black
  EXPECT_EQ(0, px[1]);
}

// Each kept high half of a product truncates: red and blue lose less than 2
// levels against the exact rule, green (three truncated terms) less than 3.
TEST(Converters, SweepStaysCloseToFloatingPointBt601) {
  Converters c;
  double worst[3] = {0, 0, 0};  // blue, green, red
  for (int yy = 0; yy < 256; yy += 7) {
    for (int uu = 0; uu < 256; uu += 9) {
      for (int vv = 0; vv < 256; vv += 9) {
        BYTE px[4];
        Convert32(c, yy, uu, vv, px);
        // Luma is floored at 16 before chroma is added, so Y 0 and Y 16 give the same colour for
        // any U and V. The factor is slightly above the usual 1.164: 1.1689 * 219 = 255.98 still
        // truncates to 255 for white, where 1.164 would give 254.
        double l = 1.1689 * std::max(yy - 16, 0);
        double r = l + 1.6019 * (vv - 128);
        double g = l - 0.3928 * (uu - 128) - 0.8162 * (vv - 128);
        double b = l + 2.0253 * (uu - 128);
        // The converter clamps to a byte, so the reference must too. At Y 252, V 252 red is about
        // 474 unclamped, which would count as an error of over 200.
        auto sat = [](double x) { return x < 0 ? 0.0 : (x > 255 ? 255.0 : x); };
        worst[0] = std::max(worst[0], std::fabs(sat(b) - px[0]));
        worst[1] = std::max(worst[1], std::fabs(sat(g) - px[1]));
        worst[2] = std::max(worst[2], std::fabs(sat(r) - px[2]));
      }
    }
  }
  EXPECT_LT(worst[0], 2.0);
  EXPECT_LT(worst[1], 3.0);
  EXPECT_LT(worst[2], 2.0);
  // A lower bound on the error, so switching to rounding fails here even though it would be more
  // accurate.
  EXPECT_GT(worst[1], 1.0) << "the products are truncated, not rounded";
}

TEST(Converters, PackingOfEachOutputFormat) {
  Converters c;
  // Pure-ish red: Y 81, U 90, V 240.
  Planes p(8, 2, 81, 90, 240);
  BYTE ref[4];
  Convert32(c, 81, 90, 240, ref);  // B, G, R, 0
  // Copied out because ref is overwritten with white below, while the last 555 check still needs
  // the red values.
  BYTE b = ref[0], g = ref[1], r = ref[2];

  std::vector<BYTE> out24(8 * 2 * 3);
  c.YUVToRGB24(p.y.data(), 8, p.u.data(), p.v.data(), 4, out24.data(), 8, 2, 24);
  EXPECT_EQ(b, out24[0]);
  EXPECT_EQ(g, out24[1]);
  EXPECT_EQ(r, out24[2]);

  std::vector<BYTE> out16(8 * 2 * 2);
  c.YUVToRGB565(p.y.data(), 8, p.u.data(), p.v.data(), 4, out16.data(), 8, 2, 16);
  WORD w565 = static_cast<WORD>(out16[0] | (out16[1] << 8));
  // Green keeps only five bits, placed at bits 6 to 10, so bit 5 stays clear. White is therefore
  // 0xF800 + 0x07C0 + 0x001F = 0xFFDF, not 0xFFFF.
  EXPECT_EQ(WORD(((r >> 3) << 11) | ((g >> 3) << 6) | (b >> 3)), w565);
  Convert32(c, 235, 128, 128, ref);  // white: every green bit set but bit 5
  Planes white(8, 2, 235, 128, 128);
  c.YUVToRGB565(white.y.data(), 8, white.u.data(), white.v.data(), 4, out16.data(), 8, 2, 16);
  EXPECT_EQ(0xFFDF, out16[0] | (out16[1] << 8));
  c.YUVToRGB555(white.y.data(), 8, white.u.data(), white.v.data(), 4, out16.data(), 8, 2, 16);
  EXPECT_EQ(0x7FFF, out16[0] | (out16[1] << 8));
  c.YUVToRGB555(p.y.data(), 8, p.u.data(), p.v.data(), 4, out16.data(), 8, 2, 16);
  EXPECT_EQ(WORD(((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3)), out16[0] | (out16[1] << 8));
}

TEST(Converters, PartialGroupsAndPitchAreLeftUntouched) {
  Converters c;
  // 724 is 90 groups of eight plus 4 pixels, so conversion stops after pixel 719. The pitch
  // constant only sizes the buffer, with room for the widest stride, 724 * 4 + 16 = 2912 bytes.
  const int w = 724, h = 4, pitch = 732 * 4;
  Planes p(w, h, 128, 128, 128);
  struct Case {
    const char* name;
    int bpp;
  } cases[] = {{"32", 4}, {"24", 3}, {"565", 2}, {"555", 2}};
  for (const Case& k : cases) {
    std::vector<BYTE> out(size_t(pitch) * h, 0xCC);
    int stride = w * k.bpp + 16;
    if (k.bpp == 4) c.YUVToRGB32(p.y.data(), w, p.u.data(), p.v.data(), w / 2, out.data(), w, h, stride);
    if (k.bpp == 3) c.YUVToRGB24(p.y.data(), w, p.u.data(), p.v.data(), w / 2, out.data(), w, h, stride);
    // The two 16-bit formats share a pixel size, so they are told apart by name.
    if (std::string(k.name) == "565") c.YUVToRGB565(p.y.data(), w, p.u.data(), p.v.data(), w / 2, out.data(), w, h, stride);
    if (std::string(k.name) == "555") c.YUVToRGB555(p.y.data(), w, p.u.data(), p.v.data(), w / 2, out.data(), w, h, stride);
    for (int row = 0; row < h; ++row) {
      const BYTE* o = out.data() + size_t(row) * stride;
      EXPECT_NE(0xCC, o[719 * k.bpp]) << k.name << " row " << row;
      // Covers the 4 leftover pixels and the 16 padding bytes of each row, 32 bytes in the 32-bit
      // case.
      for (int i = 720 * k.bpp; i < stride; ++i) ASSERT_EQ(0xCC, o[i]) << k.name << " row " << row << " byte " << i;
    }
  }
}

TEST(Converters, BitmapRowsComeOutBottomFirst) {
  Converters c;
  const int w = 16, h = 4;
  std::vector<BYTE> y(w * h), u(w / 2 * h / 2, 128), v(w / 2 * h / 2, 128);
  for (int row = 0; row < h; ++row) memset(&y[row * w], 16 + row * 60, w);
  std::vector<BYTE> out(w * h * 3);
  // The caller passes the start of the last row of each plane with ordinary positive pitches, and
  // the converter steps backwards from there. Passing the plane starts would make it read before
  // the buffers.
  c.YUVTOBMP24(&y[(h - 1) * w], w, &u[(h / 2 - 1) * (w / 2)], &v[(h / 2 - 1) * (w / 2)], w / 2, out.data(), w, h, w * 3);
  BYTE expectedTop[4];
  Convert32(c, 16 + 3 * 60, 128, 128, expectedTop);
  EXPECT_EQ(expectedTop[0], out[0]) << "first output row is the last picture row";
  EXPECT_EQ(0, out[3 * w * 3]) << "last output row is the first picture row (Y 16)";
}

TEST(Converters, Yv12SurfaceGetsYThenVThenU) {
  Converters c;
  const int w = 16, h = 4;
  std::vector<BYTE> pic(w * h * 3 / 2);
  memset(pic.data(), 1, w * h);
  memset(pic.data() + w * h, 2, w * h / 4);      // U
  memset(pic.data() + w * h * 5 / 4, 3, w * h / 4);  // V
  const int pitch = 32;
  std::vector<BYTE> surface(pitch * h * 3 / 2, 0);
  DDSURFACEDESC2 desc{};
  desc.dwWidth = w;
  desc.dwHeight = h;
  desc.lPitch = pitch;
  desc.lpSurface = surface.data();
  c.YV12(pic.data(), &desc, w, h);
  EXPECT_EQ(1, surface[0]);
  EXPECT_EQ(0, surface[w]) << "pitch padding untouched";
  EXPECT_EQ(3, surface[pitch * h]) << "V first";
  // Chroma rows use half the surface pitch: V starts at 32 * 4 = 128 and fills two rows of 16
  // bytes, so U starts at 160.
  EXPECT_EQ(2, surface[pitch * h + pitch / 2 * h / 2]) << "then U";
}

TEST(Converters, UyvyTakesChromaOfRowHalfAndColumnHalf) {
  Converters c;
  const int w = 4, h = 4;
  std::vector<BYTE> y(w * h), u(4), v(4);
  for (int i = 0; i < w * h; ++i) y[i] = static_cast<BYTE>(i);
  for (int i = 0; i < 4; ++i) {
    u[i] = static_cast<BYTE>(100 + i);
    v[i] = static_cast<BYTE>(200 + i);
  }
  BYTE* planes[3] = {y.data(), u.data(), v.data()};
  std::vector<BYTE> surface(16 * h, 0);
  DDSURFACEDESC2 desc{};
  desc.lPitch = 16;
  desc.lpSurface = surface.data();
  c.UYVY(planes, &desc, w, h);
  // Row 3, pixels 2-3: chroma (1, 1) = index 3.
  const BYTE* o = &surface[3 * 16 + 4];
  EXPECT_EQ(103, o[0]);
  EXPECT_EQ(14, o[1]);
  EXPECT_EQ(203, o[2]);
  EXPECT_EQ(15, o[3]);
}

TEST(Converters, ByteSwapAndYuy2ToRgb24) {
  Converters c;
  BYTE buf[5] = {1, 2, 3, 4, 5};
  c.UYVY2YUYV(buf, 5);
  EXPECT_EQ(2, buf[0]);
  EXPECT_EQ(1, buf[1]);
  EXPECT_EQ(3, buf[3]);
  EXPECT_EQ(5, buf[4]) << "odd last byte stays";

  BYTE yuy2[8] = {128, 128, 128, 128, 128, 128, 128, 128};
  BYTE rgb[13];
  memset(rgb, 0xAA, sizeof(rgb));
  EXPECT_EQ(12, c.YUY2ToRGB24(yuy2, 8, rgb, 12));
  // This converter does not apply the 16 offset: grey 128 stays near 128, where YUVToRGB32 gives
  // 130.
  EXPECT_EQ(128, rgb[0]);  // blue
  EXPECT_EQ(127, rgb[1]);  // green
  EXPECT_EQ(129, rgb[2]);  // red
  EXPECT_EQ(0xAA, rgb[12]);
  memset(rgb, 0xAA, sizeof(rgb));
  // Pixels are written in pairs of 6 bytes. The second pair would end at byte 12, past the limit
  // of 11, so it is dropped whole and the return value counts only bytes written.
  EXPECT_EQ(6, c.YUY2ToRGB24(yuy2, 8, rgb, 11)) << "the output bound holds";
  EXPECT_EQ(0xAA, rgb[6]);

  // YUY2 packing of planar input.
  Planes p(8, 2, 50, 60, 70);
  std::vector<BYTE> packed(8 * 2 * 2);
  c.YUV2(p.y.data(), 8, p.u.data(), p.v.data(), 4, packed.data(), 8, 2, 16);
  EXPECT_EQ((std::vector<BYTE>{50, 60, 50, 70}), std::vector<BYTE>(packed.begin(), packed.begin() + 4));
}

TEST(DecoderRgb, TableConverterVectors) {
  struct Case {
    // Full-range vectors: luma passes unscaled, and out-of-range channels clamp. With Y 100 and
    // both chroma at 0, blue and red fall below 0 while green rises to 235.
    BYTE y, u, v;
    BYTE b, g, r;
  } cases[] = {{128, 128, 128, 128, 128, 128}, {255, 255, 128, 255, 212, 255}, {100, 0, 0, 0, 235, 0}};
  for (const Case& k : cases) {
    BYTE y[4] = {k.y, k.y, k.y, k.y}, u = k.u, v = k.v;
    BYTE out[12];
    YV12ToRGB24(out, y, &u, &v, 2, 2, 2, 1, 2);
    EXPECT_EQ(k.b, out[0]);
    EXPECT_EQ(k.g, out[1]);
    EXPECT_EQ(k.r, out[2]);
  }
}

TEST(DecoderRgb, FlipSwapsRowsAndKeepsTheMiddleOfOddHeights) {
  for (int h : {1, 2, 3, 4, 5}) {
    const int w = 3;
    std::vector<BYTE> img(w * 3 * h);
    for (int r = 0; r < h; ++r) memset(&img[r * w * 3], r, w * 3);
    FlipRGB24Vertical(img.data(), w, h);
    // Offset 4 reads inside the row. With h 3 the rows 0, 1, 2 become 2, 1, 0, and with h 1
    // nothing moves.
    for (int r = 0; r < h; ++r) EXPECT_EQ(h - 1 - r, img[r * w * 3 + 4]) << "h " << h;
  }
  const int w = 4096, h = 3;  // wider than any fixed row buffer
  std::vector<BYTE> wide(size_t(w) * 3 * h);
  for (int r = 0; r < h; ++r) memset(&wide[size_t(r) * w * 3], 10 + r, size_t(w) * 3);
  FlipRGB24Vertical(wide.data(), w, h);
  // The last byte of the first row shows that the swap covers the full 12288-byte row.
  EXPECT_EQ(12, wide[size_t(w) * 3 - 1]);
  EXPECT_EQ(11, wide[size_t(w) * 3 + 5]);
  EXPECT_EQ(10, wide.back());
}

}  // namespace
