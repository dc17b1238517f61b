// Blits and fills of the software video device. A YUV source goes to an RGB
// destination through libswscale (SIMD colour conversion and point-sampled
// scaling); other pairs copy pixel by pixel. Only the surfaces taking part
// are locked, so blits into different windows run at once.
#include <algorithm>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "platform/display.h"
#include "platform/display_internal.h"

using namespace nvsdisplay;

namespace {

bool IsFourCC(const Pixels& p, DWORD code) {
  return (p.format.dwFlags & DDPF_FOURCC) && p.format.dwFourCC == code;
}

// The libswscale format with the same storage, or AV_PIX_FMT_NONE.
AVPixelFormat AvFormatOf(const Pixels& p) {
  if (p.format.dwFlags & DDPF_FOURCC) {
    if (p.format.dwFourCC == NVS_FOURCC_YV12) return AV_PIX_FMT_YUV420P;
    if (p.format.dwFourCC == NVS_FOURCC_UYVY) return AV_PIX_FMT_UYVY422;
    return AV_PIX_FMT_NONE;
  }
  if (p.rMask == 0xFF0000 && p.gMask == 0xFF00 && p.bMask == 0xFF) {
    // Stored little-endian: B, G, R (, unused) in memory.
    if (p.bytesPerPixel == 4) return AV_PIX_FMT_BGRA;
    if (p.bytesPerPixel == 3) return AV_PIX_FMT_BGR24;
  }
  if (p.bytesPerPixel == 2 && p.bMask == 0x001F) {
    if (p.rMask == 0xF800 && p.gMask == 0x07E0) return AV_PIX_FMT_RGB565LE;
    if (p.rMask == 0x7C00 && p.gMask == 0x03E0) return AV_PIX_FMT_RGB555LE;
  }
  return AV_PIX_FMT_NONE;
}

int MapStart(int x, int d0, int dw, int s0, int sw) {
  return s0 + static_cast<int>((static_cast<int64_t>(x - d0) * sw) / dw);
}

int MapEnd(int x, int d0, int dw, int s0, int sw) {
  return s0 + static_cast<int>((static_cast<int64_t>(x - d0) * sw + dw - 1) / dw);
}

// Converts and scales the part of `sr` that lands on `clip` (inside `d`)
// with libswscale; false when the pair is not one it takes.
bool ScaleWithSws(NvsSurfaceImpl* di, Pixels& dst, const Pixels& src, const RECT& d, const RECT& sr,
                  const RECT& clip) {
  AVPixelFormat sf = AvFormatOf(src), df = AvFormatOf(dst);
  if (sf == AV_PIX_FMT_NONE || df == AV_PIX_FMT_NONE || !(src.format.dwFlags & DDPF_FOURCC) ||
      (dst.format.dwFlags & DDPF_FOURCC)) {
    return false;
  }
  int sw = sr.right - sr.left, sh = sr.bottom - sr.top;
  int dw = d.right - d.left, dh = d.bottom - d.top;
  int x0 = MapStart(clip.left, d.left, dw, sr.left, sw), x1 = MapEnd(clip.right, d.left, dw, sr.left, sw);
  int y0 = MapStart(clip.top, d.top, dh, sr.top, sh), y1 = MapEnd(clip.bottom, d.top, dh, sr.top, sh);
  // Chroma is shared by pixel pairs: start on an even column (and row).
  x0 &= ~1;
  if (sf == AV_PIX_FMT_YUV420P) y0 &= ~1;
  x1 = std::min<int>(std::max(x1, x0 + 1), sr.right);
  y1 = std::min<int>(std::max(y1, y0 + 1), sr.bottom);
  int inW = x1 - x0, inH = y1 - y0;
  int outW = clip.right - clip.left, outH = clip.bottom - clip.top;
  if (inW <= 0 || inH <= 0 || outW <= 0 || outH <= 0) return false;
  // A scaled 4:2:0 picture is scaled as 4:2:0 first (the SIMD scalers work
  // on planes), then converted at the destination size.
  bool twoStep = sf == AV_PIX_FMT_YUV420P && (inW != outW || inH != outH);
  if (twoStep) {
    di->scaler = sws_getCachedContext(di->scaler, inW, inH, sf, outW, outH, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr,
                                      nullptr, nullptr);
    di->converter = sws_getCachedContext(di->converter, outW, outH, AV_PIX_FMT_YUV420P, outW, outH, df, SWS_POINT,
                                         nullptr, nullptr, nullptr);
    if (!di->scaler || !di->converter) return false;
  } else {
    di->scaler = sws_getCachedContext(di->scaler, inW, inH, sf, outW, outH, df, SWS_POINT, nullptr, nullptr, nullptr);
    if (!di->scaler) return false;
  }

  const uint8_t* in[4] = {nullptr, nullptr, nullptr, nullptr};
  int inStride[4] = {0, 0, 0, 0};
  const BYTE* base = src.mem.data();
  if (sf == AV_PIX_FMT_YUV420P) {
    // Y, then V, then U, the chroma planes at half the pitch.
    int cpitch = src.pitch / 2;
    const BYTE* vplane = base + static_cast<size_t>(src.pitch) * src.height;
    const BYTE* uplane = vplane + static_cast<size_t>(cpitch) * ((src.height + 1) / 2);
    size_t coff = static_cast<size_t>(y0 / 2) * cpitch + x0 / 2;
    in[0] = base + static_cast<size_t>(y0) * src.pitch + x0;
    in[1] = uplane + coff;
    in[2] = vplane + coff;
    inStride[0] = src.pitch;
    inStride[1] = inStride[2] = cpitch;
  } else {
    in[0] = base + static_cast<size_t>(y0) * src.pitch + static_cast<size_t>(x0) * 2;
    inStride[0] = src.pitch;
  }
  // The SIMD converters write whole groups of pixels: a row whose width is
  // not a multiple of 16 goes through a scratch buffer, so nothing right of
  // the clip (another window) is touched.
  size_t rowBytes = static_cast<size_t>(outW) * dst.bytesPerPixel;
  BYTE* target = dst.mem.data() + static_cast<size_t>(clip.top) * dst.pitch +
                 static_cast<size_t>(clip.left) * dst.bytesPerPixel;
  bool direct = outW % 16 == 0;
  int stride = direct ? dst.pitch : static_cast<int>((rowBytes + 64 + 63) & ~static_cast<size_t>(63));
  if (!direct) di->scratch.resize(static_cast<size_t>(stride) * (outH + 1));
  uint8_t* out[4] = {direct ? target : di->scratch.data(), nullptr, nullptr, nullptr};
  int outStride[4] = {stride, 0, 0, 0};
  if (twoStep) {
    // Planes of the destination size, rows padded for the SIMD writers.
    int ys = (outW + 63) & ~63, cs = ((outW + 1) / 2 + 63) & ~63, ch = (outH + 1) / 2;
    di->planes.resize(static_cast<size_t>(ys) * (outH + 1) + 2 * static_cast<size_t>(cs) * (ch + 1) + 64);
    uint8_t* mid[4] = {di->planes.data(), di->planes.data() + static_cast<size_t>(ys) * (outH + 1),
                       di->planes.data() + static_cast<size_t>(ys) * (outH + 1) + static_cast<size_t>(cs) * (ch + 1),
                       nullptr};
    int midStride[4] = {ys, cs, cs, 0};
    sws_scale(di->scaler, in, inStride, 0, inH, mid, midStride);
    const uint8_t* scaled[4] = {mid[0], mid[1], mid[2], nullptr};
    sws_scale(di->converter, scaled, midStride, 0, outH, out, outStride);
  } else {
    sws_scale(di->scaler, in, inStride, 0, inH, out, outStride);
  }
  if (!direct) {
    for (int y = 0; y < outH; ++y) {
      memcpy(target + static_cast<size_t>(y) * dst.pitch, di->scratch.data() + static_cast<size_t>(y) * stride, rowBytes);
    }
  }
  return true;
}

void Fill(Pixels& dst, const RECT& clip, DWORD colour) {
  if (IsFourCC(dst, NVS_FOURCC_YV12)) {
    // Planar and packed YUV surfaces take the low byte everywhere.
    BYTE* vplane = dst.mem.data() + static_cast<size_t>(dst.pitch) * dst.height;
    BYTE* uplane = vplane + static_cast<size_t>(dst.pitch / 2) * ((dst.height + 1) / 2);
    for (int y = clip.top; y < clip.bottom; ++y) {
      memset(dst.mem.data() + static_cast<size_t>(y) * dst.pitch + clip.left, static_cast<BYTE>(colour),
             static_cast<size_t>(clip.right - clip.left));
    }
    for (int y = clip.top / 2; y < (clip.bottom + 1) / 2; ++y) {
      size_t at = static_cast<size_t>(y) * (dst.pitch / 2) + clip.left / 2;
      size_t n = static_cast<size_t>((clip.right + 1) / 2 - clip.left / 2);
      memset(vplane + at, static_cast<BYTE>(colour), n);
      memset(uplane + at, static_cast<BYTE>(colour), n);
    }
    return;
  }
  if (IsFourCC(dst, NVS_FOURCC_UYVY)) {
    for (int y = clip.top; y < clip.bottom; ++y) {
      BYTE* row = dst.mem.data() + static_cast<size_t>(y) * dst.pitch;
      for (int x = clip.left; x < clip.right; ++x) {
        BYTE* pair = row + (x & ~1) * 2;
        pair[0] = pair[1] = pair[2] = pair[3] = static_cast<BYTE>(colour);
      }
    }
    return;
  }
  int bpp = dst.bytesPerPixel;
  for (int y = clip.top; y < clip.bottom; ++y) {
    BYTE* row = dst.mem.data() + static_cast<size_t>(y) * dst.pitch + static_cast<size_t>(clip.left) * bpp;
    if (bpp == 4) {
      uint32_t* px = reinterpret_cast<uint32_t*>(row);
      std::fill(px, px + (clip.right - clip.left), static_cast<uint32_t>(colour));
    } else {
      for (int x = clip.left; x < clip.right; ++x) StoreRawPixel(row + static_cast<size_t>(x - clip.left) * bpp, bpp, colour);
    }
  }
}

// Nearest-neighbour copy for the pairs libswscale does not take.
void CopyPixels(Pixels& dst, const Pixels& src, const RECT& d, const RECT& sr, const RECT& clip) {
  int sw = sr.right - sr.left, sh = sr.bottom - sr.top;
  int dw = d.right - d.left, dh = d.bottom - d.top;
  bool sameRgb = !(dst.format.dwFlags & DDPF_FOURCC) && !(src.format.dwFlags & DDPF_FOURCC) &&
                 dst.bytesPerPixel == src.bytesPerPixel && dst.rMask == src.rMask && dst.gMask == src.gMask &&
                 dst.bMask == src.bMask;
  std::vector<int> columns(static_cast<size_t>(clip.right - clip.left));
  for (int x = clip.left; x < clip.right; ++x) {
    columns[static_cast<size_t>(x - clip.left)] =
        sr.left + static_cast<int>((2 * static_cast<int64_t>(x - d.left) + 1) * sw / (2 * static_cast<int64_t>(dw)));
  }
  for (int y = clip.top; y < clip.bottom; ++y) {
    int sy = sr.top + static_cast<int>((2 * static_cast<int64_t>(y - d.top) + 1) * sh / (2 * static_cast<int64_t>(dh)));
    if (sameRgb) {
      int bpp = dst.bytesPerPixel;
      const BYTE* srow = src.mem.data() + static_cast<size_t>(sy) * src.pitch;
      BYTE* drow = dst.mem.data() + static_cast<size_t>(y) * dst.pitch;
      for (int x = clip.left; x < clip.right; ++x) {
        memcpy(drow + static_cast<size_t>(x) * bpp, srow + static_cast<size_t>(columns[x - clip.left]) * bpp,
               static_cast<size_t>(bpp));
      }
    } else {
      for (int x = clip.left; x < clip.right; ++x) WritePixel(dst, x, y, ReadRgb(src, columns[x - clip.left], sy));
    }
  }
}

}  // namespace

