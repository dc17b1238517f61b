// Byte forms of what the device sends: RTP packetization per codec, the
// MPEG-4 configuration layout, AMR payloads, RTCP, search records, events.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "devicesim/media.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/base64.h>
#include <libavutil/log.h>
#include <opencore-amrnb/interf_dec.h>
}

using namespace devicesim;

namespace {

// The constructor runs during static initialization, so libav's log level is already lowered to
// errors when the first test starts.
struct Quiet {
  Quiet() { av_log_set_level(AV_LOG_ERROR); }
} quiet;

// at() throws on a short packet, so the test fails with an exception instead of reading past the
// end. The cast keeps bytes of 0x80 and up positive where char is signed, so they compare equal to
// constants such as 0xB6.
uint8_t b(const std::string& s, size_t i) { return static_cast<uint8_t>(s.at(i)); }

// Needs 13 bytes because the fixed RTP header takes 12 and the payload may not be empty. The
// marker bit is masked out of byte 1, since its rule differs by codec and the callers test it
// themselves. A failed ASSERT leaves only this helper, not the calling test.
void expectPlainHeader(const std::string& p, uint8_t pt) {
  ASSERT_GE(p.size(), 13u);
  EXPECT_EQ(b(p, 0), 0x80) << "V=2, P=X=CC=0";
  EXPECT_EQ(b(p, 1) & 0x7F, pt);
  EXPECT_LE(p.size() - 12, kMaxPayload);
}

// Reads n bits MSB first from a text of hex digits.
struct HexBits {
  std::string hex;
  size_t pos = 0;
  // pos counts bits, not digits: pos / 4 picks the digit and 3 - pos % 4 the bit inside it, so
  // reads may cross digits. With hex "58", read(5) takes 0101 and 1, returns 11 and leaves pos at
  // 5. A result holds at most 32 bits, and at() throws when the text runs out.
  uint32_t read(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos) {
      char c = hex.at(pos / 4);
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
      v = (v << 1) | ((d >> (3 - pos % 4)) & 1);
    }
    return v;
  }
};

}  // namespace

TEST(DevicesimMedia, TestPictureCarriesItsNumber) {
  std::vector<uint8_t> y, u, v;
  // The planes are reused from one number to the next, so a picture that left old number pixels in
  // place would be read back wrong.
  for (int n : {0, 1, 37, 1000, 2047}) {
    drawTestPicture(n, 176, 144, y, u, v);
    EXPECT_EQ(readFrameNumber(y.data(), 176, 176, 144), n);
  }
}

