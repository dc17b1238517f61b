// Device events, the session notice and the host's callbacks.
#include <cstring>

#include "CAutoLock.h"
#include "CRTSPProtocol.h"
#include "NVSMessages.h"
#include "TraceSite.h"
#include "platform/window.h"

void CRTSPProtocol::SetRtspEvent(IRtspEvent* pEvent) { m_pRtspEvent.store(pEvent); }

int CRTSPProtocol::RTSP_SetAlarmCallBack(AlarmCallBack pfn, void* pUser) {
  CAutoLock lock(&m_csLock);
  m_pfnAlarm = pfn;
  m_pAlarmUser = pUser;
  return 1;
}

int CRTSPProtocol::RTSP_SetTP09CallBack(TP09CallBack pfn, void* pUser) {
  CAutoLock lock(&m_csLock);
  m_pfnTP09 = pfn;
  m_pTP09User = pUser;
  return 1;
}

int CRTSPProtocol::RTSP_SetNetMessageCallBack(NetMessageCallBack pfn, void* pUser, long lId) {
  CAutoLock lock(&m_csLock);
  m_pfnNetMsg = pfn;
  m_pNetMsgUser = pUser;
  m_lNetMsgId = lId;
  return 1;
}

int CRTSPProtocol::RTSP_PostPacketLossMsg() {
  NVS_TRACE(TRACE_LEVEL_WARN, "接收数据异常: 自动关闭当前连接 %s", (const char*)m_strURL);
  CAutoLock lock(&m_csLock);
  if (IRtspEvent* ev = m_pRtspEvent.load()) ev->OnPacketLoss();
  if (!m_bNoticeRaised.exchange(1)) {
    RTSP_STATE_S& st = m_emRTSPState;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    if (st.lMsgUser != 0) {
      NVS_TRACE(TRACE_LEVEL_VERBOSE, "RTSP_PostPacketLossMsg#1");
      wParam = (WPARAM)st.lMsgUser;
    } else if (st.nTaskKind == 0) {
      NVS_TRACE(TRACE_LEVEL_VERBOSE, "RTSP_PostPacketLossMsg#2,m_emRTSPState.nMsgID=%d(0x%x)", (int)st.nMsgID,
                st.nMsgID);
      wParam = (WPARAM)&m_strURL;
      lParam = 2;
    } else {
      NVS_TRACE(TRACE_LEVEL_VERBOSE, "RTSP_PostPacketLossMsg#3");
      wParam = (WPARAM)st.dwTaskValue;
    }
    if (st.hMsgWnd && IsWindow(st.hMsgWnd)) PostMessage(st.hMsgWnd, st.nMsgID, wParam, lParam);
    if (m_pfnNetMsg) {
      long w = st.lMsgUser != 0 ? 0 : (long)wParam;
      m_pfnNetMsg(m_lNetMsgId, (long)st.nMsgID, w, (long)lParam, m_pNetMsgUser);
    }
  }
  SetRunState(RTP_RUNSTATE_IDLE);
  return 1;
}

int CRTSPProtocol::RTSP_ProcessCommonMsg(Msg_Type_Common_E emType, unsigned int nParam) {
  if (m_pfnAlarm) m_pfnAlarm((unsigned int)emType, nParam, m_pAlarmUser);
  return 0;
}

namespace {

void DeleteHeapString(UINT, WPARAM wParam, LPARAM) { delete reinterpret_cast<CString*>(wParam); }

}  // namespace

int CRTSPProtocol::RTSP_ProcessMsg(char* pText, unsigned int nLength) {
  if (!pText) return 0;
  m_strLatestMsg = CString(pText, (int)nLength);
  NVS_TRACE(TRACE_LEVEL_ERROR, "%s", (const char*)m_strLatestMsg);
  CString kind;
  if (!GetParam(m_strLatestMsg, "TYPE=", ";", kind)) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CRTSPProtocol::RTSP_ProcessMsg Parse Alarm Msg Type Failed.");
    return 0;
  }
  HWND wnd = m_emRTSPState.hMsgWnd;
  WPARAM text = (WPARAM)&m_strLatestMsg;
  auto post = [&](UINT msg, WPARAM w, LPARAM l) {
    if (wnd && IsWindow(wnd)) PostMessage(wnd, msg, w, l);
  };
  auto net = [&](UINT msg, LPARAM l) {
    if (m_pfnNetMsg) m_pfnNetMsg(m_lNetMsgId, (long)msg, (long)text, (long)l, m_pNetMsgUser);
  };
  if (kind == "VIDEOLOSS") {
    RTSP_ProcessCommonMsg(MSG_TYPE_VIDEOLOSS, 0);
    post(WM_VIDEOLOSS, text, 0);
    net(WM_VIDEOLOSS, 0);
    return 1;
  }
  if (kind == "MOTIONDETECT") {
    RTSP_ProcessCommonMsg(MSG_TYPE_MOTIONDETECT, 0);
    post(WM_MOTIONDETECT, text, 0);
    net(WM_MOTIONDETECT, 0);
    return 1;
  }
  if (kind == "ALARMIN0" || kind == "ALARMIN1" || kind == "ALARMIN2" || kind == "ALARMIN3") {
    unsigned int n = (unsigned int)(kind[kind.GetLength() - 1] - '0');
    RTSP_ProcessCommonMsg(MSG_TYPE_ALARMIN, n);
    post(WM_ALARMIN, text, (LPARAM)n);
    net(WM_ALARMIN, 0);
    return 1;
  }
  if (kind == "PTZREQ") {
    if (wnd && IsWindow(wnd)) {
      CString* copy = new CString(m_strLatestMsg);
      NvsPostOwnedMessage(wnd, WM_PTZREQ, (WPARAM)copy, 0, &DeleteHeapString);
    }
    net(WM_PTZREQ, 0);
    return 1;
  }
  if (kind == "TP") {
    if (!m_pfnTP09 || !RTSP_NewTP09memory()) return 0;
    unsigned char* buffer = nullptr;
    unsigned int n = 0;
    if (RTSP_ParseTPCMD(pText, nLength, &buffer, n)) m_pfnTP09(buffer, n, m_pTP09User);
    return 1;
  }
  if (kind.Find("ALARMHOST") >= 0) {
    post(WM_ALARMHOST, text, 0);
    net(WM_ALARMHOST, 0);
    return 1;
  }
  return 0;
}

int CRTSPProtocol::RTSP_ParseTPCMD(const char* pText, unsigned int nLength, unsigned char** ppBuffer,
                                   unsigned int& nOutLen) {
  try {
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
    std::memcpy(m_TP09Buffer.data(), pText + start, n);
    *ppBuffer = m_TP09Buffer.data();
    nOutLen = n;
    return 1;
  } catch (...) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "Catch CRTSPProtocol::ParseTP09CMD");
    return 0;
  }
}
