// Stream recorder: the object, the connection, the watchdog, the status
// messages, the session events, and the file side (naming, writing,
// switching, pre-record and the log).
#include "CRecord.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "CAutoLock.h"
#include "CPreRecordMgn.h"
#include "CValidFunction.h"
#include "NVSMessages.h"
#include "RTSPErrors.h"
#include "TraceSite.h"
#include "media/RtpDepacketizer.h"
#include "recording/RecorderShared.h"
#include "platform/files.h"
#include "platform/timer.h"
#include "platform/window.h"
#include "recording/RecordLog.h"

namespace {


// Connection texts are copied into char[260] fields; a longer text would be
// cut and could name another stream, so it is refused.
const int kTextMax = 259;

// Release callback handed to NvsPostOwnedMessage with the status texts. It fits only messages
// whose WPARAM holds a CString made with new.
void DeleteHeapString(UINT, WPARAM wParam, LPARAM) { delete reinterpret_cast<CString*>(wParam); }

// Zero-fills the whole field before copying, so the result is terminated and no bytes of a longer
// earlier text remain. At most size - 1 bytes are taken: a 300 byte text in a char[260] field
// keeps 259. The size must be at least 1, because size - 1 would wrap for 0.
void CopyField(char* field, size_t size, const CString& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.GetString(), size_t(text.GetLength()) < size - 1 ? size_t(text.GetLength()) : size - 1);
}

}  // namespace

CRecord::CRecord()
    : m_pFrameBuffer(nullptr),
      m_hMsgWnd(nullptr),
      m_nVideoWidth(720),
      m_nVideoHeight(576),
      m_nFrameRate(25),
      m_nAudioChannels(1),
      m_nAudioSampleRate(8000),
      m_nAudioBits(16),
      m_nAudioCodec(7),
      m_dwSwitchTime(60000),
      m_nSpare(0),
      m_emRecType(RECORD_TYPE_SCHEDULE),
      m_emDevStatus(DEVICE_STATUS_OFFLINE),
      m_emRecStatus(RECORD_STATUS_STOPPED),
      m_emLastRecStatus(RECORD_STATUS_STOPPED),
      m_pPreRecord(nullptr),
      m_dwTaskId(0),
      m_bParamSetsWritten(0),
      m_dwFileStartTick(0),
      m_dwLastTick(0),
      m_nBytesSaved(0),
      m_nBytesReceived(0),
      m_nBytesSnapshot(0),
      m_hWatchdog(nullptr),
      m_bStop(0),
      m_nRounds(0),
      m_bAbnormalBreak(0),
      m_bStopping(0),
      m_nPendingEvent(0) {
  std::memset(&m_stConnect, 0, sizeof(m_stConnect));
  m_pDepacketizer.reset(new RtpDepacketizer(RecorderDepacketizerSettings(
      this, &CRecord::DepacketizerSink, &CRecord::DepacketizerEncoding, &CRecord::DepacketizerLoss)));
  // The watchdog comes last: it reads the members above.
  uintptr_t h = _beginthreadex(nullptr, 0, &CRecord::_CheckRecordStatusCB, this, 0, nullptr);
  // _beginthreadex returns 0 on failure, which becomes a null handle here. The object still exists
  // then, but StartSvrSteps refuses to connect with RET_ERR_RESOURCE.
  m_hWatchdog = reinterpret_cast<HANDLE>(h);
  if (m_hWatchdog == nullptr) NVS_TRACE(TRACE_LEVEL_ERROR, "CRecord::CRecord watchdog thread not started");
}

// Holds m_StartStopLock for the whole teardown. The watchdog only tries that lock, so it cannot
// begin a new round while it is joined here; it sleeps, sees m_bStop and ends.
CRecord::~CRecord() {
  std::lock_guard<std::recursive_mutex> guard(m_StartStopLock);
  try {
    m_bStopping = 1;
    m_bStop = 1;
    if (m_hWatchdog != nullptr) {
      NvsJoinThread(m_hWatchdog, 2000, "CRecord watchdog");
      CloseHandle(m_hWatchdog);
      m_hWatchdog = nullptr;
    }
    // With the break flag still set, StopRecord would leave the MP4 file open for a continuation
    // that can no longer come.
    m_bAbnormalBreak = 0;
    StopSvr();
    CAutoLock lock(&m_csLock);
    // The depacketizer lets go of the buffer before the buffer is deleted, so it holds no pointer
    // to freed memory.
    m_pDepacketizer->SetBuffer(nullptr, 0);
    delete[] m_pFrameBuffer;
    m_pFrameBuffer = nullptr;
    m_pLog.reset();
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CRecord::~CRecord");
  }
  // Placed after the try block so that the credentials are cleared even when the teardown throws.
  ClearCredentials();
}

// ---- depacketizer -----------------------------------------------------------

unsigned int CRecord::CallBackFuncRTP(unsigned char* pPacket, int nLength, int bVideo, void* pUser) {
  CRecord* self = static_cast<CRecord*>(pUser);
  if (self == nullptr) return static_cast<unsigned int>(-1);
  // Entry point for received packets: the session passes back the pUser set in StartSvrSteps, and
  // assembled frames return through DepacketizerSink to DecDraw. A null user gives -1, which the
  // caller sees as 4294967295.
  return static_cast<unsigned int>(self->m_pDepacketizer->Feed(pPacket, nLength, bVideo));
}

