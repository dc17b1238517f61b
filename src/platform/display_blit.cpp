// Blits and fills of the software video device. A YUV source goes to an RGB
// destination through libswscale's SIMD colour conversion, a scaled 4:2:0
// source sampled first by nearest neighbour; other pairs copy pixel by pixel. Only the surfaces taking part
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

// The source sample under the centre of destination pixel `x` of a span
// `d0`..`d0 + dw` showing source `s0`..`s0 + sw` (nearest neighbour; the rule
// CopyPixels uses too).
int NearestSource(int x, int d0, int dw, int s0, int sw) {
  return s0 + static_cast<int>((2 * static_cast<int64_t>(x - d0) + 1) * sw / (2 * static_cast<int64_t>(dw)));
}

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Runs of consecutive source columns in a column map: a map close to 1:1
// (a picture shown a few pixels smaller or larger) copies in a few long runs.
void MakeRuns(const std::vector<int>& cols, std::vector<ColumnRun>* runs) {
  runs->clear();
  for (size_t i = 0; i < cols.size();) {
    size_t j = i + 1;
    while (j < cols.size() && cols[j] == cols[j - 1] + 1) ++j;
    runs->push_back(ColumnRun{cols[i], static_cast<int>(i), static_cast<int>(j - i)});
    i = j;
  }
}

// Copying whole runs pays when they are long; short ones take the samples
// one by one.
bool RunsPay(const std::vector<int>& cols, const std::vector<ColumnRun>& runs) {
  return runs.size() * 16 <= cols.size();
}

void GatherRow(BYTE* out, const BYTE* row, const std::vector<int>& cols, const std::vector<ColumnRun>& runs,
               bool byRuns) {
  if (byRuns) {
    for (const ColumnRun& r : runs) memcpy(out + r.dst, row + r.src, static_cast<size_t>(r.length));
    return;
  }
  const int* c = cols.data();
  const size_t n = cols.size();
  for (size_t i = 0; i < n; ++i) out[i] = row[c[i]];
}

// Maps of the destination pixels of `clip` to source samples: luma columns
// and rows, and per pixel pair / row pair the chroma of its first pixel.
void MakeMaps(PlaneMaps* m, const RECT& d, const RECT& sr, const RECT& clip) {
  if (m->valid && SameRect(m->d, d) && SameRect(m->sr, sr) && SameRect(m->clip, clip)) return;
  const int dw = d.right - d.left, dh = d.bottom - d.top, sw = sr.right - sr.left, sh = sr.bottom - sr.top;
  const int outW = clip.right - clip.left, outH = clip.bottom - clip.top;
  m->colY.resize(static_cast<size_t>(outW));
  m->colC.resize(static_cast<size_t>((outW + 1) / 2));
  m->rowY.resize(static_cast<size_t>(outH));
  m->rowC.resize(static_cast<size_t>((outH + 1) / 2));
  for (int i = 0; i < outW; ++i) m->colY[static_cast<size_t>(i)] = NearestSource(clip.left + i, d.left, dw, sr.left, sw);
  for (int i = 0; i < outH; ++i) m->rowY[static_cast<size_t>(i)] = NearestSource(clip.top + i, d.top, dh, sr.top, sh);
  for (size_t i = 0; i < m->colC.size(); ++i) m->colC[i] = m->colY[2 * i] / 2;
  for (size_t i = 0; i < m->rowC.size(); ++i) m->rowC[i] = m->rowY[2 * i] / 2;
  MakeRuns(m->colY, &m->runsY);
  MakeRuns(m->colC, &m->runsC);
  m->byRunsY = RunsPay(m->colY, m->runsY);
  m->byRunsC = RunsPay(m->colC, m->runsC);
  m->d = d;
  m->sr = sr;
  m->clip = clip;
  m->valid = true;
}

// Rows padded so the SIMD readers never run past a plane.
int PaddedStride(int bytes) { return (bytes + 63) & ~63; }

