// Records and enumerations shared by the audio and media classes: the
// ring-buffer statistics index, the pre-record frame record and the AMR
// bit-rate modes.
#pragma once

#include "platform/types.h"

// Index of a ring buffer's statistics counter.
enum RB_STAT_ENUM {
  RB_STAT_READ_ERROR = 0,   // failed reads
  RB_STAT_WRITE_ERROR = 1,  // failed writes
  RB_STAT_WRITE_SIZE = 2,   // bytes written
  RB_STAT_READ_SIZE = 3,    // bytes read
  RB_STAT_READ_TIMES = 4,   // read calls
  RB_STAT_WRITE_TIMES = 5,  // write calls
  RB_STAT_COUNT = 6
};

// One buffered frame of the pre-record buffer; the buffer owns it and its
// data copy.
struct AV_Frame_Data_S {
  int nType;        // non-zero for video, 0 for audio
  int nLength;      // number of data bytes
  BYTE* pData;      // owned copy of the frame's bytes
  DWORD dwTimeStamp;
};

// AMR narrow-band bit-rate modes, 4.75 to 12.2 kbit/s.
enum eAmrMode {
  AMR_MR475 = 0,
  AMR_MR515 = 1,
  AMR_MR59 = 2,
  AMR_MR67 = 3,
  AMR_MR74 = 4,
  AMR_MR795 = 5,
  AMR_MR102 = 6,
  AMR_MR122 = 7
};

// One sound device found by an enumeration.
struct AUDIO_DEVICE_INFO_S {
  GUID guid;
  char szDescription[260];  // at most 259 characters
};
