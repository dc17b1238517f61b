// Device event texts and transparent data: kinds, the TP length rules and
// the bounds of the copied bytes, over arbitrary payloads.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "CRTSPProtocol.h"

namespace {

unsigned OnTp(unsigned char* d, unsigned int n, void*) {
  if (n > 4096) __builtin_trap();
  unsigned sum = 0;
  for (unsigned i = 0; i < n; ++i) sum += d[i];
  return sum;
}

unsigned OnAlarm(unsigned int type, unsigned int, void*) {
  if (type > 2) __builtin_trap();
  return 0;
}

long OnNet(long, long msg, long w, long, void*) {
  if (msg < 0x465 || msg > 0x46C || w == 0) __builtin_trap();
  // The text object behind the pointer must be readable.
  return reinterpret_cast<const CString*>(w)->GetLength();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CRTSPProtocol* session = [] {
    CRTSPProtocol* s = new CRTSPProtocol();
    s->RTSP_SetTP09CallBack(&OnTp, nullptr);
    s->RTSP_SetAlarmCallBack(&OnAlarm, nullptr);
    s->RTSP_SetNetMessageCallBack(&OnNet, nullptr, 1);
    return s;
  }();
  std::vector<char> buf(data, data + size);
  session->RTSP_ProcessMsg(size ? buf.data() : nullptr, (unsigned int)size);
  return 0;
}
