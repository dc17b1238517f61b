/*
 * Reads video and audio samples from an MP4 file. Attaching a source loads the whole moov box, and
 * the sample tables of the first usable video and audio track are flattened into frame lists with
 * file offset, size, time and sync flag. Reading then needs only a list index and a positioned
 * read; H.264 samples are rewritten with start codes on the way out. Seeks move the index of the
 * video track and bring the audio track to the matching time. CMP4Read forwards to CMP4ReadImpl,
 * which owns the source.
 */
#include "CMP4Read.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "TraceSite.h"
#include "companion/FileReadFile.h"
#include "companion/Mp4Media.h"

namespace {

// The movie box is held in memory while it is parsed, so a larger one makes the file count as
// unreadable.
const uint64_t kMaxMoovBytes = 64ull * 1024 * 1024;
const size_t kMaxSamples = 10 * 1000 * 1000;  // per track
const int kMaxDepth = 16;
const uint32_t kPcmFrameSamples = 1024;       // G.711 stored as one sample per byte

uint32_t Be16(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }
uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8) |
         p[3];
}
uint64_t Be64(const uint8_t* p) { return (static_cast<uint64_t>(Be32(p)) << 32) | Be32(p + 4); }
// Packs four characters in the byte order of a box type, so the two compare as plain integers. The
// text must have at least four characters.
uint32_t Tag(const char* t) { return Be32(reinterpret_cast<const uint8_t*>(t)); }

// A box inside a parent buffer: header already validated.
struct Box {
  uint32_t type;
  // Points into the buffer that Parse holds, so a Box must not outlive that call; whatever is
  // needed later is copied into the Track.
  const uint8_t* body;
  size_t size;  // body size
};

// Children of [p, p+n). False when a child does not fit its parent.
bool Children(const uint8_t* p, size_t n, std::vector<Box>* out) {
  out->clear();
  size_t off = 0;
  while (off < n) {
    if (n - off < 8) return false;
    uint64_t size = Be32(p + off);
    uint32_t type = Be32(p + off + 4);
    size_t hdr = 8;
    // Size 1 means that the real size follows as 64 bits, which makes the header 16 bytes long.
    if (size == 1) {
      if (n - off < 16) return false;
      size = Be64(p + off + 8);
      hdr = 16;
    } else if (size == 0) {
      return false;  // "to the end of the file" only at the top level
    }
    // Requiring at least the header size also guarantees that off advances, so a size of 2, say,
    // cannot stall the loop.
    if (size < hdr || size > n - off) return false;
    out->push_back({type, p + off + hdr, static_cast<size_t>(size - hdr)});
    off += static_cast<size_t>(size);
  }
  return true;
}

const Box* FindChild(const std::vector<Box>& boxes, uint32_t type) {
  for (const Box& b : boxes)
    if (b.type == type) return &b;
  return nullptr;
}

struct Frame {
  // Counted from the start of the file, not of the chunk.
  uint64_t offset;
  uint64_t dts;  // track timescale
  uint32_t size;
  bool sync;
};

enum TrackKind { kNone, kVideo, kAudio };

struct Track {
  TrackKind kind = kNone;
  int codec = 0;  // MP4_VIDEO_CODEC_* or MP4_AUDIO_CODEC_*
  uint32_t timescale = 0;
  int width = 0, height = 0;
  int nalLengthSize = 4;
  std::string annexBConfig;  // H.264 SPS/PPS with start codes, or the MPEG-4 decoder config
  std::vector<Frame> frames;
  // The time just after the last sample, which GetVideoInfo reports as the duration.
  uint64_t endDts = 0;
  bool hasSync = false;
  // cur is the sample last delivered or sought to, next the one ReadFrame tries first. A seek that
  // succeeds makes them equal; a delivered sample leaves next at cur + 1.
  size_t cur = 0, next = 0;
};

// Walks an stts table one sample at a time.
class SttsCursor {
 public:
  // Does no bounds checks of its own: the caller must have verified that count entries of eight
  // bytes are present.
  SttsCursor(const uint8_t* entries, uint32_t count) : m_p(entries), m_count(count) {}
  // Time of the current sample; false when the table has run out.
  bool Next(uint64_t* dts) {
    // A loop rather than an if, so entries with a sample count of 0 are passed over.
    while (m_idx < m_count && m_left == 0) {
      m_left = Be32(m_p + 8 * m_idx);
      m_delta = Be32(m_p + 8 * m_idx + 4);
      ++m_idx;
    }
    if (m_left == 0) return false;
    *dts = m_t;
    // The time advances after it is handed out. Entries of 2 samples at 3000 and 1 at 1500 give 0,
    // 3000 and 6000, and Now() then returns 7500.
    m_t += m_delta;
    --m_left;
    return true;
  }
  // Passes over n samples; false when the table runs out first.
  bool Skip(uint64_t n) {
    while (n > 0) {
      while (m_idx < m_count && m_left == 0) {
        m_left = Be32(m_p + 8 * m_idx);
        m_delta = Be32(m_p + 8 * m_idx + 4);
        ++m_idx;
      }
      if (m_left == 0) return false;
      // Takes as much of the current run as it can in one step, so the cost grows with table
      // entries, not with samples.
      uint64_t take = std::min<uint64_t>(m_left, n);
      m_t += take * m_delta;
      m_left -= static_cast<uint32_t>(take);
      n -= take;
    }
    return true;
  }
  uint64_t Now() const { return m_t; }

