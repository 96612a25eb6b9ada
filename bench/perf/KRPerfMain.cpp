// korvan-perf: end-to-end throughput and latency against a STOMP broker on loopback, through the
// library or, with --raw, through a bare socket with pre-encoded frames (the lower bound the
// library is measured against). Prints one JSON line on stdout; errors go to stderr, exit 1.
//
//   korvan-perf --url stomp://127.0.0.1:61613 --mode produce|consume|receive|roundtrip|persistent
//               --count N --size BYTES [--raw] [--bytes]
//   korvan-perf --mode idle --seconds S --heartbeat MS [--raw]
//   korvan-perf --mode reconnect [--url FAILOVER-URL] [--restarts N] [--broker NAME]
//
// produce     N-1 non-persistent sends and a last persistent one whose RECEIPT ends the timing,
//             so the figure counts what the broker took, not what the socket buffered
// consume     a queue pre-filled with N messages (in a child process, by the same path) drained
//             by a listener (library) or a reader loop (raw), from subscribing to the Nth message
// receive     the same, drained by Receive(timeout) in a loop on the calling thread (library);
//             the raw side is consume's reader loop
// roundtrip   request and reply over two queues, one at a time, the responder on a second
//             connection with its own thread; p50_us and p99_us per round trip
// persistent  N persistent sends, each waiting for its RECEIPT
// idle        a connection with heart-beats every MS both ways and a listening consumer, idle
//             for S seconds while a thread checks and sends heart-beats; cpu_pct of one core and
//             late_heartbeats, the checks that found the broker's heart-beat late
// reconnect   a listening consumer on a failover URL (default
//             failover:(stomp://127.0.0.1:61616)?initialReconnectDelay=10&maxReconnectDelay=100)
//             while the scripts/broker instance NAME ("restart" unless --broker), which this
//             mode starts, kills with SIGKILL and starts again N times (10 unless --restarts),
//             serves its first member; after each start a plain connection sends a message
//             every millisecond until the listener has one. Median and worst per restart of:
//             port_to_delivery_ms (the port accepting TCP again to the first delivery),
//             port_to_fresh_delivery_ms (the same for a consumer on a new plain connection
//             made when the port accepted, which takes the same messages from a queue of its
//             own: the yardstick),
//             loss_to_resumed_ms (OnInterrupted to OnResumed), port_to_resumed_ms,
//             port_to_producer_ms (until the producer's first send: its own connect),
//             kill_to_interrupted_ms, kill_to_port_ms (how long the broker was away); and the
//             messages sent after the restarts that did not arrive, or arrived twice
//
// Messages are text unless --bytes (on by default from 1 MiB): bytes messages carry
// content-length. Queues are perf.<pid>.<mode> (perf.large.<mode> from 1 MiB) unless --queue
// names one (roundtrip adds ".request" and ".reply"); what produce and persistent leave in
// theirs is drained after the timed part. A failover URL's first member is the broker the raw
// side and the reconnect mode's producer connect to.

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/perf/KRPerfRun.h"

namespace korvan::perf {
namespace {

constexpr std::size_t BytesFromSize = 1024 * 1024;

const char Usage[] =
    "usage: korvan-perf [--url URL] --mode produce|consume|receive|roundtrip|persistent\n"
    "                   --count N --size BYTES [--raw] [--bytes] [--user NAME] [--password PW]\n"
    "                   [--queue NAME] [--timeout SECONDS]\n"
    "       korvan-perf [--url URL] --mode idle --seconds S --heartbeat MS [--raw]\n"
    "       korvan-perf [--url FAILOVER-URL] --mode reconnect [--restarts N] [--broker NAME]\n"
    "                   [--timeout SECONDS]\n";

class EUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <typename T>
T ParseNumber(std::string_view name, std::string_view text, T minimum) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < minimum) {
    throw EUsage(std::string(name) + ": not a valid number: " + std::string(text));
  }
  return value;
}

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
  std::string_view url = options.MemberUrl;
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) throw EUsage("--url: no scheme: " + options.Url);
  url.remove_prefix(scheme + 3);
  url = url.substr(0, std::min(url.find('?'), url.find('/')));
  const std::size_t colon = url.rfind(':');
  if (colon == std::string_view::npos) {
    options.Host = std::string(url);
    options.Port = 61613;
  } else {
    options.Host = std::string(url.substr(0, colon));
    options.Port = ParseNumber<uint16_t>("--url port", url.substr(colon + 1), 1);
  }
  if (options.Host.empty()) throw EUsage("--url: no host: " + options.Url);
  // A bracketed IPv6 address: the resolver takes it without the brackets.
  if (options.Host.size() > 2 && options.Host.front() == '[' && options.Host.back() == ']') {
    options.Host = options.Host.substr(1, options.Host.size() - 2);
  }
}

TPerfOptions ParseOptions(int argc, char** argv) {
  TPerfOptions options;
  bool modeGiven = false;
  bool bytesGiven = false;
  bool urlGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    const auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) throw EUsage(std::string(name) + " needs a value");
      return argv[++i];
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
      std::fputs(Usage, stdout);
      std::exit(0);
    } else {
      throw EUsage("unknown option: " + std::string(name));
    }
  }
  if (!modeGiven) throw EUsage("--mode is required");
  if (!bytesGiven && options.Size >= BytesFromSize) options.Bytes = true;
  if (options.Mode == TPerfMode::Reconnect) {
    if (!urlGiven) options.Url = ReconnectUrl;
    if (options.Raw) throw EUsage("--mode reconnect measures the library: no --raw");
    if (!options.Url.starts_with("failover:")) {
      throw EUsage("--mode reconnect needs a failover URL: " + options.Url);
    }
  }
  ParseUrl(options);
  if (options.Raw && options.MemberUrl.rfind("stomp://", 0) != 0) {
    throw EUsage("--raw speaks plain STOMP over TCP: give a stomp:// URL");
  }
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

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

