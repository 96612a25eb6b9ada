#include "korvan/messages/KRQueue.h"

#include <utility>

#include "korvan/platform/KRStrings.h"
#include "korvan/wire/KRStompTypes.h"

namespace korvan {

TKRQueue::TKRQueue(std::string queueName) : FName(std::move(queueName)) {
  SetDestinationType(dtQueue);
}

std::string TKRQueue::GetQueueName() const { return FName; }

TKRTemporaryQueue::TKRTemporaryQueue(std::string name) : TKRQueue(std::move(name)) {
  SetDestinationType(dtTemporaryQueue);
}

// Temporary destinations exist on the broker only through the frames that name them; STOMP has no
// frame that removes one.
void TKRTemporaryQueue::Delete() { throw EMQException(SFeatureNotImplemented); }

}  // namespace korvan
