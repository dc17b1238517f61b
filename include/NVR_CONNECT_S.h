// The host's record for a connection to a channel relayed by a recorder.
#pragma once

#include "platform/types.h"

struct NVR_CONNECT_S {
  HWND hMsgWnd;
  HWND hDrawWnd;
  char szDDNS[260];        // when not empty, the address that is connected to
  char szNvrIP[260];       // the recorder's address
  int nPort;               // the recorder's TCP port
  char szStreamName[260];  // the stream name at the recorder
  int nConnectType;        // Connect_Type
};
