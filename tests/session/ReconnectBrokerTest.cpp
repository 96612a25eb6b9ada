// Connections through failover URLs riding through what happens to real brokers, which this
// program owns (scripts/broker): a broker with a persistent store killed and restarted under
// producers and a client-acknowledge consumer, a broker frozen with SIGSTOP and noticed by
// heart-beats alone, and a consumer moving to the second broker of a network when the first dies.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/session/SessionBrokerSupport.h"
#include "tests/support/OwnBroker.h"
#include "tests/support/WaitFor.h"

namespace korvan {
namespace {

using namespace std::chrono_literals;
using test::OwnBroker;
using test::WaitFor;

// Records the link events of a connection.
class TLinkEvents final : public ITransportListener, public IExceptionListener {
 public:
  void OnInterrupted(const std::string&) override {
    const std::lock_guard lock(FLock);
    ++FInterrupted;
    FLastInterrupted = std::chrono::steady_clock::now();
  }
  void OnResumed(const std::string& brokerURL) override {
    const std::lock_guard lock(FLock);
    ++FResumed;
    FLastResumedURL = brokerURL;
  }
  void OnException(const EMQException& exception) override {
    const std::lock_guard lock(FLock);
    FExceptions.push_back(exception.what());
  }
  int Interrupted() const {
    const std::lock_guard lock(FLock);
    return FInterrupted;
  }
  int Resumed() const {
    const std::lock_guard lock(FLock);
    return FResumed;
  }
  std::string LastResumedURL() const {
    const std::lock_guard lock(FLock);
    return FLastResumedURL;
  }
  std::chrono::steady_clock::time_point LastInterrupted() const {
    const std::lock_guard lock(FLock);
    return FLastInterrupted;
  }
  std::vector<std::string> Exceptions() const {
    const std::lock_guard lock(FLock);
    return FExceptions;
  }

 private:
  mutable std::mutex FLock;
  int FInterrupted = 0;
  int FResumed = 0;
  std::string FLastResumedURL;
  std::chrono::steady_clock::time_point FLastInterrupted;
  std::vector<std::string> FExceptions;
};

std::shared_ptr<TLinkEvents> Watch(const std::shared_ptr<IConnection>& connection) {
  auto events = std::make_shared<TLinkEvents>();
  connection->SetExceptionListener(events);
  std::dynamic_pointer_cast<ITransportListenerSupport>(connection)->AddTransportListener(events);
  return events;
}

// Keeps every text it receives with whether it came marked redelivered, and acknowledges each
// when its session acknowledges by the client (an auto-acknowledged message has no "ack" header
// under STOMP 1.2, and its Acknowledge raises).
class TAcknowledgingListener final : public IMessageListener {
 public:
  explicit TAcknowledgingListener(bool acknowledge) : FAcknowledge(acknowledge) {}
  void OnMessage(const std::shared_ptr<IMessage>& message) override {
    const std::string text = test::TextOf(message);
    {
      const std::lock_guard lock(FLock);
      auto& entry = FReceived[text];
      ++entry.Count;
      if (message->GetJMSRedelivered()) ++entry.Redelivered;
    }
    if (FAcknowledge) message->Acknowledge();
  }
  struct TEntry {
    int Count = 0;
    int Redelivered = 0;
  };
  std::map<std::string, TEntry> Received() const {
    const std::lock_guard lock(FLock);
    return FReceived;
  }
  bool HasAll(const std::set<std::string>& texts) const {
    const std::lock_guard lock(FLock);
    for (const std::string& text : texts) {
      if (!FReceived.contains(text)) return false;
    }
    return true;
  }

 private:
  const bool FAcknowledge;
  mutable std::mutex FLock;
  std::map<std::string, TEntry> FReceived;
};

// A started connection of Url with its link events watched and one consumer of QueueName whose
// listener acknowledges what it receives.
struct TWatchedConsumer {
  TWatchedConsumer(const std::string& url, const std::string& queueName, TAcknowledgeMode mode)
      : Connection(test::Factory(url)->CreateConnection()),
        Events(Watch(Connection)),
        Listener(std::make_shared<TAcknowledgingListener>(mode != amAutoAcknowledge)) {
    Connection->Start();
    Session = Connection->CreateSession(false, mode);
    Queue = Session->CreateQueue(queueName);
    Consumer = Session->CreateConsumer(Queue);
    Consumer->SetMessageListener(Listener);
  }
  ~TWatchedConsumer() { Connection->Close(); }
  TWatchedConsumer(const TWatchedConsumer&) = delete;
  TWatchedConsumer& operator=(const TWatchedConsumer&) = delete;

