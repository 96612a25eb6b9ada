// How long a listening consumer of a failover URL is without messages when its broker crashes
// and comes back. The tool owns a scripts/broker instance (not persistent): for each restart it
// kills the broker with SIGKILL, starts it again with its folder kept, connects to its STOMP
// port every millisecond until the port accepts, and then sends a non-persistent message every
// millisecond over a plain connection of its own until the consumer's listener has the first of
// them. The consumer is subscribed only while its connection is up, so the first delivery marks
// the moment reconnecting, subscribing again and the broker's dispatch were all done. Beside it,
// a consumer on a new plain connection, made as soon as the port accepts, takes the same messages
// from a queue of its own (the producer sends to both through a composite destination): what a
// fresh connection achieves against the same just-started broker, the yardstick for the
// reconnecting one.
//
// Messages are text "<restart>:<sequence>"; every message sent after a restart must reach the
// listener once, else the sample says how many did not.

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/perf/KRPerfRun.h"
#include "korvan/context/KRConnectionFactory.h"
#include "korvan/session/KRMQInterfaces.h"

namespace korvan::perf {
namespace {

using std::chrono::steady_clock;
using TTime = steady_clock::time_point;

double MillisecondsBetween(TTime from, TTime to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

/// Runs scripts/broker of this source tree on the owned instance, its output on stderr (stdout
/// carries the result line). Every setting is given, so a start never takes over what an
/// earlier start of the instance was given.
bool RunBrokerScript(const TPerfOptions& options, const std::string& action,
                     const std::string& extra = {}) {
  const std::string command = "KORVAN_BROKER_PORT=" + std::to_string(options.Port) +
                              " KORVAN_BROKER_PERSISTENT=0 KORVAN_BROKER_NETWORK_TO= '" +
                              KORVAN_SOURCE_DIR "/scripts/broker' " + action + " '" +
                              options.BrokerName + "' " + extra + " >&2";
  std::fflush(nullptr);
  return std::system(command.c_str()) == 0;
}

/// The broker instance for the whole run: started afresh, stopped at the end whatever happened.
class TOwnedBroker {
 public:
  explicit TOwnedBroker(const TPerfOptions& options) : FOptions(options) {
    (void)RunBrokerScript(FOptions, "stop");
    if (!RunBrokerScript(FOptions, "start")) {
      throw std::runtime_error("scripts/broker could not start " + FOptions.BrokerName);
    }
  }
  ~TOwnedBroker() { (void)RunBrokerScript(FOptions, "stop"); }
  TOwnedBroker(const TOwnedBroker&) = delete;
  TOwnedBroker& operator=(const TOwnedBroker&) = delete;

 private:
  const TPerfOptions& FOptions;
};

/// Connects to the broker's STOMP port and closes again at once; true when the connect
/// succeeded within Wait ms. A port nobody listens on refuses at once on loopback.
bool PortAccepts(const addrinfo& address, int waitMs) {
  const int socket =
      ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket < 0) throw std::runtime_error("socket failed");
  bool connected = ::connect(socket, address.ai_addr, address.ai_addrlen) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd polled{socket, POLLOUT, 0};
    if (::poll(&polled, 1, waitMs) == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      connected = ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  ::close(socket);
  return connected;
}

/// What the consumer's connection tells: messages by restart, losses, reconnects and failures.
/// Called on the connection's receive thread; the waits and queries run on the tool's thread.
class TReconnectWatch final : public IMessageListener,
                              public ITransportListener,
                              public IExceptionListener {
 public:
  struct TRound {
    std::optional<TTime> First;
    std::set<int64_t> Sequences;
    int64_t Duplicates = 0;
  };

  void OnMessage(const std::shared_ptr<IMessage>& message) override {
    const TTime now = steady_clock::now();
    int64_t round = -1;
    int64_t sequence = -1;
    if (const auto text = std::dynamic_pointer_cast<ITextMessage>(message)) {
      const std::string body = text->GetText();
      const std::size_t colon = body.find(':');
      if (colon != std::string::npos) {
        std::from_chars(body.data(), body.data() + colon, round);
        std::from_chars(body.data() + colon + 1, body.data() + body.size(), sequence);
      }
    }
    {
      const std::lock_guard lock(FLock);
      if (round < 0 || sequence < 0) {
        ++FStrays;
      } else {
        TRound& entry = FRounds[round];
        if (!entry.First) entry.First = now;
        if (!entry.Sequences.insert(sequence).second) ++entry.Duplicates;
      }
    }
    FChanged.notify_all();
  }

  void OnInterrupted(const std::string& reason) override {
    const TTime now = steady_clock::now();
    {
      const std::lock_guard lock(FLock);
      FInterruptions.push_back(now);
    }
    std::fprintf(stderr, "korvan-perf: OnInterrupted: %s\n", reason.c_str());
    FChanged.notify_all();
  }

  void OnResumed(const std::string& brokerURL) override {
    const TTime now = steady_clock::now();
    {
      const std::lock_guard lock(FLock);
      FResumptions.push_back(now);
    }
    std::fprintf(stderr, "korvan-perf: OnResumed: %s\n", brokerURL.c_str());
    FChanged.notify_all();
  }

  void OnException(const EMQException& exception) override {
    {
      const std::lock_guard lock(FLock);
      FExceptions.emplace_back(exception.what());
    }
    std::fprintf(stderr, "korvan-perf: OnException: %s\n", exception.what());
    FChanged.notify_all();
  }

  /// When the first message of Round arrived; nothing yet when none did.
  [[nodiscard]] std::optional<TTime> FirstOf(int64_t round) const {
    const std::lock_guard lock(FLock);
    const auto found = FRounds.find(round);
    return found == FRounds.end() ? std::nullopt : found->second.First;
  }

  /// Waits until Count different messages of Round came; false at the deadline. A failure the
  /// exception listener heard of ends the wait with it.
  bool WaitForMessages(int64_t round, int64_t count, TDeadline deadline) {
    std::unique_lock lock(FLock);
    return Wait(lock, deadline, [&] {
      const auto found = FRounds.find(round);
      return found != FRounds.end() &&
             static_cast<int64_t>(found->second.Sequences.size()) >= count;
    });
  }

  /// The time of the first OnInterrupted at or after From; raises at the deadline.
  TTime WaitForInterruption(TTime from, TDeadline deadline) {
    std::unique_lock lock(FLock);
    const auto interrupted = [&] {
      return std::find_if(FInterruptions.begin(), FInterruptions.end(),
                          [&](TTime time) { return time >= from; });
    };
    if (!Wait(lock, deadline, [&] { return interrupted() != FInterruptions.end(); })) {
      throw std::runtime_error("waiting for OnInterrupted: timed out");
    }
    return *interrupted();
  }

  /// The time of the first OnResumed at or after From; raises at the deadline.
  TTime WaitForResumption(TTime from, TDeadline deadline) {
    std::unique_lock lock(FLock);
    const auto resumed = [&] {
      return std::find_if(FResumptions.begin(), FResumptions.end(),
                          [&](TTime time) { return time >= from; });
    };
    if (!Wait(lock, deadline, [&] { return resumed() != FResumptions.end(); })) {
      throw std::runtime_error("waiting for OnResumed: timed out");
    }
    return *resumed();
  }

  [[nodiscard]] TRound Round(int64_t round) const {
    const std::lock_guard lock(FLock);
    const auto found = FRounds.find(round);
    return found == FRounds.end() ? TRound{} : found->second;
  }
  [[nodiscard]] std::vector<TTime> Interruptions() const {
    const std::lock_guard lock(FLock);
    return FInterruptions;
  }
  [[nodiscard]] std::vector<TTime> Resumptions() const {
    const std::lock_guard lock(FLock);
    return FResumptions;
  }
  [[nodiscard]] std::vector<std::string> Exceptions() const {
    const std::lock_guard lock(FLock);
    return FExceptions;
  }
  [[nodiscard]] int64_t Strays() const {
    const std::lock_guard lock(FLock);
    return FStrays;
  }

 private:
  template <typename TDone>
  bool Wait(std::unique_lock<std::mutex>& lock, TDeadline deadline, TDone done) {
    FChanged.wait_until(lock, deadline, [&] { return done() || !FExceptions.empty(); });
    if (!FExceptions.empty()) {
      throw std::runtime_error("the consumer's connection failed: " + FExceptions.front());
    }
    return done();
  }

  mutable std::mutex FLock;
  std::condition_variable FChanged;
  std::map<int64_t, TRound> FRounds;
  std::vector<TTime> FInterruptions;
  std::vector<TTime> FResumptions;
  std::vector<std::string> FExceptions;
  int64_t FStrays = 0;
};

/// A plain connection to the broker itself (the failover URL's first member), made once the
/// broker answers: the port may accept a moment before the broker serves STOMP on it.
class TPlainClient {
 public:
  TPlainClient(const TPerfOptions& options, TDeadline deadline, const char* role) {
    auto factory = std::make_shared<TKRConnectionFactory>(options.UserName, options.Password,
                                                          options.MemberUrl);
    for (;;) {
      try {
        FConnection = factory->CreateConnection();
        FConnection->Start();
        break;
      } catch (const std::exception& error) {
        if (FConnection) FConnection->Close();
        CheckDeadline(deadline, "connecting to the restarted broker");
        std::fprintf(stderr, "korvan-perf: %s: connect failed, again: %s\n", role, error.what());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    Session = FConnection->CreateSession(false, amAutoAcknowledge);
  }
  ~TPlainClient() { FConnection->Close(); }
  TPlainClient(const TPlainClient&) = delete;
  TPlainClient& operator=(const TPlainClient&) = delete;

  std::shared_ptr<ISession> Session;

 private:
  std::shared_ptr<IConnection> FConnection;
};

/// The queue of the fresh consumer; the reconnecting one takes QueueBase.
std::string FreshQueue(const TPerfOptions& options) { return options.QueueBase + ".fresh"; }

constexpr auto SendInterval = std::chrono::milliseconds(1);
constexpr auto PortPollInterval = std::chrono::milliseconds(1);

struct TSending {
  /// When the producer's connection was up and its first message went out.
  TTime FirstSent;
  int64_t Sent = 0;
};

/// Sends Round's messages every millisecond until the listener has the first of them, then
/// waits (bounded) for all that were sent.
TSending SendUntilDelivered(const TPerfOptions& options, TReconnectWatch& watch, int64_t round) {
  const TDeadline deadline = DeadlineFrom(options);
  TPlainClient client(options, deadline, "producer");
  // Round 0 runs before any fresh consumer; the restarts send to both queues.
  auto producer = client.Session->CreateProducer(client.Session->CreateQueue(
      round == 0 ? options.QueueBase : options.QueueBase + "," + FreshQueue(options)));
  producer->SetDeliveryMode(dmNonPersistent);
  const TTime firstSent = steady_clock::now();
  int64_t sent = 0;
  for (auto next = steady_clock::now(); !watch.FirstOf(round); next += SendInterval) {
    CheckDeadline(deadline, "waiting for the first message after the restart");
    producer->Send(
        client.Session->CreateTextMessage(std::to_string(round) + ":" + std::to_string(sent++)));
    std::this_thread::sleep_until(next + SendInterval);
  }
  if (!watch.WaitForMessages(round, sent, DeadlineFrom(options))) {
    std::fprintf(stderr, "korvan-perf: restart %lld: only %zu of %lld messages arrived\n",
                 static_cast<long long>(round), watch.Round(round).Sequences.size(),
                 static_cast<long long>(sent));
  }
  return {firstSent, sent};
}

std::size_t CountBetween(const std::vector<TTime>& times, TTime from, TTime to) {
  std::size_t count = 0;
  for (const TTime time : times) count += from <= time && time < to ? 1 : 0;
  return count;
}

/// The first time at or after From; From itself when there is none (the sample then shows 0).
TTime FirstFrom(const std::vector<TTime>& times, TTime from) {
  for (const TTime time : times) {
    if (time >= from) return time;
  }
  return from;
}

}  // namespace

TPerfResult RunReconnect(const TPerfOptions& options) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(options.Host.c_str(), std::to_string(options.Port).c_str(), &hints, &found) !=
      0) {
    throw std::runtime_error("cannot resolve " + options.Host);
  }
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> address(found, freeaddrinfo);

  TOwnedBroker broker(options);
  auto watch = std::make_shared<TReconnectWatch>();
  auto factory =
      std::make_shared<TKRConnectionFactory>(options.UserName, options.Password, options.Url);
  std::shared_ptr<IConnection> connection = factory->CreateConnection();
  connection->SetExceptionListener(watch);
  const auto transport = std::dynamic_pointer_cast<ITransportListenerSupport>(connection);
  if (!transport) throw std::runtime_error("the connection takes no transport listeners");
  transport->AddTransportListener(watch);
  struct TCloser {
    std::shared_ptr<IConnection>& Connection;
    ~TCloser() { Connection->Close(); }
  } closer{connection};
  connection->Start();
  auto session = connection->CreateSession(false, amAutoAcknowledge);
  auto consumer = session->CreateConsumer(session->CreateQueue(options.QueueBase));
  consumer->SetMessageListener(watch);

  // Round 0 shows the consumer receives before the first kill.
  (void)SendUntilDelivered(options, *watch, 0);

  TPerfResult result;
  for (int64_t round = 1; round <= options.Restarts; ++round) {
    const TTime killed = steady_clock::now();
    if (!RunBrokerScript(options, "kill")) throw std::runtime_error("scripts/broker kill failed");
    // The killed broker's sockets may outlive the kill command by a moment: the restart begins
    // once its port refuses and the consumer has seen the loss, so that neither the port
    // figure nor the reconnect counts the old broker.
    const TTime killReturned = steady_clock::now();
    for (auto next = killReturned; PortAccepts(*address, 100); next += PortPollInterval) {
      CheckDeadline(DeadlineFrom(options), "waiting for the killed broker's port to close");
      std::this_thread::sleep_until(next + PortPollInterval);
    }
    if (const double late = MillisecondsBetween(killReturned, steady_clock::now()); late >= 1) {
      std::fprintf(stderr,
                   "korvan-perf: restart %lld: the killed broker's port still accepted %.1f ms "
                   "after scripts/broker kill returned\n",
                   static_cast<long long>(round), late);
    }
    (void)watch->WaitForInterruption(killed, DeadlineFrom(options));

    std::atomic<int> started{-1};
    // Joined at the end of the restart, also when a wait below gave up.
    std::jthread starter(
        [&] { started = RunBrokerScript(options, "start", "--keep-data") ? 1 : 0; });
    std::optional<TTime> accepted;
    const TDeadline deadline = DeadlineFrom(options);
    for (auto next = steady_clock::now(); !accepted; next += PortPollInterval) {
      if (PortAccepts(*address, 100)) {
        accepted = steady_clock::now();
      } else {
        if (started == 0) throw std::runtime_error("scripts/broker start failed");
        CheckDeadline(deadline, "waiting for the broker's port");
        std::this_thread::sleep_until(next + PortPollInterval);
      }
    }
    // The yardstick: a consumer on a new plain connection, made at once.
    auto fresh = std::make_shared<TReconnectWatch>();
    std::exception_ptr freshError;
    std::unique_ptr<TPlainClient> freshClient;
    std::jthread freshConnect([&] {
      try {
        freshClient =
            std::make_unique<TPlainClient>(options, DeadlineFrom(options), "fresh consumer");
        freshClient->Session->CreateConsumer(freshClient->Session->CreateQueue(FreshQueue(options)))
            ->SetMessageListener(fresh);
      } catch (...) {
        freshError = std::current_exception();
      }
    });
    const TSending sending = SendUntilDelivered(options, *watch, round);
    freshConnect.join();
    if (freshError) std::rethrow_exception(freshError);
    if (!fresh->WaitForMessages(round, sending.Sent, DeadlineFrom(options))) {
      std::fprintf(stderr, "korvan-perf: restart %lld: the fresh consumer got only %zu of %lld\n",
                   static_cast<long long>(round), fresh->Round(round).Sequences.size(),
                   static_cast<long long>(sending.Sent));
    }
    freshClient.reset();
    const TTime resumed = watch->WaitForResumption(killed, DeadlineFrom(options));
    starter.join();
    if (started != 1) throw std::runtime_error("scripts/broker start failed");

    const TTime now = steady_clock::now();
    const std::vector<TTime> interruptions = watch->Interruptions();
    const TTime interrupted = FirstFrom(interruptions, killed);
    const TReconnectWatch::TRound messages = watch->Round(round);
    TReconnectSample sample;
    sample.Sent = sending.Sent;
    sample.PortToProducerMs = MillisecondsBetween(*accepted, sending.FirstSent);
    sample.KillToInterruptedMs = MillisecondsBetween(killed, interrupted);
    sample.KillToPortMs = MillisecondsBetween(killed, *accepted);
    sample.PortToResumedMs = MillisecondsBetween(*accepted, resumed);
    sample.PortToDeliveryMs = MillisecondsBetween(*accepted, messages.First.value_or(*accepted));
    sample.PortToFreshDeliveryMs =
        MillisecondsBetween(*accepted, fresh->Round(round).First.value_or(*accepted));
    sample.LossToResumedMs = MillisecondsBetween(interrupted, resumed);
    sample.Received = static_cast<int64_t>(messages.Sequences.size());
    sample.Duplicates = messages.Duplicates;
    sample.Interruptions = static_cast<int64_t>(CountBetween(interruptions, killed, now));
    sample.Resumptions = static_cast<int64_t>(CountBetween(watch->Resumptions(), killed, now));
    std::fprintf(stderr,
                 "korvan-perf: restart %lld of %d: kill->OnInterrupted %.1f ms, broker away "
                 "%.1f ms, port->producer sends %.1f ms, port->OnResumed %.1f ms, "
                 "port->first delivery %.1f ms (fresh consumer %.1f ms), "
                 "OnInterrupted->OnResumed %.1f ms, %lld sent, %lld received, %lld twice, "
                 "%lld interrupted, %lld resumed\n",
                 static_cast<long long>(round), options.Restarts, sample.KillToInterruptedMs,
                 sample.KillToPortMs, sample.PortToProducerMs, sample.PortToResumedMs,
                 sample.PortToDeliveryMs, sample.PortToFreshDeliveryMs, sample.LossToResumedMs,
                 static_cast<long long>(sample.Sent), static_cast<long long>(sample.Received),
                 static_cast<long long>(sample.Duplicates),
                 static_cast<long long>(sample.Interruptions),
                 static_cast<long long>(sample.Resumptions));
    result.Restarts.push_back(sample);
  }
  consumer->Close();
  result.Exceptions = watch->Exceptions();
  if (const int64_t strays = watch->Strays(); strays > 0) {
    std::fprintf(stderr, "korvan-perf: %lld messages not of this run arrived\n",
                 static_cast<long long>(strays));
  }
  return result;
}

}  // namespace korvan::perf