 private:
  const uint8_t* m_p;
  uint32_t m_count;
  uint32_t m_idx = 0;
  uint32_t m_left = 0;
  uint32_t m_delta = 0;
  uint64_t m_t = 0;
};

uint64_t Rescale(uint64_t v, uint32_t from, uint32_t to) {
  if (from == 0) return 0;
  // The 128-bit product cannot overflow before the division. 3000 ticks at a timescale of 30000
  // become 9000 at 90000; fractions are cut off.
  unsigned __int128 r = static_cast<unsigned __int128>(v) * to / from;
  return r > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(r);
}

// Saturates instead of wrapping; at 90 kHz the limit is reached after about 13 hours.
DWORD Clamp32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(v); }

}  // namespace

class CMP4ReadImpl {
 public:
  ~CMP4ReadImpl() { Close(); }

  int Attach(IReadFile* src);
  void Close();
  bool IsOpen() const { return m_src != nullptr; }
  int GetVideoInfo(tagMP4VideoInfo& info);
  int GetAudioInfo(tagMP4AudioInfo& info);
  int ReadFrame(Track& t, BYTE* buffer, int capacity, int& length, unsigned long& timestamp);
  int Seek(DWORD time90k);
  int SeekToFrame(long frame);
  int SeekToIFrame();
  int SeekToPrevIFrame();
  DWORD CurVideoTime() const;
  DWORD CurAudioTime() const;
  long CurVideoFrame() const { return static_cast<long>(m_video.cur); }

  Track m_video, m_audio;

 private:
  bool ReadAt(uint64_t off, void* buf, size_t n);
  bool Parse();
  bool ParseTrak(const Box& trak, int depth);
  // 1: a codec this reader delivers, 0: another codec, -1: malformed.
  int ParseVideoEntry(Track& t, const uint8_t* p, size_t n, uint32_t type);
  int ParseAudioEntry(Track& t, uint32_t type);
  bool BuildFrames(Track& t, const std::vector<Box>& stbl);
  bool ToAnnexB(const Track& t, const uint8_t* in, size_t n, BYTE* out, size_t cap, size_t* outLen);
  void MoveAudioTo(uint64_t time90k);

  // Owned: Close deletes it. A non-null pointer is also what IsOpen reports.
  IReadFile* m_src = nullptr;
  uint64_t m_length = 0;
  uint64_t m_pos = UINT64_MAX;  // source position, UINT64_MAX when unknown
  // Holds a raw sample while it is rewritten or searched; kept between reads to save allocations.
  std::vector<uint8_t> m_scratch;
};

bool CMP4ReadImpl::ReadAt(uint64_t off, void* buf, size_t n) {
  // Comparing n with m_length - off, after off itself was checked, avoids an overflow that off + n
  // could have. The last bound is there because the source's Read takes an int.
  if (!m_src || off > m_length || n > m_length - off || n > 0x7FFFFFFF) return false;
  if (n == 0) return true;
  // Consecutive reads skip the seek, which matters when samples lie one after another.
  if (m_pos != off) {
    if (m_src->Seek(static_cast<long>(off), 0) != 0) {
      m_pos = UINT64_MAX;
      return false;
    }
    m_pos = off;
  }
  if (m_src->Read(buf, 1, static_cast<int>(n)) != static_cast<int>(n)) {
    // After a short read the source's position is uncertain, so forgetting it forces the next call
    // to seek.
    m_pos = UINT64_MAX;
    return false;
  }
  m_pos += n;
  return true;
}

int CMP4ReadImpl::Attach(IReadFile* src) {
  // Takes ownership of src whatever the outcome: once it is stored in m_src, a failure deletes it
  // through Close. The caller must not delete it or use it after a failure.
  Close();
  if (!src) return -1;
  m_src = src;
  bool ok = false;
  try {
    long len = src->IsOpen() ? src->GetLength() : 0;
    // Eight bytes is the smallest box header, so anything shorter cannot hold a box.
    if (len >= 8) {
      m_length = static_cast<uint64_t>(len);
      ok = Parse();
    }
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CMP4Read: not a readable MP4 file");
    Close();
    return -1;
  }
  return 0;
}

void CMP4ReadImpl::Close() {
  delete m_src;
  m_src = nullptr;
  m_length = 0;
  m_pos = UINT64_MAX;
  m_video = Track();
  m_audio = Track();
  m_scratch.clear();
  m_scratch.shrink_to_fit();
}

