// The device as a peer: the client's exact request texts go in, and the
// replies, media and device frames that come back are checked.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "devicesim/device.h"
#include "raw_client.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace devicesim;
using namespace std::chrono_literals;

namespace {

struct Quiet {
  Quiet() { av_log_set_level(AV_LOG_ERROR); }
} quiet;

DeviceConfig smallConfig() {
  DeviceConfig c;
  c.profile.video.width = 176;
  c.profile.video.height = 144;
  return c;
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char b[8192];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(b, sizeof b, f, ap);
  va_end(ap);
  return b;
}

// The client's request texts, byte for byte.
std::string describe(const std::string& url, int cseq) {
  return fmt("DESCRIBE %s RTSP/1.0\r\nCSeq: %d\r\nAccept: application/sdp\r\nUser-Agent: Morvel NVS\r\n\r\n", url.c_str(), cseq);
}
std::string setupTcp(const std::string& url, const char* ctl, int cseq, int ch, const std::string& session = "") {
  std::string s = fmt("SETUP %s/%s RTSP/1.0\r\nCSeq: %d\r\n", url.c_str(), ctl, cseq);
  if (!session.empty()) s += "Session:" + session + "\r\n";
  return s + fmt("Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\nUser-Agent: Morvel NVS \r\n\r\n", ch, ch + 1);
}
std::string setupUdp(const std::string& url, const char* ctl, int cseq, int port, const std::string& session = "",
                     const char* mode = "unicast") {
  std::string s = fmt("SETUP %s/%s RTSP/1.0\r\nCSeq: %d\r\n", url.c_str(), ctl, cseq);
  if (!session.empty()) s += "Session:" + session + "\r\n";
  return s + fmt("Transport: RTP/AVP;%s;client_port=%d-%d\r\nUser-Agent: Morvel NVS \r\n\r\n", mode, port, port + 1);
}
std::string play(const std::string& url, int cseq, const std::string& session, int npt = 0) {
  return fmt("PLAY %s RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\nRange: npt=%d-\r\n\r\n", url.c_str(), cseq, session.c_str(), npt);
}
std::string pause(const std::string& url, int cseq) {
  return fmt("PAUSE %s RTSP/1.0\r\nCSeq: %d\r\nContent-Length:0\r\n\r\n", url.c_str(), cseq);
}
std::string teardown(const std::string& url, int cseq, const std::string& session) {
  return fmt("TEARDOWN %s RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\nUser-Agent: Morvel NVS \r\nContent-Length:0\r\n\r\n",
             url.c_str(), cseq, session.c_str());
}
std::string cmd(int cseq, const std::string& body) {
  return fmt("CMD * RTSP/1.0\r\nCSeq: %d\r\nAccept:TEXT/VQP\r\nContent-Length:%zu\r\n\r\n", cseq, body.size()) + body;
}
std::string iframe(const std::string& url, int cseq, const std::string& session) {
  return fmt("SET_PARAMETER %s RTSP/1.0\r\nCSeq: %d\r\nContent-Type: application/RequestIFrame\r\nSession: %s\r\n"
             "User-Agent: Morvel NVS \r\n\r\n", url.c_str(), cseq, session.c_str());
}
std::string announce(const std::string& url, int cseq, const std::string& session) {
  return fmt("ANNOUNCE %s RTSP/1.0\r\nCSeq: %d\r\nAccept: application/sdp\r\nSession: %s\r\nUser-Agent: Morvel NVS\r\n\r\n",
             url.c_str(), cseq, session.c_str());
}

// What the client keeps of a SETUP reply: the text after "session:", lower case.
std::string keptSession(const std::string& reply) {
  std::string l = reply;
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t p = l.find("session:");
  return p == std::string::npos ? "" : l.substr(p + 8, l.find("\r\n", p) - p - 8);
}

int status(const std::string& reply) {
  if (reply.rfind("RTSP/1.0 ", 0) != 0 || reply.size() < 12) return -1;
  return std::stoi(reply.substr(9, 3));
}

uint16_t seqOf(const std::string& rtp) { return static_cast<uint16_t>((static_cast<uint8_t>(rtp[2]) << 8) | static_cast<uint8_t>(rtp[3])); }
uint32_t tsOf(const std::string& rtp) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(rtp[4])) << 24) | (static_cast<uint8_t>(rtp[5]) << 16) |
         (static_cast<uint8_t>(rtp[6]) << 8) | static_cast<uint8_t>(rtp[7]);
}

// DESCRIBE, SETUP (interleaved, video and audio) and PLAY on one client.
struct Streaming {
  std::string url, session;
  int cseq = 1;
  bool start(RawClient& c, const std::string& u, bool audio = true) {
    url = u;
    c.send(describe(url, cseq++));
    if (status(c.reply()) != 200) return false;
    c.send(setupTcp(url, "track1", cseq++, 0));
    std::string r = c.reply();
    session = keptSession(r);
    if (status(r) != 200) return false;
    if (audio) {
      c.send(setupTcp(url, "track2", cseq++, 2, session));
      if (status(c.reply()) != 200) return false;
    }
    c.send(play(url, cseq++, session));
    return status(c.reply()) == 200;
  }
};

}  // namespace

