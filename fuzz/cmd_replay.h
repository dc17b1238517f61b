// Shared by the command-class fuzz targets: a command class whose every
// command is answered with the fuzz input as a successful reply.
#pragma once

#include <string>

#include "platform/cstring.h"

inline CString FuzzText(const std::string& s) { return CString(s.data(), static_cast<int>(s.size())); }

template <class Base>
class Replay : public Base {
 public:
  explicit Replay(const std::string& reply) : Base(nullptr), m_reply(reply) {}
  int CMD_SendCMDRequest(CString, CString& reply) override {
    reply = FuzzText(m_reply);
    return 1;
  }

 private:
  std::string m_reply;
};
