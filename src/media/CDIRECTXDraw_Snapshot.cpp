// Renderer snapshots to BMP and JPEG files and JPEG capture into the host's
// memory, from the saved copy of the last picture drawn. The bitmap is built
// and copied out under the renderer lock; files are written and JPEGs
// encoded after it is released.
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CDIRECTXDraw.h"
#include "CVideoDecode.h"
#include "JpegMemory.h"
#include "TraceSite.h"
#include "media/Yuv420Layout.h"
#include "platform/files.h"

namespace {

// Turns a drawn picture into a bottom-up 24-bit DIB and then into a BMP file, a JPEG file or a
// JPEG in the host's buffer. CopySavedImage takes the renderer's saved planes and CopyCurImage
// takes planes from the caller; both build the image in the shared m_pBmpBuffer and copy it into a
// vector under the lock. From there WriteSnapshot writes a file, or FinishCapture encodes to
// memory. The DIB travels as one block of a 40-byte header followed by the rows.
const int kInfoHeaderSize = 40;
const int kFileHeaderSize = 14;

// Bytes of one 24-bit bitmap row, padded to a multiple of 4.
size_t DibStride(unsigned int width) { return (static_cast<size_t>(width) * 3 + 3) & ~static_cast<size_t>(3); }

// Values are stored low byte first, byte by byte, so the result depends neither on the machine's
// byte order nor on the alignment of the address.
void Put16(BYTE* at, unsigned v) {
  at[0] = static_cast<BYTE>(v);
  at[1] = static_cast<BYTE>(v >> 8);
}

void Put32(BYTE* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(v >> (8 * i));
}

uint32_t Get32(const BYTE* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) | (static_cast<uint32_t>(at[2]) << 16) |
         (static_cast<uint32_t>(at[3]) << 24);
}

// Width and height are signed fields in a DIB. A negative height marks a top-down image, which the
// readers below turn down.
int32_t GetS32(const BYTE* at) { return static_cast<int32_t>(Get32(at)); }

unsigned Get16(const BYTE* at) { return static_cast<unsigned>(at[0]) | (static_cast<unsigned>(at[1]) << 8); }

// The path as the host gave it, with '\' read as '/'.
std::string FilePath(const char* path) {
  std::string p = path ? path : "";
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return p;
}

// Palette entries of a bitmap: 2^bits, none above 256.
unsigned PaletteEntries(unsigned bits) { return bits >= 9 ? 0u : (1u << bits); }

// Compresses top-down RGB rows into a file; 1 written, 0 not. Only
// trivially destructible locals live across setjmp.
int WriteJpegFile(FILE* file, BYTE** rows, int width, int height, int quality) {
  jpeg_compress_struct cinfo;
  // Zeroed so that jpeg_destroy_compress finds no memory pool to free if the library fails before
  // jpeg_create_compress has finished.
  memset(&cinfo, 0, sizeof(cinfo));
  JpegMemoryErrorMgr errors;
  cinfo.err = JpegMemoryErrors(&errors);
  // The library's fatal errors come back here as a second return of setjmp. Destroying the
  // compressor frees its memory, while the file stays open for the caller to close.
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&cinfo);
    return 0;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // All the rows go in one call, since the stdio destination does not suspend.
  jpeg_write_scanlines(&cinfo, rows, static_cast<JDIMENSION>(height));
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return errors.error == 0 ? 1 : 0;
}

