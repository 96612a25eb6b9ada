#pragma once
// The connect loop for failover URLs: tries the member brokers in turn (or at random) with a
// growing pause until one accepts or the retry limit is reached.
// Used by the thread that connects its client; blocks that thread, pauses included.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>

#include "korvan/adapters/KRURI.h"

namespace korvan {

class TKRStompClient;

/// Pauses the connecting thread for the given milliseconds.
using TFailoverSleepProc = std::function<void(uint32_t milliseconds)>;
/// Picks a member index in 0..Count-1.
using TFailoverRandomProc = std::function<std::size_t(std::size_t count)>;

class TKRConnectWithFailoverSupport final {
 public:
  /// Client owns this object and outlives it.
  explicit TKRConnectWithFailoverSupport(TKRStompClient& client);
  TKRConnectWithFailoverSupport(const TKRConnectWithFailoverSupport&) = delete;
  TKRConnectWithFailoverSupport& operator=(const TKRConnectWithFailoverSupport&) = delete;

  /// Parses FailoverURI's text and connects the client to one of its members; afterwards the
  /// client's URI is that member. Raises the parser's errors before any attempt, the attempt's
  /// own exception with maxReconnectAttempts=0, and EMQException "Reached <n> reconnect
  /// attempts" when the limit is used up.
  void ConnectWithFailover(const std::shared_ptr<IURI>& failoverURI);

  /// Replaces the pause between attempts (SleepMilliseconds by default); nullptr restores it.
  void SetSleepProc(TFailoverSleepProc proc);
  /// Replaces the random choice of a member (a seeded generator by default); nullptr restores it.
  void SetRandomProc(TFailoverRandomProc proc);

 private:
  void Sleep(uint32_t milliseconds);
  [[nodiscard]] std::size_t RandomIndex(std::size_t count);

  TKRStompClient& FClient;
  std::mt19937 FRandom;
  TFailoverSleepProc FSleepProc;
  TFailoverRandomProc FRandomProc;
};

}  // namespace korvan
