#include "korvan/client/KRStompClient.h"

#include <algorithm>

#include "korvan/client/KRConnectWithFailoverSupport.h"
#include "korvan/platform/KRClock.h"
#include "korvan/platform/KRConvert.h"
#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRStrings.h"
#include "korvan/platform/KRText.h"
#include "korvan/wire/KRStompEncoder.h"
#include "korvan/wire/KRStompFrame.h"

namespace korvan {

namespace {

constexpr char FailoverProtocolPrefix[] = "failover:(stomp";

// The two numbers of a "heart-beat" header. Without a comma the whole text is the second
// number and the first is 0; a number that does not convert is 0.
std::pair<int32_t, int32_t> SplitHeartbeat(std::string_view value) {
  const std::size_t comma = value.find(',');
  if (comma == std::string_view::npos) return {0, StrToIntDef(value, 0)};
  return {StrToIntDef(value.substr(0, comma), 0), StrToIntDef(value.substr(comma + 1), 0)};
}

const char* AckModeText(TAckMode mode) {
  switch (mode) {
    case 0:
      return "auto";
    case 2:
      return "client-individual";
    default:
      return "client";
  }
}

}  // namespace

TKRStompClient::TKRStompClient()
    : FFailoverSupport(std::make_unique<TKRConnectWithFailoverSupport>(*this)) {}

TKRStompClient::~TKRStompClient() = default;

bool TKRStompClient::IsConnected() const { return Adapter().IsConnected(); }

std::shared_ptr<IURI> TKRStompClient::GetBrokerURI() const { return Adapter().GetBrokerURI(); }

std::string TKRStompClient::GetOption(std::string_view name) const {
  return Adapter().GetOption(name);
}

void TKRStompClient::SetEnableFailoverProtocol(bool value) {
  if (Adapter().IsConnected()) throw EMQException(SEnableFailoverAfterConnect);
  FEnableFailoverProtocol = value;
}

void TKRStompClient::SetURI(const std::shared_ptr<IURI>& uri) {
  TKRStompConnection::SetURI(uri);
  FConnectionParams.LoadOptions(*uri);
}

void TKRStompClient::Connect() {
  IStompCommAdapter& adapter = Adapter();
  const std::shared_ptr<IURI> uri = adapter.GetBrokerURI();
  const std::string protocol = uri ? uri->GetProtocol() : std::string();
  if (protocol.starts_with(FailoverProtocolPrefix)) {
    if (!FEnableFailoverProtocol) {
      throw EMQException(Format(SUnsupportedProtocol, protocol.c_str()));
    }
    FFailoverSupport->ConnectWithFailover(uri);
    return;
  }

  // The adapter calls back through a weak reference: a frame read while the client is going
  // away is dropped instead of reaching freed memory.
  const std::weak_ptr<TKRStompClient> self = weak_from_this();
  if (self.expired()) throw EIllegalStateException(SClientNotShared);
  adapter.SetOnTransportConnected([self](IStompCommAdapter&) {
    if (const auto client = self.lock()) client->SendConnectFrame();
  });
  adapter.SetOnFrame([self](const std::shared_ptr<IStompFrame>& frame) {
    if (const auto client = self.lock()) client->HandleFrame(frame);
  });
  adapter.Connect();
}

void TKRStompClient::SendConnectFrame() {
  IStompCommAdapter& adapter = Adapter();
  adapter.SetStompVersion(1);

  TKRStompFrame frame("CONNECT");
  if (!GetLogin().empty()) {
    frame.AddHeader("login", GetLogin());
    frame.AddHeader("passcode", GetPasscode());
  }

  const TKROptionList& options = FConnectionParams.GetOptions();
  TKRParamNameValidator::CheckOptionNames(options);
  FReceiptConfiguration.LoadReceiptConfiguration(options);
  FSendReceipt = FReceiptConfiguration.IsReceiptRequired("SEND");

  constexpr std::string_view prefix = ConnectOptionPrefix;
  for (int32_t i = 0; i < options.Count(); ++i) {
    const std::string name = options.Name(i);
    if (name.starts_with(prefix)) frame.AddHeader(name.substr(prefix.size()), options.Value(i));
  }
  if (!frame.GetHeaders().Find("accept-version")) frame.AddHeader("accept-version", "1.2");

  KR_ASSERT(adapter.GetOutgoingHeartbeat() == 0 && adapter.GetIncomingHeartbeat() == 0,
            SHeartbeatIntervalsNotReset);
  const std::string heartbeat = frame.GetHeader("heart-beat");
  if (!heartbeat.empty()) {
    const auto [outgoing, incoming] = SplitHeartbeat(heartbeat);
    adapter.SetOutgoingHeartbeat(outgoing);
    adapter.SetIncomingHeartbeat(incoming);
  }

  if (!IsBlank(GetClientID())) frame.AddHeader("client-id", GetClientID());
  SendFrame(frame, -1);
}

void TKRStompClient::HandleFrame(const std::shared_ptr<IStompFrame>& frame) {
  IStompCommAdapter& adapter = Adapter();
  FReceiptReceived = false;
  FLastReceiptID.clear();

  const std::string& command = frame->GetCommand();
  if (command == "MESSAGE") {
    OnMessageFrame(frame);
  } else if (command == "RECEIPT") {
    FReceiptReceived = true;
    FLastReceiptID = frame->GetHeader("receipt-id");
  } else if (command == "CONNECTED") {
    FConnected = true;
    FSessionID = frame->GetHeader("session");
    FServer = frame->GetHeader("server");
    const std::string version = frame->GetHeader("version");
    if (version == "1.2") {
      adapter.SetStompVersion(3);
    } else if (version == "1.1") {
      adapter.SetStompVersion(2);
    }
    NegotiateHeartbeat(frame->GetHeader("heart-beat"));
  } else if (command == "ERROR") {
    std::string text = frame->GetHeader("message");
    const std::string body = frame->GetBodyAsString();
    if (!body.empty()) text += ' ' + body;
    const std::string receipt = frame->GetHeader("receipt");
    if (!receipt.empty()) text += "receipt:" + receipt;
    adapter.Disconnect();
    // The broker ends the session with an ERROR: nothing more may be sent on it.
    FConnected = false;
    throw EKRStompServerErrorMessage(text);
  }
  // Any frame is a sign of life of the broker.
  if (adapter.ServerSendsHeartbeats()) adapter.HeartbeatReceived();
}

void TKRStompClient::NegotiateHeartbeat(const std::string& value) {
  IStompCommAdapter& adapter = Adapter();
  if (value.empty()) {
    adapter.SetOutgoingHeartbeat(0);
    adapter.SetIncomingHeartbeat(0);
    return;
  }
  const int32_t cx = adapter.GetOutgoingHeartbeat();
  const int32_t cy = adapter.GetIncomingHeartbeat();
  const auto [sx, sy] = SplitHeartbeat(value);
  adapter.SetOutgoingHeartbeat(cx != 0 && sy != 0 ? std::max(cx, sy) : 0);
  adapter.SetIncomingHeartbeat(sx != 0 && cy != 0 ? std::max(cy, sx) : 0);
}

std::string TKRStompClient::NextId() {
  return "id." + std::to_string(FReceiptSequence.NextValue()) + "." + std::to_string(TickCount());
}

std::string TKRStompClient::ReceiptIdFor(const std::string& command) {
  if (!FReceiptConfiguration.IsReceiptRequired(command)) return {};
  return LowerCase(command) + ".receipt." + NextId();
}

void TKRStompClient::SendFrame(const IStompFrame& frame, int32_t sendTimeout) {
  if (!FConnected && frame.GetCommand() != "CONNECT") {
    throw EKRStompClientNotConnectedError(Format(SNotConnectedCommand, frame.GetCommand().c_str()));
  }
  IStompCommAdapter& adapter = Adapter();
  adapter.Send(EncodeFrame(frame, adapter.GetStompVersion()), sendTimeout);
}

void TKRStompClient::SendWithReceipt(IStompFrame& frame) {
  const std::string receipt = ReceiptIdFor(frame.GetCommand());
  if (!IsBlank(receipt)) frame.AddHeader("receipt", receipt);
  SendFrame(frame, -1);
  if (!receipt.empty()) WaitForReceipt(receipt, LowerCase(frame.GetCommand()) + ".receipt.timeout");
}

void TKRStompClient::WaitForReceipt(const std::string& expected,
                                    const std::string& timeoutOptionName) {
  const int32_t timeout = GetReceiptTimeout(FConnectionParams.GetOptions(), timeoutOptionName);
  Adapter().ReadOneMessage(timeout, true);
  if (!FReceiptReceived) {
    throw EKRStompError(Format(SNoReceiptReceived, timeout, expected.c_str()));
  }
  if (!expected.empty() && expected != FLastReceiptID) {
    throw EKRStompError(Format(SWrongReceipt, expected.c_str(), FLastReceiptID.c_str()));
  }
}

void TKRStompClient::SendToDestination(const std::string& destination, std::string body,
                                       const std::vector<TStompHeaderItem>& headers,
                                       bool omitContentLength, bool receipt, int32_t sendTimeout) {
  TKRStompFrame frame("SEND");
  frame.AddHeader("destination", destination);
  if (!omitContentLength) frame.AddHeader("content-length", std::to_string(body.size()));
  frame.SetBody(std::move(body));
  for (const TStompHeaderItem& header : headers) frame.AddHeader(header.Name, header.Value);

  if (!receipt && !FSendReceipt) {
    SendFrame(frame, sendTimeout);
    return;
  }
  const std::string receiptId = "send.receipt." + NextId();
  const std::string present = frame.GetHeader("receipt");
  if (!present.empty()) {
    throw EKRStompError(
        Format(SChangingHeaderNotSupported, "receipt", present.c_str(), receiptId.c_str()));
  }
  frame.AddHeader("receipt", receiptId);
  SendFrame(frame, sendTimeout);
  WaitForReceipt(receiptId, OptionSendReceiptTimeout);
}

void TKRStompClient::Disconnect() {
  if (!FConnected) return;
  IStompCommAdapter& adapter = Adapter();
  // A receipt for DISCONNECT is read on this thread, so the receive thread must not read.
  adapter.StopListening();

  TKRStompFrame frame("DISCONNECT");
  if (!IsBlank(GetClientID())) frame.AddHeader("client-id", GetClientID());
  SendWithReceipt(frame);
  FConnected = false;
  FSessionID.clear();
  try {
    adapter.Disconnect();
  } catch (...) {
    // The session is over; closing the socket cannot fail in a way the caller could act on.
  }
}

void TKRStompClient::SendHeartbeat() { Adapter().SendHeartbeat(); }

void TKRStompClient::CheckHeartbeat() {
  IStompCommAdapter& adapter = Adapter();
  adapter.RequireVersion(2);
  adapter.CheckHeartbeat();
}

bool TKRStompClient::ReceiveHeartbeat(int32_t timeout) {
  return Adapter().ReceiveHeartbeat(timeout);
}

void TKRStompClient::SendSubscribe(const std::string& destination, TAckMode ackMode, bool noLocal,
                                   const std::string& selector, const std::string& subscriptionId) {
  TKRStompFrame frame("SUBSCRIBE");
  frame.AddHeader("destination", TSubscribeOptionsBuilder::SplitDestination(destination));
  frame.AddHeader("ack", AckModeText(ackMode));
  if (!IsBlank(subscriptionId)) frame.AddHeader("id", subscriptionId);
  if (!IsBlank(selector)) frame.AddHeader("selector", selector);
  if (noLocal) frame.AddHeader("activemq.noLocal", "true");
  TSubscribeOptionsBuilder::AddOptionHeaders(
      TSubscribeOptionsBuilder::GetDestinationOptions(destination), frame);
  TSubscribeOptionsBuilder::AddSubscribeTransformation(frame, FConnectionParams.GetOptions());
  SendWithReceipt(frame);
}

void TKRStompClient::SendUnsubscribe(const std::string& subscriptionId) {
  TKRStompFrame frame("UNSUBSCRIBE");
  frame.AddHeader("id", subscriptionId);
  SendWithReceipt(frame);
}

void TKRStompClient::SendDurableUnsubscribe(const std::string& name) {
  const TStompVersion version = Adapter().GetStompVersion();
  if (version == 2) throw EMQException(SUnsubscribeNotSupported11);
  TKRStompFrame frame("UNSUBSCRIBE");
  if (version > 1) frame.AddHeader("id", name);
  frame.AddHeader("activemq.subscriptionName", name);
  SendWithReceipt(frame);
}

void TKRStompClient::SendAck(const std::string& ackId, const std::string& subscriptionId,
                             const std::string& transactionId) {
  KR_ASSERT(!ackId.empty(), SMessageIdHeaderEmpty);
  const TStompVersion version = Adapter().GetStompVersion();
  TKRStompFrame frame("ACK");
  if (version == 3) {
    frame.AddHeader("id", ackId);
  } else {
    frame.AddHeader("message-id", ackId);
    if (version == 2) {
      KR_ASSERT(!subscriptionId.empty(), SSubscriptionHeaderEmpty);
      frame.AddHeader("subscription", subscriptionId);
    }
  }
  if (!IsBlank(transactionId)) frame.AddHeader("transaction", transactionId);
  SendWithReceipt(frame);
}

void TKRStompClient::SendNack(const std::string& ackId, const std::string& subscriptionId,
                              const std::vector<std::string>& extraHeaders,
                              const std::string& transactionId) {
  IStompCommAdapter& adapter = Adapter();
  adapter.RequireVersion(2);
  KR_ASSERT(!ackId.empty(), SNackHeaderEmpty);
  const TStompVersion version = adapter.GetStompVersion();
  TKRStompFrame frame("NACK");
  frame.AddHeader(version == 3 ? "id" : "message-id", ackId);
  if (version == 2) frame.AddHeader("subscription", subscriptionId);
  for (const std::string& line : extraHeaders) {
    const std::size_t equals = line.find('=');
    // A line without '=' has no name, which the frame refuses.
    if (equals == std::string::npos) {
      frame.AddHeader({}, line);
    } else {
      frame.AddHeader(line.substr(0, equals), line.substr(equals + 1));
    }
  }
  if (!IsBlank(transactionId)) frame.AddHeader("transaction", transactionId);
  SendWithReceipt(frame);
}

void TKRStompClient::SendBegin(const std::string& transactionId) {
  SendTransactionFrame("BEGIN", transactionId);
}

void TKRStompClient::SendCommit(const std::string& transactionId) {
  SendTransactionFrame("COMMIT", transactionId);
}

void TKRStompClient::SendAbort(const std::string& transactionId) {
  SendTransactionFrame("ABORT", transactionId);
}

void TKRStompClient::SendTransactionFrame(const char* command, const std::string& transactionId) {
  TKRStompFrame frame(command);
  if (IsBlank(transactionId)) {
    throw EKRStompInvalidTransactionIdError(
        Format(SEmptyTransactionHeader, "transaction", command));
  }
  frame.AddHeader("transaction", transactionId);
  SendWithReceipt(frame);
}

}  // namespace korvan