bool CMP4ReadImpl::Parse() {
  // Top-level boxes: find the movie box.
  uint64_t off = 0;
  std::vector<uint8_t> moov;
  bool found = false;
  while (off + 8 <= m_length) {
    uint8_t h[16];
    if (!ReadAt(off, h, 8)) return false;
    uint64_t size = Be32(h);
    uint32_t type = Be32(h + 4);
    uint64_t hdr = 8;
    if (size == 1) {
      if (!ReadAt(off + 8, h + 8, 8)) return false;
      size = Be64(h + 8);
      hdr = 16;
    } else if (size == 0) {
      // Size 0 marks a last box that runs to the end of the file.
      size = m_length - off;
    }
    if (size < hdr || size > m_length - off) return false;
    if (type == Tag("moov")) {
      if (size - hdr > kMaxMoovBytes) return false;
      moov.resize(static_cast<size_t>(size - hdr));
      if (!ReadAt(off + hdr, moov.data(), moov.size())) return false;
      found = true;
      break;
    }
    // Boxes ahead of the movie box are stepped over by size alone, so large media data in front is
    // never loaded.
    off += size;
  }
  if (!found) return false;
  std::vector<Box> boxes;
  if (!Children(moov.data(), moov.size(), &boxes)) return false;
  for (const Box& b : boxes) {
    // Only a malformed track fails the file; tracks that are merely unsupported return true and
    // are ignored.
    if (b.type == Tag("trak") && !ParseTrak(b, 1)) return false;
  }
  if (m_video.kind == kNone && m_audio.kind == kNone) return false;
  return true;
}

bool CMP4ReadImpl::ParseTrak(const Box& trak, int depth) {
  if (depth > kMaxDepth) return false;
  std::vector<Box> tk, md, mi, st;
  if (!Children(trak.body, trak.size, &tk)) return false;
  const Box* mdia = FindChild(tk, Tag("mdia"));
  if (!mdia || !Children(mdia->body, mdia->size, &md)) return false;
  const Box* hdlr = FindChild(md, Tag("hdlr"));
  const Box* mdhd = FindChild(md, Tag("mdhd"));
  const Box* minf = FindChild(md, Tag("minf"));
  if (!hdlr || hdlr->size < 12) return false;
  uint32_t handler = Be32(hdlr->body + 8);
  bool video = handler == Tag("vide");
  bool audio = handler == Tag("soun");
  if (!video && !audio) return true;  // other tracks are not read
  // The first usable track of each kind wins. The slot is filled only at the end of this method,
  // so an empty track or one with another codec does not block a later one.
  if ((video && m_video.kind != kNone) || (audio && m_audio.kind != kNone)) return true;
  if (!mdhd || !minf || mdhd->size < 4) return false;
  Track t;
  // Version 1 stores creation and modification time as 64 bits each, which moves the timescale
  // from body offset 12 to 20.
  if (mdhd->body[0] == 1) {
    if (mdhd->size < 4 + 16 + 4) return false;
    t.timescale = Be32(mdhd->body + 4 + 16);
  } else {
    if (mdhd->size < 4 + 8 + 4) return false;
    t.timescale = Be32(mdhd->body + 4 + 8);
  }
  if (t.timescale == 0) return false;
  if (!Children(minf->body, minf->size, &mi)) return false;
  const Box* stbl = FindChild(mi, Tag("stbl"));
  if (!stbl || !Children(stbl->body, stbl->size, &st)) return false;
  const Box* stsd = FindChild(st, Tag("stsd"));
  if (!stsd || stsd->size < 8) return false;
  std::vector<Box> entries;
  // The entries follow four bytes of version and flags and a four-byte count; only the first entry
  // is used.
  if (Be32(stsd->body + 4) < 1 || !Children(stsd->body + 8, stsd->size - 8, &entries) || entries.empty()) return false;
  const Box& e = entries[0];
  int usable = video ? ParseVideoEntry(t, e.body, e.size, e.type) : ParseAudioEntry(t, e.type);
  if (usable < 0) return false;
  if (usable == 0) return true;  // a codec this reader does not deliver
  t.kind = video ? kVideo : kAudio;
  if (!BuildFrames(t, st)) return false;
  if (t.frames.empty()) return true;  // an empty track counts as absent
  (video ? m_video : m_audio) = std::move(t);
  return true;
}

