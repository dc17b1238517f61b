#include "session/AlarmText.h"

#include <cstring>

#include "NVSMessages.h"

int NvsAlarmGetParam(const CString& text, const char* begin, const char* end, CString& out) {
  int b = text.Find(begin);
  if (b < 0) return 0;
  // The end key is looked for after the begin key, so an end key that
  // overlaps the begin key cannot give a negative length.
  int from = b + int(std::strlen(begin));
  int e = text.Find(end, from);
  if (e < 0) return 0;
  out = text.Mid(from, e - from);
  return 1;
}

bool NvsAlarmMessageFor(const CString& text, UINT& msg, LPARAM& lParam) {
  CString kind;
  if (!NvsAlarmGetParam(text, "TYPE=", ";", kind)) return false;
  lParam = 0;
  if (kind == "VIDEOLOSS") {
    msg = WM_VIDEOLOSS;
  } else if (kind == "MOTIONDETECT") {
    msg = WM_MOTIONDETECT;
  } else if (kind == "ALARMIN0" || kind == "ALARMIN1" || kind == "ALARMIN2" || kind == "ALARMIN3") {
    msg = WM_ALARMIN;
    lParam = LPARAM(kind[kind.GetLength() - 1] - '0');
  } else if (kind == "PTZREQ") {
    msg = WM_PTZREQ;
  } else {
    return false;
  }
  return true;
}

bool NvsAlarmTextComplete(const char* bytes, size_t length) {
  const char* type = static_cast<const char*>(memmem(bytes, length, "TYPE=", 5));
  if (!type) return false;
  const char* after = type + 5;
  return std::memchr(after, ';', size_t(bytes + length - after)) != nullptr;
}
