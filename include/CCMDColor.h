// A channel's picture ("vicfg": brightness, contrast, saturation, hue, gain,
// lamp frequency and the device's defaults) and the camera's image controls
// for the whole device ("image_ctrl": automatic gain, brightness, contrast,
// saturation, sharpness, shutter mode and speed). What the gain, lamp
// frequency and shutter numbers denote is the device's.
#pragma once

#include "CCMDBase.h"

class NVS_API CCMDColor : public CCMDBase {
 public:
  explicit CCMDColor(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDColor(const CCMDColor& other);
  CCMDColor& operator=(const CCMDColor& other);
  ~CCMDColor() override;

  // Colour values are at most 255.
  int CMD_SetVideoBrightness(CString chn, unsigned int bright);
  int CMD_SetVideoContrast(CString chn, unsigned int contrast);
  int CMD_SetVideoSaturation(CString chn, unsigned int saturation);
  int CMD_SetVideoHue(CString chn, unsigned int hue);
  // All four checked, in argument order; the line ends with "-save 1".
  int CMD_SetVideoColor(CString chn, unsigned int bright, unsigned int contrast, unsigned int saturation,
                        unsigned int hue);
  // gain and lampfrequency are not checked.
  int CMD_SetVideoColor(CString chn, unsigned int bright, unsigned int contrast, unsigned int saturation,
                        unsigned int hue, unsigned int gain, unsigned int lampfrequency);

  // The current values and the defaults; stops at the first missing field.
  int CMD_GetVideoColor(CString chn, unsigned int& bright, unsigned int& contrast, unsigned int& saturation,
                        unsigned int& hue, unsigned int& defbright, unsigned int& defcontrast,
                        unsigned int& defsaturation, unsigned int& defhue);
  int CMD_GetVideoColor(CString chn, unsigned int& bright, unsigned int& contrast, unsigned int& saturation,
                        unsigned int& hue, unsigned int& gain, unsigned int& lampfrequency, unsigned int& defbright,
                        unsigned int& defcontrast, unsigned int& defsaturation, unsigned int& defhue,
                        unsigned int& defgain, unsigned int& deflampfrequency);

  // Image controls: no channel, no checks.
  int CMD_SetImageParams(unsigned int AGC, unsigned int brightness, unsigned int contrast, unsigned int saturation,
                         unsigned int sharpness);
  int CMD_SetImageDefault();
  int CMD_SetShutterMode(unsigned int mode);
  int CMD_SetShutterSpeed(unsigned int speed);
  int CMD_GetImageParams(unsigned int& AGC, unsigned int& brightness, unsigned int& contrast,
                         unsigned int& saturation, unsigned int& sharpness, unsigned int& shuttermode,
                         unsigned int& shutterspeed);

 protected:
  // 1 when value is at most 255.
  int CMD_CheckColorValue(unsigned int value);
  // The "vicfg" fields in output order with the unsigned reader; stop at the
  // first missing one.
  int CMD_ParseBCHSCfg(CString reply, unsigned int& bright, unsigned int& contrast, unsigned int& saturation,
                       unsigned int& hue, unsigned int& defbright, unsigned int& defcontrast,
                       unsigned int& defsaturation, unsigned int& defhue);
  int CMD_ParseBCHSCfg(CString reply, unsigned int& bright, unsigned int& contrast, unsigned int& saturation,
                       unsigned int& hue, unsigned int& gain, unsigned int& lampfrequency, unsigned int& defbright,
                       unsigned int& defcontrast, unsigned int& defsaturation, unsigned int& defhue,
                       unsigned int& defgain, unsigned int& deflampfrequency);

 private:
  // "vicfg -act set -chn <chn> -<item> <value>" after the channel and value
  // checks.
  int CMD_SetColorItem(const CString& chn, const char* item, unsigned int value);
  // 1 when all four picture values are at most 255.
  int CMD_CheckColorValues(unsigned int bright, unsigned int contrast, unsigned int saturation, unsigned int hue);
};