int CMP4ReadImpl::ParseVideoEntry(Track& t, const uint8_t* p, size_t n, uint32_t type) {
  // Size of the fixed part of a visual sample entry; its child boxes, such as avcC, start right
  // after.
  const size_t kVisualEntry = 78;
  if (n < kVisualEntry) return -1;
  t.width = static_cast<int>(Be16(p + 24));
  t.height = static_cast<int>(Be16(p + 26));
  std::vector<Box> ch;
  // Bad child boxes are treated as none. An avc1 entry is then still accepted, without parameter
  // sets and with the default 4-byte lengths, while mp4v fails for want of esds.
  if (!Children(p + kVisualEntry, n - kVisualEntry, &ch)) ch.clear();
  if (type == Tag("avc1") || type == Tag("avc3")) {
    t.codec = MP4_VIDEO_CODEC_H264;
    const Box* avcc = FindChild(ch, Tag("avcC"));
    if (avcc) {
      const uint8_t* a = avcc->body;
      size_t an = avcc->size;
      if (an < 7) return -1;
      // The low two bits hold the length size minus one, so 0xFF means 4-byte lengths.
      t.nalLengthSize = (a[4] & 3) + 1;
      size_t i = 5;
      // Pass 0 reads the SPS list, whose count is in the low five bits, and pass 1 the PPS list,
      // whose count is a whole byte. Each set gets a start code, so the result can be put in front
      // of a sample as it is.
      for (int pass = 0; pass < 2; ++pass) {
        if (i >= an) return -1;
        int count = pass == 0 ? (a[i] & 0x1F) : a[i];
        ++i;
        for (int k = 0; k < count; ++k) {
          if (an - i < 2) return -1;
          size_t len = Be16(a + i);
          i += 2;
          if (an - i < len) return -1;
          t.annexBConfig.append("\0\0\0\1", 4);
          t.annexBConfig.append(reinterpret_cast<const char*>(a + i), len);
          i += len;
        }
      }
    }
    return 1;
  }
  if (type == Tag("jpeg") || type == Tag("mjpa")) {
    t.codec = MP4_VIDEO_CODEC_JPEG;
    return 1;
  }
  if (type == Tag("mp4v")) {
    const Box* esds = FindChild(ch, Tag("esds"));
    if (!esds || esds->size < 4) return -1;
    // Descriptors: ES (3) > DecoderConfig (4) > DecoderSpecificInfo (5).
    const uint8_t* d = esds->body + 4;
    size_t dn = esds->size - 4;
    size_t i = 0;
    int objectType = -1;
    // Nested descriptors are walked in one flat loop: for a container, i moves only past its fixed
    // fields, so the next turn meets its first child.
    while (i < dn) {
      uint8_t tag = d[i++];
      uint32_t len = 0;
      int k = 0;
      // A length is spread over up to four bytes of seven bits each, the top bit meaning that more
      // follow: 0x81 0x05 gives 1 * 128 + 5 = 133.
      for (; k < 4 && i < dn; ++k) {
        uint8_t c = d[i++];
        len = (len << 7) | (c & 0x7F);
        if (!(c & 0x80)) break;
      }
      if (len > dn - i) return -1;
      if (tag == 0x03) {
        if (len < 3) return -1;
        uint8_t flags = d[i + 2];
        // Two id bytes and the flags byte; the flags then add a 2-byte stream id, a URL with its
        // length byte and a 2-byte clock id.
        size_t skip = 3;
        if (flags & 0x80) skip += 2;
        if (flags & 0x40) {
          if (len < skip + 1) return -1;
          skip += 1 + d[i + skip];
        }
        if (flags & 0x20) skip += 2;
        if (skip > len) return -1;
        i += skip;  // descend into the ES descriptor
      } else if (tag == 0x04) {
        if (len < 13) return -1;
        objectType = d[i];
        i += 13;  // descend into the decoder config
      } else if (tag == 0x05) {
        // Copied into the track because the moov buffer is released after parsing.
        t.annexBConfig.assign(reinterpret_cast<const char*>(d + i), len);
        i += len;
      } else {
        i += len;
      }
    }
    if (objectType == 0x20) {
      t.codec = MP4_VIDEO_CODEC_MPEG4;
      return 1;
    }
    if (objectType == 0x6C || objectType == 0x6D || objectType == 0x6E) {
      t.codec = MP4_VIDEO_CODEC_JPEG;
      t.annexBConfig.clear();
      return 1;
    }
    // Any other object type makes ParseTrak leave this track out instead of rejecting the file.
    return 0;
  }
  return 0;
}

int CMP4ReadImpl::ParseAudioEntry(Track& t, uint32_t type) {
  if (type == Tag("ulaw") || type == Tag("alaw")) {
    t.codec = MP4_AUDIO_CODEC_G711;
    return 1;
  }
  if (type == Tag("samr")) {
    t.codec = MP4_AUDIO_CODEC_AMR;
    return 1;
  }
  return 0;
}

