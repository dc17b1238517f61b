/*
 * Lists managed devices page by page, reads and writes interface, DDNS, UPnP, PPPoE and serial
 * port settings, and forwards system, time and version calls. Getters hand the device's reply to a
 * CMD_Parse method; numbered series in a reply are counted from 0 until a number is missing.
 * Setters check their texts before formatting them into a command. The forwarding methods build a
 * short-lived CCMDSystem, CCMDTime or CCMDVersion on the same protocol pointer, so they use the
 * connection this object was given.
 */
#include "CCMDNvr.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "CCMDSystem.h"
#include "CCMDTime.h"
#include "CCMDVersion.h"
#include "TraceSite.h"
#include "commands/NetAddress.h"
#include "platform/socket.h"

namespace {

// Bounds the count the device may report. At 5 records a page, 256 devices limit the loop in
// CMD_GetNvsVector to 52 page requests.
const int kMaxManaged = 256;
const int kPageSize = 5;

// A record text that is terminated within its array.
bool Terminated(const char* field) { return ::strnlen(field, 260) < 260; }

// Overwrites records that may hold passwords before they are released.
void Wipe(std::vector<Nvr_Man_Nvs_S>& list) {
  // clear() ends the records without erasing their bytes, so the memory is zeroed first. An empty
  // vector is passed over because its data() may be null.
  if (!list.empty()) std::memset(static_cast<void*>(list.data()), 0, list.size() * sizeof(Nvr_Man_Nvs_S));
  list.clear();
}

}  // namespace

