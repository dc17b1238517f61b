// Failure of a CThread operation: an error code, a message text and one
// further value given at construction.
//
// Codes thrown by CThread: 1 thread creation failed, 2 already started,
// 3 forced end refused, 4 command event not created, 5 command not posted.
#pragma once

#include "platform/cstring.h"
#include "platform/types.h"

class NVS_API CThreadException : public CException {
 public:
  explicit CThreadException(DWORD code = 0);
  CThreadException(DWORD code, const CString& message, int value = 0);
  ~CThreadException() override;

  // An exception whose message is formatted from a printf-style format.
  static CThreadException Formatted(DWORD code, int value, const char* format, ...) NVS_PRINTF(3, 4);

  void SetErrorCode(DWORD code) { m_dwErrorCode = code; }
  DWORD GetErrorCode() const { return m_dwErrorCode; }
  void SetMessageText(const CString& message) { m_strMessage = message; }
  const CString& GetMessageText() const { return m_strMessage; }
  int GetValue() const { return m_nValue; }
  // Replaces the message with a formatted text.
  void FormatMessageText(const char* format, ...) NVS_PRINTF(2, 3);

  // Reports the message to the user without blocking: an error trace and
  // one line on stderr.
  void ReportError() const;

  BOOL GetErrorMessage(char* buffer, UINT maxLength, UINT* helpContext = nullptr) const override;

  // The system's text for an error number; empty when the system has none.
  static CString GetSystemErrorText(DWORD error);

 private:
  DWORD m_dwErrorCode;
  CString m_strMessage;
  int m_nValue;
};
