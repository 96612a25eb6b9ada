#pragma once
// The messages that arrived for one consumer (or queue browser) and wait to be taken by a
// receive or handed to its listener. The queue is bounded: once it holds Bound messages the
// connection's receive thread stops reading the socket until one is taken, so a slow consumer
// pushes back on the broker through TCP instead of growing memory.
//
// Thread safety: every operation may be called from any thread; Push comes from the thread that
// read the frame, Pop and Wait from the consumer's thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "korvan/messages/KRMsgInterfaces.h"

namespace korvan {

class TKRStompClient;

class TKRConsumerQueue final {
 public:
  /// The bound of every queue of a connection without the URL option consumer.prefetch_size,
  /// which is also the prefetch size asked of the broker for each subscription
  /// (activemq.prefetchSize).
  static constexpr int32_t DefaultPrefetchSize = 1000;
  /// The bound in Client's URL options: the option's value when it is a positive integer,
  /// otherwise DefaultPrefetchSize.
  [[nodiscard]] static int32_t PrefetchSizeOf(const TKRStompClient& client);

  /// A queue whose fill holds the reading of Client's receive thread.
  TKRConsumerQueue(std::weak_ptr<TKRStompClient> client, std::size_t bound);
  /// Releases the hold on reading this queue may have.
  ~TKRConsumerQueue();
  TKRConsumerQueue(const TKRConsumerQueue&) = delete;
  TKRConsumerQueue& operator=(const TKRConsumerQueue&) = delete;

  /// Appends Message (dropped once the queue is closed).
  void Push(std::shared_ptr<IMessage> message);
  /// The oldest message, or nullptr.
  [[nodiscard]] std::shared_ptr<IMessage> Pop();
  [[nodiscard]] bool Empty() const;
  /// Waits at most until Until for a message or the close; returns whether either is there. A
  /// time point already past only looks.
  bool Wait(std::chrono::steady_clock::time_point until);
  /// Drops what waits and every later message, and wakes the waiters.
  void Close();
  [[nodiscard]] bool IsClosed() const;
  /// Ends the queue with Text: what waits can still be taken, later messages are dropped, and
  /// waiters wake. For a browser whose connection was lost.
  void Fail(std::string text);
  /// The text of Fail, once the queue holds nothing more; empty otherwise.
  [[nodiscard]] std::string Failure() const;

 private:
  // Called without the lock: takes or gives back the hold on reading.
  void SetHolding(bool hold);

  std::weak_ptr<TKRStompClient> FClient;
  const std::size_t FBound;
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<std::shared_ptr<IMessage>> FItems;
  // FItems.size(), written under the lock, so that Empty, asked for every message a listener
  // takes, does not need it.
  std::atomic<std::size_t> FCount{0};
  int32_t FWaiters = 0;
  bool FClosed = false;
  bool FHolding = false;
  std::string FFailure;
};

}  // namespace korvan
