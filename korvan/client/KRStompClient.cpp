#include "korvan/client/KRStompClient.h"

#include <algorithm>
#include <chrono>

#include "korvan/adapters/KRDeliveryContext.h"
#include "korvan/client/KRConnectWithFailoverSupport.h"
#include "korvan/platform/KRClock.h"
#include "korvan/platform/KRConvert.h"
#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRStrings.h"
#include "korvan/platform/KRSynchronize.h"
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

// How long a wait for frames sleeps, or waits for the read turn, before it looks again whether
// the receive thread still reads for it (it may have been stopped, or ended with the connection).
constexpr auto FrameWaitSlice = std::chrono::milliseconds(100);
// How long a thread that reads for itself waits for one frame to begin before it looks again.
constexpr auto OwnReadSlice = std::chrono::milliseconds(200);
// Late receipts remembered, so that a flood of them cannot grow the list.
constexpr std::size_t MaxAbandonedReceipts = 64;

int32_t MillisecondsUntil(std::chrono::steady_clock::time_point until,
                          std::chrono::steady_clock::time_point now) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
  return static_cast<int32_t>(std::clamp<int64_t>(left, 0, 1 << 30));
}

// A line of a Java stack trace: blanks, then "at " and a frame ("\tat org.example.Run(...)").
bool IsStackTraceLine(std::string_view line) noexcept {
  const std::size_t start = line.find_first_not_of(" \t");
  return start > 0 && start != std::string_view::npos && line.substr(start).starts_with("at ");
}

// The line repeats Message: it is Message, or an exception's name followed by it
// ("java.lang.SecurityException: User name [user] or password is invalid.").
bool RepeatsMessage(std::string_view line, std::string_view message) noexcept {
  if (message.empty()) return false;
  if (line == message) return true;
  return line.size() > message.size() + 2 && line.ends_with(message) &&
         line.substr(line.size() - message.size() - 2, 2) == ": ";
}

}  // namespace

std::string ErrorFrameText(std::string_view message, std::string_view body,
                           std::string_view receipt) {
  // The lines of the body before a stack trace, less those that only repeat the message.
  std::string details;
  bool leading = true;
  while (!body.empty()) {
    const std::size_t lineFeed = body.find('\n');
    std::string_view line = body.substr(0, lineFeed);
    body = lineFeed == std::string_view::npos ? std::string_view() : body.substr(lineFeed + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (IsStackTraceLine(line)) break;
    if (leading && (RepeatsMessage(line, message) || Trim(line).empty())) continue;
    leading = false;
    if (!details.empty()) details += '\n';
    details += line;
  }
  while (!details.empty() && (details.back() == '\n' || details.back() == ' ')) details.pop_back();
  std::string text(message);
  if (!details.empty()) {
    if (!text.empty()) text += ' ';
    text += details;
  }
  if (!receipt.empty()) {
    text += "receipt:";
    text += receipt;
  }
  return text;
}

// Registers a wait before its frame goes out, so that a RECEIPT read at once by another thread
// finds it, and removes it however the wait ends.
class TKRStompClient::TReceiptWaitScope {
 public:
  TReceiptWaitScope(TKRStompClient& client, std::string expected, std::string resend = {})
      : FClient(client) {
    FWait.Expected = std::move(expected);
    FWait.Resend = std::move(resend);
    const std::lock_guard lock(FClient.FReceiptLock);
    FClient.FReceiptWaits.push_back(&FWait);
  }
  ~TReceiptWaitScope() {
    const std::lock_guard lock(FClient.FReceiptLock);
    std::erase(FClient.FReceiptWaits, &FWait);
  }
  TReceiptWaitScope(const TReceiptWaitScope&) = delete;
  TReceiptWaitScope& operator=(const TReceiptWaitScope&) = delete;

  [[nodiscard]] TReceiptWait& Wait() noexcept { return FWait; }

 private:
  TKRStompClient& FClient;
  TReceiptWait FWait;
};

TKRStompClient::TKRStompClient()
    : FFailoverSupport(std::make_unique<TKRConnectWithFailoverSupport>(*this)) {}

TKRStompClient::~TKRStompClient() { StopFlusher(); }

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
  // Other threads read the options while a reconnect moves between members: options that stay
  // the same are not loaded again.
  if (FOptionsText != uri->GetParams()) {
    FConnectionParams.LoadOptions(*uri);
    FOptionsText = uri->GetParams();
    FReceiptsLoaded = false;
  }
  // A URL of the owner's own: the connection starts afresh from it.
  if (!FConnectingMember) FFailoverURI.reset();
}

