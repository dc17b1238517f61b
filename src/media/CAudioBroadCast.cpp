// Voice broadcast: one sending thread encodes the PCM of each 100 ms pass
// once per AMR mode in use and writes each member's frames on its own TCP
// connection.
//
// Threads: the host calls add, delete and query members; the sending thread
// encodes, sends and refreshes the list. The list lives under its lock, each
// pass works on a copy taken under it, and every window message is sent or
// posted with the lock released. A member's socket sits in a shared holder:
// the host only marks it closed and shuts it down, and the last user of the
// holder (the list entry or the pass's copy) closes it, so a descriptor
// number is never reused while the thread may still write to it.
#include "CAudioBroadCast.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "CAmrEncoder.h"
#include "CDxAudioIn.h"
#include "TraceSite.h"
#include "platform/kernel.h"
#include "platform/socket.h"
#include "platform/timer.h"
#include "platform/window.h"

namespace {

constexpr int kPcmBlock = 1600;      // 100 ms of 8 kHz 16-bit mono
constexpr int kAccumulator = 8000;   // PCM waiting to be encoded
constexpr int kFrameBytes = 320;     // 20 ms
constexpr int kFrameRoom = 32;       // the most one AMR frame takes
constexpr int kOutputBytes = 4096;
constexpr int kModes = 8;
constexpr int kSelectSeconds = 3;
constexpr DWORD kConnectMs = 20000;
constexpr int kSendBuffer = 8 * 1024;  // a stalled device shows within a few passes
constexpr UINT kDefaultPort = 8004;

// Encoded frames of one mode for one pass.
struct OutputRecord {
  int bUsed;
  BYTE data[kOutputBytes];
  int nLength;
};

// What a pass needs of one member, copied under the list lock.
struct PassMember {
  CString strDevIP;
  CString strChannel;
  eAmrMode eMode;
  bool open;
  std::shared_ptr<NvsBroadCastConnection> conn;
};

CString MemberUrl(const CString& ip, const CString& channel) {
  CString s;
  s.Format("rtsp://%s/%s", ip.GetString(), channel.GetString());
  return s;
}

bool IsDroppedInput(UINT msg) {
  return (msg >= 0x100 && msg <= 0x109) || (msg >= 0x200 && msg <= 0x20E);
}

}  // namespace

// ---- shared state -------------------------------------------------------------

struct NvsBroadCastConnection {
  explicit NvsBroadCastConnection(int s) : fd(s) {}
  ~NvsBroadCastConnection() {
    if (fd >= 0) closesocket(fd);
  }
  NvsBroadCastConnection(const NvsBroadCastConnection&) = delete;
  NvsBroadCastConnection& operator=(const NvsBroadCastConnection&) = delete;

  // The host closes it: the sending thread then skips it without a trace.
  void HostClose() {
    hostClosed.store(true);
    NvsShutdownSocket(fd);
  }

  const int fd;
  std::atomic<bool> hostClosed{false};
};

struct CAudioBroadCast::Shared {
  CDxAudioIn audioIn;
  BYTE pcm[kPcmBlock] = {};        // the last block taken (sending thread only)
  std::mutex lock;                 // the member list and the fields below it
  std::vector<ABC_MEMBER_S> members;
  bool membersRemoved = false;
  std::atomic<HWND> wnd{nullptr};
};

struct CAudioBroadCast::Run {
  std::atomic<LONG> running{1};
  std::atomic<bool> ended{false};
  NvsSendStop sendStop;  // the thread's sends: withdrawn once the thread is told to stop
  HANDLE hThread = nullptr;
  std::shared_ptr<Shared> shared;
};

