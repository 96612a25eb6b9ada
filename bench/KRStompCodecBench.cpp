// Throughput of the STOMP codec on a MESSAGE frame as ActiveMQ delivers it (eight headers, the
// message id full of colons that STOMP 1.2 escapes), next to a plain memcpy of the same bytes.
// Run by hand: korvan_codec_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "korvan/wire/KRStompDecoder.h"
#include "korvan/wire/KRStompEncoder.h"
#include "korvan/wire/KRStompFrame.h"

namespace korvan {
namespace {

constexpr TStompVersion Version = 3;

std::shared_ptr<TKRStompFrame> MakeMessageFrame(std::size_t bodySize) {
  auto frame = std::make_shared<TKRStompFrame>("MESSAGE");
  frame->AddHeader("destination", "/topic/ExampleTopic");
  frame->AddHeader("message-id", "ID:broker-host-40233-1700000000000-1:1:1:1:42");
  frame->AddHeader("subscription", "{6F9619FF-8B86-4011-B42D-00C04FC964FF}");
  frame->AddHeader("content-length", std::to_string(bodySize));
  frame->AddHeader("timestamp", "1700000000123");
  frame->AddHeader("expires", "0");
  frame->AddHeader("priority", "4");
  frame->AddHeader("nickname", "alice");
  std::string body(bodySize, 'x');
  for (std::size_t i = 0; i < bodySize; ++i) body[i] = static_cast<char>('a' + i % 26);
  frame->SetBody(std::move(body));
  return frame;
}

void Encode(benchmark::State& state) {
  const auto frame = MakeMessageFrame(static_cast<std::size_t>(state.range(0)));
  const std::size_t frameSize = EncodeFrame(*frame, Version).size();
  for (auto _ : state) {
    std::string bytes = EncodeFrame(*frame, Version);
    benchmark::DoNotOptimize(bytes.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frameSize));
  state.SetItemsProcessed(state.iterations());
}

// The adapter reads the header section as text and the body separately, so decoding is the
// header text through the decoder plus a copy of the body into the frame.
void Decode(benchmark::State& state) {
  const auto frame = MakeMessageFrame(static_cast<std::size_t>(state.range(0)));
  const std::string bytes = EncodeFrame(*frame, Version);
  const std::string headerText = bytes.substr(0, bytes.find("\n\n") + 2);
  const std::string& body = frame->GetBody();
  TKRStompDecoder decoder;
  for (auto _ : state) {
    const std::shared_ptr<IStompFrame> decoded = decoder.Decode(headerText, Version);
    decoded->SetBody(body);
    benchmark::DoNotOptimize(decoded.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
  state.SetItemsProcessed(state.iterations());
}

void Memcpy(benchmark::State& state) {
  const auto frame = MakeMessageFrame(static_cast<std::size_t>(state.range(0)));
  const std::string source = EncodeFrame(*frame, Version);
  std::string target(source.size(), '\0');
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(source.size()));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(Encode)->Arg(100)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(Decode)->Arg(100)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(Memcpy)->Arg(100)->Arg(4 << 10)->Arg(1 << 20);

}  // namespace
}  // namespace korvan

BENCHMARK_MAIN();
