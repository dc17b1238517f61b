// The session's services end to end against the simulated device: device
// events and notices, the command channel and reply pairing, capability,
// keep-alive, UDP receive and RTP time-out, the RTCP answer and the
// recordings search.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CRTSPProtocol.h"
#include "CRtcpSession.h"
#include "CTraceViewer.h"
#include "NVSMessages.h"
#include "devicesim/device.h"
#include "devicesim/media.h"
#include "platform/socket.h"
#include "platform/timer.h"
#include "platform/window.h"
#include "platform/testhooks.h"

using namespace devicesim;

// Reads the session's private thread handles.
class CRTSPProtocolTestPeer {
 public:
  static bool HasThread(CRTSPProtocol& s, int which) {
    HANDLE h[] = {s.m_hThreadRTSP, s.m_hThreadRTPV, s.m_hThreadRTPA, s.m_hThreadHeart};
    return h[which] != nullptr && WaitForSingleObject(h[which], 0) == WAIT_TIMEOUT;
  }
};

namespace {

enum { kThreadRtsp = 0, kThreadRtpV = 1, kThreadRtpA = 2, kThreadHeart = 3 };

bool WaitUntil(const std::function<bool()>& f, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Everything the session hands to its callbacks.
struct Sink {
  std::mutex mu;
  std::vector<std::pair<unsigned, unsigned>> alarms;
  struct Net {
    long id, msg, w, l;
    std::string text;
  };
  std::vector<Net> nets;
  std::vector<std::string> tp;
  std::vector<std::pair<int, int>> rtp;  // (length, isVideo)
  std::vector<std::string> rtpBytes;
  std::vector<std::string> records;
  std::vector<uint32_t> recordValues;
  std::atomic<int> packets{0};
  std::function<void()> onAlarm;
  std::function<void(const VOD_SEARCH_RECORD_S*)> onRecord;
  size_t Nets() {
    std::lock_guard<std::mutex> g(mu);
    return nets.size();
  }
};

unsigned OnAlarm(unsigned type, unsigned param, void* user) {
  Sink* s = static_cast<Sink*>(user);
  {
    std::lock_guard<std::mutex> g(s->mu);
    s->alarms.push_back({type, param});
  }
  if (s->onAlarm) s->onAlarm();
  return 0;
}

long OnNet(long id, long msg, long w, long l, void* user) {
  Sink* s = static_cast<Sink*>(user);
  std::string text;
  // Event texts and the case-2 notice carry a text object.
  bool event = msg == WM_VIDEOLOSS || msg == WM_MOTIONDETECT || msg == WM_ALARMIN || msg == WM_ALARMHOST ||
               msg == WM_PTZREQ;
  if (w != 0 && (event || l == 2)) text = reinterpret_cast<const CString*>(w)->GetString();
  std::lock_guard<std::mutex> g(s->mu);
  s->nets.push_back({id, msg, w, l, text});
  return 0;
}

unsigned OnTp(unsigned char* d, unsigned n, void* user) {
  Sink* s = static_cast<Sink*>(user);
  std::lock_guard<std::mutex> g(s->mu);
  s->tp.emplace_back(reinterpret_cast<char*>(d), n);
  return 0;
}

unsigned OnRtp(unsigned char* d, int n, int isVideo, void* user) {
  Sink* s = static_cast<Sink*>(user);
  s->packets++;
  std::lock_guard<std::mutex> g(s->mu);
  s->rtp.push_back({n, isVideo});
  s->rtpBytes.emplace_back(reinterpret_cast<char*>(d), (size_t)n);
  return 0;
}

unsigned OnRecord(VOD_SEARCH_RECORD_S* r, void* user) {
  Sink* s = static_cast<Sink*>(user);
  if (s->onRecord) s->onRecord(r);
  std::lock_guard<std::mutex> g(s->mu);
  s->records.emplace_back(r->szName);
  s->recordValues.push_back(r->dwValue);
  return 0;
}

RTSP_CONNECT_S ConnRecord(uint16_t port, int transport, Sink* sink, const char* user = "", const char* pass = "") {
  RTSP_CONNECT_S r;
  std::memset(&r, 0, sizeof(r));
  r.stPreview.nConnectType = transport;
  r.stPreview.nPort = port;
  std::snprintf(r.stPreview.szStreamName, sizeof(r.stPreview.szStreamName), "%s", "ch0");
  std::snprintf(r.stPreview.szDevIP, sizeof(r.stPreview.szDevIP), "%s", "127.0.0.1");
  std::snprintf(r.stPreview.szUserName, sizeof(r.stPreview.szUserName), "%s", user);
  std::snprintf(r.stPreview.szPassword, sizeof(r.stPreview.szPassword), "%s", pass);
  r.pfnRTPData = &OnRtp;
  r.pUser = sink;
  return r;
}

std::vector<RecordedRequest> Requests(const Device& d, const std::string& method) {
  std::vector<RecordedRequest> out;
  for (const auto& r : d.record().requests)
    if (r.request.method == method) out.push_back(r);
  return out;
}

std::string Be32(uint32_t v) {
  std::string s(4, '\0');
  s[0] = (char)(v >> 24);
  s[1] = (char)(v >> 16);
  s[2] = (char)(v >> 8);
  s[3] = (char)v;
  return s;
}

std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  s[0] = (char)v;
  s[1] = (char)(v >> 8);
  s[2] = (char)(v >> 16);
  s[3] = (char)(v >> 24);
  return s;
}

// A heap CString posted with 0x467 is read and freed by the window.
std::string ReadHeapText(WPARAM w, LPARAM) { return reinterpret_cast<CString*>(w)->GetString(); }
void FreeHeapText(WPARAM w, LPARAM) { delete reinterpret_cast<CString*>(w); }

// A window that records each message with the text of the CString its
// wParam points to (read during the call).
struct TextWindow {
  NvsRecordingWindow win;
  std::mutex mu;
  std::vector<std::pair<UINT, std::string>> texts;
  explicit TextWindow(UINT notice = 0x464) {
    win.SetOwnedTextAdapter({&ReadHeapText, &FreeHeapText});
    win.SetHook([this, notice](UINT msg, WPARAM w, LPARAM l) {
      std::string t;
      bool isText = msg == WM_VIDEOLOSS || msg == WM_MOTIONDETECT || msg == WM_ALARMIN || msg == WM_ALARMHOST ||
                    (msg == notice && l == 2);
      if (isText && w) t = reinterpret_cast<const CString*>(w)->GetString();
      std::lock_guard<std::mutex> g(mu);
      texts.push_back({msg, t});
    });
  }
  HWND Hwnd() { return win.GetHwnd(); }
};

class Services : public ::testing::Test {
 protected:
  void StartDevice(DeviceConfig cfg = {}) {
    dev.reset(new Device(cfg));
    dev->start();
  }
  // Connects, authenticates and (when asked) sets the streams up.
  void Open(CRTSPProtocol& s, int transport, bool stream, const char* user = "", const char* pass = "") {
    RTSP_CONNECT_S r = ConnRecord(dev->port(), transport, &sink, user, pass);
    ASSERT_EQ(0, s.RTSP_Connect(&r));
    ASSERT_EQ(0, s.RTSP_MakeAuthentication());
    if (stream) {
      ASSERT_EQ(0, s.RTSP_MakeAVStream());
    }
  }
  int Conn() const { return dev->record().connections.back().id; }
  void TearDown() override { NvsClearTestClock(); }
  std::unique_ptr<Device> dev;
  Sink sink;
};

DeviceConfig Quiet() {
  DeviceConfig cfg;
  cfg.frameLimit = 0;  // no pictures
  cfg.profile.audio.codec = AudioCodec::None;
  return cfg;
}

// No media of its own, but an audio track the test can send on.
void StartQuietWithAudio(std::unique_ptr<Device>& dev) {
  DeviceConfig cfg;
  cfg.frameLimit = 0;
  dev.reset(new Device(cfg));
  dev->start();
  Faults f;
  f.silenceAudio = true;
  dev->setFaults(f);
}

}  // namespace

