/*
 * Reads and writes the rectangle, threshold and schedule settings of a channel by sending text
 * commands through CCMDBase and picking key=value fields out of the replies. A setter checks its
 * texts, builds one command and sends it; a getter sends a list command and hands the reply to the
 * CMD_Parse method with matching outputs. Schedules cross between vectors and text through the two
 * CMD_MakeDateTime methods at the end. The methods return 0 on failure, and since parsers fill
 * outputs as they go, a 0 can leave some of them changed.
 */
#include "CCMDMD.h"

#include "TraceSite.h"
#include "commands/TimeStrategy.h"
#include "core/MaskSecrets.h"

namespace {

// Rectangles read from the device: left and top lowered to right and bottom
// where they are above them, compared unsigned.
CRect ReadRect(unsigned int left, unsigned int top, unsigned int right, unsigned int bottom) {
  // Left 120 with right 100 becomes 100 to 100, a rectangle of zero width. CMD_SetMDInfo treats
  // the same input the other way and raises right to 120, so reading and writing are not exact
  // mirrors.
  if (left > right) left = right;
  if (top > bottom) top = bottom;
  return CRect(static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right),
               static_cast<int32_t>(bottom));
}

}  // namespace

CCMDMD::CCMDMD(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

CCMDMD::CCMDMD(const CCMDMD& other) : CCMDBase(other) {}

CCMDMD& CCMDMD::operator=(const CCMDMD& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDMD::~CCMDMD() {}

int CCMDMD::CMD_SetMDInfo(CString chn, int enable, CRect area, unsigned int thresh, CString timestrategy) {
  // Thresholds 0 to 100 pass and 101 is refused before anything is sent. The overload that takes a
  // schedule vector ends up here, so it obeys the same limit.
  if (thresh > 100) return 0;
  if (!CMD_CheckTextValue(chn) || !CMD_CheckTextValue(timestrategy)) return 0;
  // An inverted rectangle is straightened, not refused: left 300 with right 200 is sent as 300 and
  // 300. The parameter is a copy, so the caller's rectangle keeps its values.
  if (area.left > area.right) area.right = area.left;
  if (area.top > area.bottom) area.bottom = area.top;
  CString reply;
  return CMD_SendFormat(reply,
                        "mdcfg -act set -chn %s -enable %d -left %d -top %d -right %d -bottom %d -thresh %d "
                        "-timestrategy %s",
                        (LPCTSTR)chn, CMD_Arg(enable), CMD_Arg(area.left), CMD_Arg(area.top), CMD_Arg(area.right),
                        CMD_Arg(area.bottom), CMD_Arg(thresh), (LPCTSTR)timestrategy);
}

// Converts the schedule first and then delegates, which keeps the threshold, text and rectangle
// rules in one place. A schedule that cannot be converted returns 0 with nothing sent.
int CCMDMD::CMD_SetMDInfo(CString chn, int enable, CRect area, unsigned int thresh,
                          std::vector<DATA_TIME_S> timestrategy) {
  CString text;
  if (!CMD_MakeDateTimeString(timestrategy, text)) return 0;
  return CMD_SetMDInfo(chn, enable, area, thresh, text);
}

int CCMDMD::CMD_GetMDInfo(CString chn, int& enable, CRect& area, unsigned int& thresh, CString& timestrategy) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "mdcfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseMDInfo(reply, enable, area, thresh, timestrategy);
}

int CCMDMD::CMD_GetMDInfo(CString chn, int& enable, CRect& area, unsigned int& thresh,
                          std::vector<DATA_TIME_S>& timestrategy) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "mdcfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseMDInfo(reply, enable, area, thresh, timestrategy);
}

// Writes the schedule and all areas in a single command. An empty areas vector still sends the
// schedule, and rectangles and thresholds go out exactly as given.
int CCMDMD::CMD_SetMDInfoEx(CString chn, std::vector<MD_Area_Ex_S> areas, std::vector<DATA_TIME_S> timestrategy) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString text;
  if (!CMD_MakeDateTimeString(timestrategy, text)) return 0;
  CString cmd;
  cmd.Format("multimdcfg -act set -chn %s -mdstring timestrategy=%s;", (LPCTSTR)chn, (LPCTSTR)text);
  for (size_t i = 0; i < areas.size(); ++i) {
    const MD_Area_Ex_S& a = areas[i];
    // The vector index becomes the area number. Each field ends with a colon and the entry with a
    // semicolon, the delimiters CMD_ParseMDInfoEx searches for, so both sides must change
    // together. An entry can read area0=enable=1:left=10:top=20:right=110:bottom=80:thresh=50:;
    cmd.AppendFormat("area%d=enable=%d:left=%d:top=%d:right=%d:bottom=%d:thresh=%d:;", static_cast<int>(i),
                     CMD_Arg(a.enable), CMD_Arg(a.area.left), CMD_Arg(a.area.top), CMD_Arg(a.area.right),
                     CMD_Arg(a.area.bottom), CMD_Arg(a.thresh));
  }
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "%s", MaskSecrets(cmd.str()).c_str());
  CString reply;
  return CMD_SendCMDRequest(cmd, reply);
}

