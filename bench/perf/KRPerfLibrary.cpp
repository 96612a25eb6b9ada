// The workloads through the library as an application writes them: a connection factory, one
// auto-acknowledge session per connection, a new message for every send, listeners on the
// connection's receive thread, Receive on the thread that consumes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench/perf/KRPerfRun.h"
#include "korvan/context/KRConnectionFactory.h"
#include "korvan/session/KRMQInterfaces.h"
#include "korvan/wire/KRStompTypes.h"

namespace korvan::perf {
namespace {

using std::chrono::steady_clock;

constexpr int32_t DefaultPriority = 4;

/// A started connection with one auto-acknowledge session.
struct TLibraryClient {
  std::shared_ptr<IConnection> Connection;
  std::shared_ptr<ISession> Session;

  TLibraryClient(const TPerfOptions& options, const std::string& url) {
    auto factory = std::make_shared<TKRConnectionFactory>(options.UserName, options.Password, url);
    Connection = factory->CreateConnection();
    Connection->Start();
    Session = Connection->CreateSession(false, amAutoAcknowledge);
  }
  ~TLibraryClient() { Connection->Close(); }
  TLibraryClient(const TLibraryClient&) = delete;
  TLibraryClient& operator=(const TLibraryClient&) = delete;

  [[nodiscard]] std::shared_ptr<IMessage> NewMessage(const TPerfOptions& options,
                                                     const std::string& body) const {
    if (!options.Bytes) return Session->CreateTextMessage(body);
    auto message = Session->CreateBytesMessage();
    message->SetContent(body);
    return message;
  }
};

/// Counts what its consumer receives and lets another thread wait for a count, waking it only
/// once that count is reached. OnMessage runs on the receive thread, the waits on any other.
class TCountingListener final : public IMessageListener {
 public:
  explicit TCountingListener(bool bytes) : FBytes(bytes) {}

  void OnMessage(const std::shared_ptr<IMessage>& message) override {
    bool wake = false;
    {
      std::lock_guard lock(FLock);
      if (FCount == 0) {
        FWrongKind = FBytes ? dynamic_cast<IBytesMessage*>(message.get()) == nullptr
                            : dynamic_cast<ITextMessage*>(message.get()) == nullptr;
      }
      ++FCount;
      wake = FCount >= FTarget || FWrongKind;
    }
    if (wake) FArrived.notify_one();
  }

  /// Waits until Count messages came; raises at the deadline or when the first message was of
  /// the wrong kind.
  void WaitFor(int64_t count, TDeadline deadline) {
    std::unique_lock lock(FLock);
    FTarget = count;
    if (!FArrived.wait_until(lock, deadline, [&] { return FCount >= count || FWrongKind; })) {
      throw std::runtime_error("waiting for message " + std::to_string(count) + ": timed out");
    }
    if (FWrongKind) throw std::runtime_error("a message of the wrong kind arrived");
  }

 private:
  const bool FBytes;
  std::mutex FLock;
  std::condition_variable FArrived;
  int64_t FCount = 0;
  int64_t FTarget = INT64_MAX;
  bool FWrongKind = false;
};

/// Counts how the asynchronous sends of a run ended and lets another thread wait until all of
/// them did, waking it only then. The callbacks run on whatever thread the library calls them
/// on, the wait on the thread that sends.
class TCompletionCounter final : public ICompletionListener {
 public:
  void OnCompletion(const std::shared_ptr<IMessage>& /*message*/) override { Ended(nullptr); }

  void OnException(const std::shared_ptr<IMessage>& /*message*/,
                   const EMQException& exception) override {
    Ended(exception.what());
  }

  /// Waits until Count sends ended; raises at the deadline, or when any of them failed.
  void WaitFor(int64_t count, TDeadline deadline) {
    std::unique_lock lock(FLock);
    FTarget = count;
    if (!FEnded.wait_until(lock, deadline, [&] { return FCompleted + FFailed >= count; })) {
      throw std::runtime_error("waiting for completion " + std::to_string(count) +
                               ": timed out after " + std::to_string(FCompleted + FFailed));
    }
    if (FFailed > 0) {
      throw std::runtime_error(std::to_string(FFailed) + " of " + std::to_string(count) +
                               " sends failed, the first with: " + FFirstError);
    }
  }

