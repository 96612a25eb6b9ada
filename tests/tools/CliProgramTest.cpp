// The korvan program run as its users run it, as a process: its exit codes, standard output and
// standard error. CliRun* needs no ActiveMQ (help, usage errors, and a scripted loopback broker
// for the login); CliBroker* talks to the local broker, each test on queues of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "korvan/platform/KRGuid.h"
#include "korvan/platform/KRTlsStream.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RawFrame.h"
#include "tests/support/ScriptedBroker.h"

namespace korvan {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::RawFrame;
using test::ReadWholeFile;
using test::Script;
using test::ScriptedBroker;
using test::TChildInput;
using test::TChildProcess;
using test::TRunResult;
using test::WriteTempFile;

/// The CA that the main local broker's TLS certificate was made with at its start.
std::string BrokerCA() { return KORVAN_SOURCE_DIR "/build/broker/main/tls/ca.pem"; }

/// A destination argument of the calling test alone.
std::string OwnQueue() { return "queue:korvan.cli.test." + NewGuidText().substr(1, 8); }

/// Runs bin/korvan with Arguments and waits for it; killed when Deadline passes first.
/// KORVAN_PASSWORD is never inherited from the test's own environment.
TRunResult Korvan(const std::vector<std::string>& arguments, const TChildInput& input = {},
                  std::chrono::milliseconds deadline = 30s) {
  TChildInput own = input;
  own.Unset.push_back("KORVAN_PASSWORD");
  return TChildProcess(KORVAN_CLI, arguments, own).Wait(deadline);
}

/// The JSON objects of the lines of Out.
std::vector<json> JsonLines(const std::string& out) {
  std::vector<json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

// --- Without a broker: help, usage errors ---

struct THelpCase {
  std::string Name;
  std::vector<std::string> Arguments;
  std::string FirstLine;
};

void PrintTo(const THelpCase& c, std::ostream* os) { *os << c.Name; }

class CliRunHelp : public ::testing::TestWithParam<THelpCase> {};

TEST_P(CliRunHelp, ExitsZeroWithTheUsageOnStandardOutput) {
  const TRunResult r = Korvan(GetParam().Arguments);
  EXPECT_EQ(r.ExitCode, 0) << r;
  EXPECT_TRUE(r.Out.starts_with(GetParam().FirstLine + "\n")) << r;
  EXPECT_NE(r.Out.find("Exit codes: 0 done; 1 error"), std::string::npos) << r;
  EXPECT_EQ(r.Err, "") << r;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliRunHelp,
    ::testing::Values(
        THelpCase{"Tool", {"--help"}, "usage: korvan COMMAND [OPTIONS] ..."},
        THelpCase{"HelpWord", {"help"}, "usage: korvan COMMAND [OPTIONS] ..."},
        THelpCase{"Send", {"send", "--help"}, "usage: korvan send [OPTIONS] DEST [TEXT|-]"},
        THelpCase{"Receive", {"receive", "-h"}, "usage: korvan receive [OPTIONS] DEST"},
        THelpCase{
            "Browse", {"browse", "queue:q", "--help"}, "usage: korvan browse [OPTIONS] QUEUE"},
        THelpCase{"Trace", {"trace", "--help"}, "usage: korvan trace [OPTIONS] [DEST]"}),
    [](const auto& info) { return info.param.Name; });

struct TBadUsageCase {
  std::string Name;
  std::vector<std::string> Arguments;
  std::string Err;
};

void PrintTo(const TBadUsageCase& c, std::ostream* os) { *os << c.Name; }

class CliRunBadUsage : public ::testing::TestWithParam<TBadUsageCase> {};

TEST_P(CliRunBadUsage, ExitsTwoWithTheReasonAndAHint) {
  const TRunResult r = Korvan(GetParam().Arguments);
  EXPECT_EQ(r.ExitCode, 2) << r;
  EXPECT_EQ(r.Out, "") << r;
  EXPECT_EQ(r.Err, GetParam().Err) << r;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliRunBadUsage,
    ::testing::Values(
        TBadUsageCase{"NoArguments", {}, "korvan: no command given\nTry 'korvan --help'.\n"},
        TBadUsageCase{
            "UnknownCommand", {"get", "q"}, "korvan: unknown command: get\nTry 'korvan --help'.\n"},
        TBadUsageCase{"PasswordFlag",
                      {"receive", "q", "--password", "secret"},
                      "korvan: unknown option for receive: --password\n"
                      "Try 'korvan receive --help'.\n"},
        // Refused before anything is connected: the broker named does not exist.
        TBadUsageCase{"PasswordInTheUrl",
                      {"send", "q", "--url", "stomp://user:secret@127.0.0.1:1"},
                      "korvan: the URL carries a password: give it with --password-file or "
                      "KORVAN_PASSWORD\nTry 'korvan send --help'.\n"}),
    [](const auto& info) { return info.param.Name; });

TEST(CliRunErrors, AnUnreadablePasswordFileExitsOneBeforeConnecting) {
  const std::string missing = ::testing::TempDir() + "korvan-cli-no-such-file";
  const TRunResult r =
      Korvan({"send", "q", "--url", "stomp://127.0.0.1:1", "--password-file", missing});
  EXPECT_EQ(r.ExitCode, 1) << r;
  EXPECT_EQ(r.Err, "korvan: cannot read " + missing + ": No such file or directory\n") << r;
}

TEST(CliRunErrors, ABrokerThatIsNotThereExitsOneWithTheLibrarysText) {
  const uint16_t port = test::UnusedLoopbackPort();
  const TRunResult r = Korvan({"receive", "q", "--url", "stomp://127.0.0.1:" + std::to_string(port),
                               "--connect-timeout", "2000"});
  EXPECT_EQ(r.ExitCode, 1) << r;
  EXPECT_EQ(r.Err,
            "korvan: The connection has failed due to a transport problem: Socket error: "
            "connect to 127.0.0.1 port " +
                std::to_string(port) + " failed: Connection refused (ConnectTimeOut: 2000 msec)\n")
      << r;
}

// --- The login: where the password comes from, and the broker's refusal ---

struct TLoginCase {
  std::string Name;
  std::vector<std::string> Options;  // besides --url
  std::string PasswordFileContent;   // a --password-file when not empty
  std::map<std::string, std::string> Environment;
  std::string Login;
  std::string Passcode;
};

void PrintTo(const TLoginCase& c, std::ostream* os) { *os << c.Name; }

class CliRunLogin : public ::testing::TestWithParam<TLoginCase> {};

TEST_P(CliRunLogin, SendsThePasswordOfItsSourceAndShowsTheRefusalWithoutIt) {
  const std::string refusal = "User name [" + GetParam().Login + "] or password is invalid.";
  ScriptedBroker broker(Script()
                            .ExpectFrame("CONNECT")
                            .SendFrame("ERROR", {{"message", refusal}}, "Authentication failed")
                            .Close());
  std::vector<std::string> arguments = {"send",    OwnQueue(), "hello",
                                        "--trace", "--url",    broker.Url()};
  arguments.insert(arguments.end(), GetParam().Options.begin(), GetParam().Options.end());
  if (!GetParam().PasswordFileContent.empty()) {
    arguments.push_back("--password-file");
    arguments.push_back(WriteTempFile(GetParam().PasswordFileContent));
  }
  const TRunResult r = Korvan(arguments, {"", GetParam().Environment, {}});

  ASSERT_TRUE(broker.WaitForFrames(1)) << r;
  const RawFrame connect = RawFrame::Parse(broker.Frames()[0]);
  EXPECT_EQ(connect.Header("login"), GetParam().Login);
  EXPECT_EQ(connect.Header("passcode"), GetParam().Passcode);
  EXPECT_EQ(r.ExitCode, 1) << r;
  EXPECT_EQ(r.Out, "") << r;
  // The trace lines first, then the broker's refusal (its message header and body) as the error,
  // on one line.
  EXPECT_TRUE(r.Err.ends_with("\nkorvan: The broker refused the connection: " + refusal +
                              " Authentication failed (ConnectTimeOut: 10000 msec)\n"))
      << r;
  EXPECT_NE(r.Err.find(">>> CONNECT {login:***, passcode:***"), std::string::npos) << r;
  EXPECT_EQ(r.Err.find(GetParam().Passcode), std::string::npos) << r;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliRunLogin,
    ::testing::Values(
        TLoginCase{"FirstLineOfTheFile",
                   {"--user", "alice"},
                   "pa55 word\nsecond line\n",
                   {},
                   "alice",
                   "pa55 word"},
        TLoginCase{"FileWithCrLf", {"--user", "alice"}, "pa55word\r\n", {}, "alice", "pa55word"},
        TLoginCase{"Environment",
                   {"--user", "bob"},
                   "",
                   {{"KORVAN_PASSWORD", "from-env"}},
                   "bob",
                   "from-env"},
        TLoginCase{"FileBeforeEnvironment",
                   {"--user", "bob"},
                   "from-file",
                   {{"KORVAN_PASSWORD", "from-env"}},
                   "bob",
                   "from-file"},
        TLoginCase{"DefaultCredentials", {}, "", {}, "user", "mirabelq"}),
    [](const auto& info) { return info.param.Name; });

// --- Against the local broker ---

TEST(CliBroker, SentFieldsAndPropertiesArriveInTheJsonLine) {
  const std::string queue = OwnQueue();
  const TRunResult sent =
      Korvan({"send", queue, "hello", "-H", "region=north", "--property", "note=a b",
              "--persistent", "--priority", "7", "--correlation-id", "c-1", "--type", "order",
              "--reply-to", "topic:korvan.cli.replies"});
  ASSERT_EQ(sent.ExitCode, 0) << sent;
  EXPECT_EQ(sent.Out, "sent 1 message(s) to " + queue + "\n");

  const TRunResult r = Korvan({"receive", queue, "--json", "--timeout", "5000"});
  ASSERT_EQ(r.ExitCode, 0) << r;
  const std::vector<json> lines = JsonLines(r.Out);
  ASSERT_EQ(lines.size(), 1u) << r;
  const json& m = lines[0];
  EXPECT_EQ(m["destination"], queue);
  EXPECT_EQ(m["kind"], "text");
  EXPECT_EQ(m["text"], "hello");
  EXPECT_EQ(m["persistent"], true);
  EXPECT_EQ(m["priority"], 7);
  EXPECT_EQ(m["redelivered"], false);
  EXPECT_EQ(m["correlation-id"], "c-1");
  EXPECT_EQ(m["type"], "order");
  EXPECT_EQ(m["reply-to"], "topic:korvan.cli.replies");
  EXPECT_EQ(m["properties"]["region"], "north");
  EXPECT_EQ(m["properties"]["note"], "a b");
  EXPECT_TRUE(m["message-id"].get<std::string>().starts_with("ID:")) << m;
  EXPECT_GT(m["timestamp"].get<int64_t>(), 0) << m;
}

struct TBodyCase {
  std::string Name;
  std::vector<std::string> Arguments;  // after "send QUEUE"
  std::string Stdin;
  std::string FileContent;  // --file with these bytes when not empty
  std::string Kind;
  std::string Member;  // "text" or "base64"
  std::string Value;
};

void PrintTo(const TBodyCase& c, std::ostream* os) { *os << c.Name; }

class CliBrokerBody : public ::testing::TestWithParam<TBodyCase> {};

TEST_P(CliBrokerBody, ArrivesAsSentByItsKind) {
  const std::string queue = OwnQueue();
  std::vector<std::string> arguments = {"send", queue};
  arguments.insert(arguments.end(), GetParam().Arguments.begin(), GetParam().Arguments.end());
  if (!GetParam().FileContent.empty()) {
    arguments.push_back("--file");
    arguments.push_back(WriteTempFile(GetParam().FileContent));
  }
  const TRunResult sent = Korvan(arguments, {GetParam().Stdin, {}, {}});
  ASSERT_EQ(sent.ExitCode, 0) << sent;

  const TRunResult r = Korvan({"receive", queue, "--json", "--timeout", "5000"});
  ASSERT_EQ(r.ExitCode, 0) << r;
  const std::vector<json> lines = JsonLines(r.Out);
  ASSERT_EQ(lines.size(), 1u) << r;
  EXPECT_EQ(lines[0]["kind"], GetParam().Kind) << r;
  EXPECT_EQ(lines[0][GetParam().Member], GetParam().Value) << r;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliBrokerBody,
    ::testing::Values(
        TBodyCase{
            "Text", {"gr\xC3\xBc\xC3\x9f dich"}, "", "", "text", "text", "gr\xC3\xBc\xC3\x9f dich"},
        TBodyCase{"TextFromStandardInput",
                  {"-"},
                  "line 1\nline 2\n",
                  "",
                  "text",
                  "text",
                  "line 1\nline 2\n"},
        TBodyCase{
            "BytesFromStandardInput", {"-", "--bytes"}, "plain", "", "bytes", "text", "plain"},
        TBodyCase{
            "TextAsBytes", {"caf\xC3\xA9", "--bytes"}, "", "", "bytes", "text", "caf\xC3\xA9"},
        TBodyCase{"FileOfAnyBytes",
                  {},
                  "",
                  std::string("\x00\xFF\x01zz", 5),
                  "bytes",
                  "base64",
                  "AP8Beno="}),
    [](const auto& info) { return info.param.Name; });

struct TCountCase {
  std::string Name;
  std::vector<std::string> SendOptions;
};

void PrintTo(const TCountCase& c, std::ostream* os) { *os << c.Name; }

class CliBrokerCount : public ::testing::TestWithParam<TCountCase> {};

TEST_P(CliBrokerCount, NumberedMessagesArriveInOrder) {
  const auto& options = GetParam().SendOptions;
  if (std::find(options.begin(), options.end(), "--tls-ca") != options.end() && !TlsAvailable()) {
    GTEST_SKIP() << "built without OpenSSL";
  }
  const std::string queue = OwnQueue();
  std::vector<std::string> arguments = {"send", queue, "--count", "3"};
  arguments.insert(arguments.end(), GetParam().SendOptions.begin(), GetParam().SendOptions.end());
  const TRunResult sent = Korvan(arguments);
  ASSERT_EQ(sent.ExitCode, 0) << sent;
  EXPECT_EQ(sent.Out, "sent 3 message(s) to " + queue + "\n");
  const TRunResult r = Korvan({"receive", queue, "--count", "3", "--timeout", "5000"});
  EXPECT_EQ(r.ExitCode, 0) << r;
  EXPECT_EQ(r.Out, "Message 1\nMessage 2\nMessage 3\n") << r;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliBrokerCount,
    ::testing::Values(TCountCase{"OneAfterTheOther", {}},
                      TCountCase{"Persistent", {"--persistent"}},
                      TCountCase{"AsyncPersistent", {"--async", "--persistent"}},
                      TCountCase{"Async", {"--async"}},
                      TCountCase{"OverTls",
                                 {"--url", "stomp+ssl://127.0.0.1:62613", "--tls-ca", BrokerCA()}}),
    [](const auto& info) { return info.param.Name; });

TEST(CliBroker, RateSpacesTheSends) {
  const std::string queue = OwnQueue();
  const auto start = std::chrono::steady_clock::now();
  const TRunResult sent = Korvan({"send", queue, "--count", "5", "--rate", "50"});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(sent.ExitCode, 0) << sent;
  // The fifth message is due 4/50 s after the first.
  EXPECT_GE(elapsed, 80ms);
  const TRunResult r = Korvan({"receive", queue, "--count", "5", "--timeout", "5000"});
  EXPECT_EQ(r.Out, "Message 1\nMessage 2\nMessage 3\nMessage 4\nMessage 5\n") << r;
}

TEST(CliBroker, BrowseShowsTheMessagesAndLeavesThem) {
  const std::string queue = OwnQueue();
  ASSERT_EQ(Korvan({"send", queue, "--count", "3"}).ExitCode, 0);

  const TRunResult browsed = Korvan({"browse", queue});
  EXPECT_EQ(browsed.ExitCode, 0) << browsed;
  EXPECT_EQ(browsed.Out, "Message 1\nMessage 2\nMessage 3\n") << browsed;
  const TRunResult atMost = Korvan({"browse", queue, "--count", "2", "--json"});
  EXPECT_EQ(atMost.ExitCode, 0) << atMost;
  const std::vector<json> lines = JsonLines(atMost.Out);
  ASSERT_EQ(lines.size(), 2u) << atMost;
  EXPECT_EQ(lines[1]["text"], "Message 2");

  const TRunResult r = Korvan({"receive", queue, "--count", "3", "--timeout", "5000"});
  EXPECT_EQ(r.ExitCode, 0) << r;
  EXPECT_EQ(r.Out, "Message 1\nMessage 2\nMessage 3\n") << r;
}

TEST(CliBroker, BrowseOfAnEmptyQueueShowsNothing) {
  const TRunResult r = Korvan({"browse", OwnQueue()});
  EXPECT_EQ(r.ExitCode, 0) << r;
  EXPECT_EQ(r.Out, "") << r;
  EXPECT_EQ(r.Err, "") << r;
}

TEST(CliBroker, SelectorTakesOnlyMatchingMessagesAndLeavesTheRest) {
  const std::string queue = OwnQueue();
  ASSERT_EQ(Korvan({"send", queue, "red one", "-H", "color=red"}).ExitCode, 0);
  ASSERT_EQ(Korvan({"send", queue, "blue one", "-H", "color=blue"}).ExitCode, 0);

  const TRunResult blue = Korvan(
      {"receive", queue, "--selector", "color = 'blue'", "--count", "0", "--timeout", "300"});
  EXPECT_EQ(blue.ExitCode, 0) << blue;
  EXPECT_EQ(blue.Out, "blue one\n") << blue;
  const TRunResult rest = Korvan({"receive", queue, "--count", "0", "--timeout", "300"});
  EXPECT_EQ(rest.Out, "red one\n") << rest;
}

TEST(CliBroker, TimeOutWithFewerMessagesExitsThree) {
  const std::string queue = OwnQueue();
  ASSERT_EQ(Korvan({"send", queue, "only one"}).ExitCode, 0);
  const TRunResult r = Korvan({"receive", queue, "--count", "2", "--timeout", "200"});
  EXPECT_EQ(r.ExitCode, 3) << r;
  EXPECT_EQ(r.Out, "only one\n") << r;
  EXPECT_EQ(r.Err, "korvan: received 1 of 2 message(s): none came within 200 ms\n") << r;
}

TEST(CliBroker, AReservedPropertyNameIsRefusedWithTheLibrarysText) {
  const TRunResult r = Korvan({"send", OwnQueue(), "x", "-H", "selector=a"});
  EXPECT_EQ(r.ExitCode, 1) << r;
  EXPECT_EQ(r.Err, "korvan: selector is a reserved property name\n") << r;
  EXPECT_EQ(r.Out, "") << r;
}

TEST(CliBroker, AcknowledgedMessagesDoNotComeAgain) {
  for (const std::string ack : {"client", "individual"}) {
    SCOPED_TRACE(ack);
    const std::string queue = OwnQueue();
    ASSERT_EQ(Korvan({"send", queue, "--count", "2"}).ExitCode, 0);
    const TRunResult first = Korvan({"receive", queue, "--ack", ack, "--timeout", "5000"});
    EXPECT_EQ(first.Out, "Message 1\n") << first;
    // Unacknowledged, the first message would be delivered again to the next connection.
    const TRunResult next = Korvan({"receive", queue, "--count", "0", "--timeout", "300"});
    EXPECT_EQ(next.Out, "Message 2\n") << next;
  }
}

TEST(CliBroker, TraceShowsTheFramesOnStandardErrorAndTheMessageOnStandardOutput) {
  const std::string queue = OwnQueue();
  const TRunResult r = Korvan({"trace", queue, "--send", "ping", "--timeout", "300",
                               "--password-file", WriteTempFile("tr4ce-secret\n")});
  EXPECT_EQ(r.ExitCode, 0) << r;
  EXPECT_TRUE(r.Out.starts_with("connected to ActiveMQ/")) << r;
  EXPECT_NE(r.Out.find("(STOMP 1.2, session ID:"), std::string::npos) << r;
  EXPECT_TRUE(r.Out.ends_with(")\nping\n")) << r;
  const std::string name = queue.substr(6);
  for (const std::string& part : std::vector<std::string>{
           ">>> CONNECT {login:***, passcode:***", "<<< CONNECTED {",
           ">>> SUBSCRIBE {destination:/queue/" + name, ">>> SEND {destination:/queue/" + name,
           "<<< MESSAGE {", ">>> DISCONNECT"}) {
    EXPECT_NE(r.Err.find(part), std::string::npos) << part << "\n" << r;
  }
  EXPECT_EQ(r.Err.find("tr4ce-secret"), std::string::npos) << r;
}

}  // namespace
}  // namespace korvan
