// The alarm listener's reading of one device text.
#pragma once

#include <cstddef>

#include "platform/cstring.h"
#include "platform/types.h"

// The text between the first begin key and the first end key after the
// begin key's end; 1 found, else 0 with out unchanged.
int NvsAlarmGetParam(const CString& text, const char* begin, const char* end, CString& out);

// The message a text's kind ("TYPE=kind;") asks for: WM_VIDEOLOSS,
// WM_MOTIONDETECT, WM_ALARMIN (lParam the input number 0..3) or WM_PTZREQ.
// false without a kind or for any other kind (exact, case-sensitive).
bool NvsAlarmMessageFor(const CString& text, UINT& msg, LPARAM& lParam);

// True once the bytes hold "TYPE=" with a ';' after it: the text is whole.
bool NvsAlarmTextComplete(const char* bytes, size_t length);
