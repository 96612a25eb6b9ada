#include "korvan/session/KRMessageConsumer.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "korvan/adapters/KRDeliveryContext.h"
#include "korvan/platform/KRStrings.h"
#include "korvan/platform/KRSynchronize.h"
#include "korvan/session/KRAbstractConnection.h"

namespace korvan {

namespace {

// A receive with a time-out never waits less than this, so tiny time-outs still give the broker
// a chance.
constexpr auto MinimumReceiveWait = std::chrono::milliseconds(20);

// Listener calls are steps of the thread's delivery context: a message of the same connection
// that arrives meanwhile (read by a receipt wait inside the listener) waits for the receive
// thread's next step instead of calling a listener inside a listener, and Close from inside a
// listener does not wait for itself.
constexpr auto ListenerStep = TKRDeliveryStep::TKind::Listener;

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
      FTransformer(session->GetMessageTransformer()) {
  const std::shared_ptr<TKRAbstractTransport> client = session->Client();
  FClient = client;
  FQueue = std::make_unique<TKRConsumerQueue>(
      client, static_cast<std::size_t>(TKRConsumerQueue::PrefetchSizeOf(*client)));
}

void TKRMessageConsumer::Register(const std::shared_ptr<TKRAbstractSession>& session) {
  const auto connection = session->Connection();
  if (connection->IsStarted()) Start();
  session->AddConsumer(std::dynamic_pointer_cast<IMessageConsumer>(shared_from_this()));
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
  Session()->Client()->StartListening();
  if (!FQueue->Empty()) RequestDelivery();
}

void TKRMessageConsumer::Stop() {}

void TKRMessageConsumer::RequestDelivery() const {
  if (const auto client = FClient.lock()) client->RequestDelivery();
}

bool TKRMessageConsumer::MayCallListenerNow(const TKRAbstractSession& session) const {
  const auto client = FClient.lock();
  if (!client || !session.IsStarted() || !client->IsReceiveThreadDelivery()) return false;
  return !TKRDeliveryStep::IsOpen(ListenerStep, client.get());
}

void TKRMessageConsumer::Dispatch(const std::shared_ptr<IMessage>& message) {
  if (FClosing) return;
  const auto session = FSession.lock();
  if (!session) return;
  const auto listener = GetMessageListener();
  if (listener && FQueue->Empty() && MayCallListenerNow(*session)) {
    CallListener(*session, listener, message);
    return;
  }
  FQueue->Push(message);
  if (listener) RequestDelivery();
}

void TKRMessageConsumer::DeliverWaiting() {
  const auto session = FSession.lock();
  if (!session) return;
  while (!FClosing) {
    const auto listener = GetMessageListener();
    if (!listener || !MayCallListenerNow(*session)) return;
    std::shared_ptr<IMessage> message = FQueue->Pop();
    if (!message) return;
    CallListener(*session, listener, std::move(message));
  }
}

void TKRMessageConsumer::CallListener(const TKRAbstractSession& session,
                                      const std::shared_ptr<IMessageListener>& listener,
                                      std::shared_ptr<IMessage> message) {
  struct TCallEnd {
    TKRMessageConsumer& Consumer;
    ~TCallEnd() {
      // Only a Close that has begun waits for the count to reach zero.
      if (Consumer.FListenerCalls.fetch_sub(1) == 1 && Consumer.FClosing) {
        Consumer.FListenerCalls.notify_all();
      }
    }
  };
  FListenerCalls.fetch_add(1);
  const TCallEnd end{*this};
  // Close has begun: it may already have stopped waiting for calls.
  if (FClosing) return;
  const auto client = FClient.lock();
  const TKRDeliveryStep step(ListenerStep, client.get(), this);
  message->SetStringProperty("subscription", std::string());
  session.StampTransaction(*message);
  try {
    if (FTransformer) message = Transform(session, std::move(message));
    listener->OnMessage(message);
  } catch (...) {
    // The error ends the handling of its one message and deliveries go on; the application
    // hears of it through its connection.
    if (const auto connection = session.ConnectionIfAlive()) {
      connection->ReportListenerError(session, FDestination, std::current_exception());
    }
  }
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
  if (GetMessageListener()) throw EIllegalStateException(SReceiveWithListener);
  std::shared_ptr<IMessage> result = FQueue->Pop();
  if (!result) {
    const auto client = session->Client();
    const TFrameCondition arrived = [this](std::chrono::steady_clock::time_point until) {
      return FQueue->Wait(until);
    };
    if (kind == TReceiveKind::NoWait) {
      client->PollFrame();
      result = FQueue->Pop();
    } else {
      const auto deadline = std::chrono::steady_clock::now() +
                            std::max<std::chrono::milliseconds>(std::chrono::milliseconds(timeout),
                                                                MinimumReceiveWait);
      // Whatever else is read meanwhile (another consumer's message, a receipt) goes where it
      // belongs; this receive waits on until its own message comes, its consumer closes, or its
      // time is up.
      while (client->AwaitFrames(arrived, kind == TReceiveKind::Wait ? nullptr : &deadline)) {
        result = FQueue->Pop();
        if (result || FQueue->IsClosed()) break;
      }
    }
  }
  if (result) session->StampTransaction(*result);
  if (FTransformer) result = Transform(*session, std::move(result));
  return result;
}

void TKRMessageConsumer::DetachFromSession() {
  if (const auto session = FSession.lock()) {
    session->RemoveConsumer(std::dynamic_pointer_cast<IMessageConsumer>(shared_from_this()));
  }
}

void TKRMessageConsumer::Abandon() {
  FClosing = true;
  DetachFromSession();
  FQueue->Close();
  FClosed = true;
}

void TKRMessageConsumer::Close() {
  FClosing = true;
  const bool insideOwnListener = TKRDeliveryStep::IsOpen(ListenerStep, FClient.lock().get(), this);
  if (!insideOwnListener) {
    for (int32_t calls = FListenerCalls.load(); calls > 0; calls = FListenerCalls.load()) {
      if (IsMainThread()) {
        // The call may wait for the main thread (a listener in the receive thread that
        // synchronises): serve it meanwhile.
        CheckSynchronize(10);
      } else {
        FListenerCalls.wait(calls);
      }
    }
  }
  DetachFromSession();
  // Messages still waiting are never handed out: unacknowledged, the broker gives them again
  // once the subscription ends (client acknowledgement); with automatic acknowledgement the
  // broker counted them consumed when it sent them.
  FQueue->Close();
  const auto session = Session();
  session->Client()->SendUnsubscribe(FConsumerID.ID());
  FClosed = true;
}

}  // namespace korvan
