// korvan-perf: end-to-end throughput and latency against a STOMP broker on loopback, through the
// library or, with --raw, through a bare socket with pre-encoded frames (the lower bound the
// library is measured against). Prints one JSON line on stdout; errors go to stderr, exit 1.
//
//   korvan-perf --url stomp://127.0.0.1:61613 --mode produce|consume|receive|roundtrip|persistent
//               --count N --size BYTES [--raw] [--bytes]
//   korvan-perf --mode produce|persistent --async [--window N] [--raw] ...
//   korvan-perf --mode produce --raw --bulk ...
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
// --async     produce and persistent with sends that return at once: the library's sends with
//             a completion listener, the run ending when all N completions came (an exception
//             reported to the listener fails the run); raw persistent writes its SENDs on one
//             thread while this one reads the RECEIPTs, at most --window (1000) outstanding;
//             raw produce is pipelined without it (one write per frame, no waits) and runs the
//             same with --async
// --bulk      raw produce with every frame in one buffer written by one write loop: what the
//             broker takes at best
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

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/perf/KRPerfOptions.h"
#include "bench/perf/KRPerfRun.h"

namespace korvan::perf {
namespace {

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
  line += ",\"async\":";
  line += options.Async ? "true" : "false";
  line += ",\"bulk\":";
  line += options.Bulk ? "true" : "false";
  // Raw produce has no window: it waits for nothing before its last frame.
  const bool windowed = options.Async && !(options.Raw && options.Mode == TPerfMode::Produce);
  if (windowed) line += ",\"window\":" + std::to_string(options.Window);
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
                  "\"msgs_per_s\":%.0f,\"cpu_s\":%.4f,\"cpu_user_s\":%.4f",
                  static_cast<long long>(options.Count), options.Size,
                  options.Bytes ? "bytes" : "text", clock.Seconds(), rate, clock.CpuSeconds(),
                  clock.UserCpuSeconds());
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
    const std::optional<TPerfOptions> parsed =
        ParsePerfOptions(std::vector<std::string_view>(argv + 1, argv + argc));
    if (!parsed) {
      std::fputs(PerfUsage, stdout);
      return 0;
    }
    const TPerfOptions& options = *parsed;
    const TPerfResult result = options.Raw ? RunRaw(options) : RunLibrary(options);
    PrintResult(options, result);
    return 0;
  } catch (const EUsage& error) {
    std::fprintf(stderr, "korvan-perf: %s\n%s", error.what(), PerfUsage);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "korvan-perf: %s\n", error.what());
  }
  return 1;
}
