// Device events, the session notice and the host's callbacks.
#include <cstring>

#include "CAutoLock.h"
#include "CRTSPProtocol.h"
#include "NVSMessages.h"
#include "TraceSite.h"
#include "platform/window.h"

void CRTSPProtocol::SetRtspEvent(IRtspEvent* pEvent) { m_pRtspEvent.store(pEvent); }

int CRTSPProtocol::RTSP_SetAlarmCallBack(AlarmCallBack pfn, void* pUser) {
  std::lock_guard<std::mutex> g(m_cbLock);
  m_pfnAlarm = pfn;
  m_pAlarmUser = pUser;
  return 1;
}

int CRTSPProtocol::RTSP_SetTP09CallBack(TP09CallBack pfn, void* pUser) {
  std::lock_guard<std::mutex> g(m_cbLock);
  m_pfnTP09 = pfn;
  m_pTP09User = pUser;
  return 1;
}

int CRTSPProtocol::RTSP_SetNetMessageCallBack(NetMessageCallBack pfn, void* pUser, long lId) {
  std::lock_guard<std::mutex> g(m_cbLock);
  m_pfnNetMsg = pfn;
  m_pNetMsgUser = pUser;
  m_lNetMsgId = lId;
  return 1;
}

int CRTSPProtocol::RTSP_PostPacketLossMsg() {
  CString url = RTSP_GetURL();
  NVS_TRACE(TRACE_LEVEL_WARN, "接收数据异常: 自动关闭当前连接 %s", (const char*)url);
  // Under the session lock only the decision is made; the owner's handler,
  // the post and the callback run after it is released, so an owner that
  // takes its own lock there cannot deadlock with a host thread that holds
  // that lock and calls into the session.
  bool first = false;
  HWND wnd = nullptr;
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  long netW = 0;
  {
    CAutoLock lock(&m_csLock);
    first = !m_bNoticeRaised.exchange(1);
    if (first) {
      const RTSP_STATE_S& st = m_emRTSPState;
      wnd = st.hMsgWnd;
      msg = st.nMsgID;
      if (st.lMsgUser != 0) {
        NVS_TRACE(TRACE_LEVEL_VERBOSE, "RTSP_PostPacketLossMsg#1");
        wParam = (WPARAM)st.lMsgUser;
        netW = 0;
      } else if (st.nTaskKind == 0) {
        NVS_TRACE(TRACE_LEVEL_VERBOSE, "RTSP_PostPacketLossMsg#2,m_emRTSPState.nMsgID=%d(0x%x)", (int)st.nMsgID,
                  st.nMsgID);
        // A copy that stays valid while the owner reacts (and resets the
        // session's own URL text).
        wParam = (WPARAM)PublishText(m_strURL);
        lParam = 2;
        netW = (long)wParam;
      } else {
        NVS_TRACE(TRACE_LEVEL_VERBOSE, "RTSP_PostPacketLossMsg#3");
        wParam = (WPARAM)st.dwTaskValue;
        netW = (long)wParam;
      }
    }
    SetRunState(RTP_RUNSTATE_IDLE);
  }
  // Reply waits end now that the session is idle.
  {
    std::lock_guard<std::mutex> g(m_queueLock);
  }
  m_queueCv.notify_all();
  if (IRtspEvent* ev = m_pRtspEvent.load()) ev->OnPacketLoss();
  if (first) {
    if (wnd && IsWindow(wnd)) PostMessage(wnd, msg, wParam, lParam);
    void* user;
    long id;
    NetMessageCallBack net = NetMsgTarget(&user, &id);
    if (net) net(id, (long)msg, netW, (long)lParam, user);
  }
  return 1;
}

NetMessageCallBack CRTSPProtocol::NetMsgTarget(void** user, long* id) {
  std::lock_guard<std::mutex> g(m_cbLock);
  *user = m_pNetMsgUser;
  *id = m_lNetMsgId;
  return m_pfnNetMsg;
}

int CRTSPProtocol::RTSP_ProcessCommonMsg(Msg_Type_Common_E emType, unsigned int nParam) {
  AlarmCallBack pfn;
  void* user;
  {
    std::lock_guard<std::mutex> g(m_cbLock);
    pfn = m_pfnAlarm;
    user = m_pAlarmUser;
  }
  if (pfn) pfn((unsigned int)emType, nParam, user);
  return 0;
}

namespace {

void DeleteHeapString(UINT, WPARAM wParam, LPARAM) { delete reinterpret_cast<CString*>(wParam); }

// The longest event text a trace writes out.
const int kTraceTextMax = 512;

}  // namespace

