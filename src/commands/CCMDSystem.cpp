/*
 * Builds text commands for a device's system settings, sends them with the CMD_SendFormat and
 * CMD_SendCMDRequest helpers, and reads values back out of the replies. Setters format one command
 * and return the result of sending it. Getters send a list command and pass the reply to a parser
 * that looks up "key=value;" fields, and several getters send the same list command but read
 * different fields. The state shared in this code is a pair of DDNS host names under a lock, which
 * must be set before the dedicated form of CMD_SetDDNSInfo can succeed.
 */
#include "CCMDSystem.h"

#include <cstdint>
#include <mutex>

#include "TraceSite.h"
#include "core/MaskSecrets.h"

namespace {

// Zero is refused as well as values above 65535, the largest 16-bit port number.
bool IsPort(unsigned int v) { return v >= 1 && v <= 65535; }

// The dedicated DDNS service's hosts, set by the host application.
std::mutex g_ddnsLock;
// Both strings are shared by all CCMDSystem objects in the process and start out empty. They are
// read and written as a pair while g_ddnsLock is held.
CString g_ddnsHeartbeat;
CString g_ddnsMainDomain;

// Appends the items of a capability text: cut at the first comma unless it
// is the first character (then the whole rest is one item); each item
// trimmed and upper-cased, empty items kept.
void SplitCapabilities(CString rest, std::vector<CString>& out) {
  // Each pass either cuts off an item with its comma or empties the rest, so the loop ends. For
  // example "h264, mjpeg" gives "H264" and "MJPEG", "a,,b" gives "A" and ",B", and a trailing
  // comma adds no empty item.
  while (!rest.IsEmpty()) {
    const int comma = rest.Find(',');
    CString item;
    if (comma > 0) {
      item = rest.Left(comma);
      rest = rest.Mid(comma + 1);
    } else {
      item = rest;
      rest.Empty();
    }
    item.Trim();
    item.MakeUpper();
    out.push_back(item);
  }
}

}  // namespace

