// The device's request parser: tolerant header forms, pieces of any size,
// '$' frames between requests, and refusal of malformed input.
#include <gtest/gtest.h>

#include "devicesim/wire.h"

using namespace devicesim;

namespace {

std::vector<RequestParser::Unit> parseAll(const std::string& bytes, size_t piece = 0) {
  RequestParser p;
  std::vector<RequestParser::Unit> out;
  RequestParser::Unit u;
  if (piece == 0) piece = bytes.size();
  for (size_t off = 0; off < bytes.size(); off += piece) {
    p.feed(bytes.data() + off, std::min(piece, bytes.size() - off));
    while (p.next(u)) out.push_back(u);
  }
  return out;
}

}  // namespace

TEST(DevicesimWire, ClientHeaderFormsAreReadTolerantly) {
  struct Case {
    const char* text;
    const char* name;
    const char* value;
  } cases[] = {
      {"CMD * RTSP/1.0\r\nCSeq: 4\r\nAccept:TEXT/VQP\r\nContent-Length:2\r\n\r\n\r\n", "accept", "TEXT/VQP"},
      {"SETUP rtsp://a/s/track1 RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: Morvel NVS \r\n\r\n", "User-Agent", "Morvel NVS"},
      {"PAUSE rtsp://a/s RTSP/1.0\r\nCSeq: 5\r\nContent-Length:0\r\n\r\n", "content-length", "0"},
      {"X rtsp://a/s RTSP/1.0\r\nCSeq: 6\r\nContent-Length:7 \r\n\r\n1234567", "Content-Length", "7"},
      {"PLAY rtsp://a/s RTSP/1.0\r\ncseq: 9\r\nSession:  5e55;timeout=60\r\n\r\n", "SESSION", "5e55;timeout=60"},
  };
  for (const auto& c : cases) {
    auto units = parseAll(c.text);
    ASSERT_EQ(units.size(), 1u) << c.text;
    ASSERT_EQ(units[0].kind, RequestParser::Kind::Request) << units[0].error;
    const std::string* v = units[0].request.header(c.name);
    ASSERT_NE(v, nullptr) << c.text;
    EXPECT_EQ(*v, c.value);
    EXPECT_FALSE(units[0].request.cseq().empty());
    EXPECT_EQ(units[0].request.raw, c.text);
  }
}

TEST(DevicesimWire, SessionValuesCompareTrimmedCutAndCaseless) {
  EXPECT_EQ(sessionKey("  5E55A001;timeout=60"), "5e55a001");
  EXPECT_EQ(sessionKey("5e55a001"), "5e55a001");
  EXPECT_EQ(sessionKey(" 5e55a001 ; timeout=60"), "5e55a001");
  EXPECT_EQ(sessionKey(""), "");
}

TEST(DevicesimWire, PipelinedRequestsAndFramesInAnySplit) {
  std::string body("ptz -cmd 100 -chn 1 -len 4 -value \x00\r\n\xff\r\n", 40);
  std::string stream =
      "PLAY rtsp://127.0.0.1/s RTSP/1.0\r\nCSeq: 3\r\nSession: x\r\nRange: npt=0-\r\n\r\n"
      "PAUSE rtsp://127.0.0.1/s RTSP/1.0\r\nCSeq: 4\r\nContent-Length:0\r\n\r\n" +
      std::string("$\x01\x00\x03" "abc", 7) + std::string("$\x03\x00\x00", 4) +
      "CMD * RTSP/1.0\r\nCSeq: 5\r\nAccept:TEXT/VQP\r\nContent-Length:" + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  for (size_t piece : {0u, 1u, 2u, 3u, 7u, 64u}) {
    auto units = parseAll(stream, piece);
    ASSERT_EQ(units.size(), 5u) << "piece " << piece;
    EXPECT_EQ(units[0].request.method, "PLAY");
    EXPECT_EQ(units[1].request.method, "PAUSE");
    EXPECT_EQ(units[2].kind, RequestParser::Kind::Frame);
    EXPECT_EQ(units[2].frame.channel, 1);
    EXPECT_EQ(units[2].frame.payload, "abc");
    EXPECT_EQ(units[3].kind, RequestParser::Kind::Frame);
    EXPECT_EQ(units[3].frame.payload, "");
    EXPECT_EQ(units[4].request.body, body);  // NUL and CRLF inside stay
  }
}

