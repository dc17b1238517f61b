// The device session end to end against the simulated device on loopback.
#include "CRTSPProtocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devicesim/device.h"
#include "devicesim/netns.h"
#include "platform/socket.h"
#include "platform/timer.h"

using namespace devicesim;

namespace {

// The session's receiving threads write these counters while the test thread reads them, so they
// are atomic. Tests declare a Packets before the session that uses it, so it is still alive when
// the session is destroyed.
struct Packets {
  std::atomic<int> video{0};
  std::atomic<int> audio{0};
  std::atomic<bool> closed{false};
  std::atomic<int> afterClose{0};
};

// Gets its Packets through pUser of the connect record. A non-zero isVideo counts as video, zero
// as audio.
unsigned OnRtp(unsigned char*, int, int isVideo, void* user) {
  Packets* p = static_cast<Packets*>(user);
  if (!p) return 0;  // a test that does not count packets
  if (p->closed.load()) p->afterClose++;
  (isVideo ? p->video : p->audio)++;
  return 0;
}

// Builds the direct form of the connect record. As the SETUP texts checked below show, transport 1
// is RTP interleaved in the RTSP connection, 0 is unicast UDP and 2 is multicast.
RTSP_CONNECT_S ConnRecord(uint16_t port, const char* stream, int transport, const char* user = "",
                      const char* pass = "", Packets* pk = nullptr) {
  RTSP_CONNECT_S r;
  std::memset(&r, 0, sizeof(r));
  r.stPreview.nConnectType = transport;
  r.stPreview.nPort = port;
  // snprintf cuts an overlong text and always terminates it, so a field without a terminator
  // cannot be made here; tests that need one overwrite the field with memset afterwards.
  std::snprintf(r.stPreview.szStreamName, sizeof(r.stPreview.szStreamName), "%s", stream);
  std::snprintf(r.stPreview.szDevIP, sizeof(r.stPreview.szDevIP), "%s", "127.0.0.1");
  std::snprintf(r.stPreview.szUserName, sizeof(r.stPreview.szUserName), "%s", user);
  std::snprintf(r.stPreview.szPassword, sizeof(r.stPreview.szPassword), "%s", pass);
  r.pfnRTPData = &OnRtp;
  r.pUser = pk;
  return r;
}

// Polls every 10 ms and returns as soon as the condition holds. The default of 5000 gives 500
// polls and then one last check, so a condition that comes true during the final sleep still
// counts. The real wait is somewhat longer than ms, since the sleeps are lower bounds.
bool WaitUntil(const std::function<bool()>& f, int ms = 5000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// Returns copies of the raw requests with this method, in the order the device recorded them. The
// list is empty if none has arrived yet, and at(0) then throws, so callers first wait for the
// request or for a step that needs its reply.
std::vector<std::string> RequestTexts(const Device& d, const std::string& method) {
  std::vector<std::string> out;
  for (const auto& r : d.record().requests)
    if (r.request.method == method) out.push_back(r.request.raw);
  return out;
}

// The device belongs to the fixture, so it outlives the sessions that are local to a test body:
// those are torn down while their peer still exists.
class Session : public ::testing::Test {
 protected:
  // Called by each test itself rather than from SetUp, so that a test can pass its own
  // configuration.
  void StartDevice(DeviceConfig cfg = {}) {
    dev.reset(new Device(cfg));
    dev->start();
  }
  std::unique_ptr<Device> dev;
};

}  // namespace

TEST(SessionObject, DefaultsAndSetters) {
  CRTSPProtocol s;
  EXPECT_EQ(RTP_RUNSTATE_IDLE, s.RTSP_GetRTPRunState());
  EXPECT_EQ(0, s.RTSP_GetLastError());
  EXPECT_EQ(5u, s.RTSP_GetTimeOut());
  EXPECT_EQ(8004, s.RTSP_GetABCPort());
  EXPECT_EQ(8006, s.RTSP_GetUpdatePort());
  EXPECT_EQ(80, s.RTSP_GetWebPort());
  EXPECT_EQ(1, s.RTSP_IsHasAudio());
  EXPECT_EQ(0, s.IsH264());
  EXPECT_EQ(0ul, s.GetFileDuration());
  EXPECT_TRUE(s.GetDescribeAck().IsEmpty());
  const RTSP_STATE_S& st = s.m_emRTSPState;
  EXPECT_EQ(720, st.nWidth);
  EXPECT_EQ(576, st.nHeight);
  EXPECT_EQ(25, st.nFrameRate);
  EXPECT_STREQ("MP4S", st.szCodec);
  EXPECT_EQ(1, st.nAudioChannels);
  EXPECT_EQ(8000, st.nAudioSampleRate);
  EXPECT_EQ(16, st.nAudioBits);
  EXPECT_EQ(7, st.nAudioCodec);
  EXPECT_EQ(-1, st.nConnectKind);
  EXPECT_EQ(1, st.emConnectType);

  // The rows build on each other, since one session runs through them in order. 0 is refused and
  // leaves the value alone: 5 stays 5 in the first row, 30 stays 30 in the last. 3 is accepted but
  // raised to the minimum of 5.
  struct {
    UINT in;
    int result;
    UINT after;
  } timeouts[] = {{0, 0, 5}, {3, 1, 5}, {5, 1, 5}, {30, 1, 30}, {0, 0, 30}};
  for (auto& t : timeouts) {
    EXPECT_EQ(t.result, s.RTSP_SetTimeOut(t.in)) << t.in;
    EXPECT_EQ(t.after, s.RTSP_GetTimeOut()) << t.in;
  }
  // Values that differ from the defaults, so that the reset by RTSP_DisConnect can be seen: the
  // message number goes from 0x500 back to 0x464, the user value and the task kind go to 0.
  EXPECT_EQ(1, s.RTSP_SetMsgWnd((HWND)0x1234, 0x500, 9));
  EXPECT_EQ(1, s.RTSP_SetTaskInfo(1, 77));
  EXPECT_EQ(0x500u, s.m_emRTSPState.nMsgID);
  EXPECT_EQ(0, s.RTSP_DisConnect());  // never connected: nothing sent
  EXPECT_EQ(0x464u, s.m_emRTSPState.nMsgID);
  EXPECT_EQ(0, s.m_emRTSPState.lMsgUser);
  EXPECT_EQ(0, s.m_emRTSPState.nTaskKind);
  EXPECT_EQ(30u, s.RTSP_GetTimeOut());  // survives the disconnect
  // Unlike a disconnect, this also puts the time-out back, from 30 to the default of 5.
  s.RTSP_InitResource();
  EXPECT_EQ(5u, s.RTSP_GetTimeOut());

  EXPECT_EQ(1, s.RTSP_SetRtspExt("?x=1"));
  // The suffix ends up in the DESCRIBE request line, where a CR LF would begin a header line of
  // its own, so such a text is refused with 0.
  EXPECT_EQ(0, s.RTSP_SetRtspExt("?x=1\r\nX-Injected: 1"));
}

TEST(SessionObject, TablesAndParams) {
  // Codes outside the tables yield a fixed text, not a null pointer, so the result can be printed
  // without a check.
  EXPECT_STREQ("Invalid Parameter", CRTSPProtocol::RTSP_Get_Status(450));
  EXPECT_STREQ("Invalid status code", CRTSPProtocol::RTSP_Get_Status(999));
  EXPECT_STREQ("CMD", CRTSPProtocol::RTSP_Get_Method(6));
  EXPECT_STREQ("Invalid Method", CRTSPProtocol::RTSP_Get_Method(12));
  CString v;
  int next = 0;
  // The text is 12 characters long. The search from 0 finds "a=" at 0 and its ";" at 3, so next
  // becomes 4, one past the end marker. The search from 4 passes over "b=2;", finds "a=" at 8 and
  // ";" at 11, and next becomes 12, where nothing is left to find.
  CString text("a=1;b=2;a=3;");
  EXPECT_EQ(1, CRTSPProtocol::GetParam(text, "a=", ";", v, 0, next));
  EXPECT_EQ(CString("1"), v);
  EXPECT_EQ(4, next);
  EXPECT_EQ(1, CRTSPProtocol::GetParam(text, "a=", ";", v, 4, next));
  EXPECT_EQ(CString("3"), v);
  EXPECT_EQ(12, next);
  EXPECT_EQ(0, CRTSPProtocol::GetParam(text, "a=", ";", v, 12, next));
  int n = 99;
  EXPECT_EQ(0, CRTSPProtocol::GetParam(CString("x=5"), "x=", ";", n));
  EXPECT_EQ(99, n);  // untouched when the end marker is missing
  // 4294967297 is 2^32 + 1, so 1 is left in 32 bits. The blank before the number is skipped.
  EXPECT_EQ(1, CRTSPProtocol::GetParam(CString("x= 4294967297;"), "x=", ";", n));
  EXPECT_EQ(1, n);  // wraps at 32 bits
  unsigned int u = 0;
  // The number ends at the first character that is not a digit, and the rest up to the end marker
  // is ignored.
  EXPECT_EQ(1, CRTSPProtocol::GetParam(CString("x=12ab;"), "x=", ";", u));
  EXPECT_EQ(12u, u);
}

TEST(SessionObject, ManySessionsShareOnePortMutex) {
  std::vector<std::thread> ts;
  // Sized in advance so that each thread writes an element of its own. No lock is needed, and the
  // joins come before the values are read.
  std::vector<HANDLE> seen(8);
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&seen, i] {
      CRTSPProtocol s;
      seen[i] = CRTSPProtocol::m_hMutex;
    });
  }
  for (auto& t : ts) t.join();
  for (HANDLE h : seen) EXPECT_EQ(seen[0], h);
  EXPECT_NE(nullptr, seen[0]);
}

