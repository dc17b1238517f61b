// The stored-recording session: demultiplexer, description, field readers
// and defaults without a device; then whole sessions against the simulated
// device's stored-recording persona.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "NVSMessages.h"
#include "RTSPErrors.h"
#include "platform/socket.h"
#include "platform/timer.h"
#include "platform/window.h"
#include "recording/DevVodDemux.h"
#include "vod_support.h"

using namespace vodtest;
using devicesim::AudioCodec;
using devicesim::StoredRecording;
using devicesim::VodConfig;
using devicesim::VodDevice;

namespace {

// ---- demultiplexer -------------------------------------------------------------

struct Collect : DevVodDemux::Handler {
  std::vector<std::pair<int, std::string>> rtp;  // (isVideo, packet)
  std::vector<std::string> replies;
  bool OnRtp(uint8_t* p, int n, int v) override {
    rtp.push_back({v, std::string(reinterpret_cast<char*>(p), size_t(n))});
    return true;
  }
  bool OnReply(const char* t, size_t n) override {
    replies.push_back(std::string(t, n));
    return true;
  }
};

std::string Frame(uint8_t ch, const std::string& payload) {
  std::string f = "$";
  f.push_back(char(ch));
  f.push_back(char(payload.size() >> 8));
  f.push_back(char(payload.size() & 0xFF));
  return f + payload;
}

std::string Reply(int seq, const std::string& body = "", const std::string& extra = "") {
  std::string r = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(seq) + "\r\n" + extra;
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

void FeedAll(DevVodDemux& d, Collect& c, const std::vector<std::string>& chunks) {
  for (const auto& ch : chunks) d.Feed(reinterpret_cast<const uint8_t*>(ch.data()), ch.size(), c);
}

TEST(DevVodDemux, FramesAndRepliesAsTheDeviceSendsThem) {
  const std::string v(100, 'v'), a(40, 'a');
  {
    // Channel 0 then 2 in one chunk reach the handler in order, video first.
    DevVodDemux d(3 * 0x80000);
    Collect c;
    FeedAll(d, c, {Frame(0, v) + Frame(2, a)});
    ASSERT_EQ(2u, c.rtp.size());
    EXPECT_EQ(1, c.rtp[0].first);
    EXPECT_EQ(v, c.rtp[0].second);
    EXPECT_EQ(0, c.rtp[1].first);
    EXPECT_EQ(a, c.rtp[1].second);
  }
  // A frame split at every byte arrives once, complete.
  const std::string whole = Frame(0, v);
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    DevVodDemux d(3 * 0x80000);
    Collect c;
    FeedAll(d, c, {whole.substr(0, cut), whole.substr(cut)});
    ASSERT_EQ(1u, c.rtp.size()) << cut;
    EXPECT_EQ(v, c.rtp[0].second);
  }
  {
    // RTCP, device data, zero-length and unknown channels are passed over;
    // the video frame behind them still arrives.
    DevVodDemux d(3 * 0x80000);
    Collect c;
    FeedAll(d, c, {Frame(1, "rr") + Frame(3, "rr") + Frame('b', "x") + Frame('c', "y") + Frame(0, "") +
                   Frame(5, "zzz") + Frame(0, v)});
    ASSERT_EQ(1u, c.rtp.size());
    EXPECT_EQ(v, c.rtp[0].second);
    EXPECT_EQ(0u, d.Buffered());
  }
  {
    // A 20-byte body is queued only when complete; a reply behind frames and
    // a second reply in the same chunk come at once.
    DevVodDemux d(3 * 0x80000);
    Collect c;
    std::string r = Reply(3, std::string(20, 'b'));
    FeedAll(d, c, {r.substr(0, r.size() - 1)});
    EXPECT_TRUE(c.replies.empty());
    FeedAll(d, c, {r.substr(r.size() - 1) + Frame(0, v) + Reply(4) + Reply(5)});
    ASSERT_EQ(3u, c.replies.size());
    EXPECT_EQ(r, c.replies[0]);
    EXPECT_EQ(Reply(5), c.replies[2]);
    EXPECT_EQ(1u, c.rtp.size());
  }
  {
    // Garbage drops every buffered byte; the next '$' is read normally.
    DevVodDemux d(3 * 0x80000);
    Collect c;
    FeedAll(d, c, {"garbage!" + Frame(0, v), Frame(2, a)});
    ASSERT_EQ(1u, c.rtp.size());
    EXPECT_EQ(a, c.rtp[0].second);
  }
}

TEST(DevVodDemux, ReplyLimits) {
  struct Case {
    const char* what;
    std::string bytes;
    size_t replies;
  } cases[] = {
      {"Content-Length 0", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 0\r\n\r\n", 1},
      {"Content-Length 4097", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 4097\r\n\r\n" + std::string(4097, 'x'),
       0},
      {"Content-Length 2^32+20", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 4294967316\r\n\r\n" +
                                     std::string(20, 'x'),
       0},
      {"head of 4091 bytes", "RTSP/1.0 200 OK\r\nX: " + std::string(4091 - 20, 'h') + "\r\n\r\n", 1},
      {"head of 4092 bytes", "RTSP/1.0 200 OK\r\nX: " + std::string(4092 - 20, 'h') + "\r\n\r\n", 0},
      {"no blank line in 4096", "RTSP/1.0 200 OK\r\n" + std::string(4200, 'h'), 0},
  };
  for (const auto& k : cases) {
    DevVodDemux d(3 * 0x80000);
    Collect c;
    FeedAll(d, c, {k.bytes, Frame(0, "after")});
    EXPECT_EQ(k.replies, c.replies.size()) << k.what;
    ASSERT_EQ(1u, c.rtp.size()) << k.what;  // the stream goes on behind it
  }
  {
    // A reply of exactly 4096 bytes is delivered as a terminated text.
    std::string head = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: ";
    std::string r;
    for (size_t body = 3900; body < 4096; ++body) {
      r = head + std::to_string(body) + "\r\n\r\n";
      if (r.size() + body == 4096) {
        r += std::string(body, 'b');
        break;
      }
    }
    ASSERT_EQ(4096u, r.size());
    DevVodDemux d(3 * 0x80000);
    Collect c;
    FeedAll(d, c, {r});
    ASSERT_EQ(1u, c.replies.size());
    EXPECT_EQ(r, c.replies[0]);
  }
}

// ---- description ------------------------------------------------------------------

std::string Describe(const std::string& keys, const std::string& sprop = "") {
  std::string d = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n\r\nv=0\r\nm=video 0 RTP/AVP 96\r\n"
                  "a=rtpmap:96 H264/90000\r\n";
  if (!sprop.empty()) d += "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=" + sprop + "\r\n";
  return d + keys;
}

const char kKeys[] = "a=videoframes:500\r\na=videoformat:2\r\na=videowidth:352\r\na=videoheight:288\r\n"
                     "a=videoframerate:25\r\n";

TEST(DevVodDescription, KeysFormatsAndParameterSets) {
  {
    CDevVodProtocol s;
    CDevVodProtocolTestPeer p(s);
    EXPECT_EQ(0, p.MediaType(CString(("v=0\r\nM=AUDIO 0 RTP/AVP 0\r\nA=AUDIOFRAMES:77\r\nA=VIDEOFRAMES:9\r\n"
                                      "A=VIDEOFORMAT:5\r\nA=VIDEOWIDTH:640\r\nA=VIDEOHEIGHT:480\r\n"
                                      "A=VIDEOFRAMERATE:12.5\r\n"))));
    EXPECT_EQ(1, p.HasAudio());
    EXPECT_EQ(77u, s.GetAudioFrames());
    EXPECT_EQ(9u, s.GetVideoFrames());
    EXPECT_STREQ("MJPEG", s.GetCodecName());
    EXPECT_EQ(640, s.GetWidth());
    EXPECT_FLOAT_EQ(12.5f, s.GetFrameRate());
  }
  for (auto fc : std::vector<std::pair<int, const char*>>{{2, "H264"}, {4, "MP4S"}, {5, "MJPEG"}, {9, "H264"}}) {
    CDevVodProtocol s;
    CDevVodProtocolTestPeer p(s);
    std::string keys = kKeys;
    keys.replace(keys.find("videoformat:2"), 13, "videoformat:" + std::to_string(fc.first));
    EXPECT_EQ(0, p.MediaType(CString(("m=audio 0 RTP/AVP 0\r\n" + keys).c_str())));
    EXPECT_STREQ(fc.second, s.GetCodecName());
    EXPECT_EQ(0, p.HasAudio());  // audio without audioframes
  }
  {
    // A missing rate is refused after the size was stored; "nan" reads 0.0.
    CDevVodProtocol s;
    CDevVodProtocolTestPeer p(s);
    std::string keys = kKeys;
    keys.erase(keys.find("a=videoframerate"));
    EXPECT_EQ(-1, p.MediaType(CString(keys.c_str())));
    EXPECT_EQ(352, s.GetWidth());
    EXPECT_EQ(288, s.GetHeight());
    std::string nan = kKeys;
    nan.replace(nan.find("25\r\n"), 2, "nan");
    EXPECT_EQ(0, p.MediaType(CString(nan.c_str())));
    EXPECT_EQ(0.0f, s.GetFrameRate());
  }
  // Parameter sets: "Z0Ig" = 67 42 20, "aM4=" = 68 ce (case kept).
  struct Case {
    const char* what;
    std::string sprop;
    int h264, sps, pps;
  } cases[] = {
      {"both", "Z0Ig,aM4=", 1, 7, 6},
      {"no comma", "Z0Ig", 1, 0, 0},
      {"bad sps", "Z0@g,aM4=", 1, 0, 6},
      {"pps over 60", "Z0Ig," + std::string(100, 'A'), 1, 7, 64},
      {"300-character sps", std::string(300, 'A') + ",aM4=", 1, 0, 0},
  };
  for (const auto& k : cases) {
    CDevVodProtocol s;
    CDevVodProtocolTestPeer p(s);
    EXPECT_EQ(0, p.MediaType(CString(Describe(kKeys, k.sprop).c_str()))) << k.what;
    EXPECT_EQ(k.h264, s.IsH264()) << k.what;
    EXPECT_EQ(k.sps, s.GetSPSLength()) << k.what;
    EXPECT_EQ(k.pps, s.GetPPSLength()) << k.what;
    if (k.sps == 7) {
      const BYTE want[] = {0, 0, 0, 1, 0x67, 0x42, 0x20};
      EXPECT_EQ(0, std::memcmp(want, s.GetSPS(), 7)) << k.what;
    }
    if (k.pps == 6) {
      const BYTE want[] = {0, 0, 0, 1, 0x68, 0xce};
      EXPECT_EQ(0, std::memcmp(want, s.GetPPS(), 6)) << k.what;
    }
    // A second description gets no parameter sets.
    if (k.sps == 7) {
      EXPECT_EQ(0, p.MediaType(CString(Describe(kKeys, "aM4=,Z0Ig").c_str())));
      EXPECT_EQ(0x67, s.GetSPS()[4]);
    }
  }
}

TEST(DevVodFields, GetParamAndCSeq) {
  const CString text("a: 12x\r\nb:-1\r\nc: 7.5\r\n");
  CString sv("keep");
  int iv = 5;
  unsigned int uv = 5;
  unsigned long lv = 5;
  float fv = 5.0f;
  // Missing key or end: 0, value untouched, for all five types.
  EXPECT_EQ(0, CDevVodProtocol::GetParam(text, "z:", "\r\n", sv));
  EXPECT_EQ(0, CDevVodProtocol::GetParam(text, "a:", "#", iv));
  EXPECT_EQ(0, CDevVodProtocol::GetParam(text, "z:", "\r\n", uv));
  EXPECT_EQ(0, CDevVodProtocol::GetParam(text, "z:", "\r\n", lv));
  EXPECT_EQ(0, CDevVodProtocol::GetParam(text, "z:", "\r\n", fv));
  EXPECT_STREQ("keep", sv);
  EXPECT_EQ(5, iv);
  EXPECT_EQ(5u, uv);
  EXPECT_EQ(5u, lv);
  EXPECT_EQ(5.0f, fv);
  EXPECT_EQ(1, CDevVodProtocol::GetParam(text, "a:", "\r\n", sv));
  EXPECT_STREQ(" 12x", sv);  // untrimmed
  EXPECT_EQ(1, CDevVodProtocol::GetParam(text, "a:", "\r\n", iv));
  EXPECT_EQ(12, iv);
  EXPECT_EQ(1, CDevVodProtocol::GetParam(text, "b:", "\r\n", uv));
  EXPECT_EQ(4294967295u, uv);
  EXPECT_EQ(1, CDevVodProtocol::GetParam(text, "c:", "\r\n", fv));
  EXPECT_FLOAT_EQ(7.5f, fv);

  CDevVodProtocol s;
  CDevVodProtocolTestPeer p(s);
  EXPECT_EQ(1, p.CheckSeq("RTSP/1.0 200 OK\r\nCSeq: 7\r\n\r\n", 7));
  EXPECT_EQ(0, p.CheckSeq("RTSP/1.0 200 OK\r\ncseq: 7\r\n\r\n", 7));
  EXPECT_EQ(0, p.CheckSeq("RTSP/1.0 200 OK\r\nCSeq: 8\r\n\r\n", 7));
}

TEST(DevVodDefaults, NewAndAfterDisconnect) {
  CDevVodProtocol s;
  CDevVodProtocolTestPeer p(s);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(1, p.CSeq());
    EXPECT_EQ(3u, s.RTSP_GetTimeOut());
    EXPECT_EQ(UINT(0x464), p.MsgId());
    EXPECT_EQ(0, p.MsgValue());
    EXPECT_EQ(RTP_RUNSTATE_IDLE, s.RTSP_GetRTPRunState());
    EXPECT_EQ(0, s.RTSP_SetTimeOut(0));
    EXPECT_EQ(3u, s.RTSP_GetTimeOut());
    EXPECT_EQ(1, s.RTSP_SetTimeOut(600));
    EXPECT_EQ(600u, s.RTSP_GetTimeOut());
    s.RTSP_SetMsgWnd(nullptr, 0x500, 9);
    EXPECT_EQ(0, s.RTSP_DisConnect());
  }
  EXPECT_EQ(RET_RTSPERR_AUTH, s.RTSP_MakeAVStream());
}

// ---- against the device -----------------------------------------------------------------

StoredRecording H264Rec() {
  StoredRecording r;
  r.encoding = 2;
  r.audio = AudioCodec::PCMU;
  r.frames = 250;
  return r;
}

struct Session : ::testing::Test {
  void Start(VodConfig cfg = VodConfig()) {
    dev.reset(new VodDevice(cfg));
    dev->start();
  }
  std::unique_ptr<VodDevice> dev;
};

TEST_F(Session, GoldenRequestsOfAFullSession) {
  VodConfig cfg;
  cfg.recording = H264Rec();
  cfg.user = "admin";
  cfg.password = "s3cret";
  Start(cfg);
  CDevVodProtocol s;
  std::atomic<int> packets{0};
  VOD_CONNECT_S c = Conn(dev->port(), "rec/a.mp4", "admin", "s3cret");
  c.pfnRTPData = [](unsigned char*, int, int, void* u) -> unsigned {
    ++*static_cast<std::atomic<int>*>(u);
    return 0;
  };
  c.pUser = &packets;
  ASSERT_EQ(0, s.RTSP_Connect(&c));
  ASSERT_EQ(0, s.RTSP_MakeAuthentication());
  ASSERT_EQ(0, s.RTSP_MakeAVStream());
  ASSERT_TRUE(WaitUntil([&] { return packets > 5; }));
  EXPECT_EQ(0, s.RTSP_SeekToDuration(10));
  EXPECT_EQ(0, s.RTSP_SetSpeed(2));
  int speed = 0;
  EXPECT_EQ(0, s.RTSP_GetSpeed(speed));
  EXPECT_EQ(2, speed);
  EXPECT_GE(s.RTSP_GetNowVideoFrame(), 250u);
  EXPECT_EQ(10u, s.RTSP_GetFileDuration());
  EXPECT_EQ(0, s.RTSP_SendPauseRequest());
  EXPECT_EQ(0, s.RTSP_HandlePauseReply());
  EXPECT_EQ(0, s.RTSP_RequestIFrame());
  EXPECT_EQ(0, s.RTSP_DisConnect());
  ASSERT_TRUE(dev->waitRequests("TEARDOWN", 1));
  auto r = dev->record();
  const std::string url = "rtsp://admin:s3cret@127.0.0.1/rec/a.mp4";
  const std::string sid = "Session:  5d3f;timeout=60\r\n";
  EXPECT_EQ("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\nUser-Agent: Morvel NVS\r\n\r\n",
            Raw(r, "DESCRIBE"));
  EXPECT_EQ("SETUP " + url + "/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"
            "User-Agent: Morvel NVS \r\n\r\n",
            Raw(r, "SETUP", 0));
  EXPECT_EQ("SETUP " + url + "/track2 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"
            "User-Agent: Morvel NVS \r\n\r\n",
            Raw(r, "SETUP", 1));
  EXPECT_EQ("PLAY " + url + " RTSP/1.0\r\nCSeq: 4\r\n" + sid + "Rang: npt=0.000-\r\n\r\n", Raw(r, "PLAY"));
  EXPECT_EQ("SET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 5\r\nContent-Type: application/param\r\n"
            "Content-Length:18\r\n" + sid + "User-Agent: Morvel NVS \r\n\r\nvideoframeno:250\r\n",
            Raw(r, "SET_PARAMETER", 0));
  EXPECT_EQ("SET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 6\r\nContent-Type: application/param \r\n"
            "Content-Length:9 \r\n" + sid + "User-Agent: Morvel NVS \r\n\r\nspeed:2\r\n",
            Raw(r, "SET_PARAMETER", 1));
  EXPECT_EQ("GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 7\r\nContent-Type: application/param \r\n"
            "Content-Length:7 \r\n" + sid + "User-Agent: Morvel NVS \r\n\r\nspeed\r\n",
            Raw(r, "GET_PARAMETER", 0));
  EXPECT_EQ("GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 8\r\nContent-Type: application/param \r\n"
            "Content-Length:14\r\n" + sid + "User-Agent: Morvel NVS \r\n\r\nvideoframeno\r\n",
            Raw(r, "GET_PARAMETER", 1));
  EXPECT_EQ("PAUSE " + url + " RTSP/1.0\r\nCSeq: 9\r\n" + sid + "User-Agent: Morvel NVS \r\n\r\n", Raw(r, "PAUSE"));
  EXPECT_EQ("SET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 10\r\nContent-Type: application/RequestIFrame\r\n" + sid +
                "User-Agent: Morvel NVS \r\n\r\n",
            Raw(r, "SET_PARAMETER", 2));
  EXPECT_EQ("TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 11\r\n" + sid + "User-Agent: Morvel NVS \r\n\r\n",
            Raw(r, "TEARDOWN"));
  // The session starts again at CSeq 1.
  CDevVodProtocolTestPeer p(s);
  EXPECT_EQ(1, p.CSeq());
}

TEST_F(Session, DescriptionVariantsAndUrlCut) {
  VodConfig cfg;
  StoredRecording noAudioFrames = H264Rec();
  noAudioFrames.noAudioFrames = true;
  noAudioFrames.fps = 0;
  noAudioFrames.frameRateText = "0.0";
  cfg.store["noaf"] = noAudioFrames;
  Start(cfg);
  {
    // Audio without audioframes: only track1; frame rate 0.0 seeks to 0.
    CDevVodProtocol s;
    VOD_CONNECT_S c = Conn(dev->port(), "noaf");
    ASSERT_EQ(0, s.RTSP_Connect(&c));
    ASSERT_EQ(0, s.RTSP_MakeAuthentication());
    EXPECT_EQ(0, s.RTSP_IsHasAudio());
    ASSERT_EQ(0, s.RTSP_MakeAVStream());
    EXPECT_EQ(0, s.RTSP_SeekToDuration(10));
    EXPECT_EQ(0u, s.RTSP_GetNowDuration());
    EXPECT_EQ(0u, s.RTSP_GetFileDuration());
    s.RTSP_DisConnect();
    auto r = dev->record();
    EXPECT_EQ(1u, r.count("SETUP"));
    EXPECT_NE(std::string::npos, Raw(r, "SET_PARAMETER").find("\r\n\r\nvideoframeno:0\r\n"));
  }
  {
    // A 300-character name: the URL ends after 255 characters.
    CDevVodProtocol s;
    std::string name(300, 'n');
    VOD_CONNECT_S c = Conn(dev->port(), name.c_str());
    ASSERT_EQ(0, s.RTSP_Connect(&c));
    CDevVodProtocolTestPeer p(s);
    EXPECT_EQ(255u, std::strlen(p.Url()));
    ASSERT_EQ(0, s.RTSP_MakeAuthentication());
    auto r = dev->record();
    EXPECT_EQ(0u, Raw(r, "DESCRIBE", 1).find("DESCRIBE rtsp://:@127.0.0.1/" + std::string(255 - 19, 'n') +
                                             " RTSP/1.0\r\n"));
  }
}

TEST_F(Session, ConnectAndDescribeFailures) {
  VodConfig cfg;
  cfg.user = "u";
  cfg.password = "p";
  StoredRecording nosdp = H264Rec();
  nosdp.noSdpType = true;
  cfg.store["nosdp"] = nosdp;
  StoredRecording nokey = H264Rec();
  nokey.dropKeys = {"a=videowidth:"};
  cfg.store["nokey"] = nokey;
  Start(cfg);
  {
    CDevVodProtocol s;
    EXPECT_EQ(RET_RTSPERR_PARAM, s.RTSP_Connect(nullptr));
    EXPECT_EQ(RET_RTSPERR_PARAM, s.RTSP_GetLastError());
    VOD_CONNECT_S c = Conn(dev->port(), "x", "u", "p\rDESCRIBE");
    EXPECT_EQ(RET_RTSPERR_PARAM, s.RTSP_Connect(&c));
    VOD_CONNECT_S d = Conn(dev->port(), "x", "u", "p");
    std::memset(d.szFileName, 'a', sizeof(d.szFileName));  // no terminator
    EXPECT_EQ(RET_RTSPERR_PARAM, s.RTSP_Connect(&d));
    EXPECT_EQ(0u, dev->record().connections.size());
  }
  {
    // A refused port shows at once.
    CDevVodProtocol s;
    VOD_CONNECT_S c = Conn(RefusedPort(), "x");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(RET_RTSPERR_CONNECT, s.RTSP_Connect(&c));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_EQ(RET_RTSPERR_CONNECT, s.RTSP_GetLastError());
  }
  struct Case {
    const char* name;
    const char* user;
    int code;
  } cases[] = {{"a", "x", RET_RTSPERR_AUTH}, {"nosdp", "u", RET_RTSPERR_STATUS}, {"nokey", "u", -1}};
  for (const auto& k : cases) {
    CDevVodProtocol s;
    VOD_CONNECT_S c = Conn(dev->port(), k.name, k.user, "p");
    ASSERT_EQ(0, s.RTSP_Connect(&c));
    EXPECT_EQ(k.code, s.RTSP_MakeAuthentication()) << k.name;
    EXPECT_EQ(k.code, s.RTSP_GetLastError()) << k.name;
    EXPECT_EQ(RTP_RUNSTATE_IDLE, s.RTSP_GetRTPRunState());
    EXPECT_EQ(RET_RTSPERR_AUTH, s.RTSP_MakeAVStream());
  }
}

TEST_F(Session, StreamSetUpFailures) {
  Start();
  dev->setHook([](int, const devicesim::Request& q, std::string& out) {
    if (q.method == "SETUP") {
      out = "RTSP/1.0 200 OK\r\nCSeq: " + q.cseq() + "\r\n\r\n";  // no Session
      return true;
    }
    return false;
  });
  CDevVodProtocol s;
  VOD_CONNECT_S c = Conn(dev->port(), "a");
  ASSERT_EQ(0, s.RTSP_Connect(&c));
  ASSERT_EQ(0, s.RTSP_MakeAuthentication());
  EXPECT_EQ(-1, s.RTSP_MakeAVStream());
  EXPECT_EQ(RTP_RUNSTATE_IDLE, s.RTSP_GetRTPRunState());
}

TEST_F(Session, ReplyPairing) {
  VodConfig cfg;
  cfg.recording = H264Rec();
  cfg.pauseReplyWithFrames = true;
  Start(cfg);
  std::atomic<int> mode{0};
  dev->setHook([&](int, const devicesim::Request& q, std::string& out) {
    if (q.method != "GET_PARAMETER") return false;
    int seq = std::atoi(q.cseq().c_str());
    if (mode == 1) {
      // A stale copy first, then the real reply.
      out = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(seq - 3) + "\r\n\r\n" + "RTSP/1.0 200 OK\r\nCSeq: " +
            q.cseq() + "\r\nContent-Length: 17\r\n\r\nvideoframeno:42\r\n";
      return true;
    }
    if (mode == 2) {
      out = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(seq + 100) + "\r\n\r\nRTSP/1.0 200 OK\r\ncseq: " + q.cseq() +
            "\r\n\r\n";
      return true;
    }
    return false;
  });
  CDevVodProtocol s;
  ASSERT_TRUE(Streaming(s, dev->port(), "a"));
  mode = 1;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(42u, s.RTSP_GetNowVideoFrame());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  mode = 2;
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0u, s.RTSP_GetNowVideoFrame());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(3500));
  // A PAUSE reply written together with the last frames is read at once.
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, s.RTSP_SendPauseRequest());
  EXPECT_EQ(0, s.RTSP_HandlePauseReply());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  s.RTSP_DisConnect();
}

