/*
 * Builds the text commands that move a camera head and manage its presets, patrol tracks, guard
 * position, alarm hosts and alarm inputs and outputs, and turns the device's replies into records.
 * Arguments that fail a range or text check give 0 before anything is sent. Getters send a list
 * request and leave the reply to a separate parser, so outputs change only once a reply has
 * arrived. Schedules travel as text, encoded by CMD_MakeDateTimeString and decoded by
 * CMD_MakeDateTimeVector.
 */
#include "CCMDPTZ.h"

#include <cstring>
#include <string>

#include "TraceSite.h"
#include "commands/ReplyFields.h"
#include "commands/TimeStrategy.h"
#include "core/MaskSecrets.h"
#include "platform/codepage.h"

namespace {

// Speeds the head takes, compared unsigned.
bool ValidSpeed(unsigned int speed) { return speed >= 1 && speed <= 63; }
// The argument is unsigned, so a negative id from a caller turns into a huge number and fails the
// upper limit.
bool ValidPreset(unsigned int preset) { return preset >= 1 && preset <= 256; }
// The same three tracks that CMD_ParseTrack expects in a reply; the two ranges have to change
// together.
bool ValidTrack(unsigned int track) { return track >= 1 && track <= 3; }

// Byte-wise ASCII lower case, whatever the code page or locale.
std::string AsciiLower(const std::string& text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A preset name the device can list back: a value of its own, at most 10
// bytes, and none of the list's separators (blank, ':' and ',').
bool ValidPresetName(const CString& name) {
  // Bytes are counted, so five two-byte characters fill the limit. An empty name passes here and
  // is left to CMD_CheckTextValue.
  if (name.GetLength() > 10) return false;
  if (name.FindOneOf(" \t:,") >= 0) return false;
  return true;
}

}  // namespace

CCMDPTZ::CCMDPTZ(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

CCMDPTZ::CCMDPTZ(const CCMDPTZ& other) : CCMDBase(other) {}

CCMDPTZ& CCMDPTZ::operator=(const CCMDPTZ& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDPTZ::~CCMDPTZ() {}

// ---- moves ----------------------------------------------------------------

int CCMDPTZ::CMD_IsValidPTZType(PTZ_Type type) {
  // Types 0 to 12 have numbered start and stop commands; 13 to 16 are the diagonals, which only
  // the five-argument CMD_DealPtz can send.
  const int32_t t = static_cast<int32_t>(type);
  return t >= 0 && t <= 16 ? 1 : 0;
}

// Each type from 0 to 12 owns two neighbouring numbers, odd to start and even to stop: type 0
// gives 1 and 2, type 12 gives 25 and 26. For a diagonal it returns 1 and leaves cmd alone, so
// callers set cmd beforehand.
int CCMDPTZ::CMD_FormatPTZCMD(PTZ_Type type, int start, unsigned int& cmd) {
  if (!CMD_IsValidPTZType(type)) return 0;
  const int32_t t = static_cast<int32_t>(type);
  if (t <= 12) cmd = static_cast<unsigned int>(start != 0 ? 2 * t + 1 : 2 * t + 2);
  return 1;
}

// The step follows from the start flag: 1 for a stop (flag 0), 0 for a start. Unlike
// CMD_FormatPTZCMD, it refuses the diagonals.
int CCMDPTZ::CMD_FormatPTZStep(PTZ_Type type, int flag, unsigned int& step) {
  const int32_t t = static_cast<int32_t>(type);
  if (t < 0 || t > 12) return 0;
  step = flag == 0 ? 1u : 0u;
  return 1;
}

// Form without a step argument. Type 3 goes out as command 7 with step 0 to start and as command 8
// with step 1 to stop. The speed is checked for a stop too, so a stop also needs a value from 1 to
// 63.
int CCMDPTZ::CMD_DealPtz(CString chn, PTZ_Type type, int start, unsigned int speed) {
  if (!ValidSpeed(speed) || !CMD_IsValidPTZType(type)) return 0;
  unsigned int cmd = 0;
  if (!CMD_FormatPTZCMD(type, start, cmd)) return 0;
  unsigned int step = 0;
  // Types 13 to 16 pass the checks above and are turned away here; without this they would be sent
  // as command 0.
  if (!CMD_FormatPTZStep(type, start, step)) return 0;
  if (!CMD_CheckTextValue(chn)) return 0;
  CString line;
  line.Format("ptz -cmd %d -step %d -speed %d -chn %s", CMD_Arg(cmd), CMD_Arg(step), CMD_Arg(speed),
              (LPCTSTR)chn);
  // Masking applies to the traced text; the request below is sent from line itself.
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "PTZ命令: %s", MaskSecrets(line.str()).c_str());
  CString reply;
  return CMD_SendCMDRequest(line, reply);
}

// Here the third argument is the step and the fourth the start flag, while in the four-argument
// form the third is the start flag. Adding or dropping an argument in a call therefore changes
// what the third one means.
int CCMDPTZ::CMD_DealPtz(CString chn, PTZ_Type type, int step, int start, unsigned int speed) {
  if (!ValidSpeed(speed) || !CMD_IsValidPTZType(type)) return 0;
  unsigned int cmd = 0;
  if (!CMD_FormatPTZCMD(type, start, cmd)) return 0;
  CString line;
  const int32_t t = static_cast<int32_t>(type);
  if (t <= 12) {
    // Checked only in this branch, because the ptzcmb lines carry no channel.
    if (!CMD_CheckTextValue(chn)) return 0;
    line.Format("ptz -cmd %d -step %d -speed %d -chn %s", CMD_Arg(cmd), step, CMD_Arg(speed), (LPCTSTR)chn);
  } else if (start == 0) {
    // One stop line serves all four diagonals, so the direction matters only for a start.
    line = "ptzcmb -stop 1";
  } else {
    // 13 up-left, 14 down-left, 15 up-right, 16 down-right.
    const char vertical = (t == 13 || t == 15) ? 'u' : 'd';
    // Type 15 passes the vertical test but not this one, which gives u and r. The same speed is
    // then used for both axes.
    const char horizontal = (t == 13 || t == 14) ? 'l' : 'r';
    line.Format("ptzcmb -cmd1 %c -cmd2 %c -speedh %d -speedv %d", vertical, horizontal, CMD_Arg(speed),
                CMD_Arg(speed));
  }
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "PTZ命令: %s", MaskSecrets(line.str()).c_str());
  CString reply;
  return CMD_SendCMDRequest(line, reply);
}

int CCMDPTZ::CMD_3DPositioning(CString chn, unsigned int x, unsigned int y, unsigned int multiple,
                               unsigned int zoom) {
  if (!CMD_CheckTextValue(chn)) return 0;
  // The picture size follows the channel's name; plain substring tests in
  // this order, so "qcif" also gives 352x288.
  const std::string name = AsciiLower(chn.str());
  // Stays in force for a name with none of the markers. The first match wins, so a name with both
  // "720p" and "d1" gives 1280x720.
  const char* size = "1920x1088";
  if (name.find("720p") != std::string::npos)
    size = "1280x720";
  else if (name.find("d1") != std::string::npos)
    size = "720x576";
  else if (name.find("cif") != std::string::npos)
    size = "352x288";
  CString line;
  line.Format("ptz -chn %s -cmd 52 -xpos %d -ypos %d -multiple %d -zoom %d -vmode %s", (LPCTSTR)chn, CMD_Arg(x),
              CMD_Arg(y), CMD_Arg(multiple), CMD_Arg(zoom), size);
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "%s", MaskSecrets(line.str()).c_str());
  CString reply;
  return CMD_SendCMDRequest(line, reply);
}

