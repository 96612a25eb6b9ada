#include "korvan/adapters/KRAbstractCommAdapter.h"

#include <algorithm>
#include <utility>

#include "korvan/adapters/KRDeliveryContext.h"
#include "korvan/adapters/KRURLOptions.h"
#include "korvan/platform/KRClock.h"
#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRStrings.h"
#include "korvan/platform/KRSynchronize.h"
#include "korvan/platform/KRText.h"
#include "korvan/wire/KRStompDecoder.h"

namespace korvan {

namespace {

using TStep = TKRDeliveryStep::TKind;

// A thread that hands on a frame of this adapter runs on behalf of the reader, which waits for it
// and does not read meanwhile.
bool IsDeliveringFor(const TKRAbstractCommAdapter* adapter) noexcept {
  return TKRDeliveryStep::IsOpen(TStep::Frame, adapter);
}

}  // namespace

bool TKRAbstractCommAdapter::TReadTurnLock::Take(const std::chrono::steady_clock::duration* wait) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock lock(FLock);
  if (FDepth > 0 && FOwner == self) {
    ++FDepth;
    return true;
  }
  const auto free = [this] { return FDepth == 0; };
  if (!free()) {
    if (wait == nullptr) {
      FFree.wait(lock, free);
    } else if (!FFree.wait_until(lock, std::chrono::steady_clock::now() + *wait, free)) {
      return false;
    }
  }
  FOwner = self;
  FDepth = 1;
  return true;
}

void TKRAbstractCommAdapter::TReadTurnLock::unlock() {
  {
    const std::lock_guard lock(FLock);
    if (--FDepth > 0) return;
    FOwner = {};
  }
  FFree.notify_one();
}

TKRAbstractCommAdapter::TKRAbstractCommAdapter()
    // Programs with a message loop (a waker installed) get frames in their main thread.
    : FDispatchInReceiveThread(!HasMainThreadWaker()),
      FDecoder(std::make_shared<TKRStompDecoder>()) {}

TKRAbstractCommAdapter::~TKRAbstractCommAdapter() { DestroyReceiveThread(); }

void TKRAbstractCommAdapter::SetOnTransportConnected(TTransportConnectedEvent handler) {
  FOnTransportConnected = std::move(handler);
}

TTransportConnectedEvent TKRAbstractCommAdapter::GetOnTransportConnected() const {
  return FOnTransportConnected;
}

void TKRAbstractCommAdapter::SetOnFrame(TFrameEvent handler) { FOnFrame = std::move(handler); }

TFrameEvent TKRAbstractCommAdapter::GetOnFrame() const { return FOnFrame; }

TStompVersion TKRAbstractCommAdapter::GetStompVersion() const {
  KR_ASSERT(FStompVersion != 0, "STOMP version is not set");
  return FStompVersion;
}

void TKRAbstractCommAdapter::SetBrokerURI(std::shared_ptr<IURI> uri) {
  if (IsConnected()) throw EMQException(STransportAlreadyConnected);
  // Reconnecting goes from member to member of a failover URL while other threads read the
  // options: the same options are kept as they are.
  const bool sameOptions = FBrokerURI && uri && FBrokerURI->GetParams() == uri->GetParams();
  FBrokerURI = std::move(uri);
  if (sameOptions) return;
  FOptions.Clear();
  if (FBrokerURI && !FBrokerURI->GetParams().empty()) {
    FOptions.SetDelimitedText(FBrokerURI->GetParams(), '&');
  }
  UpdateConnectionTrace();
}

void TKRAbstractCommAdapter::SetFrameTrace(std::shared_ptr<TKRFrameTrace> trace) {
  if (IsConnected()) throw EMQException(STransportAlreadyConnected);
  FFrameTrace = std::move(trace);
  UpdateConnectionTrace();
}

