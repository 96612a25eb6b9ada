#include "korvan/session/KRAbstractConnection.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>

#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRStrings.h"
#include "korvan/platform/KRSynchronize.h"
#include "korvan/session/KRAbstractSession.h"

namespace korvan {

TKRAbstractConnection::TKRAbstractConnection(std::shared_ptr<TKRAbstractTransport> client)
    : FClient(std::move(client)), FSessions(std::make_shared<const TSessionList>()) {}

TKRAbstractConnection::~TKRAbstractConnection() {
  // Close never raises. The sessions can no longer reach this connection (it is being
  // destroyed), but they still reach the transport, which lives until this destructor ends.
  Close();
}

void TKRAbstractConnection::Attach() {
  std::weak_ptr<TKRAbstractConnection> self = weak_from_this();
  // The handler holds the connection for the length of one dispatch: a listener that lets go
  // of the last reference ends the connection after the dispatch, on the same thread.
  FClient->SetMessageHandler([self](const std::shared_ptr<IMessage>& message) {
    if (const auto connection = self.lock()) connection->DispatchToSessions(message);
  });
  FClient->SetDeliveryRequestHandler([self] {
    if (const auto connection = self.lock()) connection->DeliverWaiting();
  });
  FClient->SetLinkEventHandler([self = std::move(self)](TLinkEvent event, const std::string& text) {
    if (const auto connection = self.lock()) connection->OnLinkEvent(event, text);
  });
}

bool TKRAbstractConnection::GetEnableFailoverProtocol() const {
  return FClient->GetEnableFailoverProtocol();
}

void TKRAbstractConnection::SetEnableFailoverProtocol(bool value) {
  CheckNotStarted();
  FClient->SetEnableFailoverProtocol(value);
}

void TKRAbstractConnection::SetMaxLineLength(int32_t value) {
  CheckNotStarted();
  FMaxLineLength = value;
}

void TKRAbstractConnection::SendHeartbeat() { FClient->SendHeartbeat(); }

void TKRAbstractConnection::CheckHeartbeat() { FClient->CheckHeartbeat(); }

bool TKRAbstractConnection::ReceiveHeartbeat(int32_t timeout) {
  return FClient->ReceiveHeartbeat(timeout);
}

std::shared_ptr<IMessageTransformer> TKRAbstractConnection::GetMessageTransformer() const {
  const std::lock_guard lock(FLock);
  return FMessageTransformer;
}

void TKRAbstractConnection::SetMessageTransformer(
    std::shared_ptr<IMessageTransformer> transformer) {
  CheckNotStarted();
  const std::lock_guard lock(FLock);
  FMessageTransformer = std::move(transformer);
}

void TKRAbstractConnection::SetMapTransformationID(const std::string& id) {
  if (id == FClient->GetMapTransformationID()) return;
  if (id == FClient->GetObjectTransformationID()) {
    throw EIllegalArgumentException(STransformationIDsMustDiffer);
  }
  FClient->SetMapTransformationID(id);
}

void TKRAbstractConnection::SetObjectTransformationID(const std::string& id) {
  if (id == FClient->GetObjectTransformationID()) return;
  if (id == FClient->GetMapTransformationID()) {
    throw EIllegalArgumentException(STransformationIDsMustDiffer);
  }
  FClient->SetObjectTransformationID(id);
}

bool TKRAbstractConnection::IsConnected() const { return FClient->GetConnected(); }

std::string TKRAbstractConnection::GetSessionID() const {
  CheckConnectionNotClosed();
  return FClient->GetSessionID();
}

std::string TKRAbstractConnection::GetServer() const {
  CheckConnectionNotClosed();
  return FClient->GetServer();
}

TStompVersion TKRAbstractConnection::GetProtocolVersion() const {
  CheckConnectionNotClosed();
  return FClient->GetStompVersion();
}

std::string TKRAbstractConnection::GetClientID() const {
  const std::lock_guard lock(FLock);
  return FClientID;
}

void TKRAbstractConnection::SetClientID(const std::string& id) {
  CheckConnectionOpen();
  FClient->SetClientID(id);
  const std::lock_guard lock(FLock);
  FClientID = id;
  FClientIDSpecified = true;
}

void TKRAbstractConnection::SetClientIDInternal(const std::string& id) {
  FClient->SetClientID(id);
  SetClientID(id);
}

void TKRAbstractConnection::SetExceptionListener(std::shared_ptr<IExceptionListener> listener) {
  const std::lock_guard lock(FLock);
  FExceptionListener = std::move(listener);
}

std::shared_ptr<IExceptionListener> TKRAbstractConnection::GetExceptionListener() const {
  const std::lock_guard lock(FLock);
  return FExceptionListener;
}

void TKRAbstractConnection::AddTransportListener(std::shared_ptr<ITransportListener> listener) {
  if (!listener) return;
  const std::lock_guard lock(FLock);
  FTransportListeners.push_back(std::move(listener));
}

void TKRAbstractConnection::RemoveTransportListener(
    const std::shared_ptr<ITransportListener>& listener) {
  const std::lock_guard lock(FLock);
  std::erase(FTransportListeners, listener);
}

void TKRAbstractConnection::OnLinkEvent(TLinkEvent event, const std::string& text) {
  if (FClosed) return;
  if (event != TLinkEvent::Resumed) {
    const auto sessions = SessionSnapshot();
    for (const TSessionEntry& entry : *sessions) entry.Own->EndBrowsers(SBrowserConnectionLost);
  }
  if (!FClient->DeliversOnMainThread() || IsMainThread()) {
    TellListeners(event, text);
    return;
  }
  // The listener may let go of the connection: the call keeps it alive.
  const std::shared_ptr<TKRAbstractConnection> self = shared_from_this();
  try {
    Synchronize([self, event, text] { self->TellListeners(event, text); });
  } catch (...) {
    // TellListeners raises nothing; a main thread that can no longer run calls tells nobody.
  }
}

void TKRAbstractConnection::ReportListenerError(const TKRAbstractSession& session,
                                                const std::shared_ptr<IDestination>& destination,
                                                const std::exception_ptr& error) noexcept {
  try {
    std::string what = SListenerRaisedUnknown;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& raised) {
      what = raised.what();
    } catch (...) {
    }
    const std::string text =
        Format(SListenerRaised, session.GetDestinationName(destination).c_str(), what.c_str());
    std::shared_ptr<IExceptionListener> listener;
    {
      const std::lock_guard lock(FLock);
      listener = FExceptionListener;
    }
    if (listener) {
      listener->OnException(EKRListenerException(text));
    } else {
      std::fputs(Format(SListenerErrorOnStandardError, text.c_str()).c_str(), stderr);
    }
  } catch (...) {
    // The exception listener's own error is its own; nothing is left to tell.
  }
}