// ---- device events ------------------------------------------------------------

TEST_F(Services, DeviceEventsReachTheWindowAndTheCallbacks) {
  StartDevice(Quiet());
  TextWindow w;
  CRTSPProtocol s;
  s.RTSP_SetAlarmCallBack(&OnAlarm, &sink);
  s.RTSP_SetTP09CallBack(&OnTp, &sink);
  s.RTSP_SetNetMessageCallBack(&OnNet, &sink, 42);
  Open(s, 1, true);
  s.RTSP_SetMsgWnd(w.Hwnd(), 0x464, 0);
  std::string nulValue = std::string("TYPE=TP;LEN=4;VALUE=a\0;b", 25);
  struct Case {
    std::string text;
    std::vector<std::pair<unsigned, unsigned>> alarms;
    UINT msg;        // window message, 0 none
    LPARAM lParam;
    long net;        // net-callback message, 0 none
    std::string tp;  // transparent bytes, "" none
  } cases[] = {
      {"TYPE=ALARMIN2;", {{2, 2}}, WM_ALARMIN, 2, WM_ALARMIN, ""},
      {"TYPE=VIDEOLOSS;", {{0, 0}}, WM_VIDEOLOSS, 0, WM_VIDEOLOSS, ""},
      {"TYPE=MOTIONDETECT;", {{1, 0}}, WM_MOTIONDETECT, 0, WM_MOTIONDETECT, ""},
      {"TYPE=VIDEOLOSS", {}, 0, 0, 0, ""},  // no ";": trace only
      {"TYPE=ALARMHOST3;", {}, WM_ALARMHOST, 0, WM_ALARMHOST, ""},
      {"TYPE=videoloss;", {}, 0, 0, 0, ""},
      {"TYPE=PTZREQ;ip=1.2.3.4;auth=x;", {}, WM_PTZREQ, 0, WM_PTZREQ, ""},
      {"TYPE=TP;LEN=3;VALUE=abc", {}, 0, 0, 0, "abc"},
      {nulValue, {}, 0, 0, 0, std::string("a\0;b", 4)},
      {"TYPE=TP;LEN=5000;VALUE=abc", {}, 0, 0, 0, ""},
      {"TYPE=TP;LEN=4;VALUE=abc", {}, 0, 0, 0, ""},  // more than is there
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> g(sink.mu);
      sink.alarms.clear();
      sink.nets.clear();
      sink.tp.clear();
    }
    w.win.Clear();
    dev->sendEvent(c.text, Conn());
    // A marker event behind it tells when the case has been handled.
    dev->sendEvent("TYPE=ALARMHOST9;", Conn());
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> g(sink.mu);
      return !sink.nets.empty() && sink.nets.back().msg == WM_ALARMHOST && sink.nets.back().text == "TYPE=ALARMHOST9;";
    })) << c.text;
    ASSERT_TRUE(w.win.WaitFor(c.msg ? 2 : 1, 2000)) << c.text;
    std::lock_guard<std::mutex> g(sink.mu);
    EXPECT_EQ(c.alarms, sink.alarms) << c.text;
    EXPECT_EQ(c.net ? 2u : 1u, sink.nets.size()) << c.text;
    if (c.net) {
      EXPECT_EQ(42, sink.nets[0].id);
      EXPECT_EQ(c.net, sink.nets[0].msg) << c.text;
      EXPECT_EQ(0, sink.nets[0].l) << "net lParam is 0";
      EXPECT_EQ(c.text, sink.nets[0].text);
    }
    auto msgs = w.win.Messages();
    ASSERT_EQ(c.msg ? 2u : 1u, msgs.size()) << c.text;
    if (c.msg) {
      EXPECT_EQ(c.msg, msgs[0].msg) << c.text;
      EXPECT_EQ(c.lParam, msgs[0].lParam) << c.text;
      if (c.msg == WM_PTZREQ) {
        EXPECT_EQ(c.text, msgs[0].text);
      }
    }
    if (c.tp.empty()) {
      EXPECT_TRUE(sink.tp.empty()) << c.text;
    } else {
      EXPECT_EQ(std::vector<std::string>{c.tp}, sink.tp) << c.text;
    }
  }
  // Texts posted to the window keep reading their own event.
  {
    std::lock_guard<std::mutex> g(w.mu);
    bool sawAlarm = false;
    for (auto& t : w.texts)
      if (t.first == WM_ALARMIN) sawAlarm = sawAlarm || t.second == "TYPE=ALARMIN2;";
    EXPECT_TRUE(sawAlarm);
  }
  // A closed window gets nothing (and the PTZ copy is not made: no leak).
  HWND dead = w.Hwnd();
  w.win.Close();
  s.RTSP_SetMsgWnd(dead, 0x464, 0);
  dev->sendEvent("TYPE=PTZREQ;ip=1;", Conn());
  dev->sendEvent("TYPE=ALARMHOST9;", Conn());
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(sink.mu);
    return sink.nets.size() >= 2 && sink.nets.back().text == "TYPE=ALARMHOST9;";
  }));
  s.RTSP_DisConnect();
}

TEST_F(Services, PublishedTextsOutliveLaterEventsAndTheSession) {
  StartDevice(Quiet());
  CRTSPProtocol s;
  s.RTSP_SetNetMessageCallBack(&OnNet, &sink, 1);
  Open(s, 1, true);
  dev->sendEvent("TYPE=VIDEOLOSS;n=1;", Conn());
  dev->sendEvent("TYPE=VIDEOLOSS;n=2;", Conn());
  ASSERT_TRUE(WaitUntil([&] { return sink.Nets() == 2; }));
  const CString* first;
  {
    std::lock_guard<std::mutex> g(sink.mu);
    first = reinterpret_cast<const CString*>(sink.nets[0].w);
  }
  EXPECT_STREQ("TYPE=VIDEOLOSS;n=1;", first->GetString()) << "the first pointer still reads the first text";
  // The case-2 notice: its text stays readable after the owner disconnects.
  s.RTSP_PostPacketLossMsg();
  ASSERT_EQ(3u, sink.Nets());
  const CString* url;
  {
    std::lock_guard<std::mutex> g(sink.mu);
    EXPECT_EQ(0x464, sink.nets[2].msg);
    EXPECT_EQ(2, sink.nets[2].l);
    url = reinterpret_cast<const CString*>(sink.nets[2].w);
  }
  s.RTSP_DisConnect();
  EXPECT_STREQ("rtsp://127.0.0.1/ch0", url->GetString());
}

// ---- the session notice ---------------------------------------------------------

namespace {

struct LossProbe : IRtspEvent {
  std::atomic<int> losses{0};
  std::atomic<int> closed{0};
  std::function<void()> onLoss;
  void OnPacketLoss() override {
    losses++;
    if (onLoss) onLoss();
  }
  void OnSocketClosedByServer() override { closed++; }
};

}  // namespace

