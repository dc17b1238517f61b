// Device replies are untrusted: every Get of the audio, OSD, video-loss,
// user, version, clock, device recording and decoding and partner-platform
// commands, the whole-device, network, recorder, serial-port, PTZ-request
// and PTZ head commands parses any reply without reading past
// it, and the fixed records stay terminated.
//
// Input: one byte choosing the system code page (UTF-8, CP1252 or GBK), then
// the reply.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CCMDAudio.h"
#include "CCMDCom.h"
#include "CCMDDevDecode.h"
#include "CCMDDevRecord.h"
#include "CCMDKelMaz.h"
#include "CCMDNet.h"
#include "CCMDNvr.h"
#include "CCMDOsd.h"
#include "CCMDPTZ.h"
#include "CCMDPTZReq.h"
#include "CCMDPelcod20.h"
#include "CCMDPoLemSaRind.h"
#include "CCMDQSol.h"
#include "CCMDSystem.h"
#include "CCMDTime.h"
#include "CCMDTizm.h"
#include "CCMDTorVix.h"
#include "CCMDUser.h"
#include "CCMDVersion.h"
#include "CCMDVesk.h"
#include "CCMDVideoLoss.h"
#include "CCMDXolt.h"
#include "cmd_replay.h"
#include "platform/codepage.h"

namespace {

// CMD_ParseNvsVector is made public so that it can be fed the text directly, without a command
// being sent. The inherited constructor still takes the reply for the other calls.
class Nvr : public Replay<CCMDNvr> {
 public:
  using Replay<CCMDNvr>::Replay;
  using CCMDNvr::CMD_ParseNvsVector;
};

// Opens up CMD_GetStrlen in the same way, so that its count can be checked on its own.
class Osd : public Replay<CCMDOsd> {
 public:
  using Replay<CCMDOsd>::Replay;
  using CCMDOsd::CMD_GetStrlen;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte is needed for the code page; a single byte is enough and means an empty reply.
  if (size == 0) return 0;
  static const unsigned int kPages[] = {65001, 1252, 936};
  // The remainder picks the page: a first byte of 7 gives 7 % 3 = 1, which is 1252. It is set
  // before any parser runs, so text conversions in all of them see the same page.
  NvsSetACP(kPages[data[0] % 3]);
  const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);

  Replay<CCMDAudio> audio(in);
  unsigned int in1 = 0, out1 = 0;
  int en = 0;
  AUDIO_CODEC_FORMAT_E codec{};
  Amr_Bps_E amr{};
  audio.CMD_GetDevAudioInfo(in1, out1, en, codec, amr);
  // The same reply is read through the overload that takes a channel, here in its two-part form.
  audio.CMD_GetDevAudioInfo("1/2", in1, out1, en, codec, amr);
  audio.CMD_GetDevAudioInfo(in1, out1, en, codec);
  audio.CMD_GetDevAudioInState("1/2", en);
  audio.CMD_GetDevAmrBps(amr);
  audio.CMD_GetDevAudioCodecType(codec);
  audio.CMD_GetDevVolume("1", in1, out1);

  Osd osd(in);
  CString name;
  int sw[3];
  long pos[6];
  osd.CMD_GetOSD("1", name, sw[0], sw[1], sw[2]);
  osd.CMD_GetOSDEx("1", name, sw[0], pos[0], pos[1], sw[1], pos[2], pos[3], sw[2], pos[4], pos[5]);
  std::vector<char> copy(in.begin(), in.end());
  // CMD_GetStrlen gets only a pointer, so the copy needs a terminator of its own.
  copy.push_back('\0');
  const int chars = osd.CMD_GetStrlen(copy.data());
  // The bound is strlen and not the input size, because a zero byte inside the input ends the text
  // early. A character takes at least one byte, so the count can never exceed the bytes.
  if (chars < 0 || static_cast<size_t>(chars) > std::strlen(copy.data())) __builtin_trap();