bool TKRStompClient::IsReconnecting() const {
  const std::lock_guard lock(FLinkLock);
  return FLinkState == TLinkState::Reconnecting;
}

bool TKRStompClient::GetConnected() const { return FConnected && Adapter().IsConnected(); }

std::string TKRStompClient::GetSessionID() const {
  const std::lock_guard lock(FSessionLock);
  return FSessionID;
}

std::string TKRStompClient::GetServer() const {
  const std::lock_guard lock(FSessionLock);
  return FServer;
}

void TKRStompClient::Connect() {
  IStompCommAdapter& adapter = Adapter();
  const std::shared_ptr<IURI> uri = adapter.GetBrokerURI();
  const std::string protocol = uri ? uri->GetProtocol() : std::string();
  if (protocol.starts_with(FailoverProtocolPrefix)) {
    if (!FEnableFailoverProtocol) {
      throw EMQException(Format(SUnsupportedProtocol, protocol.c_str()));
    }
    // The options are read, and refused, before any attempt.
    FFailoverTimeout = TKRConnectWithFailoverSupport::OptionsOf(*uri).Timeout;
    FFailoverURI = uri;
  }
  // The first connect of a failover URL, or a reconnect (also one that a Start makes after the
  // connection was lost while stopped: the member connected last is then the adapter's URI).
  const bool again = GetLinkGeneration() > 0;
  if (FFailoverURI) {
    FFailoverSupport->ConnectWithFailover(FFailoverURI, !again);
  } else {
    ConnectDirect(adapter);
  }
  FLinkGeneration.fetch_add(1, std::memory_order_acq_rel);
  if (again && FFailoverURI) RestoreSession();
  // Closed while the connect was under way: the connection made is not kept.
  if (FShutdown && again) {
    adapter.Disconnect();
    throw EMQException(SConnectCancelled);
  }
  SetLinkState(TLinkState::Up);
}

void TKRStompClient::ConnectMember(const std::shared_ptr<IURI>& member) {
  FConnectingMember = true;
  try {
    SetURI(member);
  } catch (...) {
    FConnectingMember = false;
    throw;
  }
  FConnectingMember = false;
  ConnectDirect(Adapter());
}

void TKRStompClient::CancelConnect() noexcept {
  FShutdown = true;
  FFailoverSupport->Cancel();
  // A call waiting for the link gives up with the connection.
  { const std::lock_guard lock(FLinkLock); }
  FLinkChanged.notify_all();
}

void TKRStompClient::SetLinkState(TLinkState state) {
  {
    const std::lock_guard lock(FLinkLock);
    FLinkState = state;
  }
  FLinkChanged.notify_all();
}

void TKRStompClient::ReportLinkEvent(TLinkEvent event, const std::string& text) noexcept {
  if (!FLinkEventHandler) return;
  try {
    FLinkEventHandler(event, text);
  } catch (...) {
    // A listener's failure is its own; the connection goes on as it would without it.
  }
}

void TKRStompClient::AwaitLink() {
  std::unique_lock lock(FLinkLock);
  if (FLinkState != TLinkState::Reconnecting) return;
  // The thread that reconnects (also a listener it calls) cannot wait for itself.
  if (TKRDeliveryStep::IsOpen(TKRDeliveryStep::TKind::Frame, &Adapter())) return;
  const auto reconnected = [this] {
    return FLinkState != TLinkState::Reconnecting || FShutdown.load();
  };
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      FFailoverTimeout < 0 ? Clock::time_point::max()
                           : Clock::now() + std::chrono::milliseconds(FFailoverTimeout);
  // On the main thread of a program whose deliveries go there, the reconnecting thread hands its
  // news through this thread: serve it while waiting, or the two would wait for each other.
  const bool serve = IsMainThread() && DeliversOnMainThread();
  while (!reconnected()) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      throw EKRStompClientNotConnectedError(Format(SLinkTimeout, FFailoverTimeout));
    }
    if (!serve) {
      FLinkChanged.wait_until(lock, std::min(deadline, now + std::chrono::seconds(1)), reconnected);
      continue;
    }
    lock.unlock();
    try {
      CheckSynchronize(static_cast<int32_t>(std::clamp<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count(), 1, 10)));
    } catch (...) {
      // Errors of a call served here belong to the thread that asked for it.
    }
    lock.lock();
  }
}

