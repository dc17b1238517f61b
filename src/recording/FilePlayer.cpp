// The file player: starts, pauses and stops one reader thread at a time and
// hands every other request to it.

#include "CFilePlayer.h"

#include <new>

#include "CReadAVIFileThread.h"
#include "CReadNetAVIFileThread.h"
#include "CValidFunction.h"
#include "platform/window.h"
#include "recording/RemoteReaderSeam.h"

namespace {

// Turns play requests for local or remote recordings into the life of one reader object. PlayFile
// and OpenFile lead to StartReadFileThread, which drops the old reader, builds a new one and
// resumes it once its setup has succeeded; PlayFile then records the name, the status and the
// source. Later requests go through Current, which picks the reader by m_bNetFile, and give 0 when
// there is none. StopReadFileThread resets this shared state and deletes the readers, while
// window, drawing and callback settings stay in the player for the next file.
CFileReaderThread* MakeRemoteReader(HWND msgWnd, HWND drawWnd, const CString& host, unsigned port, const CString& path,
                                    int yuvDrawMode) {
  // With nothrow, a lack of memory gives a null pointer, which StartReadFileThread turns into a
  // return of 0.
  return new (std::nothrow) CReadNetAVIFileThread(msgWnd, drawWnd, host, port, path, yuvDrawMode);
}

NvsRemoteReaderFactory g_remoteFactory = nullptr;

}  // namespace

// Asked at each remote start, so a changed factory counts from the next file on. The player later
// deletes what the factory returns, so it must hand over an object made with new.
NvsRemoteReaderFactory NvsGetRemoteReaderFactory() {
  return g_remoteFactory != nullptr ? g_remoteFactory : MakeRemoteReader;
}

// Passing nullptr brings MakeRemoteReader back.
void NvsSetRemoteReaderFactory(NvsRemoteReaderFactory factory) { g_remoteFactory = factory; }

CFilePlayer::CFilePlayer(HWND drawWnd, HWND msgWnd)
    : m_hDrawWnd(drawWnd),
      m_hMsgWnd(msgWnd),
      m_emPlayerStatus(PLAYER_STOPPED),
      m_emFileType(FILE_TYPE_NONE),
      m_pReadAVIFileThread(nullptr),
      m_pReadNetAVIFileThread(nullptr),
      m_bNetFile(0),
      m_nYUVDrawMode(0),
      m_nStretchMode(1),
      m_pfnStreamData(nullptr),
      m_pStreamUser(nullptr),
      m_nPort(0) {}

// With no windows set, a local file can still start, because a null draw window skips the window
// check; a remote start is refused.
CFilePlayer::CFilePlayer() : CFilePlayer(nullptr, nullptr) {}

// The qualified name binds the call to this class's own StopFile, even if a derived class has one
// too.
CFilePlayer::~CFilePlayer() { CFilePlayer::StopFile(); }

// PlayFile sets m_bNetFile only after the remote reader has started, so during a remote start this
// still looks at the local pointer and gives null.
CFileReaderThread* CFilePlayer::Current() {
  if (m_bNetFile) return m_pReadNetAVIFileThread;
  return m_pReadAVIFileThread;
}

// ---- starting and stopping ---------------------------------------------------------------

int CFilePlayer::PlayFile(CString path) {
  if (!CValidFunction::IsFileExist(path)) {
    m_strFileName.Empty();
    return 0;
  }
  // Only the paused local file itself is resumed.
  if (!m_bNetFile && m_pReadAVIFileThread != nullptr && path.Compare(m_strFileName) == 0 &&
      m_emPlayerStatus == PLAYER_PAUSED)
    return PauseFile();
  // The name and status are stored after the start, not before: StartReadFileThread runs
  // StopReadFileThread, which would empty the name again.
  if (StartReadFileThread(path)) {
    m_strFileName = path;
    m_emPlayerStatus = PLAYER_PLAYING;
    return 1;
  }
  // Deletes a reader that was built but failed to set up, and takes the status from PLAYER_OPENING
  // back to PLAYER_STOPPED.
  StopFile();
  return 0;
}

