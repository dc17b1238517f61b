// Checks for text from outside the library (host arguments, device replies)
// before it is placed into a command line or request sent to a device.
#pragma once

#include <cstddef>

// True when a text may go into a command line as one option value. False
// for NULL and for text that
// - holds CR, LF or NUL anywhere (it would end the line);
// - begins with '-' followed by an ASCII letter (an option name; a number
//   such as "-8" and a lone "-" stay values);
// - holds a '-' right after whitespace or a control character, ASCII or
//   Unicode (blank, tab, VT, FF, U+0085, U+00A0, U+2000..U+200F, U+3000,
//   U+FEFF, ...), read as UTF-8 and as the system code page: the device's
//   option splitter may take either as a separator.
// Inner blanks not followed by '-' ("Front door") and "" are allowed.
bool NvsIsSafeHostText(const char* text);
// The same over len bytes, which may contain NUL (then it is refused).
bool NvsIsSafeHostText(const char* text, size_t len);

// The line-break half of the check, for text that goes into a request line
// or header (where blanks and '-' are ordinary): false for NULL and for text
// holding CR, LF or NUL.
bool NvsIsSafeRequestText(const char* text);
bool NvsIsSafeRequestText(const char* text, size_t len);
