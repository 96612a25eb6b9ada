#pragma once
// The common part of queues and topics: the destination's kind.
// Not changed after construction, so any thread may read it.

#include "korvan/messages/KRMsgInterfaces.h"

namespace korvan {

class TKRDestination : public virtual IDestination {
 public:
  [[nodiscard]] TDestinationType GetDestinationType() const override;
  void SetDestinationType(TDestinationType value) override;

 protected:
  TKRDestination() = default;

 private:
  TDestinationType FKind = dtQueue;
};

}  // namespace korvan
