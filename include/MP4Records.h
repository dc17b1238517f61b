// Records of the MP4 companion layer: the stream descriptions read out of a
// session description, and the track information of an MP4 file.
#pragma once

#include <cstring>

#include "platform/types.h"

// Video description of a session description. All texts are
// NUL-terminated; the constructor zero-fills the whole record.
struct NVS_API tagSdpVideoInfo {
  int nPresent;                  // 1 when the record was filled
  int nPayloadType;              // RTP payload type, 0..127
  char szCodecName[32];          // rtpmap encoding name ("H264", "JPEG", ...)
  int nClockRate;                // rtpmap clock rate
  int nFrameRate;                // frames per second
  int nWidth;                    // picture size, when described
  int nHeight;
  char szControl[32];            // "a=control:" value, at most 31 characters
  char szParameterSets[2048];    // "sprop-parameter-sets=" value, at most 2047

  tagSdpVideoInfo() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
};

// Audio description of a session description; the present flag comes first.
struct NVS_API tagSdpAudioInfo {
  int nPresent;                  // non-zero when the description has audio
  int nPayloadType;              // RTP payload type, 0..127
  int nReserved;                 // always 0
  char szControl[32];            // "a=control:" value, at most 31 characters
  char szCodecName[32];          // "PCMU" or "AMR"

  tagSdpAudioInfo() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
};

// Video codec numbers of tagMP4VideoInfo::nCodec.
enum {
  MP4_VIDEO_CODEC_MPEG4 = 1,
  MP4_VIDEO_CODEC_H264 = 2,
  MP4_VIDEO_CODEC_JPEG = 3
};

// Audio codec numbers of tagMP4AudioInfo::nCodec.
enum {
  MP4_AUDIO_CODEC_G711 = 0,
  MP4_AUDIO_CODEC_AMR = 0x61
};

// Video track of an MP4 file (40 bytes; the reserved words stay 0).
struct tagMP4VideoInfo {
  int32_t nHasVideo;             // 0: non-zero when the file has a video track
  int32_t nReserved0;            // 4
  int32_t nWidth;                // 8
  int32_t nHeight;               // 12
  int32_t nReserved1[3];         // 16..27
  uint32_t dwDuration;           // 28: track duration in 90 kHz units
  int32_t nFrames;               // 32: number of pictures
  int32_t nCodec;                // 36: MP4_VIDEO_CODEC_*
};

// Audio track of an MP4 file (16 bytes; the reserved word stays 0).
struct tagMP4AudioInfo {
  int32_t nHasAudio;             // 0: non-zero when the file has a G.711 or AMR track
  int32_t nCodec;                // 4: MP4_AUDIO_CODEC_*
  int32_t nReserved;             // 8
  int32_t nFrames;               // 12: number of audio frames
};

static_assert(sizeof(tagSdpVideoInfo) == 4 * 2 + 32 + 4 * 4 + 32 + 2048, "tagSdpVideoInfo layout");
static_assert(sizeof(tagSdpAudioInfo) == 4 * 3 + 32 + 32, "tagSdpAudioInfo layout");
static_assert(offsetof(tagSdpAudioInfo, nPresent) == 0, "present flag first");
static_assert(sizeof(tagMP4VideoInfo) == 40, "tagMP4VideoInfo is 40 bytes");
static_assert(offsetof(tagMP4VideoInfo, nWidth) == 8 && offsetof(tagMP4VideoInfo, nHeight) == 12 &&
                  offsetof(tagMP4VideoInfo, dwDuration) == 28 && offsetof(tagMP4VideoInfo, nFrames) == 32 &&
                  offsetof(tagMP4VideoInfo, nCodec) == 36,
              "tagMP4VideoInfo offsets");
static_assert(sizeof(tagMP4AudioInfo) == 16, "tagMP4AudioInfo is 16 bytes");
static_assert(offsetof(tagMP4AudioInfo, nCodec) == 4 && offsetof(tagMP4AudioInfo, nFrames) == 12,
              "tagMP4AudioInfo offsets");
