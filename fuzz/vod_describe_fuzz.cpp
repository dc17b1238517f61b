// Arbitrary text as a stored recording's description: the dialect's keys,
// the frame rate, the parameter-set split and their decoding must stay
// within the session's fields whatever the device sends.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CDevVodProtocol.h"

namespace {

struct Session : CDevVodProtocol {
  using CDevVodProtocol::RTSP_HandleMediaType;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Session s;
  s.RTSP_HandleMediaType(CString(text.c_str()));
  if (s.GetSPSLength() < 0 || s.GetSPSLength() > 4 + CDevVodProtocol::kSpsMax) __builtin_trap();
  if (s.GetPPSLength() < 0 || s.GetPPSLength() > 4 + CDevVodProtocol::kPpsMax) __builtin_trap();
  if (std::string(s.GetCodecName()).size() > 255) __builtin_trap();
  // The duration steps must not overflow whatever rate was described.
  (void)s.RTSP_GetFileDuration();
  // A second description on the same session (parameter sets kept).
  s.RTSP_HandleMediaType(CString(text.c_str()));
  if (s.GetSPSLength() > 4 + CDevVodProtocol::kSpsMax) __builtin_trap();
  return 0;
}
