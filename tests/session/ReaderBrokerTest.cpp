// One reader per connection, against the real ActiveMQ on loopback: while a connection is started
// its receive thread alone reads the socket and hands each MESSAGE to its consumer's listener or
// the consumer's own queue, and each RECEIPT to its wait. So persistent sends succeed while
// messages of a synchronous consumer arrive unreceived, also from several threads at once; a
// listener and a synchronous receive share a connection; a browser sees only its own queue's
// messages; what waits in a closed consumer's queue is redelivered by the broker; and messages
// that waited (connection stopped, or consumer without a listener) reach the listener later.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "korvan/messages/KRQueue.h"
#include "tests/session/SessionBrokerSupport.h"
#include "tests/support/ErrorText.h"
#include "tests/support/WaitFor.h"

namespace korvan {
namespace {

using namespace std::chrono_literals;
using test::DrainTexts;
using test::ErrorText;
using test::Factory;
using test::OpenSession;
using test::OwnName;
using test::SendTexts;
using test::TextOf;
using test::TRecordingListener;
using TTexts = std::vector<std::string>;

/// Prefix1 ... PrefixCount.
TTexts Numbered(const std::string& prefix, int count) {
  TTexts texts;
  for (int i = 1; i <= count; ++i) texts.push_back(prefix + std::to_string(i));
  return texts;
}

/// The what() texts of exceptions caught on worker threads.
class TFailures {
 public:
  void Add(const std::string& who, const std::exception& error) {
    const std::lock_guard lock(FLock);
    FTexts.push_back(who + ": " + error.what());
  }
  [[nodiscard]] TTexts Texts() const {
    const std::lock_guard lock(FLock);
    return FTexts;
  }

 private:
  mutable std::mutex FLock;
  TTexts FTexts;
};

// --- Receipts beside unreceived messages --------------------------------------------------------

// The consumer's 50 messages arrive while nobody receives: the receipt of each persistent send
// must not be confused with them, nor may they be lost to the send's wait.
TEST(ReaderBroker, PersistentSendsSucceedWhileASynchronousConsumersMessagesWait) {
  const auto waiting = std::make_shared<TKRQueue>(OwnName("waiting"));
  const auto sent = std::make_shared<TKRQueue>(OwnName("sent"));
  const TTexts waitingTexts = Numbered("waiting", 50);
  SendTexts(waiting, waitingTexts);

  const auto factory = Factory();
  const auto open = OpenSession(*factory);
  const auto consumer = open.Session->CreateConsumer(waiting);
  const auto producer = open.Session->CreateProducer(sent);
  producer->SetDeliveryMode(dmPersistent);
  const TTexts sentTexts = Numbered("sent", 5);
  for (const std::string& text : sentTexts) {
    EXPECT_EQ(
        ErrorText<std::exception>([&] { producer->Send(open.Session->CreateTextMessage(text)); }),
        "<no exception>")
        << text;
  }
  EXPECT_EQ(DrainTexts(*consumer, 1000, 100), waitingTexts);

  const auto check = OpenSession(*factory);
  EXPECT_EQ(DrainTexts(*check.Session->CreateConsumer(sent), 1000, 10), sentTexts);
  check.Connection->Close();
  open.Connection->Close();
}

// Four threads wait for receipts at once on one socket while another connection keeps feeding
// the queue of a synchronous consumer of the first: every receipt reaches its own wait, every
// fed message its consumer, once.
TEST(ReaderBroker, ConcurrentPersistentSendsSucceedWhileMessagesStreamToASynchronousConsumer) {
  constexpr int Senders = 4;
  constexpr int SendsEach = 50;
  constexpr int MaxFed = 2000;
  const auto fedQueue = std::make_shared<TKRQueue>(OwnName("fed"));
  const auto sentQueue = std::make_shared<TKRQueue>(OwnName("sent"));
  const auto factory = Factory();
  const auto open = OpenSession(*factory);
  const auto consumer = open.Session->CreateConsumer(fedQueue);

  TFailures failures;
  std::atomic<int> fedSoFar{0};
  std::atomic<bool> feederDone{false};
  std::atomic<int> sendersRunning{Senders};
  TTexts expectedSent;
  for (int t = 0; t < Senders; ++t) {
    for (const std::string& text : Numbered("t" + std::to_string(t) + "-", SendsEach)) {
      expectedSent.push_back(text);
    }
  }

  // Declared after everything they use: joined first if an exception leaves the test.
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    try {
      const auto feeding = OpenSession(*factory);
      const auto producer = feeding.Session->CreateProducer(fedQueue);
      producer->SetDeliveryMode(dmPersistent);
      while (fedSoFar < MaxFed && sendersRunning > 0) {
        producer->Send(feeding.Session->CreateTextMessage("fed" + std::to_string(fedSoFar + 1)));
        ++fedSoFar;
      }
      feeding.Connection->Close();
    } catch (const std::exception& error) {
      failures.Add("feeder", error);
    }
    feederDone = true;
  });
  // The senders begin once the stream flows.
  EXPECT_TRUE(test::WaitFor([&] { return fedSoFar >= 10 || feederDone; }, 10s));
  for (int t = 0; t < Senders; ++t) {
    threads.emplace_back([&, t] {
      try {
        const auto session = open.Connection->CreateSession(amAutoAcknowledge);
        const auto producer = session->CreateProducer(sentQueue);
        producer->SetDeliveryMode(dmPersistent);
        for (const std::string& text : Numbered("t" + std::to_string(t) + "-", SendsEach)) {
          producer->Send(session->CreateTextMessage(text));
        }
      } catch (const std::exception& error) {
        failures.Add("sender " + std::to_string(t), error);
      }
      --sendersRunning;
    });
  }

