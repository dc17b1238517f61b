/*
 * Writes video and audio into an AVI container and keeps the path and two ticks for the size and
 * duration queries. InitWriter has to come first, because the other calls work on the handle it
 * opens and give 0 without one, except CloseFile. The container's 0 for success becomes 1 here.
 */
#include "CWriteAVIFile.h"

#include "CValidFunction.h"
#include "platform/files.h"
#include "platform/timer.h"

CWriteAVIFile::CWriteAVIFile() : m_pAVIFile(nullptr), m_dwStartTick(0), m_dwLastTick(0) {}

CWriteAVIFile::~CWriteAVIFile() { CloseFile(); }

int CWriteAVIFile::InitWriter(CString path) {
  // A writer in use is finished first, so the object can go on to a new file.
  CloseFile();
  if (path.IsEmpty()) return 0;
  // Both separators are accepted; the file is opened with '/'.
  path.Replace('\\', '/');

  const int slash = path.ReverseFind('/');
  // No separator (-1) or a file directly under the root (0) leaves no folder to create.
  if (slash > 0) {
    CString folder = path.Left(slash);
    if (!CValidFunction::IsPathExist(folder)) CValidFunction::CreatePath(folder);
  }

  // The extension is that of the last path component only.
  CString ext;
  if (!CValidFunction::GetFileExt(path.Mid(slash + 1), ext)) return 0;
  ext.MakeLower();
  if (ext != "avi" && ext != "mp4") {
    // The dot is kept and the rest replaced: rec/a.dat becomes rec/a.avi.
    path = path.Left(path.ReverseFind('.') + 1);
    path += "avi";
  }

  m_pAVIFile = m_AVIContainer.AVI_open_output_file(path);
  if (m_pAVIFile == nullptr) return 0;
  m_strFilePath = path;
  m_dwStartTick = GetTickCount();
  m_dwLastTick = m_dwStartTick;
  return 1;
}

int CWriteAVIFile::InitVideoInfo(int width, int height, int frameRate, CString compressor) {
  if (m_pAVIFile == nullptr) return 0;
  return m_AVIContainer.AVI_set_video(m_pAVIFile, width, height, static_cast<double>(frameRate),
                                      compressor) == 0
             ? 1
             : 0;
}

int CWriteAVIFile::InitAudioInfo(int channels, int rate, int bits, int format) {
  if (m_pAVIFile == nullptr) return 0;
  return m_AVIContainer.AVI_set_audio(m_pAVIFile, channels, rate, bits, format) == 0 ? 1 : 0;
}

int CWriteAVIFile::WriteFrame(int isVideo, unsigned char* data, long length) {
  if (m_pAVIFile == nullptr) return 0;
  // Taken before the write, so a failed write also extends the record time.
  m_dwLastTick = GetTickCount();
  const char* bytes = reinterpret_cast<const char*>(data);
  int r = isVideo ? m_AVIContainer.AVI_write_frame(m_pAVIFile, bytes, length)
                  : m_AVIContainer.AVI_write_audio(m_pAVIFile, bytes, length);
  return r == 0 ? 1 : 0;
}

int CWriteAVIFile::CloseFile() {
  if (m_pAVIFile != nullptr) {
    m_AVIContainer.AVI_close(m_pAVIFile);  // a failed close is not reported
    m_pAVIFile = nullptr;
    m_strFilePath.Empty();
  }
  return 1;
}

int CWriteAVIFile::GetFileSize(__int64* size) {
  if (m_pAVIFile == nullptr || size == nullptr) return 0;
  int64_t s = 0;
  if (!NvsGetFileSizeByName(m_strFilePath, &s)) return 0;
  *size = s;
  return 1;
}

unsigned long CWriteAVIFile::GetRecordTimes() {
  if (m_pAVIFile == nullptr) return 0;
  // Milliseconds from opening to the last WriteFrame. The unsigned difference survives a tick
  // wrap: 0xFFFFFFF0 to 0x10 gives 32.
  return static_cast<DWORD>(m_dwLastTick - m_dwStartTick);
}
