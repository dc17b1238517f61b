// The shared RTP depacketizer: one table of cases run for each owner's
// settings, then real streams of the simulated device decoded end to end.
#include "media/RtpDepacketizer.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CAmrDecoder.h"
#include "CVideoDecode.h"
#include "TraceSite.h"
#include "audio_trace_capture.h"
#include "devicesim/media.h"

namespace {

// Turns hand-built RTP packets into the units a decoder receives and compares them byte for byte,
// together with their key flag, timestamp and traces. The small byte builders make the packets,
// and a harness feeds them to an RtpDepacketizer whose sink copies each finished unit into a list
// that the checks read. The case table runs once per owner parameter set, with a fresh harness per
// case so that no stored bytes or traces carry over. Later tests call the key-frame and AMR
// helpers directly, then send simulated device pictures through the same harness into CVideoDecode
// or libjpeg and read the drawn frame number back. Those loops must decode and clear the recorded
// units before they feed the next picture.
typedef std::vector<uint8_t> Bytes;

// Takes ints so that the cases can write plain hex literals without casts; each value is cut to
// its low byte.
Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(uint8_t(x));
  return b;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Counts up from first and wraps at 256. Fill(64, 101) gives 101 to 164, so a table that is
// shifted, swapped or cut short compares unequal.
Bytes Fill(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
  return b;
}

// The defaults give a plain 12-byte version 2 header. The fields are written as they stand, so a
// case can also ask for a header the depacketizer must reject, such as version 1.
struct RtpOpts {
  int version = 2;
  int csrc = 0;
  int extWords = -1;  // >= 0: header extension with this many words
  int pad = 0;
};

// Lays out the fixed header, CSRC list, extension, payload and padding in wire order. The sequence
// number is 0x1234 in every packet built here, so these cases say nothing about loss or
// reordering.
Bytes Rtp(bool marker, uint32_t ts, const Bytes& payload, RtpOpts o = RtpOpts()) {
  Bytes p = {uint8_t((o.version << 6) | (o.pad ? 0x20 : 0) | (o.extWords >= 0 ? 0x10 : 0) | o.csrc),
             uint8_t((marker ? 0x80 : 0) | 96), 0x12, 0x34, uint8_t(ts >> 24), uint8_t(ts >> 16),
             uint8_t(ts >> 8), uint8_t(ts), 0xde, 0xad, 0xbe, 0xef};
  for (int i = 0; i < o.csrc * 4; ++i) p.push_back(0xCC);
  if (o.extWords >= 0) {
    // The extension length counts 32-bit words without these four bytes: extWords = 1 adds 4 + 4
    // bytes, and extWords = 0 adds just the 4.
    p.insert(p.end(), {0xBE, 0xDE, 0, uint8_t(o.extWords)});
    for (int i = 0; i < o.extWords * 4; ++i) p.push_back(0xEE);
  }
  p.insert(p.end(), payload.begin(), payload.end());
  if (o.pad) {
    // The last padding byte holds the padding count, itself included: pad = 3 appends 0, 0, 3.
    for (int i = 1; i < o.pad; ++i) p.push_back(0);
    p.push_back(uint8_t(o.pad));
  }
  return p;
}

// One call of the sink. The bytes are a copy, so a unit stays valid after the depacketizer's
// buffer is used for the next one.
struct Unit {
  Bytes data;
  int isVideo;
  int isKey;
  uint32_t ts;
};

// One owner's parameter set.
struct Owner {
  const char* name;
  // Size of the buffer given to the depacketizer. Some cases build packets from it so that they
  // overflow at every owner's size.
  uint32_t capacity;
  // A printf format with two %d, version then packet length. Null means that this owner writes no
  // trace for invalid packets.
  const char* invalidFormat;
  const char* overflowText;
  const char* exceptionText;
};

// The test list names a case by its name, not by a dump of its bytes.
inline void PrintTo(const Owner& c, std::ostream* os) { *os << c.name; }

// DecodeLoop and the stream tests take entry 0 for its 2 MiB buffer, so keep the largest capacity
// first.
const Owner kOwners[] = {
    {"preview", 0x200000, "CPreview::OnRecvDataV : Invalid RTP Packet... pHdr->version = %d nRTPRecv = %d",
     "CPreview::CallBackFuncRTP Video Buffer overflow...", "CPreview::CallBackFuncRTP Catch CPreview::OnRecvDataV"},
    {"recorder", 65536, nullptr, "CPreview::CallBackFuncRTP Video Buffer overflow...",
     "CPreview::CallBackFuncRTP Catch CPreview::OnRecvDataV"},
    {"vodfile", 524288, "CDevVodFile::OnRecvDataV : Invalid RTP Packet... pHdr->version = %d nRTPRecv = %d",
     "CDevVodFile::CallBackFuncRTP Video Buffer overflow...",
     "CDevVodFile::CallBackFuncRTP Catch CDevVodFile::OnRecvDataV"},
};

// Owns the buffer, the depacketizer and everything its callbacks record. The settings carry this
// object's address, so a Harness must not be moved or copied once it is built.
struct Harness {
  explicit Harness(const Owner& o, int enc) : owner(o), encoding(enc), buffer(o.capacity) {
    RtpDepacketizer::Settings s;
    s.owner = this;
    s.sink = [](void* self, BYTE* d, int n, int v, int k, DWORD ts) {
      Harness* h = static_cast<Harness*>(self);
      // The flag is cleared before the throw, so exactly one sink call fails and the next unit is
      // recorded as usual.
      if (h->throwNext) {
        h->throwNext = false;
        throw std::runtime_error("sink");
      }
      h->units.push_back({Bytes(d, d + n), v, k, ts});
      return 1;
    };
    s.encoding = [](void* self) { return static_cast<Harness*>(self)->encoding; };
    s.lossNotice = [](void* self) { static_cast<Harness*>(self)->losses++; };
    s.invalidFormat = o.invalidFormat;
    s.overflowText = o.overflowText;
    s.exceptionText = o.exceptionText;
    d.reset(new RtpDepacketizer(s));
    // The depacketizer works in memory owned by the harness, so the buffer has to be in place
    // before the first Feed.
    d->SetBuffer(buffer.data(), o.capacity);
  }
  int Feed(const Bytes& p, int isVideo = 1) {
    // data() of an empty vector may be null. A real address lets a zero-length packet be judged by
    // its length, as the short packet case needs.
    static const BYTE kNone = 0;
    return d->Feed(p.empty() ? &kNone : p.data(), int(p.size()), isVideo);
  }

