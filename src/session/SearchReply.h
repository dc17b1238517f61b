// How discovery turns one reply datagram into the text a host receives.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct ifaddrs;

// A broadcast reply is converted from UTF-8 to the system code page (the
// conversion stops at a zero byte); a multicast reply stays as received.
std::string NvsSearchReplyReceived(const char* bytes, size_t length, bool broadcast);
// At delivery: ASCII letters upper-cased, other bytes unchanged.
void NvsSearchReplyUpper(std::string& text);
// The local addresses a search names, from an interface list as getifaddrs
// gives it: the IPv4 addresses of interfaces that are up, in list order, at
// most `max`; loopback ones only when there is no other.
std::vector<std::string> NvsSearchLocalAddresses(const ifaddrs* list, size_t max = 16);
