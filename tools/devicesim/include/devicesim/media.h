// Media of the simulated device: a deterministic test picture and tone,
// encoded by real encoders into one loop per profile, and the RTP packets
// and RTCP reports built from them.  Usable without any network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace devicesim {

enum class VideoCodec { H264, MPEG4, MJPEG };
enum class AudioCodec { None, PCMU, AMR };

struct VideoSettings {
  VideoCodec codec = VideoCodec::H264;
  int width = 704;
  int height = 576;
  int fps = 25;
  int keyInterval = 25;   // frames from one key picture to the next
  int loopFrames = 0;     // frames in the replayed loop; 0 = two key intervals
  // H.264: key pictures after the first are non-IDR I pictures (NAL 1).
  bool nonIdrKeys = false;
  // Motion JPEG (RFC 2435): type 0 (4:2:2), 1 (4:2:0), 64/65 (with restarts).
  int jpegType = 1;
  int jpegQuality = 75;          // libjpeg quality; also Q when jpegInBandTables is off
  bool jpegInBandTables = true;  // Q=255 with the tables in the first fragment
  bool jpegAppendEoi = false;    // FF D9 behind the scan data
  int jpegRestartInterval = 4;   // MCUs per restart interval for types 64/65
  int bitrate = 0;               // 0 = the encoder's default rate control
  // Standard-sender forms; the defaults keep the device's own dialect.
  bool accessUnitDelimiters = false;  // H.264: every access unit begins with an AUD (NAL 9)
  bool markerOnLastPacket = false;    // H.264: marker only on a picture's last packet
  int slicesPerPicture = 1;           // H.264: libx264 slices per picture
  int vopsPerPacket = 1;              // MPEG-4: this many VOPs share one RTP packet
  bool colourPattern = false;         // coloured quadrants (see testPatternChroma)
  bool mpeg4InBandConfig = true;      // MPEG-4: false = I-VOPs without VOS/VO/VOL (only in "config=")
};

struct AudioSettings {
  AudioCodec codec = AudioCodec::PCMU;
  int pcmuBytes = 160;  // bytes (= samples) per G.711 packet
  int amrMode = 7;      // AMR-NB mode 0..7
  int amrFrames = 5;    // 20 ms frames per AMR packet
};

struct VideoFrame {
  // H.264: NAL units without start codes (SPS and PPS come before each IDR);
  // MPEG-4: one unit, the VOP with its VOS/VOL/GOV headers for I-VOPs;
  // Motion JPEG: one unit, the entropy-coded data between SOS and EOI.
  std::vector<std::string> units;
  bool key = false;
};

struct VideoLoop {
  VideoSettings settings;
  std::vector<VideoFrame> frames;
  std::string sps, pps;        // H.264 parameter sets, no start codes
  std::string mpeg4Config;     // MPEG-4: VOS..VOL of the first I-VOP
  std::string mpeg4OwnConfig;  // MPEG-4: VOS/VO/VOL written by the device (fixed layout)
  std::string jpegTables;      // Motion JPEG: 64 luma + 64 chroma bytes, file order
  uint8_t payloadType = 96;
};

struct AudioLoop {
  AudioSettings settings;
  std::vector<std::string> payloads;  // RTP payloads, in order
  uint32_t samplesPerPacket = 160;
  uint8_t payloadType = 0;
};

// Loops are encoded once per settings and process and then shared.
// Throws std::runtime_error with a clear text when an encoder is missing.
std::shared_ptr<const VideoLoop> videoLoop(const VideoSettings& s);
std::shared_ptr<const AudioLoop> audioLoop(const AudioSettings& s);

// The test picture of frame n: a mid-grey field with a gradient, and the
// frame number drawn as 16 bits in 16x16 blocks along the top row (most
// significant bit left; white 235 for 1, black 16 for 0).  Planar 4:2:0.
void drawTestPicture(int n, int width, int height, std::vector<uint8_t>& y,
                     std::vector<uint8_t>& u, std::vector<uint8_t>& v, bool inverted = false,
                     bool colour = false);
