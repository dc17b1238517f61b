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

// One contiguous 4:2:0 picture in the layout of Yuv420PlaneLayout (Y, then
// U, then V), in mapped memory (platform/memory.h).
struct NvsPicture {
  NvsPicture() = default;
  ~NvsPicture();
  NvsPicture(const NvsPicture&) = delete;
  NvsPicture& operator=(const NvsPicture&) = delete;

  BYTE* data = nullptr;
  int width = 0;
  int height = 0;
  size_t size = 0;  // Yuv420PlaneLayout(width, height).size
};

using NvsPictureRef = std::shared_ptr<NvsPicture>;

// A zero-filled picture of its own (no pool); NULL for a bad size or
// without memory.
NvsPictureRef NvsNewPicture(int width, int height);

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