int CRecord::DepacketizerSink(void* owner, BYTE* data, int length, int isVideo, int, DWORD timestamp) {
  return static_cast<CRecord*>(owner)->DecDraw(data, length, isVideo, timestamp);
}

int CRecord::DepacketizerEncoding(void* owner) {
  // Asked for through a callback because the depacketizer is built in the constructor, before a
  // connection has told the encoding.
  return static_cast<CRecord*>(owner)->m_RTSPProtocol.m_emRTSPState.emVEncFormat;
}

void CRecord::DepacketizerLoss(void* owner) { static_cast<CRecord*>(owner)->m_RTSPProtocol.RTSP_PostPacketLossMsg(); }

int CRecord::NewRawDataMem() {
  // The buffer belongs to this object and the destructor frees it with delete[]; the depacketizer
  // only works in it. An exception is turned into 0, which StartSvrSteps reports as
  // RET_ERR_RESOURCE.
  CAutoLock lock(&m_csLock);
  try {
    return RecorderNewFrameBuffer(*m_pDepacketizer, m_pFrameBuffer, m_RTSPProtocol.m_emRTSPState.emVEncType) ? 1 : 0;
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CRecord::NewRawDataMem()");
    return 0;
  }
}

int CRecord::IsMpeg4IFrame(BYTE* pFrame, int nLength) { return ::IsMpeg4IFrame(pFrame, nLength); }

// The size goes into the MP4 writer and into StreamIdentity, and the frame rate sizes the
// pre-record buffer. The values must therefore be set before StartRecord or SetPreRecord is
// called.
int CRecord::InitVideoInfo(int nWidth, int nHeight, int nFrameRate, CString strCodec) {
  CAutoLock lock(&m_csLock);
  m_nVideoWidth = nWidth;
  m_nVideoHeight = nHeight;
  m_nFrameRate = nFrameRate;
  m_strVideoCodec = strCodec;
  return 1;
}

int CRecord::InitAudioInfo(int nChannels, int nSampleRate, int nBits, int nCodec) {
  CAutoLock lock(&m_csLock);
  m_nAudioChannels = nChannels;
  m_nAudioSampleRate = nSampleRate;
  m_nAudioBits = nBits;
  m_nAudioCodec = nCodec;
  return 1;
}

// ---- connection -------------------------------------------------------------

void CRecord::ClearCredentials() {
  RecorderClearCredentials(m_stConnect.stPreview);
}

// Runs one complete start: drop the old connection, publish the new address, run StartSvrSteps,
// and undo everything on failure. Returns 0 on success, otherwise the code of the step that
// failed. The second parameter is ignored. The nested StopSvr calls take m_StartStopLock again, so
// it has to stay recursive.
int CRecord::StartSvr(HWND hMsgWnd, CString, CString strAddress, CString strStreamName, Record_Type emType,
                      int bAutoStart, int nSpare, CString strUser, CString strPassword, int nPort,
                      Connect_Type emConnectType, CString strDDNS) {
  std::lock_guard<std::recursive_mutex> guard(m_StartStopLock);
  // StopSvr leaves m_bAbnormalBreak as it is. That lets a start after a broken connection continue
  // the file that is still open.
  StopSvr();
  int code = -1;
  try {
    {
      CAutoLock lock(&m_csLock);
      m_strStreamName = strStreamName;
      m_strDevIP = strAddress;
      m_nSpare = nSpare;
      m_emRecType = emType;
      m_emDevStatus = DEVICE_STATUS_CONNECTING;
      SendDevStatusMsg(DEVICE_STATUS_CONNECTING);
    }
    InitMsgWnd(hMsgWnd);
    code = StartSvrSteps(hMsgWnd, strAddress, strStreamName, bAutoStart, strUser, strPassword, nPort,
                         emConnectType, strDDNS);
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CRecord::StartSvr");
    code = -1;
  }
  ClearCredentials();
  if (code == 0) return 0;
  Log("Start Server 失败");
  // Drops a half-made session and moves the status from CONNECTING back to OFFLINE, with a message
  // to the window.
  StopSvr();
  return code;
}