TEST(DevicesimDialect, DescribeIsOneReplyAndNothingElseComesWithIt) {
  Device d;  // the default profile: H.264 704x576 at 25 fps with G.711
  d.start();
  RawClient c(d.port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(d.waitFor([](const Record& r) { return r.connections.size() == 1; }));
  d.sendEvent("TYPE=VIDEOLOSS;");  // must wait for the client's next request
  std::string url = "rtsp://127.0.0.1/live";
  c.send(describe(url, 1));
  std::string first = c.recvOnce(3000);
  ASSERT_LE(first.size(), 4096u);
  EXPECT_EQ(first.rfind("RTSP/1.0 200 OK\r\nCSeq: 1\r\n", 0), 0u) << first;
  EXPECT_EQ(replyHeader(first, "Content-Type"), "application/sdp");
  std::string body = replyBody(first);
  EXPECT_EQ(replyHeader(first, "Content-Length"), std::to_string(body.size()));
  EXPECT_NE(body.find("a=framesize:96 704-576\r\n"), std::string::npos);
  EXPECT_NE(body.find("a=framerate:25\r\n"), std::string::npos);
  EXPECT_NE(body.find("m=audio 0 RTP/AVP 0\r\n"), std::string::npos);
  EXPECT_TRUE(c.recvOnce(300).empty()) << "nothing may follow the description";
  c.send(setupTcp(url, "track1", 2, 0));
  std::string r = c.reply();
  EXPECT_EQ(status(r), 200);
  uint8_t ch = 0;
  std::string payload;
  ASSERT_TRUE(c.frame(ch, payload, 2000));
  EXPECT_EQ(ch, 0x63);
  EXPECT_EQ(payload, "TYPE=VIDEOLOSS;");
  Record rec = d.record();
  ASSERT_EQ(rec.requests.size(), 2u);
  EXPECT_EQ(rec.requests[0].request.raw, describe(url, 1));
}

TEST(DevicesimDialect, CredentialsAreCheckedOnDescribe) {
  struct Case {
    const char* user;
    const char* password;
    Persona persona;
    const char* url;
    int status;
  } cases[] = {
      {"admin", "secret", Persona::Device, "rtsp://admin:secret@127.0.0.1/ch1", 200},
      {"admin", "secret", Persona::Device, "rtsp://admin:wrong@127.0.0.1/ch1", 401},
      {"admin", "secret", Persona::Device, "rtsp://127.0.0.1:554/ch1", 401},
      {"admin", "", Persona::Device, "rtsp://admin:@127.0.0.1/ch1", 200},
      {"", "", Persona::Device, "rtsp://127.0.0.1:554/ch1", 200},
      {"admin", "secret", Persona::Recorder, "rtsp://127.0.0.1/ch1", 200},
  };
  for (const auto& k : cases) {
    DeviceConfig cfg = smallConfig();
    cfg.user = k.user;
    cfg.password = k.password;
    cfg.persona = k.persona;
    Device d(cfg);
    d.start();
    RawClient c(d.port());
    c.send(describe(k.url, 1));
    std::string r = c.reply();
    EXPECT_EQ(status(r), k.status) << k.url << "\n" << r;
    if (k.status == 401) {
      EXPECT_EQ(r, "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\n\r\n");
    }
  }
}

TEST(DevicesimDialect, StreamNameOrSuffixChoosesTheProfile) {
  DeviceConfig cfg = smallConfig();
  Profile j = cfg.profile;
  j.video.codec = VideoCodec::MJPEG;
  j.video.loopFrames = 2;
  j.audio.codec = AudioCodec::None;
  cfg.streams["mjpeg"] = j;
  Device d(cfg);
  d.start();
  struct Case {
    const char* path;
    const char* mark;
    bool audio;
  } cases[] = {{"mjpeg", "m=video 0 RTP/AVP 26", false}, {"mjpeg?suffix=1", "m=video 0 RTP/AVP 26", false},
               {"live", "H264/90000", true}};
  for (const auto& k : cases) {
    RawClient c(d.port());
    c.send(describe(std::string("rtsp://127.0.0.1/") + k.path, 1));
    std::string body = replyBody(c.reply());
    EXPECT_NE(body.find(k.mark), std::string::npos) << k.path;
    EXPECT_EQ(body.find("m=audio") != std::string::npos, k.audio) << k.path;
  }
}

TEST(DevicesimDialect, InterleavedSessionPlayPauseTeardown) {
  Device d(smallConfig());
  d.start();
  RawClient c(d.port());
  std::string url = "rtsp://admin:pw@127.0.0.1/ch1";
  c.send(describe(url, 1));
  ASSERT_EQ(status(c.reply()), 200);
  c.send(setupTcp(url, "track1", 2, 0));
  std::string r = c.reply();
  ASSERT_EQ(status(r), 200);
  std::string sess = replyHeader(r, "Session");
  ASSERT_EQ(sess.size(), 8u + 11u) << sess;
  EXPECT_EQ(sess.substr(8), ";timeout=60");
  for (char ch : sess.substr(0, 8)) EXPECT_TRUE(std::isdigit(ch) || (ch >= 'a' && ch <= 'f')) << sess;
  EXPECT_EQ(replyHeader(r, "Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
  std::string kept = keptSession(r);
  EXPECT_EQ(kept, " " + sess);
  c.send(setupTcp(url, "track2", 3, 2, kept));
  r = c.reply();
  ASSERT_EQ(status(r), 200) << r;
  EXPECT_EQ(replyHeader(r, "Transport"), "RTP/AVP/TCP;unicast;interleaved=2-3");
  c.send(play(url, 4, kept, 7));
  // The PLAY reply comes before any media.
  std::string first = c.reply(3000, false);
  ASSERT_EQ(status(first), 200) << first;
  std::map<int, int> perChannel;
  std::map<int, uint16_t> lastSeq;
  while (perChannel[0] < 30 || perChannel[2] < 10) {
    uint8_t ch;
    std::string p;
    ASSERT_TRUE(c.frame(ch, p, 2000));
    ASSERT_TRUE(ch == 0 || ch == 2) << int(ch);
    ASSERT_GE(p.size(), 12u);
    if (perChannel[ch] > 0) {
      EXPECT_EQ(seqOf(p), static_cast<uint16_t>(lastSeq[ch] + 1));
    }
    lastSeq[ch] = seqOf(p);
    EXPECT_EQ(static_cast<uint8_t>(p[1]) & 0x7F, ch == 0 ? 96 : 0);
    ++perChannel[ch];
  }
  Record rec = d.record();
  ASSERT_NE(rec.connection(1), nullptr);
  EXPECT_EQ(rec.connection(1)->nptStart, 7);
  EXPECT_TRUE(rec.connection(1)->playing);
  c.send(pause(url, 5));
  ASSERT_EQ(status(c.reply()), 200);
  c.buf.clear();
  c.recvOnce(100);
  EXPECT_TRUE(c.recvOnce(300).empty()) << "media stop with PAUSE";
  // A second PLAY goes on with the next sequence number.
  c.send(play(url, 6, kept));
  ASSERT_EQ(status(c.reply(3000, false)), 200);
  uint8_t ch;
  std::string p;
  do {
    ASSERT_TRUE(c.frame(ch, p, 2000));
  } while (ch != 0);
  EXPECT_EQ(seqOf(p), static_cast<uint16_t>(lastSeq[0] + 1));
  c.send(teardown(url, 7, kept));
  ASSERT_EQ(status(c.reply()), 200);
  c.buf.clear();
  c.send("OPTIONS * RTSP/1.0\r\nCSeq: 8\r\n\r\n");
  r = c.reply();
  EXPECT_EQ(status(r), 200) << "the connection stays open after TEARDOWN";
  EXPECT_NE(replyHeader(r, "Public").find("CMD"), std::string::npos);
}

TEST(DevicesimDialect, SessionIdsAreMatchedLooselyAndCheckedForOthers) {
  DeviceConfig cfg = smallConfig();
  cfg.upperCaseSession = true;
  Device d(cfg);
  d.start();
  RawClient c(d.port());
  std::string url = "rtsp://127.0.0.1:554/ch1";
  c.send(describe(url, 1));
  c.reply();
  c.send(setupTcp(url, "track1", 2, 0));
  std::string r = c.reply();
  std::string id = replyHeader(r, "Session").substr(0, 8);
  bool upper = false;
  for (char ch : id) upper = upper || (ch >= 'A' && ch <= 'F');
  EXPECT_TRUE(upper) << id;
  c.send(setupTcp(url, "track2", 3, 2, " 0badbeef;timeout=60"));
  EXPECT_EQ(status(c.reply()), 454);
  c.send(setupTcp(url, "track2", 4, 2, keptSession(r)));  // lower-cased by the client
  EXPECT_EQ(status(c.reply()), 200);
  c.send(setupTcp(url, "track9", 5, 4));
  EXPECT_EQ(status(c.reply()), 404);
}

TEST(DevicesimDialect, UdpUnicastSendsFromTheServerPortsToPAndPPlus2) {
  Device d(smallConfig());
  d.start();
  // Four consecutive client ports, P even.
  int sock[4] = {-1, -1, -1, -1};
  int P = 0;
  for (int base = 40000; base < 60000 && P == 0; base += 4) {
    int i = 0;
    for (; i < 4; ++i) {
      sock[i] = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(base + i));
      inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
      if (bind(sock[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
    }
    if (i == 4) P = base;
    else
      for (int k = 0; k <= i; ++k) close(sock[k]);
  }
  ASSERT_NE(P, 0);
  RawClient c(d.port());
  std::string url = "rtsp://127.0.0.1:554/ch1";
  c.send(describe(url, 1));
  c.reply();
  c.send(setupUdp(url, "track1", 2, P));
  std::string r = c.reply();
  ASSERT_EQ(status(r), 200) << r;
  std::string tr = replyHeader(r, "Transport");
  int sv = 0, sv2 = 0;
  ASSERT_EQ(std::sscanf(tr.c_str() + tr.find("server_port="), "server_port=%d-%d", &sv, &sv2), 2) << tr;
  EXPECT_EQ(sv2, sv + 1);
  EXPECT_EQ(tr.rfind("RTP/AVP;unicast;client_port=" + std::to_string(P) + "-" + std::to_string(P + 1), 0), 0u) << tr;
  c.send(setupUdp(url, "track2", 3, P + 2, keptSession(r)));
  std::string r2 = c.reply();
  ASSERT_EQ(status(r2), 200);
  int sa = 0;
  std::string tr2 = replyHeader(r2, "Transport");
  std::sscanf(tr2.c_str() + tr2.find("server_port="), "server_port=%d", &sa);
  c.send(play(url, 4, keptSession(r)));
  ASSERT_EQ(status(c.reply()), 200);
  for (int k : {0, 2}) {
    pollfd p{sock[k], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1) << "port P+" << k;
    char b[4096];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(sock[k], b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_GT(n, 12);
    EXPECT_EQ(ntohs(from.sin_port), k == 0 ? sv : sa);
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), 0x7F000001u);
    EXPECT_EQ(static_cast<uint8_t>(b[1]) & 0x7F, k == 0 ? 96 : 0);
  }
  // Datagrams sent on purpose: an oversize one and one from another 127.x address.
  d.sendUdp(1, 0, std::string(3000, 'x'), "127.0.0.2");
  bool big = false, foreign = false;
  for (int i = 0; i < 200 && !(big && foreign); ++i) {
    pollfd p{sock[0], POLLIN, 0};
    if (poll(&p, 1, 500) != 1) break;
    char b[8192];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(sock[0], b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n == 3000) big = true;
    if (ntohl(from.sin_addr.s_addr) == 0x7F000002u) foreign = true;
  }
  EXPECT_TRUE(big && foreign);
  for (int k : {1, 3}) {
    pollfd p{sock[k], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 100), 0) << "nothing to P+" << k;
  }
  for (int s : sock) close(s);
}

TEST(DevicesimDialect, MulticastIsRefusedOutsideAPrivateNamespace) {
  if (onlyLoopbackInterface()) GTEST_SKIP() << "this process already sits in a namespace with lo alone";
  Device d(smallConfig());
  d.start();
  RawClient c(d.port());
  std::string url = "rtsp://127.0.0.1:554/ch1";
  c.send(describe(url, 1));
  c.reply();
  c.send(setupUdp(url, "track1", 2, 5000, "", "multicast"));
  EXPECT_EQ(status(c.reply()), 461);
  Record rec = d.record();
  ASSERT_FALSE(rec.errors.empty());
  EXPECT_NE(rec.errors.back().find("namespace"), std::string::npos);
}

TEST(DevicesimDialect, CommandsGetScriptedReplies) {
  Device d(smallConfig());
  Reply fields;
  fields.body = "[Success] preferfps=5;fps=25;";
  d.scriptCommand(Match::Exact, "enccfg -act list -chn 1", fields);
  Reply pw;
  pw.body = "[Success] user0=admin;passwd=s3cret;";
  d.scriptCommand(Match::Prefix, "usercfg -act list", pw);
  Reply refuse;
  refuse.status = 450;
  d.scriptCommand(Match::Regex, "^vicfg .*-bright 999", refuse, 1);
  d.start();
  RawClient c(d.port());
  c.send(describe("rtsp://127.0.0.1/ch1", 1));
  c.reply();
  struct Case {
    std::string body;
    int status;
    std::string replyBody;
  } cases[] = {
      {"devvecfg -act list\r\n", 200, "[Success] capabiliby vi:0,enctype:2,vi:1,enctype:1,"},
      {"enccfg -act list -chn 1\r\n", 200, "[Success] preferfps=5;fps=25;"},
      {"usercfg -act list -chn 1\r\n", 200, "[Success] user0=admin;passwd=s3cret;"},
      {"vicfg -act set -chn 1 -bright 999\r\n", 450, ""},
      {"vicfg -act set -chn 1 -bright 999\r\n", 200, "[Success]"},  // the rule answered once
      {"anything\r\n", 200, "[Success]"},
      {std::string("ptz -cmd 100 -chn 1 -len 5 -value \x00\r\n\xff", 39) + "\r\n\r\n", 200, "[Success]"},
  };
  int cseq = 2;
  for (const auto& k : cases) {
    c.send(cmd(cseq, k.body));
    std::string r = c.reply();
    EXPECT_EQ(status(r), k.status) << k.body;
    EXPECT_EQ(replyHeader(r, "CSeq"), std::to_string(cseq));
    EXPECT_EQ(replyBody(r), k.replyBody) << k.body;
    if (k.status == 450) {
      EXPECT_EQ(r.rfind("RTSP/1.0 450 Invalid Parameter\r\n", 0), 0u);
    }
    ++cseq;
  }
  Record rec = d.record();
  ASSERT_EQ(rec.count("CMD"), 7u);
  EXPECT_EQ(rec.requests[1].command, "devvecfg -act list");
  EXPECT_EQ(rec.requests[1].request.raw,
            "CMD * RTSP/1.0\r\nCSeq: 2\r\nAccept:TEXT/VQP\r\nContent-Length:20\r\n\r\ndevvecfg -act list\r\n");
  EXPECT_EQ(rec.requests[7].request.body, cases[6].body);
  EXPECT_EQ(rec.requests[7].command, cases[6].body.substr(0, cases[6].body.size() - 2));
}

TEST(DevicesimDialect, KeyFrameRequestJumpsToTheLoopStart) {
  DeviceConfig cfg = smallConfig();
  cfg.profile.video.keyInterval = 50;  // one IDR per two seconds
  cfg.profile.audio.codec = AudioCodec::None;
  Device d(cfg);
  d.start();
  RawClient c(d.port());
  Streaming s;
  ASSERT_TRUE(s.start(c, "rtsp://127.0.0.1:554/ch1", false));
  // Let a few pictures pass, past the IDR.
  int packets = 0;
  uint8_t ch;
  std::string p;
  while (packets < 12) {
    ASSERT_TRUE(c.frame(ch, p, 2000));
    ++packets;
  }
  c.send(iframe(s.url, s.cseq++, s.session));
  ASSERT_EQ(status(c.reply(3000, true)), 200);
  std::set<uint32_t> stamps;
  bool sps = false;
  while (!sps && stamps.size() <= 2) {
    ASSERT_TRUE(c.frame(ch, p, 2000));
    stamps.insert(tsOf(p));
    sps = (p[12] & 0x1F) == 7;
  }
  EXPECT_TRUE(sps) << "an SPS (IDR picture) within two pictures of the reply";
  // A refused request changes nothing.
  Rule no;
  no.method = "SET_PARAMETER";
  no.match = Match::Exact;
  no.pattern = "application/RequestIFrame";
  no.reply.status = 500;
  d.addRule(no);
  c.send(iframe(s.url, s.cseq++, s.session));
  EXPECT_EQ(status(c.reply()), 500);
}

TEST(DevicesimDialect, RecordingsSearchRecordsFollowTheReply) {
  Device d(smallConfig());
  std::vector<SearchRecord> recs(3);
  for (int i = 0; i < 3; ++i) {
    recs[i].value = static_cast<uint32_t>(100 + i);
    recs[i].name = "20261226/rec" + std::to_string(i) + ".mp4";
  }
  d.setSearchResults(recs, 7);
  d.start();
  RawClient c(d.port());
  std::string url = "rtsp://127.0.0.1:554/ch1";
  c.send(describe(url, 1));
  c.reply();
  std::string body = "time:100-200\r\nfiletype:manual/alarm/schedule\r\n";
  c.send(fmt("SET_PARAMETER %s RTSP/1.0\r\nCSeq: 2\r\nContent-Type: application/VODSearchStart\r\nContent-Length:%zu\r\n"
             "Session: \r\nUser-Agent: Morvel NVS \r\n\r\n", url.c_str(), body.size()) + body);
  std::string first = c.reply(3000, false);
  ASSERT_EQ(status(first), 200);
  std::string all, want;
  for (auto& r : recs) want += searchRecordBytes(r);
  while (all.size() < want.size()) {
    uint8_t ch;
    std::string p;
    ASSERT_TRUE(c.frame(ch, p, 2000));
    EXPECT_EQ(ch, 0x62);
    EXPECT_LE(p.size(), 7u);
    all += p;
  }
  EXPECT_EQ(all, want);
  c.send(fmt("SET_PARAMETER %s RTSP/1.0\r\nCSeq: 3\r\nContent-Type: application/VODSearchStop\r\nSession: \r\n"
             "User-Agent: Morvel NVS \r\n\r\n", url.c_str()));
  EXPECT_EQ(status(c.reply()), 200);
  EXPECT_TRUE(c.recvOnce(200).empty());
  EXPECT_EQ(d.record().last("SET_PARAMETER")->request.header("Content-Type")[0], "application/VODSearchStop");
  EXPECT_EQ(d.record().requests[1].request.body, body);
}

TEST(DevicesimDialect, AnnounceTimesAndTheRecorderPersona) {
  DeviceConfig cfg = smallConfig();
  cfg.persona = Persona::Recorder;
  cfg.senderReportMs = 100;
  Device d(cfg);
  d.start();
  RawClient c(d.port());
  Streaming s;
  ASSERT_TRUE(s.start(c, "rtsp://127.0.0.1/ch1"));
  // Sender reports on 1 and 3; the client answers with 52 bytes in two writes.
  std::set<int> srChannels;
  while (srChannels.size() < 2) {
    uint8_t ch;
    std::string p;
    ASSERT_TRUE(c.frame(ch, p, 2000));
    if (ch == 1 || ch == 3) {
      ASSERT_EQ(p.size(), 48u);
      EXPECT_EQ(p.substr(0, 4), std::string("\x80\xC8\x00\x06", 4));
      srChannels.insert(ch);
      std::string answer = p.substr(0, 4) + std::string("\x80\xC9\x00\x06", 4) + std::string(24, '\0') +
                           std::string("\x80\xCA\x00\x03", 4) + std::string(4, '\0') + "\x01\x06morvel";
      c.send(std::string("$") + static_cast<char>(ch) + std::string("\x00\x30", 2));
      c.send(answer);
    }
  }
  c.send(announce(s.url, s.cseq++, s.session));
  EXPECT_EQ(status(c.reply()), 200);
  ASSERT_TRUE(d.waitFor([](const Record& r) { return r.frames.size() >= 2; }));
  Record rec = d.record();
  EXPECT_EQ(rec.frames[0].payload.size(), 48u);
  EXPECT_TRUE(rec.frames[0].channel == 1 || rec.frames[0].channel == 3);
  EXPECT_TRUE(rec.announceToRecorder);
  ASSERT_EQ(rec.connection(1)->announceTimes.size(), 1u);
}

TEST(DevicesimDialect, UnknownAndMalformedRequests) {
  Device d(smallConfig());
  d.start();
  RawClient c(d.port());
  c.send("FOO rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  EXPECT_EQ(c.reply(), "RTSP/1.0 501 Not Implemented\r\nCSeq: 1\r\n\r\n");
  c.send("this is not a request\r\nCSeq: 2\r\n\r\n");
  EXPECT_EQ(c.reply(), "RTSP/1.0 400 Bad Request\r\nCSeq: 2\r\n\r\n");
  c.send("OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n");
  EXPECT_EQ(status(c.reply()), 200);
  c.send("CMD * RTSP/1.0\r\nCSeq: 4\r\nContent-Length: lots\r\n\r\n");
  EXPECT_EQ(status(c.reply()), 400);
  bool closed = false;
  c.recvOnce(2000, &closed);
  EXPECT_TRUE(closed) << "a stream that cannot be followed is closed";
  EXPECT_GE(d.record().errors.size(), 2u);
}

TEST(DevicesimDialect, ShapedWritesCarryTheSameBytes) {
  auto run = [](const Faults& f) {
    Device d(smallConfig());
    d.setFaults(f);
    d.start();
    RawClient c(d.port());
    std::string all;
    c.send(describe("rtsp://127.0.0.1/ch1", 1));
    all += c.reply();
    c.send(cmd(2, "devvecfg -act list\r\n"));
    all += c.reply();
    c.send("OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    all += c.reply();
    return all;
  };
  std::string plain = run(Faults{});
  Faults shaped;
  shaped.shaping.pieceBytes = 5;
  shaped.shaping.gapMs = 1;
  EXPECT_EQ(run(shaped), plain);
  Faults merged;
  merged.shaping.coalesce = 1;
  EXPECT_EQ(run(merged), plain);
}

TEST(DevicesimDialect, ReplyAndEventInOneWrite) {
  Device d(smallConfig());
  d.start();
  RawClient c(d.port());
  c.send(describe("rtsp://127.0.0.1/ch1", 1));
  c.reply();
  Faults f;
  f.shaping.coalesce = 2;
  d.setFaults(1, f);
  c.send("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  EXPECT_TRUE(c.recvOnce(300).empty()) << "the reply waits for its partner";
  d.sendEvent("TYPE=MOTIONDETECT;");
  std::string one = c.recvOnce(2000);
  EXPECT_EQ(one.rfind("RTSP/1.0 200 OK\r\nCSeq: 2\r\n", 0), 0u);
  EXPECT_NE(one.find(interleave(0x63, "TYPE=MOTIONDETECT;")), std::string::npos) << "both in one receive";
}

TEST(DevicesimDialect, ScriptedReplyFaults) {
  struct Case {
    const char* name;
    Reply reply;
    std::function<void(RawClient&, const Device&)> check;
  };
  auto opt = [](int n) { return fmt("OPTIONS * RTSP/1.0\r\nCSeq: %d\r\n\r\n", n); };
  std::vector<Case> cases;
  {
    Reply r;
    r.omit = true;
    cases.push_back({"omit", r, [&](RawClient& c, const Device&) {
                       EXPECT_TRUE(c.reply(300).empty());
                       c.send(opt(11));
                       EXPECT_EQ(replyHeader(c.reply(), "CSeq"), "11");
                     }});
  }
  {
    Reply r;
    r.delayMs = 300;
    cases.push_back({"delay", r, [&](RawClient& c, const Device&) {
                       auto t = std::chrono::steady_clock::now();
                       EXPECT_EQ(status(c.reply()), 200);
                       EXPECT_GE(std::chrono::steady_clock::now() - t, 250ms);
                     }});
  }
  for (auto [mode, want] : {std::pair<Reply::CSeq, const char*>{Reply::CSeq::Wrong, "CSeq: 1010\r\n"},
                            {Reply::CSeq::Stale, "CSeq: 9\r\n"},
                            {Reply::CSeq::LowerName, "cseq: 10\r\n"}}) {
    Reply r;
    r.cseq = mode;
    std::string w = want;
    cases.push_back({"cseq", r, [w](RawClient& c, const Device&) { EXPECT_NE(c.reply().find(w), std::string::npos) << w; }});
  }
  {
    Reply r;
    r.cseq = Reply::CSeq::Missing;
    cases.push_back({"no cseq", r, [](RawClient& c, const Device&) {
                       std::string rep = c.reply();
                       EXPECT_EQ(rep.rfind("RTSP/1.0 200 OK\r\nPublic: ", 0), 0u) << rep;
                       EXPECT_EQ(rep.find("CSeq"), std::string::npos);
                     }});
  }
  {
    Reply r;
    r.staleFirst = true;
    cases.push_back({"stale first", r, [](RawClient& c, const Device&) {
                       EXPECT_EQ(replyHeader(c.reply(), "CSeq"), "9");
                       EXPECT_EQ(replyHeader(c.reply(), "CSeq"), "10");
                     }});
  }
  {
    Reply r;
    r.deferToNext = true;
    cases.push_back({"reverse order", r, [&](RawClient& c, const Device&) {
                       EXPECT_TRUE(c.reply(200).empty());
                       c.send(opt(11));
                       EXPECT_EQ(replyHeader(c.reply(), "CSeq"), "11");
                       EXPECT_EQ(replyHeader(c.reply(), "CSeq"), "10");
                     }});
  }
  {
    Reply r;
    r.raw = "RTSP/1.0 200 OK\r\nCSeq: 10\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x');
    size_t n = r.raw.size();
    cases.push_back({"raw", r, [n](RawClient& c, const Device& d) {
                       EXPECT_EQ(c.reply().size(), n);
                       ASSERT_TRUE(d.waitFor([](const Record& rec) { return !rec.out.empty(); }));
                       EXPECT_EQ(d.record().out.back().size, n);
                     }});
  }
  {
    Reply r;
    r.close = true;
    cases.push_back({"close", r, [](RawClient& c, const Device&) {
                       EXPECT_EQ(status(c.reply()), 200);
                       bool closed = false;
                       c.recvOnce(2000, &closed);
                       EXPECT_TRUE(closed);
                     }});
  }
  {
    Reply r;
    r.reset = true;
    cases.push_back({"reset", r, [](RawClient& c, const Device&) {
                       c.reply();
                       char b[16];
                       pollfd p{c.fd, POLLIN, 0};
                       poll(&p, 1, 2000);
                       errno = 0;
                       ssize_t n = recv(c.fd, b, sizeof b, 0);
                       EXPECT_TRUE(n < 0 && errno == ECONNRESET) << n << " " << errno;
                     }});
  }
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    Device d(smallConfig());
    Rule rule;
    rule.method = "OPTIONS";
    rule.reply = k.reply;
    rule.times = 1;
    d.addRule(rule);
    d.start();
    RawClient c(d.port());
    c.send(opt(10));
    k.check(c, d);
  }
}

TEST(DevicesimDialect, SetupReplyWithoutSession) {
  Device d(smallConfig());
  Rule r;
  r.method = "SETUP";
  r.reply.dropHeaders = {"Session"};
  d.addRule(r);
  d.start();
  RawClient c(d.port());
  c.send(describe("rtsp://127.0.0.1/ch1", 1));
  c.reply();
  c.send(setupTcp("rtsp://127.0.0.1/ch1", "track1", 2, 0));
  std::string reply = c.reply();
  EXPECT_EQ(status(reply), 200);
  EXPECT_EQ(reply.find("Session"), std::string::npos);
  EXPECT_NE(reply.find("Transport: "), std::string::npos);
}

TEST(DevicesimDialect, CloseAfterRepliesAndAcceptModes) {
  {
    DeviceConfig cfg = smallConfig();
    Device d(cfg);
    Faults f;
    f.closeAfterReplies = 2;
    d.setFaults(f);
    d.start();
    RawClient c(d.port());
    c.send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    EXPECT_EQ(status(c.reply()), 200);
    c.send("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    EXPECT_EQ(status(c.reply()), 200);
    bool closed = false;
    c.recvOnce(2000, &closed);
    EXPECT_TRUE(closed);
    ASSERT_TRUE(d.waitFor([](const Record& r) { return !r.connections.empty() && !r.connections[0].open; }));
  }
  {
    DeviceConfig cfg = smallConfig();
    cfg.accept = AcceptMode::CloseAtOnce;
    Device d(cfg);
    d.start();
    RawClient c(d.port());
    ASSERT_TRUE(c.ok());
    bool closed = false;
    c.recvOnce(2000, &closed);
    EXPECT_TRUE(closed);
  }
}

TEST(DevicesimDialect, MediaFaultsAndPictureChanges) {
  DeviceConfig cfg = smallConfig();
  cfg.profile.startFrame = 1;  // P-first start
  Device d(cfg);
  Faults f;
  f.rtpFilter = [](int track, std::string& p) {
    if (track == 0) p[0] = 0x40;  // version 1
    return true;
  };
  d.setFaults(f);
  d.start();
  RawClient c(d.port());
  Streaming s;
  ASSERT_TRUE(s.start(c, "rtsp://127.0.0.1/ch1"));
  uint8_t ch;
  std::string p;
  do {
    ASSERT_TRUE(c.frame(ch, p, 2000));
  } while (ch != 0);
  EXPECT_EQ(static_cast<uint8_t>(p[0]), 0x40);
  EXPECT_EQ(p[12] & 0x1F, 1) << "P-first: the stream starts without a key picture";
  // Video silenced, audio goes on.
  Faults quietVideo;
  quietVideo.silenceVideo = true;
  d.setFaults(1, quietVideo);
  double from = 0;
  ASSERT_TRUE(d.waitFor([&](const Record& r) {
    if (from == 0 && !r.out.empty()) from = r.out.back().time + 0.1;
    return !r.out.empty() && r.out.back().time > from + 0.5;
  }));
  int video = 0, audio = 0;
  for (const auto& o : d.record().out)
    if (o.time > from && o.kind == OutKind::Rtp) ++(o.channel == 0 ? video : audio);
  EXPECT_EQ(video, 0);
  EXPECT_GE(audio, 15);
  // A new picture size mid-stream: the next picture is an IDR with a new SPS.
  d.setFaults(1, Faults{});
  VideoSettings big = cfg.profile.video;
  big.width = 352;
  big.height = 288;
  d.setVideo(big);
  auto L = videoLoop(big);
  bool found = false;
  auto until = std::chrono::steady_clock::now() + 5s;  // audio queued meanwhile comes first
  while (!found && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(c.frame(ch, p, 2000));
    found = ch == 0 && p.substr(12) == L->sps;
  }
  EXPECT_TRUE(found);
}

TEST(DevicesimDialect, BurstPacingWithAFrameLimit) {
  DeviceConfig cfg = smallConfig();
  cfg.pacing = Pacing::Burst;
  cfg.frameLimit = 10;
  cfg.profile.audio.codec = AudioCodec::None;
  Device d(cfg);
  d.start();
  RawClient c(d.port());
  Streaming s;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.start(c, "rtsp://127.0.0.1/ch1", false));
  std::set<uint32_t> stamps;
  uint8_t ch;
  std::string p;
  while (c.frame(ch, p, 500)) stamps.insert(tsOf(p));
  EXPECT_EQ(stamps.size(), 10u);
  EXPECT_EQ(*stamps.rbegin() - *stamps.begin(), 9u * 3600u) << "90 kHz per picture at 25 fps";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms) << "ten pictures at once, then silence";
}

TEST(DevicesimDialect, TeardownClosesWhenConfigured) {
  DeviceConfig cfg = smallConfig();
  cfg.closeOnTeardown = true;
  Device d(cfg);
  d.start();
  RawClient c(d.port());
  Streaming s;
  ASSERT_TRUE(s.start(c, "rtsp://127.0.0.1/ch1"));
  c.send(teardown(s.url, s.cseq++, s.session));
  EXPECT_EQ(status(c.reply()), 200);
  bool closed = false;
  for (int i = 0; i < 20 && !closed; ++i) c.recvOnce(200, &closed);
  EXPECT_TRUE(closed);
}

TEST(DevicesimDialect, SecretsEchoedForMaskingTests) {
  DeviceConfig cfg = smallConfig();
  cfg.user = "admin";
  cfg.password = "s3cret";
  cfg.profile.contentBaseEcho = true;
  Device d(cfg);
  Reply pw;
  pw.body = "[Success] user=admin;passwd=s3cret;";
  d.scriptCommand(Match::Exact, "usercfg -act list", pw);
  d.start();
  RawClient c(d.port());
  std::string url = "rtsp://admin:s3cret@127.0.0.1/ch1";
  c.send(describe(url, 1));
  std::string r = c.reply();
  EXPECT_EQ(replyHeader(r, "Content-Base"), url + "/");
  c.send(cmd(2, "usercfg -act list\r\n"));
  EXPECT_NE(c.reply().find("passwd=s3cret;"), std::string::npos);
}

TEST(DevicesimDialect, DeviceThatStopsReading) {
  DeviceConfig cfg = smallConfig();
  cfg.listenerRcvBuf = 4096;
  Device d(cfg);
  Faults f;
  f.stopReading = true;
  d.setFaults(f);
  d.start();
  RawClient c(d.port());
  int flags = fcntl(c.fd, F_GETFL);
  fcntl(c.fd, F_SETFL, flags | O_NONBLOCK);
  std::string chunk(65536, 'x');
  size_t sent = 0;
  bool blocked = false;
  for (int i = 0; i < 4096 && !blocked; ++i) {
    ssize_t n = ::send(c.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) blocked = true;
    else if (n > 0) sent += static_cast<size_t>(n);
  }
  EXPECT_TRUE(blocked) << "sent " << sent << " bytes without blocking";
  EXPECT_TRUE(d.record().inbound.empty());
}

TEST(DevicesimDialect, ListenerThatNeverAccepts) {
  DeviceConfig cfg = smallConfig();
  cfg.accept = AcceptMode::Never;
  Device d(cfg);
  d.start();
  // The queue takes one connection; later SYNs are dropped, so a connect
  // stays pending.
  std::vector<int> fds;
  int pending = 0;
  for (int i = 0; i < 4; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(d.port());
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fds.push_back(s);
  }
  for (int s : fds) {
    pollfd p{s, POLLOUT, 0};
    if (poll(&p, 1, 300) == 0) ++pending;
    close(s);
  }
  EXPECT_GE(pending, 1);
  EXPECT_TRUE(d.record().connections.empty());
}

TEST(DevicesimDialect, ManySessionsAtOnceGetTheirOwnIdsAndPorts) {
  Device d(smallConfig());
  d.start();
  std::vector<std::unique_ptr<RawClient>> clients;
  std::set<std::string> sessions;
  std::set<int> serverPorts;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RawClient>(d.port()));
    RawClient& c = *clients.back();
    std::string url = "rtsp://127.0.0.1:554/ch" + std::to_string(i);
    c.send(describe(url, 1));
    ASSERT_EQ(status(c.reply()), 200);
    c.send(setupUdp(url, "track1", 2, 50000 + 4 * i));
    std::string r = c.reply();
    ASSERT_EQ(status(r), 200);
    sessions.insert(replyHeader(r, "Session"));
    std::string tr = replyHeader(r, "Transport");
    serverPorts.insert(std::stoi(tr.substr(tr.find("server_port=") + 12)));
  }
  EXPECT_EQ(sessions.size(), 4u);
  EXPECT_EQ(serverPorts.size(), 4u);
  Record rec = d.record();
  ASSERT_EQ(rec.connections.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(rec.connections[i].stream, "ch" + std::to_string(i));
    EXPECT_EQ(rec.connections[i].video.clientPort, 50000 + 4 * i);
  }
}

TEST(DevicesimDialect, TimedActionsRunInOrder) {
  Device d(smallConfig());
  d.start();
  RawClient c(d.port());
  Streaming s;
  ASSERT_TRUE(s.start(c, "rtsp://127.0.0.1/ch1"));
  std::vector<int> order;
  std::mutex m;
  d.after(std::chrono::milliseconds(300), [&](Device& dev) {
    std::lock_guard<std::mutex> l(m);
    order.push_back(2);
    dev.closeConnection(1);
  });
  d.after(std::chrono::milliseconds(100), [&](Device&) {
    std::lock_guard<std::mutex> l(m);
    order.push_back(1);
  });
  auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - t0 < 3s) c.recvOnce(100, &closed);
  EXPECT_TRUE(closed) << "closed mid-stream by the timed action";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}
