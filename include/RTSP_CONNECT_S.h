// The record that opens a session; the session copies what it needs.
#pragma once

#include "NVR_CONNECT_S.h"
#include "PREVIEW_CONNECT_S.h"
#include "RTSPCallbacks.h"

struct RTSP_CONNECT_S {
  PREVIEW_CONNECT_S stPreview;  // direct connection
  NVR_CONNECT_S stNvr;          // connection through a recorder
  int nConnectKind;             // 0 direct, 1 through a recorder (not read by the session)
  RTPDataCallBack pfnRTPData;
  void* pUser;
};