TEST(DevicesimWire, MalformedInputGetsAClearError) {
  {  // a broken request line is refused, the next request is read normally
    auto u = parseAll("garbage\r\nCSeq: 7\r\n\r\nOPTIONS * RTSP/1.0\r\nCSeq: 8\r\n\r\n");
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0].kind, RequestParser::Kind::Error);
    EXPECT_FALSE(u[0].fatal);
    EXPECT_EQ(u[0].request.cseq(), "7");
    EXPECT_EQ(u[1].request.method, "OPTIONS");
  }
  struct Case {
    std::string text;
    const char* what;
  } fatal[] = {
      {"CMD * RTSP/1.0\r\nContent-Length: x1\r\n\r\n", "bad Content-Length"},
      {"CMD * RTSP/1.0\r\nContent-Length: -4\r\n\r\n", "bad Content-Length"},
      {"CMD * RTSP/1.0\r\nContent-Length: 99999999\r\n\r\n", "bad Content-Length"},
      {"DESCRIBE rtsp://a/" + std::string(9000, 'a'), "longer than"},
      {"DESCRIBE rtsp://a/" + std::string(9000, 'a') + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", "longer than"},
  };
  for (const auto& c : fatal) {
    RequestParser p;
    p.feed(c.text.data(), c.text.size());
    RequestParser::Unit u;
    ASSERT_TRUE(p.next(u)) << c.what;
    EXPECT_EQ(u.kind, RequestParser::Kind::Error);
    EXPECT_TRUE(u.fatal);
    EXPECT_NE(u.error.find(c.what), std::string::npos) << u.error;
    EXPECT_TRUE(p.failed());
    p.feed("OPTIONS * RTSP/1.0\r\n\r\n", 22);
    EXPECT_FALSE(p.next(u));
  }
  {  // an incomplete header is simply waited for
    RequestParser p;
    p.feed("DESCRIBE rtsp://a/s RTSP/1.0\r\nCSeq: 1\r\n", 40);
    RequestParser::Unit u;
    EXPECT_FALSE(p.next(u));
  }
}

TEST(DevicesimWire, HeaderLimitCountsTheBlankLine) {
  // maxHeader bytes including the final CRLF CRLF are read; one more is fatal,
  // whether the header arrives whole or is still open.
  const size_t limit = RequestParser::Limits{}.maxHeader;
  auto header = [](size_t total) {
    const std::string head = "DESCRIBE rtsp://a/", tail = " RTSP/1.0\r\n\r\n";
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
  };
  enum class Want { Request, Wait, Fatal };
  struct Case {
    std::string text;
    Want want;
  } cases[] = {
      {header(limit), Want::Request},
      {header(limit + 1), Want::Fatal},
      {header(limit + 5).substr(0, limit + 1), Want::Fatal},  // open, one byte past
      {header(limit + 4).substr(0, limit), Want::Wait},       // open, within
  };
  for (const auto& c : cases) {
    RequestParser p;
    p.feed(c.text.data(), c.text.size());
    RequestParser::Unit u;
    bool got = p.next(u);
    const size_t n = c.text.size();
    switch (c.want) {
      case Want::Request:
        ASSERT_TRUE(got) << n;
        EXPECT_EQ(u.request.method, "DESCRIBE") << n;
        EXPECT_FALSE(p.failed()) << n;
        break;
      case Want::Wait:
        EXPECT_FALSE(got) << n;
        EXPECT_FALSE(p.failed()) << n;
        break;
      case Want::Fatal:
        ASSERT_TRUE(got) << n;
        EXPECT_EQ(u.kind, RequestParser::Kind::Error) << n;
        EXPECT_TRUE(u.fatal) << n;
        break;
    }
  }
}

TEST(DevicesimWire, UrlForms) {
  struct Case {
    const char* url;
    bool cred;
    const char* user;
    const char* password;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"rtsp://admin:secret@127.0.0.1/ch1", true, "admin", "secret", "127.0.0.1", -1, "ch1"},
      {"rtsp://admin:@127.0.0.1/ch1", true, "admin", "", "127.0.0.1", -1, "ch1"},
      {"rtsp://127.0.0.1:8554/ch1", false, "", "", "127.0.0.1", 8554, "ch1"},
      {"rtsp://127.0.0.1:8554/ch1/track2", false, "", "", "127.0.0.1", 8554, "ch1/track2"},
      {"rtsp://127.0.0.1/ch1?x", false, "", "", "127.0.0.1", -1, "ch1?x"},
  };
  for (const auto& c : cases) {
    UrlParts u = parseUrl(c.url);
    ASSERT_TRUE(u.ok) << c.url;
    EXPECT_EQ(u.hasCredentials, c.cred) << c.url;
    EXPECT_EQ(u.user, c.user);
    EXPECT_EQ(u.password, c.password);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
  }
  EXPECT_FALSE(parseUrl("http://127.0.0.1/x").ok);
  EXPECT_FALSE(parseUrl("rtsp://127.0.0.1:99x/x").ok);
  EXPECT_FALSE(parseUrl("rtsp://").ok);
}