TEST_F(Services, NoticeCasesOncePerConnection) {
  StartDevice(Quiet());
  struct Case {
    long user;
    int taskKind;
    unsigned long task;
    WPARAM wantW;  // 0 with want2: the URL text
    bool want2;
    long netW;
  } cases[] = {{7, 0, 0, 7, false, 0}, {0, 0, 0, 0, true, 0}, {0, 1, 99, 99, false, 99}};
  // The settings made before connecting hold as well (the window then comes
  // with the connection record).
  for (bool beforeConnect : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(beforeConnect ? "set before connecting" : "set after authenticating");
    TextWindow w(0x500);
    Sink sk;
    LossProbe probe;
    CRTSPProtocol s;
    s.SetRtspEvent(&probe);
    s.RTSP_SetNetMessageCallBack(&OnNet, &sk, 5);
    RTSP_CONNECT_S r = ConnRecord(dev->port(), 1, &sk);
    if (beforeConnect) {
      r.stPreview.hMsgWnd = w.Hwnd();
      s.RTSP_SetMsgWnd(w.Hwnd(), 0x500, c.user);
      s.RTSP_SetTaskInfo(c.taskKind, c.task);
    }
    ASSERT_EQ(0, s.RTSP_Connect(&r));
    ASSERT_EQ(0, s.RTSP_MakeAuthentication());
    if (!beforeConnect) {
      s.RTSP_SetMsgWnd(w.Hwnd(), 0x500, c.user);
      s.RTSP_SetTaskInfo(c.taskKind, c.task);
    }
    // Losses from two threads at once, then one more: one post, one net
    // call, every loss told to the sink.
    std::thread t1([&] { s.RTSP_PostPacketLossMsg(); });
    std::thread t2([&] { s.RTSP_PostPacketLossMsg(); });
    t1.join();
    t2.join();
    s.RTSP_PostPacketLossMsg();
    EXPECT_EQ(3, probe.losses.load());
    EXPECT_EQ(RTP_RUNSTATE_IDLE, s.RTSP_GetRTPRunState());
    ASSERT_TRUE(w.win.WaitFor(1, 2000));
    SleepMs(50);
    auto msgs = w.win.Messages();
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ(0x500u, msgs[0].msg);
    if (c.want2) {
      EXPECT_EQ(2, msgs[0].lParam);
      std::lock_guard<std::mutex> g(w.mu);
      EXPECT_EQ("rtsp://127.0.0.1/ch0", w.texts.at(0).second);
    } else {
      EXPECT_EQ(c.wantW, msgs[0].wParam);
      EXPECT_EQ(0, msgs[0].lParam);
    }
    std::lock_guard<std::mutex> g(sk.mu);
    ASSERT_EQ(1u, sk.nets.size());
    EXPECT_EQ(5, sk.nets[0].id);
    EXPECT_EQ(0x500, sk.nets[0].msg);
    if (c.want2) {
      EXPECT_EQ("rtsp://127.0.0.1/ch0", sk.nets[0].text);
    } else {
      EXPECT_EQ(c.netW, sk.nets[0].w);
    }
  }
}

TEST_F(Services, LossHandlerTakingAnOwnerLockDoesNotDeadlock) {
  StartDevice(Quiet());
  std::mutex ownerLock;
  LossProbe probe;
  probe.onLoss = [&] { std::lock_guard<std::mutex> g(ownerLock); };
  CRTSPProtocol s;
  s.SetRtspEvent(&probe);
  Open(s, 1, true);
  std::atomic<bool> stop{false};
  // A host thread that holds the owner lock while it asks the session.
  std::thread host([&] {
    while (!stop) {
      std::lock_guard<std::mutex> g(ownerLock);
      s.RTSP_GetRTPRunState();
    }
  });
  std::thread losses([&] {
    for (int i = 0; i < 200; ++i) s.RTSP_PostPacketLossMsg();
  });
  losses.join();
  stop = true;
  host.join();
  EXPECT_EQ(200, probe.losses.load());
  s.RTSP_DisConnect();
  EXPECT_EQ(0, probe.closed.load());
}

TEST_F(Services, DisconnectFlagThenDisconnectWhileThreadsBlock) {
  StartQuietWithAudio(dev);
  for (int transport : {1, 0}) {
    LossProbe probe;
    CRTSPProtocol s;
    s.SetRtspEvent(&probe);
    Open(s, transport, true);
    s.RTSP_SetDisconnectFlag();
    CString reply;
    EXPECT_EQ(RET_RTSPERR_AUTH, s.RTSP_SendCMDRequest(CString("x")));
    EXPECT_EQ(RET_RTSPERR_NOSOCKET, s.RTSP_RecevieCMDReply(reply)) << "the sockets count as closed";
    SleepMs(100);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, s.RTSP_DisConnect());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(0, probe.closed.load()) << transport;
    EXPECT_EQ(0, probe.losses.load()) << transport;
  }
}

// ---- command channel ---------------------------------------------------------------

TEST_F(Services, CommandStatusTable) {
  StartDevice(Quiet());
  CRTSPProtocol s;
  Open(s, 1, false);
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    int result;
  } cases[] = {{0, {}, 0},       {450, {}, RET_RTSPERR_450}, {500, {}, RET_RTSPERR_500},
               {501, {}, RET_RTSPERR_501}, {404, {}, RET_RTSPERR_500}, {404, {{"X-Code", "450"}}, RET_RTSPERR_450}};
  for (const Case& c : cases) {
    dev->clearRules();
    Reply rep;
    rep.status = c.status;
    rep.addHeaders = c.headers;
    dev->scriptCommand(Match::Any, "", rep);
    CString reply;
    ASSERT_EQ(0, s.RTSP_SendCMDRequest(CString("sysctrl -act list")));
    EXPECT_EQ(c.result, s.RTSP_RecevieCMDReply(reply)) << c.status;
    EXPECT_EQ(0, reply.Find("RTSP/1.0 ")) << "the reply text comes back in every case";
  }
  // Silence: 1041 with an empty text after the (sped-up) reply waits.
  dev->clearRules();
  Reply silent;
  silent.omit = true;
  dev->scriptCommand(Match::Any, "", silent);
  NvsSetTestClock(GetTickCount(), 20.0);
  CString reply("old");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(0, s.RTSP_SendCMDRequest(CString("x")));
  EXPECT_EQ(RET_RTSPERR_500, s.RTSP_RecevieCMDReply(reply));
  EXPECT_TRUE(reply.IsEmpty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  NvsClearTestClock();
  // A notice while a command waits ends the wait at once.
  std::thread loss([&] {
    SleepMs(200);
    s.RTSP_PostPacketLossMsg();
  });
  t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(0, s.RTSP_SendCMDRequest(CString("x")));
  EXPECT_EQ(RET_RTSPERR_500, s.RTSP_RecevieCMDReply(reply));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  loss.join();
  s.RTSP_DisConnect();
}

