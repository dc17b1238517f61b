// Session descriptions from the network: the parser must stay within the
// text and keep its records terminated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "CSdpParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  CSdpParser p(CString(text.data(), (int)text.size()));
  SDP_VIDEO_INFO_S v;
  p.GetVideoInfo(v);
  if (strnlen(v.szCodecName, sizeof(v.szCodecName)) == sizeof(v.szCodecName)) __builtin_trap();
  if (strnlen(v.szControl, sizeof(v.szControl)) == sizeof(v.szControl)) __builtin_trap();
  if (strnlen(v.szSpropParameterSets, sizeof(v.szSpropParameterSets)) == sizeof(v.szSpropParameterSets))
    __builtin_trap();
  SDP_AUDIO_INFO_S a;
  p.GetAudioInfo(a);
  if (strnlen(a.szControl, sizeof(a.szControl)) == sizeof(a.szControl)) __builtin_trap();
  return 0;
}