bool TKRStompClient::OnConnectionLost(const std::string& reason) {
  {
    const std::lock_guard lock(FLinkLock);
    // Ended otherwise already (an ERROR, a Disconnect): nothing was lost here.
    if (FLinkState != TLinkState::Up) return false;
  }
  ForgetLostSession(Adapter());
  if (!FFailoverURI || FShutdown) {
    const std::string text = Format(SConnectionLost, reason.c_str());
    SetLinkState(TLinkState::Down);
    EndReceiptWaits(text, false);
    FailAsyncSends(text, TAsyncFailure::Lost, false);
    if (!FShutdown) ReportLinkEvent(TLinkEvent::Failed, text);
    return false;
  }
  SetLinkState(TLinkState::Reconnecting);
  EndReceiptWaits(std::string(), true);
  FailAsyncSends(Format(SAsyncSendLost, reason.c_str()), TAsyncFailure::Lost, true);
  ReportLinkEvent(TLinkEvent::Interrupted, reason);
  try {
    Connect();
  } catch (const std::exception& error) {
    const std::string text = Format(SReconnectFailed, error.what(), reason.c_str());
    SetLinkState(TLinkState::Down);
    EndReceiptWaits(text, false);
    FailAsyncSends(text, TAsyncFailure::Lost, false);
    if (!FShutdown) ReportLinkEvent(TLinkEvent::Failed, text);
    return false;
  }
  const std::shared_ptr<IURI> member = GetBrokerURI();
  ReportLinkEvent(TLinkEvent::Resumed, member ? member->GetURI() : std::string());
  return true;
}

void TKRStompClient::EndReceiptWaits(const std::string& text, bool keepResendable) {
  {
    const std::lock_guard lock(FReceiptLock);
    for (TReceiptWait* wait : FReceiptWaits) {
      if (wait->Done) continue;
      if (keepResendable && !wait->Resend.empty()) {
        wait->Held = true;
        continue;
      }
      wait->Done = true;
      wait->Lost = true;
      wait->Error = text.empty() ? Format(SReceiptLost, wait->Expected.c_str()) : text;
    }
  }
  FReceiptHandled.notify_all();
}

void TKRStompClient::RestoreSession() {
  IStompCommAdapter& adapter = Adapter();
  const uint32_t generation = GetLinkGeneration();
  // SENDs whose RECEIPT did not come: again, in the order they first went out.
  std::vector<std::pair<TReceiptWait*, std::string>> resends;
  {
    const std::lock_guard lock(FReceiptLock);
    for (TReceiptWait* wait : FReceiptWaits) {
      if (!wait->Done && wait->Held) resends.emplace_back(wait, wait->Resend);
    }
  }
  for (auto& [wait, bytes] : resends) {
    adapter.Send(bytes, -1);
    const std::lock_guard lock(FReceiptLock);
    // The wait may have given up meanwhile; it is only touched while still registered.
    if (std::find(FReceiptWaits.begin(), FReceiptWaits.end(), wait) != FReceiptWaits.end()) {
      wait->Held = false;
      wait->SentOn = generation;
      wait->ResentAt = std::chrono::steady_clock::now();
    }
  }
  FReceiptHandled.notify_all();
  ResendAsyncSends(generation);
  std::vector<TSubscription> subscriptions;
  {
    const std::lock_guard lock(FSubscriptionLock);
    subscriptions = FSubscriptions;
  }
  for (const TSubscription& subscription : subscriptions) {
    // A browser's enumeration ends with the connection it browsed on.
    if (subscription.Destination.find("browser=true") != std::string::npos) continue;
    SendSubscribeFrame(subscription);
  }
}

