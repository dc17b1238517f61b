// The connection framer, fed by tables of chunk sequences.
#include "session/RtspFramer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// All three callbacks append to one list, so a comparison checks the order across frames, replies
// and errors as well as their content.
struct Recorder : RtspFramer::Sink {
  std::vector<std::string> events;  // "F<ch>:<payload>" / "R:<text>" / "E:<what>"
  // A negative value means OnFrame never asks to stop. Otherwise it returns false once the list,
  // counting events of every kind, has reached this length.
  int stopAfter = -1;
  bool OnFrame(uint8_t ch, const uint8_t* p, size_t n) override {
    // The length is passed explicitly because a payload is binary and may contain zero bytes.
    events.push_back("F" + std::to_string(ch) + ":" + std::string((const char*)p, n));
    return stopAfter < 0 || (int)events.size() < stopAfter;
  }
  bool OnReply(const char* t, size_t n) override {
    events.push_back("R:" + std::string(t, n));
    return true;
  }
  void OnFramingError(const char* what) override { events.push_back(std::string("E:") + what); }
};

// Builds '$', the channel byte, a 16-bit length with the high byte first, then the payload. A
// payload of 3000 bytes gets the length bytes 0B B8. The length field holds at most 65535.
std::string Frame(uint8_t ch, const std::string& payload) {
  std::string f = "$";
  f += (char)ch;
  f += (char)((payload.size() >> 8) & 0xFF);
  f += (char)(payload.size() & 0xFF);
  return f + payload;
}

const std::string kReply = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n";

// Returns everything recorded in r so far, not just the events of these chunks. The result of Feed
// is ignored, so this helper suits only cases that do not stop early.
std::vector<std::string> FeedAll(RtspFramer& f, const std::vector<std::string>& chunks, Recorder& r) {
  for (const auto& c : chunks) f.Feed((const uint8_t*)c.data(), c.size(), r);
  return r.events;
}

}  // namespace

// Each inner string is one Feed call, so the rows show that unit boundaries need not match chunk
// boundaries. After an error the rest of that chunk is lost: in the unknown channel row the frame
// behind the bad one is not reported, and only the later copy is.
TEST(RtspFramer, ChunkTables) {
  const std::string f0 = Frame(0, "video");
  const std::string f2 = Frame(2, "au");
  // Content-Length 12 covers "[Success]" (9 bytes) plus "ab;" (3 bytes). The split row holds back
  // those last 3 bytes, so the reply may be reported only after the second chunk.
  const std::string body = "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 12\r\n\r\n[Success]ab;";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> expect;
  } cases[] = {
      {"several frames per chunk", {f0 + f2 + f0}, {"F0:video", "F2:au", "F0:video"}},
      {"frame split over chunks", {f2, f0.substr(0, 3), f0.substr(3, 2), f0.substr(5)}, {"F2:au", "F0:video"}},
      {"a first chunk shorter than a unit head is dropped", {f0.substr(0, 3), f0.substr(3), f2}, {"F2:au"}},
      {"reply alone", {kReply}, {"R:" + kReply}},
      {"reply behind frames is queued at once", {f0 + f2 + kReply}, {"F0:video", "F2:au", "R:" + kReply}},
      {"two replies in one chunk", {kReply + kReply}, {"R:" + kReply, "R:" + kReply}},
      {"frame behind reply", {kReply + f0}, {"R:" + kReply, "F0:video"}},
      {"content-length body split", {body.substr(0, body.size() - 3), body.substr(body.size() - 3)}, {"R:" + body}},
      {"channels b and c and rtcp", {Frame('b', "s") + Frame('c', "TYPE=X;") + Frame(1, "r") + Frame(3, "q")},
       {"F98:s", "F99:TYPE=X;", "F1:r", "F3:q"}},
      {"length-0 frame is consumed silently", {Frame(0, "") + f2}, {"F2:au"}},
      {"unknown channel resyncs", {Frame(5, "zz") + f0, "junk0000", f0}, {"E:channel", "F0:video"}},
      {"garbage first is dropped until a unit begins", {"garbage!", "xy", f0}, {"F0:video"}},
      {"short chunk in resync is dropped", {"$\x00", f0}, {"F0:video"}},
      {"wrong data in the stream resyncs", {f0 + "HTTP/1.1 oops", f2}, {"F0:video", "E:data", "F2:au"}},
      {"frame byte by byte", {}, {}},
  };
  for (auto& c : cases) {
    // This row is filled in here because its chunks come from loops. The whole frame f2 goes
    // first, since a fresh framer drops a first chunk that is too short to hold a unit head.
    if (std::string(c.name) == "frame byte by byte") {
      c.chunks.push_back(f2);
      for (char ch : f0) c.chunks.push_back(std::string(1, ch));
      for (char ch : kReply) c.chunks.push_back(std::string(1, ch));
      c.expect = {"F2:au", "F0:video", "R:" + kReply};
    }
    // A new framer for each row keeps the resync state and held bytes of one row out of the next.
    RtspFramer f(1 << 16);
    Recorder r;
    EXPECT_EQ(c.expect, FeedAll(f, c.chunks, r)) << c.name;
  }
}