// The compressing half of EncodeJpegToMemory; 0 or -1.
int CompressToMemory(int quality, int width, int height, int components, BYTE** rows, JpegMemoryDest* dest) {
  // Above 94 the capture uses 94.
  if (quality > 94) quality = 94;
  jpeg_compress_struct cinfo;
  memset(&cinfo, 0, sizeof(cinfo));
  JpegMemoryErrorMgr errors;
  cinfo.err = JpegMemoryErrors(&errors);
  // On an error the partly filled output buffer stays in dest, and EncodeJpegToMemory frees it.
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&cinfo);
    return -1;
  }
  jpeg_create_compress(&cinfo);
  JpegMemoryAttachDest(&cinfo, dest);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = components;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  JDIMENSION written = jpeg_write_scanlines(&cinfo, rows, static_cast<JDIMENSION>(height));
  // Finishing with rows missing is itself a fatal error in the library, so a short write goes
  // straight to the cleanup and returns -1.
  if (written == static_cast<JDIMENSION>(height) && errors.error == 0) jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return errors.error == 0 && written == static_cast<JDIMENSION>(height) ? 0 : -1;
}

}  // namespace

// ---- bitmaps ---------------------------------------------------------------

void CDIRECTXDraw::CreateBMPHead(BYTE* buffer, int width, int height) {
  if (!buffer) return;
  // Just the 40 header bytes are touched, so the rows behind them may already be filled. The zeros
  // left in the compression field mean uncompressed pixels, and the positive height means the
  // bottom row is stored first.
  memset(buffer, 0, kInfoHeaderSize);
  Put32(buffer, kInfoHeaderSize);
  Put32(buffer + 4, static_cast<uint32_t>(width));
  Put32(buffer + 8, static_cast<uint32_t>(height));
  Put16(buffer + 12, 1);
  Put16(buffer + 14, 24);
  // The image size counts the row padding: 10 x 4 pixels have rows of 32 bytes and so 128 bytes in
  // all.
  Put32(buffer + 20, static_cast<uint32_t>(DibStride(static_cast<unsigned>(width)) * static_cast<unsigned>(height)));
}

bool CDIRECTXDraw::EnsureBmpBuffer() {
  // An existing buffer is taken as it is, without comparing sizes, so it has to be dropped
  // whenever the saved width or height changes.
  if (m_pBmpBuffer) return true;
  m_pBmpBuffer = new (std::nothrow) BYTE[DibBufferSize(m_nSavedWidth, m_nSavedHeight)];
  return m_pBmpBuffer != nullptr;
}

int CDIRECTXDraw::GetCurImage(BYTE* y, BYTE* u, BYTE* v, BYTE** dib, int& length) {
  // For planes that lie packed without extra row padding; the strides follow from the saved size.
  const Yuv420Layout layout = Yuv420PlaneLayout(static_cast<int>(m_nSavedWidth), static_cast<int>(m_nSavedHeight));
  return GetCurImagePlanes(y, u, v, static_cast<int>(layout.lumaStride), static_cast<int>(layout.chromaStride), dib,
                           length);
}

// On success the dib pointer leads into m_pBmpBuffer. The renderer owns that memory and the next
// image overwrites it, so a caller has to copy it out before giving up the lock and must not free
// it.
int CDIRECTXDraw::GetCurImagePlanes(BYTE* y, BYTE* u, BYTE* v, int yStride, int uvStride, BYTE** dib, int& length) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (!y || !u || !v || !dib || m_nSavedWidth == 0 || m_nSavedHeight == 0 || !EnsureBmpBuffer()) return 0;
  int w = static_cast<int>(m_nSavedWidth), h = static_cast<int>(m_nSavedHeight);
  size_t stride = DibStride(m_nSavedWidth);
  // Columns past the last group of 8 and an odd top row stay black.
  memset(m_pBmpBuffer + kInfoHeaderSize, 0, stride * h);
  // With a single row, h / 2 - 1 would be -1 and the chroma offset would point before the planes,
  // so such a picture stays black.
  if (h >= 2) {
    // The last rows of the planes, walked upward, give the bottom-up rows.
    size_t lastChroma = static_cast<size_t>(uvStride) * (h / 2 - 1);
    // For 576 rows the walk starts at luma row 575 and chroma row 287.
    YUVTOBMP24(y + static_cast<size_t>(yStride) * (h - 1), yStride, u + lastChroma, v + lastChroma, uvStride,
               m_pBmpBuffer + kInfoHeaderSize, w, h, static_cast<int>(stride));
  }
  CreateBMPHead(m_pBmpBuffer, w, h);
  *dib = m_pBmpBuffer;
  // Header included: 720 x 576 gives 2160 * 576 + 40 = 1244200.
  length = static_cast<int>(stride * h) + kInfoHeaderSize;
  return 1;
}

