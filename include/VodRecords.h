// Records and callback types of the stored-recording player.
#pragma once

#include <cstdint>

#include "RTSPCallbacks.h"
#include "platform/types.h"

// The host's record: the layout of VOD_CONNECT_S. The player overwrites the
// last two words with its own packet handler; a host leaves them 0.
struct VOD_FILE_CONNECT_S {
  HWND hMsgWnd;
  HWND hDrawWnd;
  int32_t nPort;
  char szDevIP[260];
  char szUserName[260];
  char szPassword[260];
  char szDDNS[260];
  char szFileName[260];
  RTPDataCallBack pfnRTPData;
  void* pUser;
};

// Given to the decode callback.
struct FRAME_INFO {
  int32_t nWidth;      // 0 for audio
  int32_t nHeight;     // 0 for audio
  uint32_t dwTimeStamp;  // RTP timestamp of the frame
  int32_t nType;       // 5 picture (YUV 4:2:0), 7 G.711 as PCM, 8 AMR as PCM
  int32_t nFrameRate;
};

// Given to the raw-data callback.
struct RAW_INFO {
  int32_t nWidth;      // 0 for audio
  int32_t nHeight;     // 0 for audio
  uint32_t dwTimeStamp;
  int32_t nType;       // video: 1 H.264, 2 MPEG-4, 3 JPEG (1 otherwise); audio: 10 G.711, 11 AMR
  int32_t nKey;        // the frame's key flag; 0 for audio
  int32_t nFrameRate;
};

// Called as fn(second, data, size, info, first) on the session's receive
// thread; data and info are valid during the call only; the result is unused.
typedef long (*DecodeCallBack)(long second, BYTE* data, long size, FRAME_INFO* info, long first);
typedef long (*RawDataCallBack)(long second, BYTE* data, long size, RAW_INFO* info, long first);
