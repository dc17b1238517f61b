// CAVIFileContainer: the object, the writer half, closing and the errors.
// The reader half is in CAVIFileContainerReader.cpp.
#include "CAVIFileContainer.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "recording/AVIByteSource.h"
#include "recording/CAVIFileContainerCore.h"

using namespace nvs_avi;

namespace {

// Bound for chunk data plus the index still to be written. It lies below INT32_MAX, so file_pos
// fits its int32 field.
constexpr int64_t kSizeLimit = 2000000000;
constexpr int kHeaderBytes = 2048;

// Microseconds per frame: 0 below 0.001 fps (or for no number at all),
// else 1000000 / fps + 0.5 truncated, kept in the uint32 range.
uint32_t MicrosecondsPerFrame(double fps) {
  // The finite test also catches NaN, which would pass the comparison. 25 fps gives 40000, and
  // 29.97 fps gives 33367.
  if (!std::isfinite(fps) || fps < 0.001) return 0;
  double us = 1000000.0 / fps + 0.5;
  if (us >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(us);
}

// Builds the 2048-byte header.
class HeaderBuilder {
 public:
  // The buffer is borrowed and no call checks its end, so the caller must keep the total within
  // kHeaderBytes.
  explicit HeaderBuilder(unsigned char* buf) : m_buf(buf) {}
  void FourCC(const char* s) {
    memcpy(m_buf + m_n, s, 4);
    m_n += 4;
  }
  void Long(uint32_t v) {
    PutLong(m_buf + m_n, v);
    m_n += 4;
  }
  void Short(uint16_t v) {
    PutShort(m_buf + m_n, v);
    m_n += 2;
  }
  void Zeros(int longs) {
    for (int i = 0; i < longs; ++i) Long(0);
  }
  int Pos() const { return m_n; }
  // Fills in a list size once the list is complete, without moving the write position.
  void PatchLong(int at, uint32_t v) { PutLong(m_buf + at, v); }

 private:
  unsigned char* m_buf;
  int m_n = 0;
};

// Mode 0 is a record opened for output, mode 1 one opened for reading.
bool Writable(const avi_t* avi) { return avi != nullptr && avi->file != nullptr && avi->mode == 0; }

}  // namespace

// A seek frame of -1 is what ReadData takes as no seek pending.
CAVIFileContainer::CAVIFileContainer() : m_nErrNo(0), m_nSeekFrame(-1) {
  memset(m_szErrText, 0, sizeof(m_szErrText));
}

// Closes no record; each one needs its own AVI_close.
CAVIFileContainer::~CAVIFileContainer() {}

// ---- writer ---------------------------------------------------------------------

avi_t* CAVIFileContainer::AVI_open_output_file(const char* path) {
  // Zeroed memory matters: the first AddIndexEntry reallocs a null index, and last_frame_pos 0
  // means there is no frame to repeat yet.
  avi_t* avi = static_cast<avi_t*>(calloc(1, sizeof(avi_t)));
  if (avi == nullptr) {
    m_nErrNo = AVI_ERR_NO_MEM;
    return nullptr;
  }
  avi->mode = 0;
  avi->file = path != nullptr ? fopen(path, "wbe") : nullptr;
  if (avi->file == nullptr) {
    // fopen was not called in this case, so errno is set by hand for the system text that
    // AVI_strerror adds.
    if (path == nullptr) errno = EINVAL;
    free(avi);
    m_nErrNo = AVI_ERR_OPEN;
    return nullptr;
  }
  // The header is written over this reservation when the file is closed.
  static const unsigned char zeros[kHeaderBytes] = {0};
  AVIWritePiece piece = {zeros, sizeof(zeros)};
  if (AVIWriteAt(avi->file, &piece, 1, 0) != sizeof(zeros)) {
    // fclose and free may change errno, which the error text is built from later.
    int e = errno;
    fclose(avi->file);
    free(avi);
    errno = e;
    m_nErrNo = AVI_ERR_WRITE;
    return nullptr;
  }
  avi->file_pos = kHeaderBytes;
  return avi;
}

int CAVIFileContainer::AVI_set_video(avi_t* avi, int width, int height, double fps,
                                     const char* compressor) {
  if (avi == nullptr || avi->mode == 1) return -1;
  avi->width = width;
  avi->height = height;
  avi->fps = fps;
  memset(avi->compressor, 0, sizeof(avi->compressor));
  if (compressor != nullptr) {
    // The array was cleared above, so a code shorter than four characters stays padded with zero
    // bytes.
    for (int i = 0; i < 4 && compressor[i] != '\0'; ++i) avi->compressor[i] = compressor[i];
  }
  return 0;
}

int CAVIFileContainer::AVI_set_audio(avi_t* avi, int channels, long rate, int bits, int format) {
  if (avi == nullptr || avi->mode == 1) return -1;
  // long can be wider than the int32 field, so a rate that would be cut is refused.
  if (rate < INT32_MIN || rate > INT32_MAX) return -1;
  avi->audio_channels = channels;
  avi->audio_rate = static_cast<int32_t>(rate);
  avi->audio_bits = bits;
  avi->audio_format = format;
  return 0;
}

int CAVIFileContainer::AVI_add_chunk(avi_t* avi, const unsigned char* id, const unsigned char* data,
                                     int length) {
  if (!Writable(avi) || length < 0 || (data == nullptr && length > 0)) {
    m_nErrNo = AVI_ERR_WRITE;
    return -1;
  }
  // The chunk is padded to even length: 5 data bytes take 8 + 5 + 1 = 14. The header written below
  // still carries 5.
  const int64_t total = 8 + static_cast<int64_t>(length) + (length & 1);
  // file_pos is an int32. AVI_write_data applies the lower kSizeLimit beforehand, but the closing
  // idx1 chunk meets only this test.
  if (avi->file_pos < 0 || avi->file_pos + total > INT32_MAX) {
    m_nErrNo = AVI_ERR_SIZELIM;
    return -1;
  }
  unsigned char head[8];
  memcpy(head, id, 4);
  PutLong(head + 4, static_cast<uint32_t>(length));
  static const unsigned char pad = 0;
  AVIWritePiece pieces[3] = {{head, 8}, {data, static_cast<size_t>(length)}, {&pad, static_cast<size_t>(length & 1)}};
  if (AVIWriteAt(avi->file, pieces, 3, avi->file_pos) != static_cast<size_t>(total)) {
    // Nothing moves: the next chunk is written over what got out.
    m_nErrNo = AVI_ERR_WRITE;
    return -1;
  }
  avi->file_pos = static_cast<int32_t>(avi->file_pos + total);
  return 0;
}

int CAVIFileContainer::AVI_add_index_entry(avi_t* avi, const unsigned char* id, long flags,
                                           long offset, long length) {
  if (avi == nullptr) return -1;
  int r = AddIndexEntry(avi, id, static_cast<uint32_t>(flags), static_cast<uint32_t>(offset),
                        static_cast<uint32_t>(length));
  if (r != 0) {
    m_nErrNo = r;
    return -1;
  }
  return 0;
}

int CAVIFileContainer::AVI_write_data(avi_t* avi, const char* data, long length, int audio) {
  if (!Writable(avi)) {
    m_nErrNo = AVI_ERR_NOT_PERM;
    return -1;
  }
  if (length < 0 || length > INT32_MAX) {
    m_nErrNo = AVI_ERR_SIZELIM;
    return -1;
  }
  if (data == nullptr && length > 0) {
    errno = EINVAL;
    m_nErrNo = AVI_ERR_WRITE;
    return -1;
  }
  // The chunk header and data, the index entries including this one and
  // the idx1 chunk header must stay within the limit.
  int64_t need = static_cast<int64_t>(avi->file_pos) + length + 8 +
                 16 * (static_cast<int64_t>(avi->index_count) + 1) + 8;
  // With file_pos 2048, 100 entries and 1000 data bytes, need is 2048 + 1000 + 8 + 16 * 101 + 8 =
  // 4680.
  if (need > kSizeLimit) {
    m_nErrNo = AVI_ERR_SIZELIM;
    return -1;
  }
  // Video is stream 00 and audio 01, matching the order in which AVI_close_output_file writes the
  // stream lists.
  const unsigned char* id = reinterpret_cast<const unsigned char*>(audio ? "01wb" : "00db");
  // The entry is added before the chunk, so running out of memory leaves the file untouched. The
  // offset is that of the chunk header, counted from the start of the file, and 0x10 marks a key
  // frame.
  if (AVI_add_index_entry(avi, id, audio ? 0 : 0x10, avi->file_pos, length) != 0) return -1;
  if (AVI_add_chunk(avi, id, reinterpret_cast<const unsigned char*>(data), static_cast<int>(length)) !=
      0) {
    --avi->index_count;  // withdraw the entry of the chunk that did not get out
    return -1;
  }
  return 0;
}

int CAVIFileContainer::AVI_write_frame(avi_t* avi, const char* data, long length) {
  if (!Writable(avi)) {
    m_nErrNo = AVI_ERR_NOT_PERM;
    return -1;
  }
  // Taken before the write, which moves file_pos past the chunk.
  const int32_t pos = avi->file_pos;
  if (AVI_write_data(avi, data, length, 0) != 0) return -1;
  avi->last_frame_pos = pos;
  avi->last_frame_len = static_cast<int32_t>(length);
  ++avi->video_frames;
  return 0;
}

int CAVIFileContainer::AVI_write_audio(avi_t* avi, const char* data, long length) {
  if (!Writable(avi)) {
    m_nErrNo = AVI_ERR_NOT_PERM;
    return -1;
  }
  if (AVI_write_data(avi, data, length, 1) != 0) return -1;
  // Counts the data only, without chunk headers and pad bytes.
  avi->audio_bytes = static_cast<int32_t>(avi->audio_bytes + length);
  return 0;
}

int CAVIFileContainer::AVI_dup_frame(avi_t* avi) {
  if (!Writable(avi)) {
    m_nErrNo = AVI_ERR_NOT_PERM;
    return -1;
  }
  // Chunks start at 2048, so 0 can only mean that no frame was written. The call then succeeds
  // without counting a frame.
  if (avi->last_frame_pos == 0) return 0;
  int64_t need = static_cast<int64_t>(avi->file_pos) + 16 * (static_cast<int64_t>(avi->index_count) + 1) + 8;
  if (need > kSizeLimit) {
    m_nErrNo = AVI_ERR_SIZELIM;
    return -1;
  }
  // Repeats the frame by pointing a second index entry at the same chunk; no data is written.
  if (AVI_add_index_entry(avi, reinterpret_cast<const unsigned char*>("00db"), 0x10,
                          avi->last_frame_pos, avi->last_frame_len) != 0)
    return -1;
  ++avi->video_frames;
  // Walking the chunks in file order would miss the repeated frame, so closing sets the flag that
  // tells players to follow the index.
  avi->must_use_index = 1;
  return 0;
}

long CAVIFileContainer::AVI_bytes_remain(avi_t* avi) {
  if (avi == nullptr || avi->mode == 1) return 0;
  // This is kSizeLimit less the 8-byte idx1 header. A new file gives 1999999992 - 2048 =
  // 1999997944, from which the next chunk's own 8-byte header and 16-byte entry must still come.
  return 1999999992L - (static_cast<long>(avi->file_pos) + 16L * avi->index_count);
}

int CAVIFileContainer::AVI_sampsize(avi_t* avi) { return avi != nullptr ? SampSize(avi) : 1; }

void CAVIFileContainer::AVI_long2str(unsigned char* dst, int value) {
  PutLong(dst, static_cast<uint32_t>(value));
}

unsigned long CAVIFileContainer::AVI_str2ulong(const unsigned char* str) { return GetLong(str); }

unsigned long CAVIFileContainer::AVI_str2ushort(const unsigned char* str) { return GetShort(str); }

int CAVIFileContainer::AVI_close_output_file(avi_t* avi) {
  int ret = 0;
  // Must be computed before the index is appended, which moves file_pos. The movi size includes
  // its 4-byte type, hence 2044 and not 2048: one chunk of 1000 bytes gives 3056 - 2044 = 1012.
  const int32_t moviLen = avi->file_pos - 2044;

  // The entries are already in file format, so the array goes out as it is.
  bool indexWritten =
      AVI_add_chunk(avi, reinterpret_cast<const unsigned char*>("idx1"), avi->index,
                    avi->index_count * 16) == 0;
  // A lost index does not stop the close: the header is still written, without the index flags.
  if (!indexWritten) {
    m_nErrNo = AVI_ERR_WRITE_INDEX;
    ret = -1;
  }

  const uint32_t usPerFrame = MicrosecondsPerFrame(avi->fps);
  const int sampsize = SampSize(avi);
  unsigned char buf[kHeaderBytes];
  memset(buf, 0, sizeof(buf));
  HeaderBuilder h(buf);

  h.FourCC("RIFF");
  // The RIFF size leaves out its own id and size field. file_pos now covers idx1 if that was
  // written.
  h.Long(static_cast<uint32_t>(avi->file_pos - 8));
  h.FourCC("AVI ");
  h.FourCC("LIST");
  // Each list size is written as 0 at a remembered position and patched when the list is complete.
  const int hdrlSize = h.Pos();
  h.Long(0);
  h.FourCC("hdrl");

  h.FourCC("avih");
  h.Long(56);
  h.Long(usPerFrame);
  h.Long(10000000);  // maximum bytes per second
  h.Long(0);         // padding granularity
  uint32_t flags = 0x10000;
  if (indexWritten) flags |= 0x10;
  if (indexWritten && avi->must_use_index) flags |= 0x20;
  h.Long(flags);
  h.Long(static_cast<uint32_t>(avi->video_frames));
  h.Long(0);  // initial frames
  h.Long(avi->audio_bytes != 0 ? 2 : 1);
  h.Long(0);  // suggested buffer size
  h.Long(static_cast<uint32_t>(avi->width));
  h.Long(static_cast<uint32_t>(avi->height));
  h.Zeros(4);

  // Video stream list.
  h.FourCC("LIST");
  const int strlSize = h.Pos();
  h.Long(0);
  h.FourCC("strl");
  h.FourCC("strh");
  h.Long(64);
  h.FourCC("vids");
  h.FourCC(avi->compressor);
  h.Long(0);  // flags
  h.Long(0);  // priority and language
  h.Long(0);  // initial frames
  // Scale and rate: 25 fps is stored as 40000 and 1000000, which InterpretHeaderList divides back
  // to 25. An fps too low to express gives scale 0, which the reader skips.
  h.Long(usPerFrame);
  h.Long(1000000);
  h.Long(0);  // start
  h.Long(static_cast<uint32_t>(avi->video_frames));
  h.Long(0);            // suggested buffer size
  h.Long(0xFFFFFFFFu);  // quality
  h.Long(0);            // sample size
  h.Zeros(4);           // frame rectangle
  h.FourCC("strf");
  h.Long(40);
  h.Long(40);  // header size
  h.Long(static_cast<uint32_t>(avi->width));
  h.Long(static_cast<uint32_t>(avi->height));
  h.Short(1);   // planes
  h.Short(24);  // bit count
  h.FourCC(avi->compressor);
  h.Long(static_cast<uint32_t>(avi->width) * static_cast<uint32_t>(avi->height));
  h.Zeros(4);
  // The size field does not count its own 4 bytes.
  h.PatchLong(strlSize, static_cast<uint32_t>(h.Pos() - strlSize - 4));

  if (avi->audio_channels != 0) {
    h.FourCC("LIST");
    const int astrlSize = h.Pos();
    h.Long(0);
    h.FourCC("strl");
    h.FourCC("strh");
    h.Long(64);
    h.FourCC("auds");
    h.Long(0);  // handler
    h.Zeros(3);
    // Scale is one sample block and rate is bytes per second. For 16-bit stereo at 44100 that is 4
    // and 176400, a ratio of 44100 blocks per second.
    h.Long(static_cast<uint32_t>(sampsize));
    h.Long(static_cast<uint32_t>(static_cast<int64_t>(sampsize) * avi->audio_rate));
    h.Long(0);
    // Length in sample blocks. SampSize turns 0 into 1, so an unset format cannot divide by zero.
    h.Long(static_cast<uint32_t>(avi->audio_bytes / sampsize));
    h.Long(0);
    h.Long(0xFFFFFFFFu);
    h.Long(static_cast<uint32_t>(sampsize));
    h.Zeros(4);
    h.FourCC("strf");
    h.Long(16);
    h.Short(static_cast<uint16_t>(avi->audio_format));
    h.Short(static_cast<uint16_t>(avi->audio_channels));
    h.Long(static_cast<uint32_t>(avi->audio_rate));
    h.Long(static_cast<uint32_t>(static_cast<int64_t>(sampsize) * avi->audio_rate));
    h.Short(static_cast<uint16_t>(sampsize));
    h.Short(static_cast<uint16_t>(avi->audio_bits));
    h.PatchLong(astrlSize, static_cast<uint32_t>(h.Pos() - astrlSize - 4));
  }
  h.PatchLong(hdrlSize, static_cast<uint32_t>(h.Pos() - hdrlSize - 4));

  // The 20 bytes are the JUNK id and size plus the LIST id, size and movi type. Without audio the
  // header so far takes 220 bytes, leaving 1808; with audio it takes 328, leaving 1700. Both
  // divide by 4, so the filler ends exactly and movi fills the last 4 bytes before the first
  // chunk. A change to the fields above must keep this.
  const int junk = kHeaderBytes - h.Pos() - 20;
  h.FourCC("JUNK");
  h.Long(static_cast<uint32_t>(junk));
  for (int i = 0; i < junk / 4; ++i) h.Long(0);
  h.FourCC("LIST");
  h.Long(static_cast<uint32_t>(moviLen));
  h.FourCC("movi");

  AVIWritePiece piece = {buf, sizeof(buf)};
  // The header goes out last, so until here the file begins with the zeros reserved at opening. A
  // failure replaces an earlier index error number.
  if (AVIWriteAt(avi->file, &piece, 1, 0) != sizeof(buf)) {
    m_nErrNo = AVI_ERR_CLOSE;
    ret = -1;
  }
  return ret;
}

int CAVIFileContainer::AVI_close(avi_t* avi) {
  if (avi == nullptr) return -1;
  int ret = 0;
  if (avi->file == nullptr) {
    ret = -1;
  } else {
    // Finishing comes before FreeArrays, since it writes the index out of the record.
    if (avi->mode == 0) ret = AVI_close_output_file(avi);
    fclose(avi->file);
  }
  FreeArrays(avi);
  free(avi);
  return ret;
}

// ---- errors ----------------------------------------------------------------------

char* CAVIFileContainer::AVI_strerror() {
  // The text lives in the object's own buffer and is overwritten by the next call.
  return FormatErrorText(m_nErrNo, m_szErrText, sizeof(m_szErrText));
}

void CAVIFileContainer::AVI_print_error(const char* prefix) {
  PrintErrorText(m_nErrNo, prefix, m_szErrText, sizeof(m_szErrText));
}
