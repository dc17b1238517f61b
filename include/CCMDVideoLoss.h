// A channel's video-loss alarm ("vlcfg"): enable, threshold and weekly
// schedule, the schedule as its text ("day:value,...") or as a list of days.
// The threshold's scale is the device's.
#pragma once

#include <vector>

#include "CCMDBase.h"
#include "DATA_TIME_S.h"

class NVS_API CCMDVideoLoss : public CCMDBase {
 public:
  explicit CCMDVideoLoss(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDVideoLoss(const CCMDVideoLoss& other);
  CCMDVideoLoss& operator=(const CCMDVideoLoss& other);
  ~CCMDVideoLoss() override;

  // thresh 1..100; the schedule text goes out as given.
  int CMD_SetVideoLoss(CString chn, int enable, unsigned int thresh, CString timestrategy);
  // The list (1 to 7 days) is written as schedule text first; days outside
  // 0..6 are dropped, so a list of only such days sends an empty schedule.
  int CMD_SetVideoLoss(CString chn, int enable, unsigned int thresh, std::vector<DATA_TIME_S> timestrategy);

  // Stops at the first missing field (enable missing becomes 0).
  int CMD_GetVideoLoss(CString chn, int& enable, unsigned int& thresh, CString& timestrategy);
  // As the text form; 0 with the list untouched when the schedule is missing
  // or empty, else the list is replaced by the days read, in day order.
  int CMD_GetVideoLoss(CString chn, int& enable, unsigned int& thresh, std::vector<DATA_TIME_S>& timestrategy);

 protected:
  int CMD_ParseVideoLoss(CString reply, int& enable, unsigned int& thresh, CString& timestrategy);
  int CMD_ParseVideoLoss(CString reply, int& enable, unsigned int& thresh, std::vector<DATA_TIME_S>& timestrategy);
  // The schedule list to its text and back.
  int CMD_MakeDateTimeString(std::vector<DATA_TIME_S> list, CString& text);
  int CMD_MakeDateTimeVector(CString text, std::vector<DATA_TIME_S>& list);
};