CCMDSystem::CCMDSystem(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

// Copying is left wholly to CCMDBase. A field added to this class would not be carried over unless
// it is also handled here and in operator=.
CCMDSystem::CCMDSystem(const CCMDSystem& other) : CCMDBase(other) {}

CCMDSystem& CCMDSystem::operator=(const CCMDSystem& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDSystem::~CCMDSystem() {}

int CCMDSystem::CMD_SetDedicatedDDNSHosts(CString heartbeat, CString maindomain) {
  // Blanks are refused because the hosts are later placed in a command whose options are separated
  // by spaces. Both values are checked before either is stored, so a refused call leaves the
  // previous pair in force.
  for (const CString* host : {&heartbeat, &maindomain})
    if (!CMD_CheckTextValue(*host) || host->FindOneOf(" \t") >= 0) return 0;
  // Both hosts change under one lock, so a reader cannot pick up a new heartbeat host with an old
  // main domain.
  std::lock_guard<std::mutex> lock(g_ddnsLock);
  g_ddnsHeartbeat = heartbeat;
  g_ddnsMainDomain = maindomain;
  return 1;
}

// ---- encoder capabilities and channels -----------------------------------

int CCMDSystem::CMD_GetDevVEInfo(unsigned int& venum, unsigned int& vinum, std::vector<VEncode_Type_E>& types,
                                 std::vector<VEncode_Format_E>& formats, std::vector<VI_Standard_E>& standards,
                                 std::vector<VEncode_Chn_S>& channels, std::vector<CString>& capabilities) {
  CString reply;
  if (!CMD_SendFormat(reply, "devvecfg -act list")) return 0;
  // The reply passes through MaskSecrets before it reaches the trace output.
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "strCMDReply=%s", MaskSecrets(reply.str()).c_str());
  return CMD_ParseDevVEInfo(reply, venum, vinum, types, formats, standards, channels, capabilities);
}

// Sends the same command as the other overload. The element type of channels selects the parser
// that also requires the frame rate, bit rate and other encoder fields of every channel.
int CCMDSystem::CMD_GetDevVEInfo(unsigned int& venum, unsigned int& vinum, std::vector<VEncode_Type_E>& types,
                                 std::vector<VEncode_Format_E>& formats, std::vector<VI_Standard_E>& standards,
                                 std::vector<VEncode_Chn_Full_S>& channels, std::vector<CString>& capabilities) {
  CString reply;
  if (!CMD_SendFormat(reply, "devvecfg -act list")) return 0;
  return CMD_ParseDevVEInfo(reply, venum, vinum, types, formats, standards, channels, capabilities);
}

// Takes the channel list as ready-made text and sends it unchanged, so the caller must already
// have written it in the "a,b,c,d,;" group form that the vector overloads produce.
int CCMDSystem::CMD_SetDevVEInfo(CString chns) {
  if (!CMD_CheckTextValue(chns, 1, INT32_MAX)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "devvecfg -act set -chns %s", (LPCTSTR)chns);
}

// Writes one group per channel in the order format, encoder type, standard, input. Each value ends
// with a comma and each group with ";", so values 2, 1, 0, 0 become "2,1,0,0,;". An empty vector
// still sends the command, with nothing after -chns.
int CCMDSystem::CMD_SetDevVEInfo(std::vector<VEncode_Chn_S> channels) {
  CString cmd = "devvecfg -act set -chns ";
  for (const VEncode_Chn_S& c : channels)
    cmd.AppendFormat("%d,%d,%d,%d,;", CMD_Arg(c.nFormat), CMD_Arg(c.nEncType), CMD_Arg(c.nStandard), CMD_Arg(c.nVI));
  CString reply;
  // The command is already complete text at this point, so it is sent as it stands instead of
  // through the formatting helper.
  return CMD_SendCMDRequest(cmd, reply);
}

// Same layout as the four-value overload, but with nine values in each group: the extra five are
// frame rate, bit rate, GOP, bit rate mode and preferred frame rate. The order is the only thing
// that identifies a value, so it must not be changed.
int CCMDSystem::CMD_SetDevVEInfo(std::vector<VEncode_Chn_Full_S> channels) {
  CString cmd = "devvecfg -act set -chns ";
  for (const VEncode_Chn_Full_S& c : channels)
    cmd.AppendFormat("%d,%d,%d,%d,%d,%d,%d,%d,%d,;", CMD_Arg(c.nFormat), CMD_Arg(c.nEncType), CMD_Arg(c.nStandard),
                     CMD_Arg(c.nVI), CMD_Arg(c.nFps), CMD_Arg(c.nBps), CMD_Arg(c.nGop), CMD_Arg(c.nBrMode),
                     CMD_Arg(c.nPreferFps));
  CString reply;
  return CMD_SendCMDRequest(cmd, reply);
}

// Sends two four-value groups. The first is fixed and the second carries size in the encoder type
// position, so a size of 5 gives "2,2,0,0,;2,5,0,0,;".
int CCMDSystem::CMD_EnableChannel(VENC_SIZE_E size) {
  CString reply;
  return CMD_SendFormat(reply, "devvecfg -act set -chns 2,2,0,0,;2,%d,0,0,;", CMD_Arg(size));
}

// Reads the part of the reply that both CMD_ParseDevVEInfo overloads share. It clears only
// capabilities and appends to types, formats and standards, so callers must empty those three
// first.
int CCMDSystem::CMD_ParseVELists(const CString& reply, unsigned int& venum, unsigned int& vinum,
                                 std::vector<VEncode_Type_E>& types, std::vector<VEncode_Format_E>& formats,
                                 std::vector<VI_Standard_E>& standards, std::vector<CString>& capabilities) {
  capabilities.clear();
  if (!GetParam(reply, "validvinum=", ";", vinum)) return 0;
  if (!GetParam(reply, "validvenum=", ";", venum)) return 0;
  CString caps;
  // Capabilities are optional: if the key is missing the vector stays empty and parsing goes on,
  // unlike the two counts above.
  if (GetParam(reply, "capabiliby=", ";", caps)) SplitCapabilities(caps, capabilities);
  CString key;
  unsigned int value = 0;
  // The device numbers its entries from 0 and the list ends at the first number that is missing. A
  // reply with enctype0 and enctype2 therefore yields one entry. The "=" in the key keeps
  // "enctype1=" from matching the start of "enctype10=".
  for (int i = 0;; ++i) {
    key.Format("enctype%d=", i);
    if (!GetParam(reply, key, ";", value)) break;
    // The value is read as unsigned and turned into a signed 32-bit number before the enum cast,
    // so 4294967295 becomes -1.
    types.push_back(static_cast<VEncode_Type_E>(static_cast<int32_t>(value)));
  }
  for (int i = 0;; ++i) {
    key.Format("format%d=", i);
    if (!GetParam(reply, key, ";", value)) break;
    formats.push_back(static_cast<VEncode_Format_E>(static_cast<int32_t>(value)));
  }
  for (int i = 0;; ++i) {
    key.Format("standard%d=", i);
    if (!GetParam(reply, key, ";", value)) break;
    standards.push_back(static_cast<VI_Standard_E>(static_cast<int32_t>(value)));
  }
  return 1;
}

// Reads the four fields common to both channel structures. Inside a channel the separators differ
// from the outer reply: names end with ":" and values with ",", while ";" closes the whole
// channel. The && chain stops at the first missing field, leaving the later outputs untouched.
int CCMDSystem::CMD_ParseVEChannel(const CString& text, uint32_t& format, uint32_t& enctype, uint32_t& standard,
                                   uint32_t& vi) {
  return GetParam(text, "format:", ",", format) && GetParam(text, "enctype:", ",", enctype) &&
                 GetParam(text, "standard:", ",", standard) && GetParam(text, "vi:", ",", vi)
             ? 1
             : 0;
}

int CCMDSystem::CMD_ParseDevVEInfo(CString reply, unsigned int& venum, unsigned int& vinum,
                                   std::vector<VEncode_Type_E>& types, std::vector<VEncode_Format_E>& formats,
                                   std::vector<VI_Standard_E>& standards, std::vector<VEncode_Chn_S>& channels,
                                   std::vector<CString>& capabilities) {
  // These are emptied here because CMD_ParseVELists only appends to the first three, and a vector
  // reused by the caller would otherwise keep entries from an earlier reply.
  types.clear();
  formats.clear();
  standards.clear();
  channels.clear();
  if (!CMD_ParseVELists(reply, venum, vinum, types, formats, standards, capabilities)) return 0;
  CString key, text;
  for (int i = 0;; ++i) {
    key.Format("chn%d=", i);
    if (!GetParam(reply, key, ";", text)) break;
    VEncode_Chn_S c{};
    // A channel that lacks a field ends the list but does not fail the call: the channels read so
    // far are kept and the result is still 1. Callers should look at the size of the vector, not
    // just the result.
    if (!CMD_ParseVEChannel(text, c.nFormat, c.nEncType, c.nStandard, c.nVI)) break;
    channels.push_back(c);
  }
  return 1;
}

// Follows the same steps as the overload above, but a channel is added only when all nine of its
// fields are present. A reply that carries only the four basic fields per channel gives an empty
// list and a result of 1.
int CCMDSystem::CMD_ParseDevVEInfo(CString reply, unsigned int& venum, unsigned int& vinum,
                                   std::vector<VEncode_Type_E>& types, std::vector<VEncode_Format_E>& formats,
                                   std::vector<VI_Standard_E>& standards, std::vector<VEncode_Chn_Full_S>& channels,
                                   std::vector<CString>& capabilities) {
  types.clear();
  formats.clear();
  standards.clear();
  channels.clear();
  if (!CMD_ParseVELists(reply, venum, vinum, types, formats, standards, capabilities)) return 0;
  CString key, text;
  for (int i = 0;; ++i) {
    key.Format("chn%d=", i);
    if (!GetParam(reply, key, ";", text)) break;
    VEncode_Chn_Full_S c{};
    if (!CMD_ParseVEChannel(text, c.nFormat, c.nEncType, c.nStandard, c.nVI)) break;
    // These two are read into plain int variables and converted to the types of the structure's
    // fields when they are assigned below.
    int brmode = 0, preferfps = 0;
    if (!GetParam(text, "fps:", ",", c.nFps) || !GetParam(text, "bps:", ",", c.nBps) ||
        !GetParam(text, "gop:", ",", c.nGop) || !GetParam(text, "brmode:", ",", brmode) ||
        !GetParam(text, "preferfps:", ",", preferfps))
      break;
    c.nBrMode = brmode;
    c.nPreferFps = preferfps;
    channels.push_back(c);
  }
  return 1;
}

// ---- channel mode and encoder --------------------------------------------

int CCMDSystem::CMD_GetChnModeInfo(CString chn, NVSDEV_Type& type, unsigned int& width, unsigned int& height,
                                   unsigned int& fps, unsigned int& audiochannels, unsigned int& audiorate,
                                   unsigned int& audiobits) {
  // The channel text is put straight into the command, so it is checked before any formatting.
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "modecfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  NVS_TRACE(TRACE_LEVEL_ERROR, "%s", MaskSecrets(reply.str()).c_str());
  return CMD_ParseModeInfo(reply, type, width, height, fps, audiochannels, audiorate, audiobits);
}

// Sends the same modecfg request as CMD_GetChnModeInfo but needs only the two size fields, so it
// can succeed on a reply that has no device, frame rate or audio fields.
int CCMDSystem::CMD_GetChnVideoSize(CString chn, unsigned int& width, unsigned int& height) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "modecfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseVideoSize(reply, width, height);
}