// Colour form of the test picture (VideoSettings::colourPattern): luma is a
// gradient 80..143 and chroma is fixed per quadrant, so every quadrant
// converts to RGB without clipping:
//   top-left U=96 V=160 (red), top-right U=160 V=96 (blue),
//   bottom-left U=104 V=104 (green), bottom-right U=160 V=160 (magenta).
// The top 16 rows (the frame number) keep U=V=128.
// The chroma the colour pattern gives at luma position (x, y).
void testPatternChroma(int x, int y, int width, int height, uint8_t& u, uint8_t& v);
// BT.601 limited-range RGB back to chroma, for checking drawn pixels.
void chromaFromRgb(int r, int g, int b, int& u, int& v);
// Reads the number back from a decoded luma plane; -1 when the blocks are unclear.
int readFrameNumber(const uint8_t* y, int stride, int width, int height);

// ---- RTP -----------------------------------------------------------------

struct RtpState {
  uint8_t payloadType = 96;
  uint32_t ssrc = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t packets = 0;
  uint32_t octets = 0;
};

// 12-byte header (V=2, no padding, extension or CSRC) followed by payload;
// advances seq and the counters.
std::string rtpPacket(RtpState& st, bool marker, const std::string& payload);

constexpr size_t kMaxPayload = 1400;

// One picture into packets with the state's current timestamp.
// H.264: each NAL unit alone (single packet or FU-A), marker on the last
// packet of every unit (markerOnLastPacket: only on the picture's last).
// MPEG-4: the VOP in pieces, marker on the last.
// Motion JPEG: RFC 2435 fragments, marker on the last.
std::vector<std::string> packetizeVideo(const VideoLoop& loop, const VideoFrame& f, RtpState& st,
                                        size_t maxPayload = kMaxPayload);
// MPEG-4 with vopsPerPacket > 1: the VOPs back to back in one payload
// (pieces of maxPayload when larger), marker on the last, the state's
// timestamp (the first VOP's).  Other codecs: the frames one by one.
std::vector<std::string> packetizeVideo(const VideoLoop& loop, const std::vector<VideoFrame>& frames, RtpState& st,
                                        size_t maxPayload = kMaxPayload);

// RTCP sender report (28 bytes) followed by an SDES CNAME chunk.
std::string senderReport(const RtpState& st, uint64_t ntpTime, const std::string& cname = "devicesim");
uint64_t ntpNow();

// ---- device side byte forms ----------------------------------------------

// Interleaved frame: '$', channel, BE16 length, payload.
std::string interleave(uint8_t channel, const std::string& payload);

// Recordings-search record: LE32 flag, LE32 value, LE32 name length, name.
struct SearchRecord {
  uint32_t flag = 0x24;
  uint32_t value = 0;
  std::string name;
  int64_t nameLength = -1;  // written length; -1 = name.size()
};
std::string searchRecordBytes(const SearchRecord& r);

// Transparent-data event text: "TYPE=TP;LEN=<n>;VALUE=" + bytes.
std::string tpEvent(const std::string& bytes, long lenField = -1);

// ---- session description -------------------------------------------------

struct SdpOptions {
  bool framerate = true;      // "a=framerate:"
  bool framesize = true;      // "a=framesize:"
  int videoPort = 0;          // port in "m=video <port> RTP/AVP"
  bool spropComma = true;     // false: only the SPS in sprop-parameter-sets
  bool sprop = true;          // false: no sprop-parameter-sets at all (sets only in-band)
  bool badBase64 = false;     // sprop text that is not base64
  int rangeSeconds = -1;      // >= 0: "a=range:npt=0-<s>"
  bool amrOctetAlign = true;  // false: "octet-align=0"
  bool ownMpeg4Config = false;  // MPEG-4: the device's own VOL in config= (always without a size line)
  std::string videoControl = "track1";
  std::string audioControl = "track2";
};

std::string buildSdp(const VideoLoop& v, const AudioLoop* a, const SdpOptions& o);

}  // namespace devicesim