/// ,"<name>_median_ms":M,"<name>_max_ms":W,"<name>_ms":[every restart's figure]
std::string ReconnectFigure(const char* name, const std::vector<TReconnectSample>& samples,
                            double TReconnectSample::*field) {
  std::vector<double> values;
  for (const TReconnectSample& sample : samples) values.push_back(sample.*field);
  char text[128];
  std::snprintf(text, sizeof text, ",\"%s_median_ms\":%.1f,\"%s_max_ms\":%.1f,\"%s_ms\":[", name,
                Median(values), name,
                values.empty() ? 0.0 : *std::max_element(values.begin(), values.end()), name);
  std::string figure = text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::snprintf(text, sizeof text, "%s%.1f", i == 0 ? "" : ",", values[i]);
    figure += text;
  }
  return figure + "]";
}

std::string ReconnectFigures(const TPerfResult& result) {
  const std::vector<TReconnectSample>& samples = result.Restarts;
  std::string line = ",\"restarts\":" + std::to_string(samples.size());
  line += ReconnectFigure("port_to_delivery", samples, &TReconnectSample::PortToDeliveryMs);
  line +=
      ReconnectFigure("port_to_fresh_delivery", samples, &TReconnectSample::PortToFreshDeliveryMs);
  line += ReconnectFigure("loss_to_resumed", samples, &TReconnectSample::LossToResumedMs);
  line += ReconnectFigure("port_to_resumed", samples, &TReconnectSample::PortToResumedMs);
  line += ReconnectFigure("port_to_producer", samples, &TReconnectSample::PortToProducerMs);
  line += ReconnectFigure("kill_to_interrupted", samples, &TReconnectSample::KillToInterruptedMs);
  line += ReconnectFigure("kill_to_port", samples, &TReconnectSample::KillToPortMs);
  int64_t sent = 0, received = 0, duplicates = 0, interruptions = 0, resumptions = 0;
  for (const TReconnectSample& sample : samples) {
    sent += sample.Sent;
    received += sample.Received;
    duplicates += sample.Duplicates;
    interruptions += sample.Interruptions;
    resumptions += sample.Resumptions;
  }
  line += ",\"sent\":" + std::to_string(sent) + ",\"lost\":" + std::to_string(sent - received) +
          ",\"duplicates\":" + std::to_string(duplicates) +
          ",\"interruptions\":" + std::to_string(interruptions) +
          ",\"resumptions\":" + std::to_string(resumptions) +
          ",\"exceptions\":" + std::to_string(result.Exceptions.size());
  return line;
}

void PrintResult(const TPerfOptions& options, const TPerfResult& result) {
  const TPerfClock& clock = result.Clock;
  std::string line = "{\"mode\":\"";
  line += ModeName(options.Mode);
  line += "\",\"raw\":";
  line += options.Raw ? "true" : "false";
  char text[256];
  text[0] = '\0';
  if (options.Mode == TPerfMode::Reconnect) {
    line += ReconnectFigures(result);
  } else if (options.Mode == TPerfMode::Idle) {
    std::snprintf(text, sizeof text,
                  ",\"heartbeat_ms\":%d,\"seconds\":%.3f,\"cpu_s\":%.4f,\"cpu_pct\":%.3f,"
                  "\"late_heartbeats\":%lld",
                  options.HeartbeatMs, clock.Seconds(), clock.CpuSeconds(),
                  clock.Seconds() > 0 ? 100 * clock.CpuSeconds() / clock.Seconds() : 0.0,
                  static_cast<long long>(result.LateHeartbeats));
  } else {
    const double rate =
        clock.Seconds() > 0 ? static_cast<double>(options.Count) / clock.Seconds() : 0.0;
    std::snprintf(text, sizeof text,
                  ",\"count\":%lld,\"size\":%zu,\"body\":\"%s\",\"seconds\":%.4f,"
                  "\"msgs_per_s\":%.0f,\"cpu_s\":%.4f",
                  static_cast<long long>(options.Count), options.Size,
                  options.Bytes ? "bytes" : "text", clock.Seconds(), rate, clock.CpuSeconds());
  }
  line += text;
  if (options.Mode == TPerfMode::Roundtrip) {
    std::snprintf(text, sizeof text, ",\"p50_us\":%.1f,\"p99_us\":%.1f",
                  Percentile(result.LatenciesUs, 0.50), Percentile(result.LatenciesUs, 0.99));
    line += text;
  }
  std::snprintf(text, sizeof text, ",\"peak_rss_kb\":%lld}\n", static_cast<long long>(PeakRssKb()));
  line += text;
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace
}  // namespace korvan::perf

int main(int argc, char** argv) {
  using namespace korvan::perf;
  try {
    const TPerfOptions options = ParseOptions(argc, argv);
    const TPerfResult result = options.Raw ? RunRaw(options) : RunLibrary(options);
    PrintResult(options, result);
    return 0;
  } catch (const EUsage& error) {
    std::fprintf(stderr, "korvan-perf: %s\n%s", error.what(), Usage);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "korvan-perf: %s\n", error.what());
  }
  return 1;
}