int CCMDSystem::CMD_GetChnEncoder(CString chn, VEncode_Format_E& format, VEncode_Type_E& enctype,
                                  VI_Standard_E& standard, unsigned int& vi) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "modecfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseChnEncoder(reply, format, enctype, standard, vi);
}

// The channel is named with -chn and the values with their own options here, unlike the positional
// groups of devvecfg. Only the channel text is checked, since the other arguments go out as
// numbers.
int CCMDSystem::CMD_SetChnEncoder(CString chn, VEncode_Format_E format, VEncode_Type_E enctype,
                                  VI_Standard_E standard, unsigned int vi) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "modecfg -act set -chn %s -format %d -enctype %d -standard %d -vi %d", (LPCTSTR)chn,
                        CMD_Arg(format), CMD_Arg(enctype), CMD_Arg(standard), CMD_Arg(vi));
}

int CCMDSystem::CMD_ParseModeInfo(CString reply, NVSDEV_Type& type, unsigned int& width, unsigned int& height,
                                  unsigned int& fps, unsigned int& audiochannels, unsigned int& audiorate,
                                  unsigned int& audiobits) {
  CString device;
  if (!GetParam(reply, "device=", ";", device)) return 0;
  // The result is not tested because the conversion cannot fail: a device name it does not know
  // gives type 0 and the parse carries on.
  CMD_ChangeDeviceType(device, type);
  if (!GetParam(reply, "video_width=", ";", width)) return 0;
  if (!GetParam(reply, "video_height=", ";", height)) return 0;
  if (!GetParam(reply, "video_fps=", ";", fps)) return 0;
  if (!GetParam(reply, "audio_channels=", ";", audiochannels)) return 0;
  if (!GetParam(reply, "audio_rate=", ";", audiorate)) return 0;
  if (!GetParam(reply, "audio_bits=", ";", audiobits)) return 0;
  return 1;
}

