// CAVIFileContainer: the reader half, over a local file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "CAVIFileContainer.h"
#include "recording/AVIByteSource.h"
#include "recording/CAVIFileContainerCore.h"

using namespace nvs_avi;

namespace {

// Opens local AVI recordings and hands playback requests to shared parsing and reading functions.
// The open call builds the avi_t handle that the reads, seeks and accessors work on, so it has to
// succeed first. A call that reads wraps avi->file in a short-lived CStdioAVIByteSource, so
// whatever must last between calls sits in the handle, its stream or m_nSeekFrame. Failures show
// in the return value, in many calls with a reason in m_nErrNo.
bool Readable(const avi_t* avi) { return avi != nullptr && avi->file != nullptr && avi->mode == 1; }

// Opens a regular file for reading. A folder, FIFO or device is refused
// without blocking (the open itself does not wait for a FIFO's writer).
FILE* OpenRegularFile(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal before its type is
  // checked; O_CLOEXEC keeps the descriptor out of programs started by exec.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st;
  int e = 0;
  // The type is read from the open descriptor, not the path, so the file checked is the one opened
  // even if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0)
    e = errno;
  else if (!S_ISREG(st.st_mode))
    e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (e != 0) {
    // close may overwrite errno, so the reason waits in e and is put back afterwards.
    close(fd);
    errno = e;
    return nullptr;
  }
  // O_NONBLOCK was needed for the open only; masking it out leaves the other status flags as they
  // were.
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return nullptr;
  }
  // On success the stream owns the descriptor and fclose closes both; on failure it is still ours
  // to close.
  FILE* f = fdopen(fd, "rb");
  if (f == nullptr) {
    int e = errno;
    close(fd);
    errno = e;
  }
  return f;
}

}  // namespace

// The caller gets either a fully parsed handle or null with everything released. m_nErrNo is not
// cleared on success, so it means something only after a null return.
avi_t* CAVIFileContainer::AVI_open_input_file(const char* path, int getIndex) {
  // Zeroed memory gives ParseInput null pointers and zero counts to start from.
  avi_t* avi = static_cast<avi_t*>(calloc(1, sizeof(avi_t)));
  if (avi == nullptr) {
    m_nErrNo = AVI_ERR_NO_MEM;
    return nullptr;
  }
  // Readable accepts mode 1 only.
  avi->mode = 1;
  avi->file = OpenRegularFile(path);
  if (avi->file == nullptr) {
    free(avi);
    m_nErrNo = AVI_ERR_OPEN;
    return nullptr;
  }
  CStdioAVIByteSource src(avi->file);
  int r = ParseInput(avi, src, getIndex, kLocalReadPolicy);
  if (r != 0) {
    // The stream and arrays are reached through avi, so the struct is freed last.
    fclose(avi->file);
    FreeArrays(avi);
    free(avi);
    m_nErrNo = r;
    return nullptr;
  }
  return avi;
}

int CAVIFileContainer::AVI_read_data(avi_t* avi, char* videoBuf, long videoMax, char* audioBuf,
                                     long audioMax, long* length, int forward) {
  // An unreadable handle gives 0 here and leaves m_nErrNo alone, while the video frame calls give
  // -1 and set it.
  if (!Readable(avi)) return 0;
  CStdioAVIByteSource src(avi->file);
  return ReadData(avi, src, kLocalReadPolicy, m_nSeekFrame, videoBuf, videoMax, audioBuf, audioMax,
                  length, forward);
}

long CAVIFileContainer::AVI_read_video_frame_forward(avi_t* avi, char* buf, long max, long* length) {
  if (!Readable(avi)) {
    m_nErrNo = AVI_ERR_NOT_PERM;
    return -1;
  }
  CStdioAVIByteSource src(avi->file);
  // The last argument is the direction: +1 here, -1 in the backward variant.
  return ReadVideoFrame(avi, src, m_nErrNo, buf, max, length, +1);
}

long CAVIFileContainer::AVI_read_video_frame_back(avi_t* avi, char* buf, long max, long* length) {
  if (!Readable(avi)) {
    m_nErrNo = AVI_ERR_NOT_PERM;
    return -1;
  }
  CStdioAVIByteSource src(avi->file);
  return ReadVideoFrame(avi, src, m_nErrNo, buf, max, length, -1);
}

