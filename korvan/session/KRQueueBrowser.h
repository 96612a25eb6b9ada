#pragma once
// A queue browser reads the messages of a queue without consuming them: the session subscribes
// with "browser:true", and the broker sends the queue's messages followed by a MESSAGE with
// "browser:end". Thread safety: one thread at a time, as its session; browsing reads the
// connection's socket like a synchronous receive.

#include <memory>
#include <string>

#include "korvan/session/KRAbstractSession.h"

namespace korvan {

/// Reads the messages of one browse subscription until the broker's end marker.
class TQueueEnumeration final : public IQueueEnumeration {
 public:
  TQueueEnumeration(std::weak_ptr<TKRAbstractSession> session, std::string queueName);

  /// The next browsed message, nullptr when none came within 1000 ms (ask again) and once for
  /// the end marker; EMQException "No more elements" after that.
  [[nodiscard]] std::shared_ptr<IMessage> NextElement() override;

 private:
  std::string FQueueName;
  std::weak_ptr<TKRAbstractSession> FSession;
  bool FHasMoreElements = true;
};

class TKRQueueBrowser final : public IQueueBrowser {
 public:
  TKRQueueBrowser(std::weak_ptr<TKRAbstractSession> session, std::string queueName);

  /// A new enumeration on every call; all read the same browse subscription.
  [[nodiscard]] std::shared_ptr<IQueueEnumeration> GetEnumeration() override;

 private:
  std::string FQueueName;
  std::weak_ptr<TKRAbstractSession> FSession;
};

}  // namespace korvan