int CCMDSystem::CMD_ChangeDeviceType(CString text, NVSDEV_Type& type) {
  // Upper-casing first makes the comparison ignore case, so "dm365" and "DM365" both give 3. A new
  // device needs its name written in capitals below.
  text.MakeUpper();
  int value = 0;
  if (text == "DM355")
    value = 1;
  else if (text == "AMB_A2")
    value = 2;
  else if (text == "DM365")
    value = 3;
  type = static_cast<NVSDEV_Type>(value);
  return 1;
}

int CCMDSystem::CMD_ParseVideoSize(CString reply, unsigned int& width, unsigned int& height) {
  if (!GetParam(reply, "video_width=", ";", width)) return 0;
  return GetParam(reply, "video_height=", ";", height);
}

// Each number goes through the shared variable value and is stored before the next lookup reuses
// it. A missing field returns 0 and leaves the outputs before it already changed.
int CCMDSystem::CMD_ParseChnEncoder(CString reply, VEncode_Format_E& format, VEncode_Type_E& enctype,
                                    VI_Standard_E& standard, unsigned int& vi) {
  unsigned int value = 0;
  if (!GetParam(reply, "format=", ";", value)) return 0;
  format = static_cast<VEncode_Format_E>(static_cast<int32_t>(value));
  if (!GetParam(reply, "enctype=", ";", value)) return 0;
  enctype = static_cast<VEncode_Type_E>(static_cast<int32_t>(value));
  if (!GetParam(reply, "standard=", ";", value)) return 0;
  standard = static_cast<VI_Standard_E>(static_cast<int32_t>(value));
  return GetParam(reply, "vi=", ";", vi);
}

// ---- ports and UPnP --------------------------------------------------------

int CCMDSystem::CMD_SetOnePort(const char* option, unsigned int port) {
  // Common path of the single-port setters below. The option text becomes the name after the dash,
  // so "rtsp" with 554 sends "portcfg -act set -rtsp 554". A port outside 1 to 65535 returns 0
  // with nothing sent.
  if (!IsPort(port)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "portcfg -act set -%s %d", option, CMD_Arg(port));
}

// This one sets the port that the device calls audio, the same option that
// CMD_SetCommunicationPort fills from its audio argument.
int CCMDSystem::CMD_SetABCPort(unsigned int port) { return CMD_SetOnePort("audio", port); }
int CCMDSystem::CMD_SetRTSPPort(unsigned int port) { return CMD_SetOnePort("rtsp", port); }
int CCMDSystem::CMD_SetWebPort(unsigned int port) { return CMD_SetOnePort("web", port); }
int CCMDSystem::CMD_SetUpdatePort(unsigned int port) { return CMD_SetOnePort("update", port); }
int CCMDSystem::CMD_SetFtpPort(unsigned int port) { return CMD_SetOnePort("ftp", port); }

