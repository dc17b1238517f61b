// Checks for text placed into request lines of the session.
#pragma once

#include <cstddef>
#include <cstring>

// Request lines end at CR LF: text that goes into one (URL parts, the
// DESCRIBE suffix) must hold no CR, LF or NUL, or it could add lines.
inline bool NvsIsSafeRequestText(const char* text, size_t len) {
  if (!text) return false;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0') return false;
  }
  return true;
}

inline bool NvsIsSafeRequestText(const char* text) {
  return text && NvsIsSafeRequestText(text, std::strlen(text));
}

// A char[260] record field: must hold a terminator within its size and be
// safe request text. Writes the field's length to *len.
inline bool NvsReadRecordField(const char* field, size_t size, size_t* len) {
  const void* nul = std::memchr(field, 0, size);
  if (!nul) return false;
  *len = (size_t)(static_cast<const char*>(nul) - field);
  return NvsIsSafeRequestText(field, *len);
}
