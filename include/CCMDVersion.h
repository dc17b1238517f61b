// The device's identity ("version"): kernel, server and web versions, id
// and name, the platform number it reports to, and its PTZ configuration
// text. The version reply is UTF-8; the device name is sent as the host
// gives it (system code page), so outside a UTF-8 code page a non-ASCII
// name reads back differently from how it was written.
#pragma once

#include "CCMDBase.h"
#include "CommandTypes.h"

class NVS_API CCMDVersion : public CCMDBase {
 public:
  explicit CCMDVersion(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDVersion(const CCMDVersion& other);
  CCMDVersion& operator=(const CCMDVersion& other);
  ~CCMDVersion() override;

  // The whole reply is converted from UTF-8 to the code page first. Every
  // field is tried (a missing one stays as it was); 1 only when all five
  // were found.
  int CMD_GetDevInfomation(CString& kernelver, CString& serverver, CString& webver, CString& devid,
                           CString& devname);
  // Any number, negative ones too.
  int CMD_SetPlatForm(PLATFORM_E platform);
  // Untouched when missing.
  int CMD_GetPlatForm(PLATFORM_E& platform);
  // The raw "config=" text; untouched when missing.
  int CMD_GetPtzConfig(CString& config);
  // name 1..36 bytes, sent unconverted.
  int CMD_SetDevName(CString name);

 protected:
  int CMD_ParsePlatForm(CString reply, PLATFORM_E& platform);
  int CMD_ParsePtzConfig(CString reply, CString& config);
  // Reads "devname=" before "devid=", but the id is the fourth output and
  // the name the fifth.
  int CMD_ParseDevInfo(CString reply, CString& kernelver, CString& serverver, CString& webver, CString& devid,
                       CString& devname);
};
