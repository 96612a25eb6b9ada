// SimpleConsumer: receive messages asynchronously with a message listener.
//
//   SimpleConsumer <broker-url> <destination> <count> [timeout-ms]
//   SimpleConsumer stomp://127.0.0.1:61613 queue:example.orders 3
//
// <destination> is queue:NAME or topic:NAME. Each received text is printed on its own line as it
// arrives, and so is a bytes message whose body is valid UTF-8 (what a STOMP sender that adds a
// content-length header sends: ActiveMQ delivers it as a bytes message); other bytes print as
// "(N bytes)". Exits 0 after <count> messages, 2 when [timeout-ms] (default 10000) pass without a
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

/// True when Bytes is well-formed UTF-8: no overlong form, no surrogate, nothing above U+10FFFF.
bool IsValidUtf8(const std::string& bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    char32_t code = 0;
    char32_t least = 0;  // the smallest code point that needs this many bytes
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (bytes.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

/// What a message shows: its text, the body of a bytes message when it is UTF-8 text.
std::string Describe(const std::shared_ptr<korvan::IMessage>& message) {
  if (auto text = std::dynamic_pointer_cast<korvan::ITextMessage>(message)) return text->GetText();
  if (auto bytes = std::dynamic_pointer_cast<korvan::IBytesMessage>(message)) {
    std::string content = bytes->GetContent();
    if (IsValidUtf8(content)) return content;
    return "(" + std::to_string(content.size()) + " bytes)";
  }
  return "(a message without text)";
}

/// Prints every message and counts them. OnMessage runs on the connection's receive thread, so
/// the count is shared with the main thread under a lock.
class TPrintingListener final : public korvan::IMessageListener {
 public:
  void OnMessage(const std::shared_ptr<korvan::IMessage>& message) override {
    std::cout << Describe(message) << std::endl;  // std::endl flushes: one line per message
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
