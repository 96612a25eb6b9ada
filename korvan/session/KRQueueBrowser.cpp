#include "korvan/session/KRQueueBrowser.h"

#include "korvan/platform/KRStrings.h"

namespace korvan {

namespace {

constexpr int32_t BrowseWait = 1000;

}  // namespace

TQueueEnumeration::TQueueEnumeration(std::weak_ptr<TKRAbstractSession> session,
                                     std::string queueName)
    : FQueueName(std::move(queueName)), FSession(std::move(session)) {}

std::shared_ptr<IMessage> TQueueEnumeration::NextElement() {
  if (!FHasMoreElements) throw EMQException(SNoMoreElements);
  const auto session = FSession.lock();
  if (!session) throw EIllegalStateException(SConsumerSessionGone);
  std::shared_ptr<IMessage> message = session->Client()->ReceiveMessageTimeout(BrowseWait);
  if (message && message->GetStringProperty("browser") == "end") {
    FHasMoreElements = false;
    return nullptr;
  }
  return message;
}

TKRQueueBrowser::TKRQueueBrowser(std::weak_ptr<TKRAbstractSession> session, std::string queueName)
    : FQueueName(std::move(queueName)), FSession(std::move(session)) {}

std::shared_ptr<IQueueEnumeration> TKRQueueBrowser::GetEnumeration() {
  return std::make_shared<TQueueEnumeration>(FSession, FQueueName);
}

}  // namespace korvan
