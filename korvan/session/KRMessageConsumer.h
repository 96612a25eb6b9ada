#pragma once
// A consumer receives the messages of one subscription, either by Receive or through a message
// listener. Its subscription id is its consumer id. A durable topic subscriber is a consumer with
// a durable subscription name; a queue browser reads a queue without consuming it.
//
// Every message of the subscription comes to Dispatch, from whichever thread read its frame
// (while the connection is started, its receive thread alone reads). A listener that may run is
// called at once, in the receive thread's delivery; otherwise the message waits in the
// consumer's own bounded queue, where the receives wait for it with their own time-outs, and
// where a listener set later, or a session started later, finds it (the receive thread hands the
// queue to the listener at its next step).
//
// Thread safety: a consumer is used by one application thread at a time, while the dispatching
// thread calls Dispatch and reads its listener; the listener is guarded by a lock, Closed and
// the count of listener calls in progress are atomic. Listeners are never called with a lock held.
// Close may come from any thread: it waits for a listener call in progress, unless called from
// inside it. A consumer keeps its session by a weak reference.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "korvan/session/KRAbstractSession.h"
#include "korvan/session/KRConsumerID.h"
#include "korvan/session/KRConsumerQueue.h"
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

  /// With a listener: makes sure the connection's receive thread runs (it raises
  /// EIllegalStateException when the adapter has none) and has it hand over what waits.
  void Start() override;
  /// Nothing: the connection stops its receive thread.
  void Stop() override;
  /// Takes a message of this consumer's subscription: to the listener when one may run now,
  /// otherwise into the queue.
  void Dispatch(const std::shared_ptr<IMessage>& message) override;
  /// In the receive thread's delivery: hands the waiting messages to the listener.
  void DeliverWaiting();
  /// For a consumer whose SUBSCRIBE failed: leaves the session and drops what waits, without
  /// the UNSUBSCRIBE of Close.
  void Abandon();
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
  /// Whether the listener may be called on this thread now: in the receive thread's delivery,
  /// the session started, and no listener of this connection running on this thread already.
  [[nodiscard]] bool MayCallListenerNow(const TKRAbstractSession& session) const;
  /// Stamps, transforms and hands Message to Listener, counted as a listener call in progress.
  void CallListener(const TKRAbstractSession& session,
                    const std::shared_ptr<IMessageListener>& listener,
                    std::shared_ptr<IMessage> message);
  /// Has the receive thread hand the queue to the listener at its next step.
  void RequestDelivery() const;

  mutable std::mutex FListenerLock;
  std::shared_ptr<IMessageListener> FListener;
  std::shared_ptr<IDestination> FDestination;
  TKRConsumerID FConsumerID;
  std::weak_ptr<TKRAbstractSession> FSession;
  std::string FMessageSelector;
  std::shared_ptr<IMessageTransformer> FTransformer;
  std::atomic<bool> FClosed{false};
  // Set when Close begins: no listener is called any more.
  std::atomic<bool> FClosing{false};
  std::weak_ptr<TKRStompClient> FClient;
  std::unique_ptr<TKRConsumerQueue> FQueue;
  // Listener calls in progress, for Close to wait for: a call counts itself before it looks at
  // FClosing, and Close sets FClosing before it looks at the count, so at least one of them
  // sees the other.
  std::atomic<int32_t> FListenerCalls{0};
};

}  // namespace korvan