// The four numbers are joined into one word, so 1, 2, 3 and 4 give "-packet 1-2-3-4;" with the
// semicolon as part of the line. Only numbers are formatted, which is why there is no text check.
int CCMDPTZ::CMD_3DPositioningPELCOD20(int a, int b, int c, int d) {
  CString line;
  line.Format("pelcod20ctrl -type 14 -cmd 13 -packet %d-%d-%d-%d;", a, b, c, d);
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "3D定位(pelcod20ctrl) %s", MaskSecrets(line.str()).c_str());
  CString reply;
  return CMD_SendCMDRequest(line, reply);
}

// Searches the whole reply for the marker in any letter case. A 0 means either that the marker is
// absent or that the exchange failed; the caller cannot tell which.
int CCMDPTZ::Is3DPositioningPELCOD20() {
  CString reply;
  if (!CMD_SendCMDRequest("showweb -act list ", reply)) return 0;
  return AsciiLower(reply.str()).find("new_pelco") != std::string::npos ? 1 : 0;
}

int CCMDPTZ::CMD_IRLightCfg(int irswitchmode, int irlightmode) {
  CString line;
  line.Format("vexo260ircfg -act set -irswitchmode %d -irlightmode %d", irswitchmode, irlightmode);
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "%s", MaskSecrets(line.str()).c_str());
  CString reply;
  return CMD_SendCMDRequest(line, reply);
}