int CDIRECTXDraw::GetCurImage(BYTE* packed, int packedLength, BYTE** dib, int& length) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (!packed || !dib || m_nSavedWidth == 0 || m_nSavedHeight == 0 || !EnsureBmpBuffer()) return 0;
  int w = static_cast<int>(m_nSavedWidth), h = static_cast<int>(m_nSavedHeight);
  // Packed 4:2:2 takes two bytes for each pixel, and a shorter picture is refused before anything
  // is read.
  size_t need = static_cast<size_t>(w) * h * 2;
  if (packedLength < 0 || static_cast<size_t>(packedLength) < need) return 0;
  // Converted from a copy: the picture given is left as it is.
  std::vector<BYTE> yuyv(packed, packed + need);
  UYVY2YUYV(yuyv.data(), static_cast<int>(need));
  size_t stride = DibStride(m_nSavedWidth);
  std::vector<BYTE> rgb(static_cast<size_t>(w) * h * 3);
  YUY2ToRGB24(yuyv.data(), static_cast<int>(need), rgb.data(), static_cast<int>(rgb.size()));
  BYTE* pixels = m_pBmpBuffer + kInfoHeaderSize;
  memset(pixels, 0, stride * h);
  // The converter's rows are tight while DIB rows are padded, so they are copied one at a time. At
  // a width of 10 that is 30 bytes into a row of 32, and the last 2 keep the zeros set above.
  for (int r = 0; r < h; ++r) memcpy(pixels + stride * r, rgb.data() + static_cast<size_t>(r) * w * 3, size_t(w) * 3);
  CreateBMPHead(m_pBmpBuffer, w, h);
  *dib = m_pBmpBuffer;
  length = static_cast<int>(stride * h) + kInfoHeaderSize;
  return 1;
}

// The pointers given choose the layout: with u and v the picture is planar, using the strides if
// both are positive and tight rows otherwise; with y alone it is packed. The result is copied to
// out while the lock is held, because the shared buffer may change once it is released.
int CDIRECTXDraw::CopyCurImage(BYTE* y, BYTE* u, BYTE* v, std::vector<BYTE>* out, int yStride, int uvStride) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  BYTE* dib = nullptr;
  int length = 0;
  if (u && v) {
    if (yStride > 0 && uvStride > 0) {
      if (!GetCurImagePlanes(y, u, v, yStride, uvStride, &dib, length)) return 0;
    } else if (!GetCurImage(y, u, v, &dib, length)) {
      return 0;
    }
  } else if (y) {
    // The length is worked out here and not measured, so y must really hold two bytes for each
    // pixel of the saved size, 829440 for 720 x 576.
    if (!GetCurImage(y, static_cast<int>(m_nSavedWidth * m_nSavedHeight * 2), &dib, length)) return 0;
  } else {
    return 0;
  }
  out->assign(dib, dib + length);
  return 1;
}

int CDIRECTXDraw::CopySavedImage(std::vector<BYTE>* out) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // Nothing drawn since the planes were made, or a packed picture (only part
  // of it is kept): no image.
  if (!m_bPictureSaved || m_bSavedPacked || !m_pSaveY || !m_pSaveU || !m_pSaveV) return 0;
  // The saved planes belong to a picture of another size than the one the renderer is now set up
  // for.
  if (m_nSavedWidth != m_nWidth || m_nSavedHeight != m_nHeight) return 0;
  return CopyCurImage(m_pSaveY, m_pSaveU, m_pSaveV, out, m_nSaveYStride, m_nSaveUVStride);
}

