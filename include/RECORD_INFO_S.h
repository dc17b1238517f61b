// The host's record for a recording service connection (CRecordSvr). Every
// text field must hold its terminating NUL within its 260 bytes.
#pragma once

#include "SessionTypes.h"
#include "platform/types.h"

struct RECORD_INFO_S {
  char szUserName[260];
  char szPassword[260];
  char szDevIP[260];      // address of the device
  char szDDNS[260];       // connect address when not empty
  char szStreamName[260];
  int nConnectType;       // Connect_Type: 0 UDP, 1 TCP interleaved, 2 multicast
  int nReserved;          // not read
  int nPort;              // RTSP port of the device
  HWND hMsgWnd;           // receives the session's loss notice
  UINT nMsgID;            // number of that notice
  unsigned long dwTaskId; // the host's number, carried by the notice
};
