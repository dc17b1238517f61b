// Device discovery. One search is a State shared by the object and the
// search's threads, so a thread that is still inside a delivery never
// returns into a freed object. Stopping sets the atomic flag and the event,
// withdraws a delivery that has not begun, shuts the reply sockets down
// (which wakes blocked receives), joins the threads and only then closes the
// sockets. A stop made on the delivery thread itself (from the window's
// handler) hands that thread to a process-wide list that later stops join.
#include "CNVSSearch.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

#include "TextConvert.h"
#include "TraceSite.h"
#include "core/MaskSecrets.h"
#include "platform/kernel.h"
#include "platform/socket.h"
#include "platform/timer.h"
#include "platform/window.h"
#include "session/SearchReply.h"

namespace {

const size_t kReplyMax = 5120;       // bytes of one reply datagram
const size_t kQueueMax = 4096;       // replies waiting for delivery
const uint64_t kHoldBackMs = 5000;   // the oldest reply is delivered after this
const DWORD kPassMs = 1000;          // a delivery pass's wait
const int kMaxAddresses = 16;

// Threads of searches stopped from their own delivery thread; joined by the
// next stop or start of any search, or at exit.
struct Deferred {
  std::mutex mu;
  struct Entry {
    std::thread thread;
    DWORD layerId;  // its id in the window layer (0: unknown)
  };
  std::vector<Entry> threads;
  ~Deferred() { JoinAll(); }
  void Add(std::thread t, DWORD layerId) {
    std::lock_guard<std::mutex> g(mu);
    threads.push_back({std::move(t), layerId});
  }
  // Joins every thread but the calling one and those whose delivery the
  // calling thread is handling at this moment (they end when it returns).
  void JoinAll() {
    std::vector<std::thread> mine;
    {
      std::lock_guard<std::mutex> g(mu);
      for (auto it = threads.begin(); it != threads.end();) {
        bool busy = it->thread.get_id() == std::this_thread::get_id() ||
                    (it->layerId != 0 && NvsIsServingSendFrom(it->layerId));
        if (!busy) {
          mine.push_back(std::move(it->thread));
          it = threads.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& t : mine) t.join();
  }
};

Deferred& DeferredJoins() {
  static Deferred d;
  return d;
}

void AsciiUpper(std::string& s) { NvsSearchReplyUpper(s); }

std::atomic<int> g_threadNumbers{0};

}  // namespace

struct CNVSSearch::State {
  HWND window = nullptr;
  UINT msg = WM_NVSSEARCH;
  std::atomic<bool> stop{false};
  HANDLE stopEvent = nullptr;
  NvsSendStop sendStop;
  std::atomic<int> mudpSocket{INVALID_SOCKET};
  std::atomic<int> broadcastSocket{INVALID_SOCKET};
  std::thread delivery;
  std::atomic<DWORD> deliveryThreadId{0};  // the layer's id of the delivery thread
  int deliveryNumber = -1;
  std::thread receive[2];
  int receiveNumber[2] = {-1, -1};
  struct Reply {
    std::string text;
    uint64_t since;
  };
  std::deque<Reply> queue;
  bool overflowTraced = false;
  uint64_t lastOversizeTrace = 0;

