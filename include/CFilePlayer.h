// Plays one recorded file at a time: a local AVI or MP4 file, or a file a
// device serves over the file-transfer protocol. The player owns at most one
// reader thread, which draws into the draw window and posts WM_PLAYER_STOP
// (0x4C8, stop code, 0) to the message window; every other request is handed
// to that thread. All members run on the caller's thread; the player holds
// no lock, so the host calls it from one thread at a time.
#pragma once

#include "CDIRECTXDraw.h"
#include "FilePlayerTypes.h"
#include "platform/cstring.h"
#include "platform/types.h"

class CFileReaderThread;
class CReadAVIFileThread;

class NVS_API CFilePlayer {
 public:
  // Draw window and message window (both may be NULL).
  CFilePlayer(HWND drawWnd, HWND msgWnd);
  CFilePlayer();
  // Stops and deletes any reader thread. Must not run inside a stream or
  // draw callback of this player.
  virtual ~CFilePlayer();
  CFilePlayer(const CFilePlayer&) = delete;
  CFilePlayer& operator=(const CFilePlayer&) = delete;

  // Plays a local file (resumes it when it is the paused one). 1 or 0.
  virtual int PlayFile(CString path);
  // Stops and deletes the reader thread. 1.
  virtual int StopFile();
  virtual Player_Status GetStatus();
  // SeekToDuration; 1 or 0.
  virtual int SeekToRange(unsigned long seconds);
  // File duration in seconds.
  virtual unsigned long GetRange();
  // Current position in seconds.
  virtual unsigned long GetPos();

  // Plays a file served by host:port (port 0: the default). 1 or 0.
  int PlayFile(CString host, unsigned port, CString path);
  // Stops, then plays path when it exists. 1 or 0.
  int OpenFile(CString path);
  int OpenFile(CString host, int port, CString path);
  // Toggles playing and paused. 1, or 0 without a reader thread.
  int PauseFile();

  // Frames of MP4 files started afterwards go to fn instead of the decoder
  // (on the reader thread); the draw window is cleared for good.
  void SetStreamDataCallback(StreamDataCallback fn, void* user);
  // For the next reader thread. 1.
  int SetYUVDrawMode(int mode);
  // Stored, and passed to the current reader thread.
  void SetStretchMode(int mode);

  // Forwarded to the current reader thread (0 without one).
  int GetFileVideoInfo(int& width, int& height, int& frameRate, long& frames, CString& fourCC);
  int GetFileAudioInfo(int& hasAudio, long& audioFrames, long& format, long& channels, long& rate, long& bits);
  unsigned long GetFileDuration();
  // The file's frame rate in frames per second.
  int GetVideoFrames();
  unsigned long GetNowDuration();
  int SeekToFrame(long frame);
  int SeekToDuration(unsigned long seconds);
  int IsAudioOut();
  // 1 with a reader thread.
  int StartAudioOut(int on, CString device);
  int SetPlayerForward(int forward);
  int SetSpeed(int speed);
  int GetSpeed(int& speed);
  int SetFastForward(double rate);
  // The reader's rate into rate; 1, or 0 without a reader thread.
  int GetFastForward(double& rate);
  int RefreshVideo();
  int SetMessage(long type, long window, long message, long value);
  int SetOffSetRect(CRect rect);
  int SetVideoZoomRect(CRect rect);
  // Picture size of the reader; 1, or 0 without one.
  int GetVideoSize(unsigned& width, unsigned& height);
  // The callback runs on the reader thread (and on the caller's thread
  // during an AVI step or RefreshVideo). Remote files: 1, nothing done.
  int SetDrawCallBack(DrawCallBack fn, long first, long second);
  // Remote files: 1, nothing done.
  int SetVolume(long volume);
  int GetVolume(long& volume);
  // Forwarded to a local reader only (0 for remote files).
  int SetAntiSplit(int flag);
  Player_Status GetPlayerStatus();
  File_Type GetFileType();
  // One more picture, paused first. 1 or 0.
  int SetPlayerFrame(int on);
  // Writes a BMP (jpeg 0) or JPEG of the current picture; creates the
  // folders of path. The reader's result, 0 on a bad argument.
  int SnapShot(CString path, int jpeg, int quality);

 protected:
  int StartReadFileThread(CString path);
  int StartReadFileThread(CString host, unsigned port, CString path);
  int StopReadFileThread();

  HWND m_hDrawWnd;
  HWND m_hMsgWnd;
  CString m_strFileName;
  Player_Status m_emPlayerStatus;
  File_Type m_emFileType;
  CReadAVIFileThread* m_pReadAVIFileThread;
  CFileReaderThread* m_pReadNetAVIFileThread;
  int m_bNetFile;
  int m_nYUVDrawMode;
  int m_nStretchMode;
  StreamDataCallback m_pfnStreamData;
  void* m_pStreamUser;

 private:
  CFileReaderThread* Current();
  CString m_strHost;  // host and port of the remote file being played
  unsigned m_nPort;
};
