/*
 * Times a benchmark run and supplies helpers for its workloads. TPerfClock reads process-wide CPU
 * time and the steady clock at Start and turns the differences into seconds at Stop, so its
 * getters hold a result only after that pair. A deadline is computed once from the options and
 * then polled, while WaitForChild turns a child's failure into an exception in the parent.
 */
#include "bench/perf/KRPerfRun.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <tuple>
#include <utility>

namespace korvan::perf {
namespace {

// User and system CPU of the whole process so far.
std::pair<double, double> ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

}  // namespace

void TPerfClock::Start() {
  std::tie(FStartUser, FStartSystem) = ProcessCpuSeconds();
  // Read last here and first in Stop, which keeps both getrusage calls out of the wall time.
  FStartTime = std::chrono::steady_clock::now();
}

void TPerfClock::Stop() {
  const auto now = std::chrono::steady_clock::now();
  const auto [user, system] = ProcessCpuSeconds();
  FUserSeconds = user - FStartUser;
  FCpuSeconds = FUserSeconds + (system - FStartSystem);
  FSeconds = std::chrono::duration<double>(now - FStartTime).count();
}

TDeadline DeadlineFrom(const TPerfOptions& options) {
  // The cast is required: fractional seconds do not convert implicitly to the clock's integer
  // ticks.
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(options.TimeoutSeconds));
}

void CheckDeadline(TDeadline deadline, const char* what) {
  // Only polled, so a blocking call that overruns is noticed once it returns.
  if (std::chrono::steady_clock::now() >= deadline) {
    throw std::runtime_error(std::string(what) + ": timed out");
  }
}

std::string MessageBody(std::size_t size) {
  std::string body(size, 'x');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

int64_t PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double Percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Ranks count from 1: four values at q 0.5 give rank 2, index 1. The clamp lifts the rank 0 of q
  // = 0 to the smallest value.
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void WaitForChild(int pid) {
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR retries.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  // The exit code means something only after a normal exit; death by signal also counts as
  // failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("pre-filling the queue failed");
  }
}

const char* ModeName(TPerfMode mode) {
  switch (mode) {
    case TPerfMode::Produce:
      return "produce";
    case TPerfMode::Consume:
      return "consume";
    case TPerfMode::Receive:
      return "receive";
    case TPerfMode::Roundtrip:
      return "roundtrip";
    case TPerfMode::Persistent:
      return "persistent";
    case TPerfMode::Idle:
      return "idle";
    case TPerfMode::Reconnect:
      return "reconnect";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

}  // namespace korvan::perf
