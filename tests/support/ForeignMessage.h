#pragma once
// A message of a class that is none of the library's four kinds, for the refusals of code that
// only sends the library's own messages. Every operation does nothing or answers a default.

#include <cstdint>
#include <memory>
#include <string>

#include "korvan/messages/KRMsgInterfaces.h"

namespace korvan::test {

/// A message of a class that is none of the library's four kinds.
class TForeignMessage final : public IMessage {
 public:
  void SetJMSMessageID(std::string /*value*/) override {}
  [[nodiscard]] std::string GetJMSMessageID() const override { return {}; }
  void SetJMSDestination(std::shared_ptr<IDestination> /*value*/) override {}
  [[nodiscard]] std::shared_ptr<IDestination> GetJMSDestination() const override { return {}; }
  void SetJMSReplyTo(std::shared_ptr<IDestination> /*value*/) override {}
  [[nodiscard]] std::shared_ptr<IDestination> GetJMSReplyTo() const override { return {}; }
  void SetJMSPriority(int32_t /*value*/) override {}
  [[nodiscard]] int32_t GetJMSPriority() const override { return 4; }
  void SetJMSDeliveryMode(TDeliveryMode /*value*/) override {}
  [[nodiscard]] TDeliveryMode GetJMSDeliveryMode() const override { return dmNonPersistent; }
  void SetJMSRedelivered(bool /*value*/) override {}
  [[nodiscard]] bool GetJMSRedelivered() const override { return false; }
  void SetJMSExpiration(TDateTime /*value*/) override {}
  [[nodiscard]] TDateTime GetJMSExpiration() const override { return 0; }
  void SetJMSCorrelationID(std::string /*value*/) override {}
  [[nodiscard]] std::string GetJMSCorrelationID() const override { return {}; }
  [[nodiscard]] std::string GetJMSType() const override { return {}; }
  void SetJMSType(std::string /*value*/) override {}
  void SetJMSTimestamp(TDateTime /*value*/) override {}
  [[nodiscard]] TDateTime GetJMSTimestamp() const override { return 0; }
  [[nodiscard]] PMStrings GetPropertyNames() const override { return {}; }
  [[nodiscard]] bool GetBooleanProperty(const std::string& /*name*/) const override {
    return false;
  }
  void SetBooleanProperty(const std::string& /*name*/, bool /*value*/) override {}
  [[nodiscard]] int32_t GetIntProperty(const std::string& /*name*/) const override { return 0; }
  void SetIntProperty(const std::string& /*name*/, int32_t /*value*/) override {}
  [[nodiscard]] std::string GetStringProperty(const std::string& /*name*/) const override {
    return {};
  }
  void SetStringProperty(const std::string& /*name*/, const std::string& /*value*/) override {}
  void Acknowledge() override {}
  void Nack() override {}
};

}  // namespace korvan::test
