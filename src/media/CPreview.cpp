// Live view: the object, start and stop, the watchdog and the draw timer.
#include "CPreview.h"

#include <time.h>

#include <cstring>
#include <exception>

#include "CAutoLock.h"
#include "CDIRECTXDraw.h"
#include "CPreRecordMgn.h"
#include "CSdpHelper.h"
#include "NVSMessages.h"
#include "RTSPErrors.h"
#include "TraceSite.h"
#include "media/RtpDepacketizer.h"
#include "platform/memory.h"
#include "platform/timer.h"
#include "platform/window.h"

namespace {

// Runs one live view from connection to teardown. A start connects, authenticates, requests the
// streams, then prepares buffers, decoder, display and audio from the stream's parameters;
// StopPreview undoes this but keeps what the next start can reuse. A watchdog thread lives as long
// as the object, carries out stops requested by a server close and reports a stream that has gone
// silent. Locks are taken in the order m_StartStopLock, m_csObject, m_csPicture. StopPreview
// disconnects the session before it takes m_csObject, because the receive thread may be waiting
// for that lock.
const char kInvalidPacket[] = "CPreview::OnRecvDataV : Invalid RTP Packet... pHdr->version = %d nRTPRecv = %d";
const char kOverflow[] = "CPreview::CallBackFuncRTP Video Buffer overflow...";
const char kDecodeCatch[] = "CPreview::CallBackFuncRTP Catch CPreview::OnRecvDataV";

// A host text field: terminated within its 260 bytes, without CR or LF.
bool SafeField(const char* text, size_t size) {
  // Searching only within size rejects an unterminated field without reading past it. CR and LF
  // are refused because they end a line in RTSP.
  const void* end = std::memchr(text, '\0', size);
  if (end == nullptr) return false;
  const size_t n = size_t(static_cast<const char*>(end) - text);
  return std::memchr(text, '\r', n) == nullptr && std::memchr(text, '\n', n) == nullptr;
}

}  // namespace

CPreview::CPreview()
    : m_bBuffering(0),
      m_nImageThreshold(1),
      m_nVideoWidth(720),
      m_nVideoHeight(576),
      m_bRealTime(1),
      m_nYUVDrawMode(0),
      m_nStretchMode(1),
      m_rcOffset(0, 0, 0, 0),
      m_nFrameRate(25),
      m_bAmr(0),
      m_nAudioChannels(1),
      m_nAudioSampleRate(8000),
      m_nAudioBits(16),
      m_nAudioCodec(7),
      m_bAudioOut(0),
      m_pPcmBuffer(nullptr),
      m_pDecoder(nullptr),
      m_pDirectDraw(nullptr),
      m_pDirectDrawAssist(nullptr),
      m_bAssist(0),
      m_bBackMode(0),
      m_bRecording(0),
      m_bRunning(0),
      m_pFrameBuffer(nullptr),
      m_bWaitKeyFrame(1),
      m_bParamSetsWritten(0),
      m_pPreRecord(nullptr),
      m_bAntiSplit(0),
      m_nTimerId(0),
      m_hWatchdog(nullptr),
      m_bWatchdogStop(0),
      m_nWatchdogTicks(0),
      m_nBytesReceived(0),
      m_nBytesAtCheck(0),
      m_hNoticeWnd(nullptr),
      m_bConnected(0),
      m_pRGBCallback(nullptr),
      m_pRGBUser(nullptr),
      m_nPlayPosition(0),
      m_bCloseRequested(0) {
  std::memset(&m_stConnect, 0, sizeof(m_stConnect));
  RtpDepacketizer::Settings s;
  s.owner = this;
  s.sink = &CPreview::DepacketizerSink;
  s.encoding = &CPreview::DepacketizerEncoding;
  s.lossNotice = &CPreview::DepacketizerLoss;
  s.frameRate = &CPreview::DepacketizerFrameRate;
  s.invalidFormat = kInvalidPacket;
  s.overflowText = kOverflow;
  s.exceptionText = kDecodeCatch;
  m_pDepacketizer.reset(new RtpDepacketizer(s));
  // Started last, because the thread reads the object's flags at once. On failure the call returns
  // 0, and the destructor then has no thread to wait for.
  uintptr_t h = _beginthreadex(nullptr, 0, &CPreview::_CheckRtspStatusCB, this, 0, nullptr);
  m_hWatchdog = reinterpret_cast<HANDLE>(h);
}

