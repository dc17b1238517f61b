// One block of audio data, owned or wrapped.
#include "CAV_PLAY_AudioBuffer.h"

#include <atomic>
#include <cstring>
#include <new>

#include "media/WaveAudioHooks.h"
#include "platform/window.h"

namespace {

std::atomic<int> g_failAllocs{0};

BYTE* NewBlock(int size) {
  int left = g_failAllocs.load();
  while (left > 0) {
    if (g_failAllocs.compare_exchange_weak(left, left - 1)) return nullptr;
  }
  return new (std::nothrow) BYTE[static_cast<size_t>(size)];
}

}  // namespace

void NvsTestFailAudioBufferAllocs(int count) { g_failAllocs.store(count > 0 ? count : 0); }

CAV_PLAY_AudioBuffer::CAV_PLAY_AudioBuffer(int nSize, BOOL bOwnData)
    : m_pData(nullptr), m_nSize(0), m_bOwnData(bOwnData) {
  if (nSize <= 0) return;
  m_pData = NewBlock(nSize);
  if (m_pData == nullptr) {
    MessageBox(nullptr, "Out of memory!", nullptr, MB_OK);
    return;
  }
  m_nSize = nSize;
  Erase();
}

CAV_PLAY_AudioBuffer::CAV_PLAY_AudioBuffer(void* pData, int nSize)
    : m_pData(nullptr), m_nSize(0), m_bOwnData(FALSE) {
  GetBuffer(pData, nSize);
}

CAV_PLAY_AudioBuffer::~CAV_PLAY_AudioBuffer() {
  if (m_bOwnData) delete[] m_pData;
}

void CAV_PLAY_AudioBuffer::GetBuffer(void* pData, int nSize) {
  if (m_bOwnData) delete[] m_pData;
  m_bOwnData = FALSE;
  m_pData = static_cast<BYTE*>(pData);
  m_nSize = pData != nullptr && nSize > 0 ? nSize : 0;
}

void CAV_PLAY_AudioBuffer::Erase() {
  if (m_pData != nullptr && m_nSize > 0) std::memset(m_pData, 0, static_cast<size_t>(m_nSize));
}

int CAV_PLAY_AudioBuffer::GetUsedLength() {
  if (m_pData == nullptr || m_nSize < 4) return 0;
  int16_t used;
  std::memcpy(&used, m_pData + 2, sizeof(used));
  return used + 2;
}
