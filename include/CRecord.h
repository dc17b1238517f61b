// Stream recorder: records one device stream into MP4 files without showing
// it. Owns its device session, reassembles the stream's frames, writes them
// into files under a recording root (one folder per date and device), switches
// files at a fixed interval, keeps an optional pre-record buffer and reports
// the device's and the recording's state to a host window by posted messages
// (WM_DEV_STATUS, WM_REC_STATUS, WM_DEV_NODATA, and the session's
// WM_PACKETLOSS). A watchdog thread runs from construction to destruction:
// it switches files, notices an online device that sends nothing, and handles
// broken connections.
//
// Files of the process's current folder: "SavedFiles1.txt" (one line per
// finished file, shared by every recorder) and "RecordLog(<address>).txt"
// (shared by the recorders of one address).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "CMP4Write.h"
#include "CRTSPProtocol.h"
#include "IRtspEvent.h"
#include "RTSP_CONNECT_S.h"
#include "RecordTypes.h"
#include "SessionTypes.h"
#include "platform/cstring.h"
#include "platform/kernel.h"
#include "platform/types.h"

class CPreRecordMgn;
class RtpDepacketizer;
class RecordLogFile;

class NVS_API CRecord : public IRtspEvent {
 public:
  // Starts the watchdog thread.
  CRecord();
  // Finishes the current file, stops the session and the watchdog.
  virtual ~CRecord();
  CRecord(const CRecord&) = delete;
  CRecord& operator=(const CRecord&) = delete;

  // ---- IRtspEvent (session threads; only note the event for the watchdog) ----
  void OnPacketLoss() override;
  void OnSocketClosedByServer() override;

  // ---- connection ----
  // Host thread, blocks while connecting: stops an earlier run, connects to
  // address:port, authenticates and starts the stream; with autoStart a
  // recording starts too. 0, or 1012 (connect, also for a text over 259
  // characters), 1013 (authentication), 1014 (stream set-up), 1036
  // (buffers or watchdog), -1. videoFolder and spare are not used: the
  // recording root is the one given to SetVideoPath.
  int StartSvr(HWND hMsgWnd, CString strVideoFolder, CString strAddress, CString strStreamName, Record_Type emType,
               int bAutoStart, int nSpare, CString strUser, CString strPassword, int nPort,
               Connect_Type emConnectType, CString strDDNS);
  // Host thread: stops the recording and the session; always 1.
  int StopSvr();
  // Any thread: makes the session's blocked steps end before a StopSvr;
  // nothing after it counts as a broken connection.
  void SetStopSvrFlag();
  // The window of every message; the session's notice goes there with 0x464.
  // Returns the session's result.
  int InitMsgWnd(HWND hWnd);
  // The host's number in the status texts ("rtsp://address/stream/<id>").
  void SetTaskId(unsigned long dwTaskId);
  unsigned long GetTaskId();
  // The kind of the next file; 1.
  int SetRecordType(Record_Type emType);
  Record_Type GetRecordType();
  // The device state (any thread).
  Device_Status GetDeviceStatus();
  // The recording state (any thread).
  Record_Status GetRecordStatus();
  // 1 while a file is recorded.
  int IsRecording();
  // Bytes received since construction, in groups of three digits.
  CString GetBytesReceived();
  // Bytes handed to the current file, "%3d,%03d,%03d".
  CString GetBytesSaved();

  // ---- files ----
  // The host's name for the device (used from the next file on); '/', '\'
  // and control bytes become '-'.
  void SetDeviceKey(const CString& strKey);
  // The recording root; made when missing. 0 when it can be neither found
  // nor made. A new root restarts a running recording there at once.
  int SetVideoPath(CString strFolder);
  // Starts recording into a new file (or, after a broken connection, goes on
  // with the file left open). 1/0.
  int StartRecord();
  // Stops recording; after a broken connection the file stays open for the
  // next start. Always 1 (the argument is not used).
  int StopRecord(int nReason);
  // Stops recording and finishes the file even after a broken connection.
  void StopRecordForced();
  // File switching interval in minutes, 1..35791; 0 (unchanged) otherwise.
  int SetSwitchTime(unsigned long nMinutes);
  // Keeps the last seconds (1..3600) of the stream for the start of each
  // file; on 0 removes the buffer (1). 0 while the device is not online
  // (StopSvr and StartSvr remove the buffer).
  int SetPreRecord(int bEnable, int nSeconds);
  // ext = "mp4"; 1.
  int GetRecordFileExt(CString& strExt);
  // One line of the recorder's log (dropped while no address is known).
  void Log(CString strText);

