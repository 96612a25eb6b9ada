#pragma once
// Everything of a communication adapter except the socket: settings, events, heart-beat
// bookkeeping, version checks, receive-thread control and the rules of who reads.
//
// Thread safety: settings are made by the owner before connecting. Afterwards reads take turns
// (one reader per socket: while the receive thread listens it alone reads, see
// IsReadingElsewhere), any number of threads may send (frames go out whole, one at a time), and
// StartListening, StopListening, IsListening, IsConnected, CheckHeartbeat and HeartbeatReceived
// may be called from any thread. An adapter that listens should be owned by a std::shared_ptr:
// a delivery then keeps it alive, so the last owner may let go of it inside a listener. Letting
// go does not wait for a delivery in progress (it may be the caller's own): whoever must know
// that no handler runs any more calls StopListening or Disconnect first.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvan/adapters/KRCommInterfaces.h"
#include "korvan/adapters/KRThread.h"
#include "korvan/platform/KRClock.h"
#include "korvan/platform/KROptionList.h"

namespace korvan {

class TKRAbstractCommAdapter : public IStompCommAdapter,
                               public std::enable_shared_from_this<TKRAbstractCommAdapter> {
 public:
  /// Every read inside a frame (header lines after the first, body, trailing bytes) waits at
  /// most this long.
  static constexpr int32_t InFrameTimeout = 5000;

  TKRAbstractCommAdapter();
  ~TKRAbstractCommAdapter() override;
  TKRAbstractCommAdapter(const TKRAbstractCommAdapter&) = delete;
  TKRAbstractCommAdapter& operator=(const TKRAbstractCommAdapter&) = delete;

  // IMaxLineLength
  [[nodiscard]] int32_t GetMaxLineLength() const override { return FMaxLineLength; }
  void SetMaxLineLength(int32_t value) override { FMaxLineLength = value; }

  // IStompCommAdapter
  void SetOnTransportConnected(TTransportConnectedEvent handler) override;
  [[nodiscard]] TTransportConnectedEvent GetOnTransportConnected() const override;
  void SetUserValue(int64_t value) override { FUserValue = value; }
  [[nodiscard]] int64_t GetUserValue() const override { return FUserValue; }
  void SetOnFrame(TFrameEvent handler) override;
  [[nodiscard]] TFrameEvent GetOnFrame() const override;
  void SetConnectTimeout(int32_t milliseconds) override { FConnectTimeout = milliseconds; }
  [[nodiscard]] int32_t GetConnectTimeout() const override { return FConnectTimeout; }
  void SetOutgoingHeartbeat(int32_t milliseconds) override { FOutgoingHeartbeat = milliseconds; }
  [[nodiscard]] int32_t GetOutgoingHeartbeat() const override { return FOutgoingHeartbeat; }
  void SetIncomingHeartbeat(int32_t milliseconds) override { FIncomingHeartbeat = milliseconds; }
  [[nodiscard]] int32_t GetIncomingHeartbeat() const override { return FIncomingHeartbeat; }
  [[nodiscard]] TStompVersion GetStompVersion() const override;
  void SetStompVersion(TStompVersion version) override { FStompVersion = version; }
  void SetBrokerURI(std::shared_ptr<IURI> uri) override;
  [[nodiscard]] std::shared_ptr<IURI> GetBrokerURI() const override { return FBrokerURI; }
  [[nodiscard]] bool GetDispatchInReceiveThread() const override {
    return FDispatchInReceiveThread;
  }
  void SetDispatchInReceiveThread(bool value) override { FDispatchInReceiveThread = value; }
  [[nodiscard]] bool GetUseConnectTimeout() const override { return FUseConnectTimeout; }
  void SetUseConnectTimeout(bool value) override { FUseConnectTimeout = value; }
  /// True for "stomp" and "failover:(stomp", compared exactly.
  [[nodiscard]] bool SupportsProtocol(std::string_view protocol) const override;
  /// True once a Connect succeeded, also after Disconnect; false again once the connection was
  /// lost (the broker closed it, a read or write broke the stream, an ERROR frame came), so
  /// that Connect may connect again.
  [[nodiscard]] bool IsConnected() const override;
  [[nodiscard]] bool IsListening() const override;
  [[nodiscard]] bool IsReadingElsewhere() const override;
  [[nodiscard]] std::string GetOption(std::string_view name) const override;
  /// Starts the receive thread; a thread that ended with a lost connection is replaced once the
  /// adapter has connected again. Raises EKRStompClientConnectError "Cannot create listening
  /// thread." (the connection closed) when the operating system refuses the thread.
  void StartListening() override;
  /// Parks the receive thread and returns once it no longer reads; from inside one of its
  /// deliveries it returns at once (the thread parks when the delivery ends).
  void StopListening() override;
  void RequestStopListening() override;
  [[nodiscard]] bool IsReceiveThreadDelivery() const override;
  void RequestDelivery() override;
  void SetOnDeliveryRequest(TDeliveryRequestEvent handler) override;
  void SetOnConnectionLost(TConnectionLostEvent handler) override;
  void HoldReading() override;
  void ReleaseReading() override;
  void SendHeartbeat() override;
  void CheckHeartbeat() override;
  /// The millisecond tick counter the heart-beat check reads (TickCount unless set): a test
  /// moves time on its own. Set before the adapter is used by more than one thread.
  using TTickClock = std::function<uint32_t()>;
  void SetClock(TTickClock clock) { FClock = clock ? std::move(clock) : TTickClock(TickCount); }
  [[nodiscard]] bool ServerExpectsHeartbeats() const override { return FOutgoingHeartbeat > 0; }
  [[nodiscard]] bool ServerSendsHeartbeats() const override { return FIncomingHeartbeat > 0; }
  void HeartbeatReceived() override;
  bool ReceiveHeartbeat(int32_t timeout) override;
  [[nodiscard]] bool SupportsVersion(TStompVersion version) const override;
  void RequireVersion(TStompVersion version) const override;
  void SetFrameTrace(std::shared_ptr<TKRFrameTrace> trace) override;
  [[nodiscard]] TKRConnectionTrace* GetConnectionTrace() const noexcept override {
    return FConnectionTrace.load(std::memory_order_acquire);
  }

  /// Calls OnFrame with Frame. OnFrame must be set before any frame is read.
  void DispatchFrame(const std::shared_ptr<IStompFrame>& frame);
  /// For the receive thread: DispatchFrame, marked as one of its deliveries.
  void DeliverFrame(const std::shared_ptr<IStompFrame>& frame);
  /// For the receive thread: true once after RequestDelivery.
  [[nodiscard]] bool TakeDeliveryRequest() noexcept;
  /// For the receive thread: calls OnDeliveryRequest, marked as one of its deliveries.
  void DeliverRequested();
  [[nodiscard]] bool IsReadingHeld() const noexcept;
  /// For the receive thread: sends a heart-beat when the broker expects one and nothing was
  /// written for nearly its interval, and raises EKRStompServerHeartbeatMissing (closing the
  /// connection) when the broker promised heart-beats and sent nothing for twice its interval
  /// plus a second.
  void KeepHeartbeats();
  /// For the receive thread: how long one wait for a frame may last, so that heart-beats are
  /// kept on time (at most FrameWait ms).
  [[nodiscard]] int32_t ListenSlice(int32_t frameWait) const noexcept;
  /// For the receive thread, whose reading ended with Error: true when OnConnectionLost has
  /// connected again. False when the owner closed the connection or nobody reconnects.
  bool HandleConnectionLost(const std::exception& error);
  /// For the receive thread: waits up to Timeout ms while reading is held and no delivery is
  /// requested.
  void WaitWhileReadingHeld(int32_t timeout);
  /// Reads one whole frame: waits up to Timeout ms for its first line, then InFrameTimeout for
  /// every further wait (never past Limit, when given). Returns nullptr when no frame began in
  /// time. The caller holds the read turn. An error inside a frame closes the connection.
  [[nodiscard]] virtual std::shared_ptr<IStompFrame> ReadFrame(int32_t timeout,
                                                               TDeadline* limit = nullptr) = 0;

  /// The turn of the one reader: re-entrant for its holder, waited for with a time limit. (The
  /// standard timed mutexes would do, but ThreadSanitizer cannot follow how libstdc++ waits on
  /// them.)
  class TReadTurnLock {
   public:
    void lock() { static_cast<void>(Take(nullptr)); }
    template <typename Rep, typename Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
      const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
      return Take(&limit);
    }
    void unlock();

   private:
    // Waits at most Wait (forever without) for the turn; the clock is read only to wait.
    bool Take(const std::chrono::steady_clock::duration* wait);
    std::mutex FLock;
    std::condition_variable FFree;
    std::thread::id FOwner;
    int FDepth = 0;
  };
  /// Held for the whole of a frame read, and by a reader of its own also while it delivers, so
  /// that whoever takes the turn next sees what that delivery did. A delivery may read on.
  using TReadTurn = std::unique_lock<TReadTurnLock>;
  [[nodiscard]] TReadTurn TakeReadTurn() { return TReadTurn(FReadTurn); }
  [[nodiscard]] TReadTurn TryReadTurn(int32_t milliseconds) {
    return TReadTurn(FReadTurn, std::chrono::milliseconds(milliseconds));
  }

