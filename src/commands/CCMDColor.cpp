/*
 * Builds text commands for video colour and image settings, sends them through CMD_SendFormat, and
 * reads values back out of the reply. The vicfg commands address one channel and are sent only
 * after the channel text passes its check, with colour values also limited to 0 to 255 when
 * setting. The image_ctrl commands carry no channel. Getters send a list command first and then
 * pull named fields from the reply, so nothing is parsed unless the send succeeded. A result of 0
 * means failure throughout, and each call works on its own local reply.
 */
#include "CCMDColor.h"

CCMDColor::CCMDColor(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

CCMDColor::CCMDColor(const CCMDColor& other) : CCMDBase(other) {}

CCMDColor& CCMDColor::operator=(const CCMDColor& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDColor::~CCMDColor() {}

// Because the parameter is unsigned, one upper bound covers both ends: 255 gives 1, 256 gives 0,
// and a caller's -1 wraps to a huge number and also gives 0.
int CCMDColor::CMD_CheckColorValue(unsigned int value) { return value <= 255 ? 1 : 0; }

// Shared path of the four single-value setters. The item text becomes the option name, so it must
// match the command's spelling exactly: channel "11" with item "bright" yields a command starting
// "vicfg -act set -chn 11 -bright". Unlike the CMD_SetVideoColor commands, this one has no "-save
// 1".
int CCMDColor::CMD_SetColorItem(const CString& chn, const char* item, unsigned int value) {
  // Both checks run before anything is formatted, so a rejected channel or a value such as 300
  // returns 0 with no command sent.
  if (!CMD_CheckTextValue(chn) || !CMD_CheckColorValue(value)) return 0;
  CString reply;
  // The cast hands %s a character pointer, which is what that conversion expects, rather than a
  // CString object.
  return CMD_SendFormat(reply, "vicfg -act set -chn %s -%s %d", (LPCTSTR)chn, item, CMD_Arg(value));
}

// All four values must pass. Evaluation stops at the first one out of range, so 10, 20, 256, 30
// gives 0 without testing the last.
int CCMDColor::CMD_CheckColorValues(unsigned int bright, unsigned int contrast, unsigned int saturation,
                                    unsigned int hue) {
  return CMD_CheckColorValue(bright) && CMD_CheckColorValue(contrast) && CMD_CheckColorValue(saturation) &&
                 CMD_CheckColorValue(hue)
             ? 1
             : 0;
}

int CCMDColor::CMD_SetVideoBrightness(CString chn, unsigned int bright) {
  return CMD_SetColorItem(chn, "bright", bright);
}

int CCMDColor::CMD_SetVideoContrast(CString chn, unsigned int contrast) {
  return CMD_SetColorItem(chn, "contrast", contrast);
}

int CCMDColor::CMD_SetVideoSaturation(CString chn, unsigned int saturation) {
  return CMD_SetColorItem(chn, "saturation", saturation);
}

int CCMDColor::CMD_SetVideoHue(CString chn, unsigned int hue) { return CMD_SetColorItem(chn, "hue", hue); }

// Sends all four values in one command, so a single bad value blocks the whole change instead of
// leaving some settings applied.
int CCMDColor::CMD_SetVideoColor(CString chn, unsigned int bright, unsigned int contrast, unsigned int saturation,
                                 unsigned int hue) {
  if (!CMD_CheckTextValue(chn) || !CMD_CheckColorValues(bright, contrast, saturation, hue)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "vicfg -act set -chn %s -bright %d -contrast %d -saturation %d -hue %d -save 1",
                        (LPCTSTR)chn, CMD_Arg(bright), CMD_Arg(contrast), CMD_Arg(saturation), CMD_Arg(hue));
}

// The 0 to 255 limit covers the four colour values only; gain and lampfrequency go into the
// command without a range test here. The argument order must follow the placeholders in the format
// string.
int CCMDColor::CMD_SetVideoColor(CString chn, unsigned int bright, unsigned int contrast, unsigned int saturation,
                                 unsigned int hue, unsigned int gain, unsigned int lampfrequency) {
  if (!CMD_CheckTextValue(chn) || !CMD_CheckColorValues(bright, contrast, saturation, hue)) return 0;
  CString reply;
  return CMD_SendFormat(
      reply, "vicfg -act set -chn %s -bright %d -contrast %d -saturation %d -hue %d -gain %d -lampfrequency %d -save 1",
      (LPCTSTR)chn, CMD_Arg(bright), CMD_Arg(contrast), CMD_Arg(saturation), CMD_Arg(hue), CMD_Arg(gain),
      CMD_Arg(lampfrequency));
}

// The argument count selects the overload, and with it the matching parser: eight outputs here,
// the current values first and then their def counterparts.
int CCMDColor::CMD_GetVideoColor(CString chn, unsigned int& bright, unsigned int& contrast, unsigned int& saturation,
                                 unsigned int& hue, unsigned int& defbright, unsigned int& defcontrast,
                                 unsigned int& defsaturation, unsigned int& defhue) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "vicfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseBCHSCfg(reply, bright, contrast, saturation, hue, defbright, defcontrast, defsaturation, defhue);
}

// Sends the same list command as the shorter overload; only the parsing differs, as gain,
// lampfrequency and their def fields must now be found too.
int CCMDColor::CMD_GetVideoColor(CString chn, unsigned int& bright, unsigned int& contrast, unsigned int& saturation,
                                 unsigned int& hue, unsigned int& gain, unsigned int& lampfrequency,
                                 unsigned int& defbright, unsigned int& defcontrast, unsigned int& defsaturation,
                                 unsigned int& defhue, unsigned int& defgain, unsigned int& deflampfrequency) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "vicfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseBCHSCfg(reply, bright, contrast, saturation, hue, gain, lampfrequency, defbright, defcontrast,
                          defsaturation, defhue, defgain, deflampfrequency);
}