  // The packet handler registered with the session (session threads).
  static unsigned int CallBackFuncRTP(unsigned char* pPacket, int nLength, int bVideo, void* pUser);

 protected:
  int NewRawDataMem();
  int IsMpeg4IFrame(BYTE* pFrame, int nLength);
  int DecDraw(BYTE* pData, int nLength, int bVideo, DWORD dwTimeStamp);
  int InitVideoInfo(int nWidth, int nHeight, int nFrameRate, CString strCodec);
  int InitAudioInfo(int nChannels, int nSampleRate, int nBits, int nCodec);
  void SendDevStatusMsg(Device_Status emStatus);
  int SendRecStatusMsg(Record_Status emStatus, CString strFile);
  static unsigned _CheckRecordStatusCB(void* pParam);
  void CheckRecordStatus();
  void OnDeviceConnectionAbnormalBroken();
  void OnTickCounterChanged();
  CString FormatRecType(Record_Type emType);
  CString FormatNewFile();
  int SwitchMPEG4File();
  void PushPreRecordFrame(int bVideo, BYTE* pData, int nLength, DWORD dwTimeStamp);
  int PopPreRecordFrameToFile();

 private:
  friend class CRecordTestPeer;

  int WriteFrame(int bVideo, BYTE* pData, int nLength, DWORD dwTimeStamp);
  int IsFileExist();
  static int DepacketizerSink(void* owner, BYTE* data, int length, int isVideo, int isKey, DWORD timestamp);
  static int DepacketizerEncoding(void* owner);
  static void DepacketizerLoss(void* owner);
  CString StatusText();
  CString StreamIdentity();
  void HandlePendingEvents();
  void ClearCredentials();
  int StartSvrSteps(HWND hMsgWnd, const CString& strAddress, const CString& strStreamName, int bAutoStart,
                    const CString& strUser, const CString& strPassword, int nPort, Connect_Type emConnectType,
                    const CString& strDDNS);

  enum { kEventPacketLoss = 1, kEventSocketClosed = 2 };

  // Members in the order of the recorder's model; the session comes first so
  // that it is destroyed last.
  CRTSPProtocol m_RTSPProtocol;
  RTSP_CONNECT_S m_stConnect;
  BYTE* m_pFrameBuffer;
  std::unique_ptr<RtpDepacketizer> m_pDepacketizer;  // assembled length, tables
  std::atomic<HWND> m_hMsgWnd;
  int m_nVideoWidth;
  int m_nVideoHeight;
  int m_nFrameRate;
  CString m_strVideoCodec;
  int m_nAudioChannels;
  int m_nAudioSampleRate;
  int m_nAudioBits;
  int m_nAudioCodec;
  CMP4Write m_MP4Write;
  CString m_strVideoPath;
  DWORD m_dwSwitchTime;
  CString m_strStreamName;
  CString m_strDevIP;
  int m_nSpare;
  Record_Type m_emRecType;
  std::atomic<int> m_emDevStatus;
  std::atomic<int> m_emRecStatus;
  CCriticalSection m_csLock;  // the recorder lock (recursive)
  CString m_strCurFile;
  Record_Status m_emLastRecStatus;
  CString m_strLastRecFile;
  CPreRecordMgn* m_pPreRecord;
  unsigned long m_dwTaskId;
  int m_bParamSetsWritten;
  DWORD m_dwFileStartTick;
  DWORD m_dwLastTick;
  std::atomic<uint32_t> m_nBytesSaved;
  std::atomic<uint64_t> m_nBytesReceived;
  uint64_t m_nBytesSnapshot;
  CString m_strDevKey;
  HANDLE m_hWatchdog;
  std::atomic<int> m_bStop;
  std::shared_ptr<RecordLogFile> m_pLog;
  int m_nRounds;
  std::atomic<int> m_bAbnormalBreak;

  // Start, stop, the watchdog's break handling and the destructor one at a
  // time; taken before the recorder lock, never by the packet path.
  std::recursive_mutex m_StartStopLock;
  // Set by our own stops (SetStopSvrFlag, StopSvr, the destructor) until the
  // next start connects: nothing then counts as a broken connection.
  std::atomic<int> m_bStopping;
  // Session events noted for the watchdog (kEvent* bits).
  std::atomic<int> m_nPendingEvent;
  // What the open file was made from, so a file is only continued with the
  // same stream.
  CString m_strFileIdentity;
  // The stream's H.264 parameter sets (start code included), taken from the
  // session once the stream runs: the session clears its own at a stop
  // while the receive thread may still be writing a frame.
  std::string m_strSps;
  std::string m_strPps;
};