int CDIRECTXDraw::SaveDibAsBmp(const char* path, BYTE* dib, int length) {
  if (!dib || length < kInfoHeaderSize || !path || !*path) return 0;
  unsigned bits = Get16(dib + 14);
  // Where the pixels start in the file: 14 + 40 = 54 for 24 bits, or 14 + 40 + 4 * 256 = 1078 for
  // 8 bits with its palette.
  uint32_t offset = Get32(dib) + 4 * PaletteEntries(bits) + kFileHeaderSize;
  BYTE head[kFileHeaderSize] = {'B', 'M'};
  Put32(head + 2, static_cast<uint32_t>(length) + kFileHeaderSize);
  Put32(head + 10, offset);
  FILE* f = NvsFopen(FilePath(path).c_str(), "wb");
  if (!f) return 0;
  bool ok = fwrite(head, 1, sizeof(head), f) == sizeof(head);
  ok = ok && fwrite(dib, 1, static_cast<size_t>(length), f) == static_cast<size_t>(length);
  // fclose stands first in the expression so that the file is closed even after a failed write. It
  // also reports errors from data that was still buffered.
  ok = (fclose(f) == 0) && ok;
  return ok ? 1 : 0;
}

DWORD CDIRECTXDraw::Rgb16PixelToRgb(WORD pixel, int is555) {
  // Spreads 5 bits over 0 to 255 with both ends exact: 0 gives 0, 15 gives 128, 30 gives 248 and
  // 31 gives 255.
  auto level = [](unsigned i) -> DWORD { return i == 0 ? 0 : (i == 31 ? 255 : 8 * (i + 1)); };
  unsigned r, g, b;
  if (is555) {
    r = (pixel >> 10) & 0x1F;
    g = (pixel >> 5) & 0x1F;
    b = pixel & 0x1F;
  } else {
    r = (pixel >> 11) & 0x1F;
    // Green has 6 bits in this layout; the lowest is dropped so that all three channels share one
    // scale. The pixel 0x7C00 gives 0x808800 here, but pure red, 0xFF0000, when read as 555.
    g = (pixel >> 6) & 0x1F;
    b = pixel & 0x1F;
  }
  return (level(r) << 16) | (level(g) << 8) | level(b);
}