// The order matters: the session stops first, then the watchdog is joined, and only then is memory
// freed, so neither can still be using it.
CPreview::~CPreview() {
  try {
    StopPreview();
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CPreview::~CPreview");
  }
  // Must be set before the wait, or the watchdog loop would never end. The loop sleeps 100 ms a
  // round, so the wait is normally short unless a server close is being handled.
  m_bWatchdogStop = 1;
  if (m_hWatchdog != nullptr) {
    WaitForSingleObject(m_hWatchdog, INFINITE);
    CloseHandle(m_hWatchdog);
    m_hWatchdog = nullptr;
  }
  ReleaseOwned();
  ClearCredentials();
}

void CPreview::ReleaseOwned() {
  // Everything the view may hold, started or not: a stopped view can still
  // have an assist renderer, the frame and PCM buffers or the queue.
  CAutoLock lock(&m_csObject);
  // Object lock first, picture lock second, as in StopPreview and StartAssistPreview; the reverse
  // order could deadlock.
  CAutoLock pic(&m_csPicture);
  m_bAssist = 0;
  delete m_pDirectDrawAssist;
  m_pDirectDrawAssist = nullptr;
  delete m_pDirectDraw;
  m_pDirectDraw = nullptr;
  delete m_pDecoder;
  m_pDecoder = nullptr;
  // Detaches the frame buffer before it is freed, so the depacketizer keeps no pointer to released
  // memory.
  m_pDepacketizer->SetBuffer(nullptr, 0);
  NvsLargeFree(m_pFrameBuffer);
  m_pFrameBuffer = nullptr;
  delete[] m_pPcmBuffer;
  m_pPcmBuffer = nullptr;
  delete m_pPreRecord;
  m_pPreRecord = nullptr;
  m_FilledQueue.clear();
}

// ---- IRtspEvent ----------------------------------------------------------

void CPreview::OnPacketLoss() {}

void CPreview::OnSocketClosedByServer() {
  // On the receive thread: the stop itself is left to the watchdog, which
  // may join the session's threads.
  m_bConnected = 0;
  // CheckRtspStatus sees this flag on its next round and calls HandleServerClose.
  m_bCloseRequested = 1;
}

void CPreview::HandleServerClose() {
  std::lock_guard<std::recursive_mutex> guard(m_StartStopLock);
  // Takes the request exactly once, under the start and stop lock. Both start methods clear the
  // flag under the same lock, so a request they have cleared does not stop the new run.
  if (!m_bCloseRequested.exchange(0)) return;
  if (!m_bRunning) return;
  StopPreview();
  m_RTSPProtocol.RTSP_DisConnect();
  m_RTSPProtocol.RTSP_InitResource();
}

// ---- checks and set-up ------------------------------------------------------

int CPreview::CheckPreviewConnect(PREVIEW_CONNECT_S* p) {
  if (p == nullptr) return 0;
  if (p->nConnectType < 0 || p->nConnectType > 2) return 0;
  const char* fields[] = {p->szStreamName, p->szDevIP, p->szUserName, p->szPassword, p->szDDNS};
  for (const char* f : fields) {
    if (!SafeField(f, 260)) return 0;
  }
  // Of the text fields only the address must be non-empty; the others may be empty strings.
  return p->szDevIP[0] != '\0' ? 1 : 0;
}

// Same rules as CheckPreviewConnect, applied to the three text fields of the NVR structure.
int CPreview::CheckNvrConnect(NVR_CONNECT_S* p) {
  if (p == nullptr) return 0;
  if (p->nConnectType < 0 || p->nConnectType > 2) return 0;
  const char* fields[] = {p->szDDNS, p->szNvrIP, p->szStreamName};
  for (const char* f : fields) {
    if (!SafeField(f, 260)) return 0;
  }
  return p->szNvrIP[0] != '\0' ? 1 : 0;
}