TEST_F(Services, CommandWireForms) {
  StartDevice(Quiet());
  CRTSPProtocol s;
  // Idle: nothing is sent by any of the three.
  unsigned char bytes[8] = {1, 2, 3};
  EXPECT_EQ(RET_RTSPERR_AUTH, s.RTSP_SendCMDRequest(CString("x")));
  EXPECT_EQ(RET_RTSPERR_AUTH, s.RTSP_SendCMDRequest(bytes, 3));
  EXPECT_EQ(RET_RTSPERR_AUTH, s.RTSP_RequestIFrame());
  s.RTSP_SetTP09CallBack(&OnTp, &sink);
  Open(s, 1, true);
  dev->clearRecord();
  CString reply;
  ASSERT_EQ(0, s.RTSP_SendCMDRequest(CString("devvecfg -act list")));
  ASSERT_EQ(0, s.RTSP_RecevieCMDReply(reply));
  auto cmds = Requests(*dev, "CMD");
  ASSERT_EQ(1u, cmds.size());
  std::string cseq = cmds[0].request.cseq();
  EXPECT_EQ("CMD * RTSP/1.0\r\nCSeq: " + cseq + "\r\nAccept:TEXT/VQP\r\nContent-Length:20\r\n\r\ndevvecfg -act list\r\n",
            cmds[0].request.raw);
  // A line break or NUL in the text: refused, nothing sent.
  for (CString bad : {CString("a\r\nb"), CString("a\nb"), CString("a\0b", 3)}) {
    EXPECT_EQ(RET_RTSPERR_EMPTY, s.RTSP_SendCMDRequest(bad));
  }
  // Byte form: 4000 bytes fit the 4096-byte request, 4050 do not.
  std::vector<unsigned char> big(4050, 'z');
  EXPECT_EQ(RET_RTSPERR_EMPTY, s.RTSP_SendCMDRequest(big.data(), 4050));
  ASSERT_EQ(0, s.RTSP_SendCMDRequest(big.data(), 4000));
  ASSERT_EQ(0, s.RTSP_RecevieCMDReply(reply));
  cmds = Requests(*dev, "CMD");
  ASSERT_EQ(2u, cmds.size()) << "refused requests send nothing";
  EXPECT_EQ(std::string(4000, 'z'), cmds[1].request.body);
  EXPECT_NE(std::string::npos, cmds[1].request.raw.find("Content-Length:4000\r\n\r\nzzz"));
  // Transparent data back from the device.
  dev->sendEvent(tpEvent(std::string("\x01\x02\x00\xff", 4)), Conn());
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(sink.mu);
    return !sink.tp.empty();
  }));
  {
    std::lock_guard<std::mutex> g(sink.mu);
    EXPECT_EQ(std::string("\x01\x02\x00\xff", 4), sink.tp[0]);
  }
  // The key-frame request names the session URL, with a blank after the
  // user agent.
  EXPECT_EQ(0, s.RTSP_RequestIFrame());
  auto sp = Requests(*dev, "SET_PARAMETER");
  ASSERT_EQ(1u, sp.size());
  EXPECT_EQ("SET_PARAMETER rtsp://127.0.0.1/ch0 RTSP/1.0\r\nCSeq: " + sp[0].request.cseq() +
                "\r\nContent-Type: application/RequestIFrame\r\nSession: " + std::string(s.m_emRTSPState.szSession) +
                "\r\nUser-Agent: Morvel NVS \r\n\r\n",
            sp[0].request.raw);
  s.RTSP_DisConnect();
}

TEST_F(Services, TwoThreadsAndTheKeepAliveEachGetTheirOwnReply) {
  StartDevice(Quiet());
  CTraceViewer tv;
  ASSERT_TRUE(tv.Create(CTraceViewer::SINK_CAPTURE));
  NvsTraceResetViewerCache();
  // Replies are delayed, so requests of the other thread and keep-alives
  // are sent while a reply is awaited. Each reply names its command.
  for (const char* t : {"A", "B"})
    for (int i = 0; i < 4; ++i) {
      Reply rep;
      rep.body = std::string("[Success] ") + t + std::to_string(i);
      rep.delayMs = 150;
      dev->scriptCommand(Match::Exact, std::string("cmd ") + t + std::to_string(i), rep);
    }
  NvsSetTestClock(GetTickCount(), 20.0);  // 10 s of keep-alive interval = 0.5 s
  CRTSPProtocol s;
  ASSERT_TRUE(s.RTSP_SetTimeOut(30));
  Open(s, 1, false);
  std::atomic<int> wrong{0};
  auto worker = [&](const char* t, bool holdExchange) {
    for (int i = 0; i < 4; ++i) {
      CString reply;
      std::string cmd = std::string("cmd ") + t + std::to_string(i);
      if (holdExchange) s.RTSP_LockExchange();
      int a = s.RTSP_SendCMDRequest(CString(cmd.c_str()));
      int b = s.RTSP_RecevieCMDReply(reply);
      if (holdExchange) s.RTSP_UnlockExchange();
      std::string want = std::string("[Success] ") + t + std::to_string(i);
      if (a != 0 || b != 0 || std::string(reply.GetString()).find(want) == std::string::npos) wrong++;
      SleepMs(i % 2 ? 1300 : 200);  // the long pauses let keep-alives fall due
    }
  };
  std::thread ta(worker, "A", true);
  std::thread tb(worker, "B", false);
  ta.join();
  tb.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_GE(dev->record().count("ANNOUNCE"), 1u) << "the keep-alive ran between the commands";
  s.RTSP_DisConnect();
  NvsClearTestClock();
  for (const std::string& t : tv.GetCaptured()) {
    EXPECT_EQ(std::string::npos, t.find("Check CSeq Failed")) << t;
    EXPECT_EQ(std::string::npos, t.find("心跳协议发送失败")) << t;
  }
}

TEST_F(Services, StalePauseReplyIsDroppedAndQueuedRepliesAnswerAtOnce) {
  StartDevice(Quiet());
  CRTSPProtocol s;
  Open(s, 1, true);
  EXPECT_EQ(0, s.RTSP_StopPlay());  // its reply is never read
  CString reply;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(0, s.RTSP_SendCMDRequest(CString("x")));
  EXPECT_EQ(0, s.RTSP_RecevieCMDReply(reply));
  EXPECT_NE(std::string::npos, std::string(reply.GetString()).find("[Success]"));
  // A reply coalesced behind an event frame on a quiet session.
  Faults f;
  f.shaping.coalesce = 2;
  dev->setFaults(f);
  dev->sendEvent("TYPE=ALARMHOST1;", Conn());
  ASSERT_EQ(0, s.RTSP_SendCMDRequest(CString("y")));
  EXPECT_EQ(0, s.RTSP_RecevieCMDReply(reply));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  s.RTSP_DisConnect();
}

TEST_F(Services, CommandFromTheAlarmCallbackFailsAtOnce) {
  StartDevice();
  CRTSPProtocol s;
  std::atomic<int> sendResult{-2}, replyResult{-2};
  std::atomic<long long> tookMs{-1};
  sink.onAlarm = [&] {
    auto t0 = std::chrono::steady_clock::now();
    CString reply;
    sendResult = s.RTSP_SendCMDRequest(CString("x"));
    replyResult = s.RTSP_RecevieCMDReply(reply);
    tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  };
  s.RTSP_SetAlarmCallBack(&OnAlarm, &sink);
  Open(s, 1, true);
  dev->sendEvent("TYPE=MOTIONDETECT;", Conn());
  ASSERT_TRUE(WaitUntil([&] { return tookMs >= 0; }));
  EXPECT_EQ(0, sendResult.load());
  EXPECT_EQ(RET_RTSPERR_500, replyResult.load());
  EXPECT_LT(tookMs.load(), 1000);
  int before = sink.packets;
  EXPECT_TRUE(WaitUntil([&] { return sink.packets > before + 5; })) << "media flows on";
  // The unread reply does not confuse the next command.
  CString reply;
  ASSERT_EQ(0, s.RTSP_SendCMDRequest(CString("z")));
  EXPECT_EQ(0, s.RTSP_RecevieCMDReply(reply));
  s.RTSP_DisConnect();
}

// ---- device information and capability ------------------------------------------------

TEST(ServicesDeviceInfo, ResolutionClassAndCodecName) {
  CRTSPProtocol s;
  struct {
    int w, h;
    VEncode_Type_E cls;
  } widths[] = {{176, 144, VENCODE_TYPE_QCIF}, {352, 288, VENCODE_TYPE_CIF}, {720, 576, VENCODE_TYPE_D1},
                {1280, 720, VENCODE_TYPE_720P}, {1920, 1080, VENCODE_TYPE_UVGA}, {640, 480, VENCODE_TYPE_UVGA},
                {704, 576, VENCODE_TYPE_UVGA}};
  for (auto& c : widths) EXPECT_EQ(c.cls, s.RTSP_FormatEncType(c.w, c.h)) << c.w;

  DeviceConfig cfg = Quiet();
  Profile mpeg4 = cfg.profile;
  mpeg4.video.codec = VideoCodec::MPEG4;
  mpeg4.video.width = 352;
  mpeg4.video.height = 288;
  Profile mjpeg = cfg.profile;
  mjpeg.video.codec = VideoCodec::MJPEG;
  cfg.streams = {{"mpeg4", mpeg4}, {"mjpeg", mjpeg}};
  Device dev(cfg);
  dev.start();
  struct {
    const char* stream;
    const char* codec;
    int cls;
  } cases[] = {{"ch0", "H264", 4}, {"mpeg4", "MP4S", 1}, {"mjpeg", "JPEG", 4}};
  for (auto& c : cases) {
    CRTSPProtocol t;
    RTSP_CONNECT_S r = ConnRecord(dev.port(), 1, nullptr);
    std::snprintf(r.stPreview.szStreamName, sizeof(r.stPreview.szStreamName), "%s", c.stream);
    ASSERT_EQ(0, t.RTSP_Connect(&r));
    ASSERT_EQ(0, t.RTSP_MakeAuthentication());
    EXPECT_STREQ(c.codec, t.m_emRTSPState.szCodec) << c.stream;
    EXPECT_EQ(c.cls, t.m_emRTSPState.emVEncType) << c.stream;
    t.RTSP_DisConnect();
  }
}