// Samples one plane of the source into `out` (stride `outStride`) through
// the maps; a row shown twice is copied from the row above.
void ScalePlane(BYTE* out, int outStride, const BYTE* plane, int pitch, const std::vector<int>& rows,
                const std::vector<int>& cols, const std::vector<ColumnRun>& runs, bool byRuns) {
  for (size_t j = 0; j < rows.size(); ++j) {
    BYTE* o = out + j * static_cast<size_t>(outStride);
    if (j > 0 && rows[j] == rows[j - 1]) {
      memcpy(o, o - outStride, cols.size());
    } else {
      GatherRow(o, plane + static_cast<size_t>(rows[j]) * pitch, cols, runs, byRuns);
    }
  }
}

// Converts a 4:2:0 picture of w x h (planes Y, U, V) into the destination at
// `target`. The SIMD converters write whole groups of pixels, so the columns
// up to a multiple of 16 go straight into the destination and the last few
// through a small padded copy, never touching pixels right of the clip
// (another window's).
bool Convert420(BlitState& st, BYTE* target, int pitch, int bytesPerPixel, AVPixelFormat df,
                const uint8_t* const in[3], const int inStride[3], int w, int h) {
  const int mainW = w & ~15, tailW = w - mainW;
  if (mainW > 0) {
    st.scaler = sws_getCachedContext(st.scaler, mainW, h, AV_PIX_FMT_YUV420P, mainW, h, df, SWS_POINT, nullptr,
                                      nullptr, nullptr);
    if (!st.scaler) return false;
    const uint8_t* src[4] = {in[0], in[1], in[2], nullptr};
    int srcStride[4] = {inStride[0], inStride[1], inStride[2], 0};
    uint8_t* out[4] = {target, nullptr, nullptr, nullptr};
    int outStride[4] = {pitch, 0, 0, 0};
    sws_scale(st.scaler, src, srcStride, 0, h, out, outStride);
  }
  if (tailW > 0) {
    st.converter = sws_getCachedContext(st.converter, tailW, h, AV_PIX_FMT_YUV420P, tailW, h, df, SWS_POINT,
                                         nullptr, nullptr, nullptr);
    if (!st.converter) return false;
    // The last columns, as a small picture of their own.
    const int ys = 32, cs = 32, ch = (h + 1) / 2, tailC = (tailW + 1) / 2;
    const size_t lumaBytes = static_cast<size_t>(ys) * (h + 1), chromaBytes = static_cast<size_t>(cs) * (ch + 1);
    st.tail.assign(lumaBytes + 2 * chromaBytes + 64, 0);
    uint8_t* tp[3] = {st.tail.data(), st.tail.data() + lumaBytes, st.tail.data() + lumaBytes + chromaBytes};
    for (int y = 0; y < h; ++y) memcpy(tp[0] + y * ys, in[0] + static_cast<size_t>(y) * inStride[0] + mainW, tailW);
    for (int p = 1; p < 3; ++p) {
      for (int y = 0; y < ch; ++y) {
        memcpy(tp[p] + y * cs, in[p] + static_cast<size_t>(y) * inStride[p] + mainW / 2, static_cast<size_t>(tailC));
      }
    }
    const int stride = PaddedStride(16 * 4 + 64);
    st.scratch.resize(static_cast<size_t>(stride) * (h + 1));
    const uint8_t* src[4] = {tp[0], tp[1], tp[2], nullptr};
    int srcStride[4] = {ys, cs, cs, 0};
    uint8_t* out[4] = {st.scratch.data(), nullptr, nullptr, nullptr};
    int outStride[4] = {stride, 0, 0, 0};
    sws_scale(st.converter, src, srcStride, 0, h, out, outStride);
    const size_t rowBytes = static_cast<size_t>(tailW) * bytesPerPixel;
    BYTE* at = target + static_cast<size_t>(mainW) * bytesPerPixel;
    for (int y = 0; y < h; ++y) {
      memcpy(at + static_cast<size_t>(y) * pitch, st.scratch.data() + static_cast<size_t>(y) * stride, rowBytes);
    }
  }
  return true;
}