int CCMDMD::CMD_GetMDInfoEx(CString chn, std::vector<MD_Area_Ex_S>& areas, std::vector<DATA_TIME_S>& timestrategy) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "multimdcfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseMDInfoEx(reply, areas, timestrategy);
}

// The threshold is taken before the areas are parsed, so a reply without one returns 0 and leaves
// areas and timestrategy as they were.
int CCMDMD::CMD_GetMDInfoEx(CString chn, std::vector<MD_Area_Ex_S>& areas, std::vector<DATA_TIME_S>& timestrategy,
                            unsigned int& thresh) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "multimdcfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  // The first "thresh=" of the whole reply, so an area's "thresh=50:"
  // answers when the reply has no threshold of its own before it.
  if (!GetParam(reply, "thresh=", ";", thresh)) return 0;
  return CMD_ParseMDInfoEx(reply, areas, timestrategy);
}

// Clears by overwriting, without reading the present settings: one command sets schedule entries 0
// to 6 to 0 and disables areas 0 to 12 with zero edges and threshold.
int CCMDMD::CMD_ClearMDInfoEx(CString chn) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString cmd;
  cmd.Format("multimdcfg -act set -chn %s -mdstring timestrategy=0=0,1=0,2=0,3=0,4=0,5=0,6=0,;", (LPCTSTR)chn);
  for (int i = 0; i < 13; ++i) cmd.AppendFormat("area%d=enable=0:left=0:top=0:right=0:bottom=0:thresh=0:;", i);
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "%s", MaskSecrets(cmd.str()).c_str());
  CString reply;
  return CMD_SendCMDRequest(cmd, reply);
}

// Uses the separate mdmbcfg command, where an mbdesc text takes the place of the rectangles. That
// text is checked like the channel because both are placed in the command line as they stand.
int CCMDMD::CMD_SetMDInfoEx(CString chn, int enable, unsigned int thresh, CString mbdesc,
                            std::vector<DATA_TIME_S> timestrategy) {
  if (!CMD_CheckTextValue(chn) || !CMD_CheckTextValue(mbdesc)) return 0;
  CString text;
  if (!CMD_MakeDateTimeString(timestrategy, text)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "mdmbcfg -act set -chn %s -enable %d -thresh %d -mbdesc %s -timestrategy %s;",
                        (LPCTSTR)chn, CMD_Arg(enable), CMD_Arg(thresh), (LPCTSTR)mbdesc, (LPCTSTR)text);
}

int CCMDMD::CMD_GetMDInfoEx(CString chn, int& enable, unsigned int& thresh, CString& mbdesc,
                            std::vector<DATA_TIME_S>& timestrategy) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "mdmbcfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "strCMDReply=%s", MaskSecrets(reply.str()).c_str());
  return CMD_ParseMDInfoEx(reply, enable, thresh, mbdesc, timestrategy);
}

int CCMDMD::CMD_GetMDArea(int& level) {
  CString reply;
  if (!CMD_SendFormat(reply, "%s", "mdarea -act list")) return 0;
  return CMD_ParseMDArea(reply, level);
}

// Sends the same command as CMD_GetMDArea but collects the whole numbered series instead of its
// first value.
int CCMDMD::CMD_GetMDAreaEx(std::vector<MD_Mole_Ex_S>& levels) {
  CString reply;
  if (!CMD_SendFormat(reply, "%s", "mdarea -act list")) return 0;
  return CMD_ParseMDAreaEx(reply, levels);
}

