#include "korvan/adapters/KRStompReadThreadIndy.h"

#include "korvan/adapters/KRCommAdapterBaseIndy.h"
#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRSynchronize.h"

namespace korvan {

TKRStompReadThreadIndy::TKRStompReadThreadIndy(TKRCommAdapterBaseIndy& adapter)
    : TKRThread(true), FAdapter(adapter) {}

TKRStompReadThreadIndy::~TKRStompReadThreadIndy() { TerminateAndJoin(); }

void TKRStompReadThreadIndy::Run() {
  try {
    FCurrentFrame = FAdapter.ReadFrame(FrameStartTimeout);
    if (FCurrentFrame) {
      if (FAdapter.GetDispatchInReceiveThread()) {
        DeliverFrame();
      } else {
        Synchronize([this] { DeliverFrame(); });
      }
    }
  } catch (const ELineTooLong&) {
    // The over-long line stays unread in the buffer, so reading on would fail on it forever.
    // Closing the connection lets the disconnect check below end the thread.
    FAdapter.GetClient().Disconnect();
  } catch (...) {
    // Errors of one read or one dispatch are dropped; reading goes on where the stream stands.
  }
  FAdapter.GetClient().CheckForDisconnect(true);
}

void TKRStompReadThreadIndy::DeliverFrame() { FAdapter.DispatchFrame(FCurrentFrame); }

}  // namespace korvan