// A 4:2:0 source: shown at its own size from an even column and row, the
// converter reads the surface's planes; otherwise the part of `sr` that lands
// on `clip` is first sampled (nearest neighbour) into planes of the clip's
// size. Either way one SIMD conversion writes the destination.
bool BlitYv12(BlitState& st, Pixels& dst, const Pixels& src, AVPixelFormat df, const RECT& d, const RECT& sr,
              const RECT& clip) {
  const int outW = clip.right - clip.left, outH = clip.bottom - clip.top;
  const int cpitch = src.pitch / 2;
  const BYTE* base = src.mem.data();
  // Y, then V, then U, the chroma planes at half the pitch.
  const BYTE* vplane = base + static_cast<size_t>(src.pitch) * src.height;
  const BYTE* uplane = vplane + static_cast<size_t>(cpitch) * ((src.height + 1) / 2);
  BYTE* target = dst.mem.data() + static_cast<size_t>(clip.top) * dst.pitch +
                 static_cast<size_t>(clip.left) * dst.bytesPerPixel;
  const int sx = sr.left + (clip.left - d.left), sy = sr.top + (clip.top - d.top);
  const bool oneToOne = d.right - d.left == sr.right - sr.left && d.bottom - d.top == sr.bottom - sr.top;
  if (oneToOne && sx % 2 == 0 && sy % 2 == 0) {
    const size_t coff = static_cast<size_t>(sy / 2) * cpitch + sx / 2;
    const uint8_t* in[3] = {base + static_cast<size_t>(sy) * src.pitch + sx, uplane + coff, vplane + coff};
    const int stride[3] = {static_cast<int>(src.pitch), cpitch, cpitch};
    return Convert420(st, target, dst.pitch, dst.bytesPerPixel, df, in, stride, outW, outH);
  }
  PlaneMaps& m = st.maps;
  MakeMaps(&m, d, sr, clip);
  const int ys = PaddedStride(outW), cs = PaddedStride((outW + 1) / 2), ch = (outH + 1) / 2;
  const size_t lumaBytes = static_cast<size_t>(ys) * (outH + 1), chromaBytes = static_cast<size_t>(cs) * (ch + 1);
  st.planes.resize(lumaBytes + 2 * chromaBytes + 64);
  uint8_t* out[3] = {st.planes.data(), st.planes.data() + lumaBytes, st.planes.data() + lumaBytes + chromaBytes};
  ScalePlane(out[0], ys, base, src.pitch, m.rowY, m.colY, m.runsY, m.byRunsY);
  ScalePlane(out[1], cs, uplane, cpitch, m.rowC, m.colC, m.runsC, m.byRunsC);
  ScalePlane(out[2], cs, vplane, cpitch, m.rowC, m.colC, m.runsC, m.byRunsC);
  const uint8_t* in[3] = {out[0], out[1], out[2]};
  const int stride[3] = {ys, cs, cs};
  return Convert420(st, target, dst.pitch, dst.bytesPerPixel, df, in, stride, outW, outH);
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
  const int outW = clip.right - clip.left, outH = clip.bottom - clip.top;
  if (outW <= 0 || outH <= 0) return false;
  if (sf == AV_PIX_FMT_YUV420P) return BlitYv12(di->blit, dst, src, df, d, sr, clip);

  // Packed 4:2:2: libswscale scales and converts in one pass, from an even
  // column, through a padded scratch picture.
  const int sw = sr.right - sr.left, sh = sr.bottom - sr.top;
  const int dw = d.right - d.left, dh = d.bottom - d.top;
  int x0 = NearestSource(clip.left, d.left, dw, sr.left, sw) & ~1;
  int x1 = std::min<int>(NearestSource(clip.right - 1, d.left, dw, sr.left, sw) + 1, sr.right);
  int y0 = NearestSource(clip.top, d.top, dh, sr.top, sh);
  int y1 = std::min<int>(NearestSource(clip.bottom - 1, d.top, dh, sr.top, sh) + 1, sr.bottom);
  const int inW = x1 - x0, inH = y1 - y0;
  if (inW <= 0 || inH <= 0) return false;
  di->blit.scaler = sws_getCachedContext(di->blit.scaler, inW, inH, sf, outW, outH, df, SWS_POINT, nullptr, nullptr, nullptr);
  if (!di->blit.scaler) return false;
  const uint8_t* in[4] = {src.mem.data() + static_cast<size_t>(y0) * src.pitch + static_cast<size_t>(x0) * 2, nullptr,
                          nullptr, nullptr};
  int inStride[4] = {static_cast<int>(src.pitch), 0, 0, 0};
  const size_t rowBytes = static_cast<size_t>(outW) * dst.bytesPerPixel;
  const int stride = PaddedStride(static_cast<int>(rowBytes) + 64);
  di->blit.scratch.resize(static_cast<size_t>(stride) * (outH + 1));
  uint8_t* out[4] = {di->blit.scratch.data(), nullptr, nullptr, nullptr};
  int outStride[4] = {stride, 0, 0, 0};
  sws_scale(di->blit.scaler, in, inStride, 0, inH, out, outStride);
  BYTE* target = dst.mem.data() + static_cast<size_t>(clip.top) * dst.pitch +
                 static_cast<size_t>(clip.left) * dst.bytesPerPixel;
  for (int y = 0; y < outH; ++y) {
    memcpy(target + static_cast<size_t>(y) * dst.pitch, di->blit.scratch.data() + static_cast<size_t>(y) * stride, rowBytes);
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
    columns[static_cast<size_t>(x - clip.left)] = NearestSource(x, d.left, dw, sr.left, sw);
  }
  for (int y = clip.top; y < clip.bottom; ++y) {
    int sy = NearestSource(y, d.top, dh, sr.top, sh);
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

// The pixel formats a picture can wait in: a 4:2:0 source on a framebuffer
// libswscale converts into.
bool CanDefer(const NvsSurfaceImpl* di, const Pixels& dst, const Pixels& src) {
  return di->kind == kPrimary && AvFormatOf(src) == AV_PIX_FMT_YUV420P && !(dst.format.dwFlags & DDPF_FOURCC) &&
         AvFormatOf(dst) != AV_PIX_FMT_NONE;
}

bool Touches(const RECT& a, const RECT& b) {
  RECT ignored;
  return IntersectRect(a, b, &ignored);
}

bool Inside(const RECT& inner, const RECT& outer) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}

// Converts one layer into the framebuffer's pixels. Under layerMu.
void Flatten(Pixels& fb, const YuvLayer& l) {
  BlitYv12(fb.settler, fb, *l.picture, AvFormatOf(fb), l.d, l.sr, l.clip);
}

// Under layerMu: layers wholly inside `cover` are forgotten, the others that
// touch `r` are converted; `cover` empty converts every layer touching `r`.
void SettleLocked(Pixels& fb, const RECT& r, const RECT* cover) {
  std::vector<YuvLayer> kept;
  kept.reserve(fb.layers.size());
  for (YuvLayer& l : fb.layers) {
    if (cover && Inside(l.clip, *cover)) continue;
    if (Touches(l.clip, r)) {
      Flatten(fb, l);
    } else {
      kept.push_back(std::move(l));
    }
  }
  fb.layers.swap(kept);
}

// Shows the 4:2:0 source on the framebuffer as a layer. Under the
// framebuffer's `rw` (shared) and both surfaces' locks.
void ShowLayer(NvsSurfaceImpl* si, Pixels& fb, const RECT& d, const RECT& sr, const RECT& clip) {
  YuvLayer layer;
  layer.clip = clip;
  layer.d = d;
  layer.sr = sr;
  // The layer holds the source's pixels; the source's next write goes to
  // another buffer (WillWrite).
  layer.picture = si->pixels;
  std::lock_guard<std::mutex> lock(fb.layerMu);
  SettleLocked(fb, clip, &clip);
  fb.layers.push_back(std::move(layer));
}

}  // namespace