int CRecord::StartSvrSteps(HWND hMsgWnd, const CString& strAddress, const CString& strStreamName, int bAutoStart,
                           const CString& strUser, const CString& strPassword, int nPort,
                           Connect_Type emConnectType, const CString& strDDNS) {
  // Without the watchdog nobody would handle pending events, notice a silent device or switch
  // files, so no connection is made.
  if (m_hWatchdog == nullptr) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "CRecord::StartSvr no watchdog thread");
    return RET_ERR_RESOURCE;
  }
  const CString* texts[] = {&strAddress, &strStreamName, &strUser, &strPassword, &strDDNS};
  for (const CString* t : texts) {
    if (t->GetLength() > kTextMax) return RET_ERR_CONNECT;
  }
  {
    CAutoLock lock(&m_csLock);
    PREVIEW_CONNECT_S& c = m_stConnect.stPreview;
    c.hMsgWnd = hMsgWnd;
    c.hDrawWnd = nullptr;
    c.nConnectType = int(emConnectType);
    c.nPort = nPort;
    CopyField(c.szStreamName, sizeof(c.szStreamName), strStreamName);
    CopyField(c.szDevIP, sizeof(c.szDevIP), strAddress);
    CopyField(c.szUserName, sizeof(c.szUserName), strUser);
    CopyField(c.szPassword, sizeof(c.szPassword), strPassword);
    CopyField(c.szDDNS, sizeof(c.szDDNS), strDDNS);
    m_stConnect.nConnectKind = 0;
    m_stConnect.pfnRTPData = &CRecord::CallBackFuncRTP;
    // pfnRTPData is a static function, so pUser is its only way back to this object.
    m_stConnect.pUser = this;
  }
  m_RTSPProtocol.SetRtspEvent(this);
  // From here on a lost connection is a break again.
  m_nPendingEvent = 0;
  // Must be cleared before RTSP_Connect: while it is set, OnPacketLoss and OnSocketClosedByServer
  // drop their events, and a loss during the connect would go unnoticed.
  m_bStopping = 0;
  const int connected = m_RTSPProtocol.RTSP_Connect(&m_stConnect);
  ClearCredentials();
  if (connected != 0) return RET_ERR_CONNECT;
  if (m_RTSPProtocol.RTSP_MakeAuthentication() != 0) return RET_ERR_AUTH;
  // The frame buffer is chosen by the encoding type in the session state and must be in place
  // before RTSP_MakeAVStream sets up the stream that fills it.
  if (!NewRawDataMem()) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "CRecord::StartSvr NewRawDataMem Failed.");
    return RET_ERR_RESOURCE;
  }
  if (m_RTSPProtocol.RTSP_MakeAVStream() != 0) return RET_ERR_STREAM;
  const RTSP_STATE_S& st = m_RTSPProtocol.m_emRTSPState;
  if (!InitVideoInfo(st.nWidth, st.nHeight, st.nFrameRate, CString(st.szCodec))) return -1;
  if (!InitAudioInfo(st.nAudioChannels, st.nAudioSampleRate, st.nAudioBits, st.nAudioCodec)) return -1;
  CAutoLock lock(&m_csLock);
  // A length that is zero, negative or larger than the session's array yields an empty string.
  // DecDraw then waits for a key frame or for parameter sets in the stream itself.
  const int sps = m_RTSPProtocol.m_nSPSLen;
  const int pps = m_RTSPProtocol.m_nPPSLen;
  m_strSps.assign(reinterpret_cast<const char*>(m_RTSPProtocol.m_szSPS),
                  sps > 0 && sps <= int(sizeof(m_RTSPProtocol.m_szSPS)) ? size_t(sps) : 0);
  m_strPps.assign(reinterpret_cast<const char*>(m_RTSPProtocol.m_szPPS),
                  pps > 0 && pps <= int(sizeof(m_RTSPProtocol.m_szPPS)) ? size_t(pps) : 0);
  // ONLINE has to be set before StartRecord, which returns 0 in any other device state.
  m_emDevStatus = DEVICE_STATUS_ONLINE;
  SendDevStatusMsg(DEVICE_STATUS_ONLINE);
  // The result is not looked at: the connection counts as started even if no file could be opened.
  if (bAutoStart) StartRecord();
  m_dwLastTick = GetTickCount();
  Log("Start Server 成功");
  return 0;
}

// Order matters here: refuse new events, end the session and its thread, forget events already
// noted, then stop the recording under m_csLock. It may be called without a connection and returns
// 1 in every case. After a break the MP4 file stays open, because StopRecord respects
// m_bAbnormalBreak.
int CRecord::StopSvr() {
  std::lock_guard<std::recursive_mutex> guard(m_StartStopLock);
  // Stays set until the next StartSvrSteps, so upcalls that arrive during or after the stop are
  // ignored.
  m_bStopping = 1;
  // Outside the recorder lock: the receive thread may wait for it in DecDraw
  // while the session joins it.
  m_RTSPProtocol.RTSP_DisConnect();
  // No upcall of that connection can follow the join.
  m_nPendingEvent = 0;
  {
    CAutoLock lock(&m_csLock);
    try {
      StopRecord(1);
      // The pre-record buffer ends with the connection; SetPreRecord has to be called again after
      // the next start.
      delete m_pPreRecord;
      m_pPreRecord = nullptr;
      m_emDevStatus = DEVICE_STATUS_OFFLINE;
      m_emRecStatus = RECORD_STATUS_STOPPED;
      SendDevStatusMsg(DEVICE_STATUS_OFFLINE);
      Log("Stop Server 成功");
    } catch (const std::exception&) {
      NVS_TRACE(TRACE_LEVEL_ERROR, "catch CRecord::StopSvr");
    }
  }
  ClearCredentials();
  return 1;
}

// Takes no lock, so another thread can call it while StartSvr or StopSvr holds m_StartStopLock. It
// only raises flags; the teardown itself is left to StopSvr.
void CRecord::SetStopSvrFlag() {
  m_bStopping = 1;
  m_RTSPProtocol.RTSP_SetDisconnectFlag();
}

int CRecord::InitMsgWnd(HWND hWnd) {
  m_hMsgWnd = hWnd;
  return m_RTSPProtocol.RTSP_SetMsgWnd(hWnd, WM_PACKETLOSS, 0);
}

void CRecord::SetTaskId(unsigned long dwTaskId) {
  CAutoLock lock(&m_csLock);
  m_dwTaskId = dwTaskId;
}

unsigned long CRecord::GetTaskId() {
  CAutoLock lock(&m_csLock);
  return m_dwTaskId;
}

int CRecord::SetRecordType(Record_Type emType) {
  CAutoLock lock(&m_csLock);
  m_emRecType = emType;
  return 1;
}