TEST(RtspFramer, ReplyLimits) {
  // A header of 4092 bytes or more, a total above 4096 and no blank line
  // within 4096 bytes all resync; the next unit is then found.
  std::string longHeader = "RTSP/1.0 200 OK\r\nX: " + std::string(4080, 'a') + "\r\n\r\n";
  // Only 41 bytes are fed, but the announced total is 5041. The framer must refuse it from the
  // header alone instead of waiting for the body.
  std::string bigBody = "RTSP/1.0 200 OK\r\nContent-Length: 5000\r\n\r\n";
  std::string noBlank = "RTSP/1.0 200 OK\r\n" + std::string(4200, 'b');
  // The other two inputs are 4104 bytes, with the blank line at the very end, and 4217 bytes
  // without one.
  for (const std::string& bad : {longHeader, bigBody, noBlank}) {
    RtspFramer f(1 << 16);
    Recorder r;
    f.Feed((const uint8_t*)bad.data(), bad.size(), r);
    EXPECT_TRUE(f.InResync());
    ASSERT_FALSE(r.events.empty());
    // Only the kind of event is checked here, so the error wording may differ between the three
    // inputs.
    EXPECT_EQ('E', r.events[0][0]);
    std::string frame = Frame(2, "ok");
    f.Feed((const uint8_t*)frame.data(), frame.size(), r);
    EXPECT_EQ("F2:ok", r.events.back());
  }
  // Exactly 4096 bytes in total is still one reply.
  std::string head = "RTSP/1.0 200 OK\r\nContent-Length: ";
  std::string tail = "\r\n\r\n";
  // The 4 stands for the digits of the length itself: 4096 - 33 - 4 - 4 = 4055, which indeed has
  // four digits.
  size_t bodyLen = 4096 - head.size() - 4 - tail.size();
  std::string exact = head + std::to_string(bodyLen) + tail + std::string(bodyLen, 'c');
  ASSERT_EQ(4096u, exact.size());
  RtspFramer f(1 << 16);
  Recorder r;
  f.Feed((const uint8_t*)exact.data(), exact.size(), r);
  ASSERT_EQ(1u, r.events.size());
  EXPECT_EQ("R:" + exact, r.events[0]);
}

TEST(RtspFramer, ReplyTextEndsAtNul) {
  // The zero byte is appended separately because a C string literal would end there when
  // converted. The body is then the four bytes a, b, zero, c.
  std::string reply = std::string("RTSP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nab") + '\0' + "c";
  RtspFramer f(1 << 16);
  Recorder r;
  f.Feed((const uint8_t*)reply.data(), reply.size(), r);
  ASSERT_EQ(1u, r.events.size());
  EXPECT_EQ("R:RTSP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nab", r.events[0]);
  // The text handed over stops before the zero byte, yet the whole body is consumed. A leftover
  // "c" would be taken for the start of the next unit.
  EXPECT_EQ(0u, f.Fill());
}

