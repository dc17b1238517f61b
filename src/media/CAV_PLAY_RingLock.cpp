// Scoped access to a wave audio object's record ring.
#include "CAV_PLAY_RingLock.h"

CAV_PLAY_RingLock::CAV_PLAY_RingLock(CCriticalSection* pLock, CAV_PLAY_RingBuffer* pRing)
    : m_pLock(pLock), m_pRing(pRing) {
  if (m_pLock != nullptr) m_pLock->Lock();
}

CAV_PLAY_RingLock::~CAV_PLAY_RingLock() {
  if (m_pLock != nullptr) m_pLock->Unlock();
}
