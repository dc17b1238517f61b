// The local file reader thread: opens the file as AVI, else as MP4, and
// hands playback to the shared reader core.

#include "CReadAVIFileThread.h"

#include <cstring>

#include "TraceSite.h"
#include "recording/AviStreamInfo.h"

namespace {

// Plays a recording from disk by supplying the shared reader core with its data. The constructor
// opens the file and calls Setup only when one of the two formats was accepted. For AVI files, the
// Avi methods pass the core's reads and seeks to m_AVIContainer with the record m_pAVI, which must
// stay open until Teardown is done.
constexpr ReaderPolicy kLocalReader = {false, false, false, false, false, false};

}  // namespace

CReadAVIFileThread::CReadAVIFileThread(StreamDataCallback fn, void* user, HWND msgWnd, HWND drawWnd, CString path,
                                       int yuvDrawMode)
    : CFileReaderThread(kLocalReader, "ReadAVIFileThread.cpp", msgWnd, drawWnd, yuvDrawMode, fn, user),
      m_pAVI(nullptr) {
  m_strFileName = path;
  // Any extension is tried as AVI first.
  m_pAVI = m_AVIContainer.AVI_open_input_file(path, 1);
  bool mp4 = false;
  if (m_pAVI == nullptr) {
    // Both are called; each gives 0 on success.
    int r = m_MP4Read.Open(path) | m_MP4Read.GetVideoInfo(m_MP4VideoInfo);
    if (r != 0) {
      Trace(__LINE__, TRACE_LEVEL_WARN, "Open AVI File Failed.");
      // Setup is skipped, so the object exists but is not ready; its owner must check
      // IsInitSuccess before resuming it.
      PostStopMsg(5);
      return;
    }
    mp4 = true;
  }
  Setup(mp4);
}

CReadAVIFileThread::~CReadAVIFileThread() {
  // Comes before AVI_close because the reader thread may still be using m_pAVI.
  Teardown();
  if (m_pAVI != nullptr) {
    m_AVIContainer.AVI_close(m_pAVI);
    m_pAVI = nullptr;
  }
}

void CReadAVIFileThread::AviInfo(NvsAviStreamInfo& info) { ReadAviStreamInfo(m_AVIContainer, m_pAVI, info); }

int CReadAVIFileThread::AviReadData(char* video, long videoMax, char* audio, long audioMax, long* length,
                                    int forward) {
  return m_AVIContainer.AVI_read_data(m_pAVI, video, videoMax, audio, audioMax, length, forward);
}

int CReadAVIFileThread::AviSetVideoPosition(long frame, long* length) {
  return m_AVIContainer.AVI_set_video_position(m_pAVI, frame, length);
}

int CReadAVIFileThread::AviGetVideoPosition(long* frame, long* length) {
  return m_AVIContainer.AVI_get_video_position(m_pAVI, frame, length);
}

// Uses a reader of its own, so playback is not disturbed. The division drops the rest: 449999
// gives 4, 450000 gives 5.
unsigned long CReadAVIFileThread::GetMP4Duration(const CString& path) {
  CMP4Read reader;
  tagMP4VideoInfo info;
  std::memset(&info, 0, sizeof(info));
  reader.Open(path);
  reader.GetVideoInfo(info);
  return info.dwDuration / 90000;
}
