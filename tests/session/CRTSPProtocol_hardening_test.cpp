// The session against hostile or careless input: URL parts that would change
// the request line or the URL's meaning, over-long URLs, and passwords that a
// device echoes back into replies the session traces.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CRTSPProtocol.h"
#include "commands/command_fixtures.h"
#include "devicesim/device.h"

using namespace devicesim;

namespace {

unsigned OnRtp(unsigned char*, int, int, void*) { return 0; }

RTSP_CONNECT_S Record(uint16_t port, const std::string& stream, const std::string& user, const std::string& pass) {
  RTSP_CONNECT_S r;
  std::memset(&r, 0, sizeof(r));
  r.stPreview.nConnectType = 1;
  r.stPreview.nPort = port;
  std::snprintf(r.stPreview.szStreamName, sizeof(r.stPreview.szStreamName), "%s", stream.c_str());
  std::snprintf(r.stPreview.szDevIP, sizeof(r.stPreview.szDevIP), "%s", "127.0.0.1");
  std::snprintf(r.stPreview.szUserName, sizeof(r.stPreview.szUserName), "%s", user.c_str());
  std::snprintf(r.stPreview.szPassword, sizeof(r.stPreview.szPassword), "%s", pass.c_str());
  r.pfnRTPData = &OnRtp;
  return r;
}

std::vector<std::string> Describes(const Device& d) {
  std::vector<std::string> out;
  for (const auto& r : d.record().requests)
    if (r.request.method == "DESCRIBE") out.push_back(r.request.raw);
  return out;
}

// Fields that would add tokens to the request line or make the URL name
// another host or user: refused with 1001 before any connection, and the
// trace names the field, never its value.
TEST(SessionHardening, UrlPartsWithBlanksOrDelimitersAreRefused) {
  Device dev;
  dev.start();
  struct Case {
    const char* field;  // as the trace names it
    std::string stream, user, pass, address;
  } cases[] = {
      {"stream name", "live RTSP/1.0 X-Inject", "", "", "127.0.0.1"},
      {"stream name", "live\tx", "", "", "127.0.0.1"},
      {"stream name", "live\x7f", "", "", "127.0.0.1"},
      {"device address", "ch0", "", "", "127.0.0.1 x"},
      {"device address", "ch0", "", "", "127.0.0.1\x01"},
      {"user name", "ch0", "ad min", "pw", "127.0.0.1"},
      {"user name", "ch0", "ad:min", "pw", "127.0.0.1"},
      {"user name", "ch0", "a@evil", "pw", "127.0.0.1"},
      {"user name", "ch0", "a/b", "pw", "127.0.0.1"},
      {"password", "ch0", "admin", "p/w@evil", "127.0.0.1"},
      {"password", "ch0", "admin", "p?w", "127.0.0.1"},
      {"password", "ch0", "admin", "p#w", "127.0.0.1"},
      {"password", "ch0", "admin", "p w", "127.0.0.1"},
      {"password", "ch0", "admin", "a://b", "127.0.0.1"},
      {"password", "ch0", "admin", "p\vw", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    TraceCapture traces;
    const size_t before = dev.record().connections.size();
    CRTSPProtocol s;
    RTSP_CONNECT_S r = Record(dev.port(), c.stream, c.user, c.pass);
    std::snprintf(r.stPreview.szDevIP, sizeof(r.stPreview.szDevIP), "%s", c.address.c_str());
    EXPECT_EQ(RET_RTSPERR_PARAM, s.RTSP_Connect(&r)) << c.field << " " << c.stream << c.user << c.pass;
    EXPECT_EQ(-1, s.m_emRTSPState.hSocketRTSP);
    const std::string all = traces.All();
    EXPECT_NE(std::string::npos, all.find(std::string("invalid ") + c.field)) << all;
    for (const std::string* v : {&c.stream, &c.user, &c.pass})
      if (v->size() > 2) {
        EXPECT_EQ(std::string::npos, all.find(*v)) << all;
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(before, dev.record().connections.size()) << c.field;
  }
  // The DESCRIBE suffix: a blank or control character is refused, the old
  // suffix stays.
  CRTSPProtocol s;
  EXPECT_EQ(1, s.RTSP_SetRtspExt("?a=1"));
  EXPECT_EQ(0, s.RTSP_SetRtspExt(" RTSP/1.0"));
  EXPECT_EQ(0, s.RTSP_SetRtspExt("?a=1\tb"));
  RTSP_CONNECT_S r = Record(dev.port(), "ch0", "", "");
  ASSERT_EQ(0, s.RTSP_Connect(&r));
  s.RTSP_MakeAuthentication();
  ASSERT_TRUE(dev.waitRequests("DESCRIBE", 1));
  EXPECT_EQ(0u, Describes(dev).at(0).find("DESCRIBE rtsp://127.0.0.1:" + std::to_string(dev.port()) +
                                           "/ch0?a=1 RTSP/1.0\r\n"));
  s.RTSP_DisConnect();
}

// Passwords with the characters a URL allows in its userinfo authenticate;
// a URL longer than 255 bytes is refused instead of cut; one of exactly 255
// goes out whole.
TEST(SessionHardening, CredentialsAndUrlLength) {
  struct Case {
    std::string user, pass, stream;
    int result;
  } cases[] = {
      {"admin", "s;c%25:t=!$&'()*+,~", "ch0", 0},
      {std::string(259, 'u'), std::string(259, 'p'), "ch0", RET_RTSPERR_PARAM},
      {"u", "p", std::string(259, 's'), RET_RTSPERR_PARAM},
      // "rtsp://" + user ":" pass "@127.0.0.1/" + stream = 255 bytes
      {"u", "p", std::string(255 - 21, 's'), 0},
      {"u", "p", std::string(256 - 21, 's'), RET_RTSPERR_PARAM},
  };
  for (const Case& c : cases) {
    DeviceConfig cfg;
    cfg.user = c.user;
    cfg.password = c.pass;
    Device dev(cfg);
    dev.start();
    CRTSPProtocol s;
    RTSP_CONNECT_S r = Record(dev.port(), c.stream, c.user, c.pass);
    ASSERT_EQ(c.result, s.RTSP_Connect(&r)) << c.pass << " " << c.stream.size();
    if (c.result != 0) {
      EXPECT_EQ(0u, dev.record().connections.size());
      continue;
    }
    EXPECT_EQ(0, s.RTSP_MakeAuthentication()) << c.pass;
    EXPECT_EQ(RTP_RUNSTATE_AUTHENTICATED, s.RTSP_GetRTPRunState());
    const std::string url = "rtsp://" + c.user + ":" + c.pass + "@127.0.0.1/" + c.stream;
    ASSERT_EQ(1u, Describes(dev).size());
    EXPECT_EQ(0u, Describes(dev)[0].find("DESCRIBE " + url + " RTSP/1.0\r\n"));
    s.RTSP_DisConnect();
  }
}

// A device that echoes the request URL (Content-Base, a 401 body, an error
// header) or the password alone: no trace of the session holds the password.
TEST(SessionHardening, EchoedPasswordNeverReachesATrace) {
  const std::string pass = "Zq;9%:x=w";
  DeviceConfig cfg;
  cfg.user = "admin";
  cfg.password = pass;
  cfg.profile.contentBaseEcho = true;
  Device dev(cfg);
  dev.start();
  const std::string url = "rtsp://admin:" + pass + "@127.0.0.1/ch0";
  struct Case {
    const char* what;
    bool script;
    Reply reply;
  } cases[4];
  cases[0] = {"Content-Base echo", false, Reply()};
  cases[1] = {"401 echo", true, Reply()};
  cases[1].reply.status = 401;
  cases[1].reply.body = "no access to " + url + " for you";
  cases[2] = {"error header", true, Reply()};
  cases[2].reply.status = 404;
  cases[2].reply.addHeaders = {{"X-Error", "stream not found: " + url + "/ch0"}};
  cases[3] = {"bare password", true, Reply()};
  cases[3].reply.status = 401;
  cases[3].reply.addHeaders = {{"X-Note", "wrong password " + pass + " (try again)"}};
  for (const Case& c : cases) {
    dev.clearRules();
    if (c.script) {
      Rule rule;
      rule.method = "DESCRIBE";
      rule.reply = c.reply;
      dev.addRule(rule);
    }
    TraceCapture traces;
    CRTSPProtocol s;
    RTSP_CONNECT_S r = Record(dev.port(), "ch0", "admin", pass);
    ASSERT_EQ(0, s.RTSP_Connect(&r));
    s.RTSP_MakeAuthentication();
    s.RTSP_DisConnect();
    const std::string all = traces.All();
    EXPECT_FALSE(all.empty()) << c.what;
    EXPECT_EQ(std::string::npos, all.find(pass)) << c.what << ":\n" << all;
    EXPECT_EQ(std::string::npos, all.find("Zq;9")) << c.what << ":\n" << all;
  }
}

// A device that stops reading while a thread loops commands: the sender
// blocks in send holding the exchange and session locks. A stop (disconnect
// or the destructor) still returns within 2 s and the sender is woken.
TEST(SessionHardening, StopReturnsWhileASenderIsBlocked) {
  for (const bool destructor : {false, true}) {
    DeviceConfig cfg;
    cfg.listenerRcvBuf = 4096;
    Device dev(cfg);
    dev.start();
    std::unique_ptr<CRTSPProtocol> s(new CRTSPProtocol());
    RTSP_CONNECT_S r = Record(dev.port(), "ch0", "", "");
    ASSERT_EQ(0, s->RTSP_Connect(&r));
    ASSERT_EQ(0, s->RTSP_MakeAuthentication());
    Faults f;
    f.stopReading = true;
    dev.setFaults(f);
    std::atomic<int> sent{0};
    std::atomic<bool> done{false};
    CRTSPProtocol* session = s.get();
    // As a host must: no call starts once the stop has begun (the gate), so
    // the only call inside the session during the stop is the blocked one.
    std::mutex gate;
    bool stopping = false;
    bool inCall = false;
    std::thread sender([&] {
      const CString cmd(CString('x', 4000));
      for (;;) {
        {
          std::lock_guard<std::mutex> g(gate);
          if (stopping) break;
          inCall = true;
        }
        const int r = session->RTSP_SendCMDRequest(cmd);
        {
          std::lock_guard<std::mutex> g(gate);
          inCall = false;
        }
        if (r != 0) break;
        ++sent;
      }
      done = true;
    });
    // Wait until the sends stall (the socket buffers are full): a call has
    // made no progress for a few checks and is still in the session.
    int last = -1;
    int still = 0;
    for (int i = 0; i < 200 && !done && !stopping; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const int now = sent.load();
      still = (now == last && now > 0) ? still + 1 : 0;
      last = now;
      if (still < 3) continue;
      std::lock_guard<std::mutex> g(gate);
      if (inCall) stopping = true;
    }
    if (!stopping) {
      {
        std::lock_guard<std::mutex> g(gate);
        stopping = true;
      }
      s->RTSP_DisConnect();
      sender.join();
      FAIL() << "the sender never blocked";
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (destructor)
      s.reset();
    else
      s->RTSP_DisConnect();
    const auto stop = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(stop, std::chrono::seconds(2)) << (destructor ? "destructor" : "disconnect");
    sender.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_TRUE(done.load());
    s.reset();
  }
}

}  // namespace
