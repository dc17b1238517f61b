// The AVI 1.0 reader algorithm and the helpers both AVI containers share.
//
// Written once, over IAVIByteSource, for any record type with the fields of
// avi_t (the local record and the record of the container that reads files
// over the network). The two differ only in the ReadPolicy they pass.
//
// Every size taken from the file is read as uint32 and checked against the
// bytes the file still holds before anything is allocated, read or skipped;
// every caller position is checked before an index array is touched.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CAVIFileContainer.h"
#include "recording/AVIByteSource.h"

namespace nvs_avi {

// ---- little-endian packing and ids -------------------------------------------------

inline void PutLong(unsigned char* d, uint32_t v) {
  d[0] = static_cast<unsigned char>(v);
  d[1] = static_cast<unsigned char>(v >> 8);
  d[2] = static_cast<unsigned char>(v >> 16);
  d[3] = static_cast<unsigned char>(v >> 24);
}
inline void PutShort(unsigned char* d, uint16_t v) {
  d[0] = static_cast<unsigned char>(v);
  d[1] = static_cast<unsigned char>(v >> 8);
}
inline uint32_t GetLong(const unsigned char* s) {
  return static_cast<uint32_t>(s[0]) | (static_cast<uint32_t>(s[1]) << 8) |
         (static_cast<uint32_t>(s[2]) << 16) | (static_cast<uint32_t>(s[3]) << 24);
}
inline uint16_t GetShort(const unsigned char* s) {
  return static_cast<uint16_t>(s[0] | (s[1] << 8));
}

// ASCII case-insensitive compare of n bytes (independent of the locale).
inline bool IdEqual(const void* a, const void* b, size_t n) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = x[i], d = y[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (d >= 'A' && d <= 'Z') d = static_cast<unsigned char>(d - 'A' + 'a');
    if (c != d) return false;
  }
  return true;
}

inline int32_t ClampToInt32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// ---- error texts ---------------------------------------------------------------------

// The table text of an error number (numbers outside 0..14 give 14's).
const char* ErrorTableText(int errNo);
// The text AVI_strerror returns: for 2..6 "%s - %s" with the system's text
// of the current errno, formatted into buf; else the table text.
char* FormatErrorText(int errNo, char* buf, size_t size);
// "%s: %s\n" to stderr, plus perror("REASON") for 2..6.
void PrintErrorText(int errNo, const char* prefix, char* buf, size_t size);

// ---- shared record helpers ---------------------------------------------------------

constexpr int kIndexGrowth = 4096;
constexpr uint64_t kMaxHeaderList = 1u << 20;    // larger header lists are not used
constexpr uint64_t kMaxFileExtent = 1ull << 32;  // offsets are uint32

// ((bits + 7) / 8) * channels, or 1 when that is 0.
template <class R>
int SampSize(const R* a) {
  int64_t s = (static_cast<int64_t>(a->audio_bits) + 7) / 8 * a->audio_channels;
  if (s == 0) return 1;
  return ClampToInt32(s);
}

// Appends one 16-byte entry (file format) to the record's idx1 array, which
// grows by kIndexGrowth entries. 0, or AVI_ERR_NO_MEM (old array kept).
template <class R>
int AddIndexEntry(R* a, const unsigned char* id, uint32_t flags, uint32_t offset, uint32_t length) {
  if (a->index_count < 0 || a->index_capacity < 0) return AVI_ERR_NO_MEM;
  if (a->index_count >= a->index_capacity) {
    if (a->index_capacity > INT32_MAX - kIndexGrowth) return AVI_ERR_NO_MEM;
    int32_t cap = a->index_capacity + kIndexGrowth;
    void* grown = realloc(a->index, static_cast<size_t>(cap) * 16);
    if (grown == nullptr) return AVI_ERR_NO_MEM;
    a->index = static_cast<unsigned char*>(grown);
    a->index_capacity = cap;
  }
  unsigned char* e = a->index + static_cast<size_t>(a->index_count) * 16;
  memcpy(e, id, 4);
  PutLong(e + 4, flags);
  PutLong(e + 8, offset);
  PutLong(e + 12, length);
  ++a->index_count;
  return 0;
}