  // A reference, so the Owner passed in has to outlive the harness.
  const Owner& owner;
  int encoding;
  // Declared before d, so it is destroyed after it and the depacketizer never outlives its buffer.
  Bytes buffer;
  std::unique_ptr<RtpDepacketizer> d;
  std::vector<Unit> units;
  bool throwNext = false;
  int losses = 0;
};

const Bytes kSC = B({0, 0, 0, 1});

// RFC 2435 main header: a zero type-specific byte, a 24-bit fragment offset, type, Q, then width
// and height in units of 8 pixels. The defaults 80 and 60 mean 640 x 480.
Bytes JpegMain(int type, int q, int offset, int w = 80, int h = 60) {
  return B({0, (offset >> 16) & 0xFF, (offset >> 8) & 0xFF, offset & 0xFF, type, q, w, h});
}
// Quantisation table header with precision 0 (8-bit entries) and length 128, then luma values 1 to
// 64 and chroma values 101 to 164. The two ranges don't overlap, so swapped tables would show.
Bytes JpegTables() { return Cat(B({0, 0, 0, 128}), Cat(Fill(64, 1), Fill(64, 101))); }

// A row of the table: what to feed, what each Feed returns, and what the sink and the traces must
// show afterwards. The counts at the end default to 0, so a case that names none also proves that
// none of these traces was written.
struct Case {
  const char* name;
  int encoding;
  // The packets, built for the owner's capacity.
  std::function<std::vector<std::pair<Bytes, int>>(uint32_t capacity)> packets;
  // Packets past the end of this list expect 0. A dropped or invalid packet returns 0 as well, so
  // the trace counts, not the results, tell those apart.
  std::vector<int> results;  // expected per packet; empty = all 0
  std::function<void(const Harness&)> check;
  // Traces expected: "invalid", "overflow", "jpeg" (count each).
  int invalid = 0, overflow = 0, jpeg = 0;
};

// Marks every packet as video; the audio case builds its list by hand.
std::vector<std::pair<Bytes, int>> V(std::initializer_list<Bytes> l) {
  std::vector<std::pair<Bytes, int>> out;
  for (const Bytes& b : l) out.push_back({b, 1});
  return out;
}

// The ASSERT leaves only this function, not the caller, so a case checks the number of units
// itself before it reads one.
void ExpectUnit(const Harness& h, size_t i, const Bytes& data, int key, uint32_t ts, int isVideo = 1) {
  ASSERT_LT(i, h.units.size());
  EXPECT_EQ(data, h.units[i].data) << "unit " << i;
  EXPECT_EQ(key, h.units[i].isKey) << "unit " << i;
  EXPECT_EQ(ts, h.units[i].ts) << "unit " << i;
  EXPECT_EQ(isVideo, h.units[i].isVideo) << "unit " << i;
}

// NAL types 7 and 8 (0x67 & 0x1F and 0x68 & 0x1F), without start codes, as they travel in RTP.
const Bytes kSps = B({0x67, 0x42, 0x00, 0x1e, 0xab});
const Bytes kPps = B({0x68, 0xce, 0x3c, 0x80});

std::vector<Case> Cases() {
  std::vector<Case> c;
  c.push_back({"single NAL (SPS alone) is a key unit", NVS_VENC_H264,
               [](uint32_t) { return V({Rtp(true, 0x01020304, kSps)}); }, {},
               [](const Harness& h) {
                 // An SPS by itself is flagged as key here, while IsH264KeyUnit gives 0 for a unit
                 // of SPS and PPS alone (see KeyTests). The timestamp has four different bytes, so
                 // a wrong byte order would show.
                 ASSERT_EQ(1u, h.units.size());
                 ExpectUnit(h, 0, Cat(kSC, kSps), 1, 0x01020304);
               }});
  c.push_back({"FU-A 7C85/05/45 rebuilds 65", NVS_VENC_H264,
               [](uint32_t) {
                 // 0x7C is FU indicator type 28 with the top bits 0x60. The FU header 0x85 is the
                 // start bit plus type 5, 0x05 the middle and 0x45 the end bit plus type 5. The
                 // rebuilt NAL header is (0x7C & 0xE0) | 5 = 0x65.
                 return V({Rtp(false, 9, B({0x7C, 0x85, 1, 2})), Rtp(false, 9, B({0x7C, 0x05, 3, 4})),
                           Rtp(true, 9, B({0x7C, 0x45, 5}))});
               },
               {},
               [](const Harness& h) {
                 ASSERT_EQ(1u, h.units.size());
                 ExpectUnit(h, 0, B({0, 0, 0, 1, 0x65, 1, 2, 3, 4, 5}), 1, 9);
               }});
  c.push_back({"one NAL per marker: P slice not key, byte-identical", NVS_VENC_H264,
               [](uint32_t) {
                 // The marker alone ends a unit: the first four packets share timestamp 1 and
                 // still give three units, as SPS, PPS and the slice in two fragments each end
                 // with a marker.
                 return V({Rtp(true, 1, kSps), Rtp(true, 1, kPps), Rtp(false, 1, B({0x7C, 0x85, 0x88, 7})),
                           Rtp(true, 1, B({0x7C, 0x45, 8})), Rtp(true, 2, B({0x41, 0x9a, 1}))});
               },
               {},
               [](const Harness& h) {
                 ASSERT_EQ(4u, h.units.size());
                 ExpectUnit(h, 0, Cat(kSC, kSps), 1, 1);
                 ExpectUnit(h, 1, Cat(kSC, kPps), 1, 1);
                 ExpectUnit(h, 2, B({0, 0, 0, 1, 0x65, 0x88, 7, 8}), 1, 1);
                 ExpectUnit(h, 3, B({0, 0, 0, 1, 0x41, 0x9a, 1}), 0, 2);
               }});
  c.push_back({"RFC 6184 frame: several NAL units before the marker", NVS_VENC_H264,
               [](uint32_t) {
                 return V({Rtp(false, 5, kSps), Rtp(false, 5, kPps), Rtp(false, 5, B({0x65, 0x88, 1})),
                           Rtp(false, 5, B({0x7C, 0x85, 2, 3})), Rtp(false, 5, B({0x7C, 0x05, 4})),
                           Rtp(true, 5, B({0x7C, 0x45, 5}))});
               },
               {},
               [](const Harness& h) {
                 ASSERT_EQ(1u, h.units.size());
                 // Each NAL unit gets its own start code, but of the three fragments only the
                 // first brings a start code and a rebuilt header; the others add just their
                 // payload.
                 Bytes want = Cat(Cat(Cat(kSC, kSps), Cat(kSC, kPps)),
                                  Cat(B({0, 0, 0, 1, 0x65, 0x88, 1}), B({0, 0, 0, 1, 0x65, 2, 3, 4, 5})));
                 ExpectUnit(h, 0, want, 1, 5);
               }});
  c.push_back({"STAP-A is split into its NAL units", NVS_VENC_H264,
               [](uint32_t) {
                 // 0x78 is NAL type 24. Each unit inside is preceded by a 16-bit big-endian size,
                 // here 5 and 4, which must not reach the output.
                 Bytes stap = Cat(Cat(B({0x78, 0, 5}), kSps), Cat(B({0, 4}), kPps));
                 return V({Rtp(false, 7, stap), Rtp(true, 7, B({0x41, 0x9a}))});
               },
               {},
               [](const Harness& h) {
                 ASSERT_EQ(1u, h.units.size());
                 ExpectUnit(h, 0, Cat(Cat(Cat(kSC, kSps), Cat(kSC, kPps)), B({0, 0, 0, 1, 0x41, 0x9a})), 1, 7);
               }});
  c.push_back({"bad STAP-A sizes drop the frame", NVS_VENC_H264,
               [](uint32_t) {
                 // The second packet claims 9 bytes where 1 is left, the third claims a size of 0.
                 // Both count as invalid, and the slice already stored for timestamp 7 goes with
                 // them, so just the frame at timestamp 8 comes out.
                 return V({Rtp(false, 7, B({0x41, 1})), Rtp(false, 7, B({0x78, 0, 9, 0x67})),
                           Rtp(true, 7, B({0x78, 0, 0})), Rtp(true, 8, B({0x41, 2}))});
               },
               {},
               [](const Harness& h) {
                 ASSERT_EQ(1u, h.units.size());
                 ExpectUnit(h, 0, B({0, 0, 0, 1, 0x41, 2}), 0, 8);
               },
               2});
  c.push_back({"payload after CSRC list and extension, padding dropped", NVS_VENC_H264,
               [](uint32_t) {
                 RtpOpts o;
                 o.csrc = 2;
                 o.extWords = 1;
                 o.pad = 3;
                 // The payload starts at 12 + 2 * 4 + (4 + 4) = 28, and the last 3 of the 36 bytes
                 // are padding.
                 return V({Rtp(true, 3, kSps, o)});
               },
               {},
               [](const Harness& h) {
                 ASSERT_EQ(1u, h.units.size());
                 ExpectUnit(h, 0, Cat(kSC, kSps), 1, 3);
               }});
  c.push_back({"header fields past the end are invalid", NVS_VENC_H264,
               [](uint32_t) {
                 RtpOpts cc;
                 cc.csrc = 15;
                 // The extension flag is set on a bare 12-byte header, so the 4 bytes that would
                 // hold the extension length lie past the end.
                 Bytes ext = Rtp(true, 3, B({}));
                 ext[0] |= 0x10;  // extension flag, no extension bytes
                 Bytes pad = Rtp(true, 3, B({0x41}));
                 pad[0] |= 0x20;
                 pad.back() = 9;  // more padding than payload
                 // 15 CSRC entries make the header 12 + 60 = 72 bytes long, but the packet is cut
                 // to 20.
                 Bytes cut = Rtp(true, 3, B({0x41}), cc);
                 cut.resize(20);
                 return V({cut, ext, pad, Rtp(true, 4, B({0x41, 1}))});
               },
               {},
               [](const Harness& h) {
                 ASSERT_EQ(1u, h.units.size());
                 ExpectUnit(h, 0, B({0, 0, 0, 1, 0x41, 1}), 0, 4);
               },
               3});
  c.push_back({"MPEG-4: B0 is key, B6 then 0x40 is not", NVS_VENC_MPEG4,
               [](uint32_t) {
                 // The two bits after the 0xB6 start code are the VOP type: 0x10 and 0x00 begin
                 // with 00 (I-VOP), 0x40 with 01 (P-VOP). The payload already has its start codes,
                 // so none is added to the expected units.
                 return V({Rtp(false, 1, B({0, 0, 1, 0xB0, 1})), Rtp(true, 1, B({0, 0, 1, 0xB6, 0x10})),
                           Rtp(true, 2, B({0, 0, 1, 0xB6, 0x40, 3})), Rtp(true, 3, B({0, 0, 1, 0xB6, 0x00}))});
               },
               {},
               [](const Harness& h) {
                 ASSERT_EQ(3u, h.units.size());
                 ExpectUnit(h, 0, B({0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB6, 0x10}), 1, 1);
                 ExpectUnit(h, 1, B({0, 0, 1, 0xB6, 0x40, 3}), 0, 2);
                 ExpectUnit(h, 2, B({0, 0, 1, 0xB6, 0x00}), 1, 3);
               }});
  c.push_back({"JPEG type 1 Q255 in two fragments", NVS_VENC_MJPEG,
               [](uint32_t) {
                 // The fragment offset counts scan bytes only, not headers or tables: the first
                 // fragment carries 2 of them, so the second says 2.
                 return V({Rtp(false, 4, Cat(Cat(JpegMain(1, 255, 0), JpegTables()), B({0xA1, 0xA2}))),
                           Rtp(true, 4, Cat(JpegMain(1, 255, 2), B({0xA3})))});
               },
               {},
               [](const Harness& h) {
                 ASSERT_EQ(1u, h.units.size());
                 const Bytes& u = h.units[0].data;
                 // The rebuilt header is 605 bytes: SOI 2, two DQT segments of 69, SOF0 19,
                 // Huffman tables 432 and SOS 14. Three scan bytes and the two-byte end marker
                 // follow.
                 ASSERT_EQ(605u + 3 + 2, u.size());
                 // The DQT length 0x43 = 67 covers itself (2), the table number (1) and 64
                 // entries. That puts luma at 7 to 70 and chroma at 76 to 139.
                 EXPECT_EQ(B({0xFF, 0xD8, 0xFF, 0xDB, 0, 0x43, 0}), Bytes(u.begin(), u.begin() + 7));
                 EXPECT_EQ(Fill(64, 1), Bytes(u.begin() + 7, u.begin() + 71));
                 EXPECT_EQ(B({0xFF, 0xDB, 0, 0x43, 1}), Bytes(u.begin() + 71, u.begin() + 76));
                 // SOF0: 480 lines, 640 pixels, luma sampling 0x22.
                 EXPECT_EQ(B({0xFF, 0xC0, 0, 0x11, 8, 0x01, 0xE0, 0x02, 0x80, 3, 0, 0x22, 0, 1, 0x11, 1, 2, 0x11, 1}),
                           Bytes(u.begin() + 140, u.begin() + 159));
                 EXPECT_EQ(B({0xFF, 0xC4, 0, 0x1F, 0x00}), Bytes(u.begin() + 159, u.begin() + 164));
                 EXPECT_EQ(B({0xFF, 0xDA, 0, 0x0C, 3, 0, 0, 1, 0x11, 2, 0x11, 0, 0x3F, 0, 0xA1, 0xA2, 0xA3, 0xFF, 0xD9}),
                           Bytes(u.end() - 19, u.end()))
                     << "the scan, then the end-of-image marker";
                 EXPECT_EQ(1, h.units[0].isKey);
               }});
  c.push_back({"JPEG types 0/64 sample 0x21, 65 adds DRI", NVS_VENC_MJPEG,
               [](uint32_t) {
                 // Restart header of types 64 and up: the interval 4, then two bytes of flags and
                 // count. It stands between the main header and the quantisation tables.
                 Bytes rst = B({0, 4, 0xFF, 0xFF});
                 return V({Rtp(true, 1, Cat(Cat(JpegMain(0, 255, 0), JpegTables()), B({0xA1}))),
                           Rtp(true, 2, Cat(Cat(Cat(JpegMain(64, 255, 0), rst), JpegTables()), B({0xA1}))),
                           Rtp(true, 3, Cat(Cat(Cat(JpegMain(65, 255, 0), rst), JpegTables()), B({0xA1})))});
               },
               {},
               [](const Harness& h) {
                 ASSERT_EQ(3u, h.units.size());
                 EXPECT_EQ(605u + 1 + 2, h.units[0].data.size());
                 // SOF0 starts at 140, and its byte 11 is the sampling factor of the first
                 // component. A DRI segment of 6 bytes moves SOF0 to 146 and the total from 605 to
                 // 611, as the next units show.
                 EXPECT_EQ(0x21, h.units[0].data[140 + 11]);
                 EXPECT_EQ(611u + 1 + 2, h.units[1].data.size());
                 EXPECT_EQ(B({0xFF, 0xDD, 0, 4, 0, 4}), Bytes(h.units[1].data.begin() + 140, h.units[1].data.begin() + 146));
                 EXPECT_EQ(0x21, h.units[1].data[146 + 11]);
                 EXPECT_EQ(0x22, h.units[2].data[146 + 11]);
               }});
  c.push_back({"JPEG offset 00 00 01 is no first fragment; Q<128 gets no header", NVS_VENC_MJPEG,
               [](uint32_t) {
                 // The offset is non-zero only in its lowest byte, so all three bytes have to be
                 // looked at. In both packets the payload after the 8-byte main header comes out
                 // as it is, with neither a JPEG header nor an end marker added.
                 return V({Rtp(true, 1, Cat(JpegMain(1, 255, 1), B({0xA1, 0xA2}))),
                           Rtp(true, 2, Cat(JpegMain(1, 75, 0), B({0xB1})))});
               },
               {},
               [](const Harness& h) {
                 ASSERT_EQ(2u, h.units.size());
                 ExpectUnit(h, 0, B({0xA1, 0xA2}), 1, 1);
                 ExpectUnit(h, 1, B({0xB1}), 1, 2);
               }});
  c.push_back({"version 1 resets and traces; the next frame is whole", NVS_VENC_H264,
               [](uint32_t) {
                 // The bad packet carries the marker, yet it must not deliver the slice stored
                 // before it: the stored bytes are dropped, and the frame at timestamp 2 starts
                 // clean.
                 return V({Rtp(false, 1, B({0x65, 1})), Rtp(true, 1, B({0x41, 2}), [] {
                             RtpOpts o;
                             o.version = 1;
                             return o;
                           }()),
                           Rtp(true, 2, B({0x41, 3}))});
               },
               {},
               [](const Harness& h) {
                 ASSERT_EQ(1u, h.units.size());
                 ExpectUnit(h, 0, B({0, 0, 0, 1, 0x41, 3}), 0, 2);
               },
               1});
  c.push_back({"overflow drops the frame and its key flag", NVS_VENC_H264,
               [](uint32_t cap) {
                 // The start fragment stores 6 bytes (start code, header, 1 byte). The first big
                 // piece makes that cap / 2 + 6, and the second would reach cap + 6, so it
                 // overflows at every owner's capacity.
                 Bytes big = Cat(B({0x7C, 0x05}), Bytes(cap / 2, 0x11));
                 return V({Rtp(false, 1, B({0x7C, 0x85, 1})), Rtp(false, 1, big), Rtp(false, 1, big),
                           Rtp(true, 1, B({0x41, 9})), Rtp(true, 2, B({0x41, 10}))});
               },
               {},
               [](const Harness& h) {
                 ASSERT_EQ(2u, h.units.size());
                 // What follows the overflow at the same timestamp is still delivered, as a unit
                 // of its own. Its key flag is 0, so the flag raised by the dropped IDR slice was
                 // cleared with the bytes.
                 ExpectUnit(h, 0, B({0, 0, 0, 1, 0x41, 9}), 0, 1);
                 ExpectUnit(h, 1, B({0, 0, 0, 1, 0x41, 10}), 0, 2);
               },
               0, 1});
  c.push_back({"short packets drop the frame", NVS_VENC_H264,
               [](uint32_t) {
                 std::vector<std::pair<Bytes, int>> v;
                 v.push_back({Rtp(false, 1, B({0x65, 1})), 1});
                 Bytes full = Rtp(true, 1, B({}));
                 // Every length from 0 to 11, each short of the fixed header. With the empty
                 // payload and the one-byte FU-A that makes the 14 invalid traces expected below.
                 for (size_t n = 0; n < 12; ++n) v.push_back({Bytes(full.begin(), full.begin() + n), 1});
                 v.push_back({Rtp(true, 1, B({})), 1});        // empty payload
                 v.push_back({Rtp(true, 1, B({0x7C})), 1});    // 1-byte FU-A
                 v.push_back({Rtp(true, 2, B({0x41, 4})), 1});
                 return v;
               },
               {},
               [](const Harness& h) {
                 ASSERT_EQ(1u, h.units.size());
                 ExpectUnit(h, 0, B({0, 0, 0, 1, 0x41, 4}), 0, 2);
               },
               14});
  c.push_back({"short JPEG headers are invalid", NVS_VENC_MJPEG,
               [](uint32_t) {
                 // 8 + 131 = 139 bytes, one short of the 140 that the main header, table header
                 // and two 8-bit tables take. The filler also reads as a table length of 0x0101 =
                 // 257, with 127 bytes behind it.
                 Bytes first139 = Cat(JpegMain(1, 255, 0), Bytes(131, 1));
                 Bytes rst = Cat(JpegMain(65, 255, 5), B({0, 4}));  // restart header cut
                 return V({Rtp(true, 1, B({0, 0, 0, 0, 1, 255, 80})), Rtp(true, 1, first139), Rtp(true, 1, rst),
                           Rtp(true, 2, Cat(JpegMain(1, 255, 7), B({0xC1})))});
               },
               {},
               [](const Harness& h) {
                 ASSERT_EQ(1u, h.units.size());
                 ExpectUnit(h, 0, B({0xC1}), 1, 2);
               },
               3});
  c.push_back({"a JPEG header that does not fit gives -1", NVS_VENC_MJPEG,
               [](uint32_t cap) {
                 // Leaves 800 bytes free. The 605-byte header alone would go in, but with its 300
                 // scan bytes it needs 905, so the second packet returns -1 and writes the JPEG
                 // warning, not the overflow trace.
                 Bytes scan(cap - 800, 0x33);
                 return V({Rtp(false, 1, Cat(JpegMain(1, 255, 1), scan)),
                           Rtp(false, 1, Cat(Cat(JpegMain(1, 255, 0), JpegTables()), Bytes(300, 0x44))),
                           Rtp(true, 2, Cat(Cat(JpegMain(1, 255, 0), JpegTables()), B({0x55})))});
               },
               {0, -1, 0},
               [](const Harness& h) {
                 ASSERT_EQ(1u, h.units.size());
                 // 605 header bytes, one scan byte and the end marker: nothing of the big first
                 // fragment is left in front.
                 EXPECT_EQ(606u + 2, h.units[0].data.size());
                 EXPECT_EQ(2u, h.units[0].ts);
               },
               0, 0, 1});
  c.push_back({"another encoding is refused untouched", 3,
               [](uint32_t) { return V({Rtp(true, 1, B({0x41, 1}))}); }, {-1},
               [](const Harness& h) { EXPECT_TRUE(h.units.empty()); }});
  c.push_back({"audio goes on at once with its timestamp", NVS_VENC_H264,
               [](uint32_t) {
                 // The audio packet arrives in the middle of a picture. It must go out first, with
                 // its own timestamp and no key flag, and the video bytes stored around it must
                 // still join into one unit.
                 return std::vector<std::pair<Bytes, int>>{{Rtp(false, 1, B({0x65, 1})), 1},
                                                           {Rtp(false, 0xFFFFFFF0u, B({0xFF, 0x7F})), 0},
                                                           {Rtp(true, 1, B({0x7C, 0x05, 2})), 1}};
               },
               {},
               [](const Harness& h) {
                 ASSERT_EQ(2u, h.units.size());
                 ExpectUnit(h, 0, B({0xFF, 0x7F}), 0, 0xFFFFFFF0u, 0);
                 ExpectUnit(h, 1, B({0, 0, 0, 1, 0x65, 1, 2}), 1, 1);
               }});
  return c;
}

// The parameter is one owner, so every TEST_P below runs for each entry of kOwners.
class Depacketizer : public ::testing::TestWithParam<Owner> {};

TEST_P(Depacketizer, CaseTable) {
  const Owner& owner = GetParam();
  for (const Case& k : Cases()) {
    SCOPED_TRACE(k.name);
    AudioTraceCapture traces;
    Harness h(owner, k.encoding);
    auto packets = k.packets(owner.capacity);
    for (size_t i = 0; i < packets.size(); ++i) {
      int want = i < k.results.size() ? k.results[i] : 0;
      EXPECT_EQ(want, h.Feed(packets[i].first, packets[i].second)) << "packet " << i;
    }
    k.check(h);
    // Nothing may stay stored after a case, so each case has to end with a frame that is
    // delivered, dropped or refused.
    EXPECT_EQ(0u, h.d->Length());
    int invalid = 0;
    if (owner.invalidFormat) {
      // Version and length differ from packet to packet, so only the text before the first %d is
      // matched. A format without %d would break this.
      const std::string prefix(owner.invalidFormat, std::strstr(owner.invalidFormat, "%d") - owner.invalidFormat);
      invalid = int(traces.Starting(TRACE_LEVEL_ERROR, prefix).size());
      EXPECT_EQ(k.invalid, invalid);
    }
    EXPECT_EQ(k.overflow, traces.Count(TRACE_LEVEL_ERROR, owner.overflowText));
    // The same text is expected for every owner; unlike the others it is not part of the settings.
    EXPECT_EQ(k.jpeg, traces.Count(TRACE_LEVEL_WARN,
                                   "CPreview::CallBackFuncRTP Wrong Jpeg Fill Header Computer,Throw now frame"));
  }
}

TEST(DepacketizerTraces, InvalidTraceCarriesVersionAndLength) {
  for (const Owner& owner : kOwners) {
    SCOPED_TRACE(owner.name);
    AudioTraceCapture traces;
    Harness h(owner, NVS_VENC_H264);
    RtpOpts o;
    o.version = 1;
    h.Feed(Rtp(true, 1, B({0x41, 1, 2}), o));
    if (!owner.invalidFormat) {
      EXPECT_TRUE(traces.Starting(TRACE_LEVEL_ERROR, "").empty());  // this owner writes none
      continue;
    }
    char want[200];
    // 1 is the version; 15 is the length of the whole packet, 12 header bytes plus 3 of payload,
    // not of the payload alone.
    std::snprintf(want, sizeof(want), owner.invalidFormat, 1, 15);
    EXPECT_EQ(1, traces.Count(TRACE_LEVEL_ERROR, want));
  }
}

TEST_P(Depacketizer, ExceptionInSinkIsTracedAndRaisesTheNotice) {
  const Owner& owner = GetParam();
  AudioTraceCapture traces;
  Harness h(owner, NVS_VENC_H264);
  h.throwNext = true;
  // The exception must not leave Feed. It ends as result 0, one loss notice and one trace.
  EXPECT_EQ(0, h.Feed(Rtp(true, 1, kSps)));
  EXPECT_EQ(1, h.losses);
  EXPECT_EQ(1, traces.Count(TRACE_LEVEL_ERROR, owner.exceptionText));
  EXPECT_EQ(0, h.Feed(Rtp(true, 2, kPps)));
  ASSERT_EQ(1u, h.units.size());
  // Only the PPS is in the second unit, so the SPS that the sink refused was cleared from the
  // buffer although the call threw.
  ExpectUnit(h, 0, Cat(kSC, kPps), 1, 2);
}

TEST_P(Depacketizer, NoBufferRefusesEverything) {
  Harness h(GetParam(), NVS_VENC_H264);
  // Takes back the buffer that the harness set. Audio is refused too, as is a null packet pointer
  // with a length.
  h.d->SetBuffer(nullptr, 0);
  EXPECT_EQ(-1, h.Feed(Rtp(true, 1, kSps)));
  EXPECT_EQ(-1, h.Feed(Rtp(true, 1, B({1, 2})), 0));
  EXPECT_EQ(-1, h.d->Feed(nullptr, 20, 1));
  EXPECT_TRUE(h.units.empty());
}

// The owner's name becomes part of the test name, where gtest allows only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Owners, Depacketizer, ::testing::ValuesIn(kOwners),
                         [](const ::testing::TestParamInfo<Owner>& i) { return std::string(i.param.name); });