// Unpacks an uncompressed bottom-up DIB into top-down rows of red, green, blue. The checks all
// come before the first write, so a refused image leaves the rows untouched. The caller supplies
// one row pointer for each line of the image, each with room for rowBytes.
int CDIRECTXDraw::DibRowsToRgb24(BYTE* dib, int dibLength, int rowBytes, BYTE** rows) {
  if (!dib || !rows || rowBytes <= 0 || dibLength < kInfoHeaderSize) return 0;
  uint32_t headerSize = Get32(dib);
  int32_t width = GetS32(dib + 4), height = GetS32(dib + 8);
  unsigned bits = Get16(dib + 14);
  if (width <= 0 || height <= 0) return 0;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return 0;
  // This bounds the width by the output row, and so also keeps the 64-bit size check further down
  // from wrapping.
  if (static_cast<int64_t>(width) * 3 > rowBytes) return 0;
  unsigned entries = (bits <= 8) ? (1u << bits) : 0u;
  uint64_t paletteAt = headerSize;
  // The pixels are taken to follow a full palette of 2^bits entries of 4 bytes, so no index read
  // later can point outside it.
  uint64_t pixelsAt = paletteAt + 4ull * entries;
  uint64_t stride;
  if (bits == 16) {
    stride = static_cast<uint64_t>(width) * 2;
  } else if (bits == 32) {
    stride = static_cast<uint64_t>(width) * 4;
  } else {
    // Rounds the row up to whole 32-bit words: 10 pixels of 1 bit take 4 bytes, and 10 pixels of
    // 24 bits take 32, as in DibStride.
    stride = ((static_cast<uint64_t>(width) * bits + 31) / 32) * 4;
  }
  if (headerSize < static_cast<uint32_t>(kInfoHeaderSize) ||
      pixelsAt + stride * static_cast<uint64_t>(height) > static_cast<uint64_t>(dibLength)) {
    return 0;
  }
  const BYTE* palette = dib + paletteAt;
  const BYTE* pixels = dib + pixelsAt;
  int is555 = 0;
  if (bits == 16) {
    // Decided once: the top bit of 19 sample pixels against the first one.
    size_t count = static_cast<size_t>(width) * height;
    // In 555 the top bit carries no colour and is expected to be constant, while in 565 it belongs
    // to red. One sample that differs from the first pixel settles it as 565; otherwise the image
    // is read as 555.
    unsigned first = Get16(pixels) & 0x8000;
    is555 = 1;
    for (int k = 1; k <= 19; ++k) {
      // Samples are spread down the image, and the second term also moves them across the columns.
      // For 100 x 50 and k = 1 this is 250 + 5 = 255, which is row 2, column 55. In very low
      // images it can pass the end, and those samples are skipped.
      size_t at = (static_cast<size_t>(k) * width * height) / 20 + (static_cast<size_t>(k) * width) / 20;
      if (at >= count) continue;
      size_t row = at / width, col = at % width;
      if ((Get16(pixels + row * stride + col * 2) & 0x8000) != first) {
        is555 = 0;
        break;
      }
    }
  }
  for (int i = 0; i < height; ++i) {
    // Output row 0 comes from the last stored row, as the DIB keeps its bottom row first.
    const BYTE* in = pixels + static_cast<size_t>(height - 1 - i) * stride;
    BYTE* out = rows[i];
    for (int x = 0; x < width; ++x) {
      BYTE r = 0, g = 0, b = 0;
      if (bits <= 8) {
        unsigned index;
        if (bits == 8) {
          index = in[x];
        } else if (bits == 4) {
          // The left pixel of each pair sits in the high half of the byte.
          index = (x & 1) ? (in[x / 2] & 0x0F) : (in[x / 2] >> 4);
        } else {
          // The leftmost pixel is the highest bit: x = 10 reads byte 1, shifted right by 5.
          index = (in[x / 8] >> (7 - (x & 7))) & 1;
        }
        // Palette entries are stored as blue, green, red and a fourth byte that is not used.
        const BYTE* e = palette + 4 * index;
        b = e[0];
        g = e[1];
        r = e[2];
      } else if (bits == 16) {
        DWORD c = Rgb16PixelToRgb(static_cast<WORD>(Get16(in + x * 2)), is555);
        r = static_cast<BYTE>(c >> 16);
        g = static_cast<BYTE>(c >> 8);
        b = static_cast<BYTE>(c);
      } else {
        // The step is 3 or 4 bytes; at 32 bits the fourth byte is ignored.
        const BYTE* p = in + static_cast<size_t>(x) * (bits / 8);
        b = p[0];
        g = p[1];
        r = p[2];
      }
      out[x * 3 + 0] = r;
      out[x * 3 + 1] = g;
      out[x * 3 + 2] = b;
    }
  }
  return 1;
}

