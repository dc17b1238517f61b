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
#include <cstring>
#include <new>

// A zero-filled buffer of bytes (at least 1), aligned to 64 bytes; NULL when
// the system has no memory for it.
void* NvsLargeAlloc(size_t bytes);
// Gives a buffer of NvsLargeAlloc back; NULL is ignored.
void NvsLargeFree(void* buffer);

// A byte buffer of such memory. Its pages become resident only as they are
// written, so a receive buffer sized for the largest burst costs what the
// bursts really use (a std::vector would write every byte when it is sized).
class NvsLargeBuffer {
 public:
  NvsLargeBuffer() = default;
  ~NvsLargeBuffer() { NvsLargeFree(m_data); }
  NvsLargeBuffer(const NvsLargeBuffer&) = delete;
  NvsLargeBuffer& operator=(const NvsLargeBuffer&) = delete;

  // Makes the buffer `bytes` long (0 frees it), keeping its first `keep`
  // bytes (at most the old and the new size); the rest reads as zero.
  // false, with the buffer unchanged, when the system has no memory.
  bool Resize(size_t bytes, size_t keep = 0);
  // Frees the memory; the size becomes 0.
  void Free() { Resize(0); }
  unsigned char* data() { return m_data; }
  const unsigned char* data() const { return m_data; }
  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }

 private:
  unsigned char* m_data = nullptr;
  size_t m_size = 0;
};

// Gives the heap's free pages back to the system, after a stop has freed a
// view's buffers. Each thread allocates from a heap arena of its own, and
// the allocator raises its own trim and mapping thresholds as it goes, so
// what short-lived session threads freed otherwise stays resident: a long
// run of reconnects grew the resident size by a fifth with a flat live heap.
// Changes no allocator setting. Runs at most once a second in the process
// (many views stopping together trim once); nothing without such a call in
// the C library.
void NvsReleaseFreedMemory();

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

inline bool NvsLargeBuffer::Resize(size_t bytes, size_t keep) {
  if (bytes == m_size) return true;
  unsigned char* fresh = nullptr;
  if (bytes > 0) {
    fresh = static_cast<unsigned char*>(NvsLargeAlloc(bytes));
    if (fresh == nullptr) return false;
    if (keep > bytes) keep = bytes;
    if (keep > m_size) keep = m_size;
    if (keep > 0) std::memcpy(fresh, m_data, keep);
  }
  NvsLargeFree(m_data);
  m_data = fresh;
  m_size = bytes;
  return true;
}
