// Replies a device sends to DESCRIBE, SETUP and the capability request, as
// the session reads and parses them: the first byte picks the handler (and
// for SETUP the transport), the rest is what arrives on the connection.
// The parsed fields must stay within their arrays whatever the text.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "CRTSPProtocol.h"

namespace {

struct Session : CRTSPProtocol {
  using CRTSPProtocol::RTSP_HandleDescribeReply;
  using CRTSPProtocol::RTSP_HandleGetDevReply;
  using CRTSPProtocol::RTSP_HandleSetupInfo;
};

void CheckTerminated(const char* field, size_t size) {
  if (strnlen(field, size) >= size) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  Session s;
  RTSP_STATE_S& st = s.m_emRTSPState;
  st.hSocketRTSP = pair[0];
  const uint8_t pick = data[0];
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t len = size - 1;
  switch (pick % 3) {
    case 0:
    case 1: {
      // Through the socket: the reply reader frames the unit first. The
      // writer side is closed so a cut reply ends at once.
      size_t off = 0;
      while (off < len) {
        ssize_t n = send(pair[1], text + off, len - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += (size_t)n;
      }
      shutdown(pair[1], SHUT_WR);
      if (pick % 3 == 0) {
        s.RTSP_HandleDescribeReply();
        if (s.m_nSPSLen < 0 || s.m_nSPSLen > (int)sizeof(s.m_szSPS)) __builtin_trap();
        if (s.m_nPPSLen < 0 || s.m_nPPSLen > (int)sizeof(s.m_szPPS)) __builtin_trap();
        CheckTerminated(s.m_stSdpVideoInfo.szCodecName, sizeof(s.m_stSdpVideoInfo.szCodecName));
        CheckTerminated(s.m_stSdpVideoInfo.szControl, sizeof(s.m_stSdpVideoInfo.szControl));
        CheckTerminated(s.m_stSdpVideoInfo.szParameterSets, sizeof(s.m_stSdpVideoInfo.szParameterSets));
        CheckTerminated(s.m_stSdpAudioInfo.szCodecName, sizeof(s.m_stSdpAudioInfo.szCodecName));
        (void)s.GetDescribeAck();
      } else {
        CString capability;
        s.RTSP_HandleGetDevReply(capability);
      }
      break;
    }
    default: {
      st.emConnectType = (pick / 3) % 3;
      s.RTSP_HandleSetupInfo(CString(text, (int)len), (pick / 9) & 1);
      CheckTerminated(st.szSession, sizeof(st.szSession));
      CheckTerminated(st.szMulticastIP, sizeof(st.szMulticastIP));
      break;
    }
  }
  st.hSocketRTSP = -1;
  close(pair[0]);
  close(pair[1]);
  return 0;
}