TEST(DevicesimMedia, H264UnitsGoAloneWithAMarkerOnEachLastPacket) {
  VideoSettings s;
  s.width = 352;
  s.height = 288;
  auto L = videoLoop(s);
  ASSERT_EQ(L->frames.size(), 50u);
  EXPECT_LE(L->sps.size(), 252u);
  EXPECT_LE(L->pps.size(), 60u);
  // The low five bits of a NAL unit's first byte are its type: 7 is a sequence and 8 a picture
  // parameter set.
  EXPECT_EQ(L->sps[0] & 0x1F, 7);
  EXPECT_EQ(L->pps[0] & 0x1F, 8);
  RtpState st;
  st.payloadType = 96;
  for (size_t i = 0; i < L->frames.size(); ++i) {
    const VideoFrame& f = L->frames[i];
    int slices = 0;
    for (auto& u : f.units) {
      int t = u[0] & 0x1F;
      EXPECT_TRUE(t == 1 || t == 5 || t == 7 || t == 8) << "no SEI or AUD, got " << t;
      slices += (t == 1 || t == 5);
    }
    EXPECT_EQ(slices, 1) << "one slice per picture";
    // The slice comes last, behind any parameter sets, so the last unit's type tells whether the
    // picture is an IDR. In the loop of 50 that is the case for pictures 0 and 25.
    bool idr = (f.units.back()[0] & 0x1F) == 5;
    EXPECT_EQ(idr, i % 25 == 0) << i;
    if (idr) {
      ASSERT_EQ(f.units.size(), 3u);
      EXPECT_EQ(f.units[0], L->sps);
      EXPECT_EQ(f.units[1], L->pps);
    }
    // Taken before packetizing, so the check below holds every packet of the picture to the time
    // the state had on entry.
    uint32_t ts = st.timestamp;
    auto pkts = packetizeVideo(*L, f, st);
    // Walk the packets back into units: single NAL or FU-A, never STAP/MTAP/FU-B.
    std::vector<std::string> rebuilt;
    // Collects the fragments of one FU-A unit. It lives outside the packet loop because a unit
    // spans several packets.
    std::string cur;
    for (auto& p : pkts) {
      expectPlainHeader(p, 96);
      uint32_t pts = (b(p, 4) << 24) | (b(p, 5) << 16) | (b(p, 6) << 8) | b(p, 7);
      EXPECT_EQ(pts, ts);
      bool marker = b(p, 1) & 0x80;
      uint8_t ind = b(p, 12);
      int type = ind & 0x1F;
      ASSERT_TRUE(type == 28 || (type >= 1 && type <= 23)) << type;
      if (type == 28) {
        uint8_t fu = b(p, 13);
        // The start fragment carries no original NAL header, so it is put together from the top
        // three bits of the indicator and the type in the FU header. Indicator 0x7C with FU header
        // 0x85 gives 0x60 | 0x05 = 0x65, an IDR slice.
        if (fu & 0x80) cur = std::string(1, static_cast<char>((ind & 0xE0) | (fu & 0x1F)));
        // Fragment data starts after the 12-byte RTP header, the indicator and the FU header.
        cur += p.substr(14);
        // In this form the marker closes each NAL unit and not the picture, so parameter sets sent
        // ahead of a slice carry it as well.
        EXPECT_EQ(marker, (fu & 0x40) != 0) << "marker exactly on the FU end";
        if (fu & 0x40) rebuilt.push_back(cur);
      } else {
        EXPECT_TRUE(marker) << "a single-NAL packet ends its unit";
        rebuilt.push_back(p.substr(12));
      }
    }
    EXPECT_EQ(rebuilt, f.units);
    // One picture at 25 per second on the 90000 Hz clock: 90000 / 25 = 3600.
    st.timestamp += 3600;
  }
}

TEST(DevicesimMedia, H264NonIdrKeyPicturesStartWithNal1And0x88) {
  VideoSettings s;
  s.width = 176;
  s.height = 144;
  s.nonIdrKeys = true;
  auto L = videoLoop(s);
  ASSERT_EQ(L->frames.size(), 50u);
  // The option leaves the start of the loop alone: picture 0 is still an IDR, so a decoder has a
  // point to start from.
  const std::string& first = L->frames[0].units.back();
  EXPECT_EQ(first[0] & 0x1F, 5);
  const VideoFrame& k = L->frames[25];
  ASSERT_EQ(k.units.size(), 1u) << "no parameter sets before a non-IDR key";
  EXPECT_EQ(k.units[0][0] & 0x1F, 1);
  EXPECT_EQ(b(k.units[0], 1), 0x88);
  EXPECT_TRUE(k.key);
  for (int i : {1, 24, 26, 49}) EXPECT_FALSE(L->frames[i].key) << i;
}

