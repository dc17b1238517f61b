// Video encoding, resolution class and video standard numbers shared by the
// device session and the command classes. Fixed to int32_t so that -1 and
// values outside the tables are valid values (the converters of CCMDBase
// take them).
#pragma once

#include <cstdint>

// The video encoding.
enum VEncode_Format_E : int32_t {
  VENCODE_FORMAT_H261 = 0,
  VENCODE_FORMAT_H263 = 1,
  VENCODE_FORMAT_H264 = 2,
  VENCODE_FORMAT_MPEG2 = 3,
  VENCODE_FORMAT_MPEG4 = 4,
  VENCODE_FORMAT_MJPEG = 5
};

// The resolution class. Text to value and value to text differ above 3:
// 4 reads as "UVGA", 5 as "1080P"; "1080P" converts to 4.
enum VEncode_Type_E : int32_t {
  VENCODE_TYPE_NONE = -1,
  VENCODE_TYPE_QCIF = 0,
  VENCODE_TYPE_CIF = 1,
  VENCODE_TYPE_D1 = 2,
  VENCODE_TYPE_720P = 3,
  VENCODE_TYPE_UVGA = 4,
  VENCODE_TYPE_1080P = 5
};

// The video standard.
enum VI_Standard_E : int32_t { VI_STANDARD_PAL = 0, VI_STANDARD_NTSC = 1, VI_STANDARD_AUTO = 2 };
