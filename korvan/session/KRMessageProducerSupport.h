#pragma once
// The send defaults every producer keeps: delivery mode, priority and time to live.
// Thread safety: one thread at a time, as the producer.

#include <cstdint>
#include <memory>

#include "korvan/session/KRAbstractSession.h"

namespace korvan {

/// The send defaults of a producer.
class TKRMessageProducerSupport {
 public:
  static constexpr int32_t DefaultPriority = 4;

  virtual ~TKRMessageProducerSupport() = default;
  TKRMessageProducerSupport(const TKRMessageProducerSupport&) = delete;
  TKRMessageProducerSupport& operator=(const TKRMessageProducerSupport&) = delete;

 protected:
  explicit TKRMessageProducerSupport(std::weak_ptr<TKRAbstractSession> session)
      : FSession(std::move(session)) {}

  virtual void CheckNotClosed() const = 0;

  std::weak_ptr<TKRAbstractSession> FSession;
  int32_t FTimeToLive = 0;
  int32_t FPriority = DefaultPriority;
  TDeliveryMode FDeliveryMode = dmNonPersistent;
};

}  // namespace korvan