  ~State() {
    if (stopEvent) CloseHandle(stopEvent);
  }
  void Push(std::string text) {
    std::lock_guard<std::mutex> g(CNVSSearch::m_threadLock);
    if (queue.size() >= kQueueMax) {
      if (!overflowTraced) NVS_TRACE(TRACE_LEVEL_WARN, "CNVSSearch: reply queue full, newer replies dropped");
      overflowTraced = true;
      return;
    }
    queue.push_back({std::move(text), NvsMonotonicMs()});
  }
  // A stop from another thread may come at any step of a start. The stop
  // flag turns under lifeLock, and a start publishes its sockets and
  // threads under it only while the flag is clear, so the stop closes and
  // joins everything the start made.
  std::mutex lifeLock;
  // Publishes a reply socket; a stopped search closes it here instead.
  bool AdoptSocket(std::atomic<int>& slot, int sock) {
    std::lock_guard<std::mutex> g(lifeLock);
    if (stop.load()) {
      ::close(sock);
      return false;
    }
    slot = sock;
    return true;
  }
  void ReceiveLoop(bool multicast);
  void DeliveryLoop();
};

void CNVSSearch::State::ReceiveLoop(bool multicast) {
  std::atomic<int>& sock = multicast ? mudpSocket : broadcastSocket;
  std::vector<char> buf(kReplyMax + 1);
  while (!stop.load() && sock.load() != INVALID_SOCKET) {
    std::memset(buf.data(), 0, buf.size());
    // MSG_TRUNC gives the datagram's real length: a reply longer than
    // 5120 bytes is dropped whole, never delivered cut short.
    ssize_t n = ::recvfrom(sock.load(), buf.data(), kReplyMax, MSG_TRUNC, nullptr, nullptr);
    if (stop.load()) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) continue;
    if (size_t(n) > kReplyMax) {
      uint64_t now = NvsMonotonicMs();
      if (lastOversizeTrace == 0 || now - lastOversizeTrace >= 10000) {
        NVS_TRACE(TRACE_LEVEL_WARN, "CNVSSearch: a reply of %ld bytes was dropped", long(n));
        lastOversizeTrace = now;
      }
      continue;
    }
    Push(NvsSearchReplyReceived(buf.data(), size_t(n), !multicast));
  }
  NVS_TRACE(TRACE_LEVEL_ERROR, "%s", multicast ? "UDP组播搜索设备退出..." : "UDP广播搜索设备退出...");
}

void CNVSSearch::State::DeliveryLoop() {
  deliveryThreadId = GetCurrentThreadId();
  size_t previous = 0;
  while (!stop.load() && IsWindow(window)) {
    size_t n;
    bool longWaited;
    {
      std::lock_guard<std::mutex> g(CNVSSearch::m_threadLock);
      n = queue.size();
      longWaited = n > 0 && NvsMonotonicMs() - queue.front().since >= kHoldBackMs;
    }
    if (n > 0 && (n == previous || longWaited)) {
      std::string text;
      {
        std::lock_guard<std::mutex> g(CNVSSearch::m_threadLock);
        if (queue.empty()) {
          previous = 0;
          continue;
        }
        text = std::move(queue.front().text);
        queue.pop_front();
      }
      AsciiUpper(text);
      CString reply(text.data(), int(text.size()));
      NvsSendMessageStoppable(window, msg, (WPARAM)&reply, 0, sendStop);
      previous = n - 1;
    } else {
      previous = n;
      WaitForSingleObject(stopEvent, kPassMs);
    }
  }
}

// Constant-initialised: safe before any constructor runs.
std::mutex CNVSSearch::m_threadLock;

CNVSSearch::CNVSSearch()
    : m_hMsgWnd(nullptr), m_nMsg(WM_NVSSEARCH), m_nDevicePort(8002), m_nMUDPPort(2010), m_nBroadcastPort(0) {}

CNVSSearch::~CNVSSearch() { StopSearch(); }

void CNVSSearch::SetPort(UINT nDevicePort, UINT nMUDPPort) {
  m_nDevicePort = nDevicePort;
  m_nMUDPPort = nMUDPPort;
}

int CNVSSearch::StartSearch(HWND hWnd, int emType, UINT nMsg) {
  if (!IsWindow(hWnd)) return 0;
  // Port 2010 would not bind twice: a running search is stopped first.
  StopSearch();
  m_hMsgWnd = hWnd;
  m_nMsg = nMsg;
  StartPostMsgThread();
  if (emType == DEV_SEARCH_MUDP) return StartMUDPSearch();
  if (emType == DEV_SEARCH_BROADCAST) return StartBroadCastSearch();
  StartMUDPSearch();
  StartBroadCastSearch();
  return 1;
}

int CNVSSearch::StartPostMsgThread() {
  std::shared_ptr<State> st = std::make_shared<State>();
  st->window = m_hMsgWnd;
  st->msg = m_nMsg;
  st->stopEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  st->deliveryNumber = ++g_threadNumbers;
  st->delivery = std::thread([st] { _PostMsgThread(st.get()); });
  std::lock_guard<std::mutex> g(m_objLock);
  m_state = st;
  return 0;
}

unsigned CNVSSearch::_PostMsgThread(void* pParam) {
  try {
    static_cast<State*>(pParam)->DeliveryLoop();
  } catch (...) {
    NVS_TRACE(TRACE_LEVEL_WARN, "catch CNVSSearch:_PostMsgThread!!!");
  }
  return 0;
}

unsigned CNVSSearch::_ReceiveMUDPSearchInfo(void* pParam) {
  try {
    static_cast<State*>(pParam)->ReceiveLoop(true);
  } catch (...) {
    NVS_TRACE(TRACE_LEVEL_WARN, "catch CNVSSearch::_ReceiveMUDPSearchInfo!!!");
  }
  return 0;
}

unsigned CNVSSearch::_ReceiveBroadCastSearchInfo(void* pParam) {
  try {
    static_cast<State*>(pParam)->ReceiveLoop(false);
  } catch (...) {
    NVS_TRACE(TRACE_LEVEL_WARN, "catch CNVSSearch::_ReceiveBroadCastSearchInfo!!!");
  }
  return 0;
}

int CNVSSearch::AllocLocalMUDPSearchPort(int& sock, UINT nPort) {
  sock = INVALID_SOCKET;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CNVSSearch::AllocLocalSearchPort Create Socket Failed. nErr = %d",
              NvsMapSocketErrno(errno));
    return 0;
  }
  sockaddr_in a = NvsMakeAddr(htonl(INADDR_ANY), uint16_t(nPort));
  if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CNVSSearch::AllocLocalSearchPort bind Socket Failed. nErr = %d",
              NvsMapSocketErrno(errno));
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
    return 0;
  }
  sock = s;
  return 1;
}

