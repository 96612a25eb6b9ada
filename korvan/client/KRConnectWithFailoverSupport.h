#pragma once
// The connect loop for failover URLs: tries the member brokers in turn (or at random) with a
// growing pause until one accepts or the retry limit is reached.
// Used by the thread that connects its client; blocks that thread, pauses included. Cancel may
// come from any thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>

#include "korvan/adapters/KRURI.h"
#include "korvan/client/KRFailoverURLParser.h"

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
  /// own exception with no retries, EMQException "Reached <n> reconnect attempts" when the limit
  /// is used up, and EMQException "Connecting was cancelled ..." after Cancel. Startup: the
  /// first connect, whose retry limit is startupMaxReconnectAttempts when the URL sets it;
  /// otherwise (a reconnect) maxReconnectAttempts.
  void ConnectWithFailover(const std::shared_ptr<IURI>& failoverURI, bool startup = true);
  /// The options of FailoverURI; raises the parser's errors.
  [[nodiscard]] static TFailoverOptions OptionsOf(const IURI& failoverURI);

  /// Stops the loop in progress: the attempt under way ends as it would, a pause ends at once,
  /// and ConnectWithFailover raises EMQException "Connecting was cancelled because the
  /// connection was closed" instead of trying again. When no loop runs, the next one stops
  /// before its first attempt (a Close that comes just before its Start connects is not lost).
  /// Each loop ends the request, so the one after it runs again.
  void Cancel() noexcept;

  /// Replaces the pause between attempts (by default a wait that Cancel ends early); nullptr
  /// restores it.
  void SetSleepProc(TFailoverSleepProc proc);
  /// Replaces the random choice of a member (a seeded generator by default); nullptr restores it.
  void SetRandomProc(TFailoverRandomProc proc);

 private:
  class TCancelScope;

  void Sleep(uint32_t milliseconds);
  void CheckCancelled();
  [[nodiscard]] std::size_t RandomIndex(std::size_t count);

  TKRStompClient& FClient;
  std::mt19937 FRandom;
  TFailoverSleepProc FSleepProc;
  TFailoverRandomProc FRandomProc;
  std::mutex FCancelLock;
  std::condition_variable FCancelSignal;  // wakes the pause between attempts
  bool FCancelled = false;
};

}  // namespace korvan
