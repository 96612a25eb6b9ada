#pragma once
// The common part of the four message kinds: the standard header fields, the application
// properties, the raw body bytes and what acknowledging a received message needs (its
// subscription, its transaction and the STOMP client that delivered it).
//
// A message has no lock: one thread uses it at a time. It keeps its client by a weak reference:
// Acknowledge and Nack after the client is gone raise EIllegalStateException.

#include <memory>
#include <string>
#include <vector>

#include "korvan/messages/KRMsgInterfaces.h"
#include "korvan/messages/KRPrimitiveMap.h"

namespace korvan {

class TKRStompClient;

/// The body kind of a message; the transport writes and reads the body by it.
enum class TKRMessageKind : uint8_t { Text, Bytes, Map, Object };

class TKRMessage : public ISubscriptionID,
                   public ITransactionID,
                   public INackHeaders,
                   public virtual IMessage {
 public:
  static constexpr int32_t MinPriority = 0;
  static constexpr int32_t MaxPriority = 9;
  static constexpr int32_t DefaultPriority = 4;

  explicit TKRMessage(std::weak_ptr<TKRStompClient> client);
  TKRMessage(std::weak_ptr<TKRStompClient> client, std::string subscriptionID);
  TKRMessage(std::weak_ptr<TKRStompClient> client, std::string content, std::string subscriptionID);

  [[nodiscard]] virtual TKRMessageKind GetKind() const noexcept = 0;

  void SetJMSMessageID(std::string value) override;
  [[nodiscard]] std::string GetJMSMessageID() const override;
  void SetJMSDestination(std::shared_ptr<IDestination> value) override;
  [[nodiscard]] std::shared_ptr<IDestination> GetJMSDestination() const override;
  void SetJMSReplyTo(std::shared_ptr<IDestination> value) override;
  [[nodiscard]] std::shared_ptr<IDestination> GetJMSReplyTo() const override;
  void SetJMSPriority(int32_t value) override;
  [[nodiscard]] int32_t GetJMSPriority() const override;
  void SetJMSDeliveryMode(TDeliveryMode value) override;
  [[nodiscard]] TDeliveryMode GetJMSDeliveryMode() const override;
  void SetJMSRedelivered(bool value) override;
  [[nodiscard]] bool GetJMSRedelivered() const override;
  void SetJMSExpiration(TDateTime value) override;
  [[nodiscard]] TDateTime GetJMSExpiration() const override;
  void SetJMSCorrelationID(std::string value) override;
  [[nodiscard]] std::string GetJMSCorrelationID() const override;
  [[nodiscard]] std::string GetJMSType() const override;
  void SetJMSType(std::string value) override;
  void SetJMSTimestamp(TDateTime value) override;
  [[nodiscard]] TDateTime GetJMSTimestamp() const override;
  [[nodiscard]] PMStrings GetPropertyNames() const override;
  [[nodiscard]] bool GetBooleanProperty(const std::string& name) const override;
  void SetBooleanProperty(const std::string& name, bool value) override;
  [[nodiscard]] int32_t GetIntProperty(const std::string& name) const override;
  void SetIntProperty(const std::string& name, int32_t value) override;
  [[nodiscard]] std::string GetStringProperty(const std::string& name) const override;
  void SetStringProperty(const std::string& name, const std::string& value) override;
  /// The acknowledgement id is the "ack" property under STOMP 1.2 and the message id before.
  /// A message that arrived on a connection since lost (and made again) is acknowledged by
  /// nothing: the broker delivers it again, marked redelivered.
  void Acknowledge() override;
  void Nack() override;

  [[nodiscard]] const std::string& GetSubscriptionID() const override;
  void SetTransactionID(std::string value) override;
  [[nodiscard]] std::string GetTransactionID() const override;
  void SetNackHeaders(const std::vector<std::string>& lines) override;
  /// The client's link generation when the message arrived (0: not received).
  void SetLinkGeneration(uint32_t generation) noexcept { FLinkGeneration = generation; }

  // For the transport and the session, without copies.
  [[nodiscard]] const std::string& Content() const noexcept { return FContent; }
  [[nodiscard]] const std::string& TransactionID() const noexcept { return FTransactionID; }
  [[nodiscard]] const std::string& CorrelationID() const noexcept { return FCorrelationID; }
  [[nodiscard]] const std::string& JMSType() const noexcept { return FJMSType; }
  [[nodiscard]] const std::shared_ptr<IDestination>& ReplyTo() const noexcept { return FReplyTo; }
  [[nodiscard]] const TPrimitiveMapItems& Properties() const noexcept {
    return FProperties.Items();
  }
  /// SetStringProperty of every item in order, in one pass (see TPrimitiveMap::SetStrings).
  void SetStringProperties(TPrimitiveMapItems items, bool namesDistinct = false) {
    FProperties.SetStrings(std::move(items), namesDistinct);
  }

 protected:
  void SetContentBytes(std::string bytes) { FContent = std::move(bytes); }

 private:
  /// The client, or EIllegalStateException when it is gone.
  [[nodiscard]] std::shared_ptr<TKRStompClient> Client() const;
  [[nodiscard]] std::string AckId(const TKRStompClient& client) const;

  std::string FMessageID;
  std::string FCorrelationID;
  TDateTime FExpiration = 0;
  TDeliveryMode FDeliveryMode = dmNonPersistent;
  int32_t FPriority = DefaultPriority;
  std::shared_ptr<IDestination> FReplyTo;
  std::shared_ptr<IDestination> FDestination;
  TDateTime FTimestamp = 0;
  bool FRedelivered = false;
  std::string FJMSType;
  std::string FSubscriptionID;
  uint32_t FLinkGeneration = 0;
  std::string FTransactionID;
  std::string FContent;
  std::weak_ptr<TKRStompClient> FClient;
  std::vector<std::string> FNackHeaders;
  TPrimitiveMap FProperties;
};

}  // namespace korvan
