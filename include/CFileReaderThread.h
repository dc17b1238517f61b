// What the local and the remote file reader threads share: the set-up after
// the container was opened, the AVI and MP4 playback loops, the pacing wait,
// the transport operations and the stop handshake.
//
// A derived class opens the container (AVI through its own container object,
// MP4 through m_MP4Read), supplies the AVI container calls and chooses the
// behaviour differences of its kind through a ReaderPolicy.
//
// Threads: Run is the reader thread; every public member runs on the
// caller's thread. The stream and draw callbacks run on the reader thread
// (the draw callback also on the caller's thread during an AVI single step or
// RefreshVideo); they must not stop, restart or delete the player and must
// not wait for the host's thread.
#pragma once

#include <atomic>

#include "CAV_PLAY_G711Codec.h"
#include "CDIRECTXDraw.h"
#include "CDxAudioOut.h"
#include "CMP4Read.h"
#include "CThreadEx.h"
#include "CVideoDecode.h"
#include "FilePlayerTypes.h"
#include "MP4Records.h"
#include "NVSMessages.h"
#include "platform/cstring.h"
#include "platform/kernel.h"
#include "platform/types.h"

// Stream parameters of an open AVI record, as the container reports them.
struct NvsAviStreamInfo {
  int width = 0;
  int height = 0;
  double fps = 0;
  long frames = 0;
  CString compressor;
  long audioChunks = 0;
  int audioFormat = 0;
  int audioChannels = 0;
  long audioRate = 0;
  int audioBits = 0;
};

// Where the remote reader behaves unlike the local one.
struct ReaderPolicy {
  bool remote;  // the file is read over the transfer protocol
  // AVI loop: one decode per chunk, no H.264 NAL test, every picture drawn.
  bool drawEveryAviPicture;
  // MP4 loop: resynchronise to the clock at every rate, not only at 1.0.
  bool resyncAtEveryRate;
  // MP4 loop: an audio read of no bytes ends playback; no stream callback.
  bool audioEndEndsPlayback;
  // FillFileInfo keeps an MP4 frame rate of 0 (the file then fails).
  bool keepZeroMp4Fps;
  // No overlay colour key, no host messages, no SeekToDuration trace;
  // StartAudioOut also empties the output; RefreshVideo is the renderer's.
  bool plainRenderer;
};

class NVS_API CFileReaderThread : public CThreadEx {
 public:
  CFileReaderThread(const CFileReaderThread&) = delete;
  CFileReaderThread& operator=(const CFileReaderThread&) = delete;
  ~CFileReaderThread() override;

  // The thread body: the AVI or the MP4 loop (reader thread).
  int Run() override;
  int ExitInstance() override { return 0; }

  // Construction succeeded; playback may run.
  int IsInitSuccess() { return m_bInitSuccess; }
  // 1 when the file is read as MP4.
  int IsMP4();
  int IsRemote() const { return m_Policy.remote ? 1 : 0; }

  // Stream information: 1, or 0 when no file is open.
  int GetFileVideoInfo(int& width, int& height, int& frameRate, long& frames, CString& fourCC);
  int GetFileAudioInfo(int& hasAudio, long& audioFrames, long& format, long& channels, long& rate,
                       long& bits);
  // Whole seconds.
  unsigned long GetFileDuration() { return m_dwFileDuration; }
  // The frame rate (frames per second), not the frame count.
  int GetVideoFrames() { return m_nFrameRate; }
  // Picture size as last drawn (follows a size change in the stream).
  int GetVideoSize(unsigned& width, unsigned& height);

  // Audio output switched on by the host.
  int IsAudioOut() { return m_bAudioOut; }
  // Switches audio on (to the named device) or off; nothing without audio.
  void StartAudioOut(int on, CString device);
  int SetVolume(long volume);
  int GetVolume(long& volume);

  // Renderer settings, passed to the renderer when there is one.
  void SetStretchMode(int mode);
  int SetOffSetRect(CRect rect);
  int SetVideoZoomRect(CRect rect);
  int SetDrawCallBack(DrawCallBack fn, long first, long second);
  int SetAntiSplit(int flag);
  // Draws the last decoded picture again: the draw result, or 0.
  int RefreshVideo();
  // The renderer's snapshot result (0 without a renderer); the host's
  // snapshot message is sent (not posted) with the path text afterwards.
  int SnapShot(CString path, int jpeg, int quality);
  // Type 1: host stop message; type 2: host snapshot message. 1.
  int SetMessage(long type, long window, long message, long value);

  // ---- transport ----
  int SetFastForward(double rate);
  double GetFastForward() { return m_dRate; }
  int SetSpeed(int speed);
  int GetSpeed(int& speed);
  int SeekToFrame(long frame);
  int SeekToDuration(unsigned long seconds);
  unsigned long GetNowDuration();
  void SetPlayerForward(int forward);
  // -1 for an AVI file (paused by suspending the thread), else 0.
  int Pause(int on);
  // One more picture: AVI on the caller's thread (the reader is parked), MP4
  // through the loop.
  void SetPlayerFrame(int on);