void TKRAbstractConnection::TellListeners(TLinkEvent event, const std::string& text) {
  if (FClosed) return;
  std::shared_ptr<IExceptionListener> exceptionListener;
  std::vector<std::shared_ptr<ITransportListener>> transportListeners;
  {
    const std::lock_guard lock(FLock);
    exceptionListener = FExceptionListener;
    transportListeners = FTransportListeners;
  }
  // Errors of a listener are its own; the others are told all the same.
  const auto tell = [](const auto& call) {
    try {
      call();
    } catch (...) {
    }
  };
  switch (event) {
    case TLinkEvent::Interrupted:
      for (const auto& listener : transportListeners) tell([&] { listener->OnInterrupted(text); });
      break;
    case TLinkEvent::Resumed:
      for (const auto& listener : transportListeners) tell([&] { listener->OnResumed(text); });
      break;
    case TLinkEvent::Failed:
      if (exceptionListener) tell([&] { exceptionListener->OnException(EMQException(text)); });
      break;
  }
}

void TKRAbstractConnection::SetConnectTimeout(int32_t milliseconds) {
  if (milliseconds == FConnectTimeout) return;
  FConnectTimeout = milliseconds;
  FConnectTimeoutSet = true;
}

void TKRAbstractConnection::Start() {
  // A closed connection is not connected again only to report that it is closed.
  CheckConnectionNotClosed();
  if (FStarted) return;
  // Threads that start the connection together start it once.
  const std::lock_guard startLock(FStartLock);
  if (FStarted) return;
  std::string failure;  // this Start's own, reported also when a Close cut the connect short
  std::optional<std::string> refusal;  // the body of the broker's ERROR, when it refused
  {
    const std::lock_guard connectLock(FConnectLock);
    if (!FClient->IsConnected() && !FClosed) {
      FFailed = false;
      const auto fail = [&](std::string text) {
        if (FConnectTimeoutSet) text += Format(SConnectTimeoutSuffix, FConnectTimeout);
        failure = text;
        const std::lock_guard lock(FLock);
        FFailureText = std::move(text);
        FFailed = true;
      };
      try {
        if (FConnectTimeoutSet) FClient->SetConnectTimeout(FConnectTimeout);
        if (FMaxLineLength > 0) FClient->SetMaxLineLength(FMaxLineLength);
        FClient->Connect();
      } catch (const EKRStompServerErrorMessage& error) {
        // The broker answered the CONNECT with an ERROR (a refused login, say): its refusal,
        // not a problem of the transport.
        refusal = error.GetBody();
        fail(Format(SConnectionRefusedByBroker, error.what()));
      } catch (const std::exception& error) {
        fail(Format(SConnectionTransportProblem, error.what()));
      }
    }
  }
  if (refusal) throw EKRStompServerErrorMessage(failure, std::move(*refusal));
  if (!failure.empty()) throw EMQException(failure);
  CheckConnectionOpen();
  const auto sessions = SessionSnapshot();
  for (const TSessionEntry& entry : *sessions) entry.Startable->Start();
  // While started, the receive thread is the one reader of the socket: it hands every frame to
  // whoever waits for it. An adapter that cannot have one leaves the waits to read themselves.
  try {
    FClient->StartListening();
  } catch (const EIllegalStateException&) {
  }
  FStarted = true;
}