// ---- presets --------------------------------------------------------------

int CCMDPTZ::CMD_AddPreset(CString chn, unsigned int preset, CString name) {
  // The name rule goes beyond the general text check because CMD_ParsePreset splits the list at
  // ':' and ','. A name "a,b" stored under id 5 would be read back as "a".
  if (!ValidPreset(preset) || !ValidPresetName(name)) return 0;
  if (!CMD_CheckTextValue(chn) || !CMD_CheckTextValue(name)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "ptz -cmd 31 -chn %s -preset %d -pname %s", (LPCTSTR)chn, CMD_Arg(preset),
                        (LPCTSTR)name);
}

int CCMDPTZ::CMD_InvokePreset(CString chn, unsigned int preset) {
  if (!ValidPreset(preset) || !CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "ptz -cmd 32 -chn %s -preset %d", (LPCTSTR)chn, CMD_Arg(preset));
}

int CCMDPTZ::CMD_DelPreset(CString chn, unsigned int preset) {
  if (!ValidPreset(preset) || !CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "ptz -cmd 33 -chn %s -preset %d", (LPCTSTR)chn, CMD_Arg(preset));
}

// A failed exchange leaves presets as it was, but once a reply arrives the parser empties the list
// first, even if it then finds no "preset=" and returns 0.
int CCMDPTZ::CMD_GetPresetInfo(CString chn, std::vector<PRESET_CONFIG_S>& presets) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "ptz -cmd 34 -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParsePreset(reply, presets);
}

// Reads entries of the form id:name, each closed by a comma: "preset=1:gate,2:door,;" gives ids 1
// and 2. Text after the last comma is dropped, and an empty list still returns 1.
int CCMDPTZ::CMD_ParsePreset(CString reply, std::vector<PRESET_CONFIG_S>& presets) {
  presets.clear();
  const int key = reply.Find("preset=");
  if (key < 0) return 0;
  // The list is the field's value: it ends at the next ";" (or at the end of
  // a reply without one), so later fields are never read as presets.
  CString rest = reply.Mid(key + 7);
  const int end = rest.Find(';');
  if (end >= 0) rest = rest.Left(end);
  while (!rest.IsEmpty()) {
    const int colon = rest.Find(':');
    if (colon < 0) break;
    const int comma = rest.Find(',');
    if (comma < 0) break;
    // A "," before the ":" leaves the name empty and the id unreadable.
    const int32_t id = NvsAtoi32(rest.Left(colon));
    const CString name = rest.Mid(colon + 1, comma - colon - 1);
    // An id out of range skips that entry alone; the scan goes on with the next one.
    if (id >= 1 && id <= 256) {
      PRESET_CONFIG_S entry{};
      entry.id = static_cast<uint32_t>(id);
      CMD_CopyText(entry.name, sizeof entry.name, name);
      // The preset list carries no time. The field is there for patrol points, which share this
      // record and are filled in CMD_ParseTrackPreset.
      entry.time = 0;
      presets.push_back(entry);
    }
    // At least the comma is removed on every pass, so the loop ends even on malformed text.
    rest = rest.Mid(comma + 1);
  }
  return 1;
}

// ---- patrol tracks --------------------------------------------------------

