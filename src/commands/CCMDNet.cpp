/*
 * Reads and writes wired, wireless and 3G network settings with text commands sent through
 * CCMDBase. Setters validate their input before a single command goes out, and CMD_SetNetInfo also
 * requires address and gateway to share a network. Getters request a list and give the reply to a
 * CMD_Parse method. The parsers look up one field after another and stop at the first missing one,
 * so outputs read before it keep their new values when 0 is returned.
 */
#include "CCMDNet.h"

#include "TraceSite.h"
#include "commands/NetAddress.h"
#include "commands/TimeStrategy.h"
#include "platform/socket.h"

CCMDNet::CCMDNet(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

CCMDNet::CCMDNet(const CCMDNet& other) : CCMDBase(other) {}

CCMDNet& CCMDNet::operator=(const CCMDNet& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDNet::~CCMDNet() {}

// The dotted form is checked first, so the network comparison sees only texts that passed as IPv4
// addresses. Both CMD_SetNetInfo overloads depend on this result and send nothing when it is 0.
int CCMDNet::CMD_CheckInterface(const CString& ip, const CString& mask, const CString& gateway) {
  if (!NvsIsDottedIPv4(ip) || !NvsIsDottedIPv4(mask) || !NvsIsDottedIPv4(gateway)) return 0;
  if (!CMD_IsSameNetSegment(ip, gateway, mask)) {
    NVS_TRACE(TRACE_LEVEL_WARN, "IP and GateWay is not same Network Segment");
    return 0;
  }
  return 1;
}

int CCMDNet::CMD_SetNetInfo(CString ip, CString mask, CString gateway, CString dns, int dhcp) {
  // The mask has a lower limit of 0, so an empty mask gets past this line and is left to the
  // dotted check in CMD_CheckInterface. The DNS text is checked here alone and need not be in
  // dotted form.
  if (!CMD_CheckTextValue(ip, 1, 260) || !CMD_CheckTextValue(gateway, 1, 260) || !CMD_CheckTextValue(dns, 1, 260) ||
      !CMD_CheckTextValue(mask, 0, 260))
    return 0;
  if (!CMD_CheckInterface(ip, mask, gateway)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "ethcfg -act set -ethip %s -ethmask %s -ethgw %s -dns %s -ethdhcp %d", (LPCTSTR)ip,
                        (LPCTSTR)mask, (LPCTSTR)gateway, (LPCTSTR)dns, CMD_Arg(dhcp));
}

// Differs from the overload above by the mac in second place. The leading arguments are all
// CString, so the compiler chooses by their count and cannot notice two texts given in the wrong
// order.
int CCMDNet::CMD_SetNetInfo(CString ip, CString mac, CString mask, CString gateway, CString dns, int dhcp) {
  if (!CMD_CheckTextValue(ip, 1, 260) || !CMD_CheckTextValue(mac, 1, 260) || !CMD_CheckTextValue(gateway, 1, 260) ||
      !CMD_CheckTextValue(dns, 1, 260) || !CMD_CheckTextValue(mask, 0, 260))
    return 0;
  if (!CMD_CheckInterface(ip, mask, gateway)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "ethcfg -act set -ethip %s -ethmask %s -ethmac %s -ethgw %s -dns %s -ethdhcp %d",
                        (LPCTSTR)ip, (LPCTSTR)mask, (LPCTSTR)mac, (LPCTSTR)gateway, (LPCTSTR)dns, CMD_Arg(dhcp));
}

int CCMDNet::CMD_SetMacAddr(CString ip, CString mac) {
  // INT32_MAX as upper limit leaves the length bounded in practice only from below, at one
  // character. No gateway is passed, so the network comparison of CMD_SetNetInfo has no part here.
  if (!CMD_CheckTextValue(ip, 1, INT32_MAX) || !CMD_CheckTextValue(mac, 1, INT32_MAX)) return 0;
  if (!NvsIsDottedIPv4(ip)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "ethcfg -act set -ethip %s -ethmac %s", (LPCTSTR)ip, (LPCTSTR)mac);
}

int CCMDNet::CMD_GetNetInfo(CString& ip, CString& mac, CString& mask, CString& gateway, CString& dns, int& dhcp) {
  CString reply;
  if (!CMD_SendFormat(reply, "ethcfg -act list")) return 0;
  return CMD_ParseNetInfo(reply, ip, mac, mask, gateway, dns, dhcp);
}

// The last lookup's result is returned as the method's own, so success means that all six fields
// were found.
int CCMDNet::CMD_ParseNetInfo(CString reply, CString& ip, CString& mac, CString& mask, CString& gateway, CString& dns,
                              int& dhcp) {
  if (!GetParam(reply, "ethip=", ";", ip)) return 0;
  if (!GetParam(reply, "ethmac=", ";", mac)) return 0;
  if (!GetParam(reply, "ethmask=", ";", mask)) return 0;
  if (!GetParam(reply, "ethgw=", ";", gateway)) return 0;
  if (!GetParam(reply, "dns=", ";", dns)) return 0;
  return GetParam(reply, "ethdhcp=", ";", dhcp);
}

int CCMDNet::CMD_SetWifiInfo(int wifien, CString wifiip, CString wifimask, CString wifigw, CString wifissid,
                             int wifisecen, unsigned int wifisectype, unsigned int wifiwepopt,
                             unsigned int wifiwepindex, unsigned int wifiweptype, CString wifiweppass, int wifidhcp) {
  // The lower limit of 1 holds for all five texts whatever the switches say: a WEP password is
  // required even with wifisecen 0, and addresses even when wifidhcp is set. The list holds
  // pointers, which avoids copying the strings.
  for (const CString* text : {&wifiip, &wifimask, &wifigw, &wifissid, &wifiweppass})
    if (!CMD_CheckTextValue(*text, 1, 260)) return 0;
  // Only the form of the addresses is checked; the gateway is not compared with the address as it
  // is for the wired interface.
  if (!NvsIsDottedIPv4(wifiip) || !NvsIsDottedIPv4(wifimask) || !NvsIsDottedIPv4(wifigw)) return 0;
  CString reply;
  return CMD_SendFormat(reply,
                        "wificfg -act set -wifien %d -wifiip %s -wifimask %s -wifigw %s -wifissid %s -wifisecen %d "
                        "-wifisectype %d -wifiwepopt %d -wifiwepindex %d -wifiweptype %d -wifiweppass %s -wifidhcp %d",
                        CMD_Arg(wifien), (LPCTSTR)wifiip, (LPCTSTR)wifimask, (LPCTSTR)wifigw, (LPCTSTR)wifissid,
                        CMD_Arg(wifisecen), CMD_Arg(wifisectype), CMD_Arg(wifiwepopt), CMD_Arg(wifiwepindex),
                        CMD_Arg(wifiweptype), (LPCTSTR)wifiweppass, CMD_Arg(wifidhcp));
}

int CCMDNet::CMD_GetWifiInfo(int& wifiexist, CString& wifiname, int& wifien, CString& wifiip, CString& wifimask,
                             CString& wifimac, CString& wifigw, CString& wifissid, int& wifisecen,
                             unsigned int& wifisectype, unsigned int& wifiwepopt, unsigned int& wifiwepindex,
                             unsigned int& wifiweptype, CString& wifiweppass, int& wifidhcp,
                             std::vector<Wifi_AP_S>& aps) {
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "CCMDNet::CMD_GetWifiInfo begin");
  CString reply;
  if (!CMD_SendFormat(reply, "wificfg -act list")) {
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "CCMDNet::CMD_GetWifiInfo send failed");
    return 0;
  }
  return CMD_ParseWifiInfo(reply, wifiexist, wifiname, wifien, wifiip, wifimask, wifimac, wifigw, wifissid, wifisecen,
                           wifisectype, wifiwepopt, wifiwepindex, wifiweptype, wifiweppass, wifidhcp, aps);
}

