// The subnet test shared by the network command classes (the strict
// dotted-IPv4 check is the platform layer's NvsIsDottedIPv4).
#pragma once

// 1 when ip and gateway agree in every bit that mask sets. Each text goes
// through inet_addr, so text that is no address counts as all ones (an
// invalid mask then demands equal addresses).
int NvsIsSameNetSegment(const char* ip, const char* gateway, const char* mask);