bool CMP4ReadImpl::BuildFrames(Track& t, const std::vector<Box>& st) {
  const Box* stsz = FindChild(st, Tag("stsz"));
  const Box* stts = FindChild(st, Tag("stts"));
  const Box* stsc = FindChild(st, Tag("stsc"));
  const Box* stco = FindChild(st, Tag("stco"));
  const Box* co64 = FindChild(st, Tag("co64"));
  const Box* stss = FindChild(st, Tag("stss"));
  if (!stsz || !stts || !stsc || (!stco && !co64)) return false;

  if (stsz->size < 12) return false;
  uint32_t constSize = Be32(stsz->body + 4);
  uint64_t count = Be32(stsz->body + 8);
  // count is 64 bits wide, so the product cannot wrap and slip past this check. The table of
  // single sizes exists only when constSize is 0.
  if (constSize == 0 && 12 + count * 4 > stsz->size) return false;
  if (constSize != 0 && count > 0 && count * constSize > m_length) return false;
  // Audio with a fixed size of one or two bytes per sample is grouped into larger frames; one
  // frame per sample would make a huge list. The sample limit is then applied to the grouped
  // frames instead.
  bool pcm = t.kind == kAudio && constSize != 0 && constSize <= 2;
  if (!pcm && count > kMaxSamples) return false;

  if (stts->size < 8) return false;
  uint32_t sttsCount = Be32(stts->body + 4);
  if (8 + static_cast<uint64_t>(sttsCount) * 8 > stts->size) return false;

  if (stsc->size < 8) return false;
  uint32_t stscCount = Be32(stsc->body + 4);
  if (8 + static_cast<uint64_t>(stscCount) * 12 > stsc->size) return false;

  const Box* co = co64 ? co64 : stco;
  size_t entry = co64 ? 8 : 4;
  if (co->size < 8) return false;
  uint32_t chunkCount = Be32(co->body + 4);
  if (8 + static_cast<uint64_t>(chunkCount) * entry > co->size) return false;

  std::vector<uint8_t> sync;
  if (stss) {
    if (stss->size < 8) return false;
    uint32_t n = Be32(stss->body + 4);
    if (8 + static_cast<uint64_t>(n) * 4 > stss->size) return false;
    if (!pcm) {
      sync.assign(static_cast<size_t>(count), 0);
      for (uint32_t k = 0; k < n; ++k) {
        // The sync table numbers samples from 1, hence s - 1 as the index and the refusal of 0.
        uint32_t s = Be32(stss->body + 8 + 4 * k);
        if (s < 1 || s > count) return false;
        sync[s - 1] = 1;
      }
    }
  }

  SttsCursor times(stts->body + 8, sttsCount);
  const uint8_t* sc = stsc->body + 8;
  uint64_t sample = 0;
  uint32_t scIdx = 0;
  uint32_t perChunk = 0;
  uint32_t prevFirst = 0;
  if (!pcm) t.frames.reserve(static_cast<size_t>(count));
  for (uint32_t c = 0; c < chunkCount && sample < count; ++c) {
    // The stsc entry that applies to chunk c + 1.
    while (scIdx < stscCount && Be32(sc + 12 * scIdx) <= c + 1) {
      // An entry applies from its first chunk until the next entry starts. With entries (1, 3) and
      // (4, 1), chunks 1 to 3 hold three samples each and chunk 4 onwards one.
      uint32_t first = Be32(sc + 12 * scIdx);
      // First chunks must rise strictly; otherwise a later entry would silently override an
      // earlier one for the same chunk.
      if (first == 0 || (scIdx > 0 && first <= prevFirst)) return false;
      prevFirst = first;
      perChunk = Be32(sc + 12 * scIdx + 4);
      ++scIdx;
    }
    if (perChunk == 0) return false;
    uint64_t off = co64 ? Be64(co->body + 8 + 8 * c) : Be32(co->body + 8 + 4 * c);
    // The last chunk may be declared larger than the samples that remain, so it is cut to them.
    uint64_t inChunk = std::min<uint64_t>(perChunk, count - sample);
    if (pcm) {
      for (uint64_t k = 0; k < inChunk;) {
        // A chunk of 2500 samples becomes pieces of 1024, 1024 and 452; a piece never crosses a
        // chunk, since the next chunk may lie elsewhere in the file.
        uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(kPcmFrameSamples, inChunk - k));
        uint64_t dts = 0;
        // The piece takes the time of its first sample, and the others are passed over so the next
        // piece starts at the right time.
        if (!times.Next(&dts) || !times.Skip(piece - 1)) return false;
        uint64_t bytes = static_cast<uint64_t>(piece) * constSize;
        if (off > m_length || bytes > m_length - off) return false;
        if (t.frames.size() >= kMaxSamples) return false;
        t.frames.push_back({off, dts, static_cast<uint32_t>(bytes), true});
        off += bytes;
        k += piece;
      }
      sample += inChunk;
    } else {
      for (uint64_t k = 0; k < inChunk; ++k, ++sample) {
        // sample counts through the whole track while k counts within the chunk, so the size table
        // is indexed by sample.
        uint32_t size = constSize ? constSize : Be32(stsz->body + 12 + 4 * sample);
        uint64_t dts = 0;
        if (!times.Next(&dts)) return false;
        if (off > m_length || size > m_length - off) return false;
        // A track without an stss box has only sync samples.
        bool s = stss ? sync[static_cast<size_t>(sample)] != 0 : true;
        t.frames.push_back({off, dts, size, s});
        // Samples lie back to back within a chunk, so only its first offset comes from the table.
        off += size;
      }
    }
  }
  if (sample < count) return false;  // samples in chunks that do not exist
  t.endDts = times.Now();
  for (const Frame& f : t.frames)
    if (f.sync) {
      t.hasSync = true;
      break;
    }
  return true;
}

