// Socket helpers on POSIX sockets (see include/platform/socket.h).
#include "platform/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "platform/timer.h"

namespace {

std::atomic<int> g_wsaRefs{0};
thread_local int t_lastSocketError = 0;

void SetLastFromErrno(int err) { t_lastSocketError = NvsMapSocketErrno(err); }

std::mutex g_overrideLock;
// Keyed by the original address, both sides in network order. NvsSendTo does not look here; a
// caller asks NvsDatagramDestination first.
std::map<uint32_t, uint32_t> g_overrides;

}  // namespace

int WSAStartup(WORD version, WSADATA* data) {
  if (data) {
    memset(data, 0, sizeof(*data));
    data->wVersion = version;
    data->wHighVersion = MAKEWORD(2, 2);
    snprintf(data->szDescription, sizeof(data->szDescription), "%s", "POSIX sockets");
    snprintf(data->szSystemStatus, sizeof(data->szSystemStatus), "%s", "Running");
  }
  g_wsaRefs.fetch_add(1);
  return 0;
}

int WSACleanup() {
  // A plain decrement could take the count below 0 on an unmatched cleanup. The loop stops at 0,
  // and a failed exchange reloads cur.
  int cur = g_wsaRefs.load();
  while (cur > 0 && !g_wsaRefs.compare_exchange_weak(cur, cur - 1)) {
  }
  return 0;
}

BOOL AfxSocketInit(WSADATA* data) {
  WSADATA local;
  return WSAStartup(MAKEWORD(2, 2), data ? data : &local) == 0 ? TRUE : FALSE;
}

int NvsSocketLayerRefCount() { return g_wsaRefs.load(); }

int WSAGetLastError() { return t_lastSocketError; }
void WSASetLastError(int err) { t_lastSocketError = err; }

// Gives callers the WSA codes they compare against for the cases listed; any other errno passes
// through unchanged.
int NvsMapSocketErrno(int err) {
  switch (err) {
    case 0:
      return 0;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
      return WSAEWOULDBLOCK;
    case ENOBUFS:
      return WSAENOBUFS;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    default:
      return err;
  }
}

int closesocket(SOCKET s) {
  if (s < 0) {
    t_lastSocketError = EBADF;
    return SOCKET_ERROR;
  }
  if (::close(s) != 0) {
    SetLastFromErrno(errno);
    return SOCKET_ERROR;
  }
  return 0;
}

int ioctlsocket(SOCKET s, long cmd, unsigned long* arg) {
  if (cmd != (long)FIONBIO || !arg) {
    t_lastSocketError = EINVAL;
    return SOCKET_ERROR;
  }
  int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) {
    SetLastFromErrno(errno);
    return SOCKET_ERROR;
  }
  // Changes just the non-blocking bit and keeps the other flags as F_GETFL reported them.
  flags = *arg ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (fcntl(s, F_SETFL, flags) < 0) {
    SetLastFromErrno(errno);
    return SOCKET_ERROR;
  }
  return 0;
}

int NvsSetSockOptInt(SOCKET s, int level, int name, int value) {
  if (setsockopt(s, level, name, &value, sizeof(value)) != 0) {
    SetLastFromErrno(errno);
    return SOCKET_ERROR;
  }
  return 0;
}

int NvsSetLinger(SOCKET s, int onoff, int seconds) {
  linger l;
  l.l_onoff = onoff;
  l.l_linger = seconds;
  if (setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof(l)) != 0) {
    SetLastFromErrno(errno);
    return SOCKET_ERROR;
  }
  return 0;
}

// group and iface go into the request unconverted, so both must be in network order.
static int MulticastMembership(SOCKET s, uint32_t group, uint32_t iface, int opt) {
  ip_mreq m;
  memset(&m, 0, sizeof(m));
  m.imr_multiaddr.s_addr = group;
  m.imr_interface.s_addr = iface;
  if (setsockopt(s, IPPROTO_IP, opt, &m, sizeof(m)) != 0) {
    SetLastFromErrno(errno);
    return SOCKET_ERROR;
  }
  return 0;
}

int NvsJoinMulticast(SOCKET s, uint32_t group, uint32_t iface) {
  return MulticastMembership(s, group, iface, IP_ADD_MEMBERSHIP);
}

int NvsDropMulticast(SOCKET s, uint32_t group, uint32_t iface) {
  return MulticastMembership(s, group, iface, IP_DROP_MEMBERSHIP);
}