TEST(RtspFramer, OverflowDropsAndResyncs) {
  RtspFramer f(64);
  Recorder r;
  // These are the first 40 bytes of a 104-byte frame. They fit in 64 and are held without any
  // event; the next 40 would make 80, which is the overflow.
  std::string partial = Frame(0, std::string(100, 'x')).substr(0, 40);
  f.Feed((const uint8_t*)partial.data(), partial.size(), r);
  std::string more(40, 'y');
  f.Feed((const uint8_t*)more.data(), more.size(), r);
  ASSERT_EQ(1u, r.events.size());
  EXPECT_EQ("E:overflow", r.events[0]);
  EXPECT_TRUE(f.InResync());
  std::string ok = Frame(0, "v");
  f.Feed((const uint8_t*)ok.data(), ok.size(), r);
  EXPECT_EQ("F0:v", r.events.back());
}

// A false return from OnFrame must end the work on the chunk at once: Feed returns false as well,
// and the second frame, already complete in the chunk, is not reported.
TEST(RtspFramer, StopFromHandlerEndsTheChunk) {
  RtspFramer f(1 << 16);
  Recorder r;
  r.stopAfter = 1;
  std::string chunk = Frame(0, "a") + Frame(0, "b");
  EXPECT_FALSE(f.Feed((const uint8_t*)chunk.data(), chunk.size(), r));
  EXPECT_EQ(1u, r.events.size());
}

TEST(RtspFramer, SearchChannelCanBeUnknown) {
  // With false as the second argument channel 'b' counts as unknown, whereas the default used in
  // ChunkTables accepts it.
  RtspFramer f(1 << 16, false);
  Recorder r;
  std::string chunk = Frame('b', "s");
  f.Feed((const uint8_t*)chunk.data(), chunk.size(), r);
  ASSERT_EQ(1u, r.events.size());
  EXPECT_EQ("E:channel", r.events[0]);
}

TEST(RtspFramer, NewCapacityKeepsTheUnitBeingCollected) {
  // The session changes the capacity when its buffer sizes change; the part
  // of a unit already held must survive, and the new bound must hold.
  std::string big(3000, 'x');
  // A repeating alphabet makes bytes that were shifted or lost during the capacity change visible;
  // a run of one letter could hide a shift.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  const std::string frame = Frame(0, big);
  RtspFramer f(4096);
  Recorder r;
  // Consume a small unit first, so the partial one does not start at offset 0.
  const std::string first = Frame(2, "au") + frame.substr(0, 1000);
  // The 6-byte frame is reported and 1000 bytes of the 3004-byte frame stay held.
  f.Feed((const uint8_t*)first.data(), first.size(), r);
  f.SetCapacity(1 << 20);
  EXPECT_EQ(f.Capacity(), size_t(1) << 20);
  f.Feed((const uint8_t*)frame.data() + 1000, frame.size() - 1000, r);
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[1], "F0:" + big);

  // Shrinking below what is held keeps what is held.
  const std::string part = frame.substr(0, 2000);
  f.Feed((const uint8_t*)part.data(), part.size(), r);
  // The request for 100 is raised to the 2000 bytes held, so the capacity is full and the single
  // byte fed next overflows it.
  f.SetCapacity(100);
  EXPECT_EQ(f.Capacity(), 2000u);
  EXPECT_EQ(f.Fill(), 2000u);
  // One more byte than the capacity is an overflow.
  f.Feed((const uint8_t*)frame.data() + 2000, 1, r);
  EXPECT_EQ(r.events.back(), "E:overflow");
}
