#pragma once
// A durable topic subscriber: a consumer whose subscription the broker keeps, under its name,
// while the subscriber is away. Thread safety: as TKRMessageConsumer.

#include <memory>
#include <string>

#include "korvan/session/KRMessageConsumer.h"

namespace korvan {

/// A consumer of a durable topic subscription.
class TKRTopicSubscriber final : public TKRMessageConsumer, public ITopicSubscriber {
 public:
  [[nodiscard]] static std::shared_ptr<TKRTopicSubscriber> Create(
      const std::shared_ptr<TKRAbstractSession>& session, const std::string& messageSelector,
      std::shared_ptr<ITopic> topic, TKRConsumerID consumerID);

  [[nodiscard]] std::shared_ptr<ITopic> GetTopic() const override;

 private:
  using TKRMessageConsumer::TKRMessageConsumer;
};

}  // namespace korvan
