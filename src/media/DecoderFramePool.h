// Picture buffers of a decoder taken from pools of mapped buffers
// (platform/memory.h) instead of the heap: a decoder is made again at every
// start of a view, and its multi-megabyte frame pools must leave the
// process when it goes, not stay in the heap's arenas.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

struct NvsFramePool;

// Makes ctx take its picture buffers from a pool of its own (before
// avcodec_open2; ctx->opaque holds the pool). Codecs that cannot decode into
// caller buffers, and formats with a palette, keep the default buffers.
// NULL when nothing could be set up (ctx then keeps the default).
NvsFramePool* NvsUseMappedFramePool(AVCodecContext* ctx);
// Frees the pool after avcodec_free_context; buffers still referenced by
// frames go back to the system when those frames release them. NULL is
// ignored.
void NvsFreeMappedFramePool(NvsFramePool* pool);