void TKRAbstractCommAdapter::UpdateConnectionTrace() {
  const TTraceConfiguration configuration{
      FFrameTrace.get(), GetOption(OptionTraceStandardError) == "true",
      GetOption(OptionTraceBodies) == "true", GetOption(OptionTraceSecretHeaders)};
  if (!configuration.ToStandardError && !FFrameTrace) {
    FTraceConfiguration = configuration;
    FConnectionTrace.store(nullptr, std::memory_order_release);
    return;
  }
  // Failover sets every member's URL in turn: the same configuration keeps its trace.
  if (configuration == FTraceConfiguration && GetConnectionTrace()) return;

  std::vector<std::string> secretHeaders;
  std::string_view rest = configuration.SecretHeaders;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view name = Trim(rest.substr(0, comma));
    if (!name.empty()) secretHeaders.emplace_back(name);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  std::shared_ptr<TKRFrameTrace> trace = FFrameTrace;
  if (configuration.ToStandardError || configuration.Bodies || !secretHeaders.empty()) {
    // The URL's secrets and bodies hold for every line of the connection, wherever it goes: the
    // trace set gets them besides its own, and standard error the same lines.
    TKRFrameTraceOptions options;
    if (FFrameTrace) options = FFrameTrace->Options();
    options.Bodies = options.Bodies || configuration.Bodies;
    options.SecretHeaders.insert(options.SecretHeaders.end(), secretHeaders.begin(),
                                 secretHeaders.end());
    TKRFrameTraceSink standardError;
    if (configuration.ToStandardError) standardError = StandardErrorTraceSink();
    options.Sink = [shared = FFrameTrace, standardError](std::string_view line) {
      if (shared) shared->Write(line);
      if (standardError) standardError(line);
    };
    trace = std::make_shared<TKRFrameTrace>(std::move(options));
  }
  FConnectionTraces.push_back(std::make_unique<TKRConnectionTrace>(std::move(trace)));
  FTraceConfiguration = configuration;
  FConnectionTrace.store(FConnectionTraces.back().get(), std::memory_order_release);
}

bool TKRAbstractCommAdapter::SupportsProtocol(std::string_view protocol) const {
  return protocol == "stomp" || protocol == "failover:(stomp";
}

bool TKRAbstractCommAdapter::IsConnected() const {
  return FConnected && (FClosedByOwner || TransportOpen());
}

void TKRAbstractCommAdapter::SetConnected() {
  FClosedByOwner = false;
  NoteWritten();
  FConnected = true;
}

void TKRAbstractCommAdapter::NoteClosedByOwner() {
  if (TransportOpen()) FClosedByOwner = true;
}

bool TKRAbstractCommAdapter::IsListening() const {
  const std::lock_guard lock(FReceiveThreadLock);
  return FReceiveThread && !FReceiveThread->Stopped();
}

std::shared_ptr<TKRThread> TKRAbstractCommAdapter::ReceiveThread() const {
  const std::lock_guard lock(FReceiveThreadLock);
  return FReceiveThread;
}

void TKRAbstractCommAdapter::SetReceiveThread(std::unique_ptr<TKRThread> thread) {
  std::shared_ptr<TKRThread> old;  // released after the lock
  const std::lock_guard lock(FReceiveThreadLock);
  old = std::exchange(FReceiveThread, std::move(thread));
}

bool TKRAbstractCommAdapter::IsReceiveThreadDelivery() const {
  return TKRDeliveryStep::IsOpen(TStep::ReceiveThread, this);
}

void TKRAbstractCommAdapter::RequestDelivery() {
  {
    const std::lock_guard lock(FReadGateLock);
    FDeliveryRequested.store(true, std::memory_order_release);
  }
  FReadGateChanged.notify_all();
}

void TKRAbstractCommAdapter::SetOnDeliveryRequest(TDeliveryRequestEvent handler) {
  FOnDeliveryRequest = std::move(handler);
}

void TKRAbstractCommAdapter::SetOnConnectionLost(TConnectionLostEvent handler) {
  FOnConnectionLost = std::move(handler);
}

void TKRAbstractCommAdapter::KeepHeartbeats() {
  const uint32_t now = FClock();
  const int32_t outgoing = FOutgoingHeartbeat.load(std::memory_order_relaxed);
  if (outgoing > 0) {
    // Sent a little early rather than late: the wait for frames ends every ListenSlice.
    const uint32_t idle = TicksBetween(FLastWrite.load(std::memory_order_relaxed), now);
    if (static_cast<int64_t>(idle) + ListenSlice(outgoing) >= outgoing) SendHeartbeat();
  }
  const int32_t incoming = FIncomingHeartbeat.load(std::memory_order_relaxed);
  if (incoming > 0) {
    const uint32_t silent = TicksBetween(FLastHeartbeat.load(std::memory_order_relaxed), now);
    if (silent > 2 * static_cast<uint64_t>(incoming) + 1000) {
      CloseTransport();
      throw EKRStompServerHeartbeatMissing(Format(SBrokerSilent, silent, incoming));
    }
  }
}

