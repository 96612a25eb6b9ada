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

enum class TPerfMode : uint8_t { Produce, Consume, Receive, Roundtrip, Persistent, Idle };

struct TPerfOptions {
  std::string Url = "stomp://127.0.0.1:61613";
  std::string Host = "127.0.0.1";
  uint16_t Port = 61613;
  std::string UserName = "user";
  std::string Password = "password";
  TPerfMode Mode = TPerfMode::Produce;
  bool Raw = false;
  int64_t Count = 20000;
  std::size_t Size = 100;
  /// Bytes messages (content-length) instead of text; on by default from 1 MiB.
  bool Bytes = false;
  /// Idle mode: how long to stay idle and the heart-beat interval asked of the broker.
  double IdleSeconds = 10;
  int32_t HeartbeatMs = 1000;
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

 private:
  std::chrono::steady_clock::time_point FStartTime;
  double FStartCpu = 0;
  double FSeconds = 0;
  double FCpuSeconds = 0;
};

struct TPerfResult {
  TPerfClock Clock;
  /// Roundtrip: one entry per request, microseconds.
  std::vector<double> LatenciesUs;
  /// Idle: CheckHeartbeat calls that found the broker's heart-beat late.
  int64_t LateHeartbeats = 0;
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

/// Takes the messages a produce run left in Queue off the broker (not timed).
void RawDrain(const TPerfOptions& options, const std::string& queue, int64_t count);

}  // namespace korvan::perf
