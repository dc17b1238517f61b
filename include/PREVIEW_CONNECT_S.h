// The host's record for a direct connection to a device channel.
#pragma once

#include "platform/types.h"

struct PREVIEW_CONNECT_S {
  HWND hMsgWnd;           // receives the session notices
  HWND hDrawWnd;          // the live view draws here (the session does not use it)
  int nConnectType;       // Connect_Type
  int nPort;              // the device's TCP port for the session
  char szStreamName[260];
  char szDevIP[260];      // dotted IPv4 text or a host name
  char szUserName[260];
  char szPassword[260];
  char szDDNS[260];       // when not empty, the address that is connected to
  int nReserved;          // not read by the session
};
