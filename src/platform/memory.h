// Picture-sized buffers taken straight from the system and given back to it.
//
// A view's frame, picture and surface buffers are megabytes each and are
// made and freed at every start and stop. Through the heap allocator they
// stay in its arenas once freed (it raises its own mapping threshold after
// the first such free), so a long run of reconnects grows the resident size
// although the live heap is flat. These buffers are mapped and unmapped
// instead: a freed one leaves the process at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

// A zero-filled buffer of bytes (at least 1), aligned to 64 bytes; NULL when
// the system has no memory for it.
void* NvsLargeAlloc(size_t bytes);
// Gives a buffer of NvsLargeAlloc back; NULL is ignored.
void NvsLargeFree(void* buffer);

// An allocator for containers of such buffers (std::vector<uint8_t,
// NvsLargeAllocator<uint8_t>>).
template <class T>
struct NvsLargeAllocator {
  using value_type = T;
  NvsLargeAllocator() = default;
  template <class U>
  NvsLargeAllocator(const NvsLargeAllocator<U>&) {}
  T* allocate(size_t n);
  void deallocate(T* p, size_t) { NvsLargeFree(p); }
  template <class U>
  bool operator==(const NvsLargeAllocator<U>&) const { return true; }
  template <class U>
  bool operator!=(const NvsLargeAllocator<U>&) const { return false; }
};

template <class T>
T* NvsLargeAllocator<T>::allocate(size_t n) {
  if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
  void* p = NvsLargeAlloc(n * sizeof(T));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<T*>(p);
}
