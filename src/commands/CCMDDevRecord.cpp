/*
 * Configures recording on a device channel: manual and alarm recording, pre-recording, snapshots,
 * network shares, disk use and the weekly schedule. Setters check ranges and text, then send a
 * command. Most getters share CMD_ListRecord, since one "devrecordcfg" reply holds many settings,
 * and each hands that reply to its own parser. Shares go through CMD_ListShare, and snapshots have
 * their own "capturecfg" command. Schedules cross between text and DATA_TIME_S lists through the
 * TimeStrategy functions. Exchanges that are traced here pass through MaskSecrets first, because
 * they can contain a share password.
 */
#include "CCMDDevRecord.h"

#include <cstdint>
#include <string>

#include "TraceSite.h"
#include "commands/TimeStrategy.h"
#include "core/MaskSecrets.h"
#include "platform/codepage.h"

namespace {

// The value of "passwd=" in a reply, without a trace when it is missing.
std::string ReplyPassword(const CString& reply) {
  // Searches the raw text instead of calling GetParam, which would trace a missing key.
  const std::string& text = reply.str();
  const size_t pos = text.find("passwd=");
  if (pos == std::string::npos) return std::string();
  // Seven is the length of "passwd=". From "user=a;passwd=xyz;enable=1;" the result is "xyz";
  // without a closing ';' the rest of the text is taken.
  const size_t start = pos + 7;
  const size_t stop = text.find(';', start);
  return text.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
}

// Masks the password in both the command and the reply, so callers must supply the one that can
// appear there: the setter knows it as an argument, the list call has to take it from the reply.
void TraceExchange(const CString& cmd, const CString& reply, const std::string& password) {
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "cmd=%s,reply=%s", MaskSecrets(cmd.str(), password).c_str(),
            MaskSecrets(reply.str(), password).c_str());
}

}  // namespace

CCMDDevRecord::CCMDDevRecord(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

// Only the CCMDBase part is copied; this class adds no copying of its own, here or in operator=.
CCMDDevRecord::CCMDDevRecord(const CCMDDevRecord& other) : CCMDBase(other) {}

CCMDDevRecord& CCMDDevRecord::operator=(const CCMDDevRecord& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDDevRecord::~CCMDDevRecord() {}

// The manual value is passed on without a range check. CMD_DevSnap uses the same field with the
// value 2.
int CCMDDevRecord::CMD_StartDevRecord(CString chn, int manual) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "devrecordcfg -act set -chn %s -manual %d", (LPCTSTR)chn, CMD_Arg(manual));
}

int CCMDDevRecord::CMD_DevSnap(CString chn) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "devrecordcfg -act set -chn %s -manual 2", (LPCTSTR)chn);
}

// Changes only the enable flag; the overload below also sends a length.
int CCMDDevRecord::CMD_SetDevPreRecord(CString chn, int enable) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "devrecordcfg -act set -chn %s -prerecorden %d", (LPCTSTR)chn, CMD_Arg(enable));
}

// Accepts lengths from 5 to 30 inclusive, even when enable is 0, so a caller switching the feature
// off must still pass a valid length or use the shorter overload.
int CCMDDevRecord::CMD_SetDevPreRecord(CString chn, int enable, unsigned int len) {
  if (len < 5 || len > 30 || !CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "devrecordcfg -act set -chn %s -prerecorden %d -prerecordlen %d", (LPCTSTR)chn,
                        CMD_Arg(enable), CMD_Arg(len));
}

int CCMDDevRecord::CMD_SetDevSnapSettings(CString chn, unsigned int vichn, Jpeg_Rotation_E rotation,
                                          unsigned int width, unsigned int height, unsigned int quality) {
  // An enum can hold values outside its named constants, so the range is tested: 0 to 3 pass.
  if (rotation < 0 || rotation > 3) return 0;
  // Width and height share the limits 64 to 1920, so 1080 by 1920 is accepted as well as 1920 by
  // 1080. Quality runs from 1 to 100.
  if (width < 64 || width > 1920 || height < 64 || height > 1920 || quality < 1 || quality > 100) return 0;
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "capturecfg -act set -chn %s -vichn %d -rotation %d -width %d -height %d -quality %d",
                        (LPCTSTR)chn, CMD_Arg(vichn), CMD_Arg(rotation), CMD_Arg(width), CMD_Arg(height),
                        CMD_Arg(quality));
}

