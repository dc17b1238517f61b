/*
 * Configures and queries video loss detection for one channel through the vlcfg command. The
 * schedule travels as text; the overloads that take a list convert it with the TimeStrategy
 * functions and otherwise share the text path. The setter converts before it sends, and the getter
 * parses the plain fields before it converts.
 */
#include "CCMDVideoLoss.h"

#include "commands/TimeStrategy.h"

CCMDVideoLoss::CCMDVideoLoss(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

CCMDVideoLoss::CCMDVideoLoss(const CCMDVideoLoss& other) : CCMDBase(other) {}

CCMDVideoLoss& CCMDVideoLoss::operator=(const CCMDVideoLoss& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDVideoLoss::~CCMDVideoLoss() {}

int CCMDVideoLoss::CMD_SetVideoLoss(CString chn, int enable, unsigned int thresh, CString timestrategy) {
  // The threshold runs from 1 to 100, so 0 is refused rather than taken as off; enable is the
  // switch.
  if (thresh < 1 || thresh > 100) return 0;
  if (!CMD_CheckTextValue(chn) || !CMD_CheckTextValue(timestrategy)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "vlcfg -act set -chn %s -enable %d -thresh %d -timestrategy %s", (LPCTSTR)chn,
                        CMD_Arg(enable), CMD_Arg(thresh), (LPCTSTR)timestrategy);
}

int CCMDVideoLoss::CMD_SetVideoLoss(CString chn, int enable, unsigned int thresh,
                                    std::vector<DATA_TIME_S> timestrategy) {
  CString text;
  // An empty list, or one of more than seven entries, fails here and nothing reaches the device.
  if (!CMD_MakeDateTimeString(timestrategy, text)) return 0;
  return CMD_SetVideoLoss(chn, enable, thresh, text);
}

int CCMDVideoLoss::CMD_GetVideoLoss(CString chn, int& enable, unsigned int& thresh, CString& timestrategy) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "vlcfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseVideoLoss(reply, enable, thresh, timestrategy);
}

int CCMDVideoLoss::CMD_GetVideoLoss(CString chn, int& enable, unsigned int& thresh,
                                    std::vector<DATA_TIME_S>& timestrategy) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "vlcfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseVideoLoss(reply, enable, thresh, timestrategy);
}

int CCMDVideoLoss::CMD_ParseVideoLoss(CString reply, int& enable, unsigned int& thresh, CString& timestrategy) {
  if (!GetParam(reply, "enable=", ";", enable)) return 0;
  if (!GetParam(reply, "thresh=", ";", thresh)) return 0;
  if (!GetParam(reply, "timestrategy=", ";", timestrategy)) return 0;
  return 1;
}

int CCMDVideoLoss::CMD_ParseVideoLoss(CString reply, int& enable, unsigned int& thresh,
                                      std::vector<DATA_TIME_S>& timestrategy) {
  CString text;
  // This call picks the CString overload because text is a CString, so it does not recurse.
  if (!CMD_ParseVideoLoss(reply, enable, thresh, text)) return 0;
  // An empty schedule text makes this return 0 although enable and thresh were already written;
  // the list then keeps its old content.
  return CMD_MakeDateTimeVector(text, timestrategy);
}

int CCMDVideoLoss::CMD_MakeDateTimeString(std::vector<DATA_TIME_S> list, CString& text) {
  return TimeStrategyToText(list, text);
}

int CCMDVideoLoss::CMD_MakeDateTimeVector(CString text, std::vector<DATA_TIME_S>& list) {
  // Passes this object along because the conversion reads each day through its GetParam.
  return TimeStrategyFromText(*this, text, list);
}