int CMP4ReadImpl::GetVideoInfo(tagMP4VideoInfo& info) {
  if (!IsOpen()) return -1;
  tagMP4VideoInfo v;
  std::memset(&v, 0, sizeof(v));
  // With no video track the call still succeeds, and nHasVideo stays 0 in the cleared structure.
  if (m_video.kind == kVideo) {
    v.nHasVideo = 1;
    v.nWidth = m_video.width;
    v.nHeight = m_video.height;
    v.dwDuration = Clamp32(Rescale(m_video.endDts, m_video.timescale, 90000));
    v.nFrames = static_cast<int32_t>(m_video.frames.size());
    v.nCodec = m_video.codec;
  }
  info = v;
  return 0;
}

int CMP4ReadImpl::GetAudioInfo(tagMP4AudioInfo& info) {
  if (!IsOpen()) return -1;
  tagMP4AudioInfo a;
  std::memset(&a, 0, sizeof(a));
  if (m_audio.kind == kAudio) {
    a.nHasAudio = 1;
    a.nCodec = m_audio.codec;
    a.nFrames = static_cast<int32_t>(m_audio.frames.size());
  }
  info = a;
  return 0;
}

// Length-prefixed NAL units to start codes. Key samples that carry no SPS
// get the track's parameter sets in front, so a decoder without extra data
// can start there.
bool CMP4ReadImpl::ToAnnexB(const Track& t, const uint8_t* in, size_t n, BYTE* out, size_t cap, size_t* outLen) {
  size_t o = 0;
  size_t ls = static_cast<size_t>(t.nalLengthSize);
  // First pass: validate and see whether an SPS is present.
  bool hasSps = false;
  size_t need = 0;
  for (size_t i = 0; i < n;) {
    if (n - i < ls) return false;
    size_t len = 0;
    // The prefix is big-endian and ls bytes long: 0x01 0x2C with ls 2 gives 300.
    for (size_t k = 0; k < ls; ++k) len = (len << 8) | in[i + k];
    i += ls;
    if (len > n - i) return false;
    // NAL type 7 is an SPS; a sample that brings its own needs none from the track.
    if (len > 0 && (in[i] & 0x1F) == 7) hasSps = true;
    // A start code takes four bytes whatever ls is, so with 2-byte lengths the output grows by two
    // bytes per unit and can exceed the sample size.
    need += 4 + len;
    i += len;
  }
  bool prefix = !hasSps && !t.annexBConfig.empty() && n > 0;
  if (prefix) {
    // only key samples get the parameter sets
    prefix = false;
    // No bounds checks are needed from here on, because the first pass has verified every length.
    for (size_t i = 0; i < n;) {
      size_t len = 0;
      for (size_t k = 0; k < ls; ++k) len = (len << 8) | in[i + k];
      i += ls;
      if (len > 0 && mp4media::IsH264KeyNal(in + i, len)) prefix = true;
      i += len;
    }
  }
  if (prefix) need += t.annexBConfig.size();
  // Decided before the first write, so a sample that does not fit leaves out untouched.
  if (need > cap) return false;
  if (prefix) {
    std::memcpy(out, t.annexBConfig.data(), t.annexBConfig.size());
    o = t.annexBConfig.size();
  }
  for (size_t i = 0; i < n;) {
    size_t len = 0;
    for (size_t k = 0; k < ls; ++k) len = (len << 8) | in[i + k];
    i += ls;
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    std::memcpy(out + o, kStart, 4);
    if (len) std::memcpy(out + o + 4, in + i, len);
    o += 4 + len;
    i += len;
  }
  *outLen = o;
  return true;
}