int32_t TKRAbstractCommAdapter::ListenSlice(int32_t frameWait) const noexcept {
  int32_t slice = frameWait;
  const int32_t outgoing = FOutgoingHeartbeat.load(std::memory_order_relaxed);
  if (outgoing > 0) slice = std::min(slice, std::max(outgoing / 4, 10));
  const int32_t incoming = FIncomingHeartbeat.load(std::memory_order_relaxed);
  if (incoming > 0) slice = std::min(slice, std::max(incoming / 4, 10));
  return slice;
}

bool TKRAbstractCommAdapter::HandleConnectionLost(const std::exception& error) {
  if (FClosedByOwner || !FOnConnectionLost) return false;
  // Reconnecting reads and writes on this thread, as the thread's own delivery: waits for
  // receipts read for themselves, and a Close from a listener called meanwhile does not wait for
  // this thread.
  const TKRDeliveryStep step(TStep::Frame, this);
  return FOnConnectionLost(error.what());
}

void TKRAbstractCommAdapter::HoldReading() {
  const std::lock_guard lock(FReadGateLock);
  FReadingHolds.fetch_add(1, std::memory_order_acq_rel);
}

void TKRAbstractCommAdapter::ReleaseReading() {
  {
    const std::lock_guard lock(FReadGateLock);
    FReadingHolds.fetch_sub(1, std::memory_order_acq_rel);
  }
  FReadGateChanged.notify_all();
}

bool TKRAbstractCommAdapter::TakeDeliveryRequest() noexcept {
  return FDeliveryRequested.load(std::memory_order_acquire) &&
         FDeliveryRequested.exchange(false, std::memory_order_acq_rel);
}

bool TKRAbstractCommAdapter::IsReadingHeld() const noexcept {
  return FReadingHolds.load(std::memory_order_acquire) > 0;
}

void TKRAbstractCommAdapter::WaitWhileReadingHeld(int32_t timeout) {
  std::unique_lock lock(FReadGateLock);
  FReadGateChanged.wait_for(lock, std::chrono::milliseconds(timeout), [this] {
    return FReadingHolds.load(std::memory_order_acquire) <= 0 ||
           FDeliveryRequested.load(std::memory_order_acquire);
  });
}

void TKRAbstractCommAdapter::DeliverFrame(const std::shared_ptr<IStompFrame>& frame) {
  const TKRDeliveryStep step(TStep::ReceiveThread, this);
  DispatchFrame(frame);
}

void TKRAbstractCommAdapter::DeliverRequested() {
  const TKRDeliveryStep receiveThread(TStep::ReceiveThread, this);
  const TKRDeliveryStep delivering(TStep::Frame, this);
  if (FOnDeliveryRequest) FOnDeliveryRequest();
}

bool TKRAbstractCommAdapter::IsReadingElsewhere() const {
  return !IsDeliveringFor(this) && IsListening();
}

std::string TKRAbstractCommAdapter::GetOption(std::string_view name) const {
  return FOptions.Values(name);
}

void TKRAbstractCommAdapter::StartListening() {
  std::shared_ptr<TKRThread> thread = ReceiveThread();
  // A thread that ended with a lost connection cannot run again; a new connection gets a new one.
  if (thread && thread->Finished() && TransportOpen()) {
    thread.reset();
    DestroyReceiveThread();
  }
  if (!thread) {
    CreateReceiveThread();
    thread = ReceiveThread();
  }
  if (!thread) {
    throw EIllegalStateException(Format(SNoReceiveThread, GetAdapterClassName().c_str()));
  }
  try {
    thread->Start();
  } catch (const std::exception&) {
    // The operating system refused the thread (its first Start launches it).
    CloseTransport();
    throw EKRStompClientConnectError(SCannotCreateListeningThread);
  }
}

