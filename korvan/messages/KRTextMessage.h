#pragma once
// A message whose body is text, sent as UTF-8. One thread at a time, as every message.

#include <string>

#include "korvan/messages/KRMessage.h"

namespace korvan {

class TKRTextMessage final : public TKRMessage, public ITextMessage {
 public:
  using TKRMessage::TKRMessage;

  [[nodiscard]] TKRMessageKind GetKind() const noexcept override { return TKRMessageKind::Text; }

  void SetText(std::string value) override;
  [[nodiscard]] std::string GetText() const override;
  [[nodiscard]] const std::string& Text() const noexcept { return FText; }

 private:
  std::string FText;
};

}  // namespace korvan
