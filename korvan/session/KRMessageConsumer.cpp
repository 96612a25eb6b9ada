#include "korvan/session/KRMessageConsumer.h"

#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRStrings.h"
#include "korvan/session/KRAbstractConnection.h"

namespace korvan {

namespace {

constexpr char SubscriptionCheckOption[] = "message.subscription_check";

/// The subscription a received message arrived on.
std::string SubscriptionOf(const IMessage& message) {
  if (const auto* subscription = dynamic_cast<const ISubscriptionID*>(&message)) {
    return subscription->GetSubscriptionID();
  }
  return message.GetStringProperty("subscription");
}

}  // namespace

TKRMessageConsumer::TKRMessageConsumer(const std::shared_ptr<TKRAbstractSession>& session,
                                       std::shared_ptr<IMessageListener> listener,
                                       std::string messageSelector,
                                       std::shared_ptr<IDestination> destination,
                                       TKRConsumerID consumerID)
    : FListener(std::move(listener)),
      FDestination(std::move(destination)),
      FConsumerID(std::move(consumerID)),
      FSession(session),
      FMessageSelector(std::move(messageSelector)),
      FTransformer(session->GetMessageTransformer()) {}

void TKRMessageConsumer::Register(const std::shared_ptr<TKRAbstractSession>& session) {
  const auto connection = session->Connection();
  if (connection->IsStarted()) Start();
  session->AddConsumer(std::dynamic_pointer_cast<IMessageConsumer>(shared_from_this()));
  FCheckSubscription = session->Client()->GetOption(SubscriptionCheckOption) != "false";
}

std::shared_ptr<TKRMessageConsumer> TKRMessageConsumer::Create(
    const std::shared_ptr<TKRAbstractSession>& session, std::shared_ptr<IMessageListener> listener,
    const std::string& messageSelector, std::shared_ptr<IDestination> destination,
    TKRConsumerID consumerID) {
  std::shared_ptr<TKRMessageConsumer> consumer(
      new TKRMessageConsumer(session, std::move(listener), messageSelector, std::move(destination),
                             std::move(consumerID)));
  consumer->Register(session);
  return consumer;
}

std::shared_ptr<TKRAbstractSession> TKRMessageConsumer::Session() const {
  auto session = FSession.lock();
  if (!session) throw EIllegalStateException(SConsumerSessionGone);
  return session;
}

std::shared_ptr<IMessageListener> TKRMessageConsumer::GetMessageListener() const {
  const std::lock_guard lock(FListenerLock);
  return FListener;
}

void TKRMessageConsumer::SetMessageListener(std::shared_ptr<IMessageListener> listener) {
  if (FClosed) throw EIllegalStateException(SConsumerClosed);
  const bool hasListener = listener != nullptr;
  {
    const std::lock_guard lock(FListenerLock);
    FListener = std::move(listener);
  }
  if (!hasListener) return;
  const auto session = Session();
  if (!session->IsStarted()) return;
  try {
    Start();
  } catch (...) {
    const std::lock_guard lock(FListenerLock);
    FListener = nullptr;
    throw;
  }
}

void TKRMessageConsumer::Start() {
  if (!GetMessageListener()) return;
  Session()->Client()->GetCommAdapter()->StartListening();
}

void TKRMessageConsumer::Stop() { Session()->Client()->GetCommAdapter()->StopListening(); }

void TKRMessageConsumer::Dispatch(const std::shared_ptr<IMessage>& message) {
  std::shared_ptr<IMessage> result = message;
  if (FTransformer) result = Transform(*Session(), std::move(result));
  if (const auto listener = GetMessageListener()) listener->OnMessage(result);
}

std::shared_ptr<IMessage> TKRMessageConsumer::Transform(const TKRAbstractSession& session,
                                                        std::shared_ptr<IMessage> message) {
  auto self = std::dynamic_pointer_cast<IMessageConsumer>(shared_from_this());
  auto owner = std::const_pointer_cast<TKRAbstractSession>(session.shared_from_this());
  if (auto replaced = FTransformer->ConsumerTransform(owner->AsSession(), self, message)) {
    return replaced;
  }
  return message;
}

std::shared_ptr<IMessage> TKRMessageConsumer::Receive() { return DoReceive(TReceiveKind::Wait, 0); }

std::shared_ptr<IMessage> TKRMessageConsumer::Receive(int32_t timeout) {
  return DoReceive(TReceiveKind::Timeout, timeout);
}

std::shared_ptr<IMessage> TKRMessageConsumer::ReceiveNoWait() {
  return DoReceive(TReceiveKind::NoWait, 0);
}

std::shared_ptr<IMessage> TKRMessageConsumer::DoReceive(TReceiveKind kind, int32_t timeout) {
  if (FClosed) throw EIllegalStateException(SConsumerClosed);
  const auto session = Session();
  session->CheckReceiveAllowed();
  const auto connection = session->Connection();
  std::shared_ptr<IMessage> result = connection->TakeKeptMessage(FConsumerID.ID());
  if (!result) {
    const auto client = session->Client();
    switch (kind) {
      case TReceiveKind::Wait:
        result = client->ReceiveMessage();
        break;
      case TReceiveKind::Timeout:
        result = client->ReceiveMessageTimeout(timeout);
        break;
      case TReceiveKind::NoWait:
        result = client->ReceiveMessageNoWait();
        break;
    }
    if (result && FCheckSubscription) {
      const std::string received = SubscriptionOf(*result);
      if (received != FConsumerID.ID()) {
        // Not lost: it waits for the consumer it belongs to, when that one is ours.
        connection->KeepForSubscription(received, result);
        throw EIllegalStateException(
            Format(SUnexpectedSubscription, received.c_str(), FConsumerID.ID().c_str()));
      }
    }
  }
  if (FTransformer) result = Transform(*session, std::move(result));
  return result;
}

void TKRMessageConsumer::DetachFromSession() {
  if (const auto session = FSession.lock()) {
    session->RemoveConsumer(std::dynamic_pointer_cast<IMessageConsumer>(shared_from_this()));
  }
}

void TKRMessageConsumer::Close() {
  DetachFromSession();
  const auto session = Session();
  session->Client()->SendUnsubscribe(FConsumerID.ID());
  FClosed = true;
  if (const auto connection = session->ConnectionIfAlive()) {
    connection->ForgetKeptMessages(FConsumerID.ID());
  }
}

}  // namespace korvan
