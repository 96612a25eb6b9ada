// SimpleProducer: connect to a broker and send text messages to a queue or a topic.
//
//   SimpleProducer <broker-url> <destination> <count> [text]
//   SimpleProducer stomp://127.0.0.1:61613 queue:example.orders 3
//   SimpleProducer stomp://127.0.0.1:61613 topic:example.news 1 "Hello"
//
// <destination> is queue:NAME or topic:NAME. Every message carries [text] when given, otherwise
// "Message <n>" with n counting from 1. Exits 0 once all messages are sent; on a failure it prints
// the error on stderr and exits 1.

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "korvan/context/KRConnectionFactory.h"

namespace {

/// A destination argument: queue:NAME or topic:NAME.
struct TDestinationArgument {
  bool IsTopic = false;
  std::string Name;
};

TDestinationArgument ParseDestination(const std::string& text) {
  for (const bool isTopic : {false, true}) {
    const std::string prefix = isTopic ? "topic:" : "queue:";
    if (text.starts_with(prefix) && text.size() > prefix.size()) {
      return {isTopic, text.substr(prefix.size())};
    }
  }
  throw std::invalid_argument("destination must be queue:NAME or topic:NAME, not \"" + text + "\"");
}

std::shared_ptr<korvan::IDestination> CreateDestination(korvan::ISession& session,
                                                        const TDestinationArgument& argument) {
  if (argument.IsTopic) return session.CreateTopic(argument.Name);
  return session.CreateQueue(argument.Name);
}

int ParseNumber(const std::string& text) {
  std::size_t used = 0;
  int value = -1;
  try {
    value = std::stoi(text, &used);
  } catch (const std::exception&) {
    // reported below
  }
  if (used != text.size() || value < 0) {
    throw std::invalid_argument("expected a number of 0 or more, not \"" + text + "\"");
  }
  return value;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 4 || argc > 5) {
    std::cerr << "usage: SimpleProducer <broker-url> <queue:NAME|topic:NAME> <count> [text]\n";
    return 1;
  }
  try {
    const std::string url = argv[1];
    const TDestinationArgument destination = ParseDestination(argv[2]);
    const int count = ParseNumber(argv[3]);

    // The parameterless factory takes the default credentials; the URL names the broker.
    auto factory = std::make_shared<korvan::TKRConnectionFactory>();
    factory->SetBrokerURL(url);
    auto connection = factory->CreateConnection();
    connection->Start();  // connects
    auto session = connection->CreateSession(false, korvan::amAutoAcknowledge);
    auto producer = session->CreateProducer(CreateDestination(*session, destination));

    for (int n = 1; n <= count; ++n) {
      const std::string text = argc == 5 ? argv[4] : "Message " + std::to_string(n);
      producer->Send(session->CreateTextMessage(text));
    }
    std::cout << "Sent " << count << " message(s) to " << argv[2] << std::endl;

    connection->Close();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "SimpleProducer: " << e.what() << std::endl;
    return 1;
  }
}
