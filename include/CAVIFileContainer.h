// AVI 1.0 container: writes and reads RIFF "AVI " files with one video
// stream, at most one audio stream and an "idx1" index.
//
// Every operation takes the per-file record that an open operation returned;
// the last error number, its text and the pending seek of the sequential
// reader belong to the container object, so one object serves one thread.
#pragma once

#include <cstdio>

#include "platform/types.h"

// One entry per video frame: absolute file offset of the first data byte
// (offsets are unsigned: files up to 4 GiB) and the data length.
struct video_index_entry {
  uint32_t pos;
  int32_t len;
};

// One entry per audio chunk: as above, plus the audio bytes of all earlier
// chunks (saturating at INT32_MAX).
struct audio_index_entry {
  uint32_t pos;
  int32_t len;
  int32_t tot;
};

// Per-file record, allocated zero-filled by the open operations and freed
// by AVI_close. Integers are 32 bits; the file is only ever read and written
// through explicit little-endian packing.
struct avi_t {
  FILE* file;              // "wb" when written, "rb" when read
  int32_t mode;            // 0 written, 1 read
  int32_t width;
  int32_t height;
  double fps;
  char compressor[8];      // video FourCC, the rest zero
  int32_t video_stream;    // reader: stream number of the video stream
  int32_t video_frames;
  char video_tag[4];       // "00db" for stream 0
  int32_t video_frame_pos; // next video frame to read
  int32_t audio_format;    // WAVE format tag
  int32_t audio_channels;  // 0: no audio
  int32_t audio_rate;
  int32_t audio_bits;
  int32_t audio_stream;    // 99 when the file has no audio
  int32_t audio_bytes;
  int32_t audio_chunks;
  char audio_tag[4];       // "01wb" for stream 1
  int32_t audio_chunk_pos;
  int32_t audio_byte_pos;
  int32_t file_pos;        // writer: where the next chunk goes
  int32_t index_count;     // idx1 entries held in index
  int32_t index_capacity;  // idx1 entries allocated
  unsigned char* index;    // 16-byte idx1 entries exactly as in the file
  video_index_entry* video_index;  // reader
  audio_index_entry* audio_index;  // reader
  int32_t last_frame_pos;  // writer: chunk header offset of the last frame (0 = none)
  int32_t last_frame_len;  // writer
  int32_t must_use_index;  // writer: a frame was repeated through the index
  int32_t movi_start;      // reader: file offset just behind the "movi" list type
  int64_t movi_end;        // reader: end of the movi data (file end when unknown)
};

// Error numbers kept in m_nErrNo.
enum AVI_Error_E {
  AVI_ERR_NONE = 0,
  AVI_ERR_SIZELIM = 1,
  AVI_ERR_OPEN = 2,
  AVI_ERR_READ = 3,
  AVI_ERR_WRITE = 4,
  AVI_ERR_WRITE_INDEX = 5,
  AVI_ERR_CLOSE = 6,
  AVI_ERR_NOT_PERM = 7,
  AVI_ERR_NO_MEM = 8,
  AVI_ERR_NO_AVI = 9,
  AVI_ERR_NO_HDRL = 10,
  AVI_ERR_NO_MOVI = 11,
  AVI_ERR_NO_VIDS = 12,
  AVI_ERR_NO_IDX = 13,
  AVI_ERR_UNKNOWN = 14
};

class NVS_API CAVIFileContainer {
 public:
  CAVIFileContainer();
  virtual ~CAVIFileContainer();

  // ---- writer --------------------------------------------------------------
  avi_t* AVI_open_output_file(const char* path);
  int AVI_set_video(avi_t* avi, int width, int height, double fps, const char* compressor);
  int AVI_set_audio(avi_t* avi, int channels, long rate, int bits, int format);
  int AVI_write_frame(avi_t* avi, const char* data, long length);
  int AVI_write_audio(avi_t* avi, const char* data, long length);
  int AVI_dup_frame(avi_t* avi);
  long AVI_bytes_remain(avi_t* avi);
  int AVI_close(avi_t* avi);

  // ---- reader --------------------------------------------------------------
  avi_t* AVI_open_input_file(const char* path, int getIndex);
  int AVI_read_data(avi_t* avi, char* videoBuf, long videoMax, char* audioBuf, long audioMax,
                    long* length, int forward);
  long AVI_read_video_frame_forward(avi_t* avi, char* buf, long max, long* length);
  long AVI_read_video_frame_back(avi_t* avi, char* buf, long max, long* length);
  long AVI_read_audio_frame_forward(avi_t* avi, char* buf, long max, long* length);
  long AVI_read_audio_frame_back(avi_t* avi, char* buf, long max, long* length);
  int AVI_set_video_position(avi_t* avi, long frame, long* length);
  int AVI_get_video_position(avi_t* avi, long* frame, long* length);
  long AVI_frame_size(avi_t* avi, long frame);
  int AVI_seek_start(avi_t* avi);
  int AVI_set_audio_position(avi_t* avi, long byte);
  int AVI_set_audio_frame(avi_t* avi, long chunk, long* length);

  int AVI_video_width(avi_t* avi);
  int AVI_video_height(avi_t* avi);
  double AVI_video_frame_rate(avi_t* avi);
  long AVI_video_frames(avi_t* avi);
  char* AVI_video_compressor(avi_t* avi);
  int AVI_audio_channels(avi_t* avi);
  int AVI_audio_bits(avi_t* avi);
  int AVI_audio_format(avi_t* avi);
  long AVI_audio_rate(avi_t* avi);
  long AVI_audio_bytes(avi_t* avi);
  long AVI_audio_frames(avi_t* avi);

  // ---- errors --------------------------------------------------------------
  char* AVI_strerror();
  void AVI_print_error(const char* prefix);

  int m_nErrNo;
  char m_szErrText[4096];
  int m_nSeekFrame;  // frame the next AVI_read_data seeks to; -1 = none

 protected:
  int AVI_add_chunk(avi_t* avi, const unsigned char* id, const unsigned char* data, int length);
  int AVI_add_index_entry(avi_t* avi, const unsigned char* id, long flags, long offset, long length);
  int AVI_write_data(avi_t* avi, const char* data, long length, int audio);
  int AVI_close_output_file(avi_t* avi);
  int AVI_sampsize(avi_t* avi);
  void AVI_long2str(unsigned char* dst, int value);
  unsigned long AVI_str2ulong(const unsigned char* str);
  unsigned long AVI_str2ushort(const unsigned char* str);
};
