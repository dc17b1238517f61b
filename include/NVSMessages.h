// Window message numbers that sessions and their owners send to host windows.
// All are posted (the sender does not wait) from the library's own threads;
// a handler runs on the thread that pumps the receiving window. A pointer in
// wParam is valid only during the handler unless the line says the receiver
// deletes it.
#pragma once

#include "platform/window.h"

// 0x464, to the message window (hMsgWnd), after lost data or a closed
// connection; a host may choose another number. wParam/lParam: the notice
// user value/0 when one is set; else, with no task kind, a CString* holding
// the session URL, owned by the session (read it before stopping the view)/2;
// else the task value/0. The
// view keeps running (IsConnected still gives 1): the host calls StopPreview.
#define WM_PACKETLOSS (WM_USER + 100)
#define WM_VIDEOLOSS (WM_USER + 101)      // 0x465
#define WM_ALARMIN (WM_USER + 102)        // 0x466, lParam the input number
#define WM_PTZREQ (WM_USER + 103)         // 0x467, wParam a heap CString* the receiver deletes
// 0x468, sent (not posted) by CAudioBroadCast: wParam a CString* holding
// "rtsp://<address>/<channel>", valid during the call; lParam 1 connected, 0 removed.
#define WM_BROADCASTMEMBER (WM_USER + 104)  // 0x468
#define WM_MOTIONDETECT (WM_USER + 105)   // 0x469
#define WM_NVSSEARCH (WM_USER + 106)      // 0x46A discovery reply (replaceable)
#define WM_BROADCASTEMPTY (WM_USER + 107) // 0x46B broadcast member list empty after removals, (0, 0)
#define WM_ALARMHOST (WM_USER + 108)      // 0x46C
// 0x470, to the live view's draw window (hDrawWnd), not the message
// window, when a connected view received nothing for about 60 s, then about
// every 60 s while it stays silent; wParam 0, lParam 0. The view keeps
// running: the host calls StopPreview.
#define WM_RTSP_ABNORMAL (WM_USER + 112)
#define WM_DEV_STATUS (WM_USER + 151)     // 0x497 recorder device state: wParam a heap CString* the receiver deletes, lParam Device_Status
#define WM_REC_STATUS (WM_USER + 152)     // 0x498 recording state: wParam a heap CString* the receiver deletes, lParam Record_Status
#define WM_DEV_NODATA (WM_USER + 154)     // 0x49A online device without data: wParam a char* owned by the recorder
#define WM_PLAYER_STOP (WM_USER + 200)    // 0x4C8 file player stop code in wParam, lParam 0
