// Window message numbers that sessions and their owners send to host windows.
#pragma once

#include "platform/window.h"

#define WM_PACKETLOSS (WM_USER + 100)     // 0x464 session notice (replaceable)
#define WM_VIDEOLOSS (WM_USER + 101)      // 0x465
#define WM_ALARMIN (WM_USER + 102)        // 0x466, lParam the input number
#define WM_PTZREQ (WM_USER + 103)         // 0x467, wParam a heap CString* the receiver deletes
#define WM_BROADCASTMEMBER (WM_USER + 104)  // 0x468
#define WM_MOTIONDETECT (WM_USER + 105)   // 0x469
#define WM_NVSSEARCH (WM_USER + 106)      // 0x46A discovery reply (replaceable)
#define WM_BROADCASTEMPTY (WM_USER + 107) // 0x46B
#define WM_ALARMHOST (WM_USER + 108)      // 0x46C
#define WM_PREVIEWNODATA (WM_USER + 112)  // 0x470
#define WM_DEV_STATUS (WM_USER + 151)     // 0x497 recorder device state: wParam a heap CString* the receiver deletes, lParam Device_Status
#define WM_REC_STATUS (WM_USER + 152)     // 0x498 recording state: wParam a heap CString* the receiver deletes, lParam Record_Status
#define WM_DEV_NODATA (WM_USER + 154)     // 0x49A online device without data: wParam a char* owned by the recorder
#define WM_PLAYER_STOP (WM_USER + 200)    // 0x4C8 file player stop code in wParam, lParam 0
