#pragma once
// The interface of the byte transport under the STOMP client. The client never touches a socket:
// it hands the adapter encoded frames to send and receives decoded frames through OnFrame.
//
// Thread safety: see TKRAbstractCommAdapter.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "korvan/adapters/KRURI.h"
#include "korvan/wire/KRFrameTrace.h"
#include "korvan/wire/KRStompInterfaces.h"
#include "korvan/wire/KRStompTypes.h"

namespace korvan {

class IStompCommAdapter;

/// Called right after the TCP connection opened; the sender is the adapter.
using TTransportConnectedEvent = std::function<void(IStompCommAdapter& sender)>;
/// Called with every frame read.
using TFrameEvent = std::function<void(const std::shared_ptr<IStompFrame>& frame)>;
/// Called on the receive thread when the connection it reads is lost (not closed by its owner),
/// with the reason; true when the handler has connected the adapter again, so that the thread
/// reads on. Runs as one of the thread's deliveries.
using TConnectionLostEvent = std::function<bool(const std::string& reason)>;
/// Called where the receive thread delivers (its own thread or the main thread) after
/// RequestDelivery.
using TDeliveryRequestEvent = std::function<void()>;

class IMaxLineLength {
 public:
  virtual ~IMaxLineLength() = default;

  [[nodiscard]] virtual int32_t GetMaxLineLength() const = 0;
  /// The longest header line accepted; 0 or less keeps the TCP client's own limit.
  virtual void SetMaxLineLength(int32_t value) = 0;
};

class IStompCommAdapter : public virtual IMaxLineLength {
 public:
  virtual void SetOnTransportConnected(TTransportConnectedEvent handler) = 0;
  [[nodiscard]] virtual TTransportConnectedEvent GetOnTransportConnected() const = 0;
  virtual void SetUserValue(int64_t value) = 0;
  [[nodiscard]] virtual int64_t GetUserValue() const = 0;
  virtual void SetOnFrame(TFrameEvent handler) = 0;
  [[nodiscard]] virtual TFrameEvent GetOnFrame() const = 0;
  virtual void SetConnectTimeout(int32_t milliseconds) = 0;
  [[nodiscard]] virtual int32_t GetConnectTimeout() const = 0;
  /// Interval at which the server expects heart-beats from the client; 0 = none.
  virtual void SetOutgoingHeartbeat(int32_t milliseconds) = 0;
  [[nodiscard]] virtual int32_t GetOutgoingHeartbeat() const = 0;
  /// Interval at which the server sends heart-beats; 0 = none.
  virtual void SetIncomingHeartbeat(int32_t milliseconds) = 0;
  [[nodiscard]] virtual int32_t GetIncomingHeartbeat() const = 0;
  /// The version frames are encoded and decoded with; a version of 0 is an assertion failure.
  [[nodiscard]] virtual TStompVersion GetStompVersion() const = 0;
  virtual void SetStompVersion(TStompVersion version) = 0;
  /// Takes the broker address and splits its options. Raises EMQException when connected.
  virtual void SetBrokerURI(std::shared_ptr<IURI> uri) = 0;
  [[nodiscard]] virtual std::shared_ptr<IURI> GetBrokerURI() const = 0;
  [[nodiscard]] virtual bool GetDispatchInReceiveThread() const = 0;
  virtual void SetDispatchInReceiveThread(bool value) = 0;
  [[nodiscard]] virtual bool GetUseConnectTimeout() const = 0;
  virtual void SetUseConnectTimeout(bool value) = 0;
  /// Opens TCP, calls OnTransportConnected, reads the broker's first frame into OnFrame.
  virtual void Connect() = 0;
  [[nodiscard]] virtual bool SupportsProtocol(std::string_view protocol) const = 0;
  virtual void Disconnect() = 0;
  /// True once a Connect succeeded, also after Disconnect; false after the connection was lost.
  [[nodiscard]] virtual bool IsConnected() const = 0;
  [[nodiscard]] virtual bool IsListening() const = 0;
  /// True while the receive thread listens and the calling thread is not running one of its
  /// deliveries: frames then reach OnFrame without the caller reading, and a caller that waits
  /// for a frame must not read itself.
  [[nodiscard]] virtual bool IsReadingElsewhere() const = 0;
  /// The value of the first URL option named Name, ignoring case; empty when none.
  [[nodiscard]] virtual std::string GetOption(std::string_view name) const = 0;
  /// Waits for data without limit, then reads and dispatches one frame.
  virtual void Receive() = 0;
  /// Reads and dispatches one frame within Timeout ms (at least 20 ms).
  virtual void ReadOneMessage(int32_t timeout, bool raiseIfNoData) = 0;
  /// Once the read turn comes within TurnWait ms and Wanted() still holds: reads and dispatches
  /// at most one frame, waiting up to Timeout ms (at least 20) for it to begin, or, with a Timeout
  /// of 0, only when its bytes are already there; returns true. Nothing coming is no error. False,
  /// having read nothing, when another reader keeps the turn or the frame is no longer wanted
  /// (another reader has handed it over meanwhile).
  virtual bool TryReadOneMessage(int32_t turnWait, int32_t timeout,
                                 const std::function<bool()>& wanted) = 0;
  /// Reads and dispatches one frame only when data is already there.
  virtual void ReceiveNoWait() = 0;
  virtual void StartListening() = 0;
  virtual void StopListening() = 0;
  /// Asks the receive thread to park after its step in progress, without waiting for it.
  virtual void RequestStopListening() = 0;
  /// True on the thread that runs one of the receive thread's deliveries of this adapter (the
  /// receive thread itself, or the main thread delivering for it).
  [[nodiscard]] virtual bool IsReceiveThreadDelivery() const = 0;
  /// Asks the receive thread to call OnDeliveryRequest at its next step, where it delivers
  /// frames. May be called from any thread.
  virtual void RequestDelivery() = 0;
  virtual void SetOnDeliveryRequest(TDeliveryRequestEvent handler) = 0;
  virtual void SetOnConnectionLost(TConnectionLostEvent handler) = 0;
  /// While at least one hold is in place the receive thread reads nothing, so TCP pushes back on
  /// the broker; delivery requests are still served. Each HoldReading is matched by one
  /// ReleaseReading; both may be called from any thread.
  virtual void HoldReading() = 0;
  virtual void ReleaseReading() = 0;
  /// Writes Data; a SendTimeout of -1 leaves the socket's send time-out unchanged.
  virtual void Send(std::string_view data, int32_t sendTimeout) = 0;
  /// Queues Data to go out after everything sent or queued before, without writing it: the
  /// next Send or Flush takes it along. Returns the offset just after it in the bytes of the
  /// connection.
  virtual uint64_t Post(std::string_view data) = 0;
  /// Writes whatever Post queued; returns the offset written up to (covering every byte queued
  /// before the call).
  virtual uint64_t Flush() = 0;
  [[nodiscard]] virtual std::string GetAdapterClassName() const = 0;
  virtual void SendHeartbeat() = 0;
  virtual void CheckHeartbeat() = 0;
  [[nodiscard]] virtual bool ServerExpectsHeartbeats() const = 0;
  [[nodiscard]] virtual bool ServerSendsHeartbeats() const = 0;
  virtual void HeartbeatReceived() = 0;
  /// Waits up to Timeout ms for one heart-beat line; true when one came.
  virtual bool ReceiveHeartbeat(int32_t timeout) = 0;
  [[nodiscard]] virtual bool SupportsVersion(TStompVersion version) const = 0;
  /// Raises EKRStompError when the connection's version is below Version (2 or 3).
  virtual void RequireVersion(TStompVersion version) const = 0;
  /// Traces the frames of the next connections into Trace (nullptr: no trace, unless the URL
  /// asks for one on standard error). Set while not connected.
  virtual void SetFrameTrace(std::shared_ptr<TKRFrameTrace> trace) = 0;
  /// The trace of the current connection; nullptr when frames are not traced.
  [[nodiscard]] virtual TKRConnectionTrace* GetConnectionTrace() const noexcept = 0;
};

}  // namespace korvan
