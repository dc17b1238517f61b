/*
 * Supplies the AVI reader with bytes from a stdio stream or a memory buffer, and gives the writer
 * a gathered write at a fixed offset. The stdio source relies on the stream's own position, while
 * the memory source keeps a 64-bit one that may lie past the end. AVIWriteAt works on the
 * descriptor and leaves the stream position alone, so its caller tracks the offset.
 */
#include "recording/AVIByteSource.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace nvs_avi {

// ---- stdio source --------------------------------------------------------------

bool CStdioAVIByteSource::Read(void* buf, size_t n) {
  if (m_pFile == nullptr) return false;
  if (n == 0) return true;
  return fread(buf, 1, n, m_pFile) == n;
}

bool CStdioAVIByteSource::Skip(uint64_t n) {
  if (m_pFile == nullptr || n > static_cast<uint64_t>(INT64_MAX)) return false;
  if (n == 0) return true;
  off_t cur = ftello(m_pFile);
  // Compares with the room left below INT64_MAX, because cur + n itself could overflow a signed
  // type.
  if (cur < 0 || static_cast<uint64_t>(INT64_MAX - cur) < n) return false;
  return fseeko(m_pFile, static_cast<off_t>(cur + static_cast<off_t>(n)), SEEK_SET) == 0;
}

bool CStdioAVIByteSource::Seek(uint64_t pos) {
  if (m_pFile == nullptr || pos > static_cast<uint64_t>(INT64_MAX)) return false;
  return fseeko(m_pFile, static_cast<off_t>(pos), SEEK_SET) == 0;
}

int64_t CStdioAVIByteSource::Tell() {
  if (m_pFile == nullptr) return -1;
  return static_cast<int64_t>(ftello(m_pFile));
}

int64_t CStdioAVIByteSource::Length() {
  if (m_pFile == nullptr) return -1;
  struct stat st;
  if (fstat(fileno(m_pFile), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// ---- memory source ---------------------------------------------------------------

bool CMemoryAVIByteSource::Read(void* buf, size_t n) {
  // The position test comes first: past the end, the unsigned subtraction would wrap to a huge
  // remainder.
  if (m_nPos > m_nSize || m_nSize - m_nPos < n) {
    m_nPos = m_nSize;
    return false;
  }
  if (n != 0) memcpy(buf, m_pData + m_nPos, n);
  m_nPos += n;
  return true;
}

bool CMemoryAVIByteSource::Skip(uint64_t n) {
  // Rejects a move that would wrap the position around to the start of the buffer.
  if (UINT64_MAX - m_nPos < n) return false;
  m_nPos += n;
  return true;
}

bool CMemoryAVIByteSource::Seek(uint64_t pos) {
  m_nPos = pos;
  return true;
}

// ---- writer's sink ---------------------------------------------------------------

static AVIPwritevFn g_pwritev = nullptr;

void AVISetPwritevForTest(AVIPwritevFn fn) { g_pwritev = fn; }

size_t AVIWriteAt(FILE* f, const AVIWritePiece* pieces, int count, int64_t offset) {
  // Eight is the size of the iov array below.
  if (f == nullptr || count <= 0 || count > 8 || offset < 0) return 0;
  int fd = fileno(f);
  if (fd < 0) return 0;
  struct iovec iov[8];
  int n = 0;
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (pieces[i].len == 0) continue;
    iov[n].iov_base = const_cast<void*>(pieces[i].data);
    iov[n].iov_len = pieces[i].len;
    total += pieces[i].len;
    ++n;
  }
  size_t done = 0;
  int first = 0;
  while (done < total) {
    ssize_t r = g_pwritev != nullptr
                    ? g_pwritev(fd, iov + first, n - first, static_cast<off_t>(offset + done))
                    : pwritev(fd, iov + first, n - first, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    // A result of 0 ends the loop too, since retrying without progress might never finish.
    if (r <= 0) break;
    done += static_cast<size_t>(r);
    // Drop the pieces written completely, shorten a partly written one.
    size_t left = static_cast<size_t>(r);
    // With pieces of 8, 100 and 1 bytes and r = 50, the first is dropped, left becomes 42, and the
    // second resumes 42 bytes in with 58 to go.
    while (first < n && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < n && left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return done;
}

}  // namespace nvs_avi
