// The device's network interfaces: wired ("ethcfg"), Wi-Fi ("wificfg") and
// the 3G link ("net3gcfg"). Interface addresses must be dotted IPv4
// addresses, and an address must share its gateway's subnet. The Wi-Fi key
// travels in clear, as the device's protocol has it, and never reaches a
// trace.
#pragma once

#include <vector>

#include "CCMDBase.h"
#include "CommandTypes.h"
#include "DATA_TIME_S.h"

class NVS_API CCMDNet : public CCMDBase {
 public:
  explicit CCMDNet(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDNet(const CCMDNet& other);
  CCMDNet& operator=(const CCMDNet& other);
  ~CCMDNet() override;

  // ip, mask and gateway dotted IPv4 (gateway in ip's subnet, else a
  // warning trace); dns 1..260 bytes (a host name may do).
  int CMD_SetNetInfo(CString ip, CString mask, CString gateway, CString dns, int dhcp);
  // As above with the MAC address (1..260 bytes); the command carries the
  // mask before the MAC.
  int CMD_SetNetInfo(CString ip, CString mac, CString mask, CString gateway, CString dns, int dhcp);
  // ip dotted IPv4, mac non-empty.
  int CMD_SetMacAddr(CString ip, CString mac);
  // Stops at the first missing field (dhcp missing becomes 0).
  int CMD_GetNetInfo(CString& ip, CString& mac, CString& mask, CString& gateway, CString& dns, int& dhcp);

  // wifiip, wifimask, wifigw dotted IPv4; wifissid and wifiweppass 1..260
  // bytes (the key is needed also with security off).
  int CMD_SetWifiInfo(int wifien, CString wifiip, CString wifimask, CString wifigw, CString wifissid, int wifisecen,
                      unsigned int wifisectype, unsigned int wifiwepopt, unsigned int wifiwepindex,
                      unsigned int wifiweptype, CString wifiweppass, int wifidhcp);
  // Traces its start (and a failed send). The fixed fields stop at the first
  // missing one with the list untouched; then the list is replaced by the
  // access points read (one lacking "ssid:" or "enc:" is skipped).
  // wifiwepopt is never written.
  int CMD_GetWifiInfo(int& wifiexist, CString& wifiname, int& wifien, CString& wifiip, CString& wifimask,
                      CString& wifimac, CString& wifigw, CString& wifissid, int& wifisecen, unsigned int& wifisectype,
                      unsigned int& wifiwepopt, unsigned int& wifiwepindex, unsigned int& wifiweptype,
                      CString& wifiweppass, int& wifidhcp, std::vector<Wifi_AP_S>& aps);
  int CMD_GetWifiBaseInfo(CString& wifiip, CString& wifimask, CString& wifigw);

  // The schedule (1..7 days) is needed; "-rebooten" goes out before "-ben".
  int CMD_Set3GNet(int ben, int rebooten, std::vector<DATA_TIME_S> schedule);
  // The schedule is replaced before the switches are read.
  int CMD_Get3GNet(int& ben, int& rebooten, std::vector<DATA_TIME_S>& schedule);

 protected:
  int CMD_ParseNetInfo(CString reply, CString& ip, CString& mac, CString& mask, CString& gateway, CString& dns,
                       int& dhcp);
  int CMD_ParseWifiInfo(CString reply, int& wifiexist, CString& wifiname, int& wifien, CString& wifiip,
                        CString& wifimask, CString& wifimac, CString& wifigw, CString& wifissid, int& wifisecen,
                        unsigned int& wifisectype, unsigned int& wifiwepopt, unsigned int& wifiwepindex,
                        unsigned int& wifiweptype, CString& wifiweppass, int& wifidhcp, std::vector<Wifi_AP_S>& aps);
  int CMD_ParseWifiBaseInfo(CString reply, CString& wifiip, CString& wifimask, CString& wifigw);
  int CMD_Parse3GNet(CString reply, int& ben, int& rebooten, std::vector<DATA_TIME_S>& schedule);
  int CMD_MakeDateTimeVector(CString text, std::vector<DATA_TIME_S>& list);
  int CMD_MakeDateTimeString(std::vector<DATA_TIME_S> list, CString& text);
  int CMD_IsSameNetSegment(CString ip, CString gateway, CString mask);

 private:
  // The address checks of both CMD_SetNetInfo forms; 0 (the subnet case
  // with its warning) when they fail.
  int CMD_CheckInterface(const CString& ip, const CString& mask, const CString& gateway);
};