  Replay<CCMDVideoLoss> loss(in);
  unsigned int thresh = 0;
  CString text;
  std::vector<DATA_TIME_S> days;
  loss.CMD_GetVideoLoss("1", en, thresh, text);
  loss.CMD_GetVideoLoss("1", en, thresh, days);
  // Both calls above share the enable flag and threshold; the day list comes from the second and
  // holds at most one entry per weekday.
  if (days.size() > 7) __builtin_trap();

  Replay<CCMDUser> user(in);
  std::vector<User_Dev_S> users;
  // This call must report success on any reply, even one that names no user.
  if (user.CMD_GetAllUser(users) != 1) __builtin_trap();
  for (const User_Dev_S& u : users) {
    // strnlen returns the full field size when it finds no terminator, so a result equal to the
    // size is the failure.
    if (::strnlen(u.name, sizeof(u.name)) >= sizeof(u.name)) __builtin_trap();
    if (::strnlen(u.password, sizeof(u.password)) >= sizeof(u.password)) __builtin_trap();
  }
  CString pw;
  User_Power_E group{};
  user.CMD_GetUserPwd("bob", pw);
  user.CMD_GetUserPower("bob", group);
  user.CMD_GetAuthMode(en);

  Replay<CCMDVersion> version(in);
  CString v[5];
  PLATFORM_E platform{};
  version.CMD_GetDevInfomation(v[0], v[1], v[2], v[3], v[4]);
  version.CMD_GetPlatForm(platform);
  version.CMD_GetPtzConfig(v[0]);

  Replay<CCMDTime> clock(in);
  unsigned long time = 0;
  unsigned int zone = 0;
  clock.CMD_GetTimeInfo(time, zone);
  clock.CMD_GetNTPInfo(en, text);
  // unsigned long has 64 bits on 64-bit Linux, where a negative 32-bit number widened with its
  // sign would set the upper half: -1 would become 0xFFFFFFFFFFFFFFFF.
  if (time > 0xFFFFFFFFUL) __builtin_trap();  // a 32-bit value