void FreeScaler(NvsSurfaceImpl* impl) {
  if (impl && impl->scaler) {
    sws_freeContext(impl->scaler);
    impl->scaler = nullptr;
  }
  if (impl && impl->converter) {
    sws_freeContext(impl->converter);
    impl->converter = nullptr;
  }
}

HRESULT IDirectDrawSurface7::Blt(LPRECT destRect, IDirectDrawSurface7* source, LPRECT sourceRect, DWORD flags,
                                 LPDDBLTFX fx) {
  NvsBltRecord rec{};
  rec.colorFill = (flags & DDBLT_COLORFILL) != 0;
  bool filled = false;
  HRESULT fault = BeginBlt();
  HRESULT result = DD_OK;
  {
    NvsSurfaceImpl* di = m_impl;
    NvsSurfaceImpl* si = (!rec.colorFill && source) ? source->m_impl : nullptr;
    std::unique_lock<std::recursive_mutex> dl(di->mu, std::defer_lock);
    std::unique_lock<std::recursive_mutex> sl;
    if (si && si != di) {
      sl = std::unique_lock<std::recursive_mutex>(si->mu, std::defer_lock);
      std::lock(dl, sl);
    } else {
      dl.lock();
    }
    Pixels& dst = *di->pixels;
    RECT full{0, 0, dst.width, dst.height};
    rec.dest = destRect ? *destRect : full;
    const RECT& d = rec.dest;
    const Pixels* src = si ? si->pixels.get() : nullptr;
    RECT clip{0, 0, 0, 0};
    if (fault) {
      if (fault == DDERR_SURFACELOST) di->lost = true;
      result = fault;
    } else if (di->lost) {
      result = DDERR_SURFACELOST;
    } else if (rec.colorFill && !fx) {
      result = DDERR_INVALIDPARAMS;
    } else if (!rec.colorFill && !si) {
      result = DDERR_INVALIDPARAMS;
    } else if (si && si->lost) {
      result = DDERR_SURFACELOST;
    } else {
      filled = rec.colorFill;
      if (d.right <= d.left || d.bottom <= d.top) {
        result = DDERR_INVALIDRECT;
      } else if (src) {
        rec.source = sourceRect ? *sourceRect : RECT{0, 0, src->width, src->height};
        const RECT& sr = rec.source;
        if (sr.left < 0 || sr.top < 0 || sr.right > src->width || sr.bottom > src->height || sr.right <= sr.left ||
            sr.bottom <= sr.top) {
          result = DDERR_INVALIDRECT;
        }
      }
      if (result == DD_OK) {
        bool visible = IntersectRect(d, full, &clip);
        if (visible && di->clipper) {
          RECT client;
          HWND hwnd = NvsDisplayAccess::ClipperWindow(di->clipper);
          visible = ClientRectOnMonitor(hwnd, di->monitor, &client) && IntersectRect(clip, client, &clip);
        }
        if (!visible) clip = RECT{0, 0, 0, 0};
        rec.clipped = clip;
        if (visible) {
          std::shared_lock<std::shared_mutex> writing(dst.rw);
          if (rec.colorFill) {
            Fill(dst, clip, fx->dwFillColor);
          } else if (!ScaleWithSws(di, dst, *src, d, rec.source, clip)) {
            CopyPixels(dst, *src, d, rec.source, clip);
          }
          writing.unlock();
          if (di->kind == kPrimary) Dirty(dst, clip);
        }
      }
    }
  }
  rec.result = result;
  EndBlt(rec, filled);
  return result;
}
