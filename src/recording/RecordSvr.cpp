// Recording service: connection, frames into the host's MP4 file, pre-record.
#include "CRecordSvr.h"

#include <cstring>
#include <exception>

#include "CAutoLock.h"
#include "CPreRecordMgn.h"
#include "CValidFunction.h"
#include "RTSPErrors.h"
#include "TraceSite.h"
#include "media/RtpDepacketizer.h"
#include "recording/RecorderShared.h"

namespace {


// Tells whether a fixed-size field holds a terminator, so that it can be read as a string later.
bool Terminated(const char* field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

// Clears the writing flag however the write ends.
struct WritingGuard {
  explicit WritingGuard(std::atomic<int>& f) : flag(f) { flag = 1; }
  ~WritingGuard() { flag = 0; }
  std::atomic<int>& flag;
};

}  // namespace

CRecordSvr::CRecordSvr()
    : m_pFrameBuffer(nullptr),
      m_nVideoWidth(720),
      m_nVideoHeight(576),
      m_nFrameRate(25),
      m_nAudioChannels(1),
      m_nAudioSampleRate(8000),
      m_nAudioBits(16),
      m_nAudioCodec(7),
      m_bWriting(0),
      m_nConnectState(0),
      m_bRecording(0),
      m_nLastError(0),
      m_pPreRecord(nullptr) {
  std::memset(&m_stConnect, 0, sizeof(m_stConnect));
  m_pDepacketizer.reset(new RtpDepacketizer(RecorderDepacketizerSettings(
      this, &CRecordSvr::DepacketizerSink, &CRecordSvr::DepacketizerEncoding, &CRecordSvr::DepacketizerLoss)));
}

CRecordSvr::~CRecordSvr() {
  try {
    DisConnectDevice();
    CAutoLock lock(&m_csLock);
    // The depacketizer gives up the buffer before it is deleted. DisConnectDevice has already
    // ended the session, so no packet is being fed.
    m_pDepacketizer->SetBuffer(nullptr, 0);
    delete[] m_pFrameBuffer;
    m_pFrameBuffer = nullptr;
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CRecordSvr::~CRecordSvr");
  }
  ClearCredentials();
}

// ---- depacketizer -----------------------------------------------------------

unsigned int CRecordSvr::CallBackFuncRTP(unsigned char* pPacket, int nLength, int bVideo, void* pUser) {
  CRecordSvr* self = static_cast<CRecordSvr*>(pUser);
  if (self == nullptr) return static_cast<unsigned int>(-1);
  // Runs for each packet the session delivers; complete frames come back through DepacketizerSink
  // to DecDraw. A null user returns -1 as an unsigned value.
  return static_cast<unsigned int>(self->m_pDepacketizer->Feed(pPacket, nLength, bVideo));
}

int CRecordSvr::DepacketizerSink(void* owner, BYTE* data, int length, int isVideo, int, DWORD timestamp) {
  return static_cast<CRecordSvr*>(owner)->DecDraw(data, length, isVideo, timestamp);
}

int CRecordSvr::DepacketizerEncoding(void* owner) {
  return static_cast<CRecordSvr*>(owner)->m_RTSPProtocol.m_emRTSPState.emVEncFormat;
}

void CRecordSvr::DepacketizerLoss(void* owner) {
  static_cast<CRecordSvr*>(owner)->m_RTSPProtocol.RTSP_PostPacketLossMsg();
}

int CRecordSvr::NewRawDataMem() {
  // The buffer is owned here and freed in the destructor, while the depacketizer only uses it. An
  // exception counts as failure and returns 0.
  CAutoLock lock(&m_csLock);
  try {
    return RecorderNewFrameBuffer(*m_pDepacketizer, m_pFrameBuffer, m_RTSPProtocol.m_emRTSPState.emVEncType) ? 1 : 0;
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CRecordSvr::NewRawDataMem()");
    return 0;
  }
}

int CRecordSvr::InitVideoInfo(int nWidth, int nHeight, int nFrameRate, CString strCodec) {
  CAutoLock lock(&m_csLock);
  m_nVideoWidth = nWidth;
  m_nVideoHeight = nHeight;
  m_nFrameRate = nFrameRate;
  m_strVideoCodec = strCodec;
  return 1;
}

int CRecordSvr::InitAudioInfo(int nChannels, int nSampleRate, int nBits, int nCodec) {
  CAutoLock lock(&m_csLock);
  m_nAudioChannels = nChannels;
  m_nAudioSampleRate = nSampleRate;
  m_nAudioBits = nBits;
  m_nAudioCodec = nCodec;
  return 1;
}

// ---- connection -------------------------------------------------------------

void CRecordSvr::ClearCredentials() {
  RecorderClearCredentials(m_stConnect.stPreview);
}

// Checks the caller's data before touching anything, so a null pointer or an unterminated field
// returns -1 and leaves an existing connection alone. Otherwise the old connection is dropped,
// ConnectSteps runs, and a failure is undone. The failing step's code is both returned and kept
// for GetLastErrorCode.
int CRecordSvr::ConnectDevice(RECORD_INFO_S* pInfo) {
  std::lock_guard<std::recursive_mutex> guard(m_StartStopLock);
  if (pInfo == nullptr) {
    m_nLastError = -1;
    return -1;
  }
  const char* fields[] = {pInfo->szUserName, pInfo->szPassword, pInfo->szDevIP, pInfo->szDDNS,
                          pInfo->szStreamName};
  for (const char* f : fields) {
    if (!Terminated(f, 260)) {
      m_nLastError = -1;
      return -1;
    }
  }
  DisConnectDevice();
  // The state is 2 while connecting, 1 when connected and 0 when not. DecDraw, StartRecord and
  // SetPreRecord work only in state 1.
  m_nConnectState = 2;
  m_nLastError = 0;
  int code = -1;
  try {
    code = ConnectSteps(pInfo);
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CRecordSvr::ConnectDevice");
    code = -1;
  }
  ClearCredentials();
  if (code == 0) return 0;
  m_nLastError = code;
  // DisConnectDevice does not change m_nLastError, so the code stored above survives it.
  DisConnectDevice();
  return code;
}

// Each step depends on the one before, and the first failure returns its own code; cleaning up is
// left to ConnectDevice.
int CRecordSvr::ConnectSteps(RECORD_INFO_S* pInfo) {
  {
    CAutoLock lock(&m_csLock);
    std::memset(&m_stConnect, 0, sizeof(m_stConnect));
    PREVIEW_CONNECT_S& c = m_stConnect.stPreview;
    // Copies whole fields, so the source fields must be at least as large as these. ConnectDevice
    // has already checked that each text ends within 260 bytes.
    std::memcpy(c.szUserName, pInfo->szUserName, sizeof(c.szUserName));
    std::memcpy(c.szPassword, pInfo->szPassword, sizeof(c.szPassword));
    std::memcpy(c.szDevIP, pInfo->szDevIP, sizeof(c.szDevIP));
    std::memcpy(c.szDDNS, pInfo->szDDNS, sizeof(c.szDDNS));
    std::memcpy(c.szStreamName, pInfo->szStreamName, sizeof(c.szStreamName));
    c.nConnectType = pInfo->nConnectType;
    c.nPort = pInfo->nPort;
    c.hMsgWnd = pInfo->hMsgWnd;
    m_stConnect.nConnectKind = 0;
    m_stConnect.pfnRTPData = &CRecordSvr::CallBackFuncRTP;
    m_stConnect.pUser = this;
  }
  // Window, message id and task id are given to the session before it connects, so that they are
  // known if it has something to report during the connect.
  m_RTSPProtocol.RTSP_SetMsgWnd(pInfo->hMsgWnd, pInfo->nMsgID, 0);
  m_RTSPProtocol.RTSP_SetTaskInfo(1, pInfo->dwTaskId);
  const int connected = m_RTSPProtocol.RTSP_Connect(&m_stConnect);
  ClearCredentials();
  if (connected != 0) return RET_ERR_CONNECT;
  if (m_RTSPProtocol.RTSP_MakeAuthentication() != 0) return RET_ERR_AUTH;
  if (!NewRawDataMem()) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "CRecordSvr::StartSvr NewRawDataMem Failed.");
    return RET_ERR_RESOURCE;
  }
  if (m_RTSPProtocol.RTSP_MakeAVStream() != 0) return RET_ERR_STREAM;
  const RTSP_STATE_S& st = m_RTSPProtocol.m_emRTSPState;
  InitVideoInfo(st.nWidth, st.nHeight, st.nFrameRate, CString(st.szCodec));
  InitAudioInfo(st.nAudioChannels, st.nAudioSampleRate, st.nAudioBits, st.nAudioCodec);
  // Set last: until then DecDraw discards frames, so none is handled before the buffer and the
  // stream values are ready.
  m_nConnectState = 1;
  return 0;
}