namespace {

using Shared = CAudioBroadCast::Shared;
using Run = CAudioBroadCast::Run;

int SelectSocket(int s, int seconds, int forWrite) {
  int r = NvsWaitSocket(s, static_cast<DWORD>(seconds) * 1000u, forWrite);
  if (r == 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CAudioBroadCast::Socket_Select time out");
  } else if (r < 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CAudioBroadCast::Socket_Select error %d", WSAGetLastError());
  }
  return r;
}

// Sends 0x468 for each text from the sending thread (stopped sends give up).
void ReportRemoved(Run& run, const std::vector<CString>& texts) {
  HWND w = run.shared->wnd.load();
  for (const CString& t : texts) {
    if (!IsWindow(w)) break;
    CString text(t);
    NvsSendMessageStoppable(w, WM_BROADCASTMEMBER, reinterpret_cast<WPARAM>(&text), 0, run.sendStop);
  }
}

void RefreshList(Run& run) {
  Shared& sh = *run.shared;
  std::vector<CString> removed;
  std::vector<std::shared_ptr<NvsBroadCastConnection>> released;  // closed after the lock
  bool postEmpty = false;
  {
    std::lock_guard<std::mutex> g(sh.lock);
    if (sh.members.empty() && sh.membersRemoved) {
      postEmpty = true;
      sh.membersRemoved = false;
    } else {
      for (size_t i = sh.members.size(); i-- > 0;) {
        if (sh.members[i].hSocket != -1) continue;
        removed.push_back(MemberUrl(sh.members[i].strDevIP, sh.members[i].strChannel));
        released.push_back(std::move(sh.members[i].pConnection));
        sh.members.erase(sh.members.begin() + static_cast<std::ptrdiff_t>(i));
        sh.membersRemoved = true;
      }
    }
  }
  released.clear();
  ReportRemoved(run, removed);
  if (postEmpty) PostMessage(sh.wnd.load(), WM_BROADCASTEMPTY, 0, 0);
}

// A send failure on the device's side: the connection is shut down and the
// entry marked closed; the holder closes it once the pass lets go.
void CloseOnFailure(Shared& sh, const PassMember& m, int err, int res) {
  NvsShutdownSocket(m.conn->fd);
  {
    std::lock_guard<std::mutex> g(sh.lock);
    for (ABC_MEMBER_S& e : sh.members) {
      if (e.pConnection == m.conn) e.hSocket = -1;
    }
  }
  NVS_TRACE(TRACE_LEVEL_WARN, "发送语音广播数据失败,结束当前连接IP= %s,Chn = %s Error = %d nRes = %d",
            m.strDevIP.GetString(), m.strChannel.GetString(), err, res);
}

enum class SendResult { Sent, Skipped, Failed };

// Sends one record whole within 3 s of the start of the wait: the stream
// has no framing, so a cut frame would shift every later one.
SendResult SendRecord(Shared& sh, const PassMember& m, const BYTE* data, int len) {
  const int fd = m.conn->fd;
  const uint64_t deadline = NvsMonotonicMs() + static_cast<uint64_t>(kSelectSeconds) * 1000u;
  int r = SelectSocket(fd, kSelectSeconds, 1);
  if (r <= 0) return SendResult::Skipped;
  int sent = 0;
  while (sent < len) {
    ssize_t n = ::send(fd, data + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<int>(n);
      continue;
    }
    int e = n < 0 ? errno : EPIPE;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      uint64_t now = NvsMonotonicMs();
      if (now < deadline) {
        NvsWaitSocket(fd, static_cast<DWORD>(deadline - now), 1);
        continue;
      }
      if (sent == 0) {
        NVS_TRACE(TRACE_LEVEL_WARN, "CAudioBroadCast::Socket_Select time out");
        return SendResult::Skipped;
      }
      if (m.conn->hostClosed.load()) return SendResult::Skipped;
      CloseOnFailure(sh, m, WSAETIMEDOUT, sent);
      return SendResult::Failed;
    }
    if (m.conn->hostClosed.load()) return SendResult::Skipped;
    CloseOnFailure(sh, m, NvsMapSocketErrno(e), static_cast<int>(n));
    return SendResult::Failed;
  }
  return SendResult::Sent;
}

