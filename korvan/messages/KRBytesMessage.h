#pragma once
// A message whose body is raw bytes (the inherited content), sent unchanged. One thread at a
// time, as every message.

#include <string>

#include "korvan/messages/KRMessage.h"

namespace korvan {

class TKRBytesMessage final : public TKRMessage, public IBytesMessage {
 public:
  using TKRMessage::TKRMessage;

  [[nodiscard]] TKRMessageKind GetKind() const noexcept override { return TKRMessageKind::Bytes; }

  void SetContent(std::string bytes) override;
  [[nodiscard]] std::string GetContent() const override;
};

}  // namespace korvan
