#include "korvan/adapters/KRCommAdapterBaseIndy.h"

#include <algorithm>
#include <limits>

#include "korvan/adapters/KRStompReadThreadIndy.h"
#include "korvan/adapters/KRURLOptions.h"
#include "korvan/platform/KRConvert.h"
#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRStrings.h"
#include "korvan/platform/KRUtf8.h"

namespace korvan {

namespace {

constexpr int32_t NoLimit = std::numeric_limits<int32_t>::max();
// A frame read never waits less than this, so tiny time-outs still give the broker a chance.
constexpr int32_t MinimumReadTimeout = 20;

}  // namespace

TKRCommAdapterBaseIndy::TKRCommAdapterBaseIndy() : FClient(std::make_unique<TTCPClient>()) {
  SetConnectTimeout(FClient->GetConnectTimeout());
}

TKRCommAdapterBaseIndy::~TKRCommAdapterBaseIndy() { ShutdownReceiveThread(); }

void TKRCommAdapterBaseIndy::ShutdownReceiveThread() noexcept {
  const auto thread = ReceiveThread();
  if (!thread) return;
  thread->Terminate();
  FClient->Disconnect();
  DestroyReceiveThread();
}

void TKRCommAdapterBaseIndy::SetBrokerURI(std::shared_ptr<IURI> uri) {
  TKRAbstractCommAdapterMQ::SetBrokerURI(uri);
  if (!uri) return;
  // A failover URL's own "port" is whatever stands after its first colon; its members carry
  // the ports, and each comes here before it is tried.
  const bool failover = uri->GetProtocol().starts_with("failover:");
  FClient->SetHost(uri->GetHost());
  FClient->SetPort(failover ? 0 : BrokerPortNumber(uri->GetPort()));
  FClient->SetIPVersion(uri->GetIPVersion());
  FClient->SetNoDelay(GetOption(OptionTcpNoDelay) != "false");
  TTlsSettings tls;
  tls.Enabled = uri->GetProtocol() == TlsProtocol;
  tls.CAFile = GetOption(OptionTlsCAFile);
  tls.CertificateFile = GetOption(OptionTlsCertificateFile);
  tls.KeyFile = GetOption(OptionTlsKeyFile);
  tls.VerifyPeer = GetOption(OptionTlsInsecureNoVerify) != "true";
  FClient->SetTls(std::move(tls));
}

bool TKRCommAdapterBaseIndy::SupportsProtocol(std::string_view protocol) const {
  return TKRAbstractCommAdapterMQ::SupportsProtocol(protocol) || protocol == TlsProtocol ||
         protocol == "failover:(stomp+ssl";
}

void TKRCommAdapterBaseIndy::Connect() {
  if (IsConnected()) throw EMQException(STransportAlreadyConnected);
  // A connect time-out in use bounds the whole handshake: TCP, CONNECT and the broker's answer.
  const bool bounded = GetUseConnectTimeout() && GetConnectTimeout() > 0;
  TDeadline handshake = TDeadline::StartingNow(bounded ? GetConnectTimeout() : -1);
  FClient->Disconnect();
  if (GetUseConnectTimeout()) FClient->SetConnectTimeout(GetConnectTimeout());
  FClient->Connect();
  try {
    const TReadTurn turn = TakeReadTurn();
    FInput = FClient->Input();
    ResetFrameParser();
    ConfigureConnection();
    CallTransportConnected();
    if (!FClient->GetTls().Enabled) RefuseTlsAnswer(bounded ? &handshake : nullptr);
    const std::shared_ptr<IStompFrame> frame =
        ReadFrame(ConnectedFrameTimeout(), bounded ? &handshake : nullptr);
    if (!frame) RaiseNoAnswer();
    // Only CONNECTED opens a session (an ERROR raises the broker's text in OnFrame); anything
    // else is not a STOMP broker answering this CONNECT, and is not delivered.
    const std::string& command = frame->GetCommand();
    if (command != "CONNECTED" && command != "ERROR") {
      throw EKRStompClientConnectError(Format(SConnectedExpected, command.c_str()));
    }
    DispatchFrame(frame);
  } catch (...) {
    // A failed attempt must not leave a half-open STOMP session behind.
    CloseTransport();
    throw;
  }
  SetConnected();
}

// A TLS server answers a plain CONNECT with a TLS alert record (content type 21, or 22 for a
// handshake, then major version 3) and closes: say so instead of reporting a closed connection.
// No STOMP frame starts with these bytes; whatever came stays buffered for the frame read.
// Other TLS servers (OpenSSL's, for one) close without a byte, since a CONNECT does not look
// like TLS at all, and with the rest of the CONNECT unread the close is a reset. A STOMP broker
// that refuses a CONNECT answers with an ERROR frame first, so an end without any answer points
// to TLS too, though not for certain: the text says both.
void TKRCommAdapterBaseIndy::RefuseTlsAnswer(TDeadline* limit) {
  TDeadline wait(limit ? std::min(ConnectedFrameTimeout(), limit->Remaining())
                       : ConnectedFrameTimeout());
  bool closed = false;
  std::string failure;
  try {
    while (FInput->Unread().size() < 2 && FInput->Receive(wait)) {
    }
  } catch (const EConnClosedGracefully&) {
    closed = true;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  const std::string_view start = FInput->Unread();
  if (start.empty() && closed) throw EConnClosedGracefully(SBrokerClosedWithoutAnswer);
  if (start.empty() && !failure.empty()) {
    throw ESocketError(Format(SBrokerEndedWithoutAnswer, failure.c_str()));
  }
  // Nothing within the wait the frame read would have had: its own error, without a second wait.
  if (start.empty() && wait.Passed()) RaiseNoAnswer();
  if (start.size() >= 2 && (start[0] == '\x15' || start[0] == '\x16') && start[1] == '\x03') {
    throw EKRStompClientConnectError(SBrokerAnsweredWithTls);
  }
}

// The adapter's own text first, then where nobody answered: a port that accepts and stays silent
// is often another service, or a broker that has not opened its STOMP connector yet.
void TKRCommAdapterBaseIndy::RaiseNoAnswer() const {
  const std::string& host = FClient->GetHost();
  std::string address = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  address += ':' + std::to_string(FClient->GetPort());
  throw EMQException(std::string(SReadOneMessageNoData) +
                     Format(SNoBrokerAnswered, address.c_str(), ConnectedFrameTimeout()));
}

void TKRCommAdapterBaseIndy::Disconnect() {
  NoteClosedByOwner();
  // Closing first wakes a receive thread blocked in a read, so ending it is quick. Nothing is
  // left to read, so the thread ends rather than parks.
  if (const auto thread = ReceiveThread()) thread->Terminate();
  CloseTransport();
  EndListening();
  if (TKRConnectionTrace* trace = GetConnectionTrace()) trace->Flush();
}

void TKRCommAdapterBaseIndy::Receive() { ReadOneMessage(NoLimit, false); }

void TKRCommAdapterBaseIndy::ReadOneMessage(int32_t timeout, bool raiseIfNoData) {
  const TReadTurn turn = TakeReadTurn();
  const std::shared_ptr<IStompFrame> frame = ReadFrame(std::max(timeout, MinimumReadTimeout));
  if (frame) {
    DispatchFrame(frame);
  } else if (raiseIfNoData) {
    CloseTransport();
    throw EMQException(SReadOneMessageNoData);
  }
}

bool TKRCommAdapterBaseIndy::TryReadOneMessage(int32_t turnWait, int32_t timeout,
                                               const std::function<bool()>& wanted) {
  const TReadTurn turn = TryReadTurn(turnWait);
  if (!turn || !wanted()) return false;
  if (timeout <= 0 && InputBytes().empty()) {
    TDeadline now(0);
    if (!ReceiveInput(now)) return true;
  }
  if (const std::shared_ptr<IStompFrame> frame = ReadFrame(std::max(timeout, MinimumReadTimeout))) {
    DispatchFrame(frame);
  }
  return true;
}

void TKRCommAdapterBaseIndy::ReceiveNoWait() {
  const TReadTurn turn = TakeReadTurn();
  if (InputBytes().empty()) {
    TDeadline now(0);
    if (!ReceiveInput(now)) return;
  }
  if (const std::shared_ptr<IStompFrame> frame = ReadFrame(MinimumReadTimeout)) {
    DispatchFrame(frame);
  }
}

std::shared_ptr<IStompFrame> TKRCommAdapterBaseIndy::ReadFrameForListener(int32_t timeout,
                                                                          bool& bytesLeft) {
  bytesLeft = false;
  // The turn is given back before the delivery: a delivery in the main thread may have to read
  // on while this thread waits for it.
  const TReadTurn turn = TryReadTurn(timeout);
  if (!turn) return nullptr;
  std::shared_ptr<IStompFrame> frame = ReadFrame(timeout);
  // An ERROR has closed the connection, whatever is buffered.
  bytesLeft = frame && frame->GetCommand() != "ERROR" && !InputBytes().empty();
  return frame;
}

void TKRCommAdapterBaseIndy::CheckForDisconnect() {
  // The buffer is the reader's: another reader holding the turn is proof enough of life.
  const TReadTurn turn = TryReadTurn(0);
  if (turn) FClient->CheckForDisconnect(true);
}

void TKRCommAdapterBaseIndy::Send(std::string_view data, int32_t sendTimeout) {
  FClient->Write(data, sendTimeout);
  // The time of the last write matters only to heart-beats the receive thread keeps.
  if (ServerExpectsHeartbeats()) NoteWritten();
}

uint64_t TKRCommAdapterBaseIndy::Post(std::string_view data) { return FClient->Post(data); }

uint64_t TKRCommAdapterBaseIndy::Flush() {
  const uint64_t written = FClient->Flush();
  if (ServerExpectsHeartbeats()) NoteWritten();
  return written;
}

std::string TKRCommAdapterBaseIndy::GetAdapterClassName() const { return "TKRCommAdapterBaseIndy"; }

void TKRCommAdapterBaseIndy::ConfigureConnection() {
  if (GetMaxLineLength() > 0) FClient->SetMaxLineLength(GetMaxLineLength());
  TKRAbstractCommAdapterMQ::ConfigureConnection();
}

void TKRCommAdapterBaseIndy::CreateReceiveThread() {
  if (ReceiveThread()) return;
  try {
    SetReceiveThread(std::make_unique<TKRStompReadThreadIndy>(*this, weak_from_this()));
  } catch (const std::exception&) {
    CloseTransport();
    throw EKRStompClientConnectError(SCannotCreateListeningThread);
  }
}

void TKRCommAdapterBaseIndy::ReadHeartbeatLine(int32_t timeout) {
  const TReadTurn turn = TakeReadTurn();
  TDeadline deadline(timeout);
  for (;;) {
    const std::string_view bytes = InputBytes();
    if (!bytes.empty()) {
      const std::size_t lineFeed = bytes.find(LINE_SEP);
      if (lineFeed == 0 || (lineFeed == 1 && bytes[0] == '\r')) {
        ConsumeInput(lineFeed + 1);
        HeartbeatReceived();
        if (TKRConnectionTrace* trace = GetConnectionTrace()) trace->HeartbeatsIn(1);
        return;
      }
      // A frame has begun. Its line is left where it is, for the next frame read.
      if (lineFeed != std::string_view::npos) {
        const std::size_t length = bytes[lineFeed - 1] == '\r' ? lineFeed - 1 : lineFeed;
        const std::string line = ReplaceInvalidUtf8(std::string(bytes.substr(0, length)));
        throw EKRStompError(Format(SUnexpectedLineReceived, line.c_str()));
      }
      if (bytes.size() > static_cast<std::size_t>(GetFrameLimits().MaxLineLength) + 1) {
        throw ELineTooLong(SMaxLineLengthExceeded);
      }
    }
    if (!ReceiveInput(deadline)) return;
  }
}

bool TKRCommAdapterBaseIndy::TransportOpen() const { return FClient->Connected(); }

void TKRCommAdapterBaseIndy::CloseTransport() noexcept { FClient->Disconnect(); }

std::string_view TKRCommAdapterBaseIndy::InputBytes() {
  if (!FInput) FInput = FClient->Input();
  return FInput->Unread();
}

void TKRCommAdapterBaseIndy::ConsumeInput(std::size_t count) {
  if (count > 0) FInput->Consume(count);
}

bool TKRCommAdapterBaseIndy::ReceiveInput(TDeadline& deadline) {
  if (!FInput) FInput = FClient->Input();
  return FInput->Receive(deadline);
}

int32_t TKRCommAdapterBaseIndy::DefaultMaxLineLength() const { return FClient->GetMaxLineLength(); }

}  // namespace korvan
