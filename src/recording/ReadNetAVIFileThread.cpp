// The remote file reader thread: opens the file over the transfer protocol
// and hands playback to the shared reader core with the remote behaviour.

#include "CReadNetAVIFileThread.h"

#include <new>

#include "TraceSite.h"
#include "recording/AviStreamInfo.h"
#include "recording/CSocketReadFile.h"
#include "recording/SocketFileAbort.h"

namespace {

constexpr ReaderPolicy kRemoteReader = {true, true, true, true, true, true};

bool EndsWithMp4(const CString& path) {
  if (path.GetLength() < 4) return false;
  return path.Right(4).CompareNoCase(".mp4") == 0;
}

}  // namespace

CReadNetAVIFileThread::CReadNetAVIFileThread(HWND msgWnd, HWND drawWnd, CString host, unsigned port, CString path,
                                             int yuvDrawMode)
    : CFileReaderThread(kRemoteReader, "ReadNetAVIFileThread.cpp", msgWnd, drawWnd, yuvDrawMode, nullptr, nullptr),
      m_strHost(host),
      m_nPort(port),
      m_pNetAVI(nullptr),
      m_pMp4Transfer(nullptr) {
  m_strFileName = path;
  const int wirePort = static_cast<int>(port);
  bool mp4 = EndsWithMp4(path);
  int failed;
  if (mp4) {
    CSocketReadFile* source = new (std::nothrow) CSocketReadFile();
    if (source != nullptr) source->Open(host, wirePort, path);
    // Attach takes the source over in every case; a source whose START
    // failed gives no length, so Attach fails at once.
    failed = (source == nullptr ? -1 : m_MP4Read.Attach(source)) | m_MP4Read.GetVideoInfo(m_MP4VideoInfo);
    if (failed == 0) m_pMp4Transfer = source->m_pSocketFile;
  } else {
    m_pNetAVI = m_NetAVIContainer.AVI_open_input_file(host, wirePort, path, 1);
    failed = m_pNetAVI == nullptr ? 1 : 0;
  }
  if (failed != 0) {
    Trace(__LINE__, TRACE_LEVEL_WARN, "Open AVI File Failed.");
    PostStopMsg(5);
    return;
  }
  Setup(mp4);
}

CReadNetAVIFileThread::~CReadNetAVIFileThread() {
  // The stop flag, then the transfer waits end, then the join; the
  // connection is closed only once the thread no longer uses it.
  m_bStopping = 1;
  if (m_pNetAVI != nullptr) NvsAbortSocketFile(m_pNetAVI->file);
  NvsAbortSocketFile(m_pMp4Transfer);
  Teardown();
  if (m_pNetAVI != nullptr) {
    m_NetAVIContainer.AVI_close(m_pNetAVI);
    m_pNetAVI = nullptr;
  }
  m_pMp4Transfer = nullptr;
  m_MP4Read.Close();
}

void CReadNetAVIFileThread::AviInfo(NvsAviStreamInfo& info) { ReadAviStreamInfo(m_NetAVIContainer, m_pNetAVI, info); }

int CReadNetAVIFileThread::AviReadData(char* video, long videoMax, char* audio, long audioMax, long* length,
                                       int forward) {
  return m_NetAVIContainer.AVI_read_data(m_pNetAVI, video, videoMax, audio, audioMax, length, forward);
}

int CReadNetAVIFileThread::AviSetVideoPosition(long frame, long* length) {
  return m_NetAVIContainer.AVI_set_video_position(m_pNetAVI, frame, length);
}

int CReadNetAVIFileThread::AviGetVideoPosition(long* frame, long* length) {
  return m_NetAVIContainer.AVI_get_video_position(m_pNetAVI, frame, length);
}
