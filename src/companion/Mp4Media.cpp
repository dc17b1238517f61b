/*
 * Pulls picture sizes, key-frame marks and frame boundaries out of raw H.264, MPEG-4, JPEG and AMR
 * bytes, and decodes base64 text. The functions keep no state between calls and report malformed
 * input through their return value; the size parsers write width and height only on success. For
 * an H.264 SPS, Unescape first removes the stuffing bytes and BitReader then walks the fields.
 * Units from SplitAnnexB point into the caller's buffer, which must outlive them, while AMR frames
 * are copies.
 */
#include "companion/Mp4Media.h"

#include "CAmrDecoder.h"

#include <cstring>

namespace mp4media {
namespace {

// MSB-first reader over bytes; reads past the end set the error flag.
class BitReader {
 public:
  BitReader(const uint8_t* d, size_t n) : m_d(d), m_n(n) {}
  uint32_t Bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (m_pos >= m_n * 8) {
        // The flag is never cleared, so a parser can read many fields in a row and test Error()
        // once before it trusts the values.
        m_err = true;
        return 0;
      }
      v = (v << 1) | ((m_d[m_pos / 8] >> (7 - m_pos % 8)) & 1u);
      ++m_pos;
    }
    return v;
  }
  bool Bit() { return Bits(1) != 0; }
  void Skip(size_t n) {
    // Comparing with the bits left, instead of adding n to m_pos first, keeps a large n from
    // wrapping.
    if (m_n * 8 - m_pos < n) {
      m_err = true;
      m_pos = m_n * 8;
    } else {
      m_pos += n;
    }
  }
  // Exp-Golomb ue(v); at most 31 leading zeros.
  uint32_t Ue() {
    int zeros = 0;
    while (!m_err && !Bit()) {
      if (++zeros > 31) {
        m_err = true;
        return 0;
      }
    }
    if (m_err) return 0;
    if (zeros == 0) return 0;
    // The bits 00101 have two leading zeros, so the result is 3 plus the two bits 01, which is 4.
    return ((1u << zeros) - 1u) + Bits(zeros);
  }
  int32_t Se() {
    uint32_t k = Ue();
    // Codes 1, 2, 3, 4 map to 1, -1, 2, -2. Ue returns at most 2^32 - 2, so k + 1 cannot wrap.
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
  bool Error() const { return m_err; }

 private:
  const uint8_t* m_d;
  size_t m_n;
  size_t m_pos = 0;
  bool m_err = false;
};

// RBSP of an SPS: emulation-prevention bytes removed.
std::vector<uint8_t> Unescape(const uint8_t* d, size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n);
  int zeros = 0;
  for (size_t i = 0; i < n; ++i) {
    // 00 00 03 01 becomes 00 00 01. The zero count restarts after a dropped byte, so the next 03
    // is removed only after two new zeros.
    if (zeros >= 2 && d[i] == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(d[i]);
    zeros = d[i] == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Skips one scaling list. delta_scale lies in -128..127; a value outside
// marks the SPS as broken (false).
bool SkipScalingList(BitReader& br, int count) {
  int last = 8, next = 8;
  for (int j = 0; j < count && !br.Error(); ++j) {
    // Once next is 0 the list holds no more deltas; reading on would consume bits of the following
    // field.
    if (next != 0) {
      const int32_t delta = br.Se();
      if (delta < -128 || delta > 127) return false;
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return !br.Error();
}

}  // namespace

std::vector<Nal> SplitAnnexB(const uint8_t* data, size_t size) {
  std::vector<Nal> nals;
  if (!data || size == 0) return nals;
  // Positions of payload starts (just after each start code).
  size_t i = 0;
  // SIZE_MAX means that no unit has begun yet. It changes to 0 when the buffer starts without a
  // start code, so the leading bytes become a unit.
  size_t start = SIZE_MAX;
  auto isStart = [&](size_t k) { return k + 3 <= size && data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1; };
  if (!isStart(0) && !(size >= 4 && data[0] == 0 && isStart(1))) start = 0;
  while (i + 3 <= size) {
    if (isStart(i)) {
      if (start != SIZE_MAX) {
        size_t end = i;
        while (end > start && data[end - 1] == 0) --end;  // trailing zeros / 4-byte start code
        if (end > start) nals.push_back({data + start, end - start});
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  // The last unit runs to the end of the buffer and keeps its trailing zeros, unlike the earlier
  // ones.
  if (start != SIZE_MAX && start < size) nals.push_back({data + start, size - start});
  return nals;
}

bool IsH264KeyNal(const uint8_t* nal, size_t size) {
  if (size < 1) return false;
  int type = nal[0] & 0x1F;
  if (type == 5) return true;
  // 0x88 is 1 0001000 in bits: ue 0 for the first macroblock, then ue 7, a slice type meaning that
  // all slices of the picture are I.
  return type == 1 && size >= 2 && nal[1] == 0x88;
}

bool ParseH264SpsSize(const uint8_t* nal, size_t size, int* width, int* height) {
  if (size < 4 || (nal[0] & 0x1F) != 7) return false;
  std::vector<uint8_t> rbsp = Unescape(nal + 1, size - 1);
  BitReader br(rbsp.data(), rbsp.size());
  uint32_t profile = br.Bits(8);
  br.Skip(16);  // constraint flags, level
  br.Ue();      // seq_parameter_set_id
  uint32_t chroma = 1;
  // Only these profiles carry the chroma, bit depth and scaling fields. Reading them for another
  // profile would shift every later field.
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
      profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
      profile == 135) {
    chroma = br.Ue();
    if (chroma > 3) return false;
    if (chroma == 3) br.Bit();  // separate_colour_plane_flag
    br.Ue();                    // bit_depth_luma
    br.Ue();                    // bit_depth_chroma
    br.Bit();                   // qpprime_y_zero_transform_bypass
    if (br.Bit()) {             // seq_scaling_matrix_present
      int lists = chroma != 3 ? 8 : 12;
      for (int k = 0; k < lists && !br.Error(); ++k)
        if (br.Bit() && !SkipScalingList(br, k < 6 ? 16 : 64)) return false;
    }
  }
  br.Ue();  // log2_max_frame_num
  uint32_t pocType = br.Ue();
  if (pocType == 0) {
    br.Ue();
  } else if (pocType == 1) {
    br.Bit();
    br.Se();
    br.Se();
    uint32_t n = br.Ue();
    if (n > 255) return false;
    for (uint32_t k = 0; k < n && !br.Error(); ++k) br.Se();
  } else if (pocType != 2) {
    return false;
  }
  br.Ue();  // max_num_ref_frames
  br.Bit();
  uint32_t wMbs = br.Ue() + 1;
  uint32_t hMapUnits = br.Ue() + 1;
  bool frameMbsOnly = br.Bit();
  if (!frameMbsOnly) br.Bit();
  br.Bit();  // direct_8x8_inference
  uint32_t cl = 0, cr = 0, ct = 0, cb = 0;
  if (br.Bit()) {
    cl = br.Ue();
    cr = br.Ue();
    ct = br.Ue();
    cb = br.Ue();
  }
  // The bounds also keep the products below within int, so the final casts lose nothing.
  if (br.Error() || wMbs > 1024 || hMapUnits > 1024) return false;
  uint32_t cropX = (chroma == 1 || chroma == 2) ? 2 : 1;
  uint32_t cropY = ((chroma == 1) ? 2 : 1) * (frameMbsOnly ? 1 : 2);
  // The crop offsets are summed in 64 bits: two large ones must not wrap
  // into a small crop.
  int64_t w = static_cast<int64_t>(wMbs) * 16 - static_cast<int64_t>(cropX) * (int64_t{cl} + cr);
  // With 68 map units, frame_mbs_only set, 4:2:0 chroma and a bottom crop of 4, the height is 68 *
  // 16 - 2 * 4 = 1080.
  int64_t h = static_cast<int64_t>(hMapUnits) * 16 * (frameMbsOnly ? 1 : 2) -
              static_cast<int64_t>(cropY) * (int64_t{ct} + cb);
  if (w <= 0 || h <= 0) return false;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return true;
}

size_t FindMpeg4StartCode(const uint8_t* data, size_t size, size_t from, uint8_t lo, uint8_t hi) {
  for (size_t i = from; i + 4 <= size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] >= lo && data[i + 3] <= hi) return i;
  }
  return size;
}

bool IsMpeg4Key(const uint8_t* data, size_t size) {
  if (!data) return false;
  // Without a VOP this equals size, so the header searches below cover the whole buffer. Each
  // returns its own limit, vop, when it finds nothing.
  size_t vop = FindMpeg4StartCode(data, size, 0, 0xB6, 0xB6);
  if (FindMpeg4StartCode(data, vop, 0, 0xB0, 0xB0) < vop || FindMpeg4StartCode(data, vop, 0, 0xB3, 0xB3) < vop)
    return true;
  // The top two bits after the VOP start code are the coding type, and 0 is an I-VOP.
  if (vop + 4 < size) return (data[vop + 4] >> 6) == 0;
  return false;
}

bool ParseMpeg4VolSize(const uint8_t* data, size_t size, int* width, int* height) {
  if (size < 5 || data[3] < 0x20 || data[3] > 0x2F) return false;
  BitReader br(data + 4, size - 4);
  br.Bit();     // random_accessible_vol
  br.Bits(8);   // video_object_type_indication
  uint32_t verid = 1;
  if (br.Bit()) {  // is_object_layer_identifier
    verid = br.Bits(4);
    br.Bits(3);
  }
  if (br.Bits(4) == 15) br.Bits(16);  // aspect_ratio_info: extended PAR
  if (br.Bit()) {                     // vol_control_parameters
    br.Bits(2);
    br.Bit();
    if (br.Bit()) br.Skip(79);  // vbv parameters
  }
  uint32_t shape = br.Bits(2);
  if (shape == 3 && verid != 1) br.Bits(4);
  if (!br.Bit()) return false;  // marker
  uint32_t resolution = br.Bits(16);
  if (!br.Bit()) return false;  // marker
  if (br.Bit()) {               // fixed_vop_rate
    // Finds the width of the fixed time increment, the fewest bits with 2^bits >= resolution: 30
    // needs 5 bits, as 16 < 30 <= 32.
    int bits = 1;
    while (bits < 16 && (1u << bits) < resolution) ++bits;
    br.Bits(bits);
  }
  if (shape != 0) return false;  // only rectangular pictures carry a size
  if (!br.Bit()) return false;
  uint32_t w = br.Bits(13);
  if (!br.Bit()) return false;
  uint32_t h = br.Bits(13);
  if (br.Error() || w == 0 || h == 0) return false;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return true;
}

bool ParseJpegSize(const uint8_t* data, size_t size, int* width, int* height) {
  if (!data || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  size_t i = 2;
  while (i + 4 <= size) {
    if (data[i] != 0xFF) return false;
    uint8_t m = data[i + 1];
    // A marker may be preceded by extra FF fill bytes, so advance one byte and look again.
    if (m == 0xFF) {
      ++i;
      continue;
    }
    // These markers stand alone without a length field.
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      i += 2;
      continue;
    }
    // The length counts its own two bytes but not the marker, so the next marker lies at i + 2 +
    // len.
    size_t len = (static_cast<size_t>(data[i + 2]) << 8) | data[i + 3];
    if (len < 2 || i + 2 + len > size) return false;
    if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
      // Seven bytes are enough to keep data[i + 8], the last byte read here, inside the segment.
      if (len < 7) return false;
      int h = (data[i + 5] << 8) | data[i + 6];
      int w = (data[i + 7] << 8) | data[i + 8];
      if (w == 0 || h == 0) return false;
      *width = w;
      *height = h;
      return true;
    }
    // Scan data or the end of the image came before a frame header, so there is no size to report.
    if (m == 0xDA || m == 0xD9) return false;
    i += 2 + len;
  }
  return false;
}

int AmrSpeechBytes(int frameType) {
  if (frameType == 8) return 5;   // comfort noise (SID)
  if (frameType == 15) return 0;  // no data
  // The leading :: is needed: without it the call would find this function again and recurse
  // without end.
  return ::AmrSpeechBytes(frameType);
}

bool SplitAmrPayload(const uint8_t* data, size_t size, std::vector<std::string>* frames) {
  frames->clear();
  if (!data || size < 2) return false;
  const size_t kMaxFrames = 12;
  std::vector<uint8_t> tocs;
  size_t i = 1;  // byte 0: codec mode request
  for (;;) {
    if (i >= size || tocs.size() >= kMaxFrames) return false;
    uint8_t toc = data[i++];
    if (AmrSpeechBytes((toc >> 3) & 0x0F) < 0) return false;
    tocs.push_back(toc);
    // The top bit of a TOC byte says that another TOC follows. After the loop, i is at the first
    // speech byte.
    if (!(toc & 0x80)) break;
  }
  size_t need = i;
  for (uint8_t toc : tocs) need += static_cast<size_t>(AmrSpeechBytes((toc >> 3) & 0x0F));
  // The sizes must add up exactly. A single comfort noise frame has TOC 0x44, type 8, and needs 1
  // + 1 + 5 = 7 bytes. No frame is stored before this test passes.
  if (need != size) return false;
  for (uint8_t toc : tocs) {
    size_t n = static_cast<size_t>(AmrSpeechBytes((toc >> 3) & 0x0F));
    std::string f(1, static_cast<char>(toc & 0x7F));
    f.append(reinterpret_cast<const char*>(data + i), n);
    i += n;
    frames->push_back(std::move(f));
  }
  return true;
}

bool Base64DecodeStrict(const char* text, size_t len, std::string* out) {
  out->clear();
  uint32_t acc = 0;
  int bits = 0;
  bool padded = false;
  for (size_t i = 0; i < len; ++i) {
    char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') {
      padded = true;
      continue;
    } else {
      return false;
    }
    if (padded) return false;  // data after padding
    // Bits shifted out at the top of acc were already written. TWE= gives 18 bits: two bytes, 4D
    // 61, and two leftover bits that are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return !out->empty();
}

}  // namespace mp4media