// A window whose 0x464 notices are copied, text included, while it lives.
struct NoticeWindow {
  NvsRecordingWindow win{"notice"};
  std::mutex mu;
  std::vector<std::pair<std::string, LPARAM>> notices;
  std::atomic<WPARAM> lastText{0};
  NoticeWindow() {
    win.SetHook([this](UINT msg, WPARAM w, LPARAM l) {
      if (msg != WM_PACKETLOSS) return;
      if (l == 2) lastText = w;
      std::lock_guard<std::mutex> g(mu);
      notices.push_back({l == 2 ? std::string(reinterpret_cast<const CString*>(w)->GetString())
                                : std::to_string(long(w)),
                         l});
    });
  }
  // Notices whose handling has ended (the window's own record comes last).
  size_t Count() {
    size_t handled = win.Messages().size();
    std::lock_guard<std::mutex> g(mu);
    return std::min(handled, notices.size());
  }
};

TEST_F(Session, LossNoticeOncePerConnectionAndNoneForOurStop) {
  Start();
  NoticeWindow w;
  {
    CDevVodProtocol s;
    VOD_CONNECT_S c = Conn(dev->port(), "rec/1", "", "", w.win.GetHwnd());
    ASSERT_EQ(0, s.RTSP_Connect(&c));
    ASSERT_EQ(0, s.RTSP_MakeAuthentication());
    ASSERT_EQ(0, s.RTSP_MakeAVStream());
    dev->closeConnection(dev->record().connections.back().id);
    ASSERT_TRUE(WaitUntil([&] { return w.Count() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(RTP_RUNSTATE_IDLE, s.RTSP_GetRTPRunState());
    s.RTSP_PostPacketLossMsg();  // a second raise on the same connection posts nothing
    s.RTSP_DisConnect();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(1u, w.Count());
    EXPECT_EQ("rtsp://127.0.0.1/rec/1", w.notices[0].first);
    EXPECT_EQ(2, w.notices[0].second);
    // The posted text still reads after the session's stop and a new
    // connection.
    ASSERT_EQ(0, s.RTSP_Connect(&c));
    s.RTSP_DisConnect();
    EXPECT_STREQ("rtsp://127.0.0.1/rec/1", reinterpret_cast<const CString*>(w.lastText.load())->GetString());
  }
  {
    // A value set by the host goes as wParam with lParam 0; our own stop
    // while streaming raises nothing.
    CDevVodProtocol s;
    VOD_CONNECT_S c = Conn(dev->port(), "rec/2", "", "", w.win.GetHwnd());
    ASSERT_EQ(0, s.RTSP_Connect(&c));
    s.RTSP_SetMsgWnd(w.win.GetHwnd(), WM_PACKETLOSS, 7);
    ASSERT_EQ(0, s.RTSP_MakeAuthentication());
    ASSERT_EQ(0, s.RTSP_MakeAVStream());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.RTSP_DisConnect();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1u, w.Count());
    ASSERT_EQ(0, s.RTSP_Connect(&c));
    s.RTSP_SetMsgWnd(w.win.GetHwnd(), WM_PACKETLOSS, 7);
    ASSERT_EQ(0, s.RTSP_MakeAuthentication());
    dev->closeConnection(dev->record().connections.back().id);
    ASSERT_TRUE(WaitUntil([&] { return w.Count() >= 2; }));
    EXPECT_EQ("7", w.notices[1].first);
    EXPECT_EQ(0, w.notices[1].second);
  }
  {
    // Without a window nothing is posted, and the session still goes idle.
    CDevVodProtocol s;
    VOD_CONNECT_S c = Conn(dev->port(), "rec/3");
    ASSERT_EQ(0, s.RTSP_Connect(&c));
    ASSERT_EQ(0, s.RTSP_MakeAuthentication());
    dev->closeConnection(dev->record().connections.back().id);
    ASSERT_TRUE(WaitUntil([&] { return s.RTSP_GetRTPRunState() == RTP_RUNSTATE_IDLE; }));
    EXPECT_EQ(2u, w.Count());
  }
}

TEST_F(Session, KeepAliveCadenceAndFailures) {
  // 40x faster clock: 30 s of silence pass in 0.75 s.
  struct ClockGuard {
    ClockGuard() { NvsSetTestClock(1000, 40.0); }
    ~ClockGuard() { NvsClearTestClock(); }
  } clock;
  Start();
  std::atomic<int> failures{0};
  dev->setHook([&](int, const devicesim::Request& q, std::string& out) {
    if (q.method != "ANNOUNCE" || failures <= 0) return false;
    --failures;
    out = "RTSP/1.0 500 Internal Server Error\r\nCSeq: " + q.cseq() + "\r\n\r\n";
    return true;
  });
  NoticeWindow w;
  {
    CDevVodProtocol s;
    VOD_CONNECT_S c = Conn(dev->port(), "a", "", "", w.win.GetHwnd());
    ASSERT_EQ(0, s.RTSP_Connect(&c));
    ASSERT_EQ(0, s.RTSP_MakeAuthentication());
    ASSERT_TRUE(dev->waitRequests("ANNOUNCE", 3, std::chrono::milliseconds(8000)));
    auto r = dev->record();
    auto& t = r.connections.back().announceTimes;
    ASSERT_GE(t.size(), 3u);
    for (size_t i = 1; i < t.size(); ++i) {
      // In session seconds: 30 to 40, with a little room for the machine's
      // scheduling at 40x speed.
      double gap = (t[i] - t[i - 1]) * 40.0;
      EXPECT_GE(gap, 29.0);
      EXPECT_LE(gap, 44.0);
    }
    EXPECT_EQ(0u, w.Count());
    // Three failures and then a success: no notice.
    failures = 3;
    ASSERT_TRUE(dev->waitRequests("ANNOUNCE", r.count("ANNOUNCE") + 4, std::chrono::milliseconds(10000)));
    EXPECT_EQ(0u, w.Count());
    EXPECT_NE(RTP_RUNSTATE_IDLE, s.RTSP_GetRTPRunState());
    // Four in a row: one notice.
    failures = 4;
    ASSERT_TRUE(WaitUntil([&] { return w.Count() >= 1; }, 15000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(1u, w.Count());
    s.RTSP_DisConnect();
  }
}

TEST_F(Session, SecretsNeverReachTheTrace) {
  VodConfig cfg;
  cfg.user = "admin";
  cfg.password = "Pw-9x!q";
  StoredRecording echo = H264Rec();
  echo.contentBaseEcho = true;
  cfg.recording = echo;
  StoredRecording bad = echo;
  bad.dropKeys = {"a=videoformat:"};
  cfg.store["bad"] = bad;
  Start(cfg);
  TraceCapture trace;
  dev->setHook([](int, const devicesim::Request& q, std::string& out) {
    if (q.method == "GET_PARAMETER") {
      out = "RTSP/1.0 200 OK\r\ncseq: " + q.cseq() + "\r\nContent-Base: " + q.url + "\r\n\r\n";
      return true;
    }
    return false;
  });
  for (const char* name : {"good", "bad"}) {
    for (const char* pass : {"Pw-9x!q", "Pw-9x!q-wrong"}) {
      CDevVodProtocol s;
      s.RTSP_SetTimeOut(1);
      VOD_CONNECT_S c = Conn(dev->port(), name, "admin", pass);
      ASSERT_EQ(0, s.RTSP_Connect(&c));
      if (s.RTSP_MakeAuthentication() == 0 && s.RTSP_MakeAVStream() == 0) {
        s.RTSP_GetNowVideoFrame();
        dev->closeConnection(dev->record().connections.back().id);
        WaitUntil([&] { return s.RTSP_GetRTPRunState() == RTP_RUNSTATE_IDLE; });
      }
      s.RTSP_DisConnect();
    }
  }
  std::string all = trace.All();
  EXPECT_TRUE(trace.Has("Check CSeq Failed"));
  EXPECT_EQ(std::string::npos, all.find("Pw-9x!q")) << all;
}

}  // namespace
