// Connection record of a session to a recording stored on a device.
#pragma once

#include <cstdint>

#include "RTSPCallbacks.h"
#include "platform/types.h"

struct VOD_CONNECT_S {
  HWND hMsgWnd;               // becomes the session's notice window
  HWND hDrawWnd;              // not read by the session
  int32_t nPort;              // TCP port of the device's RTSP service
  char szDevIP[260];          // dotted IPv4 text or a host name (required)
  char szUserName[260];
  char szPassword[260];
  char szDDNS[260];           // when not empty, connected to instead of the address
  char szFileName[260];       // path of the recording on the device
  RTPDataCallBack pfnRTPData; // receives every RTP packet
  void* pUser;                // passed back to the callback
};
