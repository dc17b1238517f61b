// Plays one file that a device serves over the file-transfer protocol, on
// a reader thread of its own: a path ending in ".mp4" (any case) through
// CMP4Read over the transfer connection, any other path as AVI through
// CNetAVIFileContainer. Same operations and stop codes as
// CReadAVIFileThread, posted straight to the message window; no host
// messages, no stream data callback. Created suspended by CFilePlayer.
#pragma once

#include "CFileReaderThread.h"
#include "CNetAVIFileContainer.h"

class NVS_API CReadNetAVIFileThread : public CFileReaderThread {
 public:
  // Connects to host:port (port 0: 8010) and sets everything up; a failure
  // has been posted as a stop code when this returns.
  CReadNetAVIFileThread(HWND msgWnd, HWND drawWnd, CString host, unsigned port, CString path, int yuvDrawMode);
  // Ends any transfer wait at once, joins the reader thread, then sends
  // STOP and closes the connection. Not from the draw callback.
  ~CReadNetAVIFileThread() override;

 protected:
  bool AviOpen() override { return m_pNetAVI != nullptr; }
  void AviInfo(NvsAviStreamInfo& info) override;
  int AviReadData(char* video, long videoMax, char* audio, long audioMax, long* length, int forward) override;
  int AviSetVideoPosition(long frame, long* length) override;
  int AviGetVideoPosition(long* frame, long* length) override;

  CString m_strHost;
  unsigned int m_nPort;
  net_avi_t* m_pNetAVI;
  CNetAVIFileContainer m_NetAVIContainer;

 private:
  // Not offered for remote files (the player answers these itself).
  using CFileReaderThread::GetVolume;
  using CFileReaderThread::SetAntiSplit;
  using CFileReaderThread::SetDrawCallBack;
  using CFileReaderThread::SetVolume;

  CSocketFileEx* m_pMp4Transfer;  // the MP4 source's connection (owned by m_MP4Read), for the stop
};