// Ends the session first, then closes the recording and drops the pre-record buffer under
// m_csLock. It can be called when nothing is connected and returns 1.
int CRecordSvr::DisConnectDevice() {
  std::lock_guard<std::recursive_mutex> guard(m_StartStopLock);
  // Outside the service lock: the receive thread may wait for it in DecDraw
  // while the session joins it.
  m_RTSPProtocol.RTSP_DisConnect();
  CAutoLock lock(&m_csLock);
  StopRecord();
  delete m_pPreRecord;
  m_pPreRecord = nullptr;
  m_nConnectState = 0;
  return 1;
}

// Takes no lock, so it can be called while another thread is inside ConnectDevice.
void CRecordSvr::SetStopSvrFlag() { m_RTSPProtocol.RTSP_SetDisconnectFlag(); }

// An error of -1 appears to the caller as 4294967295.
unsigned int CRecordSvr::GetLastErrorCode() { return static_cast<unsigned int>(m_nLastError.load()); }

int CRecordSvr::GetRecordFileExt(CString& strExt) {
  strExt = "mp4";
  return 1;
}

// ---- recording --------------------------------------------------------------

int CRecordSvr::StartRecord(CString strPath) {
  CAutoLock lock(&m_csLock);
  try {
    if (m_nConnectState != 1 || strPath.IsEmpty()) return 0;
    // Closes a running recording first. This also empties the pre-record buffer, so the new file
    // does not repeat frames from before that stop.
    StopRecord();
    CValidFunction::CreatePathForFile(strPath);
    if (m_MP4Write.Open(strPath, 1) != 0) {
      StopRecord();
      return 0;
    }
    RecorderInitWriter(m_MP4Write, m_RTSPProtocol, m_nVideoWidth, m_nVideoHeight);
    // The stored frames go in before the live ones. m_csLock is held throughout, so DecDraw cannot
    // write a newer frame in between.
    PopPreRecordFrameToFile();
    m_bRecording = 1;
    return 1;
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CRecordSvr::StartRecord");
    return 0;
  }
}

