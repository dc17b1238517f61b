// A channel's video encoder ("enccfg"): bit rate, maximum bit rate, bit-rate
// mode, frame-rate preference, frame rate and key-frame interval (GOP). The
// meaning of the mode and preference numbers is the device's.
#pragma once

#include "CCMDBase.h"

class NVS_API CCMDBps : public CCMDBase {
 public:
  explicit CCMDBps(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDBps(const CCMDBps& other);
  CCMDBps& operator=(const CCMDBps& other);
  ~CCMDBps() override;

  // chn: the channel number as decimal text ("1" is the first channel).
  // bps: the bit rate as the device counts it (kbit/s on common devices),
  // at least 16. 1 when the device accepted it, else 0. On a host thread.
  int CMD_SetBps(CString chn, int bps);
  // gop 10..50.
  int CMD_SetIFrameInterval(CString chn, int gop);
  int CMD_SetFrameRatePrefer(CString chn, int preferfps);
  // fps 0..30.
  int CMD_SetFrameRate(CString chn, int fps);
  int CMD_SetVBRMode(CString chn, int brmode);
  // bps at least 16, fps 0..30, gop 10..50; brmode and preferfps as given.
  int CMD_SetBpsInfo(CString chn, int bps, int brmode, int preferfps, int fps, int gop);

  // The whole setting. A reply missing a field gives 0 with the fields
  // before it filled, its own output 0 and the later ones as they were.
  int CMD_GetBpsInfo(CString chn, int& bps, int& maxbps, int& brmode, int& preferfps, int& fps, int& gop);
  // Runs the same parser, so it needs all six fields; maxbps is its second
  // output.
  int CMD_GetMaxBps(CString chn, int& maxbps);

 protected:
  // "bps=", "maxbps=", "brmode=", "preferfps=", "fps=", "gop=" in this order
  // with the int reader; stops at the first missing one.
  int CMD_ParseBps(CString reply, int& bps, int& maxbps, int& brmode, int& preferfps, int& fps, int& gop);
};
