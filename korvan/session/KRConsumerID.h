#pragma once
// The identity of a consumer: the "id" of its STOMP subscription, which the broker writes into
// the "subscription" header of every MESSAGE for it. Never changes: any thread may read it.

#include <string>

namespace korvan {

class TKRConsumerID final {
 public:
  /// Keeps a non-empty ID; an empty one is replaced by a new GUID text (38 characters, braced,
  /// upper case).
  explicit TKRConsumerID(std::string id = {});

  [[nodiscard]] const std::string& ID() const noexcept { return FID; }

 private:
  std::string FID;
};

}  // namespace korvan