TEST(DevicesimMedia, Mpeg4VopsAndTheFixedLayoutConfig) {
  VideoSettings s;
  s.codec = VideoCodec::MPEG4;
  s.width = 352;
  s.height = 288;
  auto L = videoLoop(s);
  for (size_t i = 0; i < L->frames.size(); ++i) {
    const std::string& u = L->frames[i].units[0];
    ASSERT_GE(u.size(), 5u);
    // The length is given because a string built from the bare literal would end at its first zero
    // byte.
    EXPECT_EQ(u.substr(0, 3), std::string("\0\0\1", 3));
    // 0xB0 starts the visual object sequence, so pictures 0 and 25 carry the configuration in
    // front of their VOP. Pictures between them start directly with a VOP, 0xB6.
    EXPECT_EQ(b(u, 3), i % 25 == 0 ? 0xB0 : 0xB6) << i;
    if (b(u, 3) == 0xB6) {
      // The top two bits after the VOP start code are the coding type, where 0 means an I-VOP.
      // Behind 0xB0 the same byte has another meaning, so it is checked for 0xB6 only.
      EXPECT_NE(b(u, 4) >> 6, 0) << "P-VOP";
    }
  }
  EXPECT_EQ(L->mpeg4Config.substr(0, 4), std::string("\0\0\1\xB0", 4));
  // The configuration text as the SDP carries it, read as the client reads it.
  SdpOptions o;
  o.ownMpeg4Config = true;
  std::string sdp = buildSdp(*L, nullptr, o);
  EXPECT_EQ(sdp.find("a=framesize:"), std::string::npos);
  EXPECT_EQ(sdp.find("H264"), std::string::npos);
  // Hex digits may be in either case, so the searches run on a lowered copy. Lowering keeps the
  // length, so offsets stay comparable.
  std::string lower = sdp;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t cfg = lower.find("config=");
  ASSERT_NE(cfg, std::string::npos);
  size_t mark = lower.find("4006", cfg);
  size_t semi = lower.find(';', mark);
  ASSERT_NE(mark, std::string::npos);
  ASSERT_NE(semi, std::string::npos);
  // It is the one right before vop_time_increment_resolution's last bits:
  // the VOL header starts 000001 20 and the mark is 2 bytes behind it.
  size_t vol = lower.find("00000120", cfg);
  ASSERT_NE(vol, std::string::npos);
  // Offsets count hex digits: 8 for the four bytes of the start code and 4 for the two bytes after
  // it.
  EXPECT_EQ(mark, vol + 8 + 4);
  // Reading starts right behind the mark and uses 5 + 13 + 1 + 13 = 32 bits, eight digits. Five
  // bits come before the width and a single bit parts it from the height; 352 reads as
  // 0000101100000.
  HexBits bits{lower.substr(mark + 4, semi - mark - 4)};
  bits.read(5);
  EXPECT_EQ(bits.read(13), 352u);
  bits.read(1);
  EXPECT_EQ(bits.read(13), 288u);
}