int CCMDDevRecord::CMD_SetDevAlarmRecordTime(CString chn, unsigned int recordtime) {
  // Both ends are included: 10 and 36000 pass, 9 and 36001 do not.
  if (recordtime < 10 || recordtime > 36000 || !CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "devrecordcfg -act set -chn %s -recordtime %d", (LPCTSTR)chn, CMD_Arg(recordtime));
}

int CCMDDevRecord::CMD_SetDevRecordChn(CString chn, unsigned int rcrdchn) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "devrecordcfg -act set -chn %s -rcrdchn %d", (LPCTSTR)chn, CMD_Arg(rcrdchn));
}

// Common argument check for the NFS and Samba setters. The path is checked with a lower bound of
// 1, user and password with 0. The conditional turns the combined test into the 1 or 0 used as a
// result elsewhere in the class.
int CCMDDevRecord::CMD_CheckShare(const CString& chn, const CString& path, const CString& user,
                                  const CString& passwd) {
  return CMD_CheckTextValue(path, 1, 259) && CMD_CheckTextValue(user, 0, 62) && CMD_CheckTextValue(passwd, 0, 62) &&
                 CMD_CheckTextValue(chn)
             ? 1
             : 0;
}

int CCMDDevRecord::CMD_SetNfsRecordCfg(CString chn, CString path, CString user, CString passwd, int enable) {
  if (!CMD_CheckShare(chn, path, user, passwd)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "nfsrecordcfg -act set -chn %s -path %s -user %s -passwd %s -enable %d", (LPCTSTR)chn,
                        (LPCTSTR)path, (LPCTSTR)user, (LPCTSTR)passwd, CMD_Arg(enable));
}

int CCMDDevRecord::CMD_SetSambaRecordCfg(CString chn, CString path, CString user, CString passwd, int enable) {
  if (!CMD_CheckShare(chn, path, user, passwd)) return 0;
  CString cmd, reply;
  // The command is formatted here rather than by CMD_SendFormat, because the trace below needs its
  // full text.
  cmd.Format("sambarecordcfg -act set -chn %s -path %s -user %s -passwd %s -enable %d", (LPCTSTR)chn, (LPCTSTR)path,
             (LPCTSTR)user, (LPCTSTR)passwd, CMD_Arg(enable));
  const int result = CMD_SendCMDRequest(cmd, reply);
  // Runs whether or not the request succeeded, so a failed attempt is traced too; the result was
  // saved beforehand and is returned unchanged.
  TraceExchange(cmd, reply, passwd.str());
  return result;
}

int CCMDDevRecord::CMD_SetDevDiskStrategy(CString chn, unsigned long diskreserve, E_DevDiskStrategy diskstrategy,
                                          unsigned long filetime, E_DevFileStrategy filestrategy,
                                          std::vector<DATA_TIME_S> schedule) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString text;
  // The schedule is converted before anything is sent, so a list that cannot be turned into text
  // leaves the device settings alone.
  if (!CMD_MakeDateTimeString(schedule, text)) return 0;
  CString reply;
  return CMD_SendFormat(
      reply, "devrecordcfg -act set -chn %s -diskreserve %d -diskstrategy %d -filetime %d -filestrategy %d -schedule %s",
      (LPCTSTR)chn, CMD_Arg(static_cast<uint32_t>(diskreserve)), CMD_Arg(diskstrategy),
      CMD_Arg(static_cast<uint32_t>(filetime)), CMD_Arg(filestrategy), (LPCTSTR)text);
}

// Fetches the reply shared by the recording getters. It also checks the channel, which is why
// those getters do not check it themselves.
int CCMDDevRecord::CMD_ListRecord(const CString& chn, CString& reply) {
  if (!CMD_CheckTextValue(chn)) return 0;
  return CMD_SendFormat(reply, "devrecordcfg -act list -chn %s", (LPCTSTR)chn);
}

int CCMDDevRecord::CMD_GetDevPreRecord(CString chn, int& enable) {
  CString reply;
  if (!CMD_ListRecord(chn, reply)) return 0;
  return CMD_ParseDevPreRecord(reply, enable);
}

int CCMDDevRecord::CMD_GetDevPreRecord(CString chn, int& enable, unsigned int& len) {
  CString reply;
  if (!CMD_ListRecord(chn, reply)) return 0;
  return CMD_ParseDevPreRecord(reply, enable, len);
}

