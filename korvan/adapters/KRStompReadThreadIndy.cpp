#include "korvan/adapters/KRStompReadThreadIndy.h"

#include "korvan/adapters/KRCommAdapterBaseIndy.h"
#include "korvan/platform/KRSynchronize.h"

namespace korvan {

TKRStompReadThreadIndy::TKRStompReadThreadIndy(TKRCommAdapterBaseIndy& adapter,
                                               std::weak_ptr<TKRAbstractCommAdapter> owner)
    : TKRThread(true), FAdapter(adapter), FOwner(std::move(owner)), FShared(!FOwner.expired()) {}

TKRStompReadThreadIndy::~TKRStompReadThreadIndy() { TerminateAndJoin(); }

void TKRStompReadThreadIndy::Run() {
  if (FAdapter.TakeDeliveryRequest()) {
    Deliver([this] { FAdapter.DeliverRequested(); });
    return;
  }
  // A consumer's queue is full: nothing is read until it drains, so TCP pushes back on the
  // broker instead of this process buffering the backlog.
  if (FAdapter.IsReadingHeld()) {
    FAdapter.WaitWhileReadingHeld(FrameStartTimeout);
    return;
  }
  // A broker gone silent ends the connection here (raising), like a broken stream.
  FAdapter.KeepHeartbeats();
  std::shared_ptr<IStompFrame> frame;
  bool bytesLeft = false;
  try {
    frame = FAdapter.ReadFrameForListener(FAdapter.ListenSlice(FrameStartTimeout), bytesLeft);
  } catch (...) {
    // An error inside a frame has closed the connection: the check below ends the thread.
  }
  if (!frame) {
    FAdapter.CheckForDisconnect();
    return;
  }
  Deliver([this, &frame] { FAdapter.DeliverFrame(frame); }, bytesLeft);
}

bool TKRStompReadThreadIndy::HandleRunException(const std::exception& error) {
  // Ended by its owner (Disconnect, an ERROR frame): nothing to make again.
  if (Terminated()) return false;
  const std::shared_ptr<TKRAbstractCommAdapter> keepAlive = FOwner.lock();
  if (FShared && !keepAlive) return false;
  try {
    return FAdapter.HandleConnectionLost(error);
  } catch (...) {
    return false;
  }
}

template <typename Delivery>
void TKRStompReadThreadIndy::Deliver(const Delivery& delivery, bool bytesLeft) {
  // While a frame is delivered the adapter stays alive, whoever lets go of it meanwhile. When
  // its owner is already letting go, its destructor is about to join this thread: nothing more
  // is delivered.
  const std::shared_ptr<TKRAbstractCommAdapter> keepAlive = FOwner.lock();
  if (FShared && !keepAlive) return;
  try {
    if (FAdapter.GetDispatchInReceiveThread()) {
      delivery();
    } else {
      Synchronize(delivery);
    }
  } catch (...) {
    // Errors of one delivery are dropped; reading goes on.
  }
  if (!bytesLeft) FAdapter.CheckForDisconnect();
  // keepAlive goes last. When it was the last reference, the adapter and this object end here,
  // on this thread; the thread then ends without touching them (TKRThread's rule for a
  // destruction on the worker).
}

}  // namespace korvan
