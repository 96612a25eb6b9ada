#pragma once
// A session's registry of its consumers, found by their subscription id.
//
// Thread safety: every operation holds the list's lock for its whole run, so a consumer added or
// removed on another thread is either fully seen or not at all. The scans only read the
// consumers' ids and whether they have a listener; loops that call into consumers work on a
// GetConsumers snapshot without the lock.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvan/session/KRMQInterfaces.h"

namespace korvan {

class TKRMessageConsumerList final : public IConsumerList {
 public:
  /// Raises EIllegalArgumentException for a consumer that has no IConsumerIdentity.
  int32_t Add(const std::shared_ptr<IMessageConsumer>& consumer) override;
  int32_t Remove(const std::shared_ptr<IMessageConsumer>& consumer) override;
  [[nodiscard]] bool Contains(const std::shared_ptr<IMessageConsumer>& consumer) const override;
  [[nodiscard]] int32_t GetCount() const override;
  void Clear() override;
  [[nodiscard]] std::shared_ptr<IMessageConsumer> GetConsumer(int32_t index) const override;
  [[nodiscard]] std::shared_ptr<IMessageConsumer> FindConsumer(
      const std::string& id) const override;
  [[nodiscard]] TConsumerArray GetConsumers() const override;
  [[nodiscard]] bool HasMessageListener() const override;

 private:
  struct TEntry {
    std::shared_ptr<IMessageConsumer> Consumer;
    const IConsumerIdentity* Identity;  // the same object, looked up once when added
  };

  mutable std::mutex FLock;
  std::vector<TEntry> FItems;
};

}  // namespace korvan