// ---- helpers ---------------------------------------------------------------

TEST(KeyTests, ReadInsideTheUnitOnly) {
  struct {
    Bytes unit;
    int h264, mpeg4;
  } rows[] = {
      {B({0, 0, 0, 1, 0x65, 0x88}), 1, 0},
      {B({0, 0, 0, 1, 0x41, 0x88}), 1, 0},
      {B({0, 0, 0, 1, 0x41, 0x9a}), 0, 0},
      {B({0, 0, 0, 1, 0x65}), 1, 0},  // the IDR header alone
      {B({0, 0, 0, 1, 0x41}), 0, 0},  // a slice header cut before its first byte
      // Standard access units: a delimiter (and parameter sets) first.
      {B({0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88}), 1, 0},
      {B({0, 0, 0, 1, 0x09, 0x30, 0, 0, 0, 1, 0x41, 0x9a, 0, 0, 0, 1, 0x65, 0x88}), 0, 0},  // first slice decides
      {B({0, 0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x41, 0x88}), 1, 0},
      {B({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE}), 0, 0},  // parameter sets alone
      {B({0, 0, 1, 0xB3}), 0, 1},
      {B({0, 0, 1, 0xB0}), 0, 1},
      {B({0, 0, 1, 0xB6}), 0, 0},
      {B({0, 0, 1, 0xB6, 0x3F}), 0, 1},
      {B({0, 0, 1, 0xB6, 0x40}), 0, 0},
      {B({0, 0, 1}), 0, 0},
  };
  for (auto& r : rows) {
    // A copy of exactly the unit's size, so ASan sees a read past it.
    std::unique_ptr<BYTE[]> copy(new BYTE[r.unit.size()]);
    std::memcpy(copy.get(), r.unit.data(), r.unit.size());
    EXPECT_EQ(r.h264, IsH264KeyUnit(copy.get(), int(r.unit.size())));
    EXPECT_EQ(r.mpeg4, IsMpeg4IFrame(copy.get(), int(r.unit.size())));
  }
}