void TKRAbstractConnection::Stop() {
  if (!FStarted) return;
  const auto sessions = SessionSnapshot();
  for (const TSessionEntry& entry : *sessions) entry.Stoppable->Stop();
  FClient->StopListening();
  FStarted = false;
}

void TKRAbstractConnection::Close() {
  if (FClosed.exchange(true)) return;
  // A Start running the failover loop holds the connect lock: end its loop first.
  FClient->CancelConnect();
  try {
    CloseSessions();
  } catch (const std::exception&) {
    // Closing goes on: the transport is disconnected below in any case.
  }
  try {
    const std::lock_guard connectLock(FConnectLock);
    FClient->Disconnect();
  } catch (const std::exception&) {
    // A broker that is gone cannot be told goodbye.
  }
}

void TKRAbstractConnection::CloseSessions() {
  const auto sessions = SessionSnapshot();
  // Last first; one session that cannot close cleanly does not keep the others open.
  for (auto it = sessions->rbegin(); it != sessions->rend(); ++it) {
    try {
      it->Session->Close();
    } catch (const std::exception&) {
    }
  }
}

std::shared_ptr<ISession> TKRAbstractConnection::CreateSession(bool transacted,
                                                               TAcknowledgeMode acknowledgeMode) {
  std::shared_ptr<ISession> session = DoCreateSession(transacted, acknowledgeMode);
  AddSession(session);
  return session;
}

std::shared_ptr<ISession> TKRAbstractConnection::CreateSession(TAcknowledgeMode acknowledgeMode) {
  return CreateSession(acknowledgeMode == amSessionTransacted, acknowledgeMode);
}

void TKRAbstractConnection::AddSession(const std::shared_ptr<ISession>& session) {
  TSessionEntry entry{session, dynamic_cast<IStartable*>(session.get()),
                      dynamic_cast<IStoppable*>(session.get()),
                      dynamic_cast<TKRAbstractSession*>(session.get())};
  KR_ASSERT(entry.Startable && entry.Stoppable && entry.Own,
            "session is one of the library's sessions");
  const std::lock_guard lock(FLock);
  auto sessions = std::make_shared<TSessionList>(*FSessions);
  sessions->push_back(std::move(entry));
  FSessions = std::move(sessions);
}

void TKRAbstractConnection::RemoveSession(const ISession* session) {
  std::shared_ptr<const TSessionList> old;  // released after the lock
  const std::lock_guard lock(FLock);
  const auto it = std::find_if(FSessions->begin(), FSessions->end(),
                               [&](const TSessionEntry& e) { return e.Session.get() == session; });
  if (it == FSessions->end()) return;
  auto sessions = std::make_shared<TSessionList>(*FSessions);
  sessions->erase(sessions->begin() + (it - FSessions->begin()));
  old = std::exchange(FSessions, std::move(sessions));
}

std::shared_ptr<const TKRAbstractConnection::TSessionList> TKRAbstractConnection::SessionSnapshot()
    const {
  const std::lock_guard lock(FLock);
  return FSessions;
}

TSessionArray TKRAbstractConnection::GetSessions() const {
  const auto sessions = SessionSnapshot();
  TSessionArray result;
  result.reserve(sessions->size());
  for (const TSessionEntry& entry : *sessions) result.push_back(entry.Session);
  return result;
}

void TKRAbstractConnection::CheckDurableSubscriberClientID() const {
  const std::lock_guard lock(FLock);
  if (!FClientIDSpecified) throw EMQException(SDurableSubscriberNeedsClientID);
}

void TKRAbstractConnection::UnsubscribeDurable(const std::string& destinationText,
                                               const std::string& subscriptionName) {
  CheckConnectionOpen();
  FClient->UnsubscribeDurable(destinationText, subscriptionName);
}

void TKRAbstractConnection::DispatchToSessions(const std::shared_ptr<IMessage>& message) {
  const auto sessions = SessionSnapshot();
  for (const TSessionEntry& entry : *sessions) {
    if (entry.Own->Route(message)) return;
  }
  // A subscription nobody here has (any more): its consumer has closed and the broker has not
  // yet seen the UNSUBSCRIBE.
  std::string subscription;
  if (const auto* id = dynamic_cast<const ISubscriptionID*>(message.get())) {
    subscription = id->GetSubscriptionID();
  } else {
    subscription = message->GetStringProperty("subscription");
  }
  throw EIllegalStateException(Format(SNoMatchingConsumer, subscription.c_str()));
}

void TKRAbstractConnection::DeliverWaiting() {
  const auto sessions = SessionSnapshot();
  for (const TSessionEntry& entry : *sessions) entry.Own->DeliverWaiting();
}

void TKRAbstractConnection::CheckConnectionNotClosed() const {
  if (FClosed) throw EMQException(SConnectionClosed);
}

void TKRAbstractConnection::CheckConnectionOpen() const {
  CheckConnectionNotClosed();
  if (FFailed) {
    const std::lock_guard lock(FLock);
    throw EMQException(FFailureText);
  }
}

void TKRAbstractConnection::CheckNotStarted() const {
  if (FStarted) throw EMQException(SConnectionStartedAlready);
}

}  // namespace korvan