template <class R>
void FreeArrays(R* a) {
  free(a->index);
  free(a->video_index);
  free(a->audio_index);
  a->index = nullptr;
  a->video_index = nullptr;
  a->audio_index = nullptr;
  a->index_count = a->index_capacity = 0;
}

// ---- reader --------------------------------------------------------------------------

struct ReadPolicy {
  // Sequential reads use the chunk length rounded up to even throughout:
  // *length, the buffer tests and the bytes read (pad byte included).
  bool evenChunkSize;
  // After an indexed open the position is the chunk header of frame 0
  // instead of the start of the movi data.
  bool openAtFirstFrame;
};
constexpr ReadPolicy kLocalReadPolicy = {false, false};
constexpr ReadPolicy kRemoteReadPolicy = {true, true};

namespace detail {

enum class Tag { kNone, kVideo, kAudio };

inline void MakeTag(char* tag, int32_t stream, const char* kind) {
  uint32_t s = static_cast<uint32_t>(stream);
  tag[0] = static_cast<char>('0' + (s / 10) % 10);
  tag[1] = static_cast<char>('0' + s % 10);
  tag[2] = kind[0];
  tag[3] = kind[1];
}

// Reads the fields of the header list. Stops at the first field that would
// reach past the list. Sets *videoHeader / *videoFormat when seen.
template <class R>
void InterpretHeaderList(R* a, const unsigned char* buf, uint64_t len, bool* videoHeader,
                         bool* videoFormat) {
  uint64_t i = 0;
  int32_t streams = 0;
  bool audioHeader = false;
  Tag last = Tag::kNone;
  while (i < len) {
    const unsigned char* c = buf + i;
    if (len - i < 4) break;
    if (IdEqual(c, "LIST", 4)) {
      i += 12;  // list headers inside are passed over
      continue;
    }
    if (len - i < 8) break;
    uint32_t size = GetLong(c + 4);
    uint64_t padded = static_cast<uint64_t>(size) + (size & 1);
    i += 8;
    const unsigned char* f = buf + i;
    uint64_t avail = len - i;
    if (IdEqual(c, "strh", 4)) {
      if (avail < 4) break;
      if (IdEqual(f, "vids", 4) && !*videoHeader) {
        if (avail < 36) break;
        memcpy(a->compressor, f + 4, 4);
        memset(a->compressor + 4, 0, sizeof(a->compressor) - 4);
        uint32_t scale = GetLong(f + 20);
        uint32_t rate = GetLong(f + 24);
        if (scale != 0) a->fps = static_cast<double>(rate) / static_cast<double>(scale);
        a->video_frames = ClampToInt32(GetLong(f + 32));
        a->video_stream = streams;
        last = Tag::kVideo;
        *videoHeader = true;
      } else if (IdEqual(f, "auds", 4) && !audioHeader) {
        if (avail < 36) break;
        a->audio_bytes = ClampToInt32(static_cast<int64_t>(GetLong(f + 32)) * SampSize(a));
        a->audio_stream = streams;
        last = Tag::kAudio;
        audioHeader = true;
      } else {
        last = Tag::kNone;
      }
      if (streams < INT32_MAX) ++streams;
    } else if (IdEqual(c, "strf", 4)) {
      if (last == Tag::kVideo) {
        if (avail < 12) break;
        a->width = static_cast<int32_t>(GetLong(f + 4));
        a->height = static_cast<int32_t>(GetLong(f + 8));
        *videoFormat = true;
      } else if (last == Tag::kAudio) {
        if (avail < 16) break;
        a->audio_format = GetShort(f);
        a->audio_channels = GetShort(f + 2);
        a->audio_rate = static_cast<int32_t>(GetLong(f + 4));
        a->audio_bits = GetShort(f + 14);
      }
      last = Tag::kNone;
    } else {
      last = Tag::kNone;
    }
    i += padded;
  }
}

// Kind of the idx1 offsets: -1 no video entry, 0 not usable, 1 from the
// start of the file, 2 from the movi list.
template <class R>
int ProbeIndex(R* a, IAVIByteSource& src) {
  const unsigned char* e = nullptr;
  for (int32_t j = 0; j < a->index_count; ++j) {
    const unsigned char* c = a->index + static_cast<size_t>(j) * 16;
    if (IdEqual(c, a->video_tag, 3)) {
      e = c;
      break;
    }
  }
  if (e == nullptr) return -1;
  uint32_t off = GetLong(e + 8);
  uint32_t len = GetLong(e + 12);
  unsigned char h[8];
  if (src.Seek(off) && src.Read(h, 8) && IdEqual(h, e, 4) && GetLong(h + 4) == len) return 1;
  uint64_t rel = static_cast<uint64_t>(off) + static_cast<uint64_t>(a->movi_start) - 4;
  if (src.Seek(rel) && src.Read(h, 8) && IdEqual(h, e, 4) && GetLong(h + 4) == len) return 2;
  return 0;
}

// Builds video_index / audio_index from the idx1 array. Entries whose data
// lies outside the file are not used. 1 built, 0 no usable video entry,
// -1 out of memory.
template <class R>
int BuildArrays(R* a, bool relative, uint64_t limit) {
  int32_t nv = 0, na = 0;
  auto dataPos = [&](const unsigned char* e) -> uint64_t {
    uint64_t off = GetLong(e + 8);
    return relative ? off + static_cast<uint64_t>(a->movi_start) + 4 : off + 8;
  };
  auto usable = [&](const unsigned char* e) {
    uint32_t len = GetLong(e + 12);
    return len <= static_cast<uint32_t>(INT32_MAX) && dataPos(e) + len <= limit;
  };
  for (int32_t j = 0; j < a->index_count; ++j) {
    const unsigned char* e = a->index + static_cast<size_t>(j) * 16;
    if (!usable(e)) continue;
    if (IdEqual(e, a->video_tag, 3))
      ++nv;
    else if (IdEqual(e, a->audio_tag, 4))
      ++na;
  }
  if (nv == 0) return 0;
  video_index_entry* vi =
      static_cast<video_index_entry*>(malloc(static_cast<size_t>(nv) * sizeof(video_index_entry)));
  if (vi == nullptr) return -1;
  audio_index_entry* ai = nullptr;
  if (na > 0) {
    ai = static_cast<audio_index_entry*>(malloc(static_cast<size_t>(na) * sizeof(audio_index_entry)));
    if (ai == nullptr) {
      free(vi);
      return -1;
    }
  }
  int32_t v = 0, s = 0;
  int64_t total = 0;
  for (int32_t j = 0; j < a->index_count; ++j) {
    const unsigned char* e = a->index + static_cast<size_t>(j) * 16;
    if (!usable(e)) continue;
    uint32_t pos = static_cast<uint32_t>(dataPos(e));
    int32_t len = static_cast<int32_t>(GetLong(e + 12));
    if (IdEqual(e, a->video_tag, 3)) {
      vi[v].pos = pos;
      vi[v].len = len;
      ++v;
    } else if (IdEqual(e, a->audio_tag, 4)) {
      ai[s].pos = pos;
      ai[s].len = len;
      ai[s].tot = ClampToInt32(total);
      total += len;
      ++s;
    }
  }
  free(a->video_index);
  free(a->audio_index);
  a->video_index = vi;
  a->audio_index = ai;
  a->video_frames = nv;
  a->audio_chunks = na;
  a->audio_bytes = ClampToInt32(total);
  return 1;
}

inline bool IsStreamChunk(const unsigned char* id) {
  return IdEqual(id + 2, "db", 2) || IdEqual(id + 2, "dc", 2) || IdEqual(id + 2, "wb", 2);
}

// Rebuilds the idx1 array from the chunks of the movi list (offsets from
// the start of the file). A chunk cut short by the end is not indexed.
template <class R>
int WalkMovi(R* a, IAVIByteSource& src) {
  if (!src.Seek(static_cast<uint64_t>(a->movi_start))) return AVI_ERR_READ;
  a->index_count = 0;
  const uint64_t end = static_cast<uint64_t>(a->movi_end);
  uint64_t p = static_cast<uint64_t>(a->movi_start);
  for (;;) {
    if (p + 8 > end) break;
    unsigned char ch[8];
    if (!src.Read(ch, 8)) break;
    int64_t t = src.Tell();
    if (t < 8 || static_cast<uint64_t>(t) < p + 8) break;
    p = static_cast<uint64_t>(t);
    uint64_t header = p - 8;
    if (IdEqual(ch, "LIST", 4)) {
      if (p + 4 > end || !src.Skip(4)) break;
      p += 4;
      continue;
    }
    uint32_t size = GetLong(ch + 4);
    if (p + size > end) break;
    if (IsStreamChunk(ch)) {
      if (header > UINT32_MAX) break;
      int r = AddIndexEntry(a, ch, 0, static_cast<uint32_t>(header), size);
      if (r != 0) return r;
    }
    uint64_t padded = static_cast<uint64_t>(size) + (size & 1);
    if (!src.Skip(padded)) break;
    p += padded;
  }
  return 0;
}

}  // namespace detail

