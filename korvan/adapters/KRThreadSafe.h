#pragma once
// An object that carries its own re-entrant lock, and on top of it a 64-bit counter that hands out
// consecutive numbers. Thread safety: Lock, Unlock and NextValue may be called from any thread.

#include <cstdint>
#include <mutex>

namespace korvan {

class TKRThreadSafe {
 public:
  TKRThreadSafe() = default;
  virtual ~TKRThreadSafe() = default;

  TKRThreadSafe(const TKRThreadSafe&) = delete;
  TKRThreadSafe& operator=(const TKRThreadSafe&) = delete;

  /// Enters the object's lock; the owning thread may enter it again.
  void Lock();
  void Unlock();

 private:
  std::recursive_mutex FLock;
};

class TKRThreadSafeIntegerSequence final : public TKRThreadSafe {
 public:
  /// 0 on the first call, then 1, 2, ...; no two calls from any threads get the same number.
  int64_t NextValue();

 private:
  int64_t FValue = 0;
};

}  // namespace korvan