int CPreview::NewRawDataMem() {
  CAutoLock lock(&m_csObject);
  try {
    // The buffers live as long as the view and are reused by every start.
    m_pDepacketizer->SetBuffer(nullptr, 0);
    // Each buffer is allocated only if missing. If one allocation fails, the other is kept for the
    // next attempt or for ReleaseOwned.
    if (m_pPcmBuffer == nullptr) m_pPcmBuffer = new (std::nothrow) BYTE[kPcmBufferSize]();
    if (m_pFrameBuffer == nullptr) m_pFrameBuffer = static_cast<BYTE*>(NvsLargeAlloc(kFrameBufferSize));
    if (m_pPcmBuffer == nullptr || m_pFrameBuffer == nullptr) return 0;
    // Attached only once both buffers exist, so a failed call leaves the depacketizer without a
    // buffer.
    m_pDepacketizer->SetBuffer(m_pFrameBuffer, kFrameBufferSize);
    return 1;
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CPreview::NewRawDataMem()");
    return 0;
  }
}

int CPreview::InitVideoInfo(int nWidth, int nHeight, int nFrameRate, CString strCodec) {
  m_nVideoWidth = nWidth;
  m_nVideoHeight = nHeight;
  m_nFrameRate = nFrameRate;
  m_strVideoCodec = strCodec;
  return 1;
}

int CPreview::InitAudioInfo(int nChannels, int nSampleRate, int nBits, int nCodec) {
  m_nAudioChannels = nChannels;
  m_nAudioSampleRate = nSampleRate;
  m_nAudioBits = nBits;
  m_nAudioCodec = nCodec;
  return 1;
}

// nConnectKind is 1 after an NVR start and 0 after a direct one, and tells which structure holds
// the window.
HWND CPreview::DrawWindow() const {
  return m_stConnect.nConnectKind == 1 ? m_stConnect.stNvr.hDrawWnd : m_stConnect.stPreview.hDrawWnd;
}

// Needs InitVideoInfo and InitAudioInfo to have run, since decoder, display and audio output are
// set up from their values.
int CPreview::InitPreview() {
  CAutoLock lock(&m_csObject);
  m_bAmr = 0;
  if (!InitDecode(m_nVideoWidth, m_nVideoHeight)) {
    NVS_TRACE(TRACE_LEVEL_WARN, "Init Decode Failed.");
    return 0;
  }
  if (!InitDisplay(DrawWindow(), m_nVideoWidth, m_nVideoHeight, &m_RTSPProtocol)) {
    NVS_TRACE(TRACE_LEVEL_WARN, "Init Display Failed.");
    return 0;
  }
  if (!InitAudioOut()) {
    NVS_TRACE(TRACE_LEVEL_WARN, "Init Audio Out Failed.");
    return 0;
  }
  CSdpHelper sdp(m_RTSPProtocol.GetDescribeAck());
  tagSdpVideoInfo video;
  tagSdpAudioInfo audio;
  sdp.GetVideoInfo(video);
  // AMR audio is recognised from the SDP of the describe answer; m_bAmr was cleared above, so an
  // earlier run's value does not survive.
  if (sdp.GetAudioInfo(audio) == 0 && audio.nPresent != 0 && std::strcmp(audio.szCodecName, "AMR") == 0) m_bAmr = 1;
  return 1;
}

// Creates no renderer: it removes the old one and remembers the window, which also receives the
// watchdog's message.
int CPreview::InitDisplay(HWND hWnd, int nWidth, int nHeight, CRTSPProtocol*) {
  try {
    // 1088 rather than 1080 because H.264 codes in blocks of 16 lines, and 68 * 16 = 1088. Larger
    // pictures fail the start, while a 1920 wide picture of another permitted height is only
    // traced.
    if (nWidth > 1920 || nHeight > 1088) return 0;
    if (nWidth == 1920 && nHeight != 1088) NVS_TRACE(TRACE_LEVEL_WARN, "高清分辨率，但不是1920x1088");
    CAutoLock pic(&m_csPicture);
    delete m_pDirectDraw;
    m_pDirectDraw = nullptr;
    m_hNoticeWnd = hWnd;
    return 1;
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "Catch CPreview::InitDisplay");
    return 0;
  }
}

int CPreview::InitAudioOut() {
  if (m_pPcmBuffer == nullptr) {
    m_pPcmBuffer = new (std::nothrow) BYTE[kPcmBufferSize];
    if (m_pPcmBuffer == nullptr) return 0;
  }
  // The buffer is reused between runs, so it is cleared to keep old samples out of the new one.
  // Only the format is set here; StartAudioOut opens the output.
  std::memset(m_pPcmBuffer, 0, kPcmBufferSize);
  m_AudioOut.SetBitsPerSample(m_nAudioBits);
  m_AudioOut.SetChannels(m_nAudioChannels);
  m_AudioOut.SetSamplesPerSecond(m_nAudioSampleRate);
  return 1;
}

