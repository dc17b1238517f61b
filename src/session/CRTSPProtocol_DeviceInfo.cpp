// Device information derived from the session description, and the
// capability query.
#include <cstring>

#include "CAutoLock.h"
#include "CCMDBase.h"
#include "CRTSPProtocol.h"
#include "TraceSite.h"
#include "platform/socket.h"
#include "session/CommandStatus.h"

// Only the width decides: 720x480 and 720x576 both give D1, and a width of 640 gives the same type
// as 1920.
VEncode_Type_E CRTSPProtocol::RTSP_FormatEncType(int nWidth, int /*nHeight*/) {
  switch (nWidth) {
    case 176: return VENCODE_TYPE_QCIF;
    case 352: return VENCODE_TYPE_CIF;
    case 720: return VENCODE_TYPE_D1;
    case 1280: return VENCODE_TYPE_720P;
    default: return VENCODE_TYPE_UVGA;  // 1920 and any width not listed
  }
}

int CRTSPProtocol::RTSP_MakeDeviceInfo() {
  RTSP_STATE_S& st = m_emRTSPState;
  const char* codec;
  if (st.emVEncFormat == VENCODE_FORMAT_MPEG4)
    codec = "MP4S";
  else if (st.emVEncFormat == VENCODE_FORMAT_MJPEG)
    codec = "JPEG";
  else
    codec = nullptr;
  if (codec) {
    std::snprintf(st.szCodec, sizeof(st.szCodec), "%s", codec);
  } else {
    // The command layer's text for the encoding, from an object bound to no
    // session.
    CCMDBase converter;
    CString text = converter.CMD_GetVEncFormatString((VEncode_Format_E)st.emVEncFormat);
    // The shortened copy lives until the end of this statement, long enough for snprintf to read
    // it. Formats that are neither MPEG-4 nor MJPEG come this way, including the 0 stored for an
    // unrecognised one.
    std::snprintf(st.szCodec, sizeof(st.szCodec), "%s", (const char*)text.Left(255));
  }
  // Relies on the width that the DESCRIBE reply stored, so this method has to run after that reply
  // was handled.
  st.emVEncType = RTSP_FormatEncType(st.nWidth, st.nHeight);
  m_dwAudioBufSize = 0x800;
  m_dwVideoBufSize = 0x200000;
  return 0;
}

int CRTSPProtocol::RTSP_SendGetDevRequest() {
  // Held from building the head to the end of the send, so requests reach the wire in the order of
  // their sequence numbers.
  CAutoLock lock(&m_csLock);
  CString body("devvecfg -act list\r\n");
  CString head = RTSP_SetPrivProtocolTextHead(body.GetLength());
  if (head.IsEmpty()) return RET_RTSPERR_EMPTY;
  CString req = head + body;
  if (RTSP_SendData(req, req.GetLength()) < 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_SendGetDevRequest : Send Des Failed. Err = %d", WSAGetLastError());
    // The request failed to go out, so its sequence number is given up and no later read looks for
    // its reply.
    ForgetOwnSeq();
    return RET_RTSPERR_SEND;
  }
  return 0;
}

int CRTSPProtocol::RTSP_HandleGetDevReply(CString& strCapability) {
  if (m_emRTSPState.hSocketRTSP == -1 || m_bSocketsShut.load()) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_HandleGetDevReply Invalid RTSP Socket");
    ForgetOwnSeq();
    return RET_RTSPERR_NOSOCKET;
  }
  CString reply;
  RTSP_ReadReply(reply);
  if (reply.Find("200 OK") < 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_RecevieCMDReply : Content %s", TraceText((const char*)reply).c_str());
    return NvsCommandReplyStatus(reply);
  }
  // A 200 status alone is not enough; the body must also report success.
  if (reply.Find("[Success]") < 0) return -1;
  if (reply.Find("capabiliby") < 0) {
    // A successful reply without the capability text yields "0" rather than an error.
    strCapability = "0";
    return 0;
  }
  // At most two items "vi:<n>,enctype:<n>,", each searched from the start
  // of the remaining text.
  CString rest = reply;
  for (int round = 0; round < 2; ++round) {
    unsigned int vi = 0;
    unsigned int enc = 0;
    // A damaged second item returns -1 with the first already appended, so the text counts only
    // when the result is 0.
    if (!GetParam(rest, "vi:", ",", vi)) return -1;
    if (!GetParam(rest, "enctype:", ",", enc)) return -1;
    CCMDBase converter;
    CString item;
    // The device counts inputs from 0 and the result from 1: "vi:0," becomes "1/" followed by the
    // type name and a comma.
    item.Format("%d/%s,", (int)(vi + 1), (const char*)converter.CMD_GetVEncTypeString((VEncode_Type_E)(int32_t)enc));
    strCapability += item;
    int k = rest.Find("enctype:");
    if (k <= 0) break;
    // Skips the eight characters of "enctype:", so the next round cannot match this item again.
    rest = rest.Mid(k + 8);
    if (rest.Find("enctype:") < 0) break;
  }
  return 0;
}

int CRTSPProtocol::RTSP_GetDevvecfg(CString& strCapability) {
  if (OnReceiveThread()) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_GetDevvecfg : called on the receive thread, no reply can arrive");
    return RET_RTSPERR_500;
  }
  // Covers sending and reading, so another command cannot come between the request and its reply.
  std::lock_guard<std::recursive_mutex> ex(m_exchangeLock);
  // The reply handler appends its items, so old text must go first.
  strCapability.Empty();
  int r = RTSP_SendGetDevRequest();
  if (r != 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_GetDevvecfg : RTSP_SendGetDevRequest Failed nRes = %d", r);
    return r;
  }
  r = RTSP_HandleGetDevReply(strCapability);
  if (r != 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "RTSP_GetDevvecfg : RTSP_HandleGetDevReply Failed nRes = %d", r);
    return r;
  }
  return 0;
}