void TKRStompClient::ConnectDirect(IStompCommAdapter& adapter) {
  // The adapter calls back through a weak reference: a frame read while the client is going
  // away is dropped instead of reaching freed memory.
  const std::weak_ptr<TKRStompClient> self = weak_from_this();
  if (self.expired()) throw EIllegalStateException(SClientNotShared);
  if (FConnected && !adapter.IsConnected()) ForgetLostSession(adapter);
  adapter.SetOnTransportConnected([self](IStompCommAdapter&) {
    if (const auto client = self.lock()) client->SendConnectFrame();
  });
  adapter.SetOnFrame([self](const std::shared_ptr<IStompFrame>& frame) {
    if (const auto client = self.lock()) client->HandleFrame(frame);
  });
  adapter.SetOnDeliveryRequest([self] {
    if (const auto client = self.lock()) {
      client->OnDeliveryRequest();
      client->RunAsyncCompletions();
    }
  });
  adapter.SetOnConnectionLost([self](const std::string& reason) {
    const auto client = self.lock();
    return client && client->OnConnectionLost(reason);
  });
  {
    const std::lock_guard lock(FReceiptLock);
    FConnectionError.reset();
    FConnectionErrorBody.clear();
  }
  try {
    adapter.Connect();
  } catch (...) {
    // CONNECT stored the intervals it asked for; the next attempt starts from none.
    if (!adapter.IsConnected()) {
      adapter.SetOutgoingHeartbeat(0);
      adapter.SetIncomingHeartbeat(0);
    }
    throw;
  }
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
  if (!FReceiptsLoaded) {
    TKRParamNameValidator::CheckOptionNames(options);
    FReceiptConfiguration.LoadReceiptConfiguration(options);
    FSendReceipt = FReceiptConfiguration.IsReceiptRequired("SEND");
    const std::string window = options.Values(OptionSendWindow);
    if (window.empty()) {
      FSendWindow = DefaultSendWindow;
    } else {
      const int32_t value = StrToIntDef(window, 0);
      if (value < 1 || value > MaxSendWindow)
        throw EMQException(Format(SSendWindowInvalid, window.c_str()));
      FSendWindow = static_cast<std::size_t>(value);
    }
    FAsyncReceiptTimeout = GetReceiptTimeout(options, OptionSendReceiptTimeout);
    FReceiptsLoaded = true;
  }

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

  const std::string& command = frame->GetCommand();
  if (command == "MESSAGE") {
    OnMessageFrame(frame);
  } else if (command == "RECEIPT") {
    HandleReceipt(frame->GetHeader("receipt-id"));
  } else if (command == "CONNECTED") {
    {
      const std::lock_guard lock(FSessionLock);
      FSessionID = frame->GetHeader("session");
      FServer = frame->GetHeader("server");
      FLengthOnEveryFrame = FServer.starts_with("RabbitMQ/");
    }
    const std::string version = frame->GetHeader("version");
    if (version == "1.2") {
      adapter.SetStompVersion(3);
    } else if (version == "1.1") {
      adapter.SetStompVersion(2);
    }
    NegotiateHeartbeat(frame->GetHeader("heart-beat"));
    FConnected = true;
  } else if (command == "ERROR") {
    HandleError(*frame);
  }
  // Any frame is a sign of life of the broker.
  if (adapter.ServerSendsHeartbeats()) adapter.HeartbeatReceived();
}

// Receipts come in the order of the frames that asked for them, so one that matches no wait
// answers the oldest: that wait learns the id it got instead. A receipt whose wait has given up
// answers nobody.
void TKRStompClient::HandleReceipt(const std::string& receiptId) {
  if (HandleAsyncReceipt(receiptId)) return;
  {
    const std::lock_guard lock(FReceiptLock);
    const auto late = std::find(FAbandonedReceipts.begin(), FAbandonedReceipts.end(), receiptId);
    if (late != FAbandonedReceipts.end()) {
      FAbandonedReceipts.erase(late);
      return;
    }
    const auto matching = std::find_if(
        FReceiptWaits.begin(), FReceiptWaits.end(),
        [&](const TReceiptWait* wait) { return !wait->Done && wait->Expected == receiptId; });
    const auto oldest = std::find_if(FReceiptWaits.begin(), FReceiptWaits.end(),
                                     [](const TReceiptWait* wait) { return !wait->Done; });
    const auto answered = matching != FReceiptWaits.end() ? matching : oldest;
    if (answered == FReceiptWaits.end()) return;
    (*answered)->Done = true;
    (*answered)->Received = receiptId;
  }
  FReceiptHandled.notify_all();
}

