// A channel's motion detection: one rectangle with a threshold ("mdcfg"),
// several areas with their own thresholds ("multimdcfg"), a macroblock mask
// given as device text ("mdmbcfg"), each with its weekly schedule, and the
// motion levels the device reports ("mdarea"). Coordinates, thresholds and
// the macroblock syntax are the device's.
#pragma once

#include <vector>

#include "CCMDBase.h"
#include "CommandTypes.h"
#include "DATA_TIME_S.h"

class NVS_API CCMDMD : public CCMDBase {
 public:
  explicit CCMDMD(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDMD(const CCMDMD& other);
  CCMDMD& operator=(const CCMDMD& other);
  ~CCMDMD() override;

  // One rectangle. thresh 0..100; right and bottom are raised to left and
  // top where they are below them (signed). The schedule text goes out as
  // given; a text holding a blank or ";" does not read back intact.
  int CMD_SetMDInfo(CString chn, int enable, CRect area, unsigned int thresh, CString timestrategy);
  // As above with the schedule list (1 to 7 days) written as text first.
  int CMD_SetMDInfo(CString chn, int enable, CRect area, unsigned int thresh, std::vector<DATA_TIME_S> timestrategy);
  // Stops at the first missing field (enable missing becomes 0); the
  // rectangle is written only when every field was read, with left and top
  // lowered to right and bottom where they are above them (unsigned).
  int CMD_GetMDInfo(CString chn, int& enable, CRect& area, unsigned int& thresh, CString& timestrategy);
  // As above; 0 with the list untouched when the schedule is empty.
  int CMD_GetMDInfo(CString chn, int& enable, CRect& area, unsigned int& thresh,
                    std::vector<DATA_TIME_S>& timestrategy);

  // Areas: sends every area as stored, numbered from 0, after the schedule
  // (1 to 7 days); the command is traced before it goes out.
  int CMD_SetMDInfoEx(CString chn, std::vector<MD_Area_Ex_S> areas, std::vector<DATA_TIME_S> timestrategy);
  // Replaces areas with those read (area0, area1, ... to the first missing
  // or incomplete one, normalised as CMD_GetMDInfo), then reads the
  // schedule; 0 when it is missing or empty (the areas read stay).
  int CMD_GetMDInfoEx(CString chn, std::vector<MD_Area_Ex_S>& areas, std::vector<DATA_TIME_S>& timestrategy);
  // As above, reading the first "thresh=" of the reply first (0 without it,
  // nothing else touched); an area's own threshold answers when the reply
  // has no other.
  int CMD_GetMDInfoEx(CString chn, std::vector<MD_Area_Ex_S>& areas, std::vector<DATA_TIME_S>& timestrategy,
                      unsigned int& thresh);
  // Sends thirteen empty areas and an all-off schedule; traced first.
  int CMD_ClearMDInfoEx(CString chn);
  // Macroblock mask: mbdesc is the device's mask text, sent as given after
  // the value check.
  int CMD_SetMDInfoEx(CString chn, int enable, unsigned int thresh, CString mbdesc,
                      std::vector<DATA_TIME_S> timestrategy);
  // Clears enable, thresh and mbdesc after a successful exchange, then reads
  // them and the schedule; the reply and then mbdesc are traced.
  int CMD_GetMDInfoEx(CString chn, int& enable, unsigned int& thresh, CString& mbdesc,
                      std::vector<DATA_TIME_S>& timestrategy);

  // Motion levels of the device (no channel). The first level; 0 without it
  // (level 0).
  int CMD_GetMDArea(int& level);
  // Every level "precent0=", "precent1=", ... to the first gap; the list is
  // emptied first; 1 also for an empty list.
  int CMD_GetMDAreaEx(std::vector<MD_Mole_Ex_S>& levels);

 protected:
  int CMD_ParseMDInfo(CString reply, int& enable, CRect& area, unsigned int& thresh, CString& timestrategy);
  int CMD_ParseMDInfo(CString reply, int& enable, CRect& area, unsigned int& thresh,
                      std::vector<DATA_TIME_S>& timestrategy);
  int CMD_ParseMDInfoEx(CString reply, std::vector<MD_Area_Ex_S>& areas, std::vector<DATA_TIME_S>& timestrategy);
  int CMD_ParseMDInfoEx(CString reply, int& enable, unsigned int& thresh, CString& mbdesc,
                        std::vector<DATA_TIME_S>& timestrategy);
  int CMD_ParseMDArea(CString reply, int& level);
  int CMD_ParseMDAreaEx(CString reply, std::vector<MD_Mole_Ex_S>& levels);
  // The schedule list to its text and back.
  int CMD_MakeDateTimeString(std::vector<DATA_TIME_S> list, CString& text);
  int CMD_MakeDateTimeVector(CString text, std::vector<DATA_TIME_S>& list);
};
