// Consumers against the scripted loopback broker: closing, synchronous receives (also several
// consumers sharing one connection) and the routing of messages to listeners.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRStrings.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/support/ErrorText.h"

namespace korvan {
namespace {

using test::CommandsOf;
using test::ErrorText;
using test::ExpectCommand;
using test::HeaderList;
using test::MessageFrame;
using test::Script;
using test::TRecordingListener;
using test::TScriptedConnection;
using test::TSetup;
using test::WithCommand;
using Commands = std::vector<std::string>;

TEST(ConsumerClose, EveryCloseUnsubscribesAndReceivingEnds) {
  TScriptedConnection t;
  t.Connection->Start();
  const auto session = t.Connection->CreateSession(amAutoAcknowledge);
  const auto consumer = session->CreateConsumer(session->CreateQueue("q"), "a = 1");
  consumer->Close();
  consumer->Close();

  const auto frames = t.FramesBeforeSentinel();
  ASSERT_EQ(CommandsOf(frames), (Commands{"CONNECT", "SUBSCRIBE", "UNSUBSCRIBE", "UNSUBSCRIBE"}));
  const HeaderList unsubscribe{{"id", frames[1].Header("id")}};
  EXPECT_EQ(frames[2].Headers(), unsubscribe);
  EXPECT_EQ(frames[3].Headers(), unsubscribe);

  EXPECT_EQ(ErrorText<EIllegalStateException>([&] { (void)consumer->Receive(100); }),
            SConsumerClosed);
  EXPECT_EQ(ErrorText<EIllegalStateException>([&] { (void)consumer->ReceiveNoWait(); }),
            SConsumerClosed);
  EXPECT_EQ(consumer->GetMessageSelector(), "a = 1");
}

TEST(ConsumerReceive, NothingOrAnotherFrameGivesNullptr) {
  std::atomic<bool> release{false};
  TScriptedConnection t(TSetup().Steps([&release](Script& s) {
    s.Do([&release](test::Connection& c) {
      const std::string id = ExpectCommand(c, "SUBSCRIBE").Header("id");
      if (!c.WaitUntil([&] { return release.load(); }, test::DefaultWait)) c.Fail("not released");
      c.Send(test::BuildFrame("RECEIPT", {{"receipt-id", "r-1"}}));
      c.Send(MessageFrame(id, "m-1"));
    });
  }));
  t.Connection->Start();
  const auto session = t.Connection->CreateSession(amAutoAcknowledge);
  const auto consumer = session->CreateConsumer(session->CreateQueue("q"));
  EXPECT_EQ(consumer->Receive(5), nullptr);
  release = true;
  // The RECEIPT is the frame the first receive reads; the message waits for the next one.
  EXPECT_EQ(consumer->Receive(5000), nullptr);
  const auto message = consumer->Receive(5000);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->GetJMSMessageID(), "m-1");
  EXPECT_EQ(t.Broker.Errors(), "");
}

TEST(ConsumerReceive, RefusedWhileTheReceiveThreadRuns) {
  TScriptedConnection t;
  t.Connection->Start();
  const auto session = t.Connection->CreateSession(amAutoAcknowledge);
  const auto listening = session->CreateConsumer(session->CreateQueue("a"));
  const auto plain = session->CreateConsumer(session->CreateQueue("b"));
  listening->SetMessageListener(std::make_shared<TRecordingListener>());
  for (const auto& consumer : {listening, plain}) {
    EXPECT_EQ(ErrorText<EIllegalStateException>([&] { (void)consumer->Receive(100); }),
              SReceiveWithListener);
    EXPECT_EQ(ErrorText<EIllegalStateException>([&] { (void)consumer->ReceiveNoWait(); }),
              SReceiveWithListener);
  }
}

// Two synchronous consumers A and B on one session; the broker sends two messages for B.
struct TTwoConsumers {
  explicit TTwoConsumers(const std::string& urlSuffix = {})
      : T(TSetup().UrlSuffix(urlSuffix).Steps([](Script& s) {
          s.Do([](test::Connection& c) {
            (void)ExpectCommand(c, "SUBSCRIBE");
            const std::string b = ExpectCommand(c, "SUBSCRIBE").Header("id");
            c.Send(MessageFrame(b, "m-1"));
            c.Send(MessageFrame(b, "m-2"));
          });
        })) {
    T.Connection->Start();
    Session = T.Connection->CreateSession(amAutoAcknowledge);
    A = Session->CreateConsumer(Session->CreateQueue("a"));
    B = Session->CreateConsumer(Session->CreateQueue("b"));
    const auto subscribes = WithCommand(T.Frames(3), "SUBSCRIBE");
    EXPECT_EQ(subscribes.size(), 2u);
    if (subscribes.size() == 2) {
      AID = subscribes[0].Header("id");
      BID = subscribes[1].Header("id");
    }
  }

  TScriptedConnection T;
  std::shared_ptr<ISession> Session;
  std::shared_ptr<IMessageConsumer> A, B;
  std::string AID, BID;
};

TEST(ConsumerReceive, MessageOfAnotherConsumerWaitsForIt) {
  TTwoConsumers t;
  EXPECT_EQ(ErrorText<EIllegalStateException>([&] { (void)t.A->Receive(5000); }),
            Format(SUnexpectedSubscription, t.BID.c_str(), t.AID.c_str()));
  // Kept, not lost: B gets it before the next frame from the socket.
  const auto first = t.B->Receive(5000);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetJMSMessageID(), "m-1");
  const auto second = t.B->Receive(5000);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->GetJMSMessageID(), "m-2");
  EXPECT_EQ(t.T.Broker.Errors(), "");
}

TEST(ConsumerReceive, WithoutSubscriptionCheckTheReaderTakesIt) {
  TTwoConsumers t("?message.subscription_check=false");
  const auto message = t.A->Receive(5000);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->GetJMSMessageID(), "m-1");
  EXPECT_EQ(std::dynamic_pointer_cast<ISubscriptionID>(message)->GetSubscriptionID(), t.BID);
  const auto next = t.B->Receive(5000);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->GetJMSMessageID(), "m-2");
}

TEST(ConsumerListener, GetsItsMessagesAndUnknownSubscriptionsAreDropped) {
  TScriptedConnection t(TSetup().Steps([](Script& s) {
    s.Do([](test::Connection& c) {
      const std::string id = ExpectCommand(c, "SUBSCRIBE").Header("id");
      c.Send(MessageFrame("unknown", "m-0"));
      c.Send(MessageFrame(id, "m-1", {{"x-a", "1"}}));
    });
  }));
  t.Connection->Start();
  const auto session = t.Connection->CreateSession(amAutoAcknowledge);
  const auto consumer = session->CreateConsumer(session->CreateQueue("q"));
  const auto listener = std::make_shared<TRecordingListener>();
  consumer->SetMessageListener(listener);

  ASSERT_TRUE(listener->WaitForMessages(1));
  const std::string id = WithCommand(t.Frames(2), "SUBSCRIBE").at(0).Header("id");
  // Frames are dispatched in order: once m-1 is there, m-0 was already dropped.
  const auto messages = listener->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]->GetJMSMessageID(), "m-1");
  EXPECT_EQ(messages[0]->GetStringProperty("subscription"), "");
  EXPECT_EQ(messages[0]->GetStringProperty("x-a"), "1");
  EXPECT_EQ(std::dynamic_pointer_cast<ISubscriptionID>(messages[0])->GetSubscriptionID(), id);
  EXPECT_EQ(t.Broker.Errors(), "");
}

}  // namespace
}  // namespace korvan
