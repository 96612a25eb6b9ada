#pragma once
// The options a broker URL may carry (stomp://host:61613?name=value&...), a failover URL's and a
// destination's, every name defined here once with its default and meaning. The client refuses a
// URL with any other name before it sends CONNECT (TKRParamNameValidator), and each layer reads the
// options it acts on: the adapter its trace, frame limits, TLS and TCP settings, the client its
// receipts, the transformation and the CONNECT headers, the consumers their prefetch size.
// Constants only, usable from any thread.

#include <array>
#include <cstddef>
#include <string_view>

namespace korvan {

/// Every option whose name starts with this prefix becomes a CONNECT header: connect.host=a
/// sends "host:a".
inline constexpr std::string_view ConnectOptionPrefix = "connect.";

/// Where an option is written.
enum class TURLOptionPlace {
  /// stomp://host:61613?name=value, also on each member of a failover URL.
  Broker,
  /// A CONNECT header through ConnectOptionPrefix, on a broker URL.
  Connect,
  /// After the closing bracket of a failover URL: failover:(...)?name=value.
  Failover,
  /// On a destination name: CreateQueue("orders?name=value").
  Destination,
};

/// One option as users see it. Default, Description and Since are Markdown text for the
/// README's table of URL options, which a unit test compares with this table.
struct TURLOption {
  std::string_view Name;
  TURLOptionPlace Place;
  /// The value in effect when the option is missing, as the code that reads the option applies it.
  std::string_view Default;
  std::string_view Description;
  /// The issue whose behaviour brought the option.
  std::string_view Since;
};

/// Every option the library reads. Broker options are the names the client accepts in a URL
/// (compared case-sensitively); failover options are compared ignoring case; Connect rows name
/// CONNECT headers worth knowing, and "connect.*" stands for the prefix itself.
inline constexpr auto URLOptions = std::to_array<TURLOption>({
    {"connect.*", TURLOptionPlace::Connect, "none",
     "`connect.NAME=VALUE` sends the header `NAME:VALUE` in CONNECT", "issue 2"},
    {"connect.accept-version", TURLOptionPlace::Connect, "`1.2`",
     "the STOMP versions offered, e.g. `1.0,1.1,1.2`", "issue 4"},
    {"connect.heart-beat", TURLOptionPlace::Connect, "none: no heart-beats",
     "`X,Y`: send a heart-beat every X ms while nothing else goes out, ask for one every Y ms; a "
     "broker silent for twice the negotiated interval plus a second ends the connection",
     "issue 4, issue 20"},
    {"connect.host", TURLOptionPlace::Connect, "none",
     "the `host` header: RabbitMQ's virtual host (none means `/`)", "issue 22"},
    {"send.receipt", TURLOptionPlace::Broker, "`false`",
     "`true`: every SEND waits for the broker's RECEIPT (a persistent one always does)", "issue 4"},
    {"send.receipt.timeout", TURLOptionPlace::Broker, "`5000`",
     "ms a send waits for its RECEIPT, also an asynchronous one, and `Close` for outstanding "
     "asynchronous sends",
     "issue 4, issue 21"},
    {"send.window", TURLOptionPlace::Broker, "`1000`",
     "the most asynchronous sends outstanding on a connection (1 to 1000000); one more waits "
     "until a quarter of the window is free",
     "issue 21"},
    {"subscribe.receipt", TURLOptionPlace::Broker, "`false`",
     "`true`: every SUBSCRIBE waits for the broker's RECEIPT (a durable subscriber's always does)",
     "issue 4"},
    {"subscribe.receipt.timeout", TURLOptionPlace::Broker, "`5000`",
     "ms a SUBSCRIBE waits for its RECEIPT", "issue 4"},
    {"unsubscribe.receipt", TURLOptionPlace::Broker, "`false`",
     "`true`: every UNSUBSCRIBE waits for the broker's RECEIPT", "issue 4"},
    {"unsubscribe.receipt.timeout", TURLOptionPlace::Broker, "`5000`",
     "ms an UNSUBSCRIBE waits for its RECEIPT", "issue 4"},
    {"disconnect.receipt", TURLOptionPlace::Broker, "`false`",
     "`true`: DISCONNECT waits for the broker's RECEIPT before the socket is closed", "issue 4"},
    {"disconnect.receipt.timeout", TURLOptionPlace::Broker, "`5000`",
     "ms DISCONNECT waits for its RECEIPT", "issue 4"},
    {"subscribe.transformation", TURLOptionPlace::Broker, "none",
     "the `transformation` header of every SUBSCRIBE (`jms-map-json`, `jms-map-xml`)", "issue 8"},
    {"message.subscription_check", TURLOptionPlace::Broker, "none",
     "accepted for URLs written for earlier versions; no effect",
     "issue 2, no effect since issue 18"},
    {"consumer.prefetch_size", TURLOptionPlace::Broker, "`1000`",
     "the most messages waiting in one consumer's queue, asked of ActiveMQ as "
     "`activemq.prefetchSize` in every SUBSCRIBE; a value that is no positive number means the "
     "default",
     "issue 18"},
    {"frame.max_headers", TURLOptionPlace::Broker, "`10000`",
     "the most header lines a frame from the broker may have", "issue 7"},
    {"frame.max_size", TURLOptionPlace::Broker, "`134217728`",
     "the most bytes a frame from the broker may have", "issue 7"},
    {"trace.stderr", TURLOptionPlace::Broker, "`false`",
     "`true`: the frame trace goes to standard error too", "issue 11"},
    {"trace.bodies", TURLOptionPlace::Broker, "`false`",
     "`true`: the trace shows the first 1024 bytes of each body", "issue 11"},
    {"trace.secret_headers", TURLOptionPlace::Broker, "none",
     "comma-separated header names the trace shows as `***`, besides `login` and `passcode`",
     "issue 11"},
    {"tls.ca_file", TURLOptionPlace::Broker, "the system's trust store",
     "`stomp+ssl`: a PEM file of the CAs to trust", "issue 11"},
    {"tls.cert_file", TURLOptionPlace::Broker, "none",
     "`stomp+ssl`: a client certificate (PEM, chain allowed)", "issue 11"},
    {"tls.key_file", TURLOptionPlace::Broker, "none",
     "`stomp+ssl`: the client certificate's private key (PEM, not encrypted)", "issue 11"},
    {"tls.insecure_no_verify", TURLOptionPlace::Broker, "`false`",
     "`stomp+ssl`: `true` accepts any certificate for any name (throw-away test brokers only)",
     "issue 11"},
    {"tcp.no_delay", TURLOptionPlace::Broker, "`true`",
     "`false` leaves Nagle's algorithm on, so small frames may share a packet", "issue 21"},
    {"initialReconnectDelay", TURLOptionPlace::Failover, "`10`",
     "the first pause between attempts, in ms", "issue 4"},
    {"maxReconnectDelay", TURLOptionPlace::Failover, "`30000`", "no pause grows beyond this, in ms",
     "issue 4"},
    {"backOffMultiplier", TURLOptionPlace::Failover, "`2`",
     "each pause is the one before times this", "issue 4"},
    {"maxReconnectAttempts", TURLOptionPlace::Failover, "`-1`",
     "retries after the first attempt of a reconnect (and of the first `Start` unless "
     "`startupMaxReconnectAttempts` is set); -1 no limit, 0 none",
     "issue 4"},
    {"startupMaxReconnectAttempts", TURLOptionPlace::Failover, "as `maxReconnectAttempts`",
     "retries at the first `Start`", "issue 20"},
    {"randomize", TURLOptionPlace::Failover, "`true`",
     "pick each member at random rather than in turn", "issue 4"},
    {"timeout", TURLOptionPlace::Failover, "`30000`",
     "ms a call that needs the broker waits while the connection is being made again; -1 waits "
     "as long as reconnecting goes on",
     "issue 20"},
    {"transformation", TURLOptionPlace::Destination, "the URL's `subscribe.transformation`",
     "the transformation this consumer's SUBSCRIBE asks for, empty for none; every other "
     "`NAME=VALUE` of a destination becomes a SUBSCRIBE header too",
     "issue 22"},
});

/// The number of options written at Place.
[[nodiscard]] consteval std::size_t CountURLOptions(TURLOptionPlace place) {
  std::size_t count = 0;
  for (const TURLOption& option : URLOptions) {
    if (option.Place == place) ++count;
  }
  return count;
}

/// The names of the options written at Place, in the table's order.
template <TURLOptionPlace Place>
inline constexpr auto URLOptionNamesOf = [] {
  std::array<std::string_view, CountURLOptions(Place)> names{};
  std::size_t next = 0;
  for (const TURLOption& option : URLOptions) {
    if (option.Place == Place) names[next++] = option.Name;
  }
  return names;
}();

/// The names a broker URL may carry besides the CONNECT headers, compared case-sensitively. The
/// code reads an option by one of the constants below, and each of them must be in this table.
inline constexpr auto URLOptionNames = URLOptionNamesOf<TURLOptionPlace::Broker>;

/// The options after the bracket of a failover URL.
inline constexpr auto FailoverURLOptionNames = URLOptionNamesOf<TURLOptionPlace::Failover>;

/// True for a name of URLOptionNames or one that starts with ConnectOptionPrefix.
[[nodiscard]] constexpr bool IsURLOptionName(std::string_view name) noexcept {
  if (name.starts_with(ConnectOptionPrefix)) return true;
  for (const std::string_view known : URLOptionNames) {
    if (name == known) return true;
  }
  return false;
}

/// Name, when the table has it for Place; any other name does not compile, so the code cannot
/// read an option that the client would refuse in a URL.
template <TURLOptionPlace Place>
consteval std::string_view URLOptionNameAt(std::string_view name) {
  for (const std::string_view known : URLOptionNamesOf<Place>) {
    if (name == known) return known;
  }
  throw "the option name is missing from URLOptions";
}

/// Name, when URLOptionNames has it (a broker URL's option).
consteval std::string_view URLOptionName(std::string_view name) {
  return URLOptionNameAt<TURLOptionPlace::Broker>(name);
}

/// Name, when FailoverURLOptionNames has it (a failover URL's option).
consteval std::string_view FailoverURLOptionName(std::string_view name) {
  return URLOptionNameAt<TURLOptionPlace::Failover>(name);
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
