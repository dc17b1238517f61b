// Base64 codec of the standard alphabet with "=" padding, used for the
// parameter sets of session descriptions.
#pragma once

#include "platform/cstring.h"
#include "platform/types.h"

// Decodes `length` bytes of base64 text into `out` (at most `capacity`
// bytes). "=" or a zero byte ends the text; blanks, tabs, CR, LF, vertical
// tabs and form feeds are skipped; any other byte outside the alphabet
// fails the call unless `lenient` is set, in which case it is skipped.
// Decoding stops early rather than writing past the capacity. A zero byte
// follows the output when there is room (not counted).
// Returns the number of bytes written, or -1 for a missing argument or a
// strict failure.
NVS_API int Base64Decode(const char* text, int length, unsigned char* out, int capacity, int lenient);

// Encodes `length` bytes into base64 text (at most `capacity` characters).
// With lineLength > 0 a line feed follows every lineLength characters of
// whole groups, and a final line feed closes a partial last line.
// Returns the number of characters written, or -1 for a missing argument.
NVS_API int Base64Encode(const unsigned char* data, int length, char* out, int capacity, int lineLength);

// Text forms: encode without line breaks; decode strictly. An empty input or
// a failure gives an empty text; a decoded text ends at its first zero byte.
NVS_API CString Base64EncodeText(const CString& text);
NVS_API CString Base64DecodeText(const CString& text);
