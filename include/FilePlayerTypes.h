// Records and enums of the file player and its reader threads.
#pragma once

#include <cstdint>

#include "platform/types.h"

// State of a CFilePlayer.
enum Player_Status {
  PLAYER_STOPPED = 0,
  PLAYER_OPENING = 1,  // the extension was accepted; the reader thread is being made
  PLAYER_PLAYING = 2,
  PLAYER_PAUSED = 3
};

// Kind of the last file started; the player sets only 0 and 2.
enum File_Type {
  FILE_TYPE_NONE = 0,
  FILE_TYPE_STREAM = 1,
  FILE_TYPE_PLAYED = 2
};

// Codec of the file's video, as the reader thread decodes it.
enum DECODE_FILE_E {
  DECODE_FILE_UNSUPPORTED = 0,
  DECODE_FILE_MPEG4 = 1,
  DECODE_FILE_H264 = 2,
  DECODE_FILE_JPEG = 3
};

// Information passed with each frame of the stream data callback. The reader
// always passes it zero-filled: no field is set.
struct STREAM_INFO {
  uint32_t nWidth;
  uint32_t nHeight;
  uint32_t nFrameRate;
  uint32_t nKeyFrame;
  uint32_t nReserved[4];
};

// Receives each MP4 video frame instead of the decoder: (reserved 0, type 1,
// the frame in Annex-B form, its length, the video clock in 90 kHz units,
// zero-filled info, user). Called on the reader thread; data and info are
// valid during the call only. It must not stop, restart or delete the player
// and must not wait for the host's thread.
typedef int (*StreamDataCallback)(unsigned reserved, unsigned type, unsigned char* data, unsigned length,
                                  uint64_t timestamp, STREAM_INFO* info, void* user);
