// Socket helpers: the small set of socket services the library needs,
// on POSIX sockets. SOCKET is a plain descriptor; waits use poll(), so
// descriptors above FD_SETSIZE work; sends never raise SIGPIPE.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/types.h"

typedef int SOCKET;
#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)

#define SD_RECEIVE SHUT_RD
#define SD_SEND SHUT_WR
#define SD_BOTH SHUT_RDWR

// Error numbers the library tests by value. Everything else is errno.
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEMSGSIZE 10040
#define WSAENOBUFS 10055
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#ifndef ERROR_INSUFFICIENT_BUFFER
#define ERROR_INSUFFICIENT_BUFFER 122u
#endif

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
};
typedef WSADATA* LPWSADATA;

// Reference-counted start-up of the socket layer. Both are no-ops on this
// platform apart from the count; signal dispositions are never touched.
int WSAStartup(WORD version, WSADATA* data);
int WSACleanup();
BOOL AfxSocketInit(WSADATA* data = nullptr);
int NvsSocketLayerRefCount();

// The last socket error of the calling thread, mapped as described above.
int WSAGetLastError();
void WSASetLastError(int err);
// Maps an errno value to the number WSAGetLastError reports.
int NvsMapSocketErrno(int err);

int closesocket(SOCKET s);
#define FIONBIO_NVS 0x8004667E
#ifndef FIONBIO
#define FIONBIO FIONBIO_NVS
#endif
// Only FIONBIO is supported: *arg != 0 sets non-blocking mode.
int ioctlsocket(SOCKET s, long cmd, unsigned long* arg);

// setsockopt with an int value; returns 0 or SOCKET_ERROR (last error set).
int NvsSetSockOptInt(SOCKET s, int level, int name, int value);
int NvsSetLinger(SOCKET s, int onoff, int seconds);
// Joins/leaves an IPv4 multicast group on the given local interface
// (network-order addresses; INADDR_ANY for the default interface).
int NvsJoinMulticast(SOCKET s, uint32_t group, uint32_t iface);
int NvsDropMulticast(SOCKET s, uint32_t group, uint32_t iface);

// Waits until the socket is readable (forWrite 0) or writable (forWrite 1).
// Returns 1 when ready, 0 on time-out, -1 on error (last error set).
// A hang-up or error condition counts as ready so the caller's next recv
// or send reports it. Time-outs follow the layer's test clock.
int NvsWaitSocket(SOCKET s, DWORD timeoutMs, int forWrite);

// Non-blocking connect with a time-out, then a check of SO_ERROR, so a
// refusal is seen at once. Leaves the socket non-blocking when
// keepNonBlocking is 1, else restores blocking mode.
// Returns 0 on success, WSAETIMEDOUT on time-out, or the error number.
int NvsConnectTimeout(SOCKET s, const sockaddr_in& to, DWORD timeoutMs,
                      int keepNonBlocking = 0);

// One send() that never raises SIGPIPE.
int NvsSend(SOCKET s, const void* data, int len);
// Sends all of data, waiting (at most timeoutMs per stall) while the socket
// is full. Returns len, or SOCKET_ERROR (last error set).
int NvsSendAll(SOCKET s, const void* data, int len, DWORD timeoutMs = 10000);
int NvsSendTo(SOCKET s, const void* data, int len, const sockaddr_in& to);

// Receives one datagram. A datagram larger than len is dropped (not
// delivered cut short): the result is then NVS_DATAGRAM_DROPPED. Otherwise
// the byte count, or SOCKET_ERROR (last error set).
#define NVS_DATAGRAM_DROPPED (-2)
int NvsRecvFrom(SOCKET s, void* buf, int len, sockaddr_in* from);

// Stopping a worker that blocks on a socket: shut it down (wakes recv,
// accept, recvfrom and poll), join the worker, then close.
void NvsShutdownSocket(SOCKET s);

// Sleeps the given number of microseconds.
void SleepUsecond(DWORD microseconds);

// inet_addr-compatible parse (network order; INADDR_NONE on failure, the
// same value as "255.255.255.255").
uint32_t NvsInetAddr(const char* text);
// Strict dotted IPv4 check: exactly four decimal parts 0-255, nothing else.
bool NvsIsDottedIPv4(const char* text);
// Dotted text of a network-order address.
std::string NvsInetNtoa(uint32_t addrNetworkOrder);
// Resolves a host name or dotted address to one IPv4 address.
// Returns 0 on success, else a nonzero error.
int NvsResolveIPv4(const char* host, uint32_t* addrNetworkOrder);
// Test seam: replaces the name lookup of NvsResolveIPv4 for names that are
// not dotted text (NULL restores getaddrinfo), so tests never send a DNS
// query off the machine.
typedef int (*NvsResolveHook)(const char* host, uint32_t* addrNetworkOrder);
void NvsSetResolveHook(NvsResolveHook hook);
sockaddr_in NvsMakeAddr(uint32_t addrNetworkOrder, uint16_t portHostOrder);

struct NVS_IPADDR_ROW {
  uint32_t dwAddr;  // network order
  uint32_t dwMask;  // network order
  std::string name;
};
// The local IPv4 address table (loopback included). Returns 0, or
// ERROR_INSUFFICIENT_BUFFER style codes are not needed here: nonzero on
// failure.
int NvsGetIpAddrTable(std::vector<NVS_IPADDR_ROW>& rows);

// Destinations of discovery datagrams. Tests running in a private network
// namespace may redirect them; by default they are the given address.
void NvsSetDatagramDestinationOverride(uint32_t fromNetworkOrder, uint32_t toNetworkOrder);
void NvsClearDatagramDestinationOverrides();
uint32_t NvsDatagramDestination(uint32_t addrNetworkOrder);