int CMP4ReadImpl::ReadFrame(Track& t, BYTE* buffer, int capacity, int& length, unsigned long& timestamp) {
  length = 0;
  if (!IsOpen() || !buffer || capacity <= 0 || t.kind == kNone) return 0;
  size_t cap = static_cast<size_t>(capacity);
  // Loops so that samples which are too large or malformed are skipped, and one call still
  // delivers the next good one. Skipping moves next but not cur.
  while (t.next < t.frames.size()) {
    const Frame& f = t.frames[t.next];
    size_t idx = t.next;
    if (f.size > cap) {
      NVS_TRACE(TRACE_LEVEL_WARN, "CMP4Read: sample %u of %u bytes over the buffer of %d, skipped",
                static_cast<unsigned>(idx), f.size, capacity);
      ++t.next;
      continue;
    }
    size_t got = 0;
    bool fits = true;
    if (t.codec == MP4_VIDEO_CODEC_H264 && t.kind == kVideo) {
      m_scratch.resize(f.size);
      // A failed read returns 0 without moving next, so another call tries the same sample again.
      if (!ReadAt(f.offset, m_scratch.data(), f.size)) return 0;
      fits = ToAnnexB(t, m_scratch.data(), f.size, buffer, cap, &got);
    } else if (t.codec == MP4_VIDEO_CODEC_MPEG4 && t.kind == kVideo && f.sync && !t.annexBConfig.empty()) {
      m_scratch.resize(f.size);
      if (!ReadAt(f.offset, m_scratch.data(), f.size)) return 0;
      size_t vop = mp4media::FindMpeg4StartCode(m_scratch.data(), f.size, 0, 0xB6, 0xB6);
      // Looks for a VOL header only ahead of the first VOP. If one is there, the sample carries
      // its own configuration and the track's copy is not added.
      bool hasVol = mp4media::FindMpeg4StartCode(m_scratch.data(), vop, 0, 0x20, 0x2F) < vop;
      size_t pre = hasVol ? 0 : t.annexBConfig.size();
      if (pre + f.size > cap) {
        fits = false;
      } else {
        if (pre) std::memcpy(buffer, t.annexBConfig.data(), pre);
        if (f.size) std::memcpy(buffer + pre, m_scratch.data(), f.size);
        got = pre + f.size;
      }
    } else {
      // Reads straight into the caller's buffer; the size check at the top of the loop has made
      // sure it fits.
      if (!ReadAt(f.offset, buffer, f.size)) return 0;
      got = f.size;
    }
    if (!fits) {
      NVS_TRACE(TRACE_LEVEL_WARN, "CMP4Read: sample %u does not fit the buffer of %d or is malformed, skipped",
                static_cast<unsigned>(idx), capacity);
      ++t.next;
      continue;
    }
    t.cur = idx;
    t.next = idx + 1;
    length = static_cast<int>(got);
    // Video times are delivered in 90 kHz units and audio times in 8 kHz units, whatever the
    // track's own timescale.
    timestamp = static_cast<unsigned long>(Rescale(f.dts, t.timescale, t.kind == kVideo ? 90000 : 8000));
    return length;
  }
  return 0;
}

// The last sample of a track whose time is at or before time90k (the first
// one when all come later).
static size_t FrameAtOrBefore(const Track& t, uint64_t time90k) {
  size_t lo = 0, hi = t.frames.size();
  // Binary search for the first sample later than time90k; the one before it is the answer. It
  // relies on times that never decrease. With 0, 3000 and 6000 and a target of 4000, lo ends at 2
  // and index 1 is returned.
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (Rescale(t.frames[mid].dts, t.timescale, 90000) <= time90k)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo == 0 ? 0 : lo - 1;
}

void CMP4ReadImpl::MoveAudioTo(uint64_t time90k) {
  if (m_audio.kind == kNone) return;
  // The last audio sample whose time is at or before the video time.
  size_t idx = FrameAtOrBefore(m_audio, time90k);
  m_audio.cur = m_audio.next = idx;
}

int CMP4ReadImpl::Seek(DWORD time90k) {
  if (!IsOpen()) return -1;
  // In an audio-only file the audio track follows the requested time directly.
  if (m_video.kind == kNone) {
    MoveAudioTo(time90k);
    return 0;
  }
  // May land on a sample that is not a sync sample; SeekToIFrame can then move back to one that
  // is.
  size_t idx = FrameAtOrBefore(m_video, time90k);
  m_video.cur = m_video.next = idx;
  // Audio is aligned to the time of the frame that was found, not to the requested time, so both
  // tracks start together.
  MoveAudioTo(Rescale(m_video.frames[idx].dts, m_video.timescale, 90000));
  return 0;
}

int CMP4ReadImpl::SeekToFrame(long frame) {
  if (!IsOpen() || m_video.kind == kNone) return -1;
  if (frame < 0 || static_cast<unsigned long>(frame) >= m_video.frames.size()) return -1;
  size_t idx = static_cast<size_t>(frame);
  m_video.cur = m_video.next = idx;
  MoveAudioTo(Rescale(m_video.frames[idx].dts, m_video.timescale, 90000));
  return 0;
}