// ---- timer ----------------------------------------------------------------

int CPreview::FrameIntervalMs() const {
  const int fps = m_nFrameRate;
  // An unknown rate falls back to 40 ms, the interval for 25 frames per second. Otherwise 30 gives
  // 33 ms, and rates above 1000 are held at 1 ms, since 0 would be no usable period.
  if (fps <= 0) return 40;
  const int ms = 1000 / fps;
  return ms < 1 ? 1 : ms;
}

UINT CPreview::CreateTimer(UINT nMilliseconds) {
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "创建%d毫秒定时器", int(nMilliseconds));
  // Raises the timer resolution to 1 ms. Each timeBeginPeriod needs a matching timeEndPeriod:
  // below if no timer was created, otherwise in DestroyTimer.
  timeBeginPeriod(1);
  m_nTimerId = timeSetEvent(nMilliseconds, 1, &CPreview::TimerHandler, reinterpret_cast<DWORD_PTR>(this),
                            TIME_PERIODIC);
  if (m_nTimerId == 0) timeEndPeriod(1);
  return m_nTimerId;
}

void CPreview::DestroyTimer() {
  // The id is zeroed after the kill, so a repeated call does nothing and timeEndPeriod is not
  // called twice for one timer.
  if (m_nTimerId != 0) {
    timeKillEvent(m_nTimerId);
    timeEndPeriod(1);
    m_nTimerId = 0;
  }
}

void CPreview::TimerHandler(UINT, UINT, DWORD_PTR dwUser, DWORD_PTR, DWORD_PTR) {
  CPreview* self = reinterpret_cast<CPreview*>(dwUser);
  if (self != nullptr) self->OnTimerDraw();
}

// ---- start ------------------------------------------------------------------

void CPreview::ClearCredentials() {
  // Written through volatile pointers, because a compiler may drop ordinary writes to memory that
  // is not read again.
  volatile char* u = m_stConnect.stPreview.szUserName;
  volatile char* p = m_stConnect.stPreview.szPassword;
  for (size_t i = 0; i < sizeof(m_stConnect.stPreview.szUserName); ++i) u[i] = 0;
  for (size_t i = 0; i < sizeof(m_stConnect.stPreview.szPassword); ++i) p[i] = 0;
}

// Returns 0 on success, otherwise an error code or -1. The lock is recursive, so StopPreview can
// be called while it is held.
int CPreview::StartPreview(PREVIEW_CONNECT_S* pConnect) {
  std::lock_guard<std::recursive_mutex> guard(m_StartStopLock);
  m_bCloseRequested = 0;
  // A running view is stopped first, so its timer and session end.
  if (m_bRunning) StopPreview();
  // Tells failures that need a teardown from a parameter error, where no connection was attempted.
  bool failed = false;
  int code = -1;
  {
    CAutoLock lock(&m_csObject);
    try {
      code = StartPreviewLocked(pConnect, failed);
    } catch (const std::exception&) {
      NVS_TRACE(TRACE_LEVEL_ERROR, "Catch CPreview::StartPreview");
      code = -1;
      failed = true;
    }
  }
  if (failed) {
    // The session is stopped outside the object lock: its receive thread
    // may be waiting for that lock.
    NVS_TRACE(TRACE_LEVEL_ERROR, "StartPreview fail res=%d", code);
    StopPreview();
  }
  return code;
}

