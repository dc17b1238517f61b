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
