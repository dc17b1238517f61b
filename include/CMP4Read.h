// Reads the video and audio samples of an MP4 file, from a path or from an
// IReadFile byte source, with one cursor per track.
#pragma once

#include <memory>

#include "IReadFile.h"
#include "MP4Records.h"
#include "platform/types.h"

class CMP4ReadImpl;

class NVS_API CMP4Read {
 public:
  CMP4Read();
  virtual ~CMP4Read();

  CMP4Read(const CMP4Read&) = delete;
  CMP4Read& operator=(const CMP4Read&) = delete;

  // 0 when the file was opened and its index read, -1 otherwise.
  int Open(const char* path);
  // Takes over source in every case (also on failure) and deletes it at
  // Close, at the next Open/Attach and in the destructor.
  int Attach(IReadFile* source);
  void Close();
  BOOL IsOpen();

  // 0 and the record filled when open; -1 and the record untouched otherwise.
  int GetVideoInfo(tagMP4VideoInfo& info);
  int GetAudioInfo(tagMP4AudioInfo& info);

  // The next sample of the track. H.264 comes out in Annex-B form. length is
  // 0 at the end, for a NULL buffer or a capacity <= 0; a sample larger than
  // capacity is skipped. timestamp: the sample time (90 kHz video, 8 kHz audio).
  int ReadVideoFrame(BYTE* buffer, int capacity, int& length, unsigned long& timestamp);
  int ReadAudioFrame(BYTE* buffer, int capacity, int& length, unsigned long& timestamp);

  // Video seeks; each also moves the audio cursor to the last audio sample
  // at or before the new video time. 0 on success, -1 on failure.
  int Seek(DWORD time90k);        // last sample at or before the time, or 0
  int SeekToFrame(long frame);    // frame in 0..count-1
  int SeekToIFrame();             // last key sample at or before the next one
  int SeekToPrevIFrame();         // last key sample before the current one

  DWORD GetCurVideoDuration();    // time of the current video sample, 90 kHz
  DWORD GetCurAudioDuration();    // time of the current audio sample, 8 kHz
  long GetCurVideoFrame();        // number of the current video sample

 private:
  std::unique_ptr<CMP4ReadImpl> m_pImpl;
};
