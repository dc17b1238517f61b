// Audio blocks: owning and wrapping, the used length at byte 2, and the
// allocation failure.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CAV_PLAY_AudioBuffer.h"
#include "TraceSite.h"
#include "audio_trace_capture.h"
#include "media/WaveAudioHooks.h"

namespace {

TEST(AudioBufferTest, OwnedBlockIsZeroedAndFreedAndAHandedOverBlockIsTheHosts) {
  {
    CAV_PLAY_AudioBuffer owned(16, TRUE);
    ASSERT_NE(owned.m_pData, nullptr);
    EXPECT_EQ(owned.m_nSize, 16);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(owned.m_pData[i], 0) << i;
    std::memset(owned.m_pData, 0x5A, 16);
    owned.Erase();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(owned.m_pData[i], 0) << i;
  }  // freed here (LeakSanitizer checks at exit)
  BYTE* handed = nullptr;
  {
    CAV_PLAY_AudioBuffer host(8, FALSE);
    handed = host.m_pData;
    ASSERT_NE(handed, nullptr);
  }
  handed[7] = 1;  // still the host's block after the buffer is gone
  delete[] handed;

  for (int size : {0, -5}) {
    CAV_PLAY_AudioBuffer empty(size, TRUE);
    EXPECT_EQ(empty.m_pData, nullptr);
    EXPECT_EQ(empty.m_nSize, 0);
    empty.Erase();
    EXPECT_EQ(empty.GetUsedLength(), 0);
  }
}

TEST(AudioBufferTest, UsedLengthIsTheSigned16BitValueAtByte2PlusTwo) {
  struct Case {
    std::vector<BYTE> bytes;
    int size;  // as passed; -1: the vector's size
    int used;
  } cases[] = {
      {{0x00, 0x00, 0x10, 0x00}, -1, 18},
      {{0x00, 0x00, 0xFE, 0xFF}, -1, 0},
      {{0x00, 0x00, 0x00, 0x80}, -1, -32766},
      {{0xAA, 0xBB, 0xFF, 0x7F, 0x01}, -1, 32769},
      {{0x00, 0x00, 0x10}, -1, 0},        // shorter than 4 bytes
      {{0x00, 0x00, 0x10, 0x00}, -4, 0},  // a negative size stores 0
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.used);
    int size = c.size == -1 ? static_cast<int>(c.bytes.size()) : c.size;
    CAV_PLAY_AudioBuffer wrapped(c.bytes.data(), size);
    EXPECT_EQ(wrapped.m_bOwnData, FALSE);
    EXPECT_EQ(wrapped.m_nSize, size > 0 ? size : 0);
    EXPECT_EQ(wrapped.GetUsedLength(), c.used);
  }
  CAV_PLAY_AudioBuffer none(static_cast<void*>(nullptr), 64);
  EXPECT_EQ(none.m_nSize, 0);
  EXPECT_EQ(none.GetUsedLength(), 0);
}

TEST(AudioBufferTest, WrappingFromAnOwningBufferFreesTheOldBlock) {
  std::vector<BYTE> host = {0x01, 0x02, 0x07, 0x00, 0x09};
  CAV_PLAY_AudioBuffer b(32, TRUE);
  b.GetBuffer(host.data(), static_cast<int>(host.size()));  // the 32 bytes would leak otherwise
  EXPECT_EQ(b.m_pData, host.data());
  EXPECT_EQ(b.m_nSize, 5);
  EXPECT_EQ(b.m_bOwnData, FALSE);
  EXPECT_EQ(b.GetUsedLength(), 9);
  b.Erase();
  EXPECT_EQ(host, std::vector<BYTE>(5, 0));
}  // the host's block is not freed by the buffer

TEST(AudioBufferTest, FailedAllocationSaysOutOfMemoryAndLeavesTheBufferEmpty) {
  AudioTraceCapture traces;
  NvsTestFailAudioBufferAllocs(1);
  CAV_PLAY_AudioBuffer failed(64, TRUE);
  EXPECT_EQ(failed.m_pData, nullptr);
  EXPECT_EQ(failed.m_nSize, 0);
  EXPECT_EQ(failed.GetUsedLength(), 0);
  EXPECT_EQ(traces.Count(TRACE_LEVEL_ERROR, "Out of memory!"), 1);
  CAV_PLAY_AudioBuffer next(64, TRUE);  // only the one allocation failed
  EXPECT_EQ(next.m_nSize, 64);
  NvsTestFailAudioBufferAllocs(0);
}

}  // namespace
