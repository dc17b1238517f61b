// Renderer pixel converters: planar YUV 4:2:0 to RGB 32/24/5-6-5/5-5-5 and
// YUY2 in 16-bit fixed point, the YV12 and UYVY surface writers and the
// packed YUY2 to RGB24 converter.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "CDIRECTXDraw.h"
#include "media/Yuv420Layout.h"

namespace {

// BT.601 video range, coefficients x 8192: operands are shifted left by 3 and
// multiplied keeping the high 16 bits of the product.
const int kLuma = 9576;
// Divided by 8192, the chroma factors are about 1.602, -0.816, -0.393 and 2.025.
const int kVRed = 13123;
const int kVGreen = -6686;
const int kUGreen = -3218;
const int kUBlue = 16591;

// The shift by 16 undoes both scalings at once: 3 bits from the operand and 13 from the
// coefficient. Negative products round downward, so MulHigh(-8, 13123) is -104984 >> 16 = -2.
inline int MulHigh(int a, int b) { return (a * b) >> 16; }

inline int Sat16(int v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

// Clamping must precede the cast, which would wrap: luma 255 with neutral chroma gives 279, stored
// as 255 here but as 23 by a bare cast.
inline BYTE Sat8(int v) { return static_cast<BYTE>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

struct Rgb {
  BYTE r, g, b;
};

// Luma 16 and below count as black, and 235 gives 255. For y = 126, u = 128, v = 178, l is 128, V
// adds 80 to red and takes 41 from green, so the result is r 208, g 87, b 128.
inline Rgb Convert(int y, int u, int v) {
  int luma = y - 16;
  if (luma < 0) luma = 0;
  int l = MulHigh(luma * 8, kLuma);
  int uu = (u - 128) * 8;
  int vv = (v - 128) * 8;
  Rgb c;
  c.r = Sat8(Sat16(l + MulHigh(vv, kVRed)));
  c.g = Sat8(Sat16(Sat16(l + MulHigh(vv, kVGreen)) + MulHigh(uu, kUGreen)));
  c.b = Sat8(Sat16(l + MulHigh(uu, kUBlue)));
  return c;
}

enum OutKind { kOut32, kOut24, kOut565, kOut555 };

// Here x counts pixels, not bytes. The byte formats are stored blue first, as Windows bitmaps
// expect.
inline void Store(BYTE* out, int x, OutKind kind, const Rgb& c) {
  switch (kind) {
    case kOut32:
      out[x * 4 + 0] = c.b;
      out[x * 4 + 1] = c.g;
      out[x * 4 + 2] = c.r;
      out[x * 4 + 3] = 0;
      break;
    case kOut24:
      out[x * 3 + 0] = c.b;
      out[x * 3 + 1] = c.g;
      out[x * 3 + 2] = c.r;
      break;
    case kOut565: {
      WORD w = static_cast<WORD>(((c.r >> 3) << 11) | ((c.g >> 3) << 6) | (c.b >> 3));
      out[x * 2] = static_cast<BYTE>(w);
      out[x * 2 + 1] = static_cast<BYTE>(w >> 8);
      break;
    }
    case kOut555: {
      // Five bits per colour with the top bit 0, so white becomes 0x7FFF. The two bytes are
      // written low one first, whatever the alignment of out.
      WORD w = static_cast<WORD>(((c.r >> 3) << 10) | ((c.g >> 3) << 5) | (c.b >> 3));
      out[x * 2] = static_cast<BYTE>(w);
      out[x * 2 + 1] = static_cast<BYTE>(w >> 8);
      break;
    }
  }
}

// Rows in pairs sharing a chroma row, 8 pixels per group; the last
// width mod 8 pixels of a row and an odd last row are left alone.
// direction -1 walks the planes upward (bottom row first).
void ConvertPlanar(const BYTE* y, int yStride, const BYTE* u, const BYTE* v, int uvStride, BYTE* out, int width,
                   int height, int outStride, OutKind kind, int direction) {
  if (!y || !u || !v || !out || width <= 0 || height <= 0) return;
  // Whole groups only: width 726 gives 90 groups, so 720 pixels are written and 6 keep what the
  // output held.
  int groups = width / 8;
  for (int pair = 0; pair + 1 < height; pair += 2) {
    // Luma rows 4 and 5 both use chroma row 2. With direction -1 the caller must pass pointers to
    // the last row of each plane; the output still advances by outStride from out.
    const BYTE* ur = u + static_cast<ptrdiff_t>(pair / 2) * uvStride * direction;
    const BYTE* vr = v + static_cast<ptrdiff_t>(pair / 2) * uvStride * direction;
    for (int k = 0; k < 2; ++k) {
      int row = pair + k;
      const BYTE* yr = y + static_cast<ptrdiff_t>(row) * yStride * direction;
      BYTE* o = out + static_cast<ptrdiff_t>(row) * outStride;
      for (int g = 0; g < groups; ++g) {
        for (int i = 0; i < 8; ++i) {
          int x = g * 8 + i;
          Store(o, x, kind, Convert(yr[x], ur[x / 2], vr[x / 2]));
        }
      }
    }
  }
}

// Shared by all renderers. They are filled once through g_yuy2TablesOnce and only read afterwards.
int g_lumaTable[256];
int g_vRedTable[256];
int g_vGreenTable[256];
int g_uGreenTable[256];
int g_uBlueTable[256];
std::once_flag g_yuy2TablesOnce;

// Factors scaled by 128, so 180 stands for about 1.406 and 226 for about 1.766. Luma has a factor
// of exactly 1 and no offset of 16, unlike in Convert, so the two conversions give different
// colours for the same input.
void BuildYuy2Tables() {
  for (int i = 0; i < 256; ++i) {
    g_lumaTable[i] = 128 * i;
    g_vRedTable[i] = 180 * i;
    g_vGreenTable[i] = 91 * i;
    g_uGreenTable[i] = 44 * i;
    g_uBlueTable[i] = 226 * i;
  }
}

}  // namespace

// The planar RGB writers differ only in the pixel kind and direction they hand to ConvertPlanar,
// so its limits on width and height hold for them too.
void CDIRECTXDraw::YUVToRGB32(BYTE* y, int yStride, BYTE* u, BYTE* v, int uvStride, BYTE* out, int width,
                              int height, int outStride) {
  ConvertPlanar(y, yStride, u, v, uvStride, out, width, height, outStride, kOut32, 1);
}

void CDIRECTXDraw::YUVToRGB24(BYTE* y, int yStride, BYTE* u, BYTE* v, int uvStride, BYTE* out, int width,
                              int height, int outStride) {
  ConvertPlanar(y, yStride, u, v, uvStride, out, width, height, outStride, kOut24, 1);
}

void CDIRECTXDraw::YUVToRGB565(BYTE* y, int yStride, BYTE* u, BYTE* v, int uvStride, BYTE* out, int width,
                               int height, int outStride) {
  ConvertPlanar(y, yStride, u, v, uvStride, out, width, height, outStride, kOut565, 1);
}

void CDIRECTXDraw::YUVToRGB555(BYTE* y, int yStride, BYTE* u, BYTE* v, int uvStride, BYTE* out, int width,
                               int height, int outStride) {
  ConvertPlanar(y, yStride, u, v, uvStride, out, width, height, outStride, kOut555, 1);
}

// Walks the planes upward, so y, u and v must point to their last rows. The bottom row is thus
// written first, the order of an ordinary bottom-up bitmap.
void CDIRECTXDraw::YUVTOBMP24(BYTE* y, int yStride, BYTE* u, BYTE* v, int uvStride, BYTE* out, int width,
                              int height, int outStride) {
  ConvertPlanar(y, yStride, u, v, uvStride, out, width, height, outStride, kOut24, -1);
}

// Interleaves the planes as Y U Y V, two bytes per pixel, with each chroma row serving two luma
// rows. As in ConvertPlanar, an odd last row and the last width mod 8 pixels are not written.
void CDIRECTXDraw::YUV2(BYTE* y, int yStride, BYTE* u, BYTE* v, int uvStride, BYTE* out, int width, int height,
                        int outStride) {
  if (!y || !u || !v || !out || width <= 0 || height <= 0) return;
  int groups = width / 8;
  for (int row = 0; row < height / 2 * 2; ++row) {
    const BYTE* yr = y + static_cast<ptrdiff_t>(row) * yStride;
    const BYTE* ur = u + static_cast<ptrdiff_t>(row / 2) * uvStride;
    const BYTE* vr = v + static_cast<ptrdiff_t>(row / 2) * uvStride;
    BYTE* o = out + static_cast<ptrdiff_t>(row) * outStride;
    for (int x = 0; x < groups * 8; x += 2) {
      // Pixels 4 and 5 fill bytes 8 to 11 and share chroma sample 2.
      o[x * 2 + 0] = yr[x];
      o[x * 2 + 1] = ur[x / 2];
      o[x * 2 + 2] = yr[x + 1];
      o[x * 2 + 3] = vr[x / 2];
    }
  }
}

// Takes one contiguous picture whose luma rows are exactly width bytes apart. A null surface is
// left for YV12Planes to reject.
void CDIRECTXDraw::YV12(BYTE* picture, DDSURFACEDESC2* surface, int width, int height) {
  if (!picture || width <= 0 || height <= 0) return;
  const Yuv420Layout layout = Yuv420PlaneLayout(width, height);
  YV12Planes(picture, picture + layout.uOffset, picture + layout.vOffset, width, static_cast<int>(layout.chromaStride),
             surface, width, height);
}

// Writes into a surface the caller has locked, using its pitch and height. The pitch must be at
// least width, because full luma rows are copied.
void CDIRECTXDraw::YV12Planes(BYTE* y, BYTE* u, BYTE* v, int yStride, int uvStride, DDSURFACEDESC2* surface,
                              int width, int height) {
  if (!y || !u || !v || !surface || !surface->lpSurface || width <= 0 || height <= 0) return;
  BYTE* dst = static_cast<BYTE*>(surface->lpSurface);
  LONG pitch = surface->lPitch;
  int rows = height < static_cast<int>(surface->dwHeight) ? height : static_cast<int>(surface->dwHeight);
  const Yuv420Layout layout = Yuv420PlaneLayout(width, height);
  for (int i = 0; i < rows; ++i) {
    memcpy(dst + static_cast<ptrdiff_t>(i) * pitch, y + static_cast<size_t>(i) * yStride, static_cast<size_t>(width));
  }
  int surfaceRows = static_cast<int>(surface->dwHeight);
  // V comes first and U after it, both placed by the surface height, not the picture height. With
  // pitch 768 and 576 surface rows, V starts at 442368 and U 384 * 288 = 110592 bytes later, at
  // 552960.
  BYTE* vDst = dst + static_cast<ptrdiff_t>(pitch) * surfaceRows;
  BYTE* uDst = vDst + static_cast<ptrdiff_t>(pitch / 2) * ((surfaceRows + 1) / 2);
  // Chroma rows and bytes: the picture's, bounded by the surface's.
  size_t half = std::min(layout.chromaStride, static_cast<size_t>(std::max<LONG>(pitch / 2, 0)));
  int chromaRows = std::min(static_cast<int>(layout.chromaRows), (rows + 1) / 2);
  for (int i = 0; i < chromaRows; ++i) {
    memcpy(vDst + static_cast<ptrdiff_t>(i) * (pitch / 2), v + static_cast<size_t>(i) * uvStride, half);
  }
  for (int i = 0; i < chromaRows; ++i) {
    memcpy(uDst + static_cast<ptrdiff_t>(i) * (pitch / 2), u + static_cast<size_t>(i) * uvStride, half);
  }
}

// Expects tightly packed planes, with luma rows of width bytes. Nothing is bounded by the surface,
// so it must have room for height rows; an odd width of 5 writes 12 bytes per row.
void CDIRECTXDraw::UYVY(BYTE* planes[3], DDSURFACEDESC2* surface, int width, int height) {
  if (!planes || !planes[0] || !planes[1] || !planes[2] || !surface || !surface->lpSurface || width <= 0 ||
      height <= 0) {
    return;
  }
  BYTE* dst = static_cast<BYTE*>(surface->lpSurface);
  const BYTE* yp = planes[0];
  const BYTE* up = planes[1];
  const BYTE* vp = planes[2];
  const size_t half = Yuv420PlaneLayout(width, height).chromaStride;
  for (int r = 0; r < height; ++r) {
    BYTE* o = dst + static_cast<ptrdiff_t>(r) * surface->lPitch;
    for (int c = 0; c < width; c += 2) {
      // Two rows and two columns share a chroma sample: row 3, column 6 reads index half + 3.
      size_t ci = static_cast<size_t>(r / 2) * half + c / 2;
      o[c * 2 + 0] = up[ci];
      o[c * 2 + 1] = yp[static_cast<size_t>(r) * width + c];
      o[c * 2 + 2] = vp[ci];
      // An odd width's last pixel pair takes its one Y twice.
      o[c * 2 + 3] = yp[static_cast<size_t>(r) * width + (c + 1 < width ? c + 1 : c)];
    }
  }
}

// Swaps the bytes of each pair in place, so a second call restores the buffer. The last byte of an
// odd length stays as it is.
void CDIRECTXDraw::UYVY2YUYV(BYTE* buffer, int length) {
  if (!buffer) return;
  for (int i = 0; i + 1 < length; i += 2) {
    BYTE t = buffer[i];
    buffer[i] = buffer[i + 1];
    buffer[i + 1] = t;
  }
}

// May be called repeatedly and from several threads: the tables are built once, and concurrent
// callers wait until they are complete.
void CDIRECTXDraw::InitYUV2RGBTable() { std::call_once(g_yuy2TablesOnce, BuildYuy2Tables); }

// Returns the number of bytes written, or 0 for unusable arguments. Only whole groups are
// converted, 4 bytes in and 6 out: 10 input bytes give 12 output bytes if there is room, and the
// last 2 are ignored.
int CDIRECTXDraw::YUY2ToRGB24(BYTE* input, int inputLength, BYTE* output, int outputLength) {
  if (!input || !output || inputLength <= 0 || outputLength <= 0) return 0;
  InitYUV2RGBTable();
  int written = 0;
  for (int i = 0; i + 4 <= inputLength && written + 6 <= outputLength; i += 4) {
    int y0 = input[i], u = input[i + 1], y1 = input[i + 2], v = input[i + 3];
    for (int k = 0; k < 2; ++k) {
      int ly = g_lumaTable[k == 0 ? y0 : y1];
      // The constants mainly remove the chroma centre of 128, as in 226 * 128 = 28928, and the
      // shift by 7 undoes the table scale. For y = 100, u = 128, v = 178, red is 21934 >> 7 = 171,
      // green 8234 >> 7 = 64 and blue 100.
      int r = (ly + g_vRedTable[v] - 22906) >> 7;
      int g = (ly - g_vGreenTable[v] - g_uGreenTable[u] + 17264) >> 7;
      int b = (ly + g_uBlueTable[u] - 28928) >> 7;
      output[written++] = Sat8(b);
      output[written++] = Sat8(g);
      output[written++] = Sat8(r);
    }
  }
  return written;
}
