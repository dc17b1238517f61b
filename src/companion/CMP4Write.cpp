/*
 * Writes one MP4 file from timestamped video and audio units. Open puts down the ftyp box and an
 * mdat header, WriteFrame appends sample bytes straight to disk while a Track per medium records
 * their sizes, durations and offsets in memory, and Close fixes the mdat size and appends the moov
 * index built from those tables. Until Close has run, the file has no index. Video units sharing a
 * timestamp are gathered in one buffer and written when the next timestamp arrives, since only
 * then is their duration known. InitVideo and InitAudio must follow Open, which resets all state;
 * media that was not initialised is ignored.
 */
#include "CMP4Write.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "TraceSite.h"
#include "companion/Mp4Box.h"
#include "companion/Mp4Media.h"

namespace {

const uint32_t kVideoTimescale = 90000;
const uint32_t kAudioTimescale = 8000;
// Movie and track headers count time in milliseconds, while each track's sample durations use that
// track's own timescale.
const uint32_t kMovieTimescale = 1000;
const uint32_t kDefaultVideoDuration = 3600;       // 40 ms
const int32_t kMaxVideoDelta = 900000;             // 10 s
const int32_t kMaxAudioGap = 80000;                // 10 s
const int kMaxFrameBytes = 8 * 1024 * 1024;        // one unit from the device
const size_t kMaxSampleBytes = 16 * 1024 * 1024;   // one merged access unit

// kVideoNone means the codec is not yet known; WriteVideo then settles it from the first unit it
// can recognise.
enum VideoCodec { kVideoNone = 0, kVideoH264, kVideoMpeg4, kVideoJpeg };
enum AudioCodec { kAudioNone = 0, kAudioUlaw, kAudioAlaw, kAudioAmr };

// Sample tables of one track, kept in memory until Close. sizes and durations run in parallel, one
// entry per sample; chunkOffsets and chunkSamples run in parallel, one entry per run of adjacent
// samples, and the chunkSamples add up to the number of samples.
struct Track {
  std::vector<uint32_t> sizes;
  std::vector<uint32_t> durations;
  std::vector<uint32_t> syncs;  // 1-based sample numbers
  std::vector<uint64_t> chunkOffsets;
  std::vector<uint32_t> chunkSamples;
  uint64_t lastEnd = 0;  // file offset just after the track's last sample

  // Sums in the track's timescale. The sum is 64-bit because 32 bits at 90000 ticks per second
  // would wrap after about 13 hours.
  uint64_t TotalDuration() const {
    uint64_t t = 0;
    for (uint32_t d : durations) t += d;
    return t;
  }
};

}  // namespace

class CMP4WriteImpl {
 public:
  // Finishes a file that the caller left open, index included.
  ~CMP4WriteImpl() { Close(); }

  int Open(const char* path);
  int InitVideo(DWORD pt, CSize size, const char* sprop);
  int InitAudio(DWORD pt);
  int WriteFrame(int isVideo, const BYTE* data, int length, DWORD ts);
  int Close();
  int GetFileSize(__int64* size);

 private:
  void Reset();
  bool WriteAll(const void* p, size_t n);
  bool AddSample(Track& t, const void* p, size_t n, uint32_t duration, bool key);
  int WriteVideo(const uint8_t* data, size_t n, DWORD ts);
  int WriteAudio(const uint8_t* data, size_t n, DWORD ts);
  bool FlushAccessUnit(bool haveNext, DWORD nextTs);
  void AppendH264(const uint8_t* data, size_t n);
  void AddParameterSet(const uint8_t* nal, size_t n, bool fromSdp);
  void BuildMoov(mp4box::Builder& b);
  void BuildVideoTrak(mp4box::Builder& b, uint32_t id);
  void BuildAudioTrak(mp4box::Builder& b, uint32_t id);
  static void BuildTables(mp4box::Builder& b, const Track& t, bool withSync);
  static void CloseTrak(mp4box::Builder& b, const Track& t, bool withSync);

  int m_fd = -1;
  // Counts the bytes written through WriteAll, so it equals the file offset of the next write.
  // Sample offsets are taken from it, so appending to the file by another route would make them
  // wrong.
  uint64_t m_pos = 0;
  uint64_t m_mdatStart = 0;
  // Stays set after the first failed write: WriteAll and WriteFrame then refuse all work, and
  // Close skips the index and returns -1.
  bool m_ioError = false;