 protected:
  /// ConnectTimeout when it is in use and positive, otherwise 5000 ms.
  [[nodiscard]] int32_t ConnectedFrameTimeout() const;

  virtual void ConfigureConnection() {}
  virtual void CreateReceiveThread() {}
  /// Waits up to Timeout ms for one line that must be empty; calls HeartbeatReceived when it
  /// came in time.
  virtual void ReadHeartbeatLine(int32_t timeout) = 0;
  /// Whether the byte stream is open (not closed here nor known to be closed by the peer).
  [[nodiscard]] virtual bool TransportOpen() const = 0;
  /// Closes the byte stream; never throws.
  virtual void CloseTransport() noexcept = 0;

  [[nodiscard]] const std::shared_ptr<IStompDecoder>& Decoder() const noexcept { return FDecoder; }
  void SetConnected();
  /// Records that the owner closes an open connection, which keeps IsConnected true.
  void NoteClosedByOwner();
  /// The receive thread, if any (the pointer may be replaced by StartListening on another thread:
  /// callers keep the copy they got).
  [[nodiscard]] std::shared_ptr<TKRThread> ReceiveThread() const;
  void SetReceiveThread(std::unique_ptr<TKRThread> thread);
  /// Ends the receive thread and waits for it. The thread calls virtual functions of the
  /// adapter, so the most-derived class ends it first in its destructor, while the whole object
  /// is still intact.
  void DestroyReceiveThread() noexcept;
  /// Ends the receive thread for good (a connection that listens again gets a new one) and
  /// waits for it, unless called from inside one of its deliveries or on the thread itself.
  void EndListening();
  void CallTransportConnected();
  /// Records that bytes were written now, for the heart-beats kept by the receive thread.
  void NoteWritten() noexcept { FLastWrite.store(FClock(), std::memory_order_relaxed); }

