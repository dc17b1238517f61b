// Picture helpers of the decoder: YUV 4:2:0 to bottom-up BGR24, the vertical
// flip and the debug dumps.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "CVideoDecode.h"

namespace {

struct YuvTables {
  int cbToBlue[256];
  int cbToGreen[256];
  int crToGreen[256];
  int crToRed[256];
  BYTE clampStore[768];  // index -256 .. 511
  const BYTE* clamp;     // clamp[-256 .. 511]
};

YuvTables g_tables;
std::once_flag g_tablesOnce;

// Chroma is centred on 128: c = 255 gives 127 * 1.772 = 225.04, stored as 225, and c = 0 gives
// -226.
void BuildTables() {
  for (int c = 0; c < 256; ++c) {
    // Conversion truncates towards zero.
    g_tables.cbToBlue[c] = static_cast<int>((c - 128) * 1.772);
    g_tables.cbToGreen[c] = static_cast<int>((c - 128) * 0.34414);
    g_tables.crToGreen[c] = static_cast<int>((c - 128) * 0.71414);
    g_tables.crToRed[c] = static_cast<int>((c - 128) * 1.402);
  }
  for (int i = -256; i < 512; ++i) {
    g_tables.clampStore[i + 256] = static_cast<BYTE>(i < 0 ? 0 : (i > 255 ? 255 : i));
  }
  // The pointer lies inside g_tables itself, so a copy of the struct would still refer to the
  // original's table.
  g_tables.clamp = g_tables.clampStore + 256;
}

}  // namespace

// Rows are written top-down and then flipped as a whole. dstWidth is the destination row length in
// pixels and may exceed width; the columns past width are not filled. Invalid arguments leave dst
// untouched.
void YV12ToRGB24(BYTE* dst, const BYTE* y, const BYTE* u, const BYTE* v, int width, int height, int yStride,
                 int uvStride, int dstWidth) {
  if (!dst || !y || !u || !v || width <= 0 || height <= 0 || dstWidth < width) return;
  std::call_once(g_tablesOnce, BuildTables);
  const YuvTables& t = g_tables;
  size_t dstStride = static_cast<size_t>(dstWidth) * 3;
  for (int row = 0; row < height; ++row) {
    const BYTE* yr = y + static_cast<ptrdiff_t>(row) * yStride;
    // One chroma row serves two luma rows and one sample two columns: row 5, column 7 uses chroma
    // row 2, sample 3.
    const BYTE* ur = u + static_cast<ptrdiff_t>(row / 2) * uvStride;
    const BYTE* vr = v + static_cast<ptrdiff_t>(row / 2) * uvStride;
    BYTE* out = dst + row * dstStride;
    for (int col = 0; col < width; ++col) {
      int cb = ur[col / 2];
      int cr = vr[col / 2];
      int luma = yr[col];
      // Sums stay within -256 .. 511.
      out[0] = t.clamp[luma + t.cbToBlue[cb]];
      // Bytes go out as blue, green, red. Blue has the widest spread, from -226 up to 255 + 225 =
      // 480, and still fits the clamp table.
      out[1] = t.clamp[luma - t.cbToGreen[cb] - t.crToGreen[cr]];
      out[2] = t.clamp[luma + t.crToRed[cr]];
      out += 3;
    }
  }
  FlipRGB24Vertical(dst, dstWidth, height);
}

// Swaps rows pairwise through one spare row: with height 5, rows 0 and 4, then 1 and 3 change
// places and row 2 stays. Rows must be packed at width * 3 bytes.
void FlipRGB24Vertical(BYTE* buffer, int width, int height) {
  if (!buffer || width <= 0 || height <= 1) return;
  size_t rowBytes = static_cast<size_t>(width) * 3;
  std::vector<BYTE> row(rowBytes);
  for (int r = 0; r < height / 2; ++r) {
    BYTE* top = buffer + r * rowBytes;
    BYTE* bottom = buffer + static_cast<size_t>(height - 1 - r) * rowBytes;
    memcpy(row.data(), top, rowBytes);
    memcpy(top, bottom, rowBytes);
    memcpy(bottom, row.data(), rowBytes);
  }
}

// Opens for appending, so successive calls can put the planes of a picture into one file. stride
// may exceed rowLength; the bytes between are skipped. Returns fclose's result, or -1 when the
// file cannot be opened.
int DumpRowsToFile(const BYTE* base, int stride, int rowLength, int rowCount, const char* path) {
  if (!path) return -1;
  FILE* f = fopen(path, "ab+");
  if (!f) return -1;
  if (base && rowLength > 0) {
    for (int i = 0; i < rowCount; ++i) {
      fwrite(base + static_cast<ptrdiff_t>(i) * stride, 1, static_cast<size_t>(rowLength), f);
    }
  }
  return fclose(f);
}

namespace {

void PutLe16(FILE* f, uint16_t v) {
  BYTE b[2] = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8)};
  fwrite(b, 1, 2, f);
}

void PutLe32(FILE* f, uint32_t v) {
  BYTE b[4] = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
               static_cast<BYTE>(v >> 24)};
  fwrite(b, 1, 4, f);
}

}  // namespace

int DumpPictureAsBmp(const char* path, const BYTE* pixels, int width, int height, int bitsPerPixel) {
  if (!path) return -1;
  FILE* f = fopen(path, "wb");
  if (!f) return -1;
  uint32_t imageBytes = static_cast<uint32_t>(width) * static_cast<uint32_t>(height) *
                        static_cast<uint32_t>(bitsPerPixel) / 8;
  fwrite("BM", 1, 2, f);
  // 54 is the 14-byte file header plus the 40-byte info header: 640x480 at 24 bits gives 921600 +
  // 54 = 921654.
  PutLe32(f, imageBytes + 54);
  PutLe16(f, 0);
  PutLe16(f, 0);
  PutLe32(f, 54);
  PutLe32(f, 40);
  PutLe32(f, static_cast<uint32_t>(width));
  // A positive height means bottom row first, the order YV12ToRGB24 produces.
  PutLe32(f, static_cast<uint32_t>(height));
  PutLe16(f, 1);
  PutLe16(f, static_cast<uint16_t>(bitsPerPixel));
  PutLe32(f, 0);
  PutLe32(f, 0);
  PutLe32(f, 100);
  PutLe32(f, 100);
  PutLe32(f, 0);
  PutLe32(f, 0);
  if (pixels && imageBytes) fwrite(pixels, 1, imageBytes, f);
  fclose(f);
  return 0;
}

// Writes no header, so whoever reads the file must know size and depth; an existing file is
// replaced.
int DumpPictureRaw(const char* path, const BYTE* pixels, int width, int height, int bitsPerPixel) {
  if (!path) return -1;
  FILE* f = fopen(path, "wb");
  if (!f) return -1;
  size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(bitsPerPixel) / 8;
  if (pixels && bytes) fwrite(pixels, 1, bytes, f);
  fclose(f);
  return 0;
}
