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

  /// A consumer and the view a session dispatches to (nullptr when it is no dispatcher).
  struct TDispatchTarget {
    std::shared_ptr<IMessageConsumer> Consumer;
    IMessageDispatcher* Dispatcher = nullptr;
  };
  /// FindConsumer with the consumer's dispatch view, looked up once when it was added.
  [[nodiscard]] TDispatchTarget FindDispatchTarget(const std::string& id) const;

 private:
  // A consumer and its other views of the same object, looked up once when it is added.
  struct TEntry {
    std::shared_ptr<IMessageConsumer> Consumer;
    const IConsumerIdentity* Identity;
    IMessageDispatcher* Dispatcher;
  };

  mutable std::mutex FLock;
  std::vector<TEntry> FItems;
};

}  // namespace korvan
