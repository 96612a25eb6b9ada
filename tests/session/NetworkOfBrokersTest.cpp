// Two ActiveMQ brokers that this program owns, started by scripts/broker as a network of brokers
// (netA on 61617 and netB on 61618, each with a bridge to the other): a message a producer sends
// to one broker reaches a consumer connected to the other, on a queue and on a topic, both ways,
// with plain stomp:// connections made through the connection factory.
//
// A broker forwards a message over its bridge only once it knows of a consumer on the other side
// (demand forwarding): the bridge connects a moment after both brokers run, and a subscription
// takes a moment more to be announced across it. Queue messages wait on their broker until then;
// topic messages without a subscription are dropped, so the topic cases send probes until one
// comes through.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/session/SessionBrokerSupport.h"
#include "tests/support/OwnBroker.h"

namespace korvan {
namespace {

using namespace std::chrono_literals;
using test::DrainTexts;
using test::Factory;
using test::OpenSession;
using test::OwnName;
using test::TextOf;
using test::TOpenSession;
using TTexts = std::vector<std::string>;

constexpr int PortA = 61617;
constexpr int PortB = 61618;

// How long a bridge may take to form and carry a new consumer's demand: a few seconds on an idle
// machine (the brokers retry a bridge every half second), more under load.
constexpr int32_t BridgeWait = 30000;

struct TRoute {
  const char* Name;
  int From;
  int To;
};

const TRoute Routes[] = {{"netA to netB", PortA, PortB}, {"netB to netA", PortB, PortA}};

std::string UrlOf(int port) { return "stomp://127.0.0.1:" + std::to_string(port); }

class NetworkOfBrokers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const test::OwnBrokerOptions network{.Persistent = false, .NetworkTo = {PortA, PortB}};
    A = std::make_unique<test::OwnBroker>("netA", PortA, network);
    B = std::make_unique<test::OwnBroker>("netB", PortB, network);
    // Both at once: each retries its bridge until the other answers.
    auto startedA = std::async(std::launch::async, [] { return A->Start(); });
    const bool startedB = B->Start();
    Started = startedA.get() && startedB;
  }

  static void TearDownTestSuite() {
    A.reset();
    B.reset();
  }

  void SetUp() override { ASSERT_TRUE(Started) << "netA and netB did not both start"; }

  static inline std::unique_ptr<test::OwnBroker> A;
  static inline std::unique_ptr<test::OwnBroker> B;
  static inline bool Started = false;
};

TEST_F(NetworkOfBrokers, QueueMessagesSentToOneBrokerReachAConsumerOnTheOther) {
  // Whether the consumer subscribes before the messages are sent, or only after they wait on the
  // producer's broker, the consumer's demand brings them over. Producers of a failover URL over
  // both brokers land on either, and their messages all reach the one consumer.
  struct TCase {
    const char* Name;
    std::string ProducerUrl;
    int ConsumerPort;
    bool ConsumerFirst;
    int Producers;
  };
  const std::string failover =
      "failover:(" + UrlOf(PortA) + "," + UrlOf(PortB) + ")?randomize=true";
  const TCase cases[] = {
      {"netA to netB, consumer first", UrlOf(PortA), PortB, true, 1},
      {"netB to netA, consumer first", UrlOf(PortB), PortA, true, 1},
      {"netA to netB, messages first", UrlOf(PortA), PortB, false, 1},
      {"netB to netA, messages first", UrlOf(PortB), PortA, false, 1},
      {"failover producers to netA", failover, PortA, true, 8},
      {"failover producers to netB", failover, PortB, false, 8},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = OwnName("network.queue");
    const auto consumerFactory = Factory(UrlOf(c.ConsumerPort));
    const TOpenSession receiver = OpenSession(*consumerFactory);
    const auto producerFactory = Factory(c.ProducerUrl);
    TTexts sent;
    // Each producer on a connection of its own, so that a failover URL picks a member for each.
    const auto send = [&] {
      for (int i = 0; i < c.Producers; ++i) {
        const auto connection = producerFactory->CreateConnection();
        if (c.ProducerUrl.starts_with("failover:")) {
          const auto failoverSwitch =
              std::dynamic_pointer_cast<IEnableFailoverProtocol>(connection);
          ASSERT_NE(failoverSwitch, nullptr);
          failoverSwitch->SetEnableFailoverProtocol(true);
        }
        connection->Start();
        const auto session = connection->CreateSession(amAutoAcknowledge);
        sent.push_back("queued " + std::to_string(i) + " " + name);
        session->CreateProducer(session->CreateQueue(name))
            ->Send(session->CreateTextMessage(sent.back()));
        connection->Close();
      }
    };

    if (!c.ConsumerFirst) send();
    const auto consumer = receiver.Session->CreateConsumer(receiver.Session->CreateQueue(name));
    if (c.ConsumerFirst) send();
    TTexts received;
    while (received.size() < sent.size()) {
      const auto message = consumer->Receive(BridgeWait);
      if (!message) break;
      received.push_back(TextOf(message));
    }
    // Messages from several brokers come in no fixed order.
    std::sort(received.begin(), received.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(received, sent);
    receiver.Connection->Close();
  }
}

TEST_F(NetworkOfBrokers, TopicMessageSentToOneBrokerReachesASubscriberOnTheOtherOnce) {
  for (const TRoute& route : Routes) {
    SCOPED_TRACE(route.Name);
    const std::string name = OwnName("network.topic");
    const auto consumerFactory = Factory(UrlOf(route.To));
    const auto producerFactory = Factory(UrlOf(route.From));
    const TOpenSession receiver = OpenSession(*consumerFactory);
    const TOpenSession sender = OpenSession(*producerFactory);
    const auto consumer = receiver.Session->CreateConsumer(receiver.Session->CreateTopic(name));
    const auto producer = sender.Session->CreateProducer(sender.Session->CreateTopic(name));

    // Probes until one arrives: from then on the producer's broker forwards this topic.
    bool bridged = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(BridgeWait);
    while (!bridged && std::chrono::steady_clock::now() < until) {
      producer->Send(sender.Session->CreateTextMessage("probe"));
      bridged = consumer->Receive(250) != nullptr;
    }
    ASSERT_TRUE(bridged) << "no probe crossed the bridge within " << BridgeWait << " ms";

    const std::string text = "published " + name;
    producer->Send(sender.Session->CreateTextMessage(text));
    // Probes sent just before the subscription reached the other broker may still follow the
    // first; the message itself comes exactly once, not once more over the opposite bridge.
    TTexts texts;
    for (const std::string& received : DrainTexts(*consumer, 1000)) {
      if (received != "probe") texts.push_back(received);
    }
    EXPECT_EQ(texts, TTexts{text});

    sender.Connection->Close();
    receiver.Connection->Close();
  }
}

}  // namespace
}  // namespace korvan