CCMDNvr::CCMDNvr(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

CCMDNvr::CCMDNvr(const CCMDNvr& other) : CCMDBase(other) {}

CCMDNvr& CCMDNvr::operator=(const CCMDNvr& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDNvr::~CCMDNvr() {}

// ---- managed devices -------------------------------------------------------

int CCMDNvr::CMD_GetNvsVector(std::vector<Nvr_Man_Nvs_S>& list) {
  // Cleared before the first request, so a failure never leaves devices from an earlier call in
  // the list.
  list.clear();
  CString reply;
  if (!CMD_SendFormat(reply, "nvr -act list -nvscount")) return 0;
  int count = 0;
  if (!CMD_ParseNvsCount(reply, count)) return 0;
  // A count outside 0 to 256 is refused before it can drive the paging loop.
  if (count < 0 || count > kMaxManaged) return 0;
  // Division rounded up: 11 devices give (11 + 4) / 5 = 3 pages, 10 give 2, and 0 gives none,
  // which returns success with an empty list.
  const int pages = (count + kPageSize - 1) / kPageSize;
  for (int p = 0; p < pages; ++p) {
    // Pages are numbered from 0, so the first request ends in 0:5. If a later page fails, 0 is
    // returned and list still holds the pages read before it.
    if (!CMD_SendFormat(reply, "nvr -act list -nvspage %d:%d", p, kPageSize)) return 0;
    std::vector<Nvr_Man_Nvs_S> page;
    // A page with fewer readable records simply adds fewer, so the final size can be below the
    // reported count without the call failing.
    if (CMD_ParseNvsVector(reply, page)) list.insert(list.end(), page.begin(), page.end());
    // The records were copied into list, so this second copy of the passwords is erased at once.
    // The caller's list keeps its own copy and is the caller's to clean up.
    Wipe(page);
    // A short pause between page requests; it also follows the last page, so each page adds at
    // least 10 ms to the call.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 1;
}

int CCMDNvr::CMD_ParseNvsCount(CString reply, int& count) { return GetParam(reply, "nvscount=", ";", count); }

// Appends to list without clearing it. Numbering starts at 0 for each reply, so the records of a
// later page are found only if they are numbered from 0 again.
int CCMDNvr::CMD_ParseNvsVector(CString reply, std::vector<Nvr_Man_Nvs_S>& list) {
  CString key, text;
  for (int i = 0;; ++i) {
    // A fresh zeroed record for each number. It is stored only after all seven fields were read,
    // so a break partway drops the incomplete device and keeps those before it.
    Nvr_Man_Nvs_S d{};
    key.Format("name%d=", i);
    if (!GetParam(reply, key, ";", text)) break;
    CMD_CopyText(d.szName, sizeof(d.szName), text);
    key.Format("addr%d=", i);
    if (!GetParam(reply, key, ";", text)) break;
    CMD_CopyText(d.szAddr, sizeof(d.szAddr), text);
    key.Format("user%d=", i);
    if (!GetParam(reply, key, ";", text)) break;
    CMD_CopyText(d.szUser, sizeof(d.szUser), text);
    key.Format("pwd%d=", i);
    if (!GetParam(reply, key, ";", text)) break;
    CMD_CopyText(d.szPwd, sizeof(d.szPwd), text);
    // The record holds the channel before the port; the reply is read port
    // first.
    key.Format("port%d=", i);
    if (!GetParam(reply, key, ";", d.nPort)) break;
    key.Format("chn%d=", i);
    if (!GetParam(reply, key, ";", d.nChn)) break;
    key.Format("online%d=", i);
    int online = 0;
    if (!GetParam(reply, key, ";", online)) break;
    d.nOnline = online;
    list.push_back(d);
  }
  // The string served for the password as well as the other texts, so its content is dropped
  // before returning.
  text.Empty();
  return 1;
}

// ---- interfaces ------------------------------------------------------------

int CCMDNvr::CMD_GetEthInfo(unsigned int /*ethno*/, CString& name, std::vector<Nvr_Eth_S>& addresses, CString& dns,
                            int& dhcp, CString& mac) {
  // The command names no interface.
  CString reply;
  if (!CMD_SendFormat(reply, "ethcfg -act list")) return 0;
  return CMD_ParseEthInfo(reply, name, addresses, dns, dhcp, mac);
}

int CCMDNvr::CMD_ParseEthInfo(CString reply, CString& name, std::vector<Nvr_Eth_S>& addresses, CString& dns,
                              int& dhcp, CString& mac) {
  // These four fields are required and are read before addresses is cleared, so a reply lacking
  // one of them leaves the caller's address list alone.
  if (!GetParam(reply, "name=", ";", name)) return 0;
  if (!GetParam(reply, "dns=", ";", dns)) return 0;
  if (!GetParam(reply, "dhcp=", ";", dhcp)) return 0;
  if (!GetParam(reply, "mac=", ";", mac)) return 0;
  addresses.clear();
  CString key, ip, gateway, mask;
  for (int i = 0;; ++i) {
    key.Format("ip%d=", i);
    // An address counts only as a full set of ip, gateway and mask with the same number. The first
    // incomplete set ends the list, and the sets before it are kept.
    if (!GetParam(reply, key, ";", ip)) break;
    key.Format("gateway%d=", i);
    if (!GetParam(reply, key, ";", gateway)) break;
    key.Format("mask%d=", i);
    if (!GetParam(reply, key, ";", mask)) break;
    Nvr_Eth_S e{};
    CMD_CopyText(e.szIP, sizeof(e.szIP), ip);
    CMD_CopyText(e.szGateway, sizeof(e.szGateway), gateway);
    CMD_CopyText(e.szMask, sizeof(e.szMask), mask);
    addresses.push_back(e);
  }
  return 1;
}

int CCMDNvr::CMD_SetEthInfo(unsigned int ethno, std::vector<Nvr_Eth_S> addresses, CString dns, int dhcp) {
  // At least one address is required, since the command would otherwise change DNS and DHCP with
  // no address in it.
  if (addresses.empty() || !CMD_CheckTextValue(dns)) return 0;
  // All records are checked before any text is built. The termination test stands first in the
  // condition because the dotted check reads the array as a string, which would run past the end
  // of an unterminated one.
  for (const Nvr_Eth_S& e : addresses)
    if (!Terminated(e.szIP) || !Terminated(e.szMask) || !Terminated(e.szGateway) || !NvsIsDottedIPv4(e.szIP) ||
        !NvsIsDottedIPv4(e.szMask) || !NvsIsDottedIPv4(e.szGateway))
      return 0;
  CString cmd;
  cmd.Format("ethcfg -act set -ethno %d -dns %s -ethdhcp %d", CMD_Arg(ethno), (LPCTSTR)dns, CMD_Arg(dhcp));
  int i = 0;
  for (const Nvr_Eth_S& e : addresses) {
    // The command is still being assembled here, so one mismatched address among several returns 0
    // with nothing sent for the others either.
    if (!CMD_IsSameNetSegment(e.szIP, e.szGateway, e.szMask)) {
      NVS_TRACE(TRACE_LEVEL_WARN, "IP and GateWay is not same Network Segment");
      return 0;
    }
    // Numbers start at 0, giving options -ip0, -gateway0 and -mask0 for the first address, in line
    // with the ip0=, gateway0= and mask0= fields read by CMD_ParseEthInfo.
    cmd.AppendFormat(" -ip%d %s -gateway%d %s -mask%d %s", i, e.szIP, i, e.szGateway, i, e.szMask);
    ++i;
  }
  CString reply;
  return CMD_SendCMDRequest(cmd, reply);
}

int CCMDNvr::CMD_SetEthMac(unsigned int ethno, CString mac) {
  if (!CMD_CheckTextValue(mac)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "ethcfg -act set -ethno %d -mac %s", CMD_Arg(ethno), (LPCTSTR)mac);
}

int CCMDNvr::CMD_IsSameNetSegment(CString ip, CString gateway, CString mask) {
  return NvsIsSameNetSegment(ip, gateway, mask);
}

int CCMDNvr::CMD_SetDDNSInfo(unsigned int ethno, int enable, CString provider, CString user, CString passwd,
                             CString url) {
  // User and password are limited to 63, provider and url to 260. None of the four may be empty,
  // even when enable is 0.
  if (!CMD_CheckTextValue(provider, 1, 260) || !CMD_CheckTextValue(url, 1, 260) || !CMD_CheckTextValue(user, 1, 63) ||
      !CMD_CheckTextValue(passwd, 1, 63))
    return 0;
  CString reply;
  return CMD_SendFormat(reply, "ddnscfg -act set -ethno %d -enable %d -provider %s -user %s -passwd %s -url %s",
                        CMD_Arg(ethno), CMD_Arg(enable), (LPCTSTR)provider, (LPCTSTR)user, (LPCTSTR)passwd,
                        (LPCTSTR)url);
}

int CCMDNvr::CMD_GetDDNSInfo(unsigned int ethno, int& enable, std::vector<CString>& providers, CString& provider,
                             CString& user, CString& passwd, CString& url) {
  CString reply;
  if (!CMD_SendFormat(reply, "ddnscfg -act list -ethno %d", CMD_Arg(ethno))) return 0;
  return CMD_ParseDDNSInfo(reply, enable, providers, provider, user, passwd, url);
}

// provider receives the current choice, providers the names listed under support0=, support1= and
// onwards. The list is replaced after the five settings were found, and having no support entries
// is still a success.
int CCMDNvr::CMD_ParseDDNSInfo(CString reply, int& enable, std::vector<CString>& providers, CString& provider,
                               CString& user, CString& passwd, CString& url) {
  if (!GetParam(reply, "enable=", ";", enable)) return 0;
  if (!GetParam(reply, "provider=", ";", provider)) return 0;
  if (!GetParam(reply, "user=", ";", user)) return 0;
  if (!GetParam(reply, "passwd=", ";", passwd)) return 0;
  if (!GetParam(reply, "url=", ";", url)) return 0;
  providers.clear();
  CString key, value;
  for (int i = 0;; ++i) {
    key.Format("support%d=", i);
    if (!GetParam(reply, key, ";", value)) break;
    providers.push_back(value);
  }
  return 1;
}

int CCMDNvr::CMD_SetUPNPState(unsigned int ethno, int enable) {
  CString reply;
  return CMD_SendFormat(reply, "upnpcfg -act set -ethno %d -enable %d", CMD_Arg(ethno), CMD_Arg(enable));
}

int CCMDNvr::CMD_GetUPNPState(unsigned int ethno, int& enable) {
  CString reply;
  if (!CMD_SendFormat(reply, "upnpcfg -act list -ethno %d", CMD_Arg(ethno))) return 0;
  return CMD_ParseUPNPState(reply, enable);
}

int CCMDNvr::CMD_ParseUPNPState(CString reply, int& enable) { return GetParam(reply, "enable=", ";", enable); }

int CCMDNvr::CMD_SetPPPOEInfo(unsigned int ethno, int enable, CString user, CString passwd, int redial, int interval,
                              int retrys) {
  // Both texts are required even when enable is 0. The numbers redial, interval and retrys are
  // sent as given.
  if (!CMD_CheckTextValue(user, 1, 63) || !CMD_CheckTextValue(passwd, 1, 63)) return 0;
  CString reply;
  return CMD_SendFormat(reply,
                        "pppoecfg -act set -ethno %d -enable %d -user %s -passwd %s -redial %d -interval %d -retrys %d",
                        CMD_Arg(ethno), CMD_Arg(enable), (LPCTSTR)user, (LPCTSTR)passwd, CMD_Arg(redial),
                        CMD_Arg(interval), CMD_Arg(retrys));
}

int CCMDNvr::CMD_GetPPPOEInfo(unsigned int ethno, int& enable, CString& user, CString& passwd, int& redial,
                              int& interval, int& retrys) {
  CString reply;
  if (!CMD_SendFormat(reply, "pppoecfg -act list -ethno %d", CMD_Arg(ethno))) return 0;
  return CMD_ParsePPPOEInfo(reply, enable, user, passwd, redial, interval, retrys);
}

// All six fields are needed. Outputs are filled in reading order, so a reply without interval=
// returns 0 with enable, user, passwd and redial already new.
int CCMDNvr::CMD_ParsePPPOEInfo(CString reply, int& enable, CString& user, CString& passwd, int& redial,
                                int& interval, int& retrys) {
  if (!GetParam(reply, "enable=", ";", enable)) return 0;
  if (!GetParam(reply, "user=", ";", user)) return 0;
  if (!GetParam(reply, "passwd=", ";", passwd)) return 0;
  if (!GetParam(reply, "redial=", ";", redial)) return 0;
  if (!GetParam(reply, "interval=", ";", interval)) return 0;
  return GetParam(reply, "retrys=", ";", retrys);
}

// ---- serial ports ----------------------------------------------------------

int CCMDNvr::CMD_GetComSet(std::vector<Nvr_ComSet_S>& ports) {
  CString reply;
  if (!CMD_SendFormat(reply, "comcfg -act list")) return 0;
  return CMD_ParseComSet(reply, ports);
}

int CCMDNvr::CMD_ParseComSet(CString reply, std::vector<Nvr_ComSet_S>& ports) {
  ports.clear();
  CString key, name;
  for (int i = 0;; ++i) {
    Nvr_ComSet_S c{};
    key.Format("comname%d=", i);
    if (!GetParam(reply, key, ";", name)) break;
    CMD_CopyText(c.szComName, sizeof(c.szComName), name);
    int v[5] = {};
    // The order of this table fixes the meaning of v: index 1 is the baud value and index 4 the
    // check value. A change here must be repeated in the assignments below.
    const char* const keys[5] = {"type%d=", "baud%d=", "data%d=", "stop%d=", "check%d="};
    bool complete = true;
    for (int k = 0; k < 5 && complete; ++k) {
      // The table entry serves as the format, so port 2 with k = 1 looks up baud2=. The first
      // missing number ends this inner loop.
      key.Format(keys[k], i);
      complete = GetParam(reply, key, ";", v[k]) != 0;
    }
    // A port lacking one of its numbers ends the list, and the ports stored before it are returned
    // with success.
    if (!complete) break;
    c.nType = v[0];
    c.nBaud = v[1];
    c.nData = v[2];
    c.nStop = v[3];
    c.nCheck = v[4];
    ports.push_back(c);
  }
  return 1;
}

int CCMDNvr::CMD_SetComSet(std::vector<Nvr_ComSet_S> ports) {
  // All names are checked before the first command, so an unusable name in the last port keeps
  // every port from being changed. The termination test comes first because building the CString
  // reads up to the terminator.
  for (const Nvr_ComSet_S& c : ports)
    if (!Terminated(c.szComName) || !CMD_CheckTextValue(CString(c.szComName))) return 0;
  int result = 1;
  CString reply;
  for (const Nvr_ComSet_S& c : ports) {
    const int sent = CMD_SendFormat(reply, "comcfg -act set -comname %s -type %d -baud %d -data %d -stop %d -check %d",
                                    c.szComName, CMD_Arg(c.nType), CMD_Arg(c.nBaud), CMD_Arg(c.nData),
                                    CMD_Arg(c.nStop), CMD_Arg(c.nCheck));
    // A failed port does not stop the later ones: results 1, 0, 1 send all three and return 0. The
    // bitwise AND looks at the lowest bit, so success has to be reported as 1. An empty vector
    // returns 1 with nothing sent.
    result &= sent;
  }
  return result;
}

// ---- forwarded -------------------------------------------------------------

int CCMDNvr::CMD_Reboot() { return CCMDSystem(m_pRTSPProtocol).CMD_Reboot(); }
// The temporary object lives until the end of the statement and borrows the protocol pointer, so
// that pointer must be valid here just as for this class's own commands.
int CCMDNvr::CMD_Reset() { return CCMDSystem(m_pRTSPProtocol).CMD_Reset(); }
int CCMDNvr::CMD_LoadDefault() { return CCMDSystem(m_pRTSPProtocol).CMD_LoadDefault(); }
int CCMDNvr::CMD_GetSystemStatus(CString& status) { return CCMDSystem(m_pRTSPProtocol).CMD_GetSystemStatus(status); }

int CCMDNvr::CMD_GetAutoRebootCfg(int& arben, unsigned int& arbtm, unsigned int& arbweek) {
  return CCMDSystem(m_pRTSPProtocol).CMD_GetAutoRebootCfg(arben, arbtm, arbweek);
}

int CCMDNvr::CMD_SetAutoRebootCfg(int arben, unsigned int arbtm, unsigned int arbweek) {
  return CCMDSystem(m_pRTSPProtocol).CMD_SetAutoRebootCfg(arben, arbtm, arbweek);
}

int CCMDNvr::CMD_SetTime(unsigned long time) { return CCMDTime(m_pRTSPProtocol).CMD_SetTime(time); }
int CCMDNvr::CMD_SetTimeZone(unsigned int zone) { return CCMDTime(m_pRTSPProtocol).CMD_SetTimeZone(zone); }

// time and zone are passed by reference straight through, so what they hold after a failure is
// decided by CCMDTime.
int CCMDNvr::CMD_GetTimeInfo(unsigned long& time, unsigned int& zone) {
  return CCMDTime(m_pRTSPProtocol).CMD_GetTimeInfo(time, zone);
}

int CCMDNvr::CMD_SetNTPInfo(int ntpen, CString ntphost) { return CCMDTime(m_pRTSPProtocol).CMD_SetNTPInfo(ntpen, ntphost); }

int CCMDNvr::CMD_GetNTPInfo(int& ntpen, CString& ntphost) {
  return CCMDTime(m_pRTSPProtocol).CMD_GetNTPInfo(ntpen, ntphost);
}

int CCMDNvr::CMD_SetDevName(CString name) { return CCMDVersion(m_pRTSPProtocol).CMD_SetDevName(name); }

int CCMDNvr::CMD_GetDevInfomation(CString& kernelver, CString& serverver, CString& webver, CString& devid,
                                  CString& devname) {
  return CCMDVersion(m_pRTSPProtocol).CMD_GetDevInfomation(kernelver, serverver, webver, devid, devname);
}
