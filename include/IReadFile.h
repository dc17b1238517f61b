// Byte source that CMP4Read reads an MP4 file through. Slots in order:
// destructor, Seek, GetLength, GetPos, Read, IsOpen.
#pragma once

#include "platform/types.h"

class NVS_API IReadFile {
 public:
  IReadFile() {}
  virtual ~IReadFile() {}

  // Moves to offset; CMP4Read only passes origin 0 (from the start).
  virtual int Seek(long offset, int origin) = 0;
  // Length of the file in bytes, 0 when unknown.
  virtual long GetLength() = 0;
  // Current position, 0 when unknown.
  virtual long GetPos() = 0;
  // Reads size x count bytes: count when all of them arrived, else 0.
  virtual int Read(void* buffer, int size, int count) = 0;
  virtual BOOL IsOpen() = 0;
};
