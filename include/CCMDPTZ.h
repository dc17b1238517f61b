// The pan-tilt-zoom head behind a channel: moves ("ptz", diagonals through
// "ptzcmb"), presets and patrol tracks, 3D positioning (aiming at a point of
// the picture), the infrared light, and the same device's alarm inputs and
// outputs, guard position and alarm hosts. The library builds no PTZ
// protocol bytes: the device turns each command into its unit's protocol.
//
// Every call runs on the caller's thread and blocks for one exchange. Every
// text that goes into a line must be one option value (CMD_CheckTextValue);
// a refused text or a number outside its range gives 0 with nothing sent. A
// Get whose exchange fails leaves its outputs as they were.
#pragma once

#include <vector>

#include "CCMDBase.h"
#include "CETrackConfig.h"
#include "CommandTypes.h"
#include "DATA_TIME_S.h"

class NVS_API CCMDPTZ : public CCMDBase {
 public:
  explicit CCMDPTZ(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDPTZ(const CCMDPTZ& other);
  CCMDPTZ& operator=(const CCMDPTZ& other);
  ~CCMDPTZ() override;

  // ---- moves --------------------------------------------------------------
  // Starts (start nonzero, "-step 0") or stops (start 0, "-step 1") action
  // type 0..12 at speed 1..63 (checked on stops too). Diagonals give 0.
  int CMD_DealPtz(CString chn, PTZ_Type type, int start, unsigned int speed);
  // Starts or stops action type 0..16 at speed 1..63 with the caller's step.
  // Types 13..16 (up-left, down-left, up-right, down-right) go out as
  // "ptzcmb" with the speed on both axes, or "ptzcmb -stop 1", without a
  // channel (chn is then neither sent nor checked).
  int CMD_DealPtz(CString chn, PTZ_Type type, int step, int start, unsigned int speed);
  // Aims the head at (x, y) of the picture. The picture size is taken from
  // the channel's name ("720p", "d1", "cif" in it, else 1920x1088).
  int CMD_3DPositioning(CString chn, unsigned int x, unsigned int y, unsigned int multiple, unsigned int zoom);
  // 3D positioning as a "pelcod20ctrl" packet a-b-c-d; no channel.
  int CMD_3DPositioningPELCOD20(int a, int b, int c, int d);
  // 1 when the device's web list names "new_pelco" (any case): it takes
  // CMD_3DPositioningPELCOD20 rather than CMD_3DPositioning.
  int Is3DPositioningPELCOD20();
  // Infrared switch and light modes, passed through; no channel.
  int CMD_IRLightCfg(int irswitchmode, int irlightmode);

  // ---- presets ------------------------------------------------------------
  // Stores the head's position as preset 1..256 named name: at most 10
  // bytes, no blank, ':' or ',' ("" allowed).
  int CMD_AddPreset(CString chn, unsigned int preset, CString name);
  // Moves the head to preset 1..256.
  int CMD_InvokePreset(CString chn, unsigned int preset);
  // Deletes preset 1..256.
  int CMD_DelPreset(CString chn, unsigned int preset);
  // Replaces presets by the device's list (time 0 in each); 0 when the reply
  // holds no list (presets then emptied).
  int CMD_GetPresetInfo(CString chn, std::vector<PRESET_CONFIG_S>& presets);

  // ---- patrol tracks ------------------------------------------------------
  // Begins recording track 1..3.
  int CMD_BeginSetTrack(CString chn, unsigned int track);
  // Adds preset 1..256 with stay time 1..1800 to track tid 1..3.
  int CMD_SetTrack(CString chn, unsigned int tid, unsigned int preset, unsigned int ttime);
  // Ends recording track tid 1..3.
  int CMD_EndSetTrack(CString chn, unsigned int tid);
  // Runs track 1..3.
  int CMD_RunTrack(CString chn, unsigned int track);
  // Appends tracks 1, 2 and 3 to tracks (it is not emptied first); 0 at the
  // first track missing from the reply, the tracks before it kept.
  int CMD_GetTrackInfo(CString chn, std::vector<CETrackConfig>& tracks);

  // ---- guard position -----------------------------------------------------
  // time 1..300, preset 1..256.
  int CMD_SetGuarderInfo(CString chn, int enable, unsigned int time, unsigned int preset);
  // Stops at the first missing field.
  int CMD_GetGuarderInfo(CString chn, int& enable, unsigned int& time, unsigned int& preset);

  // ---- alarm hosts --------------------------------------------------------
  // The hosts (descriptions without blanks) and their one schedule (1 to 7
  // days).
  int CMD_SetAlarmHost(CString chn, std::vector<ALARM_HOST_S> hosts, std::vector<DATA_TIME_S> timestrategy);
  // Replaces the schedule, then the hosts; 0 at the first missing field,
  // the complete hosts before it kept.
  int CMD_GetAlarmHost(CString chn, std::vector<ALARM_HOST_S>& hosts, std::vector<DATA_TIME_S>& timestrategy);

  // ---- alarm inputs and outputs -------------------------------------------
  // The four input enables and the schedule as device text.
  int CMD_SetSensorIn(CString chn, int ai0en, int ai1en, int ai2en, int ai3en, CString timestrategy);
  // As above with the schedule list (1 to 7 days) written as text first.
  int CMD_SetSensorIn(CString chn, int ai0en, int ai1en, int ai2en, int ai3en,
                      std::vector<DATA_TIME_S> timestrategy);
  // Stops at the first missing field.
  int CMD_GetSensorIn(CString chn, int& ai0en, int& ai1en, int& ai2en, int& ai3en, CString& timestrategy);
  // As above with the schedule read into a list.
  int CMD_GetSensorIn(CString chn, int& ai0en, int& ai1en, int& ai2en, int& ai3en,
                      std::vector<DATA_TIME_S>& timestrategy);
  // Sets output "-ao0" when output is nonzero, "-ao1" when it is 0, to value.
  int CMD_OpenSensorOut(CString chn, int output, int value);
  // Stops at the first missing field.
  int CMD_GetSensorOut(CString chn, int& ao0, int& ao1);

 protected:
  // 1 for 0..16.
  int CMD_IsValidPTZType(PTZ_Type type);
  // cmd = 2t+1 (start) or 2t+2 (stop) for t in 0..12; 1 and cmd untouched
  // for the diagonals; 0 for an invalid type.
  int CMD_FormatPTZCMD(PTZ_Type type, int start, unsigned int& cmd);
  // step = 1 when flag is 0, else 0, for t in 0..12; 0 otherwise.
  int CMD_FormatPTZStep(PTZ_Type type, int flag, unsigned int& step);

  int CMD_ParsePreset(CString reply, std::vector<PRESET_CONFIG_S>& presets);
  int CMD_ParseTrack(CString reply, std::vector<CETrackConfig>& tracks);
  int CMD_ParseTrackPreset(unsigned int tid, CString text, std::vector<CETrackConfig>& tracks);
  int CMD_ParseGuarderInfo(CString reply, int& enable, unsigned int& time, unsigned int& preset);
  int CMD_ParseAlarmHost(CString reply, std::vector<ALARM_HOST_S>& hosts, std::vector<DATA_TIME_S>& timestrategy);
  int CMD_ParseSenorIn(CString reply, int& ai0en, int& ai1en, int& ai2en, int& ai3en, CString& timestrategy);
  int CMD_ParseSenorIn(CString reply, int& ai0en, int& ai1en, int& ai2en, int& ai3en,
                       std::vector<DATA_TIME_S>& timestrategy);
  int CMD_ParseSensorOut(CString reply, int& ao0, int& ao1);

  // The weekly schedule text and its list form.
  int CMD_MakeDateTimeString(std::vector<DATA_TIME_S> list, CString& text);
  int CMD_MakeDateTimeVector(CString text, std::vector<DATA_TIME_S>& list);
};
