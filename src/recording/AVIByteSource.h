// The byte source the AVI reader works over, and the byte sink the AVI
// writer writes through.
//
// The reader algorithm exists once (CAVIFileContainerCore.h); a local file, a
// file read over the network and a memory buffer each supply a source.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace nvs_avi {

class IAVIByteSource {
 public:
  virtual ~IAVIByteSource() = default;
  // Reads exactly n bytes, or fails (the position is then unspecified).
  virtual bool Read(void* buf, size_t n) = 0;
  // Moves n bytes forward from the current position.
  virtual bool Skip(uint64_t n) = 0;
  // Moves to an absolute position.
  virtual bool Seek(uint64_t pos) = 0;
  // The current position, -1 when unknown. The sequential reader asks once
  // per chunk, so a source whose query is costly should answer from a
  // position it tracks itself.
  virtual int64_t Tell() = 0;
  // Length of the whole file, -1 when unknown. Asked once per open.
  virtual int64_t Length() = 0;
};

// Over a stdio stream (not owned).
class CStdioAVIByteSource : public IAVIByteSource {
 public:
  explicit CStdioAVIByteSource(FILE* f) : m_pFile(f) {}
  bool Read(void* buf, size_t n) override;
  bool Skip(uint64_t n) override;
  bool Seek(uint64_t pos) override;
  int64_t Tell() override;
  int64_t Length() override;

 private:
  FILE* m_pFile;
};

// Over a memory buffer (not owned). Positions past the end are allowed, as
// with a file; reads there fail.
class CMemoryAVIByteSource : public IAVIByteSource {
 public:
  CMemoryAVIByteSource(const void* data, size_t size)
      : m_pData(static_cast<const unsigned char*>(data)), m_nSize(size) {}
  bool Read(void* buf, size_t n) override;
  bool Skip(uint64_t n) override;
  bool Seek(uint64_t pos) override;
  int64_t Tell() override { return static_cast<int64_t>(m_nPos); }
  int64_t Length() override { return static_cast<int64_t>(m_nSize); }

 private:
  const unsigned char* m_pData;
  size_t m_nSize;
  uint64_t m_nPos = 0;
};

// ---- writer's byte sink ------------------------------------------------------

// Writes the pieces one after the other at an absolute offset of the
// stream's descriptor, without going through the stream's buffer, so that a
// failed write never leaves bytes of an earlier chunk behind in a buffer.
// Gives the number of bytes written (less than the total on failure).
struct AVIWritePiece {
  const void* data;
  size_t len;
};
size_t AVIWriteAt(FILE* f, const AVIWritePiece* pieces, int count, int64_t offset);

// Test seam: replaces the pwritev call used by AVIWriteAt (NULL restores
// the real one). Not for production code.
typedef ssize_t (*AVIPwritevFn)(int fd, const struct iovec* iov, int count, off_t offset);
void AVISetPwritevForTest(AVIPwritevFn fn);

}  // namespace nvs_avi
