// The session-description parser on the dialect's description lines.
#include "CSdpParser.h"

#include <gtest/gtest.h>

#include <string>

// Each row gets a fresh parser, and every output field is checked even when the call fails. The
// two -1 rows expect zeros and empty strings, so a failed GetVideoInfo must not leave half-read
// values behind.
TEST(CSdpParser, VideoCases) {
  struct Case {
    const char* name;
    std::string sdp;
    int result;
    int pt;
    // Payload type 26 yields JPEG without an rtpmap line, while 96 without one leaves the name
    // empty.
    const char* codec;
    int clock;
    // A missing framerate line gives 0, but a line whose value has no digits gives 25.
    int fps;
    // The size may come from "a=framesize:96 704-576" or from separate width and height lines,
    // which count even ahead of the m= line.
    int w;
    int h;
    const char* control;
    // The value runs to the end of the line, so ";profile-level-id=42" stays part of it.
    const char* sprop;
  } cases[] = {
      {"jpeg without rtpmap", "m=video 0 RTP/AVP 26\r\na=control:trackID=1\r\n", 0, 26, "JPEG", 0, 0, 0, 0,
       "trackID=1", ""},
      {"h264 full",
       "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=framerate:25\r\na=framesize:96 704-576\r\n"
       "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAKeKQFgJNgScFAQXh4kRU,aM48gA==;profile-level-id=42\r\n"
       "a=control:track1\r\n",
       0, 96, "H264", 90000, 25, 704, 576, "track1",
       "Z0IAKeKQFgJNgScFAQXh4kRU,aM48gA==;profile-level-id=42"},
      {"width and height lines", "a=videowidth:1280\r\na=videoheight:720\r\nm=video 0 RTP/AVP 96\r\n", 0, 96, "", 0, 0,
       1280, 720, "", ""},
      {"framerate without digits", "m=video 0 RTP/AVP 96\r\na=framerate:x\r\n", 0, 96, "", 0, 25, 0, 0, "", ""},
      {"no video section", "m=audio 0 RTP/AVP 0\r\n", -1, 0, "", 0, 0, 0, 0, "", ""},
      {"no payload type", "m=video 0 RTP/AVP\r\n", -1, 0, "", 0, 0, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    CSdpParser p(CString(c.sdp.c_str()));
    SDP_VIDEO_INFO_S v;
    EXPECT_EQ(c.result, p.GetVideoInfo(v)) << c.name;
    EXPECT_EQ(c.result == 0 ? 1 : 0, v.nPresent) << c.name;
    EXPECT_EQ(c.pt, v.nPayloadType) << c.name;
    EXPECT_STREQ(c.codec, v.szCodecName) << c.name;
    EXPECT_EQ(c.clock, v.nClockRate) << c.name;
    EXPECT_EQ(c.fps, v.nFrameRate) << c.name;
    EXPECT_EQ(c.w, v.nWidth) << c.name;
    EXPECT_EQ(c.h, v.nHeight) << c.name;
    EXPECT_STREQ(c.control, v.szControl) << c.name;
    EXPECT_STREQ(c.sprop, v.szSpropParameterSets) << c.name;
  }
}

// AMR is accepted with octet-align=1 and refused with octet-align=0. The refused row expects an
// empty codec name although its rtpmap line names AMR.
TEST(CSdpParser, AudioCases) {
  struct Case {
    std::string sdp;
    int result;
    const char* codec;
    const char* control;
  } cases[] = {
      {"m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:track2\r\n", 0, "PCMU", "track2"},
      {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\na=fmtp:97 octet-align=1\r\n", 0, "AMR", ""},
      {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\na=fmtp:97 octet-align=0\r\n", -1, "", ""},
      {"m=video 0 RTP/AVP 96\r\n", -1, "", ""},
  };
  for (const Case& c : cases) {
    CSdpParser p(CString(c.sdp.c_str()));
    SDP_AUDIO_INFO_S a;
    EXPECT_EQ(c.result, p.GetAudioInfo(a)) << c.sdp;
    EXPECT_STREQ(c.codec, a.szCodecName) << c.sdp;
    EXPECT_STREQ(c.control, a.szControl) << c.sdp;
  }
}

// Overlong values are shortened and the call still succeeds: 100 characters of control become 31,
// and 3000 of parameter sets become 2047.
TEST(CSdpParser, LongFieldsAreCut) {
  std::string sdp = "m=video 0 RTP/AVP 96\r\na=control:" + std::string(100, 'c') +
                    "\r\na=fmtp:96 sprop-parameter-sets=" + std::string(3000, 's') + "\r\n";
  CSdpParser p(CString(sdp.c_str()));
  SDP_VIDEO_INFO_S v;
  ASSERT_EQ(0, p.GetVideoInfo(v));
  EXPECT_EQ(31u, strlen(v.szControl));
  EXPECT_EQ(2047u, strlen(v.szSpropParameterSets));
}