int CCMDDevRecord::CMD_GetDevAlarmRecordTime(CString chn, unsigned int& recordtime) {
  CString reply;
  if (!CMD_ListRecord(chn, reply)) return 0;
  return CMD_ParseDevAlarmRecordTime(reply, recordtime);
}

int CCMDDevRecord::CMD_GetDevRecordChn(CString chn, unsigned int& rcrdchn) {
  CString reply;
  if (!CMD_ListRecord(chn, reply)) return 0;
  return CMD_ParseDevRecordChn(reply, rcrdchn);
}

// The channel is passed to the parser as well, because its form decides which key holds the
// status.
int CCMDDevRecord::CMD_GetDevRecordStatus(CString chn, E_DevRecord_Status& status) {
  CString reply;
  if (!CMD_ListRecord(chn, reply)) return 0;
  return CMD_ParseDevRecordStatus(chn, reply, status);
}

int CCMDDevRecord::CMD_GetDevSnapSettings(CString chn, unsigned int& vichn, Jpeg_Rotation_E& rotation,
                                          unsigned int& width, unsigned int& height, unsigned int& quality) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "capturecfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseDevSnapSettings(reply, vichn, rotation, width, height, quality);
}

// The verb selects the share type and goes into the command unchecked; the callers here pass fixed
// strings. A failed request returns before the trace.
int CCMDDevRecord::CMD_ListShare(const char* verb, const CString& chn, CString& reply) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString cmd;
  cmd.Format("%s -act list -chn %s", verb, (LPCTSTR)chn);
  if (!CMD_SendCMDRequest(cmd, reply)) return 0;
  // The list command carries no password, so the one to mask is taken from the reply.
  TraceExchange(cmd, reply, ReplyPassword(reply));
  return 1;
}

int CCMDDevRecord::CMD_GetNfsRecordCfg(CString chn, CString& path, CString& user, CString& passwd, int& enable) {
  CString reply;
  if (!CMD_ListShare("nfsrecordcfg", chn, reply)) return 0;
  return CMD_ParseNfsRecordCfg(reply, path, user, passwd, enable);
}

int CCMDDevRecord::CMD_GetSambaRecordCfg(CString chn, CString& path, CString& user, CString& passwd, int& enable) {
  CString reply;
  if (!CMD_ListShare("sambarecordcfg", chn, reply)) return 0;
  return CMD_ParseSambaRecordCfg(reply, path, user, passwd, enable);
}

// Works in two steps: the parser fills the numbers and disks and leaves the schedule as text,
// which is then converted. If that conversion fails the call returns 0, although the other outputs
// have already been set.
int CCMDDevRecord::CMD_GetDevDiskStrategy(CString chn, unsigned long& diskreserve, E_DevDiskStrategy& diskstrategy,
                                          unsigned long& filetime, E_DevFileStrategy& filestrategy,
                                          std::vector<Dev_DiskInfo_S>& disks, std::vector<DATA_TIME_S>& schedule) {
  CString reply;
  if (!CMD_ListRecord(chn, reply)) return 0;
  CString text;
  if (!CMD_ParseDevDiskStrategy(reply, diskreserve, diskstrategy, filetime, filestrategy, disks, text)) return 0;
  return CMD_MakeDateTimeVector(text, schedule);
}

int CCMDDevRecord::CMD_ParseDevRecordStatus(CString chn, CString reply, E_DevRecord_Status& status) {
  CString key = "recordstatus=";
  // A channel containing '/' uses a numbered key: if NvsAtoi32 yields 3 for it, the key is
  // "recordstatus3=". Other channels use the plain "recordstatus=".
  if (chn.Find('/') >= 0) key.Format("recordstatus%d=", NvsAtoi32(chn));
  int value = 0;
  const int found = GetParam(reply, key, ";", value);
  // The status is assigned even when the key was missing, so only the return value tells whether
  // it came from the reply.
  status = static_cast<E_DevRecord_Status>(value);
  return found;
}

int CCMDDevRecord::CMD_ParseDevSnapSettings(CString reply, unsigned int& vichn, Jpeg_Rotation_E& rotation,
                                            unsigned int& width, unsigned int& height, unsigned int& quality) {
  if (!GetParam(reply, "vichn=", ";", vichn)) return 0;
  unsigned int value = 0;
  if (!GetParam(reply, "rotation=", ";", value)) return 0;
  // The value is read as unsigned and passes through int32_t, so 4294967295 becomes -1 before the
  // enum cast. The range test of the setter is not repeated here.
  rotation = static_cast<Jpeg_Rotation_E>(static_cast<int32_t>(value));
  if (!GetParam(reply, "width=", ";", width)) return 0;
  if (!GetParam(reply, "height=", ";", height)) return 0;
  if (!GetParam(reply, "quality=", ";", quality)) return 0;
  return 1;
}

