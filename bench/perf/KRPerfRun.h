#pragma once
// What the two sides of korvan-perf share: the options of one run, its measurement (wall clock
// and the whole process's CPU time over the timed part) and the helpers both sides build their
// workloads from. Used by one thread at a time unless a line says otherwise.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvan::perf {

enum class TPerfMode : uint8_t {
  Produce,
  Consume,
  Receive,
  Roundtrip,
  Persistent,
  Idle,
  Reconnect
};

struct TPerfOptions {
  std::string Url = "stomp://127.0.0.1:61613";
  /// The URL of the broker itself: Url, or the first member of a failover URL.
  std::string MemberUrl = "stomp://127.0.0.1:61613";
  std::string Host = "127.0.0.1";
  uint16_t Port = 61613;
  std::string UserName = "user";
  std::string Password = "password";
  TPerfMode Mode = TPerfMode::Produce;
  bool Raw = false;
  /// Produce and persistent: sends that return at once, their ends counted as they come (the
  /// library's completion listener, or RECEIPTs read by a second thread of the raw side).
  bool Async = false;
  /// Raw produce: every frame in one buffer, written by one write loop (the broker's ceiling).
  bool Bulk = false;
  /// Sends that may be outstanding at once: the raw pipelined side keeps to it, the library
  /// gets it as its URL option send.window when WindowGiven (the library's default otherwise).
  int64_t Window = 1000;
  bool WindowGiven = false;
  int64_t Count = 20000;
  std::size_t Size = 100;
  /// Bytes messages (content-length) instead of text; on by default from 1 MiB.
  bool Bytes = false;
  /// Idle mode: how long to stay idle and the heart-beat interval asked of the broker.
  double IdleSeconds = 10;
  int32_t HeartbeatMs = 1000;
  /// Reconnect mode: how often the broker is killed and started again, and the scripts/broker
  /// instance that owns the failover URL's first member port.
  int32_t Restarts = 10;
  std::string BrokerName = "restart";
  /// No wait of a run lasts longer than this.
  double TimeoutSeconds = 120;
  /// "perf.<pid>.<mode>": every run has queues of its own.
  std::string QueueBase;
};

/// The timed part of a run: wall time and user+system CPU time of the whole process.
class TPerfClock {
 public:
  void Start();
  void Stop();
  [[nodiscard]] double Seconds() const { return FSeconds; }
  [[nodiscard]] double CpuSeconds() const { return FCpuSeconds; }
  /// The part of CpuSeconds spent outside the kernel.
  [[nodiscard]] double UserCpuSeconds() const { return FUserSeconds; }

 private:
  std::chrono::steady_clock::time_point FStartTime;
  double FStartUser = 0;
  double FStartSystem = 0;
  double FUserSeconds = 0;
  double FSeconds = 0;
  double FCpuSeconds = 0;
};

/// One kill and start of the broker as the reconnecting consumer saw it, in milliseconds. The
/// port time is the first TCP connect to the restarted broker's STOMP port that succeeded.
struct TReconnectSample {
  /// From the kill command to OnInterrupted (the command's own start-up included).
  double KillToInterruptedMs = 0;
  /// From the kill command to the port accepting again: how long the broker was away.
  double KillToPortMs = 0;
  /// From the port accepting to the producer's first send (its connect to the new broker).
  double PortToProducerMs = 0;
  double PortToResumedMs = 0;
  /// From the port accepting to the listener's first message sent after the restart.
  double PortToDeliveryMs = 0;
  /// The same for a consumer on a new plain connection made when the port accepted.
  double PortToFreshDeliveryMs = 0;
  /// From OnInterrupted to OnResumed.
  double LossToResumedMs = 0;
  /// Messages sent after the restart, and how many of them the listener got (once each).
  int64_t Sent = 0;
  int64_t Received = 0;
  int64_t Duplicates = 0;
  /// OnInterrupted and OnResumed calls during this restart (one each when all went well).
  int64_t Interruptions = 0;
  int64_t Resumptions = 0;
};

struct TPerfResult {
  TPerfClock Clock;
  /// Roundtrip: one entry per request, microseconds.
  std::vector<double> LatenciesUs;
  /// Idle: CheckHeartbeat calls that found the broker's heart-beat late.
  int64_t LateHeartbeats = 0;
  /// Reconnect: one entry per restart, and what the exception listener heard.
  std::vector<TReconnectSample> Restarts;
  std::vector<std::string> Exceptions;
};

using TDeadline = std::chrono::steady_clock::time_point;

[[nodiscard]] TDeadline DeadlineFrom(const TPerfOptions& options);
/// Raises std::runtime_error "<what>: timed out" once the deadline passed.
void CheckDeadline(TDeadline deadline, const char* what);

/// Size bytes of letters: valid UTF-8 text without a NUL.
[[nodiscard]] std::string MessageBody(std::size_t size);

/// The process's peak resident set in KiB.
[[nodiscard]] int64_t PeakRssKb();

/// The value at fraction q (0..1) of the sorted values, nearest rank.
[[nodiscard]] double Percentile(std::vector<double> values, double q);

void WaitForChild(int pid);

/// Runs Prefill in a child process and waits for it, so that what the pre-filling allocated
/// never counts in this process's peak resident set. Call it before any thread starts. Raises
/// when the child failed.
template <typename TFill>
void RunInChild(TFill prefill) {
  std::fflush(nullptr);
  const int pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int status = 0;
    try {
      prefill();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "korvan-perf: pre-filling the queue: %s\n", error.what());
      status = 1;
    }
    std::fflush(nullptr);
    _exit(status);
  }
  WaitForChild(pid);
}

/// The mode's name as given on the command line.
[[nodiscard]] const char* ModeName(TPerfMode mode);

/// The workloads over a bare socket and over the library.
TPerfResult RunRaw(const TPerfOptions& options);
TPerfResult RunLibrary(const TPerfOptions& options);

/// Kills and restarts the broker of a failover URL under a listening consumer (library only).
TPerfResult RunReconnect(const TPerfOptions& options);

/// Takes the messages a produce run left in Queue off the broker (not timed).
void RawDrain(const TPerfOptions& options, const std::string& queue, int64_t count);

}  // namespace korvan::perf
