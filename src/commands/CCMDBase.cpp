/*
 * Carries a text command over an RTSP session and takes single values out of the reply.
 * CMD_SendFormat builds the line and CMD_SendCMDRequest checks the session and the text, exchanges
 * request and reply, and has CMD_ParseCMDReply look for the success mark. Callers then use the
 * GetParam overloads on the reply. The remaining helpers check and copy text, convert encodings
 * and map encoder settings between numbers and names. The only state is the session pointer, which
 * copies share.
 */
#include "CCMDBase.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "CRTSPProtocol.h"
#include "TextConvert.h"
#include "TraceSite.h"
#include "commands/ExchangeGuard.h"
#include "core/HostText.h"
#include "core/MaskSecrets.h"
#include "platform/codepage.h"

namespace {

// The position in this table is the enum's number, and CMD_GetVEncTypeString repeats the length as
// its bound of 6, so change both together.
const char* const kTypeTexts[] = {"QCIF", "CIF", "D1", "720P", "UVGA", "1080P"};
// Text to number knows five names; "1080P" reads as 4.
const char* const kTypeReadTexts[] = {"QCIF", "CIF", "D1", "720P", "1080P"};
const char* const kFormatTexts[] = {"H261", "H263", "H264", "MPEG2", "MPEG4", "MJPEG"};
const char* const kStandardTexts[] = {"PAL", "NTSC", "AUTO"};

// Takes the table length from the array type. The comparison is exact, so "cif" does not match
// "CIF" and gives -1.
template <size_t N>
int IndexOf(const char* const (&table)[N], const CString& text) {
  for (size_t i = 0; i < N; ++i)
    if (text.str() == table[i]) return static_cast<int>(i);
  return -1;
}

// The number a field's text stands for, as a 32-bit pattern.
uint32_t FieldNumber(const CString& text) { return NvsAtou32(text); }

}  // namespace

CCMDBase::CCMDBase() : m_pRTSPProtocol(nullptr) {}

CCMDBase::CCMDBase(const CCMDBase& other) : m_pRTSPProtocol(other.m_pRTSPProtocol) {}

CCMDBase& CCMDBase::operator=(const CCMDBase& other) {
  m_pRTSPProtocol = other.m_pRTSPProtocol;
  return *this;
}

CCMDBase::~CCMDBase() {}

int CCMDBase::CMD_SendCMDRequest(CString cmd, CString& reply) {
  CRTSPProtocol* session = m_pRTSPProtocol;
  if (!session) return 0;
  const RTP_RUNSTATE_E state = session->RTSP_GetRTPRunState();
  // Nothing is sent in any other session state; the caller only sees 0, the same as for a failed
  // exchange.
  if (state != RTP_RUNSTATE_AUTHENTICATED && state != RTP_RUNSTATE_STREAMING) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CCMDBase::CMD_SendCMDRequest RTSP_SendCMDRequest not Authrication");
    return 0;
  }
  // A command is one line; the session adds the line end.
  if (!NvsIsSafeRequestText(cmd, static_cast<size_t>(cmd.GetLength()))) return 0;
  {
    // One guard covers both the send and the receive, because the reply must belong to this
    // request. The inner block releases it before the reply is parsed.
    ExchangeGuard exchange(*session);
    // The session calls report success as 0, the opposite of the 1 that this class returns.
    if (session->RTSP_SendCMDRequest(cmd) != 0) return 0;
    if (session->RTSP_RecevieCMDReply(reply) != 0) return 0;
  }
  return CMD_ParseCMDReply(reply);
}

int CCMDBase::CMD_ParseCMDReply(CString reply) { return reply.str().find("[Success]") != std::string::npos ? 1 : 0; }

// Copies the text between key and end: "fps=25;gop=50;" with "gop=" and ";" gives "50". The end
// text is required even after the last field, "gop=;" succeeds with an empty value, and on failure
// value keeps its old content.
int CCMDBase::GetParam(CString src, CString key, CString end, CString& value) {
  const std::string& text = src.str();
  const size_t pos = text.find(key.str());
  if (pos == std::string::npos) {
    NVS_TRACE(TRACE_LEVEL_WARN, "no find [%s] in [%s]", (LPCTSTR)key, MaskSecrets(text).c_str());
    return 0;
  }
  const size_t start = pos + key.str().size();
  const size_t stop = text.find(end.str(), start);
  if (stop == std::string::npos) {
    NVS_TRACE(TRACE_LEVEL_WARN, "no find [%s] in [%s] after pos %d", (LPCTSTR)end, MaskSecrets(text).c_str(),
              static_cast<int>(start));
    return 0;
  }
  value = CString(text.data() + start, static_cast<int>(stop - start));
  return 1;
}