 private:
  void Ended(const char* error) {
    bool wake = false;
    {
      std::lock_guard lock(FLock);
      if (error == nullptr) {
        ++FCompleted;
      } else if (FFailed++ == 0) {
        FFirstError = error;
      }
      wake = FCompleted + FFailed >= FTarget;
    }
    if (wake) FEnded.notify_one();
  }

  std::mutex FLock;
  std::condition_variable FEnded;
  int64_t FCompleted = 0;
  int64_t FFailed = 0;
  int64_t FTarget = INT64_MAX;
  std::string FFirstError;
};

/// The URL of a run that sends: with --window, the library's window of outstanding sends.
std::string SendingUrl(const TPerfOptions& options) {
  if (!options.WindowGiven) return options.Url;
  return options.Url + (options.Url.find('?') == std::string::npos ? "?" : "&") +
         "send.window=" + std::to_string(options.Window);
}

/// Sends each request's body back to the reply queue, on the responder connection's receive
/// thread (the only thread using that session once the connection started).
class TEchoListener final : public IMessageListener {
 public:
  TEchoListener(std::shared_ptr<ISession> session, std::shared_ptr<IMessageProducer> producer)
      : FSession(std::move(session)), FProducer(std::move(producer)) {}

  void OnMessage(const std::shared_ptr<IMessage>& message) override {
    try {
      if (auto text = std::dynamic_pointer_cast<ITextMessage>(message)) {
        FProducer->Send(FSession->CreateTextMessage(text->GetText()));
      } else if (auto bytes = std::dynamic_pointer_cast<IBytesMessage>(message)) {
        auto reply = FSession->CreateBytesMessage();
        reply->SetContent(bytes->GetContent());
        FProducer->Send(reply);
      }
    } catch (const std::exception& error) {
      std::fprintf(stderr, "korvan-perf: responder: %s\n", error.what());
    }
  }

  /// Breaks the cycle session - consumer - listener - session before the session closes.
  void Release() {
    FProducer.reset();
    FSession.reset();
  }

