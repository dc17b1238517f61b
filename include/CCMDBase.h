// The base of every device command class. A command object borrows a device
// session, turns one call into one line of the device's text command
// language, sends it as a CMD request, checks the reply for "[Success]" and
// reads the reply's name=value fields.
//
// The pattern every command class follows:
// - Set: check the arguments (ranges, and CMD_CheckTextValue on every text
//   that goes into the line); a refused argument gives 0, sends nothing and
//   traces nothing. Then format one line and send it through
//   CMD_SendCMDRequest; the result is its result.
// - Get: check the texts the same way, format the list command, send it;
//   0 leaves every output as it was. Otherwise the class's parser reads the
//   fields with GetParam (end mark ";") and its result is returned.
// - Numbers go into a line through "%d" as 32-bit patterns (CMD_Arg), so an
//   unsigned value of 2^31 or more goes out negative; texts go in as "%s"
//   arguments, unquoted.
// - List parsers empty the caller's list first, read entry 0, 1, ... up to
//   the first missing key and return 1 also for an empty list; texts of list
//   entries are copied into char[260] arrays with CMD_CopyText.
// - Fields that travel as UTF-8 are read with CMD_FromUtf8 and sent after
//   CMD_ToUtf8.
// The command classes call CMD_SendCMDRequest, GetParam and
// CMD_ParseCMDReply through the table of virtual operations only; a test
// can replace CMD_SendCMDRequest to see the command lines without a network.
//
// Command objects keep nothing beyond the borrowed session pointer; values
// travel in clear, as the device's protocol has them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "VideoEnums.h"
#include "platform/cstring.h"
#include "platform/export.h"

class CRTSPProtocol;

class NVS_API CCMDBase {
 public:
  // Bound to no session: every command fails, the converters work.
  CCMDBase();
  CCMDBase(const CCMDBase& other);
  CCMDBase& operator=(const CCMDBase& other);
  virtual ~CCMDBase();

  // Sends one command line and waits for its reply. 1 only when the session
  // is authenticated or streaming, the line holds no CR, LF or NUL, the
  // request went out, the reply says "200 OK" and CMD_ParseCMDReply accepts
  // it. Whatever reply text the session read stays in reply.
  virtual int CMD_SendCMDRequest(CString cmd, CString& reply);

  // The value between the first occurrence of key in src (plain substring,
  // so "fps=" is also found inside "preferfps=") and the next end mark
  // after it. 1 when found. A missing key or end mark gives 0 and a warning
  // trace, with secrets of src masked. Numbers are read as decimal text
  // wrapped to 32 bits (sign applied last); text after the digits is
  // ignored. The int form sets value to 0 before looking; the others leave
  // it as it was when nothing is found.
  virtual int GetParam(CString src, CString key, CString end, long& value);
  virtual int GetParam(CString src, CString key, CString end, unsigned long& value);
  virtual int GetParam(CString src, CString key, CString end, unsigned int& value);
  virtual int GetParam(CString src, CString key, CString end, int& value);
  virtual int GetParam(CString src, CString key, CString end, CString& value);

  // Exact, case-sensitive conversions (see VideoEnums.h).
  virtual VEncode_Type_E CMD_GetVEncType(CString text);          // unknown: -1
  virtual VEncode_Format_E CMD_GetVEncFormat(CString text);      // unknown: 4
  virtual VI_Standard_E CMD_GetVStandard(CString text);          // unknown: 0
  virtual CString CMD_GetVEncTypeString(VEncode_Type_E value);      // unknown: "-"
  virtual CString CMD_GetVEncFormatString(VEncode_Format_E value);  // unknown: "H264"
  virtual CString CMD_GetVStandardString(VI_Standard_E value);      // unknown: "PAL"

 protected:
  // 1 when the reply contains "[Success]" (exact case, anywhere).
  virtual int CMD_ParseCMDReply(CString reply);

  // 1 when a host text may go into a command line as one option value: no
  // CR, LF or NUL anywhere, no leading '-' followed by a letter (an option
  // name; "-8" is a value), and no '-' right after any whitespace or control
  // character, ASCII or Unicode (blank, tab, VT, FF, U+00A0, U+3000, ...).
  // Inner blanks ("Front door") and "" are allowed.
  static int CMD_CheckTextValue(const CString& value);
  // CMD_CheckTextValue, and the text is minBytes..maxBytes bytes long.
  static int CMD_CheckTextValue(const CString& value, int minBytes, int maxBytes);
  // Formats one command line and sends it through CMD_SendCMDRequest.
  int CMD_SendFormat(CString& reply, const char* format, ...) NVS_PRINTF(3, 4);
  // A number as the 32-bit pattern that "%d" writes.
  static int32_t CMD_Arg(uint32_t value) { return static_cast<int32_t>(value); }
  // Copies src into a fixed text array of size bytes, cut to size - 1 bytes
  // and always terminated.
  static void CMD_CopyText(char* dst, size_t size, const CString& src);
  // A UTF-8 field of a reply in the system code page, and back.
  static CString CMD_FromUtf8(const CString& utf8);
  static CString CMD_ToUtf8(const CString& text);

  CRTSPProtocol* m_pRTSPProtocol;  // borrowed, never freed here
};
