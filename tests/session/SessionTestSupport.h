#pragma once
// Fixtures for the tests of connections, sessions, producers, consumers and contexts against the
// scripted loopback broker: a connection made by a factory exactly as an application makes one,
// the Do steps that answer a SUBSCRIBE with MESSAGE frames for its id, a recording listener, a
// counting transformer and a message of none of the library's kinds.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/context/KRConnectionFactory.h"
#include "korvan/session/KRMQInterfaces.h"
#include "tests/support/ForeignMessage.h"
#include "tests/support/ScriptedBroker.h"
#include "tests/support/WaitFor.h"

namespace korvan::test {

/// A GUID text as transaction and subscription ids are made: 38 characters, braced, upper case.
inline const std::regex GuidText(
    "\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");

/// A Do step: takes the client's frames in order until one with Command comes, and returns it.
/// A client that writes forty other frames first fails the script.
inline RawFrame ExpectCommand(Connection& connection, std::string_view command) {
  for (int i = 0; i < 40; ++i) {
    RawFrame frame = RawFrame::Parse(connection.ExpectFrame());
    if (frame.Command() == command) return frame;
  }
  connection.Fail("no " + std::string(command) + " among the next 40 frames");
  return RawFrame::Parse(BuildFrame("NONE"));
}

/// A MESSAGE frame for Subscription as the broker writes it, with Extra headers after the
/// standard ones. Values must not need STOMP 1.2 escaping.
inline std::string MessageFrame(const std::string& subscription, const std::string& messageID,
                                const HeaderList& extra = {}, std::string_view body = "x") {
  HeaderList headers = {
      {"subscription", subscription}, {"message-id", messageID}, {"destination", "/queue/q"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return BuildFrame("MESSAGE", headers, body);
}

/// Runs SendSentinel, which must send a SEND to /queue/sentinel, and returns every frame of the
/// first connection recorded before that SEND: whatever the client wrote earlier is in the list,
/// so a frame missing from it was never written.
inline std::vector<RawFrame> FramesBefore(const ScriptedBroker& broker,
                                          const std::function<void()>& sendSentinel) {
  sendSentinel();
  std::vector<RawFrame> frames;
  const bool arrived = WaitFor([&] {
    frames.clear();
    for (const std::string& bytes : broker.Frames()) {
      RawFrame frame = RawFrame::Parse(bytes);
      if (frame.Command() == "SEND" && frame.Header("destination") == "/queue/sentinel") {
        return true;
      }
      frames.push_back(std::move(frame));
    }
    return false;
  });
  EXPECT_TRUE(arrived) << "the sentinel SEND never arrived";
  return frames;
}

/// Every frame the broker recorded on its first connection, parsed.
inline std::vector<RawFrame> ParsedFrames(const ScriptedBroker& broker) {
  std::vector<RawFrame> frames;
  for (const std::string& bytes : broker.Frames()) frames.push_back(RawFrame::Parse(bytes));
  return frames;
}

/// The commands of Frames, in order.
inline std::vector<std::string> CommandsOf(const std::vector<RawFrame>& frames) {
  std::vector<std::string> commands;
  for (const RawFrame& frame : frames) commands.push_back(frame.Command());
  return commands;
}

/// What a scripted connection looks like: the STOMP version the broker answers CONNECT with
/// (empty: no version header, so STOMP 1.0), steps after CONNECTED (the script then holds the
/// connection and records), options appended to the broker URL and the factory's client id.
/// Each setter returns the setup, so that they chain.
struct TSetup {
  TSetup& Version(std::string value) {
    FVersion = std::move(value);
    return *this;
  }
  TSetup& Steps(std::function<void(Script&)> value) {
    FSteps = std::move(value);
    return *this;
  }
  TSetup& UrlSuffix(std::string value) {
    FUrlSuffix = std::move(value);
    return *this;
  }
  TSetup& ClientID(std::string value) {
    FClientID = std::move(value);
    return *this;
  }

  std::string FVersion = "1.2";
  std::function<void(Script&)> FSteps;
  std::string FUrlSuffix;
  std::string FClientID;
};

/// A connection from a TKRConnectionFactory pointed at a scripted broker, not started.
struct TScriptedConnection {
  explicit TScriptedConnection(TSetup setup = {})
      : Broker(MakeScript(setup)),
        Factory(std::make_shared<TKRConnectionFactory>("user", "secret",
                                                       Broker.Url() + setup.FUrlSuffix)) {
    if (!setup.FClientID.empty()) Factory->SetClientID(setup.FClientID);
    Connection = Factory->CreateConnection();
  }
  TScriptedConnection(const TScriptedConnection&) = delete;
  TScriptedConnection& operator=(const TScriptedConnection&) = delete;

  static Script MakeScript(const TSetup& setup) {
    Script script;
    script.ExpectFrame("CONNECT").Connected(setup.FVersion);
    if (setup.FSteps) setup.FSteps(script);
    script.Hold();
    return script;
  }

  /// Every frame the broker recorded once at least Count came (fewer when they never came).
  [[nodiscard]] std::vector<RawFrame> Frames(std::size_t count) const {
    EXPECT_TRUE(Broker.WaitForFrames(count)) << "fewer than " << count << " frames";
    return ParsedFrames(Broker);
  }

  /// Sends a SEND to /queue/sentinel through a session of its own and returns every frame
  /// recorded before it (see FramesBefore).
  [[nodiscard]] std::vector<RawFrame> FramesBeforeSentinel() const {
    const auto session = Connection->CreateSession(false, amAutoAcknowledge);
    return FramesBefore(Broker, [&] {
      session->CreateProducer(session->CreateQueue("sentinel"))
          ->Send(session->CreateTextMessage("end"));
    });
  }

  ScriptedBroker Broker;
  std::shared_ptr<TKRConnectionFactory> Factory;
  std::shared_ptr<IConnection> Connection;
};

/// The frames of Frames with Command, in order.
inline std::vector<RawFrame> WithCommand(const std::vector<RawFrame>& frames,
                                         std::string_view command) {
  std::vector<RawFrame> result;
  for (const RawFrame& frame : frames) {
    if (frame.Command() == command) result.push_back(frame);
  }
  return result;
}

/// Records every message it is given, on whichever thread dispatches.
class TRecordingListener final : public IMessageListener {
 public:
  void OnMessage(const std::shared_ptr<IMessage>& message) override {
    const std::lock_guard lock(FLock);
    FMessages.push_back(message);
  }
  [[nodiscard]] std::vector<std::shared_ptr<IMessage>> Messages() const {
    const std::lock_guard lock(FLock);
    return FMessages;
  }
  /// Waits until Count messages came; true when they did.
  bool WaitForMessages(std::size_t count) const {
    return WaitFor([&] { return Messages().size() >= count; });
  }

 private:
  mutable std::mutex FLock;
  std::vector<std::shared_ptr<IMessage>> FMessages;
};

/// Counts its calls and keeps every message as it is.
class TCountingTransformer final : public IMessageTransformer {
 public:
  std::shared_ptr<IMessage> ConsumerTransform(
      const std::shared_ptr<ISession>& /*session*/,
      const std::shared_ptr<IMessageConsumer>& /*consumer*/,
      const std::shared_ptr<IMessage>& /*message*/) override {
    ++ConsumerCalls;
    return nullptr;
  }
  std::shared_ptr<IMessage> ProducerTransform(
      const std::shared_ptr<ISession>& /*session*/,
      const std::shared_ptr<IMessageProducer>& /*producer*/,
      const std::shared_ptr<IMessage>& /*message*/) override {
    ++ProducerCalls;
    return nullptr;
  }

  std::atomic<int> ConsumerCalls{0};
  std::atomic<int> ProducerCalls{0};
};

}  // namespace korvan::test
