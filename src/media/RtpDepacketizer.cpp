/*
 * Reassembles RTP packets into whole media samples and passes them to a sink callback. Feed checks
 * and strips the RTP framing, hands audio straight on, and appends video to the buffer given to
 * SetBuffer, using the H.264, MPEG-4 or JPEG rules, until a packet with the marker bit completes
 * the picture. The fill length and key flag carry over between packets, and packets are joined in
 * the order they are fed. The free functions write JPEG headers, recognise key pictures, unpack
 * AMR payloads and map codec names to ids.
 */
#include "media/RtpDepacketizer.h"

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <exception>

#include "CAmrDecoder.h"
#include "TraceSite.h"

namespace {

// Each H.264 NAL unit written to the buffer gets this prefix, since RTP carries the units without
// start codes.
const BYTE kStartCode[4] = {0x00, 0x00, 0x00, 0x01};

// The standard Huffman tables (ITU-T T.81 Annex K.3), as RFC 2435 uses them.
const BYTE kLumDcCodeLens[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const BYTE kLumDcSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const BYTE kLumAcCodeLens[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const BYTE kLumAcSymbols[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const BYTE kChmDcCodeLens[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const BYTE kChmDcSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const BYTE kChmAcCodeLens[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const BYTE kChmAcSymbols[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};


uint32_t ReadBe32(const BYTE* p) {
  // The casts come before the shifts: a BYTE promotes to signed int, and 0x80 or more shifted by
  // 24 would not fit it.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

// ---- JPEG header ---------------------------------------------------------

BYTE* MakeQuantHeader(BYTE* out, const BYTE* table, BYTE tableNo) {
  *out++ = 0xFF;
  *out++ = 0xDB;
  *out++ = 0x00;
  *out++ = 0x43;
  *out++ = tableNo;
  // The segment length 0x43 is 67: two length bytes, the table number and these 64 entries. RFC
  // 2435 sends the entries in the zigzag order a JPEG file uses, so they are copied as they come.
  std::memcpy(out, table, 64);
  return out + 64;
}

// Writes one Huffman table segment and returns the position after it. The counts in `codeLengths`
// must add up to `nSymbols`, or a decoder misreads what follows. The length is written in its low
// byte only, so 3 + nCodeLengths + nSymbols must stay below 256; the largest table used here gives
// 3 + 16 + 162 = 181.
BYTE* MakeHuffmanHeader(BYTE* out, const BYTE* codeLengths, int nCodeLengths, const BYTE* symbols, int nSymbols,
                        int tableNo, int tableClass) {
  *out++ = 0xFF;
  *out++ = 0xC4;
  *out++ = 0x00;
  *out++ = BYTE(3 + nCodeLengths + nSymbols);
  *out++ = BYTE((tableClass << 4) | tableNo);
  std::memcpy(out, codeLengths, size_t(nCodeLengths));
  out += nCodeLengths;
  std::memcpy(out, symbols, size_t(nSymbols));
  return out + nSymbols;
}

// The interval counts MCUs between restart markers. MakeJpegHeaders leaves the segment out when it
// is 0.
BYTE* MakeDRIHeader(BYTE* out, unsigned short interval) {
  *out++ = 0xFF;
  *out++ = 0xDD;
  *out++ = 0x00;
  *out++ = 0x04;
  *out++ = BYTE(interval >> 8);
  *out++ = BYTE(interval & 0xFF);
  return out;
}

// Writes everything that precedes the scan data and returns its size: 605 bytes, or 611 with a
// restart interval. Nothing is checked against the space at `out`, so the caller must make sure of
// the room first.
int MakeJpegHeaders(BYTE* out, int type, int widthBlocks, int heightBlocks, const BYTE* lumaTable,
                    const BYTE* chromaTable, unsigned short restartInterval) {
  BYTE* start = out;
  *out++ = 0xFF;
  *out++ = 0xD8;
  out = MakeQuantHeader(out, lumaTable, 0);
  out = MakeQuantHeader(out, chromaTable, 1);
  if (restartInterval != 0) out = MakeDRIHeader(out, restartInterval);
  // RFC 2435 gives the sides in units of 8 pixels, so 240 becomes 1920, written as 07 80. The
  // frame header below gives luma sampling 2x1 (0x21) to types 0 and 64, and 2x2 (0x22) to the
  // others.
  const int w = widthBlocks * 8;
  const int h = heightBlocks * 8;
  *out++ = 0xFF;
  *out++ = 0xC0;
  *out++ = 0x00;
  *out++ = 0x11;
  *out++ = 0x08;
  *out++ = BYTE(h >> 8);
  *out++ = BYTE(h);
  *out++ = BYTE(w >> 8);
  *out++ = BYTE(w);
  *out++ = 0x03;
  *out++ = 0x00;
  *out++ = (type == 0 || type == 64) ? 0x21 : 0x22;
  *out++ = 0x00;
  *out++ = 0x01;
  *out++ = 0x11;
  *out++ = 0x01;
  *out++ = 0x02;
  *out++ = 0x11;
  *out++ = 0x01;
  out = MakeHuffmanHeader(out, kLumDcCodeLens, 16, kLumDcSymbols, 12, 0, 0);
  out = MakeHuffmanHeader(out, kLumAcCodeLens, 16, kLumAcSymbols, 162, 0, 1);
  out = MakeHuffmanHeader(out, kChmDcCodeLens, 16, kChmDcSymbols, 12, 1, 0);
  out = MakeHuffmanHeader(out, kChmAcCodeLens, 16, kChmAcSymbols, 162, 1, 1);
  // The scan header ties component 0 to Huffman tables 0 and components 1 and 2 to tables 1,
  // matching the numbers given to the four tables above.
  static const BYTE kSos[14] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x00, 0x00, 0x01, 0x11, 0x02, 0x11, 0x00, 0x3F, 0x00};
  std::memcpy(out, kSos, sizeof(kSos));
  out += sizeof(kSos);
  return int(out - start);
}

// ---- key tests -------------------------------------------------------------

bool Mpeg4ConfigFromDescription(const char* description, std::string* config) {
  if (description == nullptr || config == nullptr) return false;
  // Cleared before the search, so a failed call leaves `config` empty rather than holding an
  // earlier value.
  config->clear();
  const char* at = std::strstr(description, "config=");
  if (at == nullptr) return false;
  at += 7;
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  // Stops at the first character that is not a hex digit, at a lone last digit, or after 1024
  // bytes. at[1] is read only when at[0] is a digit, so the scan cannot pass the terminating zero.
  // "000001B0" yields the four bytes 00 00 01 B0.
  while (nibble(at[0]) >= 0 && nibble(at[1]) >= 0 && out.size() < 1024) {
    out.push_back(char(nibble(at[0]) << 4 | nibble(at[1])));
    at += 2;
  }
  // Fewer than four bytes cannot even hold one start code with its type byte.
  if (out.size() < 4) return false;
  *config = out;
  return true;
}

// Searches the whole buffer for a video object layer header, whose start codes run from 0x20 to
// 0x2F. Less than four bytes gives false.
bool HasMpeg4Vol(const BYTE* data, int length) {
  if (data == nullptr) return false;
  for (int i = 0; i + 3 < length; ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] >= 0x20 && data[i + 3] <= 0x2F) return true;
  return false;
}

// Judges by the first start code only, so `data` must begin with one. A sequence header (B0) or
// group header (B3) counts as the start of a key picture.
int IsMpeg4IFrame(const BYTE* data, int length) {
  if (data == nullptr || length < 4) return 0;
  if (data[0] != 0 || data[1] != 0 || data[2] != 1) return 0;
  if (data[3] == 0xB3 || data[3] == 0xB0) return 1;
  // The top two bits after the VOP start code are the coding type, 0 for an I-VOP: a byte 0x10
  // gives 1, while 0x50 (a P-VOP) gives 0.
  if (data[3] == 0xB6 && length >= 5) return (data[4] & 0xC0) == 0 ? 1 : 0;
  return 0;
}

int H264KeyNalType(const BYTE* data, int length) {
  if (data == nullptr || length < 4) return 0;
  // The first slice decides: delimiters, SEI and parameter sets may come
  // before it, and every slice of one picture has the same NAL type.
  for (int i = 0; i + 3 < length; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const int at = i + 3;
    const int type = data[at] & 0x1F;
    if (type == 5) return 5;
    if (type == 1) return (at + 1 < length && data[at + 1] == 0x88) ? 1 : 0;
    // Continues behind the NAL header byte. Types other than 1 and 5 do not decide, so the search
    // goes on to the next start code.
    i = at;
  }
  return 0;
}

int IsH264KeyUnit(const BYTE* data, int length) { return H264KeyNalType(data, length) != 0 ? 1 : 0; }

// ---- AMR ---------------------------------------------------------------------

int NvsDecodeAmrPayload(const BYTE* payload, int length, CAmrDecoder& decoder, BYTE* pcm, int pcmCapacity,
                        int& pcmLength) {
  // Set first, so every early return reports no output.
  pcmLength = 0;
  if (payload == nullptr || pcm == nullptr || length < 2) return NVS_AMR_BAD_LENGTH;
  // Byte 0 is the codec mode request; the table of contents starts at byte 1. A set top bit says
  // another entry follows, so `n` becomes the number of frames and payload[n] is the last entry.
  int n = 1;
  for (int i = 1; i < length && (payload[i] & 0x80) != 0; ++i) ++n;
  if (n >= length) return NVS_AMR_BAD_LENGTH;  // the last TOC entry lies past the end
  const BYTE toc = payload[n];
  const int ft = (toc >> 3) & 0x0F;
  // Frame types 0 to 7 are the narrowband speech modes; higher values are comfort noise, reserved
  // or empty frames and are refused.
  if (ft > 7) {
    NVS_TRACE(TRACE_LEVEL_WARN, "invalid amr");
    return NVS_AMR_BAD_TYPE;
  }
  // Each frame decodes to 320 bytes: 160 samples of 16 bits, or 20 ms at 8 kHz. The product is
  // taken in 64 bits so a large count cannot wrap past the comparison.
  if (n > NVS_AMR_MAX_FRAMES || int64_t(n) * 320 > pcmCapacity) return NVS_AMR_TOO_MANY;
  const int size = AmrSpeechBytes(ft);
  // All frames must have the size of the last entry's type: one request byte, `n` entries and `n`
  // bodies. With 31-byte bodies, two frames need exactly 32 * 2 + 1 = 65 bytes.
  if (length != (size + 1) * n + 1) return NVS_AMR_BAD_LENGTH;
  BYTE frame[32];
  int result = -1;
  for (int i = 0; i < n; ++i) {
    frame[0] = toc;
    // The bodies lie back to back behind the entries, while the decoder takes each one with its
    // entry byte in front, so every frame is rebuilt in `frame`.
    std::memcpy(frame + 1, payload + 1 + n + i * size, size_t(size));
    result = decoder.Decode(frame, size + 1, pcm + i * 320, 320);
  }
  pcmLength = n * 320;
  return result;
}

// ---- the depacketizer ----------------------------------------------------------

RtpDepacketizer::RtpDepacketizer(const Settings& settings) : m_Settings(settings) {}

// Has to be called before Feed takes packets. A change of buffer discards any half-built picture,
// and a NULL buffer forces the capacity to 0.
void RtpDepacketizer::SetBuffer(BYTE* buffer, uint32_t capacity) {
  m_pBuffer = buffer;
  m_nCapacity = buffer ? capacity : 0;
  Reset();
}

// Forgets the picture being built but neither wipes the buffer bytes nor drops the JPEG tables
// kept per Q. Feed relies on the first when it resets before delivering, FeedJpeg on the second.
void RtpDepacketizer::Reset() {
  m_nLength = 0;
  m_bKey = 0;
}

// The strict comparison always leaves at least one byte unused: with capacity 100 and length 60,
// 39 bytes fit and 40 do not. The unsigned subtraction depends on the length never exceeding the
// capacity.
bool RtpDepacketizer::Room(size_t bytes) const { return bytes < size_t(m_nCapacity - m_nLength); }

// Does no bounds check. Callers must have tested the space with Room, or rely on the check Feed
// makes before the codec switch.
void RtpDepacketizer::Append(const BYTE* data, size_t bytes) {
  std::memcpy(m_pBuffer + m_nLength, data, bytes);
  m_nLength += uint32_t(bytes);
}

void RtpDepacketizer::AppendStartCode() { Append(kStartCode, sizeof(kStartCode)); }

void RtpDepacketizer::DropInvalid(int version, int length) {
  Reset();
  // The format text is passed two ints, version then length, so it must expect them in that order.
  // Without a format the packet is dropped silently.
  if (m_Settings.invalidFormat) NVS_TRACE(TRACE_LEVEL_ERROR, m_Settings.invalidFormat, version, length);
}

void RtpDepacketizer::DropOverflow() {
  Reset();
  NVS_TRACE(TRACE_LEVEL_ERROR, "%s", m_Settings.overflowText);
}

// Takes one RTP packet. A malformed or oversized packet is dropped together with the picture under
// construction and still gives 0. The result is -1 when buffer, packet or sink is missing, when
// the encoding is not handled, or when a JPEG with its rebuilt headers does not fit.
int RtpDepacketizer::Feed(const BYTE* packet, int length, int isVideo) {
  if (m_pBuffer == nullptr || packet == nullptr || m_Settings.sink == nullptr) return -1;
  // 12 bytes is the fixed RTP header; from here on its fields can be read.
  if (length < 12) {
    DropInvalid(length > 0 ? packet[0] >> 6 : 0, length);
    return 0;
  }
  const int version = packet[0] >> 6;
  if (version != 2) {
    DropInvalid(version, length);
    return 0;
  }
  // The payload sits after the CSRC list and any header extension; padding
  // at the end is not payload.
  size_t offset = 12 + 4 * size_t(packet[0] & 0x0F);
  size_t end = size_t(length);
  if ((packet[0] & 0x10) != 0) {
    if (offset + 4 > end) {
      DropInvalid(version, length);
      return 0;
    }
    // The extension's length field counts 32-bit words after its own four-byte header, so a value
    // of 3 skips 4 + 12 = 16 bytes.
    offset += 4 + 4 * ((size_t(packet[offset + 2]) << 8) | packet[offset + 3]);
  }
  if (offset > end) {
    DropInvalid(version, length);
    return 0;
  }
  if ((packet[0] & 0x20) != 0) {
    // The last byte counts the padding including itself, so 0 is invalid, and it may not reach
    // back into the headers.
    const size_t pad = packet[length - 1];
    if (pad == 0 || pad > end - offset) {
      DropInvalid(version, length);
      return 0;
    }
    end -= pad;
  }
  const BYTE* payload = packet + offset;
  const uint32_t payloadLength = uint32_t(end - offset);
  const bool marker = (packet[1] & 0x80) != 0;
  const DWORD timestamp = ReadBe32(packet + 4);

  try {
    if (!isVideo) {
      // Audio needs no reassembly: each packet is a sample of its own, and the pointer leads into
      // the caller's packet.
      m_Settings.sink(m_Settings.owner, const_cast<BYTE*>(payload), int(payloadLength), 0, 0, timestamp);
      return 0;
    }
    // Guarantees that the payload fits as it stands, so the MPEG-4 append and the H.264 and JPEG
    // continuation fragments need no check of their own. Paths that add start codes or headers
    // test again for the extra bytes.
    if (uint64_t(m_nLength) + payloadLength >= m_nCapacity) {
      DropOverflow();
      return 0;
    }
    const int encoding = m_Settings.encoding ? m_Settings.encoding(m_Settings.owner) : 0;
    int result = 0;
    switch (encoding) {
      case NVS_VENC_H264:
        result = FeedH264(payload, payloadLength);
        break;
      case NVS_VENC_MPEG4:
        Append(payload, payloadLength);
        // Tested on the whole buffer rather than the payload, because only the first packet of a
        // picture is expected to begin with a start code.
        m_bKey = IsMpeg4IFrame(m_pBuffer, int(m_nLength));
        break;
      case NVS_VENC_MJPEG:
        result = FeedJpeg(payload, payloadLength);
        break;
      default:
        return -1;
    }
    if (result == 1) {  // dropped as invalid
      DropInvalid(version, length);
      return 0;
    }
    if (result == 2) return 0;  // too big: dropped and traced
    if (result != 0) return result;
    if (marker) {
      // A rebuilt JPEG ends with its end-of-image marker, so a recorded
      // sample is a whole JPEG file.
      if (encoding == NVS_VENC_MJPEG && m_nLength >= 2 && m_pBuffer[0] == 0xFF && m_pBuffer[1] == 0xD8 &&
          !(m_pBuffer[m_nLength - 2] == 0xFF && m_pBuffer[m_nLength - 1] == 0xD9) && Room(2)) {
        static const BYTE kEoi[2] = {0xFF, 0xD9};
        Append(kEoi, 2);
      }
      const uint32_t frameLength = m_nLength;
      // Length and key flag are saved and the state is reset before the sink runs. If the sink
      // throws, the next packet still starts a fresh picture, and the bytes in the buffer stay
      // intact for the delivery.
      const int key = m_bKey;
      Reset();
      if (frameLength > 0 && encoding == NVS_VENC_MPEG4)
        DeliverMpeg4(frameLength, timestamp);
      else if (frameLength > 0)
        m_Settings.sink(m_Settings.owner, m_pBuffer, int(frameLength), 1, key, timestamp);
    }
  } catch (const std::exception&) {
    // An exception from a callback ends here: it is traced, the owner is told through `lossNotice`
    // if set, and Feed returns 0.
    NVS_TRACE(TRACE_LEVEL_ERROR, "%s", m_Settings.exceptionText);
    if (m_Settings.lossNotice) m_Settings.lossNotice(m_Settings.owner);
  }
  return 0;
}

void RtpDepacketizer::DeliverMpeg4(uint32_t length, DWORD timestamp) {
  // A VOP (00 00 01 B6) ends at the next start code; the headers between
  // it and the next VOP (VOS, VOL, GOV of an I-VOP) go with that next VOP.
  enum { kMaxVops = 64 };
  uint32_t starts[kMaxVops];
  int n = 0;
  bool inVop = false;
  uint32_t vopEnd = 0;
  bool haveEnd = false;
  starts[n++] = 0;
  int vops = 0;
  for (uint32_t i = 0; i + 3 < length; ++i) {
    if (m_pBuffer[i] != 0 || m_pBuffer[i + 1] != 0 || m_pBuffer[i + 2] != 1) continue;
    // The first start code after a VOP fixes where it ends. With a group header at 500 and the
    // next VOP at 510, the new piece starts at 500 and so keeps its header.
    if (inVop && !haveEnd) {
      vopEnd = i;
      haveEnd = true;
    }
    if (m_pBuffer[i + 3] == 0xB6) {
      // The first VOP opens no new piece, because piece 0 already starts at offset 0 with any
      // headers. Once 64 pieces exist, further VOPs stay in the last one.
      if (vops > 0 && n < kMaxVops) starts[n++] = vopEnd;
      ++vops;
      inVop = true;
      haveEnd = false;
    }
    i += 2;
  }
  // With at most one VOP there is nothing to split, so the sample goes out whole with its own
  // timestamp.
  if (n < 2) {
    m_Settings.sink(m_Settings.owner, m_pBuffer, int(length), 1, IsMpeg4IFrame(m_pBuffer, int(length)), timestamp);
    return;
  }
  int fps = m_Settings.frameRate ? m_Settings.frameRate(m_Settings.owner) : 0;
  if (fps <= 0) fps = 25;
  // Video timestamps run at 90 kHz: 25 frames a second gives a step of 3600, so the third VOP is
  // delivered 7200 after the first.
  const DWORD step = DWORD(90000 / fps);
  for (int k = 0; k < n; ++k) {
    const uint32_t end = k + 1 < n ? starts[k + 1] : length;
    // The pieces are slices of the buffer, not copies. Each gets its own key flag, so only a piece
    // that starts like an I-VOP or with its headers is marked.
    BYTE* piece = m_pBuffer + starts[k];
    const int size = int(end - starts[k]);
    m_Settings.sink(m_Settings.owner, piece, size, 1, IsMpeg4IFrame(piece, size), timestamp + DWORD(k) * step);
  }
}

// 0 taken, 1 invalid (the caller drops and traces), 2 overflow (already
// dropped and traced).
int RtpDepacketizer::FeedH264(const BYTE* p, uint32_t n) {
  if (n < 1) return 1;
  const int type = p[0] & 0x1F;
  // Besides IDR slices (5), the parameter sets SPS (7) and PPS (8) mark the picture as key.
  auto isKeyType = [](int t) { return t == 5 || t == 7 || t == 8; };
  if (type == 24) {  // STAP-A: each aggregated NAL unit on its own
    uint32_t pos = 1;
    if (pos >= n) return 1;
    // Check the whole packet first, so a bad one leaves nothing behind.
    size_t need = 0;
    for (uint32_t q = pos; q < n;) {
      if (q + 2 > n) return 1;
      const uint32_t size = (uint32_t(p[q]) << 8) | p[q + 1];
      if (size == 0 || q + 2 + size > n) return 1;
      // Each unit swaps its two size bytes for a four-byte start code, so the output can outgrow
      // the payload and Feed's check is not enough. Units of 10 and 4 bytes need 28.
      need += 4 + size;
      q += 2 + size;
    }
    if (!Room(need)) {
      DropOverflow();
      return 2;
    }
    // The sizes were verified above, so this pass reads and appends without further tests.
    while (pos < n) {
      const uint32_t size = (uint32_t(p[pos]) << 8) | p[pos + 1];
      pos += 2;
      if (isKeyType(p[pos] & 0x1F)) m_bKey = 1;
      AppendStartCode();
      Append(p + pos, size);
      pos += size;
    }
    return 0;
  }
  if (type == 28) {  // FU-A
    if (n < 2) return 1;
    const bool start = (p[1] & 0x80) != 0;
    // An empty buffer also takes this path, so a picture whose first fragment never arrived still
    // begins with a start code and a NAL header.
    if (m_nLength == 0 || start) {
      // A new NAL unit: start code and the rebuilt NAL header.
      if (!Room(4 + size_t(n - 1))) {
        DropOverflow();
        return 2;
      }
      // The top three bits come from the FU indicator and the type from the FU header: 0x7C and
      // 0x85 give 0x65, an IDR slice. The original header byte is not sent in fragments, so it has
      // to be rebuilt.
      const BYTE header = BYTE((p[0] & 0xE0) | (p[1] & 0x1F));
      if (isKeyType(header & 0x1F)) m_bKey = 1;
      AppendStartCode();
      Append(&header, 1);
      Append(p + 2, n - 2);
      return 0;
    }
    // A continuation adds only its data behind the two FU bytes, less than the payload length Feed
    // has already checked.
    Append(p + 2, n - 2);
    return 0;
  }
  // A single NAL unit (and the unrecognised types, taken whole).
  if (!Room(4 + size_t(n))) {
    DropOverflow();
    return 2;
  }
  if (isKeyType(type)) m_bKey = 1;
  AppendStartCode();
  Append(p, n);
  return 0;
}

int RtpDepacketizer::FeedJpeg(const BYTE* p, uint32_t n) {
  if (n < 8) return 1;
  // The offset is only compared with 0, to find the first fragment of a picture; later fragments
  // are appended in order of arrival.
  const uint32_t fragmentOffset = (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  const int type = p[4];
  const int q = p[5];
  const int width = p[6];
  const int height = p[7];
  uint32_t h = 8;
  unsigned short interval = 0;
  // Types from 64 up carry a four-byte restart header after the main one, which moves the data
  // from offset 8 to 12.
  if (type >= 64) {
    if (n < 12) return 1;
    interval = static_cast<unsigned short>((p[8] << 8) | p[9]);
    h = 12;
  }
  // Every JPEG picture stands alone, so each one is a key picture.
  m_bKey = 1;
  if (fragmentOffset == 0 && q >= 128) {
    // Quantisation table header: MBZ, precision (bit i set: table i has
    // 16-bit entries), length of the tables that follow. Length 0: the
    // sender left them out; the last ones sent with this Q are used.
    if (n < h + 4) return 1;
    const int precision = p[h + 1];
    const uint32_t tablesLength = (uint32_t(p[h + 2]) << 8) | p[h + 3];
    if (n < h + 4 + tablesLength) return 1;
    // Q values 128 to 255 map to slots 0 to 127, so each Q keeps its own tables from one picture
    // to the next.
    QuantTables& kept = m_QTables[q - 128];
    if (tablesLength == 0) {
      if (!kept.valid) return 1;  // no tables for this Q yet: the frame cannot be built
    } else {
      // Up to two tables (luma, chroma); 16-bit entries are clamped to the
      // 8-bit tables of a baseline header. One table serves both.
      BYTE got[2][64];
      int tables = 0;
      uint32_t at = h + 4;
      const uint32_t end = h + 4 + tablesLength;
      while (tables < 2) {
        const bool wide = (precision >> tables) & 1;
        const uint32_t size = wide ? 128 : 64;
        // A table that is only partly there ends the loop; whatever was read in full before it is
        // still used. With precision bit 0 set, a length of 192 gives a 128-byte luma and a
        // 64-byte chroma table.
        if (at + size > end) break;
        for (int i = 0; i < 64; ++i)
          got[tables][i] = wide ? BYTE(std::min(255, (p[at + 2 * i] << 8) | p[at + 2 * i + 1])) : p[at + i];
        at += size;
        ++tables;
      }
      if (tables == 0) return 1;
      // The kept tables change only after at least one full table was read, so a rejected packet
      // leaves the earlier ones usable.
      std::memcpy(kept.luma, got[0], 64);
      std::memcpy(kept.chroma, got[tables - 1], 64);
      kept.valid = true;
    }
    h += 4 + tablesLength;
    const int headerLength = interval != 0 ? kJpegHeaderWithDriLength : kJpegHeaderLength;
    const uint32_t scan = n - h;
    // The rebuilt headers are far longer than the RTP ones they replace, so the space is tested
    // again before MakeJpegHeaders writes straight into the buffer.
    if (uint64_t(m_nLength) + uint64_t(headerLength) + scan >= m_nCapacity) {
      Reset();
      NVS_TRACE(TRACE_LEVEL_WARN, "CPreview::CallBackFuncRTP Wrong Jpeg Fill Header Computer,Throw now frame");
      return -1;
    }
    std::memcpy(m_LumaTable, kept.luma, 64);
    std::memcpy(m_ChromaTable, kept.chroma, 64);
    m_nLength += uint32_t(MakeJpegHeaders(m_pBuffer + m_nLength, type, width, height, m_LumaTable, m_ChromaTable,
                                          interval));
    m_bKey = 1;
    Append(p + h, scan);
    return 0;
  }
  // Later fragments carry scan data only and follow directly behind what is already in the buffer.
  Append(p + h, n - h);
  return 0;
}

// Compares the whole name without regard to case. Several names share one id, and 0 stands for
// NULL or an unknown name.
int NvsCodecIdFromName(const char* name) {
  if (name == nullptr) return 0;
  struct Entry {
    const char* name;
    int id;
  };
  static const Entry kTable[] = {{"H264", 28}, {"X264", 28}, {"MP4S", 13}, {"MP4V", 13}, {"XVID", 13},
                                 {"DIVX", 13}, {"JPEG", 8},  {"MPEG2", 2}};
  for (const Entry& e : kTable)
    if (strcasecmp(name, e.name) == 0) return e.id;
  return 0;
}
