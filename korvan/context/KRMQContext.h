#pragma once
// A context: one connection and one session on it in one object. The connection starts by
// itself at the first consumer or producer; everything else forwards to the connection or the
// session, which do the work and raise the errors.
//
// Thread safety: one application thread at a time; listeners of its consumers run where the
// connection dispatches.

#include <memory>
#include <string>

#include "korvan/adapters/KRCommInterfaces.h"  // IMaxLineLength
#include "korvan/session/KRMQInterfaces.h"

namespace korvan {

class TKRMQContext final : public IEnableFailoverProtocol,
                           public IMaxLineLength,
                           public IStoppable,
                           public IStartable,
                           public IHeartbeat,
                           public IMessageTransformerSupport,
                           public IConnectionInfo,
                           public ITransportListenerSupport,
                           public IMQContext {
 public:
  /// A context over Connection with a session of SessionMode (transacted exactly when it is
  /// amSessionTransacted). The connection must offer the connection interfaces of the library.
  TKRMQContext(std::shared_ptr<IConnection> connection, TAcknowledgeMode sessionMode);

  // Forwarded to the connection.
  [[nodiscard]] bool GetEnableFailoverProtocol() const override;
  void SetEnableFailoverProtocol(bool value) override;
  [[nodiscard]] int32_t GetMaxLineLength() const override;
  void SetMaxLineLength(int32_t value) override;
  void Stop() override;
  void Start() override;
  void SendHeartbeat() override;
  void CheckHeartbeat() override;
  bool ReceiveHeartbeat(int32_t timeout) override;
  [[nodiscard]] std::shared_ptr<IMessageTransformer> GetMessageTransformer() const override;
  void SetMessageTransformer(std::shared_ptr<IMessageTransformer> transformer) override;
  void SetMapTransformationID(const std::string& id) override;
  void SetObjectTransformationID(const std::string& id) override;
  [[nodiscard]] bool IsConnected() const override;
  [[nodiscard]] std::string GetSessionID() const override;
  [[nodiscard]] std::string GetServer() const override;
  [[nodiscard]] TStompVersion GetProtocolVersion() const override;

  // IMQContext
  void Close() override;
  void Commit() override;
  [[nodiscard]] std::shared_ptr<IQueueBrowser> CreateBrowser(const std::string& queueName) override;
  [[nodiscard]] std::shared_ptr<IBytesMessage> CreateBytesMessage() override;
  /// Starts the connection (when it is not started), then subscribes.
  [[nodiscard]] std::shared_ptr<IMQConsumer> CreateConsumer(
      const std::shared_ptr<IDestination>& destination) override;
  [[nodiscard]] std::shared_ptr<IMQConsumer> CreateConsumer(
      const std::shared_ptr<IDestination>& destination,
      const std::string& messageSelector) override;
  /// The session's durable subscriber itself; the connection is not started.
  [[nodiscard]] std::shared_ptr<ITopicSubscriber> CreateDurableConsumer(
      const std::shared_ptr<ITopic>& topic, const std::string& name) override;
  [[nodiscard]] std::shared_ptr<ITopicSubscriber> CreateDurableConsumer(
      const std::shared_ptr<ITopic>& topic, const std::string& name,
      const std::string& messageSelector) override;
  [[nodiscard]] std::shared_ptr<IMapMessage> CreateMapMessage() override;
  [[nodiscard]] std::shared_ptr<IObjectMessage> CreateObjectMessage() override;
  [[nodiscard]] std::shared_ptr<IObjectMessage> CreateObjectMessage(
      const std::shared_ptr<void>& object) override;
  /// Starts the connection (when it is not started), then makes a producer.
  [[nodiscard]] std::shared_ptr<IMQProducer> CreateProducer() override;
  [[nodiscard]] std::shared_ptr<IQueue> CreateQueue(const std::string& name) override;
  [[nodiscard]] std::shared_ptr<ITemporaryQueue> CreateTemporaryQueue() override;
  [[nodiscard]] std::shared_ptr<ITemporaryTopic> CreateTemporaryTopic() override;
  [[nodiscard]] std::shared_ptr<ITextMessage> CreateTextMessage() override;
  [[nodiscard]] std::shared_ptr<ITextMessage> CreateTextMessage(const std::string& text) override;
  [[nodiscard]] std::shared_ptr<ITopic> CreateTopic(const std::string& name) override;
  [[nodiscard]] TAcknowledgeMode GetSessionMode() const override;
  [[nodiscard]] std::string GetClientID() const override;
  [[nodiscard]] bool GetTransacted() const override;
  void Rollback() override;
  void Unsubscribe(const std::string& topicName, const std::string& subscriptionName) override;

  // The connection's listeners (ITransportListenerSupport and the exception listener).
  void SetExceptionListener(std::shared_ptr<IExceptionListener> listener) override;
  [[nodiscard]] std::shared_ptr<IExceptionListener> GetExceptionListener() const override;
  void AddTransportListener(std::shared_ptr<ITransportListener> listener) override;
  void RemoveTransportListener(const std::shared_ptr<ITransportListener>& listener) override;

 private:
  template <typename T>
  [[nodiscard]] T& ConnectionAs() const;

  std::shared_ptr<IConnection> FConnection;
  std::shared_ptr<ISession> FSession;
};

}  // namespace korvan
