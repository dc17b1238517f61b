// Whole-device settings: encoder capabilities and the per-channel encoder
// list ("devvecfg"), a channel's mode and encoder ("modecfg"), service
// ports ("portcfg"), UPnP ("upnpcfg"), PPPoE ("pppoecfg"), dynamic DNS
// ("ddnscfg", and a dedicated DDNS service), platform registration
// ("regcfg"), device functions, the mobile-viewing server list
// ("zafmblist"), system control ("sysctrl") and disk format ("format").
// Account passwords travel in clear, as the device's protocol has them, and
// never reach a trace; a text that would start another option cannot be
// sent.
#pragma once

#include <vector>

#include "CCMDBase.h"
#include "CommandTypes.h"

class NVS_API CCMDSystem : public CCMDBase {
 public:
  explicit CCMDSystem(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDSystem(const CCMDSystem& other);
  CCMDSystem& operator=(const CCMDSystem& other);
  ~CCMDSystem() override;

  // Sets the dedicated DDNS service's heartbeat host and main domain for the
  // whole process (no built-in values); 0 for a text holding a blank or
  // that could not go into a command. Until both are set the dedicated form
  // of CMD_SetDDNSInfo fails. Any thread.
  static int CMD_SetDedicatedDDNSHosts(CString heartbeat, CString maindomain);

  // Encoder capabilities and channels. Both Gets empty the five lists once
  // a reply is read, then need "validvinum=" and "validvenum=". The
  // VEncode_Chn_S form traces the reply (secrets masked).
  int CMD_GetDevVEInfo(unsigned int& venum, unsigned int& vinum, std::vector<VEncode_Type_E>& types,
                       std::vector<VEncode_Format_E>& formats, std::vector<VI_Standard_E>& standards,
                       std::vector<VEncode_Chn_S>& channels, std::vector<CString>& capabilities);
  int CMD_GetDevVEInfo(unsigned int& venum, unsigned int& vinum, std::vector<VEncode_Type_E>& types,
                       std::vector<VEncode_Format_E>& formats, std::vector<VI_Standard_E>& standards,
                       std::vector<VEncode_Chn_Full_S>& channels, std::vector<CString>& capabilities);
  // chns non-empty, sent as given.
  int CMD_SetDevVEInfo(CString chns);
  // One "a,b,c,d,;" group per entry; an empty list sends the bare option.
  int CMD_SetDevVEInfo(std::vector<VEncode_Chn_S> channels);
  int CMD_SetDevVEInfo(std::vector<VEncode_Chn_Full_S> channels);
  // Two H.264 PAL channels: D1, and size.
  int CMD_EnableChannel(VENC_SIZE_E size);

  // Traces the reply (level 0x10), then reads the mode; an unknown device
  // text gives type 0.
  int CMD_GetChnModeInfo(CString chn, NVSDEV_Type& type, unsigned int& width, unsigned int& height,
                         unsigned int& fps, unsigned int& audiochannels, unsigned int& audiorate,
                         unsigned int& audiobits);
  int CMD_GetChnVideoSize(CString chn, unsigned int& width, unsigned int& height);
  int CMD_GetChnEncoder(CString chn, VEncode_Format_E& format, VEncode_Type_E& enctype, VI_Standard_E& standard,
                        unsigned int& vi);
  int CMD_SetChnEncoder(CString chn, VEncode_Format_E format, VEncode_Type_E enctype, VI_Standard_E standard,
                        unsigned int vi);

  // Ports 1..65535.
  int CMD_SetABCPort(unsigned int port);
  int CMD_SetRTSPPort(unsigned int port);
  int CMD_SetWebPort(unsigned int port);
  int CMD_SetUpdatePort(unsigned int port);
  int CMD_SetFtpPort(unsigned int port);
  int CMD_SetCommunicationPort(unsigned int rtsp, unsigned int web, unsigned int audio, unsigned int update);
  int CMD_SetCommunicationPort(unsigned int rtsp, unsigned int web, unsigned int audio, unsigned int update,
                               unsigned int ftp);
  int CMD_GetCommunicationPort(unsigned int& rtsp, unsigned int& web, unsigned int& audio, unsigned int& update);
  int CMD_GetCommunicationPort(unsigned int& rtsp, unsigned int& web, unsigned int& audio, unsigned int& update,
                               unsigned int& ftp);
  int CMD_GetFtpPort(unsigned int& ftp);

  int CMD_SetUPNPState(int enable);
  int CMD_GetUPNPState(int& enable);
  int CMD_SetUpnpPortEnable(int rtspen, int httpen, int voiceen, int updateen, int ftpen);
  int CMD_GetUpnpPortEnable(int& rtspen, int& httpen, int& voiceen, int& updateen, int& ftpen);

  // user and passwd 1..63 bytes.
  int CMD_SetPPPOEInfo(Nic_Type nicsel, int enable, CString user, CString passwd);
  int CMD_GetPPPOEInfo(Nic_Type& nicsel, int& enable, CString& user, CString& passwd);

  // provider 1..260, user 1..63, passwd 1..63, url 1..260 bytes.
  int CMD_SetDDNSInfo(int enable, CString provider, CString user, CString passwd, CString url);
  // kind 0: the form above. Another kind hands user and passwd to the
  // dedicated DDNS service (see CMD_SetDedicatedDDNSHosts), which has no
  // off switch: enable 0 gives 0 and sends nothing.
  int CMD_SetDDNSInfo(int kind, int enable, CString provider, CString user, CString passwd, CString url);
  // Stops at the first missing field; the provider list is replaced after
  // the fields are read.
  int CMD_GetDDNSInfo(int& enable, std::vector<CString>& providers, CString& provider, CString& user,
                      CString& passwd, CString& url);

  int CMD_SetMorvelRegister(int enable, CString address, unsigned int port);
  int CMD_GetMorvelRegister(int& enable, CString& address, unsigned int& port);
  // Traces the reply (secrets masked) whatever the result.
  int CMD_SetDevAffiFun(CString functions);

  int CMD_SetZafMobileList(CString chn, int enable, CString svrlist, unsigned int port, CString actsvraddr,
                           unsigned int actsvrport);
  // "port=" is also found inside "actsvrport=" and "linkport=": the first
  // occurrence in the reply wins.
  int CMD_GetZafMobileList(CString chn, int& enable, CString& svrlist, unsigned int& port, CString& linkserver,
                           unsigned int& linkport, int& linkstatus, CString& actsvraddr, unsigned int& actsvrport);

  int CMD_Reboot();
  int CMD_Reset();
  int CMD_LoadDefault();
  int CMD_GetSystemStatus(CString& status);
  int CMD_GetAutoRebootCfg(int& arben, unsigned int& arbtm, unsigned int& arbweek);
  int CMD_SetAutoRebootCfg(int arben, unsigned int arbtm, unsigned int arbweek);
  // name non-empty (formatting is destructive; an empty name is refused).
  int CMD_FormatDisk(CString name, int enable);

 protected:
  int CMD_ParseDevVEInfo(CString reply, unsigned int& venum, unsigned int& vinum, std::vector<VEncode_Type_E>& types,
                         std::vector<VEncode_Format_E>& formats, std::vector<VI_Standard_E>& standards,
                         std::vector<VEncode_Chn_S>& channels, std::vector<CString>& capabilities);
  int CMD_ParseDevVEInfo(CString reply, unsigned int& venum, unsigned int& vinum, std::vector<VEncode_Type_E>& types,
                         std::vector<VEncode_Format_E>& formats, std::vector<VI_Standard_E>& standards,
                         std::vector<VEncode_Chn_Full_S>& channels, std::vector<CString>& capabilities);
  int CMD_ParseModeInfo(CString reply, NVSDEV_Type& type, unsigned int& width, unsigned int& height,
                        unsigned int& fps, unsigned int& audiochannels, unsigned int& audiorate,
                        unsigned int& audiobits);
  int CMD_ChangeDeviceType(CString text, NVSDEV_Type& type);
  int CMD_ParseVideoSize(CString reply, unsigned int& width, unsigned int& height);
  int CMD_ParseChnEncoder(CString reply, VEncode_Format_E& format, VEncode_Type_E& enctype, VI_Standard_E& standard,
                          unsigned int& vi);
  int CMD_ParseCommunicationPort(CString reply, unsigned int& rtsp, unsigned int& web, unsigned int& audio,
                                 unsigned int& update);
  int CMD_ParseCommunicationPort(CString reply, unsigned int& rtsp, unsigned int& web, unsigned int& audio,
                                 unsigned int& update, unsigned int& ftp);
  int CMD_ParseFtpPort(CString reply, unsigned int& ftp);
  int CMD_ParseUPNPState(CString reply, int& enable);
  int CMD_ParseUpnpPortEnable(CString reply, int& rtspen, int& httpen, int& voiceen, int& updateen, int& ftpen);
  int CMD_ParsePPPOEInfo(CString reply, Nic_Type& nicsel, int& enable, CString& user, CString& passwd);
  int CMD_ParseDDNSInfo(CString reply, int& enable, std::vector<CString>& providers, CString& provider,
                        CString& user, CString& passwd, CString& url);
  int CMD_ParseMorvelRegister(CString reply, int& enable, CString& address, unsigned int& port);
  int CMD_ParseZafMoblieList(CString reply, int& enable, CString& svrlist, unsigned int& port, CString& linkserver,
                             unsigned int& linkport, int& linkstatus, CString& actsvraddr, unsigned int& actsvrport);
  int CMD_ParseSystemStatus(CString reply, CString& status);
  int CMD_ParseAutoRebootCfg(CString reply, int& arben, unsigned int& arbtm, unsigned int& arbweek);

 private:
  // The scalar fields and lists both encoder readers share; 0 when a count
  // is missing.
  int CMD_ParseVELists(const CString& reply, unsigned int& venum, unsigned int& vinum,
                       std::vector<VEncode_Type_E>& types, std::vector<VEncode_Format_E>& formats,
                       std::vector<VI_Standard_E>& standards, std::vector<CString>& capabilities);
  // The four fields every channel entry starts with; 0 when one is missing.
  int CMD_ParseVEChannel(const CString& text, uint32_t& format, uint32_t& enctype, uint32_t& standard, uint32_t& vi);
  // "portcfg -act set -<option> <port>" for a port 1..65535.
  int CMD_SetOnePort(const char* option, unsigned int port);
};
