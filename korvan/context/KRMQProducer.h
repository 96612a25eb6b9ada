#pragma once
// The producer of a context: a producer without a destination of its own, plus properties and
// header values (correlation id, type, reply-to) that it puts on every message it sends. The
// setters that return the producer may be chained:
//
//   producer->SetPriority(7)->Send(topic, "hello");
//
// Thread safety: one thread at a time, as its session.

#include <memory>
#include <string>

#include "korvan/messages/KRPrimitiveMap.h"
#include "korvan/session/KRMQInterfaces.h"

namespace korvan {

class TKRMQProducer final : public IMQProducer, public std::enable_shared_from_this<TKRMQProducer> {
 public:
  /// Creates the session's producer with no destination.
  explicit TKRMQProducer(std::shared_ptr<ISession> session);

  std::shared_ptr<IMQProducer> SetDeliveryMode(TDeliveryMode value) override;
  std::shared_ptr<IMQProducer> SetPriority(int32_t value) override;
  std::shared_ptr<IMQProducer> SetTimeToLive(int32_t value) override;
  [[nodiscard]] TDeliveryMode GetDeliveryMode() const override;
  [[nodiscard]] int32_t GetPriority() const override;
  [[nodiscard]] int32_t GetTimeToLive() const override;
  void SetJMSCorrelationID(const std::string& value) override { FJMSCorrelationID = value; }
  [[nodiscard]] std::string GetJMSCorrelationID() const override { return FJMSCorrelationID; }
  [[nodiscard]] std::string GetJMSType() const override { return FJMSType; }
  void SetJMSType(const std::string& value) override { FJMSType = value; }
  void SetJMSReplyTo(std::shared_ptr<IDestination> value) override {
    FJMSReplyTo = std::move(value);
  }
  [[nodiscard]] std::shared_ptr<IDestination> GetJMSReplyTo() const override { return FJMSReplyTo; }
  using IMQProducer::SetProperty;
  void ClearProperties() override { FProperties->Clear(); }
  [[nodiscard]] PMStrings GetPropertyNames() const override { return FProperties->GetMapNames(); }
  [[nodiscard]] bool PropertyExists(const std::string& name) const override {
    return FProperties->ItemExists(name);
  }
  [[nodiscard]] bool GetBooleanProperty(const std::string& name) const override {
    return FProperties->GetBoolean(name);
  }
  void SetProperty(const std::string& name, bool value) override {
    FProperties->SetBoolean(name, value);
  }
  [[nodiscard]] int32_t GetIntProperty(const std::string& name) const override {
    return FProperties->GetInt(name);
  }
  void SetProperty(const std::string& name, int32_t value) override {
    FProperties->SetInt(name, value);
  }
  [[nodiscard]] std::string GetStringProperty(const std::string& name) const override {
    return FProperties->GetString(name);
  }
  void SetProperty(const std::string& name, const std::string& value) override {
    FProperties->SetString(name, value);
  }
  [[nodiscard]] int64_t GetLongProperty(const std::string& name) const override {
    return FProperties->GetLong(name);
  }
  void SetProperty(const std::string& name, int64_t value) override {
    FProperties->SetLong(name, value);
  }
  [[nodiscard]] double GetDoubleProperty(const std::string& name) const override {
    return FProperties->GetDouble(name);
  }
  void SetProperty(const std::string& name, double value) override {
    FProperties->SetDouble(name, value);
  }
  std::shared_ptr<IMQProducer> SetAsync(
      std::shared_ptr<ICompletionListener> completionListener) override;
  [[nodiscard]] std::shared_ptr<ICompletionListener> GetAsync() const override {
    return FCompletionListener;
  }
  /// A text message with Text, sent as below.
  std::shared_ptr<IMQProducer> Send(const std::shared_ptr<IDestination>& destination,
                                    const std::string& text) override;
  /// Puts the properties (as text) and the header values that are set on Message (they stay on
  /// it), then sends it with the producer's defaults.
  std::shared_ptr<IMQProducer> Send(const std::shared_ptr<IDestination>& destination,
                                    const std::shared_ptr<IMessage>& message) override;

 private:
  std::shared_ptr<ISession> FSession;
  std::shared_ptr<IMessageProducer> FProducer;
  std::shared_ptr<TPrimitiveMap> FProperties;
  std::string FJMSCorrelationID;
  std::string FJMSType;
  std::shared_ptr<IDestination> FJMSReplyTo;
  std::shared_ptr<ICompletionListener> FCompletionListener;
};

}  // namespace korvan