TEST(DevicesimMedia, Rfc2435Fragments) {
  // Types 64 and 65 add a restart header to each packet. Without tables the Q byte is 75 and no
  // table header follows; with eoi the scan data itself ends in FF D9.
  struct Case {
    int type;
    bool tables;
    bool eoi;
  } cases[] = {{1, true, false}, {0, true, false}, {65, true, false}, {64, true, false}, {1, false, false}, {1, true, true}};
  for (const auto& c : cases) {
    VideoSettings s;
    s.codec = VideoCodec::MJPEG;
    s.width = 352;
    s.height = 288;
    s.loopFrames = 2;
    s.jpegType = c.type;
    s.jpegInBandTables = c.tables;
    s.jpegAppendEoi = c.eoi;
    auto L = videoLoop(s);
    // Two quantization tables of 64 one-byte entries each.
    ASSERT_EQ(L->jpegTables.size(), 128u);
    const std::string& scan = L->frames[0].units[0];
    EXPECT_EQ(scan.size() >= 2 && scan.substr(scan.size() - 2) == "\xFF\xD9", c.eoi);
    RtpState st;
    st.payloadType = 26;
    auto pkts = packetizeVideo(*L, L->frames[0], st);
    ASSERT_GE(pkts.size(), 2u);
    // Grows by the payload of each packet, so its size is also the fragment offset the next packet
    // must announce. A gap, an overlap or a swap shows up at once.
    std::string data;
    for (size_t i = 0; i < pkts.size(); ++i) {
      const std::string& p = pkts[i];
      expectPlainHeader(p, 26);
      EXPECT_EQ((b(p, 1) & 0x80) != 0, i + 1 == pkts.size()) << "marker on the last fragment only";
      size_t off = (b(p, 13) << 16) | (b(p, 14) << 8) | b(p, 15);
      EXPECT_EQ(off, data.size());
      EXPECT_EQ(b(p, 12), 0);
      EXPECT_EQ(b(p, 16), c.type);
      // 255 says the tables travel in the packet, while 75 is a quality factor from which the
      // receiver computes them.
      EXPECT_EQ(b(p, 17), c.tables ? 255 : 75);
      // Width and height are sent in units of 8 pixels, here 44 and 36.
      EXPECT_EQ(b(p, 18), 352 / 8);
      EXPECT_EQ(b(p, 19), 288 / 8);
      size_t h = 20;
      if (c.type >= 64) {
        // The restart header holds an interval of 4, then 0xFFFF: first and last flags set with a
        // count of 0x3FFF, meaning the receiver should put the whole frame together before
        // decoding.
        EXPECT_EQ((b(p, 20) << 8) | b(p, 21), 4);
        EXPECT_EQ(b(p, 22), 0xFF);
        EXPECT_EQ(b(p, 23), 0xFF);
        h = 24;
      }
      if (off == 0 && c.tables) {
        // Only the fragment at offset 0 has the table header: a zero byte, precision 0 and the
        // length 0x0080 = 128. For type 65 the scan then starts at 24 + 132 = 156, and in later
        // packets at 24.
        EXPECT_EQ(p.substr(h, 4), std::string("\0\0\0\x80", 4));
        EXPECT_EQ(p.substr(h + 4, 128), L->jpegTables);
        h += 132;
      }
      data += p.substr(h);
    }
    EXPECT_EQ(data, scan);
    // Restart markers appear in the data exactly for types 64 and up.
    bool rst = false;
    // JPEG scan data puts 00 after a data byte of FF, so FF D0 to FF D7 can only be restart
    // markers. An appended FF D9 lies outside that range and isn't counted.
    for (size_t i = 0; i + 1 < data.size(); ++i)
      rst = rst || (b(data, i) == 0xFF && b(data, i + 1) >= 0xD0 && b(data, i + 1) <= 0xD7);
    EXPECT_EQ(rst, c.type >= 64) << c.type;
  }
}

TEST(DevicesimMedia, AmrPayloadsDecodeToTheTone) {
  // Speech bytes per frame for modes 0 to 7, without the header byte. For mode 7 with 5 frames a
  // payload is 1 + 5 * (1 + 31) = 161 bytes.
  static const int sizes[] = {12, 13, 15, 17, 19, 20, 26, 31};
  for (int mode : {7, 0, 4}) {
    for (int n : {1, 5, 12}) {
      AudioSettings s;
      s.codec = AudioCodec::AMR;
      s.amrMode = mode;
      s.amrFrames = n;
      auto L = audioLoop(s);
      ASSERT_FALSE(L->payloads.empty());
      EXPECT_EQ(L->samplesPerPacket, 160u * n);
      // One decoder serves all payloads of a combination in order, because AMR decoding carries
      // state from frame to frame.
      void* dec = Decoder_Interface_init();
      double energy = 0;
      size_t samples = 0;
      for (const auto& p : L->payloads) {
        ASSERT_EQ(p.size(), static_cast<size_t>(1 + n * (1 + sizes[mode])));
        // The top four bits are the codec mode request; 15 asks for no particular mode.
        EXPECT_EQ(b(p, 0), 0xF0);
        for (int i = 0; i < n; ++i) {
          uint8_t toc = b(p, 1 + i);
          // The table of contents byte is the follow flag 0x80 on all but the last entry, the
          // mode, and the quality bit 0x04. Mode 7 gives 0xBC, and 0x3C for the last frame.
          EXPECT_EQ(toc, (i + 1 < n ? 0x80 : 0) | (mode << 3) | 0x04);
          // The decoder takes one frame at a time as a header byte plus speech bits, so the follow
          // flag, which belongs to the payload's list, is cleared.
          std::string frame(1, static_cast<char>(toc & 0x7F));
          // Speech comes after the request byte and all n table entries. For mode 7, n = 5 and i =
          // 2 it starts at 1 + 5 + 62 = 68.
          frame += p.substr(1 + n + i * sizes[mode], sizes[mode]);
          short pcm[160];
          Decoder_Interface_Decode(dec, reinterpret_cast<const unsigned char*>(frame.data()), pcm, 0);
          for (short v : pcm) energy += static_cast<double>(v) * v;
          samples += 160;
        }
      }
      Decoder_Interface_exit(dec);
      double rms = std::sqrt(energy / static_cast<double>(samples));
      // A sine's peak is its rms times the square root of 2. At -10 dBFS the peak is about 10362
      // and the rms about 7327. Mode 0, the lowest bit rate, gets the wider tolerance.
      double dbfs = 20 * std::log10(rms * std::sqrt(2.0) / 32767.0);
      EXPECT_NEAR(dbfs, -10.0, mode == 0 ? 4.0 : 2.5) << "mode " << mode;
    }
  }
}