Record_Type CRecord::GetRecordType() {
  CAutoLock lock(&m_csLock);
  return m_emRecType;
}

// Read without m_csLock, so it answers at once even while a file is being opened or closed.
Device_Status CRecord::GetDeviceStatus() { return Device_Status(m_emDevStatus.load()); }

// The lock makes the caller wait for a running StartRecord or file switch, so the short STOPPED
// phase between two files is not reported.
Record_Status CRecord::GetRecordStatus() {
  CAutoLock lock(&m_csLock);
  return Record_Status(m_emRecStatus.load());
}

int CRecord::IsRecording() {
  CAutoLock lock(&m_csLock);
  return m_emRecStatus == RECORD_STATUS_RECORDING ? 1 : 0;
}

// Groups the digits by thousands: 1234567890 gives "1,234,567,890". Below 1000000000 the billions
// group is left out and the first group is padded to three places, so 5 gives "  0,000,005".
CString CRecord::GetBytesReceived() {
  const uint64_t n = m_nBytesReceived;
  const uint64_t g = n / 1000000000ull;
  CString s;
  if (g != 0)
    s.Format("%d,%03d,%03d,%03d", int(g), int(n / 1000000 % 1000), int(n / 1000 % 1000), int(n % 1000));
  else
    s.Format("%3d,%03d,%03d", int(n / 1000000), int(n / 1000 % 1000), int(n % 1000));
  return s;
}

CString CRecord::GetBytesSaved() {
  const uint32_t n = m_nBytesSaved;
  CString s;
  // There is no billions group here: 1234567890 gives "1234,567,890".
  s.Format("%3d,%03d,%03d", int(n / 1000000), int(n / 1000 % 1000), int(n % 1000));
  return s;
}

// ---- messages ---------------------------------------------------------------

CString CRecord::StatusText() {
  CString s;
  // Reads the address, stream name and task id, so callers hold m_csLock. The id is printed as a
  // signed 32-bit number.
  s.Format("rtsp://%s/%s/%d", m_strDevIP.GetString(), m_strStreamName.GetString(),
           int(static_cast<uint32_t>(m_dwTaskId)));
  return s;
}

void CRecord::SendDevStatusMsg(Device_Status emStatus) {
  HWND wnd = m_hMsgWnd;
  if (wnd == nullptr) return;
  CAutoLock lock(&m_csLock);
  const CString text = StatusText();
  // The window reads the text later on its own thread, so it gets a heap copy instead of the local
  // string.
  CString* copy = new CString(text);
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "Post WM_DEV_STATUS");
  // A failed post is not reported; the layer frees the copy.
  NvsPostOwnedMessage(wnd, WM_DEV_STATUS, reinterpret_cast<WPARAM>(copy), LPARAM(emStatus), &DeleteHeapString);
  Log("发送 WM_DEV_STATUS");
  Log(text);
}

// Reports a status and file pair once: a repeat of the last pair returns 1 without a post. An
// empty file name gives 0. The pair is remembered before the window is checked, so a report made
// without a window is not repeated when one is set later.
int CRecord::SendRecStatusMsg(Record_Status emStatus, CString strFile) {
  CAutoLock lock(&m_csLock);
  if (emStatus == m_emLastRecStatus && strFile == m_strLastRecFile) return 1;
  if (strFile.IsEmpty()) return 0;
  m_emLastRecStatus = emStatus;
  m_strLastRecFile = strFile;
  HWND wnd = m_hMsgWnd;
  if (wnd == nullptr) return 0;
  CString text;
  text.Format("%s\r\n%s", StatusText().GetString(), strFile.GetString());
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "SendRecStatusMsg(%d):%s", int(emStatus), text.GetString());
  for (int i = 0; i < 3; ++i) {
    // Each try needs a fresh copy because the failed post has already freed the previous one.
    // After three failures the function still goes on and returns 1.
    CString* copy = new CString(text);
    if (NvsPostOwnedMessage(wnd, WM_REC_STATUS, reinterpret_cast<WPARAM>(copy), LPARAM(emStatus),
                            &DeleteHeapString))
      break;
    Log("PostMessage 失败");
  }
  Log(emStatus == RECORD_STATUS_RECORDING ? "开始录像" : "停止录像");
  Log("发送 WM_REC_STATUS");
  Log(text);
  return 1;
}

// ---- session events and the watchdog ----------------------------------------

void CRecord::OnPacketLoss() {
  // Only notes a bit, since StopSvr joins the session's thread and must not run inside an upcall
  // from it. The watchdog does the work in HandlePendingEvents, and fetch_or keeps a socket event
  // noted at the same time.
  if (!m_bStopping) m_nPendingEvent.fetch_or(kEventPacketLoss);
}

void CRecord::OnSocketClosedByServer() {
  if (!m_bStopping) m_nPendingEvent.fetch_or(kEventSocketClosed);
}

unsigned CRecord::_CheckRecordStatusCB(void* pParam) {
  if (pParam != nullptr) static_cast<CRecord*>(pParam)->CheckRecordStatus();
  return 0;
}

