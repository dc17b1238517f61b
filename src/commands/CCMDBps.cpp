/*
 * Reads and changes the encoder settings of one channel through "enccfg" command lines. The
 * setters check the channel text, and where a range is coded the number too, before they send, so
 * a refused value never reaches the device. The getters send the list command and let CMD_ParseBps
 * take the fields out of the reply. The channel is part of each line, and the result is 1 or 0.
 */
#include "CCMDBps.h"

CCMDBps::CCMDBps(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

CCMDBps::CCMDBps(const CCMDBps& other) : CCMDBase(other) {}

CCMDBps& CCMDBps::operator=(const CCMDBps& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDBps::~CCMDBps() {}

int CCMDBps::CMD_SetBps(CString chn, int bps) {
  // 16 is the lowest rate accepted and no upper limit is applied here.
  if (!CMD_CheckTextValue(chn) || bps < 16) return 0;
  CString reply;
  return CMD_SendFormat(reply, "enccfg -act set -chn %s -bps %d", (LPCTSTR)chn, CMD_Arg(bps));
}

int CCMDBps::CMD_SetIFrameInterval(CString chn, int gop) {
  // Both ends are allowed: 10 and 50 are sent, 9 and 51 return 0.
  if (!CMD_CheckTextValue(chn) || gop < 10 || gop > 50) return 0;
  CString reply;
  return CMD_SendFormat(reply, "enccfg -act set -chn %s -gop %d", (LPCTSTR)chn, CMD_Arg(gop));
}

int CCMDBps::CMD_SetFrameRatePrefer(CString chn, int preferfps) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "enccfg -act set -chn %s -preferfps %d", (LPCTSTR)chn, CMD_Arg(preferfps));
}

int CCMDBps::CMD_SetFrameRate(CString chn, int fps) {
  if (!CMD_CheckTextValue(chn) || fps < 0 || fps > 30) return 0;
  CString reply;
  return CMD_SendFormat(reply, "enccfg -act set -chn %s -fps %d", (LPCTSTR)chn, CMD_Arg(fps));
}

int CCMDBps::CMD_SetVBRMode(CString chn, int brmode) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "enccfg -act set -chn %s -brmode %d", (LPCTSTR)chn, CMD_Arg(brmode));
}

int CCMDBps::CMD_SetBpsInfo(CString chn, int bps, int brmode, int preferfps, int fps, int gop) {
  // One value out of range refuses the whole set, so no part of it is applied.
  if (!CMD_CheckTextValue(chn) || bps < 16 || fps < 0 || fps > 30 || gop < 10 || gop > 50) return 0;
  CString reply;
  // The line orders the options differently from the arguments.
  return CMD_SendFormat(reply, "enccfg -act set -chn %s -bps %d -gop %d -fps %d -brmode %d -preferfps %d",
                        (LPCTSTR)chn, CMD_Arg(bps), CMD_Arg(gop), CMD_Arg(fps), CMD_Arg(brmode),
                        CMD_Arg(preferfps));
}

int CCMDBps::CMD_GetBpsInfo(CString chn, int& bps, int& maxbps, int& brmode, int& preferfps, int& fps, int& gop) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "enccfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseBps(reply, bps, maxbps, brmode, preferfps, fps, gop);
}

int CCMDBps::CMD_GetMaxBps(CString chn, int& maxbps) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "enccfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  // The parser fills these five as well; only maxbps reaches the caller, but the result still
  // depends on all six fields.
  int bps = 0, brmode = 0, preferfps = 0, fps = 0, gop = 0;
  return CMD_ParseBps(reply, bps, maxbps, brmode, preferfps, fps, gop);
}

int CCMDBps::CMD_ParseBps(CString reply, int& bps, int& maxbps, int& brmode, int& preferfps, int& fps, int& gop) {
  // Stops at the first field not found: values read before it stay stored, that field becomes 0
  // and later outputs are untouched. Without "brmode=", for example, bps and maxbps are set,
  // brmode is 0 and the result is 0.
  if (!GetParam(reply, "bps=", ";", bps)) return 0;
  if (!GetParam(reply, "maxbps=", ";", maxbps)) return 0;
  if (!GetParam(reply, "brmode=", ";", brmode)) return 0;
  if (!GetParam(reply, "preferfps=", ";", preferfps)) return 0;
  if (!GetParam(reply, "fps=", ";", fps)) return 0;
  if (!GetParam(reply, "gop=", ";", gop)) return 0;
  return 1;
}
