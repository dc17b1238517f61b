/*
 * Reads and writes one device-wide group of registration, server, port and count settings through
 * the "kelmazcfg" command. Unlike per-channel commands, it takes no channel argument. The setter
 * sends the whole group at once after checking it, so changing one value means reading the group
 * first and sending everything back. The getter requests the list and CMD_ParseKelMazCfg extracts
 * each value by key.
 */
#include "CCMDKelMaz.h"

namespace {

// Tests for 1 to 65535, so 0 and 65536 are both refused. CMD_SetKelMazCfg applies it to more than
// ports.
bool IsPort(unsigned int v) { return v >= 1 && v <= 65535; }

}  // namespace

CCMDKelMaz::CCMDKelMaz(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

// Copies through CCMDBase alone; new fields in this class would need handling here and in
// operator=.
CCMDKelMaz::CCMDKelMaz(const CCMDKelMaz& other) : CCMDBase(other) {}

CCMDKelMaz& CCMDKelMaz::operator=(const CCMDKelMaz& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDKelMaz::~CCMDKelMaz() {}

int CCMDKelMaz::CMD_SetKelMazCfg(CString regsequence, CString regpassword, CString appserverip,
                                 unsigned int appserverport, unsigned int devrereg, unsigned int adslrereg,
                                 unsigned int rtvideoport, unsigned int pbvideoport, unsigned int audiocallport,
                                 unsigned int rtvideocount, unsigned int pbvideocount) {
  // The three texts are checked with bounds 1 and 63, before the numbers and before anything is
  // sent.
  if (!CMD_CheckTextValue(regsequence, 1, 63) || !CMD_CheckTextValue(regpassword, 1, 63) ||
      !CMD_CheckTextValue(appserverip, 1, 63))
    return 0;
  // All eight numbers go through the same test, including the two counts and the two rereg values.
  // A caller therefore cannot pass 0 for any of them, and a single value out of range refuses the
  // whole update.
  const unsigned int numbers[] = {appserverport, devrereg,      adslrereg,    rtvideoport,
                                  pbvideoport,   audiocallport, rtvideocount, pbvideocount};
  for (unsigned int v : numbers)
    if (!IsPort(v)) return 0;
  CString reply;
  return CMD_SendFormat(reply,
                        "kelmazcfg -act set -regsequence %s -regpassword %s -appserverip %s -appserverport %d "
                        "-devrereg %d -adslrereg %d -rtvideoport %d -pbvideoport %d -audiocallport %d "
                        "-rtvideocount %d -pbvideocount %d",
                        (LPCTSTR)regsequence, (LPCTSTR)regpassword, (LPCTSTR)appserverip, CMD_Arg(appserverport),
                        CMD_Arg(devrereg), CMD_Arg(adslrereg), CMD_Arg(rtvideoport), CMD_Arg(pbvideoport),
                        CMD_Arg(audiocallport), CMD_Arg(rtvideocount), CMD_Arg(pbvideocount));
}

// The argument order matches the setter, so values read here can be passed back in the same order.
int CCMDKelMaz::CMD_GetKelMazCfg(CString& regsequence, CString& regpassword, CString& appserverip,
                                 unsigned int& appserverport, unsigned int& devrereg, unsigned int& adslrereg,
                                 unsigned int& rtvideoport, unsigned int& pbvideoport, unsigned int& audiocallport,
                                 unsigned int& rtvideocount, unsigned int& pbvideocount) {
  CString reply;
  if (!CMD_SendFormat(reply, "kelmazcfg -act list")) return 0;
  return CMD_ParseKelMazCfg(reply, regsequence, regpassword, appserverip, appserverport, devrereg, adslrereg,
                            rtvideoport, pbvideoport, audiocallport, rtvideocount, pbvideocount);
}

// Every key is required, and reading stops at the first one missing. If "rtvideoport=" is absent,
// the six values before it may already be overwritten while the later ones are never reached, so
// the outputs form a consistent set only when 1 is returned.
int CCMDKelMaz::CMD_ParseKelMazCfg(CString reply, CString& regsequence, CString& regpassword, CString& appserverip,
                                   unsigned int& appserverport, unsigned int& devrereg, unsigned int& adslrereg,
                                   unsigned int& rtvideoport, unsigned int& pbvideoport,
                                   unsigned int& audiocallport, unsigned int& rtvideocount,
                                   unsigned int& pbvideocount) {
  if (!GetParam(reply, "regsequence=", ";", regsequence)) return 0;
  if (!GetParam(reply, "regpassword=", ";", regpassword)) return 0;
  if (!GetParam(reply, "appserverip=", ";", appserverip)) return 0;
  if (!GetParam(reply, "appserverport=", ";", appserverport)) return 0;
  if (!GetParam(reply, "devrereg=", ";", devrereg)) return 0;
  if (!GetParam(reply, "adslrereg=", ";", adslrereg)) return 0;
  if (!GetParam(reply, "rtvideoport=", ";", rtvideoport)) return 0;
  if (!GetParam(reply, "pbvideoport=", ";", pbvideoport)) return 0;
  if (!GetParam(reply, "audiocallport=", ";", audiocallport)) return 0;
  if (!GetParam(reply, "rtvideocount=", ";", rtvideocount)) return 0;
  if (!GetParam(reply, "pbvideocount=", ";", pbvideocount)) return 0;
  return 1;
}
