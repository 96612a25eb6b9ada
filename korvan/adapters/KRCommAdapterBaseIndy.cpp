#include "korvan/adapters/KRCommAdapterBaseIndy.h"

#include <algorithm>
#include <limits>

#include "korvan/adapters/KRStompReadThreadIndy.h"
#include "korvan/platform/KRConvert.h"
#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRStrings.h"

namespace korvan {

namespace {

constexpr int32_t NoLimit = std::numeric_limits<int32_t>::max();
// A frame read never waits less than this, so tiny time-outs still give the broker a chance.
constexpr int32_t MinimumReadTimeout = 20;

// Sets the client's read time-out for one read and restores the earlier one, also on error.
class TReadTimeoutScope {
 public:
  TReadTimeoutScope(TTCPClient& client, int32_t timeout)
      : FClient(client), FSaved(client.GetReadTimeout()) {
    client.SetReadTimeout(timeout);
  }
  ~TReadTimeoutScope() { FClient.SetReadTimeout(FSaved); }
  TReadTimeoutScope(const TReadTimeoutScope&) = delete;
  TReadTimeoutScope& operator=(const TReadTimeoutScope&) = delete;

 private:
  TTCPClient& FClient;
  int32_t FSaved;
};

}  // namespace

TKRCommAdapterBaseIndy::TKRCommAdapterBaseIndy() : FClient(std::make_unique<TTCPClient>()) {
  SetConnectTimeout(FClient->GetConnectTimeout());
}

TKRCommAdapterBaseIndy::~TKRCommAdapterBaseIndy() { ShutdownReceiveThread(); }

void TKRCommAdapterBaseIndy::ShutdownReceiveThread() noexcept {
  if (!ReceiveThread()) return;
  ReceiveThread()->Terminate();
  FClient->Disconnect();
  DestroyReceiveThread();
}

void TKRCommAdapterBaseIndy::SetBrokerURI(std::shared_ptr<IURI> uri) {
  TKRAbstractCommAdapterMQ::SetBrokerURI(uri);
  if (!uri) return;
  const int32_t port = StrToIntDef(uri->GetPort(), 0);
  if (port < 0 || port > 65535) throw ERangeError(SRangeError);
  FClient->SetHost(uri->GetHost());
  FClient->SetPort(static_cast<uint16_t>(port));
  FClient->SetIPVersion(uri->GetIPVersion());
}

void TKRCommAdapterBaseIndy::Connect() {
  if (IsConnected()) throw EMQException(STransportAlreadyConnected);
  FClient->Disconnect();
  if (GetUseConnectTimeout()) FClient->SetConnectTimeout(GetConnectTimeout());
  FClient->Connect();
  try {
    ConfigureConnection();
    CallTransportConnected();
    ReadOneMessage(ConnectedFrameTimeout(), true);
  } catch (...) {
    // A failed attempt must not leave a half-open STOMP session behind.
    FClient->Disconnect();
    throw;
  }
  SetConnected();
}

void TKRCommAdapterBaseIndy::Disconnect() {
  try {
    StopListening();
  } catch (...) {
    FClient->Disconnect();
    throw;
  }
  FClient->Disconnect();
}

void TKRCommAdapterBaseIndy::Receive() {
  while (FClient->InputBufferIsEmpty()) {
    FClient->CheckForDataOnSource(NoLimit);
    FClient->CheckForDisconnect(true);
  }
  ReadOneMessage(NoLimit, false);
}

void TKRCommAdapterBaseIndy::ReadOneMessage(int32_t timeout, bool raiseIfNoData) {
  std::shared_ptr<IStompFrame> frame;
  try {
    frame = ReadFrame(std::max(timeout, MinimumReadTimeout));
  } catch (const EReadTimeout& e) {
    throw EKRStompError(Format(STimedOutInsideFrame, e.what()));
  }
  if (frame) {
    DispatchFrame(frame);
  } else if (raiseIfNoData) {
    FClient->Disconnect();
    throw EMQException(SReadOneMessageNoData);
  }
}

void TKRCommAdapterBaseIndy::ReceiveNoWait() {
  if (FClient->InputBufferIsEmpty() && !FClient->CheckForDataOnSource(0)) return;
  ReadOneMessage(MinimumReadTimeout, false);
}

void TKRCommAdapterBaseIndy::Send(std::string_view data, int32_t sendTimeout) {
  if (sendTimeout != -1) FClient->SetSendTimeout(sendTimeout);
  FClient->Write(data);
}

std::string TKRCommAdapterBaseIndy::GetAdapterClassName() const { return "TKRCommAdapterBaseIndy"; }

std::string TKRCommAdapterBaseIndy::ReadLine(int32_t timeout) {
  return FClient->ReadLine(LINE_SEP, timeout);
}

bool TKRCommAdapterBaseIndy::ReadLineTimedOut() const { return FClient->ReadLnTimedOut(); }

std::string TKRCommAdapterBaseIndy::ReadBodyUntilTerminator() {
  std::string body = FClient->ReadLine(END_SEP, InFrameTimeout, NoLimit);
  if (FClient->ReadLnTimedOut()) {
    throw EKRStompError(Format(STimedOutInsideFrameBody, InFrameTimeout));
  }
  return body;
}

std::string TKRCommAdapterBaseIndy::ReadBodyBytes(int32_t count) {
  if (count == 0) return {};
  const TReadTimeoutScope scope(*FClient, InFrameTimeout);
  return FClient->ReadBytes(static_cast<std::size_t>(count));
}

uint8_t TKRCommAdapterBaseIndy::ReadTrailingByte() {
  const TReadTimeoutScope scope(*FClient, InFrameTimeout);
  return FClient->ReadByte();
}

void TKRCommAdapterBaseIndy::ReadEndSeparator() {
  const uint8_t byte = ReadTrailingByte();
  if (byte != END_SEP) throw EKRStompError(Format(SInvalidTrailingEndSep, byte, END_SEP));
}

void TKRCommAdapterBaseIndy::ReadLineSeparator() {
  const uint8_t byte = ReadTrailingByte();
  if (byte != LINE_SEP) throw EKRStompError(Format(SInvalidTrailingLineSep, byte, LINE_SEP));
}

void TKRCommAdapterBaseIndy::ConfigureConnection() {
  if (GetMaxLineLength() > 0) FClient->SetMaxLineLength(GetMaxLineLength());
}

void TKRCommAdapterBaseIndy::CreateReceiveThread() {
  if (ReceiveThread()) return;
  try {
    SetReceiveThread(std::make_unique<TKRStompReadThreadIndy>(*this));
  } catch (const std::exception&) {
    FClient->Disconnect();
    throw EKRStompClientConnectError(SCannotCreateListeningThread);
  }
}

void TKRCommAdapterBaseIndy::ReadHeartbeatLine(int32_t timeout) {
  FClient->SetReadTimeout(timeout);
  const std::string line = FClient->ReadLine(LINE_SEP, timeout);
  if (!line.empty()) throw EKRStompError(Format(SUnexpectedLineReceived, line.c_str()));
  if (!FClient->ReadLnTimedOut()) HeartbeatReceived();
}

}  // namespace korvan
