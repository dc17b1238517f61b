// Holds a session's exchange lock for one request and the read of its reply,
// so another thread's request on the same session cannot take the reply.
// Take it before, never while holding, the session lock.
#pragma once

#include "CRTSPProtocol.h"

class ExchangeGuard {
 public:
  explicit ExchangeGuard(CRTSPProtocol& session) : m_session(session) { m_session.RTSP_LockExchange(); }
  ~ExchangeGuard() { m_session.RTSP_UnlockExchange(); }
  ExchangeGuard(const ExchangeGuard&) = delete;
  ExchangeGuard& operator=(const ExchangeGuard&) = delete;

 private:
  CRTSPProtocol& m_session;
};
