// The stream parameters of an open AVI record, read through either AVI
// container's accessors.
#pragma once

#include "CFileReaderThread.h"

template <class Container, class Record>
void ReadAviStreamInfo(Container& c, Record* r, NvsAviStreamInfo& info) {
  info.width = c.AVI_video_width(r);
  info.height = c.AVI_video_height(r);
  info.fps = c.AVI_video_frame_rate(r);
  info.frames = c.AVI_video_frames(r);
  const char* fourCC = c.AVI_video_compressor(r);
  info.compressor = CString(fourCC != nullptr ? fourCC : "");
  info.audioChunks = c.AVI_audio_frames(r);
  info.audioFormat = c.AVI_audio_format(r);
  info.audioChannels = c.AVI_audio_channels(r);
  info.audioRate = c.AVI_audio_rate(r);
  info.audioBits = c.AVI_audio_bits(r);
}
