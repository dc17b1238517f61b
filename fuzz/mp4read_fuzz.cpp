// CMP4Read over an in-memory byte source: open, describe, read every
// sample of both tracks and exercise the seeks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "CMP4Read.h"
#include "IReadFile.h"

namespace {

// Borrows the input bytes without copying or freeing them, so they must outlive the reader that
// uses this source.
class MemSource : public IReadFile {
 public:
  MemSource(const uint8_t* d, size_t n) : m_d(d), m_n(static_cast<long>(n)) {}
  // The origin is ignored: offsets count from the start, and a bad one is stored as is for Read to
  // reject.
  int Seek(long offset, int) override {
    m_pos = offset;
    return 0;
  }
  long GetLength() override { return m_n; }
  long GetPos() override { return m_pos; }
  int Read(void* buffer, int size, int count) override {
    long want = static_cast<long>(size) * count;
    // All or nothing: with 10 bytes left, a request for 3 items of 4 returns 0 and leaves the
    // position alone. Testing for a negative position first keeps the subtraction from
    // overflowing.
    if (m_pos < 0 || want <= 0 || want > m_n - m_pos) return 0;
    std::memcpy(buffer, m_d + m_pos, static_cast<size_t>(want));
    m_pos += want;
    return count;
  }
  BOOL IsOpen() override { return TRUE; }

 private:
  const uint8_t* m_d;
  long m_n;
  long m_pos = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CMP4Read rd;
  if (rd.Attach(new MemSource(data, size)) != 0) return 0;
  tagMP4VideoInfo vi;
  tagMP4AudioInfo ai;
  rd.GetVideoInfo(vi);
  rd.GetAudioInfo(ai);
  static std::vector<BYTE> buf(622080);
  int len = 0;
  unsigned long ts = 0;
  // A small capacity as well, to take the skip path.
  int caps[2] = {static_cast<int>(buf.size()), 64};
  for (int c : caps) {
    // Rewinds so the 64-byte pass starts from the first frame again.
    rd.SeekToFrame(0);
    // The cap bounds the run however many samples the input claims.
    for (int i = 0; i < 2000; ++i) {
      rd.ReadVideoFrame(buf.data(), c, len, ts);
      if (len == 0) break;
    }
    for (int i = 0; i < 2000; ++i) {
      rd.ReadAudioFrame(buf.data(), c, len, ts);
      if (len == 0) break;
    }
  }
  rd.Seek(vi.dwDuration / 2);
  rd.SeekToIFrame();
  rd.ReadVideoFrame(buf.data(), static_cast<int>(buf.size()), len, ts);
  for (int i = 0; i < 100 && rd.SeekToPrevIFrame() == 0; ++i) rd.ReadVideoFrame(buf.data(), 5120, len, ts);
  // Counting from 0, this is one past the last frame.
  rd.SeekToFrame(vi.nFrames);
  rd.GetCurVideoDuration();
  rd.GetCurAudioDuration();
  rd.GetCurVideoFrame();
  return 0;
}