int CMP4ReadImpl::SeekToIFrame() {
  if (!IsOpen() || m_video.kind == kNone || !m_video.hasSync) return -1;
  const std::vector<Frame>& f = m_video.frames;
  // next equals the list size once the end was reached, so it is pulled back to the last sample.
  // The list is not empty, as ParseTrak drops empty tracks.
  size_t start = std::min(m_video.next, f.size() - 1);
  size_t idx = SIZE_MAX;
  // Searches backwards, starting with the next sample itself. The decrement sits in the condition
  // because i is unsigned and could never be less than 0.
  for (size_t i = start + 1; i-- > 0;)
    if (f[i].sync) {
      idx = i;
      break;
    }
  // No sync sample at or before the position, so the first one in the track is used; the hasSync
  // test above guarantees that there is one.
  if (idx == SIZE_MAX) {
    for (size_t i = 0; i < f.size(); ++i)
      if (f[i].sync) {
        idx = i;
        break;
      }
  }
  m_video.cur = m_video.next = idx;
  MoveAudioTo(Rescale(f[idx].dts, m_video.timescale, 90000));
  return 0;
}

int CMP4ReadImpl::SeekToPrevIFrame() {
  if (!IsOpen() || m_video.kind == kNone) return -1;
  const std::vector<Frame>& f = m_video.frames;
  // Starts just below cur, so repeated calls step back. With sync samples at 0, 15 and 30 and cur
  // at 30, the calls land on 15 and 0, and the third returns -1.
  for (size_t i = std::min(m_video.cur, f.size()); i-- > 0;) {
    if (f[i].sync) {
      m_video.cur = m_video.next = i;
      MoveAudioTo(Rescale(f[i].dts, m_video.timescale, 90000));
      return 0;
    }
  }
  // Nothing before: the next read reports the end.
  m_video.next = f.size();
  return -1;
}

DWORD CMP4ReadImpl::CurVideoTime() const {
  // Before the first read cur is 0, so this gives the time of the first sample.
  if (m_video.kind == kNone || m_video.cur >= m_video.frames.size()) return 0;
  return Clamp32(Rescale(m_video.frames[m_video.cur].dts, m_video.timescale, 90000));
}

DWORD CMP4ReadImpl::CurAudioTime() const {
  if (m_audio.kind == kNone || m_audio.cur >= m_audio.frames.size()) return 0;
  return Clamp32(Rescale(m_audio.frames[m_audio.cur].dts, m_audio.timescale, 8000));
}

// ---- CMP4Read --------------------------------------------------------------

CMP4Read::CMP4Read() : m_pImpl(new CMP4ReadImpl) {}

CMP4Read::~CMP4Read() {}

int CMP4Read::Open(const char* path) {
  // Closes any earlier file first, so a failed open leaves the reader closed rather than on the
  // old file.
  m_pImpl->Close();
  if (!path) return -1;
  CFileReadFile* file = new (std::nothrow) CFileReadFile;
  if (!file) return -1;
  if (file->Open(path) != 0) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CMP4Read::Open %s: cannot open", path);
    delete file;
    return -1;
  }
  // From here on the implementation owns file and deletes it on failure too.
  return m_pImpl->Attach(file);
}

int CMP4Read::Attach(IReadFile* source) { return m_pImpl->Attach(source); }

void CMP4Read::Close() { m_pImpl->Close(); }

BOOL CMP4Read::IsOpen() { return m_pImpl->IsOpen() ? TRUE : FALSE; }

int CMP4Read::GetVideoInfo(tagMP4VideoInfo& info) { return m_pImpl->GetVideoInfo(info); }

int CMP4Read::GetAudioInfo(tagMP4AudioInfo& info) { return m_pImpl->GetAudioInfo(info); }

int CMP4Read::ReadVideoFrame(BYTE* buffer, int capacity, int& length, unsigned long& timestamp) {
  // Growing the scratch buffer can throw; the exception is turned into a length of 0, so it does
  // not reach the caller.
  try {
    return m_pImpl->ReadFrame(m_pImpl->m_video, buffer, capacity, length, timestamp);
  } catch (...) {
    length = 0;
    return 0;
  }
}

int CMP4Read::ReadAudioFrame(BYTE* buffer, int capacity, int& length, unsigned long& timestamp) {
  try {
    return m_pImpl->ReadFrame(m_pImpl->m_audio, buffer, capacity, length, timestamp);
  } catch (...) {
    length = 0;
    return 0;
  }
}

int CMP4Read::Seek(DWORD time90k) { return m_pImpl->Seek(time90k); }
int CMP4Read::SeekToFrame(long frame) { return m_pImpl->SeekToFrame(frame); }
int CMP4Read::SeekToIFrame() { return m_pImpl->SeekToIFrame(); }
int CMP4Read::SeekToPrevIFrame() { return m_pImpl->SeekToPrevIFrame(); }
// Returns the position of the current video sample in 90 kHz units, not the length of the track;
// the audio counterpart below counts in 8 kHz units.
DWORD CMP4Read::GetCurVideoDuration() { return m_pImpl->CurVideoTime(); }
DWORD CMP4Read::GetCurAudioDuration() { return m_pImpl->CurAudioTime(); }
long CMP4Read::GetCurVideoFrame() { return m_pImpl->CurVideoFrame(); }
