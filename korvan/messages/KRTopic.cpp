#include "korvan/messages/KRTopic.h"

#include <utility>

#include "korvan/platform/KRStrings.h"
#include "korvan/wire/KRStompTypes.h"

namespace korvan {

TKRTopic::TKRTopic(std::string topicName) : FName(std::move(topicName)) {
  SetDestinationType(dtTopic);
}

std::string TKRTopic::GetTopicName() const { return FName; }

TKRTemporaryTopic::TKRTemporaryTopic(std::string name) : TKRTopic(std::move(name)) {
  SetDestinationType(dtTemporaryTopic);
}

// Temporary destinations exist on the broker only through the frames that name them; STOMP has no
// frame that removes one.
void TKRTemporaryTopic::Delete() { throw EMQException(SFeatureNotImplemented); }

}  // namespace korvan