void BlitState::Free() {
  if (scaler) sws_freeContext(scaler);
  if (converter) sws_freeContext(converter);
  scaler = converter = nullptr;
}

namespace nvsdisplay {

void Settle(Pixels& fb, const RECT& r) {
  std::lock_guard<std::mutex> lock(fb.layerMu);
  if (!fb.layers.empty()) SettleLocked(fb, r, nullptr);
}

void SettleAll(Pixels& fb) { Settle(fb, RECT{0, 0, fb.width, fb.height}); }

bool SettleAllBut(Pixels& fb, const RECT& r, const RECT& within, YuvLayer* kept) {
  std::lock_guard<std::mutex> lock(fb.layerMu);
  // Pictures never overlap (a blit converts or forgets those under it), so
  // the one kept shows above everything around it.
  int keep = -1;
  for (size_t i = 0; i < fb.layers.size(); ++i) {
    if (Inside(fb.layers[i].clip, within)) keep = static_cast<int>(i);
  }
  std::vector<YuvLayer> others;
  for (size_t i = 0; i < fb.layers.size(); ++i) {
    if (static_cast<int>(i) == keep) {
      *kept = fb.layers[i];
      continue;
    }
    others.push_back(std::move(fb.layers[i]));
  }
  fb.layers.swap(others);
  if (!fb.layers.empty()) SettleLocked(fb, r, nullptr);
  if (keep >= 0) fb.layers.push_back(*kept);
  return keep >= 0;
}

void PrepareWrite(Pixels& fb, const RECT& r) {
  std::lock_guard<std::mutex> lock(fb.layerMu);
  if (!fb.layers.empty()) SettleLocked(fb, r, &r);
}

void DropLayers(Pixels& fb) {
  std::lock_guard<std::mutex> lock(fb.layerMu);
  fb.layers.clear();
}

}  // namespace nvsdisplay