int CCMDPTZ::CMD_BeginSetTrack(CString chn, unsigned int track) {
  // Opens a track; the points follow through CMD_SetTrack, and CMD_EndSetTrack closes it with the
  // same id. No state here records an open track, so keeping that order is up to the caller.
  if (!ValidTrack(track) || !CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "ptz -cmd 43 -chn %s -tid %d", (LPCTSTR)chn, CMD_Arg(track));
}

// The limits for preset and ttime match those in CMD_ParseTrackPreset. If only one side changed,
// points accepted here could be skipped when read back.
int CCMDPTZ::CMD_SetTrack(CString chn, unsigned int tid, unsigned int preset, unsigned int ttime) {
  if (!ValidTrack(tid) || !ValidPreset(preset) || ttime < 1 || ttime > 1800) return 0;
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "ptz -cmd 44 -chn %s -tid %d -preset %d -ttime %d", (LPCTSTR)chn, CMD_Arg(tid),
                        CMD_Arg(preset), CMD_Arg(ttime));
}

int CCMDPTZ::CMD_EndSetTrack(CString chn, unsigned int tid) {
  if (!ValidTrack(tid) || !CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "ptz -cmd 45 -chn %s -tid %d", (LPCTSTR)chn, CMD_Arg(tid));
}

int CCMDPTZ::CMD_RunTrack(CString chn, unsigned int track) {
  if (!ValidTrack(track) || !CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "ptz -cmd 46 -chn %s -tid %d", (LPCTSTR)chn, CMD_Arg(track));
}

int CCMDPTZ::CMD_GetTrackInfo(CString chn, std::vector<CETrackConfig>& tracks) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "ptz -cmd 47 -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseTrack(reply, tracks);
}

// Appends to tracks without clearing it, so earlier entries stay in front. A complete reply adds
// three, in id order; a missing track field gives 0 and keeps the tracks added before it.
int CCMDPTZ::CMD_ParseTrack(CString reply, std::vector<CETrackConfig>& tracks) {
  for (unsigned int tid = 1; tid <= 3; ++tid) {
    CString key;
    key.Format("track%d=", CMD_Arg(tid));
    CString text;
    if (!GetParam(reply, key, ";", text)) return 0;
    // The result is not tested because CMD_ParseTrackPreset returns 1 on every path.
    CMD_ParseTrackPreset(tid, text, tracks);
  }
  return 1;
}

// Reads preset:time pairs, each closed by a comma: "3:20,7:45," gives two points. A track is added
// even when no pair is usable, so an empty text still yields an entry with its id and no points.
int CCMDPTZ::CMD_ParseTrackPreset(unsigned int tid, CString text, std::vector<CETrackConfig>& tracks) {
  CETrackConfig track;
  CString rest = text;
  while (!rest.IsEmpty()) {
    const int colon = rest.Find(':');
    if (colon < 0) break;
    const int comma = rest.Find(',');
    if (comma < 0) break;
    const int32_t preset = NvsAtoi32(rest.Left(colon));
    const int32_t time = NvsAtoi32(rest.Mid(colon + 1, comma - colon - 1));
    // Both halves must be in range, so "3:0," adds no point.
    if (preset >= 1 && preset <= 256 && time >= 1 && time <= 1800) {
      PRESET_CONFIG_S point{};
      point.id = static_cast<uint32_t>(preset);
      point.time = static_cast<uint32_t>(time);
      track.m_arrPoints.Add(point);
    }
    rest = rest.Mid(comma + 1);
  }
  track.m_nTrackID = tid;
  tracks.push_back(track);
  return 1;
}

// ---- schedule codec -------------------------------------------------------

int CCMDPTZ::CMD_MakeDateTimeString(std::vector<DATA_TIME_S> list, CString& text) {
  return TimeStrategyToText(list, text);
}

int CCMDPTZ::CMD_MakeDateTimeVector(CString text, std::vector<DATA_TIME_S>& list) {
  return TimeStrategyFromText(*this, text, list);
}

// ---- guard position, alarm hosts, alarm inputs and outputs ----------------