int CCMDDevRecord::CMD_ParseNfsRecordCfg(CString reply, CString& path, CString& user, CString& passwd, int& enable) {
  if (!GetParam(reply, "path=", ";", path)) return 0;
  if (!GetParam(reply, "user=", ";", user)) return 0;
  if (!GetParam(reply, "passwd=", ";", passwd)) return 0;
  if (!GetParam(reply, "enable=", ";", enable)) return 0;
  return 1;
}

int CCMDDevRecord::CMD_ParseSambaRecordCfg(CString reply, CString& path, CString& user, CString& passwd,
                                           int& enable) {
  // Both share types reply with the same four keys, so a change to the NFS parser also affects
  // Samba.
  return CMD_ParseNfsRecordCfg(reply, path, user, passwd, enable);
}

// The scalar settings and the schedule are required, while the disk list is optional. A missing
// required key returns 0 before the list is touched, so disks then keeps its old content.
int CCMDDevRecord::CMD_ParseDevDiskStrategy(CString reply, unsigned long& diskreserve,
                                            E_DevDiskStrategy& diskstrategy, unsigned long& filetime,
                                            E_DevFileStrategy& filestrategy, std::vector<Dev_DiskInfo_S>& disks,
                                            CString& schedule) {
  if (!GetParam(reply, "diskreserve=", ";", diskreserve)) return 0;
  int value = 0;
  // An int reference cannot bind to an enum, so the value is read into an int and cast. The output
  // is written before the found flag is tested.
  const int foundDisk = GetParam(reply, "diskstrategy=", ";", value);
  diskstrategy = static_cast<E_DevDiskStrategy>(value);
  if (!foundDisk) return 0;
  if (!GetParam(reply, "filetime=", ";", filetime)) return 0;
  const int foundFile = GetParam(reply, "filestrategy=", ";", value);
  filestrategy = static_cast<E_DevFileStrategy>(value);
  if (!foundFile) return 0;
  if (!GetParam(reply, "schedule=", ";", schedule)) return 0;
  disks.clear();
  // Disks are numbered from 0 and reading ends at the first gap. With diskname0 and diskname1
  // present but disktotal1 missing, only disk 0 is returned, and the result is still 1.
  for (int i = 0;; ++i) {
    Dev_DiskInfo_S disk{};
    CString key, name;
    key.Format("diskname%d=", i);
    if (!GetParam(reply, key, ";", name)) break;
    CMD_CopyText(disk.name, sizeof(disk.name), name);
    key.Format("disktotal%d=", i);
    if (!GetParam(reply, key, ";", disk.total)) break;
    key.Format("diskfree%d=", i);
    if (!GetParam(reply, key, ";", disk.free)) break;
    disks.push_back(disk);
  }
  return 1;
}

int CCMDDevRecord::CMD_ParseDevPreRecord(CString reply, int& enable) {
  return GetParam(reply, "prerecorden=", ";", enable);
}

// If only the length is missing, enable has already been updated when this returns 0.
int CCMDDevRecord::CMD_ParseDevPreRecord(CString reply, int& enable, unsigned int& len) {
  if (!GetParam(reply, "prerecorden=", ";", enable)) return 0;
  return GetParam(reply, "prerecordlen=", ";", len);
}

int CCMDDevRecord::CMD_ParseDevAlarmRecordTime(CString reply, unsigned int& recordtime) {
  return GetParam(reply, "recordtime=", ";", recordtime);
}

int CCMDDevRecord::CMD_ParseDevRecordChn(CString reply, unsigned int& rcrdchn) {
  return GetParam(reply, "rcrdchn=", ";", rcrdchn);
}

int CCMDDevRecord::CMD_MakeDateTimeVector(CString text, std::vector<DATA_TIME_S>& list) {
  return TimeStrategyFromText(*this, text, list);
}

int CCMDDevRecord::CMD_MakeDateTimeString(std::vector<DATA_TIME_S> list, CString& text) {
  return TimeStrategyToText(list, text);
}
