// Checks for text placed into request lines of the session.
#pragma once

#include <cstddef>
#include <cstring>

#include "core/HostText.h"

// A char[260] record field: must hold a terminator within its size and be
// safe request text (no CR, LF or NUL that could add lines). Writes the
// field's length to *len.
inline bool NvsReadRecordField(const char* field, size_t size, size_t* len) {
  const void* nul = std::memchr(field, 0, size);
  if (!nul) return false;
  *len = (size_t)(static_cast<const char*>(nul) - field);
  return NvsIsSafeRequestText(field, *len);
}

// What a part of a request URL may not hold beyond blanks and control
// characters (which no part may hold: they would split the request line).
enum class NvsUrlPart {
  Plain,     // address, stream name, DESCRIBE suffix
  User,      // also none of "/?#@:" (they would end the userinfo or the user)
  Password,  // also none of "/?#@"
};

// True when len bytes of text may stand in a request URL as the given part.
inline bool NvsIsUrlPartText(const char* text, size_t len, NvsUrlPart part) {
  if (!text) return false;
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7F) return false;
    if (part == NvsUrlPart::Plain) continue;
    if (c == '/' || c == '?' || c == '#' || c == '@') return false;
    if (part == NvsUrlPart::User && c == ':') return false;
  }
  return true;
}
