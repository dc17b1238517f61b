// CSdpHelper over the descriptions the devices send.
#include <gtest/gtest.h>

#include <string>

#include "CSdpHelper.h"

namespace {

// Feeds SDP texts to CSdpHelper and compares the filled records field by field. Video rows go
// through CheckVideo, audio rows through the loop of their own test, and both loops overwrite the
// record with 0x41 bytes first, so a field the call leaves untouched shows up as a mismatch. The
// last test covers fresh records, a text with a NUL inside and an empty one. The live description
// below serves both tables and keeps its RTSP response header, so a section must be found behind
// it.
const char kLiveH264[] =
    "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\n\r\n"
    "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=Live\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA==\r\n"
    "a=framerate:25\r\n"
    "a=control:trackID=1\r\n"
    "m=audio 0 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=control:trackID=2\r\n";

struct VideoExpect {
  int result, pt;
  const char* codec;
  int clock, fps, width, height;
  std::string control;
  std::string sprop;
};

// Checks one description against its expected record. There is no expected nPresent, because it
// follows from the result: 1 for 0, otherwise 0. A failing row also expects zeros and empty
// strings, so a failed call must still clear the record.
void CheckVideo(const std::string& sdp, const VideoExpect& e) {
  CSdpHelper h{CString(sdp.data(), static_cast<int>(sdp.size()))};
  tagSdpVideoInfo v;
  std::memset(static_cast<void*>(&v), 0x41, sizeof v);  // a reused record keeps no stale text
  EXPECT_EQ(e.result, h.GetVideoInfo(v));
  EXPECT_EQ(e.result == 0 ? 1 : 0, v.nPresent);
  EXPECT_EQ(e.pt, v.nPayloadType);
  EXPECT_STREQ(e.codec, v.szCodecName);
  EXPECT_EQ(e.clock, v.nClockRate);
  EXPECT_EQ(e.fps, v.nFrameRate);
  EXPECT_EQ(e.width, v.nWidth);
  EXPECT_EQ(e.height, v.nHeight);
  EXPECT_EQ(e.control, std::string(v.szControl));
  EXPECT_EQ(e.sprop, std::string(v.szParameterSets));
}

TEST(SdpHelper, VideoDescriptions) {
  // Both exceed what their row expects back: 31 of the 40 characters and 2047 of the 3000.
  std::string longControl(40, 'c');
  std::string longSprop(3000, 'Z');
  struct Case {
    const char* name;
    std::string sdp;
    VideoExpect e;
  };
  // The rows differ in small ways that matter. An empty "a=framerate:" gives 25, but a missing one
  // gives 0. Payload type 26 yields the name JPEG without an rtpmap, while the clock stays 0. In
  // the row without a final CRLF the unterminated parameter sets are dropped, yet the control
  // before them is kept. Payload type 300 fails the whole call.
  const Case cases[] = {
      {"live H.264", kLiveH264,
       {0, 96, "H264", 90000, 25, 0, 0, "trackID=1", "Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA=="}},
      {"MPEG-4 with config",
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\n"
       "a=fmtp:96 profile-level-id=8;config=000001B008000001B5090000010000000120008440FA282C2090A21F;\r\n"
       "a=control:track1\r\n",
       {0, 96, "MP4V-ES", 90000, 0, 0, 0, "track1", ""}},
      {"JPEG without rtpmap", "m=video 0 RTP/AVP 26\r\na=framesize:26 704-576\r\na=framerate:\r\na=control:v\r\n",
       {0, 26, "JPEG", 0, 25, 704, 576, "v", ""}},
      {"stored recording",
       "v=0\r\na=videoframes:1500\r\na=videoformat:2\r\na=videowidth:1280\r\na=videoheight:720\r\n"
       "a=videoframerate:12\r\na=audioframes:100\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
       "a=fmtp:96 sprop-parameter-sets=Z0IA,aM4=\r\na=control:track1\r\nm=audio 0 RTP/AVP 0\r\na=control:track2\r\n",
       {0, 96, "H264", 90000, 12, 1280, 720, "track1", "Z0IA,aM4="}},
      {"over-long control and sprop",
       "m=video 0 RTP/AVP 96\r\na=fmtp:96 sprop-parameter-sets=" + longSprop + "\r\na=control:" + longControl + " x\r\n",
       {0, 96, "", 0, 0, 0, 0, std::string(31, 'c'), std::string(2047, 'Z')}},
      {"no final CRLF", "m=video 0 RTP/AVP 96\r\na=control:last\r\na=fmtp:96 sprop-parameter-sets=Z0IA",
       {0, 96, "", 0, 0, 0, 0, "last", ""}},
      {"no video section", "m=audio 0 RTP/AVP 0\r\n", {-1, 0, "", 0, 0, 0, 0, "", ""}},
      {"payload type out of range", "m=video 0 RTP/AVP 300\r\n", {-1, 0, "", 0, 0, 0, 0, "", ""}},
      {"no payload type", "m=video 0 RTP/AVP\r\n", {-1, 0, "", 0, 0, 0, 0, "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckVideo(c.sdp, c.e);
  }
}

TEST(SdpHelper, AudioDescriptions) {
  struct Case {
    const char* name;
    std::string sdp;
    int result, present, pt;
    const char* control;
    const char* codec;
  };
  // An rtpmap that does not name AMR is expected to give PCMU, even for payload type 8. In the
  // last row the control has no line end and is still taken, up to the blank.
  const Case cases[] = {
      {"PCMU", kLiveH264, 0, 1, 0, "trackID=2", "PCMU"},
      {"AMR octet-align=1", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 AMR/8000/1\r\na=fmtp:97 octet-align=1\r\na=control:a\r\n",
       0, 1, 97, "a", "AMR"},
      // Filled all the same: every caller then takes the stream as AMR.
      {"AMR octet-align=0", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 AMR/8000/1\r\na=fmtp:97 octet-align=0\r\na=control:a\r\n",
       0, 1, 97, "a", "AMR"},
      {"rtpmap without AMR", "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n", 0, 1, 8, "", "PCMU"},
      {"no audio section", "m=video 0 RTP/AVP 96\r\na=control:v\r\n", -1, 0, 0, "", ""},
      {"audio control ends at white space", "m=audio 0 RTP/AVP 0\r\na=control:rtsp://10.0.0.2/a b", 0, 1, 0,
       "rtsp://10.0.0.2/a", "PCMU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSdpHelper h{CString(c.sdp.c_str())};
    tagSdpAudioInfo a;
    std::memset(static_cast<void*>(&a), 0x41, sizeof a);
    EXPECT_EQ(c.result, h.GetAudioInfo(a));
    EXPECT_EQ(c.present, a.nPresent);
    EXPECT_EQ(c.pt, a.nPayloadType);
    // Holds only if the call writes the reserved field too, since the fill left 0x41 in it.
    EXPECT_EQ(0, a.nReserved);
    EXPECT_STREQ(c.control, a.szControl);
    EXPECT_STREQ(c.codec, a.szCodecName);
  }
}

TEST(SdpHelper, RecordsStartZeroAndSearchesStayInTheText) {
  tagSdpVideoInfo v;
  tagSdpAudioInfo a;
  const char* pv = reinterpret_cast<const char*>(&v);
  const char* pa = reinterpret_cast<const char*>(&a);
  // Compares the raw bytes, so any padding between fields must be zero as well.
  EXPECT_EQ(std::string(sizeof v, '\0'), std::string(pv, sizeof v));
  EXPECT_EQ(std::string(sizeof a, '\0'), std::string(pa, sizeof a));
  // A text with a NUL before its end: the search covers the CString's length.
  std::string sdp = std::string("v=0\r\n") + '\0' + "m=audio 0 RTP/AVP 0\r\na=control:x\r\n";
  // The explicit length matters here: built from c_str() alone, the text would end after "v=0" and
  // its CRLF.
  CSdpHelper h{CString(sdp.data(), static_cast<int>(sdp.size()))};
  EXPECT_EQ(0, h.GetAudioInfo(a));
  EXPECT_STREQ("x", a.szControl);
  // With parentheses instead of braces this line would declare a function, not an object.
  CSdpHelper empty{CString()};
  EXPECT_EQ(-1, empty.GetVideoInfo(v));
  EXPECT_EQ(-1, empty.GetAudioInfo(a));
}

}  // namespace
