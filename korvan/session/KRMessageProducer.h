#pragma once
// A producer sends messages on behalf of the application, to its own destination or to the one
// named in each send, with its defaults for delivery mode, priority and time to live. Every send
// runs the connection's message transformer (as it was when the producer was made), tests the
// destination and has the session stamp and send a copy of the message.
//
// Thread safety: used by one thread at a time, as its session. Its session may close it from
// another thread (Closed is atomic). It keeps its session by a weak reference.

#include <atomic>
#include <cstdint>
#include <memory>

#include "korvan/session/KRAbstractSession.h"
#include "korvan/session/KRMQInterfaces.h"
#include "korvan/session/KRMessageProducerSupport.h"

namespace korvan {

class TKRMessageProducer final : public TKRMessageProducerSupport,
                                 public ISessionMember,
                                 public IMessageProducer,
                                 public std::enable_shared_from_this<TKRMessageProducer> {
 public:
  /// A producer registered with Session; Destination may be nullptr.
  [[nodiscard]] static std::shared_ptr<TKRMessageProducer> Create(
      const std::shared_ptr<TKRAbstractSession>& session, int32_t sendTimeout,
      std::shared_ptr<IDestination> destination);

  void SetDeliveryMode(TDeliveryMode value) override;
  void SetPriority(int32_t value) override;
  void SetTimeToLive(int32_t value) override;
  [[nodiscard]] TDeliveryMode GetDeliveryMode() const override;
  [[nodiscard]] int32_t GetPriority() const override;
  [[nodiscard]] int32_t GetTimeToLive() const override;
  void Close() override;
  void Send(const std::shared_ptr<IMessage>& message) override;
  void Send(const std::shared_ptr<IDestination>& destination,
            const std::shared_ptr<IMessage>& message) override;
  void Send(const std::shared_ptr<IMessage>& message, TDeliveryMode deliveryMode, int32_t priority,
            int32_t timeToLive) override;
  /// Raises ERangeError for a priority outside 0..255 or a negative time to live, and
  /// EIllegalArgumentException for a priority above 9.
  void Send(const std::shared_ptr<IDestination>& destination,
            const std::shared_ptr<IMessage>& message, TDeliveryMode deliveryMode, int32_t priority,
            int32_t timeToLive) override;

  void Send(const std::shared_ptr<IMessage>& message,
            std::shared_ptr<ICompletionListener> completionListener) override;
  void Send(const std::shared_ptr<IDestination>& destination,
            const std::shared_ptr<IMessage>& message,
            std::shared_ptr<ICompletionListener> completionListener) override;
  void Send(const std::shared_ptr<IMessage>& message, TDeliveryMode deliveryMode, int32_t priority,
            int32_t timeToLive, std::shared_ptr<ICompletionListener> completionListener) override;
  void Send(const std::shared_ptr<IDestination>& destination,
            const std::shared_ptr<IMessage>& message, TDeliveryMode deliveryMode, int32_t priority,
            int32_t timeToLive, std::shared_ptr<ICompletionListener> completionListener) override;
  void DetachFromSession() override;

 protected:
  /// EIllegalStateException "The producer is closed".
  void CheckNotClosed() const override;

 private:
  TKRMessageProducer(const std::shared_ptr<TKRAbstractSession>& session, int32_t sendTimeout,
                     std::shared_ptr<IDestination> destination);

  [[nodiscard]] std::shared_ptr<TKRAbstractSession> Session() const;
  /// The sends above; without a completion listener synchronous.
  void SendMessage(const std::shared_ptr<IDestination>& destination,
                   const std::shared_ptr<IMessage>& message, TDeliveryMode deliveryMode,
                   int32_t priority, int32_t timeToLive,
                   std::shared_ptr<ICompletionListener> completionListener);

  std::shared_ptr<IDestination> FDestination;
  std::atomic<bool> FClosed{false};
  std::shared_ptr<IMessageTransformer> FTransformer;
  int32_t FSendTimeout;
};

}  // namespace korvan
