#pragma once
// The options a broker URL may carry (stomp://host:61613?name=value&...), every name defined
// here once. The client refuses a URL with any other name before it sends CONNECT
// (TKRParamNameValidator), and each layer reads the options it acts on: the adapter its trace,
// frame limits, TLS and TCP settings, the client its receipts, the transformation and the CONNECT
// headers, the consumers their prefetch size. Constants only, usable from any thread.

#include <array>
#include <string_view>

namespace korvan {

/// Every option whose name starts with this prefix becomes a CONNECT header: connect.host=a
/// sends "host:a".
inline constexpr std::string_view ConnectOptionPrefix = "connect.";

/// The names of all other options, compared case-sensitively. The code reads an option by one
/// of the constants below, and each of them must be in this table.
inline constexpr auto URLOptionNames = std::to_array<std::string_view>({
    "send.receipt",
    "send.receipt.timeout",
    "send.window",
    "subscribe.receipt",
    "subscribe.receipt.timeout",
    "unsubscribe.receipt",
    "unsubscribe.receipt.timeout",
    "disconnect.receipt",
    "disconnect.receipt.timeout",
    "subscribe.transformation",
    "message.subscription_check",
    "consumer.prefetch_size",
    "frame.max_headers",
    "frame.max_size",
    "trace.stderr",
    "trace.bodies",
    "trace.secret_headers",
    "tls.ca_file",
    "tls.cert_file",
    "tls.key_file",
    "tls.insecure_no_verify",
    "tcp.no_delay",
});

/// True for a name of URLOptionNames or one that starts with ConnectOptionPrefix.
[[nodiscard]] constexpr bool IsURLOptionName(std::string_view name) noexcept {
  if (name.starts_with(ConnectOptionPrefix)) return true;
  for (const std::string_view known : URLOptionNames) {
    if (name == known) return true;
  }
  return false;
}

/// Name, when URLOptionNames has it; any other name does not compile, so the code cannot read
/// an option that the client would refuse in a URL.
consteval std::string_view URLOptionName(std::string_view name) {
  for (const std::string_view known : URLOptionNames) {
    if (name == known) return known;
  }
  throw "URLOptionName: the name is missing from URLOptionNames";
}

/// "true" makes the client wait for the broker's RECEIPT after each frame of that command; the
/// time-outs are in milliseconds (5000 when missing or not a number).
inline constexpr std::string_view OptionSendReceipt = URLOptionName("send.receipt");
inline constexpr std::string_view OptionSendReceiptTimeout = URLOptionName("send.receipt.timeout");
/// The most asynchronous sends outstanding on a connection (1000 when missing); a send beyond
/// them waits for the oldest to end.
inline constexpr std::string_view OptionSendWindow = URLOptionName("send.window");
inline constexpr std::string_view OptionSubscribeReceipt = URLOptionName("subscribe.receipt");
inline constexpr std::string_view OptionSubscribeReceiptTimeout =
    URLOptionName("subscribe.receipt.timeout");
inline constexpr std::string_view OptionUnsubscribeReceipt = URLOptionName("unsubscribe.receipt");
inline constexpr std::string_view OptionUnsubscribeReceiptTimeout =
    URLOptionName("unsubscribe.receipt.timeout");
inline constexpr std::string_view OptionDisconnectReceipt = URLOptionName("disconnect.receipt");
inline constexpr std::string_view OptionDisconnectReceiptTimeout =
    URLOptionName("disconnect.receipt.timeout");
/// The "transformation" header of every SUBSCRIBE.
inline constexpr std::string_view OptionSubscribeTransformation =
    URLOptionName("subscribe.transformation");
/// Accepted for URLs written for earlier versions; has no effect (every message reaches the
/// consumer of its subscription).
inline constexpr std::string_view OptionMessageSubscriptionCheck =
    URLOptionName("message.subscription_check");
/// The most messages waiting for one consumer, and the prefetch size asked of the broker for
/// each subscription.
inline constexpr std::string_view OptionConsumerPrefetchSize =
    URLOptionName("consumer.prefetch_size");
/// The most header lines a frame from the broker may have.
inline constexpr std::string_view OptionMaxHeaders = URLOptionName("frame.max_headers");
/// The most bytes a frame from the broker may have.
inline constexpr std::string_view OptionMaxFrameSize = URLOptionName("frame.max_size");
/// "true" writes the frame trace to standard error (besides any trace set).
inline constexpr std::string_view OptionTraceStandardError = URLOptionName("trace.stderr");
/// "true" shows bodies in the trace.
inline constexpr std::string_view OptionTraceBodies = URLOptionName("trace.bodies");
/// Comma-separated header names the trace shows as "***", besides "login" and "passcode".
inline constexpr std::string_view OptionTraceSecretHeaders = URLOptionName("trace.secret_headers");
/// A stomp+ssl connection's PEM file of CAs to trust instead of the system's trust store, its
/// client certificate and key, and "true" to accept any certificate for any name (for tests
/// against a broker with a throw-away certificate only).
inline constexpr std::string_view OptionTlsCAFile = URLOptionName("tls.ca_file");
inline constexpr std::string_view OptionTlsCertificateFile = URLOptionName("tls.cert_file");
inline constexpr std::string_view OptionTlsKeyFile = URLOptionName("tls.key_file");
inline constexpr std::string_view OptionTlsInsecureNoVerify =
    URLOptionName("tls.insecure_no_verify");
/// "false" leaves Nagle's algorithm on (TCP_NODELAY off): small frames written one after the
/// other may then wait to be sent together. Any other value, or none, turns it off.
inline constexpr std::string_view OptionTcpNoDelay = URLOptionName("tcp.no_delay");

}  // namespace korvan
