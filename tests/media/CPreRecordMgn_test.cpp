// Pre-record buffer: eviction order, limits, refusals and a concurrent reader.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CAutoLock.h"
#include "CPreRecordMgn.h"
#include "media/audio_trace_capture.h"

namespace {

// Pushes frames named like "V1" / "A1" (video when the name starts with V).
void Push(CPreRecordMgn& b, const std::vector<std::string>& names) {
  // Timestamps restart at 1 with each call, so they are not unique across several calls on one
  // buffer.
  DWORD ts = 0;
  for (const std::string& n : names) {
    // The payload is the name itself without a terminator, which lets Contents read the frames
    // back by name. ASSERT_EQ returns from this helper only, not from the calling test.
    ASSERT_EQ(b.PushAVData(n[0] == 'V' ? 1 : 0, reinterpret_cast<const BYTE*>(n.data()), static_cast<int>(n.size()),
                           ++ts),
              1)
        << n;
  }
}

std::vector<std::string> Contents(CPreRecordMgn& b) {
  std::vector<std::string> out;
  for (int i = 0; i < b.GetAVFrameCount(); ++i) {
    AV_Frame_Data_S* f = b.GetAVFrame(i);
    if (f == nullptr) continue;
    std::string s(reinterpret_cast<const char*>(f->pData), static_cast<size_t>(f->nLength));
    // Checks the stored type against the name, so a frame whose type and data got mixed up fails
    // in any test that lists the buffer.
    EXPECT_EQ(f->nType != 0, s[0] == 'V') << s;
    out.push_back(s);
  }
  return out;
}

using Names = std::vector<std::string>;

TEST(CPreRecordMgnTest, KeepsNewestFramesInOrder) {
  struct Case {
    // Counts video frames only. A push that finds this many drops entries from the front up to and
    // including the oldest video. In the second row V3 meets V1 and V2, so A0, A1 and V1 go. In
    // the fourth, A1 removes V1, and A2 then removes A1 and V2. Without video nothing is dropped,
    // as in the fifth.
    int limit;
    Names pushes;
    Names expected;
  } cases[] = {
      {2, {"V1", "A1", "V2", "A2", "V3"}, {"A1", "V2", "A2", "V3"}},
      {2, {"A0", "A1", "V1", "V2", "V3"}, {"V2", "V3"}},
      {2, {"V1", "V2", "A1", "A2"}, {"V2", "A1", "A2"}},  // a full buffer: audio evicts video too
      {1, {"V1", "A1", "V2", "A2", "V3"}, {"A2", "V3"}},
      {1, {"A1", "A2"}, {"A1", "A2"}},
      {3, {"V1", "V2"}, {"V1", "V2"}},
  };
  for (const Case& c : cases) {
    CPreRecordMgn b(c.limit, 1000);
    Push(b, c.pushes);
    EXPECT_EQ(Contents(b), c.expected) << "limit " << c.limit;
  }
}

TEST(CPreRecordMgnTest, FrameFieldsAreCopies) {
  CPreRecordMgn b(5, 100);
  BYTE data[3] = {7, 8, 9};
  ASSERT_EQ(b.PushAVData(1, data, 3, 0xDEADBEEF), 1);
  // Changing the source after the push shows that the buffer holds its own bytes.
  data[0] = 0;
  AV_Frame_Data_S* f = b.GetAVFrame(0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->nType, 1);
  EXPECT_EQ(f->nLength, 3);
  EXPECT_EQ(f->dwTimeStamp, 0xDEADBEEFu);
  EXPECT_EQ(f->pData[0], 7);
  EXPECT_NE(f->pData, data);
}

TEST(CPreRecordMgnTest, SizeLimitAndBadPushesAreRefusedWithTrace) {
  AudioTraceCapture traces;
  std::vector<BYTE> frame(101, 'V');
  CPreRecordMgn b(2, 100);
  Push(b, {"V1", "V2"});  // full
  // The size limit is inclusive: 100 bytes pass and push out V1, 101 are refused.
  EXPECT_EQ(b.PushAVData(1, frame.data(), 100, 0), 1);
  EXPECT_EQ(b.PushAVData(1, frame.data(), 101, 0), 0);
  EXPECT_EQ(traces.Count(0x100, "CPreRecordMgn::PushAVData Invalid Push AV Data Video 1 Len 101"), 1);
  EXPECT_EQ(b.PushAVData(0, nullptr, 4, 0), 0);
  EXPECT_EQ(b.PushAVData(0, frame.data(), -1, 0), 0);
  EXPECT_EQ(traces.Count(0x100, "CPreRecordMgn::PushAVData Invalid Push AV Data Video 0 Len 4"), 1);
  EXPECT_EQ(traces.Count(0x100, "CPreRecordMgn::PushAVData Invalid Push AV Data Video 0 Len -1"), 1);
  // A refused push evicts nothing.
  EXPECT_EQ(b.GetAVFrameCount(), 2);
  // V2 is still in front, so the arguments are checked before room is made.
  EXPECT_EQ(Contents(b)[0], "V2");

  CPreRecordMgn zero(2, 0);
  // A length of 0 is refused even though it does not exceed the limit of 0, so this buffer takes
  // nothing.
  EXPECT_EQ(zero.PushAVData(0, frame.data(), 0, 0), 0);
  EXPECT_EQ(zero.PushAVData(1, frame.data(), 1, 0), 0);
  EXPECT_EQ(traces.Count(0x100, "CPreRecordMgn::PushAVData Invalid Push AV Data Video 0 Len 0"), 1);
  EXPECT_EQ(zero.GetAVFrameCount(), 0);
}

TEST(CPreRecordMgnTest, InvalidLimitsBecome250) {
  for (int limit : {0, 90001, -5}) {
    CPreRecordMgn b(limit, 10);
    BYTE v = 'V';
    // One push more than the fallback limit, so frame 0 is dropped and the front entry carries
    // timestamp 1.
    for (int i = 0; i < 251; ++i) ASSERT_EQ(b.PushAVData(1, &v, 1, static_cast<DWORD>(i)), 1);
    EXPECT_EQ(b.GetAVFrameCount(), 250) << limit;
    EXPECT_EQ(b.GetAVFrame(0)->dwTimeStamp, 1u) << limit;
  }
  // 90000 is the highest limit accepted; keeping 300 frames shows it was not replaced by 250.
  CPreRecordMgn big(90000, 10);
  BYTE v = 'V';
  for (int i = 0; i < 300; ++i) ASSERT_EQ(big.PushAVData(1, &v, 1, 0), 1);
  EXPECT_EQ(big.GetAVFrameCount(), 300);
}

TEST(CPreRecordMgnTest, LimitChangesAndIndexRange) {
  CPreRecordMgn b(3, 100);
  Push(b, {"V1", "A1", "V2"});
  EXPECT_EQ(b.SetVideoFramesMax(90001), 0);
  EXPECT_EQ(b.SetVideoFramesMax(0), 0);
  EXPECT_EQ(b.GetAVFrameCount(), 3);
  // The new size limit applies to later pushes only; stored frames stay, while the 3-byte push
  // below is refused.
  EXPECT_EQ(b.SetVideoDataMax(2), 1);
  EXPECT_EQ(b.GetAVFrameCount(), 3);  // kept
  BYTE three[3] = {'V', 'x', 'y'};
  EXPECT_EQ(b.PushAVData(1, three, 3, 0), 0);
  EXPECT_EQ(b.GetAVFrame(-1), nullptr);
  EXPECT_EQ(b.GetAVFrame(3), nullptr);
  EXPECT_NE(b.GetAVFrame(2), nullptr);
  // Unlike the size limit, an accepted change of the frame limit empties the buffer. The refused
  // values above left it alone.
  EXPECT_EQ(b.SetVideoFramesMax(1), 1);
  EXPECT_EQ(b.GetAVFrameCount(), 0);
  b.SetVideoDataMax(100);
  Push(b, {"V1", "V2"});
  EXPECT_EQ(Contents(b), (Names{"V2"}));
  b.Empty();
  EXPECT_EQ(b.GetAVFrameCount(), 0);
  EXPECT_EQ(b.GetAVFrame(0), nullptr);
}

TEST(CPreRecordMgnTest, DeletedThroughBasePointer) {
  CPreRecordMgn* b = new CPreRecordMgn(2, 10);
  BYTE v = 'V';
  b->PushAVData(1, &v, 1, 0);
  delete b;  // frees its frames (checked by the leak checker)
}

// Pushes on one thread while a reader walks the entries under its own lock,
// as the owners do around reading the buffer out.
TEST(CPreRecordMgnTest, PushesAgainstOwnerLockedReader) {
  CPreRecordMgn b(50, 64);
  CCriticalSection ownerLock;
  std::atomic<bool> done{false};
  std::thread pusher([&] {
    BYTE data[16] = {};
    for (int i = 0; i < 5000; ++i) {
      data[0] = static_cast<BYTE>(i);
      // Held for each push, because a push can evict the very entry the reader is looking at.
      CAutoLock lock(&ownerLock);
      b.PushAVData(i % 3 == 0 ? 0 : 1, data, 16, static_cast<DWORD>(i));
    }
    done = true;
  });
  DWORD lastSeen = 0;
  while (!done) {
    // Held over the whole walk: the count and the frame pointers are valid only while no push can
    // run.
    CAutoLock lock(&ownerLock);
    int n = b.GetAVFrameCount();
    DWORD prev = 0;
    for (int i = 0; i < n; ++i) {
      AV_Frame_Data_S* f = b.GetAVFrame(i);
      ASSERT_NE(f, nullptr);
      if (i > 0) {
        // Timestamps are the push numbers, so a strict rise proves that the entries are in order
        // and none appears twice.
        ASSERT_GT(f->dwTimeStamp, prev);
      }
      prev = f->dwTimeStamp;
    }
    if (n > 0) lastSeen = prev;
  }
  pusher.join();
  EXPECT_LE(lastSeen, 4999u);
  int video = 0;
  // No lock is needed once the pusher has been joined. The last push, 4999, is video and brings
  // the count back to 50; the audio push before it had dropped one video from the full buffer,
  // leaving 49.
  for (int i = 0; i < b.GetAVFrameCount(); ++i) video += b.GetAVFrame(i)->nType != 0 ? 1 : 0;
  EXPECT_EQ(video, 50);
}

}  // namespace