TEST_F(Services, CapabilityQuery) {
  StartDevice(Quiet());
  CRTSPProtocol s;
  Open(s, 1, false);
  struct Case {
    int status;
    std::string body;  // "" = the device's own
    int result;
    std::string text;
  } cases[] = {
      {0, "", 0, "1/D1,2/CIF,"},
      {0, "[Success] capabiliby vi:0,enctype:2,vi:1,enctype:1,vi:2,enctype:3,", 0, "1/D1,2/CIF,"},
      {0, "[Success] capabiliby vi:0,enctype:4,vi:1,enctype:5,", 0, "1/UVGA,2/1080P,"},
      {0, "[Success] capabiliby vi:0,enctype:7,", 0, "1/-,"},
      {0, "[Success]", 0, "0"},
      {0, "capabiliby vi:0,enctype:2,", -1, ""},
      {0, "[Success] capabiliby vi:0,", -1, ""},
      {0, "[Success] capabiliby vi:0,enctype:2,vi:1,enctype:", -1, "1/D1,"},
      {0, "[Success] capabiliby vi:0,enctype:2,vi:1,", 0, "1/D1,"},  // no second "enctype:": one item
      {501, "", RET_RTSPERR_501, ""},
  };
  for (const Case& c : cases) {
    dev->clearRules();
    Reply rep;
    rep.status = c.status;
    rep.body = c.body;
    dev->scriptCommand(Match::Exact, "devvecfg -act list", rep);
    CString cap("stale");
    EXPECT_EQ(c.result, s.RTSP_GetDevvecfg(cap)) << c.body;
    EXPECT_EQ(c.text, std::string(cap.GetString())) << c.body;
  }
  auto cmds = Requests(*dev, "CMD");
  ASSERT_FALSE(cmds.empty());
  EXPECT_NE(std::string::npos, cmds[0].request.raw.find("Content-Length:20\r\n\r\ndevvecfg -act list\r\n"));
  s.RTSP_DisConnect();
}

// ---- keep-alive ----------------------------------------------------------------------

TEST_F(Services, KeepAliveOnAnIdleSession) {
  StartDevice(Quiet());
  CTraceViewer tv;
  ASSERT_TRUE(tv.Create(CTraceViewer::SINK_CAPTURE));
  NvsTraceResetViewerCache();
  NvsSetTestClock(GetTickCount(), 20.0);  // 10 s = 0.5 s
  CRTSPProtocol s;
  Open(s, 1, false, "admin", "secret");
  ASSERT_TRUE(dev->waitRequests("ANNOUNCE", 3, std::chrono::milliseconds(5000)));
  auto ann = Requests(*dev, "ANNOUNCE");
  EXPECT_EQ("ANNOUNCE rtsp://admin:secret@127.0.0.1/ch0 RTSP/1.0\r\nCSeq: " + ann[0].request.cseq() +
                "\r\nAccept: application/sdp\r\nSession: \r\nUser-Agent: Morvel NVS\r\n\r\n",
            ann[0].request.raw);
  // One every one to two intervals (0.5 to 1 s here), with slack.
  for (size_t i = 1; i < ann.size(); ++i) {
    double gap = ann[i].time - ann[i - 1].time;
    EXPECT_GT(gap, 0.4) << i;
    EXPECT_LT(gap, 1.6) << i;
  }
  // A stop while the keep-alive waits for its reply ends it at once.
  Reply slow;
  slow.omit = true;
  Rule rule;
  rule.method = "ANNOUNCE";
  rule.reply = slow;
  dev->addRule(rule);
  size_t n = dev->record().count("ANNOUNCE");
  ASSERT_TRUE(dev->waitRequests("ANNOUNCE", n + 1, std::chrono::milliseconds(3000)));
  auto t0 = std::chrono::steady_clock::now();
  s.RTSP_DisConnect();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  NvsClearTestClock();
  for (const std::string& t : tv.GetCaptured()) EXPECT_EQ(std::string::npos, t.find("secret")) << t;
}

TEST_F(Services, KeepAliveEndsAfterTwoRefusals) {
  StartDevice(Quiet());
  Rule rule;
  rule.method = "ANNOUNCE";
  rule.reply.status = 401;
  dev->addRule(rule);
  NvsSetTestClock(GetTickCount(), 20.0);
  LossProbe probe;
  CRTSPProtocol s;
  s.SetRtspEvent(&probe);
  Open(s, 1, false);
  ASSERT_TRUE(dev->waitRequests("ANNOUNCE", 2, std::chrono::milliseconds(4000)));
  ASSERT_TRUE(WaitUntil([&] { return !CRTSPProtocolTestPeer::HasThread(s, kThreadHeart); }, 2000));
  SleepMs(1500);  // three intervals more
  EXPECT_EQ(2u, dev->record().count("ANNOUNCE"));
  EXPECT_EQ(RTP_RUNSTATE_AUTHENTICATED, s.RTSP_GetRTPRunState()) << "no notice, state unchanged";
  EXPECT_EQ(0, probe.losses.load());
  s.RTSP_DisConnect();
}

TEST_F(Services, CommandsEveryHalfIntervalSuppressTheKeepAlive) {
  StartDevice(Quiet());
  NvsSetTestClock(GetTickCount(), 20.0);
  CRTSPProtocol s;
  Open(s, 1, false);
  for (int i = 0; i < 8; ++i) {  // 2 s = 40 s of session time
    CString reply;
    ASSERT_EQ(0, s.RTSP_SendCMDRequest(CString("x")));
    ASSERT_EQ(0, s.RTSP_RecevieCMDReply(reply));
    SleepMs(250);
  }
  EXPECT_EQ(0u, dev->record().count("ANNOUNCE"));
  s.RTSP_DisConnect();
}

// ---- UDP receive and RTP time-out ----------------------------------------------------------

