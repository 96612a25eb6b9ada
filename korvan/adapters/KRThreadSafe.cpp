#include "korvan/adapters/KRThreadSafe.h"

namespace korvan {

void TKRThreadSafe::Lock() { FLock.lock(); }

void TKRThreadSafe::Unlock() { FLock.unlock(); }

int64_t TKRThreadSafeIntegerSequence::NextValue() {
  // Nothing between Lock and Unlock can throw, so the lock is always released.
  Lock();
  const int64_t result = FValue++;
  Unlock();
  return result;
}

}  // namespace korvan