// Runs on the watchdog with m_StartStopLock held. The exchange takes all bits at once, so an event
// arriving later waits for the next round. If both bits are set, packet loss is handled and the
// other is dropped, because StopSvr ends the connection in either case.
void CRecord::HandlePendingEvents() {
  const int events = m_nPendingEvent.exchange(0);
  if (events == 0 || m_bStopping) return;
  if (events & kEventPacketLoss) {
    {
      // The break flag must be set before StopSvr, which changes the status to STOPPED and would
      // hide that a recording was running.
      CAutoLock lock(&m_csLock);
      // Only a recording that runs is continued after the break.
      if (m_emRecStatus == RECORD_STATUS_RECORDING) m_bAbnormalBreak = 1;
      if (m_pPreRecord != nullptr) m_pPreRecord->Empty();
    }
    StopSvr();
    NVS_TRACE(TRACE_LEVEL_WARN, "CRecord::OnPacketLoss");
    Log("WM_PACKETLOSS");
  } else if (events & kEventSocketClosed) {
    Log("设备主动关闭连接");
    OnDeviceConnectionAbnormalBroken();
  }
}

// Ends the connection but keeps a running recording's file open, then prepares the session for
// another start. It does not reconnect; that takes a new StartSvr call.
void CRecord::OnDeviceConnectionAbnormalBroken() {
  std::lock_guard<std::recursive_mutex> guard(m_StartStopLock);
  Log("OnDeviceConnectionAbnormalBroken");
  {
    CAutoLock lock(&m_csLock);
    if (m_emRecStatus == RECORD_STATUS_RECORDING) m_bAbnormalBreak = 1;
  }
  StopSvr();
  m_RTSPProtocol.RTSP_DisConnect();
  m_RTSPProtocol.RTSP_InitResource();
}

void CRecord::OnTickCounterChanged() {}

// Watchdog loop with a pause of 100 ms per round. In order, it handles session events, checks that
// an online device still delivers data, and switches the file when its time is up. Exceptions end
// the round, not the thread.
void CRecord::CheckRecordStatus() {
  m_nRounds = 0;
  while (!m_bStop) {
    // Only tried, not waited for: a start or stop may hold the lock for long, and the destructor
    // holds it while it joins this thread. A missed round is made up by the next one.
    std::unique_lock<std::recursive_mutex> guard(m_StartStopLock, std::try_to_lock);
    if (guard.owns_lock() && !m_bStop) {
      try {
        HandlePendingEvents();
        if (m_emDevStatus == DEVICE_STATUS_ONLINE) {
          ++m_nRounds;
          // Counts online rounds, so the test runs at round 599, 1199 and so on, about once a
          // minute. If the received bytes equal the snapshot of the previous test, nothing arrived
          // in between and the connection is treated as broken.
          if (m_nRounds % 600 == 599) {
            const uint64_t bytes = m_nBytesReceived;
            if (bytes == m_nBytesSnapshot && !m_bStopping) {
              m_nRounds = 0;
              PostMessage(m_hMsgWnd, WM_DEV_NODATA, reinterpret_cast<WPARAM>(m_stConnect.stPreview.szDevIP), 0);
              Log("设备异常中断，状态为在线，实际没有收到数据");
              OnDeviceConnectionAbnormalBroken();
            }
            m_nBytesSnapshot = bytes;
          }
        }
        CAutoLock lock(&m_csLock);
        if (m_emRecStatus == RECORD_STATUS_RECORDING) {
          const DWORD now = GetTickCount();
          m_dwLastTick = now;
          // The signed difference stays right when the tick counter wraps. With a start at
          // 4294967000, an interval of 60000 and now = 59705, the elapsed time is 60001 and the
          // result 1, so the file is switched; at exactly 60000 it is not yet.
          if (int32_t(now - m_dwFileStartTick - m_dwSwitchTime) > 0) SwitchMPEG4File();
        }
      } catch (const std::exception&) {
        NVS_TRACE(TRACE_LEVEL_ERROR, "catch CRecord::CheckRecordStatus");
      }
    }
    // Released before the pause, otherwise StartSvr and StopSvr could get in only between two
    // rounds.
    if (guard.owns_lock()) guard.unlock();
    Sleep(100);
  }
}

// ---- files ------------------------------------------------------------------

namespace {

// Above this the switch interval in milliseconds no longer fits the signed
// 32-bit tick difference the watchdog compares it with.
const unsigned long kSwitchMinutesMax = 35791;
// Selects which trace StopRecord writes; it does not limit the size of a file.
const int64_t kScheduleFileLimit = 314572800;  // 300 MB

CString LocalTimeText(const char* format) {
  time_t now = NvsTimeNow();
  struct tm tmv;
  localtime_r(&now, &tmv);
  char buf[64];
  // strftime returns 0 when the text does not fit and leaves the buffer undefined, so it is made
  // empty.
  if (strftime(buf, sizeof(buf), format, &tmv) == 0) buf[0] = '\0';
  return CString(buf);
}

}  // namespace

int CRecord::GetRecordFileExt(CString& strExt) {
  strExt = "mp4";
  return 1;
}

void CRecord::SetDeviceKey(const CString& strKey) {
  CAutoLock lock(&m_csLock);
  m_strDevKey = strKey;
}

// Returns 0 and keeps the old folder when the new one is empty or cannot be created. A changed
// folder takes effect at once: a running recording is closed and started again there. IsRecording,
// StopRecord and StartRecord lock m_csLock again, so it must stay recursive.
int CRecord::SetVideoPath(CString strFolder) {
  CAutoLock lock(&m_csLock);
  if (strFolder.IsEmpty()) return 0;
  if (!CValidFunction::IsPathExist(strFolder) && !CValidFunction::CreatePath(strFolder)) return 0;
  if (strFolder != m_strVideoPath) {
    m_strVideoPath = strFolder;
    if (IsRecording()) {
      m_bAbnormalBreak = 0;
      StopRecord(0);
      StartRecord();
    }
  }
  return 1;
}