int CCMDSystem::CMD_SetCommunicationPort(unsigned int rtsp, unsigned int web, unsigned int audio,
                                         unsigned int update) {
  // All ports are checked before the one command that carries them is built, so a bad port cannot
  // lead to some of the others being changed.
  if (!IsPort(rtsp) || !IsPort(web) || !IsPort(audio) || !IsPort(update)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "portcfg -act set -rtsp %d -web %d -audio %d -update %d", CMD_Arg(rtsp), CMD_Arg(web),
                        CMD_Arg(audio), CMD_Arg(update));
}

int CCMDSystem::CMD_SetCommunicationPort(unsigned int rtsp, unsigned int web, unsigned int audio, unsigned int update,
                                         unsigned int ftp) {
  if (!IsPort(rtsp) || !IsPort(web) || !IsPort(audio) || !IsPort(update) || !IsPort(ftp)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "portcfg -act set -rtsp %d -web %d -audio %d -update %d -ftp %d", CMD_Arg(rtsp),
                        CMD_Arg(web), CMD_Arg(audio), CMD_Arg(update), CMD_Arg(ftp));
}

int CCMDSystem::CMD_GetCommunicationPort(unsigned int& rtsp, unsigned int& web, unsigned int& audio,
                                         unsigned int& update) {
  CString reply;
  if (!CMD_SendFormat(reply, "portcfg -act list")) return 0;
  return CMD_ParseCommunicationPort(reply, rtsp, web, audio, update);
}

// The extra reference argument selects the parser that also demands an ftp field. Use the
// four-port overload for a device whose reply has none.
int CCMDSystem::CMD_GetCommunicationPort(unsigned int& rtsp, unsigned int& web, unsigned int& audio,
                                         unsigned int& update, unsigned int& ftp) {
  CString reply;
  if (!CMD_SendFormat(reply, "portcfg -act list")) return 0;
  return CMD_ParseCommunicationPort(reply, rtsp, web, audio, update, ftp);
}

// Fetches the full port list and reads a single field from it, so missing rtsp, web, audio or
// update fields do not matter here.
int CCMDSystem::CMD_GetFtpPort(unsigned int& ftp) {
  CString reply;
  if (!CMD_SendFormat(reply, "portcfg -act list")) return 0;
  return CMD_ParseFtpPort(reply, ftp);
}

int CCMDSystem::CMD_ParseCommunicationPort(CString reply, unsigned int& rtsp, unsigned int& web, unsigned int& audio,
                                           unsigned int& update) {
  if (!GetParam(reply, "rtsp=", ";", rtsp)) return 0;
  if (!GetParam(reply, "web=", ";", web)) return 0;
  if (!GetParam(reply, "audio=", ";", audio)) return 0;
  return GetParam(reply, "update=", ";", update);
}

int CCMDSystem::CMD_ParseCommunicationPort(CString reply, unsigned int& rtsp, unsigned int& web, unsigned int& audio,
                                           unsigned int& update, unsigned int& ftp) {
  // The four-port parser does the first part. If only ftp is missing the result is 0, yet the
  // other four outputs already hold the values from the reply.
  if (!CMD_ParseCommunicationPort(reply, rtsp, web, audio, update)) return 0;
  return GetParam(reply, "ftp=", ";", ftp);
}

int CCMDSystem::CMD_ParseFtpPort(CString reply, unsigned int& ftp) { return GetParam(reply, "ftp=", ";", ftp); }

// The general UPnP switch and the per-port switches of CMD_SetUpnpPortEnable use the same upnpcfg
// command with different options, so setting both takes two calls.
int CCMDSystem::CMD_SetUPNPState(int enable) {
  CString reply;
  return CMD_SendFormat(reply, "upnpcfg -act set -enable %d", CMD_Arg(enable));
}

int CCMDSystem::CMD_GetUPNPState(int& enable) {
  CString reply;
  if (!CMD_SendFormat(reply, "upnpcfg -act list")) return 0;
  return CMD_ParseUPNPState(reply, enable);
}

int CCMDSystem::CMD_SetUpnpPortEnable(int rtspen, int httpen, int voiceen, int updateen, int ftpen) {
  CString reply;
  return CMD_SendFormat(reply, "upnpcfg -act set -rtspen %d -httpen %d -voiceen %d -updateen %d -ftpen %d",
                        CMD_Arg(rtspen), CMD_Arg(httpen), CMD_Arg(voiceen), CMD_Arg(updateen), CMD_Arg(ftpen));
}

