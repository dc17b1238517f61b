// The file-transfer client.

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>

#include "CSocketFileEx.h"
#include "TraceSite.h"
#include "platform/socket.h"
#include "platform/timer.h"
#include "recording/SocketFileAbort.h"

namespace {

constexpr DWORD kReplyWaitMs = 3000;    // each reply or piece of data
constexpr DWORD kConnectWaitMs = 5000;
constexpr DWORD kDrainSilenceMs = 1000;
constexpr DWORD kDrainLimitMs = 10000;  // continuous data ends the drain too
constexpr DWORD kSliceMs = 20;          // waits look at the abort flag this often
constexpr int kReplyMax = 260;

bool HasLineBreak(const CString& s) { return s.Find('\r') >= 0 || s.Find('\n') >= 0; }

// Blanks, then digits, into a saturating number; anything else gives 0.
unsigned long ParseNumber(const char* text, int n) {
  int i = 0;
  while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  uint64_t v = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    unsigned d = static_cast<unsigned>(text[i] - '0');
    // The test comes before the multiplication, so v * 10 + d cannot wrap. "42" goes 0, 4, 42; a
    // number too large sticks at UINT64_MAX for the rest of its digits.
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return static_cast<unsigned long>(v);
}

}  // namespace

// Only sets flags and leaves the socket open. A WaitReadable in progress sees m_bAbort at its next
// slice, while m_bOutOfStep makes later Request and Read calls fail and lets Disconnect skip the
// wait for a reply.
void NvsAbortSocketFile(CSocketFileEx* file) {
  if (file == nullptr) return;
  file->m_bAbort = true;
  file->m_bOutOfStep = true;
}

CSocketFileEx::CSocketFileEx() : m_hSocket(INVALID_SOCKET), m_nPort(0), m_bOutOfStep(false), m_bAbort(false) {}

CSocketFileEx::~CSocketFileEx() { Disconnect(); }

// Gives 1 when the socket is readable, 0 when ms ran out and -1 on an abort or a failed wait.
// Readable includes a close by the peer, which the caller then sees as recv giving 0.
int CSocketFileEx::WaitReadable(DWORD ms) {
  const DWORD start = GetTickCount();
  for (;;) {
    if (m_bAbort) return -1;
    DWORD spent = GetTickCount() - start;
    if (spent >= ms) return 0;
    // The last slice shrinks to the time left: with ms 3000 and 2990 spent, it waits 10 ms instead
    // of 20.
    DWORD slice = ms - spent < kSliceMs ? ms - spent : kSliceMs;
    int r = NvsWaitSocket(m_hSocket, slice, 0);
    if (r != 0) return r > 0 ? 1 : -1;
  }
}

// An empty parameter leaves out its whole line. READ with "4096" and "" ends in TCMD=READ and
// TPARAM0=4096, with no TPARAM1.
CString CSocketFileEx::MakeRequest(CString command, CString param0, CString param1) {
  CString text;
  text.Format("CMD * TRANSFERS/1.0\r\nAccept:text\r\nTCMD=%s\r\n", command.GetString());
  if (!param0.IsEmpty()) text.AppendFormat("TPARAM0=%s\r\n", param0.GetString());
  if (!param1.IsEmpty()) text.AppendFormat("TPARAM1=%s\r\n", param1.GetString());
  return text;
}

// Works on a local socket and stores it in m_hSocket only once connected, so each failure closes
// that socket and leaves the member untouched.
int CSocketFileEx::OpenTCP(CString host, int port) {
  if (port <= 0) port = 8010;
  if (port > 65535 || !NvsIsDottedIPv4(host)) {
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "ReConnect NVS %s nRes = %d", host.GetString(), EINVAL);
    return 0;
  }
  SOCKET s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s == INVALID_SOCKET) {
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "socket create fail\n");
    return 0;
  }
  // Set before the connect: the window is chosen during the handshake.
  if (NvsSetSockOptInt(s, SOL_SOCKET, SO_RCVBUF, 0x40000) != 0) {
    // Fetched before shutdown and closesocket, which may replace the error code.
    int err = WSAGetLastError();
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "ReConnect NVS %s nRes = %d", host.GetString(), err);
    ::shutdown(s, SHUT_RDWR);
    closesocket(s);
    // The connect that would follow on the closed socket fails the same way.
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "ReConnect NVS %s nRes = %d", host.GetString(), err);
    return 0;
  }
  sockaddr_in to = NvsMakeAddr(NvsInetAddr(host), static_cast<uint16_t>(port));
  int r = NvsConnectTimeout(s, to, kConnectWaitMs, 0);
  if (r != 0) {
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "ReConnect NVS %s nRes = %d", host.GetString(), r);
    ::shutdown(s, SHUT_RDWR);
    closesocket(s);
    return 0;
  }
  m_hSocket = s;
  return 1;
}

int CSocketFileEx::Connect() {
  if (m_hSocket != INVALID_SOCKET) return 1;
  return OpenTCP(m_strHost, m_nPort) && m_hSocket != INVALID_SOCKET ? 1 : 0;
}

int CSocketFileEx::Open(CString host, int port, CString command, CString param0, CString param1) {
  if (port <= 0) port = 8010;
  if (port > 65535) return 0;
  // A line break inside a value would add lines of its own to the request block. Testing here,
  // ahead of Connect, means a bad value opens no connection.
  if (HasLineBreak(command) || HasLineBreak(param0) || HasLineBreak(param1)) return 0;
  m_strHost = host;
  m_nPort = port;
  if (!Connect()) return 0;
  return Request(command, param0, param1, 1);
}