int CRecord::SetSwitchTime(unsigned long nMinutes) {
  // 35791 minutes are 2147460000 ms and still fit a signed 32-bit value; 35792 would be 2147520000
  // and would not. The watchdog reads the interval in each round, so a change also applies to the
  // current file.
  if (nMinutes == 0 || nMinutes > kSwitchMinutesMax) return 0;
  CAutoLock lock(&m_csLock);
  m_dwSwitchTime = DWORD(nMinutes * 60000ul);
  return 1;
}

// The text begins the file name. StopRecord looks for "Sche" in the path, so changing the schedule
// text changes what it finds.
CString CRecord::FormatRecType(Record_Type emType) {
  switch (emType) {
    case RECORD_TYPE_MANUAL: return "Manual";
    case RECORD_TYPE_SCHEDULE: return "Schedule";
    default: return "Alarm   ";
  }
}

// Picks a free name and reserves it by creating an empty file, which StartRecord then opens for
// writing. The layout is video folder, YYYYMMDD, address-key, then kind-timestamp.mp4. Returns an
// empty string when no folder is set or nothing could be created.
CString CRecord::FormatNewFile() {
  CAutoLock lock(&m_csLock);
  if (m_strVideoPath.IsEmpty()) {
    NVS_TRACE(TRACE_LEVEL_WARN, "FormatNewFile: no video folder set");
    return CString();
  }
  if (!CValidFunction::IsPathExist(m_strVideoPath)) CValidFunction::CreatePath(m_strVideoPath);
  // The time is read once, so date folder and name agree.
  time_t now = NvsTimeNow();
  struct tm tmv;
  localtime_r(&now, &tmv);
  char date[16], stamp[32];
  if (strftime(date, sizeof(date), "%Y%m%d", &tmv) == 0) date[0] = '\0';
  if (strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &tmv) == 0) stamp[0] = '\0';
  // Separators in the address or key become '-', so each text stays within this one folder name.
  CString device = RecordSafeComponent(m_strDevIP);
  device += "-";
  device += RecordSafeComponent(m_strDevKey);
  const CString folder =
      CValidFunction::CombineFilePath(CValidFunction::CombineFilePath(m_strVideoPath, date), device);
  if (!CValidFunction::IsPathExist(folder) && !CValidFunction::CreatePath(folder)) {
    NVS_TRACE(TRACE_LEVEL_WARN, "fail to create folder[%s]", folder.GetString());
    return CString();
  }
  const CString kind = FormatRecType(m_emRecType);
  CString path;
  for (int n = 0; n < 100; ++n) {
    CString name;
    if (n == 0)
      name.Format("%s-%s.mp4", kind.GetString(), stamp);
    else
      name.Format("%s-%s(%d).mp4", kind.GetString(), stamp, n);
    const CString candidate = CValidFunction::CombineFilePath(folder, name);
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "try create file[%s]", candidate.GetString());
    int err = 0;
    // CREATE_NEW fails on an existing file, so two recorders naming a file in the same second
    // cannot get the same one. The tries run from the plain name through "(1)" to "(99)".
    const int fd = NvsOpenFile(candidate, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, &err);
    if (fd >= 0) {
      NVS_TRACE(TRACE_LEVEL_VERBOSE, "success to create file[%s]", candidate.GetString());
      close(fd);
      path = candidate;
      break;
    }
    NVS_TRACE(TRACE_LEVEL_WARN, "fail to create file[%s],err=%d", candidate.GetString(), err);
    if (err == 80 || err == 183) Sleep(30);
  }
  Log("FormatNewFile");
  return path;
}

// Everything that must match for a broken file to be continued, joined into one text. If the width
// changes from 720 to 1280, the texts differ and StartRecord begins a new file.
CString CRecord::StreamIdentity() {
  const RTSP_STATE_S& st = m_RTSPProtocol.m_emRTSPState;
  CString s;
  s.Format("%s|%s|%d|%d|%d|%d", m_strDevIP.GetString(), m_strStreamName.GetString(), st.emVEncFormat,
           m_nVideoWidth, m_nVideoHeight, m_nAudioCodec);
  return s;
}

