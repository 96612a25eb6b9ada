// The STOMP client against the real ActiveMQ on loopback: handshake, heart-beats, receipts,
// subscriptions, transactions, acknowledgements, ERROR frames and failover.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "korvan/adapters/KRCommAdapterBaseIndy.h"
#include "korvan/platform/KRGuid.h"
#include "korvan/wire/KRStompTypes.h"
#include "tests/client/TestClient.h"
#include "tests/support/ScriptedBroker.h"
#include "tests/support/WaitFor.h"

namespace korvan {
namespace {

using namespace std::chrono_literals;
using test::Bodies;
using test::ReadMessages;
using test::SocketOpen;
using test::TTestClient;

std::string BrokerUrl() {
  const char* url = std::getenv("KORVAN_BROKER_URL");
  return url && *url ? url : "stomp://127.0.0.1:61613";
}

/// The broker URL with Options ("a=b&c=d") appended.
std::string BrokerUrl(const std::string& options) {
  const std::string url = BrokerUrl();
  if (options.empty()) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + options;
}

/// The broker's address without the URL's options, for a member of a failover URL.
std::string BrokerAddress() {
  const std::string url = BrokerUrl();
  return url.substr(0, url.find('?'));
}

/// A queue of the calling test alone, so that no test sees another's messages.
std::string OwnQueue(const std::string& test) {
  return "/queue/korvan.client." + test + "." + NewGuidText().substr(1, 8);
}

/// The TCP adapter keeping every frame it read, CONNECTED, RECEIPT and ERROR included.
class TFrameRecordingAdapter final : public TKRCommAdapterBaseIndy {
 public:
  ~TFrameRecordingAdapter() override { ShutdownReceiveThread(); }

  std::shared_ptr<IStompFrame> ReadFrame(int32_t timeout, TDeadline* limit) override {
    std::shared_ptr<IStompFrame> frame = TKRCommAdapterBaseIndy::ReadFrame(timeout, limit);
    if (frame) {
      std::lock_guard lock(FLock);
      FFrames.push_back(frame);
    }
    return frame;
  }

  [[nodiscard]] std::shared_ptr<IStompFrame> LastFrame() const {
    std::lock_guard lock(FLock);
    return FFrames.empty() ? nullptr : FFrames.back();
  }

