/*
 * Carries an error code, a message and an extra value for thread failures. The text is passed in
 * ready-made or built printf-style, then reported to the trace and stderr or copied into a
 * caller's buffer. System error numbers can be turned into such text.
 */
#include "CThreadException.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "TraceSite.h"
#include "platform/kernel.h"

CThreadException::CThreadException(DWORD code) : m_dwErrorCode(code), m_nValue(0) {}

CThreadException::CThreadException(DWORD code, const CString& message, int value)
    : m_dwErrorCode(code), m_strMessage(message), m_nValue(value) {}

CThreadException::~CThreadException() = default;

CThreadException CThreadException::Formatted(DWORD code, int value, const char* format, ...) {
  CThreadException e(code, CString(), value);
  va_list args;
  va_start(args, format);
  e.m_strMessage.FormatV(format, args);
  va_end(args);
  return e;
}

void CThreadException::FormatMessageText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  m_strMessage.FormatV(format, args);
  va_end(args);
}

void CThreadException::ReportError() const {
  NVS_TRACE(TRACE_LEVEL_ERROR, "CThreadException %u: %s", static_cast<unsigned>(m_dwErrorCode),
            m_strMessage.GetString());
  std::fprintf(stderr, "%s\n", m_strMessage.GetString());
}

// Cuts the text to maxLength - 1 characters plus terminator. An empty message still writes an
// empty string but returns FALSE.
BOOL CThreadException::GetErrorMessage(char* buffer, UINT maxLength, UINT* helpContext) const {
  if (helpContext != nullptr) *helpContext = 0;
  if (buffer == nullptr || maxLength == 0) return FALSE;
  std::snprintf(buffer, maxLength, "%s", m_strMessage.GetString());
  return m_strMessage.IsEmpty() ? FALSE : TRUE;
}

CString CThreadException::GetSystemErrorText(DWORD error) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system stores a buffer of its own here, hence the cast
  // and the LocalFree. If no text is found the result is empty.
  char* text = nullptr;
  DWORD n = FormatMessage(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, error,
                          MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0, nullptr);
  CString result;
  if (n != 0 && text != nullptr) result = text;
  if (text != nullptr) LocalFree(text);
  return result;
}