// The caller holds m_csObject for the whole start, including the network steps.
int CPreview::StartPreviewLocked(PREVIEW_CONNECT_S* pConnect, bool& bFailed) {
  // Raised before anything is opened, because StopPreview returns at once when it is 0 and would
  // then clean up nothing after a failure.
  m_bRunning = 1;
  m_bWaitKeyFrame = 1;
  m_bParamSetsWritten = 0;
  if (!CheckPreviewConnect(pConnect)) {
    m_bRunning = 0;
    return RET_RTSPERR_PARAM;
  }
  std::memset(&m_stConnect, 0, sizeof(m_stConnect));
  m_stConnect.stPreview = *pConnect;
  m_stConnect.nConnectKind = 0;
  m_stConnect.pfnRTPData = &CPreview::CallBackFuncRTP;
  m_stConnect.pUser = this;
  m_RTSPProtocol.SetRtspEvent(this);
  // From here on every early return or exception counts as a failure to be undone; the flag is
  // lowered only at the very end.
  bFailed = true;
  try {
    int r = m_RTSPProtocol.RTSP_Connect(&m_stConnect);
    // Wiped as soon as the connect call returns, before its result is checked, so an early return
    // cannot leave them behind. The handler below does the same for an exception.
    ClearCredentials();
    if (r != 0) return RET_ERR_CONNECT;
  } catch (const std::exception&) {
    ClearCredentials();
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CPreview::StartPreview 1");
    return -1;
  }
  try {
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "成功连接RTSP服务器");
    if (m_RTSPProtocol.RTSP_MakeAuthentication() != 0) return RET_ERR_AUTH;
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CPreview::StartPreview 2");
    return -1;
  }
  try {
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "begin m_RTSPProtocol.RTSP_MakeAVStream()");
    if (m_RTSPProtocol.RTSP_MakeAVStream() != 0) return RET_ERR_STREAM;
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "begin m_RTSPProtocol.NewRawDataMem()");
    if (!NewRawDataMem()) {
      NVS_TRACE(TRACE_LEVEL_ERROR, "CPreview::StartPreview NewRawDataMem Failed.");
      return RET_ERR_RESOURCE;
    }
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "begin m_RTSPProtocol.InitVideoInfo()");
    const RTSP_STATE_S& st = m_RTSPProtocol.m_emRTSPState;
    // Copied after RTSP_MakeAVStream has succeeded and before InitPreview, which sizes the decoder
    // and display from these values.
    InitVideoInfo(st.nWidth, st.nHeight, st.nFrameRate, CString(st.szCodec));
    InitAudioInfo(st.nAudioChannels, st.nAudioSampleRate, st.nAudioBits, st.nAudioCodec);
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CPreview::StartPreview 3");
    return -1;
  }
  try {
    if (!InitPreview()) {
      NVS_TRACE(TRACE_LEVEL_ERROR, "CPreview::StartPreview InitPreview Failed.");
      return RET_ERR_RESOURCE;
    }
    m_bAssist = 0;
    m_nPlayPosition = 0;
    // The timer comes last, because its callback draws and needs the decoder and display settings
    // in place.
    CreateTimer(UINT(FrameIntervalMs()));
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CPreview::StartPreview 5");
    return -1;
  }
  bFailed = false;
  return 0;
}

// Unlike StartPreview, this path creates no draw timer and raises m_bRunning only when all steps
// have succeeded.
int CPreview::StartNvrPreview(NVR_CONNECT_S* pConnect) {
  std::lock_guard<std::recursive_mutex> guard(m_StartStopLock);
  m_bCloseRequested = 0;
  StopPreview();
  int code = -1;
  try {
    code = StartNvrPreviewSteps(pConnect);
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "Catch CPreview::StartNvrPreview");
    code = -1;
  }
  // A parameter error is left out because the check precedes the connect call, so there is nothing
  // to undo.
  if (code != 0 && code != RET_RTSPERR_PARAM) {
    // Every failure after the connect attempt ends the session and frees
    // what the start made.
    m_bRunning = 1;
    // Works only because m_bRunning was raised just above; with 0 it would return without
    // disconnecting.
    StopPreview();
  }
  return code;
}