void SendingLoop(Run& run) {
  Shared& sh = *run.shared;
  CAmrEncoder encoder;
  std::unique_ptr<BYTE[]> acc(new BYTE[kAccumulator]);
  int accLen = 0;
  std::unique_ptr<OutputRecord[]> out(new OutputRecord[kModes]);
  std::vector<PassMember> pass;

  while (run.running.load() != 0) {
    if (!sh.audioIn.GetPcmData(sh.pcm, kPcmBlock)) {
      Sleep(1);
      RefreshList(run);
      continue;
    }
    if (accLen + kPcmBlock > kAccumulator) {
      NVS_TRACE(TRACE_LEVEL_WARN, "pcm buffer overflow");
      accLen = 0;
      continue;
    }
    std::memcpy(acc.get() + accLen, sh.pcm, kPcmBlock);
    accLen += kPcmBlock;

    pass.clear();
    {
      std::lock_guard<std::mutex> g(sh.lock);
      for (const ABC_MEMBER_S& e : sh.members)
        pass.push_back({e.strDevIP, e.strChannel, e.eMode, e.hSocket != -1, e.pConnection});
    }

    for (int i = 0; i < kModes; ++i) {
      out[i].bUsed = 0;
      out[i].nLength = 0;
    }
    for (const PassMember& m : pass) {
      OutputRecord& rec = out[static_cast<int>(m.eMode)];
      if (rec.bUsed) continue;
      rec.bUsed = 1;
      for (int off = 0; off + kFrameBytes <= accLen && rec.nLength + kFrameRoom <= kOutputBytes;
           off += kFrameBytes) {
        int n = encoder.Encode(acc.get() + off, kFrameBytes, rec.data + rec.nLength, kFrameRoom, m.eMode);
        if (n < 1) {
          NVS_TRACE(TRACE_LEVEL_WARN, "amr encode fail");
          break;
        }
        rec.nLength += n;
      }
    }
    if (pass.empty()) {
      accLen = 0;
    } else {
      int whole = accLen - accLen % kFrameBytes;
      std::memmove(acc.get(), acc.get() + whole, static_cast<size_t>(accLen - whole));
      accLen -= whole;
    }

    for (const PassMember& m : pass) {
      if (run.running.load() == 0) break;
      if (!m.open || m.conn == nullptr || m.conn->hostClosed.load()) continue;
      const OutputRecord& rec = out[static_cast<int>(m.eMode)];
      if (rec.nLength <= 0) continue;
      if (SendRecord(sh, m, rec.data, rec.nLength) == SendResult::Failed) break;
    }
    pass.clear();  // the pass lets go of its holders before the refresh
    RefreshList(run);
  }
}

// Waits for the thread without a time limit while serving the calling
// thread's messages; keyboard and mouse input is dropped. false when the
// wait would deadlock (the caller handles a message the thread sent).
bool PumpJoin(HANDLE h) {
  bool quit = false;
  int quitCode = 0;
  bool joined = false;
  for (;;) {
    DWORD r = MsgWaitForMultipleObjects(1, &h, FALSE, INFINITE, QS_ALLINPUT);
    if (r == WAIT_OBJECT_0) {
      joined = true;
      break;
    }
    if (r == WAIT_OBJECT_0 + 1) {
      MSG msg;
      while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          quit = true;
          quitCode = static_cast<int>(msg.wParam);
          continue;
        }
        if (IsDroppedInput(msg.message)) continue;
        DispatchMessage(&msg);
      }
      continue;
    }
    break;  // would deadlock, or a failed wait
  }
  if (quit) PostQuitMessage(quitCode);  // the host's own loop still sees it
  return joined;
}

}  // namespace

// ---- object -------------------------------------------------------------------

CAudioBroadCast::CAudioBroadCast()
    : m_pShared(std::make_shared<Shared>()), m_nPort(kDefaultPort), m_eAmrMode(AMR_MR122) {}

CAudioBroadCast::~CAudioBroadCast() {
  DeleteAudioBroadCastGroup();
  std::vector<std::shared_ptr<Run>> left;
  {
    std::lock_guard<std::mutex> g(m_runLock);
    left.swap(m_stopped);
  }
  // Threads that could not be joined from inside their own message end on
  // their own; they hold the shared state until then.
  for (const std::shared_ptr<Run>& r : left) CloseHandle(r->hThread);
}

int CAudioBroadCast::SetMsgWnd(HWND hWnd) {
  if (!IsWindow(hWnd)) return 0;
  m_pShared->wnd.store(hWnd);
  return 1;
}

int CAudioBroadCast::SetAudioInDev(LPCTSTR strDevName) {
  CString name(strDevName);
  if (name.Compare(m_strAudioInDev) == 0) return 1;
  m_strAudioInDev = name;
  bool members;
  {
    std::lock_guard<std::mutex> g(m_pShared->lock);
    members = !m_pShared->members.empty();
  }
  if (!members) return 1;
  std::lock_guard<std::mutex> c(m_captureLock);
  CDxAudioIn& in = m_pShared->audioIn;
  in.Stop();
  in.SetAudioDevice(name);
  in.SetBitsPerSample(16);
  in.SetChannels(1);
  in.SetSamplesPerSecond(8000);
  return in.Start();
}

int CAudioBroadCast::InputData(const BYTE* pPcm, int nLen) { return m_pShared->audioIn.Write(pPcm, nLen); }

