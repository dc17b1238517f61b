/*
 * Builds osdcfg lines that set or list a channel's name, time and bps overlay, and reads the
 * listed values back. Names are code-page text on the caller's side and UTF-8 on the line:
 * CMD_PrepareName converts them on the way out, and the parsers convert them back through
 * CMD_FromUtf8. A setter checks its text arguments before it formats and sends one line. A getter
 * sends a list request and passes the reply to its parser, which needs no exchange of its own.
 */
#include "CCMDOsd.h"

#include <cstdint>
#include <string>

#include "TextConvert.h"
#include "commands/OsdText.h"
#include "platform/codepage.h"

// Converts in place by way of wide characters. An empty result is the only sign of failure, and
// CMD_PrepareName tests for it.
void AnsiToUtf8(CString& text) {
  const TextConverter strict(true);
  std::wstring wide;
  std::string utf8;
  if (!strict.ToWide(CP_ACP, text, wide) || !strict.FromWide(CP_UTF8, wide.c_str(), utf8)) {
    text = "";
    return;
  }
  text = CString(utf8.data(), static_cast<int>(utf8.size()));
}

namespace {

// The largest name, in code-page bytes.
const int kMaxNameBytes = 24;

// A position as the 32-bit number the device has.
int32_t Position(long value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// The top the device reports, plus one, computed in 32 bits.
long NextTop(long top) { return static_cast<int32_t>(static_cast<uint32_t>(top) + 1u); }

}  // namespace

CCMDOsd::CCMDOsd(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

CCMDOsd::CCMDOsd(const CCMDOsd& other) : CCMDBase(other) {}

CCMDOsd& CCMDOsd::operator=(const CCMDOsd& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDOsd::~CCMDOsd() {}

// Common gate of the three setters that take a name; it checks chn as well, so they do not. The
// length limit counts code-page bytes before conversion: 12 two-byte characters make 24 and pass,
// even if their UTF-8 form takes 36, while 25 ASCII letters are refused.
int CCMDOsd::CMD_PrepareName(const CString& chn, const CString& name, CString& utf8) {
  if (name.GetLength() < 1 || name.GetLength() > kMaxNameBytes) return 0;
  if (!CMD_CheckTextValue(chn) || !CMD_CheckTextValue(name)) return 0;
  utf8 = name;
  AnsiToUtf8(utf8);
  // An unconvertible name would erase the device's name: refuse it.
  if (utf8.GetLength() == 0) return 0;
  // The converted bytes are what goes on the line, so they have to pass the text check too.
  return CMD_CheckTextValue(utf8);
}

int CCMDOsd::CMD_SetOSD(CString chn, CString name, int nameen, int timeen, int bpsen) {
  CString utf8;
  if (!CMD_PrepareName(chn, name, utf8)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "osdcfg -act set -chn %s -name %s -nameen %d -timeen %d -bpsen %d", (LPCTSTR)chn,
                        (LPCTSTR)utf8, CMD_Arg(nameen), CMD_Arg(timeen), CMD_Arg(bpsen));
}

// The long positions are narrowed through Position because %d reads an int, and a long may be 64
// bits wide.
int CCMDOsd::CMD_SetOSDEx(CString chn, CString name, int nameen, long nameleft, long nametop, int timeen,
                          long timeleft, long timetop, int bpsen, long bpsleft, long bpstop) {
  CString utf8;
  if (!CMD_PrepareName(chn, name, utf8)) return 0;
  CString reply;
  return CMD_SendFormat(reply,
                        "osdcfg -act set -chn %s -name %s -nameen %d -nameleft %d -nametop %d -timeen %d -timeleft %d "
                        "-timetop %d -bpsen %d -bpsleft %d -bpstop %d",
                        (LPCTSTR)chn, (LPCTSTR)utf8, CMD_Arg(nameen), Position(nameleft), Position(nametop),
                        CMD_Arg(timeen), Position(timeleft), Position(timetop), CMD_Arg(bpsen), Position(bpsleft),
                        Position(bpstop));
}

int CCMDOsd::CMD_SetOSDChannelName(CString chn, CString name) {
  CString utf8;
  if (!CMD_PrepareName(chn, name, utf8)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "osdcfg -act set -chn %s -name %s", (LPCTSTR)chn, (LPCTSTR)utf8);
}

int CCMDOsd::CMD_SetOSDChannelShow(CString chn, int nameen) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "osdcfg -act set -chn %s -nameen %d", (LPCTSTR)chn, CMD_Arg(nameen));
}

int CCMDOsd::CMD_SetOSDTimeShow(CString chn, int timeen) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "osdcfg -act set -chn %s -timeen %d", (LPCTSTR)chn, CMD_Arg(timeen));
}