int CRecordSvr::StopRecord() {
  CAutoLock lock(&m_csLock);
  // A call without a recording changes nothing, so the other methods may call this freely. After a
  // recording, the pre-record buffer is emptied, and the next file gets only frames that arrived
  // since.
  if (m_bRecording) {
    m_bRecording = 0;
    // The lock keeps writes out; the flag is only ever set under it.
    while (m_bWriting) Sleep(1);
    m_MP4Write.Close();
    if (m_pPreRecord != nullptr) m_pPreRecord->Empty();
  }
  return 1;
}

int CRecordSvr::IsRecording() { return m_bRecording ? 1 : 0; }

// Called on the receive thread for each frame. The frame goes to the pre-record buffer even while
// recording, then to the file unchanged, without waiting for a key frame or adding parameter sets.
// Returns 0 for empty data or when not connected, else 1.
int CRecordSvr::DecDraw(BYTE* pData, int nLength, int bVideo, DWORD dwTimeStamp) {
  if (pData == nullptr || nLength <= 0) return 0;
  CAutoLock lock(&m_csLock);
  if (m_nConnectState != 1) return 0;
  PushPreRecordFrame(bVideo, pData, nLength, dwTimeStamp);
  if (!m_bRecording) return 1;
  WritingGuard writing(m_bWriting);
  // Write errors are not acted on: the host owns the file.
  m_MP4Write.WriteFrame(bVideo, pData, nLength, dwTimeStamp);
  return 1;
}

// ---- pre-record -------------------------------------------------------------

int CRecordSvr::SetPreRecord(int bEnable, int nSeconds) {
  CAutoLock lock(&m_csLock);
  // The old buffer is released first, so a refused call leaves pre-record off. Seconds outside 1
  // to 3600 are refused.
  delete m_pPreRecord;
  m_pPreRecord = nullptr;
  if (!bEnable) return 1;
  if (nSeconds < 1 || nSeconds > 3600) return 0;
  // Without a stream there is no frame buffer to size it by, and the next
  // connection would drop it anyway.
  const uint32_t capacity = m_pDepacketizer->Capacity();
  if (capacity == 0 || m_nConnectState != 1) return 0;
  m_pPreRecord = RecorderNewPreRecord(m_nFrameRate, nSeconds, capacity);
  return m_pPreRecord != nullptr ? 1 : 0;
}

int CRecordSvr::PushPreRecordFrame(int bVideo, BYTE* pData, int nLength, DWORD dwTimeStamp) {
  if (m_pPreRecord != nullptr) m_pPreRecord->PushAVData(bVideo, pData, nLength, dwTimeStamp);
  return 1;
}

int CRecordSvr::PopPreRecordFrameToFile() {
  // Raw, in order; write errors are not acted on.
  RecorderPopPreRecord(m_pPreRecord, [this](int type, BYTE* data, int length, DWORD ts) {
    m_MP4Write.WriteFrame(type, data, length, ts);
    // Reports 0 for each frame whatever the write returned, so an error is not passed on to
    // RecorderPopPreRecord.
    return 0;
  });
  return 1;
}
