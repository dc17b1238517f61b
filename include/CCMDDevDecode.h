// A device that decodes another device's stream ("devdecodeimm",
// "devdecode"): an immediate source, and a strategy of up to 80 sources,
// each with a time, of which one is active. Source passwords travel in
// clear, as the device's protocol has them, and never reach a trace.
#pragma once

#include <vector>

#include "CCMDBase.h"
#include "CommandTypes.h"

class NVS_API CCMDDevDecode : public CCMDBase {
 public:
  explicit CCMDDevDecode(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDDevDecode(const CCMDDevDecode& other);
  CCMDDevDecode& operator=(const CCMDDevDecode& other);
  ~CCMDDevDecode() override;

  // Starts decoding the given source at once.
  int CMD_StartImmediatelyDecodeNvs(CString chn, CString nvsname, CString nvsip, CString nvschn, unsigned int nvsport,
                                    CString nvsuser, CString nvspwd);
  int CMD_StopImmediatelyDecodeNvs(CString chn);
  // State 0 (no immediate source): the texts become "", the channel "0" and
  // the port 0, with result 1. Otherwise stops at the first missing field.
  int CMD_GetImmediatelyDecodeNvs(CString chn, int& state, CString& nvsname, CString& nvsip, CString& nvschn,
                                  unsigned int& nvsport, CString& nvsuser, CString& nvspwd);

  // At most 80 entries; an empty list sends "-strategy 0". Every text field
  // must be terminated within its array and may hold neither ';' nor '='.
  int CMD_SetDevDecodeStrategy(CString chn, std::vector<Dev_Decode_Strategy_S> strategy);
  // Replaces the list by the device's entries (1 also for none); an entry
  // with a field missing ends the list.
  int CMD_GetDevDecodeStrategy(CString chn, std::vector<Dev_Decode_Strategy_S>& strategy);
  int CMD_SetDevDecodeState(CString chn, int state, unsigned int strategy_number);
  // State 0 gives strategy_number 0 without reading it.
  int CMD_GetDevActiveDecodeState(CString chn, int& state, unsigned int& strategy_number);

 protected:
  int CMD_ParseImmediatelyDecodeNvs(CString reply, int& state, CString& nvsname, CString& nvsip, CString& nvschn,
                                    unsigned int& nvsport, CString& nvsuser, CString& nvspwd);
  int CMD_ParseDevDecodeStrategy(CString reply, std::vector<Dev_Decode_Strategy_S>& strategy);
  int CMD_ParseDevActiveDecodeState(CString reply, int& state, unsigned int& strategy_number);

 private:
  // 1 when an entry's text field can go into the strategy option.
  static int CMD_CheckStrategyText(const char* field);
};