// Every field is required, and the first GetParam failure ends the parse with 0. Earlier outputs
// may already have been written by then, so callers should use the values only when the result is
// 1.
int CCMDColor::CMD_ParseBCHSCfg(CString reply, unsigned int& bright, unsigned int& contrast, unsigned int& saturation,
                                unsigned int& hue, unsigned int& defbright, unsigned int& defcontrast,
                                unsigned int& defsaturation, unsigned int& defhue) {
  if (!GetParam(reply, "bright=", ";", bright)) return 0;
  if (!GetParam(reply, "contrast=", ";", contrast)) return 0;
  if (!GetParam(reply, "saturation=", ";", saturation)) return 0;
  if (!GetParam(reply, "hue=", ";", hue)) return 0;
  if (!GetParam(reply, "defbright=", ";", defbright)) return 0;
  if (!GetParam(reply, "defcontrast=", ";", defcontrast)) return 0;
  if (!GetParam(reply, "defsaturation=", ";", defsaturation)) return 0;
  if (!GetParam(reply, "defhue=", ";", defhue)) return 0;
  return 1;
}

// Stricter than the eight-value parser: a reply lacking just "gain=" fails here, though the
// shorter overload does not ask for that field.
int CCMDColor::CMD_ParseBCHSCfg(CString reply, unsigned int& bright, unsigned int& contrast, unsigned int& saturation,
                                unsigned int& hue, unsigned int& gain, unsigned int& lampfrequency,
                                unsigned int& defbright, unsigned int& defcontrast, unsigned int& defsaturation,
                                unsigned int& defhue, unsigned int& defgain, unsigned int& deflampfrequency) {
  if (!GetParam(reply, "bright=", ";", bright)) return 0;
  if (!GetParam(reply, "contrast=", ";", contrast)) return 0;
  if (!GetParam(reply, "saturation=", ";", saturation)) return 0;
  if (!GetParam(reply, "hue=", ";", hue)) return 0;
  if (!GetParam(reply, "gain=", ";", gain)) return 0;
  if (!GetParam(reply, "lampfrequency=", ";", lampfrequency)) return 0;
  if (!GetParam(reply, "defbright=", ";", defbright)) return 0;
  if (!GetParam(reply, "defcontrast=", ";", defcontrast)) return 0;
  if (!GetParam(reply, "defsaturation=", ";", defsaturation)) return 0;
  if (!GetParam(reply, "defhue=", ";", defhue)) return 0;
  if (!GetParam(reply, "defgain=", ";", defgain)) return 0;
  if (!GetParam(reply, "deflampfrequency=", ";", deflampfrequency)) return 0;
  return 1;
}

// Always sends the five settings together, so changing one means supplying the other four as well,
// for instance from CMD_GetImageParams. The shutter settings have their own setters.
int CCMDColor::CMD_SetImageParams(unsigned int AGC, unsigned int brightness, unsigned int contrast,
                                  unsigned int saturation, unsigned int sharpness) {
  CString reply;
  return CMD_SendFormat(reply, "image_ctrl -act set -AGC %d -brightness %d -contrast %d -saturation %d -sharpness %d",
                        CMD_Arg(AGC), CMD_Arg(brightness), CMD_Arg(contrast), CMD_Arg(saturation),
                        CMD_Arg(sharpness));
}

// Needs no values, since the command carries only the reset option.
int CCMDColor::CMD_SetImageDefault() {
  CString reply;
  return CMD_SendFormat(reply, "image_ctrl -act set -reset 1");
}

int CCMDColor::CMD_SetShutterMode(unsigned int mode) {
  CString reply;
  return CMD_SendFormat(reply, "image_ctrl -act set -shuttermode %d", CMD_Arg(mode));
}

int CCMDColor::CMD_SetShutterSpeed(unsigned int speed) {
  CString reply;
  return CMD_SendFormat(reply, "image_ctrl -act set -shutterspeed %d", CMD_Arg(speed));
}

// Reads back in one request what CMD_SetImageParams, CMD_SetShutterMode and CMD_SetShutterSpeed
// send separately. The field names mirror the option names of those commands, each ended by a
// semicolon, and one missing field makes the whole call return 0.
int CCMDColor::CMD_GetImageParams(unsigned int& AGC, unsigned int& brightness, unsigned int& contrast,
                                  unsigned int& saturation, unsigned int& sharpness, unsigned int& shuttermode,
                                  unsigned int& shutterspeed) {
  CString reply;
  if (!CMD_SendFormat(reply, "image_ctrl -act list")) return 0;
  if (!GetParam(reply, "AGC=", ";", AGC)) return 0;
  if (!GetParam(reply, "brightness=", ";", brightness)) return 0;
  if (!GetParam(reply, "contrast=", ";", contrast)) return 0;
  if (!GetParam(reply, "saturation=", ";", saturation)) return 0;
  if (!GetParam(reply, "sharpness=", ";", sharpness)) return 0;
  if (!GetParam(reply, "shuttermode=", ";", shuttermode)) return 0;
  if (!GetParam(reply, "shutterspeed=", ";", shutterspeed)) return 0;
  return 1;
}
