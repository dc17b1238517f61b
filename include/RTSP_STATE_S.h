// The state block of a device session. The session-description fields are
// read directly by the session's owners after authentication.
#pragma once

#include "platform/types.h"

struct RTSP_STATE_S {
  int nCSeq;                  // taken and incremented by every request
  char szStreamName[256];
  int nRtspPort;              // 554 until a direct connection sets it
  int nLocalVideoPort;
  int nLocalAudioPort;
  int nServerVideoPort;
  int nServerAudioPort;
  int nABCPort;               // audio broadcast, 8004
  int nUpdatePort;            // 8006
  int nWebPort;               // 80
  int nHasAudio;              // 0 when the description has no audio
  char szDevIP[256];
  char szDDNS[256];
  char szMulticastIP[256];    // the "source=" of a multicast SETUP reply
  char szSession[64];         // the session identifier as the SETUP reply gave it
  char szURL[256];            // the request URL (may carry credentials; never traced)
  char szUserName[256];
  char szPassword[256];
  int hSocketRTSP;            // -1 when none
  int hSocketRTPV;
  int hSocketRTPA;
  int emRunState;             // RTP_RUNSTATE_E (accessed atomically)
  int emConnectType;          // Connect_Type
  HWND hMsgWnd;               // notice window
  UINT nMsgID;                // notice message number, 0x464 by default
  LONG_PTR lMsgUser;          // notice user value
  int emVEncFormat;           // VEncode_Format_E: 2 H.264, 4 MPEG-4, 5 Motion JPEG
  int emVEncType;             // VEncode_Type_E, 0..5
  char szCodec[256];          // "MP4S" by default
  int nWidth;
  int nHeight;
  int nFrameRate;
  int nAudioChannels;
  int nAudioSampleRate;
  int nAudioBits;
  int nAudioCodec;            // 7 G.711, 151 AMR
  DWORD dwLastActivityTick;   // last request activity (keep-alive measures from it)
  int nTaskKind;
  DWORD dwTaskValue;
  int nConnectKind;           // -1 none, 0 direct, 1 through a recorder
};
