/*
 * Passes messages from the receive thread to a consumer through a locked deque, and holds the
 * client's reading while the deque is full. Push, Pop and Close decide under FLock whether the
 * hold changes, but call the client only after unlocking. Close discards what waits, whereas Fail
 * leaves it to be drained first.
 */
#include "korvan/session/KRConsumerQueue.h"

#include <utility>

#include "korvan/adapters/KRURLOptions.h"
#include "korvan/client/KRStompClient.h"
#include "korvan/platform/KRConvert.h"

namespace korvan {

int32_t TKRConsumerQueue::PrefetchSizeOf(const TKRStompClient& client) {
  const int32_t size =
      StrToIntDef(client.GetOption(OptionConsumerPrefetchSize), DefaultPrefetchSize);
  return size > 0 ? size : DefaultPrefetchSize;
}

// A bound of 0 becomes 1: with 0, Pop could never release the hold, as no size is below 0.
TKRConsumerQueue::TKRConsumerQueue(std::weak_ptr<TKRStompClient> client, std::size_t bound)
    : FClient(std::move(client)), FBound(bound > 0 ? bound : 1) {}

TKRConsumerQueue::~TKRConsumerQueue() {
  if (FHolding) SetHolding(false);
}

void TKRConsumerQueue::Push(std::shared_ptr<IMessage> message) {
  bool hold = false;
  bool wake = false;
  {
    const std::lock_guard lock(FLock);
    if (FClosed || !FFailure.empty()) return;
    FItems.push_back(std::move(message));
    FCount.store(FItems.size(), std::memory_order_release);
    // FHolding lets one hold stand for the whole full spell: with a bound of 3 the third message
    // takes it, and a fourth is still queued without a second hold.
    if (!FHolding && FItems.size() >= FBound) hold = FHolding = true;
    wake = FWaiters > 0;
  }
  if (wake) FChanged.notify_all();
  if (hold) SetHolding(true);
}

std::shared_ptr<IMessage> TKRConsumerQueue::Pop() {
  std::shared_ptr<IMessage> message;
  bool release = false;
  {
    const std::lock_guard lock(FLock);
    if (FItems.empty()) return nullptr;
    message = std::move(FItems.front());
    FItems.pop_front();
    FCount.store(FItems.size(), std::memory_order_release);
    // With a bound of 3, the pop that leaves 2 messages resumes reading.
    if (FHolding && FItems.size() < FBound) {
      FHolding = false;
      release = true;
    }
  }
  if (release) SetHolding(false);
  return message;
}

bool TKRConsumerQueue::Empty() const { return FCount.load(std::memory_order_acquire) == 0; }

bool TKRConsumerQueue::Wait(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(FLock);
  const auto ready = [this] { return FClosed || !FItems.empty() || !FFailure.empty(); };
  if (ready() || until <= std::chrono::steady_clock::now()) return ready();
  // Counted under the lock, so that Push can skip the notify when nobody waits.
  ++FWaiters;
  const bool result = FChanged.wait_until(lock, until, ready);
  --FWaiters;
  return result;
}

void TKRConsumerQueue::Close() {
  std::deque<std::shared_ptr<IMessage>> dropped;  // released after the lock
  bool release = false;
  {
    const std::lock_guard lock(FLock);
    FClosed = true;
    dropped.swap(FItems);
    FCount.store(0, std::memory_order_release);
    // Clearing the flag here keeps the destructor from releasing the same hold again.
    release = std::exchange(FHolding, false);
  }
  FChanged.notify_all();
  if (release) SetHolding(false);
}

void TKRConsumerQueue::Fail(std::string text) {
  {
    const std::lock_guard lock(FLock);
    if (FClosed || !FFailure.empty()) return;
    FFailure = std::move(text);
  }
  FChanged.notify_all();
}

std::string TKRConsumerQueue::Failure() const {
  const std::lock_guard lock(FLock);
  return FItems.empty() ? FFailure : std::string();
}

bool TKRConsumerQueue::IsClosed() const {
  const std::lock_guard lock(FLock);
  return FClosed;
}

void TKRConsumerQueue::SetHolding(bool hold) {
  const auto client = FClient.lock();
  // Once the client is gone there is no reading left to hold or release.
  if (!client) return;
  if (hold) {
    client->HoldReading();
  } else {
    client->ReleaseReading();
  }
}

}  // namespace korvan
