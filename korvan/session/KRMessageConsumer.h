#pragma once
// A consumer receives the messages of one subscription, either by Receive or through a message
// listener that the connection's receive thread (or the main thread) feeds. Its subscription id
// is its consumer id. A durable topic subscriber is a consumer with a durable subscription name;
// a queue browser reads a queue without consuming it.
//
// Thread safety: a consumer is used by one application thread at a time, while the dispatching
// thread calls Dispatch and reads its listener; the listener is guarded by a lock, Closed is
// atomic. Listeners are never called with a lock held. A consumer keeps its session by a weak
// reference.
//
// Several synchronous consumers on one connection share one socket: whichever reads next gets
// the next MESSAGE. A message that one consumer reads for another raises the unexpected
// subscription error in the reader and waits for its own consumer, whose next receive returns it
// first (unless the URL option message.subscription_check=false, which hands it to the reader).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "korvan/session/KRAbstractSession.h"
#include "korvan/session/KRConsumerID.h"
#include "korvan/session/KRMQInterfaces.h"

namespace korvan {

class TKRMessageConsumer : public IStoppable,
                           public IStartable,
                           public IMessageDispatcher,
                           public IConsumerIdentity,
                           public ISessionMember,
                           public virtual IMessageConsumer,
                           public std::enable_shared_from_this<TKRMessageConsumer> {
 public:
  /// A consumer registered with Session (and started when the connection is). Nothing is sent:
  /// the session subscribes once the consumer is registered.
  [[nodiscard]] static std::shared_ptr<TKRMessageConsumer> Create(
      const std::shared_ptr<TKRAbstractSession>& session,
      std::shared_ptr<IMessageListener> listener, const std::string& messageSelector,
      std::shared_ptr<IDestination> destination, TKRConsumerID consumerID);

  [[nodiscard]] std::shared_ptr<IMessageListener> GetMessageListener() const override;
  void SetMessageListener(std::shared_ptr<IMessageListener> listener) override;
  [[nodiscard]] std::string GetMessageSelector() const override { return FMessageSelector; }
  [[nodiscard]] std::shared_ptr<IMessage> Receive() override;
  [[nodiscard]] std::shared_ptr<IMessage> Receive(int32_t timeout) override;
  [[nodiscard]] std::shared_ptr<IMessage> ReceiveNoWait() override;
  void Close() override;

  /// Starts the connection's receive thread when a listener is set.
  void Start() override;
  /// Stops the connection's receive thread (for every consumer of the connection).
  void Stop() override;
  /// Hands Message, through the transformer, to the listener.
  void Dispatch(const std::shared_ptr<IMessage>& message) override;
  [[nodiscard]] const TKRConsumerID& GetConsumerID() const override { return FConsumerID; }
  void DetachFromSession() override;

  [[nodiscard]] const std::shared_ptr<IDestination>& GetDestination() const noexcept {
    return FDestination;
  }

 protected:
  TKRMessageConsumer(const std::shared_ptr<TKRAbstractSession>& session,
                     std::shared_ptr<IMessageListener> listener, std::string messageSelector,
                     std::shared_ptr<IDestination> destination, TKRConsumerID consumerID);
  /// Starts (when the connection is started) and registers with the session.
  void Register(const std::shared_ptr<TKRAbstractSession>& session);

 private:
  enum class TReceiveKind : uint8_t { Wait, Timeout, NoWait };

  [[nodiscard]] std::shared_ptr<TKRAbstractSession> Session() const;
  [[nodiscard]] std::shared_ptr<IMessage> DoReceive(TReceiveKind kind, int32_t timeout);
  [[nodiscard]] std::shared_ptr<IMessage> Transform(const TKRAbstractSession& session,
                                                    std::shared_ptr<IMessage> message);

  mutable std::mutex FListenerLock;
  std::shared_ptr<IMessageListener> FListener;
  std::shared_ptr<IDestination> FDestination;
  TKRConsumerID FConsumerID;
  std::weak_ptr<TKRAbstractSession> FSession;
  std::string FMessageSelector;
  std::shared_ptr<IMessageTransformer> FTransformer;
  std::atomic<bool> FClosed{false};
  bool FCheckSubscription = true;
};

}  // namespace korvan
