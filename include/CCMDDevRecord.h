// Recording on the device itself ("devrecordcfg", "capturecfg",
// "nfsrecordcfg", "sambarecordcfg"): manual recording and snapshots,
// pre-record, the alarm recording time, the recording channel and status,
// the snapshot settings, network shares as recording targets, and the
// disks with their strategies and recording schedule. Share passwords
// travel in clear, as the device's protocol has them, and never reach a
// trace; a text that would start another option (such as "x -enable 0")
// cannot be sent.
#pragma once

#include <vector>

#include "CCMDBase.h"
#include "CommandTypes.h"
#include "DATA_TIME_S.h"

class NVS_API CCMDDevRecord : public CCMDBase {
 public:
  explicit CCMDDevRecord(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDDevRecord(const CCMDDevRecord& other);
  CCMDDevRecord& operator=(const CCMDDevRecord& other);
  ~CCMDDevRecord() override;

  int CMD_StartDevRecord(CString chn, int manual);
  // Sends "-manual 2".
  int CMD_DevSnap(CString chn);
  int CMD_SetDevPreRecord(CString chn, int enable);
  // len 5..30, also when enable is 0.
  int CMD_SetDevPreRecord(CString chn, int enable, unsigned int len);
  // rotation 0..3; width and height 64..1920; quality 1..100.
  int CMD_SetDevSnapSettings(CString chn, unsigned int vichn, Jpeg_Rotation_E rotation, unsigned int width,
                             unsigned int height, unsigned int quality);
  // recordtime 10..36000.
  int CMD_SetDevAlarmRecordTime(CString chn, unsigned int recordtime);
  int CMD_SetDevRecordChn(CString chn, unsigned int rcrdchn);
  // path 1..259 bytes, user and passwd 0..62 bytes.
  int CMD_SetNfsRecordCfg(CString chn, CString path, CString user, CString passwd, int enable);
  // As the NFS form; traces the exchange (password masked) whatever its result.
  int CMD_SetSambaRecordCfg(CString chn, CString path, CString user, CString passwd, int enable);
  // The schedule (1..7 days) goes out under "-schedule".
  int CMD_SetDevDiskStrategy(CString chn, unsigned long diskreserve, E_DevDiskStrategy diskstrategy,
                             unsigned long filetime, E_DevFileStrategy filestrategy,
                             std::vector<DATA_TIME_S> schedule);

  // enable is 0 when missing.
  int CMD_GetDevPreRecord(CString chn, int& enable);
  // Stops at the first missing field.
  int CMD_GetDevPreRecord(CString chn, int& enable, unsigned int& len);
  int CMD_GetDevAlarmRecordTime(CString chn, unsigned int& recordtime);
  int CMD_GetDevRecordChn(CString chn, unsigned int& rcrdchn);
  // A channel with "/" reads the status numbered by the channel's leading
  // number ("2/1": "recordstatus2="); status is 0 when missing.
  int CMD_GetDevRecordStatus(CString chn, E_DevRecord_Status& status);
  // Stops at the first missing field.
  int CMD_GetDevSnapSettings(CString chn, unsigned int& vichn, Jpeg_Rotation_E& rotation, unsigned int& width,
                             unsigned int& height, unsigned int& quality);
  // Both trace the exchange with the password masked; the password output
  // is the device's, in clear. Stop at the first missing field.
  int CMD_GetNfsRecordCfg(CString chn, CString& path, CString& user, CString& passwd, int& enable);
  int CMD_GetSambaRecordCfg(CString chn, CString& path, CString& user, CString& passwd, int& enable);
  // 0 with disks and schedule untouched when a fixed field is missing; the
  // disks are replaced once those are there, and an empty schedule then
  // still gives 0.
  int CMD_GetDevDiskStrategy(CString chn, unsigned long& diskreserve, E_DevDiskStrategy& diskstrategy,
                             unsigned long& filetime, E_DevFileStrategy& filestrategy,
                             std::vector<Dev_DiskInfo_S>& disks, std::vector<DATA_TIME_S>& schedule);

 protected:
  int CMD_ParseDevRecordStatus(CString chn, CString reply, E_DevRecord_Status& status);
  int CMD_ParseDevSnapSettings(CString reply, unsigned int& vichn, Jpeg_Rotation_E& rotation, unsigned int& width,
                               unsigned int& height, unsigned int& quality);
  int CMD_ParseNfsRecordCfg(CString reply, CString& path, CString& user, CString& passwd, int& enable);
  int CMD_ParseSambaRecordCfg(CString reply, CString& path, CString& user, CString& passwd, int& enable);
  int CMD_ParseDevDiskStrategy(CString reply, unsigned long& diskreserve, E_DevDiskStrategy& diskstrategy,
                               unsigned long& filetime, E_DevFileStrategy& filestrategy,
                               std::vector<Dev_DiskInfo_S>& disks, CString& schedule);
  int CMD_ParseDevPreRecord(CString reply, int& enable);
  int CMD_ParseDevPreRecord(CString reply, int& enable, unsigned int& len);
  int CMD_ParseDevAlarmRecordTime(CString reply, unsigned int& recordtime);
  int CMD_ParseDevRecordChn(CString reply, unsigned int& rcrdchn);
  int CMD_MakeDateTimeVector(CString text, std::vector<DATA_TIME_S>& list);
  int CMD_MakeDateTimeString(std::vector<DATA_TIME_S> list, CString& text);

 private:
  // 1 for a share setting that may be sent: path 1..259 bytes, user and
  // passwd 0..62, every text fit for a command line.
  static int CMD_CheckShare(const CString& chn, const CString& path, const CString& user, const CString& passwd);
  // Sends "devrecordcfg -act list -chn <chn>".
  int CMD_ListRecord(const CString& chn, CString& reply);
  // Sends "<verb> -act list -chn <chn>" and, when that succeeds, traces the
  // exchange with the password masked.
  int CMD_ListShare(const char* verb, const CString& chn, CString& reply);
};