  // Scratch outputs shared by the calls from here on. Their values are not checked, except where a
  // test follows the call.
  CString t[4];
  unsigned int n[8];
  int e[4];
  // Each command object is a temporary that lives for one statement, so no state passes from one
  // of these platforms to the next.
  Replay<CCMDVesk>(in).CMD_GetVeskCfg(t[0], n[0], t[1], n[1], t[2]);
  Replay<CCMDKelMaz>(in).CMD_GetKelMazCfg(t[0], t[1], t[2], n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
  Replay<CCMDTorVix>(in).CMD_GetTorVixCfg(t[0], t[1], t[2], n[0], t[3], n[1], n[2], n[3], e[0], e[1], e[2], e[3]);
  Replay<CCMDPoLemSaRind>(in).CMD_GetPoLemSaRindCfg(t[0], t[1], n[0], n[1], n[2], n[3], n[4]);
  Replay<CCMDTizm>(in).CMD_GetCfg(t[0], n[0]);
  Replay<CCMDXolt>(in).CMD_GetCfg(t[0], n[0]);
  Replay<CCMDQSol>(in).CMD_GetCfg(e[0], t[0], n[0], n[1], n[2]);

  Replay<CCMDDevRecord> rec(in);
  E_DevRecord_Status status{};
  // Both forms of the channel text are tried, with and without the second part.
  rec.CMD_GetDevRecordStatus("2/1", status);
  rec.CMD_GetDevRecordStatus("1", status);
  unsigned long ul[2];
  E_DevDiskStrategy ds{};
  E_DevFileStrategy fs{};
  std::vector<Dev_DiskInfo_S> disks;
  // The day list from the video-loss calls is passed in again, so the parser may start with
  // entries already present.
  rec.CMD_GetDevDiskStrategy("1", ul[0], ds, ul[1], fs, disks, days);
  for (const Dev_DiskInfo_S& d : disks)
    if (::strnlen(d.name, sizeof(d.name)) >= sizeof(d.name)) __builtin_trap();
  Jpeg_Rotation_E rot{};
  rec.CMD_GetDevSnapSettings("1", n[0], rot, n[1], n[2], n[3]);
  rec.CMD_GetSambaRecordCfg("1", t[0], t[1], t[2], e[0]);
  rec.CMD_GetNfsRecordCfg("1", t[0], t[1], t[2], e[0]);
  rec.CMD_GetDevPreRecord("1", e[0], n[0]);
  Replay<CCMDDevDecode> dec(in);
  std::vector<Dev_Decode_Strategy_S> strategy;
  dec.CMD_GetDevDecodeStrategy("1", strategy);
  // The fields are walked as plain pointers, for which sizeof would give the pointer size; hence
  // the field length of 260 is written out.
  for (const Dev_Decode_Strategy_S& d : strategy)
    for (const char* f : {d.name, d.ip, d.chn, d.user, d.pwd})
      if (::strnlen(f, 260) >= 260) __builtin_trap();
  dec.CMD_GetImmediatelyDecodeNvs("1", e[0], t[0], t[1], t[2], n[0], t[3], name);
  dec.CMD_GetDevActiveDecodeState("1", e[0], n[0]);

  Replay<CCMDSystem> sys(in);
  unsigned int ve = 0, vi = 0;
  std::vector<VEncode_Type_E> types;
  std::vector<VEncode_Format_E> formats;
  std::vector<VI_Standard_E> standards;
  std::vector<VEncode_Chn_S> chans;
  std::vector<VEncode_Chn_Full_S> full;
  std::vector<CString> caps;
  // The two calls differ only in the type of the channel list, which selects the short or the full
  // record.
  sys.CMD_GetDevVEInfo(ve, vi, types, formats, standards, chans, caps);
  sys.CMD_GetDevVEInfo(ve, vi, types, formats, standards, full, caps);
  NVSDEV_Type devtype{};
  sys.CMD_GetChnModeInfo("1", devtype, n[0], n[1], n[2], n[3], n[4], n[5]);
  VEncode_Format_E vf{};
  VEncode_Type_E vt{};
  VI_Standard_E vs{};
  sys.CMD_GetChnEncoder("1", vf, vt, vs, n[0]);
  sys.CMD_GetCommunicationPort(n[0], n[1], n[2], n[3], n[4]);
  // The array e has only four flags, so the fifth comes from sw, left over from the OSD calls.
  sys.CMD_GetUpnpPortEnable(e[0], e[1], e[2], e[3], sw[0]);
  Nic_Type nic{};
  sys.CMD_GetPPPOEInfo(nic, e[0], t[0], t[1]);
  // The list caps still holds what the encoder query put there, so this parser too can meet a list
  // that is not empty.
  sys.CMD_GetDDNSInfo(e[0], caps, t[0], t[1], t[2], t[3]);
  sys.CMD_GetZafMobileList("1", e[0], t[0], n[0], t[1], n[1], e[1], t[2], n[2]);
  sys.CMD_GetAutoRebootCfg(e[0], n[0], n[1]);
  sys.CMD_GetMorvelRegister(e[0], t[0], n[0]);

  Replay<CCMDNet> net(in);
  std::vector<Wifi_AP_S> aps;
  CString w[8];
  net.CMD_GetWifiInfo(e[0], w[0], e[1], w[1], w[2], w[3], w[4], w[5], e[2], n[0], n[1], n[2], n[3], w[6], e[3], aps);
  // An SSID comes straight from the reply into a fixed array, so its terminator is checked for
  // every access point.
  for (const Wifi_AP_S& ap : aps)
    if (::strnlen(ap.szSSID, sizeof(ap.szSSID)) >= sizeof(ap.szSSID)) __builtin_trap();
  net.CMD_GetNetInfo(w[0], w[1], w[2], w[3], w[4], e[0]);
  net.CMD_GetWifiBaseInfo(w[0], w[1], w[2]);
  net.CMD_Get3GNet(e[0], e[1], days);

  Nvr nvr(in);
  std::vector<Nvr_Man_Nvs_S> managed;
  // The text is given as an argument here, not through a command reply, and the parser must accept
  // whatever it contains.
  if (nvr.CMD_ParseNvsVector(FuzzText(in), managed) != 1) __builtin_trap();
  for (const Nvr_Man_Nvs_S& x : managed)
    for (const char* f : {x.szName, x.szAddr, x.szUser, x.szPwd})
      if (::strnlen(f, 260) >= 260) __builtin_trap();
  std::vector<Nvr_Eth_S> eths;
  // Each interface record has three address fields of 260 characters, all of which must end inside
  // their arrays.
  nvr.CMD_GetEthInfo(0, w[0], eths, w[1], e[0], w[2]);
  for (const Nvr_Eth_S& x : eths)
    for (const char* f : {x.szIP, x.szMask, x.szGateway})
      if (::strnlen(f, 260) >= 260) __builtin_trap();
  std::vector<Nvr_ComSet_S> ports;
  nvr.CMD_GetComSet(ports);
  for (const Nvr_ComSet_S& x : ports)
    if (::strnlen(x.szComName, 260) >= 260) __builtin_trap();
  nvr.CMD_GetDDNSInfo(0, e[0], caps, w[0], w[1], w[2], w[3]);
  nvr.CMD_GetPPPOEInfo(0, e[0], w[0], w[1], e[1], e[2], e[3]);
  nvr.CMD_GetUPNPState(0, e[0]);

  Replay<CCMDCom> com(in);
  com.CMD_GetComSet("1", n[0], n[1], n[2], w[0], n[3], n[4], w[1]);
  com.CMD_GetSupportPTZProtocol("1", caps);
  Replay<CCMDPTZReq> req(in);
  // A return of 1 promises both texts: if either is empty, the call must report something else.
  if (req.CMD_GetPTZReq("1", w[0], w[1]) == 1 && (w[0].IsEmpty() || w[1].IsEmpty())) __builtin_trap();
  Replay<CCMDPelcod20> dome(in);
  dome.SerialNumGet(w[0]);
  int flag = 0;
  dome.TestHardwareStop(w[1], flag);
  dome.TestAgingStop(w[2]);

  Replay<CCMDPTZ> ptz(in);
  std::vector<PRESET_CONFIG_S> presets;
  ptz.CMD_GetPresetInfo("1", presets);
  // A preset has an id from 1 to 256, a terminated name and no dwell time, so its time field must
  // be 0.
  for (const PRESET_CONFIG_S& p : presets)
    if (p.id < 1 || p.id > 256 || p.time != 0 || ::strnlen(p.name, sizeof(p.name)) >= sizeof(p.name))
      __builtin_trap();
  std::vector<CETrackConfig> tracks;
  ptz.CMD_GetTrackInfo("1", tracks);
  // No more than three tracks may come back, whatever the reply lists.
  if (tracks.size() > 3) __builtin_trap();
  for (const CETrackConfig& t : tracks)
    for (INT_PTR i = 0; i < t.m_arrPoints.GetSize(); ++i) {
      const PRESET_CONFIG_S& p = t.m_arrPoints[i];
      // Track points use the same record as presets but the other way round: the time must lie in
      // 1 to 1800 and the name must be empty.
      if (p.id < 1 || p.id > 256 || p.time < 1 || p.time > 1800 || p.name[0] != '\0') __builtin_trap();
    }
  ptz.Is3DPositioningPELCOD20();
  // The code page outlives this call, so it is put back for whatever runs next in the process.
  NvsResetACP();
  return 0;
}