// Parses an opened file (steps after the record was made and the file
// opened). 0, or the error number; on error the caller frees the record
// with FreeArrays and closes its file.
template <class R>
int ParseInput(R* a, IAVIByteSource& src, int getIndex, const ReadPolicy& pol) {
  int64_t flen = src.Length();
  if (flen < 0) return AVI_ERR_READ;
  const uint64_t limit =
      static_cast<uint64_t>(flen) < kMaxFileExtent ? static_cast<uint64_t>(flen) : kMaxFileExtent;

  unsigned char hdr[12];
  if (!src.Read(hdr, 12)) return AVI_ERR_READ;
  if (!IdEqual(hdr, "RIFF", 4) || !IdEqual(hdr + 8, "AVI ", 4)) return AVI_ERR_NO_AVI;

  unsigned char* hdrl = nullptr;
  uint64_t hdrlLen = 0;
  bool haveHdrl = false, haveIdx1 = false;
  struct HdrlGuard {
    unsigned char** p;
    ~HdrlGuard() { free(*p); }
  } guard{&hdrl};

  a->movi_start = 0;
  uint64_t p = 12;
  for (;;) {
    if (p + 8 > limit) break;
    unsigned char ch[8];
    if (!src.Read(ch, 8)) break;
    p += 8;
    uint32_t size = GetLong(ch + 4);
    uint64_t padded = static_cast<uint64_t>(size) + (size & 1);
    uint64_t left = limit - p;
    if (IdEqual(ch, "LIST", 4)) {
      if (left < 4) break;
      unsigned char type[4];
      if (!src.Read(type, 4)) return AVI_ERR_READ;
      p += 4;
      left -= 4;
      bool isMovi = IdEqual(type, "movi", 4);
      if (size < 4) {
        // A damaged size ends the walk. A movi list of size 0 (a writer
        // that never finished) is taken to run to the end of the file.
        if (isMovi && size == 0 && a->movi_start == 0) {
          int64_t t = src.Tell();
          if (t > 0 && t <= INT32_MAX) {
            a->movi_start = static_cast<int32_t>(t);
            a->movi_end = static_cast<int64_t>(limit);
          }
        }
        break;
      }
      uint64_t rest = padded - 4;
      if (IdEqual(type, "hdrl", 4) && !haveHdrl) {
        if (rest > left) return AVI_ERR_READ;  // header list cut short
        if (rest <= kMaxHeaderList) {
          hdrl = static_cast<unsigned char*>(malloc(rest != 0 ? rest : 1));
          if (hdrl == nullptr) return AVI_ERR_NO_MEM;
          if (!src.Read(hdrl, rest)) return AVI_ERR_READ;
          hdrlLen = rest;
          haveHdrl = true;
          p += rest;
          continue;
        }
      } else if (isMovi && a->movi_start == 0) {
        int64_t t = src.Tell();
        if (t < 0) return AVI_ERR_READ;
        if (t > 0 && t <= INT32_MAX) {
          a->movi_start = static_cast<int32_t>(t);
          uint64_t end = static_cast<uint64_t>(t) + (size - 4);
          a->movi_end = static_cast<int64_t>(end > limit ? limit : end);
        }
      }
      if (rest > left || !src.Skip(rest)) break;
      p += rest;
    } else if (IdEqual(ch, "idx1", 4) && !haveIdx1) {
      if (padded > left) break;  // cut short: the index is rebuilt from movi
      uint64_t n = size / 16;
      if (n > 0) {
        a->index = static_cast<unsigned char*>(malloc(n * 16));
        if (a->index == nullptr) return AVI_ERR_NO_MEM;
        a->index_count = a->index_capacity = static_cast<int32_t>(n);
        if (!src.Read(a->index, n * 16)) return AVI_ERR_READ;
      }
      haveIdx1 = true;
      if (!src.Skip(padded - n * 16)) break;
      p += padded;
    } else {
      if (padded > left || !src.Skip(padded)) break;
      p += padded;
    }
  }

  if (!haveHdrl) return AVI_ERR_NO_HDRL;
  if (a->movi_start == 0) return AVI_ERR_NO_MOVI;

  bool videoHeader = false, videoFormat = false;
  detail::InterpretHeaderList(a, hdrl, hdrlLen, &videoHeader, &videoFormat);
  free(hdrl);
  hdrl = nullptr;
  if (!videoHeader || !videoFormat || a->video_frames == 0) return AVI_ERR_NO_VIDS;
  detail::MakeTag(a->video_tag, a->video_stream, "db");
  if (a->audio_channels == 0) a->audio_stream = 99;
  detail::MakeTag(a->audio_tag, a->audio_stream, "wb");

  if (!src.Seek(static_cast<uint64_t>(a->movi_start))) return AVI_ERR_READ;
  if (getIndex == 0) return 0;

  bool built = false;
  if (haveIdx1 && a->index_count > 0) {
    int kind = detail::ProbeIndex(a, src);
    if (kind < 0) return AVI_ERR_NO_VIDS;
    if (kind > 0) {
      int r = detail::BuildArrays(a, kind == 2, limit);
      if (r < 0) return AVI_ERR_NO_MEM;
      built = r > 0;
    }
  }
  if (!built) {
    int r = detail::WalkMovi(a, src);
    if (r != 0) return r;
    r = detail::BuildArrays(a, false, limit);
    if (r < 0) return AVI_ERR_NO_MEM;
    if (r == 0) return AVI_ERR_NO_VIDS;
  }

  uint64_t at = pol.openAtFirstFrame ? static_cast<uint64_t>(a->video_index[0].pos) - 8
                                     : static_cast<uint64_t>(a->movi_start);
  if (!src.Seek(at)) return AVI_ERR_READ;
  a->video_frame_pos = 0;
  return 0;
}