void TKRAbstractCommAdapter::StopListening() {
  const std::shared_ptr<TKRThread> thread = ReceiveThread();
  if (!thread) return;
  thread->Stop();
  // Inside one of the thread's deliveries the thread waits for this one and reads nothing
  // more: it parks as soon as the delivery returns.
  if (!IsDeliveringFor(this)) thread->WaitForStop();
}

void TKRAbstractCommAdapter::RequestStopListening() {
  if (const std::shared_ptr<TKRThread> thread = ReceiveThread()) thread->Stop();
}

void TKRAbstractCommAdapter::EndListening() {
  const std::shared_ptr<TKRThread> thread = ReceiveThread();
  if (!thread) return;
  thread->Terminate();
  // Inside one of its deliveries the thread ends as soon as the delivery returns; on the
  // thread itself TerminateAndWaitFor only asks for the end.
  if (!IsDeliveringFor(this)) thread->TerminateAndWaitFor();
}

void TKRAbstractCommAdapter::SendHeartbeat() {
  if (!ServerExpectsHeartbeats()) throw EKRStompError(SServerDoesNotExpectHeartbeats);
  static constexpr char HeartbeatEOL[] = {LINE_SEP};
  Send(std::string_view(HeartbeatEOL, 1), -1);
  if (TKRConnectionTrace* trace = GetConnectionTrace()) trace->HeartbeatsOut(1);
}

void TKRAbstractCommAdapter::CheckHeartbeat() {
  if (!ServerSendsHeartbeats()) throw EKRStompError(SServerDoesNotSendHeartbeats);
  const uint32_t elapsed = TicksBetween(FLastHeartbeat.load(std::memory_order_relaxed), FClock());
  // Twice the negotiated interval is the tolerance; exactly twice is still in time.
  if (2 * static_cast<uint64_t>(FIncomingHeartbeat) < elapsed) {
    throw EKRStompServerHeartbeatMissing(SHeartbeatTooLate);
  }
}

void TKRAbstractCommAdapter::HeartbeatReceived() {
  FHeartbeatSeen.store(true, std::memory_order_relaxed);
  FLastHeartbeat.store(FClock(), std::memory_order_relaxed);
}

bool TKRAbstractCommAdapter::ReceiveHeartbeat(int32_t timeout) {
  if (timeout < 1) throw EMQException(STimeoutMustBeGreaterThanZero);
  if (!IsConnected()) throw EMQException(STransportNotConnected);
  if (!ServerSendsHeartbeats()) throw EKRStompError(SServerDoesNotSendHeartbeats);
  FHeartbeatSeen.store(false, std::memory_order_relaxed);
  ReadHeartbeatLine(timeout);
  return FHeartbeatSeen.load(std::memory_order_relaxed);
}

bool TKRAbstractCommAdapter::SupportsVersion(TStompVersion version) const {
  return FStompVersion >= version;
}

void TKRAbstractCommAdapter::RequireVersion(TStompVersion version) const {
  if (FStompVersion >= version) return;
  if (version == 2) throw EKRStompError(SStomp11Required);
  if (version == 3) throw EKRStompError(SStomp12Required);
}

void TKRAbstractCommAdapter::DispatchFrame(const std::shared_ptr<IStompFrame>& frame) {
  KR_ASSERT(static_cast<bool>(FOnFrame), "OnFrame is not set");
  const TKRDeliveryStep step(TStep::Frame, this);
  FOnFrame(frame);
}

int32_t TKRAbstractCommAdapter::ConnectedFrameTimeout() const {
  return FUseConnectTimeout && FConnectTimeout > 0 ? FConnectTimeout : 5000;
}

void TKRAbstractCommAdapter::DestroyReceiveThread() noexcept {
  std::shared_ptr<TKRThread> thread;
  {
    const std::lock_guard lock(FReceiveThreadLock);
    thread = std::move(FReceiveThread);
  }
  if (!thread) return;
  try {
    thread->TerminateAndWaitFor();
  } catch (...) {
    // The adapter is going away; a thread that cannot be joined cleanly is not its caller's
    // problem.
  }
}

void TKRAbstractCommAdapter::CallTransportConnected() {
  KR_ASSERT(static_cast<bool>(FOnTransportConnected), "OnTransportConnected is not set");
  FOnTransportConnected(*this);
}

}  // namespace korvan
