// Factory functions of a PTZ dome ("pelcod20ctrl"): hardware self-test,
// ageing test and the dome's serial number. Each request is a type and a
// command number, optionally with a packet text; the device talks to the
// dome. The object keeps the last reply and the last serial number sent,
// so one object is not for two threads at once.
#pragma once

#include "CCMDBase.h"

class NVS_API CCMDPelcod20 : public CCMDBase {
 public:
  explicit CCMDPelcod20(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  // Copies the session and both kept texts.
  CCMDPelcod20(const CCMDPelcod20& other);
  CCMDPelcod20& operator=(const CCMDPelcod20& other);
  ~CCMDPelcod20() override;

  // Preparatory command, then the hardware test start; 0 when either is
  // refused. Caller's thread; both exchanges hold the session's exchange lock.
  int TestHardwareStart();
  // As TestHardwareStart with the ageing test start.
  int TestAgingStart();
  // Stops the ageing test; reply gets the whole reply, or "" on failure.
  int TestAgingStop(CString& reply);
  // Stops the hardware test. On success details is the text after the first
  // "[Success]" (untouched without one) and flag is 1 unless one of the
  // sixteen test values equals 1 (no keys at all gives 1: no failure
  // reported). On failure details is "" and flag untouched.
  int TestHardwareStop(CString& details, int& flag);
  // Reads the serial number ("dev_sequence="); untouched on failure.
  int SerialNumGet(CString& serial);
  // Preparatory command, then writes serial. A serial that is not a single
  // option value gives 0 with nothing sent and nothing stored. The serial
  // travels in clear.
  int SerialNumSet(CString serial);

 protected:
  int Pelcod20Ctrl(int type, int cmd, CString& reply);
  int Pelcod20Ctrl(int type, int cmd, CString packet, CString& reply);
  int ImportantCmd();
  // Preparatory command and its follower under one exchange lock.
  int ImportantThen(int type, int cmd);

  CString m_strSerialNum;  // last serial given to SerialNumSet
  CString m_strReply;      // reply of the last pelcod20ctrl command
};
