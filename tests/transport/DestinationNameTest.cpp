// The ActiveMQ transport's STOMP destination names, both ways, without a connection: queue and
// topic names split at commas into composite destinations (blanks belong to the name), the
// temporary kinds by their "ID:" prefix, and the prefixes a MESSAGE's destination may carry.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "korvan/messages/KRQueue.h"
#include "korvan/messages/KRTopic.h"
#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRStrings.h"
#include "korvan/transport/KRMQTransportActiveMQ.h"
#include "tests/support/ErrorText.h"

namespace korvan {
namespace {

using test::ErrorText;

// A destination of a kind the transport does not know.
class TUnknownKindDestination final : public IDestination {
 public:
  [[nodiscard]] TDestinationType GetDestinationType() const override {
    return static_cast<TDestinationType>(7);
  }
  void SetDestinationType(TDestinationType /*value*/) override {}
};

TEST(TransportDestinationName, NameOfEachKind) {
  struct Case {
    std::shared_ptr<IDestination> destination;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, ""},
      {std::make_shared<TKRQueue>("a"), "/queue/a"},
      {std::make_shared<TKRQueue>("a,b"), "/queue/a,/queue/b"},
      // Blanks belong to the name: only a comma separates destinations.
      {std::make_shared<TKRQueue>("a b"), "/queue/a b"},
      {std::make_shared<TKRQueue>("order events"), "/queue/order events"},
      {std::make_shared<TKRQueue>("a\tb\nc"), "/queue/a\tb\nc"},
      {std::make_shared<TKRQueue>("a b,c d"), "/queue/a b,/queue/c d"},
      {std::make_shared<TKRQueue>("say \"hi\""), "/queue/say \"hi\""},  // a quote inside a part
      // Blanks around a part are dropped, as ActiveMQ drops them itself.
      {std::make_shared<TKRQueue>("  a ,\tb  "), "/queue/a,/queue/b"},
      {std::make_shared<TKRQueue>(" order events "), "/queue/order events"},
      {std::make_shared<TKRQueue>("a,,b"), "/queue/a,/queue/,/queue/b"},
      {std::make_shared<TKRQueue>("\"a b\",c"), "/queue/a b,/queue/c"},
      {std::make_shared<TKRQueue>("\"x,y\""), "/queue/x,y"},
      {std::make_shared<TKRQueue>(" \"x,y\" , z"), "/queue/x,y,/queue/z"},
      {std::make_shared<TKRQueue>("\" padded \""), "/queue/ padded "},
      {std::make_shared<TKRQueue>("\"say \"\"hi\"\"\""), "/queue/say \"hi\""},
      {std::make_shared<TKRQueue>("\"a,b\" c"), "/queue/a,b c"},  // the rest joins the quoted part
      {std::make_shared<TKRQueue>("\"open"), "/queue/open"},      // quote never closed
      // Every comma separates two parts, a trailing one too.
      {std::make_shared<TKRQueue>("a,"), "/queue/a,/queue/"},
      {std::make_shared<TKRQueue>("a, "), "/queue/a,/queue/"},
      {std::make_shared<TKRQueue>(",a"), "/queue/,/queue/a"},
      {std::make_shared<TKRQueue>(""), ""},                                  // no part at all
      {std::make_shared<TKRQueue>(" \t"), ""},                               // nor here
      {std::make_shared<TKRQueue>(std::string("a b\0c", 5)), "/queue/a b"},  // ends at a NUL
      {std::make_shared<TKRQueue>("x?consumer.prefetchSize=1"), "/queue/x?consumer.prefetchSize=1"},
      {std::make_shared<TKRTopic>("t"), "/topic/t"},
      {std::make_shared<TKRTopic>("a,b"), "/topic/a,/topic/b"},
      {std::make_shared<TKRTopic>("\"a b\""), "/topic/a b"},
      {std::make_shared<TKRTopic>("Coffee break"), "/topic/Coffee break"},
      {std::make_shared<TKRTopic>("Caf\u00e9 & Bar/2"), "/topic/Caf\u00e9 & Bar/2"},
      {std::make_shared<TKRTopic>("a b,c"), "/topic/a b,/topic/c"},
      {std::make_shared<TKRTemporaryQueue>("ID:abc"), "/remote-temp-queue/ID:abc"},
      {std::make_shared<TKRTemporaryQueue>("x"), "/temp-queue/x"},
      {std::make_shared<TKRTemporaryQueue>("id:abc"), "/temp-queue/id:abc"},
      {std::make_shared<TKRTemporaryQueue>("a,b"), "/temp-queue/a,b"},  // never split
      {std::make_shared<TKRTemporaryTopic>(" a b "), "/temp-topic/ a b "},
      {std::make_shared<TKRTemporaryTopic>("ID:t-1"), "/remote-temp-topic/ID:t-1"},
      {std::make_shared<TKRTemporaryTopic>("t"), "/temp-topic/t"},
  };
  const TKRMQTransportActiveMQ transport;
  for (const Case& c : cases) {
    EXPECT_EQ(transport.GetDestinationName(c.destination), c.expected) << c.expected;
  }
  EXPECT_EQ(ErrorText<EMQException>([&] {
              (void)transport.GetDestinationName(std::make_shared<TUnknownKindDestination>());
            }),
            SGetDestinationName);
}

TEST(TransportDestinationName, DestinationFromEachPrefix) {
  enum class Kind { None, Queue, Topic, TemporaryQueue, TemporaryTopic };
  struct Case {
    std::string name;
    Kind kind;
    std::string destinationName;
  };
  const Case cases[] = {
      {"/topic/t", Kind::Topic, "t"},
      {"/queue/q", Kind::Queue, "q"},
      {"/queue/a,b", Kind::Queue, "a,b"},
      {"/queue/order events", Kind::Queue, "order events"},
      {"/topic/Coffee break", Kind::Topic, "Coffee break"},
      {"/queue/", Kind::Queue, ""},
      {"/remote-temp-queue/ID:abc", Kind::TemporaryQueue, "ID:abc"},
      {"/remote-temp-topic/ID:t-1", Kind::TemporaryTopic, "ID:t-1"},
      {"/temp-queue/x", Kind::None, ""},
      {"/temp-topic/x", Kind::None, ""},
  };
  const TKRMQTransportActiveMQ transport;
  for (const Case& c : cases) {
    const std::shared_ptr<IDestination> destination =
        transport.CreateDestinationFromStompName(c.name);
    const auto queue = std::dynamic_pointer_cast<IQueue>(destination);
    const auto topic = std::dynamic_pointer_cast<ITopic>(destination);
    switch (c.kind) {
      case Kind::None:
        EXPECT_EQ(destination, nullptr) << c.name;
        continue;
      case Kind::Queue:
      case Kind::TemporaryQueue:
        ASSERT_NE(queue, nullptr) << c.name;
        EXPECT_EQ(queue->GetQueueName(), c.destinationName) << c.name;
        EXPECT_EQ(queue->GetDestinationType(), c.kind == Kind::Queue ? dtQueue : dtTemporaryQueue)
            << c.name;
        break;
      case Kind::Topic:
      case Kind::TemporaryTopic:
        ASSERT_NE(topic, nullptr) << c.name;
        EXPECT_EQ(topic->GetTopicName(), c.destinationName) << c.name;
        EXPECT_EQ(topic->GetDestinationType(), c.kind == Kind::Topic ? dtTopic : dtTemporaryTopic)
            << c.name;
        break;
    }
    // Every destination a broker can name comes back as the same STOMP name.
    if (c.name != "/queue/a,b" && c.name != "/queue/") {
      EXPECT_EQ(transport.GetDestinationName(destination), c.name);
    }
  }
}

TEST(TransportDestinationName, UnknownPrefixIsRefused) {
  const TKRMQTransportActiveMQ transport;
  for (const std::string name :
       {"", "/queue", "queue/a", "/Queue/a", "/temp-queue", " /queue/a", "/remote-temp-queue"}) {
    EXPECT_EQ(
        ErrorText<EMQException>([&] { (void)transport.CreateDestinationFromStompName(name); }),
        Format(SCreateDestinationFailed, name.c_str()))
        << name;
  }
}

}  // namespace
}  // namespace korvan