int CPreview::StartNvrPreviewSteps(NVR_CONNECT_S* pConnect) {
  if (!CheckNvrConnect(pConnect)) return RET_RTSPERR_PARAM;
  {
    // Held only while members change. The network calls below run without it, so a receive thread
    // that wants the lock is not blocked by them.
    CAutoLock lock(&m_csObject);
    m_bWaitKeyFrame = 1;
    m_bParamSetsWritten = 0;
    std::memset(&m_stConnect, 0, sizeof(m_stConnect));
    m_stConnect.stNvr = *pConnect;
    m_stConnect.nConnectKind = 1;
    m_stConnect.pfnRTPData = &CPreview::CallBackFuncRTP;
    m_stConnect.pUser = this;
  }
  if (m_RTSPProtocol.RTSP_Nvr_Connect(&m_stConnect) != 0) return RET_ERR_CONNECT;
  if (m_RTSPProtocol.RTSP_MakeAuthentication() != 0) return RET_ERR_AUTH;
  if (m_RTSPProtocol.RTSP_MakeAVStream() != 0) return RET_ERR_STREAM;
  if (!NewRawDataMem()) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "CPreview::StartPreview NewRawDataMem Failed.");
    return RET_ERR_RESOURCE;
  }
  {
    CAutoLock lock(&m_csObject);
    const RTSP_STATE_S& st = m_RTSPProtocol.m_emRTSPState;
    InitVideoInfo(st.nWidth, st.nHeight, st.nFrameRate, CString(st.szCodec));
    InitAudioInfo(st.nAudioChannels, st.nAudioSampleRate, st.nAudioBits, st.nAudioCodec);
    if (!InitPreview()) {
      NVS_TRACE(TRACE_LEVEL_ERROR, "CPreview::StartPreview InitPreview Failed.");
      return RET_ERR_RESOURCE;
    }
    m_bAssist = 0;
    // Set under the lock after everything is ready; an earlier failure relies on StartNvrPreview
    // to raise it for the teardown.
    m_bRunning = 1;
  }
  return 0;
}

// ---- stop -----------------------------------------------------------------

int CPreview::StopPreview() {
  std::lock_guard<std::recursive_mutex> guard(m_StartStopLock);
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "CPreview::StopPreview");
  // Stopping an idle view counts as success, so callers need not check first.
  if (!m_bRunning) return 1;
  try {
    // The timer goes first, so no new draw calls are scheduled while the renderer is being
    // removed.
    DestroyTimer();
    // Done before m_csObject is taken: disconnecting may wait for the receive thread, which may
    // itself be waiting for that lock.
    m_RTSPProtocol.RTSP_DisConnect();
    // With 0 for bEnable this only removes the assist renderer.
    StartAssistPreview(nullptr, 0);
    StopRecord();
    m_AudioOut.Stop();
    CAutoLock lock(&m_csObject);
    CAutoLock pic(&m_csPicture);
    delete m_pDirectDraw;
    m_pDirectDraw = nullptr;
    // The decoder, the frame and PCM buffers stay for the next start.
    m_pDepacketizer->SetBuffer(nullptr, 0);
    // Frames still held for pre-recording are lost with the run.
    delete m_pPreRecord;
    m_pPreRecord = nullptr;
    // Pictures of this run are not drawn by the next one.
    m_FilledQueue.clear();
    m_bRunning = 0;
    m_bConnected = 0;
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "Catch CPreview::StopPreview()");
  }
  ClearCredentials();
  {
    CAutoLock lock(&m_csObject);
    // The next run has to begin at a key frame, since other frames depend on pictures it has not
    // decoded. Reset drops the depacketizer's state for the same fresh start.
    m_bWaitKeyFrame = 1;
    m_bAudioOut = 0;
    m_pDepacketizer->Reset();
  }
  // What the session's threads and the renderer freed goes back to the
  // system, outside the view's locks.
  NvsReleaseFreedMemory();
  return 1;
}

// ---- watchdog ------------------------------------------------------------------

unsigned CPreview::_CheckRtspStatusCB(void* pParam) {
  if (pParam != nullptr) static_cast<CPreview*>(pParam)->CheckRtspStatus();
  return 0;
}

void CPreview::CheckRtspStatus() {
  m_nWatchdogTicks = 0;
  while (!m_bWatchdogStop) {
    // Stopping here, on the watchdog's own thread, lets StopPreview wait for session threads
    // without one of them waiting for itself.
    if (m_bCloseRequested) HandleServerClose();
    if (m_bConnected) {
      ++m_nWatchdogTicks;
      // A round takes about 100 ms, so the byte count is checked roughly once a minute, first at
      // tick 599. The count advances only while connected.
      if (m_nWatchdogTicks % 600 == 599) {
        // Read once, so the value compared and the value stored for the next check are the same
        // even if more data arrives in between.
        const uint64_t bytes = m_nBytesReceived;
        if (bytes == m_nBytesAtCheck) {
          NVS_TRACE(TRACE_LEVEL_ERROR, "CPreview::CheckRtspStatus RTSP状态异常");
          PostMessage(m_hNoticeWnd, WM_RTSP_ABNORMAL, 0, 0);
          // Restarts the minute, so a stream that stays silent is reported again after another 599
          // ticks.
          m_nWatchdogTicks = 0;
        }
        m_nBytesAtCheck = bytes;
      }
    }
    Sleep(100);
  }
}

