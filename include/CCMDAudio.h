// The device's audio ("audiocfg"): input and output volume, whether audio
// input is on, the audio codec and the AMR bit rate. A method with a channel
// sends it ("-chn <chn>") only when the channel text holds a "/"; otherwise
// it sends the device-wide form. The codec and AMR numbers are the device's.
#pragma once

#include "CCMDBase.h"
#include "CommandTypes.h"

class NVS_API CCMDAudio : public CCMDBase {
 public:
  explicit CCMDAudio(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDAudio(const CCMDAudio& other);
  CCMDAudio& operator=(const CCMDAudio& other);
  ~CCMDAudio() override;

  // Both volumes at most 100.
  int CMD_SetDevVolume(CString chn, unsigned int involume, unsigned int outvolume);
  // No checks; amrbps is only read.
  int CMD_SetDevAudioInfo(CString chn, unsigned int involume, unsigned int outvolume, int inenable,
                          AUDIO_CODEC_FORMAT_E codetype, Amr_Bps_E& amrbps);
  // Device-wide, no checks.
  int CMD_SetDevAudioInfo(unsigned int involume, unsigned int outvolume, int inenable, AUDIO_CODEC_FORMAT_E codetype);
  int CMD_SetDevAudioInfo(unsigned int involume, unsigned int outvolume, int inenable, AUDIO_CODEC_FORMAT_E codetype,
                          Amr_Bps_E& amrbps);
  int CMD_SetDevAudioCodecType(AUDIO_CODEC_FORMAT_E codetype);
  int CMD_SetDevAmrBps(Amr_Bps_E amrbps);
  int CMD_SetDevAudioInState(CString chn, int inenable);

  // inenable is 0 when the reply lacks it.
  int CMD_GetDevAudioInState(CString chn, int& inenable);
  // Every field is tried; 1 only when all five were found. Volumes missing
  // stay as they were; inenable, codetype and amrbps missing become 0.
  int CMD_GetDevAudioInfo(unsigned int& involume, unsigned int& outvolume, int& inenable,
                          AUDIO_CODEC_FORMAT_E& codetype, Amr_Bps_E& amrbps);
  int CMD_GetDevAudioInfo(CString chn, unsigned int& involume, unsigned int& outvolume, int& inenable,
                          AUDIO_CODEC_FORMAT_E& codetype, Amr_Bps_E& amrbps);
  // The same parse: a reply without "amrbps=" gives 0, though that value is
  // not returned.
  int CMD_GetDevAudioInfo(unsigned int& involume, unsigned int& outvolume, int& inenable,
                          AUDIO_CODEC_FORMAT_E& codetype);
  // amrbps is 0 when the reply lacks it.
  int CMD_GetDevAmrBps(Amr_Bps_E& amrbps);
  // codetype is 0 when the reply lacks it.
  int CMD_GetDevAudioCodecType(AUDIO_CODEC_FORMAT_E& codetype);
  // Both fields are tried; 1 only when both were found.
  int CMD_GetDevVolume(CString chn, unsigned int& involume, unsigned int& outvolume);

 protected:
  int CMD_ParseDevAudioInfo(CString reply, unsigned int& involume, unsigned int& outvolume, int& inenable,
                            AUDIO_CODEC_FORMAT_E& codetype, Amr_Bps_E& amrbps);
  int CMD_ParseDevAudioCodecType(CString reply, AUDIO_CODEC_FORMAT_E& codetype);
  int CMD_ParseDevVolume(CString reply, unsigned int& involume, unsigned int& outvolume);
  int CMD_ParseDevAudioInState(CString reply, int& inenable);
  int CMD_ParseDevAmrBps(CString reply, Amr_Bps_E& amrbps);

 private:
  // 1 when chn selects the "-chn" form of a command.
  static int CMD_UsesChannel(const CString& chn);
  // Sends "audiocfg -act list" or, for a channel with "/", its "-chn" form.
  int CMD_ListAudio(const CString& chn, CString& reply);
};
