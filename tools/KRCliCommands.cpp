/*
 * Carries out one parsed command line against a broker and yields the exit code. RunCommand picks
 * the routine, which gets its connection from Connect (login by ResolveCredentials), holds it in a
 * guard, starts it and opens one session. The receiving and tracing commands share ReceiveLoop,
 * and whatever they or the browser read goes through Print. Results go to the output stream and
 * time-out notices to the error stream, while an unreadable file or unconfirmed asynchronous sends
 * leave as EToolError. Asynchronous sends report to a TSendOutcomes shared with the library's
 * threads, which RunSend reads only after closing the connection.
 */
#include "tools/KRCliCommands.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>

#include "korvan/platform/KRFormat.h"
#include "tools/KRCliFormat.h"
#include "tools/KRCliStrings.h"

namespace korvan::cli {

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadWholeFile(const std::string& path) {
  // Binary mode keeps line ends and NUL bytes as they are, since the content may become the body
  // of a bytes message.
  std::ifstream file(path, std::ios::binary);
  if (!file) throw EToolError(Format(SCannotRead, path.c_str(), std::strerror(errno)));
  std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) throw EToolError(Format(SCannotRead, path.c_str(), std::strerror(errno)));
  return bytes;
}

// Reads until the stream ends, so on a terminal or an open pipe the command waits here before it
// connects.
std::string ReadAll(std::istream& in) {
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Closes the connection however the command ends (Close never raises).
class TConnectionGuard final {
 public:
  explicit TConnectionGuard(std::shared_ptr<IConnection> connection)
      : FConnection(std::move(connection)) {}
  // A command that ends normally has called Close itself by now, so Close must bear a second call.
  // This one matters for early returns and exceptions.
  ~TConnectionGuard() { FConnection->Close(); }
  TConnectionGuard(const TConnectionGuard&) = delete;
  TConnectionGuard& operator=(const TConnectionGuard&) = delete;
  IConnection& operator*() const noexcept { return *FConnection; }
  IConnection* operator->() const noexcept { return FConnection.get(); }
  const std::shared_ptr<IConnection>& Get() const noexcept { return FConnection; }

 private:
  std::shared_ptr<IConnection> FConnection;
};

// The time-out has to be set before CreateConnection. Callers start the connection themselves.
std::shared_ptr<IConnection> Connect(const TCliOptions& options) {
  const std::string url = BuildBrokerURL(options);
  TKRCredentials credentials = ResolveCredentials(options);
  TKRConnectionFactory factory(std::move(credentials.UserName), std::move(credentials.Password),
                               url);
  factory.SetConnectTimeout(options.ConnectTimeout);
  return factory.CreateConnection();
}

std::shared_ptr<IDestination> CreateDestination(ISession& session,
                                                const TCliDestination& destination) {
  if (destination.IsTopic) return session.CreateTopic(destination.Name);
  return session.CreateQueue(destination.Name);
}

TAcknowledgeMode SessionMode(TCliAck ack) {
  switch (ack) {
    case TCliAck::Client:
      return amClientAcknowledge;
    case TCliAck::Individual:
      return amIndividualAcknowledge;
    case TCliAck::Auto:
      break;
  }
  return amAutoAcknowledge;
}

// A JSON line gets its line end here, while MessageText is written as it comes. Flushing each
// message lets a reader on a pipe see it at once, and before ReceiveLoop acknowledges it.
void Print(const TCliOptions& options, const IMessage& message, std::ostream& out) {
  out << (options.Json ? MessageJsonLine(message) + "\n" : MessageText(message, options.Headers));
  out.flush();
}

/// Counts how the asynchronous sends ended; called on the library's threads.
class TSendOutcomes final : public ICompletionListener {
 public:
  void OnCompletion(const std::shared_ptr<IMessage>&) override { ++FCompleted; }
  void OnException(const std::shared_ptr<IMessage>&, const EMQException& exception) override {
    const std::lock_guard lock(FLock);
    // The old value of the counter is tested, so only the first failure stores its text and later
    // ones just count.
    if (FFailed++ == 0) FFirstError = exception.what();
  }
  [[nodiscard]] int64_t Ended() const {
    const std::lock_guard lock(FLock);
    return FCompleted + FFailed;
  }
  [[nodiscard]] int64_t Failed() const {
    const std::lock_guard lock(FLock);
    return FFailed;
  }
  [[nodiscard]] std::string FirstError() const {
    const std::lock_guard lock(FLock);
    return FFirstError;
  }

 private:
  // Guards FFailed and FFirstError, and is mutable so that the const getters can take it.
  // FCompleted is atomic because OnCompletion raises it without the lock.
  mutable std::mutex FLock;
  std::atomic<int64_t> FCompleted{0};
  int64_t FFailed = 0;
  std::string FFirstError;
};

// The body comes from the file, else standard input, else the given text. It is read before
// connecting, so an unreadable file fails without touching the broker.
int RunSend(const TCliOptions& options, std::istream& in, std::ostream& out) {
  std::string body;
  bool bytes = options.AsBytes;
  if (!options.File.empty()) {
    body = ReadWholeFile(options.File);
    // File content is always sent as bytes messages, whatever AsBytes says.
    bytes = true;
  } else if (options.BodyFromStdin) {
    body = ReadAll(in);
  } else if (options.Text) {
    body = *options.Text;
  }
  // Without any body source each message gets its own text: a Count of 3 sends "Message 1" to
  // "Message 3". A text given as empty still counts as a source and sends empty bodies.
  const bool numbered = options.File.empty() && !options.BodyFromStdin && !options.Text;

  TConnectionGuard connection(Connect(options));
  connection->Start();
  const auto session = connection->CreateSession(false, amAutoAcknowledge);
  const auto producer = session->CreateProducer(CreateDestination(*session, *options.Destination));
  producer->SetDeliveryMode(options.Persistent ? dmPersistent : dmNonPersistent);
  // Priority and time to live are passed on only when given; otherwise the producer keeps its own
  // defaults.
  if (options.Priority) producer->SetPriority(*options.Priority);
  if (options.TimeToLive) producer->SetTimeToLive(*options.TimeToLive);
  const std::shared_ptr<IDestination> replyTo =
      options.ReplyTo ? CreateDestination(*session, *options.ReplyTo) : nullptr;
  const auto outcomes = std::make_shared<TSendOutcomes>();

  const Clock::time_point start = Clock::now();
  for (int64_t n = 1; n <= options.Count; ++n) {
    if (options.Rate > 0 && n > 1) {
      // Message n is due (n - 1) / Rate seconds after the start: at a Rate of 4, the third is due
      // at 0.5 s. Due times are counted from the start and not from the previous send, so the time
      // spent sending does not add up, and a late message goes out without a wait.
      const std::chrono::duration<double> due((static_cast<double>(n) - 1) / options.Rate);
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(due));
    }
    std::shared_ptr<IMessage> message;
    const std::string content = numbered ? "Message " + std::to_string(n) : body;
    if (bytes) {
      const auto bytesMessage = session->CreateBytesMessage();
      bytesMessage->SetContent(content);
      message = bytesMessage;
    } else {
      message = session->CreateTextMessage(content);
    }
    for (const auto& [name, value] : options.Properties) message->SetStringProperty(name, value);
    if (!options.CorrelationID.empty()) message->SetJMSCorrelationID(options.CorrelationID);
    if (!options.Type.empty()) message->SetJMSType(options.Type);
    if (replyTo) message->SetJMSReplyTo(replyTo);
    if (options.Async) {
      producer->Send(message, outcomes);
    } else {
      producer->Send(message);
    }
  }
  // Close waits for the receipts of persistent asynchronous sends and ends the rest.
  connection->Close();
  if (options.Async) {
    // Listener calls may still be under way when Close returns, so allow them up to ten seconds to
    // arrive.
    const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
    while (outcomes->Ended() < options.Count && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Ended less Failed is the number completed, so this counts failures and sends that never
    // reported. With a Count of 5, 3 completed and 1 failed, it is 5 - (4 - 1) = 2. The error text
    // is empty if no send reported a failure.
    const int64_t unconfirmed = options.Count - (outcomes->Ended() - outcomes->Failed());
    if (unconfirmed > 0) {
      throw EToolError(Format(SSendFailed, static_cast<long long>(unconfirmed),
                              static_cast<long long>(options.Count),
                              outcomes->FirstError().c_str()));
    }
  }
  out << Format(SSent, static_cast<long long>(options.Count), options.Destination->Text().c_str())
      << std::endl;
  return ExitOK;
}

/// Receives until Count messages came (0: until the time-out) or the time-out passed without
/// one; acknowledges each printed message unless the session does. Returns how many came.
int64_t ReceiveLoop(const TCliOptions& options, IMessageConsumer& consumer, std::ostream& out) {
  int64_t received = 0;
  while (options.Count == 0 || received < options.Count) {
    // The time-out starts afresh for each message, so it limits the gap between messages and not
    // the whole run.
    const std::shared_ptr<IMessage> message = consumer.Receive(options.Timeout);
    if (!message) break;
    Print(options, *message, out);
    ++received;
    // Acknowledging comes after printing, so a message whose printing raises is not acknowledged
    // here.
    if (options.Ack != TCliAck::Auto) message->Acknowledge();
  }
  return received;
}

int RunReceive(const TCliOptions& options, std::ostream& out, std::ostream& err) {
  TConnectionGuard connection(Connect(options));
  connection->Start();
  const auto session = connection->CreateSession(false, SessionMode(options.Ack));
  const auto destination = CreateDestination(*session, *options.Destination);
  const auto consumer = options.Selector.empty()
                            ? session->CreateConsumer(destination)
                            : session->CreateConsumer(destination, options.Selector);
  const int64_t received = ReceiveLoop(options, *consumer, out);
  connection->Close();
  // Running dry is a time-out only if a number was asked for: 3 of 5 messages gives ExitTimeout,
  // while a Count of 0 ends this way normally. The messages already printed stand either way.
  if (options.Count > 0 && received < options.Count) {
    err << "korvan: "
        << Format(SReceiveTimeout, static_cast<long long>(received),
                  static_cast<long long>(options.Count), options.Timeout)
        << std::endl;
    return ExitTimeout;
  }
  return ExitOK;
}

int RunBrowse(const TCliOptions& options, std::ostream& out, std::ostream& err) {
  TConnectionGuard connection(Connect(options));
  connection->Start();
  const auto session = connection->CreateSession(false, amAutoAcknowledge);
  const auto enumeration = session->CreateBrowser(options.Destination->Name)->GetEnumeration();
  // Set once and not moved on by messages. It is looked at only after an empty answer, so messages
  // that keep coming are printed even past it.
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(options.Timeout);
  int64_t browsed = 0;
  while (options.Count == 0 || browsed < options.Count) {
    std::shared_ptr<IMessage> message;
    try {
      // An empty answer can mean a pause or the end of the queue, and only the next call tells
      // which, by raising at the end. That is why the loop asks again instead of stopping.
      message = enumeration->NextElement();
    } catch (const EMQException& e) {
      // The empty answer before was the end of the queue, not a second without a message.
      if (std::strcmp(e.what(), SEnumerationEnded) == 0) break;
      throw;
    }
    if (message) {
      Print(options, *message, out);
      ++browsed;
    } else if (Clock::now() >= until) {
      err << "korvan: " << Format(SBrowseTimeout, static_cast<long long>(browsed), options.Timeout)
          << std::endl;
      return ExitTimeout;
    }
  }
  connection->Close();
  return ExitOK;
}

std::string VersionText(TStompVersion version) {
  switch (version) {
    case 1:
      return "1.0";
    case 2:
      return "1.1";
    case 3:
      return "1.2";
    default:
      return "?";
  }
}

int RunTrace(const TCliOptions& options, std::ostream& out) {
  TConnectionGuard connection(Connect(options));
  connection->Start();
  // The greeting line is printed only if the connection also offers IConnectionInfo; the trace
  // goes on without it.
  if (const auto info = std::dynamic_pointer_cast<IConnectionInfo>(connection.Get())) {
    out << Format(SConnected, info->GetServer().c_str(),
                  VersionText(info->GetProtocolVersion()).c_str(), info->GetSessionID().c_str())
        << std::endl;
  }
  if (options.Destination) {
    const auto session = connection->CreateSession(false, amAutoAcknowledge);
    const auto destination = CreateDestination(*session, *options.Destination);
    // The consumer must exist before the send below, since a topic does not keep messages for
    // later subscribers and the trace would miss its own.
    const auto consumer = session->CreateConsumer(destination);
    if (options.SendText) {
      session->CreateProducer(destination)->Send(session->CreateTextMessage(*options.SendText));
    }
    // A copy with Count 0 makes ReceiveLoop listen until a time-out passes without a message, so a
    // Count given by the user has no effect here.
    TCliOptions untilQuiet = options;
    untilQuiet.Count = 0;
    ReceiveLoop(untilQuiet, *consumer, out);
  }
  connection->Close();
  return ExitOK;
}

}  // namespace