TEST(DevicesimMedia, PcmuPacketsHoldTheTone) {
  auto L = audioLoop(AudioSettings{});
  // 50 payloads of 160 samples make 8000, one second at 8000 Hz.
  ASSERT_EQ(L->payloads.size(), 50u);
  EXPECT_EQ(L->payloadType, 0);
  EXPECT_EQ(L->samplesPerPacket, 160u);
  // mu-law peak codes of a -10 dBFS sine: far from full scale (0x80/0x00).
  int minCode = 255;
  for (const auto& p : L->payloads) {
    ASSERT_EQ(p.size(), 160u);
    // Mu-law codes are stored inverted, so with the sign bit masked off the smallest code is the
    // loudest sample. A peak of 10362 encodes to 0x1B, inside the limits below.
    for (unsigned char c : p) minCode = std::min(minCode, static_cast<int>(c & 0x7F));
  }
  EXPECT_GT(minCode, 0x08);
  EXPECT_LT(minCode, 0x20);
}

TEST(DevicesimMedia, ChannelByteForms) {
  // Interleaved frame and recordings-search record.
  SearchRecord r;
  r.value = 0x01020304;
  r.name = "rec1.mp4";
  std::string rb = searchRecordBytes(r);
  // The 20 bytes are '$' with three zeros, the value and the name length as little-endian 32-bit
  // numbers, then 8 name bytes with no terminator.
  EXPECT_EQ(rb, std::string("\x24\0\0\0\x04\x03\x02\x01\x08\0\0\0rec1.mp4", 20));
  // Replaces only the length written, not the name. 260 is 0x0104, so its bytes are 04 01 00 00.
  r.nameLength = 260;
  EXPECT_EQ(searchRecordBytes(r).substr(8, 4), std::string("\x04\x01\0\0", 4));
  // The literal is split because the escape \x02 would otherwise take the letters a and b as more
  // hex digits. The frame length is big-endian here, unlike the record's fields.
  EXPECT_EQ(interleave(0x62, "ab"), std::string("$\x62\x00\x02" "ab", 6));
  // Transparent data with raw bytes; a LEN that lies.
  std::string raw("\x00\r\n\xff", 4);
  // The value holds a zero byte and a line break, so it must be copied by length and not as text.
  EXPECT_EQ(tpEvent(raw), "TYPE=TP;LEN=4;VALUE=" + raw);
  EXPECT_EQ(tpEvent(raw, 5000), "TYPE=TP;LEN=5000;VALUE=" + raw);
  // Sender report: 28 bytes 80 C8 00 06, then SDES in the same packet.
  RtpState st;
  st.ssrc = 0x11223344;
  st.timestamp = 0xAABBCCDD;
  st.packets = 7;
  st.octets = 900;
  std::string sr = senderReport(st, 0x0102030405060708ULL);
  // 28 bytes of report and 20 of SDES: a 4-byte header, the 4-byte SSRC, 2 + 9 bytes of CNAME item
  // and one byte of padding up to a 32-bit boundary.
  ASSERT_EQ(sr.size(), 48u);
  EXPECT_EQ(sr.substr(0, 8), std::string("\x80\xC8\x00\x06\x11\x22\x33\x44", 8));
  EXPECT_EQ(sr.substr(8, 8), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(sr.substr(16, 4), "\xAA\xBB\xCC\xDD");
  EXPECT_EQ(sr.substr(20, 8), std::string("\0\0\0\x07\0\0\x03\x84", 8));
  EXPECT_EQ(b(sr, 28), 0x81);
  EXPECT_EQ(b(sr, 29), 202);
  size_t words = (b(sr, 30) << 8) | b(sr, 31);
  // RTCP lengths count 32-bit words less one, so 4 words means 20 bytes and 28 + 20 = 48.
  EXPECT_EQ(28 + 4 * (words + 1), sr.size());
  EXPECT_EQ(sr.substr(36, 2), "\x01\x09");
  EXPECT_EQ(sr.substr(38, 9), "devicesim");
}

TEST(DevicesimMedia, DescriptionLines) {
  VideoSettings vs;
  vs.width = 176;
  vs.height = 144;
  auto v = videoLoop(vs);
  auto a = audioLoop(AudioSettings{});
  std::string d = buildSdp(*v, a.get(), SdpOptions{});
  EXPECT_EQ(d.find("v=0\r\n"), 0u);
  // Each text starts with the line break before it, so it matches only at the start of a line and
  // not inside another one.
  for (const char* line : {"\r\nm=video 0 RTP/AVP 96\r\n", "\r\na=rtpmap:96 H264/90000\r\n",
                           "\r\na=framesize:96 176-144\r\n", "\r\na=framerate:25\r\n", "\r\na=control:track1\r\n",
                           "\r\nm=audio 0 RTP/AVP 0\r\n", "\r\na=rtpmap:0 PCMU/8000\r\n", "\r\na=control:track2\r\n"})
    EXPECT_NE(d.find(line), std::string::npos) << line;
  EXPECT_EQ(d.find("\n", d.find_last_of('\n') + 1), std::string::npos);
  for (size_t i = 0; (i = d.find('\n', i)) != std::string::npos; ++i) EXPECT_EQ(d[i - 1], '\r');
  // The sprop decodes back to the parameter sets, with no start codes.
  size_t sp = d.find("sprop-parameter-sets=");
  // 21 is the length of "sprop-parameter-sets=". The text up to the end of the line is two base64
  // parts around a comma, the sequence set first.
  std::string sprop = d.substr(sp + 21, d.find("\r\n", sp) - sp - 21);
  size_t comma = sprop.find(',');
  ASSERT_NE(comma, std::string::npos);
  uint8_t out[512];
  int n = av_base64_decode(out, sprop.substr(0, comma).c_str(), sizeof out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)), v->sps);
  n = av_base64_decode(out, sprop.substr(comma + 1).c_str(), sizeof out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)), v->pps);
  EXPECT_EQ(d.find("MP4V-ES"), std::string::npos);
  EXPECT_EQ(d.find("RTP/AVP 26"), std::string::npos);

  SdpOptions o;
  o.framerate = false;
  o.framesize = false;
  o.videoPort = 5000;
  o.spropComma = false;
  o.rangeSeconds = 3600;
  o.amrOctetAlign = false;
  AudioSettings as;
  as.codec = AudioCodec::AMR;
  auto amr = audioLoop(as);
  d = buildSdp(*v, amr.get(), o);
  EXPECT_EQ(d.find("a=framerate:"), std::string::npos);
  EXPECT_EQ(d.find("a=framesize:"), std::string::npos);
  EXPECT_NE(d.find("m=video 5000 RTP/AVP 96\r\n"), std::string::npos);
  EXPECT_NE(d.find("a=range:npt=0-3600\r\n"), std::string::npos);
  EXPECT_NE(d.find("m=audio 0 RTP/AVP 97\r\na=rtpmap:97 AMR/8000/1\r\na=fmtp:97 octet-align=0\r\n"), std::string::npos);
  sp = d.find("sprop-parameter-sets=");
  // The search is cut to the rest of this line, so a comma elsewhere in the description doesn't
  // count.
  EXPECT_EQ(d.substr(sp, d.find("\r\n", sp) - sp).find(','), std::string::npos);

  VideoSettings js;
  js.codec = VideoCodec::MJPEG;
  js.width = 176;
  js.height = 144;
  js.loopFrames = 1;
  // The temporary loop lives until the whole statement ends, so the reference stays valid while
  // the description is built.
  d = buildSdp(*videoLoop(js), nullptr, SdpOptions{});
  EXPECT_NE(d.find("m=video 0 RTP/AVP 26\r\n"), std::string::npos);
  EXPECT_NE(d.find("a=framesize:26 176-144\r\n"), std::string::npos);
  EXPECT_EQ(d.find("m=audio"), std::string::npos);
  EXPECT_EQ(d.find("H264"), std::string::npos);
}