namespace {

// The description of a host's record when it ends within its array, else
// nothing (a record filled to the last byte without a NUL).
bool HostDesc(const ALARM_HOST_S& host, CString& desc) {
  // The search is bounded by the array, so a record without a NUL is not read past its end. A
  // result equal to the array size means no NUL was found, which makes the longest usable
  // description one byte shorter than the array.
  const size_t n = strnlen(host.desc, sizeof(host.desc));
  if (n == sizeof(host.desc)) return false;
  desc = CString(host.desc, static_cast<int>(n));
  return true;
}

}  // namespace

// The limits hold whatever enable is, so switching the guard position off still takes a time from
// 1 to 300 and a preset from 1 to 256.
int CCMDPTZ::CMD_SetGuarderInfo(CString chn, int enable, unsigned int time, unsigned int preset) {
  if (time < 1 || time > 300) return 0;
  if (!ValidPreset(preset)) return 0;
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "guarder -act set -chn %s -enable %d -time %d -preset %d", (LPCTSTR)chn,
                        CMD_Arg(enable), CMD_Arg(time), CMD_Arg(preset));
}

int CCMDPTZ::CMD_GetGuarderInfo(CString chn, int& enable, unsigned int& time, unsigned int& preset) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "guarder -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseGuarderInfo(reply, enable, time, preset);
}

int CCMDPTZ::CMD_ParseGuarderInfo(CString reply, int& enable, unsigned int& time, unsigned int& preset) {
  // Each key is paired with the output it fills, so a swapped pair would put a value in the wrong
  // variable.
  return ReadReplyFields(*this, reply, {{"enable=", enable}, {"time=", time}, {"preset=", preset}});
}

// Everything is encoded and checked before the one request is sent, so a single unfit host refuses
// the whole set. Indexes start at 0: a first host "gate" with enable 1 adds " -host-desc-0 gate
// -host-en-0 1".
int CCMDPTZ::CMD_SetAlarmHost(CString chn, std::vector<ALARM_HOST_S> hosts, std::vector<DATA_TIME_S> timestrategy) {
  CString schedule;
  if (!CMD_MakeDateTimeString(timestrategy, schedule)) return 0;
  if (!CMD_CheckTextValue(chn)) return 0;
  // Each host adds " -host-desc-i desc -host-en-i enable"; the line's own
  // blank before this part makes two blanks after the schedule.
  CString hostPart;
  for (size_t i = 0; i < hosts.size(); ++i) {
    CString desc;
    if (!HostDesc(hosts[i], desc)) return 0;
    // One word: the device splits options at blanks.
    if (desc.FindOneOf(" \t") >= 0 || !CMD_CheckTextValue(desc)) return 0;
    // Narrowed to 32 bits because %d reads an int and size_t may be wider.
    const int32_t index = static_cast<int32_t>(i);
    hostPart.AppendFormat(" -host-desc-%d %s -host-en-%d %d", index, (LPCTSTR)desc, index,
                          CMD_Arg(hosts[i].enable));
  }
  CString reply;
  return CMD_SendFormat(reply, "alarmhost -act set -chn %s -hostnum %d -timestrategy %s %s", (LPCTSTR)chn,
                        static_cast<int32_t>(hosts.size()), (LPCTSTR)schedule, (LPCTSTR)hostPart);
}

int CCMDPTZ::CMD_GetAlarmHost(CString chn, std::vector<ALARM_HOST_S>& hosts, std::vector<DATA_TIME_S>& timestrategy) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "alarmhost -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseAlarmHost(reply, hosts, timestrategy);
}

// The outputs are replaced in stages, schedule first. If "hostnum=" is missing, the new schedule
// stands beside the old hosts; if a host's field is missing, hosts keeps the records read before
// it.
int CCMDPTZ::CMD_ParseAlarmHost(CString reply, std::vector<ALARM_HOST_S>& hosts,
                                std::vector<DATA_TIME_S>& timestrategy) {
  CString schedule;
  if (!GetParam(reply, "timestrategy=", ";", schedule)) return 0;
  // The schedule is replaced even when its text turns out empty.
  timestrategy.clear();
  if (!CMD_MakeDateTimeVector(schedule, timestrategy)) return 0;
  int hostnum = 0;
  if (!GetParam(reply, "hostnum=", ";", hostnum)) return 0;
  hosts.clear();
  // The count comes from the reply, but each pass needs both of its fields. With "hostnum=3" and
  // only host 0 present, the loop ends at host 1 with 0 and one record. A count of 0 gives an
  // empty list and 1.
  for (int32_t i = 0; i < hostnum; ++i) {
    ALARM_HOST_S host{};
    CString key;
    key.Format("host-en-%d=", i);
    int enable = 0;
    if (!GetParam(reply, key, ";", enable)) return 0;
    host.enable = enable;
    key.Format("host-desc-%d=", i);
    CString desc;
    if (!GetParam(reply, key, ";", desc)) return 0;
    CMD_CopyText(host.desc, sizeof(host.desc), desc);
    hosts.push_back(host);
  }
  return 1;
}

