// RTP packets, RTCP reports, device byte forms and the session description.
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "devicesim/media.h"

extern "C" {
#include <libavutil/base64.h>
}

namespace devicesim {
namespace {

// Writes the low 16 bits in network order, high byte first: 0x1234 becomes 12 34.
void be16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
  s.push_back(static_cast<char>(v & 0xFF));
}
void be32(std::string& s, uint32_t v) {
  be16(s, v >> 16);
  be16(s, v & 0xFFFF);
}
void le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The buffer size includes the terminating zero that the encoder writes, and the final resize
// drops it: 3 input bytes need 5, of which 4 are text.
std::string base64(const std::string& in) {
  std::string out(AV_BASE64_SIZE(in.size()), '\0');
  if (!av_base64_encode(&out[0], static_cast<int>(out.size()), reinterpret_cast<const uint8_t*>(in.data()),
                        static_cast<int>(in.size())))
    throw std::runtime_error("devicesim: base64 failed");
  out.resize(out.size() - 1);
  return out;
}

std::string hex(const std::string& in, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* d = upper ? up : lo;
  std::string out;
  // The unsigned type matters: a byte of 0x80 or more as a signed char would give a negative table
  // index.
  for (unsigned char c : in) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Sends a unit that fits as one packet and cuts a larger one into FU-A fragments (type 28).
void packetizeH264(const VideoFrame& f, RtpState& st, size_t maxPayload, bool markerOnLast,
                   std::vector<std::string>& out) {
  // Finds the last unit that isn't empty, since empty ones are skipped and would otherwise take
  // the frame's marker with them.
  size_t lastUnit = f.units.size();
  for (size_t i = 0; i < f.units.size(); ++i)
    if (!f.units[i].empty()) lastUnit = i;
  for (size_t i = 0; i < f.units.size(); ++i) {
    const std::string& nal = f.units[i];
    if (nal.empty()) continue;
    // With markerOnLast off, the final packet of every unit carries the marker instead of only the
    // frame's last packet.
    bool unitMarks = !markerOnLast || i == lastUnit;
    if (nal.size() <= maxPayload) {
      out.push_back(rtpPacket(st, unitMarks, nal));
      continue;
    }
    uint8_t head = static_cast<uint8_t>(nal[0]);
    // The unit's header byte isn't sent as data, because the two bytes put before each fragment
    // carry its bits; hence pos starts at 1 and chunk is 2 smaller. A 3000-byte unit at a limit of
    // 1400 gives fragments of 1398, 1398 and 203 bytes.
    size_t pos = 1, chunk = maxPayload - 2;
    while (pos < nal.size()) {
      size_t n = std::min(chunk, nal.size() - pos);
      bool first = pos == 1, last = pos + n == nal.size();
      std::string p;
      // The first byte keeps the top three bits and the second carries the unit type with start
      // and end flags. A header of 0x65 gives 7C 85, then 7C 05, then 7C 45. A unit that gets here
      // needs at least two fragments, so start and end never share a packet.
      p.push_back(static_cast<char>((head & 0xE0) | 28));
      p.push_back(static_cast<char>((first ? 0x80 : 0) | (last ? 0x40 : 0) | (head & 0x1F)));
      p.append(nal, pos, n);
      out.push_back(rtpPacket(st, last && unitMarks, p));
      pos += n;
    }
  }
}

// Cuts the stream at plain byte positions, with the marker on the final piece: 3000 bytes at 1400
// give 1400, 1400 and 200. Empty input gives no packet.
void packetizeMpeg4(const std::string& u, RtpState& st, size_t maxPayload, std::vector<std::string>& out) {
  for (size_t pos = 0; pos < u.size(); pos += maxPayload) {
    size_t n = std::min(maxPayload, u.size() - pos);
    out.push_back(rtpPacket(st, pos + n == u.size(), u.substr(pos, n)));
  }
}

void packetizeJpeg(const VideoLoop& L, const VideoFrame& f, RtpState& st, size_t maxPayload,
                   std::vector<std::string>& out) {
  const VideoSettings& s = L.settings;
  const std::string& scan = f.units.at(0);
  // A value of 255 announces that the quantization tables travel in the stream; otherwise the
  // quality itself is sent.
  uint8_t q = s.jpegInBandTables ? 255 : static_cast<uint8_t>(s.jpegQuality);
  size_t off = 0;
  // The loop runs at least once, so even an empty scan yields one packet, with the marker set.
  do {
    std::string p;
    p.push_back(0);  // type-specific
    p.push_back(static_cast<char>((off >> 16) & 0xFF));
    be16(p, static_cast<uint32_t>(off & 0xFFFF));
    p.push_back(static_cast<char>(s.jpegType));
    p.push_back(static_cast<char>(q));
    // Sizes travel in units of 8 pixels in one byte, so 640 is sent as 80 and 2040 is the largest
    // size that fits.
    p.push_back(static_cast<char>(s.width / 8));
    p.push_back(static_cast<char>(s.height / 8));
    // Types from 64 up have a restart header right after the main one.
    if (s.jpegType >= 64) {
      be16(p, static_cast<uint32_t>(s.jpegRestartInterval));
      be16(p, 0xFFFF);  // F=1, L=1, restart count 0x3FFF
    }
    // Tables go only into the packet at offset 0, and only for values from 128 up. The length is
    // written as 128, so jpegTables must hold exactly that many bytes.
    if (off == 0 && q >= 128) {
      p.push_back(0);  // MBZ
      p.push_back(0);  // precision: 8-bit tables
      be16(p, 128);
      p += L.jpegTables;
    }
    // Measured after the headers, so the first packet may carry less scan data: at 1400 without a
    // restart header, in-band tables leave 1260 bytes, and later packets hold 1392.
    size_t room = maxPayload - p.size();
    size_t n = std::min(room, scan.size() - off);
    p.append(scan, off, n);
    off += n;
    out.push_back(rtpPacket(st, off == scan.size(), p));
  } while (off < scan.size());
}

}  // namespace

// Builds the 12-byte header (version 2, no extensions) and advances the sequence number and the
// counters that senderReport later sends. The timestamp isn't touched, so the caller must move it
// between frames.
std::string rtpPacket(RtpState& st, bool marker, const std::string& payload) {
  std::string p;
  p.reserve(12 + payload.size());
  p.push_back(static_cast<char>(0x80));
  p.push_back(static_cast<char>((marker ? 0x80 : 0) | (st.payloadType & 0x7F)));
  be16(p, st.seq);
  be32(p, st.timestamp);
  be32(p, st.ssrc);
  p += payload;
  ++st.seq;
  ++st.packets;
  // Header bytes aren't counted; the sender report wants payload octets only.
  st.octets += static_cast<uint32_t>(payload.size());
  return p;
}

std::vector<std::string> packetizeVideo(const VideoLoop& loop, const VideoFrame& f, RtpState& st, size_t maxPayload) {
  // The JPEG headers with restart fields and tables take up to 144 bytes, so this floor keeps room
  // for scan data in each packet.
  if (maxPayload < 200) throw std::runtime_error("devicesim: payload limit below 200 bytes");
  std::vector<std::string> out;
  switch (loop.settings.codec) {
    case VideoCodec::H264: packetizeH264(f, st, maxPayload, loop.settings.markerOnLastPacket, out); break;
    case VideoCodec::MPEG4: packetizeMpeg4(f.units.at(0), st, maxPayload, out); break;
    case VideoCodec::MJPEG: packetizeJpeg(loop, f, st, maxPayload, out); break;
  }
  return out;
}

// Packs several frames under one timestamp. MPEG4 frames are joined first, so one packet may span
// two frames and only the last packet has the marker; other codecs are packed frame by frame.
std::vector<std::string> packetizeVideo(const VideoLoop& loop, const std::vector<VideoFrame>& frames, RtpState& st,
                                        size_t maxPayload) {
  if (loop.settings.codec != VideoCodec::MPEG4) {
    std::vector<std::string> out;
    for (const auto& f : frames) {
      auto p = packetizeVideo(loop, f, st, maxPayload);
      out.insert(out.end(), p.begin(), p.end());
    }
    return out;
  }
  if (maxPayload < 200) throw std::runtime_error("devicesim: payload limit below 200 bytes");
  std::string all;
  for (const auto& f : frames) all += f.units.at(0);
  std::vector<std::string> out;
  packetizeMpeg4(all, st, maxPayload, out);
  return out;
}

uint64_t ntpNow() {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  // NTP counts seconds from 1900, and the constant is the distance to the Unix epoch of 1970.
  uint64_t sec = static_cast<uint64_t>(us / 1000000) + 2208988800ULL;
  // Scales microseconds to 1/2^32 of a second: 500000 becomes 0x80000000.
  uint64_t frac = (static_cast<uint64_t>(us % 1000000) << 32) / 1000000;
  return (sec << 32) | frac;
}

// Builds a compound packet: a sender report followed by a source description with the CNAME. It
// reports the state as it stands, so the counters cover the packets built so far.
std::string senderReport(const RtpState& st, uint64_t ntp, const std::string& cname) {
  std::string r;
  r.push_back(static_cast<char>(0x80));
  r.push_back(static_cast<char>(200));
  // RTCP lengths count 32-bit words minus one: this report has 28 bytes, or 7 words.
  be16(r, 6);
  be32(r, st.ssrc);
  be32(r, static_cast<uint32_t>(ntp >> 32));
  be32(r, static_cast<uint32_t>(ntp & 0xFFFFFFFF));
  be32(r, st.timestamp);
  be32(r, st.packets);
  be32(r, st.octets);
  std::string chunk;
  be32(chunk, st.ssrc);
  chunk.push_back(1);
  // The length is one byte, so cname may have at most 255 bytes.
  chunk.push_back(static_cast<char>(cname.size()));
  chunk += cname;
  // The item list needs at least one zero, then padding to a full word. The name "sim" gives 4 + 2
  // + 3 + 1 = 10 bytes, padded to 12, so the length below is 3.
  chunk.push_back(0);
  while (chunk.size() % 4) chunk.push_back(0);
  r.push_back(static_cast<char>(0x81));
  r.push_back(static_cast<char>(202));
  be16(r, static_cast<uint32_t>(chunk.size() / 4));
  r += chunk;
  return r;
}

std::string interleave(uint8_t channel, const std::string& payload) {
  // The frame header has only 16 bits for the length, so a larger payload would be cut short on
  // the wire.
  if (payload.size() > 0xFFFF) throw std::invalid_argument("devicesim: interleaved payload above 65535 bytes");
  std::string f;
  f.push_back('$');
  f.push_back(static_cast<char>(channel));
  be16(f, static_cast<uint32_t>(payload.size()));
  return f + payload;
}

std::string searchRecordBytes(const SearchRecord& r) {
  std::string s;
  le32(s, r.flag);
  le32(s, r.value);
  // A negative nameLength means the real size; any other value is written as given, even if it
  // disagrees with the name that follows.
  le32(s, static_cast<uint32_t>(r.nameLength < 0 ? static_cast<int64_t>(r.name.size()) : r.nameLength));
  return s + r.name;
}

// A negative lenField gives the true length, so "abc" becomes TYPE=TP;LEN=3;VALUE=abc. Other
// values are sent unchanged.
std::string tpEvent(const std::string& bytes, long lenField) {
  return "TYPE=TP;LEN=" + std::to_string(lenField < 0 ? static_cast<long>(bytes.size()) : lenField) + ";VALUE=" + bytes;
}

std::string buildSdp(const VideoLoop& v, const AudioLoop* a, const SdpOptions& o) {
  const VideoSettings& s = v.settings;
  std::string d = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=devicesim\r\nt=0 0\r\n";
  if (o.rangeSeconds >= 0) d += "a=range:npt=0-" + std::to_string(o.rangeSeconds) + "\r\n";
  int pt = v.payloadType;
  d += "m=video " + std::to_string(o.videoPort) + " RTP/AVP " + std::to_string(pt) + "\r\n";
  bool sizeLine = o.framesize;
  switch (s.codec) {
    case VideoCodec::H264: {
      std::string sprop;
      // This text has characters outside the base64 alphabet, so a strict decoder refuses it.
      if (o.badBase64) sprop = "Z0L@#%!*,aM^&";
      else sprop = base64(v.sps) + (o.spropComma ? "," + base64(v.pps) : std::string());
      d += "a=rtpmap:96 H264/90000\r\n";
      // The three bytes after the unit header are profile, constraint flags and level: 42 00 1E
      // gives 42001e. An empty sps makes substr throw.
      d += "a=fmtp:96 packetization-mode=1;profile-level-id=" + hex(v.sps.substr(1, 3), false) +
           (o.sprop ? ";sprop-parameter-sets=" + sprop : std::string()) + "\r\n";
      break;
    }
    case VideoCodec::MPEG4: {
      bool own = o.ownMpeg4Config;
      // The own configuration also suppresses the framesize line, whatever the options ask for.
      if (own) sizeLine = false;
      d += "a=rtpmap:96 MP4V-ES/90000\r\n";
      d += "a=fmtp:96 profile-level-id=1;config=" + hex(own ? v.mpeg4OwnConfig : v.mpeg4Config, true) + ";\r\n";
      break;
    }
    // JPEG has a static payload type in the RTP/AVP profile, so it needs no rtpmap line.
    case VideoCodec::MJPEG:
      break;
  }
  if (sizeLine) d += "a=framesize:" + std::to_string(pt) + " " + std::to_string(s.width) + "-" + std::to_string(s.height) + "\r\n";
  if (o.framerate) d += "a=framerate:" + std::to_string(s.fps) + "\r\n";
  d += "a=control:" + o.videoControl + "\r\n";
  if (a) {
    if (a->settings.codec == AudioCodec::AMR) {
      d += "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 AMR/8000/1\r\n";
      d += std::string("a=fmtp:97 octet-align=") + (o.amrOctetAlign ? "1" : "0") + "\r\n";
    } else {
      // PCMU is static type 0; AMR has no static number and takes 97.
      d += "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    }
    d += "a=control:" + o.audioControl + "\r\n";
  }
  return d;
}

}  // namespace devicesim
