#include "korvan/adapters/KRAbstractCommAdapter.h"

#include "korvan/platform/KRClock.h"
#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRStrings.h"
#include "korvan/platform/KRSynchronize.h"
#include "korvan/wire/KRStompDecoder.h"

namespace korvan {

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
  if (FConnected) throw EMQException(STransportAlreadyConnected);
  FBrokerURI = std::move(uri);
  FOptions.Clear();
  if (FBrokerURI && !FBrokerURI->GetParams().empty()) {
    FOptions.SetDelimitedText(FBrokerURI->GetParams(), '&');
  }
}

bool TKRAbstractCommAdapter::SupportsProtocol(std::string_view protocol) const {
  return protocol == "stomp" || protocol == "failover:(stomp";
}

bool TKRAbstractCommAdapter::IsListening() const {
  return FReceiveThread && !FReceiveThread->Stopped();
}

std::string TKRAbstractCommAdapter::GetOption(std::string_view name) const {
  return FOptions.Values(name);
}

void TKRAbstractCommAdapter::StartListening() {
  if (!FReceiveThread) CreateReceiveThread();
  if (!FReceiveThread) {
    throw EIllegalStateException(Format(SNoReceiveThread, GetAdapterClassName().c_str()));
  }
  FReceiveThread->Start();
}

void TKRAbstractCommAdapter::StopListening() {
  if (FReceiveThread) FReceiveThread->Stop();
}

void TKRAbstractCommAdapter::SendHeartbeat() {
  if (!ServerExpectsHeartbeats()) throw EKRStompError(SServerDoesNotExpectHeartbeats);
  static constexpr char HeartbeatEOL[] = {LINE_SEP};
  Send(std::string_view(HeartbeatEOL, 1), -1);
}

void TKRAbstractCommAdapter::CheckHeartbeat() {
  if (!ServerSendsHeartbeats()) throw EKRStompError(SServerDoesNotSendHeartbeats);
  const uint32_t elapsed =
      TicksBetween(FLastHeartbeat.load(std::memory_order_relaxed), TickCount());
  // Twice the negotiated interval is the tolerance; exactly twice is still in time.
  if (2 * static_cast<uint64_t>(FIncomingHeartbeat) < elapsed) {
    throw EKRStompServerHeartbeatMissing(SHeartbeatTooLate);
  }
}

void TKRAbstractCommAdapter::HeartbeatReceived() {
  FHeartbeatSeen.store(true, std::memory_order_relaxed);
  FLastHeartbeat.store(TickCount(), std::memory_order_relaxed);
}

bool TKRAbstractCommAdapter::ReceiveHeartbeat(int32_t timeout) {
  if (timeout < 1) throw EMQException(STimeoutMustBeGreaterThanZero);
  if (!FConnected) throw EMQException(STransportNotConnected);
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
  FOnFrame(frame);
}

int32_t TKRAbstractCommAdapter::ConnectedFrameTimeout() const {
  return FUseConnectTimeout && FConnectTimeout > 0 ? FConnectTimeout : 5000;
}

std::shared_ptr<IStompFrame> TKRAbstractCommAdapter::ReadFrameHeader(int32_t timeout) {
  std::string line = WaitForFirstLine(timeout);
  if (line.empty()) return nullptr;

  std::string headerText;
  while (!line.empty()) {
    headerText += line;
    headerText += LINE_SEP;
    line = ReadLine(InFrameTimeout);
    if (line.empty() && ReadLineTimedOut()) {
      throw EKRStompError(Format(STimedOutInsideFrameHeader, InFrameTimeout, headerText.c_str()));
    }
  }
  headerText += LINE_SEP;
  return FDecoder->Decode(headerText, GetStompVersion());
}

std::string TKRAbstractCommAdapter::WaitForFirstLine(int32_t timeout) {
  const uint32_t start = TickCount();
  std::string line = ReadLine(timeout);
  // Empty lines before a frame are heart-beats.
  while (line.empty() && !ReadLineTimedOut()) {
    if (ServerSendsHeartbeats()) HeartbeatReceived();
    const uint32_t elapsed = TicksBetween(start, TickCount());
    if (timeout < 0 || elapsed >= static_cast<uint32_t>(timeout)) return {};
    line = ReadLine(timeout - static_cast<int32_t>(elapsed));
  }
  return line;
}

void TKRAbstractCommAdapter::DestroyReceiveThread() noexcept {
  if (!FReceiveThread) return;
  try {
    FReceiveThread->TerminateAndWaitFor();
  } catch (...) {
    // The adapter is going away; a thread that cannot be joined cleanly is not its caller's
    // problem.
  }
  FReceiveThread.reset();
}

void TKRAbstractCommAdapter::CallTransportConnected() {
  KR_ASSERT(static_cast<bool>(FOnTransportConnected), "OnTransportConnected is not set");
  FOnTransportConnected(*this);
}

}  // namespace korvan