  TTexts received;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (feederDone && received.size() >= static_cast<std::size_t>(fedSoFar.load())) break;
    if (const auto message = consumer->Receive(100)) received.push_back(TextOf(message));
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failures.Texts(), TTexts{});
  EXPECT_EQ(received, Numbered("fed", fedSoFar));
  EXPECT_EQ(consumer->Receive(200), nullptr);  // nothing twice

  const auto check = OpenSession(*factory);
  TTexts sent =
      DrainTexts(*check.Session->CreateConsumer(sentQueue), 1000, 2 * expectedSent.size());
  std::sort(sent.begin(), sent.end());
  std::sort(expectedSent.begin(), expectedSent.end());
  EXPECT_EQ(sent, expectedSent);
  check.Connection->Close();
  open.Connection->Close();
}

// --- Listeners and synchronous receives on one connection ---------------------------------------

TEST(ReaderBroker, AListenerOfOneSessionAndAReceiveOfAnotherEachGetTheirOwnMessages) {
  const auto factory = Factory();
  const auto open = OpenSession(*factory);
  const auto receiving = open.Connection->CreateSession(amAutoAcknowledge);
  const auto queueA = open.Session->CreateQueue(OwnName("a"));
  const auto queueB = receiving->CreateQueue(OwnName("b"));
  const auto listener = std::make_shared<TRecordingListener>();
  open.Session->CreateConsumer(queueA)->SetMessageListener(listener);
  const auto consumerB = receiving->CreateConsumer(queueB);

  const TTexts textsA = Numbered("a", 3);
  const TTexts textsB = Numbered("b", 3);
  SendTexts(queueA, textsA);
  SendTexts(queueB, textsB);

  TTexts receivedB;
  for (std::size_t i = 0; i < textsB.size(); ++i) {
    receivedB.push_back(TextOf(consumerB->Receive(2000)));
  }
  EXPECT_EQ(receivedB, textsB);
  EXPECT_TRUE(test::WaitFor([&] { return listener->Count() >= textsA.size(); }, 5s));
  EXPECT_EQ(listener->Texts(), textsA);
  EXPECT_EQ(consumerB->Receive(200), nullptr);
  open.Connection->Close();
}

// --- Browsing beside a consumer -----------------------------------------------------------------

// The consumer's messages are waiting when the browser subscribes, so they arrive interleaved
// with the browsed ones.
TEST(ReaderBroker, ABrowserEnumeratesOnlyItsQueueWhileAConsumerOfTheConnectionGetsItsOwn) {
  const std::string browsedName = OwnName("browsed");
  const auto consumed = std::make_shared<TKRQueue>(OwnName("consumed"));
  const TTexts browsedTexts = Numbered("browsed", 10);
  const TTexts consumedTexts = Numbered("consumed", 50);
  SendTexts(std::make_shared<TKRQueue>(browsedName), browsedTexts);
  SendTexts(consumed, consumedTexts);

  const auto factory = Factory();
  const auto open = OpenSession(*factory);
  const auto consumer = open.Session->CreateConsumer(consumed);
  const auto enumeration = open.Session->CreateBrowser(browsedName)->GetEnumeration();
  TTexts browsed;
  for (std::size_t i = 0; i <= browsedTexts.size(); ++i) {
    const auto message = enumeration->NextElement();
    if (!message) break;
    browsed.push_back(TextOf(message));
  }
  EXPECT_EQ(browsed, browsedTexts);
  // The nullptr above was the end, not a pause: nothing more comes.
  EXPECT_EQ(ErrorText<EMQException>([&] { (void)enumeration->NextElement(); }), "No more elements");
  EXPECT_EQ(DrainTexts(*consumer, 1000, 100), consumedTexts);
  open.Connection->Close();
}

