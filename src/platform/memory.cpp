/*
 * Maps each large buffer separately and stores the mapping's length in front of it, so that
 * freeing needs nothing but the pointer, and trims the C library's heap at a limited rate.
 */
#include "platform/memory.h"

#include <sys/mman.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>

namespace {

// The mapping's length sits in front of the buffer; the buffer starts one
// alignment unit in, so it keeps the page's alignment to 64 bytes.
const size_t kHeader = 64;

}  // namespace

void* NvsLargeAlloc(size_t bytes) {
  if (bytes == 0) bytes = 1;
  // Keeps the sum below from wrapping: SIZE_MAX - 10 plus 64 would come out as 53.
  if (bytes > SIZE_MAX - kHeader) return nullptr;
  const size_t length = bytes + kHeader;
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  *static_cast<size_t*>(p) = length;
  return static_cast<unsigned char*>(p) + kHeader;
}

void NvsLargeFree(void* buffer) {
  if (buffer == nullptr) return;
  unsigned char* base = static_cast<unsigned char*>(buffer) - kHeader;
  munmap(base, *reinterpret_cast<size_t*>(base));
}

void NvsReleaseFreedMemory() {
#if defined(__GLIBC__)
  static std::atomic<int64_t> lastMs{INT64_MIN};
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = lastMs.load(std::memory_order_relaxed);
  if (last != INT64_MIN && now - last < 1000) return;
  // When several threads get here with the same old time, one exchange succeeds and the others
  // return without trimming.
  if (!lastMs.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  malloc_trim(0);
#endif
}