int CDIRECTXDraw::SaveDibAsJpeg(BYTE* dib, int dibLength, int quality, const char* path) {
  if (quality < 0 || quality > 100 || !dib || !path || !*path || dibLength < kInfoHeaderSize) return 0;
  int32_t width = GetS32(dib + 4), height = GetS32(dib + 8);
  // 65500 is libjpeg's largest dimension. The limit also keeps width * 3 well inside an int.
  if (width <= 0 || height <= 0 || width > 65500 || height > 65500) return 0;
  std::vector<BYTE> pixels(static_cast<size_t>(width) * height * 3);
  std::vector<BYTE*> rows(static_cast<size_t>(height));
  for (int i = 0; i < height; ++i) rows[i] = pixels.data() + static_cast<size_t>(i) * width * 3;
  // Decoded before the file is opened, so an image that cannot be read does not create or empty a
  // file.
  if (!DibRowsToRgb24(dib, dibLength, width * 3, rows.data())) return 0;
  FILE* f = NvsFopen(FilePath(path).c_str(), "wb");
  if (!f) return 0;
  int ok = WriteJpegFile(f, rows.data(), width, height, quality);
  // Data still buffered is written at this point, so a failing close means an incomplete file and
  // turns the result into 0.
  if (fclose(f) != 0) ok = 0;
  return ok;
}

int CDIRECTXDraw::WriteSnapshot(const std::vector<BYTE>& dib, const char* path, int type, int quality) {
  BYTE* bytes = const_cast<BYTE*>(dib.data());  // read only
  // Type 0 is BMP and ignores the quality; every other type is JPEG.
  if (type == 0) return SaveDibAsBmp(path, bytes, static_cast<int>(dib.size()));
  return SaveDibAsJpeg(bytes, static_cast<int>(dib.size()), quality, path);
}

// ---- snapshots -----------------------------------------------------------------

int CDIRECTXDraw::SnapShot(CString path, int type, int quality) {
  if (path.IsEmpty()) return 0;
  // The quality is checked for JPEG alone, since a BMP has no use for it.
  if (type != 0 && (quality < 0 || quality > 100)) return 0;
  std::vector<BYTE> dib;
  std::string file;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_strSnapPath = path;
    m_nSnapQuality = quality;
    m_nSnapType = type;
    int built = CopySavedImage(&dib);
    file = m_strSnapPath.GetString();
    // The path is cleared whether or not an image was built, so that DealSnapShot does not find a
    // finished request later.
    m_strSnapPath.Empty();
    if (!built) return 0;
  }
  return WriteSnapshot(dib, file.c_str(), type, quality);
}

// Serves a request whose path, type and quality were left in the members, using the planes given.
// The three are read under the same lock that builds the image, and the path is cleared even if
// that fails, so a request is tried once. An empty path builds the image but writes no file.
int CDIRECTXDraw::DealSnapShot(BYTE* y, BYTE* u, BYTE* v) {
  std::vector<BYTE> dib;
  std::string file;
  int type = 0, quality = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    int built = CopyCurImage(y, u, v, &dib);
    file = m_strSnapPath.GetString();
    type = m_nSnapType;
    quality = m_nSnapQuality;
    m_strSnapPath.Empty();
    if (!built) return 0;
  }
  return WriteSnapshot(dib, file.c_str(), type, quality);
}

// ---- JPEG capture ----------------------------------------------------------------

int CDIRECTXDraw::EncodeJpegToMemory(int quality, BYTE** jpeg, DWORD* jpegLength, int width, int height,
                                     int components, BYTE* pixels) {
  // The outputs are cleared before any check, so a caller can free the pointer after a failure as
  // well. On success it owns the buffer and has to release it with free.
  if (jpeg) *jpeg = nullptr;
  if (jpegLength) *jpegLength = 0;
  if (!jpeg || !jpegLength || !pixels || components != 3 || width <= 0 || height <= 0) return -1;
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) return -1;
  size_t rowBytes = static_cast<size_t>(width) * components;
  // Blue, green, red in; red, green, blue to the compressor.
  BYTE* reordered = static_cast<BYTE*>(malloc(rowBytes * static_cast<size_t>(height)));
  BYTE** rows = static_cast<BYTE**>(malloc(sizeof(BYTE*) * static_cast<size_t>(height)));
  if (!reordered || !rows) {
    free(reordered);
    free(rows);
    return -1;
  }
  size_t count = static_cast<size_t>(width) * height;
  for (size_t i = 0; i < count; ++i) {
    reordered[i * 3 + 0] = pixels[i * 3 + 2];
    reordered[i * 3 + 1] = pixels[i * 3 + 1];
    reordered[i * 3 + 2] = pixels[i * 3 + 0];
  }
  for (int i = 0; i < height; ++i) rows[i] = reordered + static_cast<size_t>(i) * rowBytes;
  JpegMemoryDest dest;
  memset(&dest, 0, sizeof(dest));
  // The setjmp lives inside this call, so a library error cannot jump past the two arrays here and
  // they are freed on either result.
  int result = CompressToMemory(quality, width, height, components, rows, &dest);
  free(rows);
  free(reordered);
  if (result != 0) {
    free(dest.buffer);
    return -1;
  }
  *jpeg = dest.buffer;
  *jpegLength = static_cast<DWORD>(dest.length);
  return 0;
}

