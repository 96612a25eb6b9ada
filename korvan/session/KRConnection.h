#pragma once
// The connection whose sessions are TKRSession objects. Thread safety: as TKRAbstractConnection.

#include <memory>

#include "korvan/session/KRAbstractConnection.h"

namespace korvan {

class TKRConnection final : public TKRAbstractConnection {
 public:
  /// A connection over Client (a transport of its own, not connected yet).
  [[nodiscard]] static std::shared_ptr<TKRConnection> Create(
      std::shared_ptr<TKRAbstractTransport> client);

 protected:
  [[nodiscard]] std::shared_ptr<ISession> DoCreateSession(
      bool transacted, TAcknowledgeMode acknowledgeMode) override;

 private:
  using TKRAbstractConnection::TKRAbstractConnection;
};

}  // namespace korvan
