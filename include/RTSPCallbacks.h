// Callback types of a device session.
#pragma once

#include "platform/types.h"

// Every RTP packet: isVideo 1 for video, 0 for audio. Called on the session's
// receive threads; the payload is valid during the call only.
typedef unsigned int (*RTPDataCallBack)(unsigned char* payload, int length, int isVideo, void* user);
// Video loss (0, 0), motion (1, 0) and alarm inputs (2, n).
typedef unsigned int (*AlarmCallBack)(unsigned int type, unsigned int param, void* user);
// Transparent serial data from the device.
typedef unsigned int (*TP09CallBack)(unsigned char* data, unsigned int length, void* user);
// Beside every window message of a session, also when no window is set.
typedef long (*NetMessageCallBack)(long id, long message, long wParam, long lParam, void* user);
