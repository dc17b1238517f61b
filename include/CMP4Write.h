// Writes one MP4 file from depacketized stream units: H.264 (Annex-B),
// MPEG-4 part 2 or JPEG video with G.711 or AMR-NB audio.
#pragma once

#include <memory>

#include "platform/cstring.h"
#include "platform/types.h"

class CMP4WriteImpl;

class NVS_API CMP4Write {
 public:
  CMP4Write();
  virtual ~CMP4Write();

  CMP4Write(const CMP4Write&) = delete;
  CMP4Write& operator=(const CMP4Write&) = delete;

  // Creates (or truncates) path for writing; flags are not used. A file
  // still open is finished first. 0 on success, -1 on failure.
  int Open(const char* path, int flags);
  // Describes the video track: RTP payload type, picture size to use when
  // the stream does not carry one, and the sprop-parameter-sets text (may be
  // NULL or empty). 0 on success, -1 when no file is open.
  int InitVideo(DWORD payloadType, CSize size, const char* parameterSets);
  // Describes the audio track by its RTP payload type (0 PCMU, 8 PCMA,
  // dynamic types AMR). 0 on success, -1 when no file is open.
  int InitAudio(DWORD payloadType);
  // Appends one unit (isVideo 1 video, 0 audio) with its RTP timestamp.
  // Negative only on a write error or when no file is open; input that is
  // dropped (malformed, undescribed track) gives 0.
  int WriteFrame(int isVideo, BYTE* data, int length, DWORD timestamp);
  // Finishes the file (index and sizes). 0 on success, -1 on a write error.
  int Close();
  // Bytes written so far into *size: 1, or 0 (size untouched) when no file
  // is open or size is NULL.
  int GetFileSize(__int64* size);

 private:
  std::unique_ptr<CMP4WriteImpl> m_pImpl;
};
