// libjpeg error manager and memory destination of the renderer's JPEG
// capture and snapshots.
#include "JpegMemory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <jerror.h>

namespace {

// Every library error ends the compression: set the flag and jump back to
// the caller's setjmp, which only destroys the compressor and frees.
void ErrorExit(j_common_ptr cinfo) {
  JpegMemoryErrorMgr* mgr = reinterpret_cast<JpegMemoryErrorMgr*>(cinfo->err);
  mgr->error = -1;
  longjmp(mgr->jump, 1);
}

// The library never shows or prints a message.
void EmitMessage(j_common_ptr, int) {}
void OutputMessage(j_common_ptr) {}
void FormatMessage(j_common_ptr, char* buffer) {
  if (buffer) buffer[0] = '\0';
}
void ResetErrors(j_common_ptr) {}

JpegMemoryDest* DestOf(j_compress_ptr cinfo) { return reinterpret_cast<JpegMemoryDest*>(cinfo->dest); }

// A block that cannot be made or grown is a library error.
void Fail(j_compress_ptr cinfo) {
  cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
  cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
}

}  // namespace

jpeg_error_mgr* JpegMemoryErrors(JpegMemoryErrorMgr* mgr) {
  memset(&mgr->pub, 0, sizeof(mgr->pub));
  mgr->error = 0;
  jpeg_std_error(&mgr->pub);
  mgr->pub.error_exit = ErrorExit;
  mgr->pub.emit_message = EmitMessage;
  mgr->pub.output_message = OutputMessage;
  mgr->pub.format_message = FormatMessage;
  mgr->pub.reset_error_mgr = ResetErrors;
  return &mgr->pub;
}

size_t JpegMemoryFirstCapacity(JDIMENSION width, JDIMENSION height, int components) {
  size_t capacity = static_cast<size_t>(width) * height * static_cast<size_t>(components > 0 ? components : 0) / 8;
  return capacity < 4096 ? 4096 : capacity;
}

void JpegMemoryInitDestination(j_compress_ptr cinfo) {
  JpegMemoryDest* dest = DestOf(cinfo);
  dest->length = 0;
  dest->capacity = JpegMemoryFirstCapacity(cinfo->image_width, cinfo->image_height, cinfo->input_components);
  free(dest->buffer);
  dest->buffer = static_cast<BYTE*>(malloc(dest->capacity));
  if (!dest->buffer) {
    dest->capacity = 0;
    dest->pub.next_output_byte = nullptr;
    dest->pub.free_in_buffer = 0;
    Fail(cinfo);
    return;
  }
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = dest->capacity;
}

boolean JpegMemoryEmptyOutputBuffer(j_compress_ptr cinfo) {
  JpegMemoryDest* dest = DestOf(cinfo);
  // The whole block is full. Its length is reported in 32 bits: never grow
  // past that.
  dest->length = dest->capacity;
  size_t grown = dest->capacity * 2;
  if (grown <= dest->capacity || grown > UINT32_MAX) {
    Fail(cinfo);
    return FALSE;
  }
  BYTE* bigger = static_cast<BYTE*>(realloc(dest->buffer, grown));
  if (!bigger) {
    Fail(cinfo);
    return FALSE;
  }
  dest->buffer = bigger;
  dest->capacity = grown;
  dest->pub.next_output_byte = dest->buffer + dest->length;
  dest->pub.free_in_buffer = dest->capacity - dest->length;
  return TRUE;
}

void JpegMemoryTermDestination(j_compress_ptr cinfo) {
  JpegMemoryDest* dest = DestOf(cinfo);
  dest->length = dest->capacity - dest->pub.free_in_buffer;
}

void JpegMemoryAttachDest(j_compress_ptr cinfo, JpegMemoryDest* dest) {
  memset(dest, 0, sizeof(*dest));
  dest->pub.init_destination = JpegMemoryInitDestination;
  dest->pub.empty_output_buffer = JpegMemoryEmptyOutputBuffer;
  dest->pub.term_destination = JpegMemoryTermDestination;
  cinfo->dest = &dest->pub;
}
