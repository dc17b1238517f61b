// Shared pieces of the stored-recording tests: connection records, the
// persona of the simulated device, trace capture and small waits.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CDevVodProtocol.h"
#include "CTraceViewer.h"
#include "VodRecords.h"
#include "devicesim/vod.h"
#include "platform/testhooks.h"

class CDevVodProtocolTestPeer {
 public:
  // Keeps a reference, so the protocol object must outlive the peer.
  explicit CDevVodProtocolTestPeer(CDevVodProtocol& s) : s(s) {}
  int MediaType(const CString& d) { return s.RTSP_HandleMediaType(d); }
  int CheckSeq(const CString& r, int seq) { return s.RTSP_CheckRTSPSEQ(r, seq); }
  int CSeq() { return s.m_nCSeq.load(); }
  // Hands out the pointer without copying the text; a test that compares an old with a new session
  // must copy the first one.
  const char* Session() { return s.m_szSession; }
  int HasAudio() { return s.m_bHasAudio; }
  // Each load() stands alone, so window, id and value read one after another need not belong to
  // the same moment.
  HWND MsgWnd() { return s.m_hMsgWnd.load(); }
  UINT MsgId() { return s.m_nMsgID.load(); }
  long MsgValue() { return s.m_lMsgValue.load(); }
  const char* Url() { return s.m_szURL; }
  CDevVodProtocol& s;
};

namespace vodtest {

inline VOD_CONNECT_S Conn(uint16_t port, const char* name, const char* user = "", const char* pass = "",
                          HWND msg = nullptr) {
  VOD_CONNECT_S r;
  // Zeroes the whole record first, so fields not set below are 0. snprintf then cuts text that is
  // too long for its field and still terminates it.
  std::memset(&r, 0, sizeof(r));
  r.hMsgWnd = msg;
  r.nPort = port;
  std::snprintf(r.szDevIP, sizeof(r.szDevIP), "%s", "127.0.0.1");
  std::snprintf(r.szUserName, sizeof(r.szUserName), "%s", user);
  std::snprintf(r.szPassword, sizeof(r.szPassword), "%s", pass);
  std::snprintf(r.szFileName, sizeof(r.szFileName), "%s", name);
  return r;
}

// The draw window comes before the message window; both are HWND, so swapped arguments still
// compile.
inline VOD_FILE_CONNECT_S FileConn(uint16_t port, const char* name, HWND draw = nullptr, HWND msg = nullptr,
                                   const char* user = "", const char* pass = "") {
  VOD_FILE_CONNECT_S r;
  std::memset(&r, 0, sizeof(r));
  r.hMsgWnd = msg;
  r.hDrawWnd = draw;
  r.nPort = port;
  std::snprintf(r.szDevIP, sizeof(r.szDevIP), "%s", "127.0.0.1");
  std::snprintf(r.szUserName, sizeof(r.szUserName), "%s", user);
  std::snprintf(r.szPassword, sizeof(r.szPassword), "%s", pass);
  std::snprintf(r.szFileName, sizeof(r.szFileName), "%s", name);
  return r;
}

// A loopback port where nothing listens: bound once, then closed.
inline uint16_t RefusedPort() {
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
  // result is 0 if either call fails. Nothing reserves the port after close, so use it soon.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    a.sin_port = 0;
  close(fd);
  return ntohs(a.sin_port);
}

// Connects, describes and starts the stream with a 1 s time-out.
inline ::testing::AssertionResult Streaming(CDevVodProtocol& s, uint16_t port, const char* name) {
  // The time-out is set before connecting so that it is in place for every step below. The first
  // nonzero return ends the sequence, and its code goes into the failure message behind the step's
  // name.
  s.RTSP_SetTimeOut(1);
  VOD_CONNECT_S c = Conn(port, name);
  if (int r = s.RTSP_Connect(&c)) return ::testing::AssertionFailure() << "connect " << r;
  if (int r = s.RTSP_MakeAuthentication()) return ::testing::AssertionFailure() << "describe " << r;
  if (int r = s.RTSP_MakeAVStream()) return ::testing::AssertionFailure() << "stream " << r;
  return ::testing::AssertionSuccess();
}

// Calls f about every 5 ms on the test's own thread, so f must bear being repeated. The steady
// clock keeps the limit unaffected by changes of the system time.
inline bool WaitUntil(const std::function<bool()>& f, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline catches a condition that came true during the final sleep;
  // with ms = 0 it is the only call.
  return f();
}

// Every trace line written while it lives.
class TraceCapture {
 public:
  TraceCapture() { m_viewer.Create(CTraceViewer::SINK_CAPTURE); }
  ~TraceCapture() { m_viewer.Close(); }
  std::string All() const {
    std::string out;
    // Each captured line gets a newline, so a text given to Has() can span two lines if it
    // contains "\n".
    for (const std::string& s : m_viewer.GetCaptured()) out += s + "\n";
    return out;
  }
  bool Has(const std::string& text) const { return All().find(text) != std::string::npos; }

 private:
  CTraceViewer m_viewer;
};

// nth counts from 0 among requests of this method only: after OPTIONS, DESCRIBE, OPTIONS, asking
// for OPTIONS with nth 1 gives the third request. Too few matches give an empty string.
inline std::string Raw(const devicesim::VodRecord& r, const std::string& method, size_t nth = 0) {
  size_t k = 0;
  for (const auto& q : r.requests) {
    if (q.request.method != method) continue;
    if (k++ == nth) return q.request.raw;
  }
  return "";
}

}  // namespace vodtest
