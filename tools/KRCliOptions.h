#pragma once
// The command line of the korvan tool: the commands, their options, and the broker URL built from
// --url, --tls-ca, --trace and -o. Functions of their input only (nothing is read or connected
// here), usable from any thread.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvan::cli {

/// A command line the tool does not take; the text says what is wrong with it (exit code 2).
class EUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The exit codes of the tool, as --help and the README list them.
enum TExitCode : int {
  ExitOK = 0,
  /// The connection failed, the broker refused something, a file could not be read.
  ExitError = 1,
  ExitUsage = 2,
  /// A receive or a browse ended at its time-out with fewer messages than asked for.
  ExitTimeout = 3,
};

enum class TCliCommand { None, Send, Receive, Browse, Trace };

/// A destination argument: queue:NAME, topic:NAME, or a bare NAME for a queue.
struct TCliDestination {
  bool IsTopic = false;
  std::string Name;
  /// queue:NAME or topic:NAME.
  [[nodiscard]] std::string Text() const;
  friend bool operator==(const TCliDestination&, const TCliDestination&) = default;
};

/// How a receive acknowledges: the session's auto mode, or an ACK per message after it was
/// printed (client: cumulative, individual: that message alone).
enum class TCliAck { Auto, Client, Individual };

using TNameValues = std::vector<std::pair<std::string, std::string>>;

struct TCliOptions {
  TCliCommand Command = TCliCommand::None;
  /// --help: print the usage of Command (of the tool for None) and exit 0.
  bool Help = false;

  // Every command.
  std::string Url = "stomp://127.0.0.1:61613";
  std::optional<std::string> UserName;
  std::optional<std::string> PasswordFile;
  std::string TlsCAFile;
  /// -o NAME=VALUE, in order.
  TNameValues UrlOptions;
  /// --trace, and always for the trace command.
  bool Trace = false;
  /// --trace-bodies.
  bool TraceBodies = false;
  int32_t ConnectTimeout = 10000;

  std::optional<TCliDestination> Destination;

  // send
  /// TEXT; nullopt without one (each message is then "Message <n>").
  std::optional<std::string> Text;
  /// "-": the body is standard input.
  bool BodyFromStdin = false;
  /// --file PATH: a bytes message with the file's bytes.
  std::string File;
  /// --bytes: TEXT or standard input as a bytes message.
  bool AsBytes = false;
  /// -H NAME=VALUE, string properties in order.
  TNameValues Properties;
  bool Persistent = false;
  /// Messages to send (default 1), to receive (default 1; 0: until the time-out) or to browse
  /// at most (default 0: all).
  int64_t Count = 1;
  /// Messages per second; 0 sends as fast as the connection takes them.
  double Rate = 0;
  bool Async = false;
  std::optional<int32_t> Priority;
  std::optional<int32_t> TimeToLive;
  std::string CorrelationID;
  std::string Type;
  std::optional<TCliDestination> ReplyTo;

  // receive, browse, trace
  /// The longest wait for the next message (receive, trace) or for the end of the queue
  /// (browse), in milliseconds.
  int32_t Timeout = 10000;
  std::string Selector;
  TCliAck Ack = TCliAck::Auto;
  bool Json = false;
  bool Headers = false;

  // trace
  /// --send TEXT: sent to the destination once subscribed.
  std::optional<std::string> SendText;

  friend bool operator==(const TCliOptions&, const TCliOptions&) = default;
};

/// The options of Arguments (the program name left out). Raises EUsage.
[[nodiscard]] TCliOptions ParseCliArguments(const std::vector<std::string_view>& arguments);

/// queue:NAME, topic:NAME or NAME (a queue). Raises EUsage for an empty name.
[[nodiscard]] TCliDestination ParseDestination(std::string_view text);

/// The URL the connection is made with: Options' URL with tls.ca_file, trace.stderr,
/// trace.bodies and the -o options appended, on every member of a failover URL. Raises EUsage
/// for a URL that carries a password (it belongs in a file, not on the command line) and for a
/// failover URL without its brackets when options are to be added.
[[nodiscard]] std::string BuildBrokerURL(const TCliOptions& options);

/// The usage text of Command (the tool's own for None), ending in a line break.
[[nodiscard]] std::string UsageText(TCliCommand command);

/// The command's name as typed.
[[nodiscard]] std::string_view CommandName(TCliCommand command);

}  // namespace korvan::cli