int CCMDPTZ::CMD_SetSensorIn(CString chn, int ai0en, int ai1en, int ai2en, int ai3en, CString timestrategy) {
  if (!CMD_CheckTextValue(chn) || !CMD_CheckTextValue(timestrategy)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "alarmincfg -act set -chn %s -ai0en %d -ai1en %d -ai2en %d -ai3en %d -timestrategy %s",
                        (LPCTSTR)chn, CMD_Arg(ai0en), CMD_Arg(ai1en), CMD_Arg(ai2en), CMD_Arg(ai3en),
                        (LPCTSTR)timestrategy);
}

// Encodes the schedule and goes on to the text overload, which checks chn and the encoded text.
int CCMDPTZ::CMD_SetSensorIn(CString chn, int ai0en, int ai1en, int ai2en, int ai3en,
                             std::vector<DATA_TIME_S> timestrategy) {
  CString text;
  if (!CMD_MakeDateTimeString(timestrategy, text)) return 0;
  return CMD_SetSensorIn(chn, ai0en, ai1en, ai2en, ai3en, text);
}

int CCMDPTZ::CMD_GetSensorIn(CString chn, int& ai0en, int& ai1en, int& ai2en, int& ai3en, CString& timestrategy) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "alarmincfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseSenorIn(reply, ai0en, ai1en, ai2en, ai3en, timestrategy);
}

// Sends the same request as the text form; the type of timestrategy selects the parser overload.
int CCMDPTZ::CMD_GetSensorIn(CString chn, int& ai0en, int& ai1en, int& ai2en, int& ai3en,
                             std::vector<DATA_TIME_S>& timestrategy) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "alarmincfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseSenorIn(reply, ai0en, ai1en, ai2en, ai3en, timestrategy);
}

int CCMDPTZ::CMD_ParseSenorIn(CString reply, int& ai0en, int& ai1en, int& ai2en, int& ai3en, CString& timestrategy) {
  return ReadReplyFields(*this, reply,
                         {{"ai0en=", ai0en}, {"ai1en=", ai1en}, {"ai2en=", ai2en}, {"ai3en=", ai3en},
                          {"timestrategy=", timestrategy}});
}

// The inputs are read through the text overload first, so they already hold new values when
// decoding the schedule fails.
int CCMDPTZ::CMD_ParseSenorIn(CString reply, int& ai0en, int& ai1en, int& ai2en, int& ai3en,
                              std::vector<DATA_TIME_S>& timestrategy) {
  CString text;
  if (!CMD_ParseSenorIn(reply, ai0en, ai1en, ai2en, ai3en, text)) return 0;
  // An empty schedule text gives 0 with the list as it was.
  return CMD_MakeDateTimeVector(text, timestrategy);
}

// output is a flag, not a port number: any nonzero value addresses ao0, and 0 addresses ao1.
int CCMDPTZ::CMD_OpenSensorOut(CString chn, int output, int value) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "alarmoutcfg -act set -chn %s %s %d", (LPCTSTR)chn, output != 0 ? "-ao0" : "-ao1",
                        CMD_Arg(value));
}

int CCMDPTZ::CMD_GetSensorOut(CString chn, int& ao0, int& ao1) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "alarmoutcfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseSensorOut(reply, ao0, ao1);
}

int CCMDPTZ::CMD_ParseSensorOut(CString reply, int& ao0, int& ao1) {
  return ReadReplyFields(*this, reply, {{"ao0=", ao0}, {"ao1=", ao1}});
}