TEST_F(Services, UdpDatagramsOnTheirOwnThreads) {
  StartQuietWithAudio(dev);
  CRTSPProtocol s;
  Open(s, 0, true);
  ASSERT_TRUE(CRTSPProtocolTestPeer::HasThread(s, kThreadRtpV));
  ASSERT_TRUE(CRTSPProtocolTestPeer::HasThread(s, kThreadRtpA));
  s.RTSP_Suspend();  // UDP ignores it
  std::string video(1500, 'v'), audio(160, 'a'), huge(3000, 'h');
  dev->sendUdp(Conn(), 0, huge);
  dev->sendUdp(Conn(), 0, video, "127.0.0.2");
  dev->sendUdp(Conn(), 0, video);
  dev->sendUdp(Conn(), 1, audio);
  ASSERT_TRUE(WaitUntil([&] { return sink.packets >= 2; }));
  SleepMs(100);
  {
    std::lock_guard<std::mutex> g(sink.mu);
    ASSERT_EQ(2u, sink.rtp.size()) << "the 3000-byte and the foreign datagram are dropped";
    std::vector<std::pair<int, int>> want = {{1500, 1}, {160, 0}};
    std::vector<std::pair<int, int>> got = sink.rtp;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, got);
  }
  dev->sendUdp(Conn(), 0, video);
  EXPECT_TRUE(WaitUntil([&] { return sink.packets >= 3; })) << "the stream goes on";
  EXPECT_EQ(RTP_RUNSTATE_STREAMING, s.RTSP_GetRTPRunState());
  // A stop while both threads block: joined at once, no notice.
  LossProbe probe;
  s.SetRtspEvent(&probe);
  auto t0 = std::chrono::steady_clock::now();
  s.RTSP_DisConnect();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_EQ(0, probe.losses.load());
  // Over TCP no UDP thread runs.
  CRTSPProtocol t;
  Open(t, 1, true);
  EXPECT_FALSE(CRTSPProtocolTestPeer::HasThread(t, kThreadRtpV));
  EXPECT_FALSE(CRTSPProtocolTestPeer::HasThread(t, kThreadRtpA));
  t.RTSP_DisConnect();
}

TEST_F(Services, TenSecondsWithoutRtpRaiseOneNotice) {
  StartQuietWithAudio(dev);
  // A keep-alive reply is data on the session's own socket and refreshes the
  // time of the latest data; the keep-alive may go out as early as 10 s after
  // the start, before the time-out is seen. Unanswered, the session as a
  // whole is silent.
  Rule unanswered;
  unanswered.method = "ANNOUNCE";
  unanswered.reply.omit = true;
  dev->addRule(unanswered);
  NvsSetTestClock(GetTickCount(), 20.0);
  for (bool audioOnly : {false, true}) {
    LossProbe probe;
    Sink sk;
    std::atomic<bool> stopAudio{false};
    CRTSPProtocol s;
    s.SetRtspEvent(&probe);
    s.RTSP_SetNetMessageCallBack(&OnNet, &sk, 1);
    RTSP_CONNECT_S r = ConnRecord(dev->port(), 0, &sk);
    ASSERT_EQ(0, s.RTSP_Connect(&r));
    ASSERT_EQ(0, s.RTSP_MakeAuthentication());
    ASSERT_EQ(0, s.RTSP_MakeAVStream());
    int conn = Conn();
    std::thread feeder;
    if (audioOnly) {
      feeder = std::thread([&] {
        while (!stopAudio) {
          dev->sendUdp(conn, 1, std::string(160, 'a'));
          SleepMs(50);  // 1 s of session time
        }
      });
    }
    SleepMs(1200);  // 24 s of session time
    if (audioOnly) {
      EXPECT_EQ(0, probe.losses.load()) << "audio alone keeps the session alive";
      EXPECT_EQ(RTP_RUNSTATE_STREAMING, s.RTSP_GetRTPRunState());
      stopAudio = true;
      feeder.join();
    } else {
      EXPECT_EQ(1, probe.losses.load());
      EXPECT_EQ(1u, sk.Nets());
      EXPECT_EQ(RTP_RUNSTATE_IDLE, s.RTSP_GetRTPRunState());
    }
    s.RTSP_DisConnect();
  }
}

TEST_F(Services, SuspendOverTcpHoldsMediaButNotEvents) {
  // Suspended: the video and audio frames (channels 0 and 2) are read and
  // dropped; device events are still handled; resumed, media flows again.
  StartDevice();
  CRTSPProtocol s;
  s.RTSP_SetAlarmCallBack(&OnAlarm, &sink);
  Open(s, 1, true);
  ASSERT_TRUE(WaitUntil([&] { return sink.packets.load() > 10; }));
  s.RTSP_Suspend();
  EXPECT_EQ(1, s.RTSP_IsSuspended());
  SleepMs(100);  // frames already in the framer's hands when suspending
  const int held = sink.packets.load();
  const size_t out0 = dev->record().out.size();
  dev->sendEvent("TYPE=ALARMIN3;", Conn());
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(sink.mu);
    return !sink.alarms.empty();
  })) << "events are handled while suspended";
  EXPECT_TRUE(dev->waitFor([&](const Record& r) { return r.out.size() > out0 + 20; })) << "the device goes on sending";
  EXPECT_EQ(held, sink.packets.load()) << "no media reached the callback";
  s.RTSP_Resume();
  EXPECT_EQ(0, s.RTSP_IsSuspended());
  EXPECT_TRUE(WaitUntil([&] { return sink.packets.load() > held + 10; }));
  s.RTSP_DisConnect();
}

TEST_F(Services, AuthenticationOverALiveSessionRestartsItsThreads) {
  // A second authentication stops the running receive and keep-alive
  // threads before it resets what they use; it never hangs.
  StartDevice();
  for (int transport : {1, 0}) {
    SCOPED_TRACE(transport == 1 ? "tcp" : "udp");
    CRTSPProtocol s;
    Open(s, transport, false);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, s.RTSP_MakeAuthentication()) << "again while authenticated";
    EXPECT_TRUE(CRTSPProtocolTestPeer::HasThread(s, kThreadRtsp));
    EXPECT_TRUE(CRTSPProtocolTestPeer::HasThread(s, kThreadHeart));
    ASSERT_EQ(0, s.RTSP_MakeAVStream());
    int before = sink.packets.load();
    ASSERT_TRUE(WaitUntil([&] { return sink.packets.load() > before + 10; }));
    EXPECT_EQ(0, s.RTSP_MakeAuthentication()) << "again while streaming";
    EXPECT_EQ(RTP_RUNSTATE_AUTHENTICATED, s.RTSP_GetRTPRunState());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // The restarted session still answers and streams.
    EXPECT_EQ(0, s.RTSP_MakeAVStream());
    before = sink.packets.load();
    EXPECT_TRUE(WaitUntil([&] { return sink.packets.load() > before + 10; }));
    EXPECT_EQ(0, s.RTSP_DisConnect());
  }
}

TEST_F(Services, RecorderSessionWithoutRtpTimesOutInEveryState) {
  // Through a recorder there is no keep-alive: the receive loop's 10 s
  // check runs while authenticated too, not only while streaming.
  DeviceConfig cfg = Quiet();
  cfg.persona = Persona::Recorder;
  cfg.senderReportMs = 0;
  StartDevice(cfg);
  NvsSetTestClock(GetTickCount(), 20.0);
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streaming" : "authenticated");
    LossProbe probe;
    CRTSPProtocol s;
    s.SetRtspEvent(&probe);
    RTSP_CONNECT_S r;
    std::memset(&r, 0, sizeof(r));
    std::snprintf(r.stNvr.szNvrIP, 260, "%s", "127.0.0.1");
    std::snprintf(r.stNvr.szStreamName, 260, "%s", "ch3");
    r.stNvr.nPort = dev->port();
    r.stNvr.nConnectType = 1;
    r.pfnRTPData = &OnRtp;
    r.pUser = &sink;
    ASSERT_EQ(0, s.RTSP_Nvr_Connect(&r));
    ASSERT_EQ(0, s.RTSP_MakeAuthentication());
    if (stream) {
      ASSERT_EQ(0, s.RTSP_MakeAVStream());
    }
    SleepMs(300);  // 6 s of session time: not yet
    EXPECT_EQ(0, probe.losses.load());
    EXPECT_TRUE(WaitUntil([&] { return probe.losses.load() == 1; }, 3000)) << "no notice after 10 s without RTP";
    EXPECT_FALSE(WaitUntil([&] { return probe.losses.load() > 1; }, 300)) << "one notice";
    s.RTSP_DisConnect();
  }
}

// ---- RTCP --------------------------------------------------------------------------------

