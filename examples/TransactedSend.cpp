// TransactedSend: messages sent in a transacted session reach the queue only when committed.
//
//   TransactedSend <broker-url>
//   TransactedSend stomp://127.0.0.1:61613
//
// Sends three messages and commits, then two more and rolls them back. A consumer on a second,
// ordinary session then receives what reached the queue: the committed messages only. Exits 0
// when exactly those arrived, 1 with the error on stderr otherwise.

#include <unistd.h>

#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvan/context/KRConnectionFactory.h"

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::cerr << "usage: TransactedSend <broker-url>\n";
    return 1;
  }
  try {
    auto factory = std::make_shared<korvan::TKRConnectionFactory>();
    factory->SetBrokerURL(argv[1]);
    auto connection = factory->CreateConnection();
    connection->Start();
    const std::string queueName = "korvan.example.transacted." + std::to_string(getpid());

    // A transacted session: its sends wait for Commit or vanish with Rollback.
    auto transacted = connection->CreateSession(true, korvan::amSessionTransacted);
    auto producer = transacted->CreateProducer(transacted->CreateQueue(queueName));
    for (int n = 1; n <= 3; ++n) {
      producer->Send(transacted->CreateTextMessage("committed " + std::to_string(n)));
    }
    transacted->Commit();
    std::cout << "Sent 3 messages and committed" << std::endl;
    for (int n = 1; n <= 2; ++n) {
      producer->Send(transacted->CreateTextMessage("rolled back " + std::to_string(n)));
    }
    transacted->Rollback();
    std::cout << "Sent 2 messages and rolled back" << std::endl;

    // Everything that reached the queue, read until nothing more comes within a second.
    auto session = connection->CreateSession(false, korvan::amAutoAcknowledge);
    auto consumer = session->CreateConsumer(session->CreateQueue(queueName));
    std::vector<std::string> received;
    while (auto message =
               std::dynamic_pointer_cast<korvan::ITextMessage>(consumer->Receive(1000))) {
      std::cout << "Received: " << message->GetText() << std::endl;
      received.push_back(message->GetText());
    }
    connection->Close();

    const std::vector<std::string> committed = {"committed 1", "committed 2", "committed 3"};
    if (received != committed) throw std::runtime_error("the queue did not hold the committed 3");
    std::cout << "Only the 3 committed messages arrived" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "TransactedSend: " << e.what() << std::endl;
    return 1;
  }
}
