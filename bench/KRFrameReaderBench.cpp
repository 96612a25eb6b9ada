// The receive path: the TCP adapter reading 100-byte MESSAGE frames with eight headers from a
// loopback socket, fed by a writer that runs ahead of it with pre-encoded frames, next to
// decoding the same frame alone (header text through the decoder plus a body copy). The adapter
// should read at least half as many frames per second as the decoder alone decodes, with peak
// memory flat while the writer runs ahead.
// Run by hand:
//   korvan_frame_reader_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <string>

#include "bench/KRLoopbackPeer.h"
#include "korvan/adapters/KRCommAdapterIndy.h"
#include "korvan/adapters/KRURI.h"
#include "korvan/wire/KRStompDecoder.h"
#include "korvan/wire/KRStompFrame.h"

namespace korvan {
namespace {

constexpr TStompVersion Version = bench::PeerVersion;
constexpr std::size_t BodySize = bench::MessageBodySize;

std::string EncodedMessage() { return bench::EncodedMessage(true); }

long PeakResidentKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void DecodeOnly(benchmark::State& state) {
  const std::string bytes = EncodedMessage();
  const std::string headerText = bytes.substr(0, bytes.find("\n\n") + 2);
  const std::string body = bytes.substr(headerText.size(), BodySize);
  TKRStompDecoder decoder;
  for (auto _ : state) {
    const std::shared_ptr<IStompFrame> decoded = decoder.Decode(headerText, Version);
    decoded->SetBody(body);
    benchmark::DoNotOptimize(decoded.get());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void FrameReader(benchmark::State& state) {
  bench::TLoopbackPeer peer(EncodedMessage());
  const auto adapter = std::make_shared<TKRCommAdapterIndy>();
  adapter->SetBrokerURI(CreateURI(peer.Url(), 61613));
  adapter->SetOnTransportConnected([](IStompCommAdapter& sender) {
    sender.Send(std::string("CONNECT\naccept-version:1.2\n\n") + '\0', -1);
  });
  int64_t frames = 0;
  adapter->SetOnFrame([&](const std::shared_ptr<IStompFrame>& frame) {
    benchmark::DoNotOptimize(frame.get());
    ++frames;
  });
  adapter->Connect();
  adapter->SetStompVersion(Version);
  // A warm-up that lets the writer fill every buffer between the two before measuring memory.
  for (int i = 0; i < 100000; ++i) adapter->ReadOneMessage(1000, true);
  const long before = PeakResidentKilobytes();
  for (auto _ : state) adapter->ReadOneMessage(1000, true);
  state.SetItemsProcessed(state.iterations());
  state.counters["peak_rss_growth_kib"] =
      benchmark::Counter(static_cast<double>(PeakResidentKilobytes() - before));
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames));
  adapter->Disconnect();
}

BENCHMARK(DecodeOnly);
BENCHMARK(FrameReader)->MinTime(2.0);

}  // namespace
}  // namespace korvan

BENCHMARK_MAIN();