int CNVSSearch::AllocLocalSearchPort(int& sock, UINT& nPort) {
  if (!AllocLocalMUDPSearchPort(sock, 0)) return 0;
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CNVSSearch::AllocLocalSearchPort getsockname Failed. nErr = %d",
              NvsMapSocketErrno(errno));
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    sock = INVALID_SOCKET;
    return 0;
  }
  nPort = ntohs(a.sin_port);
  return 1;
}

int CNVSSearch::StartReceiveThread(int bMUDP) {
  std::shared_ptr<State> st;
  {
    std::lock_guard<std::mutex> g(m_objLock);
    st = m_state;
  }
  if (!st) return 0;
  std::lock_guard<std::mutex> g(st->lifeLock);
  if (st->stop.load()) return 0;
  int slot = st->receive[0].joinable() ? 1 : 0;
  if (st->receive[slot].joinable()) return 0;
  st->receiveNumber[slot] = ++g_threadNumbers;
  st->receive[slot] = std::thread([st, bMUDP] {
    if (bMUDP)
      _ReceiveMUDPSearchInfo(st.get());
    else
      _ReceiveBroadCastSearchInfo(st.get());
  });
  return 1;
}

int CNVSSearch::InitLocalIP() {
  m_vecLocalIP.clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  for (const std::string& a : NvsSearchLocalAddresses(list, kMaxAddresses)) m_vecLocalIP.push_back(CString(a.c_str()));
  freeifaddrs(list);
  return m_vecLocalIP.empty() ? 0 : 1;
}

std::vector<std::string> NvsSearchLocalAddresses(const ifaddrs* list, size_t max) {
  std::vector<std::string> out, loopback;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    std::string text = NvsInetNtoa(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    std::vector<std::string>& to = (i->ifa_flags & IFF_LOOPBACK) ? loopback : out;
    if (to.size() < max) to.push_back(text);
  }
  return out.empty() ? loopback : out;
}