  // video
  bool m_videoInit = false;
  int m_videoPt = 0;
  VideoCodec m_videoCodec = kVideoNone;
  int m_cfgWidth = 0, m_cfgHeight = 0;  // from InitVideo
  // Zero until a parameter set, VOL or JPEG header has been parsed; once set, it takes precedence
  // over the configured size.
  int m_width = 0, m_height = 0;        // from the bitstream
  std::vector<std::string> m_sps, m_pps;
  bool m_spsFromSdp = false;
  std::string m_mpeg4Config;
  bool m_haveMpeg4Config = false;
  Track m_video;
  // The access unit being gathered. For H.264 it already holds length-prefixed units, not start
  // codes.
  std::vector<uint8_t> m_au;
  // Can be true while m_au is empty, when a unit was too large to be added; the flush then writes
  // no sample.
  bool m_auOpen = false;
  bool m_auKey = false;
  bool m_auPicture = false;  // H.264: the unit holds a slice
  DWORD m_auTs = 0;
  // Duration of the last flushed unit, reused when the next timestamp gives no usable difference
  // or there is no next unit.
  uint32_t m_lastVideoDuration = kDefaultVideoDuration;

  // audio
  bool m_audioInit = false;
  AudioCodec m_audioCodec = kAudioNone;
  Track m_audio;
  bool m_audioHavePrev = false;
  DWORD m_audioPrevTs = 0;
  // Length of the previous audio payload in 8000 Hz ticks, compared with the timestamp step to
  // find gaps.
  uint32_t m_audioPrevContent = 0;
};

// Only forgets the descriptor and does not close it, so the caller must close m_fd first.
void CMP4WriteImpl::Reset() {
  m_fd = -1;
  m_pos = 0;
  m_mdatStart = 0;
  m_ioError = false;
  m_videoInit = false;
  m_videoPt = 0;
  m_videoCodec = kVideoNone;
  m_cfgWidth = m_cfgHeight = m_width = m_height = 0;
  m_sps.clear();
  m_pps.clear();
  m_spsFromSdp = false;
  m_mpeg4Config.clear();
  m_haveMpeg4Config = false;
  m_video = Track();
  m_au.clear();
  m_au.shrink_to_fit();
  m_auOpen = m_auKey = m_auPicture = false;
  m_auTs = 0;
  m_lastVideoDuration = kDefaultVideoDuration;
  m_audioInit = false;
  m_audioCodec = kAudioNone;
  m_audio = Track();
  m_audioHavePrev = false;
  m_audioPrevTs = 0;
  m_audioPrevContent = 0;
}

bool CMP4WriteImpl::WriteAll(const void* p, size_t n) {
  if (m_fd < 0 || m_ioError) return false;
  const char* c = static_cast<const char*>(p);
  // write may take only part of the data, so the loop goes on from where it stopped. m_pos grows
  // with each part and stays right even if a later part fails.
  while (n > 0) {
    ssize_t w = ::write(m_fd, c, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      NVS_TRACE(TRACE_LEVEL_ERROR, "CMP4Write: write failed, errno %d", errno);
      m_ioError = true;
      return false;
    }
    // Treated as a failure, as retrying without progress could loop forever.
    if (w == 0) {
      m_ioError = true;
      return false;
    }
    c += w;
    n -= static_cast<size_t>(w);
    m_pos += static_cast<uint64_t>(w);
  }
  return true;
}

int CMP4WriteImpl::Open(const char* path) {
  // The previous file is finished first, even if the new path then turns out to be unusable.
  Close();
  if (!path || !*path) return -1;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "CMP4Write::Open %s failed, errno %d", path, errno);
    return -1;
  }
  // Reset sets m_fd to -1, so it has to run before the new descriptor is stored.
  Reset();
  m_fd = fd;
  mp4box::Builder b;
  b.Open("ftyp");
  b.FourCC("isom");
  b.U32(0x200);
  b.FourCC("isom");
  b.FourCC("iso2");
  b.FourCC("avc1");
  b.FourCC("mp41");
  b.Close();
  // The ftyp box takes 32 bytes (8 header, 8 brand and version, 16 compatible brands), so mdat
  // starts at 32 and the first sample at 48.
  m_mdatStart = b.Size();
  // mdat with a 64-bit size, filled in by Close.
  b.U32(1);
  // The 32-bit size of 1 announces a 64-bit size after the type. Its first value, 16, covers the
  // header alone.
  b.FourCC("mdat");
  b.U64(16);
  if (!WriteAll(b.Data().data(), b.Size())) {
    ::close(m_fd);
    Reset();
    return -1;
  }
  return 0;
}

