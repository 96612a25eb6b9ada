// RequestReply: a request that names where its answer goes, and a responder that answers there.
//
//   RequestReply <broker-url>
//   RequestReply stomp://127.0.0.1:61613
//
// The responder listens on a service queue and sends every request's answer to the request's
// JMSReplyTo destination. The requester creates a temporary queue, sends a request with
// SetJMSReplyTo(temporary queue) and waits for the reply with Receive(timeout). Here both run in
// one process on two connections; usually they are two programs. Exits 0 once the reply arrived,
// 1 with the error on stderr otherwise.

#include <unistd.h>

#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "korvan/context/KRConnectionFactory.h"

namespace {

/// Answers each request on the responder's session; runs on that connection's receive thread.
class TResponder final : public korvan::IMessageListener {
 public:
  explicit TResponder(std::shared_ptr<korvan::ISession> session)
      : FSession(std::move(session)), FProducer(FSession->CreateProducer(nullptr)) {}

  void OnMessage(const std::shared_ptr<korvan::IMessage>& message) override {
    auto request = std::dynamic_pointer_cast<korvan::ITextMessage>(message);
    if (!request || !request->GetJMSReplyTo()) return;  // nowhere to answer
    auto reply = FSession->CreateTextMessage("Hello, " + request->GetText() + "!");
    reply->SetJMSCorrelationID(request->GetJMSMessageID());
    FProducer->Send(request->GetJMSReplyTo(), reply);
  }

 private:
  std::shared_ptr<korvan::ISession> FSession;
  std::shared_ptr<korvan::IMessageProducer> FProducer;  // no destination: each send names one
};

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::cerr << "usage: RequestReply <broker-url>\n";
    return 1;
  }
  try {
    auto factory = std::make_shared<korvan::TKRConnectionFactory>();
    factory->SetBrokerURL(argv[1]);
    // The process id keeps this run's service queue apart from other runs.
    const std::string serviceName = "korvan.example.greeter." + std::to_string(getpid());

    // The responder: a listener on the service queue.
    auto responderConnection = factory->CreateConnection();
    responderConnection->Start();
    auto responderSession = responderConnection->CreateSession(false, korvan::amAutoAcknowledge);
    auto service = responderSession->CreateConsumer(responderSession->CreateQueue(serviceName));
    service->SetMessageListener(std::make_shared<TResponder>(responderSession));

    // The requester: its replies come to a temporary queue that lives as long as its connection.
    auto connection = factory->CreateConnection();
    connection->Start();
    auto session = connection->CreateSession(false, korvan::amAutoAcknowledge);
    auto replyQueue = session->CreateTemporaryQueue();
    auto replies = session->CreateConsumer(replyQueue);
    auto requester = session->CreateProducer(session->CreateQueue(serviceName));

    auto request = session->CreateTextMessage("Korvan");
    request->SetJMSReplyTo(replyQueue);
    requester->Send(request);
    std::cout << "Request: " << request->GetText() << std::endl;

    auto reply = std::dynamic_pointer_cast<korvan::ITextMessage>(replies->Receive(5000));
    if (!reply) throw std::runtime_error("no reply within 5 seconds");
    std::cout << "Reply: " << reply->GetText() << std::endl;

    connection->Close();
    responderConnection->Close();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "RequestReply: " << e.what() << std::endl;
    return 1;
  }
}
