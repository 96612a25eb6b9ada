#pragma once
// Reads frames of a TCP adapter in the background and hands each one to the adapter's OnFrame,
// in this thread or in the application's main thread (DispatchInReceiveThread). Errors of reads
// and handlers are discarded; the thread ends once the broker has closed the connection.
//
// Runs on its own thread; the adapter owns it, outlives it and controls it with Start and Stop.

#include <memory>

#include "korvan/adapters/KRThread.h"
#include "korvan/wire/KRStompInterfaces.h"

namespace korvan {

class TKRCommAdapterBaseIndy;

class TKRStompReadThreadIndy final : public TKRThread {
 public:
  /// Waits this long for the start of a frame, which bounds how late Stop or a close is seen.
  static constexpr int32_t FrameStartTimeout = 200;

  /// Created parked; the adapter's StartListening starts it.
  explicit TKRStompReadThreadIndy(TKRCommAdapterBaseIndy& adapter);
  ~TKRStompReadThreadIndy() override;

 protected:
  void Run() override;

 private:
  void DeliverFrame();

  TKRCommAdapterBaseIndy& FAdapter;
  std::shared_ptr<IStompFrame> FCurrentFrame;
};

}  // namespace korvan
