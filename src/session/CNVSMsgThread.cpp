// The alarm-message listener. Its thread waits in poll() rounds of at most
// 250 ms, so the stop and kill flags are seen promptly; each connection gets
// a receive deadline of 3 s, so a silent peer cannot hold the listener.
#include "CNVSMsgThread.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "TraceSite.h"
#include "core/MaskSecrets.h"
#include "platform/socket.h"
#include "platform/timer.h"
#include "platform/window.h"
#include "session/AlarmText.h"

namespace {

const int kTextMax = 260;             // bytes read from one connection
const DWORD kRoundMs = 250;           // longest wait between flag checks
const DWORD kReceiveDeadlineMs = 3000;
const DWORD kBackoffMs = 100;         // after accept fails for lack of resources
const size_t kKeepTexts = 64;         // texts whose pointers stay valid

void DeleteHeapString(UINT, WPARAM wParam, LPARAM) { delete reinterpret_cast<CString*>(wParam); }

// The text as a trace shows it: secrets masked, printed through "%s".
std::string ForTrace(const CString& text) { return MaskSecrets(std::string(text.GetString())); }

void CloseConnection(int fd) {
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace

CNVSMsgThread::CNVSMsgThread(HWND hMsgWnd, UINT nPort)
    : m_hMsgWnd(hMsgWnd),
      m_nPort(nPort),
      m_sListen(INVALID_SOCKET),
      m_bStop(0),
      m_bInitSuccess(0),
      m_bBusy(0),
      m_pMsgText(nullptr),
      m_sConn(INVALID_SOCKET) {
  m_texts.emplace_back(new CString());
  m_pMsgText = m_texts.back().get();
  // Declared before the host can resume the thread: a SuspendThread right
  // after ResumeThread must not find the thread running undeclared.
  DeclarePausePoints();
  if (m_hMsgWnd == nullptr) {
    NVS_TRACE(TRACE_LEVEL_WARN, "Recevie Message Windows Handle Invalide.");
    return;
  }
  if (!CreateListenSocket()) {
    NVS_TRACE(TRACE_LEVEL_WARN, "Create Listen Socket Failed.");
    return;
  }
  m_bInitSuccess = 1;
}

CNVSMsgThread::~CNVSMsgThread() {
  if (m_bStop.exchange(1) == 0) {
    // Wake the thread wherever it waits: the listen socket and the
    // connection being read are shut down; the join then replaces the
    // busy-flag poll.
    int s = m_sListen.load();
    if (s != INVALID_SOCKET) ::shutdown(s, SHUT_RDWR);
    std::lock_guard<std::mutex> g(m_connLock);
    if (m_sConn != INVALID_SOCKET) ::shutdown(m_sConn, SHUT_RDWR);
  }
  KillThread();
  DeleteListenSocket();
}

int CNVSMsgThread::InitInstance() { return CThreadEx::InitInstance(); }

int CNVSMsgThread::ExitInstance() { return 0; }

int CNVSMsgThread::IsInitSuccess() { return m_bInitSuccess.load(); }

int CNVSMsgThread::SetAllowedPeers(const std::vector<CString>& peers) {
  std::vector<uint32_t> addrs;
  for (const CString& p : peers) {
    if (!NvsIsDottedIPv4(p.GetString())) return 0;
    addrs.push_back(NvsInetAddr(p.GetString()));
  }
  std::lock_guard<std::mutex> g(m_lock);
  m_allowed = addrs;
  return 1;
}

int CNVSMsgThread::CreateListenSocket() {
  DeleteListenSocket();
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  int one = 1;
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CNVSMsgThread::CreateListenSocket setsockopt SO_REUSEADDR Failed. Err = %d",
              NvsMapSocketErrno(errno));
    ::close(s);
    return 0;
  }
  sockaddr_in a = NvsMakeAddr(htonl(INADDR_ANY), uint16_t(m_nPort & 0xFFFFu));
  if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CNVSMsgThread::CreateListenSocket bind Failed. Err = %d", NvsMapSocketErrno(errno));
    ::close(s);
    return 0;
  }
  if (::listen(s, 1024) != 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CNVSMsgThread::CreateListenSocket listen Failed. Err = %d", NvsMapSocketErrno(errno));
    ::close(s);
    return 0;
  }
  m_sListen = s;
  return 1;
}

int CNVSMsgThread::DeleteListenSocket() {
  int s = m_sListen.exchange(INVALID_SOCKET);
  if (s != INVALID_SOCKET) {
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
  }
  return 1;
}

int CNVSMsgThread::GetParam(const CString& strText, const CString& strBegin, const CString& strEnd, CString& strOut) {
  return NvsAlarmGetParam(strText, strBegin.GetString(), strEnd.GetString(), strOut);
}

bool CNVSMsgThread::Stopping() { return m_bStop.load() != 0 || NvsAtomicLoad(&m_bKill) != 0; }