// The edges are held in locals and area is assigned after the last field is found, so a failed
// parse leaves area unchanged. enable and thresh are written directly and can be new even when 0
// is returned.
int CCMDMD::CMD_ParseMDInfo(CString reply, int& enable, CRect& area, unsigned int& thresh, CString& timestrategy) {
  unsigned int left = 0, top = 0, right = 0, bottom = 0;
  if (!GetParam(reply, "enable=", ";", enable)) return 0;
  if (!GetParam(reply, "left=", ";", left)) return 0;
  if (!GetParam(reply, "top=", ";", top)) return 0;
  if (!GetParam(reply, "right=", ";", right)) return 0;
  if (!GetParam(reply, "bottom=", ";", bottom)) return 0;
  if (!GetParam(reply, "thresh=", ";", thresh)) return 0;
  if (!GetParam(reply, "timestrategy=", ";", timestrategy)) return 0;
  area = ReadRect(left, top, right, bottom);
  return 1;
}

int CCMDMD::CMD_ParseMDInfo(CString reply, int& enable, CRect& area, unsigned int& thresh,
                            std::vector<DATA_TIME_S>& timestrategy) {
  CString text;
  if (!CMD_ParseMDInfo(reply, enable, area, thresh, text)) return 0;
  return CMD_MakeDateTimeVector(text, timestrategy);
}

int CCMDMD::CMD_ParseMDInfoEx(CString reply, std::vector<MD_Area_Ex_S>& areas,
                              std::vector<DATA_TIME_S>& timestrategy) {
  areas.clear();
  for (int i = 0;; ++i) {
    CString key, text;
    key.Format("area%d=", i);
    // The first missing number ends the list: with area0, area1 and area3 present, two areas come
    // back. The text taken here stops at the entry's semicolon, which keeps the field searches
    // below from straying into the next area.
    if (!GetParam(reply, key, ";", text)) break;
    MD_Area_Ex_S a{};
    unsigned int left = 0, top = 0, right = 0, bottom = 0;
    // An incomplete entry also ends the list, and the areas before it are kept.
    if (!GetParam(text, "enable=", ":", a.enable) || !GetParam(text, "left=", ":", left) ||
        !GetParam(text, "top=", ":", top) || !GetParam(text, "right=", ":", right) ||
        !GetParam(text, "bottom=", ":", bottom) || !GetParam(text, "thresh=", ":", a.thresh))
      break;
    a.area = ReadRect(left, top, right, bottom);
    areas.push_back(a);
  }
  CString text;
  // Looked up after the areas, so a reply without a schedule returns 0 with areas already filled.
  // A valid schedule with no areas succeeds with an empty list.
  if (!GetParam(reply, "timestrategy=", ";", text)) return 0;
  return CMD_MakeDateTimeVector(text, timestrategy);
}

int CCMDMD::CMD_ParseMDInfoEx(CString reply, int& enable, unsigned int& thresh, CString& mbdesc,
                              std::vector<DATA_TIME_S>& timestrategy) {
  // Reset before the first lookup, so the caller's earlier values are gone even when the reply
  // holds none of the fields.
  enable = 0;
  thresh = 0;
  mbdesc = "";
  CString text;
  if (!GetParam(reply, "enable=", ";", enable)) return 0;
  if (!GetParam(reply, "thresh=", ";", thresh)) return 0;
  if (!GetParam(reply, "mbdesc=", ";", mbdesc)) return 0;
  if (!GetParam(reply, "timestrategy=", ";", text)) return 0;
  if (!CMD_MakeDateTimeVector(text, timestrategy)) return 0;
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "%s", MaskSecrets(mbdesc.str()).c_str());
  return 1;
}

// The key is matched as text, so its spelling belongs to the protocol and has to stay as it is.
int CCMDMD::CMD_ParseMDArea(CString reply, int& level) { return GetParam(reply, "precent0=", ";", level); }

// Counts up from precent0 until a number is missing. A reply without any value still returns 1
// with an empty list, whereas CMD_ParseMDArea needs the first value to succeed.
int CCMDMD::CMD_ParseMDAreaEx(CString reply, std::vector<MD_Mole_Ex_S>& levels) {
  levels.clear();
  for (int i = 0;; ++i) {
    CString key;
    key.Format("precent%d=", i);
    MD_Mole_Ex_S m{};
    int value = 0;
    if (!GetParam(reply, key, ";", value)) break;
    m.value = value;
    levels.push_back(m);
  }
  return 1;
}

int CCMDMD::CMD_MakeDateTimeString(std::vector<DATA_TIME_S> list, CString& text) {
  return TimeStrategyToText(list, text);
}

int CCMDMD::CMD_MakeDateTimeVector(CString text, std::vector<DATA_TIME_S>& list) {
  return TimeStrategyFromText(*this, text, list);
}
