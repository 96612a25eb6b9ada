// What the message transport adds, per message, to the client's CPU time on top of the protocol
// core it derives from. Each direction gives core and transport the same frame over a loopback
// socket:
//   Send*: a non-persistent text message of 100 bytes with two properties goes out as one SEND
//     frame to a peer that drains it (no receipt). Core is SendToDestination with the headers
//     the transport writes for that message; Transport is PublishMessage of a message built
//     once; TransportNewMessage also builds the message for every send, as an application does.
//   Receive*: 100-byte MESSAGE frames with eight headers and no content-length (a text message)
//     flooded by the peer. Core is a client whose OnMessageFrame does nothing with the frame;
//     Transport builds the text message of each frame and hands it to its handler.
// The transport should cost at most 1 us more than the core each way (Transport minus Core of
// the medians). MessageHeaders/N builds the headers of a message with N properties and encodes
// the frame, no socket: "per_header" should stay about the same for 5, 20 and 80.
// Times are the benchmark thread's CPU time; the peer runs on a thread of its own.
// Run by hand (the program lands in bench/ of the build directory); interleaving the repetitions
// spreads the noise of a busy machine over both sides of each comparison. One command line:
//   build/bench/korvan_transport_bench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/KRLoopbackPeer.h"
#include "korvan/adapters/KRAdapterRegistry.h"
#include "korvan/adapters/KRURI.h"
#include "korvan/client/KRStompClient.h"
#include "korvan/messages/KRTextMessage.h"
#include "korvan/transport/KRMQTransportActiveMQ.h"
#include "korvan/wire/KRStompEncoder.h"
#include "korvan/wire/KRStompFrame.h"

namespace korvan {
namespace {

using bench::EncodedMessage;
using bench::MessageBody;
using bench::TLoopbackPeer;

const std::string Destination = "/topic/ExampleTopic";
constexpr int32_t ReadTimeout = 1000;
constexpr int WarmUpFrames = 10000;

// The protocol core with nothing on top: a MESSAGE frame is counted and dropped.
class TCoreClient final : public TKRStompClient {
 public:
  void UnsubscribeDurable(const std::string& /*destination*/, const std::string& name) override {
    SendDurableUnsubscribe(name);
  }
  int64_t Frames = 0;

