// The command line of the korvan tool: what each command line means, which ones are refused with
// which text, and the broker URL the options make.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/ErrorText.h"
#include "tools/KRCliOptions.h"

namespace korvan::cli {

void PrintTo(const TCliOptions& o, std::ostream* os) {
  *os << CommandName(o.Command) << (o.Help ? " help" : "") << " url=" << o.Url
      << " user=" << o.UserName.value_or("-") << " password-file=" << o.PasswordFile.value_or("-")
      << " tls-ca=" << o.TlsCAFile << " options=" << o.UrlOptions.size() << " trace=" << o.Trace
      << o.TraceBodies << " dest=" << (o.Destination ? o.Destination->Text() : "-")
      << " text=" << o.Text.value_or("-") << " stdin=" << o.BodyFromStdin << " file=" << o.File
      << " bytes=" << o.AsBytes << " properties=" << o.Properties.size()
      << " persistent=" << o.Persistent << " count=" << o.Count << " rate=" << o.Rate
      << " async=" << o.Async << " timeout=" << o.Timeout << " selector=" << o.Selector
      << " ack=" << static_cast<int>(o.Ack) << " json=" << o.Json << " headers=" << o.Headers
      << " send=" << o.SendText.value_or("-");
}

namespace {

using test::ErrorText;

std::vector<std::string_view> Args(const std::vector<std::string>& arguments) {
  return {arguments.begin(), arguments.end()};
}

TCliOptions Parse(const std::vector<std::string>& arguments) {
  return ParseCliArguments(Args(arguments));
}

TCliOptions Expected(TCliCommand command, const std::string& destination) {
  TCliOptions options;
  options.Command = command;
  if (!destination.empty()) options.Destination = ParseDestination(destination);
  if (command == TCliCommand::Browse) options.Count = 0;
  if (command == TCliCommand::Trace) {
    options.Trace = true;
    options.Timeout = 1000;
  }
  return options;
}

struct TParseCase {
  std::string Name;
  std::vector<std::string> Arguments;
  TCliOptions Options;
};

void PrintTo(const TParseCase& c, std::ostream* os) { *os << c.Name; }

TCliOptions With(TCliOptions options, void (*change)(TCliOptions&)) {
  change(options);
  return options;
}

class CliArguments : public ::testing::TestWithParam<TParseCase> {};

TEST_P(CliArguments, MeanTheOptionsOfTheTable) {
  EXPECT_EQ(Parse(GetParam().Arguments), GetParam().Options);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliArguments,
    ::testing::Values(
        TParseCase{"SendDefaults", {"send", "queue:a"}, Expected(TCliCommand::Send, "queue:a")},
        TParseCase{
            "BareNameIsAQueue", {"send", "orders"}, Expected(TCliCommand::Send, "queue:orders")},
        TParseCase{"TopicAndText",
                   {"send", "topic:news", "hello world"},
                   With(Expected(TCliCommand::Send, "topic:news"),
                        [](TCliOptions& o) { o.Text = "hello world"; })},
        TParseCase{"DashIsStandardInput",
                   {"send", "q", "-", "--bytes"},
                   With(Expected(TCliCommand::Send, "queue:q"),
                        [](TCliOptions& o) {
                          o.BodyFromStdin = true;
                          o.AsBytes = true;
                        })},
        TParseCase{"TextAfterDoubleDashMayBeginWithADash",
                   {"send", "q", "--", "-5 degrees"},
                   With(Expected(TCliCommand::Send, "queue:q"),
                        [](TCliOptions& o) { o.Text = "-5 degrees"; })},
        TParseCase{"SendEverything",
                   {"send",
                    "--file",
                    "body.bin",
                    "-H",
                    "a=1",
                    "q",
                    "--property",
                    "b=x=y",
                    "-H",
                    "empty=",
                    "--persistent",
                    "--count",
                    "20",
                    "--rate",
                    "2.5",
                    "--async",
                    "--priority",
                    "9",
                    "--ttl",
                    "0",
                    "--correlation-id",
                    "c-1",
                    "--type",
                    "order",
                    "--reply-to",
                    "topic:replies"},
                   With(Expected(TCliCommand::Send, "queue:q"),
                        [](TCliOptions& o) {
                          o.File = "body.bin";
                          o.Properties = {{"a", "1"}, {"b", "x=y"}, {"empty", ""}};
                          o.Persistent = true;
                          o.Count = 20;
                          o.Rate = 2.5;
                          o.Async = true;
                          o.Priority = 9;
                          o.TimeToLive = 0;
                          o.CorrelationID = "c-1";
                          o.Type = "order";
                          o.ReplyTo = TCliDestination{true, "replies"};
                        })},
        TParseCase{
            "CommonOptionsAndEqualsForm",
            {"receive", "--url=stomp+ssl://127.0.0.1:62613", "--user", "alice", "--password-file",
             "/run/pw", "--tls-ca", "ca.pem", "-o", "connect.heart-beat=5000,5000",
             "--option=send.window=10", "--trace-bodies", "--connect-timeout", "250", "queue:a"},
            With(Expected(TCliCommand::Receive, "queue:a"),
                 [](TCliOptions& o) {
                   o.Url = "stomp+ssl://127.0.0.1:62613";
                   o.UserName = "alice";
                   o.PasswordFile = "/run/pw";
                   o.TlsCAFile = "ca.pem";
                   o.UrlOptions = {{"connect.heart-beat", "5000,5000"}, {"send.window", "10"}};
                   o.Trace = true;
                   o.TraceBodies = true;
                   o.ConnectTimeout = 250;
                 })},
        TParseCase{"ReceiveEverything",
                   {"receive", "topic:t", "--count", "0", "--timeout", "300", "--selector",
                    "color = 'red'", "--ack", "individual", "--json", "--headers"},
                   With(Expected(TCliCommand::Receive, "topic:t"),
                        [](TCliOptions& o) {
                          o.Count = 0;
                          o.Timeout = 300;
                          o.Selector = "color = 'red'";
                          o.Ack = TCliAck::Individual;
                          o.Json = true;
                          o.Headers = true;
                        })},
        TParseCase{"ReceiveClientAck",
                   {"receive", "q", "--ack", "client"},
                   With(Expected(TCliCommand::Receive, "queue:q"),
                        [](TCliOptions& o) { o.Ack = TCliAck::Client; })},
        TParseCase{"BrowseShowsAllByDefault",
                   {"browse", "queue:q"},
                   Expected(TCliCommand::Browse, "queue:q")},
        TParseCase{"BrowseAtMost",
                   {"browse", "q", "--count", "2", "--json"},
                   With(Expected(TCliCommand::Browse, "queue:q"),
                        [](TCliOptions& o) {
                          o.Count = 2;
                          o.Json = true;
                        })},
        TParseCase{"TraceAloneTracesAndWaitsASecond", {"trace"}, Expected(TCliCommand::Trace, "")},
        TParseCase{"TraceSendsToADestination",
                   {"trace", "topic:t", "--send", "ping", "--timeout", "200"},
                   With(Expected(TCliCommand::Trace, "topic:t"),
                        [](TCliOptions& o) {
                          o.SendText = "ping";
                          o.Timeout = 200;
                        })},
        TParseCase{"HelpOfTheTool",
                   {"--help"},
                   With(TCliOptions{}, [](TCliOptions& o) { o.Help = true; })},
        TParseCase{
            "HelpWord", {"help"}, With(TCliOptions{}, [](TCliOptions& o) { o.Help = true; })},
        // Help wins over what is missing or wrong after it.
        TParseCase{"HelpOfACommand",
                   {"receive", "-h", "--bogus"},
                   With(TCliOptions{},
                        [](TCliOptions& o) {
                          o.Command = TCliCommand::Receive;
                          o.Help = true;
                        })}),
    [](const auto& info) { return info.param.Name; });

struct TUsageCase {
  std::string Name;
  std::vector<std::string> Arguments;
  std::string Error;
};

void PrintTo(const TUsageCase& c, std::ostream* os) { *os << c.Name; }

class CliUsageErrors : public ::testing::TestWithParam<TUsageCase> {};

TEST_P(CliUsageErrors, AreRefusedWithTheirText) {
  EXPECT_EQ(ErrorText<EUsage>([&] { (void)Parse(GetParam().Arguments); }), GetParam().Error);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliUsageErrors,
    ::testing::Values(
        TUsageCase{"NoCommand", {}, "no command given"},
        TUsageCase{"UnknownCommand", {"fetch", "q"}, "unknown command: fetch"},
        TUsageCase{"NoDestination", {"receive", "--json"}, "receive needs a destination"},
        TUsageCase{"EmptyName", {"send", "topic:"}, "the destination has no name: \"topic:\""},
        TUsageCase{"TooMany", {"send", "q", "a", "b"}, "too many arguments: b"},
        TUsageCase{"ReceiveTakesNoText", {"receive", "q", "a"}, "too many arguments: a"},
        // No password is ever taken from the command line.
        TUsageCase{"NoPasswordFlag",
                   {"send", "q", "--password", "x"},
                   "unknown option for send: --password"},
        TUsageCase{"OptionOfAnotherCommand",
                   {"browse", "q", "--selector", "a=1"},
                   "unknown option for browse: --selector"},
        TUsageCase{"FlagWithAValue",
                   {"receive", "q", "--json=yes"},
                   "unknown option for receive: --json=yes"},
        TUsageCase{"MissingValue", {"receive", "q", "--timeout"}, "--timeout needs a value"},
        TUsageCase{"NotANumber",
                   {"receive", "q", "--count", "3x"},
                   "--count: not a number in 0..9223372036854775807: 3x"},
        TUsageCase{"SendCountZero",
                   {"send", "q", "--count", "0"},
                   "--count: not a number in 1..9223372036854775807: 0"},
        TUsageCase{"PriorityAboveNine",
                   {"send", "q", "--priority", "10"},
                   "--priority: not a number in 0..9: 10"},
        TUsageCase{
            "RateZero", {"send", "q", "--rate", "0"}, "--rate: not a number in 0.001..1e+09: 0"},
        TUsageCase{"TimeoutZero",
                   {"receive", "q", "--timeout", "0"},
                   "--timeout: not a number in 1..2147483647: 0"},
        TUsageCase{"PropertyWithoutName",
                   {"send", "q", "-H", "=1"},
                   "-H: NAME=VALUE with a name, not \"=1\""},
        TUsageCase{"PropertyWithoutEquals",
                   {"send", "q", "-H", "color"},
                   "-H: NAME=VALUE with a name, not \"color\""},
        TUsageCase{"UnknownAck",
                   {"receive", "q", "--ack", "dups"},
                   "--ack: auto, client or individual, not \"dups\""},
        TUsageCase{"BrowseATopic", {"browse", "topic:t"}, "browse reads queues only, not topic:t"},
        TUsageCase{"FileAndText",
                   {"send", "q", "text", "--file", "f"},
                   "give one body: TEXT, - or --file"},
        TUsageCase{"FileAndStandardInput",
                   {"send", "q", "-", "--file", "f"},
                   "give one body: TEXT, - or --file"},
        TUsageCase{"BytesWithoutBody", {"send", "q", "--bytes"}, "--bytes needs TEXT or -"},
        TUsageCase{
            "TraceSendWithoutDestination", {"trace", "--send", "x"}, "--send needs a destination"}),
    [](const auto& info) { return info.param.Name; });

struct TUrlCase {
  std::string Name;
  std::string Url;
  std::string TlsCA;
  bool Trace = false;
  TNameValues Options;
  std::string Expected;  // the URL, or the EUsage text when Refused
  bool Refused = false;
};

void PrintTo(const TUrlCase& c, std::ostream* os) { *os << c.Name; }

class CliBrokerUrl : public ::testing::TestWithParam<TUrlCase> {};

TEST_P(CliBrokerUrl, CarriesTheOptionsOnEveryMember) {
  TCliOptions options;
  options.Url = GetParam().Url;
  options.TlsCAFile = GetParam().TlsCA;
  options.Trace = GetParam().Trace;
  options.UrlOptions = GetParam().Options;
  if (GetParam().Refused) {
    EXPECT_EQ(ErrorText<EUsage>([&] { (void)BuildBrokerURL(options); }), GetParam().Expected);
  } else {
    EXPECT_EQ(BuildBrokerURL(options), GetParam().Expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliBrokerUrl,
    ::testing::Values(
        TUrlCase{"Unchanged", "stomp://127.0.0.1:61613", "", false, {}, "stomp://127.0.0.1:61613"},
        TUrlCase{"TlsCA",
                 "stomp+ssl://127.0.0.1:62613",
                 "/tmp/ca.pem",
                 false,
                 {},
                 "stomp+ssl://127.0.0.1:62613?tls.ca_file=/tmp/ca.pem"},
        TUrlCase{"AfterOptionsOfTheUrl",
                 "stomp://h:1?connect.heart-beat=0,0",
                 "",
                 true,
                 {{"send.window", "5"}},
                 "stomp://h:1?connect.heart-beat=0,0&trace.stderr=true&send.window=5"},
        TUrlCase{
            "AfterAnEmptyQuery", "stomp://h:1?", "", true, {}, "stomp://h:1?trace.stderr=true"},
        // The option list ends an unquoted entry at a blank or '&'; quotes keep it whole.
        TUrlCase{"QuotedWhereABlankOrAmpersandWouldSplit",
                 "stomp://h:1",
                 "/tmp/my certs/ca&1.pem",
                 false,
                 {{"x", "say \"hi\""}},
                 "stomp://h:1?\"tls.ca_file=/tmp/my certs/ca&1.pem\"&\"x=say \"\"hi\"\"\""},
        TUrlCase{"EveryFailoverMember",
                 "failover:(stomp://a:1?connect.heart-beat=5000,5000,stomp+ssl://b:2)?randomize="
                 "false",
                 "ca.pem",
                 true,
                 {},
                 "failover:(stomp://a:1?connect.heart-beat=5000,5000&tls.ca_file=ca.pem&trace."
                 "stderr=true,stomp+ssl://b:2?tls.ca_file=ca.pem&trace.stderr=true)?randomize="
                 "false"},
        TUrlCase{"FailoverWithoutBracketsAsItStands",
                 "failover:stomp://a:1",
                 "",
                 false,
                 {},
                 "failover:stomp://a:1"},
        TUrlCase{"FailoverWithoutBracketsTakesNoOptions",
                 "failover:stomp://a:1",
                 "",
                 true,
                 {},
                 "a failover URL lists its brokers in brackets, failover:(stomp://...): "
                 "failover:stomp://a:1",
                 true},
        TUrlCase{"UserWithoutPassword", "stomp://alice@h:1", "", false, {}, "stomp://alice@h:1"},
        TUrlCase{"PasswordRefused",
                 "stomp://alice:secret@h:1",
                 "",
                 false,
                 {},
                 "the URL carries a password: give it with --password-file or KORVAN_PASSWORD",
                 true},
        TUrlCase{"PasswordInAFailoverMemberRefused",
                 "failover:(stomp://h:1,stomp://alice:secret@h:2)",
                 "",
                 false,
                 {},
                 "the URL carries a password: give it with --password-file or KORVAN_PASSWORD",
                 true}),
    [](const auto& info) { return info.param.Name; });

TEST(CliUsage, EveryCommandsHelpNamesItAndTheExitCodes) {
  for (const TCliCommand command : {TCliCommand::None, TCliCommand::Send, TCliCommand::Receive,
                                    TCliCommand::Browse, TCliCommand::Trace}) {
    const std::string text = UsageText(command);
    const std::string first = command == TCliCommand::None
                                  ? "usage: korvan COMMAND"
                                  : "usage: korvan " + std::string(CommandName(command)) + " ";
    EXPECT_TRUE(text.starts_with(first)) << text;
    EXPECT_NE(text.find("--password-file PATH"), std::string::npos) << text;
    EXPECT_NE(text.find("Exit codes: 0 done; 1 error"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace korvan::cli
