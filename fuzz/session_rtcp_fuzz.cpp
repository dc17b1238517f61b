// RTCP from a recorder: the compound walk, the SDES item bounds and the
// answer to a sender report, over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "CRTSPProtocol.h"
#include "CRtcpSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so any read past the payload is seen.
  std::vector<unsigned char> buf(data, data + size);
  unsigned char* p = size ? buf.data() : nullptr;
  CRtcpSession rtcp;
  rtcp.ParseCompound(p, (int)size);
  if (size >= 4) rtcp.ParseSDES(p, (int)size);
  if (size >= 4 && rtcp.CreateSenderInfo(1)) {
    unsigned char* a = rtcp.BuildReceiverReport(p, 7);
    if (!a || a[40] != 1 || a[41] != 6) __builtin_trap();
  }
  // The session's handler in recorder mode while streaming (no socket: the
  // answer's send fails quietly).
  static CRTSPProtocol* session = [] {
    CRTSPProtocol* s = new CRTSPProtocol();
    s->m_emRTSPState.nConnectKind = 1;
    s->m_emRTSPState.emRunState = RTP_RUNSTATE_STREAMING;
    return s;
  }();
  session->ProcessVideoRTCP(p, (int)size);
  session->ProcessAudioRTCP(p, (int)size);
  return 0;
}
