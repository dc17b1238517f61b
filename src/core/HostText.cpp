#include "HostText.h"

#include <cstring>

bool NvsIsSafeHostText(const char* text, size_t len) {
  if (!text) return false;
  for (size_t i = 0; i < len; ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n' || c == '\0') return false;
    if ((c == ' ' || c == '\t') && i + 1 < len && text[i + 1] == '-') return false;
  }
  return true;
}

bool NvsIsSafeHostText(const char* text) {
  if (!text) return false;
  return NvsIsSafeHostText(text, std::strlen(text));
}

bool NvsIsSafeRequestText(const char* text, size_t len) {
  if (!text) return false;
  for (size_t i = 0; i < len; ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool NvsIsSafeRequestText(const char* text) {
  if (!text) return false;
  return NvsIsSafeRequestText(text, std::strlen(text));
}