int CMP4WriteImpl::InitVideo(DWORD pt, CSize size, const char* sprop) {
  if (m_fd < 0) return -1;
  m_videoInit = true;
  m_videoPt = static_cast<int>(pt);
  m_cfgWidth = size.cx > 0 ? size.cx : 0;
  m_cfgHeight = size.cy > 0 ? size.cy : 0;
  // 26 is the static RTP payload type for JPEG. Other types stay undecided until a parameter set
  // or the first unit tells the codec.
  m_videoCodec = pt == 26 ? kVideoJpeg : kVideoNone;
  m_sps.clear();
  m_pps.clear();
  m_spsFromSdp = false;
  if (sprop && *sprop) {
    // "sps,pps[,...]" up to the first ';'
    size_t len = strnlen(sprop, 2047);
    const char* end = static_cast<const char*>(std::memchr(sprop, ';', len));
    if (end) len = static_cast<size_t>(end - sprop);
    size_t start = 0;
    // Walks the comma-separated items; empty ones and those that fail to decode are skipped. For
    // "AAA,BBB;x" len becomes 7 and the items are bytes 0 to 2 and 4 to 6.
    while (start < len) {
      const char* comma = static_cast<const char*>(std::memchr(sprop + start, ',', len - start));
      size_t stop = comma ? static_cast<size_t>(comma - sprop) : len;
      std::string nal;
      if (stop > start && mp4media::Base64DecodeStrict(sprop + start, stop - start, &nal))
        AddParameterSet(reinterpret_cast<const uint8_t*>(nal.data()), nal.size(), true);
      start = stop + 1;
    }
    // A described SPS proves H.264 before any frame arrives; payload type 26 still wins.
    if (!m_sps.empty() && m_videoCodec == kVideoNone) m_videoCodec = kVideoH264;
  }
  return 0;
}

// Types 0 and 8 are the static RTP numbers for mu-law and A-law. An unlisted type falls back to
// mu-law.
int CMP4WriteImpl::InitAudio(DWORD pt) {
  if (m_fd < 0) return -1;
  m_audioInit = true;
  if (pt == 0)
    m_audioCodec = kAudioUlaw;
  else if (pt == 8)
    m_audioCodec = kAudioAlaw;
  else if (pt >= 96 && pt <= 127)
    m_audioCodec = kAudioAmr;  // the only dynamic audio type these devices send
  else
    m_audioCodec = kAudioUlaw;
  return 0;
}

// Collects SPS (type 7) and PPS (type 8) for the avcC box; other types are ignored. Units over
// 0xFFFF bytes are refused because avcC stores each length in 16 bits.
void CMP4WriteImpl::AddParameterSet(const uint8_t* nal, size_t n, bool fromSdp) {
  if (n < 1 || n > 0xFFFF) return;
  int type = nal[0] & 0x1F;
  std::string s(reinterpret_cast<const char*>(nal), n);
  if (type == 7) {
    if (fromSdp) {
      m_spsFromSdp = true;
    } else if (!m_sps.empty()) {
      return;  // the first ones (or the described ones) are kept
    }
    // avcC has only five bits for the SPS count, hence at most 31; the PPS count below has a full
    // byte, hence 255.
    if (m_sps.size() < 31) m_sps.push_back(s);
    if (m_width == 0) {
      int w = 0, h = 0;
      if (mp4media::ParseH264SpsSize(nal, n, &w, &h)) {
        m_width = w;
        m_height = h;
      }
    }
  } else if (type == 8) {
    if (!fromSdp && (m_spsFromSdp || !m_pps.empty())) return;
    if (m_pps.size() < 255) m_pps.push_back(s);
  }
}

// Writes one sample and records it. A sample that starts where the track's last one ended joins
// that chunk. For example, video samples of 100 bytes at 48 and 148 share a chunk; if audio
// follows at 248, the next video sample opens a new one. Nothing is recorded when the write fails.
bool CMP4WriteImpl::AddSample(Track& t, const void* p, size_t n, uint32_t duration, bool key) {
  uint64_t at = m_pos;
  if (!WriteAll(p, n)) return false;
  if (!t.chunkOffsets.empty() && t.lastEnd == at) {
    ++t.chunkSamples.back();
  } else {
    t.chunkOffsets.push_back(at);
    t.chunkSamples.push_back(1);
  }
  t.lastEnd = m_pos;
  t.sizes.push_back(static_cast<uint32_t>(n));
  t.durations.push_back(duration);
  // Runs after the size was added, so the count is already the 1-based number of this sample.
  if (key) t.syncs.push_back(static_cast<uint32_t>(t.sizes.size()));
  return true;
}