// Without a user name the request URL carries the port; with one it carries the credentials and no
// port. The colon after the user name stays even when the password is empty.
TEST_F(Session, UrlFormsAndHostText) {
  StartDevice();
  struct Case {
    const char* user;
    const char* pass;
    std::string urlFmt;
  } cases[] = {
      {"", "", "rtsp://127.0.0.1:%d/ch0"},
      {"u", "", "rtsp://u:@127.0.0.1/ch0"},
      {"u", "p", "rtsp://u:p@127.0.0.1/ch0"},
  };
  for (const Case& c : cases) {
    // Starts each round with an empty record, so that at(0) below is the DESCRIBE of this session
    // and not that of the round before.
    dev->clearRecord();
    CRTSPProtocol s;
    RTSP_CONNECT_S r = ConnRecord(dev->port(), "ch0", 1, c.user, c.pass);
    ASSERT_EQ(0, s.RTSP_Connect(&r));
    // The URL handed to callers holds neither the port nor the credentials, whatever the request
    // line contains.
    EXPECT_EQ(CString("rtsp://127.0.0.1/ch0"), s.RTSP_GetURL());
    s.RTSP_MakeAuthentication();
    ASSERT_TRUE(dev->waitRequests("DESCRIBE", 1));
    char url[300];
    // The two formats with credentials have no %d; printf functions ignore surplus arguments, so
    // one call serves the three cases.
    std::snprintf(url, sizeof(url), c.urlFmt.c_str(), dev->port());
    std::string want = std::string("DESCRIBE ") + url +
                       " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\nUser-Agent: Morvel NVS\r\n\r\n";
    EXPECT_EQ(want, RequestTexts(*dev, "DESCRIBE").at(0)) << c.user << "/" << c.pass;
    s.RTSP_DisConnect();
  }
  // CR, LF in any text field: refused before any socket exists.
  const char* bad[] = {"ch0\r\nX: 1", "ch0\n"};
  for (const char* b : bad) {
    dev->clearRecord();
    CRTSPProtocol s;
    // The same bad text is tried first as the stream name and then as the password.
    RTSP_CONNECT_S r = ConnRecord(dev->port(), b, 1);
    EXPECT_EQ(RET_RTSPERR_PARAM, s.RTSP_Connect(&r));
    RTSP_CONNECT_S r2 = ConnRecord(dev->port(), "ch0", 1, "u", b);
    EXPECT_EQ(RET_RTSPERR_PARAM, s.RTSP_Connect(&r2));
    EXPECT_EQ(-1, s.m_emRTSPState.hSocketRTSP);
  }
  // A field without a terminator within its 260 characters.
  size_t before = dev->record().connections.size();
  CRTSPProtocol s;
  RTSP_CONNECT_S r = ConnRecord(dev->port(), "ch0", 1);
  // Fills the whole array, including the last character, so no terminator remains from the zeroed
  // record.
  std::memset(r.stPreview.szUserName, 'a', sizeof(r.stPreview.szUserName));
  EXPECT_EQ(RET_RTSPERR_PARAM, s.RTSP_Connect(&r));
  // Leaves time for a connection that should not have been made to show up in the device's record
  // before the counts are compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(before, dev->record().connections.size());
  EXPECT_EQ(RET_RTSPERR_PARAM, s.RTSP_Connect(nullptr));
  EXPECT_EQ(RET_RTSPERR_PARAM, s.RTSP_GetLastError());
}

