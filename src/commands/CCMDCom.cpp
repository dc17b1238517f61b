/*
 * Reads and writes a channel's serial and PTZ settings by exchanging "ptzcfg" text commands with
 * the device. The setter checks its arguments, then formats and sends one command. The getters
 * send a list command and pass the reply to a CMD_Parse method, which picks out "key=value;"
 * fields through GetParam. A return of 0 means a refused argument, a failed request or a missing
 * key.
 */
#include "CCMDCom.h"

namespace {

const unsigned int kBauds[] = {300,   600,   1200,  2400,   4800,   9600,   14400,
                               19200, 38400, 56000, 57600, 115200, 128000, 256000};

}  // namespace

CCMDCom::CCMDCom(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

CCMDCom::CCMDCom(const CCMDCom& other) : CCMDBase(other) {}

CCMDCom& CCMDCom::operator=(const CCMDCom& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDCom::~CCMDCom() {}

// Parity arrives by value, so upper-casing it here lets "n" pass while the caller still sends its
// own spelling. The channel is ignored; CMD_SetComSet checks it separately.
int CCMDCom::CMD_CheckDataValid(CString /*chn*/, unsigned int type, unsigned int stop, unsigned int data,
                                CString parity, unsigned int baud, unsigned int addr, CString protocol) {
  if (type > 1) return 0;
  if (stop < 1 || stop > 2) return 0;
  if (data < 5 || data > 8) return 0;
  parity.MakeUpper();
  if (parity != "N" && parity != "O" && parity != "E" && parity != "S") return 0;
  bool knownBaud = false;
  // Only listed rates pass: 9600 is accepted, 9601 is refused.
  for (unsigned int b : kBauds) knownBaud = knownBaud || b == baud;
  if (!knownBaud) return 0;
  if (addr > 255) return 0;
  if (protocol.GetLength() < 1 || protocol.GetLength() > 30) return 0;
  return 1;
}

int CCMDCom::CMD_SetComSet(CString chn, unsigned int type, unsigned int stop, unsigned int data, CString parity,
                           unsigned int baud, unsigned int addr, CString protocol) {
  // Trimming must come before the check, which accepts a single letter only: "None" becomes "N"
  // and passes.
  if (parity.GetLength() > 1) parity = parity.Left(1);
  if (!CMD_CheckDataValid(chn, type, stop, data, parity, baud, addr, protocol)) return 0;
  if (!CMD_CheckTextValue(chn) || !CMD_CheckTextValue(protocol)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "ptzcfg -act set -chn %s -type %d -stop %d -data %d -parity %s -baud %d -addr %d -protocol %s",
                        (LPCTSTR)chn, CMD_Arg(type), CMD_Arg(stop), CMD_Arg(data), (LPCTSTR)parity, CMD_Arg(baud),
                        CMD_Arg(addr), (LPCTSTR)protocol);
}

int CCMDCom::CMD_GetComSet(CString chn, unsigned int& type, unsigned int& stop, unsigned int& data, CString& parity,
                           unsigned int& baud, unsigned int& addr, CString& protocol) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "ptzcfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseComSet(reply, type, stop, data, parity, baud, addr, protocol);
}

// Sends the same list command as CMD_GetComSet but reads the numbered protocol names from the
// reply.
int CCMDCom::CMD_GetSupportPTZProtocol(CString chn, std::vector<CString>& protocols) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "ptzcfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseSupportPTZProtocol(reply, protocols);
}

int CCMDCom::CMD_ParseSupportPTZProtocol(CString reply, std::vector<CString>& protocols) {
  protocols.clear();
  CString key, name;
  // Names must be numbered from 0 without gaps: given ps0, ps1 and ps3, the loop stops at ps2 and
  // yields two names. A reply with no names still returns 1, with an empty list.
  for (int n = 0;; ++n) {
    key.Format("ps%d=", n);
    if (!GetParam(reply, key, ";", name)) break;
    protocols.push_back(name);
  }
  return 1;
}

// Stops at the first missing key, so after a 0 the earlier outputs may already hold new values.
int CCMDCom::CMD_ParseComSet(CString reply, unsigned int& type, unsigned int& stop, unsigned int& data,
                             CString& parity, unsigned int& baud, unsigned int& addr, CString& protocol) {
  if (!GetParam(reply, "type=", ";", type)) return 0;
  if (!GetParam(reply, "stop=", ";", stop)) return 0;
  if (!GetParam(reply, "data=", ";", data)) return 0;
  if (!GetParam(reply, "parity=", ";", parity)) return 0;
  if (!GetParam(reply, "baud=", ";", baud)) return 0;
  if (!GetParam(reply, "addr=", ";", addr)) return 0;
  return GetParam(reply, "protocol=", ";", protocol);
}