TEST(AmrSplit, TableOfContentsAndLengths) {
  auto audio = devicesim::audioLoop([] {
    devicesim::AudioSettings s;
    s.codec = devicesim::AudioCodec::AMR;
    s.amrFrames = 2;
    return s;
  }());
  ASSERT_FALSE(audio->payloads.empty());
  const std::string& p = audio->payloads[1];
  ASSERT_EQ(65u, p.size());  // CMR, two TOC of mode 7, two 31-byte frames
  Bytes payload(p.begin(), p.end());

  // A speech decoder carries state from frame to frame, so the comparison uses a second one that
  // has seen nothing else.
  CAmrDecoder ours, reference;
  BYTE pcm[4096];
  int length = -1;
  EXPECT_EQ(0, NvsDecodeAmrPayload(payload.data(), 65, ours, pcm, sizeof(pcm), length));
  // Two frames of 160 samples, 16 bits each: 2 * 320 bytes.
  EXPECT_EQ(640, length);
  // The same frames through the decoder directly.
  BYTE want[640];
  for (int i = 0; i < 2; ++i) {
    BYTE frame[32];
    // The decoder takes a table of contents byte followed by the frame. payload[2] is the last
    // entry, without the follow bit, and serves both frames; the speech data starts at 3, after
    // the CMR and two entries.
    frame[0] = payload[2];
    std::memcpy(frame + 1, payload.data() + 3 + 31 * i, 31);
    ASSERT_EQ(0, reference.Decode(frame, 32, want + 320 * i, 320));
  }
  EXPECT_EQ(0, std::memcmp(want, pcm, 640));

  AudioTraceCapture traces;
  // One byte less than the 1 + 2 + 62 that the table of contents calls for.
  EXPECT_EQ(NVS_AMR_BAD_LENGTH, NvsDecodeAmrPayload(payload.data(), 64, ours, pcm, sizeof(pcm), length));
  Bytes ft8 = payload;
  // Frame type 8 with the quality bit and no follow bit, 0x44; the first entry stays mode 7. The
  // trace count below is taken after both failing calls and expects one trace from the two
  // together.
  ft8[2] = uint8_t((8 << 3) | 4);
  EXPECT_EQ(NVS_AMR_BAD_TYPE, NvsDecodeAmrPayload(ft8.data(), 65, ours, pcm, sizeof(pcm), length));
  EXPECT_EQ(1, traces.Count(TRACE_LEVEL_WARN, "invalid amr"));
  // 13 frames: more than the PCM buffer takes.
  Bytes thirteen = {0xF0};
  // 0xBC is mode 7 with the follow bit, 0x3C the same without it. 13 frames would need 13 * 320 =
  // 4160 bytes of PCM against the 4096 there are; the payload itself has its full length, so only
  // the count is at fault.
  for (int i = 0; i < 12; ++i) thirteen.push_back(0xBC);
  thirteen.push_back(0x3C);
  thirteen.resize(thirteen.size() + 13 * 31, 0);
  EXPECT_EQ(NVS_AMR_TOO_MANY, NvsDecodeAmrPayload(thirteen.data(), int(thirteen.size()), ours, pcm, sizeof(pcm), length));
  // Every byte a follow bit: the last entry lies past the end.
  Bytes follow(8, 0xBC);
  EXPECT_EQ(NVS_AMR_BAD_LENGTH, NvsDecodeAmrPayload(follow.data(), 8, ours, pcm, sizeof(pcm), length));
}

