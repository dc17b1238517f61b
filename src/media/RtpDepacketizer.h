// Turns the RTP packets of a device stream back into whole units: audio
// payloads one by one, video frames collected in the owner's frame buffer
// (H.264 in Annex B form, MPEG-4 part 2 as it comes, RFC 2435 JPEG behind a
// rebuilt JPEG header and ended by EOI) until the packet with the marker bit
// ends the frame.
// An MPEG-4 frame that holds several VOPs (standard senders pack them into
// one packet) goes on as one unit per VOP, one frame interval apart.
//
// One object per stream owner. The owner gives the frame buffer, the video
// encoding (asked for every packet), the sink that takes each finished unit,
// its trace texts and the hook that raises its session's loss notice. The
// object is fed bytes only, so it runs the same without any network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/types.h"

class CAmrDecoder;

// Video encodings of a session (VEncode_Format_E numbers).
enum {
  NVS_VENC_H264 = 2,
  NVS_VENC_MPEG4 = 4,
  NVS_VENC_MJPEG = 5,
};

class RtpDepacketizer {
 public:
  // Takes one finished unit: the packet's payload (audio) or the frame
  // buffer (video); the pointer must not be kept after the call.
  typedef int (*Sink)(void* owner, BYTE* data, int length, int isVideo, int isKey, DWORD timestamp);
  // The owner's video encoding now (2, 4 or 5; anything else is not read).
  typedef int (*EncodingQuery)(void* owner);
  // Raises the session's loss notice after an exception.
  typedef void (*LossNotice)(void* owner);

  struct Settings {
    void* owner = nullptr;
    Sink sink = nullptr;
    EncodingQuery encoding = nullptr;
    LossNotice lossNotice = nullptr;
    // The stream's frame rate (NULL or not above 0: 25); it spaces the
    // timestamps of VOPs that shared one packet.
    EncodingQuery frameRate = nullptr;
    // Format with the version and the packet length (two %d); NULL: no trace.
    const char* invalidFormat = nullptr;
    const char* overflowText = "";
    const char* exceptionText = "";
  };

  enum { kJpegHeaderLength = 605, kJpegHeaderWithDriLength = 611 };

  explicit RtpDepacketizer(const Settings& settings);
  RtpDepacketizer(const RtpDepacketizer&) = delete;
  RtpDepacketizer& operator=(const RtpDepacketizer&) = delete;

  // The frame buffer (owned by the caller; NULL: every packet is refused).
  // Drops a frame being collected.
  void SetBuffer(BYTE* buffer, uint32_t capacity);
  BYTE* Buffer() const { return m_pBuffer; }
  uint32_t Capacity() const { return m_nCapacity; }
  // Bytes of the frame collected so far (0 between frames).
  uint32_t Length() const { return m_nLength; }
  // Forgets the frame being collected.
  void Reset();

  // One whole RTP packet. 0 when it was taken (or dropped as invalid or too
  // big); -1 without a buffer or packet, for video of another encoding, and
  // when a JPEG header does not fit.
  int Feed(const BYTE* packet, int length, int isVideo);

  // The JPEG tables of the last frame that carried them.
  const BYTE* LumaTable() const { return m_LumaTable; }
  const BYTE* ChromaTable() const { return m_ChromaTable; }

 private:
  int FeedH264(const BYTE* payload, uint32_t length);
  int FeedJpeg(const BYTE* payload, uint32_t length);
  void DeliverMpeg4(uint32_t length, DWORD timestamp);
  bool Room(size_t bytes) const;
  void Append(const BYTE* data, size_t bytes);
  void AppendStartCode();
  void DropInvalid(int version, int length);
  void DropOverflow();

  Settings m_Settings;
  BYTE* m_pBuffer = nullptr;
  uint32_t m_nCapacity = 0;
  uint32_t m_nLength = 0;
  int m_bKey = 0;
  BYTE m_LumaTable[64] = {};
  BYTE m_ChromaTable[64] = {};
  // The last tables sent with each Q of 128..255 (a sender may send them once).
  struct QuantTables {
    bool valid = false;
    BYTE luma[64] = {};
    BYTE chroma[64] = {};
  };
  QuantTables m_QTables[128];
};

// ---- helpers shared by the stream owners --------------------------------

// The RFC 2435 JPEG header for one frame at out: SOI, two DQT, DRI when the
// interval is not 0, SOF0, four DHT of the standard tables and SOS. Returns
// its length (605, or 611 with DRI). out must hold that many bytes.
int MakeJpegHeaders(BYTE* out, int type, int widthBlocks, int heightBlocks, const BYTE* lumaTable,
                    const BYTE* chromaTable, unsigned short restartInterval);
BYTE* MakeQuantHeader(BYTE* out, const BYTE* table, BYTE tableNo);
BYTE* MakeHuffmanHeader(BYTE* out, const BYTE* codeLengths, int nCodeLengths, const BYTE* symbols, int nSymbols,
                        int tableNo, int tableClass);
BYTE* MakeDRIHeader(BYTE* out, unsigned short interval);

// The bytes of the "config=" hex text of a session description's MPEG-4
// video (VOS..VOL). false when there is none or it is not hex.
bool Mpeg4ConfigFromDescription(const char* description, std::string* config);
// True when an MPEG-4 unit carries a video object layer header (00 00 01 2x).
bool HasMpeg4Vol(const BYTE* data, int length);

// MPEG-4 part 2: a group of VOPs, a visual object sequence, or an I-VOP.
int IsMpeg4IFrame(const BYTE* data, int length);
// H.264 unit in Annex B form (one or more NAL units behind start codes): 1
// when its first slice is an IDR slice, or a non-IDR slice whose next byte
// is 0x88 (an I slice at the first macroblock); delimiters, SEI and
// parameter sets before it are passed over.
int IsH264KeyUnit(const BYTE* data, int length);
// The NAL type of that key slice (5 or 1), or 0 when the unit is no key unit.
int H264KeyNalType(const BYTE* data, int length);

// Result of NvsDecodeAmrPayload besides the decoder's own result.
enum {
  NVS_AMR_BAD_TYPE = -1,    // frame type above 7 (traced "invalid amr")
  NVS_AMR_BAD_LENGTH = -2,  // the length does not match the table of contents
  NVS_AMR_TOO_MANY = -3,    // more frames than the PCM buffer or the limit takes
};
enum { NVS_AMR_MAX_FRAMES = 12 };

// Splits an octet-aligned AMR payload (CMR, table of contents, speech) into
// frames of the last TOC entry's type and decodes them one after another
// into pcm (320 bytes each). pcmLength := frames x 320. Returns the last
// decode's result (0: the PCM may be played) or one of the codes above.
int NvsDecodeAmrPayload(const BYTE* payload, int length, CAmrDecoder& decoder, BYTE* pcm, int pcmCapacity,
                        int& pcmLength);

// Decoder number of a codec name, as the stream owners report it: "H264" /
// "X264" 28, "MP4S" / "MP4V" / "XVID" / "DIVX" 13, "JPEG" 8, "MPEG2" 2,
// anything else 0 (case ignored).
int NvsCodecIdFromName(const char* name);
