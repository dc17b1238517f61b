// Transport and run-state numbers of a device session.
#pragma once

// The transport of a session's RTP.
enum Connect_Type {
  CONNECT_TYPE_UDP = 0,        // RTP over UDP unicast
  CONNECT_TYPE_TCP = 1,        // RTP interleaved on the RTSP TCP connection
  CONNECT_TYPE_MULTICAST = 2   // RTP over UDP multicast
};

// A session's run state. Commands may be sent in states 1 and 2 only.
enum RTP_RUNSTATE_E {
  RTP_RUNSTATE_IDLE = 0,           // not authenticated
  RTP_RUNSTATE_AUTHENTICATED = 1,  // DESCRIBE accepted, worker threads running
  RTP_RUNSTATE_STREAMING = 2       // SETUP and PLAY done
};

// The type argument of AlarmCallBack.
enum Msg_Type_Common_E {
  MSG_TYPE_VIDEOLOSS = 0,
  MSG_TYPE_MOTIONDETECT = 1,
  MSG_TYPE_ALARMIN = 2
};