// Turns the gathered unit into a sample, with the step to nextTs as its duration. With haveNext
// false, as in Close, nextTs is ignored. Returns false only when writing fails; having nothing to
// write counts as success.
bool CMP4WriteImpl::FlushAccessUnit(bool haveNext, DWORD nextTs) {
  if (!m_auOpen) return true;
  m_auOpen = false;
  uint32_t duration = m_lastVideoDuration;
  if (haveNext) {
    // The signed 32-bit difference survives timestamp wraparound: from 0xFFFFFF00 to 100 it gives
    // 356. Steps backwards, of zero or over 10 s are rejected and the previous duration is used.
    int32_t delta = static_cast<int32_t>(nextTs - m_auTs);
    if (delta >= 1 && delta <= kMaxVideoDelta) duration = static_cast<uint32_t>(delta);
  }
  m_lastVideoDuration = duration;
  bool key = m_auKey;
  if (m_videoCodec == kVideoMpeg4) {
    key = mp4media::IsMpeg4Key(m_au.data(), m_au.size());
    if (!m_haveMpeg4Config) {
      size_t vol = mp4media::FindMpeg4StartCode(m_au.data(), m_au.size(), 0, 0x20, 0x2F);
      if (vol < m_au.size()) {
        size_t vop = mp4media::FindMpeg4StartCode(m_au.data(), m_au.size(), vol, 0xB6, 0xB6);
        // The decoder configuration is everything from the start of the unit up to the first
        // picture (start code B6). It is taken once, from the first unit with a video object
        // layer, and ends up in the esds box.
        m_mpeg4Config.assign(reinterpret_cast<const char*>(m_au.data()), vop);
        m_haveMpeg4Config = true;
        int w = 0, h = 0;
        if (mp4media::ParseMpeg4VolSize(m_au.data() + vol, vop - vol, &w, &h)) {
          m_width = w;
          m_height = h;
        }
      }
    }
  } else if (m_videoCodec == kVideoJpeg) {
    key = true;
    // RFC 2435 frames carry no end-of-image marker; a stored picture needs one.
    const size_t n = m_au.size();
    if (n >= 2 && !(m_au[n - 2] == 0xFF && m_au[n - 1] == 0xD9)) {
      m_au.push_back(0xFF);
      m_au.push_back(0xD9);
    }
    if (m_width == 0) {
      int w = 0, h = 0;
      if (mp4media::ParseJpegSize(m_au.data(), m_au.size(), &w, &h)) {
        m_width = w;
        m_height = h;
      }
    }
  }
  // A stream cut between a picture's parameter sets and its slices leaves a
  // last unit without a picture; its sets are in the description already.
  const bool pictureless = m_videoCodec == kVideoH264 && !m_auPicture && !haveNext;
  // The order of the tests matters: AddSample writes to the file, so it must be reached only when
  // there is something to store.
  bool ok = m_au.empty() || pictureless || AddSample(m_video, m_au.data(), m_au.size(), duration, key);
  m_au.clear();
  m_auKey = false;
  m_auPicture = false;
  return ok;
}

// Replaces start codes with 4-byte big-endian lengths, as MP4 requires; a 300-byte unit gets 00 00
// 01 2C. It may run several times per access unit, so the key and picture flags are only ever set
// here and are cleared by the flush. Parameter sets are noted for avcC and also stay in the
// sample.
void CMP4WriteImpl::AppendH264(const uint8_t* data, size_t n) {
  std::vector<mp4media::Nal> nals = mp4media::SplitAnnexB(data, n);
  for (const mp4media::Nal& nal : nals) {
    // Counts on SplitAnnexB returning no empty units.
    int type = nal.data[0] & 0x1F;
    if (type == 7 || type == 8) AddParameterSet(nal.data, nal.size, false);
    if (mp4media::IsH264KeyNal(nal.data, nal.size)) m_auKey = true;
    if (type >= 1 && type <= 5) m_auPicture = true;
    uint32_t len = static_cast<uint32_t>(nal.size);
    uint8_t hdr[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
                      static_cast<uint8_t>(len)};
    m_au.insert(m_au.end(), hdr, hdr + 4);
    m_au.insert(m_au.end(), nal.data, nal.data + nal.size);
  }
}

// Returns n once the data is in the buffer, not yet on disk; 0 means the unit was ignored or
// dropped, and -1 that writing the previous access unit failed.
int CMP4WriteImpl::WriteVideo(const uint8_t* data, size_t n, DWORD ts) {
  if (!m_videoInit) return 0;
  if (m_videoCodec == kVideoNone) {
    // 00 00 00 01 selects H.264 and 00 00 01 selects MPEG-4. The choice then holds for the
    // following units.
    if (n >= 2 && data[0] == 0xFF && data[1] == 0xD8)
      m_videoCodec = kVideoJpeg;
    else if (n >= 5 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1)
      m_videoCodec = kVideoH264;
    else if (n >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1)
      m_videoCodec = kVideoMpeg4;
    else
      return 0;  // nothing to recognise the stream by yet
  }
  // Each JPEG unit is a whole picture, so it starts a sample even if the timestamp repeats.
  bool newSample = !m_auOpen || ts != m_auTs || m_videoCodec == kVideoJpeg;
  if (newSample) {
    if (!FlushAccessUnit(true, ts)) return -1;
    m_auOpen = true;
    m_auTs = ts;
  }
  // Upper bound on growth from length prefixes: each unit gains 4 bytes and there can be at most
  // about one per 3 input bytes. For n = 9 this gives 9 + 4 * 4 = 25.
  size_t grow = m_videoCodec == kVideoH264 ? n + 4 * (n / 3 + 1) : n;
  if (m_au.size() + grow > kMaxSampleBytes) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CMP4Write: access unit over %u bytes, unit of %u bytes dropped",
              static_cast<unsigned>(kMaxSampleBytes), static_cast<unsigned>(n));
    return 0;
  }
  if (m_videoCodec == kVideoH264)
    AppendH264(data, n);
  else
    m_au.insert(m_au.end(), data, data + n);
  return static_cast<int>(n);
}

