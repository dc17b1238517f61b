/*
 * Controls how a device channel decodes video from other servers, through two text commands.
 * "devdecodeimm" starts, stops or queries one source given in full, while "devdecode" stores a
 * numbered list of sources, called strategies, and switches decoding by strategy number. Setters
 * check text before it enters a command; getters send a list request and leave the reply to the
 * matching CMD_Parse method. Strategy fields carry their index as a key prefix, and the writer and
 * the parser must agree on those keys.
 */
#include "CCMDDevDecode.h"

#include <cstring>

namespace {

// Upper limit on the entries CMD_SetDevDecodeStrategy accepts: 80 pass, 81 are refused before a
// command is built.
const size_t kMaxStrategies = 80;

}  // namespace

CCMDDevDecode::CCMDDevDecode(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

// Copying is left entirely to CCMDBase; a field added to this class would have to be copied here
// and in operator=.
CCMDDevDecode::CCMDDevDecode(const CCMDDevDecode& other) : CCMDBase(other) {}

CCMDDevDecode& CCMDDevDecode::operator=(const CCMDDevDecode& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDDevDecode::~CCMDDevDecode() {}

int CCMDDevDecode::CMD_StartImmediatelyDecodeNvs(CString chn, CString nvsname, CString nvsip, CString nvschn,
                                                 unsigned int nvsport, CString nvsuser, CString nvspwd) {
  // Every text argument is checked before formatting, so one bad value means nothing is sent. The
  // port is not range-checked here.
  for (const CString* text : {&chn, &nvsname, &nvsip, &nvschn, &nvsuser, &nvspwd})
    if (!CMD_CheckTextValue(*text)) return 0;
  CString reply;
  return CMD_SendFormat(reply,
                        "devdecodeimm -act set -chn %s -state 1 -nvsname %s -nvsip %s -nvschn %s -nvsport %d -nvsuser "
                        "%s -nvspwd %s",
                        (LPCTSTR)chn, (LPCTSTR)nvsname, (LPCTSTR)nvsip, (LPCTSTR)nvschn, CMD_Arg(nvsport),
                        (LPCTSTR)nvsuser, (LPCTSTR)nvspwd);
}

int CCMDDevDecode::CMD_StopImmediatelyDecodeNvs(CString chn) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "devdecodeimm -act set -chn %s -state 0", (LPCTSTR)chn);
}

int CCMDDevDecode::CMD_GetImmediatelyDecodeNvs(CString chn, int& state, CString& nvsname, CString& nvsip,
                                               CString& nvschn, unsigned int& nvsport, CString& nvsuser,
                                               CString& nvspwd) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "devdecodeimm -act list -chn %s -state 0", (LPCTSTR)chn)) return 0;
  return CMD_ParseImmediatelyDecodeNvs(reply, state, nvsname, nvsip, nvschn, nvsport, nvsuser, nvspwd);
}

int CCMDDevDecode::CMD_CheckStrategyText(const char* field) {
  // A field without its terminator, or one that could end a field or forge
  // a later key, is refused.
  const size_t n = ::strnlen(field, 260);
  if (n >= 260) return 0;
  if (std::memchr(field, ';', n) || std::memchr(field, '=', n)) return 0;
  // The conversion to CString reads up to the terminator, so it has to follow the length check
  // above.
  return CMD_CheckTextValue(CString(field));
}

// Replaces single-format sending with a command built piece by piece, because its length depends
// on the list. Entry 0 gives "0name=...;0ip=...;" and so on, entry 1 gives "1name=...;", in the
// order CMD_ParseDevDecodeStrategy reads them.
int CCMDDevDecode::CMD_SetDevDecodeStrategy(CString chn, std::vector<Dev_Decode_Strategy_S> strategy) {
  if (strategy.size() > kMaxStrategies || !CMD_CheckTextValue(chn)) return 0;
  // All entries are checked before the first is appended, so a bad field in the last one still
  // stops the whole list.
  for (const Dev_Decode_Strategy_S& s : strategy)
    for (const char* field : {s.name, s.ip, s.chn, s.user, s.pwd})
      if (!CMD_CheckStrategyText(field)) return 0;
  CString cmd;
  cmd.Format("devdecode -act set -chn %s -strategy ", (LPCTSTR)chn);
  // An empty list still needs a value after "-strategy", so a lone "0" is sent.
  if (strategy.empty()) cmd += "0";
  int i = 0;
  for (const Dev_Decode_Strategy_S& s : strategy) {
    cmd.AppendFormat("%dname=%s;%dip=%s;%dchn=%s;%dport=%d;%duser=%s;%dpwd=%s;%dtime=%d;", i, s.name, i, s.ip, i,
                     s.chn, i, CMD_Arg(s.port), i, s.user, i, s.pwd, i, CMD_Arg(s.time));
    ++i;
  }
  CString reply;
  return CMD_SendCMDRequest(cmd, reply);
}

