// Plays one local file on a reader thread of its own: AVI through
// CAVIFileContainer (tried first, whatever the extension), else MP4 through
// CMP4Read. Decodes, draws into the host's draw window, plays audio and
// posts WM_PLAYER_STOP (0x4C8) with a stop code to the message window at the
// end of playback and on every set-up failure:
//   0 playback ended, 1 decoder set-up failed, 2 renderer set-up failed,
//   4 unusable stream information, 5 neither AVI nor MP4.
// The thread is created suspended; the owner resumes it once IsInitSuccess
// is 1, and deleting the object stops and joins it.
#pragma once

#include "CAVIFileContainer.h"
#include "CFileReaderThread.h"

class NVS_API CReadAVIFileThread : public CFileReaderThread {
 public:
  // Opens path and sets everything up; a failure has been posted as a stop
  // code when this returns. fn/user: the MP4 stream data callback (may be
  // NULL); drawWnd may be NULL (pictures are then not shown).
  CReadAVIFileThread(StreamDataCallback fn, void* user, HWND msgWnd, HWND drawWnd, CString path,
                     int yuvDrawMode);
  // Stops and joins the reader thread, then releases the file. Must not be
  // called from the stream or draw callback.
  ~CReadAVIFileThread() override;

  // Duration in whole seconds of an MP4 file (results of the reads are not
  // tested: an unreadable file gives 0).
  static unsigned long GetMP4Duration(const CString& path);

 protected:
  bool AviOpen() override { return m_pAVI != nullptr; }
  void AviInfo(NvsAviStreamInfo& info) override;
  int AviReadData(char* video, long videoMax, char* audio, long audioMax, long* length, int forward) override;
  int AviSetVideoPosition(long frame, long* length) override;
  int AviGetVideoPosition(long* frame, long* length) override;

  avi_t* m_pAVI;
  CAVIFileContainer m_AVIContainer;
};