int CCMDBase::GetParam(CString src, CString key, CString end, long& value) {
  CString text;
  if (!GetParam(src, key, end, text)) return 0;
  // The inner cast restores the sign from the 32-bit pattern: 0xFFFFFFFF becomes -1 even where
  // long is 64 bits.
  value = static_cast<long>(static_cast<int32_t>(FieldNumber(text)));
  return 1;
}

int CCMDBase::GetParam(CString src, CString key, CString end, unsigned long& value) {
  CString text;
  if (!GetParam(src, key, end, text)) return 0;
  value = static_cast<unsigned long>(FieldNumber(text));
  return 1;
}

int CCMDBase::GetParam(CString src, CString key, CString end, unsigned int& value) {
  CString text;
  if (!GetParam(src, key, end, text)) return 0;
  value = FieldNumber(text);
  return 1;
}

int CCMDBase::GetParam(CString src, CString key, CString end, int& value) {
  // Unlike the other overloads, this one clears the output first, so a missing field reads as 0.
  value = 0;
  CString text;
  if (!GetParam(src, key, end, text)) return 0;
  value = static_cast<int32_t>(FieldNumber(text));
  return 1;
}

VEncode_Type_E CCMDBase::CMD_GetVEncType(CString text) {
  // An unknown name is passed on as -1, whereas the next two functions fall back to a default.
  return static_cast<VEncode_Type_E>(IndexOf(kTypeReadTexts, text));
}

VEncode_Format_E CCMDBase::CMD_GetVEncFormat(CString text) {
  const int i = IndexOf(kFormatTexts, text);
  return i < 0 ? VENCODE_FORMAT_MPEG4 : static_cast<VEncode_Format_E>(i);
}

VI_Standard_E CCMDBase::CMD_GetVStandard(CString text) {
  const int i = IndexOf(kStandardTexts, text);
  return i < 0 ? VI_STANDARD_PAL : static_cast<VI_Standard_E>(i);
}

CString CCMDBase::CMD_GetVEncTypeString(VEncode_Type_E value) {
  const int32_t v = value;
  return (v >= 0 && v < 6) ? CString(kTypeTexts[v]) : CString("-");
}

CString CCMDBase::CMD_GetVEncFormatString(VEncode_Format_E value) {
  const int32_t v = value;
  return (v >= 0 && v < 6) ? CString(kFormatTexts[v]) : CString("H264");
}

CString CCMDBase::CMD_GetVStandardString(VI_Standard_E value) {
  const int32_t v = value;
  return (v >= 0 && v < 3) ? CString(kStandardTexts[v]) : CString("PAL");
}

int CCMDBase::CMD_CheckTextValue(const CString& value) {
  return NvsIsSafeHostText(value, static_cast<size_t>(value.GetLength())) ? 1 : 0;
}

int CCMDBase::CMD_CheckTextValue(const CString& value, int minBytes, int maxBytes) {
  return value.GetLength() >= minBytes && value.GetLength() <= maxBytes ? CMD_CheckTextValue(value) : 0;
}

int CCMDBase::CMD_SendFormat(CString& reply, const char* format, ...) {
  CString cmd;
  va_list args;
  va_start(args, format);
  cmd.FormatV(format, args);
  va_end(args);
  return CMD_SendCMDRequest(cmd, reply);
}

void CCMDBase::CMD_CopyText(char* dst, size_t size, const CString& src) {
  if (!dst || size == 0) return;
  size_t n = static_cast<size_t>(src.GetLength());
  // Leaves room for the terminator: a size of 4 turns "abcdef" into "abc". The size test above
  // keeps size - 1 from wrapping around at 0.
  if (n > size - 1) n = size - 1;
  std::memcpy(dst, src.GetString(), n);
  dst[n] = '\0';
}

CString CCMDBase::CMD_FromUtf8(const CString& utf8) {
  const std::wstring wide = Utf8ToWide(utf8);
  return CString(WideToAnsi(wide.c_str()).c_str());
}

CString CCMDBase::CMD_ToUtf8(const CString& text) {
  const std::wstring wide = AnsiToWide(text);
  return CString(WideToUtf8(wide.c_str()).c_str());
}
