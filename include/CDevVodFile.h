// Plays one recording stored on a device: its own stored-recording session
// streams the recording; each frame is reassembled, decoded and drawn on the
// session's receive thread as it comes (the device paces the stream), audio
// (G.711 or AMR) is played, raw and decoded frames go to host callbacks, and
// the stream can be copied into an MP4 file. Pause, speed and seek are
// requests to the device.
//
// Host callbacks run on the session's receive thread. They may call StopVod
// (the stop completes at the next StartVod, StopVod or destruction on a host
// thread); requests that wait for a device reply are refused there. Do not
// destroy the player from its own callback.
#pragma once

#include <atomic>
#include <memory>

#include "CAV_PLAY_G711Codec.h"
#include "CAmrDecoder.h"
#include "CDIRECTXDraw.h"
#include "CDevVodProtocol.h"
#include "CDxAudioOut.h"
#include "CMP4Write.h"
#include "CVideoDecode.h"
#include "VodRecords.h"
#include "platform/cstring.h"
#include "platform/kernel.h"
#include "platform/types.h"

class RtpDepacketizer;
class NvsSendStop;

class NVS_API CDevVodFile {
 public:
  CDevVodFile();
  virtual ~CDevVodFile();
  CDevVodFile(const CDevVodFile&) = delete;
  CDevVodFile& operator=(const CDevVodFile&) = delete;

  // ---- start and stop (host thread) ----
  // 0, -1 (no record, address or name, unusable text, or called from a
  // callback), 1012 connect, 1013 description, 1014 stream set-up, 1036
  // decoder, display, audio or a described size outside 1..8191.
  int StartVod(VOD_FILE_CONNECT_S* pConnect);
  // Stops the session, copy, audio, decoder and renderer; returns 1.
  int StopVod();
  // A connection test: 0 when the device accepts the connection, 1012 not.
  int Login(VOD_FILE_CONNECT_S* pConnect);

  // ---- playback control (host thread; requests to the device) ----
  // 1 when the device confirmed the pause (pause != 0) or resume.
  int PauseVod(int bPause);
  int IsVodPause() { return m_bPause; }
  int SetSpeed(int nSpeed);
  int GetSpeed(int& nSpeed);
  int SeekToFrame(unsigned long nFrame);
  int SeekToDuration(unsigned long nSeconds);
  unsigned long GetNowVideoFrame();
  unsigned long GetNowDuration();
  unsigned long GetFileDuration();
  unsigned long GetVideoFrames();
  unsigned long GetAudioFrames();
  // The description's video: size, frame rate (truncated), frames, codec name; 1.
  int GetFileVideoInfo(int& nWidth, int& nHeight, int& nFrameRate, unsigned long& nFrames, CString& strCodec);
  // hasAudio = audio frames != 0; 1.
  int GetFileAudioInfo(int& bHasAudio, unsigned long& nFrames, long& nCodec, long& nChannels, long& nSampleRate,
                       long& nBits);
  // Kept across starts; passed to the session.
  int SetSelectTimeOut(unsigned int nSeconds);
  void SetDisconnectFlag();
  CDevVodProtocol* GetRTSPProtocolPointer() { return &m_Session; }
  int IsVod() { return m_bPlaying; }
  int IsRecording() { return m_bRecording; }
  int IsAudioOut() { return m_bAudioOut; }
  int IsBackMode() { return m_bBackMode; }

  // ---- display and audio (host thread) ----
  int SetYUVDrawMode(int nMode);
  void SetStretchMode(int nMode);
  int SetOffSetRect(CRect rc);
  int SetVideoZoomRect(CRect rc);
  int SetDrawCallBack(DrawCallBack fn, long lFirst, long lSecond);
  int RefreshVideo();
  int EnterBackMode(int bOn);
  // Writes the picture shown now (JPEG when bJpeg, else BMP); 1 or 0. The
  // snapshot message follows once the file exists.
  int SnapShot(CString strPath, int bJpeg, int nQuality);
  void StartAudioOut(int bOn, CString strDevice);
  int SetVolume(long nVolume);
  int GetVolume(long& nVolume);

  // ---- callbacks and messages ----
  // fn(second, data, size, info, first) on the receive thread; 1.
  int SetDecodeCallBack(DecodeCallBack fn, long lFirst, long lSecond);
  int SetRawDataCallBack(RawDataCallBack fn, long lFirst, long lSecond);
  // 1/4 the session's loss notice, 2 snapshot, 3 recording finished; 1.
  int SetMessage(long nType, HWND hWnd, UINT nMessage, long lValue);