  std::shared_ptr<IConnection> Connection;
  std::shared_ptr<TLinkEvents> Events;
  std::shared_ptr<ISession> Session;
  std::shared_ptr<IQueue> Queue;
  std::shared_ptr<IMessageConsumer> Consumer;
  std::shared_ptr<TAcknowledgingListener> Listener;
};

#ifndef KORVAN_RECONNECT_MESSAGES
#define KORVAN_RECONNECT_MESSAGES 20000
#endif

constexpr int RestartPort = 61616;
constexpr char QuickRetries[] = "initialReconnectDelay=10&maxReconnectDelay=100";

std::string FailoverOf(const std::vector<std::string>& members, const std::string& options) {
  std::string url = "failover:(";
  for (std::size_t i = 0; i < members.size(); ++i) url += (i ? "," : "") + members[i];
  return url + ")?" + options;
}

// Every persistent message whose Send returned arrives at least once, through three kills of the
// broker while four threads send and a client-acknowledge consumer receives. A message the
// consumer had and could not acknowledge before a kill comes again marked redelivered; a SEND
// the broker had stored when its RECEIPT was lost is stored twice (STOMP has no way to tell the
// broker it is the same message), so a copy or two may come unmarked.
TEST(ReconnectBroker, PersistentSendsSurviveKillsAndRestartsOfTheBroker) {
  OwnBroker broker("restart", RestartPort, {.Persistent = true, .NetworkTo = {}});
  ASSERT_TRUE(broker.Start());
  const std::string url = FailoverOf({broker.Url()}, QuickRetries);
  const std::string queueName = test::OwnName("kill-restart");

  const TWatchedConsumer consumer(url, queueName, amClientAcknowledge);
  const auto& listener = consumer.Listener;
  const auto& consumerEvents = consumer.Events;

  const auto producerConnection = test::Factory(url)->CreateConnection();
  const auto producerEvents = Watch(producerConnection);
  producerConnection->Start();

  constexpr int Threads = 4;
  constexpr int PerThread = KORVAN_RECONNECT_MESSAGES / Threads;
  std::mutex sentLock;
  std::set<std::string> sent;
  std::atomic<int> attempted{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < Threads; ++t) {
    producers.emplace_back([&, t] {
      const auto session = producerConnection->CreateSession(false, amAutoAcknowledge);
      const auto producer = session->CreateProducer(session->CreateQueue(queueName));
      producer->SetDeliveryMode(dmPersistent);
      for (int i = 0; i < PerThread; ++i) {
        const std::string text = std::to_string(t) + "-" + std::to_string(i);
        ++attempted;
        try {
          producer->Send(session->CreateTextMessage(text));
          const std::lock_guard lock(sentLock);
          sent.insert(text);
        } catch (const EMQException&) {
          ++failed;  // told it was not sent: not counted
        }
      }
    });
  }
  // Three kills spread over the run; each restart keeps the store.
  for (int kill = 1; kill <= 3; ++kill) {
    ASSERT_TRUE(WaitFor([&] { return attempted >= kill * Threads * PerThread / 4; }, 120s));
    ASSERT_TRUE(broker.Kill());
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(broker.Start(true));
  }
  for (std::thread& producer : producers) producer.join();

  std::set<std::string> confirmed;
  {
    const std::lock_guard lock(sentLock);
    confirmed = sent;
  }
  EXPECT_TRUE(WaitFor([&] { return listener->HasAll(confirmed); }, 120s));
  const auto received = listener->Received();
  int lost = 0;
  int duplicates = 0;
  int duplicatesMarked = 0;
  for (const std::string& text : confirmed) {
    const auto it = received.find(text);
    if (it == received.end()) {
      ++lost;
      continue;
    }
    if (it->second.Count > 1) {
      ++duplicates;
      if (it->second.Redelivered > 0) ++duplicatesMarked;
    }
  }
  EXPECT_EQ(lost, 0) << "of " << confirmed.size() << " confirmed sends";
  // Unmarked copies can only be SENDs made twice: at most the one in flight of each thread at
  // each kill.
  EXPECT_LE(duplicates - duplicatesMarked, Threads * 3);
  EXPECT_GE(confirmed.size(), static_cast<std::size_t>(Threads * PerThread - failed));
  // Both connections rode through every kill; none was given up.
  EXPECT_GE(consumerEvents->Resumed(), 3);
  EXPECT_GE(producerEvents->Resumed(), 3);
  EXPECT_TRUE(consumerEvents->Exceptions().empty())
      << ::testing::PrintToString(consumerEvents->Exceptions());
  EXPECT_TRUE(producerEvents->Exceptions().empty())
      << ::testing::PrintToString(producerEvents->Exceptions());
  std::cout << "[ figures  ] confirmed " << confirmed.size() << ", failed sends " << failed
            << ", duplicates " << duplicates << " (" << duplicatesMarked
            << " marked redelivered)\n";
  producerConnection->Close();
}

// A frozen broker keeps its connections open and says nothing: heart-beats alone tell, within
// twice the broker's interval plus a second; once it goes on, the consumer receives again.
TEST(ReconnectBroker, AFrozenBrokerIsNoticedByHeartbeatsAndTheConsumerResumes) {
  OwnBroker broker("restart", RestartPort);
  ASSERT_TRUE(broker.Start());
  const std::string queueName = test::OwnName("frozen");
  const TWatchedConsumer consumer(
      FailoverOf({broker.Url("connect.heart-beat=0,500")}, QuickRetries), queueName,
      amAutoAcknowledge);
  const auto& events = consumer.Events;
  const auto& listener = consumer.Listener;

  ASSERT_TRUE(broker.Pause());
  const auto paused = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return events->Interrupted() == 1; }, 10s));
  const auto noticed = events->LastInterrupted() - paused;
  // 2 x 500 ms + 1 s, with a listen slice and the scheduler's leeway.
  EXPECT_LT(noticed, 2000ms + 1000ms)
      << std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count() << " ms";
  ASSERT_TRUE(broker.Resume());
  ASSERT_TRUE(WaitFor([&] { return events->Resumed() == 1; }, 30s));
  test::SendTexts(consumer.Queue, {"after"}, broker.Url());
  EXPECT_TRUE(WaitFor([&] { return listener->HasAll({"after"}); }));
  EXPECT_TRUE(events->Exceptions().empty()) << ::testing::PrintToString(events->Exceptions());
}