int CCMDNet::CMD_ParseWifiInfo(CString reply, int& wifiexist, CString& wifiname, int& wifien, CString& wifiip,
                               CString& wifimask, CString& wifimac, CString& wifigw, CString& wifissid,
                               int& wifisecen, unsigned int& wifisectype, unsigned int& /*wifiwepopt*/,
                               unsigned int& wifiwepindex, unsigned int& wifiweptype, CString& wifiweppass,
                               int& wifidhcp, std::vector<Wifi_AP_S>& aps) {
  // The reply carries no field for the WEP option; it stays as passed.
  if (!GetParam(reply, "wifiexist=", ";", wifiexist)) return 0;
  if (!GetParam(reply, "wifiname=", ";", wifiname)) return 0;
  if (!GetParam(reply, "wifien=", ";", wifien)) return 0;
  if (!GetParam(reply, "wifiip=", ";", wifiip)) return 0;
  if (!GetParam(reply, "wifimask=", ";", wifimask)) return 0;
  if (!GetParam(reply, "wifimac=", ";", wifimac)) return 0;
  if (!GetParam(reply, "wifigw=", ";", wifigw)) return 0;
  if (!GetParam(reply, "wifissid=", ";", wifissid)) return 0;
  if (!GetParam(reply, "wifisecen=", ";", wifisecen)) return 0;
  if (!GetParam(reply, "wifisectype=", ";", wifisectype)) return 0;
  if (!GetParam(reply, "wifiwepindex=", ";", wifiwepindex)) return 0;
  if (!GetParam(reply, "wifiweptype=", ";", wifiweptype)) return 0;
  if (!GetParam(reply, "wifiweppass=", ";", wifiweppass)) return 0;
  if (!GetParam(reply, "wifidhcp=", ";", wifidhcp)) return 0;
  // Reached after all the settings above were found, so a failed parse leaves the caller's earlier
  // list in place. A reply without access points succeeds with an empty list.
  aps.clear();
  CString key, text, ssid;
  for (int i = 0;; ++i) {
    key.Format("ap%d=", i);
    // A missing number ends the list. An entry such as ap0=ssid:Home,enc:1,; yields the text
    // ssid:Home,enc:1, from which the name Home and the value 1 are taken.
    if (!GetParam(reply, key, ";", text)) break;
    int enc = 0;
    // An incomplete entry is skipped and the next number tried. If ap1 lacks enc: between two good
    // entries, ap2 lands at index 1, so a position in aps is not the number used in the reply.
    if (!GetParam(text, "ssid:", ",", ssid) || !GetParam(text, "enc:", ",", enc)) continue;
    Wifi_AP_S ap{};
    CMD_CopyText(ap.szSSID, sizeof(ap.szSSID), ssid);
    ap.nEnc = enc;
    aps.push_back(ap);
  }
  return 1;
}