int CMP4WriteImpl::WriteAudio(const uint8_t* data, size_t n, DWORD ts) {
  if (!m_audioInit || m_audioCodec == kAudioNone) return 0;
  std::vector<std::string> frames;
  uint32_t content;
  if (m_audioCodec == kAudioAmr) {
    if (!mp4media::SplitAmrPayload(data, n, &frames)) {
      NVS_TRACE(TRACE_LEVEL_WARN, "CMP4Write: malformed AMR payload of %u bytes dropped", static_cast<unsigned>(n));
      return 0;
    }
    // An AMR frame lasts 20 ms, which is 160 ticks at 8000 Hz. G.711 has one byte per tick, so
    // there the payload size is the duration.
    content = static_cast<uint32_t>(frames.size()) * 160;
  } else {
    content = static_cast<uint32_t>(n);
  }
  // A gap after the previous payload lengthens its last sample.
  if (m_audioHavePrev && !m_audio.durations.empty()) {
    // If the last payload began at 1000 with 160 ticks and this one begins at 1480, delta is 480
    // and the last sample grows by 320. This works after its bytes are written because durations
    // live only in memory. Overlaps and gaps over 10 s change nothing.
    int32_t delta = static_cast<int32_t>(ts - m_audioPrevTs);
    if (delta > static_cast<int32_t>(m_audioPrevContent) && delta <= kMaxAudioGap)
      m_audio.durations.back() += static_cast<uint32_t>(delta) - m_audioPrevContent;
  }
  if (m_audioCodec == kAudioAmr) {
    for (const std::string& f : frames)
      if (!AddSample(m_audio, f.data(), f.size(), 160, true)) return -1;
  } else {
    if (!AddSample(m_audio, data, n, content, true)) return -1;
  }
  // Updated only after all samples were written, so a dropped payload counts as a gap before the
  // next good one.
  m_audioHavePrev = true;
  m_audioPrevTs = ts;
  m_audioPrevContent = content;
  return static_cast<int>(n);
}

// Returns the number of bytes accepted, 0 for a unit that was skipped or dropped, and -1 if no
// file is open or writing has failed. Exceptions end here as a dropped unit, so recording can go
// on.
int CMP4WriteImpl::WriteFrame(int isVideo, const BYTE* data, int length, DWORD ts) {
  if (m_fd < 0 || m_ioError) return -1;
  if (!data || length <= 0) return 0;
  if (length > kMaxFrameBytes) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CMP4Write: unit of %d bytes dropped", length);
    return 0;
  }
  try {
    return isVideo ? WriteVideo(data, static_cast<size_t>(length), ts)
                   : WriteAudio(data, static_cast<size_t>(length), ts);
  } catch (...) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "CMP4Write: unit of %d bytes dropped (out of memory)", length);
    return 0;
  }
}

// Writes the sample tables into the open stbl box, in the order stts, stss, stsc, stsz, then stco
// or co64.
void CMP4WriteImpl::BuildTables(mp4box::Builder& b, const Track& t, bool withSync) {
  // stts, run-length coded
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  // Equal neighbours collapse into one (count, duration) pair: 3600, 3600, 7200 becomes (2, 3600)
  // and (1, 7200).
  for (uint32_t d : t.durations) {
    if (!runs.empty() && runs.back().second == d)
      ++runs.back().first;
    else
      runs.push_back({1, d});
  }
  b.OpenFull("stts", 0, 0);
  b.U32(static_cast<uint32_t>(runs.size()));
  for (auto& r : runs) {
    b.U32(r.first);
    b.U32(r.second);
  }
  b.Close();
  // Without an stss box every sample counts as a sync sample, so it is left out when all are.
  if (withSync && t.syncs.size() != t.sizes.size()) {
    b.OpenFull("stss", 0, 0);
    b.U32(static_cast<uint32_t>(t.syncs.size()));
    for (uint32_t s : t.syncs) b.U32(s);
    b.Close();
  }
  // stsc, one entry per change of samples per chunk
  b.OpenFull("stsc", 0, 0);
  size_t countPos = b.Size();
  b.U32(0);
  uint32_t entries = 0;
  // An entry holds until the next one. Chunks of 1, 1, 3, 3, 2 samples give (1, 1), (3, 3) and (5,
  // 2), where the first number is the 1-based chunk.
  for (size_t i = 0; i < t.chunkSamples.size(); ++i) {
    if (i > 0 && t.chunkSamples[i] == t.chunkSamples[i - 1]) continue;
    b.U32(static_cast<uint32_t>(i + 1));
    b.U32(t.chunkSamples[i]);
    b.U32(1);
    ++entries;
  }
  b.Close();
  // The entry count is known only now, so the placeholder is overwritten in place, big-endian. The
  // buffer keeps its length, so later offsets are unaffected.
  std::string& raw = const_cast<std::string&>(b.Data());
  for (int i = 0; i < 4; ++i) raw[countPos + i] = static_cast<char>((entries >> (24 - 8 * i)) & 0xFF);
  b.OpenFull("stsz", 0, 0);
  // A common size of 0 means that each sample's size is listed.
  b.U32(0);
  b.U32(static_cast<uint32_t>(t.sizes.size()));
  for (uint32_t s : t.sizes) b.U32(s);
  b.Close();
  // Offsets only grow, so testing the last one decides for the whole table.
  bool large = !t.chunkOffsets.empty() && t.chunkOffsets.back() > 0xFFFFFFFFull;
  b.OpenFull(large ? "co64" : "stco", 0, 0);
  b.U32(static_cast<uint32_t>(t.chunkOffsets.size()));
  for (uint64_t o : t.chunkOffsets) {
    if (large)
      b.U64(o);
    else
      b.U32(static_cast<uint32_t>(o));
  }
  b.Close();
}

