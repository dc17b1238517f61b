#include "media/PicturePool.h"

#include <algorithm>
#include <new>

#include "media/Yuv420Layout.h"
#include "platform/memory.h"

namespace {

// Largest picture side taken (as the decoder's).
const int kMaxSide = 16384;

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
  return p;
}

}  // namespace

NvsPicture::~NvsPicture() { NvsLargeFree(data); }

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
    std::lock_guard<std::mutex> g(m_shelf->mu);
    m_shelf->open = false;
  }
  Clear();
}

void NvsPicturePool::Clear() {
  std::vector<NvsPicture*> gone;
  {
    std::lock_guard<std::mutex> g(m_shelf->mu);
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
    for (size_t i = free.size(); i-- > 0;) {
      if (free[i]->width == width && free[i]->height == height) {
        if (p == nullptr) p = free[i];
        continue;
      }
      stale.push_back(free[i]);
    }
    free.erase(std::remove_if(free.begin(), free.end(),
                              [&](NvsPicture* f) {
                                return f == p || f->width != width || f->height != height;
                              }),
               free.end());
  }
  for (NvsPicture* s : stale) delete s;
  if (p == nullptr) p = MakePicture(width, height);
  if (p == nullptr) return nullptr;
  std::shared_ptr<Shelf> shelf = m_shelf;
  try {
    return NvsPictureRef(p, [shelf](NvsPicture* q) { Return(shelf, q); });
  } catch (const std::bad_alloc&) {
    return nullptr;  // the deleter ran: the picture went back or was freed
  }
}