// Sends the same command as CMD_GetWifiInfo but needs just three fields, so it can succeed on a
// reply where the full parser would stop at some other missing field.
int CCMDNet::CMD_GetWifiBaseInfo(CString& wifiip, CString& wifimask, CString& wifigw) {
  CString reply;
  if (!CMD_SendFormat(reply, "wificfg -act list")) return 0;
  return CMD_ParseWifiBaseInfo(reply, wifiip, wifimask, wifigw);
}

int CCMDNet::CMD_ParseWifiBaseInfo(CString reply, CString& wifiip, CString& wifimask, CString& wifigw) {
  if (!GetParam(reply, "wifiip=", ";", wifiip)) return 0;
  if (!GetParam(reply, "wifimask=", ";", wifimask)) return 0;
  return GetParam(reply, "wifigw=", ";", wifigw);
}

// The schedule is converted before anything is sent, so one that cannot be written as text returns
// 0 and leaves the device's settings alone.
int CCMDNet::CMD_Set3GNet(int ben, int rebooten, std::vector<DATA_TIME_S> schedule) {
  CString text;
  if (!CMD_MakeDateTimeString(schedule, text)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "net3gcfg -act set -rebooten %d -ben %d -timestrategy %s", CMD_Arg(rebooten),
                        CMD_Arg(ben), (LPCTSTR)text);
}

int CCMDNet::CMD_Get3GNet(int& ben, int& rebooten, std::vector<DATA_TIME_S>& schedule) {
  CString reply;
  if (!CMD_SendFormat(reply, "net3gcfg -act list")) return 0;
  return CMD_Parse3GNet(reply, ben, rebooten, schedule);
}

// The schedule is read first: if it is missing or cannot be converted, ben and rebooten keep the
// caller's values. If one of those two is missing instead, schedule has already been replaced.
int CCMDNet::CMD_Parse3GNet(CString reply, int& ben, int& rebooten, std::vector<DATA_TIME_S>& schedule) {
  CString text;
  if (!GetParam(reply, "timestrategy=", ";", text)) return 0;
  if (!CMD_MakeDateTimeVector(text, schedule)) return 0;
  if (!GetParam(reply, "ben=", ";", ben)) return 0;
  return GetParam(reply, "rebooten=", ";", rebooten);
}

int CCMDNet::CMD_MakeDateTimeVector(CString text, std::vector<DATA_TIME_S>& list) {
  return TimeStrategyFromText(*this, text, list);
}

int CCMDNet::CMD_MakeDateTimeString(std::vector<DATA_TIME_S> list, CString& text) {
  return TimeStrategyToText(list, text);
}

// The order is ip, gateway, mask, while CMD_CheckInterface takes ip, mask, gateway. All are
// CString, so a swapped call would still compile and compare the wrong values.
int CCMDNet::CMD_IsSameNetSegment(CString ip, CString gateway, CString mask) {
  return NvsIsSameNetSegment(ip, gateway, mask);
}
