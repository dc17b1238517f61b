// The interface a session's owner implements to hear of lost and closed
// connections. Owners must not, across CRTSPProtocol::RTSP_DisConnect, hold a
// lock that these calls take.
#pragma once

class IRtspEvent {
 public:
  // On every session notice, on the detecting thread, after the session
  // lock has been released: must not wait for a session thread.
  virtual void OnPacketLoss() = 0;
  // On the receive thread, when a receive fails after the connection was
  // closed under it by something other than this side's own stop.
  virtual void OnSocketClosedByServer() = 0;

 protected:
  // Sessions never delete their event sink.
  ~IRtspEvent() {}
};
