// IReadFile over a local file descriptor.
#pragma once

#include "IReadFile.h"

class CFileReadFile : public IReadFile {
 public:
  CFileReadFile() {}
  ~CFileReadFile() override;

  CFileReadFile(const CFileReadFile&) = delete;
  CFileReadFile& operator=(const CFileReadFile&) = delete;

  // 0 when path was opened for reading, -1 otherwise.
  int Open(const char* path);

  int Seek(long offset, int origin) override;
  long GetLength() override;
  long GetPos() override;
  int Read(void* buffer, int size, int count) override;
  BOOL IsOpen() override { return m_fd >= 0; }

 private:
  int m_fd = -1;
};