namespace detail {
// Usable size of a caller's buffer: 0 for NULL or a negative limit.
inline uint64_t Capacity(const void* buf, long max) {
  return (buf == nullptr || max < 0) ? 0 : static_cast<uint64_t>(max);
}
}  // namespace detail

// Sequential reading (AVI_read_data). The caller has checked the record.
// 1 video, 2 audio, 0 nothing (end of the movi data or a failed read),
// -1 / -2 buffer too small (*length set, the chunk skipped).
template <class R>
int ReadData(R* a, IAVIByteSource& src, const ReadPolicy& pol, int& seekFrame, char* videoBuf,
             long videoMax, char* audioBuf, long audioMax, long* length, int forward) {
  const bool indexed = a->video_index != nullptr && a->video_frames > 0;
  if (seekFrame != -1) {
    int32_t f = seekFrame;
    seekFrame = -1;
    if (indexed && f >= 0 && f < a->video_frames) {
      if (!src.Seek(static_cast<uint64_t>(a->video_index[f].pos) - 8)) return 0;
    }
  }
  if (!forward) {
    if (!indexed) return 0;
    int64_t n = static_cast<int64_t>(a->video_frame_pos) - 1;
    if (n >= a->video_frames) n = a->video_frames - 1;
    if (n < 1) {
      a->video_frame_pos = n < 0 ? 0 : static_cast<int32_t>(n);
      return 0;  // frame 0 is never delivered backwards
    }
    a->video_frame_pos = static_cast<int32_t>(n);
    if (!src.Seek(static_cast<uint64_t>(a->video_index[n].pos) - 8)) return 0;
  }
  const uint64_t end = static_cast<uint64_t>(a->movi_end);
  for (;;) {
    int64_t t = src.Tell();
    if (t < 0 || static_cast<uint64_t>(t) + 8 > end) return 0;
    unsigned char ch[8];
    if (!src.Read(ch, 8)) return 0;
    if (IdEqual(ch, "LIST", 4)) {
      if (!src.Skip(4)) return 0;
      continue;
    }
    if (IdEqual(ch, "idx1", 4)) return 0;
    uint32_t raw = GetLong(ch + 4);
    uint64_t padded = static_cast<uint64_t>(raw) + (raw & 1);
    uint64_t size = pol.evenChunkSize ? padded : raw;
    const bool video = IdEqual(ch, a->video_tag, 3);
    const bool audio = !video && IdEqual(ch, a->audio_tag, 4);
    if (!video && !audio) {
      if (!src.Skip(padded)) return 0;  // JUNK and other chunks: read on
      continue;
    }
    if (length != nullptr) *length = static_cast<long>(size);
    if (video && forward && a->video_frame_pos < INT32_MAX) ++a->video_frame_pos;
    char* buf = video ? videoBuf : audioBuf;
    if (size > detail::Capacity(buf, video ? videoMax : audioMax)) {
      src.Skip(padded);
      return video ? -1 : -2;
    }
    if (!src.Read(buf, static_cast<size_t>(size))) return 0;
    if (size != padded) {
      unsigned char pad;
      src.Read(&pad, 1);  // a missing pad byte at the very end is no loss
    }
    return video ? 1 : 2;
  }
}

