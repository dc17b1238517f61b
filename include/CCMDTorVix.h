// A device's link to a camera platform with instruction and alarm servers
// ("torvixcfg"). Set and Get take the camera id first; the command names
// the camera name first.
#pragma once

#include "CCMDBase.h"

class NVS_API CCMDTorVix : public CCMDBase {
 public:
  explicit CCMDTorVix(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDTorVix(const CCMDTorVix& other);
  CCMDTorVix& operator=(const CCMDTorVix& other);
  ~CCMDTorVix() override;
  // Id, name and server address 1..260 bytes; alarm address 0..260 bytes;
  // instrPort 1..65535; alarmPort, alarmInNumber, alarmOutNumber at most
  // 65535; the four switches unchecked.
  int CMD_SetTorVixCfg(CString cameraId, CString cameraName, CString serverAddress, unsigned int instrPort,
                       CString alarmAddress, unsigned int alarmPort, unsigned int alarmInNumber,
                       unsigned int alarmOutNumber, int enableMdStart, int enableMdStop, int enableVLostStart,
                       int enableVLostResume);
  // Stops at the first missing field (switches missing become 0).
  int CMD_GetTorVixCfg(CString& cameraId, CString& cameraName, CString& serverAddress, unsigned int& instrPort,
                       CString& alarmAddress, unsigned int& alarmPort, unsigned int& alarmInNumber,
                       unsigned int& alarmOutNumber, int& enableMdStart, int& enableMdStop, int& enableVLostStart,
                       int& enableVLostResume);

 protected:
  int CMD_ParseTorVixCfg(CString reply, CString& lensId, CString& lensName, CString& serverAddress,
                         unsigned int& instrPort, CString& alarmAddress, unsigned int& alarmPort,
                         unsigned int& alarmInNumber, unsigned int& alarmOutNumber, int& mdStart, int& mdStop,
                         int& vlostStart, int& vlostResume);
};