// Either continues the file left open by a broken connection or opens a new one, writing the
// pre-recorded frames first. Returns 1 only when the recording runs. It needs an ONLINE device and
// runs under m_csLock, so no live frame gets in between the steps.
int CRecord::StartRecord() {
  CAutoLock lock(&m_csLock);
  try {
    if (m_emDevStatus != DEVICE_STATUS_ONLINE) return 0;
    StopRecord(1);
    m_nBytesSaved = 0;
    const CString previous = m_strCurFile;
    const DWORD start = GetTickCount();
    CString path;
    bool carryOn = false;
    if (m_bAbnormalBreak) {
      __int64 size = 0;
      // GetFileSize doubles as the test whether the writer still has a file open.
      const bool open = m_MP4Write.GetFileSize(&size) == 1;
      if (open && !previous.IsEmpty() && CValidFunction::IsFileExist(previous) &&
          m_strFileIdentity == StreamIdentity()) {
        Log("上次录像时有丢包");
        path = previous;
        // A continued file keeps its m_dwFileStartTick, so the switch interval counts from its
        // first start and not from the reconnect.
        carryOn = true;
      } else {
        // Nothing to continue, or another stream: finish the old file.
        if (open) m_MP4Write.Close();
        m_bAbnormalBreak = 0;
      }
    }
    if (!carryOn) {
      path = FormatNewFile();
      if (path.IsEmpty()) return 0;
      CValidFunction::CreatePathForFile(path);
      bool ok = m_MP4Write.Open(path, 1) == 0;
      if (ok) {
        RecorderInitWriter(m_MP4Write, m_RTSPProtocol, m_nVideoWidth, m_nVideoHeight);
        // Must be set before the pre-recorded frames are written, because WriteFrame checks that
        // this file exists.
        m_strCurFile = path;
        PopPreRecordFrameToFile();
        __int64 size = 0;
        ok = m_MP4Write.GetFileSize(&size) == 1;  // a write error closed it
      }
      if (!ok) {
        NVS_TRACE(TRACE_LEVEL_WARN, "Fail to StartRecord");
        // The status is not yet RECORDING, so this sends no message and adds no line to the list
        // of saved files. The reserved file is then deleted and the previous name restored.
        StopRecord(1);
        m_MP4Write.Close();
        if (!DeleteFile(path)) NVS_TRACE(TRACE_LEVEL_ERROR, "%s cant delete", path.GetString());
        m_strCurFile = previous;
        Log("StartRecord 失败");
        return 0;
      }
      m_strFileIdentity = StreamIdentity();
      m_dwFileStartTick = start;
      m_dwLastTick = start;
    }
    m_strCurFile = path;
    m_emRecStatus = RECORD_STATUS_RECORDING;
    // Cleared for a continued file too, so H.264 video waits for a key frame again after the gap.
    m_bParamSetsWritten = 0;
    SendRecStatusMsg(RECORD_STATUS_RECORDING, m_strCurFile);
    Log("\n");
    Log("StartRecord 成功");
    return 1;
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CRecord::StartRecord");
    return 0;
  }
}

// Closes the file unless a break is pending; in that case the writer stays open while the status
// still becomes STOPPED. The parameter is not used. Calling it without a recording is allowed, and
// it returns 1 even after an exception.
int CRecord::StopRecord(int) {
  CAutoLock lock(&m_csLock);
  try {
    m_nBytesSaved = 0;
    if (!m_bAbnormalBreak && IsFileExist()) {
      m_MP4Write.Close();
      // m_dwLastTick is the tick of the last watchdog round, not the present one. With an interval
      // of 60000, a file ended 60050 ms after its start is 50 late and passes; one ended after
      // 20000 ms gives -40000 and is logged.
      const int64_t late = int64_t(int32_t(m_dwLastTick - m_dwFileStartTick)) - int64_t(m_dwSwitchTime);
      if (!m_strCurFile.IsEmpty() && (late > 2000 || late < -2000)) {
        Log("没有按规定时间切换文件");
        Log(m_strCurFile);
      }
    }
    if (m_strCurFile.Find("Sche") >= 0) {
      FILE* f = NvsFopen(m_strCurFile, "rb");
      if (f != nullptr) {
        const int64_t size = NvsFileLength(f);
        if (size < kScheduleFileLimit)
          NVS_TRACE(TRACE_LEVEL_WARN, "********************** 当前时间 %s", LocalTimeText("%H : %M : %S").GetString());
        else
          NVS_TRACE(TRACE_LEVEL_VERBOSE, "record file %d bytes", int(size));
        fclose(f);
      }
    }
    // The status check makes the message and the list entry happen once per recording, however
    // often StopRecord is called.
    if (m_emRecStatus == RECORD_STATUS_RECORDING) {
      m_emRecStatus = RECORD_STATUS_STOPPED;
      SendRecStatusMsg(RECORD_STATUS_STOPPED, m_strCurFile);
      CString line;
      line.Format("[CRecord::StopRecord] %s \n", m_strCurFile.GetString());
      RecordAppendSavedFile(line);
    }
    Log("StopRecord 成功");
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CRecord::StopRecord");
  }
  return 1;
}

void CRecord::StopRecordForced() {
  CAutoLock lock(&m_csLock);
  // Clearing the flag makes StopRecord close a file that was being kept open for continuation.
  m_bAbnormalBreak = 0;
  StopRecord(1);
}

int CRecord::SwitchMPEG4File() {
  CAutoLock lock(&m_csLock);
  // The old file has to be closed here, even if it was itself continued after a break.
  m_bAbnormalBreak = 0;
  int result = StopRecord(0);
  // An alarm recording is not restarted, so it ends when its interval is over.
  if (m_emRecType != RECORD_TYPE_ALARM) result = (StartRecord() && result) ? 1 : 0;
  Log("SwitchMPEG4File");
  return result;
}

int CRecord::IsFileExist() { return CValidFunction::IsFileExist(m_strCurFile) ? 1 : 0; }

// Callers hold m_csLock. A file that has vanished from disk gives -1 without a write. A failed
// write ends the recording, so callers with more to write must check m_emRecStatus again.
int CRecord::WriteFrame(int bVideo, BYTE* pData, int nLength, DWORD dwTimeStamp) {
  if (!IsFileExist()) return -1;
  const int result = m_MP4Write.WriteFrame(bVideo, pData, nLength, dwTimeStamp);
  if (result < 0) {
    Log("写mp4文件时出错");
    m_bAbnormalBreak = 0;
    StopRecord(1);
  }
  return result;
}