TEST_F(Session, DescribeSuffixAndDdnsHost) {
  StartDevice();
  CRTSPProtocol s;
  ASSERT_EQ(1, s.RTSP_SetRtspExt("?profile=main"));
  RTSP_CONNECT_S r = ConnRecord(dev->port(), "ch0", 1, "u", "p");
  // The DDNS host is dialled, but the URL keeps the device address.
  std::snprintf(r.stPreview.szDevIP, sizeof(r.stPreview.szDevIP), "%s", "10.9.8.7");
  std::snprintf(r.stPreview.szDDNS, sizeof(r.stPreview.szDDNS), "%s", "127.0.0.1");
  ASSERT_EQ(0, s.RTSP_Connect(&r));
  s.RTSP_MakeAuthentication();
  ASSERT_TRUE(dev->waitRequests("DESCRIBE", 1));
  // A result of 0 from find means the request begins with this text. The suffix stands directly
  // behind the stream name.
  EXPECT_EQ(0u, RequestTexts(*dev, "DESCRIBE").at(0).find("DESCRIBE rtsp://u:p@10.9.8.7/ch0?profile=main RTSP/1.0\r\n"));
}

namespace {
// Takes the place of name resolution through NvsSetResolveHook. The non-zero result reports
// failure, and the address is left unwritten.
int FailResolve(const char*, uint32_t*) { return -2; }
}  // namespace

