// The two rings (exported CAV_PLAY_RingBuffer and internal CRingBuffer) run
// through the same cases, each with its own result codes.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "CAV_PLAY_RingBuffer.h"
#include "CRingBuffer.h"
#include "media/audio_trace_capture.h"

namespace {

// Exposes the fields so tests can place positions and corrupt records.
template <class R>
struct Probe : R {
  using R::m_pBuffer;
  using R::m_ullStat;
  using R::m_ulReadPos;
  using R::m_ulSize;
  using R::m_ulWritePos;
};

// Each failure cause has its own number in this ring, so its run pins which cause a refused call
// reports. A null pointer has no code of its own and comes back as kNoRoom or kNoData.
struct ExportedRing {
  using Ring = Probe<CAV_PLAY_RingBuffer>;
  static constexpr int kOk = 0, kBadSize = 0x1020001, kNoData = 0x1020003, kNoRoom = 0x1020004,
                       kZeroLen = 0x1020005;
  static constexpr bool kKeepsSizeOnDestroy = true;
};
// This ring answers -1 to each failure, so its run tells success from failure but not one cause
// from another; the counters and traces checked below narrow that down.
struct InternalRing {
  using Ring = Probe<CRingBuffer>;
  static constexpr int kOk = 0, kBadSize = -1, kNoData = -1, kNoRoom = -1, kZeroLen = -1;
  static constexpr bool kKeepsSizeOnDestroy = false;
};

// Each test body runs once per ring and compares results with the codes of T. The base is a
// dependent one, so bodies reach its members through TypeParam and TestFixture.
template <class T>
class RingTest : public ::testing::Test {
 protected:
  using Ring = typename T::Ring;
  // Moves both positions to `pos` on an empty ring.
  static void PlaceAt(Ring& r, DWORD pos) {
    // The positions move because bytes really pass through, so on a new ring `pos` must be below
    // the size, and 0xEE bytes and raised counters stay behind. A failed ASSERT leaves this helper
    // but not the calling test.
    std::vector<BYTE> fill(pos, 0xEE);
    if (pos == 0) return;
    ASSERT_EQ(r.RB_Write(fill.data(), pos), T::kOk);
    ASSERT_EQ(r.RB_Read(fill.data(), pos), T::kOk);
  }
};
using RingTypes = ::testing::Types<ExportedRing, InternalRing>;
TYPED_TEST_SUITE(RingTest, RingTypes);

TYPED_TEST(RingTest, SizeAndRoomRules) {
  typename TypeParam::Ring r;
  EXPECT_EQ(r.RB_Init(0), TypeParam::kBadSize);
  EXPECT_EQ(r.RB_MaxWriteSize(), 0u);

  ASSERT_EQ(r.RB_Init(8), TypeParam::kOk);
  BYTE data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(r.RB_Write(data, 8), TypeParam::kNoRoom);  // one byte always stays free
  DWORD out = 0;
  EXPECT_EQ(r.RB_Write(data, 7, &out), TypeParam::kOk);
  EXPECT_EQ(out, 7u);
  // With 7 queued, 8 - 7 = 1 byte is free, and a write must stay strictly below the free size. A
  // full ring would have equal positions, the same as an empty one.
  EXPECT_EQ(r.RB_Write(data, 1), TypeParam::kNoRoom);
  EXPECT_EQ(r.m_ullStat[RB_STAT_WRITE_ERROR], 2u);
  // Refused calls count as attempts too: the writes of 8, 7 and 1 bytes make three, two of them
  // errors.
  EXPECT_EQ(r.m_ullStat[RB_STAT_WRITE_TIMES], 3u);

  BYTE back[8] = {};
  EXPECT_EQ(r.RB_Read(back, 8), TypeParam::kNoData);
  EXPECT_EQ(r.m_ullStat[RB_STAT_READ_ERROR], 1u);
  EXPECT_EQ(r.RB_Read(back, 7, &out), TypeParam::kOk);
  EXPECT_EQ(0, std::memcmp(back, data, 7));
  // The write that filled bytes 0..6 ended one short of the end; a write
  // ending exactly at the end puts the position at 0.
  EXPECT_EQ(r.RB_Write(data, 1), TypeParam::kOk);
  // The position stood at 7, and 7 + 1 equals the size, so it is stored as 0 and not as 8.
  EXPECT_EQ(r.m_ulWritePos, 0u);
}

TYPED_TEST(RingTest, NullPointersWithCountsFailCounted) {
  typename TypeParam::Ring r;
  ASSERT_EQ(r.RB_Init(64), TypeParam::kOk);
  // Each null write counts as an error and queues nothing: the size check at the end finds just
  // the 4 bytes of the good write, which the failed null read did not consume either.
  EXPECT_EQ(r.RB_Write(nullptr, 4), TypeParam::kNoRoom);
  EXPECT_EQ(r.RB_Write_X(nullptr, 4), TypeParam::kNoRoom);
  EXPECT_EQ(r.m_ullStat[RB_STAT_WRITE_ERROR], 2u);
  BYTE b[4] = {9, 9, 9, 9};
  ASSERT_EQ(r.RB_Write(b, 4), TypeParam::kOk);
  EXPECT_EQ(r.RB_Read(nullptr, 4), TypeParam::kNoData);
  EXPECT_EQ(r.m_ullStat[RB_STAT_READ_ERROR], 1u);
  EXPECT_EQ(r.RB_MaxReadSize(), 4u);
}

TYPED_TEST(RingTest, RecordSpanAndRoundTrip) {
  typename TypeParam::Ring r;
  ASSERT_EQ(r.RB_Init(64), TypeParam::kOk);
  BYTE payload[5] = {'h', 'e', 'l', 'l', 'o'};
  DWORD used = 0;
  ASSERT_EQ(r.RB_Write_X(payload, 5, &used), TypeParam::kOk);
  // A length field of 4 bytes plus 5 rounded up to a multiple of 4 gives 4 + 8 = 12. The field
  // keeps the true 5, so the reader can drop the padding.
  EXPECT_EQ(used, 12u);
  EXPECT_EQ(r.RB_MaxReadSize(), 12u);
  EXPECT_EQ(r.RB_GetLen_X(), 5u);
  BYTE out[8] = {};
  DWORD len = 0;
  ASSERT_EQ(r.RB_Read_X(out, &len), TypeParam::kOk);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(0, std::memcmp(out, payload, 5));
  EXPECT_EQ(r.RB_MaxReadSize(), 0u);
  // The size counters add up the span in the ring, with length field and padding, not the payload.
  EXPECT_EQ(r.m_ullStat[RB_STAT_WRITE_SIZE], 12u);
  EXPECT_EQ(r.m_ullStat[RB_STAT_READ_SIZE], 12u);
  EXPECT_EQ(r.RB_Read_X(out, &len), TypeParam::kNoData);  // nothing queued
}

TYPED_TEST(RingTest, LengthFieldInLastFourBytesPutsPayloadAtStart) {
  typename TypeParam::Ring r;
  ASSERT_EQ(r.RB_Init(64), TypeParam::kOk);
  // 60 + 4 = 64, so the length field ends exactly at the end and the payload has to begin at index
  // 0.
  TestFixture::PlaceAt(r, 60);
  BYTE payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(r.RB_Write_X(payload, 8), TypeParam::kOk);
  DWORD field;
  std::memcpy(&field, r.m_pBuffer + 60, 4);
  EXPECT_EQ(field, 8u);
  EXPECT_EQ(0, std::memcmp(r.m_pBuffer, payload, 8));
  BYTE out[8] = {};
  DWORD len = 0;
  ASSERT_EQ(r.RB_Read_X(out, &len), TypeParam::kOk);
  EXPECT_EQ(0, std::memcmp(out, payload, 8));
}

TYPED_TEST(RingTest, RecordEndingExactlyAtTheEndStaysIntact) {
  // Heap sources of exactly L bytes: any over-read shows under ASan.
  struct Case {
    DWORD start;
    // Each pair satisfies start + 4 + round-up(length) = 64, such as 44 + 4 + 16 for lengths 13
    // and 15. Those two carry 3 and 1 padding bytes, which must not be read from the source or
    // written to the target.
    DWORD length;
  } cases[] = {{48, 12}, {44, 13}, {44, 15}, {52, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    typename TypeParam::Ring r;
    ASSERT_EQ(r.RB_Init(64), TypeParam::kOk);
    TestFixture::PlaceAt(r, c.start);
    std::unique_ptr<BYTE[]> src(new BYTE[c.length]);
    for (DWORD i = 0; i < c.length; ++i) src[i] = static_cast<BYTE>(0x40 + i);
    ASSERT_EQ(r.RB_Write_X(src.get(), c.length), TypeParam::kOk);
    EXPECT_EQ(r.m_ulWritePos, 0u);
    std::unique_ptr<BYTE[]> dst(new BYTE[c.length]);
    DWORD len = 0;
    ASSERT_EQ(r.RB_Read_X(dst.get(), c.length, &len), TypeParam::kOk);
    EXPECT_EQ(len, c.length);
    EXPECT_EQ(0, std::memcmp(dst.get(), src.get(), c.length));
    EXPECT_EQ(r.m_ulReadPos, 0u);
  }
}

TYPED_TEST(RingTest, BoundedRecordReadRefusesLongRecord) {
  typename TypeParam::Ring r;
  ASSERT_EQ(r.RB_Init(64), TypeParam::kOk);
  BYTE payload[10] = {};
  ASSERT_EQ(r.RB_Write_X(payload, 10), TypeParam::kOk);
  BYTE small[9];
  DWORD len = 0;
  // The refusal still reports the true length in `len`, so a caller can repeat the read with a
  // larger buffer. The record stays queued with its span of 4 + 12 = 16.
  EXPECT_EQ(r.RB_Read_X(small, 9, &len), TypeParam::kNoRoom);
  EXPECT_EQ(len, 10u);
  EXPECT_EQ(r.RB_MaxReadSize(), 16u);  // nothing consumed
  EXPECT_EQ(r.m_ullStat[RB_STAT_READ_ERROR], 1u);
}

// 0xFFFFFFFD + 3 is 2^32, which wraps to 0, so the span would come out as 4 and seem to fit into
// 64 bytes. Without a check for this, the copy would run far past the 4-byte source.
TYPED_TEST(RingTest, RecordLengthNearLimitIsRefused) {
  typename TypeParam::Ring r;
  ASSERT_EQ(r.RB_Init(64), TypeParam::kOk);
  BYTE b[4] = {};
  // 4 + round-up(L) wraps to a small number in 32 bits.
  EXPECT_EQ(r.RB_Write_X(b, 0xFFFFFFFDu), TypeParam::kNoRoom);
  EXPECT_EQ(r.RB_MaxReadSize(), 0u);
}

TYPED_TEST(RingTest, ZeroLengthAndCorruptRecordsTrace) {
  AudioTraceCapture traces;
  typename TypeParam::Ring r;
  ASSERT_EQ(r.RB_Init(64), TypeParam::kOk);
  BYTE b[8] = {};
  EXPECT_EQ(r.RB_Write_X(b, 0), TypeParam::kZeroLen);
  EXPECT_EQ(traces.Count(0x100, "RB WR_ERR : ulDataLen=0."), 1);
  EXPECT_EQ(r.m_ullStat[RB_STAT_WRITE_ERROR], 1u);
  // A zero length is turned away before the attempt is counted, unlike the refused writes in
  // SizeAndRoomRules.
  EXPECT_EQ(r.m_ullStat[RB_STAT_WRITE_TIMES], 0u);

  ASSERT_EQ(r.RB_Write_X(b, 8), TypeParam::kOk);
  DWORD bogus = 1000;
  // The record starts at index 0, so this replaces its length field. The claimed span of 4 + 1000
  // = 1004 exceeds the 12 queued bytes, and the read must stop there, before copying into the
  // 8-byte `b`.
  std::memcpy(r.m_pBuffer, &bogus, 4);
  DWORD len = 0;
  EXPECT_EQ(r.RB_Read_X(b, &len), TypeParam::kNoData);
  EXPECT_EQ(traces.Count(0x1000,
                         "RB RD_Error: ulMaxReadSize=12, ulReadSize=1004, m_ulReadPos=0, m_ulWritePos=12, "
                         "m_ulSize=64 >>\n"),
            1);
  EXPECT_EQ(r.m_ullStat[RB_STAT_READ_ERROR], 1u);
  // The bad record is not skipped, so the next record read would meet the same length field.
  EXPECT_EQ(r.RB_MaxReadSize(), 12u);
}

TYPED_TEST(RingTest, StatisticsRules) {
  AudioTraceCapture traces;
  typename TypeParam::Ring r;
  // The six counters have indexes 0 to 5; 6 is the first value past them and -1 lies just before.
  // Both must be traced and not used as an index.
  r.RB_Do_Stat(static_cast<RB_STAT_ENUM>(6), 1);
  r.RB_Do_Stat(static_cast<RB_STAT_ENUM>(-1), 1);
  EXPECT_EQ(traces.Count(0x100, "stattype :6 out of bounds"), 1);
  EXPECT_EQ(traces.Count(0x100, "stattype :-1 out of bounds"), 1);

  r.m_ullStat[RB_STAT_READ_SIZE] = ~0ull;
  // At the maximum the counter restarts at 0 and the 5 is dropped; plain 64-bit wrapping would
  // give 4.
  r.RB_Do_Stat(RB_STAT_READ_SIZE, 5);
  EXPECT_EQ(r.m_ullStat[RB_STAT_READ_SIZE], 0u);
  r.RB_Do_Stat(RB_STAT_READ_SIZE, 5);
  EXPECT_EQ(r.m_ullStat[RB_STAT_READ_SIZE], 5u);

  // Distinct values from 10 to 15 show which counter each printed field takes. 5000000000 does not
  // fit 32 bits, so a narrower format would print another number.
  for (int i = 0; i < RB_STAT_COUNT; ++i) r.m_ullStat[i] = 10 + i;
  r.m_ullStat[RB_STAT_WRITE_SIZE] = 5000000000ull;
  traces.Clear();
  r.RB_Disp_Stat();
  std::vector<AudioTraceCapture::Line> lines = traces.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "\nTotalReadError: 10, TotalWriteError: 11 \n");
  EXPECT_EQ(lines[1].text, "TotalWriteSize: 5000000000, TotalReadSize: 13 \n");
  EXPECT_EQ(lines[2].text, "TotalReadTimes: 14, TotalWriteTimes: 15 \n");
  for (const auto& l : lines) EXPECT_EQ(l.level, 0x100);
}

TYPED_TEST(RingTest, DestroyAndPeeks) {
  typename TypeParam::Ring r;
  EXPECT_EQ(r.RB_GetLen_X(), 0u);  // no storage yet
  ASSERT_EQ(r.RB_Init(10), TypeParam::kOk);
  BYTE b[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(r.RB_Write(b, 6), TypeParam::kOk);
  ASSERT_EQ(r.RB_Read(b, 6), TypeParam::kOk);
  EXPECT_EQ(r.RB_GetLen_X(), 0u);  // empty: the stale bytes are not read
  BYTE c[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  ASSERT_EQ(r.RB_Write(c, 6), TypeParam::kOk);  // bytes 6..9, then 0..1
  EXPECT_EQ(r.RB_GetLen_X(), 0x44332211u);
  ASSERT_EQ(r.RB_Read(b, 1), TypeParam::kOk);
  // The read position is now 7: 0x22, 0x33 and 0x44 come from indexes 7 to 9 and 0x55 from index
  // 0, lowest byte first.
  EXPECT_EQ(r.RB_GetLen_X(), 0x55443322u);  // assembled across the end
  ASSERT_EQ(r.RB_Read(b, 2), TypeParam::kOk);
  EXPECT_EQ(r.RB_GetLen_X(), 0u);  // three bytes queued

  r.RB_Destroy();
  EXPECT_EQ(r.m_pBuffer, nullptr);
  // The three bytes still queued are gone, and free and queued sizes both read 0 even in the ring
  // that keeps its old size of 10.
  EXPECT_EQ(r.RB_MAXSize(), TypeParam::kKeepsSizeOnDestroy ? 10u : 0u);
  EXPECT_EQ(r.RB_MaxWriteSize(), 0u);
  EXPECT_EQ(r.RB_MaxReadSize(), 0u);
  EXPECT_EQ(r.RB_GetLen_X(), 0u);
  EXPECT_EQ(r.RB_Write(c, 1), TypeParam::kNoRoom);
  EXPECT_EQ(r.RB_Read(b, 0), TypeParam::kNoData);
  DWORD len = 0;
  EXPECT_EQ(r.RB_Read_X(b, &len), TypeParam::kNoData);
}

// Random byte traffic and random record traffic against a simple model, on
// sizes that are and are not multiples of 4.
TYPED_TEST(RingTest, AgreesWithModel) {
  std::mt19937 rng(1234);
  for (DWORD size : {5u, 8u, 13u, 64u, 100u, 257u}) {
    SCOPED_TRACE(size);
    {
      typename TypeParam::Ring r;
      ASSERT_EQ(r.RB_Init(size), TypeParam::kOk);
      std::deque<BYTE> model;
      BYTE next = 0;
      for (int step = 0; step < 3000; ++step) {
        DWORD n = rng() % (size + 2);
        if (rng() % 2) {
          std::vector<BYTE> src(n);
          for (BYTE& b : src) b = next++;
          // The model stays below `size`, so the subtraction gives at least 1. Writes compare
          // strictly, while a read may take all that is queued.
          bool fits = n < size - model.size();
          ASSERT_EQ(r.RB_Write(src.data(), n), fits ? TypeParam::kOk : TypeParam::kNoRoom);
          if (fits) model.insert(model.end(), src.begin(), src.end());
          else next = static_cast<BYTE>(next - n);
        } else {
          // The spare element keeps data() usable when n is 0.
          std::vector<BYTE> dst(n + 1);
          bool enough = n <= model.size();
          ASSERT_EQ(r.RB_Read(dst.data(), n), enough ? TypeParam::kOk : TypeParam::kNoData);
          if (enough) {
            for (DWORD i = 0; i < n; ++i) {
              ASSERT_EQ(dst[i], model.front());
              model.pop_front();
            }
          }
        }
        ASSERT_EQ(r.RB_MaxReadSize(), model.size());
        // This is the whole free space, one more than the largest write that is accepted.
        ASSERT_EQ(r.RB_MaxWriteSize(), size - model.size());
      }
    }
    {
      typename TypeParam::Ring r;
      ASSERT_EQ(r.RB_Init(size), TypeParam::kOk);
      std::deque<std::vector<BYTE>> model;
      DWORD queued = 0;
      BYTE next = 0;
      for (int step = 0; step < 3000; ++step) {
        if (rng() % 2) {
          // For sizes 5 and 8 the smallest span, 8, is not below the free size, so there the loop
          // tests refusals and empty reads. For 13, spans of 8 and 12 fit an empty ring, and as 13
          // is no multiple of 4, the length field can itself cross the end.
          DWORD n = 1 + rng() % (size / 2 + 1);
          std::vector<BYTE> src(n);
          for (BYTE& b : src) b = next++;
          DWORD span = 4 + ((n + 3) & ~3u);
          bool fits = span < size - queued;
          DWORD used = 0;
          ASSERT_EQ(r.RB_Write_X(src.data(), n, &used), fits ? TypeParam::kOk : TypeParam::kNoRoom);
          if (fits) {
            ASSERT_EQ(used, span);
            model.push_back(src);
            queued += span;
          }
        } else {
          std::vector<BYTE> dst(size);
          DWORD len = 0;
          int rc = r.RB_Read_X(dst.data(), static_cast<DWORD>(dst.size()), &len);
          if (model.empty()) {
            ASSERT_EQ(rc, TypeParam::kNoData);
          } else {
            ASSERT_EQ(rc, TypeParam::kOk);
            ASSERT_EQ(len, model.front().size());
            ASSERT_TRUE(std::equal(model.front().begin(), model.front().end(), dst.begin()));
            queued -= 4 + ((len + 3) & ~3u);
            model.pop_front();
          }
        }
        ASSERT_EQ(r.RB_MaxReadSize(), queued);
        ASSERT_EQ(r.RB_GetLen_X(), model.empty() ? 0u : model.front().size());
      }
    }
  }
}

// ---- exported-only operations --------------------------------------------------

TEST(CAV_PLAY_RingBufferTest, ClearFirstValuesAndPercentages) {
  Probe<CAV_PLAY_RingBuffer> r;
  EXPECT_EQ(r.RB_GetMaxWritePercent(), 0u);  // size 0
  EXPECT_EQ(r.RB_GetFirst_U32(), 0u);
  ASSERT_EQ(r.RB_Init(100), 0);
  BYTE b[75] = {};
  ASSERT_EQ(r.RB_Write(b, 75), 0);
  // The unit is a hundredth of a percent: 25 free bytes of 100 give 2500.
  EXPECT_EQ(r.RB_GetMaxWritePercent(), 2500u);
  EXPECT_EQ(r.RB_GetMaxReadPercent(), 7500u);
  r.RB_Clear();
  EXPECT_EQ(r.RB_MaxReadSize(), 0u);
  EXPECT_EQ(r.RB_GetMaxWritePercent(), 10000u);

  // Values across the end of a 7-byte ring.
  ASSERT_EQ(r.RB_Init(7), 0);
  // Passing 5 bytes through puts both positions at 5, so the 4 bytes of `v` go to indexes 5, 6, 0
  // and 1. The GetFirst calls join them lowest byte first and consume nothing.
  BYTE fill[5] = {};
  ASSERT_EQ(r.RB_Write(fill, 5), 0);
  ASSERT_EQ(r.RB_Read(fill, 5), 0);
  BYTE v[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  ASSERT_EQ(r.RB_Write(v, 4), 0);
  EXPECT_EQ(r.RB_GetFirst_U8(), 0xA1);
  EXPECT_EQ(r.RB_GetFirst_U16(), 0xB2A1);
  EXPECT_EQ(r.RB_GetFirst_U32(), 0xD4C3B2A1u);
  ASSERT_EQ(r.RB_Read(fill, 3), 0);
  EXPECT_EQ(r.RB_GetFirst_U8(), 0xD4);
  EXPECT_EQ(r.RB_GetFirst_U16(), 0u);  // one byte queued
  EXPECT_EQ(r.RB_GetFirst_U32(), 0u);

  r.RB_Destroy();
  EXPECT_EQ(r.RB_GetFirst_U8(), 0);
  EXPECT_EQ(r.RB_GetMaxReadPercent(), 0u);
}

TEST(CAV_PLAY_RingBufferTest, PercentagesOfLargeRingsDoNotOverflow) {
  CAV_PLAY_RingBuffer r;
  // 50,000,000 * 10,000 is 5 * 10^11, far above the 32-bit limit, so the product needs 64 bits
  // before the division.
  ASSERT_EQ(r.RB_Init(50u * 1000 * 1000), 0);
  EXPECT_EQ(r.RB_GetMaxWritePercent(), 10000u);
  EXPECT_EQ(r.RB_GetMaxReadPercent(), 0u);
}

// ---- the format base of the exported ring ------------------------------------------

TEST(CAV_PLAY_AudioBaseTest, DefaultsSettersAndDerivedValues) {
  CAV_PLAY_AudioBase base;
  // This points at the live format inside `base`, so later changes are seen through `f` without
  // asking again.
  WAVEFORMATEX* f = base.GetFormat();
  EXPECT_EQ(f->wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(base.GetChannels(), 1);
  EXPECT_EQ(base.GetSamplesPerSecond(), 8000u);
  EXPECT_EQ(base.GetBitsPerSample(), 16);
  EXPECT_EQ(base.GetcbSize(), 0);
  EXPECT_EQ(base.GetBufferSize(), 320);
  // 1 channel * 16 bits / 8 gives 2 bytes per block, and 8000 * 2 gives 16000 bytes per second.
  // The setters below work both out again.
  EXPECT_EQ(f->nBlockAlign, 2);
  EXPECT_EQ(f->nAvgBytesPerSec, 16000u);
  EXPECT_EQ(base.IsError(), 0);

  base.SetChannels(2);
  EXPECT_EQ(f->nBlockAlign, 4);
  EXPECT_EQ(f->nAvgBytesPerSec, 32000u);
  base.SetSamplesPerSecond(11025);
  base.SetBitsPerSample(8);
  EXPECT_EQ(f->nBlockAlign, 2);
  EXPECT_EQ(f->nAvgBytesPerSec, 22050u);

  // SetFormat copies as given, without deriving.
  WAVEFORMATEX odd = {WAVE_FORMAT_PCM, 1, 44100, 7, 3, 16, 22};
  // The 7 and 3 contradict the other fields, so they survive only if nothing is derived. Update()
  // later replaces them with 44100 * 2 = 88200 and 1 * 16 / 8 = 2.
  base.SetFormat(&odd);
  EXPECT_EQ(f->nAvgBytesPerSec, 7u);
  EXPECT_EQ(f->nBlockAlign, 3);
  EXPECT_EQ(base.GetcbSize(), 22);
  base.SetFormat(nullptr);
  EXPECT_EQ(f->nSamplesPerSec, 44100u);
  base.Update();
  EXPECT_EQ(f->nBlockAlign, 2);
  EXPECT_EQ(f->nAvgBytesPerSec, 88200u);
}

}  // namespace