// Asks for the same list as CMD_GetUPNPState, but reads the five per-port flags and not the
// general enable flag.
int CCMDSystem::CMD_GetUpnpPortEnable(int& rtspen, int& httpen, int& voiceen, int& updateen, int& ftpen) {
  CString reply;
  if (!CMD_SendFormat(reply, "upnpcfg -act list")) return 0;
  return CMD_ParseUpnpPortEnable(reply, rtspen, httpen, voiceen, updateen, ftpen);
}

int CCMDSystem::CMD_ParseUPNPState(CString reply, int& enable) { return GetParam(reply, "enable=", ";", enable); }

int CCMDSystem::CMD_ParseUpnpPortEnable(CString reply, int& rtspen, int& httpen, int& voiceen, int& updateen,
                                        int& ftpen) {
  if (!GetParam(reply, "rtspen=", ";", rtspen)) return 0;
  if (!GetParam(reply, "httpen=", ";", httpen)) return 0;
  if (!GetParam(reply, "voiceen=", ";", voiceen)) return 0;
  if (!GetParam(reply, "updateen=", ";", updateen)) return 0;
  return GetParam(reply, "ftpen=", ";", ftpen);
}

// ---- PPPoE, DDNS, registration, device functions, mobile list -------------

int CCMDSystem::CMD_SetPPPOEInfo(Nic_Type nicsel, int enable, CString user, CString passwd) {
  // User and password are checked even when enable is 0, so switching PPPoE off also needs
  // acceptable values for both.
  if (!CMD_CheckTextValue(user, 1, 63) || !CMD_CheckTextValue(passwd, 1, 63)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "pppoecfg -act set -nicsel %d -pppoeen %d -pppoeuser %s -pppoepasswd %s",
                        CMD_Arg(nicsel), CMD_Arg(enable), (LPCTSTR)user, (LPCTSTR)passwd);
}

int CCMDSystem::CMD_GetPPPOEInfo(Nic_Type& nicsel, int& enable, CString& user, CString& passwd) {
  CString reply;
  if (!CMD_SendFormat(reply, "pppoecfg -act list")) return 0;
  return CMD_ParsePPPOEInfo(reply, nicsel, enable, user, passwd);
}

int CCMDSystem::CMD_ParsePPPOEInfo(CString reply, Nic_Type& nicsel, int& enable, CString& user, CString& passwd) {
  unsigned int nic = 0;
  if (!GetParam(reply, "nicsel=", ";", nic)) return 0;
  // The selector is not compared with the known Nic_Type values, so a number from the reply that
  // has no enumerator is passed on to the caller as it is.
  nicsel = static_cast<Nic_Type>(static_cast<int32_t>(nic));
  if (!GetParam(reply, "pppoeen=", ";", enable)) return 0;
  if (!GetParam(reply, "pppoeuser=", ";", user)) return 0;
  return GetParam(reply, "pppoepasswd=", ";", passwd);
}

int CCMDSystem::CMD_SetDDNSInfo(int enable, CString provider, CString user, CString passwd, CString url) {
  // All four texts must pass, whatever enable says, because the command sends every one of them
  // even when DDNS is being switched off.
  if (!CMD_CheckTextValue(provider, 1, 260) || !CMD_CheckTextValue(user, 1, 63) ||
      !CMD_CheckTextValue(passwd, 1, 63) || !CMD_CheckTextValue(url, 1, 260))
    return 0;
  CString reply;
  return CMD_SendFormat(reply, "ddnscfg -act set -ddnsen %d -ddnsprovider %s -ddnsuser %s -ddnspasswd %s -ddnsurl %s",
                        CMD_Arg(enable), (LPCTSTR)provider, (LPCTSTR)user, (LPCTSTR)passwd, (LPCTSTR)url);
}

