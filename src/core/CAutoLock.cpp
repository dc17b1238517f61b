/*
 * Holds a CSyncObject locked for a scope; null is ignored.
 */
#include "CAutoLock.h"

CAutoLock::CAutoLock(CSyncObject* pObject) : m_pObject(pObject) {
  if (m_pObject != nullptr) m_pObject->Lock(INFINITE);
}

CAutoLock::~CAutoLock() {
  if (m_pObject != nullptr) m_pObject->Unlock();
}