int CCMDDevDecode::CMD_GetDevDecodeStrategy(CString chn, std::vector<Dev_Decode_Strategy_S>& strategy) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "devdecode -act list -chn %s -strategy 0", (LPCTSTR)chn)) return 0;
  return CMD_ParseDevDecodeStrategy(reply, strategy);
}

int CCMDDevDecode::CMD_SetDevDecodeState(CString chn, int state, unsigned int strategy_number) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "devdecode -act set -chn %s -state %d -strategy_number %d", (LPCTSTR)chn,
                        CMD_Arg(state), CMD_Arg(strategy_number));
}

int CCMDDevDecode::CMD_GetDevActiveDecodeState(CString chn, int& state, unsigned int& strategy_number) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "devdecode -act list -chn %s -state 0", (LPCTSTR)chn)) return 0;
  return CMD_ParseDevActiveDecodeState(reply, state, strategy_number);
}

// With state 0 the source keys are not required, and the outputs are reset so that no earlier
// values remain. With another state every key must be present, and a missing one returns 0 after
// earlier outputs were written.
int CCMDDevDecode::CMD_ParseImmediatelyDecodeNvs(CString reply, int& state, CString& nvsname, CString& nvsip,
                                                 CString& nvschn, unsigned int& nvsport, CString& nvsuser,
                                                 CString& nvspwd) {
  if (!GetParam(reply, "state=", ";", state)) return 0;
  if (state == 0) {
    nvsname.Empty();
    nvsip.Empty();
    // The channel is reset to the text "0", unlike the other strings, which become empty.
    nvschn = "0";
    nvsport = 0;
    nvsuser.Empty();
    nvspwd.Empty();
    return 1;
  }
  if (!GetParam(reply, "nvsname=", ";", nvsname)) return 0;
  if (!GetParam(reply, "nvsip=", ";", nvsip)) return 0;
  if (!GetParam(reply, "nvschn=", ";", nvschn)) return 0;
  if (!GetParam(reply, "nvsport=", ";", nvsport)) return 0;
  if (!GetParam(reply, "nvsuser=", ";", nvsuser)) return 0;
  if (!GetParam(reply, "nvspwd=", ";", nvspwd)) return 0;
  return 1;
}

// Reads entries from index 0 until a key is missing, and returns 1 even when none were found.
// Callers must look at the list size to tell whether there are strategies.
int CCMDDevDecode::CMD_ParseDevDecodeStrategy(CString reply, std::vector<Dev_Decode_Strategy_S>& strategy) {
  strategy.clear();
  for (int i = 0;; ++i) {
    Dev_Decode_Strategy_S s{};
    CString key, text;
    key.Format("%dname=", i);
    if (!GetParam(reply, key, ";", text)) break;
    CMD_CopyText(s.name, sizeof(s.name), text);
    key.Format("%dip=", i);
    if (!GetParam(reply, key, ";", text)) break;
    CMD_CopyText(s.ip, sizeof(s.ip), text);
    key.Format("%dchn=", i);
    if (!GetParam(reply, key, ";", text)) break;
    CMD_CopyText(s.chn, sizeof(s.chn), text);
    key.Format("%dport=", i);
    if (!GetParam(reply, key, ";", s.port)) break;
    key.Format("%duser=", i);
    if (!GetParam(reply, key, ";", text)) break;
    CMD_CopyText(s.user, sizeof(s.user), text);
    key.Format("%dpwd=", i);
    if (!GetParam(reply, key, ";", text)) break;
    CMD_CopyText(s.pwd, sizeof(s.pwd), text);
    key.Format("%dtime=", i);
    if (!GetParam(reply, key, ";", s.time)) break;
    // Reached only when all seven fields were found. If entry 2 lacks "2time=", it is dropped
    // whole, reading ends, and entries 0 and 1 are kept.
    strategy.push_back(s);
  }
  return 1;
}

// State 0 needs no strategy number in the reply and reports 0; otherwise a missing number makes
// the call fail.
int CCMDDevDecode::CMD_ParseDevActiveDecodeState(CString reply, int& state, unsigned int& strategy_number) {
  if (!GetParam(reply, "devstate=", ";", state)) return 0;
  if (state == 0) {
    strategy_number = 0;
    return 1;
  }
  return GetParam(reply, "strategy_number=", ";", strategy_number);
}
