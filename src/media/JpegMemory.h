// libjpeg glue of the renderer: an error manager that never ends the process
// and a destination that collects the compressed bytes in a growing heap
// block. Both live for one compression.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include "platform/types.h"

// libjpeg's error manager, the error flag (0, or -1 after an error) and the
// place the error exit jumps back to.
struct JpegMemoryErrorMgr {
  jpeg_error_mgr pub;
  int error;
  jmp_buf jump;
};

// libjpeg's destination manager and the block the bytes go to (malloc'd;
// whoever takes `buffer` frees it with free()).
struct JpegMemoryDest {
  jpeg_destination_mgr pub;
  BYTE* buffer;
  size_t capacity;
  size_t length;
};

// Installs the error manager on `mgr` (all fields cleared first) and returns
// libjpeg's part of it for `cinfo.err`.
jpeg_error_mgr* JpegMemoryErrors(JpegMemoryErrorMgr* mgr);
// Attaches the destination to the compressor (cleared first).
void JpegMemoryAttachDest(j_compress_ptr cinfo, JpegMemoryDest* dest);
// The destination operations (called by libjpeg; reachable for tests).
void JpegMemoryInitDestination(j_compress_ptr cinfo);
boolean JpegMemoryEmptyOutputBuffer(j_compress_ptr cinfo);
void JpegMemoryTermDestination(j_compress_ptr cinfo);
// First block size for a picture: width x height x components / 8, at
// least 4096 bytes.
size_t JpegMemoryFirstCapacity(JDIMENSION width, JDIMENSION height, int components);
