// SimpleConsumer: receive messages asynchronously with a message listener.
//
//   SimpleConsumer <broker-url> <destination> <count> [timeout-ms]
//   SimpleConsumer stomp://127.0.0.1:61613 queue:example.orders 3
//
// <destination> is queue:NAME or topic:NAME. Each received text is printed on its own line as it
// arrives. Exits 0 after <count> messages, 2 when [timeout-ms] (default 10000) pass without a
// message, and 1 with the error on stderr on a failure. Start it before SimpleProducer when the
// destination is a topic: a topic keeps nothing for subscribers that are not there yet.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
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

/// Prints every message and counts them. OnMessage runs on the connection's receive thread, so
/// the count is shared with the main thread under a lock.
class TPrintingListener final : public korvan::IMessageListener {
 public:
  void OnMessage(const std::shared_ptr<korvan::IMessage>& message) override {
    if (auto text = std::dynamic_pointer_cast<korvan::ITextMessage>(message)) {
      std::cout << text->GetText() << std::endl;  // std::endl flushes: one line per message
    } else {
      std::cout << "(a message without text)" << std::endl;
    }
    {
      const std::lock_guard lock(FLock);
      ++FReceived;
    }
    FArrived.notify_one();
  }

  /// Waits until Count messages arrived (true) or Timeout passed without a new one (false).
  bool WaitFor(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(FLock);
    while (FReceived < count) {
      const int before = FReceived;
      // Each new message starts the time-out again.
      if (!FArrived.wait_for(lock, timeout, [&] { return FReceived != before; })) return false;
    }
    return true;
  }

 private:
  std::mutex FLock;
  std::condition_variable FArrived;
  int FReceived = 0;
};

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 4 || argc > 5) {
    std::cerr << "usage: SimpleConsumer <broker-url> <queue:NAME|topic:NAME> <count> "
                 "[timeout-ms]\n";
    return 1;
  }
  try {
    const std::string url = argv[1];
    const TDestinationArgument destination = ParseDestination(argv[2]);
    const int count = ParseNumber(argv[3]);
    const std::chrono::milliseconds timeout(argc == 5 ? ParseNumber(argv[4]) : 10000);

    auto factory = std::make_shared<korvan::TKRConnectionFactory>();
    factory->SetBrokerURL(url);
    auto connection = factory->CreateConnection();
    connection->Start();  // connects; a consumer subscribes as soon as it is created
    auto session = connection->CreateSession(false, korvan::amAutoAcknowledge);
    auto consumer = session->CreateConsumer(CreateDestination(*session, destination));
    auto listener = std::make_shared<TPrintingListener>();
    consumer->SetMessageListener(listener);  // deliveries to the listener begin here

    const bool complete = listener->WaitFor(count, timeout);
    connection->Close();
    if (!complete) {
      std::cerr << "SimpleConsumer: no message for " << timeout.count() << " ms" << std::endl;
      return 2;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "SimpleConsumer: " << e.what() << std::endl;
    return 1;
  }
}
