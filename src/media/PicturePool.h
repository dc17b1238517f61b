// Decoded pictures shared by reference between the decoder, the live view's
// picture queue and the renderers, so that a picture is written once by the
// decoder and then only read: the queue holds references instead of copies,
// and a renderer keeps the last picture drawn by reference.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/types.h"

struct AVFrame;

// One 4:2:0 picture, read through `planes` and `strides` (Y, U, V; U and V
// share a stride). Either contiguous in the layout of Yuv420PlaneLayout, in
// mapped memory (platform/memory.h) that `data` points to, or a decoder's
// own frame held by reference (`data` NULL), whose rows are further apart
// than the picture is wide.
struct NvsPicture {
  NvsPicture() = default;
  ~NvsPicture();
  NvsPicture(const NvsPicture&) = delete;
  NvsPicture& operator=(const NvsPicture&) = delete;

  BYTE* data = nullptr;
  BYTE* planes[3] = {nullptr, nullptr, nullptr};
  int strides[3] = {0, 0, 0};
  int width = 0;
  int height = 0;
  size_t size = 0;  // Yuv420PlaneLayout(width, height).size
  AVFrame* frame = nullptr;  // the decoder frame held (frame pictures)

  // Copies the picture into `out` in the contiguous layout (size bytes).
  void CopyTo(BYTE* out) const;
};

using NvsPictureRef = std::shared_ptr<NvsPicture>;

// A zero-filled picture of its own (no pool); NULL for a bad size or
// without memory.
NvsPictureRef NvsNewPicture(int width, int height);

// The decoded 8-bit 4:2:0 frame held by reference (no copy of its pixels);
// the decoder must never write a frame it gave out (libavcodec's rule for
// reference-counted frames). NULL for another format or without memory.
NvsPictureRef NvsPictureFromFrame(const AVFrame* frame);

// Recycles the buffers of pictures of one size: a picture whose last
// reference goes comes back to the pool (the most recent first, so the
// pages in use stay the same few), up to `keep` of them; the rest are freed.
// Pictures may outlive the pool and be released on any thread.
class NvsPicturePool {
 public:
  explicit NvsPicturePool(size_t keep = 2);
  ~NvsPicturePool();
  NvsPicturePool(const NvsPicturePool&) = delete;
  NvsPicturePool& operator=(const NvsPicturePool&) = delete;

  // A picture of the size that nobody else holds: a recycled one (its old
  // contents stay) or a new zero-filled one. NULL for a bad size or without
  // memory. Pictures of another size still in the pool are freed.
  NvsPictureRef Get(int width, int height);
  // Frees the pictures kept for reuse.
  void Clear();

 private:
  struct Shelf {
    std::mutex mu;
    std::vector<NvsPicture*> free;
    size_t keep = 0;
    bool open = true;
  };
  static void Return(const std::shared_ptr<Shelf>& shelf, NvsPicture* picture);

  std::shared_ptr<Shelf> m_shelf;
};
