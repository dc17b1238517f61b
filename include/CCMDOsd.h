// A channel's on-screen display ("osdcfg"): the channel name written into
// the picture and whether the name, the time and the bit rate are shown,
// with their positions in the device's picture coordinates. The name is
// system code page text here and UTF-8 on the device.
#pragma once

#include "CCMDBase.h"

class NVS_API CCMDOsd : public CCMDBase {
 public:
  explicit CCMDOsd(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDOsd(const CCMDOsd& other);
  CCMDOsd& operator=(const CCMDOsd& other);
  ~CCMDOsd() override;

  // Every method that sends a name takes 1 to 24 bytes of code-page text and
  // sends its UTF-8 form (which may be longer). A name that does not convert
  // gives 0 and sends nothing.
  int CMD_SetOSD(CString chn, CString name, int nameen, int timeen, int bpsen);
  // Positions go out as given (as 32-bit numbers). The tops CMD_GetOSDEx
  // returns are one more than the device's, so writing back what was read
  // moves the texts down by one.
  int CMD_SetOSDEx(CString chn, CString name, int nameen, long nameleft, long nametop, int timeen, long timeleft,
                   long timetop, int bpsen, long bpsleft, long bpstop);
  int CMD_SetOSDChannelName(CString chn, CString name);
  int CMD_SetOSDChannelShow(CString chn, int nameen);
  int CMD_SetOSDTimeShow(CString chn, int timeen);
  int CMD_SetOSDBpsShow(CString chn, int bpsen);

  // Stops at the first missing field (switches missing become 0); the name
  // is converted to the code page only when all four were found.
  int CMD_GetOSD(CString chn, CString& name, int& nameen, int& timeen, int& bpsen);
  // The ten values through CMD_ParseOSDcfgEx.
  int CMD_GetOSDEx(CString chn, CString& name, int& nameen, long& nameleft, long& nametop, int& timeen,
                   long& timeleft, long& timetop, int& bpsen, long& bpsleft, long& bpstop);
  // Reads the ten fields in order and stops at the first missing one (0;
  // switches missing become 0, positions stay as they were, the name keeps
  // the device's UTF-8). When all were found the three tops get 1 added,
  // the name is converted to the code page, and the result is 1.
  int CMD_ParseOSDcfgEx(CString reply, CString& name, int& nameen, long& nameleft, long& nametop, int& timeen,
                        long& timeleft, long& timetop, int& bpsen, long& bpsleft, long& bpstop);

 protected:
  int CMD_ParseOSDcfg(CString reply, CString& name, int& nameen, int& timeen, int& bpsen);
  // Characters of a zero-terminated double-byte text: a byte with its high
  // bit set starts a two-byte character. A lead byte right before the
  // terminator counts as one character. NULL gives 0.
  int CMD_GetStrlen(char* text);

 private:
  // Checks a name (1..24 bytes) and the channel and gives the name's UTF-8
  // form; 0 when either is refused or the name does not convert.
  int CMD_PrepareName(const CString& chn, const CString& name, CString& utf8);
};
