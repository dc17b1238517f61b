// Writes a host's compressed video frames and audio blocks into an AVI 1.0
// file. Whatever extension the host names, the content is AVI: ".avi" and
// ".mp4" names are kept, any other extension becomes ".avi".
#pragma once

#include "CAVIFileContainer.h"
#include "platform/cstring.h"
#include "platform/types.h"

class NVS_API CWriteAVIFile {
 public:
  CWriteAVIFile();
  virtual ~CWriteAVIFile();
  // One writer owns one open file; copies would close it twice.
  CWriteAVIFile(const CWriteAVIFile&) = delete;
  CWriteAVIFile& operator=(const CWriteAVIFile&) = delete;

  // Closes any open file, then opens path (its folder is created when
  // missing). 1 opened, 0 failed (empty path, no extension, open failed).
  int InitWriter(CString path);
  // Stream parameters, used when the file is closed. 1 / 0.
  int InitVideoInfo(int width, int height, int frameRate, CString compressor);
  int InitAudioInfo(int channels, int rate, int bits, int format);
  // isVideo != 0: a video frame, else an audio block. 1 written, 0 failed.
  int WriteFrame(int isVideo, unsigned char* data, long length);
  // Writes index and header and closes the file. Always 1.
  int CloseFile();
  // Size of the file on disk so far. 1 / 0 (no file open or none on disk).
  int GetFileSize(__int64* size);
  // Milliseconds from opening to the latest WriteFrame; 0 without a file.
  unsigned long GetRecordTimes();

  CString m_strFilePath;
  avi_t* m_pAVIFile;
  CAVIFileContainer m_AVIContainer;
  DWORD m_dwStartTick;
  DWORD m_dwLastTick;
};