namespace {

// A sender report with its SDES, as a recorder sends it.
std::string SenderReport(uint32_t ssrc, uint32_t ts, uint32_t packets, uint32_t octets) {
  std::string sr;
  sr += "\x80\xC8";
  sr += std::string("\x00\x06", 2);
  sr += Be32(ssrc) + Be32(0x01020304) + Be32(0x05060708) + Be32(ts) + Be32(packets) + Be32(octets);
  std::string sdes = std::string("\x81\xCA\x00\x03", 4) + Be32(ssrc) + "\x01\x06" + "abcdef";
  return sr + sdes;
}

std::string Answer(const std::string& sr, uint32_t ssrc16, uint32_t tsLe, uint32_t packets, uint32_t octets) {
  std::string a = sr.substr(0, 4) + std::string("\x80\xC9\x00\x06", 4) + Be32(ssrc16);
  a += Le32(tsLe / 1000) + Le32((uint32_t)((uint64_t)(tsLe % 1000) * 4294967u)) + Be32(tsLe);
  a += Be32(packets) + Be32(octets);
  a += std::string("\x80\xCA\x00\x03", 4) + Be32(ssrc16) + "\x01\x06" + "morvel";
  return a;
}

}  // namespace

TEST_F(Services, RtcpAnswerInARecorderSessionIsByteExact) {
  DeviceConfig cfg = Quiet();
  cfg.persona = Persona::Recorder;
  cfg.senderReportMs = 0;  // only the reports the test sends
  StartDevice(cfg);
  CRTSPProtocol s;
  RTSP_CONNECT_S r;
  std::memset(&r, 0, sizeof(r));
  std::snprintf(r.stNvr.szNvrIP, 260, "%s", "127.0.0.1");
  std::snprintf(r.stNvr.szStreamName, 260, "%s", "ch3");
  r.stNvr.nPort = dev->port();
  r.stNvr.nConnectType = 1;
  r.pfnRTPData = &OnRtp;
  r.pUser = &sink;
  ASSERT_EQ(0, s.RTSP_Nvr_Connect(&r));
  ASSERT_EQ(0, s.RTSP_MakeAuthentication());
  EXPECT_FALSE(CRTSPProtocolTestPeer::HasThread(s, kThreadHeart)) << "no keep-alive through a recorder";
  // Before streaming: ignored.
  dev->sendFrame(Conn(), 1, SenderReport(0xAABBCCDD, 1000, 1, 2));
  ASSERT_EQ(0, s.RTSP_MakeAVStream());
  std::string sr1 = SenderReport(0xAABBCCDD, 0x00012345, 10, 1000);
  std::string sr2 = SenderReport(0x11111111, 0x0000FFFF, 0xFFFFFFF0, 5);  // a later SSRC is not taken
  dev->sendFrame(Conn(), 3, sr1);
  dev->sendFrame(Conn(), 3, sr2);
  // Type 210 as the second sub-packet, and a receiver report: no answer.
  dev->sendFrame(Conn(), 1, sr1.substr(0, 28) + std::string("\x80\xD2\x00\x00", 4));
  dev->sendFrame(Conn(), 1, std::string("\x80\xC9\x00\x01", 4) + Be32(5));
  // An SR while a command waits for its (delayed) reply: both go through.
  Reply slow;
  slow.delayMs = 300;
  dev->scriptCommand(Match::Any, "", slow);
  std::atomic<int> cmdResult{-2};
  std::thread cmd([&] {
    CString reply;
    s.RTSP_LockExchange();
    int a = s.RTSP_SendCMDRequest(CString("x"));
    cmdResult = a != 0 ? a : s.RTSP_RecevieCMDReply(reply);
    s.RTSP_UnlockExchange();
  });
  SleepMs(50);
  dev->sendFrame(Conn(), 3, sr2);
  cmd.join();
  EXPECT_EQ(0, cmdResult.load());
  // A cut second sub-packet is still answered (video direction).
  dev->sendFrame(Conn(), 1, sr1.substr(0, 28) + std::string("\x81\xCA\x00\x09", 4));
  ASSERT_TRUE(dev->waitFor([](const Record& rec) { return rec.frames.size() >= 4; }, std::chrono::milliseconds(3000)));
  SleepMs(200);
  Record rec = dev->record();
  ASSERT_EQ(4u, rec.frames.size());
  auto le = [](const std::string& b) {
    return (uint32_t)(uint8_t)b[16] | ((uint32_t)(uint8_t)b[17] << 8) | ((uint32_t)(uint8_t)b[18] << 16) |
           ((uint32_t)(uint8_t)b[19] << 24);
  };
  EXPECT_EQ(3, rec.frames[0].channel);
  EXPECT_EQ(Answer(sr1, 0xAABB, le(sr1), 10, 1000), rec.frames[0].payload);
  EXPECT_EQ(3, rec.frames[1].channel);
  EXPECT_EQ(Answer(sr2, 0xAABB, le(sr2), 10u + 0xFFFFFFF0u, 1005), rec.frames[1].payload) << "running sums";
  EXPECT_EQ(3, rec.frames[2].channel);
  EXPECT_EQ(Answer(sr2, 0xAABB, le(sr2), 10u + 2 * 0xFFFFFFF0u, 1010), rec.frames[2].payload);
  EXPECT_EQ(1, rec.frames[3].channel);
  EXPECT_EQ(Answer(sr1, 0xAABB, le(sr1), 10, 1000), rec.frames[3].payload);
  // The 4-byte frame header and the answer, nothing between.
  bool found = false;
  std::string all;
  for (auto& c : rec.inbound) all += c.bytes;
  std::string want = std::string("$\x03\x00\x30", 4) + Answer(sr1, 0xAABB, le(sr1), 10, 1000);
  found = all.find(want) != std::string::npos;
  EXPECT_TRUE(found);
  s.RTSP_DisConnect();
}

TEST_F(Services, RtcpInADirectSessionIsIgnored) {
  StartDevice(Quiet());
  CRTSPProtocol s;
  Open(s, 1, true);
  dev->sendFrame(Conn(), 1, SenderReport(1, 2, 3, 4));
  SleepMs(200);
  EXPECT_TRUE(dev->record().frames.empty());
  s.RTSP_DisConnect();
}