long CAVIFileContainer::AVI_read_audio_frame_forward(avi_t* avi, char* buf, long max, long* length) {
  // This refusal leaves m_nErrNo unchanged, so a caller can't tell it by the error code.
  if (avi == nullptr || avi->file == nullptr) return -1;
  CStdioAVIByteSource src(avi->file);
  return ReadAudioFrame(avi, src, m_nErrNo, buf, max, length, +1);
}

long CAVIFileContainer::AVI_read_audio_frame_back(avi_t* avi, char* buf, long max, long* length) {
  if (avi == nullptr || avi->file == nullptr) return -1;
  CStdioAVIByteSource src(avi->file);
  return ReadAudioFrame(avi, src, m_nErrNo, buf, max, length, -1);
}

int CAVIFileContainer::AVI_set_video_position(avi_t* avi, long frame, long* length) {
  if (!Readable(avi)) {
    m_nErrNo = AVI_ERR_NOT_PERM;
    return -1;
  }
  // AVI_read_data is given the same m_nSeekFrame, which links a position set here to later reads.
  return SetVideoPosition(avi, m_nErrNo, m_nSeekFrame, frame, length);
}

int CAVIFileContainer::AVI_get_video_position(avi_t* avi, long* frame, long* length) {
  if (!Readable(avi)) {
    m_nErrNo = AVI_ERR_NOT_PERM;
    return -1;
  }
  return GetVideoPosition(avi, m_nErrNo, frame, length);
}

long CAVIFileContainer::AVI_frame_size(avi_t* avi, long frame) {
  if (!Readable(avi)) {
    m_nErrNo = AVI_ERR_NOT_PERM;
    return -1;
  }
  return FrameSize(avi, m_nErrNo, frame);
}

int CAVIFileContainer::AVI_seek_start(avi_t* avi) {
  if (!Readable(avi)) {
    m_nErrNo = AVI_ERR_NOT_PERM;
    return -1;
  }
  CStdioAVIByteSource src(avi->file);
  return SeekStart(avi, src, m_nErrNo);
}

int CAVIFileContainer::AVI_set_audio_position(avi_t* avi, long byte) {
  if (!Readable(avi)) {
    m_nErrNo = AVI_ERR_NOT_PERM;
    return -1;
  }
  return SetAudioPosition(avi, m_nErrNo, byte);
}

int CAVIFileContainer::AVI_set_audio_frame(avi_t* avi, long chunk, long* length) {
  if (avi == nullptr) return -1;
  // No m_nErrNo is passed on, so the return value is the only sign of failure.
  return SetAudioFrame(avi, chunk, length);
}

// ---- accessors -------------------------------------------------------------------

int CAVIFileContainer::AVI_video_width(avi_t* avi) { return avi != nullptr ? avi->width : 0; }
int CAVIFileContainer::AVI_video_height(avi_t* avi) { return avi != nullptr ? avi->height : 0; }
double CAVIFileContainer::AVI_video_frame_rate(avi_t* avi) { return avi != nullptr ? avi->fps : 0; }
long CAVIFileContainer::AVI_video_frames(avi_t* avi) { return avi != nullptr ? avi->video_frames : 0; }
// The pointer leads to the handle's own text, not to a copy, so it must not outlive the handle.
char* CAVIFileContainer::AVI_video_compressor(avi_t* avi) {
  return avi != nullptr ? avi->compressor : nullptr;
}
int CAVIFileContainer::AVI_audio_channels(avi_t* avi) { return avi != nullptr ? avi->audio_channels : 0; }
int CAVIFileContainer::AVI_audio_bits(avi_t* avi) { return avi != nullptr ? avi->audio_bits : 0; }
int CAVIFileContainer::AVI_audio_format(avi_t* avi) { return avi != nullptr ? avi->audio_format : 0; }
long CAVIFileContainer::AVI_audio_rate(avi_t* avi) { return avi != nullptr ? avi->audio_rate : 0; }
long CAVIFileContainer::AVI_audio_bytes(avi_t* avi) { return avi != nullptr ? avi->audio_bytes : 0; }
// Audio "frames" are container chunks, not samples. As in the other numeric accessors, 0 may also
// mean a null handle.
long CAVIFileContainer::AVI_audio_frames(avi_t* avi) { return avi != nullptr ? avi->audio_chunks : 0; }
