/*
 * Builds the "audiocfg" command lines that change or list a device's audio settings and picks the
 * values out of the reply. A setter formats one "-act set" line; a getter sends "-act list" and
 * passes the reply to the CMD_Parse methods. Both go through CMD_SendFormat in the base class,
 * which needs a logged-in session and gives 1 only for a reply marked as successful. A channel
 * text that contains a slash adds a "-chn" option, while any other text selects the form without a
 * channel. Results are 1 for success and 0 for a refused value, a failed exchange or a missing
 * field.
 */
#include "CCMDAudio.h"

// The session is borrowed: neither this destructor nor the base one deletes it, so it must outlive
// this object and its copies. Null is accepted, and sends then return 0.
CCMDAudio::CCMDAudio(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

CCMDAudio::CCMDAudio(const CCMDAudio& other) : CCMDBase(other) {}

CCMDAudio& CCMDAudio::operator=(const CCMDAudio& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDAudio::~CCMDAudio() {}

// Find gives the index of the slash or a negative number, so "a/b" gives 1 while "3" and an empty
// text give 0. A text without a slash is not an error: callers then leave the channel out of the
// command.
int CCMDAudio::CMD_UsesChannel(const CString& chn) { return chn.Find('/') >= 0 ? 1 : 0; }

int CCMDAudio::CMD_SetDevVolume(CString chn, unsigned int involume, unsigned int outvolume) {
  // The values are unsigned, so the upper bound is enough: 100 passes, 101 returns 0 before
  // anything is sent.
  if (involume > 100 || outvolume > 100) return 0;
  CString reply;
  if (!CMD_UsesChannel(chn))
    return CMD_SendFormat(reply, "audiocfg -act set -involume %d -outvolume %d", CMD_Arg(involume), CMD_Arg(outvolume));
  // The channel text is checked only on this path, because only here does it become part of the
  // command line.
  if (!CMD_CheckTextValue(chn)) return 0;
  return CMD_SendFormat(reply, "audiocfg -act set -chn %s -involume %d -outvolume %d", (LPCTSTR)chn, CMD_Arg(involume),
                        CMD_Arg(outvolume));
}

// Without a slash in chn the work goes to the overload that has no channel. amrbps is a non-const
// reference but is only read, so the caller's variable keeps its value.
int CCMDAudio::CMD_SetDevAudioInfo(CString chn, unsigned int involume, unsigned int outvolume, int inenable,
                                   AUDIO_CODEC_FORMAT_E codetype, Amr_Bps_E& amrbps) {
  if (!CMD_UsesChannel(chn)) return CMD_SetDevAudioInfo(involume, outvolume, inenable, codetype, amrbps);
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "audiocfg -act set -chn %s -involume %d -outvolume %d -inenable %d -codetype %d -amrbps %d",
                        (LPCTSTR)chn, CMD_Arg(involume), CMD_Arg(outvolume), CMD_Arg(inenable), CMD_Arg(codetype),
                        CMD_Arg(amrbps));
}

// Leaves "-amrbps" out of the line; the overload below differs only in adding it.
int CCMDAudio::CMD_SetDevAudioInfo(unsigned int involume, unsigned int outvolume, int inenable,
                                   AUDIO_CODEC_FORMAT_E codetype) {
  CString reply;
  return CMD_SendFormat(reply, "audiocfg -act set -involume %d -outvolume %d -inenable %d -codetype %d",
                        CMD_Arg(involume), CMD_Arg(outvolume), CMD_Arg(inenable), CMD_Arg(codetype));
}

int CCMDAudio::CMD_SetDevAudioInfo(unsigned int involume, unsigned int outvolume, int inenable,
                                   AUDIO_CODEC_FORMAT_E codetype, Amr_Bps_E& amrbps) {
  CString reply;
  return CMD_SendFormat(reply, "audiocfg -act set -involume %d -outvolume %d -inenable %d -codetype %d -amrbps %d",
                        CMD_Arg(involume), CMD_Arg(outvolume), CMD_Arg(inenable), CMD_Arg(codetype), CMD_Arg(amrbps));
}

int CCMDAudio::CMD_SetDevAudioCodecType(AUDIO_CODEC_FORMAT_E codetype) {
  CString reply;
  return CMD_SendFormat(reply, "audiocfg -act set -codetype %d", CMD_Arg(codetype));
}

int CCMDAudio::CMD_SetDevAmrBps(Amr_Bps_E amrbps) {
  CString reply;
  return CMD_SendFormat(reply, "audiocfg -act set -amrbps %d", CMD_Arg(amrbps));
}

int CCMDAudio::CMD_SetDevAudioInState(CString chn, int inenable) {
  CString reply;
  if (!CMD_UsesChannel(chn)) return CMD_SendFormat(reply, "audiocfg -act set -inenable %d", CMD_Arg(inenable));
  if (!CMD_CheckTextValue(chn)) return 0;
  return CMD_SendFormat(reply, "audiocfg -act set -chn %s -inenable %d", (LPCTSTR)chn, CMD_Arg(inenable));
}

// Shared by the getters that take a channel. A reply may be filled in even when the result is 0,
// for instance when it lacks the success mark, so callers must test the result before they parse.
int CCMDAudio::CMD_ListAudio(const CString& chn, CString& reply) {
  if (!CMD_UsesChannel(chn)) return CMD_SendFormat(reply, "audiocfg -act list");
  if (!CMD_CheckTextValue(chn)) return 0;
  return CMD_SendFormat(reply, "audiocfg -act list -chn %s", (LPCTSTR)chn);
}

int CCMDAudio::CMD_GetDevAudioInState(CString chn, int& inenable) {
  CString reply;
  if (!CMD_ListAudio(chn, reply)) return 0;
  return CMD_ParseDevAudioInState(reply, inenable);
}

int CCMDAudio::CMD_GetDevAudioInfo(unsigned int& involume, unsigned int& outvolume, int& inenable,
                                   AUDIO_CODEC_FORMAT_E& codetype, Amr_Bps_E& amrbps) {
  CString reply;
  if (!CMD_SendFormat(reply, "audiocfg -act list")) return 0;
  return CMD_ParseDevAudioInfo(reply, involume, outvolume, inenable, codetype, amrbps);
}

int CCMDAudio::CMD_GetDevAudioInfo(CString chn, unsigned int& involume, unsigned int& outvolume, int& inenable,
                                   AUDIO_CODEC_FORMAT_E& codetype, Amr_Bps_E& amrbps) {
  CString reply;
  if (!CMD_ListAudio(chn, reply)) return 0;
  return CMD_ParseDevAudioInfo(reply, involume, outvolume, inenable, codetype, amrbps);
}

int CCMDAudio::CMD_GetDevAudioInfo(unsigned int& involume, unsigned int& outvolume, int& inenable,
                                   AUDIO_CODEC_FORMAT_E& codetype) {
  CString reply;
  if (!CMD_SendFormat(reply, "audiocfg -act list")) return 0;
  // The rate is parsed into this local and dropped, but it still counts towards the result: a
  // reply without "amrbps=" gives 0 even though the four outputs were read.
  Amr_Bps_E amrbps = static_cast<Amr_Bps_E>(0);
  return CMD_ParseDevAudioInfo(reply, involume, outvolume, inenable, codetype, amrbps);
}

int CCMDAudio::CMD_GetDevAmrBps(Amr_Bps_E& amrbps) {
  CString reply;
  if (!CMD_SendFormat(reply, "audiocfg -act list")) return 0;
  return CMD_ParseDevAmrBps(reply, amrbps);
}

int CCMDAudio::CMD_GetDevAudioCodecType(AUDIO_CODEC_FORMAT_E& codetype) {
  CString reply;
  if (!CMD_SendFormat(reply, "audiocfg -act list")) return 0;
  return CMD_ParseDevAudioCodecType(reply, codetype);
}

int CCMDAudio::CMD_GetDevVolume(CString chn, unsigned int& involume, unsigned int& outvolume) {
  CString reply;
  if (!CMD_ListAudio(chn, reply)) return 0;
  return CMD_ParseDevVolume(reply, involume, outvolume);
}

int CCMDAudio::CMD_ParseDevAudioInfo(CString reply, unsigned int& involume, unsigned int& outvolume, int& inenable,
                                     AUDIO_CODEC_FORMAT_E& codetype, Amr_Bps_E& amrbps) {
  // Every field is read, whatever is missing.
  int found = CMD_ParseDevVolume(reply, involume, outvolume);
  // The parsers return 0 or 1, so &= combines them without the short circuit of &&. For
  // "involume=50;outvolume=60;codetype=1;" the outputs are 50, 60 and 1, inenable and amrbps
  // become 0, and the result is 0.
  found &= CMD_ParseDevAudioInState(reply, inenable);
  found &= CMD_ParseDevAudioCodecType(reply, codetype);
  found &= CMD_ParseDevAmrBps(reply, amrbps);
  return found;
}

int CCMDAudio::CMD_ParseDevAudioCodecType(CString reply, AUDIO_CODEC_FORMAT_E& codetype) {
  // The value is read through an int, since GetParam fills numbers and texts but not this enum. A
  // missing field stores the enum value 0, and a number in the reply is cast without a range
  // check.
  int value = 0;
  const int found = GetParam(reply, "codetype=", ";", value);
  codetype = static_cast<AUDIO_CODEC_FORMAT_E>(value);
  return found;
}

int CCMDAudio::CMD_ParseDevVolume(CString reply, unsigned int& involume, unsigned int& outvolume) {
  const int in = GetParam(reply, "involume=", ";", involume);
  const int out = GetParam(reply, "outvolume=", ";", outvolume);
  // Both fields have been read by now, so one missing field does not keep the other from being
  // stored. The unsigned GetParam leaves its output unchanged when the field is missing.
  return in && out ? 1 : 0;
}

int CCMDAudio::CMD_ParseDevAudioInState(CString reply, int& inenable) {
  return GetParam(reply, "inenable=", ";", inenable);
}

int CCMDAudio::CMD_ParseDevAmrBps(CString reply, Amr_Bps_E& amrbps) {
  int value = 0;
  const int found = GetParam(reply, "amrbps=", ";", value);
  amrbps = static_cast<Amr_Bps_E>(value);
  return found;
}
