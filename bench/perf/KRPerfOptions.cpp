/*
 * Turns the command line into the options of one run, or raises EUsage for one the tool cannot
 * run. Parsing has two stages: a loop stores what each argument says, then defaults and checks
 * that depend on several options together are applied. The second stage runs in a fixed order,
 * because the URL must be final before host and port are cut from it, and mode and size before the
 * queue gets its name.
 */
#include "bench/perf/KRPerfOptions.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>

namespace korvan::perf {

// The text is kept by hand beside the parser: an option added to the loop in ParsePerfOptions has
// to be added here too.
const char PerfUsage[] =
    "usage: korvan-perf [--url URL] --mode produce|consume|receive|roundtrip|persistent\n"
    "                   --count N --size BYTES [--raw] [--bytes] [--user NAME] [--password PW]\n"
    "                   [--queue NAME] [--timeout SECONDS]\n"
    "       korvan-perf [--url URL] --mode produce|persistent --async [--window N] [--raw] ...\n"
    "       korvan-perf [--url URL] --mode produce --raw --bulk ...\n"
    "       korvan-perf [--url URL] --mode idle --seconds S --heartbeat MS [--raw]\n"
    "       korvan-perf [--url FAILOVER-URL] --mode reconnect [--restarts N] [--broker NAME]\n"
    "                   [--timeout SECONDS]\n"
    "--async sends with a completion listener and ends when every completion came; the raw\n"
    "persistent side pipelines its SENDs while a second thread reads the RECEIPTs, the raw\n"
    "produce side is pipelined already and runs as without --async. --window N (default 1000)\n"
    "bounds the sends outstanding: the raw side keeps to it, the library gets send.window=N.\n"
    "--bulk writes every frame of a raw produce run in one buffer with one write loop.\n";

namespace {

// Inclusive limit with two uses in ParsePerfOptions: bodies from this size on default to bytes
// messages, and their runs share one queue name.
constexpr std::size_t BytesFromSize = 1024 * 1024;

// The whole text has to be the number: from_chars stops at the first character it cannot use, so
// the check of end refuses "10x", and the error code refuses an empty text or a value too large
// for T.
template <typename T>
T ParseNumber(std::string_view name, std::string_view text, T minimum) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < minimum) {
    throw EUsage(std::string(name) + ": not a valid number: " + std::string(text));
  }
  return value;
}

// Spellings come from ModeName, so input and output use the same words. A new mode has to join
// this list, or it is reported as unknown.
std::optional<TPerfMode> ParseMode(std::string_view text) {
  for (TPerfMode mode :
       {TPerfMode::Produce, TPerfMode::Consume, TPerfMode::Receive, TPerfMode::Roundtrip,
        TPerfMode::Persistent, TPerfMode::Idle, TPerfMode::Reconnect}) {
    if (text == ModeName(mode)) return mode;
  }
  return std::nullopt;
}

constexpr char ReconnectUrl[] =
    "failover:(stomp://127.0.0.1:61616)?initialReconnectDelay=10&maxReconnectDelay=100";

/// The first member of "failover:(member,...)?options", the URL itself when it is no failover
/// URL.
std::string FirstMember(const std::string& url) {
  if (!url.starts_with("failover:")) return url;
  const std::size_t open = url.find('(');
  const std::size_t close = url.find(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    throw EUsage("--url: a failover URL lists its brokers in brackets: " + url);
  }
  const std::string members = url.substr(open + 1, close - open - 1);
  return members.substr(0, members.find(','));
}

/// Host and port of "stomp://host:port?options", or of a failover URL's first member (the raw
/// side needs nothing else).
void ParseUrl(TPerfOptions& options) {
  options.MemberUrl = FirstMember(options.Url);
  // A view into MemberUrl, which must stay unchanged while the pieces are cut from it.
  std::string_view url = options.MemberUrl;
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) throw EUsage("--url: no scheme: " + options.Url);
  url.remove_prefix(scheme + 3);
  // npos is the largest size_t, so min picks whichever of the two comes first, or the whole rest
  // when neither is there. Cutting before the search for the port keeps a colon in the options
  // from being taken for it.
  url = url.substr(0, std::min(url.find('?'), url.find('/')));
  // The last colon, since an IPv6 address has its own: "[::1]:61613" splits into "[::1]" and
  // "61613".
  const std::size_t colon = url.rfind(':');
  if (colon == std::string_view::npos) {
    options.Host = std::string(url);
    options.Port = 61613;
  } else {
    options.Host = std::string(url.substr(0, colon));
    // Parsing as uint16_t makes 65536 and above an error, and the minimum refuses port 0.
    options.Port = ParseNumber<uint16_t>("--url port", url.substr(colon + 1), 1);
  }
  if (options.Host.empty()) throw EUsage("--url: no host: " + options.Url);
  // A bracketed IPv6 address: the resolver takes it without the brackets.
  if (options.Host.size() > 2 && options.Host.front() == '[' && options.Host.back() == ']') {
    options.Host = options.Host.substr(1, options.Host.size() - 2);
  }
}

