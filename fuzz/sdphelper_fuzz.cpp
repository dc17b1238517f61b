// The SDP helper of the MP4 layer on arbitrary session descriptions: its
// records stay terminated and a missing stream leaves its record zero.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "CSdpHelper.h"

namespace {

void CheckTerminated(const char* field, size_t size) {
  if (strnlen(field, size) >= size) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  CSdpHelper h(CString(text.data(), (int)text.size()));
  tagSdpVideoInfo v;
  if (h.GetVideoInfo(v) != 0 && v.nPresent != 0) __builtin_trap();
  CheckTerminated(v.szCodecName, sizeof(v.szCodecName));
  CheckTerminated(v.szControl, sizeof(v.szControl));
  CheckTerminated(v.szParameterSets, sizeof(v.szParameterSets));
  tagSdpAudioInfo a;
  if (h.GetAudioInfo(a) != 0 && a.nPresent != 0) __builtin_trap();
  CheckTerminated(a.szControl, sizeof(a.szControl));
  CheckTerminated(a.szCodecName, sizeof(a.szCodecName));
  return 0;
}
