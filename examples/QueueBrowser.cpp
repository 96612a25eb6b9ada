// QueueBrowser: look at the messages on a queue without taking them off.
//
//   QueueBrowser <broker-url>
//   QueueBrowser stomp://127.0.0.1:61613
//
// Puts three messages on a queue, browses them (CreateBrowser, GetEnumeration, NextElement until
// it returns nullptr) and then consumes them, which shows that browsing left them there. Exits 0
// when the three were both browsed and consumed, 1 with the error on stderr otherwise.

#include <unistd.h>

#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "korvan/context/KRConnectionFactory.h"

namespace {

std::string TextOf(const std::shared_ptr<korvan::IMessage>& message) {
  auto text = std::dynamic_pointer_cast<korvan::ITextMessage>(message);
  return text ? text->GetText() : "(a message without text)";
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::cerr << "usage: QueueBrowser <broker-url>\n";
    return 1;
  }
  try {
    auto factory = std::make_shared<korvan::TKRConnectionFactory>();
    factory->SetBrokerURL(argv[1]);
    auto connection = factory->CreateConnection();
    auto session = connection->CreateSession(false, korvan::amAutoAcknowledge);
    connection->Start();
    const std::string queueName = "korvan.example.browse." + std::to_string(getpid());
    auto queue = session->CreateQueue(queueName);

    auto producer = session->CreateProducer(queue);
    for (int n = 1; n <= 3; ++n) {
      producer->Send(session->CreateTextMessage("Item " + std::to_string(n)));
    }

    // NextElement gives nullptr at the end of the queue.
    auto enumeration = session->CreateBrowser(queueName)->GetEnumeration();
    int browsed = 0;
    while (auto message = enumeration->NextElement()) {
      std::cout << "Browsed: " << TextOf(message) << std::endl;
      ++browsed;
    }

    // The browsed messages are still on the queue.
    auto consumer = session->CreateConsumer(queue);
    int consumed = 0;
    while (consumed < 3) {
      auto message = consumer->Receive(5000);
      if (!message) break;
      std::cout << "Consumed: " << TextOf(message) << std::endl;
      ++consumed;
    }
    connection->Close();

    if (browsed != 3 || consumed != 3) {
      throw std::runtime_error("browsed " + std::to_string(browsed) + " and consumed " +
                               std::to_string(consumed) + " of 3 messages");
    }
    std::cout << "Browsed 3 messages and they were still there to consume" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "QueueBrowser: " << e.what() << std::endl;
    return 1;
  }
}
