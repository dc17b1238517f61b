/*
 * Turns reads, seeks and size queries on a remote file into requests over one CSocketFileEx
 * connection. These calls test m_bStarted first, so they touch the connection only after a
 * successful START. A failed or out-of-range seek marks the position as lost, and reads give 0
 * until a later seek succeeds.
 */
#include "recording/CSocketReadFile.h"

#include <cstdint>
#include <new>

CSocketReadFile::CSocketReadFile() : m_pSocketFile(nullptr) {}

CSocketReadFile::~CSocketReadFile() { delete m_pSocketFile; }

int CSocketReadFile::Open(CString host, int port, CString path) {
  if (m_pSocketFile == nullptr) m_pSocketFile = new (std::nothrow) CSocketFileEx();
  if (m_pSocketFile == nullptr) return -1;
  m_bStarted = m_pSocketFile->Open(host, port, "START", path, "") != 0;
  return m_bStarted ? 0 : -1;
}

int CSocketReadFile::Seek(long offset, int /*origin*/) {
  if (!m_bStarted) return 0;
  if (offset < 0 || offset > INT32_MAX) {
    m_bPositionLost = true;
    return 0;
  }
  CString text;
  text.Format("%d", static_cast<int>(offset));
  m_bPositionLost = !m_pSocketFile->Request("SEEK", text, "0", 1);
  return 0;
}

long CSocketReadFile::GetLength() {
  unsigned long v = 0;
  if (!m_bStarted || !m_pSocketFile->GetFileLength(v) || v > INT32_MAX) return 0;
  return static_cast<long>(v);
}

long CSocketReadFile::GetPos() {
  unsigned long v = 0;
  if (!m_bStarted || !m_pSocketFile->GetFilePos(v) || v > INT32_MAX) return 0;
  return static_cast<long>(v);
}

int CSocketReadFile::Read(void* buffer, int size, int count) {
  if (!m_bStarted || m_bPositionLost || buffer == nullptr) return 0;
  // Multiplied in 64 bits, so 65536 x 65536 is refused instead of wrapping to 0.
  int64_t n = static_cast<int64_t>(size) * count;
  if (size <= 0 || count <= 0 || n <= 0 || n > INT32_MAX) return 0;
  int got = 0;
  // A short read counts as a failure; part of a block is never reported.
  if (!m_pSocketFile->Read(static_cast<unsigned char*>(buffer), static_cast<int>(n), got, 1) || got != n) return 0;
  return count;
}

BOOL CSocketReadFile::IsOpen() { return m_pSocketFile != nullptr ? TRUE : FALSE; }