/// Refuses the flags a mode has no use for, instead of measuring something else than asked.
void CheckCombination(const TPerfOptions& options) {
  const bool sendsOnly =
      options.Mode == TPerfMode::Produce || options.Mode == TPerfMode::Persistent;
  if (options.Async && !sendsOnly) {
    throw EUsage("--async: only --mode produce and --mode persistent send asynchronously");
  }
  // Window has a value even when the option is absent, so only the separate flag can tell that it
  // was asked for.
  if (options.WindowGiven && !options.Async) {
    throw EUsage("--window bounds asynchronous sends: give --async");
  }
  if (options.Bulk && (!options.Raw || options.Mode != TPerfMode::Produce)) {
    throw EUsage("--bulk: only --mode produce --raw writes every frame in one buffer");
  }
  if (options.Bulk && options.Async) {
    throw EUsage("--bulk is one write of every frame: no --async");
  }
}

}  // namespace

std::optional<TPerfOptions> ParsePerfOptions(const std::vector<std::string_view>& arguments) {
  TPerfOptions options;
  bool modeGiven = false;
  bool bytesGiven = false;
  bool urlGiven = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view name = arguments[i];
    // Moves the loop's own index, so the value is not read as the next option, even if it starts
    // with dashes. The name was copied before and still fits the error messages.
    const auto value = [&]() -> std::string_view {
      if (i + 1 >= arguments.size()) throw EUsage(std::string(name) + " needs a value");
      return arguments[++i];
    };
    if (name == "--url") {
      options.Url = value();
      urlGiven = true;
    } else if (name == "--mode") {
      const std::string_view text = value();
      const std::optional<TPerfMode> mode = ParseMode(text);
      if (!mode) throw EUsage("--mode: unknown mode: " + std::string(text));
      options.Mode = *mode;
      modeGiven = true;
    } else if (name == "--count") {
      options.Count = ParseNumber<int64_t>(name, value(), 1);
    } else if (name == "--size") {
      options.Size = ParseNumber<std::size_t>(name, value(), 1);
    } else if (name == "--raw") {
      options.Raw = true;
    } else if (name == "--async") {
      options.Async = true;
    } else if (name == "--bulk") {
      options.Bulk = true;
    } else if (name == "--window") {
      options.Window = ParseNumber<int64_t>(name, value(), 1);
      options.WindowGiven = true;
    } else if (name == "--bytes") {
      options.Bytes = true;
      bytesGiven = true;
    } else if (name == "--seconds") {
      options.IdleSeconds = ParseNumber<double>(name, value(), 0.001);
    } else if (name == "--heartbeat") {
      options.HeartbeatMs = ParseNumber<int32_t>(name, value(), 1);
    } else if (name == "--user") {
      options.UserName = value();
    } else if (name == "--password") {
      options.Password = value();
    } else if (name == "--queue") {
      options.QueueBase = value();
    } else if (name == "--restarts") {
      options.Restarts = ParseNumber<int32_t>(name, value(), 1);
    } else if (name == "--broker") {
      options.BrokerName = value();
      if (options.BrokerName.find_first_of("'\\ ") != std::string::npos) {
        throw EUsage("--broker: an instance name of scripts/broker: " + options.BrokerName);
      }
    } else if (name == "--timeout") {
      options.TimeoutSeconds = ParseNumber<double>(name, value(), 0.1);
    } else if (name == "-h" || name == "--help") {
      // Ends at once: later arguments go unread and a missing --mode does not matter, but an error
      // in an earlier argument has already been raised.
      return std::nullopt;
    } else {
      throw EUsage("unknown option: " + std::string(name));
    }
  }
  if (!modeGiven) throw EUsage("--mode is required");
  // Decided after the loop, so the order of --size and --bytes is irrelevant: 1048575 stays text,
  // 1048576 becomes bytes.
  if (!bytesGiven && options.Size >= BytesFromSize) options.Bytes = true;
  if (options.Mode == TPerfMode::Reconnect) {
    // Has to precede ParseUrl, which derives the member URL, host and port from Url.
    if (!urlGiven) options.Url = ReconnectUrl;
    if (options.Raw) throw EUsage("--mode reconnect measures the library: no --raw");
    if (!options.Url.starts_with("failover:")) {
      throw EUsage("--mode reconnect needs a failover URL: " + options.Url);
    }
  }
  CheckCombination(options);
  ParseUrl(options);
  if (options.Raw && options.MemberUrl.rfind("stomp://", 0) != 0) {
    throw EUsage("--raw speaks plain STOMP over TCP: give a stomp:// URL");
  }
  // An empty --queue value counts as none. Process 4711 producing small messages gets
  // "perf.4711.produce", which keeps runs at the same time apart.
  if (options.QueueBase.empty()) {
    // ActiveMQ keeps the last message of a queue it delivered in memory after it was consumed,
    // so large messages on a fresh queue per run would fill the broker's heap run after run.
    const std::string run = options.Size >= BytesFromSize
                                ? std::string("large")
                                : std::to_string(static_cast<long>(getpid()));
    options.QueueBase = "perf." + run + "." + ModeName(options.Mode);
  }
  return options;
}

}  // namespace korvan::perf
