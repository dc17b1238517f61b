// A network video recorder that manages other devices: the managed-device
// list ("nvr", read in pages), per-interface settings ("ethcfg", "ddnscfg",
// "upnpcfg", "pppoecfg" with "-ethno"), its serial ports ("comcfg"), and
// system, clock and version calls forwarded to CCMDSystem, CCMDTime and
// CCMDVersion objects on the same session. Passwords travel in clear, as
// the device's protocol has them, and never reach a trace.
#pragma once

#include <vector>

#include "CCMDBase.h"
#include "CommandTypes.h"

class NVS_API CCMDNvr : public CCMDBase {
 public:
  explicit CCMDNvr(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDNvr(const CCMDNvr& other);
  CCMDNvr& operator=(const CCMDNvr& other);
  ~CCMDNvr() override;

  // Empties list, asks for the count (0..256) and then for pages of five,
  // 10 ms apart; a failed page gives 0 with the earlier pages kept. Takes
  // the calling thread for at least 10 ms per page.
  int CMD_GetNvsVector(std::vector<Nvr_Man_Nvs_S>& list);

  // The interface number is not sent ("ethcfg -act list").
  int CMD_GetEthInfo(unsigned int ethno, CString& name, std::vector<Nvr_Eth_S>& addresses, CString& dns, int& dhcp,
                     CString& mac);
  // At least one address; each a dotted IPv4 address with its gateway in
  // its subnet (else a warning trace); nothing is sent unless all pass.
  int CMD_SetEthInfo(unsigned int ethno, std::vector<Nvr_Eth_S> addresses, CString dns, int dhcp);
  int CMD_SetEthMac(unsigned int ethno, CString mac);
  // provider and url 1..260 bytes, user and passwd 1..63.
  int CMD_SetDDNSInfo(unsigned int ethno, int enable, CString provider, CString user, CString passwd, CString url);
  // Stops at the first missing field; the provider list is replaced after
  // the fields are read.
  int CMD_GetDDNSInfo(unsigned int ethno, int& enable, std::vector<CString>& providers, CString& provider,
                      CString& user, CString& passwd, CString& url);
  int CMD_SetUPNPState(unsigned int ethno, int enable);
  int CMD_GetUPNPState(unsigned int ethno, int& enable);
  // user and passwd 1..63 bytes.
  int CMD_SetPPPOEInfo(unsigned int ethno, int enable, CString user, CString passwd, int redial, int interval,
                       int retrys);
  int CMD_GetPPPOEInfo(unsigned int ethno, int& enable, CString& user, CString& passwd, int& redial, int& interval,
                       int& retrys);

  // Replaces ports by the recorder's (1 also for none).
  int CMD_GetComSet(std::vector<Nvr_ComSet_S>& ports);
  // One command per port; 1 only when every one succeeded (also for none).
  // Every name must be terminated within its array and fit for a command
  // line, else nothing is sent.
  int CMD_SetComSet(std::vector<Nvr_ComSet_S> ports);

  // Forwarded to CCMDSystem on this session.
  int CMD_Reboot();
  int CMD_Reset();
  int CMD_LoadDefault();
  int CMD_GetSystemStatus(CString& status);
  int CMD_GetAutoRebootCfg(int& arben, unsigned int& arbtm, unsigned int& arbweek);
  int CMD_SetAutoRebootCfg(int arben, unsigned int arbtm, unsigned int arbweek);
  // Forwarded to CCMDTime on this session.
  int CMD_SetTime(unsigned long time);
  int CMD_SetTimeZone(unsigned int zone);
  int CMD_GetTimeInfo(unsigned long& time, unsigned int& zone);
  int CMD_SetNTPInfo(int ntpen, CString ntphost);
  int CMD_GetNTPInfo(int& ntpen, CString& ntphost);
  // Forwarded to CCMDVersion on this session.
  int CMD_SetDevName(CString name);
  int CMD_GetDevInfomation(CString& kernelver, CString& serverver, CString& webver, CString& devid,
                           CString& devname);

 protected:
  int CMD_ParseNvsCount(CString reply, int& count);
  // Appends the page's devices (numbered from 0); always 1.
  int CMD_ParseNvsVector(CString reply, std::vector<Nvr_Man_Nvs_S>& list);
  int CMD_ParseEthInfo(CString reply, CString& name, std::vector<Nvr_Eth_S>& addresses, CString& dns, int& dhcp,
                       CString& mac);
  int CMD_ParseDDNSInfo(CString reply, int& enable, std::vector<CString>& providers, CString& provider,
                        CString& user, CString& passwd, CString& url);
  int CMD_ParseUPNPState(CString reply, int& enable);
  int CMD_ParsePPPOEInfo(CString reply, int& enable, CString& user, CString& passwd, int& redial, int& interval,
                         int& retrys);
  int CMD_ParseComSet(CString reply, std::vector<Nvr_ComSet_S>& ports);
  int CMD_IsSameNetSegment(CString ip, CString gateway, CString mask);
};