bool CNVSMsgThread::WaitReadable(int fd, uint64_t deadlineMs) {
  for (;;) {
    if (Stopping()) return false;
    uint64_t now = NvsMonotonicMs();
    if (now >= deadlineMs) return false;
    uint64_t left = deadlineMs - now;
    int r = NvsWaitSocket(fd, DWORD(left < kRoundMs ? left : kRoundMs), 0);
    if (r != 0) return r > 0;
    PausePoint();
  }
}

void CNVSMsgThread::HandleConnection(int fd, uint32_t peer) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    bool allowed = m_allowed.empty();
    for (uint32_t a : m_allowed) allowed = allowed || a == peer;
    if (!allowed) {
      NVS_TRACE(TRACE_LEVEL_WARN, "CNVSMsgThread::Run refused a connection from %s", NvsInetNtoa(peer).c_str());
      return;
    }
  }
  // Read until the bytes hold "TYPE=" with a ";" after it, 260 bytes came,
  // the peer closed, or the deadline passed: a text may arrive in pieces.
  char buf[kTextMax];
  int have = 0;
  // Library milliseconds (the test clock runs both sides).
  const uint64_t deadline = NvsMonotonicMs() + kReceiveDeadlineMs;
  bool timedOut = false;
  while (have < kTextMax) {
    if (!WaitReadable(fd, deadline)) {
      timedOut = !Stopping();
      break;
    }
    ssize_t n = ::recv(fd, buf + have, size_t(kTextMax - have), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += int(n);
    if (NvsAlarmTextComplete(buf, size_t(have))) break;
  }
  if (have == 0) {
    if (timedOut) NVS_TRACE(TRACE_LEVEL_WARN, "CNVSMsgThread::Run no text within the deadline");
    return;
  }
  // The text ends at the first zero byte.
  CString text(buf, int(strnlen(buf, size_t(have))));
  if (timedOut) NVS_TRACE(TRACE_LEVEL_WARN, "CNVSMsgThread::Run text cut at the deadline: %s", ForTrace(text).c_str());
  Dispatch(text);
}

void CNVSMsgThread::Dispatch(const CString& text) {
  // Each message gets a text object of its own that later messages leave
  // alone; m_pMsgText is the newest.
  CString* slot;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_texts.emplace_back(new CString(text));
    slot = m_texts.back().get();
    m_pMsgText = slot;
    while (m_texts.size() > kKeepTexts) m_texts.pop_front();
  }
  UINT msg = 0;
  LPARAM lParam = 0;
  if (!NvsAlarmMessageFor(text, msg, lParam)) {
    // No kind, or one the listener does not know: skipped, and the
    // listener keeps listening.
    CString kind;
    if (GetParam(text, "TYPE=", ";", kind))
      NVS_TRACE(TRACE_LEVEL_WARN, "CNVSMsgThread::Run unknown message: %s", ForTrace(text).c_str());
    return;
  }
  if (msg == WM_PTZREQ) {
    // The receiver deletes the copy; the layer frees it when the post fails
    // or the window dies with the message queued.
    NvsPostOwnedMessage(m_hMsgWnd, WM_PTZREQ, (WPARAM) new CString(text), 0, &DeleteHeapString);
  } else {
    PostMessage(m_hMsgWnd, msg, (WPARAM)slot, lParam);
  }
}

int CNVSMsgThread::Run() {
  uint64_t lastResourceTrace = 0;
  while (m_bInitSuccess.load() == 1 && !Stopping()) {
    int s = m_sListen.load();
    if (s == INVALID_SOCKET) break;
    m_bBusy = 1;
    int r = NvsWaitSocket(s, kRoundMs, 0);
    if (r <= 0 || Stopping()) {
      m_bBusy = 0;
      if (r < 0 && !Stopping()) Sleep(kBackoffMs);
      PausePoint();
      continue;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    int fd = ::accept4(s, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      m_bBusy = 0;
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN) continue;
      // Out of descriptors or buffers: back off instead of spinning.
      uint64_t now = NvsMonotonicMs();
      if (now - lastResourceTrace >= 10000 || lastResourceTrace == 0) {
        NVS_TRACE(TRACE_LEVEL_WARN, "CNVSMsgThread::Run accept Failed. Err = %d", NvsMapSocketErrno(err));
        lastResourceTrace = now;
      }
      if (!Stopping()) Sleep(kBackoffMs);
      continue;
    }
    {
      std::lock_guard<std::mutex> g(m_connLock);
      m_sConn = fd;
    }
    // A stop that began before the connection was published is seen here;
    // one that begins later shuts the connection down.
    if (!Stopping()) HandleConnection(fd, peer.sin_addr.s_addr);
    {
      std::lock_guard<std::mutex> g(m_connLock);
      m_sConn = INVALID_SOCKET;
      CloseConnection(fd);
    }
    m_bBusy = 0;
    PausePoint();
  }
  m_bBusy = 0;
  return 0;
}