int CCMDOsd::CMD_SetOSDBpsShow(CString chn, int bpsen) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "osdcfg -act set -chn %s -bpsen %d", (LPCTSTR)chn, CMD_Arg(bpsen));
}

// Only the parser touches the outputs, so a refused channel or a failed exchange leaves them as
// they were.
int CCMDOsd::CMD_GetOSD(CString chn, CString& name, int& nameen, int& timeen, int& bpsen) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "osdcfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseOSDcfg(reply, name, nameen, timeen, bpsen);
}

int CCMDOsd::CMD_GetOSDEx(CString chn, CString& name, int& nameen, long& nameleft, long& nametop, int& timeen,
                          long& timeleft, long& timetop, int& bpsen, long& bpsleft, long& bpstop) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "osdcfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseOSDcfgEx(reply, name, nameen, nameleft, nametop, timeen, timeleft, timetop, bpsen, bpsleft, bpstop);
}

// Stops at the first missing field with 0; outputs read before it keep their new values.
int CCMDOsd::CMD_ParseOSDcfg(CString reply, CString& name, int& nameen, int& timeen, int& bpsen) {
  if (!GetParam(reply, "name=", ";", name)) return 0;
  if (!GetParam(reply, "nameen=", ";", nameen)) return 0;
  if (!GetParam(reply, "timeen=", ";", timeen)) return 0;
  if (!GetParam(reply, "bpsen=", ";", bpsen)) return 0;
  // Converted last, so after a failed parse name may still hold the raw bytes of the reply.
  name = CMD_FromUtf8(name);
  return 1;
}

int CCMDOsd::CMD_ParseOSDcfgEx(CString reply, CString& name, int& nameen, long& nameleft, long& nametop, int& timeen,
                               long& timeleft, long& timetop, int& bpsen, long& bpsleft, long& bpstop) {
  if (!GetParam(reply, "name=", ";", name)) return 0;
  if (!GetParam(reply, "nameen=", ";", nameen)) return 0;
  if (!GetParam(reply, "nameleft=", ";", nameleft)) return 0;
  if (!GetParam(reply, "nametop=", ";", nametop)) return 0;
  if (!GetParam(reply, "timeen=", ";", timeen)) return 0;
  if (!GetParam(reply, "timeleft=", ";", timeleft)) return 0;
  if (!GetParam(reply, "timetop=", ";", timetop)) return 0;
  if (!GetParam(reply, "bpsen=", ";", bpsen)) return 0;
  if (!GetParam(reply, "bpsleft=", ";", bpsleft)) return 0;
  if (!GetParam(reply, "bpstop=", ";", bpstop)) return 0;
  // Tops are handed back one higher than reported, 99 as 100, while lefts stay as read. This waits
  // for the last field, so a failed parse leaves the reported tops unchanged.
  nametop = NextTop(nametop);
  timetop = NextTop(timetop);
  bpstop = NextTop(bpstop);
  name = CMD_FromUtf8(name);
  return 1;
}

// Counts characters of double-byte text, not bytes: 41 B0 A1 42 gives 3, as B0 takes A1 with it.
// Null gives 0. UTF-8 does not fit this rule: a lone three-byte character counts as 2.
int CCMDOsd::CMD_GetStrlen(char* text) {
  if (!text) return 0;
  int count = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    ++count;
    // A lead byte takes the next byte with it, unless that is the end.
    p += (*p & 0x80) && p[1] ? 2 : 1;
  }
  return count;
}