// The user name option replaces the default name. For the password the file wins over the
// environment variable, and that over the default; an empty file or variable still replaces it
// with an empty password.
TKRCredentials ResolveCredentials(const TCliOptions& options) {
  TKRCredentials credentials = GetDefaultCredentials();
  if (options.UserName) credentials.UserName = *options.UserName;
  if (options.PasswordFile) {
    const std::string content = ReadWholeFile(*options.PasswordFile);
    // Only the first line counts, without its line end: "abc\r\nxyz" gives "abc". If there is no
    // line feed, find returns npos and substr takes the whole content.
    std::string line = content.substr(0, content.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    credentials.Password = std::move(line);
  } else if (const char* password = std::getenv("KORVAN_PASSWORD")) {
    credentials.Password = password;
  }
  return credentials;
}

int RunCommand(const TCliOptions& options, std::istream& in, std::ostream& out, std::ostream& err) {
  switch (options.Command) {
    case TCliCommand::Send:
      return RunSend(options, in, out);
    case TCliCommand::Receive:
      return RunReceive(options, out, err);
    case TCliCommand::Browse:
      return RunBrowse(options, out, err);
    case TCliCommand::Trace:
      return RunTrace(options, out);
    case TCliCommand::None:
      break;
  }
  // Reached without a command: the general usage text is the normal output and counts as success.
  out << UsageText(TCliCommand::None);
  return ExitOK;
}

}  // namespace korvan::cli
