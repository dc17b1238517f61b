// How discovery turns one reply datagram into the text a host receives.
#pragma once

#include <cstddef>
#include <string>

// A broadcast reply is converted from UTF-8 to the system code page (the
// conversion stops at a zero byte); a multicast reply stays as received.
std::string NvsSearchReplyReceived(const char* bytes, size_t length, bool broadcast);
// At delivery: ASCII letters upper-cased, other bytes unchanged.
void NvsSearchReplyUpper(std::string& text);