// A kind of 0 takes the ordinary ddnscfg path. Any other value configures the dedicated service,
// whose hosts come from CMD_SetDedicatedDDNSHosts and not from the arguments. The provider and url
// must still pass their checks there, although that command carries neither.
int CCMDSystem::CMD_SetDDNSInfo(int kind, int enable, CString provider, CString user, CString passwd, CString url) {
  if (kind == 0) return CMD_SetDDNSInfo(enable, provider, user, passwd, url);
  if (!CMD_CheckTextValue(provider, 1, 260) || !CMD_CheckTextValue(user, 1, 63) ||
      !CMD_CheckTextValue(passwd, 1, 63) || !CMD_CheckTextValue(url, 1, 260))
    return 0;
  // The dedicated service cannot be switched off through this command.
  if (enable == 0) return 0;
  CString heartbeat, maindomain;
  {
    // Both hosts are copied under one lock so that they belong together. The block ends the lock
    // before the command is sent, so a slow device does not hold up other threads that need the
    // hosts.
    std::lock_guard<std::mutex> lock(g_ddnsLock);
    heartbeat = g_ddnsHeartbeat;
    maindomain = g_ddnsMainDomain;
  }
  // Until the host application has supplied both names there is nothing to send, and the call
  // fails.
  if (heartbeat.IsEmpty() || maindomain.IsEmpty()) return 0;
  CString reply;
  return CMD_SendFormat(reply, "ddnsorvek -act set -heartbeat %s -user %s -password %s -maindomain %s -mode 2",
                        (LPCTSTR)heartbeat, (LPCTSTR)user, (LPCTSTR)passwd, (LPCTSTR)maindomain);
}

int CCMDSystem::CMD_GetDDNSInfo(int& enable, std::vector<CString>& providers, CString& provider, CString& user,
                                CString& passwd, CString& url) {
  CString reply;
  if (!CMD_SendFormat(reply, "ddnscfg -act list")) return 0;
  return CMD_ParseDDNSInfo(reply, enable, providers, provider, user, passwd, url);
}

int CCMDSystem::CMD_ParseDDNSInfo(CString reply, int& enable, std::vector<CString>& providers, CString& provider,
                                  CString& user, CString& passwd, CString& url) {
  if (!GetParam(reply, "ddnsen=", ";", enable)) return 0;
  if (!GetParam(reply, "ddnsuser=", ";", user)) return 0;
  if (!GetParam(reply, "ddnspasswd=", ";", passwd)) return 0;
  if (!GetParam(reply, "ddnsurl=", ";", url)) return 0;
  if (!GetParam(reply, "ddnsprovider=", ";", provider)) return 0;
  // The list is cleared only after the five required fields have been found, so a failed parse
  // leaves the caller's old providers in place. Entries are then read from ddnssupport0 up to the
  // first missing number, and having none at all is not an error.
  providers.clear();
  CString key, value;
  for (int i = 0;; ++i) {
    key.Format("ddnssupport%d=", i);
    if (!GetParam(reply, key, ";", value)) break;
    providers.push_back(value);
  }
  return 1;
}

int CCMDSystem::CMD_SetMorvelRegister(int enable, CString address, unsigned int port) {
  if (!CMD_CheckTextValue(address)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "regcfg -act set -regen %d -regaddr %s -regport %d", CMD_Arg(enable),
                        (LPCTSTR)address, CMD_Arg(port));
}

int CCMDSystem::CMD_GetMorvelRegister(int& enable, CString& address, unsigned int& port) {
  CString reply;
  if (!CMD_SendFormat(reply, "regcfg -act list")) return 0;
  return CMD_ParseMorvelRegister(reply, enable, address, port);
}

// Uses the field names that the setter sends as options: regen, regaddr and regport. A rename has
// to be made in both places.
int CCMDSystem::CMD_ParseMorvelRegister(CString reply, int& enable, CString& address, unsigned int& port) {
  if (!GetParam(reply, "regen=", ";", enable)) return 0;
  if (!GetParam(reply, "regaddr=", ";", address)) return 0;
  return GetParam(reply, "regport=", ";", port);
}

int CCMDSystem::CMD_SetDevAffiFun(CString functions) {
  if (!CMD_CheckTextValue(functions)) return 0;
  CString reply;
  // The result is kept so that the reply can be traced after the send whether or not it succeeded.
  const int result = CMD_SendFormat(reply, "version -act set -config %s", (LPCTSTR)functions);
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "CMD_SetDevAffiFun.strCMDReply=%s", MaskSecrets(reply.str()).c_str());
  return result;
}

int CCMDSystem::CMD_SetZafMobileList(CString chn, int enable, CString svrlist, unsigned int port, CString actsvraddr,
                                     unsigned int actsvrport) {
  // Three separate texts go into this command, and a failed check on any of them stops it before
  // it is sent.
  if (!CMD_CheckTextValue(chn) || !CMD_CheckTextValue(svrlist) || !CMD_CheckTextValue(actsvraddr)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "zafmblist -act set -chn %s -enable %d -svrlist %s -port %d -actsvraddr %s -actsvrport %d",
                        (LPCTSTR)chn, CMD_Arg(enable), (LPCTSTR)svrlist, CMD_Arg(port), (LPCTSTR)actsvraddr,
                        CMD_Arg(actsvrport));
}

