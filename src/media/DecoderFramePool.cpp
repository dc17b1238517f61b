/*
 * Serves a codec's get_buffer2 callback with frame planes from one AVBufferPool per plane, backed
 * by NvsLargeAlloc. NvsUseMappedFramePool hangs the pool on ctx->opaque before the codec opens;
 * GetBuffer then fills each frame, and Layout rebuilds the plane pools when size or format
 * changes. Frames the pool cannot serve go to FFmpeg's default allocator. NvsFreeMappedFramePool
 * comes last, after the context is gone.
 */
#include "media/DecoderFramePool.h"

#include <cstring>
#include <new>

#include "platform/memory.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

// A null planes entry means the format does not use that plane. The -1 values match no frame, so
// the first request forces a layout.
struct NvsFramePool {
  AVBufferPool* planes[4] = {nullptr, nullptr, nullptr, nullptr};
  size_t sizes[4] = {0, 0, 0, 0};
  int linesize[4] = {0, 0, 0, 0};
  int width = -1, height = -1, format = -1;
};

namespace {

// Extra bytes past each plane, as the decoders' optimised readers expect.
const size_t kPlanePadding = 16 + 64 - 1;

void FreeMapped(void*, uint8_t* data) { NvsLargeFree(data); }

AVBufferRef* AllocMapped(size_t size) {
  uint8_t* p = static_cast<uint8_t*>(NvsLargeAlloc(size));
  if (p == nullptr) return nullptr;
  AVBufferRef* b = av_buffer_create(p, size, &FreeMapped, nullptr, 0);
  // av_buffer_create takes over p only on success, so on failure it is freed here.
  if (b == nullptr) NvsLargeFree(p);
  return b;
}

// Uninit only marks a pool for release: buffers still held by frames live on, and the pool goes
// with the last of them.
void DropPlanes(NvsFramePool& pool) {
  for (AVBufferPool*& p : pool.planes) av_buffer_pool_uninit(&p);
  std::memset(pool.sizes, 0, sizeof(pool.sizes));
  pool.width = pool.height = pool.format = -1;
}

// The plane layout the decoder needs for this size and format, as the
// default allocator lays it out: dimensions and line sizes aligned as the
// codec asks.
bool Layout(AVCodecContext* ctx, NvsFramePool& pool, int width, int height, AVPixelFormat format) {
  if (pool.width == width && pool.height == height && pool.format == format) return true;
  DropPlanes(pool);
  int w = width, h = height;
  int align[AV_NUM_DATA_POINTERS];
  avcodec_align_dimensions2(ctx, &w, &h, align);
  int linesize[4];
  for (int tries = 0;; ++tries) {
    if (tries > 16 || av_image_fill_linesizes(linesize, format, w) < 0) return false;
    int unaligned = 0;
    for (int i = 0; i < 4; ++i) unaligned |= align[i] > 0 ? linesize[i] % align[i] : 0;
    if (!unaligned) break;
    // From 1360 this gives 1360 + 16 = 1376, then 1376 + 32 = 1408, and so on until each line size
    // is a multiple of its alignment.
    w += w & ~(w - 1);  // the lowest bit set: the next stronger alignment
  }
  ptrdiff_t strides[4];
  for (int i = 0; i < 4; ++i) strides[i] = linesize[i];
  size_t sizes[4];
  if (av_image_fill_plane_sizes(sizes, format, h, strides) < 0) return false;
  for (int i = 0; i < 4; ++i) {
    pool.linesize[i] = linesize[i];
    if (sizes[i] == 0) continue;
    pool.sizes[i] = sizes[i] + kPlanePadding;
    pool.planes[i] = av_buffer_pool_init(pool.sizes[i], &AllocMapped);
    if (pool.planes[i] == nullptr) {
      DropPlanes(pool);
      return false;
    }
  }
  // Stored only once the pools exist, so a partial layout is not taken for a ready one.
  pool.width = width;
  pool.height = height;
  pool.format = format;
  return true;
}

int GetBuffer(AVCodecContext* ctx, AVFrame* frame, int flags) {
  NvsFramePool* pool = static_cast<NvsFramePool*>(ctx->opaque);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  if (pool == nullptr || desc == nullptr || (desc->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL)) ||
      frame->width <= 0 || frame->height <= 0 ||
      !Layout(ctx, *pool, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format)))
    return avcodec_default_get_buffer2(ctx, frame, flags);
  for (int i = 0; i < 4; ++i) {
    if (pool->planes[i] == nullptr) continue;
    frame->buf[i] = av_buffer_pool_get(pool->planes[i]);
    if (frame->buf[i] == nullptr) {
      // Planes already taken go back to their pools, so the failed call keeps no buffers.
      for (int k = 0; k < i; ++k) av_buffer_unref(&frame->buf[k]);
      return AVERROR(ENOMEM);
    }
    frame->data[i] = frame->buf[i]->data;
    frame->linesize[i] = pool->linesize[i];
  }
  frame->extended_data = frame->data;
  return 0;
}

}  // namespace

NvsFramePool* NvsUseMappedFramePool(AVCodecContext* ctx) {
  if (ctx == nullptr || ctx->codec == nullptr || !(ctx->codec->capabilities & AV_CODEC_CAP_DR1)) return nullptr;
  NvsFramePool* pool = new (std::nothrow) NvsFramePool();
  if (pool == nullptr) return nullptr;
  ctx->opaque = pool;
  ctx->get_buffer2 = &GetBuffer;
  return pool;
}

void NvsFreeMappedFramePool(NvsFramePool* pool) {
  if (pool == nullptr) return;
  DropPlanes(*pool);
  delete pool;
}