TEST_F(Session, ConnectFailures) {
  // A closed port: the refusal is seen at once.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = NvsMakeAddr(htonl(INADDR_LOOPBACK), 0);
  // Port 0 lets the kernel pick a free port, getsockname reads back which one, and close releases
  // it again. The number then belongs to no listener, and a connect to it is refused.
  bind(probe, (sockaddr*)&a, sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(probe, (sockaddr*)&a, &len);
  close(probe);
  {
    CRTSPProtocol s;
    RTSP_CONNECT_S r = ConnRecord(ntohs(a.sin_port), "ch0", 1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(RET_RTSPERR_CONNECT, s.RTSP_Connect(&r));
    // Two seconds lie well below the default time-out of 5, so the test fails if the session waits
    // out the time-out instead of noticing the refusal.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(RET_RTSPERR_CONNECT, s.RTSP_GetLastError());
  }
  // A name that does not resolve (through the resolver seam: no query
  // leaves the machine): 1001, not kept as the last error.
  {
    // The hook is not part of the session object, so it has to be taken out again at the end of
    // the block or later tests would resolve through it. The checks in between are EXPECTs, which
    // carry on after a failure and so reach that line.
    NvsSetResolveHook(&FailResolve);
    CRTSPProtocol s;
    RTSP_CONNECT_S r = ConnRecord(554, "ch0", 1);
    std::snprintf(r.stPreview.szDDNS, sizeof(r.stPreview.szDDNS), "%s", "camera.example");
    EXPECT_EQ(RET_RTSPERR_PARAM, s.RTSP_Connect(&r));
    EXPECT_EQ(0, s.RTSP_GetLastError());
    NvsSetResolveHook(nullptr);
  }
  // A listener that never accepts, with a full backlog: the connect times
  // out after the (sped-up) session time-out.
  {
    DeviceConfig cfg;
    cfg.accept = AcceptMode::Never;
    cfg.backlog = 0;
    StartDevice(cfg);
    std::vector<int> fillers;
    // These connections take up the listener's queue. As nothing accepts them, the session's own
    // attempt gets no answer and has to run into its time-out.
    for (int i = 0; i < 4; ++i) {
      int f = socket(AF_INET, SOCK_STREAM, 0);
      NvsConnectTimeout(f, NvsMakeAddr(htonl(INADDR_LOOPBACK), dev->port()), 200);
      fillers.push_back(f);
    }
    NvsSetTestClock(0x10000, 20.0);
    CRTSPProtocol s;
    RTSP_CONNECT_S r = ConnRecord(dev->port(), "ch0", 1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(RET_RTSPERR_CONNECT, s.RTSP_Connect(&r));
    // The limit of 3 seconds is below the unscaled 5 second time-out, so this holds only if the
    // wait follows the test clock.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    NvsClearTestClock();
    for (int f : fillers) close(f);
  }
}

TEST_F(Session, DescribeVariantsFillTheFields) {
  DeviceConfig cfg;
  Profile h264;
  cfg.profile = h264;
  // Most profiles are copies of the H.264 one with a single change, so a differing result in the
  // table can be traced to that change.
  Profile noRate = h264;
  noRate.sdp.framerate = false;
  Profile noSize = h264;
  noSize.sdp.framesize = false;
  Profile otherPort = h264;
  // The size line is still sent here, yet the table expects the assumed 352x288, the same as for a
  // description without one.
  otherPort.sdp.videoPort = 1234;
  Profile mpeg4;
  mpeg4.video.codec = VideoCodec::MPEG4;
  mpeg4.video.width = 320;  // not the 352x288 assumed without a size line
  mpeg4.video.height = 240;
  mpeg4.sdp.ownMpeg4Config = true;
  Profile mjpeg;
  mjpeg.video.codec = VideoCodec::MJPEG;
  Profile amr = h264;
  amr.audio.codec = AudioCodec::AMR;
  Profile silent = h264;
  silent.audio.codec = AudioCodec::None;
  Profile noComma = h264;
  noComma.sdp.spropComma = false;
  cfg.streams = {{"h264", h264},   {"norate", noRate}, {"nosize", noSize}, {"port", otherPort},
                 {"mpeg4", mpeg4}, {"mjpeg", mjpeg},   {"amr", amr},       {"silent", silent},
                 {"nocomma", noComma}};
  StartDevice(cfg);
  // The field sps tells whether both parameter sets are expected. "nocomma" is still recognised as
  // H.264 but yields neither set. "norate" expects 10 and not the initial 25, so describing the
  // stream must write the fallback rate. "silent" keeps the initial audio codec 7; only
  // RTSP_IsHasAudio shows that there is no audio.
  struct Case {
    const char* stream;
    int enc;
    int fps;
    int w;
    int h;
    int h264;
    bool sps;
    int audioCodec;
    int hasAudio;
  } cases[] = {
      {"h264", 2, 25, 704, 576, 1, true, 7, 1},   {"norate", 2, 10, 704, 576, 1, true, 7, 1},
      // Without a size line (or its payload type) 352x288 is assumed, and
      // the H.264 parameter sets are still read.
      {"nosize", 2, 25, 352, 288, 1, true, 7, 1}, {"port", 2, 25, 352, 288, 1, true, 7, 1},
      {"mjpeg", 5, 25, 704, 576, 0, false, 7, 1}, {"amr", 2, 25, 704, 576, 1, true, 151, 1},
      {"silent", 2, 25, 704, 576, 1, true, 7, 0}, {"nocomma", 2, 25, 704, 576, 1, false, 7, 1},
  };
  for (const Case& c : cases) {
    CRTSPProtocol s;
    RTSP_CONNECT_S r = ConnRecord(dev->port(), c.stream, 1);
    ASSERT_EQ(0, s.RTSP_Connect(&r)) << c.stream;
    ASSERT_EQ(0, s.RTSP_MakeAuthentication()) << c.stream;
    const RTSP_STATE_S& st = s.m_emRTSPState;
    EXPECT_EQ(c.enc, st.emVEncFormat) << c.stream;
    EXPECT_EQ(c.fps, st.nFrameRate) << c.stream;
    EXPECT_EQ(c.w, st.nWidth) << c.stream;
    EXPECT_EQ(c.h, st.nHeight) << c.stream;
    EXPECT_EQ(c.h264, s.IsH264()) << c.stream;
    // The stored sets begin with a 4-byte start code, so a length above 4 means that NAL unit
    // bytes follow it.
    EXPECT_EQ(c.sps, s.m_nSPSLen > 4) << c.stream;
    EXPECT_EQ(c.sps, s.m_nPPSLen > 4) << c.stream;
    if (c.sps) {
      EXPECT_EQ(0, std::memcmp(s.m_szSPS, "\0\0\0\1", 4));
      // The NAL unit type is in the low five bits: 0x67 gives 7, a sequence parameter set, and
      // 0x68 gives 8, a picture parameter set. The mask drops just the top bit, so the two
      // reference bits are compared as well.
      EXPECT_EQ(0x67, s.m_szSPS[4] & 0x7F) << "an SPS NAL unit";
      EXPECT_EQ(0x68, s.m_szPPS[4] & 0x7F) << "a PPS NAL unit";
    }
    EXPECT_EQ(c.audioCodec, st.nAudioCodec) << c.stream;
    EXPECT_EQ(c.hasAudio, s.RTSP_IsHasAudio()) << c.stream;
    EXPECT_EQ(RTP_RUNSTATE_AUTHENTICATED, s.RTSP_GetRTPRunState());
    EXPECT_FALSE(s.GetDescribeAck().IsEmpty());
    s.RTSP_DisConnect();
  }
  // MPEG-4 with its size only in the configuration; and a reused object
  // that described H.264 before reports MPEG-4 correctly.
  CRTSPProtocol s;
  RTSP_CONNECT_S r = ConnRecord(dev->port(), "h264", 1);
  ASSERT_EQ(0, s.RTSP_Connect(&r));
  ASSERT_EQ(0, s.RTSP_MakeAuthentication());
  EXPECT_EQ(1, s.IsH264());
  s.RTSP_DisConnect();
  r = ConnRecord(dev->port(), "mpeg4", 1);
  ASSERT_EQ(0, s.RTSP_Connect(&r));
  ASSERT_EQ(0, s.RTSP_MakeAuthentication());
  EXPECT_EQ(4, s.m_emRTSPState.emVEncFormat);
  EXPECT_EQ(0, s.IsH264());
  EXPECT_EQ(320, s.m_emRTSPState.nWidth);
  EXPECT_EQ(240, s.m_emRTSPState.nHeight);
}

TEST_F(Session, DescribeSplitOverDelayedWrites) {
  DeviceConfig cfg;
  StartDevice(cfg);
  Faults f;
  // The reply comes in pieces of 200 bytes, 30 ms apart, so the session has to go on reading until
  // the description is complete. Parsing the first piece alone would lose fields that come later
  // in the text.
  f.shaping.pieceBytes = 200;
  f.shaping.gapMs = 30;
  dev->setFaults(f);
  CRTSPProtocol s;
  RTSP_CONNECT_S r = ConnRecord(dev->port(), "ch0", 1);
  ASSERT_EQ(0, s.RTSP_Connect(&r));
  ASSERT_EQ(0, s.RTSP_MakeAuthentication());
  EXPECT_EQ(2, s.m_emRTSPState.emVEncFormat);
  EXPECT_EQ(704, s.m_emRTSPState.nWidth);
  EXPECT_EQ(25, s.m_emRTSPState.nFrameRate);
  EXPECT_GT(s.m_nSPSLen, 4);
}

TEST_F(Session, AuthenticationResults) {
  DeviceConfig cfg;
  cfg.user = "admin";
  cfg.password = "secret";
  StartDevice(cfg);
  {
    CRTSPProtocol s;
    RTSP_CONNECT_S r = ConnRecord(dev->port(), "ch0", 1, "admin", "wrong");
    // Connecting succeeds even with the wrong password, because the credentials are first sent
    // with DESCRIBE.
    ASSERT_EQ(0, s.RTSP_Connect(&r));
    EXPECT_EQ(RET_RTSPERR_AUTH, s.RTSP_MakeAuthentication());
    EXPECT_EQ(RET_RTSPERR_AUTH, s.RTSP_GetLastError());
    EXPECT_EQ(RTP_RUNSTATE_IDLE, s.RTSP_GetRTPRunState());
    EXPECT_TRUE(s.GetDescribeAck().IsEmpty());
    // Without a successful description the stream cannot be set up, and the call reports the
    // authentication error again.
    EXPECT_EQ(RET_RTSPERR_AUTH, s.RTSP_MakeAVStream());
  }
  {
    // The rule replaces the device's normal answer to DESCRIBE. The credentials are right this
    // time, so the failure comes from the reply's content.
    Rule rule;
    rule.method = "DESCRIBE";
    // "200 OK" without "application/sdp" anywhere: 1033.
    rule.reply.body = "no description\r\n";
    rule.reply.dropHeaders = {"Content-Type"};
    dev->addRule(rule);
    CRTSPProtocol s;
    RTSP_CONNECT_S r = ConnRecord(dev->port(), "ch0", 1, "admin", "secret");
    ASSERT_EQ(0, s.RTSP_Connect(&r));
    EXPECT_EQ(1033, s.RTSP_MakeAuthentication());
    EXPECT_TRUE(s.GetDescribeAck().IsEmpty());
    dev->clearRules();
  }
}

TEST_F(Session, StreamsOverTcpAndUdpReachTheCallback) {
  DeviceConfig cfg;
  cfg.sessionId = "5D3F";  // the device's id; the session keeps the reply's text lower-cased
  StartDevice(cfg);
  // One device serves both transports in turn, with a new session and a cleared record for each.
  for (int transport : {1, 0}) {
    dev->clearRecord();
    Packets pk;
    CRTSPProtocol s;
    RTSP_CONNECT_S r = ConnRecord(dev->port(), "ch0", transport, "", "", &pk);
    ASSERT_EQ(0, s.RTSP_Connect(&r));
    ASSERT_EQ(0, s.RTSP_MakeAuthentication());
    ASSERT_EQ(0, s.RTSP_MakeAVStream()) << transport;
    EXPECT_EQ(RTP_RUNSTATE_STREAMING, s.RTSP_GetRTPRunState());
    EXPECT_TRUE(WaitUntil([&] { return pk.video > 10 && pk.audio > 3; })) << transport;
    auto setups = RequestTexts(*dev, "SETUP");
    // One SETUP per track, video first and audio second. The sequence numbers checked in this test
    // follow from that: DESCRIBE 1, SETUP 2 and 3, PLAY 4, TEARDOWN 5.
    ASSERT_EQ(2u, setups.size());
    const RTSP_STATE_S& st = s.m_emRTSPState;
    char want[512];
    if (transport == 1) {
      std::snprintf(want, sizeof(want),
                    "SETUP rtsp://127.0.0.1:%d/ch0/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: "
                    "RTP/AVP/TCP;unicast;interleaved=0-1\r\nUser-Agent: Morvel NVS \r\n\r\n",
                    dev->port());
      EXPECT_EQ(want, setups[0]);
      // Over TCP the video shares the RTSP connection as channels 0-1 and the audio as 2-3, so no
      // separate RTP socket is opened.
      EXPECT_EQ(-1, st.hSocketRTPV);
      EXPECT_NE(std::string::npos, setups[1].find("interleaved=2-3\r\n"));
    } else {
      // Four consecutive ports are used: p and p + 1 for the video's RTP and RTCP, p + 2 and p + 3
      // for the audio's.
      int p = st.nLocalVideoPort;
      EXPECT_EQ(p + 2, st.nLocalAudioPort);
      std::snprintf(want, sizeof(want), "Transport: RTP/AVP;unicast;client_port=%d-%d\r\nUser-Agent: Morvel NVS \r\n\r\n",
                    p, p + 1);
      EXPECT_NE(std::string::npos, setups[0].find(want));
      std::snprintf(want, sizeof(want), "client_port=%d-%d\r\n", p + 2, p + 3);
      EXPECT_NE(std::string::npos, setups[1].find(want));
    }
    // The audio SETUP carries the video reply's session text right after
    // "Session:"; PLAY and TEARDOWN have one blank more.
    const std::string sess = " 5d3f;timeout=60";
    EXPECT_EQ(sess, st.szSession);
    EXPECT_NE(std::string::npos, setups[1].find("\r\nSession:" + sess + "\r\n"));
    auto plays = RequestTexts(*dev, "PLAY");
    ASSERT_EQ(1u, plays.size());
    char play[512];
    std::snprintf(play, sizeof(play), "PLAY rtsp://127.0.0.1:%d/ch0 RTSP/1.0\r\nCSeq: 4\r\nSession: %s\r\nRange: npt=0-\r\n\r\n",
                  dev->port(), sess.c_str());
    EXPECT_EQ(play, plays[0]);
    EXPECT_EQ(0, s.RTSP_DisConnect());
    pk.closed = true;
    // Sampled right after the disconnect has returned. A callback still running or starting later
    // would raise the sum during the 200 ms pause.
    int after = pk.video + pk.audio;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(after, pk.video + pk.audio) << "no callback after RTSP_DisConnect returns";
    ASSERT_TRUE(dev->waitRequests("TEARDOWN", 1));
    char td[512];
    std::snprintf(td, sizeof(td),
                  "TEARDOWN rtsp://127.0.0.1:%d/ch0 RTSP/1.0\r\nCSeq: 5\r\nSession: %s\r\nUser-Agent: Morvel NVS "
                  "\r\nContent-Length:0\r\n\r\n",
                  dev->port(), sess.c_str());
    EXPECT_EQ(td, RequestTexts(*dev, "TEARDOWN").at(0));
    // The counter starts over, so the next connection of the same object begins with CSeq 1 again.
    EXPECT_EQ(1, s.m_emRTSPState.nCSeq);
  }
}

TEST_F(Session, UdpFromAForeignSenderIsDropped) {
  DeviceConfig cfg;
  // With no audio and no pictures from the device, the two packets sent by hand below are the only
  // ones that can be counted.
  cfg.profile.audio.codec = AudioCodec::None;
  cfg.frameLimit = 0;  // no pictures of its own
  StartDevice(cfg);
  Packets pk;
  CRTSPProtocol s;
  RTSP_CONNECT_S r = ConnRecord(dev->port(), "ch0", 0, "", "", &pk);
  ASSERT_EQ(0, s.RTSP_Connect(&r));
  ASSERT_EQ(0, s.RTSP_MakeAuthentication());
  ASSERT_EQ(0, s.RTSP_MakeAVStream());
  int conn = dev->record().connections.back().id;
  // The first byte, 0x80, has the RTP version 2 in its top two bits and no extension or
  // contributing sources. The 20 bytes are thus a 12-byte header and 8 bytes of payload.
  std::string rtp(20, '\x80');
  // The foreign packet goes first. Once the genuine one has been counted and another 100 ms have
  // passed, a wrongly accepted foreign packet would show as a count of 2.
  dev->sendUdp(conn, 0, rtp, "127.0.0.2");
  dev->sendUdp(conn, 0, rtp);
  EXPECT_TRUE(WaitUntil([&] { return pk.video >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(1, pk.video.load());
  s.RTSP_DisConnect();
}

TEST_F(Session, PauseSeekAndStaleReplies) {
  StartDevice();
  Packets pk;
  CRTSPProtocol s;
  RTSP_CONNECT_S r = ConnRecord(dev->port(), "ch0", 1, "", "", &pk);
  ASSERT_EQ(0, s.RTSP_Connect(&r));
  ASSERT_EQ(0, s.RTSP_MakeAuthentication());
  ASSERT_EQ(0, s.RTSP_MakeAVStream());
  // Sends PAUSE without reading the answer, which therefore still lies ahead of the replies that
  // the seek below waits for.
  EXPECT_EQ(0, s.RTSP_StopPlay());  // its reply is skipped later
  auto t0 = std::chrono::steady_clock::now();
  // The seek sends a PAUSE of its own and then a PLAY from the new position, hence two PAUSE and
  // two PLAY requests in total. Success is 1 here, while RTSP_StopPlay reports it as 0.
  EXPECT_EQ(1, s.SeekToDuration(120));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << "a stale reply costs no extra wait";
  auto pauses = RequestTexts(*dev, "PAUSE");
  ASSERT_EQ(2u, pauses.size());
  char want[256];
  std::snprintf(want, sizeof(want), "PAUSE rtsp://127.0.0.1:%d/ch0 RTSP/1.0\r\nCSeq: 5\r\nContent-Length:0\r\n\r\n",
                dev->port());
  EXPECT_EQ(want, pauses[0]);
  ASSERT_TRUE(dev->waitRequests("PLAY", 2));
  EXPECT_NE(std::string::npos, RequestTexts(*dev, "PLAY").at(1).find("Range: npt=120-\r\n"));
  EXPECT_EQ(120, dev->record().connections.back().nptStart);
  s.RTSP_DisConnect();
}

namespace {

// Counts the two events separately, so the test can tell which of them a close by the device
// raises.
struct CloseProbe : IRtspEvent {
  std::atomic<int> losses{0};
  std::atomic<int> closed{0};
  void OnPacketLoss() override { losses++; }
  void OnSocketClosedByServer() override { closed++; }
};

std::atomic<int> g_notices{0};
// Counts just the loss notice, the default message number 0x464 with lParam 2; other messages pass
// uncounted.
long OnNotice(long, long message, long, long lParam, void*) {
  if (message == 0x464 && lParam == 2) g_notices++;
  return 0;
}

}  // namespace

TEST_F(Session, DeviceCloseRaisesTheNoticeOnce) {
  StartDevice();
  CloseProbe probe;
  // The counter is global and keeps its value between runs of the test in one process, as with
  // --gtest_repeat.
  g_notices = 0;
  CRTSPProtocol s;
  s.SetRtspEvent(&probe);
  s.RTSP_SetNetMessageCallBack(&OnNotice, nullptr, 3);
  RTSP_CONNECT_S r = ConnRecord(dev->port(), "ch0", 1);
  ASSERT_EQ(0, s.RTSP_Connect(&r));
  ASSERT_EQ(0, s.RTSP_MakeAuthentication());
  ASSERT_EQ(0, s.RTSP_MakeAVStream());
  dev->closeConnection(dev->record().connections.back().id);
  EXPECT_TRUE(WaitUntil([&] { return probe.losses >= 1; }));
  EXPECT_EQ(RTP_RUNSTATE_IDLE, s.RTSP_GetRTPRunState());
  s.RTSP_PostPacketLossMsg();  // a second loss: OnPacketLoss again, no second notice
  // One loss from the closed connection and one from the direct call. The count is read without
  // waiting, so the event must be raised before RTSP_PostPacketLossMsg returns.
  EXPECT_EQ(2, probe.losses.load());
  EXPECT_EQ(1, g_notices.load());
  s.RTSP_DisConnect();
  // A connection closed by the device is reported through OnPacketLoss; the other event stays
  // silent throughout.
  EXPECT_EQ(0, probe.closed.load());
}

namespace {

struct SelfStopper {
  CRTSPProtocol* s = nullptr;
  std::atomic<int> calls{0};
  std::atomic<bool> stopped{false};
};

// exchange returns the old value, so exactly one call performs the stop even if callbacks overlap.
// The flag is set before RTSP_DisConnect runs: a true value means that the stop has begun, not
// that it has finished.
unsigned StopInsideCallback(unsigned char*, int, int, void* user) {
  SelfStopper* st = static_cast<SelfStopper*>(user);
  st->calls++;
  if (!st->stopped.exchange(true)) {
    // This runs on the session's own receiving thread. A thread cannot join itself, so the
    // disconnect must return without waiting for it.
    st->s->RTSP_DisConnect();
    st->s->RTSP_InitResource();
  }
  return 0;
}

}  // namespace

TEST_F(Session, StopFromInsideTheDataCallback) {
  StartDevice();
  for (int transport : {1, 0}) {
    SelfStopper st;
    CRTSPProtocol s;
    st.s = &s;
    RTSP_CONNECT_S r = ConnRecord(dev->port(), "ch0", transport);
    r.pfnRTPData = &StopInsideCallback;
    r.pUser = &st;
    ASSERT_EQ(0, s.RTSP_Connect(&r));
    ASSERT_EQ(0, s.RTSP_MakeAuthentication());
    // Over UDP the first packet can come before the PLAY reply is read; the
    // stop from the callback then ends the set-up too, so either result is
    // right here.
    int res = s.RTSP_MakeAVStream();
    EXPECT_TRUE(res == 0 || st.stopped.load()) << res;
    EXPECT_TRUE(WaitUntil([&] { return st.stopped.load(); }));
    // The session can be connected again; the old threads are joined then.
    RTSP_CONNECT_S r2 = ConnRecord(dev->port(), "ch0", 1);
    ASSERT_EQ(0, s.RTSP_Connect(&r2));
    ASSERT_EQ(0, s.RTSP_MakeAuthentication());
    EXPECT_EQ(0, s.RTSP_DisConnect());
  }
}

TEST_F(Session, DestructorWhileTheDeviceSends) {
  StartDevice();
  for (int i = 0; i < 3; ++i) {
    Packets pk;
    // On the heap, so that the session can be destroyed at a chosen moment while its Packets lives
    // on and can still be compared.
    auto* s = new CRTSPProtocol();
    // i % 2 gives UDP, TCP and UDP again over the three rounds.
    RTSP_CONNECT_S r = ConnRecord(dev->port(), "ch0", i % 2, "", "", &pk);
    ASSERT_EQ(0, s->RTSP_Connect(&r));
    ASSERT_EQ(0, s->RTSP_MakeAuthentication());
    ASSERT_EQ(0, s->RTSP_MakeAVStream());
    WaitUntil([&] { return pk.video > 2; });
    // There is no RTSP_DisConnect before this, so the destructor itself has to end the callbacks
    // before it returns.
    delete s;
    int after = pk.video + pk.audio;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(after, pk.video + pk.audio);
  }
}

TEST_F(Session, ThroughARecorder) {
  DeviceConfig cfg;
  cfg.persona = Persona::Recorder;
  StartDevice(cfg);
  Packets pk;
  CRTSPProtocol s;
  RTSP_CONNECT_S r;
  std::memset(&r, 0, sizeof(r));
  // Credentials in the direct part never reach the recorder's URL.
  std::snprintf(r.stPreview.szUserName, 260, "%s", "admin");
  std::snprintf(r.stPreview.szPassword, 260, "%s", "secret");
  // The recorder form has its own address, stream name, port and transport in stNvr; the direct
  // part stays zero apart from the credentials.
  std::snprintf(r.stNvr.szNvrIP, 260, "%s", "127.0.0.1");
  std::snprintf(r.stNvr.szStreamName, 260, "%s", "ch3");
  r.stNvr.nPort = dev->port();
  r.stNvr.nConnectType = 1;
  r.pfnRTPData = &OnRtp;
  r.pUser = &pk;
  ASSERT_EQ(0, s.RTSP_Nvr_Connect(&r));
  EXPECT_EQ(1, s.m_emRTSPState.nConnectKind);
  EXPECT_EQ(CString("rtsp://127.0.0.1/ch3"), s.RTSP_GetURL());
  ASSERT_EQ(0, s.RTSP_MakeAuthentication());
  ASSERT_EQ(0, s.RTSP_MakeAVStream());
  EXPECT_TRUE(WaitUntil([&] { return pk.video > 5; }));
  // The recorder's request URL leaves out the port even without credentials, whereas the direct
  // form without a user name includes it.
  EXPECT_EQ(0u, RequestTexts(*dev, "DESCRIBE").at(0).find("DESCRIBE rtsp://127.0.0.1/ch3 RTSP/1.0\r\n"));
  s.RTSP_DisConnect();
}

namespace {
// Reports success for every name, with the address in network byte order.
int ResolveToLoopback(const char*, uint32_t* addr) {
  *addr = htonl(INADDR_LOOPBACK);
  return 0;
}
}  // namespace

TEST_F(Session, RecorderRecordFieldsAreChecked) {
  // Each text field of the recorder form is refused with a line break or
  // without a terminator, before any socket exists.
  StartDevice();
  // The lambdas capture nothing, so they convert to plain function pointers. Each one spoils a
  // single field.
  struct Case {
    const char* what;
    void (*spoil)(NVR_CONNECT_S&);
  } cases[] = {
      {"stream name", [](NVR_CONNECT_S& n) { std::snprintf(n.szStreamName, 260, "%s", "ch3\r\nX: 1"); }},
      {"recorder address", [](NVR_CONNECT_S& n) { std::snprintf(n.szNvrIP, 260, "%s", "127.0.0.1\n"); }},
      {"alternative host", [](NVR_CONNECT_S& n) { std::snprintf(n.szDDNS, 260, "%s", "rec.example\r\nX: 1"); }},
      {"unterminated host", [](NVR_CONNECT_S& n) { std::memset(n.szDDNS, 'a', sizeof(n.szDDNS)); }},
  };
  // Any name resolves to this machine, so only the field check can refuse.
  NvsSetResolveHook(&ResolveToLoopback);
  for (const Case& c : cases) {
    size_t before = dev->record().connections.size();
    CRTSPProtocol s;
    RTSP_CONNECT_S r;
    std::memset(&r, 0, sizeof(r));
    std::snprintf(r.stNvr.szNvrIP, 260, "%s", "127.0.0.1");
    std::snprintf(r.stNvr.szStreamName, 260, "%s", "ch3");
    r.stNvr.nPort = dev->port();
    r.stNvr.nConnectType = 1;
    // The record is valid up to this point, so a refusal can be put down to the one field changed
    // here.
    c.spoil(r.stNvr);
    EXPECT_EQ(RET_RTSPERR_PARAM, s.RTSP_Nvr_Connect(&r)) << c.what;
    EXPECT_EQ(-1, s.m_emRTSPState.hSocketRTSP) << c.what;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(before, dev->record().connections.size()) << c.what;
  }
  NvsSetResolveHook(nullptr);
}

// The body reports through its return value: each step has its own number from 10 to 16, so a
// failing status names the step that went wrong. It starts its own device inside the namespace, as
// the test does not use the fixture.
TEST(SessionMulticast, InAPrivateNamespace) {
  NetnsResult res = runInPrivateNetns([]() -> int {
    Device dev;
    dev.start();
    Packets pk;
    CRTSPProtocol s;
    RTSP_CONNECT_S r = ConnRecord(dev.port(), "ch0", 2, "", "", &pk);
    if (s.RTSP_Connect(&r) != 0) return 10;
    if (s.RTSP_MakeAuthentication() != 0) return 11;
    if (s.RTSP_MakeAVStream() != 0) return 12;
    // For multicast the local ports are the fixed 5000 and 5002, and the SETUP requests below must
    // name the same pairs.
    if (s.m_emRTSPState.nLocalVideoPort != 5000 || s.m_emRTSPState.nLocalAudioPort != 5002) return 13;
    if (!NvsIsDottedIPv4(s.m_emRTSPState.szMulticastIP)) return 14;
    if (!WaitUntil([&] { return pk.video > 5 && pk.audio > 1; })) return 15;
    auto setups = RequestTexts(dev, "SETUP");
    if (setups.size() != 2 || setups[0].find("RTP/AVP;multicast;client_port=5000-5001\r\n") == std::string::npos ||
        setups[1].find("client_port=5002-5003\r\n") == std::string::npos)
      return 16;
    s.RTSP_DisConnect();
    return 0;
  });
  // A machine that does not permit such a namespace skips the test instead of failing it. The
  // status is looked at only when the body has run.
  if (!res.ran) GTEST_SKIP() << "no private network namespace: " << res.reason;
  EXPECT_EQ(0, res.status);
}
