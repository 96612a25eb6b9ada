#pragma once
// A trace of the frames a connection sends and receives, for bug reports: one line per frame
// with its direction, command, headers and body length, heart-beats counted rather than listed.
// The values of "login", "passcode" and of every header the application names secret are shown
// as "***", and so is the passcode of the connection's CONNECT wherever it appears in a line (a
// broker may quote it back); bodies only when asked for.
//
//   TKRFrameTraceOptions options;
//   options.Sink = [](std::string_view line) { std::clog << line << '\n'; };
//   options.SecretHeaders = {"x-api-key"};
//   factory->SetFrameTrace(std::move(options));
//
// A line looks like
//   korvan#1 10:42:07.125 >>> SEND {destination:/queue/a, content-length:5} body 5 bytes
//   korvan#1 10:42:07.130 <<< 3 heart-beats
// ">>>" goes to the broker, "<<<" comes from it; the number tells connections apart (the
// process counts traced connections from 1), the time is UTC. Header values and bodies are
// escaped so that a line never breaks: backslash, control bytes and invalid UTF-8 are written
// as \\, \n, \r, \t and \xHH, and so is each byte of the Unicode characters that a reader may
// take for a line end or a terminal command (C1 controls U+0080..U+009F, U+2028, U+2029).
//
// Thread safety: a trace may be shared by connections on any threads; its sink is called by one
// thread at a time, once per line, without the line end.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvan {

class IStompFrame;

/// \addtogroup trace
/// @{

/// Receives one trace line without its line end.
using TKRFrameTraceSink = std::function<void(std::string_view line)>;

/// What a frame trace writes to, and what it shows (TKRAbstractConnectionFactory::SetFrameTrace).
struct TKRFrameTraceOptions {
  /// Where the lines go; a trace without a sink writes nothing.
  TKRFrameTraceSink Sink;
  /// Header names whose values are replaced by "***", besides "login" and "passcode"; compared
  /// ignoring ASCII case.
  std::vector<std::string> SecretHeaders;
  /// Also show each body, escaped, up to BodyShown bytes of it.
  bool Bodies = false;
};

/// The sink that writes each line and a line end to File in one call (so that lines of sinks
/// sharing the file do not mix) and flushes it, so that the file is complete up to a crash.
[[nodiscard]] TKRFrameTraceSink FileTraceSink(std::shared_ptr<std::FILE> file);
/// FileTraceSink on standard error.
[[nodiscard]] TKRFrameTraceSink StandardErrorTraceSink();

/// A secret of at most this many characters is blanked only where it stands alone.
inline constexpr std::size_t ShortSecretCharacters = 2;

/// Where in Text, at or after From, the next occurrence of Secret begins that is to be blanked;
/// npos when there is none. An empty secret is never found. A secret of one or two characters
/// is found only where no letter, digit or non-ASCII character touches it: blanking every "a"
/// of a text would garble it and, through the gaps, give the secret away all the same.
[[nodiscard]] std::size_t FindSecret(std::string_view text, std::string_view secret,
                                     std::size_t from = 0) noexcept;
/// Text with each occurrence of Secret that FindSecret finds replaced by "***".
[[nodiscard]] std::string BlankSecret(std::string_view text, std::string_view secret);

/// Where lines of one or more connections go, with the rules for writing them.
class TKRFrameTrace final {
 public:
  /// The longest part of a body a line shows.
  static constexpr std::size_t BodyShown = 1024;
  /// What secret header values are shown as.
  static constexpr char Redacted[] = "***";

  explicit TKRFrameTrace(TKRFrameTraceOptions options);

  [[nodiscard]] const TKRFrameTraceOptions& Options() const noexcept { return FOptions; }
  /// True for "login", "passcode" and the option's secret headers, ignoring case.
  [[nodiscard]] bool IsSecret(std::string_view headerName) const noexcept;
  /// Hands Line to the sink, one line at a time. A sink that throws loses its line, never the
  /// frame being traced.
  void Write(std::string_view line) noexcept;

 private:
  TKRFrameTraceOptions FOptions;
  std::mutex FWriteLock;
};

/// The trace of one connection: its number and the heart-beats not yet reported.
/// Any thread may call it; lines of one direction keep their order as long as the frames did.
class TKRConnectionTrace final {
 public:
  explicit TKRConnectionTrace(std::shared_ptr<TKRFrameTrace> trace);

  [[nodiscard]] uint32_t Number() const noexcept { return FNumber; }
  /// A frame about to go out with Body in place of the frame's own. The passcode of a CONNECT
  /// (or STOMP) frame is blanked in every line from then on.
  void Outgoing(const IStompFrame& frame, std::string_view body);
  /// A frame that came from the broker.
  void Incoming(const IStompFrame& frame);
  /// Count heart-beats sent and received; they are reported before the next frame's line.
  void HeartbeatsOut(std::size_t count) noexcept;
  void HeartbeatsIn(std::size_t count) noexcept;
  /// Reports the heart-beats not yet reported in either direction.
  void Flush();
  /// Heart-beats traced since the connection's trace began.
  [[nodiscard]] uint64_t TotalHeartbeatsOut() const noexcept { return FTotalOut; }
  [[nodiscard]] uint64_t TotalHeartbeatsIn() const noexcept { return FTotalIn; }

 private:
  void Frame(const char* direction, const IStompFrame& frame, std::string_view body);
  void ReportHeartbeats(const char* direction, std::atomic<uint64_t>& pending);
  [[nodiscard]] std::string Prefix(const char* direction) const;

  std::shared_ptr<TKRFrameTrace> FTrace;
  uint32_t FNumber;
  std::atomic<uint64_t> FPendingOut{0};
  std::atomic<uint64_t> FPendingIn{0};
  std::atomic<uint64_t> FTotalOut{0};
  std::atomic<uint64_t> FTotalIn{0};
  std::mutex FPasscodesLock;
  std::vector<std::string> FPasscodes;  // of the CONNECT frames traced, each once
};

/// @}

}  // namespace korvan