namespace {

void TrackHeader(mp4box::Builder& b, uint32_t id, uint64_t durationMovie, bool audio, int width, int height) {
  // Version 1 uses 64-bit times; flags 3 mark the track as enabled and used in the movie.
  b.OpenFull("tkhd", 1, 3);
  b.U64(0);  // creation
  b.U64(0);  // modification
  b.U32(id);
  b.U32(0);
  b.U64(durationMovie);
  b.Zeros(8);
  b.U16(0);                    // layer
  b.U16(audio ? 1 : 0);        // alternate group
  b.U16(audio ? 0x0100 : 0);   // volume
  b.U16(0);
  const uint32_t matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (uint32_t m : matrix) b.U32(m);
  // Sizes are 16.16 fixed point, so 640 becomes 0x02800000. The caller keeps them within 16 bits.
  b.U32(static_cast<uint32_t>(width) << 16);
  b.U32(static_cast<uint32_t>(height) << 16);
  b.Close();
}

void MediaHeader(mp4box::Builder& b, uint32_t timescale, uint64_t duration, const char* handler, const char* name) {
  b.OpenFull("mdhd", 1, 0);
  b.U64(0);
  b.U64(0);
  b.U32(timescale);
  b.U64(duration);
  // Three 5-bit letters, each less 0x60: 21, 14 and 4 pack to 0x55C4.
  b.U16(0x55C4);  // "und"
  b.U16(0);
  b.Close();
  b.OpenFull("hdlr", 0, 0);
  b.U32(0);
  b.FourCC(handler);
  b.Zeros(12);
  b.Bytes(name, std::strlen(name) + 1);
  b.Close();
}

void DataInfo(mp4box::Builder& b) {
  b.Open("dinf");
  b.OpenFull("dref", 0, 0);
  b.U32(1);
  // Flag 1 says the media is in this same file, so no location string follows.
  b.OpenFull("url ", 0, 1);
  b.Close();
  b.Close();
  b.Close();
}

// Leaves the entry open so that the caller can add avcC or esds inside it before closing.
void VisualEntryStart(mp4box::Builder& b, const char* type, int width, int height) {
  b.Open(type);
  b.Zeros(6);
  b.U16(1);  // data reference index
  b.Zeros(16);
  b.U16(static_cast<uint32_t>(width));
  b.U16(static_cast<uint32_t>(height));
  b.U32(0x00480000);
  b.U32(0x00480000);
  b.U32(0);
  b.U16(1);  // frames per sample
  b.Zeros(32);
  b.U16(0x0018);
  b.U16(0xFFFF);
}

void SoundEntryStart(mp4box::Builder& b, const char* type) {
  b.Open(type);
  b.Zeros(6);
  b.U16(1);
  b.U16(0);  // version
  b.U16(0);
  b.U32(0);
  b.U16(1);   // channels
  b.U16(16);  // sample size
  b.U16(0);
  b.U16(0);
  b.U32(8000u << 16);
}

// Opens trak, mdia, minf, stbl and stsd of a track, with the media header
// and an entry count of one; the caller adds the sample entry and then
// CloseTrak.
void OpenTrak(mp4box::Builder& b, uint32_t id, uint64_t dur, uint32_t timescale, bool audio, int width,
              int height) {
  b.Open("trak");
  // Multiplying before dividing keeps precision: 3600 ticks at 90000 become 40 ms, where dividing
  // first would give 0.
  TrackHeader(b, id, dur * kMovieTimescale / timescale, audio, width, height);
  b.Open("mdia");
  MediaHeader(b, timescale, dur, audio ? "soun" : "vide", audio ? "SoundHandler" : "VideoHandler");
  b.Open("minf");
  if (audio) {
    b.OpenFull("smhd", 0, 0);
    b.U32(0);
  } else {
    b.OpenFull("vmhd", 0, 1);
    b.Zeros(8);
  }
  b.Close();
  DataInfo(b);
  b.Open("stbl");
  b.OpenFull("stsd", 0, 0);
  b.U32(1);
}

// Writes a tag and a length spread over four 7-bit groups, the first three with the continuation
// bit; 200 becomes 80 80 81 48. The header is always 5 bytes, which the sums in Esds rely on.
void Descriptor(mp4box::Builder& b, uint8_t tag, uint32_t len) {
  b.U8(tag);
  b.U8(0x80 | ((len >> 21) & 0x7F));
  b.U8(0x80 | ((len >> 14) & 0x7F));
  b.U8(0x80 | ((len >> 7) & 0x7F));
  b.U8(len & 0x7F);
}

void Esds(mp4box::Builder& b, uint8_t objectType, const std::string& config) {
  b.OpenFull("esds", 0, 0);
  // Nested lengths are worked out from the inside, as each header precedes its content. With a
  // 20-byte config, dsi is 25, dcd is 38 and the outer length 3 + 5 + 38 + 5 + 1 = 52. Adding a
  // field means changing these sums too.
  uint32_t dsi = config.empty() ? 0 : 5 + static_cast<uint32_t>(config.size());
  uint32_t dcd = 13 + dsi;
  Descriptor(b, 0x03, 3 + 5 + dcd + 5 + 1);
  b.U16(1);  // ES_ID
  b.U8(0);
  Descriptor(b, 0x04, dcd);
  b.U8(objectType);
  b.U8(0x11);  // visual stream
  b.U24(0);
  b.U32(0);
  b.U32(0);
  if (!config.empty()) {
    Descriptor(b, 0x05, static_cast<uint32_t>(config.size()));
    b.Bytes(config.data(), config.size());
  }
  Descriptor(b, 0x06, 1);
  b.U8(0x02);
  b.Close();
}

}  // namespace

