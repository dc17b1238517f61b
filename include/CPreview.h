// Live view of one device channel: owns the device session, reassembles its
// RTP packets into frames, decodes them and draws them into the host's
// window at the frame rate, plays the device's audio and records what it
// shows into an MP4 file, with pre-record.
//
// The host's draw callback (set on a renderer) must not start, stop or
// record on the view that calls it.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "CAV_PLAY_G711Codec.h"
#include "CAmrDecoder.h"
#include "CDxAudioOut.h"
#include "CMP4Write.h"
#include "CRTSPProtocol.h"
#include "CVideoDecode.h"
#include "IRtspEvent.h"
#include "NVR_CONNECT_S.h"
#include "NVSMessages.h"
#include "PREVIEW_CONNECT_S.h"
#include "RTSP_CONNECT_S.h"
#include "platform/cstring.h"
#include "platform/kernel.h"
#include "platform/types.h"

class CDIRECTXDraw;
class CPreRecordMgn;
struct NvsPicture;
class RtpDepacketizer;

// Messages: WM_PACKETLOSS (0x464) to the message window, WM_RTSP_ABNORMAL
// (0x470) to the draw window, see NVSMessages.h.

class NVS_API CPreview : public IRtspEvent {
 public:
  CPreview();
  virtual ~CPreview();
  CPreview(const CPreview&) = delete;
  CPreview& operator=(const CPreview&) = delete;

  // ---- IRtspEvent (called by the session's threads, not by hosts) ----
  void OnPacketLoss() override;
  void OnSocketClosedByServer() override;

  // ---- start and stop (host calls) ----
  // Starts the view on a host thread: connects, authenticates, sets up and
  // plays the stream, then decodes and draws into pConnect->hDrawWnd at the
  // frame rate on threads of its own. The record is copied; the caller may
  // clear the password after the call. Results:
  // 0, or 1001 (bad record), 1012 (connect), 1013 (authentication),
  // 1014 (stream set-up), 1036 (buffers, decoder, display, audio), -1.
  int StartPreview(PREVIEW_CONNECT_S* pConnect);
  // The same start through a recorder's channel.
  int StartNvrPreview(NVR_CONNECT_S* pConnect);
  // Stops the view and joins its threads, on a host thread; the freed heap
  // pages go back to the system (at most once a second). Always 1.
  int StopPreview();

  // ---- the steps of a start, public for the library's own threads; a host
  // does not call them ----
  int CheckPreviewConnect(PREVIEW_CONNECT_S* pConnect);
  int CheckNvrConnect(NVR_CONNECT_S* pConnect);
  int NewRawDataMem();
  int InitVideoInfo(int nWidth, int nHeight, int nFrameRate, CString strCodec);
  int InitAudioInfo(int nChannels, int nSampleRate, int nBits, int nCodec);
  int InitPreview();
  int InitDisplay(HWND hWnd, int nWidth, int nHeight, CRTSPProtocol* pProtocol);
  int InitAudioOut();
  UINT CreateTimer(UINT nMilliseconds);
  void DestroyTimer();
  static void TimerHandler(UINT uTimerID, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1, DWORD_PTR dw2);

  // ---- state (host calls) ----
  // 1 while started.
  int IsPreview();
  // 1 once stream data arrived; stays 1 after a notice until StopPreview.
  int IsConnected();
  // 1 while the session is authenticated or streaming.
  int IsPassAuth();
  // The view's session (owned by the view), for the command classes.
  CRTSPProtocol* GetRTSPProtocolPointer();
  void SleepUsecond(unsigned long nMicroseconds);
  int GetCodecID(CString strCodec);

  // ---- packets and frames (the library's receive and draw threads; not
  // host calls) ----
  static unsigned int CallBackFuncRTP(unsigned char* pPacket, int nLength, int bVideo, void* pUser);
  int Decode(unsigned char* pPacket, int nLength, int bVideo);
  int IsMpeg4IFrame(BYTE* pData, int nLength);
  int DecDraw(BYTE* pData, int nLength, int bVideo, int bKey, DWORD dwTimeStamp);
  int InitDecode(int nWidth, int nHeight);
  void OnTimerDraw();
  int DrawYuvImage(BYTE* pPicture);
  void SetImageBufferThreshhold(int nThreshold);
  void SetRealTime(int bRealTime);

