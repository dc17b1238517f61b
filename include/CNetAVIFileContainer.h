// Reads AVI 1.0 files that lie on a device, over the file-transfer protocol
// (CSocketFileEx): the reader operations and accessors of CAVIFileContainer
// with net_avi_t records. Every file read is a READ, every skip a relative
// SEEK, every absolute position a SEEK from the start; no read or skip goes
// past the length the device reported after START.
#pragma once

#include <cstdint>

#include "CAVIFileContainer.h"
#include "CSocketFileEx.h"
#include "platform/cstring.h"
#include "platform/types.h"

// The fields of avi_t, with the connection (owned) in place of the stream,
// then what the remote reader tracks itself.
struct net_avi_t {
  CSocketFileEx* file;
  int32_t mode;
  int32_t width;
  int32_t height;
  double fps;
  char compressor[8];
  int32_t video_stream;
  int32_t video_frames;
  char video_tag[4];
  int32_t video_frame_pos;
  int32_t audio_format;
  int32_t audio_channels;
  int32_t audio_rate;
  int32_t audio_bits;
  int32_t audio_stream;
  int32_t audio_bytes;
  int32_t audio_chunks;
  char audio_tag[4];
  int32_t audio_chunk_pos;
  int32_t audio_byte_pos;
  int32_t file_pos;
  int32_t index_count;
  int32_t index_capacity;
  unsigned char* index;
  video_index_entry* video_index;
  audio_index_entry* audio_index;
  int32_t last_frame_pos;
  int32_t last_frame_len;
  int32_t must_use_index;
  int32_t movi_start;
  int64_t movi_end;
  int64_t file_length;   // the device's LENGTH answer
  int64_t net_pos;       // position as tracked; -1 unknown (a refused SEEK)
  int32_t ask_position;  // position queries go to the device (during the open)
};

class NVS_API CNetAVIFileContainer {
 public:
  CNetAVIFileContainer();
  virtual ~CNetAVIFileContainer();
  CNetAVIFileContainer(const CNetAVIFileContainer&) = delete;
  CNetAVIFileContainer& operator=(const CNetAVIFileContainer&) = delete;

  // Connects, STARTs path and parses the file; NULL with m_nErrNo set (2 for
  // a connection or START that failed). The caller closes the record.
  net_avi_t* AVI_open_input_file(const char* host, int port, const char* path, int getIndex);
  // One read of count bytes from the current position: count, or -1.
  long AVI_read_data(net_avi_t* avi, char* buffer, long count);
  int AVI_read_data(net_avi_t* avi, char* videoBuf, long videoMax, char* audioBuf, long audioMax, long* length,
                    int forward);
  long AVI_read_video_frame_forward(net_avi_t* avi, char* buf, long max, long* length);
  long AVI_read_video_frame_back(net_avi_t* avi, char* buf, long max, long* length);
  long AVI_read_audio_frame_forward(net_avi_t* avi, char* buf, long max, long* length);
  long AVI_read_audio_frame_back(net_avi_t* avi, char* buf, long max, long* length);
  int AVI_set_video_position(net_avi_t* avi, long frame, long* length);
  int AVI_get_video_position(net_avi_t* avi, long* frame, long* length);
  long AVI_frame_size(net_avi_t* avi, long frame);
  int AVI_seek_start(net_avi_t* avi);
  int AVI_set_audio_position(net_avi_t* avi, long byte);
  int AVI_set_audio_frame(net_avi_t* avi, long chunk, long* length);
  // Sends STOP, closes the connection and frees the record; -1 for NULL or
  // a record without connection.
  int AVI_close(net_avi_t* avi);
  int AVI_video_width(net_avi_t* avi);
  int AVI_video_height(net_avi_t* avi);
  double AVI_video_frame_rate(net_avi_t* avi);
  long AVI_video_frames(net_avi_t* avi);
  char* AVI_video_compressor(net_avi_t* avi);
  int AVI_audio_channels(net_avi_t* avi);
  int AVI_audio_bits(net_avi_t* avi);
  int AVI_audio_format(net_avi_t* avi);
  long AVI_audio_rate(net_avi_t* avi);
  long AVI_audio_bytes(net_avi_t* avi);
  long AVI_audio_frames(net_avi_t* avi);
  char* AVI_strerror();
  void AVI_print_error(const char* prefix);

  int m_nErrNo;
  char m_szErrText[4096];
  CString m_strParam;  // decimal text of the last number sent
  int m_nSeekFrame;

 protected:
  int AVI_add_index_entry(net_avi_t* avi, const unsigned char* id, long flags, long offset, long length);
  int AVI_sampsize(net_avi_t* avi);
  void AVI_long2str(unsigned char* dst, int value);
  unsigned long AVI_str2ulong(const unsigned char* str);
  unsigned long AVI_str2ushort(const unsigned char* str);
};