// --- Client acknowledgement ---------------------------------------------------------------------

// Messages still in a closed consumer's own queue were never handed out nor acknowledged: the
// broker gives them to the next consumer. The broker confirms the UNSUBSCRIBE, so they are free
// when Close returns; that receipt comes after the waiting messages and must reach its wait.
TEST(ReaderBroker, WhatWaitedUnacknowledgedInAClosedConsumersQueueGoesToTheNextConsumer) {
  const auto queue = std::make_shared<TKRQueue>(OwnName("clientack"));
  const TTexts texts = Numbered("m", 5);
  SendTexts(queue, texts);

  const auto factory = Factory(test::BrokerUrl("unsubscribe.receipt=true"));
  const auto first = OpenSession(*factory, amClientAcknowledge);
  const auto consumer = first.Session->CreateConsumer(queue);
  const auto message = consumer->Receive(5000);
  ASSERT_EQ(TextOf(message), "m1");
  message->Acknowledge();
  EXPECT_EQ(ErrorText<std::exception>([&] { consumer->Close(); }), "<no exception>");

  const auto next = OpenSession(*factory);
  EXPECT_EQ(DrainTexts(*next.Session->CreateConsumer(queue), 1000, 10),
            TTexts(texts.begin() + 1, texts.end()));
  next.Connection->Close();
  first.Connection->Close();
}

// --- Stop and start -----------------------------------------------------------------------------

struct StoppedSendCase {
  const char* Name;
  bool FromStoppedConnection;
};

void PrintTo(const StoppedSendCase& c, std::ostream* os) { *os << c.Name; }

class ReaderBrokerStopped : public testing::TestWithParam<StoppedSendCase> {};

// Sent persistently by the stopped connection itself, the messages come back while receipt
// waits read the socket (no receive thread runs): they wait in the consumer's queue too.
TEST_P(ReaderBrokerStopped, AStoppedConnectionDeliversNothingToItsListenerUntilStartedAgain) {
  const auto factory = Factory();
  const auto open = OpenSession(*factory);
  const auto queue = open.Session->CreateQueue(OwnName("stopped"));
  const auto listener = std::make_shared<TRecordingListener>();
  const auto consumer = open.Session->CreateConsumer(queue);
  consumer->SetMessageListener(listener);

  open.Connection->Stop();
  const TTexts texts = Numbered("s", 3);
  if (GetParam().FromStoppedConnection) {
    const auto producer = open.Session->CreateProducer(queue);
    producer->SetDeliveryMode(dmPersistent);
    for (const std::string& text : texts) {
      EXPECT_EQ(
          ErrorText<std::exception>([&] { producer->Send(open.Session->CreateTextMessage(text)); }),
          "<no exception>")
          << text;
    }
  } else {
    SendTexts(queue, texts);
  }
  EXPECT_FALSE(test::WaitFor([&] { return listener->Count() > 0; }, 500ms));

  open.Connection->Start();
  EXPECT_TRUE(test::WaitFor([&] { return listener->Count() >= texts.size(); }, 5s));
  EXPECT_EQ(listener->Texts(), texts);
  open.Connection->Close();
}

INSTANTIATE_TEST_SUITE_P(ActiveMQ, ReaderBrokerStopped,
                         testing::Values(StoppedSendCase{"FromAnotherConnection", false},
                                         StoppedSendCase{"FromTheStoppedConnection", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ReaderBroker, MessagesThatWaitedForAConsumerWithoutListenerReachTheListenerSetLater) {
  const auto factory = Factory();
  const auto open = OpenSession(*factory);
  const auto queue = open.Session->CreateQueue(OwnName("later"));
  const auto marker = open.Session->CreateQueue(OwnName("marker"));
  const auto consumer = open.Session->CreateConsumer(queue);
  const auto markerConsumer = open.Session->CreateConsumer(marker);

  const TTexts texts = Numbered("w", 3);
  SendTexts(queue, texts);
  SendTexts(marker, {"after"});
  // Sent after the others and received: the others have come too and wait in their queue.
  ASSERT_EQ(TextOf(markerConsumer->Receive(5000)), "after");

  const auto listener = std::make_shared<TRecordingListener>();
  consumer->SetMessageListener(listener);
  EXPECT_TRUE(test::WaitFor([&] { return listener->Count() >= texts.size(); }, 5s));
  EXPECT_EQ(listener->Texts(), texts);
  open.Connection->Close();
}

}  // namespace
}  // namespace korvan
