/*
 * Masks two IPv4 addresses with the same netmask and returns 1 when the results are equal.
 */
#include "commands/NetAddress.h"

#include <arpa/inet.h>

#include <cstdint>

#include "platform/socket.h"

int NvsIsSameNetSegment(const char* ip, const char* gateway, const char* mask) {
  const uint32_t a = ntohl(NvsInetAddr(ip));
  const uint32_t g = ntohl(NvsInetAddr(gateway));
  const uint32_t m = ntohl(NvsInetAddr(mask));
  return (a & m) == (g & m) ? 1 : 0;
}