void TKRStompClient::HandleError(const IStompFrame& frame) {
  // A broker may quote the refused CONNECT, passcode and all: the text reaches logs and dialogs.
  // Message and body are blanked before they are compared, the whole text for the rest.
  const std::string& passcode = GetPasscode();
  std::string body = BlankSecret(frame.GetBodyAsString(), passcode);
  const std::string text =
      BlankSecret(ErrorFrameText(BlankSecret(frame.GetHeader("message"), passcode), body,
                                 frame.GetHeader("receipt")),
                  passcode);
  Adapter().Disconnect();
  // The broker ends the session with an ERROR: nothing more may be sent on it, and no receipt
  // will come for any frame still waiting.
  FConnected = false;
  {
    const std::lock_guard lock(FReceiptLock);
    FConnectionError = text;
    FConnectionErrorBody = body;
    for (TReceiptWait* wait : FReceiptWaits) {
      if (!wait->Done) {
        wait->Done = true;
        wait->Error = text;
        wait->ErrorBody = body;
      }
    }
  }
  FReceiptHandled.notify_all();
  FailAsyncSends(text, TAsyncFailure::Broker, false);
  bool wasUp = false;
  {
    const std::lock_guard lock(FLinkLock);
    wasUp = FLinkState == TLinkState::Up;
    FLinkState = TLinkState::Down;
  }
  FLinkChanged.notify_all();
  // An ERROR during a connect attempt is that attempt's failure, raised to its caller.
  if (wasUp) ReportLinkEvent(TLinkEvent::Failed, text);
  throw EKRStompServerErrorMessage(text, std::move(body));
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

bool TKRStompClient::SendFrame(const IStompFrame& frame, int32_t sendTimeout) {
  return SendFrame(frame, frame.GetBody(), sendTimeout);
}

bool TKRStompClient::SendFrame(const IStompFrame& frame, std::string_view body,
                               int32_t sendTimeout) {
  // Encoded after the checks: the version may change with a reconnect waited for.
  return SendFrame(frame, body, std::string_view(), sendTimeout);
}

bool TKRStompClient::SendFrame(const IStompFrame& frame, std::string_view body,
                               std::string_view bytes, int32_t sendTimeout) {
  const std::string& command = frame.GetCommand();
  if (command != "CONNECT" && !GetConnected()) {
    const uint32_t generation = GetLinkGeneration();
    AwaitLink();
    if (!GetConnected()) {
      throw EKRStompClientNotConnectedError(Format(SNotConnectedCommand, command.c_str()));
    }
    // An acknowledgement of a message of the lost connection means nothing to the new one (the
    // broker would refuse it): the broker delivers the message again instead.
    if (GetLinkGeneration() != generation && (command == "ACK" || command == "NACK")) {
      return false;
    }
  }
  if (!TransactionIsCurrent(frame)) return false;
  IStompCommAdapter& adapter = Adapter();
  if (TKRConnectionTrace* trace = adapter.GetConnectionTrace()) trace->Outgoing(frame, body);
  if (bytes.empty()) {
    adapter.Send(EncodeFrame(frame, body, adapter.GetStompVersion()), sendTimeout);
  } else {
    adapter.Send(bytes, sendTimeout);
  }
  return true;
}

// A broker forgets the transactions of a connection it lost: a frame of one is not sent (its
// effects are rolled back anyway, and the broker would end the new connection for a transaction
// it does not know), and its COMMIT is refused.
bool TKRStompClient::TransactionIsCurrent(std::string_view transactionId) {
  // On the first connection nothing was forgotten.
  const uint32_t generation = GetLinkGeneration();
  if (generation <= 1 || transactionId.empty()) return true;
  const std::lock_guard lock(FTransactionLock);
  const auto it = FTransactions.find(std::string(transactionId));
  return it == FTransactions.end() || it->second == generation;
}

bool TKRStompClient::TransactionIsCurrent(const IStompFrame& frame) {
  // On the first connection nothing was forgotten: no look for the header.
  if (GetLinkGeneration() <= 1) return true;
  const TStompHeaderItem* header = frame.GetHeaders().Find("transaction");
  if (TransactionIsCurrent(header != nullptr ? std::string_view(header->Value) : "")) return true;
  if (frame.GetCommand() == "COMMIT") {
    throw ETransactionRolledBackException(STransactionRolledBack);
  }
  return false;
}

void TKRStompClient::SendWithReceipt(IStompFrame& frame, bool required) {
  std::string receipt = ReceiptIdFor(frame.GetCommand());
  if (receipt.empty() && required) receipt = LowerCase(frame.GetCommand()) + ".receipt." + NextId();
  if (IsBlank(receipt)) {
    SendFrame(frame, -1);
    return;
  }
  frame.AddHeader("receipt", receipt);
  SendAndWaitForReceipt(frame, -1, receipt, ReceiptTimeoutOptionOf(frame.GetCommand()));
}

void TKRStompClient::SendAndWaitForReceipt(const IStompFrame& frame, int32_t sendTimeout,
                                           const std::string& expected,
                                           std::string_view timeoutOptionName) {
  SendAndWaitForReceipt(frame, frame.GetBody(), sendTimeout, expected, timeoutOptionName);
}

void TKRStompClient::SendAndWaitForReceipt(const IStompFrame& frame, std::string_view body,
                                           int32_t sendTimeout, const std::string& expected,
                                           std::string_view timeoutOptionName) {
  const int32_t timeout = GetReceiptTimeout(FConnectionParams.GetOptions(), timeoutOptionName);
  // A SEND of a connection that reconnects keeps its bytes until its RECEIPT comes: after a loss
  // they go out again on the new connection.
  const bool resendable = FFailoverURI && !FShutdown && frame.GetCommand() == "SEND";
  TReceiptWaitScope scope(
      *this, expected,
      resendable ? EncodeFrame(frame, body, Adapter().GetStompVersion()) : std::string());
  TReceiptWait& wait = scope.Wait();
  if (!resendable) {
    if (!SendFrame(frame, body, sendTimeout)) return;
  } else {
    bool write = true;
    {
      const std::lock_guard lock(FReceiptLock);
      // Lost before it went out, and sent again already (or about to be) by the reconnect.
      write = !wait.Held && wait.SentOn == 0;
    }
    if (write) {
      try {
        if (!SendFrame(frame, body, wait.Resend, sendTimeout)) return;
        const std::lock_guard lock(FReceiptLock);
        if (wait.SentOn == 0) wait.SentOn = GetLinkGeneration();
      } catch (const EKRStompClientNotConnectedError&) {
        throw;
      } catch (const std::exception&) {
        // The write broke with the connection: the reconnect sends the frame again.
        if (FShutdown) throw;
        const std::lock_guard lock(FReceiptLock);
        if (!wait.Done) wait.Held = true;
      }
    }
  }
  AwaitReceipt(wait, timeout);
}

// Waits for the RECEIPT of Wait: handed over by the receive thread, or read by this thread
// itself (see AwaitFrames). Other frames that come first go where they belong; the wait fails
// only when its time is up or the broker sends an ERROR.
void TKRStompClient::AwaitReceipt(TReceiptWait& wait, int32_t timeout) {
  using Clock = std::chrono::steady_clock;
  const auto raiseError = [&wait] {
    if (wait.Lost) throw EKRStompClientNotConnectedError(*wait.Error);
    throw EKRStompServerErrorMessage(*wait.Error, wait.ErrorBody);
  };
  const auto abandon = [this, &wait] {
    const std::lock_guard lock(FReceiptLock);
    if (FAbandonedReceipts.size() >= MaxAbandonedReceipts) FAbandonedReceipts.pop_front();
    FAbandonedReceipts.push_back(wait.Expected);
  };
  const TFrameCondition received = [this, &wait](Clock::time_point until) {
    std::unique_lock lock(FReceiptLock);
    return FReceiptHandled.wait_until(lock, until, [&wait] { return wait.Done; });
  };
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
  Clock::time_point heldSince{};  // zero: not held
  for (;;) {
    bool done = false;
    try {
      done = AwaitFrames(received, &deadline);
    } catch (...) {
      const std::lock_guard lock(FReceiptLock);
      if (wait.Error) raiseError();
      throw;
    }
    if (done) break;
    const Clock::time_point now = Clock::now();
    std::unique_lock lock(FReceiptLock);
    if (wait.Done) break;
    if (wait.Held) {
      // The connection was lost with this SEND unanswered; the reconnect sends it again. The
      // receipt time-out starts again then; meanwhile the failover timeout bounds the wait.
      if (heldSince == Clock::time_point{}) heldSince = now;
      if (FFailoverTimeout >= 0 && now - heldSince > std::chrono::milliseconds(FFailoverTimeout)) {
        lock.unlock();
        abandon();
        throw EKRStompClientNotConnectedError(Format(SLinkTimeout, FFailoverTimeout));
      }
      deadline = now + FrameWaitSlice;
      continue;
    }
    heldSince = Clock::time_point{};
    const Clock::time_point resentDeadline = wait.ResentAt + std::chrono::milliseconds(timeout);
    if (wait.ResentAt != Clock::time_point{} && resentDeadline > now) {
      deadline = resentDeadline;
      continue;
    }
    lock.unlock();
    abandon();
    throw EKRStompError(Format(SNoReceiptReceived, timeout, wait.Expected.c_str()));
  }
  if (wait.Error) raiseError();
  if (!wait.Expected.empty() && wait.Received != wait.Expected) {
    throw EKRStompError(Format(SWrongReceipt, wait.Expected.c_str(), wait.Received.c_str()));
  }
}

bool TKRStompClient::AwaitFrames(const TFrameCondition& condition,
                                 const std::chrono::steady_clock::time_point* deadline) {
  using Clock = std::chrono::steady_clock;
  IStompCommAdapter& adapter = Adapter();
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (condition(Clock::time_point{})) return true;
    if (deadline != nullptr && now >= *deadline) return false;
    Clock::time_point sliceEnd = now + FrameWaitSlice;
    if (deadline != nullptr) sliceEnd = std::min(sliceEnd, *deadline);
    if (adapter.IsReadingElsewhere()) {
      if (IsMainThread() && !adapter.GetDispatchInReceiveThread()) {
        // The receive thread hands frames on through this thread: serve it while waiting.
        CheckSynchronize(std::max(MillisecondsUntil(sliceEnd, now), 1));
      } else {
        condition(sliceEnd);
      }
      continue;
    }
    Clock::time_point readEnd = now + OwnReadSlice;
    if (deadline != nullptr) readEnd = std::min(readEnd, *deadline);
    ReadForCondition(condition, MillisecondsUntil(sliceEnd, now),
                     std::max(MillisecondsUntil(readEnd, now), 1));
  }
}