int CAudioBroadCast::AddAudioBroadCastMember(LPCTSTR strDevIP, LPCTSTR strChannel, UINT nPort, int bLocalAudioIn,
                                             eAmrMode eMode) {
  const int mode = static_cast<int>(eMode);
  if (mode < 0 || mode >= kModes || nPort == 0 || nPort > 65535 || strDevIP == nullptr || strChannel == nullptr)
    return 0;
  try {
    CString ip(strDevIP);
    CString channel(strChannel);
    {
      std::lock_guard<std::mutex> g(m_pShared->lock);
      m_strDevIP = ip;
      m_strChannel = channel;
      m_nPort = nPort;
      m_eAmrMode = eMode;
    }
    if (bLocalAudioIn != 0) StartAudioIn();
    if (!ConnectMember(ip, channel, nPort, eMode)) return 0;
    return StartAudioBroadCastThread();
  } catch (...) {
    return 0;
  }
}

int CAudioBroadCast::DelAudioBroadCastMember(LPCTSTR strDevIP, LPCTSTR strChannel) {
  if (strDevIP == nullptr || strChannel == nullptr) return 1;
  std::lock_guard<std::mutex> g(m_pShared->lock);
  for (ABC_MEMBER_S& m : m_pShared->members) {
    if (m.hSocket == -1 || m.strDevIP.Compare(strDevIP) != 0 || m.strChannel.Compare(strChannel) != 0) continue;
    if (m.pConnection) m.pConnection->HostClose();
    m.hSocket = -1;
  }
  return 1;
}

int CAudioBroadCast::IsAudioBroadCasting(LPCTSTR strDevIP, LPCTSTR strChannel) {
  if (strDevIP == nullptr || strChannel == nullptr) return 0;
  std::lock_guard<std::mutex> g(m_pShared->lock);
  for (const ABC_MEMBER_S& m : m_pShared->members) {
    if (m.hSocket != -1 && m.strDevIP.Compare(strDevIP) == 0 && m.strChannel.Compare(strChannel) == 0) return 1;
  }
  return 0;
}

int CAudioBroadCast::DeleteAudioBroadCastGroup() {
  CloseAllBroadCastSocket();
  StopAudioIn();
  StopAudioBroadCastThread();
  return 1;
}

int CAudioBroadCast::StartAudioIn() {
  {
    std::lock_guard<std::mutex> g(m_pShared->lock);
    if (!m_pShared->members.empty()) return 1;
  }
  std::lock_guard<std::mutex> c(m_captureLock);
  CDxAudioIn& in = m_pShared->audioIn;
  in.Stop();
  in.SetAudioDevice(m_strAudioInDev);
  in.SetBitsPerSample(16);
  in.SetChannels(1);
  in.SetSamplesPerSecond(8000);
  in.Start();
  return 1;
}

void CAudioBroadCast::StopAudioIn() {
  std::lock_guard<std::mutex> c(m_captureLock);
  m_pShared->audioIn.Stop();
}

int CAudioBroadCast::StartConnectABC() {
  CString ip, channel;
  UINT port;
  eAmrMode mode;
  {
    std::lock_guard<std::mutex> g(m_pShared->lock);
    ip = m_strDevIP;
    channel = m_strChannel;
    port = m_nPort;
    mode = m_eAmrMode;
  }
  return ConnectMember(ip, channel, port, mode);
}

int CAudioBroadCast::ConnectMember(CString ip, CString channel, UINT port, eAmrMode mode) {
  if (port == 0 || port > 65535 || static_cast<int>(mode) < 0 || static_cast<int>(mode) >= kModes) return 0;
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CAudioBroadCast::StartConnectABC Create Socket Failed.");
    return 0;
  }
  auto conn = std::make_shared<NvsBroadCastConnection>(s);  // closes s on every path below

  uint32_t addr = 0;
  if (NvsIsDottedIPv4(ip.GetString())) {
    addr = NvsInetAddr(ip.GetString());
  } else {
    if (ip.IsEmpty() || NvsResolveIPv4(ip.GetString(), &addr) != 0) return 0;
    ip = NvsInetNtoa(addr).c_str();
    std::lock_guard<std::mutex> g(m_pShared->lock);
    m_strDevIP = ip;
  }

  NvsSetSockOptInt(s, SOL_SOCKET, SO_SNDBUF, kSendBuffer);
  int err = NvsConnectTimeout(s, NvsMakeAddr(addr, static_cast<uint16_t>(port)), kConnectMs);
  if (err != 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CAudioBroadCast::StartConnectABC() : connect Failed. %s %d nErr = %d", ip.GetString(),
              static_cast<int>(port), err);
    return 0;
  }

  {
    std::lock_guard<std::mutex> g(m_pShared->lock);
    ABC_MEMBER_S m;
    m.strChannel = channel;
    m.strDevIP = ip;
    m.hSocket = s;
    m.eMode = mode;
    m.pConnection = conn;
    m_pShared->members.push_back(m);
  }
  NVS_TRACE(TRACE_LEVEL_WARN, "AddAudioBroadCastMember %d", static_cast<int>(mode));
  HWND w = m_pShared->wnd.load();
  if (IsWindow(w)) {
    CString text = MemberUrl(ip, channel);
    SendMessage(w, WM_BROADCASTMEMBER, reinterpret_cast<WPARAM>(&text), 1);
  }
  return 1;
}