// Reading by frame / chunk number through the index arrays. step is +1 or
// -1. Returns the bytes read (cut to max), 0 outside the frames, -1.
namespace detail {

// The entry check of the calls that need a record opened for reading and an
// index array: AVI_ERR_NOT_PERM before AVI_ERR_NO_IDX.
template <class R>
bool Readable(const R* a, int& err, bool indexed) {
  if (a->mode != 1) {
    err = AVI_ERR_NOT_PERM;
    return false;
  }
  if (!indexed) {
    err = AVI_ERR_NO_IDX;
    return false;
  }
  return true;
}

// Reads entry *pos of index (count entries), cut to max, and moves *pos by
// step. The bytes read, 0 outside the entries, -1 (AVI_ERR_READ).
template <class E>
long ReadIndexed(const E* index, int32_t count, int32_t* pos, IAVIByteSource& src, int& err,
                 char* buf, long max, long* length, int step) {
  int32_t i = *pos;
  if (i < 0 || i >= count) return 0;
  uint64_t n = static_cast<uint32_t>(index[i].len);
  uint64_t cap = Capacity(buf, max);
  if (n > cap) n = cap;
  if (!src.Seek(index[i].pos) || !src.Read(buf, static_cast<size_t>(n))) {
    err = AVI_ERR_READ;
    return -1;
  }
  if (length != nullptr) *length = static_cast<long>(n);
  *pos = i + step;
  return static_cast<long>(n);
}

}  // namespace detail