  // ---- recording (host calls) ----
  // Records what the view shows into an MP4 file (pre-recorded frames
  // first), making the path's folders. 1 started, 0 not (not started, empty
  // path, file not created).
  int StartRecord(CString strPath);
  // Always 1.
  int StopRecord();
  int IsRecording();
  // 1 with the size while recording, else 0.
  int GetRecordFileSize(__int64* pSize);
  int GetRecordFileExt(CString& strExt);
  // Keeps the last nSeconds (1..3600) for the next StartRecord. 1 done (also
  // for bEnable 0), 0 not started or out of range.
  int SetPreRecord(int bEnable, int nSeconds);
  void PushPreRecordFrame(int bVideo, BYTE* pData, int nLength, DWORD dwTimeStamp);
  void PopPreRecordFrameToFile();

  // ---- settings (host calls) ----
  int StartAssistPreview(HWND hWnd, int bEnable);
  // Plays (1) or mutes (0) the device's audio on the named output ("" the
  // default). The sound card is used only when the host chose
  // NvsAudioSetBackend(NVS_AUDIO_SDL2) before; otherwise the virtual device.
  void StartAudioOut(int bEnable, CString strDevice);
  unsigned int GetVideoWidth();
  unsigned int GetVideoHeight();

  // Display settings, on any host thread. Kept for the renderers made later
  // and given to the main renderer when there is one.
  void SetStretchMode(int nMode);
  // 0 before the first picture (the rectangle still reaches the renderer
  // made then), else 1.
  int SetOffSetRect(CRect rcOffset);
  // For renderers made later; 1.
  int SetAntiSplit(int bAntiSplit);
  int SetYUVDrawMode(int nMode);
  // The part of the picture shown (empty: all); 0 before the first picture,
  // else the renderer's result.
  int SetVideoZoomRect(CRect rcZoom);
  void SetOverlayDestColorkey(DWORD dwColor);
  // Draws the last picture again; 0 before the first picture.
  int RefreshVideo();
  // Writes the last picture drawn to a file (type 0 BMP, else JPEG of the
  // quality 0..100), making the path's folders; 1 written, 0 not.
  int SnapShot(CString strPath, int nType, int nQuality);
  // The last picture as JPEG into the host's buffer (see
  // CDIRECTXDraw::CaptureJPEGPicture); 0 before the first picture.
  int CaptureJPEGPicture(DWORD dwQuality, char* pBuffer, DWORD dwBufferSize, DWORD* pLength);
  // Whether the window would be shown through an overlay (1) or not (0);
  // asked of a renderer of its own.
  int IsUsingOverlay(HWND hWnd);
  // Process-wide: while not 0 no renderer draws or saves pictures.
  static void SetWTSSessionState(int nState);
  // 1 stops decoding (the stream and a recording go on) and blacks the
  // window out; 0 redraws the last picture, new ones from the next key
  // frame. Result 1.
  int EnterBackMode(int bBack);
  int IsBackMode();
  int IsAudioOut();
  // Pictures go to the callback as RGB24 (width x height x 3 bytes, on the
  // receive thread) instead of the window; NULL draws again. After the call
  // returns the previous callback is not called any more.
  void SetRGBDataCallback(RGBDataCallback pCallback, void* pUser);
  int IsSourceFilter();
  // Outlines the grid's cells on the pictures; lost when the decoder is made
  // again (a new start, a new size).
  void SetMotionDetectionGrid(bool bEnable, CString strGrid);

  // ---- session pass-through ----
  int SetSelectTimeOut(UINT nSeconds);
  // 0 when the text holds CR, LF or NUL.
  int SetRtspExt(CString strExt);
  void SetDisconnectFlag();
  int GetABCPort();
  uint32_t GetFileDuration();
  // Seconds from the start of a device recording; the session's result.
  int SeekToDuration(unsigned int nSeconds);
  // The play position in seconds.
  unsigned int GetNowDuration();
  void Suspend();
  void Resume();

 protected:
  static unsigned _CheckRtspStatusCB(void* pParam);
  void CheckRtspStatus();

