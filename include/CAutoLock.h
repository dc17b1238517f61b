// Scoped lock: takes a synchronisation object for the lifetime of a block and
// releases it on every way out of the block, also by exception.
#pragma once

#include "platform/kernel.h"
#include "platform/types.h"

class NVS_API CAutoLock {
 public:
  // Locks the object with an infinite wait; a null object is left alone.
  explicit CAutoLock(CSyncObject* pObject);
  virtual ~CAutoLock();

  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 private:
  CSyncObject* m_pObject;  // not owned
};
