/*
 * Builds 4:2:0 pictures either in freshly allocated memory or around a decoder's frame, and hands
 * them out as shared references. The pool attaches a deleter to its references, so dropping the
 * last one puts the picture back on a shelf for Get to find again. Pool and deleters share that
 * shelf and its mutex, and a closed flag on it tells late returns to free the picture instead.
 */
#include "media/PicturePool.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "media/Yuv420Layout.h"
#include "platform/memory.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

// Largest picture side taken (as the decoder's).
const int kMaxSide = 16384;

// The caller owns the raw pointer returned. The side limit is checked before the layout is
// computed, and nothing here throws for lack of memory.
NvsPicture* MakePicture(int width, int height) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return nullptr;
  const size_t size = Yuv420PlaneLayout(width, height).size;
  NvsPicture* p = new (std::nothrow) NvsPicture();
  if (p == nullptr) return nullptr;
  p->data = static_cast<BYTE*>(NvsLargeAlloc(size));
  if (p->data == nullptr) {
    delete p;
    return nullptr;
  }
  p->width = width;
  p->height = height;
  p->size = size;
  const Yuv420Layout layout = Yuv420PlaneLayout(width, height);
  p->planes[0] = p->data;
  p->planes[1] = p->data + layout.uOffset;
  p->planes[2] = p->data + layout.vOffset;
  p->strides[0] = static_cast<int>(layout.lumaStride);
  p->strides[1] = p->strides[2] = static_cast<int>(layout.chromaStride);
  return p;
}

}  // namespace

NvsPicture::~NvsPicture() {
  NvsLargeFree(data);
  av_frame_free(&frame);
}

// `out` must hold `size` bytes. Rows are copied one at a time because the source strides of a
// frame picture may include padding that the contiguous layout lacks.
void NvsPicture::CopyTo(BYTE* out) const {
  const Yuv420Layout layout = Yuv420PlaneLayout(width, height);
  const size_t rows[3] = {size_t(height), layout.chromaRows, layout.chromaRows};
  const size_t bytes[3] = {layout.lumaStride, layout.chromaStride, layout.chromaStride};
  BYTE* to[3] = {out, out + layout.uOffset, out + layout.vOffset};
  for (int p = 0; p < 3; ++p) {
    for (size_t r = 0; r < rows[p]; ++r) std::memcpy(to[p] + r * bytes[p], planes[p] + r * size_t(strides[p]), bytes[p]);
  }
}

NvsPictureRef NvsPictureFromFrame(const AVFrame* frame) {
  // The chroma width rounds up, so a picture 5 wide needs chroma rows of at least 3 bytes. A
  // negative linesize (bottom-up frame) fails the same comparisons.
  if (frame == nullptr || frame->format != AV_PIX_FMT_YUV420P || frame->width <= 0 || frame->height <= 0 ||
      frame->width > kMaxSide || frame->height > kMaxSide || frame->linesize[0] < frame->width ||
      frame->linesize[1] != frame->linesize[2] || frame->linesize[1] < (frame->width + 1) / 2 || !frame->data[0] ||
      !frame->data[1] || !frame->data[2])
    return nullptr;
  NvsPicture* p = new (std::nothrow) NvsPicture();
  if (p == nullptr) return nullptr;
  p->frame = av_frame_clone(frame);
  if (p->frame == nullptr) {
    delete p;
    return nullptr;
  }
  p->width = frame->width;
  p->height = frame->height;
  p->size = Yuv420PlaneLayout(frame->width, frame->height).size;
  for (int i = 0; i < 3; ++i) {
    p->planes[i] = p->frame->data[i];
    p->strides[i] = p->frame->linesize[i];
  }
  try {
    // If the control block cannot be allocated, shared_ptr deletes `p` itself; a delete in the
    // handler would free it twice.
    return NvsPictureRef(p);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

NvsPictureRef NvsNewPicture(int width, int height) {
  NvsPicture* p = MakePicture(width, height);
  if (p == nullptr) return nullptr;
  try {
    return NvsPictureRef(p);
  } catch (const std::bad_alloc&) {
    return nullptr;  // the control block: shared_ptr deleted the picture
  }
}

NvsPicturePool::NvsPicturePool(size_t keep) : m_shelf(std::make_shared<Shelf>()) { m_shelf->keep = keep; }

NvsPicturePool::~NvsPicturePool() {
  {
    // Closing comes before Clear: a picture released afterwards on another thread then sees `open`
    // false and is deleted, not put on a shelf nobody empties.
    std::lock_guard<std::mutex> g(m_shelf->mu);
    m_shelf->open = false;
  }
  Clear();
}

void NvsPicturePool::Clear() {
  std::vector<NvsPicture*> gone;
  {
    std::lock_guard<std::mutex> g(m_shelf->mu);
    // Only the swap needs the lock; the pictures are freed after it is released, so other threads
    // need not wait for that.
    gone.swap(m_shelf->free);
  }
  for (NvsPicture* p : gone) delete p;
}

void NvsPicturePool::Return(const std::shared_ptr<Shelf>& shelf, NvsPicture* picture) {
  {
    std::lock_guard<std::mutex> g(shelf->mu);
    if (shelf->open && shelf->free.size() < shelf->keep) {
      shelf->free.push_back(picture);
      return;
    }
  }
  delete picture;
}

NvsPictureRef NvsPicturePool::Get(int width, int height) {
  NvsPicture* p = nullptr;
  std::vector<NvsPicture*> stale;
  {
    std::lock_guard<std::mutex> g(m_shelf->mu);
    std::vector<NvsPicture*>& free = m_shelf->free;
    // Return pushes at the back, so walking backwards finds the most recently returned picture
    // first.
    for (size_t i = free.size(); i-- > 0;) {
      if (free[i]->width == width && free[i]->height == height) {
        if (p == nullptr) p = free[i];
        continue;
      }
      stale.push_back(free[i]);
    }
    free.erase(std::remove_if(free.begin(), free.end(),
                              [&](NvsPicture* f) {
                                // Takes the chosen picture and the stale ones off the shelf while
                                // still locked; further pictures of the wanted size stay.
                                return f == p || f->width != width || f->height != height;
                              }),
               free.end());
  }
  for (NvsPicture* s : stale) delete s;
  if (p == nullptr) p = MakePicture(width, height);
  if (p == nullptr) return nullptr;
  // The deleter keeps its own reference to the shelf, so the mutex still exists when a picture is
  // released after the pool is gone.
  std::shared_ptr<Shelf> shelf = m_shelf;
  try {
    return NvsPictureRef(p, [shelf](NvsPicture* q) { Return(shelf, q); });
  } catch (const std::bad_alloc&) {
    return nullptr;  // the deleter ran: the picture went back or was freed
  }
}
