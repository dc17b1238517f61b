// The audio stream of a session description, as CSdpParser reads it.
#pragma once

#include <cstring>

#include "platform/types.h"

struct NVS_API SDP_AUDIO_INFO_S {
  int nPresent;         // 1 when the record was filled
  int nPayloadType;
  int nReserved;        // left 0 by the parser
  char szControl[32];   // "a=control:" value, at most 31 characters
  char szCodecName[32]; // "PCMU" or "AMR"

  SDP_AUDIO_INFO_S() { std::memset(this, 0, sizeof(*this)); }
};