// Receives each assembled frame on the receive thread. It feeds the pre-record buffer, then writes
// to the file if a recording runs. H.264 video is held back until the file can begin with
// something decodable; audio and other encodings are written at once.
int CRecord::DecDraw(BYTE* pData, int nLength, int bVideo, DWORD dwTimeStamp) {
  // Counted before the lock and without regard to recording, because the watchdog judges from this
  // number whether the device still sends.
  if (nLength > 0) m_nBytesReceived += uint64_t(nLength);
  if (pData == nullptr || nLength <= 0) return 0;
  CAutoLock lock(&m_csLock);
  try {
    PushPreRecordFrame(bVideo, pData, nLength, dwTimeStamp);
    if (m_emRecStatus != RECORD_STATUS_RECORDING) return 1;
    m_nBytesSaved += uint32_t(nLength);
    // A description without sprop still names H.264 by its encoding.
    const bool h264 =
        m_RTSPProtocol.IsH264() != 0 || m_RTSPProtocol.m_emRTSPState.emVEncFormat == NVS_VENC_H264;
    if (!h264) {
      WriteFrame(bVideo, pData, nLength, dwTimeStamp);
      return 1;
    }
    if (!bVideo) {
      WriteFrame(0, pData, nLength, dwTimeStamp);
      return 1;
    }
    const bool haveSps = !m_strSps.empty();
    const bool havePps = !m_strPps.empty();
    BYTE* sps = reinterpret_cast<BYTE*>(&m_strSps[0]);
    BYTE* pps = reinterpret_cast<BYTE*>(&m_strPps[0]);
    const bool key = IsH264KeyUnit(pData, nLength) != 0;
    // Parameter sets first: once for the file, then again before every key
    // frame. Without sets in the description the file starts at the first
    // key frame, or at the parameter sets the stream sends in front of it.
    auto writeSets = [&]() {
      // Both sets carry the time stamp of the key frame that follows. If the first write fails,
      // the status changes to STOPPED and the second is skipped.
      WriteFrame(1, sps, int(m_strSps.size()), dwTimeStamp);
      if (havePps && m_emRecStatus == RECORD_STATUS_RECORDING) WriteFrame(1, pps, int(m_strPps.size()), dwTimeStamp);
    };
    if (!m_bParamSetsWritten) {
      if (haveSps) {
        if (!key) return 1;
        // The first key frame also reaches the repeat below, so such a file begins with the sets
        // twice and then the frame.
        writeSets();
        m_bParamSetsWritten = 1;
      } else {
        // Byte 4 follows a four-byte start code, and its low five bits are the H.264 unit type,
        // where 7 is a sequence parameter set: 0x67 & 0x1F = 7. The length test keeps the index
        // inside the data.
        const bool sps = nLength > 4 && (pData[4] & 0x1F) == 7;
        if (!key && !sps) return 1;
        m_bParamSetsWritten = 1;
      }
    }
    if (key && haveSps && m_emRecStatus == RECORD_STATUS_RECORDING) writeSets();
    if (m_emRecStatus == RECORD_STATUS_RECORDING) WriteFrame(1, pData, nLength, dwTimeStamp);
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_WARN, "Catch CRecord::DecDraw");
  }
  return 1;
}

int CRecord::SetPreRecord(int bEnable, int nSeconds) {
  CAutoLock lock(&m_csLock);
  // The old buffer goes first, so a call refused below leaves pre-record switched off.
  delete m_pPreRecord;
  m_pPreRecord = nullptr;
  if (!bEnable) return 1;
  if (nSeconds < 1 || nSeconds > 3600) return 0;
  // Without a stream there is no frame buffer to size it by, and the next
  // start would drop it anyway.
  const uint32_t capacity = m_pDepacketizer->Capacity();
  if (capacity == 0 || m_emDevStatus != DEVICE_STATUS_ONLINE) return 0;
  m_pPreRecord = RecorderNewPreRecord(m_nFrameRate, nSeconds, capacity);
  return m_pPreRecord != nullptr ? 1 : 0;
}

void CRecord::PushPreRecordFrame(int bVideo, BYTE* pData, int nLength, DWORD dwTimeStamp) {
  if (m_pPreRecord != nullptr) m_pPreRecord->PushAVData(bVideo, pData, nLength, dwTimeStamp);
}

int CRecord::PopPreRecordFrameToFile() {
  // Goes through WriteFrame instead of the writer, so an error closes the file and StartRecord
  // detects it through GetFileSize.
  RecorderPopPreRecord(m_pPreRecord, [this](int type, BYTE* data, int length, DWORD ts) {
    return WriteFrame(type, data, length, ts);
  });
  return 1;
}

// Opens the log at the first text written once an address is known; earlier texts are dropped. A
// failed open is tried again at the next call.
void CRecord::Log(CString strText) {
  CAutoLock lock(&m_csLock);
  if (m_strDevIP.IsEmpty()) return;
  if (!m_pLog) {
    CString name;
    name.Format("RecordLog(%s).txt", RecordSafeComponent(m_strDevIP).GetString());
    m_pLog = RecordLogFile::Acquire(name);
    if (!m_pLog) return;
  }
  CString line;
  line.Format("[当前时间%s] %s\n", LocalTimeText("%Y-%m-%d %H:%M:%S").GetString(), strText.GetString());
  m_pLog->WriteLine(line);
}