namespace {

// Sends each text `repeat` times to addr:port, 50 ms after each address.
int SendRequests(const std::vector<std::string>& texts, uint32_t addr, UINT port, int repeat, bool broadcast) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  if (broadcast) {
    int one = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0) {
      NVS_TRACE(TRACE_LEVEL_WARN, "Start Search Set Sockopt Failed. Error = %d", NvsMapSocketErrno(errno));
      ::close(s);
      return 0;
    }
  }
  sockaddr_in to = NvsMakeAddr(NvsDatagramDestination(addr), uint16_t(port));
  for (const std::string& t : texts) {
    for (int k = 0; k < repeat; ++k) {
      if (NvsSendTo(s, t.data(), int(t.size()), to) < 1) {
        ::close(s);
        return 0;
      }
    }
    Sleep(50);
  }
  ::shutdown(s, SHUT_RDWR);
  ::close(s);
  return 1;
}

bool PortUsable(UINT port, const char* what) {
  if (port == 0 || port > 65535) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CNVSSearch: %s port %u is not usable", what, port);
    return false;
  }
  return true;
}

}  // namespace

int CNVSSearch::StartMUDPSearch() {
  std::shared_ptr<State> st;
  {
    std::lock_guard<std::mutex> g(m_objLock);
    st = m_state;
  }
  if (!st) return 0;
  if (!PortUsable(m_nDevicePort, "device") || !PortUsable(m_nMUDPPort, "reply")) return 0;
  int sock;
  if (!AllocLocalMUDPSearchPort(sock, m_nMUDPPort)) {
    NVS_TRACE(TRACE_LEVEL_WARN, "AllocLocalSearchPort Failed. Start Search Failed.");
    return 0;
  }
  if (!st->AdoptSocket(st->mudpSocket, sock)) return 0;
  if (!StartReceiveThread(1)) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CNVSSearch::StartReceiveThread Failed.");
    return 0;
  }
  if (!InitLocalIP()) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CNVSSearch::InitLocalIP Failed.");
    return 0;
  }
  std::vector<std::string> texts;
  for (const CString& ip : m_vecLocalIP) {
    CString t;
    t.Format("SEARCH * QXS/1.0 LOCALIP=%s#LOCALPORT=%d#", ip.GetString(), int(m_nMUDPPort));
    texts.push_back(t.GetString());
  }
  if (st->stop.load()) return 0;
  return SendRequests(texts, NvsInetAddr("230.230.230.230"), m_nDevicePort, 1, false);
}

int CNVSSearch::StartBroadCastSearch() {
  std::shared_ptr<State> st;
  {
    std::lock_guard<std::mutex> g(m_objLock);
    st = m_state;
  }
  if (!st) return 0;
  if (!PortUsable(m_nDevicePort, "device")) return 0;
  int sock;
  UINT port = 0;
  if (!AllocLocalSearchPort(sock, port)) {
    NVS_TRACE(TRACE_LEVEL_WARN, "AllocLocalSearchPort Failed. Start Search Failed.");
    return 0;
  }
  m_nBroadcastPort = port;
  if (!st->AdoptSocket(st->broadcastSocket, sock)) return 0;
  if (!StartReceiveThread(0)) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CNVSSearch::StartReceiveThread Failed.");
    return 0;
  }
  if (!InitLocalIP()) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CNVSSearch::InitLocalIP Failed.");
    return 0;
  }
  std::vector<std::string> texts;
  for (const CString& ip : m_vecLocalIP) {
    CString t;
    t.Format("SEARCH * QXS/1.0 nLOCALIP=%s#LOCALPORT=%d#", ip.GetString(), int(m_nBroadcastPort));
    texts.push_back(t.GetString());
  }
  if (st->stop.load()) return 0;
  return SendRequests(texts, NvsInetAddr("255.255.255.255"), m_nDevicePort, 2, true);
}

