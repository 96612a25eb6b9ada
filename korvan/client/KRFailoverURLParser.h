#pragma once
// Reads a failover URL, failover:(stomp://a:61613,stomp://b)?randomize=false, into its member
// broker URIs and the options of the reconnect loop. Used by one thread at a time.

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/adapters/KRURI.h"
#include "korvan/adapters/KRURLOptions.h"

namespace korvan {

/// The broker URIs of a failover URL, in the order written.
using TURIArray = std::vector<std::shared_ptr<IURI>>;

/// Ten-thousandths per unit of a four-decimal fixed-point value: 2.0 is held as 20000.
inline constexpr int64_t FixedPointScale = 10000;

// The options after the bracket; their defaults are TFailoverOptions' (the README's table comes
// from korvan/adapters/KRURLOptions.h).
inline constexpr std::string_view OptionInitialReconnectDelay =
    FailoverURLOptionName("initialReconnectDelay");
inline constexpr std::string_view OptionMaxReconnectDelay =
    FailoverURLOptionName("maxReconnectDelay");
inline constexpr std::string_view OptionBackOffMultiplier =
    FailoverURLOptionName("backOffMultiplier");
inline constexpr std::string_view OptionMaxReconnectAttempts =
    FailoverURLOptionName("maxReconnectAttempts");
inline constexpr std::string_view OptionRandomize = FailoverURLOptionName("randomize");
inline constexpr std::string_view OptionStartupMaxReconnectAttempts =
    FailoverURLOptionName("startupMaxReconnectAttempts");
inline constexpr std::string_view OptionFailoverTimeout = FailoverURLOptionName("timeout");

/// StartupMaxReconnectAttempts when the URL does not set it: MaxReconnectAttempts applies.
inline constexpr int32_t SameAsMaxReconnectAttempts = std::numeric_limits<int32_t>::min();
/// The failover timeout when the URL does not set it, in milliseconds.
inline constexpr int32_t DefaultFailoverTimeout = 30000;

/// How the connect loop retries.
struct TFailoverOptions {
  /// The first pause in milliseconds.
  uint32_t InitialReconnectDelay = 10;
  /// No pause grows beyond this, in milliseconds.
  uint32_t MaxReconnectDelay = 30000;
  /// The factor each pause grows by, in ten-thousandths (FixedPointScale).
  int64_t BackOffMultiplier = 2 * FixedPointScale;
  /// Retries after the first attempt; -1 (any negative value) = no limit, 0 = no retry.
  int32_t MaxReconnectAttempts = -1;
  /// Pick each member at random (repeats possible) instead of in turn.
  bool Randomize = true;
  /// Retries at the first connect (as MaxReconnectAttempts); SameAsMaxReconnectAttempts unless
  /// set.
  int32_t StartupMaxReconnectAttempts = SameAsMaxReconnectAttempts;
  /// How long a call that needs the broker waits while the connection is being made again, in
  /// milliseconds; a negative value waits without limit.
  int32_t Timeout = DefaultFailoverTimeout;

  /// The retry limit of the first connect, or of a reconnect.
  [[nodiscard]] int32_t AttemptsFor(bool startup) const noexcept {
    return startup && StartupMaxReconnectAttempts != SameAsMaxReconnectAttempts
               ? StartupMaxReconnectAttempts
               : MaxReconnectAttempts;
  }

  friend bool operator==(const TFailoverOptions&, const TFailoverOptions&) = default;
};

/// Reads Text as a decimal with '.' as the separator whatever the locale, an optional sign and
/// no exponent, rounded half away from zero to four decimals. False (Value unchanged) for
/// anything else or a value beyond the fixed-point range.
[[nodiscard]] bool TryStrToFixedPoint(std::string_view text, int64_t& value) noexcept;

class TKRFailoverURLParser final {
 public:
  TKRFailoverURLParser(std::string urlText, int32_t defaultPort);

  /// Fills the options and the members. Raises EMQException "unknown option: <entry>" for an
  /// option name not among the seven, ERangeError for a negative delay or back-off multiplier,
  /// and EMQException when the brackets hold no broker URL. A value that cannot be read keeps
  /// its default.
  void ParseFailoverURL();

  [[nodiscard]] const TFailoverOptions& GetFailoverOptions() const noexcept {
    return FFailoverOptions;
  }
  /// The members, each with the default port filled in when it names none.
  [[nodiscard]] const TURIArray& GetBrokerURIs() const noexcept { return FBrokerURIs; }

 private:
  void ParseOptions();
  void ParseMembers();

  std::string FURLText;
  // DefaultPort, or the STOMP-over-TLS port for a stomp+ssl member.
  [[nodiscard]] int32_t MemberDefaultPort(std::string_view member) const noexcept;
  int32_t FDefaultPort;
  TFailoverOptions FFailoverOptions;
  TURIArray FBrokerURIs;
};

}  // namespace korvan
