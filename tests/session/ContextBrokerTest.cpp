// The context against the real ActiveMQ on loopback: a context made by the connection factory
// sends with its producer's properties and delivers to its consumer's listener.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/session/SessionBrokerSupport.h"
#include "tests/support/WaitFor.h"

namespace korvan {
namespace {

using namespace std::chrono_literals;
using test::TRecordingListener;

TEST(ContextBroker, ListenerGetsTheTextAndThePropertyOfTheContextsProducer) {
  const auto context = test::Factory()->CreateContext();
  const auto topic = context->CreateTopic(test::OwnName("context"));
  const auto consumer = context->CreateConsumer(topic);
  const auto listener = std::make_shared<TRecordingListener>();
  consumer->SetMessageListener(listener);

  const auto producer = context->CreateProducer();
  producer->SetProperty("origin", std::string("context-test"));
  producer->SetProperty("attempt", int32_t{3});
  producer->Send(topic, "hello through the context");

  ASSERT_TRUE(test::WaitFor([&] { return listener->Count() >= 1; }, 10s));
  const auto message = listener->Messages()[0];
  EXPECT_EQ(test::TextOf(message), "hello through the context");
  EXPECT_EQ(message->GetStringProperty("origin"), "context-test");
  EXPECT_EQ(message->GetIntProperty("attempt"), 3);
  const auto destination = std::dynamic_pointer_cast<ITopic>(message->GetJMSDestination());
  ASSERT_NE(destination, nullptr);
  EXPECT_EQ(destination->GetTopicName(), topic->GetTopicName());
  context->Close();
  EXPECT_EQ(listener->Count(), 1u);
}

}  // namespace
}  // namespace korvan
