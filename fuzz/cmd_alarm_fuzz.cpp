// Device replies are untrusted: every Get of the privacy mask, motion
// detection and alarm linkage commands, and of the PTZ head's alarm inputs,
// outputs, guard position and alarm hosts, parses any reply without reading past
// it, and the fixed records stay terminated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CCMDCA.h"
#include "CCMDMD.h"
#include "CCMDMask.h"
#include "CCMDPTZ.h"
#include "cmd_replay.h"

namespace {

// The search is limited to the size of the field, so a missing terminator is caught without
// reading beyond the record.
void MustBeTerminated(const char* text, size_t size) {
  if (!std::memchr(text, '\0', size)) __builtin_trap();
}

// Replay answers every command with the same input, so each call parses the whole reply afresh,
// whatever command it sent.
void Masks(const std::string& in) {
  Replay<CCMDMask> mask(in);
  int en = 0;
  unsigned int color = 0;
  CRect rect;
  mask.CMD_GetMaskInfo_NVS("1", en, rect, color);
  std::vector<Mask_Config> list;
  mask.CMD_GetMaskInfo_CAMERA("1", color, list);
  // Checked before the names, on the list that the camera variant filled; more than seven entries
  // counts as a failure.
  if (list.size() > 7) __builtin_trap();
  for (const Mask_Config& m : list) MustBeTerminated(m.name, sizeof(m.name));
  mask.CMD_IsMaskIDExist_CAMERA("1", 3);
  mask.CMD_AddMask_CAMERA("1", 3, "door", 10, 10);
}

// The overloads are chosen by their output arguments, text or day records. The vectors are reused
// between calls, so a parser may meet entries left by the one before it.
void Motion(const std::string& in) {
  Replay<CCMDMD> md(in);
  int en = 0, level = 0;
  unsigned int th = 0;
  CRect rect;
  CString text;
  std::vector<DATA_TIME_S> days;
  std::vector<MD_Area_Ex_S> areas;
  std::vector<MD_Mole_Ex_S> levels;
  md.CMD_GetMDInfo("1", en, rect, th, text);
  md.CMD_GetMDInfo("1", en, rect, th, days);
  md.CMD_GetMDInfoEx("1", areas, days);
  md.CMD_GetMDInfoEx("1", areas, days, th);
  md.CMD_GetMDInfoEx("1", en, th, text, days);
  md.CMD_GetMDArea(level);
  md.CMD_GetMDAreaEx(levels);
  // One check after all the calls is enough only for what is left in the list at the end: at most
  // one record for each day of the week.
  if (days.size() > 7) __builtin_trap();
}

// No output is compared here; the calls only have to return without a crash or a sanitizer report.
// The arrays are as large as the greediest call needs: twelve integers for CMD_GetCASMS, eleven
// strings for CMD_GetUploadFileFtp and six unsigned values for CMD_GetSVSvrList.
void Linkage(const std::string& in) {
  Replay<CCMDCA> ca(in);
  int i[12] = {};
  unsigned int u[6] = {};
  CString s[11];
  FTP_CLIENT_STATUS_E st{};
  ca.CMD_GetCASound("1", i[0], i[1], i[2], i[3], i[4], i[5], u[0]);
  ca.CMD_GetCASensorOut("1", 0, i[0], i[1], i[2], i[3], i[4], i[5], i[6], u[0]);
  ca.CMD_GetCASensorOut("1", i[0], i[1], u[0]);
  ca.CMD_GetCAAlarmCenter("1", i[0], i[1], i[2], i[3], i[4], i[5], s[0], u[0], u[1]);
  ca.CMD_GetCAAlarmCenter("1", s[0], u[0]);
  ca.CMD_GetCARecord("1", i[0], i[1], i[2], i[3], i[4], i[5], u[0], u[1]);
  ca.CMD_GetCAFTP("1", i[0], i[1], i[2], i[3], i[4], i[5], s[0], s[1], s[2], s[3], u[0], u[1]);
  ca.CMD_GetCAFTP("1", s[0], s[1], s[2], s[3], u[0]);
  ca.CMD_GetCAEmail("1", i[0], i[1], i[2], i[3], i[4], i[5], s[0], s[1], s[2], s[3], u[0]);
  ca.CMD_GetCAEmail("1", s[0], s[1], s[2], s[3]);
  ca.CMD_GetCASMS("1", i[0], i[1], i[2], i[3], i[4], i[5], i[6], i[7], i[8], i[9], i[10], i[11], s[0], s[1], s[2],
                  s[3], s[4], s[5], u[0]);
  ca.CMD_GetCASensorIn("1", 1, i[0], i[1], i[2], i[3], i[4], i[5], i[6], i[7], u[0]);
  ca.CMD_GetCAHost("1", 1, i[0], i[1], i[2], i[3], i[4], i[5], i[6], i[7], u[0]);
  ca.CMD_GetCAMD("1", i[0], i[1], i[2], i[3], i[4], i[5], i[6], i[7], u[0]);
  ca.CMD_GetCAVL("1", i[0], i[1], i[2], i[3], i[4], u[0]);
  ca.CMD_GetHttpFtpTestStatus(st);
  ca.CMD_GetUploadFileFtp("1", s[0], u[0], s[1], s[2], s[3], s[4], i[0], i[1], i[2], s[5], s[6], s[7], s[8], s[9], st,
                          s[10]);
  ca.CMD_GetSVSvrList("1", i[0], s[0], u[0], s[1], u[1], i[1], s[2], s[3], u[2], s[4], s[5], i[2], u[3], s[6], s[7],
                      u[4], i[3], i[4], i[5], s[8], u[5]);
  // The one Set call in this group, run with fixed arguments against the same reply.
  ca.CMD_SetCAHost("1", 1, 1, 1, 1, 1, 1, 1, 1, 1, 10);
}

void PtzAlarms(const std::string& in) {
  Replay<CCMDPTZ> ptz(in);
  int i[4] = {};
  unsigned int u[2] = {};
  CString text;
  std::vector<DATA_TIME_S> days;
  std::vector<ALARM_HOST_S> hosts;
  ptz.CMD_GetGuarderInfo("1", i[0], u[0], u[1]);
  ptz.CMD_GetSensorIn("1", i[0], i[1], i[2], i[3], text);
  ptz.CMD_GetSensorIn("1", i[0], i[1], i[2], i[3], days);
  // Checked here as well as below, since CMD_GetAlarmHost is handed the same list and may change
  // it.
  if (days.size() > 7) __builtin_trap();
  ptz.CMD_GetSensorOut("1", i[0], i[1]);
  // The key "host-en-N=" has 10 characters, so a reply of 25 bytes can yield two hosts at most.
  ptz.CMD_GetAlarmHost("1", hosts, days);
  if (days.size() > 7) __builtin_trap();
  // Each host needs its own "host-en-N=" key in the reply.
  if (hosts.size() * 10 > in.size()) __builtin_trap();
  for (const ALARM_HOST_S& h : hosts) MustBeTerminated(h.desc, sizeof(h.desc));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built from pointer and size, so zero bytes inside the input reach the parsers instead of
  // cutting the reply short.
  const std::string in(reinterpret_cast<const char*>(data), size);
  Masks(in);
  Motion(in);
  Linkage(in);
  PtzAlarms(in);
  return 0;
}
