// The session-description scanner shared by CSdpHelper and CSdpParser: the
// dialect's "m=" sections and attribute lines, searched within the given
// length only, with every copy bounded.
#pragma once

#include <cstddef>
#include <cstring>

namespace sdpcore {

struct VideoFields {
  int payloadType = 0;
  char codecName[32] = {};
  int clockRate = 0;
  int frameRate = 0;
  int width = 0;
  int height = 0;
  char control[32] = {};
  char parameterSets[2048] = {};
  unsigned long videoFrames = 0;  // "a=videoframes:"
};

struct AudioFields {
  int payloadType = 0;
  char control[32] = {};
  char codecName[32] = {};
  bool amrOctetAlignZero = false;  // payload type 97 with "octet-align=0"
};

enum Result {
  kOk = 0,
  kNoSection = -1,      // no "m=video" / "m=audio"
  kNoPayloadType = -2,  // the "m=" line carries no payload type (0..127)
};

// Both fill *out from text[0..len) and return a Result. *out is reset first.
int ParseVideo(const char* text, size_t len, VideoFields* out);
int ParseAudio(const char* text, size_t len, AudioFields* out);

// Fill the description records of both readers from the scanned fields and
// mark them present. The records name their parameter-set buffer
// differently; it is passed on its own.
template <class Info, size_t N>
void FillVideo(const VideoFields& f, Info& info, char (&parameterSets)[N]) {
  static_assert(sizeof(info.szCodecName) == sizeof(f.codecName), "codec name size");
  static_assert(sizeof(info.szControl) == sizeof(f.control), "control size");
  static_assert(N == sizeof(f.parameterSets), "parameter-set size");
  info.nPayloadType = f.payloadType;
  std::memcpy(info.szCodecName, f.codecName, sizeof(info.szCodecName));
  info.nClockRate = f.clockRate;
  info.nFrameRate = f.frameRate;
  info.nWidth = f.width;
  info.nHeight = f.height;
  std::memcpy(info.szControl, f.control, sizeof(info.szControl));
  std::memcpy(parameterSets, f.parameterSets, N);
  info.nPresent = 1;
}

template <class Info>
void FillAudio(const AudioFields& f, Info& info) {
  static_assert(sizeof(info.szCodecName) == sizeof(f.codecName), "codec name size");
  static_assert(sizeof(info.szControl) == sizeof(f.control), "control size");
  info.nPayloadType = f.payloadType;
  std::memcpy(info.szControl, f.control, sizeof(info.szControl));
  std::memcpy(info.szCodecName, f.codecName, sizeof(info.szCodecName));
  info.nPresent = 1;
}

}  // namespace sdpcore