void FreeScaler(NvsSurfaceImpl* impl) {
  if (!impl) return;
  impl->blit.Free();
  impl->buffers.clear();
}

void WillWrite(NvsSurfaceImpl* impl, bool keep) {
  if (!impl || impl->kind == kPrimary || !impl->pixels) return;
  std::shared_ptr<Pixels>& current = impl->pixels;
  auto& pool = impl->buffers;
  if (std::find(pool.begin(), pool.end(), current) == pool.end()) pool.push_back(current);
  // Held by the surface and its pool only: nothing shows it.
  if (current.use_count() <= 2) return;
  std::shared_ptr<Pixels> next;
  for (const std::shared_ptr<Pixels>& b : pool) {
    if (b != current && b.use_count() == 1 && b->mem.size() == current->mem.size()) {
      next = b;
      break;
    }
  }
  if (!next) {
    next = std::make_shared<Pixels>();
    next->width = current->width;
    next->height = current->height;
    next->pitch = current->pitch;
    next->format = current->format;
    next->rMask = current->rMask;
    next->gMask = current->gMask;
    next->bMask = current->bMask;
    next->bytesPerPixel = current->bytesPerPixel;
    next->mem.resize(current->mem.size());
    // The one written, the one shown, one being read: more are not kept
    // (a layer still holding an old one keeps it alive).
    const size_t keepAtMost = 3;
    if (pool.size() >= keepAtMost) {
      auto old = std::find_if(pool.begin(), pool.end(), [&](const std::shared_ptr<Pixels>& b) { return b != current; });
      if (old != pool.end()) pool.erase(old);
    }
    pool.push_back(next);
  }
  if (keep) memcpy(next->mem.data(), current->mem.data(), current->mem.size());
  current = next;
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
    if (!fault && !di->lost) WillWrite(di, true);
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
          if (!rec.colorFill && CanDefer(di, dst, *src)) {
            ShowLayer(si, dst, d, rec.source, clip);
          } else {
            PrepareWrite(dst, clip);
            if (rec.colorFill) {
              Fill(dst, clip, fx->dwFillColor);
            } else {
              // A framebuffer as the source: its pictures first.
              std::shared_lock<std::shared_mutex> reading;
              if (si->pixels != di->pixels) reading = std::shared_lock<std::shared_mutex>(si->pixels->rw);
              SettleAll(*si->pixels);
              if (!ScaleWithSws(di, dst, *src, d, rec.source, clip)) CopyPixels(dst, *src, d, rec.source, clip);
            }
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