int CFilePlayer::PlayFile(CString host, unsigned port, CString path) {
  // Only the paused remote file of the same device is resumed.
  if (m_bNetFile && m_pReadNetAVIFileThread != nullptr && path.Compare(m_strFileName) == 0 &&
      host.Compare(m_strHost) == 0 && port == m_nPort && m_emPlayerStatus == PLAYER_PAUSED)
    return PauseFile();
  // Host, port and path are all kept after a success because together they decide whether a later
  // call resumes this file or opens it anew.
  if (StartReadFileThread(host, port, path)) {
    m_strFileName = path;
    m_strHost = host;
    m_nPort = port;
    m_emPlayerStatus = PLAYER_PLAYING;
    m_bNetFile = 1;
    return 1;
  }
  StopFile();
  return 0;
}

// Unlike PlayFile this never resumes: StopFile clears the paused state first, so the same path
// starts again from a new reader. The file check comes before the stop, so a missing path leaves
// the current reader in place.
int CFilePlayer::OpenFile(CString path) {
  if (!CValidFunction::IsFileExist(path)) {
    m_strFileName.Empty();
    return 0;
  }
  StopFile();
  if (PlayFile(path)) {
    m_bNetFile = 0;
    return 1;
  }
  return 0;
}

int CFilePlayer::OpenFile(CString host, int port, CString path) {
  StopFile();
  int r = PlayFile(host, static_cast<unsigned>(port), path);
  m_bNetFile = r ? 1 : 0;
  return r ? 1 : 0;
}

int CFilePlayer::StopFile() { return StopReadFileThread(); }

int CFilePlayer::StartReadFileThread(CString path) {
  if (!CValidFunction::IsFileExist(path)) return 0;
  // A null draw window is allowed here, as it is after SetStreamDataCallback, and then the message
  // window is not checked either. If a draw window is set, both windows must exist.
  if (m_hDrawWnd != nullptr && (!IsWindow(m_hDrawWnd) || !IsWindow(m_hMsgWnd))) return 0;
  StopReadFileThread();
  CString ext;
  // The extension only has to be obtainable; the reader itself finds out whether the content is
  // AVI or MP4.
  if (!CValidFunction::GetFileExt(path, ext)) return 0;
  m_emPlayerStatus = PLAYER_OPENING;
  // Callback, windows and draw mode are handed over here, at construction, so later changes to
  // them in the player wait for the next reader.
  m_pReadAVIFileThread =
      new (std::nothrow) CReadAVIFileThread(m_pfnStreamData, m_pStreamUser, m_hMsgWnd, m_hDrawWnd, path, m_nYUVDrawMode);
  if (m_pReadAVIFileThread == nullptr) return 0;
  m_pReadAVIFileThread->SetStretchMode(m_nStretchMode);
  // A failed thread stays until StopFile; it has posted its stop code.
  if (!m_pReadAVIFileThread->IsInitSuccess()) return 0;
  m_pReadAVIFileThread->ResumeThread();
  // StopReadFileThread does not set this back, so after a stop it still says that a file was
  // played. SetPlayerFrame and SnapShot therefore check Current as well.
  m_emFileType = FILE_TYPE_PLAYED;
  return 1;
}

int CFilePlayer::StartReadFileThread(CString host, unsigned port, CString path) {
  // Stricter than the local start: IsWindow(nullptr) is false, so without a draw window a remote
  // file is refused.
  if (!IsWindow(m_hDrawWnd) || !IsWindow(m_hMsgWnd)) return 0;
  StopReadFileThread();
  CString ext;
  if (!CValidFunction::GetFileExt(path, ext)) return 0;
  m_emPlayerStatus = PLAYER_OPENING;
  // The stream callback is not part of the factory's arguments; only the local reader gets it.
  m_pReadNetAVIFileThread = NvsGetRemoteReaderFactory()(m_hMsgWnd, m_hDrawWnd, host, port, path, m_nYUVDrawMode);
  if (m_pReadNetAVIFileThread == nullptr) return 0;
  m_pReadNetAVIFileThread->SetStretchMode(m_nStretchMode);
  if (!m_pReadNetAVIFileThread->IsInitSuccess()) return 0;
  m_pReadNetAVIFileThread->ResumeThread();
  m_emFileType = FILE_TYPE_PLAYED;
  return 1;
}