 private:
  std::shared_ptr<ISession> FSession;
  std::shared_ptr<IMessageProducer> FProducer;
};

/// Count-1 non-persistent messages and a last persistent one, which returns once the broker
/// confirmed it: every message before it is then in the queue too.
void ProduceAll(const TLibraryClient& client, const TPerfOptions& options,
                const std::string& body) {
  auto producer = client.Session->CreateProducer(client.Session->CreateQueue(options.QueueBase));
  producer->SetDeliveryMode(dmNonPersistent);
  for (int64_t i = 1; i < options.Count; ++i) producer->Send(client.NewMessage(options, body));
  producer->Send(client.NewMessage(options, body), dmPersistent, DefaultPriority, 0);
  producer->Close();
}

// Empties the run's queue after a timed part that only sent: over a bare socket when the URL
// is plain STOMP, through the library otherwise (a TLS broker port, for one).
void Drain(const TPerfOptions& options, const std::string& queue, int64_t count) {
  if (options.Url.rfind("stomp://", 0) == 0) {
    RawDrain(options, queue, count);
    return;
  }
  const TDeadline deadline = DeadlineFrom(options);
  TLibraryClient client(options, options.Url);
  auto consumer = client.Session->CreateConsumer(client.Session->CreateQueue(queue));
  for (int64_t i = 0; i < count; ++i) {
    while (!consumer->Receive(1000)) CheckDeadline(deadline, "draining the queue");
  }
  consumer->Close();
}

/// ProduceAll with asynchronous sends; returns once every send completed, the last one
/// (persistent) confirmed by the broker.
void ProduceAllAsync(const TLibraryClient& client, const TPerfOptions& options,
                     const std::string& body) {
  const TDeadline deadline = DeadlineFrom(options);
  auto counter = std::make_shared<TCompletionCounter>();
  auto producer = client.Session->CreateProducer(client.Session->CreateQueue(options.QueueBase));
  producer->SetDeliveryMode(dmNonPersistent);
  for (int64_t i = 1; i < options.Count; ++i) {
    producer->Send(client.NewMessage(options, body), counter);
  }
  producer->Send(client.NewMessage(options, body), dmPersistent, DefaultPriority, 0, counter);
  counter->WaitFor(options.Count, deadline);
  producer->Close();
}

TPerfResult Produce(const TPerfOptions& options) {
  const std::string body = MessageBody(options.Size);
  TPerfResult result;
  {
    TLibraryClient client(options, SendingUrl(options));
    result.Clock.Start();
    if (options.Async) {
      ProduceAllAsync(client, options, body);
    } else {
      ProduceAll(client, options, body);
    }
    result.Clock.Stop();
  }
  Drain(options, options.QueueBase, options.Count);
  return result;
}

TPerfResult Consume(const TPerfOptions& options) {
  const TDeadline deadline = DeadlineFrom(options);
  RunInChild([&] {
    TLibraryClient client(options, options.Url);
    ProduceAll(client, options, MessageBody(options.Size));
  });
  TPerfResult result;
  TLibraryClient client(options, options.Url);
  auto listener = std::make_shared<TCountingListener>(options.Bytes);
  result.Clock.Start();
  auto consumer = client.Session->CreateConsumer(client.Session->CreateQueue(options.QueueBase));
  consumer->SetMessageListener(listener);
  listener->WaitFor(options.Count, deadline);
  result.Clock.Stop();
  consumer->Close();
  return result;
}

constexpr int32_t ReceiveWaitMs = 1000;

/// Consume with a synchronous consumer: Receive on this thread takes each message the
/// connection's receive thread put in the consumer's queue.
TPerfResult Receive(const TPerfOptions& options) {
  const TDeadline deadline = DeadlineFrom(options);
  RunInChild([&] {
    TLibraryClient client(options, options.Url);
    ProduceAll(client, options, MessageBody(options.Size));
  });
  TPerfResult result;
  TLibraryClient client(options, options.Url);
  result.Clock.Start();
  auto consumer = client.Session->CreateConsumer(client.Session->CreateQueue(options.QueueBase));
  for (int64_t i = 0; i < options.Count; ++i) {
    std::shared_ptr<IMessage> message = consumer->Receive(ReceiveWaitMs);
    while (!message) {
      CheckDeadline(deadline, "waiting for a message");
      message = consumer->Receive(ReceiveWaitMs);
    }
    if (i == 0 && (options.Bytes ? dynamic_cast<IBytesMessage*>(message.get()) == nullptr
                                 : dynamic_cast<ITextMessage*>(message.get()) == nullptr)) {
      throw std::runtime_error("a message of the wrong kind arrived");
    }
  }
  result.Clock.Stop();
  consumer->Close();
  return result;
}

TPerfResult Persistent(const TPerfOptions& options) {
  const std::string body = MessageBody(options.Size);
  TPerfResult result;
  {
    TLibraryClient client(options, SendingUrl(options));
    auto producer = client.Session->CreateProducer(client.Session->CreateQueue(options.QueueBase));
    producer->SetDeliveryMode(dmPersistent);
    result.Clock.Start();
    if (options.Async) {
      // Every send returns once queued; the run ends when the broker confirmed the last.
      const TDeadline deadline = DeadlineFrom(options);
      auto counter = std::make_shared<TCompletionCounter>();
      for (int64_t i = 0; i < options.Count; ++i) {
        producer->Send(client.NewMessage(options, body), counter);
      }
      counter->WaitFor(options.Count, deadline);
    } else {
      for (int64_t i = 0; i < options.Count; ++i) producer->Send(client.NewMessage(options, body));
    }
    result.Clock.Stop();
    producer->Close();
  }
  Drain(options, options.QueueBase, options.Count);
  return result;
}

constexpr int32_t ReplyWaitMs = 1000;

TPerfResult Roundtrip(const TPerfOptions& options) {
  const TDeadline deadline = DeadlineFrom(options);
  const std::string body = MessageBody(options.Size);
  const std::string requests = options.QueueBase + ".request";
  const std::string replies = options.QueueBase + ".reply";

  TLibraryClient responder(options, options.Url);
  auto echoProducer = responder.Session->CreateProducer(responder.Session->CreateQueue(replies));
  auto echo = std::make_shared<TEchoListener>(responder.Session, echoProducer);
  auto echoConsumer = responder.Session->CreateConsumer(responder.Session->CreateQueue(requests));
  echoConsumer->SetMessageListener(echo);

  // The requester reads its replies on its own thread, as the raw requester does.
  TLibraryClient requester(options, options.Url);
  auto producer = requester.Session->CreateProducer(requester.Session->CreateQueue(requests));
  auto consumer = requester.Session->CreateConsumer(requester.Session->CreateQueue(replies));

  TPerfResult result;
  result.LatenciesUs.reserve(static_cast<std::size_t>(options.Count));
  result.Clock.Start();
  for (int64_t i = 0; i < options.Count; ++i) {
    const auto sent = steady_clock::now();
    producer->Send(requester.NewMessage(options, body));
    // A frame that is not a MESSAGE gives nullptr; the deadline bounds the wait.
    while (!consumer->Receive(ReplyWaitMs)) CheckDeadline(deadline, "roundtrip reply");
    result.LatenciesUs.push_back(
        std::chrono::duration<double, std::micro>(steady_clock::now() - sent).count());
  }
  result.Clock.Stop();
  consumer->Close();
  echoConsumer->Close();
  echo->Release();
  return result;
}

TPerfResult Idle(const TPerfOptions& options) {
  const std::string interval = std::to_string(options.HeartbeatMs);
  const std::string url = options.Url + (options.Url.find('?') == std::string::npos ? "?" : "&") +
                          "connect.heart-beat=" + interval + "," + interval;
  TPerfResult result;
  TLibraryClient client(options, url);
  const auto started = steady_clock::now();
  auto heartbeat = std::dynamic_pointer_cast<IHeartbeat>(client.Connection);
  if (!heartbeat) throw std::runtime_error("the connection is not an IHeartbeat");
  auto consumer = client.Session->CreateConsumer(client.Session->CreateQueue(options.QueueBase));
  consumer->SetMessageListener(std::make_shared<TCountingListener>(false));

  // The application's heart-beat timer: checks the broker's and sends its own every interval.
  // A late heart-beat of the broker is counted and told, not fatal: the figure is the CPU time.
  std::mutex lock;
  std::condition_variable stopped;
  bool stop = false;
  std::exception_ptr beatError;
  std::thread beats([&] {
    std::unique_lock guard(lock);
    const auto period = std::chrono::milliseconds(options.HeartbeatMs);
    for (auto next = steady_clock::now() + period;
         !stopped.wait_until(guard, next, [&] { return stop; }); next += period) {
      try {
        try {
          heartbeat->CheckHeartbeat();
        } catch (const EKRStompServerHeartbeatMissing& error) {
          ++result.LateHeartbeats;
          std::fprintf(stderr, "korvan-perf: CheckHeartbeat %.3f s after connecting: %s\n",
                       std::chrono::duration<double>(steady_clock::now() - started).count(),
                       error.what());
        }
        heartbeat->SendHeartbeat();
      } catch (...) {
        beatError = std::current_exception();
        return;
      }
    }
  });

  result.Clock.Start();
  std::this_thread::sleep_for(std::chrono::duration<double>(options.IdleSeconds));
  result.Clock.Stop();
  {
    std::lock_guard guard(lock);
    stop = true;
  }
  stopped.notify_one();
  beats.join();
  if (beatError) std::rethrow_exception(beatError);
  consumer->Close();
  return result;
}

}  // namespace

TPerfResult RunLibrary(const TPerfOptions& options) {
  switch (options.Mode) {
    case TPerfMode::Produce:
      return Produce(options);
    case TPerfMode::Consume:
      return Consume(options);
    case TPerfMode::Receive:
      return Receive(options);
    case TPerfMode::Roundtrip:
      return Roundtrip(options);
    case TPerfMode::Persistent:
      return Persistent(options);
    case TPerfMode::Idle:
      return Idle(options);
    case TPerfMode::Reconnect:
      return RunReconnect(options);
  }
  throw std::runtime_error("unknown mode");
}

}  // namespace korvan::perf