 private:
  mutable std::mutex FLock;
  std::vector<std::shared_ptr<IStompFrame>> FFrames;
};

std::shared_ptr<TTestClient> Connect(const std::string& url) {
  auto client = TTestClient::Create(url);
  client->Connect();
  return client;
}

/// A client whose adapter records every frame; not connected.
std::shared_ptr<TTestClient> RecordingClient(const std::string& url,
                                             std::shared_ptr<TFrameRecordingAdapter>& adapter) {
  auto client = TTestClient::Create(url);
  adapter = std::make_shared<TFrameRecordingAdapter>();
  client->SetCommAdapter(adapter);
  client->SetURI(CreateURI(url, TKRStompClient::DefaultPort));
  return client;
}

void Send(TTestClient& client, const std::string& queue, const std::string& body,
          const std::vector<TStompHeaderItem>& headers = {}) {
  client.SendToDestination(queue, body, headers, false, false, -1);
}

/// A SEND with a receipt: when it returns, the broker has handled every frame sent before it
/// on this connection without answering ERROR.
void RoundTrip(TTestClient& client, const std::string& queue) {
  client.SendToDestination(queue, "round-trip", {}, false, true, -1);
}

// --- Handshake ----------------------------------------------------------------------------------

struct VersionCase {
  const char* AcceptVersion;
  TStompVersion Expected;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.AcceptVersion; }

class StompClientHandshake : public testing::TestWithParam<VersionCase> {};

TEST_P(StompClientHandshake, NegotiatesTheVersionAndEndsWithAReceiptedDisconnect) {
  const VersionCase& c = GetParam();
  auto client = Connect(BrokerUrl(std::string("connect.accept-version=") + c.AcceptVersion +
                                  "&disconnect.receipt=true"));

  EXPECT_TRUE(client->GetConnected());
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(client->GetCommAdapter()->GetStompVersion(), c.Expected);
  EXPECT_TRUE(client->GetServer().starts_with("ActiveMQ/")) << client->GetServer();
  EXPECT_FALSE(client->GetSessionID().empty());

  // With disconnect.receipt=true Disconnect only returns after ActiveMQ's RECEIPT.
  client->Disconnect();
  EXPECT_FALSE(client->GetConnected());
  EXPECT_TRUE(client->GetSessionID().empty());
  EXPECT_FALSE(SocketOpen(*client));
}

INSTANTIATE_TEST_SUITE_P(Versions, StompClientHandshake,
                         testing::Values(VersionCase{"1.0", 1}, VersionCase{"1.1", 2},
                                         VersionCase{"1.2", 3}),
                         [](const auto& info) {
                           return std::string("Stomp1") + info.param.AcceptVersion[2];
                         });

// --- Heart-beats --------------------------------------------------------------------------------

struct HeartbeatCase {
  const char* Name;
  const char* Asked;   // the client's connect.heart-beat
  const char* Answer;  // what ActiveMQ answers: the client's pair swapped
  int32_t Outgoing;
  int32_t Incoming;
};

void PrintTo(const HeartbeatCase& c, std::ostream* os) { *os << c.Name; }

class StompClientHeartbeatNegotiation : public testing::TestWithParam<HeartbeatCase> {};

TEST_P(StompClientHeartbeatNegotiation, TakesTheLargerIntervalWhereBothSidesWantOne) {
  const HeartbeatCase& c = GetParam();
  std::shared_ptr<TFrameRecordingAdapter> adapter;
  auto client = RecordingClient(BrokerUrl(std::string("connect.heart-beat=") + c.Asked), adapter);
  client->Connect();

  const auto connected = adapter->LastFrame();
  ASSERT_EQ(connected->GetCommand(), "CONNECTED");
  EXPECT_EQ(connected->GetHeader("heart-beat"), c.Answer);
  EXPECT_EQ(adapter->GetOutgoingHeartbeat(), c.Outgoing);
  EXPECT_EQ(adapter->GetIncomingHeartbeat(), c.Incoming);
  client->Disconnect();
}

INSTANTIATE_TEST_SUITE_P(
    ActiveMQ, StompClientHeartbeatNegotiation,
    testing::Values(HeartbeatCase{"Both", "1000,1000", "1000,1000", 1000, 1000},
                    HeartbeatCase{"OnlyFromBroker", "0,1000", "1000,0", 0, 1000},
                    HeartbeatCase{"OnlyToBroker", "1000,0", "0,1000", 1000, 0}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(StompClientBroker, HeartbeatsFlowBothWaysWhileIdle) {
  auto client = Connect(BrokerUrl("connect.heart-beat=1000,1000"));
  ASSERT_EQ(client->GetCommAdapter()->GetOutgoingHeartbeat(), 1000);
  ASSERT_EQ(client->GetCommAdapter()->GetIncomingHeartbeat(), 1000);

  // ActiveMQ closes a connection that stays silent for longer than the interval, so a second
  // thread (the one writer) beats well within it while this thread only reads.
  std::string senderError;
  std::jthread sender([&](const std::stop_token& stop) {
    try {
      for (int i = 0; i < 100 && !stop.stop_requested(); ++i) {
        client->SendHeartbeat();
        std::this_thread::sleep_for(200ms);
      }
    } catch (const std::exception& e) {
      senderError = e.what();
    }
  });

  int received = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20 && std::chrono::steady_clock::now() - start < 3000ms; ++i) {
    // Up to one interval after the previous beat (or CONNECTED) the broker is still in time.
    EXPECT_NO_THROW(client->CheckHeartbeat());
    const bool beat = client->ReceiveHeartbeat(3000);
    EXPECT_TRUE(beat) << "no heart-beat from the broker within 3 s";
    if (!beat) break;
    ++received;
  }
  sender.request_stop();
  sender.join();

  EXPECT_EQ(senderError, "");
  EXPECT_GE(received, 2);
  // Three seconds with nothing but heart-beats from this side: the broker still answers.
  EXPECT_NO_THROW(RoundTrip(*client, OwnQueue("heartbeat")));
  client->Disconnect();
}

// --- SEND and SUBSCRIBE with receipts -----------------------------------------------------------

struct ReceiptCase {
  const char* Name;
  const char* Options;
  bool AskForReceipt;
};

void PrintTo(const ReceiptCase& c, std::ostream* os) { *os << c.Name; }

class StompClientSendReceipt : public testing::TestWithParam<ReceiptCase> {};

TEST_P(StompClientSendReceipt, WaitsForTheBrokersReceiptBeforeReturning) {
  const ReceiptCase& c = GetParam();
  const std::string queue = OwnQueue("sendreceipt");
  auto consumer = Connect(BrokerUrl("subscribe.receipt=true"));
  consumer->SendSubscribe(queue, 0, false, "", "sub-1");

  std::shared_ptr<TFrameRecordingAdapter> adapter;
  auto producer = RecordingClient(BrokerUrl(c.Options), adapter);
  producer->Connect();
  producer->SendToDestination(queue, "with receipt", {}, false, c.AskForReceipt, -1);

  // The receipt was read on this thread before SendToDestination returned.
  const auto last = adapter->LastFrame();
  ASSERT_EQ(last->GetCommand(), "RECEIPT");
  EXPECT_TRUE(last->GetHeader("receipt-id").starts_with("send.receipt.id."))
      << last->GetHeader("receipt-id");

  ASSERT_TRUE(ReadMessages(*consumer, 1));
  EXPECT_EQ(Bodies(*consumer), std::vector<std::string>{"with receipt"});
  producer->Disconnect();
  consumer->Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Broker, StompClientSendReceipt,
                         testing::Values(ReceiptCase{"Asked", "", true},
                                         ReceiptCase{"SendReceiptOption", "send.receipt=true",
                                                     false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// One connection shared the way sessions share it: two threads send with receipts while the
// receive thread delivers the same queue's messages to a listener that acknowledges each one.
// Every frame reaches ActiveMQ whole (an interleaved frame would be answered with ERROR and the
// connection closed), every receipt reaches its own waiter, and every message comes back once.
TEST(StompClientBroker, TwoSendingThreadsAndAnAcknowledgingListenerShareOneConnection) {
  constexpr int PerThread = 10000;
  const std::string queue = OwnQueue("shared");
  auto client = Connect(BrokerUrl("send.receipt=true&connect.accept-version=1.2"));
  std::mutex lock;
  std::set<std::string> bodies;
  std::atomic<int> ackFailures{0};
  client->Listener = [&](const std::shared_ptr<IStompFrame>& message) {
    {
      const std::lock_guard guard(lock);
      bodies.insert(message->GetBody());
    }
    try {
      client->SendAck(message->GetHeader("ack"), "sub-shared", "");
    } catch (const std::exception&) {
      ++ackFailures;
    }
  };
  client->SendSubscribe(queue, 2, false, "", "sub-shared");
  client->GetCommAdapter()->StartListening();

  std::atomic<int> sendFailures{0};
  const auto sender = [&](char name) {
    for (int i = 0; i < PerThread; ++i) {
      try {
        client->SendToDestination(queue, name + std::to_string(i), {}, false, false, -1);
      } catch (const std::exception&) {
        ++sendFailures;
      }
    }
  };
  std::thread a(sender, 'a');
  std::thread b(sender, 'b');
  a.join();
  b.join();
  EXPECT_EQ(sendFailures.load(), 0);
  EXPECT_TRUE(test::WaitFor(
      [&] {
        const std::lock_guard guard(lock);
        return bodies.size() == 2u * PerThread;
      },
      60s));
  EXPECT_EQ(client->MessageCount(), 2u * PerThread) << "each message came once";
  EXPECT_EQ(ackFailures.load(), 0);
  EXPECT_TRUE(client->GetConnected());
  // The listener may still be acknowledging the last message: the receive thread parks first.
  client->GetCommAdapter()->StopListening();
  client->Listener = nullptr;
  client->Disconnect();
}

TEST(StompClientBroker, SubscribeWithReceiptThenReceivesOnTheReceiveThread) {
  const std::string queue = OwnQueue("subscribe");
  std::shared_ptr<TFrameRecordingAdapter> adapter;
  auto consumer = RecordingClient(BrokerUrl("subscribe.receipt=true"), adapter);
  consumer->Connect();
  consumer->SendSubscribe(queue, 0, false, "", "sub-recv");
  const auto receipt = adapter->LastFrame();
  ASSERT_EQ(receipt->GetCommand(), "RECEIPT");
  EXPECT_TRUE(receipt->GetHeader("receipt-id").starts_with("subscribe.receipt.id."))
      << receipt->GetHeader("receipt-id");

  consumer->GetCommAdapter()->StartListening();
  auto producer = Connect(BrokerUrl());
  Send(*producer, queue, "hello", {{"korvan-note", "first"}});

  ASSERT_TRUE(test::WaitFor([&] { return consumer->MessageCount() == 1; }));
  const auto message = consumer->Messages()[0];
  EXPECT_EQ(message->GetHeader("destination"), queue);
  EXPECT_EQ(message->GetHeader("subscription"), "sub-recv");
  EXPECT_EQ(message->GetHeader("korvan-note"), "first");
  EXPECT_EQ(message->GetBody(), "hello");

  producer->Disconnect();
  consumer->Disconnect();
  EXPECT_FALSE(consumer->GetCommAdapter()->IsListening());
}

// --- Transactions -------------------------------------------------------------------------------

TEST(StompClientBroker, TransactedSendArrivesOnlyAfterCommitAndNeverAfterAbort) {
  const std::string queue = OwnQueue("transaction");
  auto consumer = Connect(BrokerUrl("subscribe.receipt=true"));
  consumer->SendSubscribe(queue, 0, false, "", "sub-tx");
  auto producer = Connect(BrokerUrl());

  // A plain message sent after the transacted one overtakes it exactly when the transaction
  // holds it back: no fixed wait is needed to see "nothing yet".
  const std::string committed = "tx-" + NewGuidText();
  producer->SendBegin(committed);
  Send(*producer, queue, "committed", {{"transaction", committed}});
  Send(*producer, queue, "marker 1");
  ASSERT_TRUE(ReadMessages(*consumer, 1));
  EXPECT_EQ(Bodies(*consumer), std::vector<std::string>{"marker 1"});

  producer->SendCommit(committed);
  ASSERT_TRUE(ReadMessages(*consumer, 2));
  EXPECT_EQ(Bodies(*consumer), (std::vector<std::string>{"marker 1", "committed"}));

  const std::string aborted = "tx-" + NewGuidText();
  producer->SendBegin(aborted);
  Send(*producer, queue, "aborted", {{"transaction", aborted}});
  producer->SendAbort(aborted);
  Send(*producer, queue, "marker 2");
  ASSERT_TRUE(ReadMessages(*consumer, 3));
  // Nothing may follow the marker either.
  EXPECT_FALSE(ReadMessages(*consumer, 4, 1000ms));
  EXPECT_EQ(Bodies(*consumer), (std::vector<std::string>{"marker 1", "committed", "marker 2"}));

  producer->Disconnect();
  consumer->Disconnect();
}

// --- Acknowledgements ---------------------------------------------------------------------------

struct AckCase {
  const char* Name;
  const char* AcceptVersion;
  TAckMode Mode;
};

void PrintTo(const AckCase& c, std::ostream* os) { *os << c.Name; }

class StompClientAcknowledge : public testing::TestWithParam<AckCase> {};

// ActiveMQ 5.17 moves a NACKed persistent message to ActiveMQ.DLQ at once (a non-persistent one
// is dropped); an ACKed one is gone. Neither comes back to a later subscriber of the queue.
TEST_P(StompClientAcknowledge, AckedMessageIsGoneAndNackedOneGoesToTheDeadLetterQueue) {
  const AckCase& c = GetParam();
  const std::string options = std::string("connect.accept-version=") + c.AcceptVersion;
  const std::string queue = OwnQueue("ack");
  const std::string tag = queue.substr(queue.rfind('.') + 1);
  const std::vector<TStompHeaderItem> headers{{"persistent", "true"}, {"korvantag", tag}};

  auto producer = Connect(BrokerUrl(options));
  Send(*producer, queue, "A", headers);
  Send(*producer, queue, "B", headers);

  auto consumer = Connect(BrokerUrl(options));
  const std::string subscription = "sub-" + tag;
  consumer->SendSubscribe(queue, c.Mode, false, "", subscription);
  ASSERT_TRUE(ReadMessages(*consumer, 2));
  const auto messages = consumer->Messages();
  ASSERT_EQ(Bodies(*consumer), (std::vector<std::string>{"A", "B"}));

  // STOMP 1.2 acknowledges by the MESSAGE's "ack" header, 1.1 by its message id together with
  // the subscription.
  const auto ackId = [&](const std::shared_ptr<IStompFrame>& m) {
    return m->GetHeader(consumer->GetCommAdapter()->GetStompVersion() == 3 ? "ack" : "message-id");
  };
  ASSERT_FALSE(ackId(messages[0]).empty());
  consumer->SendAck(ackId(messages[0]), subscription, "");
  consumer->SendNack(ackId(messages[1]), subscription, {}, "");
  // An ACK or NACK ActiveMQ cannot match is answered with ERROR, which would surface here.
  ASSERT_NO_THROW(RoundTrip(*consumer, OwnQueue("ackroundtrip")));
  consumer->Disconnect();

  // Had either acknowledgement been lost, the broker would redeliver A or B ahead of the marker.
  Send(*producer, queue, "marker");
  auto later = Connect(BrokerUrl(options));
  later->SendSubscribe(queue, 0, false, "", "sub-later");
  ASSERT_TRUE(ReadMessages(*later, 1));
  EXPECT_FALSE(ReadMessages(*later, 2, 500ms));
  EXPECT_EQ(Bodies(*later), std::vector<std::string>{"marker"});

  auto deadLetters = Connect(BrokerUrl(options));
  deadLetters->SendSubscribe("/queue/ActiveMQ.DLQ", 0, false, "korvantag = '" + tag + "'",
                             "sub-dlq");
  ASSERT_TRUE(ReadMessages(*deadLetters, 1));
  EXPECT_FALSE(ReadMessages(*deadLetters, 2, 500ms));
  EXPECT_EQ(Bodies(*deadLetters), std::vector<std::string>{"B"});
  EXPECT_EQ(deadLetters->Messages()[0]->GetHeader("original-destination"), queue);

  deadLetters->Disconnect();
  later->Disconnect();
  producer->Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Broker, StompClientAcknowledge,
                         testing::Values(AckCase{"Stomp11Client", "1.1", 1},
                                         AckCase{"Stomp11ClientIndividual", "1.1", 2},
                                         AckCase{"Stomp12Client", "1.2", 1},
                                         AckCase{"Stomp12ClientIndividual", "1.2", 2}),
                         [](const auto& info) { return std::string(info.param.Name); });

// --- ERROR frames -------------------------------------------------------------------------------

struct ErrorCase {
  const char* Name;
  const char* Options;
  // Provokes the ERROR; must raise.
  std::function<void(TTestClient&)> Provoke;
  // ActiveMQ's "message" header.
  std::function<std::string()> Message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.Name; }

const std::string& UnknownTransaction() {
  static const std::string id = "tx-unknown-" + NewGuidText();
  return id;
}

class StompClientServerError : public testing::TestWithParam<ErrorCase> {};

TEST_P(StompClientServerError, RaisesTheBrokersTextAndClosesTheConnection) {
  const ErrorCase& c = GetParam();
  std::shared_ptr<TFrameRecordingAdapter> adapter;
  auto client = RecordingClient(BrokerUrl(c.Options), adapter);

  std::string text;
  std::string body;
  try {
    c.Provoke(*client);
    FAIL() << "no exception";
  } catch (const EKRStompServerErrorMessage& e) {
    text = e.what();
    body = e.GetBody();
  }

  const auto error = adapter->LastFrame();
  ASSERT_EQ(error->GetCommand(), "ERROR");
  EXPECT_EQ(error->GetHeader("message"), c.Message());
  // ActiveMQ's body is the Java exception: its name and the message again, then the stack
  // trace. The text says the message once; the body stays whole on the exception.
  EXPECT_THAT(error->GetBodyAsString(), testing::HasSubstr(": " + c.Message() + "\n\tat "));
  std::string expected = c.Message();
  if (!error->GetHeader("receipt").empty()) expected += "receipt:" + error->GetHeader("receipt");
  EXPECT_EQ(text, expected);
  EXPECT_EQ(body, error->GetBodyAsString());

  EXPECT_FALSE(SocketOpen(*client));
  EXPECT_FALSE(client->GetConnected());
  try {
    Send(*client, OwnQueue("error"), "after the error");
    FAIL() << "no exception";
  } catch (const EKRStompClientNotConnectedError& e) {
    EXPECT_STREQ(e.what(), "Not connected! Command: SEND");
  }
}

INSTANTIATE_TEST_SUITE_P(
    ActiveMQ, StompClientServerError,
    testing::Values(
        ErrorCase{"RefusedConnect", "connect.accept-version=9.9",
                  [](TTestClient& client) { client.Connect(); },
                  [] {
                    return std::string(
                        "Invalid Protocol version[9.9], supported versions are: [1.2, 1.1, 1.0]");
                  }},
        ErrorCase{"CommitOfUnknownTransaction", "",
                  [](TTestClient& client) {
                    client.Connect();
                    client.SendCommit(UnknownTransaction());
                    client.GetCommAdapter()->ReadOneMessage(5000, true);
                  },
                  [] { return "Invalid transaction id: " + UnknownTransaction(); }},
        // The ERROR arrives where the client waits for the SUBSCRIBE's receipt.
        ErrorCase{"SubscribeWithoutDestinationAwaitingReceipt", "subscribe.receipt=true",
                  [](TTestClient& client) {
                    client.Connect();
                    client.SendSubscribe("", 0, false, "", "sub-none");
                  },
                  [] { return std::string("Invalid empty or 'null' Destination header"); }}),
    [](const auto& info) { return std::string(info.param.Name); });

// --- Failover -----------------------------------------------------------------------------------

TEST(StompClientBroker, FailoverSkipsADeadPortAndConnectsToTheRunningBroker) {
  const uint16_t deadPort = test::UnusedLoopbackPort();
  auto client =
      TTestClient::Create("failover:(stomp://127.0.0.1:" + std::to_string(deadPort) + "," +
                          BrokerAddress() + ")?randomize=false&initialReconnectDelay=10");
  client->SetEnableFailoverProtocol(true);
  client->Connect();

  EXPECT_TRUE(client->GetConnected());
  EXPECT_EQ(client->GetBrokerURI()->GetPort(),
            CreateURI(BrokerAddress(), TKRStompClient::DefaultPort)->GetPort());
  EXPECT_NO_THROW(RoundTrip(*client, OwnQueue("failover")));
  client->Disconnect();
}

// A member refused with ERROR after its CONNECT asked for heart-beats: the next member's CONNECT
// must start from clean heart-beat intervals again.
TEST(StompClientBroker, FailoverMovesOnAfterAMemberRefusesTheConnect) {
  auto client = TTestClient::Create(
      "failover:(" + BrokerAddress() + "?connect.accept-version=9.9&connect.heart-beat=1000,1000," +
      BrokerAddress() + "?connect.heart-beat=0,1000)" +
      "?randomize=false&initialReconnectDelay=10&maxReconnectAttempts=2");
  client->SetEnableFailoverProtocol(true);
  client->Connect();

  EXPECT_TRUE(client->GetConnected());
  EXPECT_EQ(client->GetCommAdapter()->GetStompVersion(), 3);
  EXPECT_EQ(client->GetCommAdapter()->GetOutgoingHeartbeat(), 0);
  EXPECT_EQ(client->GetCommAdapter()->GetIncomingHeartbeat(), 1000);
  client->Disconnect();
}

}  // namespace
}  // namespace korvan