int CFilePlayer::StopReadFileThread() {
  // A paused AVI thread is parked and could not run to its end while the destructor waits for it,
  // so it is resumed first. This must come before the two resets below: PauseFile finds the reader
  // through m_bNetFile and chooses its direction by the status.
  if (m_emPlayerStatus == PLAYER_PAUSED) PauseFile();
  m_bNetFile = 0;
  m_emPlayerStatus = PLAYER_STOPPED;
  m_strFileName.Empty();
  m_strHost.Empty();
  m_nPort = 0;
  // Deleting null does nothing, so both pointers can be deleted without asking which kind was
  // playing, also when StopFile is called twice.
  delete m_pReadAVIFileThread;
  m_pReadAVIFileThread = nullptr;
  delete m_pReadNetAVIFileThread;
  m_pReadNetAVIFileThread = nullptr;
  return 1;
}

// A toggle: from PLAYER_PLAYING the first call pauses and the second resumes. PlayFile and
// StopReadFileThread use it to resume, so they test for PLAYER_PAUSED first; without that test
// they would pause a running file.
int CFilePlayer::PauseFile() {
  CFileReaderThread* t = Current();
  if (t == nullptr) return 0;
  if (m_emPlayerStatus != PLAYER_PAUSED) {
    // AVI: the thread parks; MP4: its clocks stand still.
    if (!t->IsMP4()) t->SuspendThread();
    m_emPlayerStatus = PLAYER_PAUSED;
    t->Pause(1);
  } else {
    if (!t->IsMP4()) t->ResumeThread();
    m_emPlayerStatus = PLAYER_PLAYING;
    t->Pause(0);
  }
  return 1;
}

// ---- settings -------------------------------------------------------------------------------

void CFilePlayer::SetStreamDataCallback(StreamDataCallback fn, void* user) {
  m_pfnStreamData = fn;
  m_pStreamUser = user;
  m_hDrawWnd = nullptr;
}

// Only stored; it reaches a reader through its constructor, so the file being played keeps its
// mode.
int CFilePlayer::SetYUVDrawMode(int mode) {
  m_nYUVDrawMode = mode;
  return 1;
}

// Stored for later files and also passed to the current reader, so it works at once.
void CFilePlayer::SetStretchMode(int mode) {
  m_nStretchMode = mode;
  CFileReaderThread* t = Current();
  if (t != nullptr) t->SetStretchMode(mode);
}

// ---- forwarded --------------------------------------------------------------------------------

int CFilePlayer::GetFileVideoInfo(int& width, int& height, int& frameRate, long& frames, CString& fourCC) {
  CFileReaderThread* t = Current();
  return t != nullptr ? t->GetFileVideoInfo(width, height, frameRate, frames, fourCC) : 0;
}

int CFilePlayer::GetFileAudioInfo(int& hasAudio, long& audioFrames, long& format, long& channels, long& rate,
                                  long& bits) {
  CFileReaderThread* t = Current();
  return t != nullptr ? t->GetFileAudioInfo(hasAudio, audioFrames, format, channels, rate, bits) : 0;
}

unsigned long CFilePlayer::GetFileDuration() {
  CFileReaderThread* t = Current();
  return t != nullptr ? t->GetFileDuration() : 0;
}

unsigned long CFilePlayer::GetRange() { return GetFileDuration(); }

int CFilePlayer::GetVideoFrames() {
  CFileReaderThread* t = Current();
  return t != nullptr ? t->GetVideoFrames() : 0;
}

unsigned long CFilePlayer::GetNowDuration() {
  CFileReaderThread* t = Current();
  return t != nullptr ? t->GetNowDuration() : 0;
}

unsigned long CFilePlayer::GetPos() { return GetNowDuration(); }

int CFilePlayer::SeekToFrame(long frame) {
  CFileReaderThread* t = Current();
  return t != nullptr ? t->SeekToFrame(frame) : 0;
}

int CFilePlayer::SeekToDuration(unsigned long seconds) {
  CFileReaderThread* t = Current();
  return t != nullptr ? t->SeekToDuration(seconds) : 0;
}

int CFilePlayer::SeekToRange(unsigned long seconds) { return SeekToDuration(seconds); }

int CFilePlayer::IsAudioOut() {
  CFileReaderThread* t = Current();
  return t != nullptr ? t->IsAudioOut() : 0;
}

// A return of 1 means that the request was passed on, not that sound is playing.
int CFilePlayer::StartAudioOut(int on, CString device) {
  CFileReaderThread* t = Current();
  if (t == nullptr) return 0;
  t->StartAudioOut(on, device);
  return 1;
}