TEST(ServicesRtcp, WalkStaysInsideThePacket) {
  CRtcpSession r;
  std::string sr = SenderReport(9, 9, 9, 9);
  struct Case {
    std::string bytes;
    int result;
  } cases[] = {
      {sr, 1},
      {sr.substr(0, 30), 1},                                       // header cut mid-walk
      {sr.substr(0, 29), 1},                                       // fewer than 4 header bytes left
      {sr.substr(0, 28) + std::string("\x80\xD2\x00\x00", 4), -1},  // type 210
      {std::string("\x80\xC8\xFF\xFF", 4), 1},                      // length beyond the data
      {std::string("\x81\xCA\x00\x01", 4) + std::string("\x00\x00\x00\x00", 4), 1},
  };
  for (const Case& c : cases) {
    // Exact-size copies: a read beyond them is caught by the sanitizer.
    std::vector<unsigned char> b(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(c.result, r.ParseCompound(b.data(), (int)b.size())) << c.bytes.size();
  }
  EXPECT_EQ(-1, r.ParseCompound(nullptr, 4));
  // SDES items must stay inside their sub-packet.
  std::vector<unsigned char> sdes = {0x81, 0xCA, 0x00, 0x02, 0, 0, 0, 1, 1, 40, 'a', 'b'};
  EXPECT_EQ(0, r.ParseSDES(sdes.data(), (int)sdes.size()));
  // Short payloads through the session's handler (recorder, streaming).
  CRTSPProtocol s;
  s.m_emRTSPState.nConnectKind = 1;
  s.m_emRTSPState.emRunState = RTP_RUNSTATE_STREAMING;
  for (int n = 1; n <= 27; ++n) {
    std::vector<unsigned char> b(sr.begin(), sr.begin() + n);
    EXPECT_EQ(0, s.ProcessVideoRTCP(b.data(), n)) << n;
  }
  EXPECT_EQ(-1, s.ProcessAudioRTCP(nullptr, 0));
  s.m_emRTSPState.emRunState = RTP_RUNSTATE_IDLE;
}

// ---- recordings search ---------------------------------------------------------------------

namespace {

std::string RecordBytes(uint32_t flag, uint32_t value, const std::string& name, int32_t len = -1) {
  return Le32(flag) + Le32(value) + Le32((uint32_t)(len < 0 ? (int32_t)name.size() : len)) + name;
}

VOD_SEARCH_S Search(Sink* sink, uint32_t start, uint32_t end, int type) {
  VOD_SEARCH_S v;
  std::memset(&v, 0, sizeof(v));
  v.pfnCallBack = &OnRecord;
  v.pUser = sink;
  v.dwStartTime = start;
  v.dwEndTime = end;
  v.emRecordType = (Dev_Record_Type_E)type;
  return v;
}

}  // namespace

TEST_F(Services, SearchRequestsAndRecordReassembly) {
  StartDevice(Quiet());
  CRTSPProtocol s;
  EXPECT_EQ(-1, s.RTSP_StartVodSearch(Search(&sink, 0, 0, 3))) << "idle";
  Open(s, 1, true);
  dev->clearRecord();
  VOD_SEARCH_S none = Search(&sink, 0, 0, 3);
  none.pfnCallBack = nullptr;
  EXPECT_EQ(-1, s.RTSP_StartVodSearch(none));
  EXPECT_EQ(-1, s.RTSP_StartVodSearch(Search(&sink, 100, 50, 0)));
  EXPECT_EQ(0u, dev->record().count("SET_PARAMETER")) << "refused searches send nothing";

  ASSERT_EQ(0, s.RTSP_StartVodSearch(Search(&sink, 0, 0, 3)));
  ASSERT_EQ(0, s.RTSP_StartVodSearch(Search(&sink, 100, 200, 2)));
  auto sp = Requests(*dev, "SET_PARAMETER");
  ASSERT_EQ(2u, sp.size());
  std::string sess = s.m_emRTSPState.szSession;
  EXPECT_EQ("SET_PARAMETER rtsp://127.0.0.1/ch0 RTSP/1.0\r\nCSeq: " + sp[0].request.cseq() +
                "\r\nContent-Type: application/VODSearchStart\r\nContent-Length:32\r\nSession: " + sess +
                "\r\nUser-Agent: Morvel NVS \r\n\r\nfiletype:manual/alarm/schedule\r\n",
            sp[0].request.raw);
  EXPECT_EQ("time:100-200\r\nfiletype:alarm\r\n", sp[1].request.body);
  EXPECT_EQ(CString("time:-1-5\r\nfiletype:manual\r\n"), CRTSPProtocol::MakeVodSearchParam(0xFFFFFFFFu, 5, DEV_RECORD_MANUAL));
  EXPECT_EQ(CString("filetype:schedule\r\n"), CRTSPProtocol::MakeVodSearchParam(0, 0, DEV_RECORD_SCHEDULE));

  auto records = [&] {
    std::lock_guard<std::mutex> g(sink.mu);
    return sink.records;
  };
  auto marker = [&](const std::string& name) {
    dev->sendFrame(Conn(), 'b', RecordBytes(0x24, 0, name));
    ASSERT_TRUE(WaitUntil([&] {
      auto r = records();
      return !r.empty() && r.back() == name;
    })) << name;
  };
  // A 10-byte name split after 8 of its bytes: one call, after frame 2.
  std::string rec = RecordBytes(0x24, 77, "0123456789");
  dev->sendFrame(Conn(), 'b', rec.substr(0, 20));
  SleepMs(100);
  EXPECT_TRUE(records().empty());
  dev->sendFrame(Conn(), 'b', rec.substr(20));
  ASSERT_TRUE(WaitUntil([&] { return records().size() == 1; }));
  EXPECT_EQ("0123456789", records()[0]);
  EXPECT_EQ(77u, sink.recordValues[0]);
  // Two records in one frame, in order; a 259-byte name; an empty name.
  dev->sendFrame(Conn(), 'b', RecordBytes(0x24, 1, "first") + RecordBytes(0x24, 2, "second"));
  dev->sendFrame(Conn(), 'b', RecordBytes(0x24, 3, std::string(259, 'n')));
  dev->sendFrame(Conn(), 'b', RecordBytes(0x24, 4, ""));
  ASSERT_TRUE(WaitUntil([&] { return records().size() == 5; }));
  EXPECT_EQ("first", records()[1]);
  EXPECT_EQ("second", records()[2]);
  EXPECT_EQ(std::string(259, 'n'), records()[3]);
  EXPECT_EQ("", records()[4]);
  // Length 260 and a wrong flag empty the buffer and call nothing.
  dev->sendFrame(Conn(), 'b', RecordBytes(0x24, 5, std::string(260, 'x')));
  marker("after-260");
  dev->sendFrame(Conn(), 'b', RecordBytes(0x25, 6, "bad") + RecordBytes(0x24, 7, "lost"));
  marker("after-flag");
  EXPECT_EQ(7u, records().size());
  // Records the device sends after its reply reach the callback; after the
  // stop further records are dropped.
  dev->setSearchResults({{0x24, 8, "pushed", -1}}, 5);
  ASSERT_EQ(0, s.RTSP_StartVodSearch(Search(&sink, 0, 0, 1)));
  ASSERT_TRUE(WaitUntil([&] { return records().size() == 8; }));
  EXPECT_EQ("pushed", records()[7]);
  EXPECT_EQ(0, s.RTSP_StopVodSearch());
  auto stops = Requests(*dev, "SET_PARAMETER");
  EXPECT_EQ("SET_PARAMETER rtsp://127.0.0.1/ch0 RTSP/1.0\r\nCSeq: " + stops.back().request.cseq() +
                "\r\nContent-Type: application/VODSearchStop\r\nSession: " + sess + "\r\nUser-Agent: Morvel NVS \r\n\r\n",
            stops.back().request.raw);
  dev->sendFrame(Conn(), 'b', RecordBytes(0x24, 9, "late"));
  SleepMs(150);
  EXPECT_EQ(8u, records().size());
  // A refused start: its records are dropped too.
  Rule refuse;
  refuse.method = "SET_PARAMETER";
  refuse.match = Match::Exact;
  refuse.pattern = "application/VODSearchStart";
  refuse.reply.status = 500;
  dev->addRule(refuse);
  EXPECT_EQ(-1, s.RTSP_StartVodSearch(Search(&sink, 0, 0, 1)));
  dev->sendFrame(Conn(), 'b', RecordBytes(0x24, 10, "refused"));
  SleepMs(150);
  EXPECT_EQ(8u, records().size());
  s.RTSP_DisConnect();
}

TEST_F(Services, SearchStopWaitsForARunningCallback) {
  StartDevice(Quiet());
  CRTSPProtocol s;
  Open(s, 1, true);
  std::atomic<bool> inside{false}, done{false};
  sink.onRecord = [&](const VOD_SEARCH_RECORD_S*) {
    inside = true;
    SleepMs(300);
    done = true;
  };
  ASSERT_EQ(0, s.RTSP_StartVodSearch(Search(&sink, 0, 0, 3)));
  dev->sendFrame(Conn(), 'b', RecordBytes(0x24, 1, "slow"));
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
  s.RTSP_StopVodSearch();
  EXPECT_TRUE(done.load()) << "the stop returns after the callback";
  s.RTSP_DisConnect();
}