void CAudioBroadCast::JoinStoppedThreads() {
  std::vector<std::shared_ptr<Run>> stopped;
  {
    std::lock_guard<std::mutex> g(m_runLock);
    stopped.swap(m_stopped);
  }
  std::vector<std::shared_ptr<Run>> left;
  for (std::shared_ptr<Run>& r : stopped) {
    if (PumpJoin(r->hThread)) {
      CloseHandle(r->hThread);
    } else {
      left.push_back(std::move(r));
    }
  }
  if (left.empty()) return;
  std::lock_guard<std::mutex> g(m_runLock);
  for (std::shared_ptr<Run>& r : left) m_stopped.push_back(std::move(r));
}

int CAudioBroadCast::StartAudioBroadCastThread() {
  JoinStoppedThreads();
  std::shared_ptr<Run> ended;
  int result = 1;
  {
    std::lock_guard<std::mutex> g(m_runLock);
    if (m_pRun && !m_pRun->ended.load()) return 1;
    ended = std::move(m_pRun);  // a thread that ended on its own is replaced
    auto run = std::make_shared<Run>();
    run->shared = m_pShared;
    {
      std::lock_guard<std::mutex> l(m_pShared->lock);
      m_pShared->membersRemoved = false;
    }
    auto* param = new std::shared_ptr<Run>(run);
    run->hThread = CreateThread(nullptr, 0, _AudioBroadCastThread, param, CREATE_SUSPENDED, nullptr);
    if (run->hThread == nullptr) {
      delete param;
      result = 0;
    } else {
      m_pRun = run;
      ResumeThread(run->hThread);
    }
  }
  if (ended) {
    WaitForSingleObject(ended->hThread, INFINITE);  // it has ended: no wait
    CloseHandle(ended->hThread);
  }
  return result;
}

void CAudioBroadCast::StopAudioBroadCastThread() {
  JoinStoppedThreads();
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> g(m_runLock);
    run = std::move(m_pRun);
  }
  if (!run) return;
  run->running.store(0);
  run->sendStop.Stop();
  if (PumpJoin(run->hThread)) {
    CloseHandle(run->hThread);
    return;
  }
  // From inside one of the thread's own messages: it ends once the handler
  // returns, and is joined at the next start, stop or destruction.
  std::lock_guard<std::mutex> g(m_runLock);
  m_stopped.push_back(std::move(run));
}

void CAudioBroadCast::CloseAllBroadCastSocket() {
  std::vector<CString> closed;
  std::vector<ABC_MEMBER_S> members;
  {
    std::lock_guard<std::mutex> g(m_pShared->lock);
    for (ABC_MEMBER_S& m : m_pShared->members) {
      if (m.hSocket == -1) continue;
      if (m.pConnection) m.pConnection->HostClose();
      m.hSocket = -1;
      closed.push_back(MemberUrl(m.strDevIP, m.strChannel));
    }
    members.swap(m_pShared->members);
  }
  members.clear();  // holders let go outside the lock
  HWND w = m_pShared->wnd.load();
  for (CString& text : closed) {
    if (!IsWindow(w)) break;
    SendMessage(w, WM_BROADCASTMEMBER, reinterpret_cast<WPARAM>(&text), 0);
  }
}

void CAudioBroadCast::RefreshBroadCastList() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> g(m_runLock);
    run = m_pRun;
  }
  if (run) {
    RefreshList(*run);
    return;
  }
  Run idle;  // no thread: the same refresh with plain sends
  idle.shared = m_pShared;
  RefreshList(idle);
}

int CAudioBroadCast::Socket_Select(int hSocket, int nTimeOutSec, int bWrite) {
  return SelectSocket(hSocket, nTimeOutSec, bWrite);
}

DWORD CAudioBroadCast::_AudioBroadCastThread(LPVOID pParam) {
  std::unique_ptr<std::shared_ptr<Run>> param(static_cast<std::shared_ptr<Run>*>(pParam));
  std::shared_ptr<Run> run = *param;
  param.reset();
  try {
    SendingLoop(*run);
  } catch (...) {
    NVS_TRACE(TRACE_LEVEL_WARN, "捕获到发送音频数据异常");
  }
  run->ended.store(true);
  return 0;
}