// Returns 1 when poll reports the socket, 0 on timeout and -1 on error. 1 can also mean a hang-up
// or a pending socket error, so the caller's next call on the socket has to be checked.
int NvsWaitSocket(SOCKET s, DWORD timeoutMs, int forWrite) {
  if (s < 0) {
    t_lastSocketError = EBADF;
    return -1;
  }
  pollfd p;
  p.fd = s;
  p.events = forWrite ? POLLOUT : POLLIN;
  p.revents = 0;
  // Waits against an absolute deadline on the layer's clock, so EINTR does
  // not stretch the wait and the test clock's speed applies.
  const bool forever = timeoutMs == INFINITE;
  const uint64_t deadline = NvsMonotonicMs() + timeoutMs;
  for (;;) {
    int64_t left = forever ? -1 : (int64_t)(deadline - NvsMonotonicMs());
    if (!forever && left < 0) left = 0;
    int slice = forever ? -1 : (int)(int64_t)NvsScaleTimeout((DWORD)left);
    if (slice > 0x7FFFFFFF || slice < -1) slice = 0x7FFFFFFF;
    int r = ::poll(&p, 1, slice);
    if (r > 0) {
      if (p.revents & POLLNVAL) {
        t_lastSocketError = EBADF;
        return -1;
      }
      return 1;
    }
    if (r == 0) {
      // poll can return before the deadline, since its slice is scaled and capped. A timeout is
      // reported only after a poll made with no time left, so a timeout of 0 still polls once.
      if (left == 0) return 0;
      continue;
    }
    if (errno == EINTR) continue;
    SetLastFromErrno(errno);
    return -1;
  }
}

// Returns 0 or an error code, not SOCKET_ERROR. After a timeout the attempt itself is not
// cancelled.
int NvsConnectTimeout(SOCKET s, const sockaddr_in& to, DWORD timeoutMs, int keepNonBlocking) {
  int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) {
    SetLastFromErrno(errno);
    return t_lastSocketError;
  }
  // With keepNonBlocking 0 the socket ends up blocking, whatever mode it came in with. Errors are
  // saved before this runs, since its fcntl may change errno.
  auto restore = [&]() {
    if (!keepNonBlocking) fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
  };
  int r = ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  if (r == 0) {
    restore();
    return 0;
  }
  // An interrupted connect carries on in the background, so EINTR is waited out like EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) {
    SetLastFromErrno(errno);
    restore();
    return t_lastSocketError;
  }
  int w = NvsWaitSocket(s, timeoutMs, 1);
  if (w == 0) {
    t_lastSocketError = WSAETIMEDOUT;
    restore();
    return WSAETIMEDOUT;
  }
  if (w < 0) {
    int e = t_lastSocketError;
    restore();
    return e ? e : -1;
  }
  // Writable only means that the attempt is over; a refused connection gets here too, and SO_ERROR
  // tells the two apart.
  int soerr = 0;
  socklen_t len = sizeof(soerr);
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
  restore();
  if (soerr != 0) {
    SetLastFromErrno(soerr);
    return t_lastSocketError;
  }
  return 0;
}

int NvsSend(SOCKET s, const void* data, int len) {
  if (len < 0 || (!data && len > 0)) {
    t_lastSocketError = EINVAL;
    return SOCKET_ERROR;
  }
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE, which
    // would by default end the process.
    ssize_t n = ::send(s, data, (size_t)len, MSG_NOSIGNAL);
    if (n >= 0) return (int)n;
    if (errno == EINTR) continue;
    SetLastFromErrno(errno);
    return SOCKET_ERROR;
  }
}