int CNVSSearch::StopSearch() {
  DeferredJoins().JoinAll();
  std::shared_ptr<State> st;
  {
    std::lock_guard<std::mutex> g(m_objLock);
    st = std::move(m_state);
  }
  if (st) {
    {
      std::lock_guard<std::mutex> g(st->lifeLock);
      st->stop = true;
    }
    if (st->stopEvent) SetEvent(st->stopEvent);
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "close m_hThread");
    st->sendStop.Stop();  // a delivery that has not begun is withdrawn
    if (st->delivery.joinable()) {
      DWORD id = st->deliveryThreadId.load();
      if (st->delivery.get_id() == std::this_thread::get_id() || (id != 0 && NvsIsServingSendFrom(id))) {
        // Called from the window's handling of a reply: the delivery
        // thread ends when the handler returns; a later stop or start
        // joins it.
        DeferredJoins().Add(std::move(st->delivery), id);
      } else {
        uint64_t t0 = NvsMonotonicMs();
        st->delivery.join();
        if (NvsMonotonicMs() - t0 > kPassMs) NVS_TRACE(TRACE_LEVEL_WARN, "CNVSSearch: delivery thread joined late");
      }
    }
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "close m_hRecvThread[0]=%d", st->receive[0].joinable() ? st->receiveNumber[0] : -1);
    // Shutting the reply sockets down wakes the blocked receives (an
    // unconnected UDP socket reports ENOTCONN but its recvfrom returns).
    int m = st->mudpSocket.load(), b = st->broadcastSocket.load();
    if (m != INVALID_SOCKET) ::shutdown(m, SHUT_RDWR);
    if (b != INVALID_SOCKET) ::shutdown(b, SHUT_RDWR);
    for (int i = 0; i < 2; ++i) {
      if (i == 1)
        NVS_TRACE(TRACE_LEVEL_VERBOSE, "close m_hRecvThread[1]=%d",
                  st->receive[1].joinable() ? st->receiveNumber[1] : -1);
      if (st->receive[i].joinable()) st->receive[i].join();
    }
    m = st->mudpSocket.exchange(INVALID_SOCKET);
    b = st->broadcastSocket.exchange(INVALID_SOCKET);
    if (m != INVALID_SOCKET) ::close(m);
    if (b != INVALID_SOCKET) ::close(b);
    {
      std::lock_guard<std::mutex> g(CNVSSearch::m_threadLock);
      st->queue.clear();
    }
    NVS_TRACE(TRACE_LEVEL_VERBOSE, "close thread end");
  }
  EmptySearchVector();
  return 1;
}

void CNVSSearch::EmptySearchVector() {
  std::shared_ptr<State> st;
  {
    std::lock_guard<std::mutex> g(m_objLock);
    st = m_state;
  }
  if (!st) return;
  std::lock_guard<std::mutex> g(CNVSSearch::m_threadLock);
  st->queue.clear();
}

void CNVSSearch::PushSearchVector(const CString& text) {
  std::shared_ptr<State> st;
  {
    std::lock_guard<std::mutex> g(m_objLock);
    st = m_state;
  }
  if (st) st->Push(std::string(text.GetString(), size_t(text.GetLength())));
}

CString CNVSSearch::PopSearchVector() {
  std::shared_ptr<State> st;
  {
    std::lock_guard<std::mutex> g(m_objLock);
    st = m_state;
  }
  if (!st) return CString();
  std::string text;
  {
    std::lock_guard<std::mutex> g(CNVSSearch::m_threadLock);
    if (st->queue.empty()) return CString();
    text = std::move(st->queue.front().text);
    st->queue.pop_front();
  }
  AsciiUpper(text);
  if (text.find("SEARCH") == std::string::npos) return CString();
  return CString(text.data(), int(text.size()));
}

DWORD CNVSSearch::GetSubnetMask() {
  std::vector<NVS_IPADDR_ROW> rows;
  if (NvsGetIpAddrTable(rows) != 0 || rows.empty()) return 0;
  return (rows[0].dwAddr & rows[0].dwMask) | ~rows[0].dwMask;
}

std::string NvsSearchReplyReceived(const char* bytes, size_t length, bool broadcast) {
  std::string text(bytes, length);
  if (broadcast) {
    // Broadcast replies come in UTF-8; the conversion stops at a zero byte.
    std::wstring wide = Utf8ToWide(text.c_str());
    text = WideToAnsi(wide.c_str());
  }
  return text;
}

// Only ASCII letters change; other bytes (a code page's characters) stay.
void NvsSearchReplyUpper(std::string& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
}