template <class R>
long ReadVideoFrame(R* a, IAVIByteSource& src, int& err, char* buf, long max, long* length,
                    int step) {
  if (!detail::Readable(a, err, a->video_index != nullptr)) return -1;
  return detail::ReadIndexed(a->video_index, a->video_frames, &a->video_frame_pos, src, err, buf,
                             max, length, step);
}

template <class R>
long ReadAudioFrame(R* a, IAVIByteSource& src, int& err, char* buf, long max, long* length,
                    int step) {
  if (!detail::Readable(a, err, a->audio_index != nullptr)) return -1;
  return detail::ReadIndexed(a->audio_index, a->audio_chunks, &a->audio_chunk_pos, src, err, buf,
                             max, length, step);
}

// Frame numbers at or beyond the last frame go to the last frame.
template <class R>
int SetVideoPosition(R* a, int& err, int& seekFrame, long frame, long* length) {
  if (!detail::Readable(a, err, a->video_index != nullptr && a->video_frames > 0)) return -1;
  int32_t f;
  if (frame < 0)
    f = 0;
  else if (frame >= a->video_frames)
    f = a->video_frames - 1;
  else
    f = static_cast<int32_t>(frame);
  a->video_frame_pos = f;
  if (length != nullptr) *length = a->video_index[f].len;
  seekFrame = f;
  return 0;
}

