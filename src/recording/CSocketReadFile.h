// Byte source through which CMP4Read reads an MP4 file that lies on a
// device, over one file-transfer connection.
#pragma once

#include "CSocketFileEx.h"
#include "IReadFile.h"
#include "platform/cstring.h"

class CSocketReadFile : public IReadFile {
 public:
  CSocketReadFile();
  // Sends STOP and closes the connection.
  ~CSocketReadFile() override;
  CSocketReadFile(const CSocketReadFile&) = delete;
  CSocketReadFile& operator=(const CSocketReadFile&) = delete;

  // Connects and STARTs path: 0, or -1 (the object stays; later calls then
  // give 0 and send nothing). Called once, before the other calls.
  int Open(CString host, int port, CString path);
  // SEEK offset from the start, whatever the origin; always 0. A refused
  // SEEK makes the next Read give 0.
  int Seek(long offset, int origin) override;
  // The file length; 0 when unknown or 2 GiB or more.
  long GetLength() override;
  long GetPos() override;
  // count when size x count bytes arrived, else 0.
  int Read(void* buffer, int size, int count) override;
  // TRUE once Open made the connection object.
  BOOL IsOpen() override;

  CSocketFileEx* m_pSocketFile;

 private:
  bool m_bStarted = false;       // START succeeded
  bool m_bPositionLost = false;  // the last SEEK was refused
};
