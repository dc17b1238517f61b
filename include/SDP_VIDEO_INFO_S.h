// The video stream of a session description, as CSdpParser reads it.
#pragma once

#include <cstring>

#include "platform/types.h"

struct NVS_API SDP_VIDEO_INFO_S {
  int nPresent;                  // 1 when the record was filled
  int nPayloadType;
  char szCodecName[32];          // at most 31 characters
  int nClockRate;
  int nFrameRate;
  int nWidth;
  int nHeight;
  char szControl[32];            // "a=control:" value, at most 31 characters
  char szSpropParameterSets[2048];  // "sprop-parameter-sets=" value, at most 2047
  int nVideoFrames;              // "a=videoframes:"

  SDP_VIDEO_INFO_S() { std::memset(this, 0, sizeof(*this)); }
};
