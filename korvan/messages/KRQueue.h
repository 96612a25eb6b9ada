#pragma once
// A queue and its temporary form: a kind and a name, stored exactly as given (it may be empty or
// list several names separated by commas). Not changed after construction: any thread may read it.

#include <string>

#include "korvan/messages/KRDestination.h"

namespace korvan {

class TKRQueue : public TKRDestination, public virtual IQueue {
 public:
  explicit TKRQueue(std::string queueName);

  [[nodiscard]] std::string GetQueueName() const override;

 private:
  std::string FName;
};

class TKRTemporaryQueue final : public TKRQueue, public virtual ITemporaryQueue {
 public:
  explicit TKRTemporaryQueue(std::string name);

  /// Throws EMQException "Feature not implemented".
  void Delete() override;
};

}  // namespace korvan
