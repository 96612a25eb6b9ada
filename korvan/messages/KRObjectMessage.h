#pragma once
// A message that refers to an application object. Only its content (the inherited raw bytes)
// travels; the application's transformer turns the object into content and back. The message
// keeps the object by a weak reference and never copies or inspects it. One thread at a time,
// as every message.

#include <memory>
#include <string>

#include "korvan/messages/KRMessage.h"

namespace korvan {

class TKRObjectMessage final : public TKRMessage, public IMessageContent, public IObjectMessage {
 public:
  using TKRMessage::TKRMessage;

  [[nodiscard]] TKRMessageKind GetKind() const noexcept override { return TKRMessageKind::Object; }

  void SetContent(std::string bytes) override;
  [[nodiscard]] std::string GetContent() const override;

  void SetObject(const std::shared_ptr<void>& object) override;
  [[nodiscard]] std::shared_ptr<void> GetObject() const override;

 private:
  std::weak_ptr<void> FObject;
};

}  // namespace korvan