  // The most pictures queued for the draw timer.
  enum { kPictureBuffers = 15 };
  enum { kFrameBufferSize = 0x200000, kPcmBufferSize = 4096 };

 private:
  friend class CPreviewTestPeer;

  static int DepacketizerSink(void* owner, BYTE* data, int length, int isVideo, int isKey, DWORD timestamp);
  static int DepacketizerEncoding(void* owner);
  static void DepacketizerLoss(void* owner);
  static int DepacketizerFrameRate(void* owner);
  int StartPreviewLocked(PREVIEW_CONNECT_S* pConnect, bool& bFailed);
  int StartNvrPreviewSteps(NVR_CONNECT_S* pConnect);
  void HandleServerClose();
  int DecodeAudio(BYTE* pData, int nLength);
  void ShowPicture(BYTE* pPicture);
  void DrawPicture(const std::shared_ptr<NvsPicture>& picture);
  void InitAssistRenderer(int width, int height);
  void RecordFrame(int bVideo, BYTE* pData, int nLength, DWORD dwTimeStamp);
  void ReleaseOwned();
  HWND DrawWindow() const;
  int FrameIntervalMs() const;
  void ClearCredentials();

  // Fields in the order of the view's model.
  // Decoded pictures waiting for the draw timer, oldest first, held by
  // reference (the decoder writes its next pictures elsewhere); the free
  // buffers are the decoder's picture pool.
  std::deque<std::shared_ptr<NvsPicture>> m_FilledQueue;
  int m_bBuffering;
  int m_nImageThreshold;
  CCriticalSection m_csPicture;  // the picture lock (recursive)
  CRTSPProtocol m_RTSPProtocol;
  std::atomic<int> m_nVideoWidth;
  std::atomic<int> m_nVideoHeight;
  std::atomic<int> m_bRealTime;
  RTSP_CONNECT_S m_stConnect;
  int m_nYUVDrawMode;
  int m_nStretchMode;
  CRect m_rcOffset;
  std::atomic<int> m_nFrameRate;
  CString m_strVideoCodec;
  int m_bAmr;
  int m_nAudioChannels;
  int m_nAudioSampleRate;
  int m_nAudioBits;
  int m_nAudioCodec;
  std::atomic<int> m_bAudioOut;
  CString m_strAudioDevice;
  CDxAudioOut m_AudioOut;
  CAV_PLAY_G711Codec m_G711;
  BYTE* m_pPcmBuffer;
  CVideoDecode* m_pDecoder;
  CDIRECTXDraw* m_pDirectDraw;
  CDIRECTXDraw* m_pDirectDrawAssist;
  int m_bAssist;
  HWND m_hAssistWnd = nullptr;
  std::atomic<int> m_bBackMode;
  CMP4Write m_MP4Write;
  std::atomic<int> m_bRecording;
  std::atomic<int> m_bRunning;
  CCriticalSection m_csObject;  // the object lock (recursive)
  CAmrDecoder m_AmrDecoder;
  BYTE* m_pFrameBuffer;
  std::unique_ptr<RtpDepacketizer> m_pDepacketizer;  // frame length, key flag, tables
  int m_bWaitKeyFrame;
  int m_bParamSetsWritten;
  std::string m_strMpeg4Config;  // MPEG-4 configuration still to go before the first recorded VOP
  CPreRecordMgn* m_pPreRecord;
  int m_bAntiSplit;
  UINT m_nTimerId;
  HANDLE m_hWatchdog;
  std::atomic<int> m_bWatchdogStop;
  int m_nWatchdogTicks;
  std::atomic<uint64_t> m_nBytesReceived;
  uint64_t m_nBytesAtCheck;
  std::atomic<HWND> m_hNoticeWnd;
  std::atomic<int> m_bConnected;
  RGBDataCallback m_pRGBCallback;
  void* m_pRGBUser;
  std::atomic<unsigned int> m_nPlayPosition;

  // Start and stop, the watchdog's stop after a server close included, one
  // at a time (the packet path never takes it).
  std::recursive_mutex m_StartStopLock;
  std::atomic<int> m_bCloseRequested;
};
