#include "core/DecoderLock.h"

CCriticalSection& NvsDecoderLock() {
  // Never destroyed: decoders may be closed by static destructors of hosts.
  static CCriticalSection* lock = new CCriticalSection();
  return *lock;
}