TEST(DevicesimMedia, H264StandardSenderForms) {
  VideoSettings s;
  s.width = 352;
  s.height = 288;
  s.accessUnitDelimiters = true;
  s.markerOnLastPacket = true;
  s.slicesPerPicture = 3;
  auto L = videoLoop(s);
  ASSERT_EQ(L->frames.size(), 50u);
  RtpState st;
  st.payloadType = 96;
  for (size_t i = 0; i < L->frames.size(); ++i) {
    const VideoFrame& f = L->frames[i];
    ASSERT_GE(f.units.size(), 2u);
    // An access-unit delimiter first: primary_pic_type 0 (I) for keys, 1 (I, P) else.
    EXPECT_EQ(f.units[0], std::string(i % 25 == 0 ? "\x09\x10" : "\x09\x30", 2)) << i;
    int slices = 0;
    for (auto& u : f.units) slices += (u[0] & 0x1F) == 1 || (u[0] & 0x1F) == 5;
    EXPECT_EQ(slices, 3) << i;
    if (i % 25 == 0) {
      EXPECT_EQ(f.units[1], L->sps);
      EXPECT_EQ(f.units[2], L->pps);
    }
    auto pkts = packetizeVideo(*L, f, st, 400);
    // Each unit takes at least one packet, since units aren't joined.
    ASSERT_GE(pkts.size(), f.units.size());
    // Contrast with the default form, where every unit's last packet has the marker; here
    // parameter sets and earlier slices go without it.
    for (size_t k = 0; k < pkts.size(); ++k)
      EXPECT_EQ((b(pkts[k], 1) & 0x80) != 0, k + 1 == pkts.size()) << "marker only on the last packet, picture " << i;
  }
}