void CMP4WriteImpl::BuildVideoTrak(mp4box::Builder& b, uint32_t id) {
  uint64_t dur = m_video.TotalDuration();
  int w = m_width > 0 ? m_width : m_cfgWidth;
  // Tests the width here too, so that both dimensions come from the same source.
  int h = m_width > 0 ? m_height : m_cfgHeight;
  // The sample entry has only 16 bits for each dimension, so a size that does not fit is written
  // as 0 by 0.
  if (w > 0xFFFF || h > 0xFFFF) w = h = 0;
  OpenTrak(b, id, dur, kVideoTimescale, false, w, h);
  if (m_videoCodec == kVideoH264) {
    VisualEntryStart(b, "avc1", w, h);
    // avcC repeats the profile, compatibility and level bytes at positions 1 to 3 of the first
    // SPS, hence at least 4 bytes.
    if (!m_sps.empty() && m_sps[0].size() >= 4) {
      b.Open("avcC");
      const std::string& sps = m_sps[0];
      b.U8(1);
      b.U8(static_cast<uint8_t>(sps[1]));
      b.U8(static_cast<uint8_t>(sps[2]));
      b.U8(static_cast<uint8_t>(sps[3]));
      // Must match the 4-byte prefix that AppendH264 puts before each unit.
      b.U8(0xFF);  // 4-byte lengths
      b.U8(0xE0 | static_cast<uint32_t>(m_sps.size()));
      for (const std::string& s : m_sps) {
        b.U16(static_cast<uint32_t>(s.size()));
        b.Bytes(s.data(), s.size());
      }
      b.U8(static_cast<uint32_t>(m_pps.size()));
      for (const std::string& p : m_pps) {
        b.U16(static_cast<uint32_t>(p.size()));
        b.Bytes(p.data(), p.size());
      }
      b.Close();
    } else {
      NVS_TRACE(TRACE_LEVEL_WARN, "CMP4Write: H.264 track without parameter sets");
    }
    b.Close();
  } else {
    VisualEntryStart(b, "mp4v", w, h);
    if (m_videoCodec == kVideoMpeg4)
      Esds(b, 0x20, m_mpeg4Config);
    else
      Esds(b, 0x6C, std::string());
    b.Close();
  }
  CloseTrak(b, m_video, true);
}

void CMP4WriteImpl::BuildAudioTrak(mp4box::Builder& b, uint32_t id) {
  uint64_t dur = m_audio.TotalDuration();
  OpenTrak(b, id, dur, kAudioTimescale, true, 0, 0);
  if (m_audioCodec == kAudioAmr) {
    SoundEntryStart(b, "samr");
    b.Open("damr");
    b.FourCC("nvsc");
    b.U8(0);       // decoder version
    b.U16(0x81FF); // all modes
    b.U8(0);
    b.U8(1);       // frames per sample
    b.Close();
    b.Close();
  } else {
    SoundEntryStart(b, m_audioCodec == kAudioAlaw ? "alaw" : "ulaw");
    b.Close();
  }
  CloseTrak(b, m_audio, false);
}

