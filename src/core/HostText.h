// Checks for text from outside the library (host arguments, device replies)
// before it is placed into a command line or request sent to a device.
#pragma once

#include <cstddef>

// False for NULL and for text holding CR, LF or NUL, or a blank (space or
// tab) followed by '-': such text could end the command or start another
// option. Other text, including "", is safe.
bool NvsIsSafeHostText(const char* text);
// The same over len bytes, which may contain NUL (then it is refused).
bool NvsIsSafeHostText(const char* text, size_t len);

// The line-break half of the check, for text that goes into a request line
// or header (where blanks and '-' are ordinary): false for NULL and for text
// holding CR, LF or NUL.
bool NvsIsSafeRequestText(const char* text);
bool NvsIsSafeRequestText(const char* text, size_t len);