int CFilePlayer::SetPlayerForward(int forward) {
  CFileReaderThread* t = Current();
  if (t == nullptr) return 0;
  t->SetPlayerForward(forward);
  return 1;
}

int CFilePlayer::SetSpeed(int speed) {
  CFileReaderThread* t = Current();
  return t != nullptr ? t->SetSpeed(speed) : 0;
}

int CFilePlayer::GetSpeed(int& speed) {
  CFileReaderThread* t = Current();
  return t != nullptr ? t->GetSpeed(speed) : 0;
}

int CFilePlayer::SetFastForward(double rate) {
  CFileReaderThread* t = Current();
  return t != nullptr ? t->SetFastForward(rate) : 0;
}

int CFilePlayer::GetFastForward(double& rate) {
  CFileReaderThread* t = Current();
  if (t == nullptr) return 0;
  rate = t->GetFastForward();
  return 1;
}

int CFilePlayer::RefreshVideo() {
  CFileReaderThread* t = Current();
  return t != nullptr ? t->RefreshVideo() : 0;
}

int CFilePlayer::SetMessage(long type, long window, long message, long value) {
  CFileReaderThread* t = Current();
  return t != nullptr ? t->SetMessage(type, window, message, value) : 0;
}

int CFilePlayer::SetOffSetRect(CRect rect) {
  CFileReaderThread* t = Current();
  return t != nullptr ? t->SetOffSetRect(rect) : 0;
}

int CFilePlayer::SetVideoZoomRect(CRect rect) {
  CFileReaderThread* t = Current();
  return t != nullptr ? t->SetVideoZoomRect(rect) : 0;
}

int CFilePlayer::GetVideoSize(unsigned& width, unsigned& height) {
  CFileReaderThread* t = Current();
  return t != nullptr ? t->GetVideoSize(width, height) : 0;
}

int CFilePlayer::SetDrawCallBack(DrawCallBack fn, long first, long second) {
  CFileReaderThread* t = Current();
  if (t == nullptr) return 0;
  // For a remote file the callback is not passed on, yet the call returns 1; 0 means that there is
  // no reader.
  if (m_bNetFile) return 1;
  return t->SetDrawCallBack(fn, first, second);
}

int CFilePlayer::SetVolume(long volume) {
  CFileReaderThread* t = Current();
  if (t == nullptr) return 0;
  if (m_bNetFile) return 1;
  return t->SetVolume(volume);
}

int CFilePlayer::GetVolume(long& volume) {
  CFileReaderThread* t = Current();
  if (t == nullptr) return 0;
  // For a remote file volume keeps the value the caller put in.
  if (m_bNetFile) return 1;
  return t->GetVolume(volume);
}

// Looks at the local pointer directly, so it gives 0 during remote playback.
int CFilePlayer::SetAntiSplit(int flag) {
  return m_pReadAVIFileThread != nullptr ? m_pReadAVIFileThread->SetAntiSplit(flag) : 0;
}

Player_Status CFilePlayer::GetStatus() { return m_emPlayerStatus; }

Player_Status CFilePlayer::GetPlayerStatus() { return m_emPlayerStatus; }

File_Type CFilePlayer::GetFileType() { return m_emFileType; }

int CFilePlayer::SetPlayerFrame(int on) {
  if (m_emFileType == FILE_TYPE_NONE) return 0;
  // Turning stepping off changes nothing here: playback stays paused until PauseFile or PlayFile
  // resumes it.
  if (!on) return 1;
  CFileReaderThread* t = Current();
  if (t == nullptr) return 0;
  // Stepping always happens paused.
  if (m_emPlayerStatus != PLAYER_PAUSED) PauseFile();
  t->SetPlayerFrame(on);
  return 1;
}

int CFilePlayer::SnapShot(CString path, int jpeg, int quality) {
  if (m_emFileType == FILE_TYPE_NONE || path.IsEmpty()) return 0;
  // Quality counts only for JPEG: jpeg 1 with quality 101 is refused, while jpeg 0 with 101
  // passes.
  if (jpeg != 0 && (quality < 0 || quality > 100)) return 0;
  CValidFunction::CreatePathForFile(path);
  CFileReaderThread* t = Current();
  return t != nullptr ? t->SnapShot(path, jpeg, quality) : 0;
}
