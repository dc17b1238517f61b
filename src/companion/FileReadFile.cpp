/*
 * Reads a regular local file through one POSIX descriptor, where -1 in m_fd means that nothing is
 * open. Open closes an earlier file before it tries the new path, so a failed Open leaves the
 * object closed. Seek and Read move the file position kept by the kernel, and GetPos queries that
 * same position.
 */
#include "companion/FileReadFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

CFileReadFile::~CFileReadFile() {
  if (m_fd >= 0) ::close(m_fd);
}

int CFileReadFile::Open(const char* path) {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  if (!path) return -1;
  // Non-blocking, so that a FIFO or device never holds the caller; only
  // regular files are read.
  m_fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (m_fd < 0) return -1;
  struct stat st;
  if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(m_fd);
    m_fd = -1;
    return -1;
  }
  return 0;
}

int CFileReadFile::Seek(long offset, int origin) {
  if (m_fd < 0) return -1;
  int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
  return ::lseek(m_fd, static_cast<off_t>(offset), whence) < 0 ? -1 : 0;
}

long CFileReadFile::GetLength() {
  struct stat st;
  if (m_fd < 0 || ::fstat(m_fd, &st) != 0) return 0;
  return static_cast<long>(st.st_size);
}

long CFileReadFile::GetPos() {
  if (m_fd < 0) return 0;
  off_t p = ::lseek(m_fd, 0, SEEK_CUR);
  return p < 0 ? 0 : static_cast<long>(p);
}

int CFileReadFile::Read(void* buffer, int size, int count) {
  if (m_fd < 0 || !buffer || size <= 0 || count <= 0) return 0;
  size_t want = static_cast<size_t>(size) * static_cast<size_t>(count);
  char* p = static_cast<char*>(buffer);
  size_t got = 0;
  while (got < want) {
    ssize_t r = ::read(m_fd, p + got, want - got);
    if (r < 0 && errno == EINTR) continue;
    // End of file or an error before all size * count bytes have arrived gives 0, not a partial
    // count, although the position has already moved.
    if (r <= 0) return 0;
    got += static_cast<size_t>(r);
  }
  return count;
}