TEST(DevicesimMedia, Mpeg4SeveralVopsShareOnePacket) {
  VideoSettings s;
  s.codec = VideoCodec::MPEG4;
  s.width = 176;
  s.height = 144;
  s.vopsPerPacket = 3;
  auto L = videoLoop(s);
  // Pictures 1 to 3. Picture 0 is left out because it is a key with the configuration in front.
  std::vector<VideoFrame> group(L->frames.begin() + 1, L->frames.begin() + 4);
  RtpState st;
  st.timestamp = 7200;
  auto pkts = packetizeVideo(*L, group, st);
  ASSERT_EQ(pkts.size(), 1u) << "three small P-VOPs fit one packet";
  std::string payload = pkts[0].substr(12);
  // The VOPs are joined with nothing between them; the start code each one begins with lets a
  // receiver split them again.
  EXPECT_EQ(payload, group[0].units[0] + group[1].units[0] + group[2].units[0]);
  EXPECT_TRUE(b(pkts[0], 1) & 0x80);
  EXPECT_EQ(b(pkts[0], 4) << 24 | b(pkts[0], 5) << 16 | b(pkts[0], 6) << 8 | b(pkts[0], 7), 7200u)
      << "the first VOP's time";
}

TEST(DevicesimMedia, ColourPatternQuadrantsDecodeToTheirChroma) {
  // Decoded by libavcodec, each quadrant's centre holds the chroma the
  // pattern gives it; an odd MPEG-4 size keeps its last chroma column.
  struct Case {
    VideoCodec codec;
    // At 175 wide the chroma planes are 88 columns, rounded up, so the last one has a single luma
    // column behind it.
    int w, h;
  } cases[] = {{VideoCodec::H264, 352, 288}, {VideoCodec::MPEG4, 175, 143}};
  for (const auto& c : cases) {
    VideoSettings s;
    s.codec = c.codec;
    s.width = c.w;
    s.height = c.h;
    s.loopFrames = 2;
    s.colourPattern = true;
    auto L = videoLoop(s);
    const AVCodec* dec = avcodec_find_decoder(c.codec == VideoCodec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_MPEG4);
    ASSERT_NE(dec, nullptr);
    AVCodecContext* ctx = avcodec_alloc_context3(dec);
    ASSERT_EQ(avcodec_open2(ctx, dec, nullptr), 0);
    std::string data;
    // H.264 units are kept without start codes, so each gets one for the decoder's byte stream
    // format, while the MPEG-4 unit already has its own. Picture 0 brings its parameters along, so
    // the context needs no extradata.
    if (c.codec == VideoCodec::H264) {
      for (auto& u : L->frames[0].units) data += std::string("\0\0\0\1", 4) + u;
    } else {
      data = L->frames[0].units[0];
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* fr = av_frame_alloc();
    // Allocates the zeroed padding after the data that libavcodec's readers may run into.
    av_new_packet(pkt, static_cast<int>(data.size()));
    std::memcpy(pkt->data, data.data(), data.size());
    ASSERT_EQ(avcodec_send_packet(ctx, pkt), 0);
    // A null packet ends the stream and makes the decoder hand out the picture it may be holding
    // back for reordering.
    avcodec_send_packet(ctx, nullptr);
    ASSERT_EQ(avcodec_receive_frame(ctx, fr), 0);
    EXPECT_EQ(fr->width, c.w);
    EXPECT_EQ(fr->height, c.h);
    for (int q = 0; q < 4; ++q) {
      // Bit 0 of q picks the right half and bit 1 the lower. At 352x288 the points are x 88 or 264
      // and y 80 or 216; the 8 extra rows apply to the upper half only.
      int x = (q & 1) ? c.w * 3 / 4 : c.w / 4, y = (q & 2) ? c.h * 3 / 4 : c.h / 4 + 8;
      uint8_t eu, ev;
      testPatternChroma(x, y, c.w, c.h, eu, ev);
      // Chroma has half the luma resolution both ways, and linesize may be larger than the plane's
      // width. The point (264, 216) is row 108, column 132.
      EXPECT_NEAR(fr->data[1][(y / 2) * fr->linesize[1] + x / 2], eu, 4) << "U, quadrant " << q;
      EXPECT_NEAR(fr->data[2][(y / 2) * fr->linesize[2] + x / 2], ev, 4) << "V, quadrant " << q;
    }
    if (c.w % 2) {
      uint8_t eu, ev;
      testPatternChroma(c.w - 1, c.h - 2, c.w, c.h, eu, ev);
      // For 175x143 this is luma (174, 141), so chroma row 70, column 87.
      EXPECT_NEAR(fr->data[1][((c.h - 2) / 2) * fr->linesize[1] + (c.w - 1) / 2], eu, 6) << "last chroma column";
    }
    av_frame_free(&fr);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }
  // The RGB check helper gives back the chroma of BT.601 colours.
  int u, v;
  chromaFromRgb(255, 0, 0, u, v);
  EXPECT_NEAR(u, 90, 1);
  EXPECT_NEAR(v, 240, 1);
}
