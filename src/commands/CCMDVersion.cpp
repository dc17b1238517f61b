/*
 * Reads a device's version and identity texts, platform and ptz configuration, and sets its
 * platform and name. Every query sends the same "version -act list" request and parses out just
 * its own fields, so asking for several groups costs one exchange each.
 */
#include "CCMDVersion.h"

#include <cstdint>

CCMDVersion::CCMDVersion(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

CCMDVersion::CCMDVersion(const CCMDVersion& other) : CCMDBase(other) {}

CCMDVersion& CCMDVersion::operator=(const CCMDVersion& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDVersion::~CCMDVersion() {}

int CCMDVersion::CMD_GetDevInfomation(CString& kernelver, CString& serverver, CString& webver, CString& devid,
                                      CString& devname) {
  CString reply;
  if (!CMD_SendFormat(reply, "version -act list")) return 0;
  // Only this query passes the reply through CMD_FromUtf8 before parsing; platform and config are
  // taken from the reply as received.
  return CMD_ParseDevInfo(CMD_FromUtf8(reply), kernelver, serverver, webver, devid, devname);
}

int CCMDVersion::CMD_SetPlatForm(PLATFORM_E platform) {
  CString reply;
  return CMD_SendFormat(reply, "version -act set -platform %d", CMD_Arg(platform));
}

int CCMDVersion::CMD_GetPlatForm(PLATFORM_E& platform) {
  CString reply;
  if (!CMD_SendFormat(reply, "version -act list")) return 0;
  return CMD_ParsePlatForm(reply, platform);
}

int CCMDVersion::CMD_GetPtzConfig(CString& config) {
  CString reply;
  if (!CMD_SendFormat(reply, "version -act list")) return 0;
  return CMD_ParsePtzConfig(reply, config);
}

int CCMDVersion::CMD_SetDevName(CString name) {
  if (!CMD_CheckTextValue(name, 1, 36)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "version -act set -devname %s", (LPCTSTR)name);
}

int CCMDVersion::CMD_ParsePlatForm(CString reply, PLATFORM_E& platform) {
  unsigned int value = 0;
  if (!GetParam(reply, "platform=", ";", value)) return 0;
  // The number is cast as it came, so callers may see a platform outside the enum's named values.
  platform = static_cast<PLATFORM_E>(static_cast<int32_t>(value));
  return 1;
}

int CCMDVersion::CMD_ParsePtzConfig(CString reply, CString& config) { return GetParam(reply, "config=", ";", config); }

int CCMDVersion::CMD_ParseDevInfo(CString reply, CString& kernelver, CString& serverver, CString& webver,
                                  CString& devid, CString& devname) {
  // Unlike a parser that stops at the first gap, this one looks up all five fields and combines
  // the results with &=. A reply lacking only webver returns 0, yet devname and devid are still
  // looked up.
  int found = GetParam(reply, "kernelver=", ";", kernelver);
  found &= GetParam(reply, "serverver=", ";", serverver);
  found &= GetParam(reply, "webver=", ";", webver);
  found &= GetParam(reply, "devname=", ";", devname);
  found &= GetParam(reply, "devid=", ";", devid);
  return found;
}
