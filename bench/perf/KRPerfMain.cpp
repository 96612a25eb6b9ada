// korvan-perf: end-to-end throughput and latency against a STOMP broker on loopback, through the
// library or, with --raw, through a bare socket with pre-encoded frames (the lower bound the
// library is measured against). Prints one JSON line on stdout; errors go to stderr, exit 1.
//
//   korvan-perf --url stomp://127.0.0.1:61613 --mode produce|consume|receive|roundtrip|persistent
//               --count N --size BYTES [--raw] [--bytes]
//   korvan-perf --mode idle --seconds S --heartbeat MS [--raw]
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
//
// Messages are text unless --bytes (on by default from 1 MiB): bytes messages carry
// content-length. Queues are perf.<pid>.<mode> (perf.large.<mode> from 1 MiB) unless --queue
// names one (roundtrip adds ".request" and ".reply"); what produce and persistent leave in
// theirs is drained after the timed part.

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "bench/perf/KRPerfRun.h"

namespace korvan::perf {
namespace {

constexpr std::size_t BytesFromSize = 1024 * 1024;

const char Usage[] =
    "usage: korvan-perf [--url URL] --mode produce|consume|receive|roundtrip|persistent\n"
    "                   --count N --size BYTES [--raw] [--bytes] [--user NAME] [--password PW]\n"
    "                   [--queue NAME] [--timeout SECONDS]\n"
    "       korvan-perf [--url URL] --mode idle --seconds S --heartbeat MS [--raw]\n";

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
  for (TPerfMode mode : {TPerfMode::Produce, TPerfMode::Consume, TPerfMode::Receive,
                         TPerfMode::Roundtrip, TPerfMode::Persistent, TPerfMode::Idle}) {
    if (text == ModeName(mode)) return mode;
  }
  return std::nullopt;
}

/// Host and port of "stomp://host:port?options" (the raw side needs nothing else).
void ParseUrl(TPerfOptions& options) {
  std::string_view url = options.Url;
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
}

TPerfOptions ParseOptions(int argc, char** argv) {
  TPerfOptions options;
  bool modeGiven = false;
  bool bytesGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    const auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) throw EUsage(std::string(name) + " needs a value");
      return argv[++i];
    };
    if (name == "--url") {
      options.Url = value();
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
  ParseUrl(options);
  if (options.Raw && options.Url.rfind("stomp://", 0) != 0) {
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

void PrintResult(const TPerfOptions& options, const TPerfResult& result) {
  const TPerfClock& clock = result.Clock;
  std::string line = "{\"mode\":\"";
  line += ModeName(options.Mode);
  line += "\",\"raw\":";
  line += options.Raw ? "true" : "false";
  char text[256];
  if (options.Mode == TPerfMode::Idle) {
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
