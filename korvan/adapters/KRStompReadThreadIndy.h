#pragma once
// Reads frames of a TCP adapter in the background and hands each one to the adapter's OnFrame,
// in this thread or in the application's main thread (DispatchInReceiveThread). Errors of
// handlers are discarded; an error inside a frame has closed the connection, and the thread
// ends once the connection is closed and everything received has been delivered.
//
// Runs on its own thread; the adapter owns it and controls it with Start and Stop. A delivery
// keeps a shared adapter alive, so its last owner may let go inside a listener: the adapter,
// and this thread object with it, are then destroyed on this thread after the delivery, and the
// thread ends without touching either again.

#include <memory>

#include "korvan/adapters/KRThread.h"
#include "korvan/wire/KRStompInterfaces.h"

namespace korvan {

class TKRCommAdapterBaseIndy;
class TKRAbstractCommAdapter;

class TKRStompReadThreadIndy final : public TKRThread {
 public:
  /// Waits this long for the start of a frame, which bounds how late Stop or a close is seen.
  static constexpr int32_t FrameStartTimeout = 200;

  /// Created parked; the adapter's StartListening starts it. Owner is the adapter's own weak
  /// reference (empty when it is not owned by a std::shared_ptr).
  TKRStompReadThreadIndy(TKRCommAdapterBaseIndy& adapter,
                         std::weak_ptr<TKRAbstractCommAdapter> owner);
  ~TKRStompReadThreadIndy() override;

 protected:
  void Run() override;
  /// The connection was lost: the adapter's owner may connect it again, and the thread reads
  /// on (true).
  bool HandleRunException(const std::exception& error) override;

 private:
  /// Runs Delivery in this thread or in the main thread, keeping the adapter alive meanwhile,
  /// then looks whether the peer has closed, unless BytesLeft says the next read will tell.
  template <typename Delivery>
  void Deliver(const Delivery& delivery, bool bytesLeft = false);

  TKRCommAdapterBaseIndy& FAdapter;
  std::weak_ptr<TKRAbstractCommAdapter> FOwner;
  bool FShared;
};

}  // namespace korvan