  // ---- copy into MP4 ----
  int StartRecord(CString strPath);
  int StopRecord();
  // 1 with the size while recording, else 0.
  int GetRecordFileSize(__int64* pSize);
  int GetRecordFileExt(CString& strExt);

  int GetCodecID(CString strName);

  // The packet handler (the session's RTP callback).
  static unsigned int CallBackFuncRTP(unsigned char* pPacket, int nLength, int bVideo, void* pUser);

 protected:
  int CheckPreviewConnect(VOD_FILE_CONNECT_S* pConnect);
  int InitPreview();
  int InitDecode(int nWidth, int nHeight);
  int InitDisplay(HWND hWnd, int nWidth, int nHeight);
  int InitAudioOut();
  int InitVideoInfo(int nWidth, int nHeight, int nFrameRate, CString strCodec);
  int InitAudioInfo(int nChannels, int nSampleRate, int nBits, int nCodec);
  int DecDraw(BYTE* pData, int nLength, int bVideo, int bKey, DWORD dwTimeStamp);
  void DealDecodeCallBack(BYTE* pData, int nLength, DWORD dwTimeStamp, int nType, int nWidth, int nHeight);
  void DealRawDataCallBack(BYTE* pData, int nLength, DWORD dwTimeStamp, int bVideo, int bKey);
  void SendCustomMsg(HWND hWnd, long nMessage, unsigned int wParam, long lParam);
  int IsMpeg4IFrame(BYTE* pData, int nLength);

  enum { kFrameBufferSize = 524288, kPcmBufferSize = 4096 };

 private:
  friend class CDevVodFileTestPeer;
  static int DepacketizerSink(void* owner, BYTE* data, int length, int isVideo, int isKey, DWORD timestamp);
  static int DepacketizerEncoding(void* owner);
  static void DepacketizerLoss(void* owner);
  void DecodeAudio(BYTE* pData, int nLength, DWORD dwTimeStamp);
  void DecodeVideo(BYTE* pData, int nLength, int bKey, DWORD dwTimeStamp);
  void ShowPicture(DWORD dwTimeStamp);
  void ReleaseMedia();
  void ClearCredentials();
  void ApplyHostSettings();
  void SendMessageOut(HWND hWnd, UINT nMessage, WPARAM wParam, LPARAM lParam);

  CDevVodProtocol m_Session;  // first, so it is destroyed last
  VOD_FILE_CONNECT_S m_stConnect;
  int m_nYUVDrawMode;
  int m_nStretchMode;
  CRect m_rcOffset;
  std::atomic<int> m_nWidth;
  std::atomic<int> m_nHeight;
  std::atomic<int> m_nFrameRate;
  CString m_strCodec;
  int m_nAudioChannels;
  int m_nAudioSampleRate;
  int m_nAudioBits;
  int m_nAudioCodec;
  std::atomic<int> m_bAudioOut;
  CDxAudioOut m_AudioOut;
  CAV_PLAY_G711Codec m_G711;
  BYTE* m_pPcmBuffer;
  CVideoDecode* m_pDecoder;
  CDIRECTXDraw* m_pDirectDraw;
  std::atomic<int> m_bBackMode;
  CMP4Write m_MP4Write;
  std::atomic<int> m_bRecording;
  std::atomic<int> m_bPlaying;
  CCriticalSection m_csLock;  // recursive: DecDraw, the copy, the callbacks, renderer and decoder
  BYTE* m_pFrameBuffer;
  std::unique_ptr<RtpDepacketizer> m_pDepacketizer;  // assembled length, start code, tables, key flag
  std::atomic<int> m_bDecoderRestart;
  DecodeCallBack m_pfnDecode;
  long m_lDecodeFirst, m_lDecodeSecond;
  RawDataCallBack m_pfnRaw;
  long m_lRawFirst, m_lRawSecond;
  HWND m_hSnapWnd;
  UINT m_nSnapMsg;
  long m_lSnapValue;
  HWND m_hRecordWnd;
  UINT m_nRecordMsg;
  long m_lRecordValue;
  CString m_strRecordFile;
  std::atomic<int> m_bPause;
  CAmrDecoder m_AmrDecoder;
  std::atomic<int> m_bAmr;

  // ---- our own ----
  unsigned int m_nHostTimeOut;  // 0: not set by the host
  bool m_bHostNotice;
  HWND m_hNoticeWnd;
  UINT m_nNoticeMsg;
  long m_lNoticeValue;
  std::atomic<int> m_bStopMark;      // a stop asked from a callback: nothing more is decoded
  std::atomic<int> m_bReleasePending;  // decoder, renderer and copy still to be released
  std::unique_ptr<NvsSendStop> m_pSendStop;  // sends made on the receive thread
};
