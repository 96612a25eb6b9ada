#pragma once
// What the broker tests of connections, sessions and contexts share: the broker URL, destination
// names of one test alone, a factory made as an application makes it, a listener that records
// what it is given, and the number of threads of this process.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvan/context/KRConnectionFactory.h"
#include "korvan/platform/KRGuid.h"
#include "korvan/session/KRMQInterfaces.h"

namespace korvan::test {

/// The main local broker (or KORVAN_BROKER_URL) with Options ("a=b&c=d") appended.
inline std::string BrokerUrl(const std::string& options = {}) {
  const char* env = std::getenv("KORVAN_BROKER_URL");
  const std::string url = env && *env ? env : "stomp://127.0.0.1:61613";
  if (options.empty()) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + options;
}

/// A destination name (without /queue/ or /topic/) of the calling test alone.
inline std::string OwnName(const std::string& test) {
  return "korvan.session." + test + "." + NewGuidText().substr(1, 8);
}

inline std::shared_ptr<TKRConnectionFactory> Factory(const std::string& url = BrokerUrl()) {
  return std::make_shared<TKRConnectionFactory>("user", "secret", url);
}

/// The text of a text message; "<none>" for nullptr, "<not text>" for other kinds.
inline std::string TextOf(const std::shared_ptr<IMessage>& message) {
  if (!message) return "<none>";
  const auto text = std::dynamic_pointer_cast<ITextMessage>(message);
  return text ? text->GetText() : "<not text>";
}

/// Keeps every message it is given, whichever thread dispatches, then calls OnEach (if any)
/// with the message and how many came so far.
class TRecordingListener final : public IMessageListener {
 public:
  using TOnEach = std::function<void(const std::shared_ptr<IMessage>&, std::size_t)>;

  TRecordingListener() = default;
  explicit TRecordingListener(TOnEach onEach) : FOnEach(std::move(onEach)) {}

  void OnMessage(const std::shared_ptr<IMessage>& message) override {
    std::size_t count = 0;
    {
      const std::lock_guard lock(FLock);
      FMessages.push_back(message);
      FTexts.push_back(TextOf(message));
      count = FMessages.size();
    }
    if (FOnEach) FOnEach(message, count);
  }

  [[nodiscard]] std::size_t Count() const {
    const std::lock_guard lock(FLock);
    return FMessages.size();
  }
  [[nodiscard]] std::vector<std::shared_ptr<IMessage>> Messages() const {
    const std::lock_guard lock(FLock);
    return FMessages;
  }
  [[nodiscard]] std::vector<std::string> Texts() const {
    const std::lock_guard lock(FLock);
    return FTexts;
  }

 private:
  const TOnEach FOnEach;
  mutable std::mutex FLock;
  std::vector<std::shared_ptr<IMessage>> FMessages;
  std::vector<std::string> FTexts;
};

/// A started connection of Factory with one session of Mode.
struct TOpenSession {
  std::shared_ptr<IConnection> Connection;
  std::shared_ptr<ISession> Session;
};

inline TOpenSession OpenSession(IConnectionFactory& factory,
                                TAcknowledgeMode mode = amAutoAcknowledge) {
  TOpenSession open;
  open.Connection = factory.CreateConnection();
  open.Connection->Start();
  open.Session = open.Connection->CreateSession(mode);
  return open;
}

/// Sends Texts as persistent text messages (each confirmed by the broker before the next) from
/// a connection of its own to Url, which is closed again.
inline void SendTexts(const std::shared_ptr<IDestination>& destination,
                      const std::vector<std::string>& texts, const std::string& url = BrokerUrl()) {
  const auto factory = Factory(url);
  const TOpenSession sender = OpenSession(*factory);
  const auto producer = sender.Session->CreateProducer(destination);
  producer->SetDeliveryMode(dmPersistent);
  for (const std::string& text : texts) producer->Send(sender.Session->CreateTextMessage(text));
  sender.Connection->Close();
}

/// The texts a consumer receives until nothing more comes within Quiet ms (at most Limit).
inline std::vector<std::string> DrainTexts(IMessageConsumer& consumer, int32_t quiet,
                                           std::size_t limit = 50) {
  std::vector<std::string> texts;
  while (texts.size() < limit) {
    const auto message = consumer.Receive(quiet);
    if (!message) break;
    texts.push_back(TextOf(message));
  }
  return texts;
}

/// The threads of this process now.
inline int ThreadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

/// The threads of this process before a test makes any of its own. ThreadSanitizer's runtime
/// starts a thread of its own with the first thread a process creates, so one thread is made
/// and joined first: the runtime's thread is then part of the count.
inline int BaselineThreadCount() {
  std::thread([] {}).join();
  return ThreadCount();
}

}  // namespace korvan::test