// ---- real streams ---------------------------------------------------------------

struct Decoded {
  // In decoding order, so a lost, repeated or swapped picture shows when compared with Expected().
  std::vector<int> numbers;
  int width = 0, height = 0;
};

// Feeds the packets of the first pictures of a device loop and decodes every
// finished unit; returns the frame numbers read back from the pictures.
Decoded DecodeLoop(devicesim::VideoSettings vs, int enc, int codec,
                   const std::function<std::vector<std::string>(const devicesim::VideoLoop&,
                                                                const devicesim::VideoFrame&,
                                                                devicesim::RtpState&)>& packetize,
                   int pictures) {
  auto loop = devicesim::videoLoop(vs);
  Harness h(kOwners[0], enc);
  devicesim::RtpState st;
  // 4096 ticks below the 32-bit wrap, so the timestamps pass through zero early in the run.
  st.timestamp = 0xFFFFF000u;
  CVideoDecode dec;
  EXPECT_EQ(1, dec.InitDecode(vs.width, vs.height, codec, 0));
  Decoded out;
  for (int i = 0; i < pictures && i < int(loop->frames.size()); ++i) {
    for (const std::string& p : packetize(*loop, loop->frames[size_t(i)], st)) {
      EXPECT_EQ(0, h.d->Feed(reinterpret_cast<const BYTE*>(p.data()), int(p.size()), 1));
    }
    st.timestamp += 90000 / vs.fps;
    for (Unit& u : h.units) {
      BYTE* pic = nullptr;
      int key = 0;
      // A unit need not give a picture, for instance when it holds only parameter sets. The size
      // is read after a successful decode, so it is the decoder's own and not the one passed to
      // InitDecode.
      if (dec.AVDecode(u.data.data(), int(u.data.size()), &pic, key) == 1) {
        out.width = dec.GetWidth();
        out.height = dec.GetHeight();
        out.numbers.push_back(devicesim::readFrameNumber(pic, out.width, out.width, out.height));
      }
    }
    // Without this the next round would decode the same units again and repeat their numbers.
    h.units.clear();
  }
  return out;
}