template <class R>
int GetVideoPosition(R* a, int& err, long* frame, long* length) {
  if (!detail::Readable(a, err, a->video_index != nullptr)) return -1;
  int32_t f = a->video_frame_pos;
  if (frame != nullptr) *frame = f;
  if (length != nullptr) *length = (f >= 0 && f < a->video_frames) ? a->video_index[f].len : 0;
  return 0;
}

template <class R>
long FrameSize(R* a, int& err, long frame) {
  if (!detail::Readable(a, err, a->video_index != nullptr)) return -1;
  if (frame < 0 || frame >= a->video_frames) return 0;
  return a->video_index[frame].len;
}

template <class R>
int SeekStart(R* a, IAVIByteSource& src, int& err) {
  if (a->mode != 1) {
    err = AVI_ERR_NOT_PERM;
    return -1;
  }
  if (!src.Seek(static_cast<uint64_t>(a->movi_start))) {
    err = AVI_ERR_READ;
    return -1;
  }
  a->video_frame_pos = 0;
  a->audio_chunk_pos = 0;
  a->audio_byte_pos = 0;
  return 0;
}

template <class R>
int SetAudioPosition(R* a, int& err, long byte) {
  if (!detail::Readable(a, err, a->audio_index != nullptr && a->audio_chunks > 0)) return -1;
  if (byte < 0) byte = 0;
  int32_t low = 0, high = a->audio_chunks;
  while (low < high - 1) {
    int32_t mid = low + (high - low) / 2;
    if (a->audio_index[mid].tot <= byte)
      low = mid;
    else
      high = mid;
  }
  a->audio_chunk_pos = low;
  a->audio_byte_pos = ClampToInt32(static_cast<int64_t>(byte) - a->audio_index[low].tot);
  return 0;
}

// Chunks 0 .. audio_chunks - 1 are accepted. No error number, no mode test.
template <class R>
int SetAudioFrame(R* a, long chunk, long* length) {
  if (a->audio_index == nullptr || chunk < 0 || chunk >= a->audio_chunks) return -1;
  a->audio_chunk_pos = static_cast<int32_t>(chunk);
  a->audio_byte_pos = 0;
  if (length != nullptr) *length = a->audio_index[chunk].len;
  return 0;
}

}  // namespace nvs_avi
