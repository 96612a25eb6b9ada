#pragma once
// A topic and its temporary form: a kind and a name, stored exactly as given (it may be empty or
// list several names separated by commas). Not changed after construction: any thread may read it.

#include <string>

#include "korvan/messages/KRDestination.h"

namespace korvan {

class TKRTopic : public TKRDestination, public virtual ITopic {
 public:
  explicit TKRTopic(std::string topicName);

  [[nodiscard]] std::string GetTopicName() const override;

 private:
  std::string FName;
};

class TKRTemporaryTopic final : public TKRTopic, public virtual ITemporaryTopic {
 public:
  explicit TKRTemporaryTopic(std::string name);

  /// Throws EMQException "Feature not implemented".
  void Delete() override;
};

}  // namespace korvan