// Closes the five boxes that OpenTrak left open, innermost first; the sample entry must already be
// closed. The tables go between the ends of stsd and stbl.
void CMP4WriteImpl::CloseTrak(mp4box::Builder& b, const Track& t, bool withSync) {
  b.Close();  // stsd
  BuildTables(b, t, withSync);
  b.Close();  // stbl
  b.Close();  // minf
  b.Close();  // mdia
  b.Close();  // trak
}

// Describes only tracks that hold samples, numbered from 1, so audio alone gets id 1. The final
// access unit must be flushed first, or it is absent from the index.
void CMP4WriteImpl::BuildMoov(mp4box::Builder& b) {
  bool video = !m_video.sizes.empty();
  bool audio = !m_audio.sizes.empty();
  uint64_t vDur = m_video.TotalDuration() * kMovieTimescale / kVideoTimescale;
  uint64_t aDur = m_audio.TotalDuration() * kMovieTimescale / kAudioTimescale;
  uint32_t next = 1;
  b.Open("moov");
  b.OpenFull("mvhd", 1, 0);
  b.U64(0);
  b.U64(0);
  b.U32(kMovieTimescale);
  // The movie lasts as long as its longer track.
  b.U64(vDur > aDur ? vDur : aDur);
  b.U32(0x00010000);  // rate
  b.U16(0x0100);      // volume
  b.Zeros(10);
  const uint32_t matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (uint32_t m : matrix) b.U32(m);
  b.Zeros(24);
  // The next free track id: 3 with two tracks, 2 with one.
  b.U32((video ? 1 : 0) + (audio ? 1 : 0) + 1);
  b.Close();
  if (video) BuildVideoTrak(b, next++);
  if (audio) BuildAudioTrak(b, next++);
  b.Close();
}

// Flushes, patches the mdat size, then appends the index. Returns 0 on success or when no file is
// open, so repeated calls do no harm, and -1 on failure. The descriptor is closed and the state
// reset in either case.
int CMP4WriteImpl::Close() {
  if (m_fd < 0) return 0;
  int rc = 0;
  try {
    // The result can be ignored because a failed write has already set m_ioError.
    FlushAccessUnit(false, 0);
    if (!m_ioError) {
      // Includes the 16-byte mdat header and must be taken before the index is written, as that
      // moves m_pos on.
      uint64_t mdatSize = m_pos - m_mdatStart;
      uint8_t sz[8];
      for (int i = 0; i < 8; ++i) sz[i] = static_cast<uint8_t>(mdatSize >> (56 - 8 * i));
      // The 64-bit size sits 8 bytes into the mdat header. pwrite leaves the file position alone,
      // so the index still lands at the end.
      if (::pwrite(m_fd, sz, 8, static_cast<off_t>(m_mdatStart + 8)) != 8) m_ioError = true;
    }
    if (!m_ioError) {
      mp4box::Builder b;
      BuildMoov(b);
      WriteAll(b.Data().data(), b.Size());
    }
  } catch (...) {
    m_ioError = true;
  }
  if (m_ioError) rc = -1;
  if (::close(m_fd) != 0 && rc == 0) rc = -1;
  if (rc != 0) NVS_TRACE(TRACE_LEVEL_ERROR, "CMP4Write::Close: the file could not be finished");
  Reset();
  return rc;
}

// Returns 1 and the bytes written so far, or 0 if no file is open or size is null. The access unit
// still in memory and the index to come are not counted.
int CMP4WriteImpl::GetFileSize(__int64* size) {
  if (m_fd < 0 || !size) return 0;
  *size = static_cast<__int64>(m_pos);
  return 1;
}

// ---- CMP4Write -------------------------------------------------------------

CMP4Write::CMP4Write() : m_pImpl(new CMP4WriteImpl) {}

CMP4Write::~CMP4Write() {}

// Exceptions, such as failed allocations, are reported as -1 and do not reach the caller. The
// second argument is ignored.
int CMP4Write::Open(const char* path, int /*flags*/) {
  try {
    return m_pImpl->Open(path);
  } catch (...) {
    return -1;
  }
}

int CMP4Write::InitVideo(DWORD payloadType, CSize size, const char* parameterSets) {
  try {
    return m_pImpl->InitVideo(payloadType, size, parameterSets);
  } catch (...) {
    return -1;
  }
}

int CMP4Write::InitAudio(DWORD payloadType) { return m_pImpl->InitAudio(payloadType); }

// Needs no handler here, as the inner WriteFrame turns exceptions from the writing steps into a
// dropped unit.
int CMP4Write::WriteFrame(int isVideo, BYTE* data, int length, DWORD timestamp) {
  return m_pImpl->WriteFrame(isVideo, data, length, timestamp);
}

int CMP4Write::Close() { return m_pImpl->Close(); }

int CMP4Write::GetFileSize(__int64* size) { return m_pImpl->GetFileSize(size); }