void TKRStompClient::PollFrame() {
  if (Adapter().IsReadingElsewhere()) return;
  ReadForCondition([](std::chrono::steady_clock::time_point) { return false; }, 0, 0);
}

void TKRStompClient::ReadForCondition(const TFrameCondition& condition, int32_t turnWait,
                                      int32_t timeout) {
  IStompCommAdapter& adapter = Adapter();
  if (!GetConnected()) {
    {
      const std::lock_guard lock(FReceiptLock);
      if (FConnectionError) {
        throw EKRStompServerErrorMessage(*FConnectionError, FConnectionErrorBody);
      }
    }
    throw EKRStompClientNotConnectedError(SConnectionEnded);
  }
  try {
    adapter.TryReadOneMessage(turnWait, timeout, [&condition] {
      return !condition(std::chrono::steady_clock::time_point{});
    });
  } catch (...) {
    // A MESSAGE that could not be handed on is the handler's failure, not the reader's: the
    // connection is intact and the wait goes on. An ERROR or a broken stream ends it.
    if (!GetConnected()) throw;
  }
}

void TKRStompClient::SendToDestination(const std::string& destination, std::string_view body,
                                       std::vector<TStompHeaderItem> headers,
                                       bool omitContentLength, bool receipt, int32_t sendTimeout) {
  SendFrameToDestination(MakeSendFrame(destination, body, std::move(headers), omitContentLength),
                         body, receipt, sendTimeout);
}