 protected:
  void OnMessageFrame(const std::shared_ptr<IStompFrame>& frame) override {
    benchmark::DoNotOptimize(frame.get());
    ++Frames;
  }
};

std::shared_ptr<TCoreClient> ConnectedCore(const TLoopbackPeer& peer) {
  auto client = std::make_shared<TCoreClient>();
  client->SetCommAdapter(CreateDefaultAdapter());
  client->SetURI(CreateURI(peer.Url(), TKRStompClient::DefaultPort));
  client->Connect();
  return client;
}

std::shared_ptr<TKRMQTransportActiveMQ> ConnectedTransport(const TLoopbackPeer& peer) {
  auto transport = std::make_shared<TKRMQTransportActiveMQ>();
  transport->SetURI(CreateURI(peer.Url(), TKRStompClient::DefaultPort));
  transport->Connect();
  return transport;
}

std::shared_ptr<TKRTextMessage> ChatMessage(const std::weak_ptr<TKRStompClient>& client,
                                            const std::string& text) {
  auto message = std::make_shared<TKRTextMessage>(client);
  message->SetText(text);
  message->SetStringProperty("nickname", "alice");
  message->SetStringProperty("room", "lobby");
  return message;
}

// The headers the transport writes for ChatMessage under STOMP 1.2, in its order.
std::vector<TStompHeaderItem> ChatMessageHeaders() {
  return {{"nickname", "alice"}, {"room", "lobby"}, {"content-type", "text/plain"}};
}

void SendCore(benchmark::State& state) {
  TLoopbackPeer peer;
  const auto client = ConnectedCore(peer);
  const std::string body = MessageBody();
  const std::vector<TStompHeaderItem> headers = ChatMessageHeaders();
  for (auto _ : state) {
    // SendToDestination takes its headers by value: every frame copies them, as a caller that
    // builds them for each message would.
    client->SendToDestination(Destination, body, headers, true, false, -1);
  }
  state.SetItemsProcessed(state.iterations());
  client->Disconnect();
}

void SendTransport(benchmark::State& state) {
  TLoopbackPeer peer;
  const auto transport = ConnectedTransport(peer);
  const auto message = ChatMessage(transport, MessageBody());
  // The core's figure is a fair baseline only while both send the same frame.
  TKRStompFrame frame("SEND");
  transport->AddMessageHeaders(*message, frame, transport->GetCommAdapter()->GetStompVersion());
  if (frame.TakeHeaders().TakeItems() != ChatMessageHeaders()) {
    state.SkipWithError("the transport writes other headers than the core benchmark sends");
  }
  for (auto _ : state) transport->PublishMessage(*message, Destination, -1);
  state.SetItemsProcessed(state.iterations());
  transport->Disconnect();
}

void SendTransportNewMessage(benchmark::State& state) {
  TLoopbackPeer peer;
  const auto transport = ConnectedTransport(peer);
  const std::weak_ptr<TKRStompClient> owner = transport;
  const std::string body = MessageBody();
  for (auto _ : state) transport->PublishMessage(*ChatMessage(owner, body), Destination, -1);
  state.SetItemsProcessed(state.iterations());
  transport->Disconnect();
}

void ReceiveCore(benchmark::State& state) {
  TLoopbackPeer peer(EncodedMessage(false));
  const auto client = ConnectedCore(peer);
  IStompCommAdapter& adapter = *client->GetCommAdapter();
  for (int i = 0; i < WarmUpFrames; ++i) adapter.ReadOneMessage(ReadTimeout, false);
  const int64_t before = client->Frames;
  for (auto _ : state) adapter.ReadOneMessage(ReadTimeout, false);
  if (client->Frames - before != state.iterations()) state.SkipWithError("a read got no MESSAGE");
  state.SetItemsProcessed(state.iterations());
  client->Disconnect();
}

void ReceiveTransport(benchmark::State& state) {
  TLoopbackPeer peer(EncodedMessage(false));
  const auto transport = ConnectedTransport(peer);
  int64_t handled = 0;
  transport->SetMessageHandler([&handled](const std::shared_ptr<IMessage>& message) {
    benchmark::DoNotOptimize(message.get());
    ++handled;
  });
  for (int i = 0; i < WarmUpFrames; ++i) {
    benchmark::DoNotOptimize(transport->ReceiveMessageTimeout(ReadTimeout));
  }
  const int64_t before = handled;
  std::shared_ptr<IMessage> last;
  for (auto _ : state) {
    last = transport->ReceiveMessageTimeout(ReadTimeout);
    benchmark::DoNotOptimize(last.get());
  }
  const auto text = std::dynamic_pointer_cast<TKRTextMessage>(last);
  if (handled - before != state.iterations() || !text || text->Text() != MessageBody()) {
    state.SkipWithError("a read did not give the flooded text message");
  }
  state.SetItemsProcessed(state.iterations());
  transport->Disconnect();
}

// The SEND frame of a text message with N properties, as PublishMessage builds it before the
// destination is added: every property becomes a header, content-type one more.
void MessageHeaders(benchmark::State& state) {
  const auto transport = std::make_shared<TKRMQTransportActiveMQ>();
  const auto message = std::make_shared<TKRTextMessage>(transport);
  message->SetText(MessageBody());
  const auto properties = static_cast<int>(state.range(0));
  for (int i = 0; i < properties; ++i) {
    message->SetStringProperty("property-" + std::to_string(i), "value-" + std::to_string(i));
  }
  const int64_t headers = properties + 1;
  for (auto _ : state) {
    TKRStompFrame frame("SEND");
    transport->AddMessageHeaders(*message, frame, bench::PeerVersion);
    std::string bytes = EncodeFrame(frame, message->Text(), bench::PeerVersion);
    benchmark::DoNotOptimize(bytes.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["per_header"] =
      benchmark::Counter(static_cast<double>(state.iterations() * headers),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(SendCore)->MinTime(1.0);
BENCHMARK(SendTransport)->MinTime(1.0);
BENCHMARK(SendTransportNewMessage)->MinTime(1.0);
BENCHMARK(ReceiveCore)->MinTime(2.0);
BENCHMARK(ReceiveTransport)->MinTime(2.0);
BENCHMARK(MessageHeaders)->Arg(5)->Arg(20)->Arg(80);

}  // namespace
}  // namespace korvan

BENCHMARK_MAIN();
