// DurableSubscriber: a durable topic subscription keeps the messages published while its
// subscriber is away.
//
//   DurableSubscriber <broker-url>
//   DurableSubscriber stomp://127.0.0.1:61613
//
// The broker knows a durable subscription by the connection's client id and the subscription
// name. The program subscribes, closes the subscriber, publishes three messages, subscribes again
// under the same name and receives them; at the end it removes the subscription with
// Unsubscribe. Exits 0 when all three came back, 1 with the error on stderr otherwise.

#include <unistd.h>

#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "korvan/context/KRConnectionFactory.h"

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::cerr << "usage: DurableSubscriber <broker-url>\n";
    return 1;
  }
  try {
    const std::string run = std::to_string(getpid());
    const std::string topicName = "korvan.example.news." + run;
    const std::string subscriptionName = "news-reader";

    auto factory = std::make_shared<korvan::TKRConnectionFactory>();
    factory->SetBrokerURL(argv[1]);
    factory->SetClientID("korvan-example-" + run);  // every connection of the factory gets it
    auto connection = factory->CreateConnection();
    auto session = connection->CreateSession(false, korvan::amAutoAcknowledge);
    connection->Start();
    auto topic = session->CreateTopic(topicName);

    auto subscriber = session->CreateDurableSubscriber(topic, subscriptionName);
    subscriber->Close();  // the subscriber is gone, the subscription stays
    std::cout << "Subscribed as '" << subscriptionName << "', then went away" << std::endl;

    // Only persistent messages are kept for a subscriber that is away.
    auto publisher = session->CreateProducer(topic);
    publisher->SetDeliveryMode(korvan::dmPersistent);
    for (int n = 1; n <= 3; ++n) {
      publisher->Send(session->CreateTextMessage("News " + std::to_string(n)));
    }
    std::cout << "Published 3 messages while away" << std::endl;

    subscriber = session->CreateDurableSubscriber(topic, subscriptionName);
    int received = 0;
    while (received < 3) {
      auto message = std::dynamic_pointer_cast<korvan::ITextMessage>(subscriber->Receive(5000));
      if (!message) break;
      std::cout << "Received: " << message->GetText() << std::endl;
      ++received;
    }
    subscriber->Close();
    session->Unsubscribe(topicName, subscriptionName);  // the broker forgets the subscription
    connection->Close();

    if (received != 3)
      throw std::runtime_error("only " + std::to_string(received) + " of 3 arrived");
    std::cout << "Received all 3 messages published while away" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "DurableSubscriber: " << e.what() << std::endl;
    return 1;
  }
}
