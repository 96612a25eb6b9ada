#pragma once
// A queue browser reads the messages of a queue without consuming them: the session subscribes
// with "browser:true", and the broker sends the queue's messages followed by a MESSAGE with
// "browser:end". The browsed messages wait in the browse subscription's own queue, like a
// consumer's, so a browser never takes another consumer's message. Thread safety: one thread at
// a time, as its session.

#include <memory>
#include <string>

#include "korvan/session/KRAbstractSession.h"
#include "korvan/session/KRConsumerQueue.h"

namespace korvan {

/// One browse subscription and its queue, registered with the session while a browser or an
/// enumeration of it is alive; the broker's messages for it are dropped afterwards.
class TKRBrowseSubscription final {
 public:
  TKRBrowseSubscription(std::weak_ptr<TKRAbstractSession> session, std::string subscriptionID,
                        std::shared_ptr<TKRConsumerQueue> queue);
  ~TKRBrowseSubscription();
  TKRBrowseSubscription(const TKRBrowseSubscription&) = delete;
  TKRBrowseSubscription& operator=(const TKRBrowseSubscription&) = delete;

  [[nodiscard]] const std::weak_ptr<TKRAbstractSession>& Session() const noexcept {
    return FSession;
  }
  [[nodiscard]] TKRConsumerQueue& Queue() const noexcept { return *FQueue; }

 private:
  std::weak_ptr<TKRAbstractSession> FSession;
  std::string FSubscriptionID;
  std::shared_ptr<TKRConsumerQueue> FQueue;
};

/// Reads the messages of one browse subscription until the broker's end marker.
class TQueueEnumeration final : public IQueueEnumeration {
 public:
  TQueueEnumeration(std::shared_ptr<TKRBrowseSubscription> subscription, std::string queueName);

  /// The next browsed message, nullptr when none came within 1000 ms (ask again) and once for
  /// the end marker; EMQException "No more elements" after that.
  [[nodiscard]] std::shared_ptr<IMessage> NextElement() override;

 private:
  std::string FQueueName;
  std::shared_ptr<TKRBrowseSubscription> FSubscription;
  bool FHasMoreElements = true;
};

class TKRQueueBrowser final : public IQueueBrowser {
 public:
  TKRQueueBrowser(std::shared_ptr<TKRBrowseSubscription> subscription, std::string queueName);

  /// A new enumeration on every call; all read the same browse subscription.
  [[nodiscard]] std::shared_ptr<IQueueEnumeration> GetEnumeration() override;

 private:
  std::string FQueueName;
  std::shared_ptr<TKRBrowseSubscription> FSubscription;
};

}  // namespace korvan
