#pragma once
// Clocks of the operating system: the 32-bit millisecond tick counter, the current UTC time as a
// day-count date-time, and a millisecond sleep. Usable from any thread.

#include <cstdint>

namespace korvan {

/// Days since 1899-12-30 00:00 UTC; the fraction is the time of day. 0 means "not set". The
/// times of messages (IMessage::GetJMSTimestamp, GetJMSExpiration) are of this type.
/// \ingroup messages
using TDateTime = double;

/// Days from 1899-12-30 to 1970-01-01.
inline constexpr double UnixDateDelta = 25569.0;

/// \addtogroup threads
/// @{

/// Milliseconds of a monotonic clock, truncated to 32 bits: it wraps about every 49.7 days.
[[nodiscard]] uint32_t TickCount();

/// Milliseconds from tick A to tick B, modulo 2^32, so a wrap of the counter between them is
/// harmless.
[[nodiscard]] constexpr uint32_t TicksBetween(uint32_t a, uint32_t b) noexcept { return b - a; }

/// The current UTC time of the system clock, with milliseconds.
[[nodiscard]] TDateTime NowUTC();

/// Blocks the calling thread for at least Milliseconds.
void SleepMilliseconds(uint32_t milliseconds);

/// A limit of Limit milliseconds on the tick counter (negative: none). The clock starts at the
/// first question asked, so code that never has to wait never reads it. Used by one thread.
class TDeadline {
 public:
  explicit TDeadline(int32_t limit) noexcept : FLimit(limit) {}

  /// A deadline whose clock starts now: for a limit that covers steps before its first question
  /// (a handshake whose first steps may not wait at all).
  [[nodiscard]] static TDeadline StartingNow(int32_t limit) noexcept {
    TDeadline deadline(limit);
    deadline.Start();
    return deadline;
  }

  /// Milliseconds left (0 once passed), or -1 without a limit: poll's time-out argument.
  [[nodiscard]] int Remaining() noexcept {
    if (FLimit < 0) return -1;
    if (!FStarted) {
      Start();
      return FLimit;
    }
    const uint32_t elapsed = TicksBetween(FStart, TickCount());
    return elapsed >= static_cast<uint32_t>(FLimit) ? 0 : static_cast<int>(FLimit - elapsed);
  }
  [[nodiscard]] bool Passed() noexcept { return FLimit >= 0 && Remaining() == 0; }
  [[nodiscard]] int32_t Limit() const noexcept { return FLimit; }

 private:
  void Start() noexcept {
    FStart = TickCount();
    FStarted = true;
  }

  uint32_t FStart = 0;
  int32_t FLimit;
  bool FStarted = false;
};

/// @}

}  // namespace korvan