 private:
  int32_t FConnectTimeout = 0;
  bool FUseConnectTimeout = false;
  int32_t FMaxLineLength = 0;
  // Raised by the CONNECTED frame on whichever thread reads it, read by every sender.
  std::atomic<TStompVersion> FStompVersion{1};
  std::atomic<bool> FDispatchInReceiveThread;
  std::shared_ptr<IStompDecoder> FDecoder;
  std::shared_ptr<IURI> FBrokerURI;
  std::atomic<int32_t> FOutgoingHeartbeat{0};
  std::atomic<int32_t> FIncomingHeartbeat{0};
  // Written by the reading thread, read by CheckHeartbeat on another: a stale value only
  // delays the verdict by one check.
  std::atomic<uint32_t> FLastHeartbeat{0};
  TTickClock FClock = TickCount;
  std::atomic<bool> FHeartbeatSeen{false};
  std::atomic<uint32_t> FLastWrite{0};
  TKROptionList FOptions;
  int64_t FUserValue = 0;
  TTransportConnectedEvent FOnTransportConnected;
  TFrameEvent FOnFrame;
  TDeliveryRequestEvent FOnDeliveryRequest;
  TConnectionLostEvent FOnConnectionLost;
  mutable std::mutex FReceiveThreadLock;  // guards the pointer, not the thread
  std::shared_ptr<TKRThread> FReceiveThread;
  // Delivery requests and holds on reading, for the receive thread.
  mutable std::mutex FReadGateLock;
  std::condition_variable FReadGateChanged;
  std::atomic<bool> FDeliveryRequested{false};
  std::atomic<int32_t> FReadingHolds{0};
  std::atomic<bool> FConnected{false};
  std::atomic<bool> FClosedByOwner{false};
  TReadTurnLock FReadTurn;

  // The trace from SetFrameTrace, combined with the URL's trace options into the connection's
  // trace. Senders and the reader load the pointer without a lock; every trace made stays alive
  // with the adapter (a new one is made only when the configuration changes).
  struct TTraceConfiguration {
    const TKRFrameTrace* Trace = nullptr;
    bool ToStandardError = false;
    bool Bodies = false;
    std::string SecretHeaders;
    bool operator==(const TTraceConfiguration&) const = default;
  };
  void UpdateConnectionTrace();
  std::shared_ptr<TKRFrameTrace> FFrameTrace;
  TTraceConfiguration FTraceConfiguration;
  std::vector<std::unique_ptr<TKRConnectionTrace>> FConnectionTraces;
  std::atomic<TKRConnectionTrace*> FConnectionTrace{nullptr};
};

}  // namespace korvan