// Gives packetizeVideo the same signature as StandardH264Packets. That function is also called
// with a group of frames and with an extra size argument, so its name alone would not serve in the
// conditional that picks one of the two.
std::vector<std::string> DevicePackets(const devicesim::VideoLoop& l, const devicesim::VideoFrame& f,
                                       devicesim::RtpState& st) {
  return devicesim::packetizeVideo(l, f, st);
}

// The same pictures as a standard sender would send them: parameter sets in
// one STAP-A, the slice in FU-A pieces, the marker only on the picture's last.
std::vector<std::string> StandardH264Packets(const devicesim::VideoLoop&, const devicesim::VideoFrame& f,
                                             devicesim::RtpState& st) {
  std::vector<std::string> out;
  std::vector<std::string> small, slices;
  for (const std::string& u : f.units) {
    // The units carry no start code, so byte 0 is the NAL header. Types 7, 8 and 6 (SPS, PPS, SEI)
    // are gathered for the STAP-A, everything else is sent in fragments.
    int t = uint8_t(u[0]) & 0x1F;
    (t == 7 || t == 8 || t == 6 ? small : slices).push_back(u);
  }
  if (!small.empty()) {
    std::string stap(1, char(0x78));
    for (auto& s : small) {
      // 16-bit size, high byte first: 300 bytes give 0x01 0x2C.
      stap += char(s.size() >> 8);
      stap += char(s.size() & 0xFF);
      stap += s;
    }
    out.push_back(devicesim::rtpPacket(st, false, stap));
  }
  for (size_t k = 0; k < slices.size(); ++k) {
    const std::string& u = slices[k];
    const size_t piece = 500;
    // Starts at 1 because the NAL header is not sent as data; its parts travel in the two FU
    // bytes. A 1200-byte unit is cut at 1, 501 and 1001 into pieces of 500, 500 and 199.
    for (size_t pos = 1; pos < u.size(); pos += piece) {
      std::string fu;
      fu += char((uint8_t(u[0]) & 0xE0) | 28);
      uint8_t hdr = uint8_t(u[0]) & 0x1F;
      // Start and end bits are set independently, so a slice that fits one piece carries both:
      // 0x65 gives the FU header 0xC5.
      if (pos == 1) hdr |= 0x80;
      const bool last = pos + piece >= u.size();
      if (last) hdr |= 0x40;
      fu += char(hdr);
      fu += u.substr(pos, piece);
      // The marker needs both the last piece and the last slice. Set on each slice's last piece,
      // it would split a picture of several slices into several units.
      out.push_back(devicesim::rtpPacket(st, last && k + 1 == slices.size(), fu));
    }
  }
  return out;
}