// ---- state ----------------------------------------------------------------------

int CPreview::IsPreview() { return m_bRunning; }
int CPreview::IsConnected() { return m_bConnected; }

int CPreview::IsPassAuth() {
  const RTP_RUNSTATE_E s = m_RTSPProtocol.RTSP_GetRTPRunState();
  return (s == 1 || s == 2) ? 1 : 0;
}

// Points at a member, so it is valid only as long as the view itself.
CRTSPProtocol* CPreview::GetRTSPProtocolPointer() { return &m_RTSPProtocol; }

void CPreview::SleepUsecond(unsigned long nMicroseconds) {
  const uint64_t us = NvsScaleTimeoutUs(nMicroseconds);
  struct timespec ts;
  // Splits the scaled time into seconds and nanoseconds: 1500000 microseconds become 1 s and
  // 500000000 ns.
  ts.tv_sec = time_t(us / 1000000);
  ts.tv_nsec = long(us % 1000000) * 1000;
  // A signal can end nanosleep early; it then writes the remaining time to ts, and the loop sleeps
  // for just that rest.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

int CPreview::GetCodecID(CString strCodec) {
  return NvsCodecIdFromName(strCodec.GetString());
}

unsigned int CPreview::GetVideoWidth() { return unsigned(m_nVideoWidth); }
unsigned int CPreview::GetVideoHeight() { return unsigned(m_nVideoHeight); }

// ---- assist window and audio output -------------------------------------------

int CPreview::StartAssistPreview(HWND hWnd, int bEnable) {
  CAutoLock lock(&m_csObject);
  try {
    CAutoLock pic(&m_csPicture);
    // Cleared before the old renderer is deleted, and raised again only after InitDirectDraw
    // succeeds, so the flag does not outlive its renderer.
    m_bAssist = 0;
    delete m_pDirectDrawAssist;
    m_pDirectDrawAssist = nullptr;
    // Switching off ends here, after the old renderer is gone, so hWnd may be null in that case.
    if (!bEnable) return 1;
    if (!IsWindow(hWnd)) return 0;
    m_pDirectDrawAssist = new (std::nothrow) CDIRECTXDraw();
    if (m_pDirectDrawAssist == nullptr) return 0;
    m_pDirectDrawAssist->SetStretchMode(m_nStretchMode);
    m_pDirectDrawAssist->SetAntiSplit(m_bAntiSplit);
    m_hAssistWnd = hWnd;
    if (m_pDirectDrawAssist->InitDirectDraw(hWnd, unsigned(m_nVideoWidth), unsigned(m_nVideoHeight),
                                            m_nYUVDrawMode)) {
      // The main renderer's zoom; before the first picture there is none and
      // the assist window shows the whole picture.
      CRect zoom = m_pDirectDraw != nullptr ? m_pDirectDraw->m_rcZoom : CRect(0, 0, 0, 0);
      NVS_TRACE(TRACE_LEVEL_VERBOSE, "m_pDirectDrawAssist->m_rcZoom m_nVideoWidth=%d,m_nVideoHeight=%d",
                int(zoom.Width()), int(zoom.Height()));
      // The assist window takes over the main renderer's zoom, so both show the same section.
      if (m_pDirectDraw != nullptr) m_pDirectDrawAssist->SetVideoZoomRect(zoom);
      m_bAssist = 1;
    }
    return 1;
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "Catch CPreview::StartAssistPreview");
    return 1;
  }
}

void CPreview::StartAudioOut(int bEnable, CString strDevice) {
  // Stopped even when enabling, so the new device is set while the output is idle.
  m_AudioOut.Stop();
  if (bEnable) {
    m_AudioOut.SetAudioDevice(strDevice);
    m_AudioOut.Start();
  }
  // Remembered even when the output is switched off.
  m_strAudioDevice = strDevice;
  m_bAudioOut = bEnable ? 1 : 0;
}
