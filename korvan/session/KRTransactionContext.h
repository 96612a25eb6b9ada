#pragma once
// The current transaction of a transacted session: a GUID text, empty before the first BEGIN.
//
// Thread safety: the session's thread begins transactions; the thread that dispatches arriving
// messages reads the id at the same time, so both go through a lock.

#include <mutex>
#include <string>

namespace korvan {

class TKRTransactionContext final {
 public:
  /// Replaces the id by a new GUID text and returns it.
  std::string NewTransactionID();
  /// A copy of the current id; empty when no transaction has begun.
  [[nodiscard]] std::string TransactionID() const;

 private:
  mutable std::mutex FLock;
  std::string FTransactionID;
};

}  // namespace korvan
