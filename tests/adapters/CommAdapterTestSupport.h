#pragma once
// A TCP adapter wired the way the STOMP client wires it: a hand-made CONNECT from
// OnTransportConnected and every frame recorded, with the thread that delivered it.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvan/adapters/KRCommAdapterIndy.h"
#include "korvan/adapters/KRURI.h"

namespace korvan::test {

inline const std::string ConnectFrame =
    std::string("CONNECT\naccept-version:1.0,1.1,1.2\nhost:localhost\n\n") + '\0';

struct TDelivered {
  std::shared_ptr<IStompFrame> Frame;
  std::thread::id Thread;
};

class TRecordingAdapter {
  // Declared before Adapter so that they outlive it: its receive thread may still deliver.
  mutable std::mutex FLock;
  std::vector<TDelivered> FDelivered;

 public:
  explicit TRecordingAdapter(const std::string& url)
      : Adapter(std::make_shared<TKRCommAdapterIndy>()) {
    Adapter->SetBrokerURI(CreateURI(url, 61613));
    Adapter->SetOnTransportConnected(
        [](IStompCommAdapter& sender) { sender.Send(ConnectFrame, -1); });
    Adapter->SetOnFrame([this](const std::shared_ptr<IStompFrame>& frame) {
      std::lock_guard lock(FLock);
      FDelivered.push_back({frame, std::this_thread::get_id()});
    });
  }

  // A delivery in progress keeps the adapter alive past the last reference, and it records into
  // this object: the receive thread is stopped first, which waits for that delivery.
  ~TRecordingAdapter() { Adapter->StopListening(); }
  TRecordingAdapter(const TRecordingAdapter&) = delete;
  TRecordingAdapter& operator=(const TRecordingAdapter&) = delete;

  [[nodiscard]] std::vector<TDelivered> Delivered() const {
    std::lock_guard lock(FLock);
    return FDelivered;
  }
  [[nodiscard]] std::size_t Count() const {
    std::lock_guard lock(FLock);
    return FDelivered.size();
  }
  [[nodiscard]] std::shared_ptr<IStompFrame> Last() const {
    std::lock_guard lock(FLock);
    return FDelivered.empty() ? nullptr : FDelivered.back().Frame;
  }

  std::shared_ptr<TKRCommAdapterIndy> Adapter;
};

}  // namespace korvan::test