// Expects a 24-bit DIB as CopyCurImage builds it: the sizes come from its header, and the pixels
// are read from right behind those 40 bytes.
int CDIRECTXDraw::EncodeDib(const std::vector<BYTE>& dib, DWORD quality, BYTE** jpeg, DWORD* jpegLength) {
  int32_t width = GetS32(dib.data() + 4), height = GetS32(dib.data() + 8);
  if (width <= 0 || height <= 0) return -1;
  size_t stride = DibStride(static_cast<unsigned>(width));
  size_t tight = static_cast<size_t>(width) * 3;
  // Rows out tight (3 x width), then top row first.
  std::vector<BYTE> pixels(tight * height);
  for (int r = 0; r < height; ++r) {
    memcpy(pixels.data() + tight * r, dib.data() + kInfoHeaderSize + stride * r, tight);
  }
  // The DIB's bottom row comes first but a JPEG starts at the top. The channels stay in blue,
  // green, red order until EncodeJpegToMemory swaps them.
  FlipRGB24Vertical(pixels.data(), width, height);
  return EncodeJpegToMemory(static_cast<int>(quality), jpeg, jpegLength, width, height, 3, pixels.data());
}

int CDIRECTXDraw::FinishCapture(const std::vector<BYTE>& dib, DWORD quality, char* buffer, DWORD bufferSize,
                                DWORD* length) {
  BYTE* jpeg = nullptr;
  DWORD jpegLength = 0;
  if (EncodeDib(dib, quality, &jpeg, &jpegLength) != 0) {
    *length = 0;
    return 0;
  }
  *length = jpegLength;
  int result = 0;
  // A buffer that is too small gets no data and the result is 0, but the length already holds the
  // size needed, so the host can come back with more room. A length of 0 means that the encoding
  // failed.
  if (jpegLength > 0 && bufferSize >= jpegLength) {
    memcpy(buffer, jpeg, jpegLength);
    result = 1;
  }
  free(jpeg);
  return result;
}

int CDIRECTXDraw::CaptureJPEGPicture(DWORD quality, char* buffer, DWORD bufferSize, DWORD* length) {
  if (quality > 100) quality = 100;
  if (!buffer || !length) return 0;
  std::vector<BYTE> dib;
  // Without a saved image the call ends here and the host's length is left as it was.
  if (!CopySavedImage(&dib)) return 0;
  return FinishCapture(dib, quality, buffer, bufferSize, length);
}

int CDIRECTXDraw::DealCaptureJPEG(DWORD quality, char* buffer, DWORD bufferSize, DWORD* length, BYTE* y, BYTE* u,
                                  BYTE* v) {
  if (!buffer || !length) return 0;
  std::vector<BYTE> dib;
  // Works on the caller's planes instead of the saved ones, so it does not depend on a picture
  // having been saved; the saved width and height still set the size.
  if (!CopyCurImage(y, u, v, &dib)) return 0;
  return FinishCapture(dib, quality, buffer, bufferSize, length);
}