  static const double m_arrRate[12];

 protected:
  CFileReaderThread(const ReaderPolicy& policy, const char* traceSource, HWND msgWnd, HWND drawWnd,
                    int yuvDrawMode, StreamDataCallback fn, void* user);

  // ---- supplied by the derived class (AVI container calls) ----
  virtual bool AviOpen() = 0;  // an AVI record is open
  virtual void AviInfo(NvsAviStreamInfo& info) = 0;
  virtual int AviReadData(char* video, long videoMax, char* audio, long audioMax, long* length,
                          int forward) = 0;
  virtual int AviSetVideoPosition(long frame, long* length) = 0;
  virtual int AviGetVideoPosition(long* frame, long* length) = 0;

  // Set-up once the container is open (steps after the open): posts the stop
  // code of the first failure. mp4: the file was opened by m_MP4Read.
  void Setup(bool mp4);
  // Posts the stop code (and the host stop message, when set).
  int PostStopMsg(int code);
  // Stops the reader thread and releases everything that it uses, except
  // the derived class's container (the derived destructor calls this first).
  void Teardown();

  int FillFileInfo();
  int IsSupportFileDecode(CString fourCC);
  DECODE_FILE_E GetFileDecoderType(CString fourCC);
  int InitDecode(int width, int height, DECODE_FILE_E type);
  int InitDisplay(HWND window, int width, int height);
  int InitAudioOut();
  void MSleep(long ms);
  int Run_avi();
  int Run_mp4();
  int IsSupportSpeed(int speed) { return speed >= -5 && speed <= 5 ? 1 : 0; }

  // Decoded picture of w x h, drawn when it has the renderer's size (the
  // renderer is made again at a new size). Under m_csPicture.
  int DrawPicture(BYTE* picture, int width, int height);
  // The decoder's last picture size, after a successful decode.
  void DecodedSize(int& width, int& height);
  void Reposition();
  void Trace(int line, int level, const char* format, ...) NVS_PRINTF(4, 5);

  ReaderPolicy m_Policy;
  const char* m_pszTraceSource;
  StreamDataCallback m_pfnStreamData;
  void* m_pStreamUser;
  CString m_strFileName;
  CMP4Read m_MP4Read;
  tagMP4VideoInfo m_MP4VideoInfo;
  tagMP4AudioInfo m_MP4AudioInfo;
  CCriticalSection m_csRead;     // container, clocks, show time, last frame
  CCriticalSection m_csPicture;  // decode + draw
  DWORD m_dwClockTick;
  DWORD m_dwClockBase;
  DWORD m_dwShowTime;
  int m_nLastFrameNo;
  std::atomic<int> m_nRateIndex;
  int m_nSavedRateIndex;
  int m_bVideoPending;
  int m_bAudioPending;
  CEvent m_evWake;
  std::atomic<int> m_bAudioGate;
  HWND m_hMsgWnd;
  HWND m_hDrawWnd;
  std::atomic<int> m_bAudioOut;
  CString m_strAudioDevice;
  CDxAudioOut m_AudioOut;
  CAV_PLAY_G711Codec m_G711Codec;
  CVideoDecode* m_pVideoDecode;
  CDIRECTXDraw* m_pDirectXDraw;
  std::atomic<int> m_bSingleFrame;
  std::atomic<int> m_bForward;
  std::atomic<double> m_dRate;
  int m_nFrameInterval;
  DWORD m_dwSleepMark;
  DWORD m_dwLastDraw;
  std::atomic<int> m_bInitSuccess;
  std::atomic<int> m_bStopping;
  std::atomic<int> m_bBusy;
  BYTE* m_pVideoBuf;
  BYTE* m_pAudioBuf;
  BYTE* m_pPcmBuf;
  DWORD m_dwFileDuration;
  int m_nVideoFrames;
  int m_nFrameRate;
  CString m_strFourCC;
  int m_nAudioFrames;
  int m_nAudioFormat;
  int m_nAudioChannels;
  int m_nAudioRate;
  int m_nAudioBits;
  int m_bHasAudio;
  DECODE_FILE_E m_emDecodeType;
  std::atomic<int> m_bWaitKeyFrame;
  int m_nStopMsg;
  HWND m_hStopMsgWnd;
  int m_nSnapMsg;
  HWND m_hSnapMsgWnd;
  int m_nMsgValue;
  std::atomic<int> m_bStepMode;
  std::atomic<int> m_bStepPending;
  int m_nYUVDrawMode;
  int m_nStretchMode;
  CRect m_rcOffset;
  std::atomic<int> m_nVideoWidth;
  std::atomic<int> m_nVideoHeight;
  int m_bRendererSized;  // the renderer was made at m_nVideoWidth x m_nVideoHeight

  enum { kVideoBufSize = 622080, kAudioBufSize = 5120 };
};
