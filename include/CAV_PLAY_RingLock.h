// Scoped access to the record ring of a wave audio object: the object's
// lock is held from construction to destruction, so the ring can be used
// while the device's callback also works on it.
#pragma once

#include "CAV_PLAY_RingBuffer.h"
#include "platform/kernel.h"
#include "platform/types.h"

class NVS_API CAV_PLAY_RingLock {
 public:
  // Takes pLock (an infinite wait) for the lifetime of this object.
  CAV_PLAY_RingLock(CCriticalSection* pLock, CAV_PLAY_RingBuffer* pRing);
  ~CAV_PLAY_RingLock();
  CAV_PLAY_RingLock(const CAV_PLAY_RingLock&) = delete;
  CAV_PLAY_RingLock& operator=(const CAV_PLAY_RingLock&) = delete;

  // The ring, valid while this object lives.
  CAV_PLAY_RingBuffer* operator->() const { return m_pRing; }
  CAV_PLAY_RingBuffer& operator*() const { return *m_pRing; }

 private:
  CCriticalSection* m_pLock;
  CAV_PLAY_RingBuffer* m_pRing;
};