int CRTSPProtocol::RTSP_ProcessMsg(char* pText, unsigned int nLength) {
  if (!pText) return 0;
  CString text(pText, (int)nLength);
  m_strLatestMsg = text;
  // PTZ requests may carry "auth=": the trace is masked and bounded.
  NVS_TRACE(TRACE_LEVEL_ERROR, "%s", TraceText((const char*)text.Left(kTraceTextMax)).c_str());
  CString kind;
  if (!GetParam(text, "TYPE=", ";", kind)) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CRTSPProtocol::RTSP_ProcessMsg Parse Alarm Msg Type Failed.");
    return 0;
  }
  HWND wnd;
  {
    CAutoLock lock(&m_csLock);
    wnd = m_emRTSPState.hMsgWnd;
  }
  void* netUser;
  long netId;
  NetMessageCallBack net = NetMsgTarget(&netUser, &netId);
  // Every event gets its own text object: the pointer the host receives
  // keeps reading this event, whatever arrives next.
  CString* shared = nullptr;
  auto sharedText = [&]() -> WPARAM {
    if (!shared) shared = PublishText(text);
    return (WPARAM)shared;
  };
  auto post = [&](UINT msg, LPARAM l) {
    if (wnd && IsWindow(wnd)) PostMessage(wnd, msg, sharedText(), l);
  };
  auto netCall = [&](UINT msg) {
    if (net) net(netId, (long)msg, (long)sharedText(), 0, netUser);
  };
  if (kind == "VIDEOLOSS") {
    RTSP_ProcessCommonMsg(MSG_TYPE_VIDEOLOSS, 0);
    post(WM_VIDEOLOSS, 0);
    netCall(WM_VIDEOLOSS);
    return 1;
  }
  if (kind == "MOTIONDETECT") {
    RTSP_ProcessCommonMsg(MSG_TYPE_MOTIONDETECT, 0);
    post(WM_MOTIONDETECT, 0);
    netCall(WM_MOTIONDETECT);
    return 1;
  }
  if (kind == "ALARMIN0" || kind == "ALARMIN1" || kind == "ALARMIN2" || kind == "ALARMIN3") {
    unsigned int n = (unsigned int)(kind[kind.GetLength() - 1] - '0');
    RTSP_ProcessCommonMsg(MSG_TYPE_ALARMIN, n);
    post(WM_ALARMIN, (LPARAM)n);
    netCall(WM_ALARMIN);
    return 1;
  }
  if (kind == "PTZREQ") {
    if (wnd && IsWindow(wnd)) {
      // The receiver deletes the copy; a failed post frees it here.
      CString* copy = new CString(text);
      NvsPostOwnedMessage(wnd, WM_PTZREQ, (WPARAM)copy, 0, &DeleteHeapString);
    }
    netCall(WM_PTZREQ);
    return 1;
  }
  if (kind == "TP") {
    TP09CallBack pfn;
    void* user;
    {
      std::lock_guard<std::mutex> g(m_cbLock);
      pfn = m_pfnTP09;
      user = m_pTP09User;
    }
    if (!pfn || !RTSP_NewTP09memory()) return 0;
    unsigned char* buffer = nullptr;
    unsigned int n = 0;
    if (RTSP_ParseTPCMD(pText, nLength, &buffer, n)) pfn(buffer, n, user);
    return 1;
  }
  if (kind.Find("ALARMHOST") >= 0) {
    post(WM_ALARMHOST, 0);
    netCall(WM_ALARMHOST);
    return 1;
  }
  return 0;
}

int CRTSPProtocol::RTSP_ParseTPCMD(const char* pText, unsigned int nLength, unsigned char** ppBuffer,
                                   unsigned int& nOutLen) {
  try {
    if (!pText || !ppBuffer) return 0;
    // The keys stand before any NUL byte; the value bytes may be anything.
    size_t textLen = 0;
    while (textLen < nLength && pText[textLen] != 0) ++textLen;
    CString head(pText, (int)textLen);
    int value = head.Find("VALUE=");
    if (head.Find("LEN=") < 0 || value < 0) return 0;
    unsigned int n = 0;
    if (!GetParam(head, "LEN=", ";", n)) return 0;
    size_t start = (size_t)value + 6;
    if (n > m_TP09Buffer.size() || start > nLength || n > nLength - start) return 0;
    if (n) std::memcpy(m_TP09Buffer.data(), pText + start, n);
    *ppBuffer = m_TP09Buffer.data();
    nOutLen = n;
    return 1;
  } catch (...) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "Catch CRTSPProtocol::ParseTP09CMD");
    return 0;
  }
}