// With waitReply 0, a return of 1 means only that the block was sent. The caller must then read
// the answer itself, as Read and QueryNumber do, or the next request would take it for its own.
int CSocketFileEx::Request(CString command, CString param0, CString param1, int waitReply) {
  if (m_hSocket == INVALID_SOCKET || m_bOutOfStep) return 0;
  if (HasLineBreak(command) || HasLineBreak(param0) || HasLineBreak(param1)) return 0;
  CString text = MakeRequest(command, param0, param1);
  int sent = NvsSendAll(m_hSocket, text.GetString(), text.GetLength(), kReplyWaitMs);
  if (sent != text.GetLength()) {
    m_bOutOfStep = true;  // part of the block may have gone out
    return 0;
  }
  if (!waitReply) return 1;
  char reply[kReplyMax + 1];
  int r = WaitReadable(kReplyWaitMs);
  if (r <= 0) {
    m_bOutOfStep = true;  // the reply may still come
    return 0;
  }
  ssize_t n = ::recv(m_hSocket, reply, kReplyMax, 0);
  if (n <= 0) return 0;
  reply[n] = '\0';
  // Searches by length, so a zero byte in the reply does not hide a SUCCESS after it.
  return memmem(reply, static_cast<size_t>(n), "SUCCESS", 7) != nullptr ? 1 : 0;
}

// With readAll it loops until count bytes are in; without it, one recv is enough, however short.
// The time limit applies to each piece, so a slow but steady transfer may last far longer than 3
// s. On failure received still tells how many bytes were stored.
int CSocketFileEx::ReadEx(unsigned char* buffer, int count, int& received, int readAll) {
  received = 0;
  if (m_hSocket == INVALID_SOCKET || buffer == nullptr || count <= 0) return 0;
  int got = 0;
  do {
    int r = WaitReadable(kReplyWaitMs);
    if (r <= 0) {
      m_bOutOfStep = true;  // the rest may come late
      received = got;
      return 0;
    }
    ssize_t n = ::recv(m_hSocket, buffer + got, static_cast<size_t>(count - got), 0);
    if (n <= 0) {
      received = got;
      return 0;
    }
    got += static_cast<int>(n);
  } while (readAll && got < count);
  received = got;
  return 1;
}

int CSocketFileEx::Read(unsigned char* buffer, int count, int& received, int readAll) {
  received = 0;
  if (m_hSocket == INVALID_SOCKET || m_bOutOfStep || buffer == nullptr || count <= 0) return 0;
  CString n;
  n.Format("%d", count);
  if (!Request("READ", n, "", 0)) return 0;
  return ReadEx(buffer, count, received, readAll);
}

// Takes the answer from a single recv of at most 260 bytes. value is written only on success, so a
// failed query leaves the caller's number as it was.
int CSocketFileEx::QueryNumber(const char* command, unsigned long& value) {
  if (m_hSocket == INVALID_SOCKET || m_bOutOfStep) return 0;
  if (!Request(command, "", "", 0)) return 0;
  unsigned char reply[kReplyMax + 1];
  int received = 0;
  if (!ReadEx(reply, kReplyMax, received, 0)) return 0;
  value = ParseNumber(reinterpret_cast<const char*>(reply), received);
  return 1;
}

int CSocketFileEx::GetFileLength(unsigned long& length) { return QueryNumber("LENGTH", length); }

int CSocketFileEx::GetFilePos(unsigned long& position) { return QueryNumber("POS", position); }

// Brings a connection back in step by discarding late data until a full second passes in silence.
// Any other end returns 0 and leaves m_bOutOfStep as it was, including an abort, since
// WaitReadable then gives -1 at once.
int CSocketFileEx::EraseTCPBufferData() {
  if (m_hSocket == INVALID_SOCKET) return 0;
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[0x100000]);
  if (!buf) return 0;
  const DWORD start = GetTickCount();
  for (;;) {
    // Checked between pieces, so the drain can overrun the limit by up to one silence wait.
    if (GetTickCount() - start >= kDrainLimitMs) return 0;
    int r = WaitReadable(kDrainSilenceMs);
    if (r == 0) break;  // silence: in step again
    if (r < 0) return 0;
    ssize_t n = ::recv(m_hSocket, buf.get(), 0x100000, 0);
    if (n <= 0) return 0;  // closed or failed
  }
  m_bOutOfStep = false;
  return 1;
}

// Also run by the destructor; once the socket is gone, further calls do nothing. In step, STOP
// waits up to 3 s for its reply, whose result does not matter because the socket is closed either
// way.
void CSocketFileEx::Disconnect() {
  if (m_hSocket == INVALID_SOCKET) return;
  if (!m_bOutOfStep) {
    Request("STOP", "", "", 1);
  } else {
    // Out of step: STOP goes out without waiting for its reply.
    CString text = MakeRequest("STOP", "", "");
    // Sent directly because Request refuses to work while m_bOutOfStep is set.
    NvsSend(m_hSocket, text.GetString(), text.GetLength());
  }
  ::shutdown(m_hSocket, SHUT_RDWR);
  closesocket(m_hSocket);
  m_hSocket = INVALID_SOCKET;
  // Belongs to the closed connection; left set, it would make Request refuse everything on the
  // next one.
  m_bOutOfStep = false;
}

void CSocketFileEx::Close() { Disconnect(); }