void TKRStompClient::SendFrameToDestination(TKRStompFrame frame, std::string_view body,
                                            bool receipt, int32_t sendTimeout) {
  if (!receipt && !FSendReceipt) {
    SendFrame(frame, body, sendTimeout);
    return;
  }
  const std::string receiptId = AddSendReceipt(frame);
  SendAndWaitForReceipt(frame, body, sendTimeout, receiptId, OptionSendReceiptTimeout);
}

TKRStompFrame TKRStompClient::MakeSendFrame(const std::string& destination, std::string_view body,
                                            std::vector<TStompHeaderItem> headers,
                                            bool omitContentLength) {
  TKRStompFrame frame("SEND");
  frame.AddHeader("destination", destination);
  if (!omitContentLength) frame.AddHeader("content-length", std::to_string(body.size()));
  frame.AddHeaders(std::move(headers));
  return frame;
}

std::string TKRStompClient::AddSendReceipt(IStompFrame& frame) {
  std::string receiptId = NewSendReceiptId();
  const std::string present = frame.GetHeader("receipt");
  if (!present.empty()) {
    throw EKRStompError(
        Format(SChangingHeaderNotSupported, "receipt", present.c_str(), receiptId.c_str()));
  }
  frame.AddHeader("receipt", receiptId);
  return receiptId;
}

void TKRStompClient::Disconnect() {
  bool reconnecting = false;
  {
    const std::lock_guard lock(FLinkLock);
    reconnecting = FLinkState == TLinkState::Reconnecting;
    FLinkState = TLinkState::Down;
  }
  FLinkChanged.notify_all();
  if (!FConnected && !reconnecting) {
    EndAsyncSends(SAsyncSendClosed);
    return;
  }
  IStompCommAdapter& adapter = Adapter();
  // Sends still outstanding are waited for, within their receipt time-out, before DISCONNECT.
  EndAsyncSends(SAsyncSendClosed);
  if (!FConnected || !adapter.IsConnected()) {
    // The connection was lost: there is nobody to say goodbye to.
    ForgetLostSession(adapter);
    try {
      adapter.Disconnect();
    } catch (...) {
      // Closing what is already closed cannot fail in a way the caller could act on.
    }
    return;
  }
  // A receipt for DISCONNECT is read on this thread, so the receive thread must not read.
  adapter.StopListening();

  TKRStompFrame frame("DISCONNECT");
  if (!IsBlank(GetClientID())) frame.AddHeader("client-id", GetClientID());
  // The socket is closed whatever became of the DISCONNECT; its error still reaches the caller.
  std::exception_ptr error;
  try {
    SendWithReceipt(frame);
  } catch (...) {
    error = std::current_exception();
  }
  FConnected = false;
  {
    const std::lock_guard lock(FSessionLock);
    FSessionID.clear();
  }
  try {
    adapter.Disconnect();
  } catch (...) {
    // The session is over; closing the socket cannot fail in a way the caller could act on.
  }
  if (error) std::rethrow_exception(error);
}

