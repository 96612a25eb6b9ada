// The receive path: the TCP adapter reading 100-byte MESSAGE frames with eight headers from a
// loopback socket, fed by a writer that runs ahead of it with pre-encoded frames, next to
// decoding the same frame alone (header text through the decoder plus a body copy). The adapter
// should read at least half as many frames per second as the decoder alone decodes, with peak
// memory flat while the writer runs ahead.
// Run by hand:
//   korvan_frame_reader_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "korvan/adapters/KRCommAdapterIndy.h"
#include "korvan/adapters/KRURI.h"
#include "korvan/wire/KRStompDecoder.h"
#include "korvan/wire/KRStompEncoder.h"
#include "korvan/wire/KRStompFrame.h"

namespace korvan {
namespace {

constexpr TStompVersion Version = 3;
constexpr std::size_t BodySize = 100;

std::string EncodedMessage() {
  TKRStompFrame frame("MESSAGE");
  frame.AddHeader("destination", "/topic/ExampleTopic");
  frame.AddHeader("message-id", "ID:broker-host-40233-1700000000000-1:1:1:1:42");
  frame.AddHeader("subscription", "{6F9619FF-8B86-4011-B42D-00C04FC964FF}");
  frame.AddHeader("content-length", std::to_string(BodySize));
  frame.AddHeader("timestamp", "1700000000123");
  frame.AddHeader("expires", "0");
  frame.AddHeader("priority", "4");
  frame.AddHeader("nickname", "alice");
  std::string body(BodySize, 'x');
  for (std::size_t i = 0; i < BodySize; ++i) body[i] = static_cast<char>('a' + i % 26);
  frame.SetBody(std::move(body));
  // ActiveMQ ends every frame with NUL LF.
  return EncodeFrame(frame, Version) + '\n';
}

long PeakResidentKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A loopback peer that answers CONNECT with CONNECTED 1.2 and then writes the same frames without
// pause until the reader goes away; TCP holds it back whenever it runs ahead.
class TFloodingPeer {
 public:
  TFloodingPeer() {
    FListener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (FListener < 0 || ::bind(FListener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(FListener, 1) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    FPort = ntohs(address.sin_port);
    FWriter = std::thread([this] { Serve(); });
  }
  ~TFloodingPeer() {
    FStop = true;
    ::shutdown(FListener, SHUT_RDWR);
    FWriter.join();
    ::close(FListener);
  }
  TFloodingPeer(const TFloodingPeer&) = delete;
  TFloodingPeer& operator=(const TFloodingPeer&) = delete;

  [[nodiscard]] std::string Url() const { return "stomp://127.0.0.1:" + std::to_string(FPort); }

 private:
  void Serve() {
    const int socket = ::accept(FListener, nullptr, nullptr);
    if (socket < 0) return;
    char byte = 1;
    while (byte != '\0' && ::recv(socket, &byte, 1, 0) == 1) {
    }
    std::string batch = std::string("CONNECTED\nversion:1.2\n\n") + '\0' + '\n';
    const std::string frame = EncodedMessage();
    std::string frames;
    for (int i = 0; i < 1024; ++i) frames += frame;
    batch += frames;
    while (!FStop) {
      if (::send(socket, batch.data(), batch.size(), MSG_NOSIGNAL) <= 0) break;
      batch = frames;
    }
    ::close(socket);
  }

  int FListener = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FWriter;
};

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
  TFloodingPeer peer;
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