std::vector<int> Expected(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}

TEST(RealStreams, DeviceAndStandardPacketisationDecode) {
  devicesim::VideoSettings vs;
  vs.width = 352;
  vs.height = 288;
  struct Row {
    const char* name;
    devicesim::VideoCodec codec;
    int jpegType;
    int enc, id;
    bool standard;
  } rows[] = {
      {"h264 device", devicesim::VideoCodec::H264, 1, NVS_VENC_H264, NVS_CODEC_ID_H264, false},
      {"h264 standard", devicesim::VideoCodec::H264, 1, NVS_VENC_H264, NVS_CODEC_ID_H264, true},
      {"mpeg4", devicesim::VideoCodec::MPEG4, 1, NVS_VENC_MPEG4, NVS_CODEC_ID_MPEG4, false},
      {"mjpeg type 1", devicesim::VideoCodec::MJPEG, 1, NVS_VENC_MJPEG, NVS_CODEC_ID_MJPEG, false},
      {"mjpeg type 0", devicesim::VideoCodec::MJPEG, 0, NVS_VENC_MJPEG, NVS_CODEC_ID_MJPEG, false},
      {"mjpeg type 65", devicesim::VideoCodec::MJPEG, 65, NVS_VENC_MJPEG, NVS_CODEC_ID_MJPEG, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    vs.codec = r.codec;
    vs.jpegType = r.jpegType;
    // The owner, size and picture count are the same for every row, so a failure points to the
    // codec, the JPEG type or the packetisation.
    Decoded d = DecodeLoop(vs, r.enc, r.id, r.standard ? StandardH264Packets : DevicePackets, 8);
    EXPECT_EQ(352, d.width);
    EXPECT_EQ(288, d.height);
    EXPECT_EQ(Expected(8), d.numbers);
  }
}

// A standard sender's MPEG-4 with three VOPs in one packet: one unit per
// VOP, each picture decodes, the key flag follows the I-VOPs and the
// timestamps are a frame apart.
TEST(RealStreams, SeveralVopsInOnePacketBecomeOneUnitEach) {
  devicesim::VideoSettings vs;
  vs.codec = devicesim::VideoCodec::MPEG4;
  vs.width = 352;
  vs.height = 288;
  // A key interval of 4 against groups of 3 moves the key picture within the packet: 0 is first in
  // its group, 4 second and 8 third. A flag taken from the whole packet would therefore be wrong.
  vs.keyInterval = 4;
  vs.loopFrames = 12;
  vs.vopsPerPacket = 3;
  auto loop = devicesim::videoLoop(vs);
  Harness h(kOwners[0], NVS_VENC_MPEG4);
  devicesim::RtpState st;
  st.timestamp = 0xFFFFF000u;  // spacing across the wrap
  CVideoDecode dec;
  ASSERT_EQ(1, dec.InitDecode(vs.width, vs.height, NVS_CODEC_ID_MPEG4, 0));
  std::vector<int> numbers;
  for (size_t g = 0; g + 3 <= 12; g += 3) {
    std::vector<devicesim::VideoFrame> group(loop->frames.begin() + long(g), loop->frames.begin() + long(g) + 3);
    // Kept from before the packets are built, as the base for the three expected timestamps.
    const uint32_t ts = st.timestamp;
    for (const std::string& p : devicesim::packetizeVideo(*loop, group, st))
      EXPECT_EQ(0, h.d->Feed(reinterpret_cast<const BYTE*>(p.data()), int(p.size()), 1));
    st.timestamp += 3 * 3600;
    // An ASSERT, because the loop below reads three units by index.
    ASSERT_EQ(3u, h.units.size()) << "group at " << g;
    for (size_t k = 0; k < 3; ++k) {
      const Unit& u = h.units[k];
      const std::string& want = group[k].units[0];
      EXPECT_EQ(Bytes(want.begin(), want.end()), u.data) << "picture " << g + k;
      EXPECT_EQ(group[k].key ? 1 : 0, u.isKey) << "picture " << g + k;
      // The cast brings the sum back to 32 bits. In the first group the third picture is at
      // 0xFFFFF000 + 7200, which wraps to 3104.
      EXPECT_EQ(uint32_t(ts + 3600 * k), u.ts);
      BYTE* pic = nullptr;
      int key = 0;
      if (dec.AVDecode(const_cast<BYTE*>(u.data.data()), int(u.data.size()), &pic, key) == 1)
        numbers.push_back(devicesim::readFrameNumber(pic, 352, 352, 288));
    }
    h.units.clear();
  }
  EXPECT_EQ(Expected(12), numbers);
}

// RFC 2435 quantisation table header: its Length and Precision are read, a
// frame without tables (Length 0) takes the last ones sent with its Q, and
// every scan byte is kept.
TEST(Rfc2435Tables, LengthAndPrecisionAreRead) {
  // 0x5A + 165 is 0xFF and the next value wraps to 0x00, so the scan contains the byte pair that
  // JPEG uses for a stuffed 0xFF. It does not end in FF D9, so an end marker is added.
  const Bytes scan200 = Fill(200, 0x5A);
  const Bytes luma = Fill(64, 3), chroma = Fill(64, 7);
  Bytes wide;  // two 16-bit tables: 0x0002 and 0x0100 (above 255: clamped)
  // Entries are big-endian 16-bit values. The rebuilt DQT holds 8-bit entries, so 0x0002 must come
  // out as 2 and 0x0100 = 256 as 255.
  for (int i = 0; i < 64; ++i) wide.insert(wide.end(), {0x00, 0x02});
  for (int i = 0; i < 64; ++i) wide.insert(wide.end(), {0x01, 0x00});
  // The wanted tables belong to the last unit. In the dropped case that is the first frame: Q 201
  // has no tables of its own and must not borrow those of Q 200, so one unit with 1 scan byte
  // remains.
  struct Row {
    const char* name;
    std::vector<Bytes> packets;
    int units;
    Bytes lumaWant, chromaWant;  // tables of the last unit
    size_t scanBytes;            // scan bytes of the last unit
  } rows[] = {
      {"device form: 8-bit, length 128",
       {Rtp(true, 1, Cat(Cat(Cat(JpegMain(1, 200, 0), B({0, 0, 0, 128})), Cat(luma, chroma)), scan200))},
       1, luma, chroma, 200},
      {"length 0 takes the tables last sent with that Q",
       {Rtp(true, 1, Cat(Cat(Cat(JpegMain(1, 200, 0), B({0, 0, 0, 128})), Cat(luma, chroma)), B({0x11}))),
        Rtp(true, 2, Cat(Cat(JpegMain(1, 200, 0), B({0, 0, 0, 0})), scan200))},
       2, luma, chroma, 200},
      {"length 0 without earlier tables for the Q is dropped",
       {Rtp(true, 1, Cat(Cat(Cat(JpegMain(1, 200, 0), B({0, 0, 0, 128})), Cat(luma, chroma)), B({0x11}))),
        Rtp(true, 2, Cat(Cat(JpegMain(1, 201, 0), B({0, 0, 0, 0})), scan200))},
       1, luma, chroma, 1},
      {"16-bit tables (precision 3, length 256)",
       {Rtp(true, 1, Cat(Cat(Cat(JpegMain(1, 255, 0), B({0, 3, 1, 0})), wide), scan200))},
       1, Bytes(64, 2), Bytes(64, 255), 200},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Harness h(kOwners[0], NVS_VENC_MJPEG);
    for (const Bytes& p : r.packets) h.Feed(p);
    ASSERT_EQ(size_t(r.units), h.units.size());
    const Bytes& u = h.units.back().data;
    // The header stays at 605 bytes even for 16-bit tables, as they are reduced to 8 bits.
    ASSERT_EQ(605u + r.scanBytes + 2, u.size());
    EXPECT_EQ(r.lumaWant, Bytes(u.begin() + 7, u.begin() + 71));
    EXPECT_EQ(r.chromaWant, Bytes(u.begin() + 76, u.begin() + 140));
    EXPECT_EQ(B({0xFF, 0xD9}), Bytes(u.end() - 2, u.end()));
  }
  // A frame that ends with its own EOI gets no second one.
  Harness h(kOwners[0], NVS_VENC_MJPEG);
  // The scan is A1 FF D9, and the unit must be just 3 bytes longer than the header.
  h.Feed(Rtp(true, 1, Cat(Cat(JpegMain(1, 255, 0), JpegTables()), B({0xA1, 0xFF, 0xD9}))));
  ASSERT_EQ(1u, h.units.size());
  EXPECT_EQ(605u + 3, h.units[0].data.size());
}

// The JPEG that the header builder rebuilds decodes with libjpeg to the
// device's picture.
TEST(RealStreams, RebuiltJpegDecodesWithLibjpeg) {
  devicesim::VideoSettings vs;
  vs.codec = devicesim::VideoCodec::MJPEG;
  vs.width = 320;
  vs.height = 240;
  auto loop = devicesim::videoLoop(vs);
  Harness h(kOwners[0], NVS_VENC_MJPEG);
  devicesim::RtpState st;
  for (const std::string& p : devicesim::packetizeVideo(*loop, loop->frames[3], st, 700))
    h.d->Feed(reinterpret_cast<const BYTE*>(p.data()), int(p.size()), 1);
  ASSERT_EQ(1u, h.units.size());
  // jpeg_mem_src reads from this memory without copying it, so the copy has to live until
  // decompression is finished.
  Bytes jpeg = h.units[0].data;  // a whole JPEG, EOI included

  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  // The error handler has to be set before jpeg_create_decompress, which can already report errors
  // through it.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
  ASSERT_EQ(JPEG_HEADER_OK, jpeg_read_header(&cinfo, TRUE));
  // Must be set between reading the header and starting. Grey output is the luma plane alone, one
  // byte per pixel, which is what the comparison and the row step of 320 rely on.
  cinfo.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&cinfo);
  ASSERT_EQ(320u, cinfo.output_width);
  ASSERT_EQ(240u, cinfo.output_height);
  std::vector<uint8_t> luma(320 * 240);
  // jpeg_read_scanlines advances output_scanline itself; that is what ends the loop and selects
  // the next row.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = luma.data() + cinfo.output_scanline * 320;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);

  std::vector<uint8_t> y, u, v;
  // Picture 3 matches loop->frames[3] above; the two numbers have to be changed together.
  devicesim::drawTestPicture(3, 320, 240, y, u, v);
  double diff = 0;
  for (size_t i = 0; i < luma.size(); ++i) diff += std::abs(int(luma[i]) - int(y[i]));
  // JPEG is lossy, so the planes are compared by their mean absolute difference per pixel, with 6
  // of 255 levels as the limit. Swapped or shifted quantisation tables would distort the picture
  // far more widely than a single pixel.
  EXPECT_LT(diff / double(luma.size()), 6.0);
  EXPECT_EQ(3, devicesim::readFrameNumber(luma.data(), 320, 320, 240));
}

}  // namespace