// A lost session leaves its heart-beat intervals in the adapter, which the next CONNECT must find
// at 0.
void TKRStompClient::ForgetLostSession(IStompCommAdapter& adapter) {
  FConnected = false;
  {
    const std::lock_guard lock(FSessionLock);
    FSessionID.clear();
  }
  adapter.SetOutgoingHeartbeat(0);
  adapter.SetIncomingHeartbeat(0);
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

TStompVersion TKRStompClient::GetStompVersion() const { return Adapter().GetStompVersion(); }

void TKRStompClient::RequireVersion(TStompVersion version) const {
  Adapter().RequireVersion(version);
}

bool TKRStompClient::SupportsProtocol(std::string_view protocol) const {
  return Adapter().SupportsProtocol(protocol);
}

void TKRStompClient::SetFrameTrace(std::shared_ptr<TKRFrameTrace> trace) {
  Adapter().SetFrameTrace(std::move(trace));
}

void TKRStompClient::SetConnectTimeout(int32_t milliseconds) {
  IStompCommAdapter& adapter = Adapter();
  adapter.SetConnectTimeout(milliseconds);
  adapter.SetUseConnectTimeout(true);
}

void TKRStompClient::SetMaxLineLength(int32_t length) { Adapter().SetMaxLineLength(length); }

void TKRStompClient::StartListening() { Adapter().StartListening(); }

void TKRStompClient::StopListening() {
  // A reconnect in progress may take long: the thread parks once it is over.
  if (IsReconnecting()) {
    Adapter().RequestStopListening();
    return;
  }
  Adapter().StopListening();
}

bool TKRStompClient::IsReceiveThreadDelivery() const { return Adapter().IsReceiveThreadDelivery(); }

void TKRStompClient::RequestDelivery() { Adapter().RequestDelivery(); }

void TKRStompClient::HoldReading() { Adapter().HoldReading(); }

void TKRStompClient::ReleaseReading() { Adapter().ReleaseReading(); }

void TKRStompClient::SendSubscribe(const std::string& destination, TAckMode ackMode, bool noLocal,
                                   const std::string& selector, const std::string& subscriptionId,
                                   bool confirmed) {
  TSubscription subscription{destination, ackMode, noLocal, selector, subscriptionId};
  // Kept before it goes out: a reconnect meanwhile subscribes it again. A subscription without
  // an id cannot be told apart from others, so it is not made again.
  if (!IsBlank(subscriptionId)) {
    const std::lock_guard lock(FSubscriptionLock);
    FSubscriptions.push_back(subscription);
  }
  SendSubscribeFrame(subscription, confirmed);
}

void TKRStompClient::SendSubscribeFrame(const TSubscription& subscription, bool confirmed) {
  TKRStompFrame frame("SUBSCRIBE");
  frame.AddHeader("destination",
                  TSubscribeOptionsBuilder::SplitDestination(subscription.Destination));
  frame.AddHeader("ack", AckModeText(subscription.AckMode));
  if (!IsBlank(subscription.Id)) frame.AddHeader("id", subscription.Id);
  if (!IsBlank(subscription.Selector)) frame.AddHeader("selector", subscription.Selector);
  if (subscription.NoLocal) frame.AddHeader("activemq.noLocal", "true");
  TSubscribeOptionsBuilder::AddSubscribeOptions(subscription.Destination, frame,
                                                FConnectionParams.GetOptions());
  SendWithReceipt(frame, confirmed);
}

void TKRStompClient::SendUnsubscribe(const std::string& subscriptionId) {
  {
    const std::lock_guard lock(FSubscriptionLock);
    std::erase_if(FSubscriptions, [&subscriptionId](const TSubscription& subscription) {
      return subscription.Id == subscriptionId;
    });
  }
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
  const bool begins = std::string_view(command) == "BEGIN";
  // A COMMIT or ABORT ends the transaction whatever became of it.
  const auto forget = [this, &transactionId] {
    const std::lock_guard lock(FTransactionLock);
    FTransactions.erase(transactionId);
  };
  try {
    SendWithReceipt(frame);
  } catch (...) {
    if (!begins) forget();
    throw;
  }
  if (!begins) {
    forget();
    return;
  }
  // The generation of the link the BEGIN went out on (it may have waited for a reconnect).
  const std::lock_guard lock(FTransactionLock);
  FTransactions[transactionId] = GetLinkGeneration();
}

}  // namespace korvan