// A consumer of a network of two brokers moves to the second when the first dies, and keeps
// receiving what is sent to either.
TEST(ReconnectBroker, AConsumerMovesToTheSecondBrokerOfANetwork) {
  constexpr int PortA = 61617;
  constexpr int PortB = 61618;
  const test::OwnBrokerOptions network{.Persistent = false, .NetworkTo = {PortA, PortB}};
  OwnBroker a("netA", PortA, network);
  OwnBroker b("netB", PortB, network);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  const std::string queueName = test::OwnName("network-move");
  const TWatchedConsumer consumer(
      FailoverOf({a.Url(), b.Url()}, std::string(QuickRetries) + "&randomize=false"), queueName,
      amAutoAcknowledge);
  const auto& events = consumer.Events;
  const auto& listener = consumer.Listener;

  test::SendTexts(consumer.Queue, {"to A"}, a.Url());
  ASSERT_TRUE(WaitFor([&] { return listener->HasAll({"to A"}); }));
  ASSERT_TRUE(a.Kill());
  ASSERT_TRUE(WaitFor([&] { return events->Resumed() == 1; }, 30s));
  EXPECT_EQ(events->LastResumedURL(), b.Url());
  test::SendTexts(consumer.Queue, {"to B"}, b.Url());
  EXPECT_TRUE(WaitFor([&] { return listener->HasAll({"to B"}); }));
  EXPECT_TRUE(events->Exceptions().empty()) << ::testing::PrintToString(events->Exceptions());
}

}  // namespace
}  // namespace korvan
