// Bitstream helpers of the MP4 writer and reader: Annex-B scanning,
// picture sizes from H.264 SPS, MPEG-4 VOL and JPEG SOF headers, key-frame
// tests, AMR payload splitting and the strict base64 decoder for
// sprop-parameter-sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mp4media {

struct Nal {
  const uint8_t* data;
  size_t size;
};

// Splits an Annex-B buffer into NAL units (3- or 4-byte start codes).
// Bytes before the first start code are returned as one unit when the
// buffer does not start with a start code.
std::vector<Nal> SplitAnnexB(const uint8_t* data, size_t size);

// The key test of the depacketizer on one NAL unit: IDR slice, or a
// non-IDR slice whose next byte is 0x88 (first macroblock 0, I slice).
bool IsH264KeyNal(const uint8_t* nal, size_t size);

// Picture size from an H.264 SPS NAL unit (header byte included).
bool ParseH264SpsSize(const uint8_t* nal, size_t size, int* width, int* height);

// Offset of the first MPEG-4 start code 00 00 01 xx with xx in [lo, hi]
// at or after from; size when none.
size_t FindMpeg4StartCode(const uint8_t* data, size_t size, size_t from, uint8_t lo, uint8_t hi);
// Key test on an MPEG-4 sample: a VOS or GOV header before the first VOP,
// or an I-VOP.
bool IsMpeg4Key(const uint8_t* data, size_t size);
// Picture size from a VOL header (data at its 00 00 01 2x start code).
bool ParseMpeg4VolSize(const uint8_t* data, size_t size, int* width, int* height);

// Picture size from the first SOF0/1/2 segment of a JPEG image.
bool ParseJpegSize(const uint8_t* data, size_t size, int* width, int* height);

// Speech bytes per AMR-NB frame type (0..8, 15); -1 for other types.
int AmrSpeechBytes(int frameType);
// Splits an octet-aligned AMR payload (CMR, TOCs, speech) into storage
// frames (TOC with the F bit cleared, then the speech bytes). False when
// the payload is malformed; frames is then empty.
bool SplitAmrPayload(const uint8_t* data, size_t size, std::vector<std::string>* frames);

// Strict base64 (RFC 4648 alphabet, "=" padding). False on any other byte.
bool Base64DecodeStrict(const char* text, size_t len, std::string* out);

}  // namespace mp4media
