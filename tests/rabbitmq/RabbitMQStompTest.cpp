// The STOMP client against RabbitMQ's STOMP plugin on loopback where RabbitMQ answers otherwise
// than ActiveMQ: the server it names, NACK (which puts a message back unless told not to), and
// the texts of its ERROR frames. What both brokers answer alike runs from the broker tests'
// own programs against RabbitMQ too (tests/*/CMakeLists.txt, korvan_add_rabbitmq_tests).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "korvan/adapters/KRCommAdapterBaseIndy.h"
#include "korvan/platform/KRGuid.h"
#include "korvan/wire/KRStompTypes.h"
#include "tests/client/TestClient.h"
#include "tests/rabbitmq/RabbitMQTestSupport.h"

namespace korvan {
namespace {

using namespace std::chrono_literals;
using test::Bodies;
using test::RabbitMQUrl;
using test::ReadMessages;
using test::SocketOpen;
using test::TTestClient;
using TBodies = std::vector<std::string>;

std::string OwnQueue(const std::string& test) { return "/queue/" + test::RabbitName(test); }

std::shared_ptr<TTestClient> Connect(const std::string& url) {
  auto client = TTestClient::Create(url);
  client->Connect();
  return client;
}

void Send(TTestClient& client, const std::string& queue, const std::string& body,
          const std::vector<TStompHeaderItem>& headers = {}) {
  client.SendToDestination(queue, body, headers, false, false, -1);
}

/// A SEND with a receipt: when it returns, the broker has handled every frame sent before it on
/// this connection without answering ERROR.
void RoundTrip(TTestClient& client) {
  client.SendToDestination(OwnQueue("roundtrip"), "round-trip", {}, false, true, -1);
}

// --- Versions -----------------------------------------------------------------------------------

struct VersionCase {
  const char* AcceptVersion;
  TStompVersion Expected;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.AcceptVersion; }

class RabbitMQVersion : public testing::TestWithParam<VersionCase> {};

// Each version RabbitMQ speaks carries a message there and back on one connection, with the
// sender's own header, and ends with a receipted DISCONNECT.
TEST_P(RabbitMQVersion, NegotiatesSendsAndReceivesAndEndsWithAReceiptedDisconnect) {
  const VersionCase& c = GetParam();
  auto client = Connect(RabbitMQUrl(std::string("connect.accept-version=") + c.AcceptVersion +
                                    "&subscribe.receipt=true&disconnect.receipt=true"));
  EXPECT_EQ(client->GetCommAdapter()->GetStompVersion(), c.Expected);
  EXPECT_TRUE(client->GetServer().starts_with("RabbitMQ/")) << client->GetServer();
  EXPECT_FALSE(client->GetSessionID().empty());

  const std::string queue = OwnQueue(std::string("version") + c.AcceptVersion[2]);
  client->SendSubscribe(queue, 0, false, "", "sub-version");
  const std::string body = std::string("spoken in ") + c.AcceptVersion;
  Send(*client, queue, body, {{"korvan-note", "own header"}});
  ASSERT_TRUE(ReadMessages(*client, 1));
  const auto message = client->Messages()[0];
  EXPECT_EQ(message->GetBody(), body);
  EXPECT_EQ(message->GetHeader("destination"), queue);
  EXPECT_EQ(message->GetHeader("subscription"), "sub-version");
  EXPECT_EQ(message->GetHeader("korvan-note"), "own header");
  EXPECT_FALSE(message->GetHeader("message-id").empty());

  client->Disconnect();
  EXPECT_FALSE(client->GetConnected());
  EXPECT_FALSE(SocketOpen(*client));
}

INSTANTIATE_TEST_SUITE_P(Versions, RabbitMQVersion,
                         testing::Values(VersionCase{"1.0", 1}, VersionCase{"1.1", 2},
                                         VersionCase{"1.2", 3}),
                         [](const auto& info) {
                           return std::string("Stomp1") + info.param.AcceptVersion[2];
                         });

// --- Acknowledgements ---------------------------------------------------------------------------

struct NackCase {
  const char* Name;
  const char* AcceptVersion;
  TAckMode Mode;
  bool Requeue;  // false: the NACK says requeue:false
};

void PrintTo(const NackCase& c, std::ostream* os) { *os << c.Name; }

class RabbitMQAcknowledge : public testing::TestWithParam<NackCase> {};

// RabbitMQ puts a NACKed message back into its queue and delivers it again at once, marked
// redelivered; with requeue:false it drops it (there is no dead-letter queue unless the queue
// was declared with one). An ACKed message is gone. Neither is left for a later subscriber.
TEST_P(RabbitMQAcknowledge, AckedMessageIsGoneAndANackedOneComesBackUnlessNotRequeued) {
  const NackCase& c = GetParam();
  const std::string options = std::string("connect.accept-version=") + c.AcceptVersion;
  const std::string queue = OwnQueue("ack");
  const std::vector<TStompHeaderItem> persistent{{"persistent", "true"}};

  auto producer = Connect(RabbitMQUrl(options));
  Send(*producer, queue, "A", persistent);
  Send(*producer, queue, "B", persistent);

  auto consumer = Connect(RabbitMQUrl(options));
  consumer->SendSubscribe(queue, c.Mode, false, "", "sub-ack");
  ASSERT_TRUE(ReadMessages(*consumer, 2));
  ASSERT_EQ(Bodies(*consumer), (TBodies{"A", "B"}));
  // STOMP 1.2 acknowledges by the MESSAGE's "ack" header, 1.1 by its message id together with
  // the subscription.
  const auto ackId = [&](const std::shared_ptr<IStompFrame>& m) {
    return m->GetHeader(consumer->GetCommAdapter()->GetStompVersion() == 3 ? "ack" : "message-id");
  };
  const auto messages = consumer->Messages();
  ASSERT_FALSE(ackId(messages[0]).empty());
  consumer->SendAck(ackId(messages[0]), "sub-ack", "");
  consumer->SendNack(
      ackId(messages[1]), "sub-ack",
      c.Requeue ? std::vector<std::string>{} : std::vector<std::string>{"requeue=false"}, "");

  if (c.Requeue) {
    ASSERT_TRUE(ReadMessages(*consumer, 3));
    const auto again = consumer->Messages()[2];
    EXPECT_EQ(again->GetBody(), "B");
    EXPECT_EQ(again->GetHeader("redelivered"), "true");
    consumer->SendAck(ackId(again), "sub-ack", "");
  } else {
    EXPECT_FALSE(ReadMessages(*consumer, 3, 500ms)) << "B came back: " << Bodies(*consumer)[2];
  }
  // An ACK or NACK RabbitMQ cannot match is answered with ERROR, which would surface here.
  ASSERT_NO_THROW(RoundTrip(*consumer));
  consumer->Disconnect();

  // Had an acknowledgement been lost, RabbitMQ would deliver A or B again ahead of the marker.
  Send(*producer, queue, "marker");
  auto later = Connect(RabbitMQUrl(options));
  later->SendSubscribe(queue, 0, false, "", "sub-later");
  ASSERT_TRUE(ReadMessages(*later, 1));
  EXPECT_FALSE(ReadMessages(*later, 2, 500ms));
  EXPECT_EQ(Bodies(*later), TBodies{"marker"});
  later->Disconnect();
  producer->Disconnect();
}

INSTANTIATE_TEST_SUITE_P(RabbitMQ, RabbitMQAcknowledge,
                         testing::Values(NackCase{"Stomp11ClientRequeued", "1.1", 1, true},
                                         NackCase{"Stomp12IndividualRequeued", "1.2", 2, true},
                                         NackCase{"Stomp11IndividualDropped", "1.1", 2, false},
                                         NackCase{"Stomp12ClientDropped", "1.2", 1, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// --- ERROR frames -------------------------------------------------------------------------------

struct ErrorCase {
  const char* Name;
  const char* Options;
  const char* Passcode;  // the login is "user"
  // Provokes the ERROR; must raise.
  std::function<void(TTestClient&)> Provoke;
  // RabbitMQ's "message" header and body.
  const char* Message;
  std::function<std::string()> Body;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.Name; }

const std::string& UnknownTransaction() {
  static const std::string id = "tx-unknown-" + NewGuidText();
  return id;
}

class RabbitMQServerError : public testing::TestWithParam<ErrorCase> {};

// The application sees RabbitMQ's message header and the explanation in its body as one text,
// and the connection is closed.
TEST_P(RabbitMQServerError, RaisesTheBrokersTextAndClosesTheConnection) {
  const ErrorCase& c = GetParam();
  auto client = TTestClient::Create(RabbitMQUrl(c.Options), "user", c.Passcode);
  std::string text = "<no exception>";
  try {
    c.Provoke(*client);
  } catch (const EKRStompServerErrorMessage& e) {
    text = e.what();
  }
  // The body's last line break does not end the text.
  std::string body = c.Body();
  if (body.ends_with('\n')) body.pop_back();
  EXPECT_EQ(text, std::string(c.Message) + " " + body);
  EXPECT_FALSE(SocketOpen(*client));
  EXPECT_FALSE(client->GetConnected());
}

INSTANTIATE_TEST_SUITE_P(
    RabbitMQ, RabbitMQServerError,
    testing::Values(
        ErrorCase{"RefusedVersion", "connect.accept-version=9.9", "secret",
                  [](TTestClient& client) { client.Connect(); }, "Version mismatch",
                  [] { return std::string("Supported versions are 1.0,1.1,1.2\n"); }},
        ErrorCase{"WrongPasscode", "", "not the password",
                  [](TTestClient& client) { client.Connect(); }, "Bad CONNECT",
                  [] { return std::string("Access refused for user 'user'\n"); }},
        // RabbitMQ takes CONNECT's host header for the virtual host, which ActiveMQ ignores.
        ErrorCase{"HostIsNoVirtualHost", "connect.host=localhost", "secret",
                  [](TTestClient& client) { client.Connect(); }, "Bad CONNECT",
                  [] { return std::string("Virtual host 'localhost' access denied"); }},
        ErrorCase{
            "CommitOfUnknownTransaction", "", "secret",
            [](TTestClient& client) {
              client.Connect();
              client.SendCommit(UnknownTransaction());
              client.GetCommAdapter()->ReadOneMessage(5000, true);
            },
            "Bad transaction",
            [] { return "Invalid transaction identifier: \"" + UnknownTransaction() + "\"\n"; }},
        // RabbitMQ makes a temporary queue only for a reply-to header; nobody subscribes to one.
        ErrorCase{"SubscribeToATemporaryQueue", "subscribe.receipt=true", "secret",
                  [](TTestClient& client) {
                    client.Connect();
                    client.SendSubscribe("/temp-queue/korvan", 0, false, "", "sub-temp");
                  },
                  "Invalid destination",
                  [] {
                    return std::string(
                        "'/temp-queue/korvan' is not a valid destination for 'SUBSCRIBE'\n");
                  }},
        // A queue name holds no '/' and names no second queue after a comma.
        ErrorCase{"CompositeQueueName", "", "secret",
                  [](TTestClient& client) {
                    client.Connect();
                    client.SendToDestination("/queue/korvan.a,/queue/korvan.b", "two", {}, false,
                                             true, -1);
                  },
                  "Invalid destination",
                  [] {
                    return std::string(
                        "'/korvan.a,/queue/korvan.b' is not a valid queue destination\n");
                  }}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace korvan
