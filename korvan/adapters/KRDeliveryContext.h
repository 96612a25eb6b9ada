#pragma once
// What the calling thread is in the middle of delivering. Deliveries nest: an adapter hands a
// frame on, the frame becomes a message for a consumer's listener, and the listener may receive,
// wait for a receipt, stop or close. Such calls must know what their own thread is doing: a
// thread does not wait for a receive thread that waits for it, a listener is not called inside a
// listener of the same connection, a consumer closed inside its own listener does not wait for
// that call to end, and a synchronous receive on a transport takes the message that was read on
// its own thread.
//
// Each step of a delivery is a TKRDeliveryStep on the stack of the call that makes it; the open
// steps of a thread are its delivery context, innermost last. A step names the object it delivers
// for by address only, which is compared and never followed. Nothing here is shared between
// threads.

#include <cstdint>
#include <memory>

namespace korvan {

class TKRDeliveryStep final {
 public:
  enum class TKind : uint8_t {
    /// An adapter hands a frame it read on (Source: the adapter).
    Frame,
    /// An adapter's receive thread delivers: on the receive thread, or on the main thread while
    /// the receive thread waits for it (Source: the adapter).
    ReceiveThread,
    /// A consumer's listener runs (Source: the connection's client; Owner: the consumer).
    Listener,
    /// A synchronous receive of a transport reads its message (Source: the transport).
    Receive,
  };

  TKRDeliveryStep(TKind kind, const void* source, const void* owner = nullptr) noexcept;
  ~TKRDeliveryStep();
  TKRDeliveryStep(const TKRDeliveryStep&) = delete;
  TKRDeliveryStep& operator=(const TKRDeliveryStep&) = delete;

  /// Whether a step of Kind for Source (and for Owner, unless it is null) is open on the calling
  /// thread, at any depth.
  [[nodiscard]] static bool IsOpen(TKind kind, const void* source,
                                   const void* owner = nullptr) noexcept;
  /// The innermost step of Kind for Source open on the calling thread, or nullptr.
  [[nodiscard]] static TKRDeliveryStep* Innermost(TKind kind, const void* source) noexcept;

  /// What the step's delivery produced for the call that opened it: a Receive's message.
  std::shared_ptr<void> Result;

 private:
  TKind FKind;
  const void* FSource;
  const void* FOwner;
  TKRDeliveryStep* FOuter;
};

}  // namespace korvan
