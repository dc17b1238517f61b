// The alarm listener's reading of a device text: the completeness check on
// the bytes received so far, the kind and the message it asks for.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "NVSMessages.h"
#include "session/AlarmText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The listener reads at most 260 bytes and cuts the text at a zero byte.
  size_t n = size < 260 ? size : 260;
  const char* bytes = reinterpret_cast<const char*>(data);
  bool complete = NvsAlarmTextComplete(bytes, n);
  CString text(bytes, int(strnlen(bytes, n)));
  UINT msg = 0;
  LPARAM lParam = -1;
  bool known = NvsAlarmMessageFor(text, msg, lParam);
  if (known) {
    if (msg != WM_VIDEOLOSS && msg != WM_MOTIONDETECT && msg != WM_ALARMIN && msg != WM_PTZREQ) __builtin_trap();
    if (lParam < 0 || lParam > 3 || (msg != WM_ALARMIN && lParam != 0)) __builtin_trap();
    // A known kind needs "TYPE=" and a ';' after it in the text, so the
    // bytes were complete.
    if (!complete) __builtin_trap();
  }
  CString out("x");
  if (NvsAlarmGetParam(text, "TYPE=", ";", out) == 0 && out != "x") __builtin_trap();
  return 0;
}
