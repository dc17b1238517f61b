// The serial port through which a channel's PTZ unit is driven ("ptzcfg"):
// port type, stop and data bits, parity, baud rate, the unit's address and
// the name of the PTZ protocol the device speaks on it, and the protocols
// the device supports. The library builds no PTZ protocol bytes itself.
#pragma once

#include <vector>

#include "CCMDBase.h"

class NVS_API CCMDCom : public CCMDBase {
 public:
  explicit CCMDCom(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDCom(const CCMDCom& other);
  CCMDCom& operator=(const CCMDCom& other);
  ~CCMDCom() override;
  // type 0..1, stop 1..2, data 5..8, parity N/O/E/S in either case (a
  // longer text is cut to its first byte and sent in the case given), baud
  // one of 300 .. 256000 (see CMD_CheckDataValid), addr 0..255, protocol
  // 1..30 bytes.
  int CMD_SetComSet(CString chn, unsigned int type, unsigned int stop, unsigned int data, CString parity,
                    unsigned int baud, unsigned int addr, CString protocol);
  // Stops at the first missing field.
  int CMD_GetComSet(CString chn, unsigned int& type, unsigned int& stop, unsigned int& data, CString& parity,
                    unsigned int& baud, unsigned int& addr, CString& protocol);
  // Replaces protocols by the device's list (1 also for none).
  int CMD_GetSupportPTZProtocol(CString chn, std::vector<CString>& protocols);

 protected:
  int CMD_ParseSupportPTZProtocol(CString reply, std::vector<CString>& protocols);
  int CMD_ParseComSet(CString reply, unsigned int& type, unsigned int& stop, unsigned int& data, CString& parity,
                      unsigned int& baud, unsigned int& addr, CString& protocol);
  // 1 when every value is one the device accepts (parity exactly one of
  // N, O, E, S in either case); chn is not examined.
  int CMD_CheckDataValid(CString chn, unsigned int type, unsigned int stop, unsigned int data, CString parity,
                         unsigned int baud, unsigned int addr, CString protocol);
};