int NvsSendAll(SOCKET s, const void* data, int len, DWORD timeoutMs) {
  if (len < 0 || (!data && len > 0)) {
    t_lastSocketError = EINVAL;
    return SOCKET_ERROR;
  }
  const char* p = static_cast<const char*>(data);
  int sent = 0;
  while (sent < len) {
    ssize_t n = ::send(s, p + sent, (size_t)(len - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += (int)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The timeout applies to each wait, not to the whole call: with 1000 ms, three stalls of 900
      // ms each still succeed. On failure some of the data may already have been sent.
      int w = NvsWaitSocket(s, timeoutMs, 1);
      if (w > 0) continue;
      if (w == 0) t_lastSocketError = WSAETIMEDOUT;
      return SOCKET_ERROR;
    }
    SetLastFromErrno(n < 0 ? errno : EPIPE);
    return SOCKET_ERROR;
  }
  return len;
}

int NvsSendTo(SOCKET s, const void* data, int len, const sockaddr_in& to) {
  if (len < 0 || (!data && len > 0)) {
    t_lastSocketError = EINVAL;
    return SOCKET_ERROR;
  }
  for (;;) {
    ssize_t n = ::sendto(s, data, (size_t)len, MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (n >= 0) return (int)n;
    if (errno == EINTR) continue;
    SetLastFromErrno(errno);
    return SOCKET_ERROR;
  }
}

// Returns the bytes received, NVS_DATAGRAM_DROPPED or SOCKET_ERROR. from may be null, and is
// otherwise zeroed before the receive.
int NvsRecvFrom(SOCKET s, void* buf, int len, sockaddr_in* from) {
  if (len < 0 || (!buf && len > 0)) {
    t_lastSocketError = EINVAL;
    return SOCKET_ERROR;
  }
  sockaddr_in local;
  sockaddr_in* src = from ? from : &local;
  memset(src, 0, sizeof(*src));
  iovec iov;
  iov.iov_base = buf;
  iov.iov_len = (size_t)len;
  msghdr msg;
  memset(&msg, 0, sizeof(msg));
  msg.msg_name = src;
  msg.msg_namelen = sizeof(*src);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  for (;;) {
    ssize_t n = ::recvmsg(s, &msg, 0);
    if (n >= 0) {
      // recvmsg is used for this flag. A 1500-byte datagram read into 1400 bytes loses its tail,
      // so it is reported as dropped, not as 1400 good bytes.
      if (msg.msg_flags & MSG_TRUNC) {
        t_lastSocketError = WSAEMSGSIZE;
        return NVS_DATAGRAM_DROPPED;
      }
      return (int)n;
    }
    if (errno == EINTR) continue;
    SetLastFromErrno(errno);
    return SOCKET_ERROR;
  }
}

void NvsShutdownSocket(SOCKET s) {
  if (s >= 0) ::shutdown(s, SHUT_RDWR);
}

void SleepUsecond(DWORD microseconds) {
  int64_t us = (int64_t)NvsScaleTimeoutUs(microseconds);
  timespec ts;
  ts.tv_sec = (time_t)(us / 1000000);
  ts.tv_nsec = (long)((us % 1000000) * 1000);
  // nanosleep writes the time left back into ts, so a signal does not restart the full sleep.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

uint32_t NvsInetAddr(const char* text) {
  if (!text) return INADDR_NONE;
  in_addr a;
  if (inet_aton(text, &a) == 0) return INADDR_NONE;
  return a.s_addr;
}

bool NvsIsDottedIPv4(const char* text) {
  if (!text) return false;
  // Exactly four parts of 1-3 digits, each 0-255, separated by single dots.
  int parts = 0;
  const char* p = text;
  while (true) {
    int digits = 0;
    int value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + (*p - '0');
      ++digits;
      ++p;
      // Ends a long run of digits before value can overflow.
      if (digits > 3) return false;
    }
    if (digits == 0 || value > 255) return false;
    ++parts;
    if (*p == '.') {
      // A dot after the fourth part, as in 1.2.3.4.5, is refused here; 1.2.3 leaves the loop with
      // parts at 3 and fails the last test.
      if (parts == 4) return false;
      ++p;
      continue;
    }
    break;
  }
  return parts == 4 && *p == '\0';
}

std::string NvsInetNtoa(uint32_t addrNetworkOrder) {
  char buf[INET_ADDRSTRLEN] = {0};
  in_addr a;
  a.s_addr = addrNetworkOrder;
  if (!inet_ntop(AF_INET, &a, buf, sizeof(buf))) return std::string();
  return std::string(buf);
}

namespace {
std::atomic<NvsResolveHook> g_resolveHook{nullptr};
}

void NvsSetResolveHook(NvsResolveHook hook) { g_resolveHook.store(hook); }

// Tries a dotted address first, then the hook, then the system resolver, so a literal address
// never reaches the hook. Errors are EINVAL, the hook's own code or an EAI_ code, and the last
// socket error is not set.
int NvsResolveIPv4(const char* host, uint32_t* addrNetworkOrder) {
  if (!host || !*host || !addrNetworkOrder) return EINVAL;
  if (NvsIsDottedIPv4(host)) {
    *addrNetworkOrder = NvsInetAddr(host);
    return 0;
  }
  if (NvsResolveHook hook = g_resolveHook.load()) return hook(host, addrNetworkOrder);
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  // Limits the results to IPv4, which the cast to sockaddr_in below depends on. The first result
  // is used.
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  int r = getaddrinfo(host, nullptr, &hints, &res);
  if (r != 0 || !res) {
    if (res) freeaddrinfo(res);
    return r ? r : EAI_NONAME;
  }
  *addrNetworkOrder = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return 0;
}

sockaddr_in NvsMakeAddr(uint32_t addrNetworkOrder, uint16_t portHostOrder) {
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addrNetworkOrder;
  a.sin_port = htons(portHostOrder);
  return a;
}

int NvsGetIpAddrTable(std::vector<NVS_IPADDR_ROW>& rows) {
  rows.clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return errno ? errno : -1;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs can list an interface without an address. Loopback and inactive interfaces are
    // not filtered out, and one with two IPv4 addresses gives two rows.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    NVS_IPADDR_ROW row;
    row.dwAddr = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    row.dwMask = i->ifa_netmask ? reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr : 0;
    row.name = i->ifa_name ? i->ifa_name : "";
    rows.push_back(row);
  }
  freeifaddrs(list);
  return 0;
}

void NvsSetDatagramDestinationOverride(uint32_t fromNetworkOrder, uint32_t toNetworkOrder) {
  std::lock_guard<std::mutex> g(g_overrideLock);
  g_overrides[fromNetworkOrder] = toNetworkOrder;
}

void NvsClearDatagramDestinationOverrides() {
  std::lock_guard<std::mutex> g(g_overrideLock);
  g_overrides.clear();
}

uint32_t NvsDatagramDestination(uint32_t addrNetworkOrder) {
  std::lock_guard<std::mutex> g(g_overrideLock);
  auto it = g_overrides.find(addrNetworkOrder);
  // One step only: with A mapped to B and B to C, asking for A gives B. An address without an
  // entry comes back unchanged.
  return it == g_overrides.end() ? addrNetworkOrder : it->second;
}