// Returns more than the setter accepts: linkserver, linkport and linkstatus appear only in the
// reply, with no matching option in the set command.
int CCMDSystem::CMD_GetZafMobileList(CString chn, int& enable, CString& svrlist, unsigned int& port,
                                     CString& linkserver, unsigned int& linkport, int& linkstatus,
                                     CString& actsvraddr, unsigned int& actsvrport) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "zafmblist -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseZafMoblieList(reply, enable, svrlist, port, linkserver, linkport, linkstatus, actsvraddr,
                                actsvrport);
}

int CCMDSystem::CMD_ParseZafMoblieList(CString reply, int& enable, CString& svrlist, unsigned int& port,
                                       CString& linkserver, unsigned int& linkport, int& linkstatus,
                                       CString& actsvraddr, unsigned int& actsvrport) {
  // Lookups go by key, so this order need not match the parameter list. It does decide what is
  // filled on failure: the link fields are read last, and a reply without them still overwrites
  // the configured values before returning 0.
  if (!GetParam(reply, "enable=", ";", enable)) return 0;
  if (!GetParam(reply, "svrlist=", ";", svrlist)) return 0;
  if (!GetParam(reply, "port=", ";", port)) return 0;
  if (!GetParam(reply, "actsvraddr=", ";", actsvraddr)) return 0;
  if (!GetParam(reply, "actsvrport=", ";", actsvrport)) return 0;
  if (!GetParam(reply, "linkserver=", ";", linkserver)) return 0;
  if (!GetParam(reply, "linkport=", ";", linkport)) return 0;
  return GetParam(reply, "linkstatus=", ";", linkstatus);
}

// ---- system control ------------------------------------------------------

int CCMDSystem::CMD_Reboot() {
  // Reboot, reset and loading defaults are the same sysctrl command and differ only in the number
  // after -cmd: 0, 1 and 2. Swapping these numbers would make one call carry out another's action.
  CString reply;
  return CMD_SendFormat(reply, "sysctrl -act set -cmd 0");
}

int CCMDSystem::CMD_Reset() {
  CString reply;
  return CMD_SendFormat(reply, "sysctrl -act set -cmd 1");
}

int CCMDSystem::CMD_LoadDefault() {
  CString reply;
  return CMD_SendFormat(reply, "sysctrl -act set -cmd 2");
}

// The sysctrl list reply serves both this method and CMD_GetAutoRebootCfg. Each sends its own
// request, so the two results can come from different moments.
int CCMDSystem::CMD_GetSystemStatus(CString& status) {
  CString reply;
  if (!CMD_SendFormat(reply, "sysctrl -act list")) return 0;
  return CMD_ParseSystemStatus(reply, status);
}

int CCMDSystem::CMD_GetAutoRebootCfg(int& arben, unsigned int& arbtm, unsigned int& arbweek) {
  CString reply;
  if (!CMD_SendFormat(reply, "sysctrl -act list")) return 0;
  return CMD_ParseAutoRebootCfg(reply, arben, arbtm, arbweek);
}

// Uses sysctrl like the reboot calls but without -cmd, so it sends only the schedule values and
// asks for no immediate action.
int CCMDSystem::CMD_SetAutoRebootCfg(int arben, unsigned int arbtm, unsigned int arbweek) {
  CString reply;
  return CMD_SendFormat(reply, "sysctrl -act set -arben %d -arbtm %d -arbweek %d", CMD_Arg(arben), CMD_Arg(arbtm),
                        CMD_Arg(arbweek));
}

int CCMDSystem::CMD_FormatDisk(CString name, int enable) {
  // Passing INT32_MAX as the upper bound leaves the disk name practically unlimited in length,
  // while the other checks of the text still apply.
  if (!CMD_CheckTextValue(name, 1, INT32_MAX)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "format -name %s -enable %d", (LPCTSTR)name, CMD_Arg(enable));
}

int CCMDSystem::CMD_ParseSystemStatus(CString reply, CString& status) {
  return GetParam(reply, "status=", ";", status);
}

int CCMDSystem::CMD_ParseAutoRebootCfg(CString reply, int& arben, unsigned int& arbtm, unsigned int& arbweek) {
  // All three schedule fields are required. If arbweek is missing the result is 0, with arben and
  // arbtm already written.
  if (!GetParam(reply, "arben=", ";", arben)) return 0;
  if (!GetParam(reply, "arbtm=", ";", arbtm)) return 0;
  return GetParam(reply, "arbweek=", ";", arbweek);
}
